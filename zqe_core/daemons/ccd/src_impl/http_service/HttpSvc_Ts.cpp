/*
 * Fills the service's function table with thin adapters over the tunnel front and keeps the
 * pointer to the table in use. A caller fetches the table through Ts_GetOps and calls an entry,
 * which converts the service's own types to the front's and passes the front's code and message
 * back. Two calls run the other way: the front asks for routes and for linked devices through
 * routines handed to it at init. Init must therefore come before an open that is to succeed, and
 * shutdown acts only after an init that reached the front.
 */
#include "HttpSvc_Ts.hpp"

#include <atomic>

#include "ccd_stop_waits.hpp"
#include "ccdi.hpp"
#include "log.h"
#include "p2p.h"
#include "pxd_client.h"
#include "ts2_error.h"
#include "ts_ext_client.h"
#include "ts_shim.h"

namespace HttpSvc {
namespace {

// Reports success so that the service can start without tunnels. Since TS_Init is not called, the
// refusal shows later, when something is opened.
int noInit(uint64_t, uint64_t, uint32_t, TsRouteInfoCallback, VPLTime_t, VPLTime_t, VPLTime_t, int32_t,
           Ts2::LocalInfo*, std::string&) {
    LOG_INFO("No tunnel stack is started; relays to other devices are refused");
    return 0;
}

// The tunnel front (ts_shim.h) behind the table. The service's route-information routine
// and the daemon's device listing reach the wrapper stack through two adapters.
std::atomic<TsRouteInfoCallback> g_routeCb{nullptr};
// Set before TS_Init runs and cleared by the first shutdown, which makes a repeated shutdown do
// nothing.
std::atomic<bool> g_frontStarted{false};

// Bridges two distinct types of the same name: HttpSvc::TsRouteInfo, filled by the service, and
// the front's ::TsRouteInfo. The output is written only when the service's callback returned 0, so
// a failed lookup leaves it as it was.
int frontRouteInfo(uint64_t userId, uint64_t deviceId, ::TsRouteInfo* out) {
    TsRouteInfoCallback cb = g_routeCb.load();
    if (cb == nullptr) return TS_ERR_NOT_INIT;
    TsRouteInfo route;
    const int rc = cb(userId, deviceId, &route);
    if (rc != 0) return rc;
    out->internalAddr = route.directAddr1;
    out->externalAddr = route.directAddr2;
    out->directPort = route.directPort;
    out->proxyAddr = route.proxyAddr;
    out->proxyPort = route.proxyPort;
    out->sessionHandle = route.accessHandle;
    out->sessionSecret = route.accessTicket;
    return 0;
}

// Answers from the cached device list and asks for storage nodes only. The ids are appended, so
// what the vector already holds stays, and a failed listing adds nothing.
int frontLinkedDevices(uint64_t userId, std::vector<uint64_t>* ids) {
    ccd::ListLinkedDevicesInput request;
    request.set_user_id(userId);
    request.set_only_use_cache(true);
    request.set_storage_nodes_only(true);
    ccd::ListLinkedDevicesOutput response;
    const int rc = CCDIListLinkedDevices(request, response);
    if (rc != 0) return rc;
    for (const auto& d : response.devices()) ids->push_back(d.device_id());
    return 0;
}

void frontEnable(int32_t bits) { ts_shim_set_enableTs(bits); }
int frontInit(uint64_t userId, uint64_t deviceId, uint32_t instanceId, TsRouteInfoCallback routeCb,
              VPLTime_t dinIdleTimeout, VPLTime_t p2pIdleTimeout, VPLTime_t prxIdleTimeout, int32_t mode,
              Ts2::LocalInfo* localInfo, std::string& msg) {
    if (localInfo == nullptr) {
        // Without the daemon's local information no stack can run: relays are refused.
        return noInit(userId, deviceId, instanceId, routeCb, dinIdleTimeout, p2pIdleTimeout, prxIdleTimeout, mode,
                      localInfo, msg);
    }
    // The callback and the lister are in place before TS_Init, which receives frontRouteInfo; a
    // route asked for earlier would get TS_ERR_NOT_INIT.
    g_routeCb = routeCb;
    TS_WRAPPER::SetLinkedDevicesLister(frontLinkedDevices);
    // The relay client's login and request threads and the peer-to-peer attempts end on
    // their own after the stack is shut down: the daemon's stop waits for them.
    CCD_RegisterStopWait("the relay client", [](VPLTime_t timeout) { return pxd_wait_threads(timeout) == 1; });
    CCD_RegisterStopWait("the peer-to-peer attempts", p2p_wait_attempts);
    // A failed init may leave one stack running: the service's stop shuts the front down
    // in every case.
    g_frontStarted = true;
    return TS_Init(userId, deviceId, instanceId, frontRouteInfo, dinIdleTimeout, p2pIdleTimeout, prxIdleTimeout,
                   mode, localInfo, msg);
}
void frontShutdown() {
    // The exchange lets just one of several callers shut the front down, and none when init took
    // the noInit path.
    if (g_frontStarted.exchange(false)) TS_Shutdown();
}
int frontExtInit(std::string& msg) { return TSExtServer_Init(msg); }
void frontExtShutdown() { TSExtServer_Shutdown(); }
int frontOpen(const TsOpenParms& parms, TsHandle& handle, std::string& msg) {
    TsOpenParms_t p;
    p.user_id = parms.userId;
    p.device_id = parms.deviceId;
    p.service_name = parms.serviceName;
    p.timeout = parms.timeout;
    TSIOHandle_t h = 0;
    const int rc = TS_Open(p, &h, msg);
    // The caller's handle changes only on success; after a failed open it keeps its former value.
    if (rc == 0) handle = h;
    return rc;
}
int frontRead(TsHandle handle, char* buf, size_t& len, std::string& msg) {
    return TS_Read(static_cast<TSIOHandle_t>(handle), buf, &len, msg);
}
int frontWrite(TsHandle handle, const char* buf, size_t len, std::string& msg) {
    return TS_Write(static_cast<TSIOHandle_t>(handle), buf, len, msg);
}
int frontClose(TsHandle handle, std::string& msg) { return TS_Close(static_cast<TSIOHandle_t>(handle), msg); }
void frontRemove(uint64_t deviceId) { TS_RemoveServerInfo(deviceId); }
void frontUpdate(uint64_t userId, uint64_t deviceId) { TS_UpdateServerInfo(userId, deviceId, false); }
void frontRefresh(uint64_t userId, bool networkChanged) { TS_RefreshServerInfo(userId, networkChanged); }

// The initialisers are positional: their order must be that of the members of TsOps, or a call
// reaches the wrong function wherever two signatures agree, as with the two shutdown entries.
const TsOps kFront = {frontEnable, frontInit,  frontShutdown, frontExtInit, frontExtShutdown, frontOpen,
                      frontRead,   frontWrite, frontClose,    frontRemove,  frontUpdate,      frontRefresh};

std::atomic<const TsOps*> installed{&kFront};

}  // namespace

const TsOps& Ts_GetOps() { return *installed.load(); }

// A swap affects later Ts_GetOps calls only. A reference fetched before it still points at the
// former table, which must therefore outlive its users.
void Ts_SetOps(const TsOps* ops) { installed.store(ops != nullptr ? ops : &kFront); }

}  // namespace HttpSvc
