// The HTTP client against the fake HTTPS server of testing/, and the URI and traffic-log
// utilities.
#include "fake_peer_util.h"
#include "vplex_http2.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "fake_keepalive_peer.h"
#include "https_server.h"
#include "test_ca.h"
#include "test_support.h"
#include "vpl_error.h"
#include "vplex_error.h"
#include "vplex_http_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zqe_test::ReadFile;
using zqe_test::StdoutCapture;  // where the trace's lines go, through its own printer or the log
using zqe_test::TempDir;
using zqe_test::WriteFile;

// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

// The text after "text=" of the one logged line with `label`.
std::string LoggedText(const std::string& out, const std::string& label) {
    auto lines = LinesWith(out, "HTTP " + label + ":");
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    return lines[0].substr(lines[0].find("HTTP " + label + ":"));
}

// ---------------------------------------------------------------------------------------
// URI utilities

TEST(HttpUtilTest, EncodeUri) {
    struct Case {
        std::string in;
        const char* safe;
        std::string out;
    } cases[] = {
        {"a b/c", "/", "a%20b/c"},
        {"a b/c", nullptr, "a%20b%2Fc"},
        {"~.-_AZaz09", nullptr, "~.-_AZaz09"},
        {std::string("\x00\xff+", 3), "", "%00%FF%2B"},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        std::string out = "old";
        VPLHttp_EncodeUri(out, c.in, c.safe);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(HttpUtilTest, DecodeUri) {
    struct Case {
        std::string in;
        int rc;
        std::string out;
    } cases[] = {
        {"a+b%2f", VPL_OK, "a b/"},
        {"%41%62c", VPL_OK, "Abc"},
        {"%4", VPL_ERR_INVALID, "kept"},
        {"%", VPL_ERR_INVALID, "kept"},
        {"%G0", VPL_ERR_INVALID, "kept"},
        {"%4\xc3", VPL_ERR_INVALID, "kept"},
        {"", VPL_OK, ""},
    };
    for (const Case& c : cases) {
        std::string out = "kept";
        EXPECT_EQ(VPLHttp_DecodeUri(c.in, out), c.rc) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(HttpUtilTest, SplitUri) {
    using V = std::vector<std::string>;
    struct Case {
        std::string uri;
        V segments;
    } cases[] = {
        {"/a/b?x=1", {"a", "b"}}, {"/a//b", {"a", "", "b"}}, {"/a/", {"a", ""}}, {"/a/?x", {"a"}},
        {"/", {""}},              {"a/b", {}},              {"", {}},
    };
    for (const Case& c : cases) {
        V segments = {"stale"};
        VPLHttp_SplitUri(c.uri, segments);
        EXPECT_EQ(segments, c.segments) << c.uri;
    }
}

TEST(HttpUtilTest, StatusCodeOfAStatusLine) {
    const struct {
        const char* line;
        std::optional<int> code;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 404", 404},
        {"HTTP/2 206 ", 206},
        {"HTTP/1.0 999 Odd", 999},
        {"HTTP/1.1 200abc", std::nullopt},
        {"HTTP/1.1 2000 OK", std::nullopt},
        {"HTTP/1.1 20 OK", std::nullopt},
        {"HTTP/1.1 -20 OK", std::nullopt},
        {"HTTP/1.1 +200 OK", std::nullopt},
        {"HTTP/1.1  200 OK", std::nullopt},
        {"HTTP/1.1 99999999999999999999 OK", std::nullopt},
        {"HTTP/1.1\t200 OK", std::nullopt},
        {"HTTP/1.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(VPLHttp_StatusCodeOf(c.line), c.code) << c.line;
}

// Every length up to 24 and every place in it, for each of the three bytes, among bytes
// that differ from one of them in a bit or two (0x8D, 0x8A, 0x0C, 0x0B, 0x80, ...), which
// a check of fewer bits would take for them.
TEST(HttpUtilTest, LineBreakOrNulFoundAtAnyPlace) {
    const char breaks[] = {'\r', '\n', '\0'};
    const char nearMisses[] = {'\x8d', '\x8a', '\x80', '\x0c', '\x0b', '\x0e', '\x09', '\x01', '\x2d', '\xff', ' '};
    for (size_t size = 0; size <= 24; ++size) {
        for (char other : nearMisses) {
            const std::string clean(size, other);
            EXPECT_FALSE(VPLHttp_HasLineBreakOrNul(clean)) << size << " " << static_cast<int>(other);
            for (size_t at = 0; at < size; ++at) {
                for (char b : breaks) {
                    std::string text = clean;
                    text[at] = b;
                    EXPECT_TRUE(VPLHttp_HasLineBreakOrNul(text)) << size << " " << at << " " << static_cast<int>(b);
                }
            }
        }
    }
    // A view into a longer text: only its own bytes count.
    EXPECT_FALSE(VPLHttp_HasLineBreakOrNul(std::string_view("text/xml\r\n", 8)));
    EXPECT_TRUE(VPLHttp_HasLineBreakOrNul(std::string_view("text/xml\r\n", 9)));
}

// ---------------------------------------------------------------------------------------
// Traffic log

TEST(HttpLogTest, MasksSecretsAndStopsAtBinaryData) {
    StdoutCapture capture;
    std::string body = "<a><Password>abc</Password></a>";
    VPL_LogHttpBuffer("send body", body.data(), body.size());
    std::string binary = "ok\xc3\xa9rest";
    VPL_LogHttpBuffer("receive body", binary.data(), binary.size());
    std::string header = "Host: h\nx-qx-serviceTicket: T0PSECRET\nX-qx-serviceTicket: other\n";
    VPL_LogHttpBuffer("send header", header.data(), header.size());
    std::string crlf = "line\r\n";
    VPL_LogHttpBuffer("receive header", crlf.data(), crlf.size());
    std::string out = capture.stop();

    EXPECT_EQ(LoggedText(out, "send body"),
              "HTTP send body: len=" + std::to_string(body.size() - 2) + " (filtered), text=<a><Password>*</Password></a>");
    EXPECT_EQ(LoggedText(out, "receive body"), "HTTP receive body: len=8, text=ok[[binary data]]");
    EXPECT_EQ(LinesWith(out, "T0PSECRET").size(), 0u);
    EXPECT_EQ(LinesWith(out, "other").size(), 0u);
    EXPECT_EQ(LinesWith(out, "x-qx-serviceTicket: *").size(), 1u);
    EXPECT_EQ(LoggedText(out, "receive header"), "HTTP receive header: len=6, text=line");
}

TEST(HttpLogTest, MaskTable) {
    struct Case {
        std::string in;
        std::string text;
    } cases[] = {
        {"<Password></Password>", "<Password></Password>"},           // an empty value stays empty
        {"<SessionKey>k</SessionKey>x<SessionKey>kk", "<SessionKey>*</SessionKey>x<SessionKey>*"},
        {"user=a&serPwd=pw&x=1", "user=a&serPwd=*&x=1"},
        {"<serviceTicket>s</serviceTicket><ServiceTicket>S</ServiceTicket>",
         "<serviceTicket>*</serviceTicket><ServiceTicket>*</ServiceTicket>"},
        {"<password>lower</password>", "<password>lower</password>"},  // markers are exact
        {"<SessionKey>k</SessionKey><EncryptedSessionKey>QU5T</EncryptedSessionKey>",
         "<SessionKey>*</SessionKey><EncryptedSessionKey>*</EncryptedSessionKey>"},
    };
    for (const Case& c : cases) {
        StdoutCapture capture;
        VPL_LogHttpBuffer("send body", c.in.data(), c.in.size());
        std::string line = LoggedText(capture.stop(), "send body");
        EXPECT_EQ(line.substr(line.find("text=") + 5), c.text) << c.in;
    }
}

// A secret split across received pieces at any point never reaches the log.
TEST(HttpLogTest, SecretSplitAcrossPiecesStaysMasked) {
    const std::string body = "<r><accessTicket>TICKETVALUE</accessTicket><x>serPwd=PWVALUE&y</x></r>";
    for (size_t cut = 1; cut < body.size(); ++cut) {
        for (size_t cut2 = cut; cut2 < body.size(); cut2 += 11) {
            StdoutCapture capture;
            {
                VPLHttp_LogStream stream("receive body");
                stream.Log(body.data(), cut);
                stream.Log(body.data() + cut, cut2 - cut);
                stream.Log(body.data() + cut2, body.size() - cut2);
            }
            std::string out = capture.stop();
            ASSERT_EQ(out.find("TICKET"), std::string::npos) << cut << "," << cut2 << "\n" << out;
            ASSERT_EQ(out.find("VALUE"), std::string::npos) << cut << "," << cut2 << "\n" << out;
            // Everything that is not secret still reaches the log, in order.
            std::string joined;
            for (const std::string& line : LinesWith(out, "HTTP receive body:"))
                joined += line.substr(line.find("text=") + 5);
            std::string squeezed;
            for (char c : joined)
                if (c != '*') squeezed += c;
            ASSERT_EQ(squeezed, "<r><accessTicket></accessTicket><x>serPwd=&y</x></r>") << cut << "," << cut2;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The client against the fake server

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        caFile_ = dir_.sub("ca.pem");
        ASSERT_TRUE(ca_.WriteCertFile(caFile_));
        ASSERT_EQ(VPLHttp2::SetCaFile(caFile_), VPL_OK);
        server_ = StartServer(ca_.Issue());
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        if (server_) server_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
    }

    static std::unique_ptr<fake::HttpsServer> StartServer(fake::PemCert cert) {
        auto server = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, std::move(cert)});
        if (!server->Start()) return nullptr;
        return server;
    }

    TempDir dir_;
    fake::TestCa ca_;
    std::string caFile_;
    std::unique_ptr<fake::HttpsServer> server_;
};

fake::HttpReply Body(std::string body, int status = 200) {
    fake::HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

TEST_F(HttpClientTest, GetReturnsBodyStatusAndHeaders) {
    fake::HttpReply reply = Body("hello", 404);
    reply.headers = {{"content-type", "text/x-test"}, {"X-Twice", "a"}, {"x-twice", "b"}};
    server_->Enqueue(reply);
    VPLHttp2 http;
    ASSERT_EQ(http.SetUri(server_->Url("/path/a%20b?q=1&r")), VPL_OK);
    ASSERT_EQ(http.AddRequestHeader("X-Custom", "one"), VPL_OK);
    ASSERT_EQ(http.AddRequestHeader("x-custom", "two"), VPL_OK);
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);  // the status is the caller's to judge
    EXPECT_EQ(response, "hello");
    EXPECT_EQ(http.GetStatusCode(), 404);
    EXPECT_EQ(http.FindResponseHeader("Content-Type").value_or(""), "text/x-test");
    EXPECT_EQ(http.FindResponseHeader("X-TWICE").value_or(""), "a, b");
    EXPECT_FALSE(http.FindResponseHeader("X-Absent").has_value());

    ASSERT_EQ(server_->Requests().size(), 1u);
    fake::HttpRequest req = server_->Requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/path/a%20b?q=1&r");
    EXPECT_EQ(req.Header("X-Custom").value_or(""), "two");
    int customCount = 0;
    for (const auto& [name, value] : req.headers) customCount += (name == "X-Custom" || name == "x-custom");
    EXPECT_EQ(customCount, 1);
    EXPECT_TRUE(req.body.empty());
}

struct ProgressLog {
    std::mutex mutex;
    std::vector<std::pair<int64_t, uint64_t>> calls;
    std::thread::id thread;
    static void Record(VPLHttp2*, void* ctx, int64_t total, uint64_t sofar) {
        auto* self = static_cast<ProgressLog*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.emplace_back(total, sofar);
        self->thread = std::this_thread::get_id();
    }
};

TEST_F(HttpClientTest, PostAndPutSendStringFileAndCallbackBodies) {
    const std::string fileBody = fake::PatternBytes(0, 300 * 1024);
    const std::string filePath = dir_.sub("upload.bin");
    WriteFile(filePath, fileBody);
    const std::string generated = fake::PatternBytes(7, 200 * 1024 + 3);

    auto fill = [](VPLHttp2*, void* ctx, char* buf, uint64_t size) -> int64_t {
        const std::string& src = *static_cast<const std::string*>(ctx);
        if (size != src.size()) return -1;
        std::copy(src.begin(), src.end(), buf);
        return static_cast<int64_t>(size);
    };

    struct Case {
        const char* method;
        std::string sent;
        std::function<int(VPLHttp2&, ProgressLog*, std::string&)> run;
    } cases[] = {
        {"POST", "a=1&b=2", [](VPLHttp2& h, ProgressLog*, std::string& r) { return h.Post("a=1&b=2", r); }},
        {"POST", "", [](VPLHttp2& h, ProgressLog*, std::string& r) { return h.Post("", r); }},
        {"PUT", fileBody,
         [&](VPLHttp2& h, ProgressLog* p, std::string& r) { return h.Put(filePath, ProgressLog::Record, p, r); }},
        {"PUT", generated,
         [&](VPLHttp2& h, ProgressLog* p, std::string& r) {
             return h.PutWithCallback(fill, const_cast<std::string*>(&generated), generated.size(), ProgressLog::Record,
                                      p, r);
         }},
        {"POST", generated,
         [&](VPLHttp2& h, ProgressLog* p, std::string& r) {
             return h.PostWithCallback(fill, const_cast<std::string*>(&generated), generated.size(),
                                       ProgressLog::Record, p, r);
         }},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        server_->Enqueue(Body(std::string("reply-") + c.method));
        VPLHttp2 http;
        http.SetUri(server_->Url("/up"));
        ProgressLog progress;
        std::string response;
        ASSERT_EQ(c.run(http, &progress, response), VPL_OK) << c.method << " " << c.sent.size();
        EXPECT_EQ(response, std::string("reply-") + c.method);
        ASSERT_TRUE(server_->WaitForRequests(++n, 5s));
        fake::HttpRequest req = server_->Requests().back();
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.body.size(), c.sent.size());
        EXPECT_TRUE(req.body == c.sent);
        EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(c.sent.size()));
        if (c.sent.size() > 1000) {
            ASSERT_FALSE(progress.calls.empty());
            EXPECT_EQ(progress.calls.back(), std::make_pair(static_cast<int64_t>(c.sent.size()),
                                                            static_cast<uint64_t>(c.sent.size())));
            EXPECT_EQ(progress.thread, std::this_thread::get_id());  // the request's thread
        }
    }
}

TEST_F(HttpClientTest, PutOfUnreadableFileSendsNothing) {
    VPLHttp2 http;
    http.SetUri(server_->Url("/up"));
    std::string response = "kept";
    EXPECT_EQ(http.Put(dir_.sub("missing"), nullptr, nullptr, response), VPL_ERR_BADF);
    EXPECT_EQ(response, "kept");
    EXPECT_EQ(server_->AcceptedConnections(), 0u);
}

// The file is read while its body goes out, not before: a change to its tail made once
// the first megabyte has left arrives with the body, and a file cut short mid-upload
// fails the request instead of being sent padded or short.
TEST_F(HttpClientTest, PutReadsTheFileWhileSending) {
    constexpr size_t kSize = 8 * 1024 * 1024;
    const std::string tail = "changed tail";
    struct Case {
        const char* name;
        bool truncate;
    } cases[] = {{"tail rewritten", false}, {"file cut short", true}};
    size_t requests = 0;
    for (const Case& c : cases) {
        const std::string path = dir_.sub(std::string("stream-") + (c.truncate ? "cut" : "tail"));
        WriteFile(path, fake::PatternBytes(0, kSize));
        struct Ctx {
            std::string path;
            const std::string* tail;
            bool truncate;
            bool done = false;
        } ctx{path, &tail, c.truncate};
        auto onProgress = [](VPLHttp2*, void* p, int64_t, uint64_t sofar) {
            auto* x = static_cast<Ctx*>(p);
            if (x->done || sofar < 1024 * 1024) return;
            x->done = true;
            const int fd = ::open(x->path.c_str(), O_WRONLY);
            if (fd < 0) return;
            if (x->truncate) {
                (void)::ftruncate(fd, static_cast<off_t>(kSize / 2));
            } else {
                (void)::pwrite(fd, x->tail->data(), x->tail->size(), static_cast<off_t>(kSize - x->tail->size()));
            }
            ::close(fd);
        };
        if (!c.truncate) server_->Enqueue(Body("stored"));
        VPLHttp2 http;
        http.SetUri(server_->Url("/up"));
        std::string response;
        const int rc = http.Put(path, onProgress, &ctx, response);
        ASSERT_TRUE(ctx.done) << c.name;
        if (c.truncate) {
            EXPECT_EQ(rc, VPL_ERR_IO) << c.name;
            // What reached the server is no complete request.
            EXPECT_EQ(server_->Requests().size(), requests) << c.name;
            continue;
        }
        ASSERT_EQ(rc, VPL_OK) << c.name;
        ASSERT_TRUE(server_->WaitForRequests(++requests, 5s));
        const fake::HttpRequest req = server_->Requests().back();
        ASSERT_EQ(req.body.size(), kSize);
        EXPECT_EQ(req.body.substr(kSize - tail.size()), tail);
        EXPECT_TRUE(req.body.compare(0, kSize - tail.size(), fake::PatternBytes(0, kSize - tail.size())) == 0);
    }
}

TEST_F(HttpClientTest, ShortSendCallbackFailsWithoutUploading) {
    auto shortFill = [](VPLHttp2*, void*, char* buf, uint64_t size) -> int64_t {
        std::fill(buf, buf + size / 2, 'x');
        return static_cast<int64_t>(size / 2);
    };
    for (bool put : {true, false}) {
        VPLHttp2 http;
        http.SetUri(server_->Url("/up"));
        std::string response = "kept";
        int rc = put ? http.PutWithCallback(shortFill, nullptr, 1000, nullptr, nullptr, response)
                     : http.PostWithCallback(shortFill, nullptr, 1000, nullptr, nullptr, response);
        EXPECT_EQ(rc, VPL_ERR_IO);
        EXPECT_EQ(response, "kept");
    }
    EXPECT_EQ(server_->AcceptedConnections(), 0u);
}

TEST_F(HttpClientTest, DeleteCopiesTheBodyEvenOnFailure) {
    fake::HttpReply cut = Body("0123456789");
    cut.cutAfter = 8;
    server_->Enqueue(cut);
    VPLHttp2 http;
    http.SetUri(server_->Url("/item/1"));
    std::string response;
    EXPECT_EQ(http.Delete(response), VPLEX_ERR_TRUNCATED);
    EXPECT_EQ(response, "01234567");
    EXPECT_EQ(server_->Requests().at(0).method, "DELETE");
}

TEST_F(HttpClientTest, PostWithReceiveCallbackHandsTheReplyOver) {
    fake::HttpReply reply;
    reply.patternBodySize = 2 * 1024 * 1024 + 11;
    server_->Enqueue(reply);
    struct Sink {
        std::string got;
        std::thread::id thread;
    } sink;
    auto recv = [](VPLHttp2*, void* ctx, const char* buf, uint32_t size) -> int32_t {
        auto* s = static_cast<Sink*>(ctx);
        s->got.append(buf, size);
        s->thread = std::this_thread::get_id();
        return static_cast<int32_t>(size);
    };
    ProgressLog progress;
    VPLHttp2 http;
    http.SetUri(server_->Url("/query"));
    EXPECT_EQ(http.PostWithReceiveCallback("q", recv, &sink, ProgressLog::Record, &progress), VPL_OK);
    EXPECT_EQ(sink.got.size(), reply.patternBodySize);
    EXPECT_TRUE(sink.got == fake::PatternBytes(0, reply.patternBodySize));
    EXPECT_EQ(sink.thread, std::this_thread::get_id());
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(static_cast<int64_t>(reply.patternBodySize),
                                                    static_cast<uint64_t>(reply.patternBodySize)));
    EXPECT_EQ(server_->Requests().at(0).body, "q");
}

TEST_F(HttpClientTest, ReceiveCallbackRefusalEndsTheRequest) {
    fake::HttpReply reply;
    reply.patternBodySize = 4 * 1024 * 1024;
    server_->Enqueue(reply);
    int calls = 0;
    auto refuse = [](VPLHttp2*, void* ctx, const char*, uint32_t) -> int32_t {
        ++*static_cast<int*>(ctx);
        return 0;
    };
    VPLHttp2 http;
    http.SetUri(server_->Url("/big"));
    EXPECT_EQ(http.GetWithCallback(refuse, &calls, nullptr, nullptr), VPLEX_ERR_RECV_REFUSED);
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, BodyLengthIsCheckedAgainstContentLength) {
    struct Case {
        const char* name;
        fake::HttpReply reply;
        int rc;
        std::string body;  // what the gathered forms return on success
    };
    auto with = [](fake::HttpHeaders headers, std::string body, bool close = true) {
        fake::HttpReply r = Body(std::move(body));
        r.headers = std::move(headers);
        r.closeConnection = close;
        return r;
    };
    fake::HttpReply cut = Body("0123456789");
    cut.cutAfter = 8;
    Case cases[] = {
        {"cut short", cut, VPLEX_ERR_TRUNCATED, ""},
        {"12 of 10", with({{"Content-Length", "10"}}, "0123456789ab"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"2 of 0", with({{"Content-Length", "0"}}, "ab"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"2 of 0, kept alive", with({{"Content-Length", "0"}}, "ab", false), VPLEX_ERR_BAD_RESPONSE, ""},
        {"12 of 10, kept alive", with({{"Content-Length", "10"}}, "0123456789ab", false), VPLEX_ERR_BAD_RESPONSE, ""},
        // A length that is no number says nothing of where the body ends.
        {"abc empty", with({{"Content-Length", "abc"}}, ""), VPLEX_ERR_BAD_RESPONSE, ""},
        {"abc with body", with({{"Content-Length", "abc"}}, "xyz"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"digits then letters", with({{"Content-Length", "3x"}}, "xyz"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"empty", with({{"Content-Length", ""}}, "xyz"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"two lengths", with({{"Content-Length", "3"}, {"Content-Length", "4"}}, "xyz"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"same length twice", with({{"Content-Length", "3"}, {"Content-Length", "3"}}, "xyz"), VPL_OK, "xyz"},
        // Invalid framing (RFC 9112 6.3): the connection cannot carry another response.
        {"negative", with({{"Content-Length", "-5"}}, "xyz"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"huge", with({{"Content-Length", "99999999999999999999999"}}, "xyz"), VPL_OK, "xyz"},
        {"no length, closed", with({{"Connection", "close"}}, "until close"), VPL_OK, "until close"},
        {"exact, kept alive", with({{"Content-Length", "4"}}, "abcd", false), VPL_OK, "abcd"},
        {"chunked", with({{"Transfer-Encoding", "chunked"}, {"Content-Length", "999"}}, "3\r\nabc\r\n0\r\n\r\n"),
         VPL_OK, "abc"},
        {"blanks around the length", with({{"Content-Length", " \t3 "}}, "xyz"), VPL_OK, "xyz"},
        // A folded line (obsolete, RFC 9112 5.2) continues the field before it.
        {"length folded on two lines", with({{"Content-Length", "3\r\n 3"}}, "xyz"), VPLEX_ERR_BAD_RESPONSE, ""},
        {"length after a folded field", with({{"X-Folded", "a\r\n\tb"}, {"Content-Length", "3"}}, "xyz"), VPL_OK,
         "xyz"},
        {"chunked, the field named in lower case after the length",
         with({{"Content-Length", "999"}, {"transfer-encoding", "chunked"}}, "3\r\nabc\r\n0\r\n\r\n"), VPL_OK,
         "abc"},
    };
    for (Case& c : cases) {
        c.reply.addContentLength = std::string(c.name) == "cut short";
        server_->Enqueue(c.reply);
        VPLHttp2 http;
        http.SetUri(server_->Url("/len"));
        http.SetTimeout(10'000'000);
        std::string response = "kept";
        EXPECT_EQ(http.Get(response), c.rc) << c.name;
        EXPECT_EQ(response, c.rc == VPL_OK ? c.body : "kept") << c.name;
        EXPECT_EQ(http.GetStatusCode(), 200) << c.name;
    }
}

// libcurl ends a head line at its LF only. A CR left inside a line (or a NUL) would end the
// field there for the next reader, the app behind a relay among them, and begin a field of
// its own: the answer is refused, and no caller reads any field of it.
TEST_F(HttpClientTest, AHeadLineWithABareCrOrANulRefusesTheAnswer) {
    using namespace std::string_literals;
    const struct {
        std::string name, value;
        int rc;
        int status = 200;
        std::string read = "a b";  // the field's value, when the answer is read
    } cases[] = {
        {"X-Field", "a b", VPL_OK},
        // What the refusal must not reach: bytes of 0x80 and above (obs-text, a name in
        // Latin-1 or UTF-8), a tab inside a value, and a value folded onto a second line,
        // which reads with one space in place of the fold.
        {"X-Field", "caf\xc3\xa9 \x80\xff", VPL_OK, 200, "caf\xc3\xa9 \x80\xff"},
        {"X-Field", "caf\xe9\x8d\x8a", VPL_OK, 200, "caf\xe9\x8d\x8a"},
        {"X-Field", "a\tb", VPL_OK, 200, "a\tb"},
        {"X-Field", "a\r\n\tb", VPL_OK, 200, "a b"},
        {"X-Field", "a\rX-Injected: 1", VPLEX_ERR_BAD_RESPONSE},
        {"X-Field", "a\r", VPLEX_ERR_BAD_RESPONSE},
        {"X-Field", "\rX-Injected: 1", VPLEX_ERR_BAD_RESPONSE},
        // libcurl itself refuses a CR before the colon, as a failed transfer.
        {"X-Field\rX-Injected", "1", VPLEX_ERR_UNREACHABLE, 0},
        {"X-Field", "a\0X-Injected: 1"s, VPLEX_ERR_BAD_RESPONSE},
        {"Content-Type", "text/plain\rX-Injected: 1", VPLEX_ERR_BAD_RESPONSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        fake::HttpReply reply = Body("hello");
        reply.headers = {{c.name, c.value}};
        server_->Enqueue(reply);
        VPLHttp2 http;
        http.SetUri(server_->Url("/fields"));
        http.SetTimeout(10'000'000);
        std::string response = "kept";
        EXPECT_EQ(http.Get(response), c.rc);
        EXPECT_EQ(http.GetStatusCode(), c.status);
        EXPECT_EQ(response, c.rc == VPL_OK ? "hello" : "kept");
        const std::optional<std::string> field = c.rc == VPL_OK ? std::optional<std::string>(c.read) : std::nullopt;
        EXPECT_EQ(http.FindResponseHeader("X-Field"), field);
        EXPECT_EQ(http.FindResponseHeader("X-Injected"), std::nullopt);
        EXPECT_EQ(http.FindResponseHeader("Content-Type"), std::nullopt);
    }
}

// A plain-HTTP peer on a raw socket that sends its reply in two writes with a pause
// between, so the client has read the first part (and, for a body of announced length,
// all of it) before the rest comes.
class TwoPartPeer {
public:
    TwoPartPeer(std::string first, std::string second) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 1) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, first = std::move(first), second = std::move(second)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char buf[4096];
            (void)::recv(fd, buf, sizeof buf, 0);  // the request (small, one read)
            (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
            (void)::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~TwoPartPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    bool ok() const { return ok_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/late"; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::thread thread_;
};

TEST_F(HttpClientTest, ABodyEndsAtItsLengthWhateverComesLater) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
    {
        // Bytes after the announced body are no part of it (the request does not wait for
        // the close); ConnectionsAreReusedOnlyWhenTheAnswerLeavesThemClean shows they never become the
        // next answer either.
        TwoPartPeer peer(head + "abcd", "EXTRA");
        ASSERT_TRUE(peer.ok());
        VPLHttp2 http;
        http.SetUri(peer.Url());
        http.SetTimeout(10'000'000);
        std::string response = "kept";
        EXPECT_EQ(http.Get(response), VPL_OK);
        EXPECT_EQ(response, "abcd");
    }
    {
        // The same body with nothing after it, the close coming late.
        TwoPartPeer peer(head + "abcd", "");
        ASSERT_TRUE(peer.ok());
        VPLHttp2 http;
        http.SetUri(peer.Url());
        http.SetTimeout(10'000'000);
        std::string response;
        EXPECT_EQ(http.Get(response), VPL_OK);
        EXPECT_EQ(response, "abcd");
    }
}

TEST_F(HttpClientTest, AServerThatKeepsTheConnectionAfterAWholeBodySucceeds) {
    fake::HttpReply reply = Body("abcd");
    reply.stallAfter = 4;  // the whole body, then silence with the connection open
    server_->Enqueue(reply);
    VPLHttp2 http;
    http.SetUri(server_->Url("/kept"));
    // Long enough for a TLS handshake on a loaded machine under the thread sanitizer
    // (300 ms was not); the call ends with the body, not at the time-out.
    http.SetTimeout(20'000'000);
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    EXPECT_EQ(response, "abcd");
}

// A plain-HTTP peer on a raw socket that answers requests from a script, one connection
// at a time, and notes on which connection each request came. A step may also leave
// bytes on the connection after its answer, sent once the test says so (after the call
// that read the answer has returned).
class ScriptedPeer {
public:
    struct Step {
        Step(std::string a, bool c = false, std::string l = "") : answer(std::move(a)), close(c), later(std::move(l)) {}
        std::string answer;  // the whole answer, head and body
        bool close;          // the peer closes the connection after the answer
        std::string later;   // sent after the answer on SendLater()
    };

    explicit ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedPeer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    bool ok() const { return ok_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scripted"; }

    // Sends the pending `later` bytes and waits until the client's end has taken them
    // (nothing left unacknowledged); false when that did not happen within the bound.
    bool SendLater() {
        std::unique_lock<std::mutex> lock(mutex_);
        release_ = true;
        cv_.notify_all();
        return cv_.wait_for(lock, 10s, [this] { return laterDone_; });
    }
    // The connection (0 the first accepted) of each request, in order.
    std::vector<int> Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

private:
    // Reads one request head (the calls here send no body); false at the end of the
    // connection or when the peer stops.
    bool ReadRequest(int fd) {
        std::string head;
        char c;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return false;
                continue;
            }
            if (::recv(fd, &c, 1, 0) != 1) return false;
            head += c;
        }
        return true;
    }

    void Run() {
        size_t next = 0;
        for (int connection = 0; next < steps_.size(); ++connection) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            while (next < steps_.size() && ReadRequest(fd)) {
                const Step& step = steps_[next++];
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_.push_back(connection);
                }
                (void)::send(fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
                if (!step.later.empty()) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    cv_.wait_for(lock, 10s, [this] { return release_ || stopping_; });
                    (void)::send(fd, step.later.data(), step.later.size(), MSG_NOSIGNAL);
                    const auto deadline = std::chrono::steady_clock::now() + 10s;
                    for (int unacked = 1; unacked > 0 && std::chrono::steady_clock::now() < deadline;) {
                        if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) break;
                        if (unacked > 0) cv_.wait_for(lock, 1ms, [this] { return stopping_; });
                    }
                    laterDone_ = true;
                    cv_.notify_all();
                }
                if (step.close) break;
            }
            ::close(fd);
        }
    }

    std::vector<Step> steps_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false, release_ = false, laterDone_ = false;
    std::vector<int> connections_;
    std::thread thread_;
};

std::string Answer(const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Service calls to one server share a connection while its answers leave it fit for the
// next; an answer that ends with the connection, that announced its close, or after which
// stray bytes came, never lends its connection to the next call.
TEST_F(HttpClientTest, ConnectionsAreReusedOnlyWhenTheAnswerLeavesThemClean) {
    using Step = ScriptedPeer::Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> bodies;
        std::vector<int> connections;
    } cases[] = {
        {"kept alive", {{Answer("one")}, {Answer("two")}, {Answer("three")}}, {"one", "two", "three"}, {0, 0, 0}},
        {"read to its close",
         {{"HTTP/1.1 200 OK\r\n\r\nuntil close", true}, {Answer("next")}},
         {"until close", "next"},
         {0, 1}},
        // The peer leaves the socket open although it said close: a client that kept the
        // connection would send the second call there.
        {"close announced", {{Answer("one", "Connection: close\r\n")}, {Answer("two")}}, {"one", "two"}, {0, 1}},
        {"HTTP/1.0", {{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"}, {Answer("new")}}, {"old", "new"}, {0, 1}},
        // Stray bytes after a body, shaped as an answer: they must never be taken as the
        // answer to the next call (RFC 9112 6.3).
        {"bytes after the body",
         {{Answer("abcd"), false, Answer("forged")}, {Answer("real")}},
         {"abcd", "real"},
         {0, 1}},
    };
    for (Case& c : cases) {
        ScriptedPeer peer(c.steps);
        if (!peer.ok()) {
            ADD_FAILURE() << c.name << ": the peer did not start";
            continue;
        }
        for (size_t i = 0; i < c.bodies.size(); ++i) {
            VPLHttp2 http;
            http.SetUri(peer.Url());
            http.SetTimeout(10'000'000);
            std::string response;
            EXPECT_EQ(http.Get(response), VPL_OK) << c.name << " call " << i;
            EXPECT_EQ(response, c.bodies[i]) << c.name << " call " << i;
            if (!c.steps[i].later.empty()) {
                EXPECT_TRUE(peer.SendLater()) << c.name;
            }
        }
        EXPECT_EQ(peer.Connections(), c.connections) << c.name;
    }
}

// Several servers' connections wait in the pool at once: stray bytes on one retire that
// connection alone, and the other server's still carries its next call.
TEST_F(HttpClientTest, StrayBytesRetireOnlyTheConnectionTheyCameOn) {
    ScriptedPeer peer({{Answer("one"), false, Answer("forged")}, {Answer("two")}});
    ASSERT_TRUE(peer.ok());
    // The peer's first call runs while the TLS server's waits in its handler, so that each
    // has an engine of its own and the two are in the pool side by side afterwards.
    std::mutex mutex;
    std::condition_variable cv;
    bool tlsCallWaiting = false, peerCallDone = false;
    server_->SetHandler([&](const fake::HttpRequest& req) {
        if (req.target == "/first") {
            std::unique_lock<std::mutex> lock(mutex);
            tlsCallWaiting = true;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return peerCallDone; });
        }
        return fake::HttpReply::Text(200, "tls " + req.target);
    });
    auto get = [](const std::string& url) {
        VPLHttp2 http;
        http.SetUri(url);
        http.SetTimeout(10'000'000);
        std::string response;
        return http.Get(response) == VPL_OK ? response : "failed";
    };
    std::string first;
    std::thread tls([&] { first = get(server_->Url("/first")); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return tlsCallWaiting; }));
    }
    EXPECT_EQ(get(peer.Url()), "one");
    {
        std::lock_guard<std::mutex> lock(mutex);
        peerCallDone = true;
        cv.notify_all();
    }
    tls.join();
    EXPECT_EQ(first, "tls /first");
    ASSERT_TRUE(peer.SendLater());
    EXPECT_EQ(get(server_->Url("/second")), "tls /second");
    EXPECT_EQ(get(peer.Url()), "two");
    EXPECT_EQ(server_->AcceptedConnections(), 1u);
    EXPECT_EQ(peer.Connections(), (std::vector<int>{0, 1}));
}

// A call that went out on a reused connection which then closed without any answer is
// never sent again behind the caller's back: the server may have read it and acted (a
// SOAP call done twice). It fails as a dropped answer on a new connection does. Only a
// GET without a body, safe to repeat, goes once more on a new connection.
TEST_F(HttpClientTest, ACallDroppedOnAReusedConnectionFailsAndIsNotSentAgain) {
    using Step = fake::KeepAlivePeer::Step;
    const std::string body = "<call>do it once</call>";
    const std::string file = dir_.sub("body.xml");
    ASSERT_TRUE(WriteFile(file, body));
    struct Case {
        const char* name;
        std::function<int(VPLHttp2&, std::string&)> call;
        const char* method;
        std::string sent;  // the body the server must see
        int result;
        std::string response;          // after the call (a failed DELETE copies what came: none)
        std::vector<int> connections;  // of every request the peer read
    } cases[] = {
        {"POST", [&](VPLHttp2& h, std::string& r) { return h.Post(body, r); }, "POST", body, VPLEX_ERR_UNREACHABLE,
         "untouched", {0, 0}},
        {"POST without a body", [](VPLHttp2& h, std::string& r) { return h.Post("", r); }, "POST", "",
         VPLEX_ERR_UNREACHABLE, "untouched", {0, 0}},
        {"PUT of a file", [&](VPLHttp2& h, std::string& r) { return h.Put(file, nullptr, nullptr, r); }, "PUT", body,
         VPLEX_ERR_UNREACHABLE, "untouched", {0, 0}},
        {"DELETE", [](VPLHttp2& h, std::string& r) { return h.Delete(r); }, "DELETE", "", VPLEX_ERR_UNREACHABLE, "",
         {0, 0}},
        {"GET", [](VPLHttp2& h, std::string& r) { return h.Get(r); }, "GET", "", VPL_OK, "again", {0, 0, 1}},
    };
    for (Case& c : cases) {
        // The first call leaves its connection open; the second is read on it and dropped;
        // a resend would find the third step's answer on a new connection.
        fake::KeepAlivePeer peer({Step{Answer("first")}, Step{""}, Step{Answer("again")}});
        ASSERT_TRUE(peer.ok()) << c.name;
        {
            VPLHttp2 http;
            http.SetUri(peer.Url("/first"));
            http.SetTimeout(10'000'000);
            std::string response;
            ASSERT_EQ(http.Get(response), VPL_OK) << c.name;
            ASSERT_EQ(response, "first") << c.name;
        }
        VPLHttp2 http;
        http.SetUri(peer.Url("/second"));
        http.SetTimeout(10'000'000);
        std::string response = "untouched";
        EXPECT_EQ(c.call(http, response), c.result) << c.name;
        EXPECT_EQ(response, c.response) << c.name;
        // The call has returned: a resend, had there been one, has reached the peer.
        const std::vector<fake::KeepAlivePeer::Request> seen = peer.Requests();
        std::vector<int> connections;
        for (const auto& r : seen) connections.push_back(r.connection);
        EXPECT_EQ(connections, c.connections) << c.name;
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].method, c.method) << c.name;
            EXPECT_EQ(seen[i].target, "/second") << c.name;
            EXPECT_EQ(seen[i].body, c.sent) << c.name;
        }
    }
}

// The GET sent once more is so every time its reused connection closes without an
// answer, however many times that happened on the engine before.
TEST_F(HttpClientTest, AGetIsSentAgainEveryTimeItsReusedConnectionDrops) {
    using Step = fake::KeepAlivePeer::Step;
    constexpr int kDrops = 8;
    std::vector<Step> steps{Step{Answer("first")}};
    for (int i = 0; i < kDrops; ++i) {
        steps.push_back(Step{""});
        steps.push_back(Step{Answer("again " + std::to_string(i))});
    }
    fake::KeepAlivePeer peer(steps);
    ASSERT_TRUE(peer.ok());
    for (int i = -1; i < kDrops; ++i) {
        VPLHttp2 http;
        http.SetUri(peer.Url("/get"));
        http.SetTimeout(10'000'000);
        std::string response;
        ASSERT_EQ(http.Get(response), VPL_OK) << i;
        EXPECT_EQ(response, i < 0 ? "first" : "again " + std::to_string(i)) << i;
    }
    // Each call after the first went out on the connection the one before had left, and
    // once more on a new one.
    std::vector<int> connections{0};
    for (int i = 0; i < kDrops; ++i) {
        connections.push_back(i);
        connections.push_back(i + 1);
    }
    std::vector<int> seen;
    for (const auto& r : peer.Requests()) seen.push_back(r.connection);
    EXPECT_EQ(seen, connections);
}

// A call dropped without an answer on a connection of its own fails with the same error.
TEST_F(HttpClientTest, ACallDroppedOnANewConnectionFailsAlike) {
    fake::KeepAlivePeer peer({fake::KeepAlivePeer::Step{""}});
    ASSERT_TRUE(peer.ok());
    VPLHttp2 http;
    http.SetUri(peer.Url("/soap"));
    http.SetTimeout(10'000'000);
    std::string response;
    EXPECT_EQ(http.Post("<call/>", response), VPLEX_ERR_UNREACHABLE);
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].body, "<call/>");
}

// Small SOAP-sized calls over TLS, each its own object as the daemon makes them, go out
// on one connection; the session header of each call is its own.
TEST_F(HttpClientTest, CallsToOneServerShareOneVerifiedConnection) {
    server_->SetHandler([](const fake::HttpRequest& req) {
        return fake::HttpReply::Text(200, "<answer>" + req.Header("X-Session").value_or("") + "</answer>", "text/xml");
    });
    for (int i = 0; i < 5; ++i) {
        VPLHttp2 http;
        http.SetUri(server_->Url("/soap"));
        http.AddRequestHeader("X-Session", "s" + std::to_string(i));
        std::string response;
        ASSERT_EQ(http.Post("<call/>", response), VPL_OK) << i;
        EXPECT_EQ(response, "<answer>s" + std::to_string(i) + "</answer>") << i;
    }
    EXPECT_EQ(server_->AcceptedConnections(), 1u);
    for (const fake::HttpRequest& req : server_->Requests()) EXPECT_EQ(req.body, "<call/>");
}

// Calls that follow one another on one server run on the same open connection, yet each
// sends only what it set itself: no method, body, header or receiver of an earlier call
// carries over to a later one.
TEST_F(HttpClientTest, EachCallOnASharedConnectionSendsOnlyItsOwnRequest) {
    server_->SetHandler([](const fake::HttpRequest& req) { return fake::HttpReply::Text(200, "to " + req.method); });
    struct Case {
        const char* name;
        std::function<int(VPLHttp2&, std::string&)> call;
        const char* method;
        std::string body;
        const char* header;  // the only caller's header the request carries, if any
    };
    auto received = [](VPLHttp2*, void* ctx, const char* buf, uint32_t size) -> int32_t {
        static_cast<std::string*>(ctx)->append(buf, size);
        return static_cast<int32_t>(size);
    };
    // One buffer of the caller's for several bodies: the same address each time, its
    // size and bytes changing between the calls.
    std::string kept;
    kept.reserve(64);
    auto postKept = [&kept](const char* body) {
        return [&kept, body](VPLHttp2& h, std::string& r) {
            kept = body;
            return h.Post(kept, r);
        };
    };
    Case cases[] = {
        {"POST with a header",
         [](VPLHttp2& h, std::string& r) {
             h.AddRequestHeader("X-First", "1");
             h.SetTimeout(5'000'000);
             return h.Post("<first/>", r);
         },
         "POST", "<first/>", "X-First"},
        {"POST of the same kind with another header and body",
         [](VPLHttp2& h, std::string& r) {
             h.AddRequestHeader("X-Third", "3");
             h.SetTimeout(5'000'000);
             return h.Post("<second call/>", r);
         },
         "POST", "<second call/>", "X-Third"},
        {"POST from the caller's buffer", postKept("<kept/>"), "POST", "<kept/>", nullptr},
        {"POST from that buffer, longer", postKept("<kept longer/>"), "POST", "<kept longer/>", nullptr},
        {"POST from that buffer, other bytes of that size", postKept("<KEPT LONGER/>"), "POST", "<KEPT LONGER/>",
         nullptr},
        {"POST from that buffer, shorter", postKept("<k/>"), "POST", "<k/>", nullptr},
        {"plain GET", [](VPLHttp2& h, std::string& r) { return h.Get(r); }, "GET", "", nullptr},
        {"GET read as it comes (another receive buffer)",
         [&](VPLHttp2& h, std::string& r) { return h.GetWithCallback(received, &r, nullptr, nullptr); }, "GET", "",
         nullptr},
        {"DELETE with its own header",
         [](VPLHttp2& h, std::string& r) {
             h.AddRequestHeader("X-Third", "3");
             return h.Delete(r);
         },
         "DELETE", "", "X-Third"},
        {"POST without a body", [](VPLHttp2& h, std::string& r) { return h.Post("", r); }, "POST", "", nullptr},
        {"plain GET again", [](VPLHttp2& h, std::string& r) { return h.Get(r); }, "GET", "", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Every other call to another URL of the server: a call of the same kind as the
        // one before goes where its own URL says.
        const std::string target = i % 2 == 0 ? "/call" : "/call?n=" + std::to_string(i);
        VPLHttp2 http;
        http.SetUri(server_->Url(target));
        std::string response;
        ASSERT_EQ(c.call(http, response), VPL_OK) << c.name;
        EXPECT_EQ(response, std::string("to ") + c.method) << c.name;
        ASSERT_EQ(server_->Requests().size(), i + 1) << c.name;
        const fake::HttpRequest req = server_->Requests()[i];
        EXPECT_EQ(req.target, target) << c.name;
        EXPECT_EQ(req.method, c.method) << c.name;
        EXPECT_EQ(req.body, c.body) << c.name;
        for (const char* header : {"X-First", "X-Third"})
            EXPECT_EQ(req.Header(header).has_value(), c.header != nullptr && std::string(c.header) == header)
                << c.name << ": " << header;
        if (std::string(c.method) != "POST") {
            EXPECT_FALSE(req.Header("Content-Length").has_value()) << c.name;
        }
    }
    EXPECT_EQ(server_->AcceptedConnections(), 1u);
}
// Objects made one after another on one thread (and two alive at once) each send only
// their own URI and fields and read only their own answer's fields, whatever the one
// before held: a long field, a long answer head, fields replaced, fields of a request
// not yet made.
TEST_F(HttpClientTest, EachObjectSendsAndReadsOnlyItsOwnTexts) {
    const std::string longValue(6000, 'v');
    fake::HttpReply longHead = Body("long");
    longHead.headers = {{"X-Long", longValue}, {"X-Only-Long", "1"}};
    fake::HttpReply first = Body("first");
    first.headers = {{"X-Answer", "first"}, {"X-Only-First", "1"}};
    fake::HttpReply second = Body("second");
    second.headers = {{"X-Answer", "second"}};
    server_->Enqueue(first);
    server_->Enqueue(longHead);
    server_->Enqueue(second);
    server_->Enqueue(Body("third"));

    std::string response;
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/first?a=1"));
        http.AddRequestHeader("X-Sent", "first");
        http.AddRequestHeader("X-Only-First", "1");
        ASSERT_EQ(http.Get(response), VPL_OK);
        EXPECT_EQ(http.FindResponseHeader("X-Answer").value_or(""), "first");
        // Made while the first is alive, used after it has gone.
        auto later = std::make_unique<VPLHttp2>();
        later->SetUri(server_->Url("/long"));
        later->AddRequestHeader("X-Sent", longValue);
        later->AddRequestHeader("x-sent", "long " + longValue);
        http.SetUri(server_->Url("/never"));  // after the request: changes nothing sent
        ASSERT_EQ(later->Get(response), VPL_OK);
        EXPECT_EQ(response, "long");
        EXPECT_EQ(later->FindResponseHeader("X-Long").value_or(""), longValue);
        EXPECT_EQ(http.FindResponseHeader("X-Answer").value_or(""), "first");
        EXPECT_FALSE(http.FindResponseHeader("X-Long").has_value());
    }
    for (const char* expected : {"second", "third"}) {
        VPLHttp2 http;
        http.SetUri(server_->Url(std::string("/") + expected));
        if (std::string(expected) == "second") http.AddRequestHeader("X-Sent", "second");
        ASSERT_EQ(http.Get(response), VPL_OK) << expected;
        EXPECT_EQ(response, expected);
        EXPECT_EQ(http.FindResponseHeader("X-Answer").has_value(), std::string(expected) == "second") << expected;
        for (const char* name : {"X-Only-First", "X-Only-Long", "X-Long"})
            EXPECT_FALSE(http.FindResponseHeader(name).has_value()) << expected << ": " << name;
    }

    const std::vector<fake::HttpRequest> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/first?a=1");
    EXPECT_EQ(requests[0].Header("X-Sent").value_or(""), "first");
    EXPECT_EQ(requests[1].target, "/long");
    EXPECT_EQ(requests[1].Header("X-Sent").value_or(""), "long " + longValue);
    EXPECT_FALSE(requests[1].Header("X-Only-First").has_value());
    EXPECT_EQ(requests[2].target, "/second");
    EXPECT_EQ(requests[2].Header("X-Sent").value_or(""), "second");
    EXPECT_EQ(requests[3].target, "/third");
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_FALSE(requests[i].Header("X-Only-First").has_value()) << i;
    EXPECT_FALSE(requests[3].Header("X-Sent").has_value());
}

// Calls from many threads at once share the pool: each gets its own answer, and the
// connections they open stay few, since a finished call hands its connection on.
TEST_F(HttpClientTest, CallsFromManyThreadsEachGetTheirOwnAnswer) {
    server_->SetHandler([](const fake::HttpRequest& req) {
        return fake::HttpReply::Text(200, "<answer>" + req.body + "</answer>", "text/xml");
    });
    constexpr int kThreads = 6, kCalls = 10;
    std::vector<std::thread> threads;
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string call = std::to_string(t) + "." + std::to_string(i);
                VPLHttp2 http;
                http.SetUri(server_->Url("/soap"));
                http.SetTimeout(20'000'000);
                std::string response;
                if (http.Post(call, response) == VPL_OK && response == "<answer>" + call + "</answer>") ++good[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << "thread " << t;
    EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(kThreads * kCalls));
    EXPECT_LT(server_->AcceptedConnections(), static_cast<size_t>(kThreads * kCalls));
}

// An open, verified connection never stands in for verification: a name the server's
// certificate does not carry is refused though it reaches the same address and port, and
// once the trusted CAs change, the connection made under the old ones is not used.
TEST_F(HttpClientTest, AReusedServerIsStillVerified) {
    const std::string port = std::to_string(server_->port());
    ASSERT_EQ(VPLHttp2::SetResolveList("wrong-name.test:" + port + ":127.0.0.1"), VPL_OK);
    server_->SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "secret"); });
    auto get = [](const std::string& url) {
        VPLHttp2 http;
        http.SetUri(url);
        std::string response;
        return http.Get(response);
    };
    ASSERT_EQ(get(server_->Url("/a")), VPL_OK);
    ASSERT_EQ(get(server_->Url("/b")), VPL_OK);
    ASSERT_EQ(server_->AcceptedConnections(), 1u);  // the second call reused the first's
    EXPECT_EQ(get(server_->Url("/c", "wrong-name.test")), VPLEX_ERR_SSL_UNTRUSTED);

    // A CA that never issued the server's certificate.
    fake::TestCa other;
    const std::string otherFile = dir_.sub("other.pem");
    ASSERT_TRUE(other.WriteCertFile(otherFile));
    ASSERT_EQ(get(server_->Url("/d")), VPL_OK);
    const size_t before = server_->AcceptedConnections();
    ASSERT_EQ(VPLHttp2::SetCaFile(otherFile), VPL_OK);
    EXPECT_EQ(get(server_->Url("/e")), VPLEX_ERR_SSL_UNTRUSTED);
    EXPECT_EQ(server_->AcceptedConnections(), before + 1);
    ASSERT_EQ(server_->Requests().size(), 3u);  // /a, /b and /d only
}

// A forked child shares its parent's open sockets: it never sends on the parent's
// connection (that would break the parent's TLS session), and the parent keeps using it.
TEST_F(HttpClientTest, AForkedChildOpensItsOwnConnection) {
    server_->SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "ok"); });
    auto get = [this] {
        VPLHttp2 http;
        http.SetUri(server_->Url("/f"));
        http.SetTimeout(10'000'000);
        std::string response;
        return http.Get(response) == VPL_OK && response == "ok";
    };
    ASSERT_TRUE(get());
    ASSERT_EQ(server_->AcceptedConnections(), 1u);
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char ok = get() ? 'y' : 'n';
        (void)!::write(result[1], &ok, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    pollfd p{result[0], POLLIN, 0};
    char ok = 0;
    const bool answered = ::poll(&p, 1, 20'000) == 1 && ::read(result[0], &ok, 1) == 1;
    if (!answered) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(result[0]);
    ASSERT_TRUE(answered);
    EXPECT_EQ(ok, 'y');
    EXPECT_EQ(server_->AcceptedConnections(), 2u);  // the child's own
    EXPECT_TRUE(get());
    EXPECT_EQ(server_->AcceptedConnections(), 2u);  // the parent's, still good
}

TEST_F(HttpClientTest, GetToFileReplacesTheTargetOnlyOnSuccess) {
    const std::string target = dir_.sub("photo.jpg");
    WriteFile(target, "old contents");
    auto onlyTarget = [&] {
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.path().filename() != "ca.pem";
        return entries == 1;
    };

    fake::HttpReply cut;
    cut.patternBodySize = 1024 * 1024;
    cut.cutAfter = 512 * 1024;
    server_->Enqueue(cut);
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/photo"));
        EXPECT_EQ(http.GetToFile(target, nullptr, nullptr), VPLEX_ERR_TRUNCATED);
        EXPECT_EQ(ReadFile(target), "old contents");
        EXPECT_TRUE(onlyTarget());
    }

    fake::HttpReply whole;
    whole.patternBodySize = 3 * 1024 * 1024 + 5;
    server_->Enqueue(whole);
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/photo"));
        ProgressLog progress;
        EXPECT_EQ(http.GetToFile(target, ProgressLog::Record, &progress), VPL_OK);
        std::string got = ReadFile(target);
        EXPECT_EQ(got.size(), whole.patternBodySize);
        EXPECT_TRUE(got == fake::PatternBytes(0, whole.patternBodySize));
        EXPECT_TRUE(onlyTarget());
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back(), std::make_pair(static_cast<int64_t>(whole.patternBodySize),
                                                        static_cast<uint64_t>(whole.patternBodySize)));
        for (size_t i = 1; i < progress.calls.size(); ++i) EXPECT_GT(progress.calls[i].second, progress.calls[i - 1].second);
    }
}

TEST_F(HttpClientTest, GetToFileReportsAFailedWrite) {
    const std::string target = dir_.sub("big.bin");
    WriteFile(target, "old");
    fake::HttpReply reply;
    reply.patternBodySize = 2 * 1024 * 1024;
    server_->Enqueue(reply);

    // The process may write no file beyond 64 KiB: the download's writes fail (EFBIG).
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc;
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/big"));
        rc = http.GetToFile(target, nullptr, nullptr);
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, VPLEX_ERR_TRUNCATED);
    EXPECT_EQ(ReadFile(target), "old");
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "big.bin" || name == "ca.pem") << e.path();
    }
}

TEST_F(HttpClientTest, GetToFileTargetNameAtTheLengthLimit) {
    const std::string target = dir_.sub(std::string(NAME_MAX, 'p'));
    server_->Enqueue(Body("photo bytes"));
    VPLHttp2 http;
    http.SetUri(server_->Url("/long"));
    EXPECT_EQ(http.GetToFile(target, nullptr, nullptr), VPL_OK);
    EXPECT_EQ(ReadFile(target), "photo bytes");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.path().filename() != "ca.pem";
    EXPECT_EQ(entries, 1u);
}

TEST_F(HttpClientTest, GetToFileIntoAMissingFolderSendsNothing) {
    VPLHttp2 http;
    http.SetUri(server_->Url("/x"));
    EXPECT_EQ(http.GetToFile(dir_.sub("no/such/folder/file"), nullptr, nullptr), VPL_ERR_NOENT);
    EXPECT_EQ(server_->AcceptedConnections(), 0u);
}

TEST_F(HttpClientTest, CertificateFailures) {
    struct Case {
        const char* name;
        fake::PemCert cert;
        int rc;
    } cases[] = {
        {"untrusted", ca_.IssueUntrusted(), VPLEX_ERR_SSL_UNTRUSTED},
        {"expired", ca_.Issue(fake::DefaultServerNames(), fake::CertValidity::kExpired), VPLEX_ERR_SSL_DATE},
        {"not yet valid", ca_.Issue(fake::DefaultServerNames(), fake::CertValidity::kNotYetValid), VPLEX_ERR_SSL_DATE},
        {"other host", ca_.Issue({"www.other.test"}), VPLEX_ERR_SSL_UNTRUSTED},
    };
    for (Case& c : cases) {
        auto server = StartServer(c.cert);
        ASSERT_TRUE(server);
        server->Enqueue(Body("secret body"));
        VPLHttp2 http;
        http.SetUri(server->Url("/"));
        std::string response;
        EXPECT_EQ(http.Get(response), c.rc) << c.name;
        EXPECT_EQ(http.GetStatusCode(), 0) << c.name;
        EXPECT_TRUE(server->Requests().empty()) << c.name;
    }
}

TEST_F(HttpClientTest, WithoutTheTestCaTheCertificateIsNotTrusted) {
    VPLHttp2::SetCaFile("");
    server_->Enqueue(Body("x"));
    VPLHttp2 http;
    http.SetUri(server_->Url("/"));
    std::string response;
    EXPECT_EQ(http.Get(response), VPLEX_ERR_SSL_UNTRUSTED);
}

TEST_F(HttpClientTest, ResolveMapServesRealHostNamesOnLoopback) {
    const std::string host = "www-c3.example-cloud.test";
    auto server = StartServer(ca_.Issue({"www.example-cloud.test", host}));
    ASSERT_TRUE(server);
    server->Enqueue(Body("from the map"));
    const std::string port = std::to_string(server->port());
    EXPECT_EQ(VPLHttp2::SetResolveList("bad entry:x"), VPL_ERR_INVALID);
    ASSERT_EQ(VPLHttp2::SetResolveList("www.example-cloud.test:" + port + ":127.0.0.1, " + host + ":" + port +
                                       ":127.0.0.1"),
              VPL_OK);
    VPLHttp2 http;
    http.SetUri(server->Url("/svc", host));
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    EXPECT_EQ(response, "from the map");
    EXPECT_EQ(server->Requests().at(0).Header("Host").value_or(""), host + ":" + port);
}

// The proxy variables of the environment, set for one test and put back afterwards; the
// client reads them again on each change.
class ProxyEnvironment {
public:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    ProxyEnvironment() {
        for (const char* name : kNames)
            if (const char* value = getenv(name)) saved_.emplace_back(name, value);
    }
    ~ProxyEnvironment() {
        Set({});
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        VPLHttp2::ReadProxyEnvironment();
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    // Exactly these variables (the others unset).
    void Set(const std::vector<std::pair<std::string, std::string>>& variables) {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
        VPLHttp2::ReadProxyEnvironment();
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Requests go through the proxy that the environment names for their scheme, as libcurl
// reads the variables for itself (libcurl-env(3)), also now that the client reads them
// once and hands them over; hosts of no_proxy are reached directly. The proxy is a plain
// HTTP server that sees the request: an absolute URL for http, a CONNECT for https
// (which it refuses, so the call fails).
TEST_F(HttpClientTest, ProxiesOfTheEnvironmentAreUsed) {
    fake::HttpsServer proxy(fake::HttpsServer::PlainHttp());
    proxy.SetHandler([](const fake::HttpRequest& request) {
        return request.method == "CONNECT" ? fake::HttpReply::Text(403, "no tunnel")
                                           : fake::HttpReply::Text(200, "from the proxy");
    });
    ASSERT_TRUE(proxy.Start());
    fake::HttpsServer plainOrigin(fake::HttpsServer::PlainHttp());
    plainOrigin.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "from the origin"); });
    ASSERT_TRUE(plainOrigin.Start());
    const std::string host = "origin.example-cloud.test";
    auto tlsOrigin = StartServer(ca_.Issue({host}));
    ASSERT_TRUE(tlsOrigin);
    tlsOrigin->SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "from the origin"); });
    const std::string plainPort = std::to_string(plainOrigin.port()), tlsPort = std::to_string(tlsOrigin->port());
    ASSERT_EQ(VPLHttp2::SetResolveList(host + ":" + plainPort + ":127.0.0.1," + host + ":" + tlsPort + ":127.0.0.1"),
              VPL_OK);
    const std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxy.port());

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> variables;
        bool https;
        bool proxied;
    };
    const std::vector<Case> cases = {
        {"http_proxy for http", {{"http_proxy", viaProxy}}, false, true},
        {"HTTP_PROXY is not taken", {{"HTTP_PROXY", viaProxy}}, false, false},
        {"all_proxy for http", {{"all_proxy", viaProxy}}, false, true},
        {"ALL_PROXY for http", {{"ALL_PROXY", viaProxy}}, false, true},
        {"an empty http_proxy counts as unset", {{"http_proxy", ""}, {"all_proxy", viaProxy}}, false, true},
        {"no_proxy exempts the host", {{"http_proxy", viaProxy}, {"no_proxy", "example-cloud.test"}}, false, false},
        {"NO_PROXY exempts the host", {{"http_proxy", viaProxy}, {"NO_PROXY", host}}, false, false},
        {"no_proxy of another host", {{"http_proxy", viaProxy}, {"no_proxy", "other.test"}}, false, true},
        {"https_proxy for https", {{"https_proxy", viaProxy}}, true, true},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", viaProxy}}, true, true},
        {"all_proxy for https", {{"all_proxy", viaProxy}}, true, true},
        {"http_proxy is not for https", {{"http_proxy", viaProxy}}, true, false},
        {"https_proxy is not for http", {{"https_proxy", viaProxy}}, false, false},
        {"no_proxy exempts an https host", {{"https_proxy", viaProxy}, {"no_proxy", host}}, true, false},
        {"no variables", {}, true, false},
    };
    ProxyEnvironment environment;
    size_t proxySeen = 0, plainSeen = 0, tlsSeen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment.Set(c.variables);
        const std::string url = c.https ? tlsOrigin->Url("/svc?x=1", host) : plainOrigin.Url("/svc?x=1", host);
        VPLHttp2 http;
        http.SetUri(url);
        http.SetTimeout(10 * VPLTIME_SECOND);
        std::string response;
        const int rc = http.Get(response);
        if (c.proxied) {
            ASSERT_TRUE(proxy.WaitForRequests(proxySeen + 1, 10s));
            const fake::HttpRequest seen = proxy.Requests().at(proxySeen++);
            if (c.https) {
                EXPECT_NE(rc, VPL_OK);
                EXPECT_EQ(seen.method, "CONNECT");
                EXPECT_EQ(seen.target, host + ":" + tlsPort);
            } else {
                EXPECT_EQ(rc, VPL_OK);
                EXPECT_EQ(response, "from the proxy");
                EXPECT_EQ(seen.method, "GET");
                EXPECT_EQ(seen.target, url);
            }
        } else {
            EXPECT_EQ(rc, VPL_OK);
            EXPECT_EQ(response, "from the origin");
            EXPECT_EQ(c.https ? tlsOrigin->Requests().size() : plainOrigin.Requests().size(),
                      (c.https ? ++tlsSeen : ++plainSeen));
        }
        EXPECT_EQ(proxy.Requests().size(), proxySeen);
    }
    proxy.Stop();
    plainOrigin.Stop();
}

TEST_F(HttpClientTest, UnknownHostAndClosedPort) {
    const fake::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    VPLHttp2 closed;
    closed.SetUri("https://127.0.0.1:" + std::to_string(refusing.port()) + "/");
    std::string response;
    EXPECT_EQ(closed.Get(response), VPL_ERR_CONNREFUSED);

    VPLHttp2 unknown;
    unknown.SetUri("https://no-such-host.invalid/");
    EXPECT_EQ(unknown.Get(response), VPL_ERR_UNREACH);

    VPLHttp2 scheme;
    scheme.SetUri("error://127.0.0.1/");
    EXPECT_EQ(scheme.Get(response), VPLEX_ERR_UNREACHABLE);

    VPLHttp2 empty;
    EXPECT_EQ(empty.Get(response), VPL_ERR_EMPTY_URI);
}

// A call that fails before it has a connection (a scheme libcurl will not speak, a name
// lookup that fails or runs out of time) leaves the pooled transfer fit for the calls
// after it, which may get the same one.
TEST_F(HttpClientTest, ACallThatFailsBeforeConnectingLeavesTheNextCallsWorking) {
    const std::string failing[] = {"error://127.0.0.1/", "https://no-such-host.invalid/"};
    for (const std::string& uri : failing) {
        VPLHttp2 bad;
        bad.SetUri(uri);
        std::string response;
        EXPECT_NE(bad.Get(response), VPL_OK) << uri;
        for (int i = 0; i < 2; ++i) {
            server_->Enqueue(Body("fine"));
            VPLHttp2 next;
            next.SetUri(server_->Url("/next"));
            std::string body;
            EXPECT_EQ(next.Get(body), VPL_OK) << "call " << i << " after " << uri;
            EXPECT_EQ(body, "fine");
        }
    }
}

TEST_F(HttpClientTest, FollowsRedirects) {
    fake::HttpReply moved = Body("moved");
    moved.status = 302;
    moved.headers = {{"Location", "/final"}};
    server_->Enqueue(moved);
    fake::HttpReply final = Body("here");
    final.headers = {{"X-Final", "1"}};
    server_->Enqueue(final);
    VPLHttp2 http;
    http.SetUri(server_->Url("/start"));
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    EXPECT_EQ(response, "here");
    EXPECT_EQ(http.GetStatusCode(), 200);
    EXPECT_TRUE(http.FindResponseHeader("x-final").has_value());
    EXPECT_FALSE(http.FindResponseHeader("location").has_value());
    ASSERT_EQ(server_->Requests().size(), 2u);
    EXPECT_EQ(server_->Requests()[1].target, "/final");
}

fake::HttpReply RedirectTo(int status, const std::string& location) {
    fake::HttpReply moved = Body("moved");
    moved.status = status;
    moved.headers = {{"Location", location}};
    return moved;
}

TEST_F(HttpClientTest, RedirectNeverGoesFromHttpsToHttp) {
    fake::HttpsServer plain(fake::HttpsServer::Options{false, {}});
    ASSERT_TRUE(plain.Start());
    plain.SetHandler([](const fake::HttpRequest&) { return Body("in the clear"); });
    for (int status : {301, 302, 303, 307, 308}) {
        server_->Enqueue(RedirectTo(status, plain.Url("/clear")));
        VPLHttp2 http;
        http.SetUri(server_->Url("/login"));
        http.AddRequestHeader("x-qx-serviceTicket", "ticket");
        std::string response = "kept";
        EXPECT_EQ(http.Post("<Password>secret</Password>", response), VPLEX_ERR_UNREACHABLE) << status;
        EXPECT_EQ(response, "kept") << status;
    }
    EXPECT_EQ(plain.AcceptedConnections(), 0u);
    // Going up from http to https is fine.
    plain.SetHandler(nullptr);
    plain.Enqueue(RedirectTo(302, server_->Url("/secure")));
    server_->Enqueue(Body("secure"));
    VPLHttp2 http;
    http.SetUri(plain.Url("/start"));
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    EXPECT_EQ(response, "secure");
    plain.Stop();
}

TEST_F(HttpClientTest, RedirectToAnotherHostCarriesNoBodyAndNoSessionHeader) {
    auto other = StartServer(ca_.Issue());
    ASSERT_TRUE(other);
    other->SetHandler([](const fake::HttpRequest&) { return Body("other host"); });

    // The body would go again with 307 and 308: such a redirect is not followed.
    for (int status : {307, 308}) {
        server_->Enqueue(RedirectTo(status, other->Url("/elsewhere")));
        VPLHttp2 http;
        http.SetUri(server_->Url("/login"));
        std::string response = "kept";
        EXPECT_EQ(http.Post("<Password>secret</Password>", response), VPLEX_ERR_UNREACHABLE) << status;
        EXPECT_EQ(response, "kept");
    }
    {
        server_->Enqueue(RedirectTo(307, other->Url("/elsewhere")));
        VPLHttp2 http;
        http.SetUri(server_->Url("/upload"));
        const std::string file = dir_.sub("up.bin");
        WriteFile(file, "data");
        std::string response = "kept";
        EXPECT_EQ(http.Put(file, nullptr, nullptr, response), VPLEX_ERR_UNREACHABLE);
    }
    EXPECT_EQ(other->Requests().size(), 0u);

    // A POST answered with 303 goes on as a GET without its body, and without the
    // caller's headers, to the other host.
    server_->Enqueue(RedirectTo(303, other->Url("/result?id=1")));
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/login"));
        http.AddRequestHeader("x-qx-serviceTicket", "ticket");
        http.AddRequestHeader("X-Custom", "v");
        std::string response;
        EXPECT_EQ(http.Post("<Password>secret</Password>", response), VPL_OK);
        EXPECT_EQ(response, "other host");
    }
    // A GET with a session header is followed; the header stays behind.
    server_->Enqueue(RedirectTo(302, other->Url("/photo")));
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/download"));
        http.AddRequestHeader("x-qx-serviceTicket", "ticket");
        std::string response;
        EXPECT_EQ(http.Get(response), VPL_OK);
        EXPECT_EQ(response, "other host");
    }
    const auto seen = other->Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET") << r.target;
        EXPECT_EQ(r.body, "") << r.target;
        EXPECT_FALSE(r.Header("x-qx-serviceTicket").has_value()) << r.target;
        EXPECT_FALSE(r.Header("X-Custom").has_value()) << r.target;
    }
    EXPECT_EQ(seen[0].target, "/result?id=1");

    // On the same host, a 307 repeats the POST with its body and headers.
    server_->Enqueue(RedirectTo(307, "/again"));
    server_->Enqueue(Body("done"));
    {
        VPLHttp2 http;
        http.SetUri(server_->Url("/login"));
        http.AddRequestHeader("x-qx-serviceTicket", "ticket");
        std::string response;
        EXPECT_EQ(http.Post("body", response), VPL_OK);
        EXPECT_EQ(response, "done");
    }
    const auto mine = server_->Requests();
    ASSERT_GE(mine.size(), 2u);
    const fake::HttpRequest& again = mine.back();
    EXPECT_EQ(again.target, "/again");
    EXPECT_EQ(again.method, "POST");
    EXPECT_EQ(again.body, "body");
    EXPECT_EQ(again.Header("x-qx-serviceTicket"), "ticket");
    other->Stop();
}

TEST_F(HttpClientTest, RedirectLoopEnds) {
    server_->SetHandler([this](const fake::HttpRequest&) { return RedirectTo(302, server_->Url("/loop")); });
    VPLHttp2 http;
    http.SetUri(server_->Url("/loop"));
    std::string response = "kept";
    EXPECT_EQ(http.Get(response), VPLEX_ERR_UNREACHABLE);
    EXPECT_EQ(response, "kept");
}

TEST_F(HttpClientTest, TimeOutsKeepMilliseconds) {
    struct Case {
        const char* name;
        VPLTime_t timeout;
        fake::HttpReply reply;
    };
    fake::HttpReply silent;
    silent.neverAnswer = true;
    fake::HttpReply stalled;
    stalled.patternBodySize = 100000;
    stalled.stallAfter = 1000;
    Case cases[] = {
        {"200 ms, no answer", 200'000, silent},
        {"under a second is not 'none'", 999'999, silent},
        {"under a millisecond", 1, silent},
        {"stalled body", 300'000, stalled},
    };
    for (const Case& c : cases) {
        server_->Enqueue(c.reply);
        VPLHttp2 http;
        http.SetUri(server_->Url("/slow"));
        http.SetTimeout(c.timeout);
        std::string response = "kept";
        EXPECT_EQ(http.Get(response), VPL_ERR_TIMEOUT) << c.name;
        EXPECT_EQ(response, "kept");
    }
}

TEST_F(HttpClientTest, DelayShorterThanTheTimeOutSucceeds) {
    fake::HttpReply late = Body("late");
    late.delay = 300ms;
    server_->Enqueue(late);
    VPLHttp2 http;
    http.SetUri(server_->Url("/late"));
    http.SetTimeout(5'000'000);
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    EXPECT_EQ(response, "late");
}

// Runs `request` on a thread of its own and cancels it once `ready` holds.
class CancelRun {
public:
    template <typename Request>
    explicit CancelRun(Request request) {
        thread_ = std::thread([this, request] {
            int rc = request();
            std::lock_guard<std::mutex> lock(mutex_);
            rc_ = rc;
            done_ = true;
            cv_.notify_all();
        });
    }
    ~CancelRun() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the request to end; nullopt when `timeout` passed first.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return done_; })) return std::nullopt;
        return rc_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    int rc_ = 0;
    std::thread thread_;
};

struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    void Set() {
        std::lock_guard<std::mutex> lock(mutex);
        set = true;
        cv.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [this] { return set; });
    }
};

// "Promptly" is measured by a benchmark-free bound: far under the request's own time-out,
// with room for a loaded machine.
constexpr auto kPromptly = 5s;

TEST_F(HttpClientTest, CancelDuringTransfer) {
    fake::HttpReply stalled;
    stalled.patternBodySize = 10 * 1024 * 1024;
    stalled.stallAfter = 64 * 1024;
    server_->Enqueue(stalled);
    VPLHttp2 http;
    http.SetUri(server_->Url("/stall"));
    http.SetTimeout(60'000'000);
    Flag receiving;
    auto recv = [](VPLHttp2*, void* ctx, const char*, uint32_t size) -> int32_t {
        static_cast<Flag*>(ctx)->Set();
        return static_cast<int32_t>(size);
    };
    CancelRun run([&] { return http.GetWithCallback(recv, &receiving, nullptr, nullptr); });
    ASSERT_TRUE(receiving.Wait(10s));
    EXPECT_EQ(http.Cancel(), VPL_OK);
    EXPECT_EQ(run.Wait(kPromptly), std::optional<int>(VPL_ERR_CANCELED));
    // The connection is dropped, not left to the server.
    EXPECT_TRUE(server_->WaitForClosedConnections(1, kPromptly));
}

TEST_F(HttpClientTest, CancelWhileConnecting) {
    server_->HoldNewConnections(true);  // the TLS handshake never completes
    VPLHttp2 http;
    http.SetUri(server_->Url("/"));
    http.SetTimeout(60'000'000);
    std::string response = "kept";
    CancelRun run([&] { return http.Get(response); });
    ASSERT_TRUE(server_->WaitForAcceptedConnections(1, 10s));
    EXPECT_EQ(http.Cancel(), VPL_OK);
    EXPECT_EQ(run.Wait(kPromptly), std::optional<int>(VPL_ERR_CANCELED));
    EXPECT_EQ(response, "kept");
}

TEST_F(HttpClientTest, CancelWhileWaitingForTheAnswer) {
    fake::HttpReply silent;
    silent.neverAnswer = true;
    server_->Enqueue(silent);
    VPLHttp2 http;
    http.SetUri(server_->Url("/"));
    std::string response;
    CancelRun run([&] { return http.Get(response); });
    ASSERT_TRUE(server_->WaitForRequests(1, 10s));
    http.Cancel();
    EXPECT_EQ(run.Wait(kPromptly), std::optional<int>(VPL_ERR_CANCELED));
}

TEST_F(HttpClientTest, CancelBeforeStartIsSticky) {
    VPLHttp2 http;
    http.SetUri(server_->Url("/"));
    EXPECT_EQ(http.Cancel(), VPL_OK);
    std::string response = "kept";
    EXPECT_EQ(http.Get(response), VPL_ERR_CANCELED);
    EXPECT_EQ(response, "kept");
    EXPECT_EQ(server_->AcceptedConnections(), 0u);
}

TEST_F(HttpClientTest, CancelAfterTheEndChangesNothing) {
    server_->Enqueue(Body("done"));
    VPLHttp2 http;
    http.SetUri(server_->Url("/"));
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    EXPECT_EQ(http.Cancel(), VPL_OK);
    EXPECT_EQ(http.GetStatusCode(), 200);
    EXPECT_EQ(response, "done");
}

TEST_F(HttpClientTest, HeaderInjectionIsRefused) {
    VPLHttp2 http;
    EXPECT_EQ(http.AddRequestHeader("X-A", "v\r\nX-Evil: 1"), VPL_ERR_INVALID);
    EXPECT_EQ(http.AddRequestHeader("X-A\nB", "v"), VPL_ERR_INVALID);
    EXPECT_EQ(http.AddRequestHeader("X-A: B", "v"), VPL_ERR_INVALID);
    EXPECT_EQ(http.AddRequestHeader("", "ignored"), VPL_OK);
    EXPECT_EQ(http.AddRequestHeader("X-Empty", ""), VPL_OK);
    server_->Enqueue(Body("ok"));
    http.SetUri(server_->Url("/"));
    std::string response;
    EXPECT_EQ(http.Get(response), VPL_OK);
    fake::HttpRequest req = server_->Requests().at(0);
    EXPECT_FALSE(req.Header("X-Evil").has_value());
    EXPECT_FALSE(req.Header("X-A").has_value());
    EXPECT_EQ(req.Header("X-Empty").value_or("missing"), "");
}

TEST_F(HttpClientTest, TrafficLogMasksPasswordsAndTickets) {
    server_->Enqueue(Body("<r><serviceTicket>SVC-SECRET</serviceTicket><ok/></r>"));
    StdoutCapture capture;
    {
        VPLHttp2 http;
        http.SetDebug(true);
        http.SetUri(server_->Url("/ias"));
        http.AddRequestHeader("x-qx-serviceTicket", "HDR-SECRET");
        std::string response;
        EXPECT_EQ(http.Post("<Login><Password>PW-SECRET</Password></Login>", response), VPL_OK);
    }
    std::string out = capture.stop();
    for (const char* secret : {"PW-SECRET", "HDR-SECRET", "SVC-SECRET"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_EQ(LinesWith(out, "HTTP send body:").size(), 1u);
    EXPECT_EQ(LinesWith(out, "<Password>*</Password>").size(), 1u);
    EXPECT_EQ(LinesWith(out, "x-qx-serviceTicket: *").size(), 1u);
    EXPECT_EQ(LinesWith(out, "<serviceTicket>*</serviceTicket><ok/>").size(), 1u);
    EXPECT_EQ(LinesWith(out, "HTTP receive header:").size(), 1u);
    EXPECT_EQ(LinesWith(out, "@Response status code: 200").size(), 1u);
}

// A peer that takes the TLS handshake and a little of the request, then hangs up while
// the client is still sending: the client must fail the request, not die of SIGPIPE.
TEST_F(HttpClientTest, PeerHangingUpDuringUploadFailsTheRequest) {
    fake::PemCert cert = ca_.Issue();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, x509), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            SSL_read(ssl, buf, sizeof buf);
        }
        SSL_free(ssl);
        ::close(fd);  // unread bytes are pending: the client sees a reset
    });
    const std::string big(32 * 1024 * 1024, 'u');
    VPLHttp2 http;
    http.SetUri("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/up");
    std::string response = "kept";
    EXPECT_EQ(http.Post(big, response), VPLEX_ERR_UNREACHABLE);
    EXPECT_EQ(response, "kept");
    peer.join();
    ::close(listener);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    SSL_CTX_free(ctx);
}

TEST(HttpClientDeathTest, SecondUseStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the assertion reports on standard output
            VPLHttp2 http;
            http.useOnce();
            http.useOnce();
        },
        "vplex_http2 handle used more than once:1");
}

}  // namespace
