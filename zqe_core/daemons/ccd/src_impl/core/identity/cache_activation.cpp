// Activation and deactivation of the player slot: the per-user services, started in a
// fixed order and stopped in the reverse order, except the local servers (the stream
// service with the transport), which stop once the cache lock is released.
#include <cinttypes>
#include <mutex>
#include <utility>
#include <vector>

#include "DeviceStateCache.hpp"
#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "Photrail.hpp"
#include "StatMgr.hpp"
#include "SyncDown.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "file_utils.h"
#include "log.h"
#include "mca.hpp"
#include "pin_manager.hpp"
#include "query.hpp"
#include "ccd_util.hpp"
#include "virtual_device.hpp"

namespace {

// The id given out last. cache_activateUser holds the cache write lock when it draws the next one.
uint32_t s_lastActivationId = 0;

// The local servers of the users deactivated since the last
// privStopModulesThatWriteToCache, each with the `wait` of its stop. Never destroyed: a
// deactivation may come late in the program's exit.
struct StoppingServers {
    std::mutex mutex;  // guards `pending`
    std::vector<std::pair<CachePlayer::LocalServers, bool>> pending;
    // Held while stopping: a second caller returns only once the stops taken before it
    // came have ended (the daemon's stop must not go on while the transport runs).
    std::mutex stopMutex;
};
StoppingServers& stoppingServers() {
    static StoppingServers* s = new StoppingServers;
    return *s;
}

// Takes the user's local servers out of the slot for privStopModulesThatWriteToCache to
// stop once the cache lock is released; the slot no longer reaches them from here on.
void deferStopOfLocalServers(CachePlayer& player, bool wait) {
    LOG_INFO("Stream service stops once the cache lock is released.");
    StoppingServers& s = stoppingServers();
    // Taken out of the slot before the list's mutex is locked, so that mutex is held just for the
    // append. The caller resets the slot afterwards, and the servers must outlive that until they
    // are stopped.
    CachePlayer::LocalServers taken = player.takeLocalServers();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending.emplace_back(std::move(taken), wait);
}

// Entry points of the teardown: a failed start enters at the entry of what it had
// started; a deactivation runs it whole from kT1.
enum Teardown { kT1, kT2, kT3, kT4, kT5, kT6 };

// Each case undoes one stage and falls through to the stages started before it. If SyncUp_Start
// fails, activate enters at kT3: SyncDown is stopped, the sync features are removed, the local
// servers are handed over and the hostnames restored, while SyncUp_Stop is not called. A stop that
// fails is logged and the rest still runs, so the slot can be reset afterwards in every case.
void teardown(CachePlayer& player, Teardown from, bool clearUserData) {
    const uint64_t userId = player.user_id();
    int rc = 0;
    switch (from) {
        case kT1:
            LOG_INFO("Disabling DocTarnwell.");
            ADO_Disable_DocTarnwell(clearUserData);
            LOG_INFO("Stopping DocSyncDown.");
            rc = DocSyncDown_Stop(clearUserData);
            if (rc != 0) LOG_ERROR("Failed to stop DocSyncDown: %d", rc);
            [[fallthrough]];
        case kT2:
            LOG_INFO("Stopping SyncUp.");
            rc = SyncUp_Stop(clearUserData);
            if (rc != 0) LOG_ERROR("Failed to stop SyncUp: %d", rc);
            [[fallthrough]];
        case kT3:
            LOG_INFO("Stopping SyncDown.");
            rc = SyncDown_Stop(clearUserData);
            if (rc != 0) LOG_ERROR("Failed to stop SyncDown: %d", rc);
            [[fallthrough]];
        case kT4:
            LOG_INFO("Removing SyncFeatures for user %" PRIu64 ".", userId);
            SyncFeatureMgr_RemoveByUser(userId);
            [[fallthrough]];
        case kT5:
            deferStopOfLocalServers(player, clearUserData);
            LOG_INFO("Calling Photrail_Destroy");
            Photrail_Destroy();
            LOG_INFO("Done calling Photrail_Destroy");
            // The stop takes no user, so it ends the connection for the whole process. It is
            // therefore skipped while more than one connected player is counted: a count of 2
            // keeps it, 1 or 0 ends it.
            if (cache_getNumInfraConnectedPlayers() <= 1 && !player.details().is_fake_user()) {
                LOG_INFO("Stopping ANS connection.");
                ANSConn_Stop();
            }
            [[fallthrough]];
        case kT6:
            LOG_INFO("Restoring default hostnames.");
            // Undoes the regional choice of step A2, which comes before any step that can fail;
            // that is why every entry point leads through here.
            Query_SelectCentralServers();
            // Also reached when the list was not filled yet; the local state is then still set to
            // OFFLINE and its event raised.
            DeviceStateCache_ClearList();
            player.moveWaiters();
            // Whoever waits on this slot gets an answer now instead of waiting on for a user who
            // is leaving.
            player.wakeupAndClearWaiters(CCD_ERROR_NOT_SIGNED_IN);
            player.wakeMonitor();
            LOG_INFO("User deactivated.");
    }
}

std::string pinDirPath() {
    char buf[1024];
    CCDStorage_MakePinDirPath(sizeof(buf), buf);
    return buf;
}

// Starts the services in the order A1 to A16. The caller holds the cache write lock and has
// already set the activation id, which several steps pass on. On a failure the steps taken so far
// are undone here through teardown, so the caller only has to reset the slot and, once the lock is
// released, call privStopModulesThatWriteToCache.
int activate(CachePlayer& player) {
    const uint64_t userId = player.user_id();
    const ccd::UserSession& session = player.details().session();
    // A1: a fresh refresh state.
    player.upToDate = CachedUserDataFlags::NONE;
    player.nextUpdate = UINT64_MAX;
    player.maxUpdate = UINT64_MAX;
    player.monitorSem = nullptr;
    player.nextAnsCredentialRefresh = 0;
    // A2
    Query_SelectRegionalServers(player.summary().cluster_id());
    // A3
    int rc = CacheMonitor_Start(player.activationId());
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "Util_SpawnThread", rc);
        teardown(player, kT6, false);
        return rc;
    }
    // A4
    rc = ANSConn_Start(userId, VirtualDevice_GetDeviceId(), player.summary().cluster_id(), session.ans_session_key(),
                       session.ans_login_blob());
    // The connection did not start, so the entry is kT6, past its stop. That stage also wakes the
    // monitor started in A3.
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "ANSConn_Start", rc);
        teardown(player, kT6, false);
        return rc;
    }
    // A5
    DeviceStateCache_UpdateList(player.details().cached_devices(), player.details().cached_storage_nodes());
    // A6
    if (session.vs_ticket().size() != CCD_SERVICE_TICKET_LEN) {
        // A wrong length is only logged; the activation goes on with the ticket as it is.
        LOG_WARN("Unexpected ticket length %lu", static_cast<unsigned long>(session.vs_ticket().size()));
    }
    // A7: the stream service works without it.
    player.createLocalInfoObj(session.instance_id());
    // A8
    LOG_INFO("Starting streaming service for user %" PRIu64, userId);
    rc = player.startStreamService();
    // The real code goes to the log and the caller gets CCD_ERROR_NO_HTTP_PORT, which
    // Cache_ActivationMayPassLater counts as worth another try whatever the cause was. The entry
    // kT5 still hands over the local servers, since createLocalInfoObj has run.
    if (rc != 0) {
        LOG_ERROR("Stream service failure: start error %d", rc);
        teardown(player, kT5, false);
        return CCD_ERROR_NO_HTTP_PORT;
    }
    // A9
    rc = SyncDown_Start(userId);
    if (rc != 0) {
        LOG_ERROR("Failed to start SyncDown: %d", rc);
        teardown(player, kT4, false);
        return rc;
    }
    // A10
    rc = SyncUp_Start(userId);
    if (rc != 0) {
        LOG_ERROR("Failed to start SyncUp: %d", rc);
        teardown(player, kT3, false);
        return rc;
    }
    // A11
    cache_convertCacheState(player);
    cache_processUpdatedDatasetList(player);
    ADO_Enable_DocTarnwell();
    // A12
    rc = DocSyncDown_Start(userId);
    if (rc != 0) {
        LOG_ERROR("Failed to start DocSyncDown: %d", rc);
        // The document support was enabled above and the media catalog may have been
        // started: from here on a failure undoes everything.
        teardown(player, kT1, false);
        return rc;
    }
    // A13
    rc = StatMgr_Start(userId);
    // StatMgr has no stage in teardown. When a later step fails it is already running, and
    // privStopModulesThatWriteToCache is what stops it.
    if (rc != 0) {
        LOG_ERROR("Failed to start StatMgr: %d", rc);
        teardown(player, kT1, false);
        return rc;
    }
    // A14, A15: never fail the activation.
    rc = McaThumbResumeMigrate(McaThumbGetMigrate(), player.activationId());
    if (rc != 0) LOG_ERROR("McaThumbResumeMigrate(%" PRIu64 ",%d):%d", userId, player.activationId(), rc);
    rc = Cache_UpdatePowerMode(player.activationId());
    if (rc != 0) LOG_ERROR("Cache_UpdatePowerMode:%d, activationId:%d", rc, player.activationId());
    // A16
    PinnedMediaManager_SetPinDir(pinDirPath());
    // Init comes after the directory is set. The pinned media manager is not part of teardown
    // either, so a failed Init is followed by its own Destroy.
    rc = PinnedMediaManager_Init();
    if (rc != 0) {
        LOG_ERROR("PinnedMediaManager_Init(): %d", rc);
        PinnedMediaManager_Destroy();
        teardown(player, kT1, false);
        return rc;
    }
    return 0;
}

}  // namespace

// Setting UINT32_MAX lets a test reach the wrap: the next id is then 1.
void cache_setLastActivationIdForTest(uint32_t id) { s_lastActivationId = id; }

uint32_t cache_nextActivationId() {
    // Unsigned overflow gives 0, and the second increment skips it, so 0 is not handed out as an
    // id.
    if (++s_lastActivationId == 0) ++s_lastActivationId;
    return s_lastActivationId;
}

// On activation clearUserData is ignored and the result is that of activate. Deactivation logs its
// failures and returns 0, because the user has to go in any case.
int privActivateOrDeactivateUser(CachePlayer& player, bool doActivate, bool clearUserData) {
    CACHE_REQUIRE_WRITE_LOCK();
    if (doActivate) return activate(player);
    if (clearUserData) {
        LOG_INFO("Try to clean up all pinned media items in database");
        // Must come before the manager is destroyed below, as the items are removed through it.
        const int rc = PinnedMediaManager_RemoveAllPinnedMediaItems();
        if (rc != 0) LOG_ERROR("PinnedMediaManager_RemoveAllPinnedMediaItems(): %d", rc);
    }
    // Started last, in A16, and so stopped first.
    const int rc = PinnedMediaManager_Destroy();
    if (rc != 0) LOG_ERROR("PinnedMediaManager_Destroy(): %d", rc);
    teardown(player, kT1, clearUserData);
    return 0;
}

void cache_deactivateUser(CachePlayer& player, bool clearUserData) {
    CACHE_REQUIRE_WRITE_LOCK();
    LOG_INFO("Deactivating user %" PRIu64 ", idx=%d, activation=%u", player.user_id(), player.player_index(),
             player.activationId());
    privActivateOrDeactivateUser(player, false, clearUserData);
    // Last, because the teardown still reads the user id and the details from the slot.
    player.reset();
}

int cache_activateUser(int playerIndex, uint64_t userId) {
    CACHE_REQUIRE_WRITE_LOCK();
    LOG_DEBUG("Cache_ReadUserFromDisk");
    if (playerIndex != 0) {
        LOG_ERROR("playerIndex=%d", playerIndex);
        LOG_ERROR("Failed to reload user %" PRIu64, userId);
        return CCD_ERROR_PARAMETER;
    }
    // An empty slot pointer is reported as a shutdown, not as a bad index.
    CachePlayer* player = __cache().players[playerIndex].get();
    if (player == nullptr) return CCD_ERROR_SHUTTING_DOWN;
    // A slot held by another user is refused before anything is read, so that user stays
    // untouched. The same user passes and is loaded again.
    if (player->isSignedIn() && player->user_id() != userId) {
        LOG_ERROR("playerIndex %d is occupied by \"%s\"", playerIndex, player->username().c_str());
        LOG_ERROR("Failed to reload user %" PRIu64, userId);
        return CCD_ERROR_SLOT_OCCUPIED;
    }
    int rc = player->loadFromDisk(userId, playerIndex);
    if (rc != 0) {
        LOG_ERROR("Failed to read from disk cache, %d", rc);
        LOG_ERROR("Failed to reload user %" PRIu64, userId);
        return rc;
    }
    const ccd::UserSession& session = player->details().session();
    // Nothing has been started at this point, so the checks below need no teardown: resetting the
    // slot is enough.
    if (session.session_handle() == 0) {
        LOG_WARN("session_handle was 0; deactivating user");
        player->reset();
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    if (session.ias_ticket().size() != CCD_SERVICE_TICKET_LEN) {
        LOG_ERROR("Unexpected ias_ticket length %lu", static_cast<unsigned long>(session.ias_ticket().size()));
    }
    if (session.vs_ticket().size() != CCD_SERVICE_TICKET_LEN) {
        LOG_ERROR("Unexpected vs_ticket length %lu", static_cast<unsigned long>(session.vs_ticket().size()));
    }
    // Tests the id the slot has after the load, not the argument.
    if (player->user_id() == 0) {
        LOG_ERROR("userId was 0!");
        player->reset();
        return CCD_ERROR_INTERNAL;
    }
    // Drawn only after the checks, so a refused load uses up no id, and before the activation,
    // which hands it to the monitor.
    player->setActivationId(cache_nextActivationId());
    rc = privActivateOrDeactivateUser(*player, true, false);
    if (rc != 0) {
        LOG_ERROR("Failed to activate user %" PRIu64, userId);
        player->reset();
        return rc;
    }
    LOG_INFO("Activated user %" PRIu64 ", idx=%d, activation=%u", userId, playerIndex, player->activationId());
    return 0;
}

void privStopModulesThatWriteToCache() {
    CACHE_REQUIRE_NO_LOCK();
    {
        // stopMutex is taken first and held across the stops, while the list's mutex is held just
        // for the swap. A deactivation can therefore add servers during a slow stop; they stay in
        // the list for the next call.
        StoppingServers& s = stoppingServers();
        std::lock_guard<std::mutex> stopping(s.stopMutex);
        std::vector<std::pair<CachePlayer::LocalServers, bool>> taken;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            taken.swap(s.pending);
        }
        // Both the stops and the destruction of the taken servers end before stopMutex is
        // released, since `taken` is declared after the guard.
        for (auto& [servers, wait] : taken) servers.stop(wait);
    }
    LOG_INFO("Calling MCALogout");
    MCALogout();
    LOG_INFO("Back from MCALogout");
    LOG_INFO("Calling stop migrate");
    McaThumbStopMigrate(McaThumbGetMigrate());
    LOG_INFO("Back from stop migrate");
    LOG_INFO("Stopping StatMgr.");
    const int rc = StatMgr_Stop();
    // CCD_ERROR_NOT_INIT is expected here, for instance after an activation that failed before
    // A13, and is not logged.
    if (rc != 0 && rc != CCD_ERROR_NOT_INIT) LOG_ERROR("Failed to stop StatMgr: %d", rc);
    LOG_INFO("Back from stopping StatMgr.");
}
