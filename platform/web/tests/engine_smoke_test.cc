// The browser engine under a real X server: a local page that navigates to "apiready:"
// gives the delegate exactly one should-start-load with that scheme, and its NO keeps the
// page.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "uikit_testing/XvfbServer.h"

TEST(WebEngine, AnAppSchemeFromThePageReachesTheDelegateOnceAndANoKeepsThePage) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.started()) << "Xvfb did not start";
    const std::vector<std::string> env = XvfbServer_WebEngineEnvironment(x.display());
    int status = 0;
    std::string output;
    bool exited = XvfbServer_Run({WEB_ENGINE_PROBE}, env, std::chrono::seconds(90), &status, &output);
    ASSERT_TRUE(exited) << "the probe did not finish:\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("app-calls=1 "), std::string::npos) << output;
    EXPECT_NE(output.find("url=file:///"), std::string::npos) << output;
    // A refused navigation is no failed load.
    EXPECT_NE(output.find("failures=0 "), std::string::npos) << output;
    EXPECT_EQ(output.find("url=apiready"), std::string::npos) << output;
}
