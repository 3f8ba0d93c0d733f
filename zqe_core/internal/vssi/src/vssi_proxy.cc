// Proxy connects through the storage proxy server, and the peer-to-peer attempt that may
// replace the proxied connection with a direct one.
#include <cinttypes>
#include <cstring>

#include "log.h"
#include "vpl_error.h"
#include "vssi_internal.h"

using namespace vssi_proto;

namespace {

// VPLTime_t values here count microseconds, so 30 * kSecond is 30000000. Timeouts are compared
// against the monotonic clock in the same unit.
constexpr VPLTime_t kSecond = 1000000;
constexpr VPLTime_t kConnectTimeout = 30 * kSecond;
// Runs from the moment the request has been sent, not from the start of the connect.
constexpr VPLTime_t kReplyTimeout = 285 * kSecond;
// Covers the whole race between the outgoing punch connection and the listener, counted from the
// proxy's reply.
constexpr VPLTime_t kP2pTimeout = 5 * kSecond;
// Replaces the remaining kP2pTimeout once a direct connection exists: SendAuthP2p restarts the
// clock, and the peer then has 3 seconds to answer.
constexpr VPLTime_t kP2pAuthTimeout = 3 * kSecond;

// kFlagP2pPhase marks the point of no return: the caller already has a working proxied socket, so
// whatever happens later counts as success. kFlagPunchPending, kFlagListening and kFlagAuthSent
// say which sockets of that phase are polled.
enum : unsigned {
    kFlagP2pWanted = 0x01,
    kFlagP2pPhase = 0x02,
    kFlagPunchPending = 0x04,
    kFlagListening = 0x08,
    kFlagAuthSent = 0x10,
};

}  // namespace

// State of one connect attempt. VSSI_OpenProxiedConnection allocates it and links it into the
// global list; HandleProxyDone or VSSI_FreeAllProxies unlinks and deletes it. Sockets still stored
// here at the end are closed, so a socket handed to someone else must first be replaced by
// VPLSOCKET_INVALID.
struct VSSI_ProxyConnect {
    VSSI_Session* session = nullptr;
    VSSI_Callback callback = nullptr;
    void* context = nullptr;
    // Belongs to the caller and must stay valid until the callback: the result is written here,
    // and the peer-to-peer phase reads the proxied socket back from it.
    VPLSocket__t* socketRecord = nullptr;
    // May be null. Receives 0 when the proxied socket is handed over and 1 when a direct socket
    // replaces it.
    int* p2pResult = nullptr;
    // Holds the connection to the proxy until it is handed over. After a successful swap it holds
    // the replaced proxied socket, so that the common cleanup closes it.
    VPLSocket__t proxySocket = VPLSOCKET_INVALID;
    VPLSocket__t listenSocket = VPLSOCKET_INVALID;
    VPLSocket__t punchSocket = VPLSOCKET_INVALID;
    VPLSocket__t p2pSocket = VPLSOCKET_INVALID;
    unsigned flags = 0;
    uint8_t connectionType = 0;
    uint64_t deviceId = 0;
    // Network byte order, unlike peerPort below, which is kept in host order and converted with
    // htons for the connect.
    VPLNet_addr_t peerAddr = 0;
    uint16_t peerPort = 0;
    // An attempt expires when phaseStart + phaseTimeout lies before the current time. Setting
    // phaseTimeout to 0 therefore ends it on a following service pass.
    VPLTime_t phaseStart = 0;
    VPLTime_t phaseTimeout = kConnectTimeout;
    // Shared by the proxy's response and the peer's authentication reply, so it and headerChecked
    // are reset between the two.
    VSSI_RecvBuffer rbuf;
    bool headerChecked = false;
    bool inCaller = false;  // the caller's thread still connects or sends the request
};

namespace {

// Expects the port in host order; socket addresses need ntohs first, peerPort does not.
std::string AddrText(VPLNet_addr_t addr, uint16_t port) {
    char text[32] = "?";
    VPLNet_AddrToString(&addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// Ends an attempt and frees p, so every caller has to return or move on without touching p again.
// The record leaves the list and its sockets are closed before the callback runs, because the
// callback may start another proxied connect straight away.
void HandleProxyDone(VSSI_ProxyConnect* p, int result) {
    VSSI_GetState().proxies.remove(p);
    if (p->session != nullptr) --p->session->connectionsInProgress;
    VSSI_CloseSocket(p->proxySocket);
    VSSI_CloseSocket(p->listenSocket);
    VSSI_CloseSocket(p->punchSocket);
    VSSI_CloseSocket(p->p2pSocket);
    // The proxied socket was already stored in *socketRecord when this flag was set. A failed or
    // timed-out direct attempt just means the caller keeps that socket.
    if (p->flags & kFlagP2pPhase) result = 0;
    LOG_INFO("Done with proxy connect attempt to device %" PRIu64 ", result:%d.", p->deviceId, result);
    if (p->callback != nullptr) p->callback(p->context, result);
    delete p;
    VSSI_Notify();
}

// Creates a TCP socket bound to the given local address, or returns VPLSOCKET_INVALID with nothing
// left open. Once a step sets rc, the following steps are skipped and the socket is closed at the
// end.
VPLSocket__t MakeP2pSocket(VPLSocket_addr_t local) {
    VPLSocket__t s = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
    if (s == VPLSOCKET_INVALID) return s;
    int on = 1;
    // Address and port reuse are both needed because the listener, the punch socket and the
    // proxied connection share one local port; without them the bind would be refused.
    int rc = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &on, sizeof on);
    if (rc != 0) LOG_ERROR("Failed (%d) to set SO_REUSEADDR for socket.", rc);
    if (rc == 0 && (rc = VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEPORT, &on, sizeof on)) != 0) {
        LOG_ERROR("Failed (%d) to set VPLSOCKET_SO_REUSEPORT for socket.", rc);
    }
    if (rc == 0) rc = VPLSocket_SetSockOpt(s, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &on, sizeof on);
    if (rc == 0 && (rc = VPLSocket_Bind(s, &local)) != 0) {
        LOG_WARN("Failed (%d) to bind p2p socket to %s.", rc, AddrText(local.addr, ntohs(local.port)).c_str());
    }
    if (rc != 0) {
        VPLSocket_Close(s);
        return VPLSOCKET_INVALID;
    }
    return s;
}

// Starts the authentication step on p2pSocket, which must already be connected. Failures are not
// returned: they set phaseTimeout to 0, and VSSI_ServiceProxies ends the attempt later. The record
// thus stays valid for the callers, which still hold p.
void SendAuthP2p(VSSI_ProxyConnect* p, VPLTime_t now) {
    LOG_INFO("Success opening P2P connection after proxy to device %" PRIu64 ".", p->deviceId);
    // Assigning the whole set drops kFlagPunchPending and kFlagListening, so from here on
    // p2pSocket alone is polled.
    p->flags = kFlagP2pWanted | kFlagP2pPhase | kFlagAuthSent;
    p->rbuf.Reset();
    p->headerChecked = false;
    uint8_t body[8];
    VSSI_Put64(body, p->deviceId);
    std::unique_ptr<VSSI_Message> m =
        VSSI_ComposeMessage(p->session, kVssiDefaultTriple, VSSI_PrepareMessage(kAuthenticate, 0, body, sizeof body));
    // Set before the failure checks, so that a timeout of 0 counts from this pass and expires as
    // soon as the clock has moved on.
    p->phaseStart = now;
    if (m == nullptr) {
        LOG_ERROR("Failed to allocate space for auth message on P2P connection to %" PRIu64 ".", p->deviceId);
        p->phaseTimeout = 0;
        return;
    }
    // Anything but the full length is a failure, since the peer cannot use a partial message.
    const int rc = VSSI_Sendall(p->p2pSocket, m->block.data(), m->length);
    if (rc != static_cast<int>(m->length)) {
        LOG_ERROR("Failed to send auth message on P2P connection to %" PRIu64 ": %d.", p->deviceId, rc);
        p->phaseTimeout = 0;
        return;
    }
    LOG_INFO("Sent auth message on P2P connection to %" PRIu64, p->deviceId);
    p->phaseTimeout = kP2pAuthTimeout;
    VSSI_Notify();
}

// Starts the peer-to-peer phase from the local port of the proxied socket. Returns false
// when the attempt is to end now.
bool ProxyToP2p(VSSI_ProxyConnect* p, VPLTime_t now) {
    // Read through socketRecord because ReceiveProxyResponse has already cleared proxySocket.
    const VPLSocket__t proxied = *p->socketRecord;
    VPLSocket_addr_t local{VPL_PF_INET, VPLSocket_GetAddr(proxied), VPLSocket_GetPort(proxied)};
    LOG_INFO("Attempt to open P2P connection to %" PRIu64 " from %s to %s", p->deviceId,
             AddrText(local.addr, ntohs(local.port)).c_str(), AddrText(p->peerAddr, p->peerPort).c_str());
    // Both sockets use the proxied connection's local port, the one that was announced in the
    // proxy request, so the peer's attempt and ours meet on the same pair of ports. One socket
    // connects outward while the other waits for the peer.
    p->listenSocket = MakeP2pSocket(local);
    p->punchSocket = MakeP2pSocket(local);
    // A socket that was created stays in the record; the caller's HandleProxyDone closes it.
    if (p->listenSocket == VPLSOCKET_INVALID || p->punchSocket == VPLSOCKET_INVALID) return false;
    VPLSocket_addr_t peer{VPL_PF_INET, p->peerAddr, htons(p->peerPort)};
    const int rc = VPLSocket_ConnectNowait(p->punchSocket, &peer, sizeof peer);
    if (rc == 0) {
        // The connect finished at once. The socket moves to p2pSocket and its old field is
        // cleared, so the cleanup cannot close the same descriptor twice.
        p->p2pSocket = p->punchSocket;
        p->punchSocket = VPLSOCKET_INVALID;
        LOG_INFO("Punch socket connected to server at %s on socket %i.", AddrText(p->peerAddr, p->peerPort).c_str(),
                 p->p2pSocket);
        SendAuthP2p(p, now);
        return true;
    }
    LOG_INFO("Expected failure (%d) to connect to server %s on socket %i.", rc,
             AddrText(p->peerAddr, p->peerPort).c_str(), p->punchSocket);
    // These two codes mean the connect is still under way, and its outcome shows up as
    // writability. With any other error the flag stays clear and the attempt relies on the
    // listener.
    if (rc == VPL_ERR_BUSY || rc == VPL_ERR_AGAIN) p->flags |= kFlagPunchPending;
    const int lrc = VPLSocket_Listen(p->listenSocket, 1);
    if (lrc != 0) {
        LOG_ERROR("Failed to listen on p2p socket: %d.", lrc);
        return false;
    }
    p->flags |= kFlagListening;
    VSSI_Notify();
    return true;
}

// Reads the proxy's answer piece by piece, checks it, hands the socket to the caller and, if
// wanted, starts the direct attempt. It may free p, so the caller must not use p afterwards.
void ReceiveProxyResponse(VSSI_ProxyConnect* p, VPLTime_t now) {
    const int n = VSSI_RecvMessagePart(p->proxySocket, p->rbuf);
    // Nothing to read yet is not an error; the attempt stays queued until its deadline.
    if (n == VPL_ERR_AGAIN || n == VPL_ERR_INTR) return;
    if (n == 0 || n < 0) {
        if (n == 0) LOG_ERROR("Got socket closed for connection %i.", p->proxySocket);
        else LOG_ERROR("Got socket error %d for connection %i.", n, p->proxySocket);
        HandleProxyDone(p, VSSI_ERR_COMM);
        return;
    }
    uint8_t* msg = p->rbuf.data.data();
    // The header is checked as soon as it is complete, before waiting for a body whose length it
    // announces. headerChecked prevents a second check when further parts arrive.
    if (p->rbuf.HaveHeader() && !p->headerChecked) {
        if (msg[kOffCommand] == kErrorReply) {
            // The status is a signed 16-bit field: 0xFFFF must come out as -1 and not as 65535,
            // hence the cast before widening to int.
            HandleProxyDone(p, static_cast<int16_t>(VSSI_Get16(msg + kOffStatus)));
            return;
        }
        const int rc = VSSI_VerifyHeader(msg, p->session, VSSI_Triple{2, 1, 0});
        if (rc != 0) {
            LOG_ERROR("Bad header signature on proxy response on socket %i.", p->proxySocket);
            HandleProxyDone(p, rc);
            return;
        }
        p->headerChecked = true;
    }
    if (!p->rbuf.Complete()) return;
    const int rc = VSSI_VerifyData(msg, p->rbuf.received, p->session, kVssiDefaultTriple);
    if (rc != 0) {
        LOG_ERROR("Bad body signature on proxy response on socket %i.", p->proxySocket);
        HandleProxyDone(p, rc);
        return;
    }
    const uint32_t bodyLength = VSSI_Get32(msg + kOffBodyLength);
    uint16_t port = 0;
    // The peer's address takes 4 bytes and its port 2. With a shorter body the port stays 0, which
    // is handled below as a device that cannot do peer-to-peer.
    if (bodyLength >= 6) {
        memcpy(&p->peerAddr, msg + kHeaderSize, 4);  // network order on the wire and in memory
        port = VSSI_Get16(msg + kHeaderSize + 4);
    }
    if (p->flags & kFlagP2pWanted) {
        if (port != 0) {
            p->peerPort = port;
            LOG_INFO("P2P after proxy to device %" PRIu64 " being attempted to %s.", p->deviceId,
                     AddrText(p->peerAddr, port).c_str());
        } else {
            LOG_INFO("P2P after proxy not attempted. Device %" PRIu64 " not P2P aware.", p->deviceId);
            p->flags &= ~kFlagP2pWanted;
        }
    }
    *p->socketRecord = p->proxySocket;
    // The caller owns the socket now. Leaving it here would make HandleProxyDone close the
    // connection just delivered.
    p->proxySocket = VPLSOCKET_INVALID;
    if (p->p2pResult != nullptr) *p->p2pResult = 0;
    if (!(p->flags & kFlagP2pWanted)) {
        HandleProxyDone(p, 0);
        return;
    }
    // The direct attempt gets its own 5 seconds, however long the proxy took to answer, and an
    // empty buffer for the peer's reply.
    p->phaseStart = now;
    p->phaseTimeout = kP2pTimeout;
    p->flags |= kFlagP2pPhase;
    p->rbuf.Reset();
    p->headerChecked = false;
    // False means no direct attempt could be started. That still ends with 0, because the proxied
    // connection works.
    if (!ProxyToP2p(p, now)) HandleProxyDone(p, 0);
}

// The AUTHENTICATE reply on the peer-to-peer socket: a good one swaps the sockets.
void ReceiveP2pAuthReply(VSSI_ProxyConnect* p) {
    // Every ending in this function reports 0: the caller keeps the proxied socket unless the
    // reply turns out good. Like ReceiveProxyResponse, it may free p.
    const int n = VSSI_RecvMessagePart(p->p2pSocket, p->rbuf);
    if (n == VPL_ERR_AGAIN || n == VPL_ERR_INTR) return;
    if (n <= 0) {
        if (n == 0) LOG_WARN("Got socket closed for p2p connection %i.", p->p2pSocket);
        else LOG_WARN("Got socket error %d for connection %i.", n, p->p2pSocket);
        HandleProxyDone(p, 0);
        return;
    }
    uint8_t* msg = p->rbuf.data.data();
    if (p->rbuf.HaveHeader() && !p->headerChecked) {
        if (VSSI_VerifyHeader(msg, p->session, VSSI_Triple{2, 1, 0}) != 0) {
            LOG_WARN("Bad header signature on proxy response on socket %i.", p->p2pSocket);
            HandleProxyDone(p, 0);
            return;
        }
        p->headerChecked = true;
    }
    // The reply's body, if any, is read off the socket too, so the tunnel's first message
    // on it starts at a message boundary.
    if (!p->rbuf.Complete()) return;
    // On success the old proxied socket moves into proxySocket, where the cleanup closes it, and
    // the direct one takes its place in *socketRecord. Another command or a non-zero status leaves
    // the proxied connection in use.
    if (msg[kOffCommand] == kAuthenticateReply && VSSI_Get16(msg + kOffStatus) == 0) {
        p->proxySocket = *p->socketRecord;
        *p->socketRecord = p->p2pSocket;
        p->p2pSocket = VPLSOCKET_INVALID;
        if (p->p2pResult != nullptr) *p->p2pResult = 1;
    }
    HandleProxyDone(p, 0);
}

}  // namespace

// Connects to the proxy in the calling thread and leaves the wait for the answer to
// VSSI_ServiceProxies. The callback can run before this function returns, when a parameter, the
// connect or the request fails. The session must not be null, and socketRecord and p2pResult must
// outlive the callback.
void VSSI_OpenProxiedConnection(VSSI_Session* session, const char* host, uint16_t port, uint64_t deviceId,
                                uint8_t connectionType, bool p2p, VPLSocket__t* socketRecord, int* p2pResult,
                                void* context, VSSI_Callback callback) {
    VSSI_State& st = VSSI_GetState();
    // Done before any check, so that each failure path leaves an invalid socket for the caller to
    // see.
    if (socketRecord != nullptr) *socketRecord = VPLSOCKET_INVALID;
    VSSI_ProxyConnect* p = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(st.lock);
        if (!st.initialized) {
            if (callback) callback(context, VSSI_ERR_NOT_INIT);
            return;
        }
        if (host == nullptr || host[0] == '\0' || socketRecord == nullptr) {
            if (callback) callback(context, VSSI_ERR_PARAM);
            return;
        }
        p = new (std::nothrow) VSSI_ProxyConnect;
        if (p == nullptr) {
            LOG_ERROR("Failed to allocate connect-proxy context");
            if (callback) callback(context, VSSI_ERR_NO_MEM);
            return;
        }
        LOG_INFO("Requesting proxy connection to device %" PRIu64 " of type %d.", deviceId, connectionType);
        p->session = session;
        p->callback = callback;
        p->context = context;
        p->socketRecord = socketRecord;
        p->p2pResult = p2pResult;
        p->flags = p2p ? unsigned{kFlagP2pWanted} : 0u;
        p->connectionType = connectionType;
        p->deviceId = deviceId;
        // Set before the record becomes visible in the list. While it is set, servicing, socket
        // collection, deadlines and VSSI_FreeAllProxies skip the record, which lets this thread
        // work on it with the lock released.
        p->inCaller = true;
        // Balanced by the decrement in HandleProxyDone or VSSI_FreeAllProxies.
        ++session->connectionsInProgress;
        LOG_INFO("Session %" PRIu64 " opening proxy connection.", session->handle);
        p->phaseStart = VPLTime_GetMonotonicTime();
        p->phaseTimeout = kConnectTimeout;
        st.proxies.push_front(p);
    }
    // The connect and the request run in the caller's thread, without the global lock,
    // so the network thread keeps serving other connections meanwhile.
    VPLSocket__t s = VPLSOCKET_INVALID;
    int result = 0;
    if (connect_server(s, host, port, p2p) < 0) {
        LOG_ERROR("Failed to open connection for proxy to %" PRIu64 ".", deviceId);
        result = VSSI_ERR_COMM;
    } else {
        // The local port is sent in host order for a direct attempt, and as 0 when none is wanted.
        const uint16_t localPort = p2p ? ntohs(VPLSocket_GetPort(s)) : 0;
        if (VSSI_SendProxyRequest(session, deviceId, connectionType, localPort, s) != 0) {
            LOG_ERROR("Failed to send proxy request message for proxy to %" PRIu64 ".", deviceId);
            result = VSSI_ERR_COMM;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    // The socket, the cleared inCaller and the new deadline are published under one lock, so the
    // network thread cannot see a half-updated record.
    p->proxySocket = s;
    p->inCaller = false;
    if (result != 0) {
        HandleProxyDone(p, result);
        return;
    }
    p->phaseStart = VPLTime_GetMonotonicTime();
    p->phaseTimeout = kReplyTimeout;
    VSSI_Notify();
}

// Advances every attempt by at most one step per pass. It walks a copy of the list because the
// handlers remove and delete records while the loop runs.
void VSSI_ServiceProxies(VPLTime_t now, VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* ctx) {
    std::vector<VSSI_ProxyConnect*> list(VSSI_GetState().proxies.begin(), VSSI_GetState().proxies.end());
    for (VSSI_ProxyConnect* p : list) {
        if (p->inCaller) continue;
        if (!(p->flags & kFlagP2pPhase)) {
            // Readiness is tested before the deadline, so an answer that arrives just as time runs
            // out is still used.
            if (p->proxySocket != VPLSOCKET_INVALID && recvReady(p->proxySocket, ctx)) {
                ReceiveProxyResponse(p, now);
                continue;
            }
            // The comparison is strict: with a start of 100 and a timeout of 50, the attempt is
            // alive at 150 and expires at 151.
            if (p->phaseStart + p->phaseTimeout < now) {
                LOG_ERROR("Timing out proxy connection %i to device %" PRIu64 " due to timeout. %" PRIu64
                          "us since last activity.",
                          p->proxySocket, p->deviceId, now - p->phaseStart);
                HandleProxyDone(p, VSSI_ERR_TIMEOUT);
            }
            continue;
        }
        // In this phase the deadline comes first: once it has passed, the sockets are no longer
        // looked at and the attempt ends at the bottom of the loop.
        if (p->phaseStart + p->phaseTimeout >= now) {
            if ((p->flags & kFlagPunchPending) && p->punchSocket != VPLSOCKET_INVALID && sendReady(p->punchSocket, ctx)) {
                int error = 0;
                // A non-blocking connect becomes writable on success and on failure alike;
                // SO_ERROR tells which of the two happened.
                const int rc = VPLSocket_GetSockOpt(p->punchSocket, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &error,
                                                    sizeof error);
                if (rc != 0) LOG_WARN("Get SO_ERROR for punch_sockfd failed:%d.", rc);
                if (rc == 0 && error == 0) {
                    p->p2pSocket = p->punchSocket;
                    p->punchSocket = VPLSOCKET_INVALID;
                    // The outgoing connection won the race, so the listener is closed and a second
                    // connection from the peer is not taken.
                    VSSI_CloseSocket(p->listenSocket);
                    SendAuthP2p(p, now);
                } else {
                    LOG_INFO("Punch socket connected ends with error %d.", rc != 0 ? rc : error);
                    // A failed punch does not end the attempt: the listener may still receive the
                    // peer's connection until the deadline.
                    p->flags &= ~kFlagPunchPending;
                    VSSI_CloseSocket(p->punchSocket);
                    VSSI_Notify();
                }
            } else if ((p->flags & kFlagListening) && p->listenSocket != VPLSOCKET_INVALID &&
                       recvReady(p->listenSocket, ctx)) {
                VPLSocket_addr_t from{};
                VPLSocket__t accepted = VPLSOCKET_INVALID;
                const int rc = VPLSocket_Accept(p->listenSocket, &from, sizeof from, &accepted);
                if (rc != 0) {
                    // The listener stays open after a failed accept, so a later connection can
                    // still succeed within the time left.
                    LOG_WARN("Client connection accept error. socket:%i, error:%d", p->listenSocket, rc);
                } else {
                    LOG_INFO("Got connection from %s (Expected from %s) on socket %i.",
                             AddrText(from.addr, ntohs(from.port)).c_str(), AddrText(p->peerAddr, p->peerPort).c_str(),
                             accepted);
                    // The incoming connection won, so the pending outgoing one and the listener
                    // are dropped before authentication starts.
                    VSSI_CloseSocket(p->punchSocket);
                    VSSI_CloseSocket(p->listenSocket);
                    p->p2pSocket = accepted;
                    SendAuthP2p(p, now);
                }
            } else if ((p->flags & kFlagAuthSent) && p->p2pSocket != VPLSOCKET_INVALID &&
                       recvReady(p->p2pSocket, ctx)) {
                ReceiveP2pAuthReply(p);
            }
            continue;
        }
        // Time is up or SendAuthP2p forced the end; the caller goes on with the proxied
        // connection.
        HandleProxyDone(p, 0);
    }
}

// Reports the sockets to wait on; the two booleans ask for readability and writability. The
// conditions must match those in VSSI_ServiceProxies, or a socket would wake the loop without
// being handled, or be waited for by nobody.
void VSSI_CollectProxySockets(VSSI_SocketCollector collector, void* ctx) {
    for (VSSI_ProxyConnect* p : VSSI_GetState().proxies) {
        if (p->inCaller) continue;
        if (!(p->flags & kFlagP2pPhase)) {
            if (p->proxySocket != VPLSOCKET_INVALID) collector(p->proxySocket, true, false, ctx);
            continue;
        }
        if ((p->flags & kFlagPunchPending) && p->punchSocket != VPLSOCKET_INVALID) {
            // Waits for writability, which is how the end of a connect is signalled.
            collector(p->punchSocket, false, true, ctx);
        }
        if ((p->flags & kFlagListening) && p->listenSocket != VPLSOCKET_INVALID) {
            collector(p->listenSocket, true, false, ctx);
        }
        if ((p->flags & kFlagAuthSent) && p->p2pSocket != VPLSOCKET_INVALID) collector(p->p2pSocket, true, false, ctx);
    }
}

void VSSI_ProxyDeadline(VPLTime_t now, VPLTime_t& next) {
    for (VSSI_ProxyConnect* p : VSSI_GetState().proxies) {
        if (p->inCaller) continue;
        // The extra microsecond matches the strict comparison in VSSI_ServiceProxies: waking
        // exactly at the deadline would find nothing expired yet.
        VSSI_LowerDeadline(next, now, p->phaseStart + p->phaseTimeout + 1);
    }
}

void VSSI_FreeAllProxies() {
    auto& list = VSSI_GetState().proxies;
    for (auto it = list.begin(); it != list.end();) {
        VSSI_ProxyConnect* p = *it;
        // The connecting thread still uses this record without the lock. It stays in the list, and
        // that thread finishes it after taking the lock again.
        if (p->inCaller) {
            ++it;
            continue;
        }
        // Unlinked before the callback, so the callback cannot find a record that is about to be
        // deleted.
        it = list.erase(it);
        VSSI_CloseSocket(p->proxySocket);
        VSSI_CloseSocket(p->listenSocket);
        VSSI_CloseSocket(p->punchSocket);
        VSSI_CloseSocket(p->p2pSocket);
        if (p->session != nullptr) --p->session->connectionsInProgress;
        // Every attempt ends through its callback exactly once, so its owner never waits
        // on a record that is gone.
        if (p->callback != nullptr) p->callback(p->context, VSSI_ERR_COMM);
        delete p;
    }
}
