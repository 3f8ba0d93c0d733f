/*
 * Runs the URL loader against a local HTTP server and checks what a request puts on the wire,
 * which delegate events come back and in what order, and how cancels, refusals and time-outs end a
 * transfer. A typical fixture test queues the server's replies, starts the request and then
 * settles the clock, which runs the deliveries waiting on the main queue. The synchronous form
 * needs no settling: it returns the body and fills in the response and error passed to it. The
 * last tests need no server and check URL parsing, file URLs and the masking of the log line.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_peer_util.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "foundation/NSString.h"
#include "https_server.h"
#include "net/NSURLConnection.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Writes each callback down as a word in events, so a test can compare the whole sequence at once.
// It has no lock: the tests set its flag before the connection starts and read the results after
// Clock::settle().
class RecordingDelegate : public NSURLConnectionDataDelegate {
public:
    void connection_didReceiveResponse(NSURLConnection*, const NSHTTPURLResponse& r) override {
        events.push_back("response");
        status = r.statusCode();
        expected = r.expectedContentLength();
        contentType = r.MIMEType();
    }
    void connection_didReceiveData(NSURLConnection* c, const std::string& d) override {
        events.push_back("data");
        body += d;
        // Cancels from inside the callback, on the delegate queue itself. The chunk is already
        // recorded by then, so events ends with this one "data".
        if (cancelAfterFirstChunk) c->cancel();
    }
    void connectionDidFinishLoading(NSURLConnection*) override { events.push_back("finish"); }
    void connection_didFailWithError(NSURLConnection*, const NSError& e) override {
        events.push_back("fail");
        error = e;
    }
    std::vector<std::string> events;
    long status = 0;
    long long expected = 0;
    std::string contentType, body;
    NSError error;
    bool cancelAfterFirstChunk = false;
};

class UrlLoadingTest : public ::testing::Test {
protected:
    // The clock turns virtual before a request exists, and a failed assertion here keeps the test
    // body from running without a server.
    void SetUp() override {
        Clock::useVirtual();
        ASSERT_TRUE(server.Start());
    }
    // Settling after the stop lets whatever the closing sets off in the loader run out within this
    // test instead of leaking into the next.
    void TearDown() override {
        server.Stop();
        ASSERT_TRUE(Clock::settle());
    }
    // The timeout is in seconds. The parsed URL is dereferenced unchecked, so path must give a
    // valid address.
    NSURLRequest request(const std::string& path, double timeout = 30) {
        return NSURLRequest(*NSURL::URLWithString(server.Url(path)), timeout);
    }
    fake::HttpsServer server{fake::HttpsServer::Options{false, {}}};
};

TEST_F(UrlLoadingTest, DelegateSeesResponseChunksFinishInOrder) {
    fake::HttpReply reply;
    // The server generates this body by position, so the comparison with PatternBytes below
    // catches a lost, doubled or swapped chunk, not just a wrong length.
    reply.patternBodySize = 300000;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    server.Enqueue(reply);
    auto d = std::make_shared<RecordingDelegate>();
    auto c = NSURLConnection::connectionWithRequest_delegate(request("/mm/file"), d);
    ASSERT_TRUE(Clock::settle());
    // The smallest valid run is response, data, finish. How many chunks 300000 bytes arrive in is
    // not fixed, so the loop checks everything between first and last: with five events, indexes 1
    // to 3 must be "data".
    ASSERT_GE(d->events.size(), 3u);
    EXPECT_EQ(d->events.front(), "response");
    EXPECT_EQ(d->events.back(), "finish");
    for (size_t i = 1; i + 1 < d->events.size(); ++i) EXPECT_EQ(d->events[i], "data");
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->expected, 300000);
    EXPECT_EQ(d->contentType, "application/octet-stream");
    EXPECT_EQ(d->body, fake::PatternBytes(0, 300000));
}

TEST_F(UrlLoadingTest, UnknownLengthAndErrorStatusStillFinish) {
    fake::HttpReply reply = fake::HttpReply::Text(404, "missing");
    // With no Content-Length the end of the body is marked by the connection closing, so both
    // settings belong together. The delegate then sees an expected length of -1.
    reply.addContentLength = false;
    reply.closeConnection = true;
    server.Enqueue(reply);
    auto d = std::make_shared<RecordingDelegate>();
    auto c = NSURLConnection::connectionWithRequest_delegate(request("/none"), d);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(d->status, 404);
    EXPECT_EQ(d->expected, -1);
    EXPECT_EQ(d->body, "missing");
    // A 404 is still a complete answer: it ends in "finish", not "fail".
    EXPECT_EQ(d->events.back(), "finish");
}

TEST_F(UrlLoadingTest, CancelOnTheDelegateQueueMidStreamDeliversNothingAfter) {
    fake::HttpReply reply;
    reply.patternBodySize = 1 << 20;
    // The reply stops at 200000 of 1048576 bytes, so the transfer cannot complete by itself, and a
    // missing "finish" cannot be blamed on bad timing.
    reply.stallAfter = 200000;
    server.Enqueue(reply);
    auto d = std::make_shared<RecordingDelegate>();
    d->cancelAfterFirstChunk = true;
    auto c = NSURLConnection::connectionWithRequest_delegate(request("/big"), d);
    ASSERT_TRUE(Clock::settle());
    // Exactly two events: the cancel stops further chunks and is not reported as a failure either.
    EXPECT_EQ(d->events, (std::vector<std::string>{"response", "data"}));
    EXPECT_TRUE(c->isCancelled());
}

TEST_F(UrlLoadingTest, CancelFromAnotherThreadDropsDeliveriesAlreadyQueued) {
    fake::HttpReply reply = fake::HttpReply::Text(200, std::string(5000, 'x'));
    reply.closeConnection = true;
    server.Enqueue(reply);
    auto d = std::make_shared<RecordingDelegate>();
    auto c = NSURLConnection::connectionWithRequest_delegate(request("/small"), d);
    // The main queue is not run: the deliveries pile up on it.
    ASSERT_TRUE(server.WaitForClosedConnections(1, 5000ms));
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(1ms);  // the network thread hands them over
    // The join makes sure cancel() has returned before the main queue runs, which is the order
    // this test is about: queued deliveries must check for the cancel when they run, not when they
    // are queued.
    std::thread([&] { c->cancel(); }).join();
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(d->events.empty());
}

TEST_F(UrlLoadingTest, ManyCancelsAtRandomMomentsLeaveNothingRunning) {
    // A handler answers however many requests arrive, so no reply has to be queued per connection.
    // Some of the 20 may be cancelled before they reach the server at all. Those that do get
    // through stall at 100000 bytes and stay open until cancelled.
    server.SetHandler([](const fake::HttpRequest&) {
        fake::HttpReply r;
        r.patternBodySize = 1 << 20;
        r.stallAfter = 100000;
        return r;
    });
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    std::vector<std::shared_ptr<NSURLConnection>> connections;
    for (int i = 0; i < 20; ++i) {
        delegates.push_back(std::make_shared<RecordingDelegate>());
        connections.push_back(NSURLConnection::connectionWithRequest_delegate(request("/s/" + std::to_string(i)),
                                                                             delegates.back()));
    }
    // The transfers are at different stages when their cancel comes, and the yield at i = 0, 3, 6
    // and so on shifts the timing further. Meanwhile this thread waits in join(), so the main
    // queue cannot deliver in between; that is why every delegate must end up with no events,
    // whatever the timing.
    std::thread canceller([&] {
        for (size_t i = 0; i < connections.size(); ++i) {
            if (i % 3 == 0) std::this_thread::yield();
            connections[i]->cancel();
        }
    });
    canceller.join();
    ASSERT_TRUE(Clock::settle()) << "cancelled transfers end their activity";
    for (auto& d : delegates) {
        EXPECT_TRUE(d->events.empty()) << "nothing runs after a cancel returned before the queue ran";
    }
}

TEST_F(UrlLoadingTest, ClosedPortFailsWithConnectionRefused) {
    // Stays alive for the whole test, so that both requests below meet the same refusing port.
    const fake::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    auto url = *NSURL::URLWithString("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
    auto d = std::make_shared<RecordingDelegate>();
    auto c = NSURLConnection::connectionWithRequest_delegate(NSURLRequest(url), d);
    ASSERT_TRUE(Clock::settle());
    // "fail" stands alone: without a connection there is no response before it and no finish after
    // it.
    EXPECT_EQ(d->events, std::vector<std::string>{"fail"});
    EXPECT_EQ(d->error.domain, NSURLErrorDomain);
    EXPECT_EQ(d->error.code, NSURLErrorCannotConnectToHost);
    // The synchronous form must report the same code, and it accepts a null response pointer from
    // callers who want only the error.
    NSError error;
    NSURLConnection::sendSynchronousRequest_returningResponse_error(NSURLRequest(url), nullptr, &error);
    EXPECT_EQ(error.code, NSURLErrorCannotConnectToHost);
}

TEST_F(UrlLoadingTest, SilentServerTimesOutWithinItsBound) {
    fake::HttpReply silent;
    silent.neverAnswer = true;
    // Two silent replies, as the delegate form and the synchronous form each use one up.
    server.Enqueue(silent);
    server.Enqueue(silent);
    // Measured on the real clock, not the virtual one. Two time-outs of 0.3 s make about 0.6 s, so
    // the 5 s limit leaves room for a slow machine yet still catches a request that ignores its
    // bound.
    auto start = std::chrono::steady_clock::now();
    auto d = std::make_shared<RecordingDelegate>();
    auto c = NSURLConnection::connectionWithRequest_delegate(request("/hang", 0.3), d);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(d->events, std::vector<std::string>{"fail"});
    EXPECT_EQ(d->error.code, NSURLErrorTimedOut);
    NSError error;
    std::optional<NSHTTPURLResponse> response;
    std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request("/hang", 0.3), &response, &error);
    EXPECT_EQ(error.code, NSURLErrorTimedOut);
    // A time-out before the status line leaves the response unset, so callers must test it before
    // reading.
    EXPECT_FALSE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A worker's request to a peer that keeps silent waits outside the platform: the app's
// clock goes on, so a timer due meanwhile runs before the request's time-out ends it.
TEST_F(UrlLoadingTest, ASynchronousRequestToASilentPeerLeavesTheClockGoing) {
    fake::HttpReply silent;
    silent.neverAnswer = true;
    server.Enqueue(silent);
    std::atomic<bool> ended{false};
    std::atomic<long> code{0};
    // Built here and copied into the block, so the worker does not touch the fixture. The two
    // atomics are captured by reference, though, so the test has to outwait the request before it
    // returns.
    NSURLRequest hang = request("/hang", 4);
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&ended, &code, hang] {
        NSError error;
        NSURLConnection::sendSynchronousRequest_returningResponse_error(hang, nullptr, &error);
        // The code is stored before the flag; whoever sees ended as true can therefore rely on
        // code.
        code = error.code;
        ended = true;
    });
    // Starts as true so that the check below fails unless the timer really ran and found the
    // request unfinished.
    bool timerRan = false, endedAtTimer = true;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * static_cast<int64_t>(NSEC_PER_SEC)), dispatch_get_main_queue(),
                   [&] {
                       timerRan = true;
                       endedAtTimer = ended.load();
                   });
    // 2.5 s lies past the timer at 2 s and short of the request's 4 s limit, so the timer must run
    // while the request is still waiting.
    ASSERT_TRUE(Clock::advance(2.5));
    EXPECT_TRUE(timerRan);
    EXPECT_FALSE(endedAtTimer) << "the clock stood still until the request ended";
    ASSERT_TRUE(zqe_test::Eventually([&] { return ended.load(); }, 30s));
    EXPECT_EQ(code.load(), NSURLErrorTimedOut);
}

TEST_F(UrlLoadingTest, RequestCarriesOnlyTheFieldsSet) {
    server.Enqueue(fake::HttpReply::Text(201, "ok"));
    server.Enqueue(fake::HttpReply::Text(200, ""));
    NSURLRequest r = request("/ops/json/register?x=1");
    r.setHTTPMethod("POST");
    r.setHTTPBody(R"({"a":1})");
    r.setValue_forHTTPHeaderField("application/json", "Content-Type");
    r.setValue_forHTTPHeaderField("abc", "x-qx-sessionHandle");
    // A line break in a value would start a new header line on the wire. The field is dropped
    // whole: the list of names below has neither X-Bad nor Injected.
    r.setValue_forHTTPHeaderField("evil\r\nInjected: 1", "X-Bad");
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(r, &response, &error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 201);
    EXPECT_EQ(body, "ok");
    NSURLRequest head = request("/probe");
    head.setHTTPMethod("HEAD");
    NSURLConnection::sendSynchronousRequest_returningResponse_error(head, &response, &error);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/ops/json/register?x=1");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    // Compares the full list in order: Host first, then the caller's fields as they were set, then
    // Content-Length. A default field added by the HTTP library, such as User-Agent or Accept,
    // would fail here.
    std::vector<std::string> names;
    for (auto& [n, v] : reqs[0].headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "x-qx-sessionHandle", "Content-Length"}));
    EXPECT_EQ(reqs[1].method, "HEAD");
    std::vector<std::string> headNames;
    for (auto& [n, v] : reqs[1].headers) headNames.push_back(n);
    // Without a body there is no Content-Length, so Host is all that is left.
    EXPECT_EQ(headNames, std::vector<std::string>{"Host"});
}

// The path goes out as the caller wrote it: dot segments are not resolved into a request
// of another path.
TEST_F(UrlLoadingTest, ThePathIsSentExactlyAsBuilt) {
    // Resolved, the first path would become "/rf/43/secret", a different file for a DELETE. In the
    // last one the encoded dots must stay encoded.
    const std::vector<std::string> paths = {"/rf/file/42/../../43/secret", "/rf/file/42/..", "/clouddoc/file/./a",
                                            "/a/%2E%2E/b"};
    for (const std::string& path : paths) {
        server.Enqueue(fake::HttpReply::Text(200, ""));
        NSURLRequest r = request(path);
        r.setHTTPMethod("DELETE");
        std::optional<NSHTTPURLResponse> response;
        NSError error;
        NSURLConnection::sendSynchronousRequest_returningResponse_error(r, &response, &error);
        EXPECT_FALSE(error) << path;
    }
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), paths.size());
    // Matching by index works because each synchronous request has ended before the next one
    // starts.
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(reqs[i].target, paths[i]);
}

TEST_F(UrlLoadingTest, BlockFormRunsOnItsQueueAndDataWithContentsOfURL) {
    // Replies are used up in the order queued, so these three belong to /a, /b and /c, and the
    // requests below must keep that order.
    server.Enqueue(fake::HttpReply::Text(200, "hello"));
    server.Enqueue(fake::HttpReply::Text(200, "again"));
    server.Enqueue(fake::HttpReply::Text(500, "broken"));
    auto queue = dispatch_queue_create("com.norvel.qxp.request", DISPATCH_QUEUE_SERIAL);
    std::atomic<bool> done{false};
    std::string got;
    NSURLConnection::sendAsynchronousRequest_queue_completionHandler(
        request("/a"), queue, [&](const std::optional<NSHTTPURLResponse>& r, const std::string& data, const NSError& e) {
            EXPECT_FALSE(e);
            EXPECT_EQ(r->statusCode(), 200);
            // got is a plain string written on the other queue. It is set before done, and the
            // test reads it only after the settle.
            got = data;
            done = true;
        });
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(done.load());
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(NSData_dataWithContentsOfURL(*NSURL::URLWithString(server.Url("/b"))), "again");
    // Here an error status yields no data at all, and the text "broken" is lost. Callers who need
    // the status or the error body must use the connection forms.
    EXPECT_EQ(NSData_dataWithContentsOfURL(*NSURL::URLWithString(server.Url("/c"))), std::nullopt);
}

TEST(UrlTest, PartsAndUnsupportedSchemes) {
    auto u = NSURL::URLWithString("http://127.0.0.1:8008/apps/a%20b?x=1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "http");
    EXPECT_EQ(u->host(), "127.0.0.1");
    EXPECT_EQ(u->port(), 8008);
    // path() and lastPathComponent() come back decoded, "%20" as a blank, so they cannot be pasted
    // into a URL again without escaping.
    EXPECT_EQ(u->path(), "/apps/a b");
    EXPECT_EQ(u->query(), "x=1");
    EXPECT_EQ(u->lastPathComponent(), "a b");
    EXPECT_FALSE(NSURL::URLWithString("not a url"));
    // Addresses without an authority keep their scheme; blanks and bad schemes do not parse.
    for (auto [text, scheme] : std::vector<std::pair<std::string, std::string>>{
             {"apiready:ready", "apiready"}, {"mailto:someone@example.test", "mailto"}, {"Tel:+1-555", "tel"}}) {
        auto opaque = NSURL::URLWithString(text);
        ASSERT_TRUE(opaque) << text;
        EXPECT_EQ(opaque->scheme(), scheme);
    }
    // In order: a blank after the colon, a scheme starting with a digit, an empty scheme, an
    // underscore in the scheme, and a line break.
    for (const char* bad : {"apiready: ready", "1abc:x", ":x", "a_b:x", "apiready:a\nb"})
        EXPECT_FALSE(NSURL::URLWithString(bad)) << bad;
    // An ftp address parses, so the scheme is turned down only when it is loaded, with an error of
    // its own.
    NSError error;
    NSURLConnection::sendSynchronousRequest_returningResponse_error(NSURLRequest(*NSURL::URLWithString("ftp://x/")),
                                                                   nullptr, &error);
    EXPECT_EQ(error.code, NSURLErrorUnsupportedURL);
}

// A local file's URL names that file and no other: every character of its name, "#" and
// "?" included, comes back from the URL's path and from the one file-URL decoder.
TEST(UrlTest, FileURLsOfAnyNameGiveTheirPathBack) {
    // "100%.jpg" and "z%20.jpg" need the percent sign itself escaped: otherwise the first is a
    // broken escape and the second comes back with a blank in place of "%20".
    for (const std::string path : {"/a/My Photo 1.jpg", "/a/b#c.jpg", "/a/what?.jpg", "/a/100%.jpg",
                                   "/a/Fot\xc3\xb6 \xe5\x86\x99.jpg", "/a/x#y?z%20.jpg"}) {
        SCOPED_TRACE(path);
        const NSURL url = NSURL::fileURLWithPath(path);
        EXPECT_TRUE(url.isFileURL());
        EXPECT_EQ(url.path(), path);
        EXPECT_EQ(NSString::pathOfFileURL(url.absoluteString()), path);
        // A raw "#" or "?" would cut the path short and start a fragment or query, so neither may
        // appear in the address, nor may a blank.
        EXPECT_EQ(url.absoluteString().find_first_of("#? "), std::string::npos) << url.absoluteString();
    }
}

TEST(UrlTest, LogMasksSessionHeadersAndSecretQueryValues) {
    NSURLRequest r(*NSURL::URLWithString(
        "https://h/ops/json/register?user=bob&userPwd=hunter2&serviceTicket=T1&sessionHandle=S1&newPassword=p&n=2"));
    r.setValue_forHTTPHeaderField("42", "x-qx-userId");
    r.setValue_forHTTPHeaderField("secret", "x-qx-serviceTicket");
    r.setValue_forHTTPHeaderField("text/plain", "Accept");
    std::string line = NSURLLoading_LogLineForRequest(r);
    // The one-letter password is searched for as "=p&", since a bare "p" occurs all over the line.
    for (const char* secret : {"hunter2", "T1", "S1", "secret", "=p&"}) EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    EXPECT_NE(line.find("user=bob"), std::string::npos);
    EXPECT_NE(line.find("n=2"), std::string::npos);
    // Only the value is replaced; the key stays, so the log still shows that the field was sent.
    EXPECT_NE(line.find("userPwd=***"), std::string::npos);
    EXPECT_NE(line.find("Accept: text/plain"), std::string::npos);
}

}  // namespace
