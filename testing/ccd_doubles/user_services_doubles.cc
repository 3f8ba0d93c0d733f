// Recording doubles of the signed-in user's services that the daemon core starts and
// stops in a fixed order: the notification connection with the wake-up hooks, the
// per-user sync registration and the transport's local information (the transport
// tests' fake). The real modules are the library `ccd_user_services`; a binary links
// either that or these.
#include "ans_connection.hpp"
#include "cache_sync.hpp"
#include "ccd_doubles.h"
#include "fake_local_info.h"
#include "local_info_ccd.hpp"
#include "vexa.hpp"

using ccd_doubles::Call;

// Notification connection.
bool ANSConn_UpdateListOfDevicesToWatch(const std::vector<uint64_t>& deviceIds) {
    ccd_doubles::RecordWatchList(deviceIds);
    return Call("ANSConn_UpdateListOfDevicesToWatch") == 0;
}
int ANSConn_Start(uint64_t, uint64_t, int64_t, const std::string&, const std::string&) {
    return Call("ANSConn_Start");
}
int ANSConn_Stop() { return Call("ANSConn_Stop"); }
void ANSConn_SetForegroundMode(int32_t) { Call("ANSConn_SetForegroundMode"); }
void ANSConn_GoingToSleepCb() { Call("ANSConn_GoingToSleepCb"); }
void ANSConn_ResumeFromSleepCb() { Call("ANSConn_ResumeFromSleepCb"); }
void ANSConn_ForgetSuspension() { Call("ANSConn_ForgetSuspension"); }
void ANSConn_ReportNetworkConnected() { Call("ANSConn_ReportNetworkConnected"); }
void ANSConn_PerformBackgroundTasks() { Call("ANSConn_PerformBackgroundTasks"); }
bool ANSConn_IsConnected() { return Call("ANSConn_IsConnected") == 0; }
uint64_t ANSConn_GetLocalConnId() { return Call("ANSConn_GetLocalConnId") == 0 ? 1 : 0; }
int ANSConn_WakeDevice(uint64_t) { return Call("ANSConn_WakeDevice"); }

// Wake-up feature: no hardware.
void Vexa_GetOverallStatus(ccd::VexaOverallStatus* status) {
    Call("Vexa_GetOverallStatus");
    status->Clear();
    status->set_summary(ccd::VEXA_STATUS_SUMMARY_FAIL_NO_HARDWARE);
}
int NetMan_IsUserEnabledVEXA(uint64_t, bool* enabled) {
    *enabled = false;
    return Call("NetMan_IsUserEnabledVEXA");
}
int NetMan_IsVEXAAlreadyInUse(bool* inUse) {
    *inUse = false;
    return Call("NetMan_IsVEXAAlreadyInUse");
}
int Vexa_SetEnabled(uint64_t, bool) { return Call("Vexa_SetEnabled"); }
void Vexa_OnLoginCompleted() { Call("Vexa_OnLoginCompleted"); }
void Vexa_OnLogout() { Call("Vexa_OnLogout"); }

// Per-user sync registration.
void cache_convertCacheState(CachePlayer&) { Call("cache_convertCacheState"); }
void cache_registerSyncConfigs(CachePlayer&) { Call("cache_registerSyncConfigs"); }
int cache_processUpdatedDatasetList(CachePlayer&) { return Call("cache_processUpdatedDatasetList"); }
int privUpdateSyncConfigPriorities(CachePlayer&) { return Call("privUpdateSyncConfigPriorities"); }
int requestPhotrailInit(CachePlayer&) { return Call("requestPhotrailInit"); }
void cache_resetSyncDownNotifiedForTest() {}

// Transport local information: the transport tests' fake.
std::unique_ptr<Ts2::LocalInfo> LocalInfoCcd_Create(uint64_t userId, uint64_t deviceId, uint32_t instanceId) {
    if (Call("LocalInfoCcd_Create") != 0) return nullptr;
    return std::make_unique<fake::FakeLocalInfo>(userId, deviceId, instanceId);
}
