// The browser engine under a real X server (the probe's modes): the engine is loaded
// only as the first page is asked for, and a program that never asks quits cleanly
// without it; a local page that navigates to "apiready:" gives the delegate exactly one
// should-start-load with that scheme, and its NO keeps the page; pages of servers named
// by URL loading's resolve list load when their certificate is of URL loading's CA and
// fail otherwise (a frame of a local page too); the page shows on the X server's screen
// and follows its view as the views it lies in move or hide, in the window it came into,
// and leaves the navigation bar over its view uncovered (phone and tablet, before and
// after a turn); and a web view kept until the process ends leaves the program's exit
// clean however it quits.
// The engine's environment names no sandbox setting: as root (CI) the program itself
// switches it off.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "uikit_testing/XvfbServer.h"

namespace {

class WebEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
        ASSERT_TRUE(x_.started()) << x_.failure();
    }
    // Runs the probe with `args`; false when it did not finish.
    bool Probe(const std::vector<std::string>& args, int* status, std::string* output) {
        std::vector<std::string> argv = {WEB_ENGINE_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return XvfbServer_Run(argv, XvfbServer_WebEngineEnvironment(x_.display()), std::chrono::seconds(90), status,
                              output);
    }
    XvfbServer x_{"1024x768x24"};
};

TEST_F(WebEngine, AnAppSchemeFromThePageReachesTheDelegateOnceAndANoKeepsThePage) {
    int status = 0;
    std::string output;
    ASSERT_TRUE(Probe({"page"}, &status, &output)) << "the probe did not finish:\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("app-calls=1 "), std::string::npos) << output;
    // Loaded for the first page, not before it.
    EXPECT_NE(output.find("engine-before=not loaded\n"), std::string::npos) << output;
    EXPECT_NE(output.find("engine-after=loaded\n"), std::string::npos) << output;
    EXPECT_NE(output.find("url=file:///"), std::string::npos) << output;
    // A refused navigation is no failed load.
    EXPECT_NE(output.find("failures=0 "), std::string::npos) << output;
    EXPECT_EQ(output.find("url=apiready"), std::string::npos) << output;
    // The sandbox decision, said once, as root only.
    const std::string said = "the browser engine starts without its sandbox";
    if (geteuid() == 0) {
        EXPECT_NE(output.find(said), std::string::npos) << output;
        EXPECT_EQ(output.find(said), output.rfind(said)) << output;
    } else {
        EXPECT_EQ(output.find(said), std::string::npos) << output;
    }
}

TEST_F(WebEngine, PagesReachAndTrustTheServersURLLoadingDoesAndNoOthers) {
    int status = 0;
    std::string output;
    ASSERT_TRUE(Probe({"cloud"}, &status, &output)) << "the probe did not finish:\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("trusted=finished\n"), std::string::npos) << output;
    EXPECT_NE(output.find("untrusted=failed\n"), std::string::npos) << output;
    EXPECT_NE(output.find("plain=finished\n"), std::string::npos) << output;
    EXPECT_NE(output.find("unlisted=failed\n"), std::string::npos) << output;
    // A frame of a page of local files, on a server of that CA no page went to before.
    EXPECT_NE(output.find("frame=asked\n"), std::string::npos) << output;
}

TEST_F(WebEngine, APageComesIntoAShownWindowWithoutRemakingItAndFollowsItsView) {
    int status = 0;
    std::string output;
    ASSERT_TRUE(Probe({"follow"}, &status, &output)) << "the probe did not finish:\n" << output;
    EXPECT_NE(output.find("placed=yes moved=yes hidden=yes window=kept\n"), std::string::npos) << output;
    EXPECT_NE(output.find("shown=yes\n"), std::string::npos) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

TEST_F(WebEngine, APageUnderANavigationBarLeavesTheBarUncoveredOnBothIdiomsAndAfterATurn) {
    for (const char* idiom : {"--idiom=phone", "--idiom=tablet"}) {
        int status = 0;
        std::string output;
        ASSERT_TRUE(Probe({"bars", idiom}, &status, &output)) << idiom << ": the probe did not finish:\n" << output;
        EXPECT_NE(output.find("shown: bar=uncovered page=below "), std::string::npos) << idiom << "\n" << output;
        EXPECT_NE(output.find("turned: bar=uncovered page=below "), std::string::npos) << idiom << "\n" << output;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << idiom << "\n" << output;
    }
}

TEST_F(WebEngine, AWebViewKeptUntilTheProcessEndsLeavesTheExitCleanHoweverTheAppQuits) {
    for (const char* quit : {"--quit=terminate", "--quit=signal", "--quit=close"}) {
        int status = 0;
        std::string output;
        ASSERT_TRUE(Probe({"held", quit}, &status, &output)) << quit << ": the probe did not finish:\n" << output;
        EXPECT_NE(output.find("loaded\n"), std::string::npos) << quit << "\n" << output;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << quit << ": status " << status << "\n" << output;
        EXPECT_EQ(output.find("still not deleted"), std::string::npos) << quit << "\n" << output;
    }
}

TEST_F(WebEngine, AProgramThatShowsNoPageQuitsCleanlyWithoutEverLoadingTheEngine) {
    for (const char* quit : {"--quit=terminate", "--quit=signal", "--quit=close"}) {
        int status = 0;
        std::string output;
        ASSERT_TRUE(Probe({"never", quit}, &status, &output)) << quit << ": the probe did not finish:\n" << output;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << quit << ": status " << status << "\n" << output;
        EXPECT_NE(output.find("engine-before=not loaded\n"), std::string::npos) << quit << "\n" << output;
        EXPECT_NE(output.find("engine=not loaded\n"), std::string::npos) << quit << "\n" << output;
    }
}

}  // namespace
