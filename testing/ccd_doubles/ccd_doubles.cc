#include "ccd_doubles.h"

#include <map>
#include <mutex>

#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "StatMgr.hpp"
#include "SyncFeatureMgr.hpp"
#include "mca.hpp"
#include "sw_update.hpp"
#include "ts_client.h"
#include "ts_ext_client.h"
#include "vssi_wrap.h"

namespace ccd_doubles {
namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, int> results;
    std::map<std::string, int> states;
    std::vector<uint64_t> watchList;
    std::vector<SyncFeatureAdd> syncFeatureAdds;
    std::vector<uint64_t> remoteChanges;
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
    s.states.clear();
    s.watchList.clear();
    s.syncFeatureAdds.clear();
    s.remoteChanges.clear();
    s.vssiDeviceId = 0;
    s.httpPort = 0;
}

void SetHttpPort(uint16_t port) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.httpPort = port;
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

void SetState(const std::string& function, int value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.states[function] = value;
}

int StateOf(const std::string& function, int fallback) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.states.find(function);
    return it == s.states.end() ? fallback : it->second;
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

void RecordWatchList(const std::vector<uint64_t>& deviceIds) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.watchList = deviceIds;
}

std::vector<SyncFeatureAdd> SyncFeatureAdds() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.syncFeatureAdds;
}

std::vector<uint64_t> RemoteChanges() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.remoteChanges;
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
int SyncFeatureMgr_Add(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, const std::string& category,
                       SyncType type, const SyncPolicy& policy, const std::string& localDir,
                       const std::string& serverDir, bool indexFeature) {
    {
        ccd_doubles::State& s = ccd_doubles::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.syncFeatureAdds.push_back({userId, datasetId, feature, category, type, policy.how_to_match_local_file,
                                     localDir, serverDir, indexFeature, false});
    }
    return Call("SyncFeatureMgr_Add");
}
int SyncFeatureMgr_SetActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active) {
    {
        ccd_doubles::State& s = ccd_doubles::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& a : s.syncFeatureAdds) {
            if (a.userId == userId && a.datasetId == datasetId && a.feature == feature) a.active = active;
        }
    }
    return Call("SyncFeatureMgr_SetActive");
}
int SyncFeatureMgr_Remove(uint64_t, ccd::SyncFeature_t) { return Call("SyncFeatureMgr_Remove"); }
int SyncFeatureMgr_Remove(uint64_t, uint64_t, ccd::SyncFeature_t) { return Call("SyncFeatureMgr_Remove"); }
int SyncFeatureMgr_RemoveByUser(uint64_t) { return Call("SyncFeatureMgr_RemoveByUser"); }
int SyncFeatureMgr_GetStatus(uint64_t, ccd::SyncFeature_t, ccd::FeatureSyncStateType_t* state) {
    if (state != nullptr) *state = ccd::CCD_FEATURE_STATE_IN_SYNC;
    return Call("SyncFeatureMgr_GetStatus");
}
int SyncFeatureMgr_LookupAbsPath(uint64_t, uint64_t, uint64_t, uint64_t, const std::string& relPath,
                                 std::string* absPath, uint64_t* localModifyTime) {
    const int rc = Call("SyncFeatureMgr_LookupAbsPath");
    if (rc == 0) {
        *absPath = "/sync" + relPath;
        *localModifyTime = 1700000000;
    }
    return rc;
}
void SyncFeatureMgr_ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice) {
    {
        ccd_doubles::State& s = ccd_doubles::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.remoteChanges.push_back(notice.dataset_id());
    }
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

// Media catalog and thumbnail migration.
class McaThumbMigrate {};
int MCAInit() { return Call("MCAInit"); }
void MCALogout() { Call("MCALogout"); }
McaThumbMigrate& McaThumbGetMigrate() {
    static McaThumbMigrate s_migrate;
    return s_migrate;
}
int McaThumbResumeMigrate(McaThumbMigrate&, uint32_t) { return Call("McaThumbResumeMigrate"); }
int McaThumbStopMigrate(McaThumbMigrate&, int) { return Call("McaThumbStopMigrate"); }

// Tunnel transport and storage-service interface.
int vssi_wrap_start(uint64_t deviceId) {
    {
        ccd_doubles::State& s = ccd_doubles::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.vssiDeviceId = deviceId;
    }
    return Call("vssi_wrap_start");
}
void vssi_wrap_stop() { Call("vssi_wrap_stop"); }
int TS_GetListenPort(uint16_t* port) {
    if (port != nullptr) *port = 0;
    return Call("TS_GetListenPort");
}
int TSExtGetPort(uint16_t* port) {
    if (port != nullptr) *port = 0;
    return Call("TSExtGetPort");
}

