// The peer-to-peer connect over loopback: a "relay connection" of each device to a
// listener standing in for the relay server, and the direct connection between their
// local ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "p2p.h"
#include "vpl_error.h"

using namespace std::chrono_literals;

namespace {

// VPLTime_t counts microseconds, so 200 * kMs is a fifth of a second.
constexpr VPLTime_t kMs = 1000;

struct Outcome {
    // Starts at 1, which is neither success nor one of the negative error codes, so an outcome
    // that was not filled in cannot pass for a real one.
    int result = 1;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    uint32_t context = 0;
};

// Guards g_outcomes, which attempt threads fill through OnDone while the test thread searches it.
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<Outcome> g_outcomes;

void OnDone(int result, VPLSocket__t socket, uint32_t context) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_outcomes.push_back({result, socket, context});
    g_cond.notify_all();
}

// Finds the outcome by its context and returns a copy, or nothing when the time runs out. The list
// is searched before any waiting, so a callback that ran before this call is found as well.
// Entries stay in the list, so each attempt within a test needs a context of its own.
std::optional<Outcome> WaitOutcome(uint32_t context, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(g_mutex);
    std::optional<Outcome> found;
    g_cond.wait_for(lock, timeout, [&] {
        for (const auto& o : g_outcomes) {
            if (o.context == context) {
                found = o;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The port is taken in network byte order: literals go through htons, and results of
// VPLSocket_GetPort are passed on as they are. Port 0 lets the system choose one at the bind.
VPLSocket_addr_t Loopback(VPLNet_port_t port) { return {VPL_PF_INET, htonl(INADDR_LOOPBACK), port}; }

int SetReuse(VPLSocket__t s, bool port_too) {
    const int one = 1;
    int rc = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &one, sizeof(one));
    if (rc == VPL_OK && port_too) rc = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEPORT, &one, sizeof(one));
    return rc;
}

// A listener standing in for the relay server, and the relay connections to it.
class P2p : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // Outcomes of an earlier test would otherwise answer for a context that is used again.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_outcomes.clear();
        }
        relay_ = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
        const VPLSocket_addr_t any = Loopback(0);
        ASSERT_EQ(VPLSocket_Bind(relay_, &any), VPL_OK);
        ASSERT_EQ(VPLSocket_Listen(relay_, 8), VPL_OK);
    }
    void TearDown() override {
        // The wait length is global to the process, so a test that shortened it must not leave it
        // so for the next one.
        p2p_setPollTimeoutForTest(VPLTIME_INVALID);
        for (VPLSocket__t s : sockets_) VPLSocket_Close(s);
        VPLSocket_Close(relay_);
    }

    // Hands the socket to TearDown for closing and returns it, so a call can wrap the creation. A
    // socket that a test closes itself must not be kept, or it would be closed twice.
    VPLSocket__t Keep(VPLSocket__t s) {
        sockets_.push_back(s);
        return s;
    }

    // A socket bound to a port of its own. Left to connect, the system may give an
    // outgoing socket a local port that another connection already uses, which the
    // attempt's sockets could then not share.
    VPLSocket__t OwnPort() {
        // Not kept here, because some callers close the socket themselves; the others pass it to
        // Keep.
        VPLSocket__t s = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
        const VPLSocket_addr_t any = Loopback(0);
        EXPECT_EQ(VPLSocket_Bind(s, &any), VPL_OK);
        return s;
    }

    // A connected relay socket, with address and port reuse when asked.
    VPLSocket__t RelayConnection(bool reuse) {
        VPLSocket__t s = Keep(OwnPort());
        // Reuse is switched on only after the bind, so the port was chosen while this socket could
        // not share one. It is still early enough for the attempt's sockets, which bind later.
        if (reuse) {
            EXPECT_EQ(SetReuse(s, true), VPL_OK);
        }
        const VPLSocket_addr_t server = Loopback(VPLSocket_GetPort(relay_));
        // One thread can play both ends: the connection waits in the listener's queue until the
        // accept below takes it.
        EXPECT_EQ(VPLSocket_Connect(s, &server, sizeof(server)), VPL_OK);
        VPLSocket__t accepted = VPLSOCKET_INVALID;
        EXPECT_EQ(VPLSocket_Accept(relay_, nullptr, 0, &accepted), VPL_OK);
        // The relay's end stays open until TearDown, so that ExpectUntouched can still send to it.
        Keep(accepted);
        return s;
    }

    // A listener on the local port of a relay socket, as a peer that is reachable.
    VPLSocket__t ListenOn(VPLSocket__t relaySocket, int backlog) {
        VPLSocket__t s = Keep(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0));
        // Has to come before the bind, since the relay socket already occupies the port.
        EXPECT_EQ(SetReuse(s, true), VPL_OK);
        const VPLSocket_addr_t local = Loopback(VPLSocket_GetPort(relaySocket));
        EXPECT_EQ(VPLSocket_Bind(s, &local), VPL_OK);
        EXPECT_EQ(VPLSocket_Listen(s, backlog), VPL_OK);
        return s;
    }

    // A relay socket whose port answers nobody's connect: a listener there whose queue
    // is already full, so that incoming connects wait unanswered.
    VPLSocket__t Unanswering() {
        VPLSocket__t relaySocket = RelayConnection(true);
        // With a backlog of 0 a single waiting connection fills the queue, and nothing here
        // accepts it.
        VPLSocket__t full = ListenOn(relaySocket, 0);
        VPLSocket__t filler = Keep(OwnPort());
        const VPLSocket_addr_t target = Loopback(VPLSocket_GetPort(full));
        VPLSocket_ConnectNowait(filler, &target, sizeof(target));
        VPLSocket_poll_t entry{filler, VPLSOCKET_POLL_OUT, 0};
        // Waits until the filler is connected and really holds the place; otherwise the connect
        // under test could take it and succeed.
        EXPECT_EQ(VPLSocket_Poll(&entry, 1, 2000 * kMs), 1);
        return relaySocket;
    }

    static void ExpectConnected(VPLSocket__t a, VPLSocket__t b) {
        const char ping[] = "ping";
        ASSERT_EQ(VPLSocket_Send(a, ping, 4), 4);
        char buf[4] = {};
        // The receiving socket may be non-blocking, so the test waits for the data before it
        // reads.
        VPLSocket_poll_t entry{b, VPLSOCKET_POLL_RDNORM, 0};
        ASSERT_EQ(VPLSocket_Poll(&entry, 1, 2000 * kMs), 1);
        ASSERT_EQ(VPLSocket_Recv(b, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
    }

    // The relay socket still works: its peer at the relay side is open.
    static void ExpectUntouched(VPLSocket__t s) {
        // Starts at -1 so that a call which leaves the value unwritten fails the comparison with
        // 0.
        int pending = -1;
        EXPECT_EQ(VPLSocket_GetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &pending, sizeof(pending)), VPL_OK);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(VPLSocket_Send(s, "x", 1), 1);
    }

    VPLSocket__t relay_ = VPLSOCKET_INVALID;
    std::vector<VPLSocket__t> sockets_;
};

// The peer only listens and makes no connect of its own, so the outgoing connect has to be what
// succeeds.
TEST_F(P2p, ConnectingToAReachablePeerGivesAConnectedPair) {
    VPLSocket__t mine = RelayConnection(true);
    VPLSocket__t theirs = RelayConnection(true);
    VPLSocket__t theirListener = ListenOn(theirs, 1);
    const VPLSocket_addr_t remote = Loopback(VPLSocket_GetPort(theirs));
    ASSERT_EQ(p2p_connect(mine, &remote, sizeof(remote), 1, &OnDone), VPL_OK);
    auto outcome = WaitOutcome(1);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->result, VPL_OK);
    ASSERT_NE(outcome->socket, VPLSOCKET_INVALID);
    Keep(outcome->socket);
    EXPECT_EQ(VPLSocket_GetPort(outcome->socket), VPLSocket_GetPort(mine)) << "from the relay connection's port";

    // The system completes the connection before anyone accepts it, so the attempt can succeed
    // first and the peer's end can be fetched from the queue now.
    VPLSocket__t accepted = VPLSOCKET_INVALID;
    ASSERT_EQ(VPLSocket_Accept(theirListener, nullptr, 0, &accepted), VPL_OK);
    Keep(accepted);
    ExpectConnected(outcome->socket, accepted);
    ExpectConnected(accepted, outcome->socket);
    ExpectUntouched(mine);
}

TEST_F(P2p, ThePeersConnectArrivingFirstIsAccepted) {
    VPLSocket__t mine = RelayConnection(true);
    // The peer's port leaves the attempt's own connect pending, so only the attempt's listener can
    // give the socket.
    VPLSocket__t theirs = Unanswering();
    const VPLSocket_addr_t remote = Loopback(VPLSocket_GetPort(theirs));
    ASSERT_EQ(p2p_connect(mine, &remote, sizeof(remote), 2, &OnDone), VPL_OK);

    // The peer connects to this device's relay port until the attempt's listener is up.
    const VPLSocket_addr_t target = Loopback(VPLSocket_GetPort(mine));
    VPLSocket__t peer = VPLSOCKET_INVALID;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Until the attempt listens, these connects fail: the relay socket holds the port but does not
    // listen. Each round takes a new socket instead of retrying on the failed one. The 5 s limit
    // stops the loop if no listener appears.
    while (std::chrono::steady_clock::now() < deadline) {
        VPLSocket__t s = OwnPort();
        if (VPLSocket_Connect(s, &target, sizeof(target)) == VPL_OK) {
            peer = Keep(s);
            break;
        }
        VPLSocket_Close(s);
        std::this_thread::yield();
    }
    ASSERT_NE(peer, VPLSOCKET_INVALID);
    auto outcome = WaitOutcome(2);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->result, VPL_OK);
    Keep(outcome->socket);
    ExpectConnected(peer, outcome->socket);
    ExpectConnected(outcome->socket, peer);
    ExpectUntouched(mine);
}

TEST_F(P2p, FailuresComeThroughTheCallbackAndLeaveTheSocketAlone) {
    // Used by the two cases that fail the checks before any connect, so nothing is sent to this
    // port.
    const VPLSocket_addr_t nowhere = Loopback(htons(9));
    // A port where nobody listens answers with a reset.
    VPLSocket__t closedPort = OwnPort();
    // The port has to be read while the socket is still open; closing it then leaves the port
    // without a listener.
    const VPLSocket_addr_t refusing = Loopback(VPLSocket_GetPort(closedPort));
    VPLSocket_Close(closedPort);
    // Reuse is set so that this socket passes the first check and fails for its missing local port
    // instead.
    VPLSocket__t unbound = Keep(VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1));
    ASSERT_EQ(SetReuse(unbound, true), VPL_OK);
    // Set before the first attempt starts. The case that waits in vain then takes about 0.2 s
    // instead of 60 s.
    p2p_setPollTimeoutForTest(200 * kMs);

    struct Case {
        const char* name;
        VPLSocket__t socket;
        VPLSocket_addr_t remote;
        int expected;
        // Whether the socket has a relay end to send to afterwards; the unbound one has none, so
        // ExpectUntouched is skipped for it.
        bool connected;
    };
    const Case cases[] = {
        {"no address reuse", RelayConnection(false), nowhere, VPL_ERR_INVALID, true},
        {"not connected", unbound, nowhere, VPL_ERR_INVALID, false},
        {"nothing within the wait", RelayConnection(true), Loopback(VPLSocket_GetPort(Unanswering())),
         VPL_ERR_TIMEOUT, true},
        {"a refused connect", RelayConnection(true), refusing, VPL_ERR_CONNREFUSED, true},
    };
    uint32_t context = 10;
    for (const Case& c : cases) {
        // The cases run with contexts 11 to 14, so the outcome of one cannot be taken for that of
        // another.
        ++context;
        // The start succeeds even for the sockets that fail the checks; their error arrives only
        // in the outcome.
        ASSERT_EQ(p2p_connect(c.socket, &c.remote, sizeof(c.remote), context, &OnDone), VPL_OK) << c.name;
        auto outcome = WaitOutcome(context);
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->result, c.expected) << c.name;
        EXPECT_EQ(outcome->socket, VPLSOCKET_INVALID) << c.name;
        if (c.connected) ExpectUntouched(c.socket);
    }
}

TEST_F(P2p, ANullCallbackIsRefusedAtOnce) {
    const VPLSocket_addr_t remote = Loopback(htons(9));
    // The callback is tested before the socket is looked at, so the listener serves here although
    // it is no relay connection. No thread starts, and there is no outcome to wait for.
    EXPECT_EQ(p2p_connect(relay_, &remote, sizeof(remote), 7, nullptr), VPL_ERR_INVALID);
}

}  // namespace
