// Small look-ups shared by the per-user sync registration and the CCDI account, dataset,
// sync-state and sync-settings operations.
#ifndef ZQE_CCDI_SYNC_UTIL_HPP
#define ZQE_CCDI_SYNC_UTIL_HPP

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "cache_player.hpp"
#include "vplex_vs_directory_service_types.pb.h"

// The user's cached photo-stream dataset ("Photrail"), or null. REQUIRES: the cache
// lock; valid while it is held.
const vplex::vsDirectory::DatasetDetail* ccdi_findPhotrailDataset(const CachePlayer& player);
// The first cached dataset of the user whose name is one of `names` and, when `type` is
// given, whose type is `type`; null when there is none. The one place that finds a
// dataset by its name. REQUIRES: the lock; valid while it is held.
const vplex::vsDirectory::DatasetDetail* ccdi_findDatasetByName(
    const CachePlayer& player, std::initializer_list<std::string_view> names,
    std::optional<vplex::vsDirectory::DatasetType> type = std::nullopt);

// The first steps of a CCDI operation that answers from the cached record of a signed-in
// user: the activation of the request's user (`hasUserId`/`userId`, else the signed-in
// one), a refresh of the `refresh` parts of the cache unless `onlyUseCache`, and `lock`
// taken for reading. Returns 0 with *user set (valid while `lock` is held); otherwise the
// failing step's code, logged ("CacheMonitor_UpdateIfNeeded failed: %d", "Failed to
// obtain lock", and "User is no longer logged in" — at the error level unless
// `goneIsInfo` — with CCD_ERROR_NOT_SIGNED_IN). REQUIRES: no hold of the cache lock.
int ccdi_readSignedInUser(bool hasUserId, uint64_t userId, bool onlyUseCache, const CachedUserDataFlags& refresh,
                          CacheAutoLock& lock, const CachePlayer** user, bool goneIsInfo = false);

// A per-user path of the storage layout as a string, e.g.
// ccdi_userPath(CCDStorage_MakeUserMmDirPath, userId).
std::string ccdi_userPath(int (*builder)(size_t, char*, uint64_t), uint64_t userId);

#endif
