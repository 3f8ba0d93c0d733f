// The interface's process-wide state, login sessions, socket roster, service pass,
// deadline and the socket routines its parts share.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "log.h"
#include "vpl_error.h"
#include "vssi_internal.h"

// Holds the one process-wide state and the entry points that work on it, then the blocking socket
// helpers shared by the other parts. The state is built on the first call to the accessor, and the
// entry points from start to deadline query take its recursive lock before they test the
// initialized flag. An owner thread cycles through them: collect the sockets, poll for no longer
// than the reported deadline, then run a service pass. That work is handed on to four parts:
// servers, HTTP, proxies and tunnels. A newly connected socket triggers the notification, which
// tells the owner to collect again.
VSSI_State& VSSI_GetState() {
    static VSSI_State state;
    return state;
}

// The pointer is loaded once into a local, so a cleanup that clears it between the test and the
// call cannot cause a call through null.
void VSSI_Notify() {
    VSSI_NotifyFn fn = VSSI_GetState().notify.load();
    if (fn != nullptr) fn();
}

// Compares pointers without dereferencing them, so a handle whose session was already freed can be
// tested. The list must not change meanwhile, so call it with the state lock held, as
// VSSI_EndSession does.
bool VSSI_SessionRegistered(VSSI_Session* session) {
    auto& s = VSSI_GetState().sessions;
    return std::find(s.begin(), s.end(), session) != s.end();
}

int VSSI_Init(uint64_t deviceId, VSSI_NotifyFn notify) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    // A second start keeps the first device id and notify function; the new arguments are ignored.
    if (st.initialized) {
        LOG_WARN("VSSI already initialized. Not doing it twice.");
        return 0;
    }
    st.deviceId = deviceId;
    st.notify = notify;
    st.initialized = true;
    return 0;
}

void VSSI_Cleanup() {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        LOG_WARN("Failed to cleanup non-initialized VSSI.");
        return;
    }
    LOG_INFO("Cleaning up VSSI...");
    // Sessions go whatever their registration count. Server state tied to a session is ended while
    // the session object still exists, hence before the delete.
    for (VSSI_Session* session : st.sessions) {
        VSSI_EndSessionServerState(session);
        delete session;
    }
    st.sessions.clear();
    VSSI_FreeAllServers();
    VSSI_FreeAllHttp();
    VSSI_FreeAllProxies();
    VSSI_DestroyAllTunnels();
    st.initialized = false;
    // Cleared last, so roster changes during the teardown above can still be notified.
    st.notify = nullptr;
    LOG_INFO("Cleaning up VSSI...Done.");
}

VSSI_Session* VSSI_RegisterSession(uint64_t handle, const uint8_t secret[20]) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        LOG_ERROR("VSSI is not initialized. Call VSSI_Init() first.");
        return nullptr;
    }
    // The handle alone identifies a session. For a known handle the secret passed in is not looked
    // at, and the keys derived at the first registration stay in use.
    for (VSSI_Session* session : st.sessions) {
        if (session->handle == handle) {
            ++session->registrations;
            LOG_WARN("VSSI session for login handle %" PRIu64
                     " now registered %d times. Check usage of VSSI sessions. VSSI sessions only need to be "
                     "registered once.",
                     handle, session->registrations);
            return session;
        }
    }
    auto* session = new (std::nothrow) VSSI_Session;
    if (session == nullptr) return nullptr;
    session->handle = handle;
    memcpy(session->secret, secret, sizeof session->secret);
    // Needs the handle and secret stored above, and the device id from VSSI_Init, since the keys
    // depend on these three.
    VSSI_DeriveKeys(session, st.deviceId);
    session->registrations = 1;
    st.sessions.push_front(session);
    return session;
}

int VSSI_EndSession(VSSI_Session* session) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        LOG_ERROR("VSSI is not initialized. Call VSSI_Init() first.");
        return VSSI_ERR_NOT_INIT;
    }
    if (!VSSI_SessionRegistered(session)) return VSSI_ERR_NO_SESSION;
    if (session->connectionsInProgress > 0) {
        LOG_WARN("Session %" PRIu64 " has %d connections in progress. Can't end.", session->handle,
                 session->connectionsInProgress);
        return VSSI_ERR_BUSY;
    }
    // Registrations are counted: after two registrations of one handle, the first call here leaves
    // 1 and keeps the session, and the second reaches 0 and frees it. Both return 0.
    if (--session->registrations <= 0) {
        LOG_INFO("Session %" PRIu64 " ending.", session->handle);
        VSSI_EndSessionServerState(session);
        st.sessions.remove(session);
        delete session;
    }
    return 0;
}

void VSSI_ForEachSocket(VSSI_SocketCollector collector, void* ctx) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        LOG_ERROR("Failed to process events on non-initialized VSSI.");
        return;
    }
    VSSI_CollectServerSockets(collector, ctx);
    VSSI_CollectHttpSockets(collector, ctx);
    VSSI_CollectProxySockets(collector, ctx);
    VSSI_CollectTunnelSockets(collector, ctx);
}

void VSSI_HandleSockets(VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* pollCtx) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        LOG_ERROR("Failed to process events on non-initialized VSSI.");
        return;
    }
    // One time stamp serves the whole pass, so the four parts judge their timeouts against the
    // same moment.
    const VPLTime_t now = VPLTime_GetMonotonicTime();
    VSSI_ServiceServers(now, recvReady, sendReady, pollCtx);
    VSSI_ServiceHttp(now, recvReady, pollCtx);
    VSSI_ServiceProxies(now, recvReady, sendReady, pollCtx);
    VSSI_ServiceTunnels(now, recvReady, sendReady, pollCtx);
}

VPLTime_t VSSI_HandleSocketsTimeout() {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        LOG_ERROR("Failed to get timeout on non-initialized VSSI.");
        return VPLTIME_INVALID;
    }
    const VPLTime_t now = VPLTime_GetMonotonicTime();
    // Starts as "no deadline" and is passed through the four parts in turn; if none of them sets
    // it, the caller gets VPLTIME_INVALID.
    VPLTime_t next = VPLTIME_INVALID;
    VSSI_ServerDeadline(now, next);
    VSSI_HttpDeadline(now, next);
    VSSI_ProxyDeadline(now, next);
    VSSI_TunnelDeadline(now, next);
    return next;
}

// ---------------------------------------------------------------------------------------
// Socket routines

namespace {

void AddrText(VPLNet_addr_t addr, char* buf, size_t size) {
    if (VPLNet_AddrToString(&addr, buf, size) == nullptr) snprintf(buf, size, "?");
}

}  // namespace

// Resetting the caller's variable makes a second close harmless and lets reconnect_server open a
// new socket in its place.
void VSSI_CloseSocket(VPLSocket__t& socket) {
    if (socket == VPLSOCKET_INVALID) return;
    VPLSocket_Close(socket);
    socket = VPLSOCKET_INVALID;
}

// Returns 0 when the socket is already open, 1 when a new one was connected and -1 on failure. The
// new socket stays in a local until the connect succeeds, so a failure leaves the caller's
// variable invalid. bindAddr matters only together with reuse.
int reconnect_server(VPLSocket__t& socket, VPLNet_addr_t addr, uint16_t port, bool reuse,
                     const VPLSocket_addr_t* bindAddr, int privateTimeoutSec, int otherTimeoutSec) {
    if (socket != VPLSOCKET_INVALID) return 0;
    char text[32];
    AddrText(addr, text, sizeof text);
    VPLSocket__t s = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
    if (s == VPLSOCKET_INVALID) {
        LOG_ERROR("Failed to open socket to server %s:%d.", text, port);
        return -1;
    }
    LOG_DEBUG("Created socket %i to connect to server %s:%d.", s, text, port);
    if (reuse) {
        int on = 1;
        // Must come before the bind to have an effect on it. A failure here ends the attempt,
        // unlike the TCP options below, which are merely logged.
        int rc = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &on, sizeof on);
        if (rc != 0) {
            LOG_ERROR("Failed to set SO_REUSEADDR on socket %i: %d.", s, rc);
            VPLSocket_Close(s);
            return -1;
        }
        // The peer-to-peer attempt binds two more sockets to this one's local port. A
        // port the kernel picks at connect time may be shared with other connections (to
        // other destinations, or closed ones still waiting) that refuse such binds; a
        // port taken by bind belongs to this socket alone.
        const VPLSocket_addr_t anyPort{VPL_PF_INET, VPLNET_ADDR_ANY, 0};
        if ((rc = VPLSocket_Bind(s, bindAddr != nullptr ? bindAddr : &anyPort)) != 0) {
            LOG_ERROR("Failed to bind socket. socket:%i, error:%d", s, rc);
            VPLSocket_Close(s);
            return -1;
        }
    }
    int on = 1;
    int rc = VPLSocket_SetSockOpt(s, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &on, sizeof on);
    if (rc != 0) LOG_WARN("Failed to set TCP_NODELAY on socket %i: %d.", s, rc);
    rc = VPLSocket_SetKeepAlive(s, 1, 30, 10);
    if (rc != 0) LOG_DEBUG("Failed to set TCP_KEEPALIVE on socket %i: %d.", s, rc);
    const VPLTime_t second = 1000000;
    // A negative timeout selects the default, 1 second here and 5 seconds below; zero is passed on
    // as zero. The 4 and 5 from connect_server become 4000000 and 5000000 microseconds.
    const VPLTime_t local = privateTimeoutSec < 0 ? second : VPLTime_t(privateTimeoutSec) * second;
    const VPLTime_t other = otherTimeoutSec < 0 ? 5 * second : VPLTime_t(otherTimeoutSec) * second;
    VPLSocket_addr_t to{VPL_PF_INET, addr, htons(port)};
    rc = VPLSocket_ConnectWithTimeouts(s, &to, local, other);
    if (rc != 0) {
        LOG_ERROR("Failed (%d) to connect to server %s:%d on socket %i.", rc, text, port, s);
        VPLSocket_Close(s);
        return -1;
    }
    LOG_INFO("Opened socket %i to server %s:%d.", s, text, port);
    socket = s;
    // Comes after the caller's variable is set, so a roster collected in response can include the
    // new socket.
    VSSI_Notify();
    return 1;
}

int connect_server(VPLSocket__t& socket, const char* host, uint16_t port, bool reuse) {
    VPLNet_addr_t last = VPLNET_ADDR_INVALID;
    bool triedAny = false;
    // Resolves the name afresh on each of three rounds and skips an address equal to the previous
    // result. With answers A, A, B, the second round is skipped and B is tried in the third; with
    // A, B, A, address A is tried twice.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const VPLNet_addr_t addr = VPLNet_ResolveAddress(host);
        if (addr == VPLNET_ADDR_INVALID || (triedAny && addr == last)) {
            last = addr;
            triedAny = true;
            continue;
        }
        last = addr;
        triedAny = true;
        char text[32];
        AddrText(addr, text, sizeof text);
        LOG_INFO("Connecting to server %s via address %s:%u.", host, text, port);
        const int rc = reconnect_server(socket, addr, port, reuse, nullptr, 4, 5);
        if (rc != -1) return rc;
    }
    return -1;
}

// Returns the full length on success, a negative code on error, or 0 when a send reports 0. On
// failure part of the data may already be on the stream and the result does not tell how much.
int VSSI_Sendall(VPLSocket__t socket, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        const int n = VPLSocket_Send(socket, p + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return 0;
        if (n != VPL_ERR_AGAIN) {
            LOG_ERROR("Encountered error %d on attempt to send.", n);
            return n;
        }
        // A full send buffer blocks the caller here for up to 5 seconds per wait, not in total. If
        // 60 of 100 bytes go out first, the loop waits for room, resumes at offset 60 and finally
        // returns 100.
        VPLSocket_poll_t entry{socket, VPLSOCKET_POLL_OUT, 0};
        const int rc = VPLSocket_Poll(&entry, 1, 5 * 1000000);
        if (rc < 0) {
            LOG_ERROR("Encountered error %d waiting for socket ready to send.", rc);
            return rc;
        }
        if (rc == 0 || (entry.revents & VPLSOCKET_POLL_OUT) == 0) {
            LOG_ERROR("Encountered unexpected event %x waiting for socket ready to send.", entry.revents);
            return VPL_ERR_FAIL;
        }
    }
    return static_cast<int>(length);
}
