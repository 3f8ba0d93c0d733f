// The wrapper stack: tunnels to a service on another device as storage-service secure
// tunnels, drawn from per-device pools of ready tunnels (direct on the local network,
// direct external, peer-to-peer after the proxy, through the proxy). The tunnel front
// reaches it through its operation table; the daemon changes its route information
// through the front's server-info calls.
//
// Thread safety: every call may come from any thread. Configuration changes wait until
// no tunnel call is half-way; a handle must have one owner (close never runs beside a
// read or write on the same handle).
#ifndef ZQE_TS_WRAPPER_H
#define ZQE_TS_WRAPPER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vpl_time.h"

// How the wrapper stack reaches one device's storage node.
struct TsRouteInfo {
    std::string internalAddr;    // on the local network
    std::string externalAddr;    // outside address
    uint16_t directPort = 0;
    std::string proxyAddr;       // storage proxy server
    uint16_t proxyPort = 0;
    uint64_t sessionHandle = 0;  // the user storage's access handle; 0 when unknown
    std::string sessionSecret;   // its access secret; empty when unknown. Never logged.
};

// Fills the route of (user, device): 0 or a negative code.
typedef int (*TsRouteInfoCallback)(uint64_t userId, uint64_t deviceId, TsRouteInfo* route);
// Lists the ids of the user's storage-node devices from the daemon's cache: 0 or a code.
typedef int (*TsLinkedDevicesLister)(uint64_t userId, std::vector<uint64_t>* deviceIds);

namespace TS_WRAPPER {

// The daemon's device listing used by RefreshServerInfo (the local HTTP service installs
// the daemon's; tests their own). Null: a refresh fails with -14613.
void SetLinkedDevicesLister(TsLinkedDevicesLister lister);

// Starts the client. Idle time-outs in microseconds per kind (0: never scrubbed);
// `vistelMode` bits 0-3 mask the direct-internal, direct-external, peer-to-peer and relay
// kinds. 0; TS_ERR_INVALID ("Already initialized").
int Init(TsRouteInfoCallback routeCb, VPLTime_t dinIdleTimeout, VPLTime_t p2pIdleTimeout,
         VPLTime_t prxIdleTimeout, int32_t vistelMode, std::string& error);
// Disconnects and frees every pool; handles become invalid (they keep counting on).
// 0, or TS_ERR_NOT_INIT / TS_ERR_INVALID ("Already shutting down").
int Shutdown(std::string& error);
// A tunnel to the device of (userId, deviceId): 0 with *handle (0, 1, 2, ... over the
// process's life); TS_ERR_NO_ROUTE ("No routes to destination"), TS_ERR_BAD_STATE_END
// ("Unable to reach desired device."), TS_ERR_NOT_INIT, TS_ERR_INVALID.
int Open(uint64_t userId, uint64_t deviceId, int32_t* handle, std::string& error);
// Resets the tunnel and gives it back to its pool for reuse; *handle becomes 0.
int Close(int32_t* handle, std::string& error);
// Blocks until data arrives: 0 with *length the bytes read (0 after a reset), or
// TS_ERR_SOCKET when the tunnel is lost; TS_ERR_INVALID ("Invalid handle").
int Read(int32_t handle, char* buffer, size_t* length, std::string& error);
// Queues every byte (blocking while 1 MiB is queued): 0, TS_ERR_SOCKET, TS_ERR_INVALID.
int Write(int32_t handle, const char* data, size_t length, std::string& error);

// Route changes: refresh every device of the user (force: drop every device's tunnels),
// update one device, remove one device (its handles become invalid). 0 or a code.
int RefreshServerInfo(uint64_t userId, bool force, std::string& error);
int UpdateServerInfo(uint64_t userId, uint64_t deviceId, bool force, std::string& error);
int RemoveServerInfo(uint64_t deviceId, std::string& error);

}  // namespace TS_WRAPPER

#endif
