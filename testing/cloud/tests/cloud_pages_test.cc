// Every page the app opens in its web views, as the loopback cloud serves it: the
// forgotten-password page and the how-to video's address on the ops service (HTTPS), the
// how-to-sign-up page on the maker's web site (plain HTTP, its own port), and the video
// service's player page at the address the video lookup gives, with the query the app's
// player page adds. Each is fetched as the app's requests reach the cloud: by the
// cloud's host names (the resolve list), over TLS verified against the cloud's own CA.
#include <nlohmann/json.hpp>

#include "cloud_fixture.h"

namespace zqe_cloud_test {
namespace {

using nlohmann::ordered_json;

struct Fetched {
    int rc = -1;
    int status = 0;
    std::string body, contentType;
};

Fetched Get(const std::string& url) {
    Fetched f;
    VPLHttp2 http;
    http.SetUri(url);
    http.SetTimeout(kTimeout);
    f.rc = http.Get(f.body);
    f.status = http.GetStatusCode();
    f.contentType = http.FindResponseHeader("Content-Type").value_or("");
    return f;
}

using CloudPagesTest = CloudTest;

TEST_F(CloudPagesTest, EveryPageTheAppOpensIsServedByItsHostName) {
    const zqe_cloud::ServicePorts& p = cloud_->Ports();
    const std::string ops = "https://" + cloud_->Host() + ":" + std::to_string(p.ops);
    const std::string web = "http://" + cloud_->Host() + ":" + std::to_string(p.web);

    // The how-to video's address, as the welcome page asks for it.
    const Fetched lookup = Get(ops + "/ops/json/getVideoUrl?OS=iOS&language=Default&VideoID=video1");
    ASSERT_EQ(lookup.rc, 0);
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    const ordered_json video = ordered_json::parse(lookup.body, nullptr, false);
    ASSERT_TRUE(video.is_object() && video.contains("videoUrl")) << lookup.body;
    const std::string videoUrl = video.at("videoUrl").get<std::string>();
    EXPECT_EQ(videoUrl, ops + "/embed/video1");

    struct Case {
        const char* page;
        std::string url;
        std::string shows;  // a text the page holds
    };
    const std::vector<Case> cases = {
        {"forgotten password (Forgot Password)", ops + "/ops/forgotpassword", "<title>Forgotten password</title>"},
        {"how to sign up (on the maker's site)", web + "/ops/what", "<title>How to sign up</title>"},
        {"the how-to video's player", videoUrl + "?autoplay=1&playsinline=1&rel=0", "how-to video video1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const Fetched f = Get(c.url);
        ASSERT_EQ(f.rc, 0) << c.url;
        EXPECT_EQ(f.status, 200) << f.body;
        EXPECT_EQ(f.contentType.rfind("text/html", 0), 0u) << f.contentType;
        EXPECT_NE(f.body.find(c.shows), std::string::npos) << f.body;
    }
}

}  // namespace
}  // namespace zqe_cloud_test
