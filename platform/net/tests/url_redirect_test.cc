// Redirects across servers: what reaches the host a redirect names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "https_server.h"
#include "net/NSURLConnection.h"
#include "test_ca.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Two HTTPS servers of one CA (names "*.zqe.test", "localhost", 127.0.0.1), a plain HTTP
// one, and the loader trusting the CA with a.zqe.test and b.zqe.test named to loopback.
class RedirectTest : public ::testing::Test {
protected:
    // One certificate serves both HTTPS servers and its wildcard covers both host names, so a
    // redirect between them never fails on TLS, and a refusal seen in a test comes from the
    // redirect rules.
    void SetUp() override {
        const fake::PemCert cert = ca_.Issue({"localhost", "127.0.0.1", "*.zqe.test"});
        first_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, cert});
        second_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, cert});
        plain_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{false, {}});
        // The servers must be running before the resolve list is built, because the list contains
        // their port numbers.
        ASSERT_TRUE(first_->Start() && second_->Start() && plain_->Start());
        ASSERT_TRUE(ca_.WriteCertFile(dir_.sub("ca.pem")));
        NSURLLoading_SetCAInfo(dir_.sub("ca.pem"));
        const std::string p1 = std::to_string(first_->port()), p2 = std::to_string(second_->port());
        // Both names are listed with both ports, four entries in all. With ports 5001 and 5002,
        // a.zqe.test:5001 and b.zqe.test:5001 reach the same server as different origins. The
        // separators are mixed on purpose of coverage: comma, comma with a blank, and line break
        // must all work.
        ASSERT_TRUE(NSURLLoading_SetResolveList("a.zqe.test:" + p1 + ":127.0.0.1, a.zqe.test:" + p2 +
                                                ":127.0.0.1\nb.zqe.test:" + p1 + ":127.0.0.1,b.zqe.test:" + p2 +
                                                ":127.0.0.1"));
    }
    // Both settings belong to the loader, not to this object, so they would outlast the fixture
    // and point later tests at a deleted file and at stopped servers.
    void TearDown() override {
        NSURLLoading_SetCAInfo("");
        NSURLLoading_SetResolveList("");
        first_->Stop();
        second_->Stop();
        plain_->Stop();
    }

    zqe_test::TempDir dir_;
    fake::TestCa ca_;
    std::unique_ptr<fake::HttpsServer> first_, second_, plain_;
};

// Fields that identify the user or session. The test expects them all at the target within the
// origin and none of them outside it.
const std::vector<std::pair<std::string, std::string>> kSessionFields = {
    {"x-qx-session-handle", "1234"}, {"x-qx-service-ticket", "secret-ticket"},
    {"Authorization", "Basic a2ltOnB3"}, {"Cookie", "sid=42"}};

// Within the origin a redirect keeps every field and, with 307 and 308, the method and
// body; to another origin only the fields about the request itself go, and a body never
// does: a redirect that would send it there fails, reported as no answer of the request.
TEST_F(RedirectTest, SessionFieldsAndBodyStayWithinTheOrigin) {
    struct Case {
        const char* name;
        int status;
        std::string method;
        fake::HttpsServer* target;  // the server the redirect names
        std::string host;           // and the host name it uses
        bool sameOrigin;
        std::string landedMethod;   // empty: the redirect fails
    };
    // first_ under another name changes only the host, second_ under the same name only the port;
    // either one makes a new origin. The status decides the rest: 302 turns POST into GET but
    // leaves PUT as it is, so across origins the 302 POST lands without a body while the 302 PUT,
    // which would carry its body along, fails. 303 turns PUT into GET too, and 307 and 308 change
    // nothing.
    const Case cases[] = {
        {"302 PUT to another port", 302, "PUT", second_.get(), "a.zqe.test", false, ""},
        {"307 POST to another port", 307, "POST", second_.get(), "a.zqe.test", false, ""},
        {"308 POST to another host name", 308, "POST", first_.get(), "b.zqe.test", false, ""},
        {"302 POST to another host name, same port", 302, "POST", first_.get(), "b.zqe.test", false, "GET"},
        {"303 PUT to another port", 303, "PUT", second_.get(), "a.zqe.test", false, "GET"},
        {"307 PUT to another host name, same port", 307, "PUT", first_.get(), "b.zqe.test", false, ""},
        {"307 within the origin", 307, "PUT", first_.get(), "a.zqe.test", true, "PUT"},
        {"308 within the origin", 308, "POST", first_.get(), "a.zqe.test", true, "POST"},
        {"303 within the origin", 303, "POST", first_.get(), "a.zqe.test", true, "GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The servers keep their requests over all cases, so each case counts from where the one
        // before it stopped.
        const size_t firstBefore = first_->Requests().size(), targetBefore = c.target->Requests().size();
        const std::string to = c.target->Url("/landed", c.host);
        fake::HttpReply redirect;
        redirect.status = c.status;
        redirect.headers = {{"Location", to}};
        first_->Enqueue(redirect);
        // When the target is first_, both replies wait in the same queue, so the redirect has to
        // go in first. For a case that must fail nothing is queued, as the unused reply would
        // answer the next case's /start.
        if (!c.landedMethod.empty()) c.target->Enqueue(fake::HttpReply::Text(200, "landed"));

        NSURLRequest request(*NSURL::URLWithString(first_->Url("/start", "a.zqe.test")), 10);
        request.setHTTPMethod(c.method);
        request.setHTTPBody("the body");
        request.setValue_forHTTPHeaderField("kept", "X-Plain");
        request.setValue_forHTTPHeaderField("text/plain", "Content-Type");
        request.setValue_forHTTPHeaderField("en", "Accept-Language");
        for (auto& [name, value] : kSessionFields) request.setValue_forHTTPHeaderField(value, name);
        std::optional<NSHTTPURLResponse> response;
        NSError error;
        const std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
        // The first server must have received the body in full; otherwise its absence at the
        // target would prove nothing.
        EXPECT_EQ(first_->Requests().at(firstBefore).body, "the body");
        if (c.landedMethod.empty()) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error.code, NSURLErrorBadServerResponse);
            EXPECT_FALSE(response);
            // If the target is first_, the /start request itself counts as one. Anything above
            // that would mean the refused redirect was sent after all.
            EXPECT_EQ(c.target->Requests().size(), targetBefore + (c.target == first_.get() ? 1u : 0u));
            continue;
        }
        ASSERT_FALSE(error) << error.localizedDescription;
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), 200);
        EXPECT_EQ(body, "landed");

        const std::vector<fake::HttpRequest> got = c.target->Requests();
        // Two for first_, which saw both /start and /landed, and one for second_, which saw only
        // /landed.
        ASSERT_EQ(got.size(), targetBefore + (c.target == first_.get() ? 2u : 1u));
        const fake::HttpRequest& landed = got.back();
        EXPECT_EQ(landed.target, "/landed");
        EXPECT_EQ(landed.method, c.landedMethod);
        // An unchanged method means the body went along: 307 PUT lands as PUT with it, 303 POST
        // lands as GET without it. Content-Type describes the body and so follows it.
        const bool bodyWent = c.landedMethod == c.method;
        EXPECT_EQ(landed.body, bodyWent ? "the body" : "");
        EXPECT_EQ(landed.Header("Content-Type").has_value(), bodyWent);
        EXPECT_EQ(landed.Header("Accept-Language").value_or(""), "en");
        // X-Plain holds no secret and is still dropped outside the origin: a field the loader does
        // not know stays behind, while Accept-Language is let through.
        EXPECT_EQ(landed.Header("X-Plain").has_value(), c.sameOrigin);
        for (auto& [name, value] : kSessionFields)
            EXPECT_EQ(landed.Header(name).has_value(), c.sameOrigin) << name;
    }
}

TEST_F(RedirectTest, HttpsToHttpIsRefusedBeforeAnythingIsSent) {
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        fake::HttpReply redirect;
        redirect.status = status;
        // Url() of the plain server gives an http address, so following it would send the request
        // unencrypted.
        redirect.headers = {{"Location", plain_->Url("/plain")}};
        first_->Enqueue(redirect);
        NSURLRequest request(*NSURL::URLWithString(first_->Url("/start", "a.zqe.test")), 10);
        request.setHTTPMethod("POST");
        request.setHTTPBody("the body");
        request.setValue_forHTTPHeaderField("1234", "x-qx-session-handle");
        std::optional<NSHTTPURLResponse> response;
        NSError error;
        NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
        ASSERT_TRUE(error);
        // A different code from the NSURLErrorBadServerResponse of a withheld body, so callers can
        // tell the two refusals apart.
        EXPECT_EQ(error.code, NSURLErrorSecureConnectionFailed);
        EXPECT_FALSE(response);
    }
    // Checked once for the four statuses together. Zero accepted connections is stronger than zero
    // requests: the loader did not even connect.
    EXPECT_EQ(plain_->AcceptedConnections(), 0u);
    EXPECT_TRUE(plain_->Requests().empty());
}

TEST_F(RedirectTest, ResolveListNamesHostsAndRefusesMalformedEntries) {
    first_->Enqueue(fake::HttpReply::Text(200, "by name"));
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    EXPECT_EQ(NSURLConnection::sendSynchronousRequest_returningResponse_error(
                  NSURLRequest(*NSURL::URLWithString(first_->Url("/", "a.zqe.test")), 10), &response, &error),
              "by name");
    EXPECT_FALSE(error);
    // In order: port 0, no port, a port above 65535, no host name, and no address.
    for (const char* bad : {"a.zqe.test:0:127.0.0.1", "a.zqe.test::127.0.0.1", "a.zqe.test:99999:127.0.0.1",
                            ":443:127.0.0.1", "a.zqe.test:443:"})
        EXPECT_FALSE(NSURLLoading_SetResolveList(bad)) << bad;
    // The earlier list stays: the name still reaches the server.
    first_->Enqueue(fake::HttpReply::Text(200, "still"));
    EXPECT_EQ(NSURLConnection::sendSynchronousRequest_returningResponse_error(
                  NSURLRequest(*NSURL::URLWithString(first_->Url("/", "a.zqe.test")), 10), &response, &error),
              "still");
    // A name not in the list is not found (no DNS answer for the test domain).
    EXPECT_TRUE(NSURLLoading_SetResolveList(""));
    NSURLConnection::sendSynchronousRequest_returningResponse_error(
        NSURLRequest(*NSURL::URLWithString(first_->Url("/", "a.zqe.test")), 10), &response, &error);
    EXPECT_TRUE(error);
}

}  // namespace
