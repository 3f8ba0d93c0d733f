/*
 * Decides how actively the daemon talks to its services and carries changes of that decision out.
 * Cache_SetForegroundMode records which app is in front and then calls Cache_UpdatePowerMode,
 * which derives the mode from the user's settings, the network flags and the background interval,
 * all held in the shared cache. That function computes under the write lock, drops it to notify
 * the connection and sync modules, and takes it again for reading to update the sync priorities.
 * The small setters only store their value; a new mode results from the next
 * Cache_UpdatePowerMode.
 */
#include "cache_power.hpp"

#include "EventManagerPb.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_error.h"
#include "log.h"

namespace {

// Takes the lock for write and runs `change`; the setters' common frame.
template <typename F>
int withWriteLock(const char* name, F change) {
    // `change` runs only once the lock is held, so after a failure nothing was modified. Its own
    // outcome is not reported: 0 means that the lock was obtained and the change was run.
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("%s: Failed to obtain lock", name);
        return rc;
    }
    change(__cache());
    return 0;
}

template <typename F>
int withReadLock(F read) {
    // On failure `read` does not run, so the getters built on this leave the caller's output as it
    // was. Check the code before using the value.
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) return rc;
    read(__cache());
    return 0;
}

}  // namespace

ccd::PowerMode_t cache_getPowerMode() {
    CACHE_REQUIRE_LOCK();
    // The stored mode is a plain integer in which 0 is distinct from POWER_NO_SYNC. Callers see
    // no-sync for both, and for an unknown value as well.
    switch (__cache().powerMode) {
        case 0:
        case ccd::POWER_NO_SYNC:
            return ccd::POWER_NO_SYNC;
        case ccd::POWER_FOREGROUND:
            return ccd::POWER_FOREGROUND;
        case ccd::POWER_BACKGROUND:
            return ccd::POWER_BACKGROUND;
        default:
            LOG_ERROR("Case not handled");
            return ccd::POWER_NO_SYNC;
    }
}

int Cache_SetForegroundMode(bool foreground, const std::string& appId, ccd::CcdApp_t appType) {
    uint32_t activationId = 0;
    {
        // The inner block ends the lock's scope before Cache_UpdatePowerMode is called, which
        // takes the write lock itself.
        CacheAutoLock lock;
        int rc = lock.LockForWrite();
        if (rc != 0) {
            LOG_ERROR("Failed to obtain lock");
            return rc;
        }
        // Having no signed-in user is no error: the foreground app is still recorded, and id 0
        // makes Cache_UpdatePowerMode settle on no-sync.
        if (Cache_GetActivationIdForSyncUser(&activationId, false, 0) != 0) {
            LOG_DEBUG("Could not get activationId.  Acceptable, continuing.");
            activationId = 0;
        }
        CCDCache& cache = __cache();
        if (foreground) {
            if (appId == cache.foregroundAppId) {
                LOG_INFO("Ignoring redundant foreground request, appId=\"%s\"", appId.c_str());
                return 0;
            }
            LOG_INFO("Request foreground mode, new appId=\"%s\", prev foregroundAppId=\"%s\"", appId.c_str(),
                     cache.foregroundAppId.c_str());
            cache.foregroundAppId = appId;
            cache.foregroundAppType = appType;
            // An interval of 0 stands for foreground in Cache_UpdatePowerMode; going to the
            // background below replaces it with the configured interval.
            cache.currentBackgroundIntervalSec = 0;
        } else {
            // Only the app in front can end foreground mode. If A and then B came to the front, a
            // late background request from A is ignored and B keeps its place.
            if (appId != cache.foregroundAppId) {
                LOG_INFO("Ignoring background mode for appId=\"%s\", foregroundAppId=\"%s\"", appId.c_str(),
                         cache.foregroundAppId.c_str());
                return 0;
            }
            LOG_INFO("Request background mode, appId=\"%s\"", appId.c_str());
            cache.foregroundAppId.clear();
            cache.foregroundAppType = 0;
            cache.currentBackgroundIntervalSec = cache_getBackgroundModeIntervalSecs();
        }
    }
    const int rc = Cache_UpdatePowerMode(activationId);
    if (rc != 0) {
        LOG_ERROR("Cache_UpdatePowerMode:%d, %d", rc, activationId);
        return rc;
    }
    return 0;
}

int Cache_GetForegroundApp(std::string* appId, ccd::CcdApp_t* appType) {
    // Defaults are set before locking, so a failed lock leaves an empty app id and the default
    // type instead of old values.
    appId->clear();
    *appType = ccd::CCD_APP_DEFAULT;
    return withReadLock([&](CCDCache& c) {
        *appId = c.foregroundAppId;
        *appType = static_cast<ccd::CcdApp_t>(c.foregroundAppType);
    });
}

int Cache_UpdatePowerMode(uint32_t activationId) {
    CacheAutoLock lock;
    int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Cannot obtain lock:%d", rc);
        return rc;
    }
    CCDCache& cache = __cache();
    int32_t interval = 0;
    uint64_t userId = 0;
    ccd::PowerMode_t mode = ccd::POWER_NO_SYNC;
    // Id 0 or an id whose user has gone leaves `user` null. The mode then remains no-sync with
    // interval 0, and the function goes on so that the services are still told.
    CachePlayer* user = activationId != 0 ? cache_getUserByActivationId(activationId) : nullptr;
    if (activationId != 0 && user == nullptr) {
        LOG_ERROR("user for activationId %u is no longer signed-in", activationId);
    }
    if (user != nullptr) {
        userId = user->user_id();
        interval = cache.currentBackgroundIntervalSec;
        // Two tests are needed because Cache_SetBackgroundModeInterval can make the interval
        // positive while an app is in front; the app id then still counts as foreground.
        const bool inForeground = interval <= 0 || !cache.foregroundAppId.empty();
        const ccd::CachedUserDetails& d = user->details();
        bool noSync = d.disable_mobile_network_data() && cache.onlyMobileNetworkAvailable;
        // The user's background and auto-sync switches matter only in the background and are
        // waived in stream power mode. With interval 600, no app in front and auto-sync disabled
        // the mode is no-sync; with streamPowerMode set it is background. The mobile-network rule
        // above and networkDisabled below apply either way.
        if (interval > 0 && cache.foregroundAppId.empty() && !cache.streamPowerMode &&
            (d.disable_background_data() || d.disable_auto_sync())) {
            noSync = true;
        }
        if (noSync || cache.networkDisabled) {
            mode = ccd::POWER_NO_SYNC;
        } else {
            mode = inForeground ? ccd::POWER_FOREGROUND : ccd::POWER_BACKGROUND;
        }
    }
    if (mode == cache.powerMode) {
        // The interval may have changed though the mode did not, so it is passed on even here,
        // after the lock is released.
        lock.UnlockNow();
        ANSConn_SetForegroundMode(interval);
    } else {
        const int32_t previous = cache.powerMode;
        cache.powerMode = mode;
        // Read before unlocking, because cache_getPowerMode demands the lock and another thread
        // could change the mode afterwards. The event below thus reports this call's own change.
        const ccd::PowerMode_t reported = cache_getPowerMode();
        lock.UnlockNow();
        switch (mode) {
            case ccd::POWER_NO_SYNC:
                LOG_INFO("[POWER]Switching to no-sync mode, disabling services");
                ANSConn_GoingToSleepCb();
                break;
            case ccd::POWER_FOREGROUND:
                LOG_INFO("[POWER]Switching to foreground mode");
                ANSConn_SetForegroundMode(0);
                break;
            default:
                LOG_INFO("[POWER]Switching to background mode");
                ANSConn_SetForegroundMode(interval);
                break;
        }
        // Coming back from the background triggers a catch-up in both directions. It works with
        // the user id copied earlier, as `user` may no longer be used once the lock is gone.
        if (previous == ccd::POWER_BACKGROUND && mode == ccd::POWER_FOREGROUND) {
            LOG_INFO("[POWER]Performing background to foreground sync");
            if (userId != 0) {
                SyncFeatureMgr_ReportPossibleRemoteChange(userId);
                Cache_NotifySyncDownModule(userId, 0, false);
                const int upRc = SyncUp_NotifyConnectionChange(false);
                if (upRc != 0) LOG_WARN("SyncUp_NotifyConnectionChange:%d", upRc);
            }
        } else if (previous == ccd::POWER_NO_SYNC && mode != ccd::POWER_NO_SYNC) {
            // Counterpart of the sleep call above, made on leaving no-sync for either of the other
            // modes.
            LOG_INFO("[POWER]Switching out of no-sync mode, starting services");
            ANSConn_ResumeFromSleepCb();
        }
        auto* event = new ccd::CcdiEvent;
        event->mutable_power_mode_change()->set_power_mode(reported);
        EventManagerPb_AddEvent(event);
    }
    // The lock was free during the notifications, so the user may have signed out meanwhile. The
    // pointer is therefore looked up again by activation id and not reused.
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Cannot obtain lock:%d", rc);
        return rc;
    }
    if (activationId != 0) {
        CachePlayer* again = cache_getUserByActivationId(activationId);
        if (again != nullptr) {
            const int prioRc = privUpdateSyncConfigPriorities(*again);
            // A failure here is only logged; the mode change already stands and the function
            // returns 0.
            if (prioRc != 0) LOG_INFO("privUpdateSyncConfigPriorities:%d", prioRc);
        } else {
            LOG_INFO("User is no longer logged in");
            LOG_INFO("privUpdateSyncConfigPriorities:%d", CCD_ERROR_NOT_SIGNED_IN);
        }
    }
    return 0;
}

int Cache_SetOnlyMobileNetworkAvailable(bool value) {
    return withWriteLock("Cache_SetOnlyMobileNetworkAvailable", [&](CCDCache& c) { c.onlyMobileNetworkAvailable = value; });
}
int Cache_GetOnlyMobileNetworkAvailable(bool* value) {
    return withReadLock([&](CCDCache& c) { *value = c.onlyMobileNetworkAvailable; });
}
int Cache_SetStreamPowerMode(bool value) {
    return withWriteLock("Cache_SetStreamPowerMode", [&](CCDCache& c) { c.streamPowerMode = value; });
}
int Cache_GetStreamPowerMode(bool* value) {
    return withReadLock([&](CCDCache& c) { *value = c.streamPowerMode; });
}
int Cache_SetDeprecatedNetworkEnable(bool enable) {
    // The cache stores the negation, so enabling clears networkDisabled; the getter below negates
    // it back.
    return withWriteLock("Cache_SetDeprecatedNetworkEnable", [&](CCDCache& c) { c.networkDisabled = !enable; });
}
int Cache_GetDeprecatedNetworkEnable(bool* enable) {
    return withReadLock([&](CCDCache& c) { *enable = !c.networkDisabled; });
}

int Cache_SetBackgroundModeInterval(int32_t seconds) {
    return withWriteLock("Cache_SetBackgroundModeInterval", [&](CCDCache& c) {
        // An unchanged value returns early, which spares the write of the main state and leaves
        // currentBackgroundIntervalSec alone, so it stays 0 if an app is in front.
        if (c.mainState.background_mode_interval_sec() == seconds) return;
        c.mainState.set_background_mode_interval_sec(seconds);
        c.currentBackgroundIntervalSec = seconds;
        cache_writeMainState();
    });
}

void Cache_GetLoggedOutUsers(google::protobuf::RepeatedPtrField<ccd::LoggedOutUser>* out) {
    // Takes no lock itself, unlike the getters above: the caller must hold it. The list is copied,
    // so the result may be used after release.
    CACHE_REQUIRE_LOCK();
    *out = __cache().mainState.logged_out_users();
}

int Cache_PerformBackgroundTasks() {
    // Touches no cache state and takes no lock; the result is 0 in every case.
    ANSConn_PerformBackgroundTasks();
    return 0;
}
