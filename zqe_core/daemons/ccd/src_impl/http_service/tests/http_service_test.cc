// The local HTTP service over real sockets on 127.0.0.1: the service and its agents, the
// dispatcher and its checks, the tunnel relay against a scripted tunnel peer, the HTTPS
// relay against the scripted HTTPS server, and the cmd, ds and mediafile handlers.
#include "test_support.h"
#include "http_test_fixture.h"

#include <filesystem>
#include <set>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HttpService.hpp"
#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "HttpSvc_Ccd_Server.hpp"
#include "HttpSvc_Relays.hpp"
#include "HttpSvc_Ts.hpp"
#include "cache.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "fake_scripted_tunnel_peer.h"
#include "https_server.h"
#include "test_ca.h"
#include "ts2_error.h"
#include "vcs_daemon.h"
#include "virtual_device.hpp"
#include "vplex_http2.h"


namespace {

using ccdtest::LogCapture;
using namespace httptest;


TEST_F(HttpServiceTest, UnknownServiceGets400WithTheStandardHeadersAndTheConnectionStays) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.Send(Get("/nothere/x"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad request");
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_EQ(r.Header("Server"), "Norvel Media Streaming Server");
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.Header("realTimeInfo.dlna.org"), "DLNA.ORG_TLAG=*");
    EXPECT_EQ(r.Header("transferMode.dlna.org"), "Interactive");
    EXPECT_EQ(r.Header("Ext"), "");
    ASSERT_TRUE(r.Header("Date"));
    EXPECT_NE(r.Header("Date")->find(" GMT"), std::string::npos);
    // Alphabetical on the wire, whatever the order of setting.
    EXPECT_EQ(r.headers.front().first, "Accept-Ranges");
    c.Send(Get("/"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
}

TEST_F(HttpServiceTest, TwoKeepAliveRequestsAreAnsweredInOrder) {
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"});
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/one") + Get("/nothere"));
    Reply r1, r2;
    ASSERT_TRUE(c.Read(r1));
    ASSERT_TRUE(c.Read(r2));
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.body, "first");
    EXPECT_EQ(r2.status, 400);
}

TEST_F(HttpServiceTest, SessionChecksAnswerWithTheirMessages) {
    struct Case {
        std::string headers;
        int status;
        std::string body;
    } cases[] = {
        {"", 400,
         "{\"errMsg\":\"Failed to find x-qx-userId.  Failed to find x-qx-sessionHandle.  Failed to find "
         "x-qx-serviceTicket.  \"}"},
        {"x-qx-userId: 66\r\n", 400,
         "{\"errMsg\":\"Failed to find x-qx-sessionHandle.  Failed to find x-qx-serviceTicket.  \"}"},
        {SessionHeaders("AAAA", "78"), 401, "{\"errMsg\":\"Invalid sessionHandle.  Invalid serviceTicket.  \"}"},
        {SessionHeaders(kTicketB64, "77", "67"), 401, "{\"errMsg\":\"Invalid userId.  \"}"},
        // The numbers are whole runs of digits: nothing before or after them reads as them.
        {SessionHeaders(kTicketB64, "77", "66abc"), 401, "{\"errMsg\":\"Invalid userId.  \"}"},
        {SessionHeaders(kTicketB64, "77", "+66"), 401, "{\"errMsg\":\"Invalid userId.  \"}"},
        {SessionHeaders(kTicketB64, "77 x"), 401, "{\"errMsg\":\"Invalid sessionHandle.  \"}"},
        {SessionHeaders(kTicketB64, "-18446744073709551539"), 401, "{\"errMsg\":\"Invalid sessionHandle.  \"}"},
    };
    Client c(port_);
    for (const auto& k : cases) {
        c.Send(Get("/ds/datasetchanges/5", k.headers));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << k.headers;
        EXPECT_EQ(r.status, k.status) << k.headers;
        EXPECT_EQ(r.body, k.body) << k.headers;
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    // The URL-safe form of the ticket passes the check: the unknown dataset is next.
    c.Send(Get("/ds/datasetchanges/5", SessionHeaders(kTicketUrlSafe)));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
}

TEST_F(HttpServiceTest, UnreadRequestBodyIsDroppedBeforeTheNextRequest) {
    Client c(port_);
    const std::string body(3000, 'G');
    c.Send("POST /nothere/x HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + body + Get("/nothere/second"));
    Reply r1, r2;
    ASSERT_TRUE(c.Read(r1));
    EXPECT_EQ(r1.status, 400);
    ASSERT_TRUE(c.Read(r2));
    EXPECT_EQ(r2.status, 400);
    // A POST whose unread body is too large to drop ends the connection instead.
    Client big(port_);
    big.Send("POST /nothere/x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\nabc");
    ASSERT_TRUE(big.Read(r1));
    EXPECT_EQ(r1.status, 400);
    EXPECT_TRUE(big.AtEof());
}

TEST_F(HttpServiceTest, OversizedHeadsGet400AndAClose) {
    struct Case {
        std::string name;
        std::string request;
    } cases[] = {
        {"70 KiB head", "GET /nothere HTTP/1.1\r\n" + [] {
             std::string h;
             for (int i = 0; i < 14; ++i) h += "H" + std::to_string(i) + ": " + std::string(5000, 'v') + "\r\n";
             return h;
         }() + "\r\n"},
        {"long line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"101 headers", "GET /nothere HTTP/1.1\r\n" + [] {
             std::string h;
             for (int i = 0; i < 101; ++i) h += "H" + std::to_string(i) + ": v\r\n";
             return h;
         }() + "\r\n"},
        {"chunked request body", "POST /nothere HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& k : cases) {
        Client c(port_);
        c.Send(k.request);
        Reply r;
        ASSERT_TRUE(c.Read(r)) << k.name;
        EXPECT_EQ(r.status, 400) << k.name;
        EXPECT_EQ(r.Header("Connection"), "close") << k.name;
        EXPECT_TRUE(c.AtEof()) << k.name;
    }
}

TEST_F(HttpServiceTest, StopWithClientsConnectedEndsEveryThread) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(port_));
    clients[1]->Send("GET /nothere HTTP/1.1\r\nHost: x\r\n");  // a head cut short
    Reply r;
    clients[2]->Send(Get("/nothere"));
    ASSERT_TRUE(clients[2]->Read(r));
    // A relay blocked on a silent peer is released too.
    peer_->SetScript([](fake::ScriptedTunnelPeer::Conn& c) {
        std::string head, body;
        c.ReadRequest(head, body);
        std::string more;
        c.ReadRequest(more, body);  // waits until the tunnel goes
    });
    clients[3]->Send(Get("/cmd/00000000000000ab/slow"));
    ASSERT_TRUE(peer_->Opens() > 0 || [&] {
        for (int i = 0; i < 500 && peer_->Opens() == 0; ++i) usleep(2000);
        return peer_->Opens() > 0;
    }());
    LogCapture log;
    EXPECT_EQ(service_.Stop(false), 0);
    EXPECT_FALSE(log.has("threads still running"));
    EXPECT_FALSE(service_.IsStarted());
    EXPECT_EQ(service_.GetPort(), 0);
    for (auto& c : clients) EXPECT_TRUE(c->AtEof());
    EXPECT_TRUE(peer_->WaitScriptsDone(std::chrono::seconds(5)));
    EXPECT_EQ(service_.Stop(false), 0);  // nothing left: still 0
}

TEST_F(HttpServiceTest, StartTwiceKeepsTheServerAndTheTransportRunsWhileTheServiceRuns) {
    const int inits = g_tsInits;
    EXPECT_EQ(service_.Start(), 0);
    EXPECT_EQ(service_.GetPort(), port_);
    EXPECT_EQ(g_tsInits, inits);
    const int shutdowns = g_tsShutdowns;
    service_.Stop(true);
    EXPECT_EQ(g_tsShutdowns, shutdowns + 1);
    EXPECT_EQ(service_.Start(), 0);
    EXPECT_EQ(g_tsInits, inits + 1);
    EXPECT_NE(service_.GetPort(), 0);
}

// ---------------------------------------------------------------------------------------
// Tunnel relay.

TEST_F(HttpServiceTest, CmdRelaysABigBodyIntactInPiecesOfAtMost64KiB) {
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Peer: yes\r\n\r\n" +
                                       big.substr(0, 30000)};
    for (size_t off = 30000; off < big.size(); off += 70000) pieces.push_back(big.substr(off, 70000));
    PeerAnswers(pieces);
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/x?q=1"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Peer"), "yes");
    EXPECT_TRUE(r.body == big);
    ASSERT_EQ(peer_->OpenedTo().size(), 1u);
    EXPECT_EQ(peer_->OpenedTo()[0], (std::pair<uint64_t, std::string>{0xab, "cmd"}));
    // The session's secrets stay on this device; the rest of the request goes as it came.
    const std::string head = SeenHeads().at(0);
    EXPECT_EQ(head.find("GET /cmd/00000000000000ab/x?q=1 HTTP/1.1\r\n"), 0u);
    EXPECT_NE(head.find("x-qx-userId: 66\r\n"), std::string::npos);
    EXPECT_EQ(head.find("x-qx-serviceTicket"), std::string::npos);
    EXPECT_EQ(head.find("x-qx-sessionHandle"), std::string::npos);
}

TEST_F(HttpServiceTest, CmdWithABadDeviceIdGets400WithoutATunnel) {
    Client c(port_);
    for (const char* path : {"/cmd/ab/x", "/cmd", "/cmd/000000000000000g/x"}) {
        c.Send(Get(path));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << path;
        EXPECT_EQ(r.status, 400) << path;
    }
    EXPECT_EQ(peer_->Opens(), 0u);
}

TEST_F(HttpServiceTest, PeerHeadSplitOverTwoWritesReachesTheClientWhole) {
    PeerAnswers({"HTTP/1.1 200 OK\r\nConte", "nt-Length: 4\r\nX-A: 1\r\n\r\nbody"});
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/x"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-A"), "1");
    EXPECT_EQ(r.body, "body");
    // Keep-alive goes on.
    c.Send(Get("/nothere"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
}

TEST_F(HttpServiceTest, PeerReplyWithoutContentLengthIsRelayedToTheEndOfTheTunnelThenClosed) {
    PeerAnswers({"HTTP/1.1 200 OK\r\nX-B: 2\r\n\r\npart one ", "part two ", "part three"}, true);
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/x"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.body, "part one part two part three");
}

TEST_F(HttpServiceTest, RelayedStatusesKeepTheirCodes) {
    struct Case {
        std::string reply;
        int status;
        std::string line;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n", 302, "HTTP/1.1 302 Found"},
        {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 304, "HTTP/1.1 304 Not Modified"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", 403, "HTTP/1.1 403 Forbidden"},
        {"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n", 412, "HTTP/1.1 412 Precondition Failed"},
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1\r\n\r\nx", 503, "HTTP/1.1 503 Service Unavailable"},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "HTTP/1.1 204 No Content"},
    };
    Client c(port_);
    for (const auto& k : cases) {
        PeerAnswers({k.reply});
        c.Send(Get("/cmd/00000000000000ab/x"));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << k.line;
        EXPECT_EQ(r.statusLine, k.line);
    }
    // The connection is still in step after the body-less answers.
    c.Send(Get("/nothere"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
}

TEST_F(HttpServiceTest, RelayedPostSendsTheHeadInOneWriteAndTheBodyInTheNext) {
    PeerAnswers({"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"});
    Client c(port_);
    c.Send("POST /cmd/00000000000000ab/post HTTP/1.1\r\nContent-Length: 10\r\n" + SessionHeaders() + "\r\n0123456789");
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 201);
    std::lock_guard<std::mutex> lock(seenMutex_);
    ASSERT_EQ(seenBodies_.size(), 1u);
    EXPECT_EQ(seenBodies_[0], "0123456789");
    ASSERT_EQ(writeSizes_.size(), 2u);
    EXPECT_EQ(writeSizes_[0], seenHeads_[0].size());
    EXPECT_EQ(writeSizes_[1], 10u);
}

TEST_F(HttpServiceTest, RelayedHeadPassesTheHeadOnly) {
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"});
    Client c(port_);
    c.Send("HEAD /cmd/00000000000000ab/x HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    Reply r;
    ASSERT_TRUE(c.Read(r, true));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), "1000");
    c.Send(Get("/nothere"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
}

TEST_F(HttpServiceTest, TunnelFailuresAnswer500Or502) {
    peer_->SetOpenResult(TS_ERR_NOT_INIT);
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/x"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 500);
    peer_->SetOpenResult(0);
    // A peer that ends the tunnel without any head.
    PeerAnswers({}, true);
    c.Send(Get("/cmd/00000000000000ab/x"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(c.AtEof());
}

TEST_F(HttpServiceTest, PeerHeadOverTheLimitAnswers502) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() < 70 * 1024) head += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    PeerAnswers({head});
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/x"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.Header("X-Filler"), std::nullopt);
    EXPECT_TRUE(c.AtEof());
}

// A peer answer whose body length is not one clear number cannot be passed on: the app
// and the relay could each find another end. The relay ends with 502 and a close.
TEST_F(HttpServiceTest, PeerAnswersFramedAmbiguouslyEndTheRelayWith502) {
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5,7\r\n\r\nhelloXY",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 7\r\n\r\nhelloXY",
        "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n0123456789abcdef",
        "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 5\r\n\r\nhello",
        "HTTP/1.1 204 No Content\r\nContent-Length: 1,2\r\n\r\n",
    };
    for (const auto& reply : cases) {
        PeerAnswers({reply});
        Client c(port_);
        c.Send(Get("/cmd/00000000000000ab/x") + Get("/nothere"));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << reply;
        EXPECT_EQ(r.status, 502) << reply;
        EXPECT_EQ(r.Header("Content-Length"), "0") << reply;
        EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt) << reply;
        EXPECT_EQ(r.Header("Connection"), "close") << reply;
        EXPECT_TRUE(c.AtEof()) << reply;
    }
    // The same length repeated is one length (RFC 9110 8.6), and goes on as one.
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"});
    Client c(port_);
    c.Send(Get("/cmd/00000000000000ab/x"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), "5");
    EXPECT_EQ(r.body, "hello");
}

// A bare CR or a NUL inside a line of the app's request could end a line for the device
// the request is relayed to and start a field or a request of its own there: such a head
// is refused with 400 and a close, and nothing of it goes through a tunnel.
TEST_F(HttpServiceTest, RequestLinesWithABareCrOrANulGet400AndAreNotRelayed) {
    using namespace std::string_literals;
    const std::string heads[] = {
        "GET /cmd/00000000000000ab/x HTTP/1.1\r\nX-A: 1\rGET /smuggled HTTP/1.1\r\n"s,
        "GET /cmd/00000000000000ab/x HTTP/1.1\r\nX-A: 1\0X-B: 2\r\n"s,
        "GET /cmd/00000000000000ab/x\rX-B: 2 HTTP/1.1\r\n"s,
        "GET /cmd/00000000000000ab/x\0 HTTP/1.1\r\n"s,
    };
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    for (const auto& head : heads) {
        Client c(port_);
        c.Send(head + SessionHeaders() + "\r\n");
        Reply r;
        ASSERT_TRUE(c.Read(r)) << head;
        EXPECT_EQ(r.status, 400) << head;
        EXPECT_TRUE(c.AtEof()) << head;
    }
    EXPECT_EQ(peer_->Opens(), 0u);
    EXPECT_TRUE(SeenHeads().empty());
}

// The same inside a line of the far device's answer: the app would read another field or
// another answer than the relay did. The relay ends with 502 and a close, and the field
// does not reach the app.
TEST_F(HttpServiceTest, PeerAnswerLinesWithABareCrOrANulEndTheRelayWith502) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: s=1\r\nContent-Length: 5\r\n\r\nhello"s,
        "HTTP/1.1 200 OK\r\nX-A: 1\0Set-Cookie: s=1\r\nContent-Length: 5\r\n\r\nhello"s,
        "HTTP/1.1 200 OK\rX-A: 1\r\nContent-Length: 5\r\n\r\nhello"s,
    };
    for (const auto& reply : cases) {
        PeerAnswers({reply});
        Client c(port_);
        c.Send(Get("/cmd/00000000000000ab/x"));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << reply;
        EXPECT_EQ(r.status, 502) << reply;
        EXPECT_EQ(r.Header("X-A"), std::nullopt) << reply;
        EXPECT_EQ(r.Header("Connection"), "close") << reply;
        EXPECT_TRUE(c.AtEof()) << reply;
    }
}

// ---------------------------------------------------------------------------------------
// What clients can hold: connection caps and the time limits of request heads.

// The threads of this process.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// An IPv4 address of this machine off the loopback network (network order), or 0.
uint32_t OtherLocalAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(a) >> 24) != 127) found = a;
    }
    freeifaddrs(list);
    return found;
}

// A raw client connection to `addr` (network order).
class RawConn {
public:
    RawConn(uint32_t addr, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = addr;
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConn() { close(fd_); }
    bool connected() const { return connected_; }
    bool Send(const std::string& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // Waits (at most `limit`) until the service closes the connection; what came before
    // the close goes to `got`. False when it is still open at the limit.
    bool WaitClosed(std::chrono::milliseconds limit, std::string* got = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            if (got) got->append(buf, static_cast<size_t>(n));
        }
    }
    // True while the service keeps the connection open and silent.
    bool StillOpen() {
        char c;
        return recv(fd_, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class ServiceLimitsTest : public HttpServiceTest {
protected:
    // The loopback app is served: a request gets its answer.
    void ExpectLoopbackServed() {
        Client c(port_);
        c.Send(Get("/nothere", "Connection: close\r\n"));
        Reply r;
        ASSERT_TRUE(c.Read(r));
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(c.AtEof());
    }
    // Waits (bounded) until the process runs at most `n` threads.
    static bool WaitThreadsAtMost(int n) {
        for (int i = 0; i < 2000; ++i) {
            if (ThreadCount() <= n) return true;
            usleep(5000);
        }
        return false;
    }
};

TEST_F(ServiceLimitsTest, ConnectionsPastTheCapAreRefusedAtOnceAndHoldNoThread) {
    const uint32_t lan = OtherLocalAddress();
    if (lan == 0) GTEST_SKIP() << "no IPv4 address off the loopback network";
    const uint32_t loop = htonl(INADDR_LOOPBACK);
    HttpServiceLimits limits;
    limits.maxLoopbackConnections = 4;
    limits.maxOtherConnections = 2;
    limits.headerTimeoutMs = 60 * 1000;  // the slow heads stay for the whole test
    Restart(limits);
    const int before = ThreadCount();
    const std::string halfHead = "GET /mm/00000000000000ab/c/eA HTTP/1.1\r\nHost: h\r\n";

    // Hostile clients on the network: two hold their places with half a head, every
    // later one is refused at once, and the app on the loopback address is served.
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawConn>(lan, port_));
        ASSERT_TRUE(held.back()->connected());
        ASSERT_TRUE(held.back()->Send(halfHead));
    }
    for (int i = 0; i < 20; ++i) {
        RawConn extra(lan, port_);
        ASSERT_TRUE(extra.connected());
        std::string got;
        EXPECT_TRUE(extra.WaitClosed(std::chrono::seconds(10), &got)) << i;
        EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
    }
    EXPECT_LE(ThreadCount() - before, 2);
    ExpectLoopbackServed();
    ASSERT_TRUE(WaitThreadsAtMost(before + 2));  // its worker is free again
    // The loopback cap on its own: four places, then refusals. The connection just
    // served keeps its place until its lingering close has seen this side's close, which
    // may come after the next connections: the four are taken again until they all stay.
    // The listener decides on connections in turn, so once a fifth has been refused, a
    // refusal of one of the four would have come already.
    bool placed = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !placed && std::chrono::steady_clock::now() < deadline;) {
        std::vector<std::unique_ptr<RawConn>> four;
        for (int i = 0; i < 4; ++i) {
            four.push_back(std::make_unique<RawConn>(loop, port_));
            ASSERT_TRUE(four.back()->connected());
            ASSERT_TRUE(four.back()->Send(halfHead));
        }
        RawConn fifth(loop, port_);
        std::string got;
        placed = fifth.WaitClosed(std::chrono::seconds(2), &got) && got.rfind("HTTP/1.1 503 ", 0) == 0 &&
                 std::all_of(four.begin(), four.end(), [](const auto& c) { return c->StillOpen(); });
        if (placed)
            for (auto& c : four) held.push_back(std::move(c));
    }
    ASSERT_TRUE(placed) << "the four loopback places were never all free";
    for (int i = 0; i < 10; ++i) {
        RawConn extra(loop, port_);
        std::string got;
        EXPECT_TRUE(extra.WaitClosed(std::chrono::seconds(10), &got)) << i;
        EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
    }
    // 36 clients came; the service holds one thread for each of the six places at most.
    EXPECT_LE(ThreadCount() - before, 6);
    for (auto& h : held) EXPECT_TRUE(h->StillOpen());
    // A place given back is taken again.
    held.pop_back();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
        RawConn again(loop, port_);
        again.Send(Get("/nothere", "Connection: close\r\n"));
        std::string got;
        again.WaitClosed(std::chrono::seconds(10), &got);
        served = got.rfind("HTTP/1.1 400 ", 0) == 0;
    }
    EXPECT_TRUE(served);
}

// The ids of this process's threads.
std::set<int> ThreadIds() {
    std::set<int> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(std::atoi(e.path().filename().c_str()));
    return ids;
}

// Waits (at most `bound`) until none of the threads `ids` runs; those still running then.
std::set<int> StillRunningAfter(const std::set<int>& ids, std::chrono::seconds bound) {
    std::set<int> left;
    zqe_test::Eventually(
        [&] {
            const std::set<int> now = ThreadIds();
            left.clear();
            for (int id : ids)
                if (now.count(id)) left.insert(id);
            return left.empty();
        },
        bound, std::chrono::milliseconds(5));
    return left;
}

// Connections one after the other are served by the same worker thread, not a thread
// each; the stop joins the workers, so none is left once it returns.
TEST_F(ServiceLimitsTest, ConnectionsReuseWorkerThreadsAndStopJoinsThem) {
    const std::set<int> before = ThreadIds();
    std::set<int> seen;
    for (int i = 0; i < 12; ++i) {
        // Each its own connection, looked at while its thread waits for a next request
        // on it (a thread of its own would be alive then), closed by the client after.
        Client c(port_);
        c.Send(Get("/nothere"));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << i;
        EXPECT_EQ(r.status, 400) << i;
        for (int id : ThreadIds())
            if (!before.count(id)) seen.insert(id);
    }
    // A thread per connection would have shown a new id for each of the twelve. A worker
    // still finishing its connection's close when the next connection comes makes that
    // one start another; on a busy machine that happens now and then.
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), 6u);
    ASSERT_EQ(service_.Stop(false), 0);
    // The join returns once a worker has ended; the kernel lists the thread a little
    // longer, until it has taken the thread down.
    for (int id : StillRunningAfter(seen, std::chrono::seconds(10)))
        ADD_FAILURE() << "worker " << id << " still runs after the stop";
}

// The thread that accepts a connection serves it and another waits for the next one:
// while eight connections are held open each new one is answered at once, and once the
// burst is over the threads it took go back, down to the one that listens.
TEST_F(ServiceLimitsTest, ABurstOfHeldConnectionsIsServedAndItsThreadsGoBackAfterwards) {
    Restart(HttpServiceLimits());
    const std::set<int> before = ThreadIds();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Client>(port_));
        held.back()->Send(Get("/nothere"));
        Reply r;
        ASSERT_TRUE(held.back()->Read(r)) << i;  // within the client's 5 s
        EXPECT_EQ(r.status, 400) << i;
    }
    ExpectLoopbackServed();
    std::set<int> took;
    for (int id : ThreadIds())
        if (!before.count(id)) took.insert(id);
    held.clear();
    // A waiting thread goes after the idle time while another waits too; a worker with
    // nothing to do after its own.
    for (int id : StillRunningAfter(took, std::chrono::seconds(30)))
        ADD_FAILURE() << "thread " << id << " the burst took still runs";
    ExpectLoopbackServed();
}

TEST_F(ServiceLimitsTest, SlowHeadsAndIdleConnectionsAreClosedAtTheirLimits) {
    HttpServiceLimits limits;
    limits.headerTimeoutMs = 300;
    limits.idleTimeoutMs = 700;
    Restart(limits);
    const uint32_t loop = htonl(INADDR_LOOPBACK);
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t); };

    // Half a head: closed once the header time has passed since the connect.
    auto t0 = Clock::now();
    RawConn half(loop, port_);
    ASSERT_TRUE(half.Send("GET /nothere HTTP/1.1\r\nHost: h\r\n"));
    // A head sent a byte at a time is bounded as a whole, not byte by byte.
    auto t1 = Clock::now();
    RawConn trickle(loop, port_);
    const std::string head = "GET /nothere HTTP/1.1\r\nX-Long: " + std::string(4000, 'x') + "\r\n\r\n";
    size_t sent = 0;
    bool trickleClosed = false;
    while (sent < head.size() && !trickleClosed && since(t1) < milliseconds(20000)) {
        if (!trickle.Send(head.substr(sent++, 1))) break;
        trickleClosed = trickle.WaitClosed(milliseconds(20));
    }
    EXPECT_TRUE(trickleClosed || trickle.WaitClosed(milliseconds(10000)));
    EXPECT_GE(since(t1), milliseconds(300));
    EXPECT_LT(sent, head.size());
    ExpectLoopbackServed();
    EXPECT_TRUE(half.WaitClosed(milliseconds(10000)));
    EXPECT_GE(since(t0), milliseconds(300));

    // Keep-alive: an answer, then nothing: closed once the idle time has passed since.
    RawConn idle(loop, port_);
    const auto t2 = Clock::now();
    ASSERT_TRUE(idle.Send(Get("/nothere")));
    std::string got;
    EXPECT_TRUE(idle.WaitClosed(milliseconds(10000), &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
    EXPECT_GE(since(t2), milliseconds(700));  // the idle limit, not the header one
}

// The daemon's configuration sets the bounds of every service it makes afterwards.
TEST_F(ServiceLimitsTest, TheConfiguredHeaderLimitReachesANewService) {
    const CCDConfig saved = __ccdConfig;
    __ccdConfig.httpSvcHeaderTimeoutMs = 300;
    __ccdConfig.httpSvcIdleTimeoutMs = 0;  // kept at the built-in bound
    HttpService configured;
    __ccdConfig = saved;
    configured.Configure(kUser, kThisDevice, "127.0.0.1", 0, nullptr);
    ASSERT_EQ(configured.Start(), 0);
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::now();
    RawConn half(htonl(INADDR_LOOPBACK), configured.GetPort());
    ASSERT_TRUE(half.Send("GET /nothere HTTP/1.1\r\nHost: h\r\n"));
    // The built-in header bound is 20 s: a close well before it is the configured one.
    EXPECT_TRUE(half.WaitClosed(milliseconds(10000)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
    configured.Stop(false);
}

// ---------------------------------------------------------------------------------------
// Media-file relay.

int g_catalogCalls = 0;
int PhotoCatalog(uint64_t deviceId, int type, const std::string& search, const std::string&,
                 google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>& out) {
    ++g_catalogCalls;
    if (deviceId == 42 && type == 5 && search == "object_id = 'ob''j1'") out.Add()->set_collection_id("c 1/x");
    return 0;
}

TEST_F(HttpServiceTest, MediafileAddsTheCollectionWhenTheCatalogHasTheObject) {
    HttpSvc::Ccd::SetCatalogQuery(PhotoCatalog);
    g_catalogCalls = 0;
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    Client c(port_);
    // "ob'j1" in URL-safe base64.
    c.Send(Get("/mediafile/tag/42/b2InajE"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(g_catalogCalls, 5);
    ASSERT_EQ(peer_->OpenedTo().size(), 1u);
    EXPECT_EQ(peer_->OpenedTo()[0], (std::pair<uint64_t, std::string>{42, "mediafile"}));
    EXPECT_NE(SeenHeads().at(0).find("X-qx-collectionId: c%201%2Fx\r\n"), std::string::npos);
    EXPECT_EQ(SeenHeads().at(0).find("x-qx-serviceTicket"), std::string::npos);

    c.Send(Get("/mediafile/tag/42/bm90aGVyZQ"));  // an object the catalog lacks
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(SeenHeads().at(1).find("X-qx-collectionId"), std::string::npos);
}

TEST_F(HttpServiceTest, MediafileRefusesBadPathsAndClosesAfterAFailedSessionCheck) {
    Client c(port_);
    for (const char* path : {"/mediafile/tag/0/x", "/mediafile/tag/42", "/mediafile/other/42/x", "/mediafile/tag/4x/y"}) {
        c.Send(Get(path));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << path;
        EXPECT_EQ(r.status, 400) << path;
    }
    c.Send(Get("/mediafile/tag/42/x", SessionHeaders("AAAA")));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(c.AtEof());
    EXPECT_EQ(peer_->Opens(), 0u);
}

// ---------------------------------------------------------------------------------------
// Dataset changes over HTTPS.

class DatasetChangesTest : public HttpServiceTest {
protected:
    void SetUp() override {
        HttpServiceTest::SetUp();
        ASSERT_TRUE(ca_.WriteCertFile(app_.path() + "/ca.pem"));
        ASSERT_EQ(VPLHttp2::SetCaFile(app_.path() + "/ca.pem"), 0);
        server_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, ca_.Issue()});
        ASSERT_TRUE(server_->Start());
        auto* d = vcs_.datasets.add_dataset_details();
        d->set_datasetid(123);
        d->set_datasetname("Notes");
        d->set_contenttype("x");
        d->set_storageclusterhostname("127.0.0.1");
        d->set_storageclusterport(server_->port());
    }
    void TearDown() override {
        server_->Stop();
        VPLHttp2::SetCaFile("");
        HttpServiceTest::TearDown();
    }
    fake::TestCa ca_;
    std::unique_ptr<fake::HttpsServer> server_;
};

TEST_F(DatasetChangesTest, RequestReachesTheStorageServiceWithTheSessionAndDeviceHeaders) {
    server_->Enqueue(fake::HttpReply::Text(200, "{\"changes\":[]}", "application/json"));
    Client c(port_);
    c.Send(Get("/ds/datasetchanges/123?changeSince=5"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"changes\":[]}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    ASSERT_EQ(server_->Requests().size(), 1u);
    const fake::HttpRequest got = server_->Requests()[0];
    EXPECT_EQ(got.target, "/vcs/datasetchanges/123?changeSince=5");
    EXPECT_EQ(got.Header("X-qx-userId"), "66");
    EXPECT_EQ(got.Header("X-qx-sessionHandle"), "77");
    EXPECT_EQ(got.Header("X-qx-serviceTicket"), kTicketB64);
    EXPECT_EQ(got.Header("X-qx-deviceId"), std::to_string(kThisDevice));
    // The app's Host stays here; the client names the storage server itself.
    EXPECT_NE(got.Header("Host"), "localhost");
}

TEST_F(DatasetChangesTest, ReplyWithoutContentLengthReachesTheClientRechunked) {
    fake::HttpReply reply;
    reply.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Type", "application/json"}};
    reply.body = "5\r\nhello\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n";
    server_->Enqueue(reply);
    Client c(port_);
    c.Send(Get("/ds/datasetchanges/123"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "hello" + std::string(26, 'z'));
    // Sizes in lower-case hexadecimal, and the last chunk.
    for (size_t pos = 0; pos < r.rawBody.size();) {
        size_t e = r.rawBody.find("\r\n", pos);
        ASSERT_NE(e, std::string::npos);
        const std::string size = r.rawBody.substr(pos, e - pos);
        EXPECT_EQ(size.find_first_not_of("0123456789abcdef"), std::string::npos) << size;
        pos = e + 2 + std::strtoull(size.c_str(), nullptr, 16) + 2;
    }
    EXPECT_EQ(r.rawBody.substr(r.rawBody.size() - 5), "0\r\n\r\n");
    c.Send(Get("/nothere"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
}

// A field of the storage service's answer holding a bare CR or a NUL: passed on, the app
// would read a field the service did not send as one. The HTTP client refuses such an
// answer, whichever field holds it, and the relay answers 502.
TEST_F(DatasetChangesTest, ReplyFieldsWithABareCrOrANulAreNotPassedOn) {
    using namespace std::string_literals;
    const std::string post = "POST /ds/datasetchanges/123 HTTP/1.1\r\nHost: localhost\r\n" + SessionHeaders() +
                             "Content-Length: 2\r\n\r\n{}";
    const struct {
        std::string name, value, request;
    } cases[] = {{"Content-Type", "application/json\rX-A: 1"s, Get("/ds/datasetchanges/123")},
                 {"Content-Type", "application/json\0X-A: 1"s, Get("/ds/datasetchanges/123")},
                 {"X-Not-Passed", "1\rX-A: 1"s, Get("/ds/datasetchanges/123")},
                 {"X-Not-Passed", "1\rX-A: 1"s, post}};
    for (const auto& [name, value, request] : cases) {
        fake::HttpReply reply = fake::HttpReply::Text(200, "{}", "application/json");
        reply.headers = {{name, value}};
        server_->Enqueue(reply);
        Client c(port_);
        c.Send(request);
        Reply r;
        ASSERT_TRUE(c.Read(r)) << value;
        EXPECT_EQ(r.status, 502) << value;
        EXPECT_EQ(r.Header("Connection").value_or(""), "close") << value;
        EXPECT_EQ(r.Header("X-A"), std::nullopt) << value;
        EXPECT_EQ(r.Header("Content-Type"), std::nullopt) << value;
        EXPECT_EQ(r.body, "") << value;
    }
}

TEST_F(DatasetChangesTest, CutChunkedReplyEndsTheConnectionWithoutALastChunk) {
    fake::HttpReply reply;
    reply.headers = {{"Transfer-Encoding", "chunked"}};
    reply.body = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";
    reply.cutAfter = 12;  // inside the second chunk
    server_->Enqueue(reply);
    Client c(port_);
    c.Send(Get("/ds/datasetchanges/123"));
    Reply r;
    // The client never sees a complete chunked body: a cut transfer must not look whole.
    EXPECT_FALSE(c.Read(r));
    EXPECT_TRUE(c.AtEof());
}

TEST_F(DatasetChangesTest, NoContentAnswersCarryNoBodyAndNoTransferEncoding) {
    for (int status : {204, 304}) {
        fake::HttpReply reply;
        reply.status = status;
        reply.addContentLength = false;
        server_->Enqueue(reply);
    }
    Client c(port_);
    for (int status : {204, 304}) {
        c.Send(Get("/ds/datasetchanges/123"));
        Reply r;
        ASSERT_TRUE(c.Read(r));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
    }
    // Nothing stray came after them.
    c.Send(Get("/nothere"));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad request");
}

TEST_F(DatasetChangesTest, BadPathsAndUnknownDatasetsGet400AndOtherMethodsNoHandler) {
    Client c(port_);
    for (const char* path : {"/ds/datasetchanges/", "/ds/other/123", "/ds/datasetchanges/999", "/ds"}) {
        c.Send(Get(path));
        Reply r;
        ASSERT_TRUE(c.Read(r)) << path;
        EXPECT_EQ(r.status, 400) << path;
    }
    c.Send("PATCH /ds/datasetchanges/123 HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DatasetChangesTest, PostBodyGoesToTheServiceAndTheAnswerCarriesItsLength) {
    server_->Enqueue(fake::HttpReply::Text(412, "stale"));
    Client c(port_);
    c.Send("POST /ds/datasetchanges/123 HTTP/1.1\r\nContent-Length: 4\r\n" + SessionHeaders() + "\r\nabcd");
    Reply r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(r.body, "stale");
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0].method, "POST");
    EXPECT_EQ(server_->Requests()[0].body, "abcd");
}

// ---------------------------------------------------------------------------------------
// Without the service: the peer policy, the dispatcher over strings, the route look-up.

TEST(HttpSvcPeerPolicy, OnlyMediaReadsAreServedOffTheLoopbackAddress) {
    const uint32_t lan = htonl(0xC0A80105), loop = htonl(0x7F000001), loop2 = htonl(0x7F0000FE);
    struct Case {
        uint32_t peer;
        const char* method;
        const char* uri;
        bool allowed;
    } cases[] = {
        {loop, "POST", "/cmd/x", true},   {loop2, "DELETE", "/rf/x", true}, {lan, "GET", "/mm/0/c/x", true},
        {lan, "HEAD", "/mm/0/t/x", true}, {lan, "POST", "/mm/0/c/x", false}, {lan, "GET", "/cmd/x", false},
        {lan, "GET", "/mmx/y", false},    {lan, "GET", "/", false},          {lan, "GET", "mm/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpSvc::Ccd::IsAllowedForPeer(c.peer, c.method, c.uri), c.allowed) << c.method << " " << c.uri;
}

TEST(HttpSvcDispatch, APeerOffTheLoopbackGets403AndAMissingHeadNoAnswer) {
    InStringStream in("GET /cmd/00000000000000ab/x HTTP/1.1\r\n\r\n");
    OutStringStream out;
    HttpStringStream hs(&in, &out);
    hs.SetPeerAddr(htonl(0xC0A80105));
    EXPECT_EQ(HttpSvc::Ccd::Dispatch(&hs), 0);
    EXPECT_EQ(out.GetOutput().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);

    InStringStream cut("GET /cmd/x HTTP/1.1\r\n");
    OutStringStream none;
    HttpStringStream hs2(&cut, &none);
    EXPECT_EQ(HttpSvc::Ccd::Dispatch(&hs2), CCD_ERROR_HTTP_HEAD_INCOMPLETE);
    EXPECT_EQ(none.GetOutput(), "");
}

TEST(HttpSvcDispatch, SetResponseOf204HasNoContentLength) {
    InStringStream in("GET / HTTP/1.1\r\n\r\n");
    OutStringStream out;
    HttpStringStream hs(&in, &out);
    HttpSvc::Ccd::SetResponse(&hs, 204);
    EXPECT_EQ(out.GetOutput().find("Content-Length"), std::string::npos);
    EXPECT_EQ(out.GetOutput().rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
}

TEST_F(HttpServiceTest, RouteInfoComesFromTheCachedStorageNodeAndUserStorage) {
    HttpSvc::TsRouteInfo route;
    route.proxyAddr = "stale";
    ASSERT_EQ(HttpSvc::Ccd::getRouteInfo(kUser, 0xab, &route), 0);
    EXPECT_EQ(route.directAddr1, "10.0.0.2");
    EXPECT_EQ(route.directAddr2, "198.51.100.7");
    EXPECT_EQ(route.directPort, 443);
    EXPECT_EQ(route.proxyAddr, "proxy.example");
    EXPECT_EQ(route.proxyPort, 16960);
    EXPECT_EQ(route.accessHandle, 991u);
    EXPECT_EQ(route.accessTicket, "secret-ticket");
    // Another device: an empty record; a user not signed in: -14118 and an empty record.
    ASSERT_EQ(HttpSvc::Ccd::getRouteInfo(kUser, 0xcd, &route), 0);
    EXPECT_EQ(route.directAddr1, "");
    EXPECT_EQ(route.accessHandle, 0u);
    route.proxyAddr = "stale";
    EXPECT_EQ(HttpSvc::Ccd::getRouteInfo(0x99, 0xab, &route), CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(route.proxyAddr, "");
}

}  // namespace
