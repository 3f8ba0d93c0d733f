// Per-user sync registration as activation and the power mode call it: the one-time
// conversion of the stored thumbnail settings, the registration of the sync features
// for the user's datasets, and the foreground app's sync priorities.
#ifndef ZQE_CACHE_SYNC_HPP
#define ZQE_CACHE_SYNC_HPP

#include <utility>
#include <vector>

#include "cache_player.hpp"
#include "ccdi_rpc.pb.h"

// Converts the stored thumbnail settings once and writes the record. REQUIRES: the
// write hold.
void cache_convertCacheState(CachePlayer& player);
// Registers the sync features of the user's datasets. Returns 0. REQUIRES: the write
// hold.
int cache_processUpdatedDatasetList(CachePlayer& player);
// Switches the media-metadata sync configurations for the foreground app's type.
// 0, or CCD_ERROR_DATASET_NOT_FOUND when a needed dataset is missing. REQUIRES: the
// lock.
int privUpdateSyncConfigPriorities(CachePlayer& player);
// Starts the user's photo-stream watcher and adds the camera upload folders; a failure
// is logged and returned. REQUIRES: the write hold.
int requestPhotrailInit(CachePlayer& player);

// Registers the user's media-metadata and notes sync configurations (thumbnail types
// switched off and a thumbnail migration in its copy phase respected) and updates their
// activity. REQUIRES: the lock.
void cache_registerSyncConfigs(CachePlayer& player);
// Deletes the cached files of one media-metadata feature (one-way download features
// only; other features are logged and left). REQUIRES: the lock.
void cache_clearMMCacheByType(CachePlayer& player, ccd::SyncFeature_t feature);
// The user's media-metadata dataset (either of the names the service uses), or null.
// REQUIRES: the lock; valid while it is held.
const vplex::vsDirectory::DatasetDetail* cache_getMediaMetadataDataset(const CachePlayer& player);
// The sync features of an app type with their index flag, in sync-once order (empty
// for other types).
void cache_getSyncOnceFeatures(int appType, std::vector<std::pair<ccd::SyncFeature_t, bool>>* out);
// Creates the user's "Notes" dataset at the directory service unless the cache has one.
// The cache lock is held only to copy what the call needs, never across it. 0, the
// service's -32285 (it exists already), CCD_ERROR_NOT_SIGNED_IN, the lock's code or the
// service's failure. REQUIRES: no hold.
int Cache_CreateNotesDatasetIfNeeded(uint32_t activationId);

#endif
