// Recording doubles of the sync-feature registry, for the daemon core's order tests. The
// real registry is the library `ccd_sync_feature`; a binary links either that or these.
#include "SyncFeatureMgr.hpp"
#include "ccd_doubles.h"

using ccd_doubles::Call;

int SyncFeatureMgr_Start() { return Call("SyncFeatureMgr_Start"); }
int SyncFeatureMgr_Stop() { return Call("SyncFeatureMgr_Stop"); }
// Records each registration (ccd_doubles::SyncFeatureAdds), active when enabled at once.
int SyncFeatureMgr_Add(uint64_t userId, uint64_t datasetId, const VcsCategory& category, ccd::SyncFeature_t feature,
                       int enableNow, SyncType type, const SyncPolicy& policy, const std::string& localDir,
                       const std::string& serverDir, uint64_t, uint64_t) {
    // Stored before Call, so a registration answered with an error code is still in the list. Of
    // the policy only how_to_match_local_file is kept, as a plain number; the last two arguments
    // are dropped.
    ccd_doubles::RecordSyncFeatureAdd({userId, datasetId, feature, category.name(), type,
                                       static_cast<uint32_t>(policy.how_to_match_local_file), localDir, serverDir,
                                       enableNow != 0});
    return Call("SyncFeatureMgr_Add");
}
int SyncFeatureMgr_SetActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active) {
    // The new active flag is stored first and does not depend on the code returned below.
    ccd_doubles::RecordSyncFeatureActive(userId, datasetId, feature, active);
    return Call("SyncFeatureMgr_SetActive");
}
// Both overloads record the same name and drop their arguments, so the record does not tell a
// removal for one dataset from one for the whole user.
int SyncFeatureMgr_Remove(uint64_t, ccd::SyncFeature_t) { return Call("SyncFeatureMgr_Remove"); }
int SyncFeatureMgr_Remove(uint64_t, uint64_t, ccd::SyncFeature_t) { return Call("SyncFeatureMgr_Remove"); }
int SyncFeatureMgr_RemoveByUser(uint64_t) { return Call("SyncFeatureMgr_RemoveByUser"); }
int SyncFeatureMgr_RemoveAll() { return Call("SyncFeatureMgr_RemoveAll"); }
int SyncFeatureMgr_GetStatus(uint64_t, ccd::SyncFeature_t, ccd::FeatureSyncStateType_t* state) {
    // Written even when Call returns an error, so the state alone does not tell success from
    // failure.
    if (state != nullptr) *state = ccd::CCD_FEATURE_STATE_IN_SYNC;
    return Call("SyncFeatureMgr_GetStatus");
}
// The outputs are references, so no null check is needed. They are cleared on success too: a
// caller that gets 0 back sees component 0, revision 0 and not a directory.
int SyncFeatureMgr_LookupComponentByPath(uint64_t, uint64_t, ccd::SyncFeature_t, const std::string&, uint64_t& compId,
                                         uint64_t& revision, bool& isDir) {
    compId = 0;
    revision = 0;
    isDir = false;
    return Call("SyncFeatureMgr_LookupComponentByPath");
}
// Answers "/sync" + the path and a fixed time unless a code was injected.
int SyncFeatureMgr_LookupAbsPath(uint64_t, uint64_t, uint64_t, uint64_t, const std::string& relPath,
                                 std::string& absPath, uint64_t& localMtime) {
    // Call comes first because both outputs depend on its code.
    const int rc = Call("SyncFeatureMgr_LookupAbsPath");
    // The path is joined without adding a separator, so relPath must bring its own leading slash:
    // "/a/b.jpg" gives "/sync/a/b.jpg". On failure the path is emptied and the time is 0, which
    // overwrites what the caller had there.
    absPath = rc == 0 ? "/sync" + relPath : std::string();
    localMtime = rc == 0 ? 1700000000 : 0;
    return rc;
}
void SyncFeatureMgr_ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice) {
    // Only the dataset id is taken from the notice; its other fields are not recorded.
    ccd_doubles::RecordRemoteChange(notice.dataset_id());
    Call("SyncFeatureMgr_ReportRemoteChange");
}
// These reports return nothing, so a code that Call gives for them is dropped and cannot reach the
// caller.
void SyncFeatureMgr_ReportPossibleRemoteChange(uint64_t) { Call("SyncFeatureMgr_ReportPossibleRemoteChange"); }
void SyncFeatureMgr_ReportPossibleRemoteChangeAll() { Call("SyncFeatureMgr_ReportPossibleRemoteChangeAll"); }
void SyncFeatureMgr_ReportLocalChangeByUser(uint64_t) { Call("SyncFeatureMgr_ReportLocalChangeByUser"); }
void SyncFeatureMgr_ReportDeviceAvailability(uint64_t) { Call("SyncFeatureMgr_ReportDeviceAvailability"); }
// Does no waiting for a sync of its own; the answer is simply the code from Call.
int SyncFeatureMgr_BlockUntilSyncDone(uint64_t) { return Call("SyncFeatureMgr_BlockUntilSyncDone"); }
