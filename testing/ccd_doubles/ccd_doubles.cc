/*
 * Holds one process-wide record that doubles write to and tests prepare and read. Doubles report
 * through Call and the Record functions; tests inject codes, states and hooks beforehand and read
 * copies afterwards. One mutex guards all of it, so doubles may run on several threads. The record
 * outlives a test, and Reset is what separates one test from the next.
 */
#include "ccd_doubles.h"

#include <map>
#include <mutex>

#include "ccd_error.h"

namespace ccd_doubles {
namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Codes for Call to return, by function name; states below is a separate table that only
    // StateOf reads.
    std::map<std::string, int> results;
    std::map<std::string, int> states;
    std::vector<uint64_t> watchList;
    std::vector<SyncFeatureAdd> syncFeatureAdds;
    std::vector<uint64_t> remoteChanges;
    uint64_t vssiDeviceId = 0;
    uint16_t httpPort = 0;
    std::function<void(int)> mcaUpdateHook;
    std::function<void(Ts2::LocalInfo*)> httpStopHook;
};

// A function-local static is built on first use, and its initialisation is thread-safe.
State& state() {
    static State s;
    return s;
}

}  // namespace

// Clears field by field because the mutex it holds lives in the same struct; a field added to
// State needs its line here.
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
    s.mcaUpdateHook = nullptr;
    s.httpStopHook = nullptr;
}

void SetMcaUpdateHook(std::function<void(int)> hook) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mcaUpdateHook = std::move(hook);
}

// Returns a copy so that the caller runs the hook after the lock is released. A hook that calls
// back into this log would otherwise lock the same non-recursive mutex twice.
std::function<void(int)> McaUpdateHook() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.mcaUpdateHook;
}

void SetHttpServiceStopHook(std::function<void(Ts2::LocalInfo*)> hook) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.httpStopHook = std::move(hook);
}

// Also a copy, so a hook fetched before Reset can still run after it.
std::function<void(Ts2::LocalInfo*)> HttpServiceStopHook() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.httpStopHook;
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

// Walks the log rather than names, which keeps call order and repeats: a log of a, b, a, c with
// names {c, a} gives a, a, c.
std::vector<std::string> CallsAmong(const std::vector<std::string>& names) {
    std::vector<std::string> picked;
    for (const auto& c : Calls()) {
        for (const auto& n : names) {
            if (c == n) {
                picked.push_back(c);
                // Stops at the first match, so a name listed twice does not pick the call twice.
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

// Uses find, so asking adds no entry, and a state set to 0 is returned as 0 rather than as the
// fallback.
int StateOf(const std::string& function, int fallback) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.states.find(function);
    return it == s.states.end() ? fallback : it->second;
}

// Logs before looking up the code, so a call made to fail is in the log too. The code stays until
// replaced or Reset: after SetResult("f", 5), each Call("f") returns 5.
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

// Replaces the previous list, whereas the sync-feature adds and remote changes accumulate.
void RecordWatchList(const std::vector<uint64_t>& deviceIds) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.watchList = deviceIds;
}

void RecordSyncFeatureAdd(const SyncFeatureAdd& add) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.syncFeatureAdds.push_back(add);
}

// Updates every matching add, repeats included. With no matching add yet it changes nothing, and a
// later add keeps the active value it brings.
void RecordSyncFeatureActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& a : s.syncFeatureAdds)
        if (a.userId == userId && a.datasetId == datasetId && a.feature == feature) a.active = active;
}

void RecordRemoteChange(uint64_t datasetId) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.remoteChanges.push_back(datasetId);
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

// Gives 0 when nothing has been recorded since the last Reset.
uint64_t LastVssiDeviceId() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.vssiDeviceId;
}

}  // namespace ccd_doubles
