// The storage-service interface: login sessions and their keys, storage-service
// messages, secure tunnels to other devices (direct, through the storage proxy, or
// through it followed by a peer-to-peer attempt), HTTP range reads, and the socket
// roster and service pass that an owner thread drives (vssi_wrap.h).
//
// The interface runs no thread of its own and keeps every connection on non-blocking
// sockets. Results of asynchronous operations arrive as callback(context, result) on the
// owner's thread inside VSSI_HandleSockets, with interface locks held: callbacks only
// store the result and wake a waiter, and never call back into the interface.
//
// Thread safety: every call may come from any thread; the roster, deadline and service
// pass calls only from the owner thread. One process-wide state behind a global lock.
#ifndef ZQE_VSSI_H
#define ZQE_VSSI_H

#include <cstddef>
#include <cstdint>

#include "vpl_socket.h"
#include "vpl_time.h"
#include "vssi_error.h"

struct VSSI_Session;
struct VSSI_SecureTunnel;

typedef void (*VSSI_Callback)(void* context, int result);
typedef void (*VSSI_NotifyFn)();

// Starts the interface for this device. 0 (also when already started); VSSI_ERR_NOT_INIT
// when its lock cannot be made. `notify` is called, from any thread and with locks held,
// whenever the socket roster changes; it must not block or call the interface.
int VSSI_Init(uint64_t deviceId, VSSI_NotifyFn notify);
// Fails every pending operation, closes every socket and frees every record.
void VSSI_Cleanup();

// Registers a login session with its 20-byte secret and derives its keys; a handle
// already registered returns the same session with one more registration. Null when not
// initialized or out of memory. The session stays owned by the interface.
VSSI_Session* VSSI_RegisterSession(uint64_t handle, const uint8_t secret[20]);
// Drops one registration; the last frees the session. 0, VSSI_ERR_NOT_INIT,
// VSSI_ERR_NO_SESSION (not a registered session), VSSI_ERR_BUSY (proxy attempts run).
int VSSI_EndSession(VSSI_Session* session);

// Roster of the sockets to poll: collector(socket, wantRecv, wantSend, ctx) per socket.
typedef void (*VSSI_SocketCollector)(VPLSocket__t socket, bool wantRecv, bool wantSend, void* ctx);
void VSSI_ForEachSocket(VSSI_SocketCollector collector, void* ctx);
// One service pass; the tests answer non-zero when the socket is ready.
typedef int (*VSSI_ReadyTest)(VPLSocket__t socket, void* pollCtx);
void VSSI_HandleSockets(VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* pollCtx);
// Microseconds until the next deadline (0: now); VPLTIME_INVALID when there is none.
VPLTime_t VSSI_HandleSocketsTimeout();

// Secure tunnel routes.
enum {
    VSSI_ROUTE_DIRECT = 1,       // direct connection, then AUTHENTICATE
    VSSI_ROUTE_PROXY = 2,        // through the storage proxy
    VSSI_ROUTE_PROXY_P2P = 3,    // through the proxy, then a peer-to-peer attempt
    VSSI_ROUTE_DIRECT_INTERNAL = 4,  // direct on the local network
};

// Opens a secure tunnel to `deviceId` at host:port by `route`. The result always arrives
// through callback(context, result) exactly once: 0 with the tunnel stored in *out, else
// VSSI_ERR_NOT_INIT, _NO_MEM, _PARAM (unknown route), _COMM, the status of a refused
// AUTHENTICATE or a proxy error. `out` is cleared at the start.
void VSSI_SecureTunnelConnect(VSSI_Session* session, const char* host, uint16_t port, int route, uint64_t deviceId,
                              VSSI_SecureTunnel** out, void* context, VSSI_Callback callback);
// Queues up to `length` bytes as one data message (a message carries at most
// VSSI_TUNNEL_MAX_DATA bytes). The bytes queued; VSSI_ERR_PARAM (no data), _COMM (closed),
// _AGAIN (1 MiB or more queued, or resetting), _NO_MEM.
int VSSI_SecureTunnelSend(VSSI_SecureTunnel* tunnel, const char* data, size_t length);
// callback(0) once a send would be accepted, callback(VSSI_ERR_COMM) when closed.
void VSSI_SecureTunnelWaitToSend(VSSI_SecureTunnel* tunnel, void* context, VSSI_Callback callback);
// Bytes copied (at least 1); VSSI_ERR_PARAM, _AGAIN (nothing buffered), _COMM (nothing
// buffered and closed).
int VSSI_SecureTunnelReceive(VSSI_SecureTunnel* tunnel, char* buffer, size_t size);
// callback(0) when data is buffered; _ABORTED after a reset, _COMM when closed.
void VSSI_SecureTunnelWaitToReceive(VSSI_SecureTunnel* tunnel, void* context, VSSI_Callback callback);
// Drops buffered and queued data and resets the stream with the peer: callback(0) when
// the peer answered, VSSI_ERR_COMM when the tunnel closed.
void VSSI_SecureTunnelReset(VSSI_SecureTunnel* tunnel, void* context, VSSI_Callback callback);
// Closes the tunnel and fails its waiters; the record is freed by the next service pass.
// The handle must not be used afterwards.
void VSSI_SecureTunnelDisconnect(VSSI_SecureTunnel* tunnel);

// The largest data part of one tunnel message (its 4-byte length plus the data fit the
// body limit when padded).
constexpr size_t VSSI_TUNNEL_MAX_DATA = 1024 * 1024 - 16;

// For tests and diagnostics: the security triple a tunnel uses for its data messages,
// the socket it runs on, and the peer-to-peer result of its connect (1 when a
// peer-to-peer socket replaced the proxied one).
struct VSSI_TunnelInfo {
    uint8_t signMode = 0, signType = 0, encType = 0;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    int p2pResult = 0;
};
int VSSI_SecureTunnelGetInfo(VSSI_SecureTunnel* tunnel, VSSI_TunnelInfo* info);

// HTTP range reads from a storage server over plain HTTP/1.1 keep-alive sockets.
struct VSSI_HttpConnection;
// A connection to server host:port whose sockets time out after `idleTimeout` without
// activity. Null when not initialized or out of memory. Owned by the interface until
// VSSI_HttpConnectionDestroy.
VSSI_HttpConnection* VSSI_HttpConnectionCreate(const char* host, uint16_t port, VPLTime_t idleTimeout);
void VSSI_HttpConnectionDestroy(VSSI_HttpConnection* connection);
// Reads `*length` bytes at `offset` of `path` into `buffer`; callback(context, result) with
// *length the bytes received (never raised). 0, VSSI_ERR_RANGE (416), VSSI_ERR_HTTP,
// VSSI_ERR_COMM, VSSI_ERR_TIMEOUT, VSSI_ERR_NO_MEM.
void VSSI_HttpRangeRead(VSSI_HttpConnection* connection, const char* path, uint64_t offset, char* buffer,
                        size_t* length, void* context, VSSI_Callback callback);

#endif
