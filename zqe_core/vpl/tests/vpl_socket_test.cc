/*
 * Exercises socket creation, connecting, accepting, polling, writing, closing and name lookup,
 * mostly with real sockets on the loopback interface. Helpers build listeners and connected pairs,
 * and a move-only owner closes each handle at the end of its scope. Address records hold address
 * and port in network byte order, and times are counted in microseconds. Time-outs are provoked on
 * purpose, with a listener whose queue is full or with small buffers and a reader that does not
 * read. Where trace lines are checked as well, that part comes last and is skipped if capturing
 * could not start.
 */
#include "vpl_socket.h"

#include "../src/vpl_socket_internal.h"
#include "trace_line_capture.h"
#include "vpl_error.h"
#include "vpl_time.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// In network byte order, as the address records and the getters use it, so it can be compared with
// them directly.
const VPLNet_addr_t kLoopback = htonl(INADDR_LOOPBACK);
// Times are in microseconds: a millisecond is 1000 and a second 1000000.
constexpr VPLTime_t kMsec = 1000;
constexpr VPLTime_t kSec = 1000 * kMsec;

// The result is in network byte order. Text that does not parse is recorded as a test failure, but
// the caller carries on.
VPLNet_addr_t addrOf(const char* dotted) {
    in_addr in{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &in), 1) << dotted;
    return in.s_addr;
}

// Closes the socket at the end of the scope.
class Socket {
public:
    // Takes ownership of the handle. The default makes an empty owner, whose destructor closes
    // nothing.
    explicit Socket(VPLSocket__t fd = VPLSOCKET_INVALID) : fd_(fd) {}
    // release() empties the source, so exactly one of the two objects closes the handle.
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            // The source is emptied first, then reset() closes the handle held here before it
            // takes over the new one.
            reset(other.release());
        }
        return *this;
    }
    // Two owners of one handle would close it twice, and the second close could hit an unrelated
    // socket that got the same number.
    Socket(const Socket&) = delete;
    ~Socket() { reset(VPLSOCKET_INVALID); }
    // Closes the old handle before storing the new one, so it must not be given the handle it
    // already holds.
    void reset(VPLSocket__t fd) {
        if (fd_ != VPLSOCKET_INVALID) {
            VPLSocket_Close(fd_);
        }
        fd_ = fd;
    }
    VPLSocket__t get() const { return fd_; }
    // Hands the handle out without closing it; from here on the caller has to close it.
    VPLSocket__t release() {
        const VPLSocket__t fd = fd_;
        fd_ = VPLSOCKET_INVALID;
        return fd;
    }

private:
    VPLSocket__t fd_;
};

// Reads the flag straight from the descriptor. If fcntl fails it returns -1, which has the
// O_NONBLOCK bit set, so a bad handle reads as not blocking.
bool blocking(VPLSocket__t fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// The port must be in network byte order, as VPLSocket_GetPort returns it; a literal port needs
// htons first.
VPLSocket_addr_t recordOf(VPLNet_addr_t addr, VPLNet_port_t port) { return VPLSocket_addr_t{VPL_PF_INET, addr, port}; }

// A listener on 127.0.0.1 at an ephemeral port.
Socket listener(int backlog = 10) {
    // Port 0 lets the system pick a free one, so tests do not collide; callers read it back with
    // VPLSocket_GetPort.
    Socket s(VPLSocket_CreateTcp(kLoopback, 0));
    EXPECT_NE(s.get(), VPLSOCKET_INVALID);
    EXPECT_EQ(VPLSocket_Listen(s.get(), backlog), VPL_OK);
    return s;
}

// Waits up to ten seconds before accepting, because a non-blocking listener would answer
// VPL_ERR_AGAIN if the connection were not queued yet. Any poll result other than 1, an error
// included, comes back as VPL_ERR_TIMEOUT and leaves out untouched.
int acceptWithin(VPLSocket__t listening, VPLSocket__t* out) {
    VPLSocket_poll_t entry{listening, VPLSOCKET_POLL_RDNORM, 0};
    if (VPLSocket_Poll(&entry, 1, 10 * kSec) != 1) {
        return VPL_ERR_TIMEOUT;
    }
    return VPLSocket_Accept(listening, nullptr, 0, out);
}

// A connected pair over loopback: the client side and the accepted side.
struct Pair {
    Socket client;
    Socket server;
};

// One thread is enough for both ends, as the system completes the connection from the listen queue
// before anyone accepts it. The listener is closed on return; the accepted socket lives on without
// it. Both ends are non-blocking.
Pair connectedPair() {
    Socket l = listener();
    Socket client(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(l.get()));
    EXPECT_EQ(VPLSocket_ConnectWithTimeout(client.get(), &to, sizeof(to), 5 * kSec, 5 * kSec), VPL_OK);
    VPLSocket__t accepted = VPLSOCKET_INVALID;
    EXPECT_EQ(acceptWithin(l.get(), &accepted), VPL_OK);
    return Pair{std::move(client), Socket(accepted)};
}

void setBuffer(VPLSocket__t fd, int option, int bytes) {
    EXPECT_EQ(VPLSocket_SetSockOpt(fd, VPLSOCKET_SOL_SOCKET, option, &bytes, sizeof(bytes)), VPL_OK);
}

// A port on 127.0.0.1 that is bound but not listening: connects to it are refused. The
// socket holds the port for as long as it lives, so no one else can start listening there.
Socket refusingPort() {
    Socket s(VPLSocket_CreateTcp(kLoopback, 0));
    EXPECT_NE(s.get(), VPLSOCKET_INVALID);
    // A zero port would mean that the bind did not happen, and connects would then be aimed at
    // nothing.
    EXPECT_NE(VPLSocket_GetPort(s.get()), 0);
    return s;
}

// A listener on every interface whose accept queue is full: listen(0) holds one
// connection, and further connection attempts are dropped unanswered.
struct FullListener {
    Socket listening;
    std::vector<Socket> queued;
};

FullListener fullListener() {
    FullListener full;
    full.listening = Socket(VPLSocket_CreateTcp(VPLNET_ADDR_ANY, 0));
    EXPECT_EQ(VPLSocket_Listen(full.listening.get(), 0), VPL_OK);
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(full.listening.get()));
    // Nothing ever accepts, so the queue fills after a connection or so. Eight tries bound the
    // loop in case the system holds more than expected.
    for (int i = 0; i < 8; ++i) {
        Socket client(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
        // Both time-outs are equal, so it makes no difference here whether the address counts as
        // local.
        const int rc = VPLSocket_ConnectWithTimeout(client.get(), &to, sizeof(to), 200 * kMsec, 200 * kMsec);
        if (rc == VPL_ERR_TIMEOUT) {
            // The client that timed out is closed and not stored, so queued holds just the
            // connections that went through.
            return full;  // the queue is full now
        }
        EXPECT_EQ(rc, VPL_OK);
        full.queued.push_back(std::move(client));
    }
    // ASSERT macros return without a value and cannot be used in a function with a result, so the
    // failure is recorded and the listener returned anyway.
    ADD_FAILURE() << "the accept queue never filled";
    return full;
}

// ---------------------------------------------------------------------------------------
// Creating, binding and addresses

TEST(VplSocketCreate, TcpSocketIsBoundToTheAddressAskedFor) {
    struct Case {
        VPLNet_addr_t asked;
        VPLNet_addr_t bound;
    };
    const Case cases[] = {
        {kLoopback, kLoopback},
        {VPLNET_ADDR_ANY, VPLNET_ADDR_ANY},
    };
    for (const Case& c : cases) {
        Socket s(VPLSocket_CreateTcp(c.asked, 0));
        ASSERT_NE(s.get(), VPLSOCKET_INVALID);
        EXPECT_EQ(VPLSocket_GetAddr(s.get()), c.bound);
        // Port 0 was asked for, so a non-zero port shows that the system assigned one and the bind
        // took place.
        EXPECT_NE(VPLSocket_GetPort(s.get()), 0);
        EXPECT_FALSE(blocking(s.get()));
        // Cleared before each read, so that a non-zero value has to come from the call. Just
        // non-zero is required, since the system need not report an enabled option as 1.
        int on = 0;
        EXPECT_EQ(VPLSocket_GetSockOpt(s.get(), VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &on, sizeof(on)), VPL_OK);
        EXPECT_NE(on, 0);
        on = 0;
        EXPECT_EQ(VPLSocket_GetSockOpt(s.get(), VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &on, sizeof(on)), VPL_OK);
        EXPECT_NE(on, 0);
    }
}

// VPLNET_ADDR_INVALID with port 0 means no bind at all, unlike VPLNET_ADDR_ANY, which binds and
// gets a port. Client sockets are made this way throughout.
TEST(VplSocketCreate, NoAddressAndNoPortGivesAnUnboundSocket) {
    Socket s(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
    ASSERT_NE(s.get(), VPLSOCKET_INVALID);
    EXPECT_EQ(VPLSocket_GetPort(s.get()), 0);
    EXPECT_EQ(VPLSocket_GetAddr(s.get()), VPLNET_ADDR_ANY);
}

TEST(VplSocketCreate, BindingATakenPortFails) {
    Socket first(VPLSocket_CreateTcp(kLoopback, 0));
    // Listening is needed for the conflict: sockets made this way have SO_REUSEADDR set, and Linux
    // lets two such sockets share a port as long as neither listens.
    ASSERT_EQ(VPLSocket_Listen(first.get(), 1), VPL_OK);
    // VPLSocket_GetPort gives network byte order while VPLSocket_CreateTcp takes host order, so
    // the port is swapped back before it is used again.
    const uint16_t port = ntohs(VPLSocket_GetPort(first.get()));
    EXPECT_EQ(VPLSocket_CreateTcp(kLoopback, port), VPLSOCKET_INVALID);
}

TEST(VplSocketCreate, BlockingAndNonBlocking) {
    Socket b(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0));
    // The last argument selects the mode: 0 gives a blocking socket, 1 a non-blocking one.
    Socket n(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_DGRAM, 1));
    ASSERT_NE(b.get(), VPLSOCKET_INVALID);
    ASSERT_NE(n.get(), VPLSOCKET_INVALID);
    EXPECT_TRUE(blocking(b.get()));
    EXPECT_FALSE(blocking(n.get()));
    EXPECT_EQ(VPLSocket_Create(-1, VPLSOCKET_STREAM, 0), VPLSOCKET_INVALID);
}

TEST(VplSocketBind, BindsTheRecordsAddress) {
    Socket s(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1));
    const VPLSocket_addr_t at = recordOf(kLoopback, 0);
    ASSERT_EQ(VPLSocket_Bind(s.get(), &at), VPL_OK);
    EXPECT_EQ(VPLSocket_GetAddr(s.get()), kLoopback);
    EXPECT_EQ(VPLSocket_Bind(VPLSOCKET_INVALID, &at), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Bind(s.get(), nullptr), VPL_ERR_INVALID);
    // An address this device does not have.
    Socket other(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1));
    const VPLSocket_addr_t foreign = recordOf(addrOf("192.0.2.1"), 0);
    EXPECT_EQ(VPLSocket_Bind(other.get(), &foreign), VPL_ERR_ADDRNOTAVAIL);
}

TEST(VplSocketAddr, PeerAndLocalAddressesOfAConnection) {
    Pair p = connectedPair();
    EXPECT_EQ(VPLSocket_GetPeerAddr(p.client.get()), kLoopback);
    // The peer port of one side is the local port of the other, in the same byte order, so the
    // values compare directly.
    EXPECT_EQ(VPLSocket_GetPeerPort(p.server.get()), VPLSocket_GetPort(p.client.get()));
    EXPECT_EQ(VPLSocket_GetPeerPort(p.client.get()), VPLSocket_GetPort(p.server.get()));
    EXPECT_EQ(VPLSocket_GetAddr(p.server.get()), kLoopback);

    // Bound but never connected: the failure values are VPLNET_ADDR_INVALID for an address and 0
    // for a port.
    Socket unconnected(VPLSocket_CreateTcp(kLoopback, 0));
    EXPECT_EQ(VPLSocket_GetPeerAddr(unconnected.get()), VPLNET_ADDR_INVALID);
    EXPECT_EQ(VPLSocket_GetPeerPort(unconnected.get()), 0);
    EXPECT_EQ(VPLSocket_GetAddr(VPLSOCKET_INVALID), VPLNET_ADDR_INVALID);
    EXPECT_EQ(VPLSocket_GetPort(VPLSOCKET_INVALID), 0);
}

TEST(VplSocketAddr, AddrToString) {
    struct Case {
        const char* dotted;
        size_t bufSize;
        bool fits;
    };
    const Case cases[] = {
        {"127.0.0.1", 16, true},  {"127.0.0.1", 10, true},  {"127.0.0.1", 9, false},
        {"255.255.255.255", 16, true}, {"255.255.255.255", 15, false}, {"0.0.0.0", 8, true},
    };
    for (const Case& c : cases) {
        const VPLNet_addr_t addr = addrOf(c.dotted);
        // Filled with a visible character, so that the clearing expected on failure can be told
        // from a buffer never written.
        std::vector<char> buf(c.bufSize, '#');
        char* got = VPLNet_AddrToString(&addr, buf.data(), buf.size());
        if (c.fits) {
            EXPECT_EQ(got, buf.data());
            EXPECT_STREQ(buf.data(), c.dotted);
        } else {
            EXPECT_EQ(got, nullptr);
            // A buffer that is too small is zeroed from end to end, so no part of an address is
            // left in it.
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(c.bufSize, '\0')) << c.dotted;
        }
    }
    const VPLNet_addr_t addr = kLoopback;
    char buf[16] = "untouched";
    EXPECT_EQ(VPLNet_AddrToString(nullptr, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(VPLNet_AddrToString(&addr, nullptr, sizeof(buf)), nullptr);
    EXPECT_EQ(VPLNet_AddrToString(&addr, buf, 0), nullptr);
    // Calls refused for their arguments must leave the buffer alone, unlike those that run out of
    // room.
    EXPECT_STREQ(buf, "untouched");
}

TEST(VplSocketInvalid, CallsOnNoSocketReturnBadHandle) {
    char byte = 0;
    // The other arguments are valid, so the bad handle is the sole cause for the error.
    VPLSocket_addr_t at = recordOf(kLoopback, htons(1));
    VPLSocket__t out = 5;
    int value = 0;
    EXPECT_EQ(VPLSocket_Close(VPLSOCKET_INVALID), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Shutdown(VPLSOCKET_INVALID, VPLSOCKET_SHUT_RDWR), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_SetSockOpt(VPLSOCKET_INVALID, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &value,
                                   sizeof(value)),
              VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_GetSockOpt(VPLSOCKET_INVALID, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &value,
                                   sizeof(value)),
              VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Connect(VPLSOCKET_INVALID, &at, sizeof(at)), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_ConnectNowait(VPLSOCKET_INVALID, &at, sizeof(at)), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Listen(VPLSOCKET_INVALID, 1), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Accept(VPLSOCKET_INVALID, nullptr, 0, &out), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Send(VPLSOCKET_INVALID, &byte, 1), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Recv(VPLSOCKET_INVALID, &byte, 1), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_SendTo(VPLSOCKET_INVALID, &byte, 1, &at), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_RecvFrom(VPLSOCKET_INVALID, &byte, 1, nullptr, 0), VPL_ERR_BADF);
    EXPECT_EQ(VPLSocket_Write(VPLSOCKET_INVALID, &byte, 1, kSec), VPL_ERR_BADF);
    // Keep-alive reports its own code instead of VPL_ERR_BADF, and gives the same answer for the
    // real socket at the end of this test.
    EXPECT_EQ(VPLSocket_SetKeepAlive(VPLSOCKET_INVALID, 1, 30, 10), VPLSOCKET_KEEPALIVE_UNSUPPORTED);

    Socket s(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
    // Now the handle is good and the address is missing, which is an argument error and not a bad
    // handle.
    EXPECT_EQ(VPLSocket_Connect(s.get(), nullptr, 0), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSocket_ConnectNowait(s.get(), nullptr, 0), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSocket_SendTo(s.get(), &byte, 1, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSocket_SetKeepAlive(s.get(), 1, 30, 10), VPLSOCKET_KEEPALIVE_UNSUPPORTED);
}

// ---------------------------------------------------------------------------------------
// Connecting

TEST(VplSocketConnect, LocalAddressRule) {
    struct Case {
        const char* dotted;
        bool local;
    };
    const Case cases[] = {
        {"10.0.0.1", true},       {"10.255.255.255", true}, {"11.0.0.1", false},    {"172.15.255.255", false},
        {"172.16.0.0", true},     {"172.31.255.255", true}, {"172.32.0.0", false},  {"192.168.1.20", true},
        {"192.167.0.1", false},   {"169.254.7.7", true},    {"169.253.0.1", false}, {"127.0.0.1", true},
        {"127.0.0.2", false},     {"8.8.8.8", false},       {"0.0.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vpl_socket::isLocalAddress(addrOf(c.dotted)), c.local) << c.dotted;
    }
}

TEST(VplSocketConnect, RefusedConnectFailsAtOnce) {
    // Has to stay in scope while the connects run, because it keeps the port from being taken by a
    // listener.
    Socket closed = refusingPort();
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(closed.get()));
    // Non-blocking and blocking sockets alike; a wait for the time-out would give -9096.
    Socket nonBlocking(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
    EXPECT_EQ(VPLSocket_ConnectWithTimeout(nonBlocking.get(), &to, sizeof(to), 30 * kSec, 30 * kSec),
              VPL_ERR_CONNREFUSED);
    Socket isBlocking(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0));
    EXPECT_EQ(VPLSocket_Connect(isBlocking.get(), &to, sizeof(to)), VPL_ERR_CONNREFUSED);
    // Connecting must not leave the socket in another mode than the caller gave it.
    EXPECT_TRUE(blocking(isBlocking.get()));
}

TEST(VplSocketConnect, PendingErrorComesBackTranslated) {
    Socket closed = refusingPort();
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(closed.get()));
    Socket s(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
    // A connect still under way comes back as VPL_ERR_BUSY, the code that EINPROGRESS is
    // translated to.
    const int rc = VPLSocket_ConnectNowait(s.get(), &to, sizeof(to));
    if (rc == VPL_ERR_CONNREFUSED) {
        GTEST_SKIP() << "the system refused at once; no pending error to read";
    }
    ASSERT_EQ(rc, VPL_ERR_BUSY);
    // A pending connect signals through the write event once it has finished, whether it succeeded
    // or failed.
    VPLSocket_poll_t entry{s.get(), VPLSOCKET_POLL_OUT, 0};
    ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
    int pending = 0;
    ASSERT_EQ(VPLSocket_GetSockOpt(s.get(), VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &pending, sizeof(pending)),
              VPL_OK);
    // The system stores a plain errno in SO_ERROR; the option call turns it into the library's
    // code, so callers need no second translation.
    EXPECT_EQ(pending, VPL_ERR_CONNREFUSED);
    // Reading it cleared it.
    ASSERT_EQ(VPLSocket_GetSockOpt(s.get(), VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &pending, sizeof(pending)),
              VPL_OK);
    EXPECT_EQ(pending, VPL_OK);
}

TEST(VplSocketConnect, ConnectsToAListener) {
    Socket l = listener();
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(l.get()));
    Socket s(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
    ASSERT_EQ(VPLSocket_Connect(s.get(), &to, sizeof(to)), VPL_OK);
    EXPECT_EQ(VPLSocket_GetPeerPort(s.get()), to.port);
    // Connecting again reports connected.
    EXPECT_EQ(VPLSocket_Connect(s.get(), &to, sizeof(to)), VPL_OK);
}

TEST(VplSocketConnect, FullBacklogTimesOutAfterTheAddressesTimeout) {
    // Each case makes the time-out that does not apply far shorter, so that a wait of the
    // long one shows which was taken: 127.0.0.1 is local, 127.0.0.2 is not.
    struct Case {
        const char* dotted;
        VPLTime_t localTimeout;
        VPLTime_t remoteTimeout;
    };
    // With the right choice both cases wait 300 ms. If the rule picked the wrong value, the
    // connect would give up after about 1 ms and fail the elapsed time check.
    const Case cases[] = {
        {"127.0.0.1", 300 * kMsec, 1 * kMsec},
        {"127.0.0.2", 1 * kMsec, 300 * kMsec},
    };
    FullListener full = fullListener();
    // At least one connection must have gone through; otherwise the time-outs below could come
    // from a listener that cannot be reached at all.
    ASSERT_FALSE(full.queued.empty());
    for (const Case& c : cases) {
        const VPLSocket_addr_t to = recordOf(addrOf(c.dotted), VPLSocket_GetPort(full.listening.get()));
        Socket s(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
        // The monotonic clock does not jump when the system time is set, so the difference is real
        // waiting time.
        const VPLTime_t start = VPLTime_GetMonotonicTime();
        EXPECT_EQ(VPLSocket_ConnectWithTimeout(s.get(), &to, sizeof(to), c.localTimeout, c.remoteTimeout),
                  VPL_ERR_TIMEOUT)
            << c.dotted;
        EXPECT_GE(VPLTime_GetMonotonicTime() - start, 300 * kMsec) << c.dotted;
    }
}

TEST(VplSocketConnect, BlockingSocketHonoursTheTimeoutAndStaysBlocking) {
    FullListener full = fullListener();
    ASSERT_FALSE(full.queued.empty());
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(full.listening.get()));
    Socket s(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0));
    EXPECT_EQ(VPLSocket_ConnectWithTimeout(s.get(), &to, sizeof(to), 200 * kMsec, 200 * kMsec), VPL_ERR_TIMEOUT);
    // The time-out path, too, has to leave the caller's blocking mode as it was.
    EXPECT_TRUE(blocking(s.get()));
}

// ---------------------------------------------------------------------------------------
// Accepting

TEST(VplSocketAccept, FillsTheRecordOnlyWithTheRightSize) {
    Socket l = listener();
    const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(l.get()));
    // One pass with the exact record size and one with a size that is a byte short.
    for (size_t size : {sizeof(VPLSocket_addr_t), sizeof(VPLSocket_addr_t) - 1}) {
        Socket client(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
        ASSERT_EQ(VPLSocket_Connect(client.get(), &to, sizeof(to)), VPL_OK);
        VPLSocket_poll_t entry{l.get(), VPLSOCKET_POLL_RDNORM, 0};
        ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
        // Values that no accept would produce, so an untouched record can be recognised
        // afterwards.
        VPLSocket_addr_t peer{-7, 0x12345678, 0x9abc};
        VPLSocket__t accepted = VPLSOCKET_INVALID;
        // A wrong size does not fail the call: the connection is still accepted and just the
        // record is left unfilled.
        ASSERT_EQ(VPLSocket_Accept(l.get(), &peer, size, &accepted), VPL_OK);
        // Owns the accepted handle, so it is closed even if a later assertion ends the test.
        Socket hold(accepted);
        EXPECT_NE(accepted, VPLSOCKET_INVALID);
        if (size == sizeof(VPLSocket_addr_t)) {
            EXPECT_EQ(peer.family, VPL_PF_INET);
            EXPECT_EQ(peer.addr, kLoopback);
            EXPECT_EQ(peer.port, VPLSocket_GetPort(client.get()));
        } else {
            EXPECT_EQ(peer.family, -7);
            EXPECT_EQ(peer.addr, 0x12345678u);
            EXPECT_EQ(peer.port, 0x9abc);
        }
    }
}

TEST(VplSocketAccept, NewSocketTakesTheListenersMode) {
    for (int nonBlocking : {0, 1}) {
        Socket l(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, nonBlocking));
        const VPLSocket_addr_t at = recordOf(kLoopback, 0);
        ASSERT_EQ(VPLSocket_Bind(l.get(), &at), VPL_OK);
        ASSERT_EQ(VPLSocket_Listen(l.get(), 1), VPL_OK);
        const VPLSocket_addr_t to = recordOf(kLoopback, VPLSocket_GetPort(l.get()));
        Socket client(VPLSocket_CreateTcp(VPLNET_ADDR_INVALID, 0));
        ASSERT_EQ(VPLSocket_Connect(client.get(), &to, sizeof(to)), VPL_OK);
        VPLSocket__t accepted = VPLSOCKET_INVALID;
        ASSERT_EQ(acceptWithin(l.get(), &accepted), VPL_OK);
        Socket hold(accepted);
        // On Linux, accept does not pass O_NONBLOCK on to the new socket, so the mode has to be
        // carried over explicitly for this to hold.
        EXPECT_EQ(blocking(accepted), nonBlocking == 0);
    }
}

TEST(VplSocketAccept, NothingWaitingAndBadArguments) {
    // Started before the calls whose lines are counted. A false result does not end the test here,
    // so the socket checks still run.
    const bool tracing = trace_capture::start();
    Socket l = listener();
    VPLSocket__t accepted = 42;
    EXPECT_EQ(VPLSocket_Accept(l.get(), nullptr, 0, &accepted), VPL_ERR_AGAIN);
    // The old value 42 must be replaced, so a caller that ignores the error does not go on with a
    // stale handle.
    EXPECT_EQ(accepted, VPLSOCKET_INVALID);
    EXPECT_EQ(VPLSocket_Accept(l.get(), nullptr, 0, nullptr), VPL_ERR_INVALID);
    if (!tracing) {
        GTEST_SKIP() << "trace already started with another callback";
    }
    const std::string addrLine = "VPLSocket_Accept Address: " + std::to_string(static_cast<int>(kLoopback)) + ".";
    const std::string portLine =
        "VPLSocket_Accept Port: " + std::to_string(static_cast<int>(VPLSocket_GetPort(l.get()))) + ".";
    // Both accepts above write a line, the one refused for its null result pointer included.
    EXPECT_EQ(trace_capture::matching(addrLine).size(), 2u);
    EXPECT_EQ(trace_capture::matching(portLine).size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Data

TEST(VplSocketData, SendRecvAndPeerClose) {
    Pair p = connectedPair();
    EXPECT_EQ(VPLSocket_Send(p.client.get(), "hello", 5), 5);
    VPLSocket_poll_t entry{p.server.get(), VPLSOCKET_POLL_RDNORM, 0};
    ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
    // Zeroed, so the five bytes received end up terminated for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(VPLSocket_Recv(p.server.get(), buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    // The accepted side is non-blocking, so an empty but open connection gives VPL_ERR_AGAIN.
    EXPECT_EQ(VPLSocket_Recv(p.server.get(), buf, sizeof(buf)), VPL_ERR_AGAIN);

    ASSERT_EQ(VPLSocket_Shutdown(p.client.get(), VPLSOCKET_SHUT_WR), VPL_OK);
    ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
    // After the peer stops sending, a read gives 0, which marks the end of the stream and is
    // distinct from VPL_ERR_AGAIN.
    EXPECT_EQ(VPLSocket_Recv(p.server.get(), buf, sizeof(buf)), 0);
}

TEST(VplSocketData, DatagramsCarryTheSender) {
    Socket a(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_DGRAM, 1));
    Socket b(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_DGRAM, 1));
    const VPLSocket_addr_t at = recordOf(kLoopback, 0);
    ASSERT_EQ(VPLSocket_Bind(a.get(), &at), VPL_OK);
    ASSERT_EQ(VPLSocket_Bind(b.get(), &at), VPL_OK);
    const VPLSocket_addr_t toB = recordOf(kLoopback, VPLSocket_GetPort(b.get()));
    // The second pass gives size 0, which must deliver the data without filling in the sender.
    for (size_t size : {sizeof(VPLSocket_addr_t), size_t{0}}) {
        ASSERT_EQ(VPLSocket_SendTo(a.get(), "ping", 4, &toB), 4);
        VPLSocket_poll_t entry{b.get(), VPLSOCKET_POLL_RDNORM, 0};
        ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
        char buf[8] = {};
        // The family -7 shows afterwards whether the record was written.
        VPLSocket_addr_t from{-7, 0, 0};
        ASSERT_EQ(VPLSocket_RecvFrom(b.get(), buf, sizeof(buf), &from, size), 4);
        EXPECT_STREQ(buf, "ping");
        if (size != 0) {
            EXPECT_EQ(from.family, VPL_PF_INET);
            EXPECT_EQ(from.addr, kLoopback);
            EXPECT_EQ(from.port, VPLSocket_GetPort(a.get()));
        } else {
            EXPECT_EQ(from.family, -7);
        }
    }
    char buf[8];
    EXPECT_EQ(VPLSocket_RecvFrom(b.get(), buf, sizeof(buf), nullptr, 0), VPL_ERR_AGAIN);
}

TEST(VplSocketPoll, TimeoutInMilliseconds) {
    struct Case {
        VPLTime_t timeout;
        int millis;
    };
    // Microseconds are cut to whole milliseconds, so 999 gives 0 and 1500 gives 1. Values beyond
    // the int range are capped: 2^31 + 5 ms becomes 0x7FFFFFFF. Just VPLTIME_INVALID itself turns
    // into -1, which makes poll wait without limit; the value one below it is still a finite,
    // capped time.
    const Case cases[] = {
        {0, 0},
        {999, 0},
        {1500, 1},
        {2 * kSec, 2000},
        {static_cast<VPLTime_t>(0x7FFFFFFF) * kMsec, 0x7FFFFFFF},
        {(static_cast<VPLTime_t>(1) << 31) * kMsec + 5 * kMsec, 0x7FFFFFFF},
        {VPLTIME_INVALID - 1, 0x7FFFFFFF},
        {VPLTIME_INVALID, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vpl_socket::pollTimeoutMillis(c.timeout), c.millis) << c.timeout;
    }
}

TEST(VplSocketPoll, EventsAreTranslatedBothWays) {
    Pair p = connectedPair();
    VPLSocket_poll_t entries[2] = {
        {p.server.get(), 0xFFFF, 0xFFFF},  // unrequestable bits are dropped
        {p.client.get(), VPLSOCKET_POLL_RDNORM, 0},
    };
    // Nothing to read anywhere yet; the server side is writable.
    ASSERT_EQ(VPLSocket_Poll(entries, 2, 1500), 1);
    // The call writes the reduced mask back into events, so the caller can see what was really
    // asked for.
    EXPECT_EQ(entries[0].events, VPLSOCKET_POLL_RDNORM | VPLSOCKET_POLL_RDPRI | VPLSOCKET_POLL_OUT);
    // The 0xFFFF that was there before the call must be replaced, not added to.
    EXPECT_EQ(entries[0].revents, VPLSOCKET_POLL_OUT);
    EXPECT_EQ(entries[1].revents, 0);

    // Only reading asked, nothing there: the time-out passes.
    entries[0].events = VPLSOCKET_POLL_RDNORM;
    // The client entry is polled too, and it has nothing to read either; the 1500 microseconds
    // amount to a wait of one millisecond.
    EXPECT_EQ(VPLSocket_Poll(entries, 2, 1500), 0);

    ASSERT_EQ(VPLSocket_Send(p.client.get(), "x", 1), 1);
    EXPECT_EQ(VPLSocket_Poll(entries, 1, 10 * kSec), 1);
    EXPECT_EQ(entries[0].revents, VPLSOCKET_POLL_RDNORM);

    // The peer hangs up.
    VPLSocket_Close(p.client.release());
    // Hang-up is reported without being asked for, so requesting the write event is enough to see
    // it.
    entries[0].events = VPLSOCKET_POLL_OUT;
    char drain[4];
    ASSERT_EQ(VPLSocket_Recv(p.server.get(), drain, sizeof(drain)), 1);
    ASSERT_EQ(VPLSocket_Send(p.server.get(), "y", 1), 1);  // answered with a reset
    ASSERT_EQ(VPLSocket_Poll(entries, 1, 10 * kSec), 1);
    // The reset arrives a moment after the send, and until then the socket just polls as writable.
    // Polling again up to 100 times gives it time without a fixed sleep.
    for (int i = 0; i < 100 && (entries[0].revents & VPLSOCKET_POLL_HUP) == 0; ++i) {
        ASSERT_EQ(VPLSocket_Poll(entries, 1, 10 * kSec), 1);
    }
    EXPECT_NE(entries[0].revents & VPLSOCKET_POLL_HUP, 0);
}

TEST(VplSocketPoll, InvalidSocketAndArguments) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    close(fds[0]);  // a descriptor number nothing holds (this test opens nothing else)
    VPLSocket_poll_t entry{fds[0], VPLSOCKET_POLL_RDNORM, 0};
    EXPECT_EQ(VPLSocket_Poll(&entry, 1, 0), 1);
    // A dead descriptor counts as an entry with an event, so the call returns 1 and not an error;
    // the caller has to look at revents.
    EXPECT_EQ(entry.revents, VPLSOCKET_POLL_INVALID);
    EXPECT_EQ(VPLSocket_Poll(nullptr, 1, 0), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSocket_Poll(&entry, -1, 0), VPL_ERR_INVALID);
}

// ---------------------------------------------------------------------------------------
// Whole-buffer write

std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) {
        // The second term breaks the 256-byte period that i * 7 alone would have. Byte 256 is 1792
        // + 1, which is 1 and not 0 like byte 0, so a lost or repeated block shows up in the
        // comparison.
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return data;
}

// Reads until `expected` bytes came or the peer closes, a little at a time, pausing
// between reads when `slow`.
std::vector<uint8_t> readAll(VPLSocket__t fd, size_t expected, bool slow) {
    std::vector<uint8_t> got;
    uint8_t buf[1024];
    // A limit for the whole loop, tested between reads; a single poll can still add up to ten
    // seconds to it.
    const VPLTime_t giveUp = VPLTime_GetMonotonicTime() + 30 * kSec;
    while (got.size() < expected && VPLTime_GetMonotonicTime() < giveUp) {
        VPLSocket_poll_t entry{fd, VPLSOCKET_POLL_RDNORM, 0};
        if (VPLSocket_Poll(&entry, 1, 10 * kSec) != 1) {
            break;
        }
        const int n = VPLSocket_Recv(fd, buf, sizeof(buf));
        // Both the end of the stream and an error stop the loop. The caller notices through the
        // short result.
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
        if (slow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return got;
}

TEST(VplSocketWrite, HundredKilobytesToASlowReader) {
    struct Case {
        VPLTime_t timeout;
        bool slowReader;
    };
    // One case has a finite limit and a reader that pauses, so the writer has to wait for room;
    // the other runs without any limit.
    for (const Case& c : {Case{30 * kSec, true}, Case{VPLTIME_INVALID, false}}) {
        Pair p = connectedPair();
        // Small buffers on both sides: far less than the 100 kB fits in at once.
        setBuffer(p.client.get(), VPLSOCKET_SO_SNDBUF, 16384);
        setBuffer(p.server.get(), VPLSOCKET_SO_RCVBUF, 16384);
        const std::vector<uint8_t> data = pattern(100000);
        std::vector<uint8_t> got;
        // The read has to run beside the write, which does not return until all the data has gone
        // out, far more than the buffers take.
        std::thread reader([&] { got = readAll(p.server.get(), data.size(), c.slowReader); });
        const int written = VPLSocket_Write(p.client.get(), data.data(), data.size(), c.timeout);
        // Joined before got is read and before the sockets are closed, since the thread uses both.
        reader.join();
        EXPECT_EQ(written, 100000);
        EXPECT_EQ(got, data);
    }
}

TEST(VplSocketWrite, ZeroTimeoutWritesOneSendAndTimesOut) {
    Pair p = connectedPair();
    setBuffer(p.client.get(), VPLSOCKET_SO_SNDBUF, 4096);
    setBuffer(p.server.get(), VPLSOCKET_SO_RCVBUF, 4096);
    // 4 MiB cannot fit into the small buffers while nobody reads, so the write is bound to stay
    // incomplete.
    const std::vector<uint8_t> data = pattern(4 << 20);
    // An incomplete write gives the time-out code and not a byte count, so the caller does not
    // learn how much was sent.
    EXPECT_EQ(VPLSocket_Write(p.client.get(), data.data(), data.size(), 0), VPL_ERR_TIMEOUT);
    // Some bytes went out with the one send.
    VPLSocket_poll_t entry{p.server.get(), VPLSOCKET_POLL_RDNORM, 0};
    ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
    uint8_t buf[512];
    const int n = VPLSocket_Recv(p.server.get(), buf, sizeof(buf));
    // Must stop the test on failure, because n is then used as a length.
    ASSERT_GT(n, 0);
    EXPECT_EQ(0, std::memcmp(buf, data.data(), static_cast<size_t>(n)));
}

TEST(VplSocketWrite, StalledReaderTimesOut) {
    Pair p = connectedPair();
    setBuffer(p.client.get(), VPLSOCKET_SO_SNDBUF, 4096);
    setBuffer(p.server.get(), VPLSOCKET_SO_RCVBUF, 4096);
    const std::vector<uint8_t> data = pattern(4 << 20);
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    EXPECT_EQ(VPLSocket_Write(p.client.get(), data.data(), data.size(), 200 * kMsec), VPL_ERR_TIMEOUT);
    // The write must use up its full 200 ms before giving up; an early return would cut off a
    // reader that is merely slow.
    EXPECT_GE(VPLTime_GetMonotonicTime() - start, 200 * kMsec);
}

TEST(VplSocketWrite, ClosedPeerGivesAnErrorNotASignal) {
    const bool tracing = trace_capture::start();
    Pair p = connectedPair();
    // Closed through release(), so the pair's destructor does not close the same handle a second
    // time.
    VPLSocket_Close(p.server.release());
    const std::vector<uint8_t> data = pattern(64 * 1024);
    int rc = 0;
    // The first write may still go out before the reset arrives.
    for (int i = 0; i < 100 && rc >= 0; ++i) {
        // If the send raised SIGPIPE, the default action would end the whole test process here.
        // The loop stops at the first error.
        rc = VPLSocket_Write(p.client.get(), data.data(), data.size(), 5 * kSec);
    }
    // Which of the two codes comes depends on whether the send meets the reset itself or a
    // connection already marked broken.
    EXPECT_TRUE(rc == VPL_ERR_PIPE || rc == VPL_ERR_CONNRESET) << rc;
    if (!tracing) {
        GTEST_SKIP() << "trace already started with another callback";
    }
    const auto lines = trace_capture::matching("VPLSocket_Send failed: " + std::to_string(rc));
    // The loop ends with the first failure, so exactly one warning is expected.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VPLTRACE_LEVEL_WARN);
    EXPECT_EQ(lines[0].subgroup, VPLTRACE_SUBGRP_SOCKET);
}

TEST(VplSocketWrite, Arguments) {
    Pair p = connectedPair();
    EXPECT_EQ(VPLSocket_Write(p.client.get(), nullptr, 1, kSec), VPL_ERR_INVALID);
    // With a length of 0 there is nothing to read from the buffer, so a null pointer is accepted
    // and 0 bytes are reported.
    EXPECT_EQ(VPLSocket_Write(p.client.get(), nullptr, 0, kSec), 0);
}

// ---------------------------------------------------------------------------------------
// Closing

TEST(VplSocketClose, ReportsUnreadBytes) {
    const bool tracing = trace_capture::start();
    Pair p = connectedPair();
    ASSERT_EQ(VPLSocket_Send(p.client.get(), "0123456789", 10), 10);
    VPLSocket_poll_t entry{p.server.get(), VPLSOCKET_POLL_RDNORM, 0};
    // Waits until the bytes have arrived; closing earlier could find fewer than 10 unread.
    ASSERT_EQ(VPLSocket_Poll(&entry, 1, 10 * kSec), 1);
    // Taken out of the pair so that its destructor does not close it again, and so that the number
    // is at hand for the trace text.
    const VPLSocket__t fd = p.server.release();
    EXPECT_EQ(VPLSocket_Close(fd), VPL_OK);
    if (!tracing) {
        GTEST_SKIP() << "trace already started with another callback";
    }
    const std::string text =
        "Closing socket " + std::to_string(fd) + " with 0 bytes pending send and 10 bytes pending receive.";
    EXPECT_EQ(trace_capture::matching(text).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Name lookup

struct FakeAnswers {
    // Stands in for a getaddrinfo result, with all memory owned by the two vectors, so it must not
    // go to freeaddrinfo. The entries point into both vectors; resizing one, or copying the object
    // and dropping the first, would leave those pointers dangling.
    std::vector<sockaddr_in> addrs;
    std::vector<addrinfo> infos;
    explicit FakeAnswers(const std::vector<const char*>& dotted) : addrs(dotted.size()), infos(dotted.size()) {
        for (size_t i = 0; i < dotted.size(); ++i) {
            addrs[i] = sockaddr_in{};
            addrs[i].sin_family = AF_INET;
            addrs[i].sin_addr.s_addr = addrOf(dotted[i]);
            infos[i] = addrinfo{};
            infos[i].ai_family = AF_INET;
            infos[i].ai_addrlen = sizeof(sockaddr_in);
            infos[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
            // Links each entry to the next and ends the list with null, the way getaddrinfo lays
            // out its answers.
            infos[i].ai_next = i + 1 < dotted.size() ? &infos[i + 1] : nullptr;
        }
    }
    const addrinfo* head() const { return infos.empty() ? nullptr : &infos[0]; }
};

// The picker takes a plain function for its random draw, so the fixed number has to be passed
// through a global.
int g_draw = 0;
int fixedDraw() { return g_draw; }

TEST(VplSocketResolve, PicksAmongNonLoopbackAnswers) {
    struct Case {
        std::vector<const char*> answers;
        int draw;
        const char* picked;
    };
    const Case cases[] = {
        {{"127.0.0.1", "10.0.0.1", "10.0.0.2"}, 0, "10.0.0.1"},
        {{"127.0.0.1", "10.0.0.1", "10.0.0.2"}, 1, "10.0.0.2"},
        {{"127.0.0.1", "10.0.0.1", "10.0.0.2"}, 2, "10.0.0.1"},
        {{"127.0.0.1", "10.0.0.1", "10.0.0.2"}, 7, "10.0.0.2"},
        {{"10.0.0.1", "127.0.0.1"}, 5, "10.0.0.1"},
        {{"127.0.0.1"}, 3, "127.0.0.1"},
        {{"127.0.0.1", "127.0.0.1"}, 0, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        FakeAnswers answers(c.answers);
        g_draw = c.draw;
        EXPECT_EQ(vpl_socket::pickResolvedAddress(answers.head(), &fixedDraw), addrOf(c.picked)) << c.picked;
    }
    EXPECT_EQ(vpl_socket::pickResolvedAddress(nullptr, &fixedDraw), VPLNET_ADDR_INVALID);
    // Answers that are not IPv4 are passed over.
    FakeAnswers mixed({"10.0.0.9"});
    // Just the family is changed; the address behind it is still IPv4, so the entry can be
    // rejected by ai_family alone.
    mixed.infos[0].ai_family = AF_INET6;
    EXPECT_EQ(vpl_socket::pickResolvedAddress(mixed.head(), &fixedDraw), VPLNET_ADDR_INVALID);
}

TEST(VplSocketResolve, HostMapAnswersBeforeTheSystem) {
    // Entries are name:address pairs separated by commas, with a space allowed after the comma.
    // The .test domain is reserved, so answers for these names come from the map and not from the
    // system.
    ASSERT_EQ(VPLNet_SetHostMap("pxd-c1.example.test:127.0.0.1, Ans-C1.Example.Test:10.9.8.7"), VPL_OK);
    EXPECT_EQ(VPLNet_ResolveAddress("pxd-c1.example.test"), kLoopback);
    // Names match without regard to case, on the map's side as well as in the query.
    EXPECT_EQ(VPLNet_ResolveAddress("ans-c1.example.TEST"), addrOf("10.9.8.7"));
    EXPECT_EQ(VPLNet_ResolveAddress("localhost"), kLoopback);  // not in the map: the system answers
    // No separator, no name, an address out of range, and an IPv6 address. A refused map must
    // leave the earlier one fully in force, which the lookup after each one confirms.
    for (const char* bad : {"no-address", ":127.0.0.1", "host:999.1.1.1", "host:[::1]"}) {
        EXPECT_EQ(VPLNet_SetHostMap(bad), VPL_ERR_INVALID) << bad;
        EXPECT_EQ(VPLNet_ResolveAddress("pxd-c1.example.test"), kLoopback) << "unchanged after " << bad;
    }
    ASSERT_EQ(VPLNet_SetHostMap(""), VPL_OK);
    EXPECT_EQ(VPLNet_ResolveAddress("pxd-c1.example.test"), VPLNET_ADDR_INVALID);
}

TEST(VplSocketResolve, SystemLookups) {
    EXPECT_EQ(VPLNet_ResolveAddress(nullptr), VPLNET_ADDR_INVALID);
    // A dotted address is its own answer and needs no name server.
    EXPECT_EQ(VPLNet_ResolveAddress("10.1.2.3"), addrOf("10.1.2.3"));
    EXPECT_EQ(VPLNet_ResolveAddress("127.0.0.1"), kLoopback);
    EXPECT_EQ(VPLNet_ResolveAddress("localhost"), kLoopback);
}

}  // namespace
