// Per-user sync registration and the photo-stream watcher's start.
#include "cache_sync.hpp"

#include <cinttypes>
#include <string>

#include "Photrail.hpp"
#include "SyncFeatureMgr.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "file_utils.h"
#include "log.h"
#include "mca.hpp"

namespace {

// Stack request of the thread that opens the media catalog.
constexpr size_t kMcaInitStackSize = 16 * 1024;
// Files younger than this wait before the photo-stream watcher queues them.
constexpr uint64_t kPhotrailWaitTime = 2000000;

// Whether the sync-down module was told about every dataset in this process.
bool s_syncDownNotifiedOnce = false;

bool isThumbnailFeature(ccd::SyncFeature_t f) {
    return f == ccd::SYNC_FEATURE_PHOTO_THUMBNAILS || f == ccd::SYNC_FEATURE_MUSIC_THUMBNAILS ||
           f == ccd::SYNC_FEATURE_VIDEO_THUMBNAILS;
}

// The stored list holds feature numbers as plain integers and is searched in full, since it has at
// most a handful of useful entries. An empty list, as cache_convertCacheState leaves it after the
// conversion, disables nothing.
bool thumbSyncDisabled(const ccd::CachedUserDetails& d, ccd::SyncFeature_t f) {
    for (int t : d.mm_thumb_sync_disabled_types()) {
        if (t == f) return true;
    }
    return false;
}

std::string userMmDir(uint64_t userId) {
    char buf[1024];
    CCDStorage_MakeUserMmDirPath(sizeof(buf), buf, userId);
    return buf;
}

// Whether a media-metadata feature runs for the foreground app's type.
bool activeForApp(ccd::SyncFeature_t f, int32_t appType) {
    // The combined app types match several cases: CCD_APP_MUSIC_AND_VIDEO turns on music,
    // playlists and video but not photos, while CCD_APP_ALL_MEDIA matches each case listed here.
    switch (f) {
        case ccd::SYNC_FEATURE_PHOTO_METADATA:
        case ccd::SYNC_FEATURE_PHOTO_THUMBNAILS:
            return appType == ccd::CCD_APP_PHOTO || appType == ccd::CCD_APP_ALL_MEDIA;
        case ccd::SYNC_FEATURE_MUSIC_METADATA:
        case ccd::SYNC_FEATURE_MUSIC_THUMBNAILS:
        case ccd::SYNC_FEATURE_PLAYLISTS:
            return appType == ccd::CCD_APP_MUSIC || appType == ccd::CCD_APP_MUSIC_AND_VIDEO ||
                   appType == ccd::CCD_APP_ALL_MEDIA;
        case ccd::SYNC_FEATURE_VIDEO_METADATA:
        case ccd::SYNC_FEATURE_VIDEO_THUMBNAILS:
            return appType == ccd::CCD_APP_VIDEO || appType == ccd::CCD_APP_MUSIC_AND_VIDEO ||
                   appType == ccd::CCD_APP_ALL_MEDIA;
        // Notes land here too; they follow the user's enable_notes_sync setting and not the app in
        // foreground.
        default:
            return false;
    }
}

void* mcaInitThreadFn(void*) {
    // An already open catalog and a missing dataset are expected outcomes, so they are not logged
    // as errors. After a missing dataset, the next cache_processUpdatedDatasetList call requests
    // the start again.
    const int rc = MCAInit();
    if (rc == CCD_ERROR_MCA_ALREADY_INIT) {
        LOG_WARN("MCAInit already");
    } else if (rc == CCD_ERROR_MCA_NO_MM_DATASET) {
        LOG_INFO("MM dataset not ready");
    } else if (rc != 0) {
        LOG_ERROR("MCAInit:%d", rc);
    }
    return nullptr;
}

void requestMcaInit() {
    // The caller holds the cache's write lock, so the catalog is opened on another thread instead
    // of making the caller wait. The code checked here only tells whether the thread started; the
    // outcome of MCAInit reaches nothing but the log.
    const int rc = Util_SpawnThread(mcaInitThreadFn, nullptr, kMcaInitStackSize, false, nullptr);
    if (rc != 0) LOG_ERROR("Failed to spawn mcaInitThreadFn thread: %d", rc);
}

}  // namespace

void cache_resetSyncDownNotifiedForTest() { s_syncDownNotifiedOnce = false; }

void cache_convertCacheState(CachePlayer& player) {
    CACHE_REQUIRE_WRITE_LOCK();
    ccd::CachedUserDetails& d = player.details();
    // The flag keeps the clearing to a single time. Without it, features switched off after the
    // conversion would be switched on again by the next call.
    if (!d.mm_thumb_sync_converted()) {
        d.clear_mm_thumb_sync_disabled_types();
        d.set_mm_thumb_sync_converted(true);
    }
    const int rc = writeCachedData(player);
    if (rc != 0) LOG_ERROR("writeCachedData failed: %d", rc);
}

// For each table row this picks a sync type and a base folder, then registers the feature at base
// plus subfolder: base "/a/mm" with subfolder "/x" gives "/a/mm/x". A missing media-metadata
// dataset skips only these rows; notes and the activity update still follow.
void cache_registerSyncConfigs(CachePlayer& player) {
    CACHE_REQUIRE_LOCK();
    const ccd::CachedUserDetails& d = player.details();
    const uint64_t userId = player.user_id();
    const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(player);
    if (mm == nullptr) {
        LOG_INFO("Media Metadata dataset not found");
    } else {
        LOG_INFO("User's Media Metadata dataset: %" PRIu64, mm->datasetid());
        const std::string mmBase = userMmDir(userId);
        int rows = 0;
        const McaSyncConfigRow* table = cache_getMediaMetadataFeatureTable(&rows);
        for (int i = 0; i < rows; i++) {
            const McaSyncConfigRow& row = table[i];
            // Type and base are fresh copies for each row, so an override made for a thumbnail row
            // cannot carry over to the next one.
            SyncType type = row.type;
            std::string base = mmBase;
            if (isThumbnailFeature(row.feature)) {
                // Until the migration reaches its delete phase, thumbnail rows stay unregistered,
                // so no sync is added for folders that are being moved. Metadata and playlist rows
                // are registered regardless.
                if (d.has_migrate_mm_thumb_download_path() && !d.migrate_mm_thumb_download_path().mm_delete_phase()) {
                    LOG_INFO("Currently in migration.  Will not start SyncConfig %d", row.feature);
                    continue;
                }
                if (thumbSyncDisabled(d, row.feature)) {
                    LOG_INFO("thumb_sync_disabled for %d", row.feature);
                    // A switched-off thumbnail feature is left out when the setting is 0.
                    // Otherwise it is still registered, but as a pure virtual download in place of
                    // the type from the table.
                    if (__ccdConfig.mediaMetadataThumbVirtDownload == 0) continue;
                    type = SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC;
                }
                // Only the base is replaced; the row's subfolder is still appended below. This
                // also applies to a row that was just changed to the virtual type.
                if (d.has_mm_thumb_download_path()) base = d.mm_thumb_download_path();
            }
            const int rc = SyncFeatureMgr_Add(userId, mm->datasetid(), VcsCategory::metadata(), row.feature, 0, type,
                                              *row.policy, base + row.subfolder, row.subfolder, 0, 0);
            if (rc != 0) LOG_ERROR("SyncFeatureMgr_Add for MCA_SYNC_CONFIGS[%d] failed: %d", i, rc);
        }
    }
    if (d.enable_notes_sync()) {
        const vplex::vsDirectory::DatasetDetail* notes = cache_getNotesDataset(player);
        if (!d.has_notes_sync_path()) {
            LOG_WARN("No notes sync path; cannot sync notes!");
        } else if (notes == nullptr) {
            LOG_INFO("Notes dataset not found");
        } else {
            LOG_INFO("User's Notes dataset=%" PRIu64 ", local path=\"%s\"", notes->datasetid(),
                     d.notes_sync_path().c_str());
            int rows = 0;
            const McaSyncConfigRow* table = cache_getMediaMetadataFeatureTable(&rows);
            // The playlists row carries the two-way policy.
            const SyncPolicy& twoWay = *table[rows - 1].policy;
            // The user's notes path is passed unchanged as the local folder, unlike the media
            // rows, which append their subfolder to a base.
            const int rc = SyncFeatureMgr_Add(userId, notes->datasetid(), VcsCategory::notes(), ccd::SYNC_FEATURE_NOTES,
                                              0, SYNC_TYPE_TWO_WAY, twoWay, d.notes_sync_path(), "/sync", 0, 0);
            if (rc != 0) LOG_ERROR("SyncFeatureMgr_Add for Notes failed: %d", rc);
        }
    }
    // This runs after the registrations so that the activity is set on features the registry
    // already has. A missing dataset is normal at this stage and is not logged as an error.
    const int rc = privUpdateSyncConfigPriorities(player);
    if (rc != 0 && rc != CCD_ERROR_DATASET_NOT_FOUND) LOG_ERROR("privUpdateSyncConfigPriorities failed: %d", rc);
}

int privUpdateSyncConfigPriorities(CachePlayer& player) {
    CACHE_REQUIRE_LOCK();
    const int32_t appType = __cache().foregroundAppType;
    const uint64_t userId = player.user_id();
    int rv = 0;
    const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(player);
    if (mm != nullptr) {
        int rows = 0;
        const McaSyncConfigRow* table = cache_getMediaMetadataFeatureTable(&rows);
        for (int i = 0; i < rows; i++) {
            // Each row is set explicitly to on or off, so one pass also stops what the previous
            // app had running. With CCD_APP_PHOTO, photo metadata and photo thumbnails go on and
            // the other rows go off.
            SyncFeatureMgr_SetActive(userId, mm->datasetid(), table[i].feature, activeForApp(table[i].feature, appType));
        }
    } else {
        LOG_INFO("Media metadata dataset not found.");
        // The code is remembered and not returned at once, so the notes feature is still updated
        // when only the media-metadata dataset is missing.
        rv = CCD_ERROR_DATASET_NOT_FOUND;
    }
    const vplex::vsDirectory::DatasetDetail* notes = cache_getNotesDataset(player);
    if (notes == nullptr) {
        LOG_INFO("Notes dataset not found.");
        return CCD_ERROR_DATASET_NOT_FOUND;
    }
    SyncFeatureMgr_SetActive(userId, notes->datasetid(), ccd::SYNC_FEATURE_NOTES, player.details().enable_notes_sync());
    return rv;
}

int requestPhotrailInit(CachePlayer& player) {
    CACHE_REQUIRE_WRITE_LOCK();
    const uint64_t userId = player.user_id();
    char buf[1024];
    CCDStorage_MakePhotrailDirPath(sizeof(buf), buf, userId);
    const std::string folder = buf;
    int rc = Util_CreatePathEx(folder.c_str(), true, true);
    if (rc != 0) {
        LOG_ERROR("Unable to create internal photrail upload path:%s, %d", folder.c_str(), rc);
        return rc;
    }
    rc = Photrail_Init(userId, folder, kPhotrailWaitTime, 0);
    // A running watcher ends the call here, so repeated dataset updates do not add the folders
    // again, use up the stored trigger or rewrite the record.
    if (rc == CCD_ERROR_ALREADY_INIT) return 0;
    if (rc != 0) {
        LOG_ERROR("Photrail_Init:%d, %s", rc, folder.c_str());
        return rc;
    }
    google::protobuf::RepeatedPtrField<ccd::PhotrailDir> dirs;
    // The folders are collected in a local list, so clearing never_init on the player inside the
    // loop does not disturb the iteration.
    player.get_camera_upload_dirs(&dirs);
    for (const ccd::PhotrailDir& dir : dirs) {
        const int index = static_cast<int>(dir.index());
        const int arc = Photrail_AddMonitorDir(dir.directory(), index, dir.never_init());
        if (arc != 0) {
            LOG_ERROR("Photrail_AddMonitorDir, index:%d, rc:%d, %s, %d", index, arc, dir.directory().c_str(),
                      dir.never_init() ? 1 : 0);
            // A folder that could not be added keeps its never_init mark for a later start, and
            // the remaining folders are still tried.
            continue;
        }
        if (dir.never_init()) player.clear_camera_upload_never_init(dir.directory());
    }
    int enableRc = 0;
    if (player.details().enable_camera_roll_trigger()) {
        enableRc = Photrail_Enable(true);
        if (enableRc == 0) {
            // The trigger is used up only by a successful enable; after a failure it stays stored
            // for the next start of the watcher.
            player.set_enable_camera_roll_trigger(false);
        } else {
            LOG_ERROR("Photrail Enable from previously set trigger:%d", enableRc);
        }
    }
    // The record is written even when enabling failed, because never_init marks may have been
    // cleared above. If both steps fail, the write's code is the one returned.
    rc = writeCachedData(player);
    if (rc != 0) {
        LOG_ERROR("Write cache file:%d", rc);
        LOG_ERROR("Photrail Init failed:%d", rc);
        return rc;
    }
    if (enableRc != 0) {
        LOG_ERROR("Photrail Init failed:%d", enableRc);
        return enableRc;
    }
    return 0;
}

int cache_processUpdatedDatasetList(CachePlayer& player) {
    CACHE_REQUIRE_WRITE_LOCK();
    // The steps below are independent: a failure in one is logged and the next still runs, which
    // is why the function returns 0 throughout.
    cache_registerSyncConfigs(player);
    requestMcaInit();
    const int rc = requestPhotrailInit(player);
    if (rc != 0) LOG_ERROR("requestPhotrailInit:%d, user:%" PRIu64, rc, player.user_id());
    // An empty dataset list does not use up the single notification; the flag is set only once
    // there was at least one dataset to report.
    if (!s_syncDownNotifiedOnce && player.details().datasets_size() > 0) {
        Cache_NotifySyncDownModule(player.user_id(), 0, false);
        s_syncDownNotifiedOnce = true;
    }
    const int mrc = McaThumbResumeMigrate(McaThumbGetMigrate(), player.activationId());
    if (mrc != 0) LOG_WARN("McaThumbResumeMigrate(%" PRIu64 ", %d):%d", player.user_id(), player.activationId(), mrc);
    return 0;
}
