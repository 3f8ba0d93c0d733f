// The tunnel transport's entry points as the local HTTP service calls them, through one
// table of functions. The service starts the transport for its user (init, shutdown, the
// ext tunnel server), relays requests over byte-stream tunnels (open, read, write,
// close) and passes route changes on. The default table is the tunnel front (ts_shim.h:
// TS_Init, TS_Open, TS_Read, TS_Write, TS_Close, TS_Shutdown and the server-info calls),
// with the ext tunnel server; started without the daemon's local information it starts
// nothing and answers every open with TS_ERR_NOT_INIT. Tests install a table that
// reaches a scripted tunnel peer.
//
// Thread safety: the table pointer is swapped atomically; a table must stay valid while
// installed. The entries are called from any thread (a relay reads on one thread while
// another writes and closes).
#ifndef ZQE_HTTPSVC_TS_HPP
#define ZQE_HTTPSVC_TS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "vpl_time.h"

namespace Ts2 {
class LocalInfo;
}

namespace HttpSvc {

// How the transport reaches the storage node of one of the user's devices.
struct TsRouteInfo {
    std::string directAddr1;  // first (internal) address
    std::string directAddr2;  // second (external) address
    uint16_t directPort = 0;
    std::string proxyAddr;
    uint16_t proxyPort = 0;
    uint64_t accessHandle = 0;
    std::string accessTicket;  // a credential: never logged
};

// The route-information callback given to the transport at init: 0 or a negative code.
typedef int (*TsRouteInfoCallback)(uint64_t userId, uint64_t deviceId, TsRouteInfo* route);

// What a tunnel is opened to.
struct TsOpenParms {
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    std::string serviceName;  // the tunnel service of the far daemon ("cmd", "mediafile")
    VPLTime_t timeout = 0;    // microseconds
};

typedef uint64_t TsHandle;

struct TsOps {
    // Which stacks the tunnel front uses (the enableTs setting).
    void (*setEnableTs)(int32_t enableTs);
    // Starts the transport for the user; 0 or a code with a message in `msg`.
    int (*init)(uint64_t userId, uint64_t deviceId, uint32_t instanceId, TsRouteInfoCallback routeCb,
                VPLTime_t dinIdleTimeout, VPLTime_t p2pIdleTimeout, VPLTime_t prxIdleTimeout, int32_t mode,
                Ts2::LocalInfo* localInfo, std::string& msg);
    // Stops it and forgets every tunnel.
    void (*shutdown)();
    int (*extServerInit)(std::string& msg);
    void (*extServerShutdown)();
    // A byte-stream tunnel; 0 and the handle, or a code (TS_ERR_NOT_INIT without a
    // running transport).
    int (*open)(const TsOpenParms& parms, TsHandle& handle, std::string& msg);
    // Reads what has arrived, up to `len` (updated); 0, TS_ERR_TIMEOUT when its read
    // time-out passed without data, TS_ERR_CLOSED once the tunnel has ended, or another
    // code.
    int (*read)(TsHandle handle, char* buf, size_t& len, std::string& msg);
    // Sends all bytes; 0 or a code.
    int (*write)(TsHandle handle, const char* buf, size_t len, std::string& msg);
    // Closes the tunnel; a read blocked on it returns. 0 or a code.
    int (*close)(TsHandle handle, std::string& msg);
    void (*removeServerInfo)(uint64_t deviceId);
    void (*updateServerInfo)(uint64_t userId, uint64_t deviceId);
    void (*refreshServerInfo)(uint64_t userId, bool networkChanged);
};

// The installed table (the default one until Ts_SetOps is given another).
const TsOps& Ts_GetOps();
// Installs `ops` (not owned); null reinstalls the default table.
void Ts_SetOps(const TsOps* ops);

}  // namespace HttpSvc

#endif
