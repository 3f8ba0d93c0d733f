// The ext tunnel service: its packets against bytes written from the wire format, and
// the server between a loopback client (raw bytes) and the accepting tunnel peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>

#include "fake_tunnel_peer.h"
#include "ts2_error.h"
#include "ts2_pxd_fixture.h"
#include "ts_client.h"
#include "ts_ext_client.h"
#include "ts_ext_pkt.h"
#include "ts_ext_server.h"

using namespace ts2test;
using namespace ts_ext;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives packet bytes as numbers, so a failed comparison prints their values rather than a string
// with control characters.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Appends the most significant byte first, as the wire carries integers: 44 becomes 0, 0, 0, 44.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// `total` counts these eight header bytes too, so a packet without a body, such as the close
// request, says 8.
Bytes Header(uint8_t type, uint32_t total) {
    Bytes b{1, type, 0, 0};
    Put32(b, total);
    return b;
}

// The total is fixed at 44: 8 header bytes, two 8-byte ids and a 20-byte service name. Each id
// goes out with its high half first.
Bytes OpenReq(uint64_t user, uint64_t device, const std::string& service) {
    Bytes b = Header(0, 44);
    Put32(b, static_cast<uint32_t>(user >> 32));
    Put32(b, static_cast<uint32_t>(user));
    Put32(b, static_cast<uint32_t>(device >> 32));
    Put32(b, static_cast<uint32_t>(device));
    // The name is cut at 20 characters and a shorter one is padded with zeros. A name of exactly
    // 20 fills the field and leaves no terminating zero, which the reader has to cope with.
    std::string name = service.substr(0, 20);
    name.resize(20, '\0');
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// The length appears twice: the header's total and a second field for the data alone. "abc" gives
// a total of 8 + 4 + 3 = 15 and a data length of 3.
Bytes DataPkt(const std::string& data) {
    Bytes b = Header(4, static_cast<uint32_t>(12 + data.size()));
    Put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Each packet is serialized into the same string and compared as a whole, so `serialize` has to
// replace what the string held rather than append to it.
TEST(ExtPacketTest, BytesOnTheWire) {
    std::string out;
    ts_ext_close_req_pkt().serialize(out);
    EXPECT_EQ(B(out), (Bytes{1, 2, 0, 0, 0, 0, 0, 8}));
    ts_ext_open_resp_pkt(0).serialize(out);
    EXPECT_EQ(B(out), (Bytes{1, 1, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0}));
    // The result travels as a signed 32-bit number in two's complement: 0xFFFFC6EC is -14612.
    ts_ext_close_resp_pkt(TS_ERR_CLOSED).serialize(out);
    EXPECT_EQ(B(out), (Bytes{1, 3, 0, 0, 0, 0, 0, 12, 0xFF, 0xFF, 0xC6, 0xEC}));
    ts_ext_data_pkt("abc", 3).serialize(out);
    EXPECT_EQ(B(out), DataPkt("abc"));

    ts_ext_open_req_pkt req;
    // Eight different bytes, so that swapped halves or a wrong byte order would show in the
    // comparison.
    req.user_id = 0x0102030405060708ull;
    req.device_id = 9;
    req.service_name = "exactly-twenty-chars";
    req.serialize(out);
    EXPECT_EQ(B(out), OpenReq(req.user_id, 9, "exactly-twenty-chars"));
    // One character too many for the field: the final "s" is dropped and no error is raised.
    req.service_name = "twenty-one-characters";
    req.serialize(out);
    EXPECT_EQ(B(out), OpenReq(req.user_id, 9, "twenty-one-character"));
}

// Reads packets from a byte string as a stream.
int ReadFrom(const Bytes& bytes, std::unique_ptr<ts_ext_pkt>* out) {
    // The position is captured by reference, because the reader may call back several times for
    // one packet and each call goes on where the last one stopped.
    size_t at = 0;
    return ts_ext_read_pkt(
        [&](uint8_t* buf, size_t n) {
            // Too few bytes left acts like a lost connection. The code differs from the one
            // expected for malformed packets, so a reader that runs out of input is not mistaken
            // for one that refused it. `at` never passes the size, so the subtraction cannot wrap.
            if (bytes.size() - at < n) return TS_ERR_SOCKET;
            std::memcpy(buf, bytes.data() + at, n);
            at += n;
            return 0;
        },
        out);
}

TEST(ExtPacketTest, ReaderDecodesAndRefusesMalformedOrOversized) {
    std::unique_ptr<ts_ext_pkt> p;
    // A name that fills all 20 bytes has no zero after it, so decoding must stop at the end of the
    // field; the "svc" case below must drop the padding instead.
    ASSERT_EQ(ReadFrom(OpenReq(5, 6, "exactly-twenty-chars"), &p), 0);
    auto* req = static_cast<ts_ext_open_req_pkt*>(p.get());
    EXPECT_EQ(req->user_id, 5u);
    EXPECT_EQ(req->device_id, 6u);
    EXPECT_EQ(req->service_name, "exactly-twenty-chars");
    ASSERT_EQ(ReadFrom(OpenReq(5, 6, "svc"), &p), 0);
    EXPECT_EQ(static_cast<ts_ext_open_req_pkt*>(p.get())->service_name, "svc");
    // A data packet of 32768 bytes, 32780 in total, still has to be accepted.
    ASSERT_EQ(ReadFrom(DataPkt(std::string(32768, 'x')), &p), 0);
    EXPECT_EQ(static_cast<ts_ext_data_pkt*>(p.get())->data.size(), 32768u);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The total of 15 leaves 15 - 12 = 3 bytes of data, one fewer than the inner length field
    // claims. The reader has to compare the two fields, since the outer length alone looks right.
    Bytes shortData = Header(4, 15);
    Put32(shortData, 4);  // says 4 bytes, carries 3
    shortData.insert(shortData.end(), {1, 2, 3});
    // Apart from `shortData`, these inputs end after the eight header bytes. A reader that went on
    // to fetch a body would get TS_ERR_SOCKET from the callback, so the code expected below means
    // the header alone led to the refusal, before any body was asked for.
    const std::vector<Case> bad{
        {"open request without room for its fields", Header(0, 8)},
        {"length below the header", Header(2, 7)},
        {"data packet beyond the cap", Header(4, kExtMaxTotalLength + 1)},
        {"a length of 4 GiB - 1", Header(4, 0xFFFFFFFFu)},
        {"data length beyond the payload", shortData},
        {"unknown type", Header(5, 8)},
    };
    for (const auto& c : bad) EXPECT_EQ(ReadFrom(c.bytes, &p), TS_ERR_BAD_PKT_TYPE) << c.what;
}

// A loopback client speaking raw bytes.
struct Client {
    // The port goes into the address without conversion, as TSExtGetPort hands it out in network
    // order. A failed connect is only recorded in `connected`; the tests decide what to do about
    // it.
    explicit Client(uint16_t portNetOrder) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = portNetOrder;
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Client() { ::close(fd); }
    // MSG_NOSIGNAL matters because the server closes connections in many of these tests: without
    // it a late send could raise SIGPIPE and end the whole test process. A partial send counts as
    // a failure.
    bool Send(const Bytes& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    // Exactly n bytes, or nothing (closed or time-out).
    std::optional<Bytes> Recv(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        Bytes out(n);
        size_t got = 0;
        // One deadline covers the whole read. Each poll gets only the time that is left, so bytes
        // trickling in one at a time cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            // Zero is the peer's orderly close, a negative value an error. Either way the bytes
            // gathered so far are dropped, so callers never see a partial packet.
            if (r <= 0) return std::nullopt;
            got += static_cast<size_t>(r);
        }
        return out;
    }
    // The result of an open or close response.
    std::optional<int32_t> Result(uint8_t type) {
        // Both responses are 12 bytes: the header and a 32-bit result. An empty answer means a
        // time-out, a close or another packet type, and it compares unequal to every expected
        // code.
        auto b = Recv(12);
        if (!b || (*b)[1] != type || (*b)[7] != 12) return std::nullopt;
        // The bytes are widened to unsigned before the shift, since 0xFF shifted by 24 as a plain
        // int would not fit. FF FF C6 EC comes back as -14612.
        return static_cast<int32_t>((uint32_t((*b)[8]) << 24) | (uint32_t((*b)[9]) << 16) |
                                    (uint32_t((*b)[10]) << 8) | (*b)[11]);
    }
    // True for an end of stream or a connection error. A byte still waiting makes it false, so a
    // test has to read the expected responses first, and a true result also shows that nothing
    // else was sent.
    bool Closed(std::chrono::milliseconds timeout = 5000ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, 0) <= 0;
    }
    int fd;
    bool connected = false;
};

// Bytes pass from a raw `Client` to the ext server, through the segment-and-window stack running
// as device A, to the accepting `TunnelPeer` of device B, and back the same way. Server, stack and
// peer all live in the test process.
class ExtServerTest : public PxdFixture {
protected:
    // The instance the peer device runs; the open request names none.
    explicit ExtServerTest(uint32_t peerInstance = 0) : pair{kUser, kDevA, kInstA, kDevB, peerInstance} {}
    void SetUp() override {
        PxdFixture::SetUp();
        // Both sides must know each other before tunnels are opened. A device that was never added
        // is refused, which the 0xDEAD case below relies on.
        pair.a.AddKnownDevice(kDevB);
        pair.b.AddKnownDevice(kDevA);
        pair.a.SetVistelMode(12);
        fake::FakeLocalInfo::Ts2Timings t;
        // Times are in microseconds: 30 ms, 2 s and 200 ms, short enough for a loopback test to
        // fail quickly.
        t.retransmitInterval = 30 * 1000;
        t.openTimeout = 2000 * 1000;
        t.eventsTimeout = 200 * 1000;
        pair.a.SetTs2Timings(t);
        peer = std::make_unique<fake::TunnelPeer>(&pair.b, fake::TunnelPeer::Options{});
        ASSERT_TRUE(peer->Start());
        // The peer's port exists only once it has started, so the address is registered after
        // `Start` and before the stack is initialised.
        pair.a.SetDinAddrPort(kDevB, htonl(INADDR_LOOPBACK), peer->Port());
        std::string err;
        ASSERT_EQ(Ts2::TS_Init(kUser, kDevA, kInstA, &pair.a, err), 0) << err;
    }
    // Taken down from the client side inwards: the server's tunnels run over the stack, and the
    // stack talks to the peer. The server may have been shut down by the test already, so a second
    // shutdown has to be harmless.
    void TearDown() override {
        TSExtServer_Shutdown();
        // The served uid is process-wide and would otherwise carry over from
        // ClientOfAnotherUserIsRefused into later tests.
        SetServedUidForTest(-1);
        Ts2::TS_Shutdown();
        peer->Stop();
        PxdFixture::TearDown();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the start
    // fails, the caller gets port 0 and its client does not connect.
    uint16_t StartServer() {
        std::string err;
        EXPECT_EQ(TSExtServer_Init(err), 0) << err;
        uint16_t port = 0;
        EXPECT_EQ(TSExtGetPort(&port), 0);
        return port;
    }

    // Declared before `peer`, which keeps a pointer to `pair.b`: members are destroyed in reverse
    // order, so the peer goes first.
    fake::FakeDevicePair pair;
    std::unique_ptr<fake::TunnelPeer> peer;
};

// A peer device whose daemon runs an instance other than 0.
class ExtServerPeerInstanceTest : public ExtServerTest {
protected:
    // An open request carries only user, device and service name, so the server has to find out
    // the peer's instance by itself.
    ExtServerPeerInstanceTest() : ExtServerTest(kInstB) {}
};

TEST_F(ExtServerTest, PortOnlyWhileRunningAndInitTwiceChangesNothing) {
    // Starts at a non-zero value so that the check for 0 proves the failing call wrote to it.
    uint16_t port = 9;
    EXPECT_EQ(TSExtGetPort(&port), TS_ERR_NOT_INIT);
    EXPECT_EQ(port, 0);
    port = StartServer();
    EXPECT_NE(port, 0);
    std::string err;
    EXPECT_EQ(TSExtServer_Init(err), 0);
    uint16_t again = 0;
    EXPECT_EQ(TSExtGetPort(&again), 0);
    EXPECT_EQ(again, port);
    TSExtServer_Shutdown();
    EXPECT_EQ(TSExtGetPort(&port), TS_ERR_NOT_INIT);
}

TEST_F(ExtServerTest, OpenEchoAndCloseThroughTheTunnel) {
    Client c(StartServer());
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.Send(OpenReq(kUser, kDevB, "echo")));
    EXPECT_EQ(c.Result(1), 0);
    // 50000 bytes need two packets, 32768 and 17232. The fixed seed gives the same bytes in every
    // run.
    std::string data(50000, '\0');
    std::mt19937 rng(3);
    for (auto& ch : data) ch = static_cast<char>(rng());
    ASSERT_TRUE(c.Send(DataPkt(data.substr(0, 32768))));
    ASSERT_TRUE(c.Send(DataPkt(data.substr(32768))));
    std::string echoed;
    // The echo may be split differently from what was sent, so packets are collected until the
    // total length is reached instead of being matched one to one.
    while (echoed.size() < data.size()) {
        auto h = c.Recv(12);
        ASSERT_TRUE(h);
        ASSERT_EQ((*h)[1], 4);
        const uint32_t n = (uint32_t((*h)[8]) << 24) | (uint32_t((*h)[9]) << 16) | (uint32_t((*h)[10]) << 8) | (*h)[11];
        ASSERT_LE(n, 32768u);
        auto body = c.Recv(n);
        ASSERT_TRUE(body);
        echoed.append(body->begin(), body->end());
    }
    // EXPECT_TRUE keeps 50000 random bytes out of the failure message.
    EXPECT_TRUE(echoed == data);
    // The whole echo has been read by now, so the next 12 bytes must be the close response; after
    // it the server ends the connection and the tunnel.
    ASSERT_TRUE(c.Send(Bytes{1, 2, 0, 0, 0, 0, 0, 8}));
    EXPECT_EQ(c.Result(3), 0);
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(peer->WaitFin(2s));
    EXPECT_EQ(peer->Received()[0].service, "echo");
}

TEST_F(ExtServerPeerInstanceTest, OpensToThePeersOwnInstanceAndTakesItsReplies) {
    Client c(StartServer());
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.Send(OpenReq(kUser, kDevB, "echo")));
    ASSERT_EQ(c.Result(1), 0);
    const std::string data = "to instance 202 and back";
    ASSERT_TRUE(c.Send(DataPkt(data)));
    std::string echoed;
    while (echoed.size() < data.size()) {
        auto h = c.Recv(12);
        ASSERT_TRUE(h);
        ASSERT_EQ((*h)[1], 4);
        const uint32_t n = (uint32_t((*h)[8]) << 24) | (uint32_t((*h)[9]) << 16) | (uint32_t((*h)[10]) << 8) | (*h)[11];
        ASSERT_LE(n, 32768u);
        auto body = c.Recv(n);
        ASSERT_TRUE(body);
        echoed.append(body->begin(), body->end());
    }
    EXPECT_EQ(echoed, data);
    ASSERT_TRUE(c.Send(Bytes{1, 2, 0, 0, 0, 0, 0, 8}));
    EXPECT_EQ(c.Result(3), 0);
    EXPECT_TRUE(peer->WaitFin(2s));
    const auto received = peer->Received();
    // Stops the test before the index below could read past an empty list.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].service, "echo");
}

// All four clients use one server, so each case also shows that the one before ended only its own
// connection and left the listener running.
TEST_F(ExtServerTest, WrongFirstPacketOrOversizedLengthEndsTheConnection) {
    const uint16_t port = StartServer();
    {
        Client c(port);
        // Anything but an open request as the first packet is answered in the form of an open
        // response carrying the error, and then the connection closes.
        ASSERT_TRUE(c.Send(DataPkt("early")));
        EXPECT_EQ(c.Result(1), TS_ERR_BAD_PKT_TYPE);
        EXPECT_TRUE(c.Closed());
    }
    {
        Client c(port);
        // Only the eight header bytes are sent. A server that waited for the rest would let
        // `Result` run into its time-out.
        ASSERT_TRUE(c.Send(Header(0, 0x40000000)));  // would be a 1 GiB open request
        EXPECT_EQ(c.Result(1), TS_ERR_BAD_PKT_TYPE);
        EXPECT_TRUE(c.Closed());
    }
    {
        Client c(port);
        ASSERT_TRUE(c.Send(OpenReq(kUser, kDevB, "echo")));
        EXPECT_EQ(c.Result(1), 0);
        // Once the tunnel is open, a bad header gets no response packet: `Closed` would be false
        // if a byte came first.
        ASSERT_TRUE(c.Send(Header(4, kExtMaxTotalLength + 1)));
        EXPECT_TRUE(c.Closed());
        EXPECT_TRUE(peer->WaitFin(2s));  // the tunnel was closed with it
    }
    {
        Client c(port);
        ASSERT_TRUE(c.Send(OpenReq(kUser, 0xDEAD, "echo")));  // not one of the user's devices
        EXPECT_EQ(c.Result(1), TS_ERR_NOT_AUTHORIZED);
        EXPECT_TRUE(c.Closed());
    }
}

TEST_F(ExtServerTest, ClientOfAnotherUserIsRefused) {
    // The test cannot easily change its own user, so it moves the served one instead: any uid
    // other than its own makes this process a stranger.
    SetServedUidForTest(static_cast<int64_t>(::geteuid()) + 1);
    Client c(StartServer());
    ASSERT_TRUE(c.Send(OpenReq(kUser, kDevB, "echo")));
    EXPECT_EQ(c.Result(1), TS_ERR_AUTH_FAILED);
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(peer->Received().empty());  // no tunnel was opened
}

TEST_F(ExtServerTest, ProcessOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run a client as another user";
    const uint16_t port = StartServer();
    // Built before the fork, because allocating memory in the child of a threaded process could
    // deadlock. The child uses its own copy.
    const Bytes req = OpenReq(kUser, kDevB, "echo");
    const pid_t pid = ::fork();
    // The exit code tells the parent which step failed: 10 changing ids, 11 connect, 12 send, 13
    // receive, 14 a different result; 0 means the expected refusal. The group is changed before
    // the user, since after giving up root the group change would be denied.
    if (pid == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = port;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(11);
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) ::_exit(12);
        uint8_t resp[12];
        size_t got = 0;
        while (got < sizeof(resp)) {
            const ssize_t r = ::recv(fd, resp + got, sizeof(resp) - got, 0);
            if (r <= 0) ::_exit(13);
            got += static_cast<size_t>(r);
        }
        const int32_t result = static_cast<int32_t>((uint32_t(resp[8]) << 24) | (uint32_t(resp[9]) << 16) |
                                                    (uint32_t(resp[10]) << 8) | resp[11]);
        ::_exit(result == TS_ERR_AUTH_FAILED ? 0 : 14);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(peer->Received().empty());
}

TEST_F(ExtServerTest, ShutdownClosesOpenTunnelsAndSockets) {
    Client c(StartServer());
    ASSERT_TRUE(c.Send(OpenReq(kUser, kDevB, "echo")));
    EXPECT_EQ(c.Result(1), 0);
    // No close request was sent, so the client sees the connection end without a close response,
    // while the peer still gets an orderly end of the tunnel.
    TSExtServer_Shutdown();
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(peer->WaitFin(2s));
    uint16_t port = 1;
    EXPECT_EQ(TSExtGetPort(&port), TS_ERR_NOT_INIT);
}

}  // namespace
