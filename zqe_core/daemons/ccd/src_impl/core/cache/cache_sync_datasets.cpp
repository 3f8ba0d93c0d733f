// The named datasets of the user's cache, the media-metadata feature table, the cached
// thumbnail folders and the thumbnail-folder migration's state in the user's record.
#include "cache_sync.hpp"

#include <cinttypes>
#include <string>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccdi_sync_util.hpp"
#include "file_utils.h"
#include "log.h"
#include "vplex_assert.h"

namespace {

// The four words take an unsigned type, so -1 is written as its 32-bit pattern, 0xFFFFFFFF.
constexpr uint32_t kAnyWord = 0xFFFFFFFFu;  // the policy words with no meaning: -1

// Shared by the six one-way rows of the table below. The server's file wins a conflict and the
// losing one is deleted; a local file of the same size counts as matching.
const SyncPolicy kDownloadPolicy{SyncPolicy::FILE_WINNER_SERVER, SyncPolicy::LOSING_FILE_DELETE,
                                 SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE, {kAnyWord, kAnyWord, kAnyWord, kAnyWord}};
// Differs from the download policy in one point: no local file is taken as a match, whatever its
// size.
const SyncPolicy kTwoWayPolicy{SyncPolicy::FILE_WINNER_SERVER, SyncPolicy::LOSING_FILE_DELETE,
                               SyncPolicy::LOCAL_FILE_NEVER_MATCHES, {kAnyWord, kAnyWord, kAnyWord, kAnyWord}};

// One row per feature: its direction, its policy and its folder below the thumbnail base. The
// subfolders start with "/", and cache_clearMMCacheByType relies on that when it skips the first
// character, so a new row must keep the form.
const McaSyncConfigRow kMcaSyncConfigs[] = {
    {ccd::SYNC_FEATURE_PHOTO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/ph/i"},
    {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/ph/t"},
    {ccd::SYNC_FEATURE_MUSIC_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/mu/i"},
    {ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/mu/t"},
    {ccd::SYNC_FEATURE_VIDEO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/vi/i"},
    {ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/vi/t"},
    {ccd::SYNC_FEATURE_PLAYLISTS, SYNC_TYPE_TWO_WAY, &kTwoWayPolicy, "/playlists"},
};

}  // namespace

// Hands out the static table itself, so the pointer stays valid for the life of the program and
// must not be freed. The count comes from the array size and follows when rows are added.
const McaSyncConfigRow* cache_getMediaMetadataFeatureTable(int* count) {
    *count = static_cast<int>(sizeof(kMcaSyncConfigs) / sizeof(kMcaSyncConfigs[0]));
    return kMcaSyncConfigs;
}

// The result may be null, which GetMediaMetadataDatasetByUserId turns into
// CCD_ERROR_DATASET_NOT_FOUND. Use the pointer under the same lock hold as the player.
const vplex::vsDirectory::DatasetDetail* cache_getMediaMetadataDataset(const CachePlayer& player) {
    return ccdi_findDatasetByName(player, {"Media MetaData VCS", "Media MetaData"},
                                  vplex::vsDirectory::USER_CONTENT_METADATA);
}

// Notes share the content type USER_CONTENT_METADATA with the media metadata, so the name is what
// tells the two datasets apart.
const vplex::vsDirectory::DatasetDetail* cache_getNotesDataset(const CachePlayer& player) {
    return ccdi_findDatasetByName(player, {"Notes"}, vplex::vsDirectory::USER_CONTENT_METADATA);
}

namespace {

// `folder` joined with `path` by one "/"; the folder itself for an empty path.
std::string cache_joinPath(const std::string& folder, const std::string& path) {
    return path.empty() ? folder : folder + "/" + path;
}

// Runs `change` on the user of the activation under the write hold and writes the record.
int changeMigrateState(uint32_t activationId, void (*change)(ccd::CachedUserDetails&)) {
    // The lookup, the change and the write of the record share one write hold, so no other lock
    // holder sees a half-made change. A failed write is logged and the call still returns 0, with
    // the change kept in memory.
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("autoLock.LockForWrite:%d", rc);
        return rc;
    }
    CachePlayer* user = cache_getUserByActivationId(activationId);
    if (user == nullptr) return CCD_ERROR_NOT_SIGNED_IN;
    change(user->details());
    const int wrc = writeCachedData(*user);
    if (wrc != 0) LOG_ERROR("writeCachedData failed: %d", wrc);
    return 0;
}

}  // namespace

// Deletes the folder of one download feature. The base is the user's own thumbnail path if set,
// else the default folder made from the user id. A feature missing from the table deletes nothing.
void cache_clearMMCacheByType(CachePlayer& player, ccd::SyncFeature_t feature) {
    CACHE_REQUIRE_LOCK();
    const ccd::CachedUserDetails& d = player.details();
    std::string base;
    if (d.has_mm_thumb_download_path()) {
        base = d.mm_thumb_download_path();
    } else {
        char buf[1024];
        CCDStorage_MakeUserMmDirPath(sizeof(buf), buf, player.user_id());
        base = buf;
    }
    // The sync settings build the thumbnail path without a trailing "/"; a folder with
    // one would join to the wrong place, and this deletes.
    if (base.empty() || base[base.size() - 1] == '/') FAILED_ASSERT("path[path.size()-1] != '/'");
    int rows = 0;
    const McaSyncConfigRow* table = cache_getMediaMetadataFeatureTable(&rows);
    for (int i = 0; i < rows; i++) {
        if (table[i].feature != feature) continue;
        // A two-way folder such as "/playlists" may hold local changes, so it is refused here;
        // one-way folders hold copies that can be downloaded again.
        if (table[i].type != SYNC_TYPE_ONE_WAY_DOWNLOAD) {
            LOG_ERROR("Only allow deletion of cache for one way download (syncFeature:%d, type:%d)", feature,
                      table[i].type);
            continue;
        }
        // Adding 1 skips the leading "/" because the join supplies its own: base "/data/mm" and
        // subfolder "/ph/t" give "/data/mm/ph/t".
        const std::string dir = cache_joinPath(base, table[i].subfolder + 1);
        LOG_INFO("Clear cached thumbnail Dir: DELETE:%s", dir.c_str());
        const int rc = Util_rmRecursive(dir, cache_joinPath(base, "to_delete"));
        if (rc != 0) LOG_ERROR("Util_rm_dash_rf:%d, %s", rc, dir.c_str());
    }
}

// Makes the migration's destination the current thumbnail path and marks the delete phase in the
// same record write, so the stored record cannot show one without the other. With no migration
// under way the details stay as they are and the result is still 0.
int Cache_SetThumbnailMigrateDeletePhase(uint32_t activationId) {
    return changeMigrateState(activationId, [](ccd::CachedUserDetails& d) {
        if (!d.has_migrate_mm_thumb_download_path()) return;
        d.set_mm_thumb_download_path(d.migrate_mm_thumb_download_path().mm_thumb_dest_dir());
        LOG_INFO("Migrate thumbDir: Set mm_thumb_download_path to %s", d.mm_thumb_download_path().c_str());
        d.mutable_migrate_mm_thumb_download_path()->set_mm_delete_phase(true);
    });
}

// Drops the whole migration entry, destination and phase flag together; mm_thumb_download_path is
// left alone.
int Cache_ClearThumbnailMigrate(uint32_t activationId) {
    return changeMigrateState(activationId, [](ccd::CachedUserDetails& d) { d.clear_migrate_mm_thumb_download_path(); });
}

// The id is zeroed first, so a failure leaves 0 in it. It is copied out under the read hold,
// because the dataset entry belongs to the cached user.
int GetMediaMetadataDatasetByUserId(uint64_t userId, uint64_t* datasetId) {
    *datasetId = 0;
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("LockForRead:%d", rc);
        return rc;
    }
    CachePlayer* user = cache_getUserByUserId(userId);
    if (user == nullptr) {
        LOG_ERROR("cache_getUserByUserId(%" PRIu64 ")", userId);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(*user);
    if (mm == nullptr) {
        LOG_WARN("User(%" PRIu64 ") does not have media metadata dataset.", userId);
        return CCD_ERROR_DATASET_NOT_FOUND;
    }
    *datasetId = mm->datasetid();
    return 0;
}

// Fills the list from the app type; a type that matches none of the three groups leaves it empty.
// The flag is true for the upload features and the playlists and false for the others.
// CCD_APP_MUSIC_AND_VIDEO, for example, gives 4 music, 4 video and 1 playlist entry, 9 in all.
void cache_getSyncOnceFeatures(int32_t appType, std::vector<std::pair<ccd::SyncFeature_t, bool>>* features) {
    using F = std::pair<ccd::SyncFeature_t, bool>;
    std::vector<F>& out = *features;
    out.clear();
    const bool photo = appType == ccd::CCD_APP_PHOTO || appType == ccd::CCD_APP_ALL_MEDIA;
    const bool music =
        appType == ccd::CCD_APP_MUSIC || appType == ccd::CCD_APP_MUSIC_AND_VIDEO || appType == ccd::CCD_APP_ALL_MEDIA;
    const bool video =
        appType == ccd::CCD_APP_VIDEO || appType == ccd::CCD_APP_MUSIC_AND_VIDEO || appType == ccd::CCD_APP_ALL_MEDIA;
    if (photo) {
        out.insert(out.end(), {F{ccd::SYNC_FEATURE_PHOTO_METADATA, false}, F{ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, false},
                               F{ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD, true}, F{ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD, true},
                               F{ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, false},
                               F{ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES, false}});
    }
    if (music) {
        out.insert(out.end(), {F{ccd::SYNC_FEATURE_MUSIC_METADATA, false}, F{ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, false},
                               F{ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, true}, F{ccd::SYNC_FEATURE_METADATA_MUSIC_THUMB_UPLOAD, true}});
    }
    if (video) {
        out.insert(out.end(), {F{ccd::SYNC_FEATURE_VIDEO_METADATA, false}, F{ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, false},
                               F{ccd::SYNC_FEATURE_METADATA_VIDEO_INDEX_UPLOAD, true}, F{ccd::SYNC_FEATURE_METADATA_VIDEO_THUMB_UPLOAD, true}});
    }
    // Playlists come last, after the video entries, though the music condition adds them.
    if (music) out.push_back(F{ccd::SYNC_FEATURE_PLAYLISTS, true});
}
