/*
 * Finds a user's cached datasets by name, prepares a locked read of a signed-in user's cached
 * record, and turns a storage path builder into a string. The dataset look-ups return pointers
 * into the player's own record, so callers need that record and the lock first.
 * ccdi_readSignedInUser provides both: it resolves the activation, refreshes the cache, and only
 * then locks and looks up the user.
 */
#include "ccdi_sync_util.hpp"

#include <algorithm>
#include <vector>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_session.hpp"
#include "ccd_error.h"
#include "log.h"
#include "photo_stream_services.hpp"

const vplex::vsDirectory::DatasetDetail* ccdi_findDatasetByName(const CachePlayer& player,
                                                                std::initializer_list<std::string_view> names,
                                                                std::optional<vplex::vsDirectory::DatasetType> type) {
    CACHE_REQUIRE_LOCK();
    for (const ccd::CachedDataset& ds : player.details().datasets()) {
        const vplex::vsDirectory::DatasetDetail& d = ds.details();
        if (type && d.datasettype() != *type) continue;
        // Names are compared exactly, case included.
        if (std::find(names.begin(), names.end(), std::string_view(d.datasetname())) != names.end()) return &d;
    }
    return nullptr;
}

const vplex::vsDirectory::DatasetDetail* ccdi_findPhotrailDataset(const CachePlayer& player) {
    return ccdi_findDatasetByName(player, {PHOTRAIL_DATASET_NAME});
}

std::string ccdi_userPath(int (*builder)(size_t, char*, uint64_t), uint64_t userId) {
    // The first call passes no buffer and only asks for the length. A length of 5 leads to a
    // 6-byte buffer, the extra byte holding the terminator, and a 5-character string.
    const int len = builder(0, nullptr, userId);
    if (len <= 0) return std::string();
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    builder(buf.size(), buf.data(), userId);
    return std::string(buf.data(), static_cast<size_t>(len));
}

int ccdi_readSignedInUser(bool hasUserId, uint64_t userId, bool onlyUseCache, const CachedUserDataFlags& refresh,
                          CacheAutoLock& lock, const CachePlayer** user, bool goneIsInfo) {
    uint32_t activationId = 0;
    int rc = Cache_GetActivationIdForSyncUser(&activationId, hasUserId, userId);
    if (rc != 0) return rc;
    if (!onlyUseCache) {
        // The refresh has to come before LockForRead, because it runs without this function's hold
        // of the lock.
        rc = CacheMonitor_UpdateIfNeeded(activationId, refresh);
        if (rc != 0) {
            LOG_ERROR("CacheMonitor_UpdateIfNeeded failed: %d", rc);
            return rc;
        }
    }
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    *user = cache_getUserByActivationId(activationId);
    // The activation id was resolved before the lock was taken, so a logout in between leaves it
    // without a user.
    if (*user == nullptr) {
        if (goneIsInfo) {
            LOG_INFO("User is no longer logged in");
        } else {
            LOG_ERROR("User is no longer logged in");
        }
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    return 0;
}
