// The welcome page's how-to video in the browser engine under a real X server: the
// engine is not in the process until the play button is tapped; the tap loads it for the
// page's first web view, loads the app's player page, the page's "apiready:" signal
// reaches the welcome page once, and the set-up it runs gives the page's player the video
// id from the service's address.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "uikit_testing/XvfbServer.h"

namespace {

// The probe's "<key>=<value>" lines of `key`, in order.
std::vector<std::string> Values(const std::string& output, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(WelcomePlayerWebEngine, TheFirstWebViewLoadsTheEngineAndThePlayerPageGetsThePlayerSetUpWithTheVideoId) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.started()) << x.failure();
    int status = 0;
    std::string output;
    const bool exited = XvfbServer_Run({WELCOME_PLAYER_PROBE}, XvfbServer_WebEngineEnvironment(x.display()),
                                       std::chrono::seconds(120), &status, &output);
    ASSERT_TRUE(exited) << "the probe did not finish:\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(Values(output, "finished"), std::vector<std::string>{"player"}) << output;
    EXPECT_EQ(Values(output, "engine-before"), std::vector<std::string>{"not loaded"}) << output;
    EXPECT_EQ(Values(output, "engine-after"), std::vector<std::string>{"loaded"}) << output;

    // One request for the video address.
    const std::vector<std::string> service = Values(output, "service");
    ASSERT_EQ(service.size(), 1u) << output;
    EXPECT_TRUE(StartsWith(service[0], "/ops/json/getVideoUrl?")) << output;
    EXPECT_EQ(Values(output, "video-id"), std::vector<std::string>{"how'to-1"}) << output;

    // The player page from the app's resources, its one ready signal, then the player
    // for the id: the set-up script reached the page with the id intact.
    const std::vector<std::string> navs = Values(output, "nav");
    ASSERT_EQ(navs.size(), 3u) << output;
    EXPECT_TRUE(StartsWith(navs[0], "file:///")) << output;
    EXPECT_NE(navs[0].find("/youtubePlayer.html"), std::string::npos) << output;
    EXPECT_TRUE(StartsWith(navs[1], "apiready:")) << output;
    std::string player = navs[2];
    for (size_t at = player.find("%27"); at != std::string::npos; at = player.find("%27")) player.replace(at, 3, "'");
    EXPECT_TRUE(StartsWith(player, "https://www.youtube.com/embed/how'to-1?")) << output;
    // Nothing went to the system's opener.
    EXPECT_TRUE(Values(output, "opened").empty()) << output;
}

}  // namespace
