// Recording doubles of the photo-stream modules (Photrail watcher, sync-down, sync-up),
// for the daemon core's tests of start, activation and stop orders. The real modules
// are the library `ccd_photo_stream`; a binary links either that or these.
#include "Photrail.hpp"
#include "SyncDown.hpp"
#include "SyncUp.hpp"
#include "ccd_doubles.h"

using ccd_doubles::Call;

int Photrail_Init(uint64_t, const std::string&, uint64_t, int) { return Call("Photrail_Init"); }
int Photrail_Destroy() { return Call("Photrail_Destroy"); }
int Photrail_AddMonitorDir(const std::string&, int, bool) { return Call("Photrail_AddMonitorDir"); }
int Photrail_RemoveMonitorDir(int) { return Call("Photrail_RemoveMonitorDir"); }
int Photrail_Enable(bool) { return Call("Photrail_Enable"); }
int Photrail_GetEnable(bool* enabled) {
    // Set before Call and whatever its code, so a caller that ignores a failure still reads a
    // defined value.
    if (enabled != nullptr) *enabled = false;
    return Call("Photrail_GetEnable");
}
int Photrail_PerformFullSyncDir(uint64_t, int) { return Call("Photrail_PerformFullSyncDir"); }
int Photrail_SendToCameraRoll(uint64_t, const std::string&) { return Call("Photrail_SendToCameraRoll"); }
int Photrail_UnInitClearEnable(const std::string&) { return Call("Photrail_UnInitClearEnable"); }

int SyncDown_Start(uint64_t) { return Call("SyncDown_Start"); }
int SyncDown_Stop(bool) { return Call("SyncDown_Stop"); }
int SyncDown_NotifyDatasetContentChange(uint64_t, bool) { return Call("SyncDown_NotifyDatasetContentChange"); }
int SyncDown_ResetDatasetLastCheckedVersion(uint64_t) { return Call("SyncDown_ResetDatasetLastCheckedVersion"); }
int SyncDown_RemoveJobsByDataset(uint64_t) { return Call("SyncDown_RemoveJobsByDataset"); }

int SyncUp_Start(uint64_t) { return Call("SyncUp_Start"); }
int SyncUp_Stop(bool) { return Call("SyncUp_Stop"); }
int SyncUp_NotifyConnectionChange(bool) { return Call("SyncUp_NotifyConnectionChange"); }
int SyncUp_RemoveJobsByDataset(uint64_t) { return Call("SyncUp_RemoveJobsByDataset"); }
// Recorded under its own longer name, so the removal by path prefix can be told from the removal
// of a whole dataset's jobs above.
int SyncUp_RemoveJobsByDatasetSourcePathPrefix(uint64_t, const std::string&) {
    return Call("SyncUp_RemoveJobsByDatasetSourcePathPrefix");
}

// Status queries: the state set with ccd_doubles::SetState under the function's name
// (for the path forms of sync-down also "SyncDown_QueryStatus:<path>" first), in sync
// when none was set.
namespace {
// A template because the feature and dataset summaries are different message types. Each has its
// own status type, which the cast below takes from the summary itself.
template <typename Summary>
int queryStatus(const std::string& name, const std::string& key, Summary* summary) {
    // The inner lookup is the fallback of the outer one. With key "SyncDown_QueryStatus:/a", a
    // state set for that key wins, then one set for plain "SyncDown_QueryStatus", then in sync.
    const int state = ccd_doubles::StateOf(key, ccd_doubles::StateOf(name, ccd::CCD_FEATURE_STATE_IN_SYNC));
    // Recorded under the plain name, without the path, so queries for different paths look alike
    // in the record.
    const int rc = Call(name);
    // On a nonzero code the summary stays as the caller passed it; callers must not read a status
    // from it then.
    if (rc == 0) summary->set_status(static_cast<decltype(summary->status())>(state));
    return rc;
}
}  // namespace

// The three sync-up overloads share one name and use it as the key as well, so a single state set
// under that name answers them all. The path is ignored here.
int SyncUp_QueryStatus(uint64_t, uint64_t, const std::string&, ccd::FeatureSyncStateSummary* summary) {
    return queryStatus("SyncUp_QueryStatus", "SyncUp_QueryStatus", summary);
}
int SyncUp_QueryStatus(uint64_t, uint64_t, const std::string&, ccd::DatasetSyncStateSummary* summary) {
    return queryStatus("SyncUp_QueryStatus", "SyncUp_QueryStatus", summary);
}
int SyncUp_QueryStatus(uint64_t, ccd::SyncFeature_t, ccd::FeatureSyncStateSummary* summary) {
    return queryStatus("SyncUp_QueryStatus", "SyncUp_QueryStatus", summary);
}
// The path is appended unchanged, so a state must be set with exactly the same spelling. An empty
// path still forms a key of its own, ending in the colon, before the plain name is tried.
int SyncDown_QueryStatus(uint64_t, uint64_t, const std::string& path, ccd::FeatureSyncStateSummary* summary) {
    return queryStatus("SyncDown_QueryStatus", "SyncDown_QueryStatus:" + path, summary);
}
// With no path to go by, a state set for a single path has no effect on this form.
int SyncDown_QueryStatus(uint64_t, ccd::SyncFeature_t, ccd::FeatureSyncStateSummary* summary) {
    return queryStatus("SyncDown_QueryStatus", "SyncDown_QueryStatus", summary);
}
