#include "ccd_doubles.h"

#include <map>
#include <mutex>

#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "StatMgr.hpp"
#include "SyncFeatureMgr.hpp"
#include "ans_connection.hpp"
#include "cache_sync.hpp"
#include "fake_local_info.h"
#include "local_info_ccd.hpp"
#include "mca.hpp"
#include "sw_update.hpp"
#include "vexa.hpp"

namespace ccd_doubles {
namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, int> results;
    std::vector<uint64_t> watchList;
    uint64_t vssiDeviceId = 0;
    uint16_t httpPort = 0;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void Reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.results.clear();
    s.watchList.clear();
    s.vssiDeviceId = 0;
    s.httpPort = 0;
}

void SetHttpPort(uint16_t port) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.httpPort = port;
}

void RecordVssiDeviceId(uint64_t deviceId) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.vssiDeviceId = deviceId;
}

uint16_t HttpPort() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.httpPort;
}

std::vector<std::string> Calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<std::string> CallsAmong(const std::vector<std::string>& names) {
    std::vector<std::string> picked;
    for (const auto& c : Calls()) {
        for (const auto& n : names) {
            if (c == n) {
                picked.push_back(c);
                break;
            }
        }
    }
    return picked;
}

void SetResult(const std::string& function, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.results[function] = code;
}

int Call(const std::string& function) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(function);
    const auto it = s.results.find(function);
    return it == s.results.end() ? 0 : it->second;
}

std::vector<uint64_t> LastWatchList() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.watchList;
}

uint64_t LastVssiDeviceId() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.vssiDeviceId;
}

}  // namespace ccd_doubles

using ccd_doubles::Call;

// Documents.
int DocSyncDown_Start(uint64_t) { return Call("DocSyncDown_Start"); }
int DocSyncDown_Stop(bool) { return Call("DocSyncDown_Stop"); }
int VcsCloudDoc_HandleTicket(DocTarnwellTicket*) { return Call("VcsCloudDoc_HandleTicket"); }
int DocTarnwell_SetTicketHandler(DocTarnwellTicketHandler) { return Call("DocTarnwell_SetTicketHandler"); }
int DocTarnwell_StartProcessing(uint64_t) { return Call("DocTarnwell_StartProcessing"); }
int DocTarnwell_StopProcessing(bool) { return Call("DocTarnwell_StopProcessing"); }
int ADO_Init_DocTarnwell() { return Call("ADO_Init_DocTarnwell"); }
int ADO_Release_DocTarnwell() { return Call("ADO_Release_DocTarnwell"); }
int ADO_Enable_DocTarnwell() { return Call("ADO_Enable_DocTarnwell"); }
int ADO_Disable_DocTarnwell(bool) { return Call("ADO_Disable_DocTarnwell"); }

// Statistics.
int StatMgr_Start(uint64_t) { return Call("StatMgr_Start"); }
int StatMgr_Stop() { return Call("StatMgr_Stop"); }
int StatMgr_NotifyConnectionChange() { return Call("StatMgr_NotifyConnectionChange"); }
int StatMgr_AddEventBegin(const std::string&, const std::string&) { return Call("StatMgr_AddEventBegin"); }
int StatMgr_AddEventEnd(const std::string&, const std::string&) { return Call("StatMgr_AddEventEnd"); }

// Sync-feature registry.
int SyncFeatureMgr_Start() { return Call("SyncFeatureMgr_Start"); }
int SyncFeatureMgr_Stop() { return Call("SyncFeatureMgr_Stop"); }
int SyncFeatureMgr_SetActive(uint64_t, uint64_t, ccd::SyncFeature_t, bool) { return Call("SyncFeatureMgr_SetActive"); }
int SyncFeatureMgr_Remove(uint64_t, ccd::SyncFeature_t) { return Call("SyncFeatureMgr_Remove"); }
int SyncFeatureMgr_Remove(uint64_t, uint64_t, ccd::SyncFeature_t) { return Call("SyncFeatureMgr_Remove"); }
int SyncFeatureMgr_RemoveByUser(uint64_t) { return Call("SyncFeatureMgr_RemoveByUser"); }
int SyncFeatureMgr_GetStatus(uint64_t, ccd::SyncFeature_t, ccd::FeatureSyncStateType_t* state) {
    if (state != nullptr) *state = ccd::CCD_FEATURE_STATE_IN_SYNC;
    return Call("SyncFeatureMgr_GetStatus");
}
void SyncFeatureMgr_ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate&) {
    Call("SyncFeatureMgr_ReportRemoteChange");
}
void SyncFeatureMgr_ReportPossibleRemoteChange(uint64_t) { Call("SyncFeatureMgr_ReportPossibleRemoteChange"); }
void SyncFeatureMgr_ReportPossibleRemoteChangeAll() { Call("SyncFeatureMgr_ReportPossibleRemoteChangeAll"); }
void SyncFeatureMgr_ReportLocalChangeByUser(uint64_t) { Call("SyncFeatureMgr_ReportLocalChangeByUser"); }
void SyncFeatureMgr_ReportDeviceAvailability(uint64_t) { Call("SyncFeatureMgr_ReportDeviceAvailability"); }
int SyncFeatureMgr_BlockUntilSyncDone(uint64_t) { return Call("SyncFeatureMgr_BlockUntilSyncDone"); }

// Daemon modules that join the core later.
int SWUpdate_Init() { return Call("SWUpdate_Init"); }
int SWUpdate_Quit() { return Call("SWUpdate_Quit"); }
bool ANSConn_UpdateListOfDevicesToWatch(const std::vector<uint64_t>& deviceIds) {
    {
        ccd_doubles::State& s = ccd_doubles::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.watchList = deviceIds;
    }
    return Call("ANSConn_UpdateListOfDevicesToWatch") == 0;
}
int ANSConn_Start(uint64_t, uint64_t, int64_t, const std::string&, const std::string&) {
    return Call("ANSConn_Start");
}
int ANSConn_Stop() { return Call("ANSConn_Stop"); }
void ANSConn_SetForegroundMode(int32_t) { Call("ANSConn_SetForegroundMode"); }
void ANSConn_GoingToSleepCb() { Call("ANSConn_GoingToSleepCb"); }
void ANSConn_ResumeFromSleepCb() { Call("ANSConn_ResumeFromSleepCb"); }
void ANSConn_ReportNetworkConnected() { Call("ANSConn_ReportNetworkConnected"); }
void ANSConn_PerformBackgroundTasks() { Call("ANSConn_PerformBackgroundTasks"); }
bool ANSConn_IsConnected() { return Call("ANSConn_IsConnected") == 0; }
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
void Vexa_OnLogout() { Call("Vexa_OnLogout"); }

// Per-user sync registration.
void cache_convertCacheState(CachePlayer&) { Call("cache_convertCacheState"); }
int cache_processUpdatedDatasetList(CachePlayer&) { return Call("cache_processUpdatedDatasetList"); }
int privUpdateSyncConfigPriorities(CachePlayer&) { return Call("privUpdateSyncConfigPriorities"); }
int requestPhotrailInit(CachePlayer&) { return Call("requestPhotrailInit"); }

// Media catalog and thumbnail migration.
class McaThumbMigrate {};
void MCALogout() { Call("MCALogout"); }
McaThumbMigrate& McaThumbGetMigrate() {
    static McaThumbMigrate s_migrate;
    return s_migrate;
}
int McaThumbResumeMigrate(McaThumbMigrate&, uint32_t) { return Call("McaThumbResumeMigrate"); }
int McaThumbStopMigrate(McaThumbMigrate&, int) { return Call("McaThumbStopMigrate"); }

// Transport local information: the transport tests' fake.
std::unique_ptr<Ts2::LocalInfo> LocalInfoCcd_Create(uint64_t userId, uint64_t deviceId, uint32_t instanceId) {
    if (Call("LocalInfoCcd_Create") != 0) return nullptr;
    return std::make_unique<fake::FakeLocalInfo>(userId, deviceId, instanceId);
}


