// Doubles of the per-user sync registration functions that the sync-state and
// sync-settings operations call: the registration and the thumbnail-cache clearing
// record their calls; the media-metadata dataset lookup and the sync-once feature list
// answer from the record and the app type as the daemon does.
#include <string>

#include "cache_sync.hpp"
#include "ccd_doubles.h"

using ccd_doubles::Call;

void cache_registerSyncConfigs(CachePlayer&) { Call("cache_registerSyncConfigs"); }

// Recorded with the feature, e.g. "cache_clearMMCacheByType:2".
void cache_clearMMCacheByType(CachePlayer&, ccd::SyncFeature_t feature) {
    Call("cache_clearMMCacheByType:" + std::to_string(static_cast<int>(feature)));
}

const vplex::vsDirectory::DatasetDetail* cache_getMediaMetadataDataset(const CachePlayer& player) {
    for (const ccd::CachedDataset& d : player.details().datasets()) {
        const std::string& name = d.details().datasetname();
        if (name == "Media MetaData VCS" || name == "Media MetaData") return &d.details();
    }
    return nullptr;
}

void cache_getSyncOnceFeatures(int appType, std::vector<std::pair<ccd::SyncFeature_t, bool>>* out) {
    out->clear();
    const bool photo = appType == ccd::CCD_APP_PHOTO || appType == ccd::CCD_APP_ALL_MEDIA;
    const bool music = appType == ccd::CCD_APP_MUSIC || appType == ccd::CCD_APP_MUSIC_AND_VIDEO ||
                       appType == ccd::CCD_APP_ALL_MEDIA;
    const bool video = appType == ccd::CCD_APP_VIDEO || appType == ccd::CCD_APP_MUSIC_AND_VIDEO ||
                       appType == ccd::CCD_APP_ALL_MEDIA;
    if (photo) {
        *out = {{ccd::SYNC_FEATURE_PHOTO_METADATA, false},
                {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, false},
                {ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD, true},
                {ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD, true},
                {ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, false},
                {ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES, false}};
    }
    if (music) {
        out->push_back({ccd::SYNC_FEATURE_MUSIC_METADATA, false});
        out->push_back({ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, false});
        out->push_back({ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, true});
        out->push_back({ccd::SYNC_FEATURE_METADATA_MUSIC_THUMB_UPLOAD, true});
    }
    if (video) {
        out->push_back({ccd::SYNC_FEATURE_VIDEO_METADATA, false});
        out->push_back({ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, false});
        out->push_back({ccd::SYNC_FEATURE_METADATA_VIDEO_INDEX_UPLOAD, true});
        out->push_back({ccd::SYNC_FEATURE_METADATA_VIDEO_THUMB_UPLOAD, true});
    }
    if (music) out->push_back({ccd::SYNC_FEATURE_PLAYLISTS, true});
}
