// Small look-ups shared by the CCDI dataset, sync-state and sync-settings operations.
#ifndef ZQE_CCDI_SYNC_UTIL_HPP
#define ZQE_CCDI_SYNC_UTIL_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache_player.hpp"
#include "vplex_vs_directory_service_types.pb.h"

// The user's cached photo-stream dataset ("Photrail"), or null. REQUIRES: the cache
// lock; valid while it is held.
const vplex::vsDirectory::DatasetDetail* ccdi_findPhotrailDataset(const CachePlayer& player);
// The first cached dataset of the user named `name`, or null. REQUIRES: the lock.
const vplex::vsDirectory::DatasetDetail* ccdi_findDatasetByName(const CachePlayer& player, const std::string& name);

// A per-user path of the storage layout as a string, e.g.
// ccdi_userPath(CCDStorage_MakeUserMmDirPath, userId).
std::string ccdi_userPath(int (*builder)(size_t, char*, uint64_t), uint64_t userId);

#endif
