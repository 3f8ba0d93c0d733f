// The main job's loopback HTTP client against a server of raw sockets: answers end at
// their Content-Length or chunked end although the server keeps the connection, a body
// cut short or a silent server fails within the bound, and only loopback is reached.
#include "run_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Accepts one connection, reads the request head (and a body of its Content-Length),
// sends `answer`, then keeps the connection open until the client closes it, or closes
// at once with `closeAfter`.
class OneShotServer {
public:
    OneShotServer(std::string answer, bool closeAfter) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is 0 in the zeroed address, so the system picks a free one and getsockname
        // reads it back for Url.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Listening starts before the thread does, so a client that connects right after
        // construction is queued until accept runs.
        listen(fd_, 1);
        // Started in the constructor body, when request_ is already built although it is declared
        // after thread_. The destructor joins before either is destroyed.
        thread_ = std::thread([this, answer = std::move(answer), closeAfter] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            while (request_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.append(buf, static_cast<size_t>(n));
            }
            // 16 is the length of the searched text, spelled as HttpCall writes it. The body is
            // read in full before answering, so that Request() holds it and a close with unread
            // input does not reset the connection under the answer.
            const size_t cl = request_.find("Content-Length: ");
            if (cl != std::string::npos) {
                const size_t want = request_.find("\r\n\r\n") + 4 + std::stoul(request_.substr(cl + 16));
                while (request_.size() < want) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request_.append(buf, static_cast<size_t>(n));
                }
            }
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!closeAfter) {
                // Blocks until the client closes, so a client that waited for the close instead of
                // the stated end would run into its time-out.
                while (recv(c, buf, sizeof buf, 0) > 0) {
                }
            }
            close(c);
        });
    }
    ~OneShotServer() {
        // Wakes a thread still in accept when no client came; without it the join would hang. The
        // descriptor is closed after the join, as the thread may use it until then.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Valid once the client's call returned.
    const std::string& Request() const { return request_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST(RunHttp, AnAnswerEndsAtItsLengthOnAKeptConnection) {
    OneShotServer server("HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello", false);
    // The server closes after the client does, so rc 0 shows that the five bytes of Content-Length
    // ended the call.
    const zqe_run::HttpReply r = zqe_run::HttpCall("GET", server.Url("/mm/x/c/y"), "", {{"Range", "bytes=0-4"}}, 30000);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(r.Ok());
}

TEST(RunHttp, RequestsCarryTheirHeadersAndBody) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"id\":1}", true);
    const zqe_run::HttpReply r =
        zqe_run::HttpCall("POST", server.Url("/users"), "{\"name\":\"kim\"}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.body, "{\"id\":1}");
    EXPECT_EQ(server.Request().rfind("POST /users HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.Request().find("Content-Type: application/json\r\n"), std::string::npos);
    // The body {"name":"kim"} is 14 bytes; the caller passed no length, so HttpCall worked it out.
    EXPECT_NE(server.Request().find("Content-Length: 14\r\n"), std::string::npos);
    EXPECT_NE(server.Request().find("\r\n\r\n{\"name\":\"kim\"}"), std::string::npos);
}

TEST(RunHttp, BodiesOfEachFraming) {
    struct Case {
        const char* name;
        std::string answer;
        bool closeAfter;
        int rc;
        std::string body;
    };
    // "only this" is 9 of 100 bytes, and the cut chunk holds 3 of 9. The "no HTTP" row has a blank
    // line, so it is refused for how it starts. The 404 row has rc 0, since rc tells of the
    // exchange and not the status.
    const Case cases[] = {
        {"chunked, kept open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, 0,
         "abcde"},
        {"to the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 0, "until close"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true, -1, ""},
        {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true, -1, ""},
        {"no HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true, -1, ""},
        {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotServer server(c.answer, c.closeAfter);
        const zqe_run::HttpReply r = zqe_run::HttpCall("GET", server.Url("/"), "", {}, 30000);
        EXPECT_EQ(r.rc, c.rc);
        // A failed call may leave decoded chunks in the body, so it is compared only on success.
        if (c.rc == 0) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST(RunHttp, ASilentServerFailsAtTheBound) {
    // Answers nothing and keeps the connection: the call gives up after its time-out.
    OneShotServer server("", false);
    // The empty answer sends no bytes, so the client sits in waitFor for input until the 100 ms
    // are up.
    const zqe_run::HttpReply r = zqe_run::HttpCall("GET", server.Url("/"), "", {}, 100);
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.Ok());
}

TEST(RunHttp, OnlyLoopbackAddressesAreReached) {
    // The first three fail the prefix check and the last two the port range of 1 to 65535, so
    // these calls return before a socket is opened.
    for (const char* url : {"http://10.1.2.3:80/", "https://127.0.0.1:443/", "http://localhost:80/", "http://127.0.0.1:0/",
                            "http://127.0.0.1:99999/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(zqe_run::HttpCall("GET", url, "", {}, 100).rc, -1);
    }
}

}  // namespace
