// The running program under a real X server: the window host's own screenshot of zqe_app
// launched without an account (the sign-in screen over the tabs) matches the offscreen
// picture of the same screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "account/QXSignInViewController.h"
#include "foundation/NSBundle.h"
#include "shell/QXPNavigationMediator.h"
#include "test_support.h"
#include "uikit/UIApplication.h"
#include "uikit/UIImage.h"
#include "uikit_testing/UITestHarness.h"
#include "uikit_testing/XvfbServer.h"

#ifdef ZQE_APP_PROGRAM
namespace {

TEST(ProgramWindowXvfb, TheHostScreenshotOfTheSignInScreenMatchesTheOffscreenSnapshot) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    zqe_test::TempDir dir("shell_xvfb");
    const std::string expected = dir.sub("offscreen.png"), actual = dir.sub("window.png");
    {
        // The same screen offscreen: the tabs' controller at the root, the sign-in screen
        // presented over it by the mediator, tablet landscape 1024x768.
        NSBundle_SetMainBundlePath(ZQE_SHELL_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UITestHarness::Options o;
        o.orientation = UIInterfaceOrientationLandscapeLeft;
        UITestHarness h(o);
        auto window = h.makeWindow();
        auto tabs = std::make_shared<UITabBarController>();
        window->setRootViewController(tabs);
        auto mediator = QXPNavigationMediator::sharedMediator();
        mediator->setRootViewController(tabs);
        mediator->requestNavigationWithTag(QXPNavigationTagSignIn);
        ASSERT_TRUE(h.advance(2.0));
        ASSERT_NE(std::dynamic_pointer_cast<QXSignInViewController>(tabs->presentedViewController()), nullptr);
        ASSERT_TRUE(h.snapshot().writePNG(expected));
        mediator->setRootViewController(nullptr);
        NSBundle_SetMainBundlePath("");
    }
    XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.started()) << x.failure();
    zqe_test::TempDir home("shell_xvfb_home");
    int status = 0;
    std::string output;
    const bool exited = XvfbServer_Run(
        {ZQE_APP_PROGRAM, "--idiom=tablet", "--orientation=landscape", "--screenshot=" + actual, "--after=4"},
        {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + home.path(),
         "XDG_CONFIG_HOME=" + home.sub("config"), "XDG_DATA_HOME=" + home.sub("data"),
         "XDG_CACHE_HOME=" + home.sub("cache"), "TMPDIR=" + home.path(),
         std::string("FONTCONFIG_FILE=") + UITesting_FontsConfigPath()},
        std::chrono::seconds(120), &status, &output);
    ASSERT_TRUE(exited) << "the program did not finish: " << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "program status " << status << ": " << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    // The offscreen picture is the screen in its native (portrait) orientation; the
    // window shows it turned for landscape with the home button on the left, whose top
    // is the screen's native left edge.
    const Snapshot native = Snapshot::readPNG(expected);
    ASSERT_FALSE(native.isNull());
    Snapshot shown = Snapshot::readPNG(actual), offscreen = native.rotatedClockwise();
    ASSERT_FALSE(shown.isNull());
    double differing = 1;
    EXPECT_TRUE(Snapshot_Matches(shown, offscreen, 2, 0.005, &differing))
        << "window " << shown.width() << "x" << shown.height() << ", offscreen " << offscreen.width() << "x"
        << offscreen.height() << ", " << differing * 100 << " % differ";
    if (HasFailure()) {
        shown.writePNG(::testing::TempDir() + "/shell_window.png");
        offscreen.writePNG(::testing::TempDir() + "/shell_offscreen.png");
    }
}

}  // namespace
#endif
