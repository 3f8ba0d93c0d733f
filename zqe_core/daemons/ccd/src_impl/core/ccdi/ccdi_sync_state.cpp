// CCDI operation answering the app's questions about the signed-in user's sync: this
// device's link and name, the switches, the photo-stream folders, the media-metadata,
// playlist, notes and thumbnail paths, the state of datasets and sync features and the
// local path of a synced component. Answered under one read hold of the cache lock; the
// sync modules' status queries take their own mutexes inside it.
#include <cinttypes>
#include <set>
#include <string>

#include "Photrail.hpp"
#include "SyncDown.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "ccdi_sync_util.hpp"
#include "log.h"

namespace {

// The worse of two feature states (in sync < syncing < out of sync).
ccd::FeatureSyncStateType_t worse(ccd::FeatureSyncStateType_t a, ccd::FeatureSyncStateType_t b) {
    // The comparison is purely numeric, so it holds only while the enum's values rise from best to
    // worst; a state inserted out of that order would change every combined result.
    return a > b ? a : b;
}

// The state of the photo-stream dataset: the worst of its upload and its two downloads,
// each asked only when the user has such a folder; in sync when none is asked.
ccd::DatasetSyncStateType_t datasetState(const CachePlayer& user, uint64_t datasetId) {
    // The user's own photo-stream dataset is looked up first, because it is the only dataset this
    // function can report on. Without one the answer is out of sync, whatever id was asked for.
    const vplex::vsDirectory::DatasetDetail* photrail = ccdi_findPhotrailDataset(user);
    if (photrail == nullptr) {
        LOG_ERROR("Photrail dataset not found.");
        return ccd::CCD_SYNC_STATE_OUT_OF_SYNC;
    }
    // An id that belongs to some other dataset is answered as out of sync, without a log line and
    // without querying either module.
    if (photrail->datasetid() != datasetId) return ccd::CCD_SYNC_STATE_OUT_OF_SYNC;
    const uint64_t userId = user.user_id();
    const ccd::CachedUserDetails& d = user.details();
    // Starts at the best value so that worse() can only move it towards out of sync. For example,
    // upload in sync and the full-res download syncing, with no low-res folder, ends as syncing.
    ccd::FeatureSyncStateType_t state = ccd::CCD_FEATURE_STATE_IN_SYNC;
    if (d.camera_upload_dirs_size() > 0) {
        ccd::FeatureSyncStateSummary up;
        up.set_status(ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
        const int rc = SyncUp_QueryStatus(userId, datasetId, "", &up);
        if (rc != 0) {
            LOG_ERROR("SyncUp_QueryStatus:%d", rc);
            // Set again after a failure, in case the query changed the summary before returning
            // its error; a failed query must count as the worst state.
            up.set_status(ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
        }
        state = worse(state, up.status());
    }
    // Iterates over pointers to the two lists, so neither is copied. The full-res and low-res
    // downloads get the same treatment and differ only in their folder.
    for (const auto* dirs : {&d.photrail_download_dirs_full_res(), &d.photrail_download_dirs_low_res()}) {
        if (dirs->empty()) continue;
        // Only the first entry of each list is asked about. The empty check above must stay ahead
        // of this, since Get(0) needs at least one element.
        const std::string dir = expand_photrail_path(dirs->Get(0).dir());
        ccd::FeatureSyncStateSummary down;
        down.set_status(ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
        const int rc = SyncDown_QueryStatus(userId, datasetId, dir, &down);
        if (rc != 0) {
            LOG_ERROR("SyncDown_QueryStatus(%" PRIu64 ",%" PRIu64 ",%s):%d", userId, datasetId, dir.c_str(), rc);
            down.set_status(ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
        }
        state = worse(state, down.status());
    }
    // The cast relies on the dataset and feature enums giving the same number to the same state;
    // change them together.
    return static_cast<ccd::DatasetSyncStateType_t>(state);
}

// Picks the features whose status comes from SyncFeatureMgr. The two ranges depend on enum
// numbering, so a feature numbered inside one of them is routed there automatically, while one
// numbered outside needs its own test.
bool isRegistryFeature(int f) {
    return (f >= ccd::SYNC_FEATURE_PHOTO_METADATA && f <= ccd::SYNC_FEATURE_PLAYLISTS) ||
           f == ccd::SYNC_FEATURE_NOTES ||
           (f >= ccd::SYNC_FEATURE_MEDIA_METADATA_UPLOAD && f <= ccd::SYNC_FEATURE_METADATA_VIDEO_THUMB_UPLOAD);
}

// Fills one summary by routing the feature to the module that tracks it: SyncFeatureMgr, SyncUp or
// SyncDown. Nothing is returned, so one feature's failure does not stop the caller from answering
// the rest.
void featureState(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateSummary* out) {
    const int f = static_cast<int>(feature);
    if (isRegistryFeature(f)) {
        ccd::FeatureSyncStateType_t state = ccd::CCD_FEATURE_STATE_OUT_OF_SYNC;
        const int rc = SyncFeatureMgr_GetStatus(userId, feature, &state);
        // Only negative codes count as failure here. The summary then carries the error and its
        // status is left unset, so a reader has to look at the error first.
        if (rc < 0) {
            out->set_error(rc);
        } else {
            out->set_status(state);
        }
        return;
    }
    if (f == ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD) {
        const int rc = SyncUp_QueryStatus(userId, feature, out);
        if (rc != 0) {
            LOG_ERROR("SyncUp_QueryStatus:%d", rc);
            return;
        }
        LOG_INFO("PendingJobCount: %d, FailedJobCount: %d", out->pending_files(), out->failed_files());
        return;
    }
    if (f == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES || f == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES) {
        const int rc = SyncDown_QueryStatus(userId, feature, out);
        if (rc != 0) {
            LOG_ERROR("SyncDown_QueryStatus(%" PRIu64 ",%s):%d", userId,
                      f == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES ? "SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES"
                                                                       : "SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES",
                      rc);
            return;
        }
        LOG_INFO("PendingJobCount: %d, FailedJobCount: %d", out->pending_files(), out->failed_files());
        return;
    }
    LOG_ERROR("Unknown feature %d", f);
    out->set_error(CCD_ERROR_PARAMETER);
}

// Converts the cached folder records to the type used in the response, field by field. It appends
// to the output and does not clear what is already there.
void copyDownloadDirs(const google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal>& dirs,
                      google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpec>* out) {
    for (const ccd::CameraRollDownloadDirSpecInternal& d : dirs) {
        ccd::CameraRollDownloadDirSpec* spec = out->Add();
        spec->set_dir(d.dir());
        spec->set_max_size(d.max_size());
        spec->set_max_files(d.max_files());
        spec->set_preserve_free_disk_percentage(d.preserve_free_disk_percentage());
        spec->set_preserve_free_disk_size_bytes(d.preserve_free_disk_size_bytes());
    }
}

}  // namespace

int CCDIGetSyncState(const ccd::GetSyncStateInput& request, ccd::GetSyncStateOutput& response) {
    int rc = 0;
    CcdiRpcLog log("GetSyncState", request, &response, &rc);
    // Declared after the log object, so it is released before that object is destroyed. It has to
    // live to the end of the function, because the user pointer and the details reference obtained
    // below are used until the last answer.
    CacheAutoLock lock;
    const CachePlayer* user = nullptr;
    rc = ccdi_readSignedInUser(request.has_user_id(), request.user_id(), request.only_use_cache(),
                               CachedUserDataFlags::DEVICES, lock, &user, true);
    // Failing to get the user is the one error that ends the whole call; no response field has
    // been set at this point.
    if (rc != 0) return rc;
    const uint64_t userId = user->user_id();
    const ccd::CachedUserDetails& d = user->details();
    // Built once because three answers use it: the metadata download path, the default thumbnail
    // path and the parent of the playlist folder.
    const std::string mmDir = ccdi_userPath(CCDStorage_MakeUserMmDirPath, userId);

    const bool linked = user->isLocalDeviceLinked();
    // Set on every successful call, asked for or not. The name is added only for a linked device,
    // so a requested name that is missing means the device is not linked.
    response.set_is_device_linked(linked);
    if (request.get_device_name() && linked) response.set_my_device_name(user->localDeviceName());
    if (request.get_is_camera_roll_upload_enabled()) {
        bool enabled = false;
        const int prc = Photrail_GetEnable(&enabled);
        // Before the module is initialised, the switch saved in the user's details stands in for
        // the live value. Any other error is reported as disabled, and the call still succeeds.
        if (prc == CCD_ERROR_NOT_INIT) {
            LOG_WARN("Photrail not init, defaulting to trigger state");
            enabled = d.enable_camera_roll_trigger();
        } else if (prc != 0) {
            LOG_ERROR("Photrail_GetEnable:%d", prc);
            enabled = false;
        }
        response.set_is_camera_roll_upload_enabled(enabled);
    }
    if (request.get_is_network_activity_enabled()) {
        bool enabled = false;
        const int nrc = Cache_GetDeprecatedNetworkEnable(&enabled);
        if (nrc != 0) LOG_ERROR("Cache_GetDeprecatedNetworkEnable:%d", nrc);
        response.set_is_network_activity_enabled(enabled);
    }
    if (request.get_bandwidth_limits()) {
        // Both rates are the constant 0; no stored limit is consulted.
        response.set_max_download_rate_bytes_sec(0);
        response.set_max_upload_rate_bytes_sec(0);
    }
    // The cache stores these three switches as "disable" flags and the response states them as
    // "enabled", hence the negations: a stored disable_auto_sync of true is answered as auto_sync
    // false.
    if (request.get_background_data()) response.set_background_data(!d.disable_background_data());
    if (request.get_auto_sync()) response.set_auto_sync(!d.disable_auto_sync());
    if (request.get_mobile_network_data()) response.set_mobile_network_data(!d.disable_mobile_network_data());
    if (request.get_camera_roll_upload_dirs()) {
        google::protobuf::RepeatedPtrField<ccd::PhotrailDir> dirs;
        user->get_camera_upload_dirs(&dirs);
        for (const ccd::PhotrailDir& dir : dirs) response.add_camera_roll_upload_dirs(dir.directory());
    }
    // Path states are not tracked on this platform.
    for (int i = 0; i < request.get_sync_states_for_paths_size(); i++) {
        // One entry is added per requested path, so three paths give three answers in the same
        // positions.
        response.add_sync_states_for_paths()->set_state(ccd::SYNC_STATE_NOT_IN_SYNC_FOLDER);
    }
    for (uint64_t datasetId : request.get_sync_states_for_datasets()) {
        // The summary is not given the dataset id, so callers match answers to ids by position; a
        // repeated id is queried and answered again.
        response.add_dataset_sync_state_summary()->set_status(datasetState(*user, datasetId));
    }
    for (int feature : request.get_sync_states_for_features()) {
        // The entry is added before the query runs, so a feature that fails still takes up its
        // position and later answers stay aligned with the request.
        featureState(userId, static_cast<ccd::SyncFeature_t>(feature), response.add_feature_sync_state_summary());
    }
    if (request.get_media_metadata_download_path()) response.set_media_metadata_download_path(mmDir);
    if (request.get_mm_thumb_download_path()) {
        // A thumbnail path saved for the user wins; otherwise thumbnails share the metadata
        // directory.
        response.set_mm_thumb_download_path(d.has_mm_thumb_download_path() ? d.mm_thumb_download_path() : mmDir);
        // The migration status is attached only when the user's details hold a migration record,
        // so its absence means none is recorded.
        if (d.has_migrate_mm_thumb_download_path()) {
            ccd::MediaMetadataThumbMigrateStatus* status = response.mutable_mm_thumb_download_migrate_status();
            status->set_mm_src_path(d.migrate_mm_thumb_download_path().mm_thumb_src_dir());
            status->set_mm_dest_path(d.migrate_mm_thumb_download_path().mm_thumb_dest_dir());
        }
    }
    if (request.get_media_metadata_upload_path()) {
        response.set_media_metadata_upload_path(ccdi_userPath(CCDStorage_MakeMediaMetadataUpDirPath, userId));
    }
    if (request.get_media_playlist_path()) response.set_media_playlist_path(mmDir + "/playlists");
    if (request.get_notes_sync_settings()) {
        ccd::SyncFeatureSettings* notes = response.mutable_notes_sync_settings();
        notes->set_sync_feature_enabled(d.enable_notes_sync());
        notes->set_sync_feature_path(d.notes_sync_path());
    }
    if (request.get_notes_sync_path()) {
        // This path is computed from the user id, whereas the settings answer above returns the
        // path saved in the user's details; the two can differ.
        response.set_notes_sync_path(ccdi_userPath(CCDStorage_MakeNotesDirPath, userId));
    }
    if (request.get_clouddoc_sync()) response.set_clouddoc_sync(d.enable_clouddoc_sync());
    if (request.get_camera_roll_download_dirs()) {
        google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal> dirs;
        user->get_camera_download_full_res_dirs(&dirs);
        copyDownloadDirs(dirs, response.mutable_camera_roll_full_res_download_dirs());
        // The same list is reused for the low-res folders, so it is emptied first to keep full-res
        // entries out of the second answer.
        dirs.Clear();
        user->get_camera_download_low_res_dirs(&dirs);
        copyDownloadDirs(dirs, response.mutable_camera_roll_low_res_download_dirs());
    }
    if (request.get_mm_thumb_sync_enabled()) {
        // Works by subtraction: all three types count as enabled until listed as disabled. With
        // only music disabled, the answer is photo and video with the overall flag true; with all
        // three disabled, the list is empty and the flag false. Repeated or unrelated disabled
        // values have no effect.
        std::set<int> enabled = {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, ccd::SYNC_FEATURE_MUSIC_THUMBNAILS,
                                 ccd::SYNC_FEATURE_VIDEO_THUMBNAILS};
        for (int f : d.mm_thumb_sync_disabled_types()) enabled.erase(f);
        for (int f : enabled) response.add_mm_thumb_sync_enabled_types(static_cast<ccd::SyncFeature_t>(f));
        response.set_mm_thumb_sync_enabled(!enabled.empty());
    }
    if (request.has_lookup_abs_path()) {
        const ccd::LookupAbsPathInput& in = request.lookup_abs_path();
        std::string absPath;
        uint64_t modified = 0;
        const int lrc = SyncFeatureMgr_LookupAbsPath(userId, in.dataset_id(), in.component_id(), in.revision(),
                                                     in.dataset_rel_path(), absPath, modified);
        ccd::LookupAbsPathOutput* out = response.mutable_lookup_abs_path();
        // The lookup's result travels inside its own output and leaves the call's return code
        // alone. The path and modification time are set only when this code is 0.
        out->set_err_code(lrc);
        if (lrc == 0) {
            out->set_absolute_path(absPath);
            out->set_local_modify_time(modified);
        }
    }
    response.set_is_sync_agent_enabled(true);
    // Module queries above keep their codes in separate variables, so a failed one shows up in its
    // own answer or in the log and never as the result of the call.
    rc = 0;
    return rc;
}
