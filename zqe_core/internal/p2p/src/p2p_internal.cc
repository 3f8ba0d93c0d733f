// The attempt thread: one outgoing connect and one listener on the relay connection's
// local port, one wait for whichever succeeds first.
#include "p2p_internal.h"

#include <atomic>
#include <memory>

#include "vpl_error.h"

namespace {

constexpr int kBacklog = 1;
// Error and hang-up events also lead to an accept, whose result then decides.
constexpr uint16_t kPassiveEvents = VPLSOCKET_POLL_RDNORM | VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP |
                                    VPLSOCKET_POLL_INVALID;

// Atomic because attempt threads read it while another thread may set it.
std::atomic<VPLTime_t> g_poll_timeout{kP2pPollTimeout};

int SetOption(VPLSocket__t socket, int level, int option) {
    const int one = 1;
    return VPLSocket_SetSockOpt(socket, level, option, &one, sizeof(one));
}

// A failure is only logged, since the option affects delay and not whether the connection works.
void SetNoDelay(VPLSocket__t socket) {
    const int rc = SetOption(socket, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY);
    if (rc != VPL_OK) P2P_WARN("VPLSocket_SetSockOpt set TCP_NODELAY failed with %d.", rc);
}

void CloseSocket(VPLSocket__t socket) {
    if (socket != VPLSOCKET_INVALID) VPLSocket_Close(socket);
}

// Runs the attempt on sockets it makes; the winner (or VPLSOCKET_INVALID) in *winner.
// Returns 0 with a winner, else the failure.
int Attempt(const p2p_args_t& args, VPLSocket__t* active, VPLSocket__t* passive, VPLSocket__t* winner) {
    // Each socket is stored through its pointer as soon as it is made, so the early returns below
    // leave the closing to p2p_connect_internal.
    int rc = p2p_create_bind_tcp_reuseaddr_socket(args.local, active);
    if (rc != VPL_OK) return rc;
    rc = p2p_create_bind_tcp_reuseaddr_socket(args.local, passive);
    if (rc != VPL_OK) return rc;
    // Listening starts before the outgoing connect, so a peer's connect that arrives during ours
    // already finds a listener.
    rc = VPLSocket_Listen(*passive, kBacklog);
    if (rc != VPL_OK) {
        P2P_ERR("VPLSocket_Listen failed with %d.", rc);
        return rc;
    }
    rc = VPLSocket_ConnectNowait(*active, &args.remote, sizeof(args.remote));
    if (rc == VPL_OK) {
        P2P_INFO("Active socket connected.");
        *winner = *active;
        return VPL_OK;
    }
    // Busy and again mean that the connect is under way and the wait below will settle it; other
    // codes end the attempt at once.
    if (rc != VPL_ERR_BUSY && rc != VPL_ERR_AGAIN) {
        P2P_ERR("VPLSocket_ConnectNowait failed with %d.", rc);
        return rc;
    }

    VPLSocket_poll_t entries[2];
    entries[0] = {*passive, VPLSOCKET_POLL_RDNORM, 0};
    entries[1] = {*active, VPLSOCKET_POLL_OUT, 0};
    const int ready = VPLSocket_Poll(entries, 2, p2p_poll_timeout());
    // A failed wait (negative) is reported as a timeout, just like one in which nothing happened
    // (0).
    if (ready <= 0) return VPL_ERR_TIMEOUT;

    // The listener is looked at first, so when both sockets are ready the accepted connection
    // wins. A failed accept is not final: the outgoing connect is still judged below.
    if ((entries[0].revents & kPassiveEvents) != 0) {
        VPLSocket__t accepted = VPLSOCKET_INVALID;
        if (VPLSocket_Accept(*passive, nullptr, 0, &accepted) == VPL_OK) {
            P2P_INFO("Passive socket connected.");
            // The outgoing socket got this option when it was made; an accepted one is new and
            // needs it here.
            SetNoDelay(accepted);
            *winner = accepted;
            return VPL_OK;
        }
    }
    // The active socket is judged only when the wait reported it: an attempt still in
    // progress has no pending error either and must not pass for connected.
    if (entries[1].revents != 0) {
        // A connect that failed also ends the wait, so being reported is no proof of success. The
        // pending error tells the two apart.
        int pending = 0;
        rc = VPLSocket_GetSockOpt(*active, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &pending, sizeof(pending));
        if (rc != VPL_OK) {
            P2P_ERR("VPLSocket_GetSockOpt failed with %d.", rc);
            return rc;
        }
        if (pending == 0) {
            P2P_INFO("Active socket connected.");
            *winner = *active;
            return VPL_OK;
        }
        P2P_ERR("Active socket failed.");
        return pending;
    }
    // Reached when only the listener had an event and the accept then failed.
    return VPL_ERR_TIMEOUT;
}

}  // namespace

VPLTime_t p2p_poll_timeout() { return g_poll_timeout.load(); }

void p2p_setPollTimeoutForTest(VPLTime_t timeout) {
    g_poll_timeout = timeout == VPLTIME_INVALID ? kP2pPollTimeout : timeout;
}

int p2p_create_bind_tcp_reuseaddr_socket(const VPLSocket_addr_t& local, VPLSocket__t* out) {
    *out = VPLSOCKET_INVALID;
    VPLSocket__t s = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
    if (s == VPLSOCKET_INVALID) {
        P2P_ERR("Failed to create socket.");
        return VPL_ERR_SOCKET;
    }
    // Both options have to be set before the bind, because the relay connection already holds this
    // address and port.
    int rc = SetOption(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR);
    if (rc == VPL_OK) rc = SetOption(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEPORT);
    if (rc != VPL_OK) {
        P2P_ERR("VPLSocket_SetSockOpt failed with %d.", rc);
        VPLSocket_Close(s);
        return rc;
    }
    rc = VPLSocket_Bind(s, &local);
    if (rc != VPL_OK) {
        P2P_ERR("VPLSocket_Bind failed with %d.", rc);
        VPLSocket_Close(s);
        return rc;
    }
    SetNoDelay(s);
    *out = s;
    return VPL_OK;
}

void* p2p_connect_internal(void* arg) {
    std::unique_ptr<p2p_args_t> args(static_cast<p2p_args_t*>(arg));
    if (!args) {
        P2P_ERR("Args is NULL.");
        return nullptr;
    }
    VPLSocket__t active = VPLSOCKET_INVALID;
    VPLSocket__t passive = VPLSOCKET_INVALID;
    VPLSocket__t winner = VPLSOCKET_INVALID;
    int result = args->validation;
    // A failure found by p2p_connect skips the attempt, so no socket is made and the stored code
    // goes straight to the callback.
    if (result == VPL_OK) result = Attempt(*args, &active, &passive, &winner);
    if (winner == VPLSOCKET_INVALID) {
        // Keeps a result of 0 from being reported without a socket.
        if (result == VPL_OK) result = VPL_ERR_FAIL;
        P2P_ERR("P2P failed with %d.", result);
    } else {
        P2P_INFO("P2P succeed.");
        result = VPL_OK;
    }
    // When an accepted socket wins it is neither of these two, so both are closed. Without a
    // winner, whichever of them was made is closed.
    if (active != winner) CloseSocket(active);
    if (passive != winner) CloseSocket(passive);
    // Copied out because the record is freed before the call. The callback runs last, when the
    // winner is the only socket of the attempt still open.
    const p2p_callback_t callback = args->callback;
    const uint32_t context = args->context;
    args.reset();
    callback(result, winner, context);
    return nullptr;
}
