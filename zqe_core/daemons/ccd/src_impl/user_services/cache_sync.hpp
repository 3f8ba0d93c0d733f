// Per-user sync registration: the seven media-metadata sync features (indexes and
// thumbnails of photos, music and videos, and playlists) of the media-metadata dataset
// and the notes feature of the notes dataset, registered with the sync-feature registry
// and switched on or off for the type of the app in foreground; the media catalog's
// start, the photo-stream watcher with the user's camera folders, and the one-time
// conversion of the stored thumbnail settings.
//
// Failures are logged and never undo the user's activation. CCD_ERROR_DATASET_NOT_FOUND
// means a dataset a step needs is not in the cache yet; it is expected right after
// sign-in, and the merge of the first directory update registers again when the
// datasets arrive.
#ifndef ZQE_CACHE_SYNC_HPP
#define ZQE_CACHE_SYNC_HPP

#include <cstdint>
#include <utility>
#include <vector>

#include "cache_player.hpp"
#include "ccdi_rpc.pb.h"
#include "sync_config.h"
#include "vplex_vs_directory_service_types.pb.h"

// One row of the media-metadata feature table.
struct McaSyncConfigRow {
    ccd::SyncFeature_t feature;
    SyncType type;
    const SyncPolicy* policy;
    const char* subfolder;  // inside the base folder, with its leading "/"
};
// The table (7 rows: photo index and thumbnails, music, video, playlists) and its row
// count in *count. Thread-safe.
const McaSyncConfigRow* cache_getMediaMetadataFeatureTable(int* count);

// The user's media-metadata dataset: the first cached dataset of type
// USER_CONTENT_METADATA named "Media MetaData VCS" or "Media MetaData" (the two names the
// service and the app use for it); the notes dataset: "Notes" of that type. Null when
// missing; valid while the lock is held. REQUIRES: the lock.
const vplex::vsDirectory::DatasetDetail* cache_getMediaMetadataDataset(const CachePlayer& player);
const vplex::vsDirectory::DatasetDetail* cache_getNotesDataset(const CachePlayer& player);

// Converts the stored thumbnail settings once (the list of switched-off thumbnail
// features is emptied) and writes the record at every call. REQUIRES: the write hold.
void cache_convertCacheState(CachePlayer& player);
// Registers the user's media-metadata and notes sync features with the registry (a
// failed registration is logged and the others go on), then updates their activity.
// REQUIRES: the lock.
void cache_registerSyncConfigs(CachePlayer& player);
// After the user's datasets changed (and at activation): registers the sync features,
// opens the media catalog on a short-lived thread of its own, starts the photo-stream
// watcher, tells the sync-down module about every dataset once per process, and resumes
// a thumbnail migration. Returns 0. REQUIRES: the write hold.
int cache_processUpdatedDatasetList(CachePlayer& player);
// Switches the media-metadata sync features on for the foreground app's type (all off
// with no app in foreground) and the notes feature on when notes sync is enabled.
// 0, or CCD_ERROR_DATASET_NOT_FOUND when the media-metadata or the notes dataset is
// missing. REQUIRES: the lock.
int privUpdateSyncConfigPriorities(CachePlayer& player);
// Starts the user's photo-stream watcher over the user's photo-stream folder and adds
// the camera upload folders (clearing never_init of each one added), switches the upload
// on when a trigger was stored, and writes the record. 0 (also when the watcher runs
// already) or the failing step's code, logged. REQUIRES: the write hold.
int requestPhotrailInit(CachePlayer& player);

// Deletes the cached files of one media-metadata feature: for each row of that feature
// whose sync type is one-way download, its folder under the thumbnail download path (when
// set) or the user's media-metadata folder. Other sync types delete nothing (an error is
// logged). REQUIRES: the lock.
void cache_clearMMCacheByType(CachePlayer& player, ccd::SyncFeature_t feature);
// The thumbnail-folder migration reached its delete phase: the thumbnail download path
// becomes the migration's destination. Takes the write hold. 0; CCD_ERROR_NOT_SIGNED_IN
// when the activation is gone; the lock's code.
int Cache_SetThumbnailMigrateDeletePhase(uint32_t activationId);
// The migration ended: its record is removed. Takes the write hold; results as above.
int Cache_ClearThumbnailMigrate(uint32_t activationId);
// The signed-in user's media-metadata dataset id in *datasetId (0 on failure). Takes the
// read hold. 0; CCD_ERROR_NOT_SIGNED_IN; CCD_ERROR_DATASET_NOT_FOUND; the lock's code.
int GetMediaMetadataDatasetByUserId(uint64_t userId, uint64_t* datasetId);
// The features the sync-once operation covers for an app type, each with its flag, in
// order, in *out (emptied first; left empty for an unknown type). Thread-safe.
void cache_getSyncOnceFeatures(int32_t appType, std::vector<std::pair<ccd::SyncFeature_t, bool>>* out);
// Creates the user's "Notes" dataset at the directory service unless the cache has one.
// The cache lock is held only to copy what the call needs, never across it. 0, the
// service's -32285 (it exists already), CCD_ERROR_NOT_SIGNED_IN, the lock's code or the
// service's failure. REQUIRES: no hold.
int Cache_CreateNotesDatasetIfNeeded(uint32_t activationId);

// For tests: forget that the sync-down module was told about every dataset in this
// process.
void cache_resetSyncDownNotifiedForTest();

#endif
