// The walk-through's answer when the app ends during a step, against a stand-in app
// (walkthrough_fake_app) in an X server of the test's own, driven by xdotool: the answer
// names the step and the app's exit status or signal, and says the app saved no capture
// only of an app that is alive and saved none; the app's log is kept beside the captures.
#include "app_walkthrough.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_children.h"
#include "test_support.h"
#include "walkthrough.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AppWalkthroughEnd, TheAnswerNamesTheStepAndHowTheAppEnded) {
    const std::string xvfb = zqe_run::FindOnPath("Xvfb");
    if (xvfb.empty() || zqe_run::FindOnPath("xdotool").empty()) GTEST_SKIP() << "needs Xvfb and xdotool";
    zqe_test::TempDir dir("app_walkthrough");
    zqe_run::Child server;
    ASSERT_TRUE(server.Start("xvfb", {xvfb, "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                             dir.sub("xvfb.log")))
        << server.Error();
    std::string number;
    ASSERT_TRUE(server.WaitForLine([](const std::string& l) { return !l.empty(); }, 30s, &number));
    const std::string display = ":" + number;

    struct Case {
        const char* mode;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"exit-at-launch", "sign-in: the app exited with status 4 during the step"},
        {"exit-on-capture", "sign-in: the app exited with status 3 during the step"},
        {"kill-on-capture", "sign-in: the app ended by signal 9 (Killed) during the step"},
        {"refuse-captures", "sign-in: the app saved no capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path run = dir.sub(c.mode);
        fs::create_directories(run);
        zqe_run::Child app;
        ASSERT_TRUE(app.Start("app", {ZQE_WALKTHROUGH_FAKE_APP, c.mode, (run / "tmp").string()},
                              (run / "app.log").string(), true, {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"}))
            << app.Error();
        zqe_run::WalkthroughSetup w;
        w.idiom = "phone";
        w.appLogs = run / "tmp";
        w.out = run / "captures";
        w.logs = run;
        w.stepBound = 60s;
        w.logPoll = 50ms;
        w.say = [](const std::string&) {};
        zqe_run::AppWalkthrough walk(std::move(w), &app, display);
        EXPECT_FALSE(walk.Run());
        EXPECT_EQ(walk.Failed(), c.answer);
        EXPECT_TRUE(walk.Captures().empty());
        // The app's log of the run is kept beside the captures, its launch line in it.
        bool launchLine = false;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(run / "captures" / "failed-app-log", ec))
            launchLine = launchLine || zqe_test::ReadFile(f.path().string()).find("didFinishLaunchingWithOptions") !=
                                           std::string::npos;
        EXPECT_TRUE(launchLine) << "the app's log was not kept beside the captures";
        app.Stop(1000);
    }
}

}  // namespace
