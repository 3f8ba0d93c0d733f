// The cache's handling of the notification service's notices, of the connection coming
// up, of network changes and of new dataset content, and the listing of the user's
// datasets.
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "EventManagerPb.hpp"
#include "HttpService.hpp"
#include "StatMgr.hpp"
#include "SyncDown.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "log.h"
#include "protobuf_log.h"
#include "virtual_device.hpp"
#include "vpl_string.h"

namespace {

using vplex::syncagent::notifier::SyncAgentNotification;

// `name` only goes to the log; the flags alone decide what becomes stale. CacheMonitor_MarkDirty
// takes the cache lock itself on each call, so the notice loops below run without a hold of their
// own.
void mark(uint64_t userId, const char* name, const CachedUserDataFlags& flags) {
    LOG_DEBUG("%s", name);
    CacheMonitor_MarkDirty(userId, flags);
}

// The device a dataset was made for: "d_" and hexadecimal digits; anything else is 0.
uint64_t createdForDevice(const std::string& createdFor) {
    uint64_t device = 0;
    // The length test comes first so that both index reads and substr(2) stay inside the string; a
    // bare "d_" fails here because no digits are left. "d_1f" gives 31.
    if (createdFor.size() <= 2 || createdFor[0] != 'd' || createdFor[1] != '_' ||
        !VPLConv_ParseHex(std::string_view(createdFor).substr(2), device)) {
        LOG_WARN("Failed to parse \"createdFor\"=\"%s\"", createdFor.c_str());
        return 0;
    }
    return device;
}

}  // namespace

// One notice may fill several of these lists, so every loop runs and each entry is applied to its
// own recipient. The marks only schedule a refresh by the monitor thread; no directory data is
// fetched here.
void Cache_ProcessSyncAgentNotification(const SyncAgentNotification& notice, uint64_t asyncId) {
    LOG_INFO("Handling notification (asyncId=%" PRIu64 "): %s", asyncId, ProtoToMaskedString(notice).c_str());
    for (const auto& e : notice.user_storage_update()) {
        mark(e.recipient_uid(), "CacheMonitor_MarkStorageNodesDirty", CachedUserDataFlags::PSNS);
        mark(e.recipient_uid(), "CacheMonitor_MarkDatasetsDirty", CachedUserDataFlags::DSETS);
    }
    for (const auto& e : notice.psn_connection_update()) {
        mark(e.recipient_uid(), "CacheMonitor_MarkDatasetsDirty", CachedUserDataFlags::DSETS);
        mark(e.recipient_uid(), "CacheMonitor_MarkStorageNodesDirty", CachedUserDataFlags::PSNS);
    }
    for (const auto& e : notice.dataset_update()) {
        mark(e.recipient_uid(), "CacheMonitor_MarkDatasetsDirty", CachedUserDataFlags::DSETS);
    }
    for (const auto& e : notice.dataset_content_update()) {
        // The pointer owns the event while it is being filled; release() gives it up at the call,
        // so this code must neither use nor free it afterwards.
        auto event = std::make_unique<ccd::CcdiEvent>();
        event->mutable_dataset_content_change()->set_dataset_id(e.dataset_id());
        EventManagerPb_AddEvent(event.release());
        SyncFeatureMgr_ReportRemoteChange(e);
        // New content inside a dataset leaves the directory record as it is, so nothing is marked
        // dirty here. The `false` keeps the sync-down module's own connection check in force.
        Cache_NotifySyncDownModule(e.recipient_uid(), e.dataset_id(), false);
    }
    const uint64_t thisDevice = VirtualDevice_GetDeviceId();
    for (const auto& e : notice.subscription_update()) {
        // Subscriptions matter here only for the device this daemon runs on; an entry for another
        // device of the same user is passed over and causes no refresh.
        if (e.device_id() == thisDevice) {
            mark(e.recipient_uid(), "CacheMonitor_MarkSubscriptionsDirty", CachedUserDataFlags::SUBS);
        }
    }
    for (const auto& e : notice.device_update()) {
        mark(e.recipient_uid(), "CacheMonitor_MarkLinkedDevicesDirty", CachedUserDataFlags::DEVICES);
    }
    for (const auto& e : notice.device_unlinked()) {
        mark(e.recipient_uid(), "CacheMonitor_MarkLinkedDevicesDirty", CachedUserDataFlags::DEVICES);
    }
    for (const auto& e : notice.device_linked()) {
        mark(e.recipient_uid(), "CacheMonitor_MarkLinkedDevicesDirty", CachedUserDataFlags::DEVICES);
    }
}

// A refused CCDPrivBeginLogout ends the call without CCDPrivEndLogout. Once it has succeeded,
// every path reaches the matching end, also when the lock fails or the session does not match.
void Cache_ProcessExpiredSession(uint64_t sessionHandle, ccd::LogoutReason_t reason) {
    CACHE_REQUIRE_NO_LOCK();
    if (CCDPrivBeginLogout() != 0) return;
    LogoutInfo logout;
    {
        CacheAutoLock lock;
        if (lock.LockForWrite() != 0) {
            LOG_ERROR("Failed to obtain lock");
        } else {
            CachePlayer* p = cache_getUserByPlayerIndex(0);
            // Comparing handles keeps a late notice about an earlier session from ending the
            // present one: with session 9 signed in, a notice for 7 changes nothing, while 9 or 0
            // signs the user out.
            if (p != nullptr && (sessionHandle == 0 || sessionHandle == p->details().session().session_handle())) {
                LOG_INFO("User session has been invalidated; logging out user");
                privLogoutLocal(*p, &logout, reason);
            }
        }
    }
    // The inner block has ended, so the write hold is gone before the cleanup starts. `logout`
    // lives outside that block to carry what the cleanup needs across the release.
    if (logout.needsCleanup) privCleanupAfterLogoutIfNeeded(logout);
    CCDPrivEndLogout();
}

void Cache_OnAnsConnected() {
    uint64_t userId = 0;
    bool found = false;
    {
        CacheAutoLock lock;
        const int rc = lock.LockForWrite();
        if (rc != 0) {
            LOG_ERROR("Failed to obtain lock");
            LOG_WARN("Failed: %d", rc);
            return;
        }
        CachePlayer* p = cache_getUserByPlayerIndex(0);
        if (p != nullptr) {
            p->streamService().RefreshServerInfo(false);
            // The id is copied while the hold protects the player; `p` must not be used once the
            // block ends.
            userId = p->user_id();
            found = true;
        }
    }
    // The modules are told without the hold, and Cache_NotifySyncDownModule takes the lock again
    // for itself.
    CACHE_REQUIRE_NO_LOCK();
    if (!found) {
        LOG_WARN("CacheUser not found when ANS connected");
        return;
    }
    SyncFeatureMgr_ReportPossibleRemoteChange(userId);
    Cache_NotifySyncDownModule(userId, 0, false);
    // Only a wake-up: sync-up sees the connection itself; true would override that check,
    // which is the sync-once request's meaning.
    int rc = SyncUp_NotifyConnectionChange(false);
    // A failing module is only logged, so the statistics call below still happens.
    if (rc != 0) LOG_WARN("SyncUp_NotifyConnectionChange:%d", rc);
    rc = StatMgr_NotifyConnectionChange();
    if (rc != 0) LOG_WARN("StatMgr_NotifyConnectionChange:%d", rc);
}

void Cache_OnDifferentNetwork() {
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        LOG_WARN("Failed: %d", rc);
        return;
    }
    CachePlayer* p = cache_getUserByPlayerIndex(0);
    // With nobody signed in there is nothing to refresh, and that is not logged as a problem. The
    // sync modules are not told from here, unlike when the connection comes up.
    if (p != nullptr) p->streamService().RefreshServerInfo(true);
}

void Cache_NotifySyncDownModule(uint64_t userId, uint64_t datasetId, bool overrideAnsCheck) {
    CacheAutoLock lock;
    if (lock.LockForRead() != 0) {
        LOG_ERROR("Failed to obtain lock");
        return;
    }
    CachePlayer* p = cache_getUserByUserId(userId);
    if (p == nullptr) return;
    const ccd::CachedUserDetails& d = p->details();
    // Either list of download directories is enough, full or low resolution; with both empty the
    // loop notifies nothing.
    const bool downloads = d.photrail_download_dirs_full_res_size() > 0 || d.photrail_download_dirs_low_res_size() > 0;
    for (const ccd::CachedDataset& ds : d.datasets()) {
        if (datasetId != 0 && ds.details().datasetid() != datasetId) continue;
        if (ds.details().datasetname() == "Photrail" && downloads) {
            // The read hold is still held during this call.
            SyncDown_NotifyDatasetContentChange(ds.details().datasetid(), overrideAnsCheck);
        }
        // A given id ends the search at its first match, notified or not. With id 12 the loop
        // skips to dataset 12 and stops there; with id 0 it visits all of them.
        if (datasetId != 0) break;
    }
}

int Cache_ListOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput* out, bool onlyUseCache) {
    if (!onlyUseCache) {
        // This has to come before the lock is taken, because the wait has no limit and stops the
        // process if the caller holds the lock. The user may sign out between the refresh and the
        // lock, hence the fresh lookup below.
        const int rc = CacheMonitor_UpdateIfNeeded(true, userId, CachedUserDataFlags::DSETS);
        if (rc != 0) {
            LOG_ERROR("%s failed: %d", "CacheMonitor_UpdateDatasetsIfNeeded", rc);
            return rc;
        }
    }
    CacheAutoLock lock;
    int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    CachePlayer* p = cache_getUserByUserId(userId);
    if (p == nullptr) {
        LOG_ERROR("user %" PRIu64 " not signed-in", userId);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    const uint64_t thisDevice = VirtualDevice_GetDeviceId();
    // Zero must be refused before the comparison: createdForDevice also returns 0 for a text it
    // cannot parse, and such a dataset would otherwise count as made by this device.
    if (thisDevice == 0) {
        LOG_ERROR("%s failed: %d", "VirtualDevice_GetDeviceId", CCD_ERROR_NOT_INIT);
        return CCD_ERROR_NOT_INIT;
    }
    // Clearing waits until all checks have passed, so an error return leaves `out` as the caller
    // gave it. The two lists then grow together: entry i of one belongs to entry i of the other.
    out->clear_dataset_details();
    out->clear_created_by_this_device();
    for (const ccd::CachedDataset& ds : p->details().datasets()) {
        *out->add_dataset_details() = ds.details();
        const uint64_t madeFor = createdForDevice(ds.details().createdfor());
        LOG_DEBUG("Comparing %" PRIu64 " and %" PRIu64, thisDevice, madeFor);
        out->add_created_by_this_device(madeFor == thisDevice);
    }
    return 0;
}
