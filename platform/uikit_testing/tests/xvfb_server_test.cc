// The tests' own X server: a start that fails says how and shows what the server said.
#include <gtest/gtest.h>

#include "uikit_testing/XvfbServer.h"

namespace {

TEST(XvfbServerTest, AServerThatStartsGivesItsDisplayAndNoFailure) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    XvfbServer x;
    ASSERT_TRUE(x.started()) << x.failure();
    EXPECT_EQ(x.display().rfind(':', 0), 0u) << x.display();
    EXPECT_EQ(x.failure(), "");
}

// Before, such a start was only "Xvfb did not start", however the server had ended.
TEST(XvfbServerTest, AServerThatEndsAtOnceIsReportedWithItsStatusAndOutput) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    XvfbServer x("640x800x24", {"-no-such-option-of-xvfb"});
    ASSERT_FALSE(x.started());
    EXPECT_EQ(x.display(), "");
    EXPECT_NE(x.failure().find("exited with status 1"), std::string::npos) << x.failure();
    EXPECT_NE(x.failure().find("-no-such-option-of-xvfb"), std::string::npos) << x.failure();
}

}  // namespace
