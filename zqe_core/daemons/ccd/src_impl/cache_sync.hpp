// Per-user sync registration as activation and the power mode call it: the one-time
// conversion of the stored thumbnail settings, the registration of the sync features
// for the user's datasets, and the foreground app's sync priorities.
#ifndef ZQE_CACHE_SYNC_HPP
#define ZQE_CACHE_SYNC_HPP

#include "cache_player.hpp"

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

#endif
