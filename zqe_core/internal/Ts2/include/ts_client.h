// The tunnel stack's entry points: open byte-stream tunnels to a named service on
// another of the user's devices, read, write and close them.
//
// The functions in namespace Ts2 are the segment-and-window stack's own (one pool per
// process, the tunnel id as the handle). The tunnel front, which chooses a stack per
// tunnel, calls them through its operation table; the ext tunnel service calls them
// directly. Every call with an error text empties it first and sets it on failure.
#ifndef ZQE_TS_CLIENT_H
#define ZQE_TS_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vpl_time.h"

namespace Ts2 {
class LocalInfo;
}

// The tunnel front's listening-port query (defined with the front, ts_shim.h): with the
// segment-and-window stack disabled, 0 with *port 0; otherwise that stack's answer, which
// is TS_ERR_INVALID with *port left as the caller set it (the daemon never listens).
int TS_GetListenPort(uint16_t* port);

// A tunnel handle: for the segment-and-window stack its tunnel id.
typedef uintptr_t TSIOHandle_t;

// What a tunnel is opened to: the peer daemon and the name of its service. The time-out
// is carried for the tunnel front's other stack; this stack uses its configured one.
struct TsOpenParms_t {
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    uint32_t instance_id = 0;
    std::string service_name;
    VPLTime_t timeout = 0;
};

namespace Ts2 {

// Starts the stack for this daemon's user, device and instance; `localInfo` is kept (not
// owned) until TS_Shutdown. 0; TS_ERR_WRONG_STATE ("TS already initialized");
// TS_ERR_NO_MEM; the pool's start error ("TS Pool Start failed").
int TS_Init(uint64_t userId, uint64_t deviceId, uint32_t instanceId, LocalInfo* localInfo, std::string& errorMsg);
// Force-closes every tunnel and stops the stack; nothing when not initialised. Calls
// still inside the stack finish against the old pool, which goes with the last of them.
void TS_Shutdown();
// Opens a tunnel and blocks until the peer accepted it. 0 with *handle; on failure the
// handle is untouched: TS_ERR_WRONG_STATE ("TS not initialized"), TS_ERR_NOT_AUTHORIZED
// ("Vtunnel creation failed": not one of the user's devices), TS_ERR_TIMEOUT, or
// another tunnel or pool code.
int TS_Open(const TsOpenParms_t& parms, TSIOHandle_t* handle, std::string& errorMsg);
// Closes the tunnel (FIN and FIN-ACK) and forgets the handle, whatever the close gave.
// 0, TS_ERR_NO_HANDLE ("Handle not found"), TS_ERR_TIMEOUT, or another tunnel code.
int TS_Close(TSIOHandle_t handle, std::string& errorMsg);
// Reads up to *length bytes; waits up to the read time-out for the first. 0 with
// *length the count; TS_ERR_TIMEOUT; TS_ERR_CLOSED once the tunnel is closed or the
// peer device unlinked and nothing is left; TS_ERR_NO_HANDLE; another tunnel code.
int TS_Read(TSIOHandle_t handle, char* buffer, size_t* length, std::string& errorMsg);
// Sends every byte and returns when the peer acknowledged them all. 0, TS_ERR_CLOSED,
// TS_ERR_TIMEOUT, TS_ERR_NO_HANDLE, or another tunnel code.
int TS_Write(TSIOHandle_t handle, const char* buffer, size_t length, std::string& errorMsg);
// The stack's own listening port: it never listens, so TS_ERR_INVALID with *port left.
int TS_GetListenPort(uint16_t* port);

// Every entry point may be called from any thread; TS_Init and TS_Shutdown from one.

}  // namespace Ts2

#endif
