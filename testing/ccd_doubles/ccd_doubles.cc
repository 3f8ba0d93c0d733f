#include "ccd_doubles.h"

#include <map>
#include <mutex>

#include "ans_connection.hpp"
#include "ccd_error.h"
#include "cache_sync.hpp"
#include "fake_local_info.h"
#include "local_info_ccd.hpp"
#include "mca.hpp"
#include "vexa.hpp"

namespace ccd_doubles {
namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, int> results;
    std::map<std::string, int> states;
    std::vector<uint64_t> watchList;
    uint64_t vssiDeviceId = 0;
    uint16_t httpPort = 0;
    std::function<void(int)> mcaUpdateHook;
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
    s.vssiDeviceId = 0;
    s.httpPort = 0;
    s.mcaUpdateHook = nullptr;
}

void SetMcaUpdateHook(std::function<void(int)> hook) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mcaUpdateHook = std::move(hook);
}

std::function<void(int)> McaUpdateHook() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.mcaUpdateHook;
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

uint64_t LastVssiDeviceId() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.vssiDeviceId;
}

}  // namespace ccd_doubles

using ccd_doubles::Call;


// Daemon modules that join the core later.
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


