// The cache monitor thread, its marks and waits, and the cache's handling of notices.
#include "cache_monitor.hpp"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "EventManagerPb.hpp"
#include "HttpService.hpp"
#include "StatMgr.hpp"
#include "SyncDown.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_session.hpp"
#include "cache_update.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_timing.hpp"
#include "ccd_util.hpp"
#include "file_utils.h"
#include "log.h"
#include "protobuf_log.h"
#include "query.hpp"
#include "vpl_th.h"
#include "vplex_assert.h"
#include "virtual_device.hpp"

namespace {

// Keeps the cached user record in step with the directory service from a background thread started
// per activation. Marks set due times in the player's record; the thread sleeps until one passes,
// queries the service without the cache lock, then merges the answer under the write lock and
// wakes the waiting callers with the result. Callers that need current data block on a semaphore
// of their own until then. As the user may sign out whenever the lock is free, the activation id
// is looked up again after each locking. Thread handles live in a separate registry with its own
// mutex.
constexpr uint64_t kNone = UINT64_MAX;
constexpr const char* kProtocolVersion = "4";
constexpr const char* kCloudInfoVersion = "4.0";
// Failed refreshes rescheduled before the monitor waits for the next mark.
constexpr int kMaxRefreshRetries = 2;
// Stack request of the monitor thread.
constexpr size_t kMonitorStackSize = 16 * 1024;

// The monitor threads started and not yet joined. A thread marks its entry when it is
// about to return, so joining a marked one never waits for long.
struct MonitorThreads {
    struct Entry {
        // Set by the thread itself at its end, under the registry mutex.
        uint32_t activationId = 0;
        VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
        bool ended = false;
    };
    // Guards the entries and the running count. It is separate from the cache lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Entry> entries;
    int running = 0;  // started and not yet ended, also those left detached
};
MonitorThreads& monitorThreads() {
    static MonitorThreads* s = new MonitorThreads;  // outlives every thread, also a detached one
    return *s;
}

// Joins the ended threads and forgets them; with `detachRest` also gives up on the
// others (left detached). True when none is left running.
bool joinEndedThreads(std::unique_lock<std::mutex>& lock, bool detachRest) {
    // Entries leave the list under the mutex, but the joins run with it released, so other threads
    // can start or end meanwhile. With one ended and two running threads and detachRest set, the
    // ended one is joined, two are detached, and the result is false because running is still 2.
    MonitorThreads& r = monitorThreads();
    std::vector<VPLDetachableThreadHandle__t> ended;
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        if (it->ended) {
            ended.push_back(it->handle);
        } else if (detachRest) {
            LOG_ERROR("CacheMonitor thread of activationId %u still running; left detached", it->activationId);
            VPLDetachableThread_Detach(&it->handle);
        } else {
            ++it;
            continue;
        }
        it = r.entries.erase(it);
    }
    // Read before the mutex is released, so a thread started during the joins does not alter the
    // answer.
    const bool none = r.running == 0;
    lock.unlock();
    for (VPLDetachableThreadHandle__t& h : ended) VPLDetachableThread_Join(&h);
    lock.lock();
    return none;
}

// Step b of a refresh: the local device's description at the service, corrected when
// it is out of date. 0 or UpdateDeviceInfo's code.
int updateLocalDeviceInfo(const UpdateContext& ctx) {
    // A device absent from the answer is not treated as an error; there is simply nothing to
    // correct.
    const vplex::vsDirectory::DeviceInfo* self = Util_FindDeviceInfo(ctx.deviceId, ctx.cloudInfo.devices());
    if (self == nullptr) return 0;
    LOG_INFO("Local device is linked for user %" PRIu64 "; deviceName=\"%s\"", ctx.userId, self->devicename().c_str());
    // Only the texts that differ are filled in; the others go to the update call empty.
    std::string protocolVersion, buildInfo, osVersion, modelNumber;
    bool differs = false;
    if (self->protocolversion() != kProtocolVersion) {
        LOG_INFO("Protocol version (original %s) updated to %s", self->protocolversion().c_str(), kProtocolVersion);
        // A string moved in: GCC 12 takes the inlined copy of a C string here for an
        // overlapping one (-Wrestrict).
        protocolVersion = std::string(kProtocolVersion);
        differs = true;
    }
    // One optional text of the description against what this device says.
    auto check = [&](bool has, const std::string& current, const std::string& wanted, const char* name,
                     std::string* out) {
        // A text the service does not hold counts as different, whatever this device reports.
        if (has && current == wanted) return;
        if (has) {
            LOG_INFO("%s (original %s) updated to %s", name, current.c_str(), wanted.c_str());
        } else {
            LOG_INFO("%s not found, set to %s", name, wanted.c_str());
        }
        *out = wanted;
        differs = true;
    };
    check(self->has_buildinfo(), self->buildinfo(), Query_BuildInfo(), "BuildInfo", &buildInfo);
    std::string text;
    int rc = Query_GetOsVersion(&text);
    if (rc != 0) {
        // Failing to read the OS version only leaves that text out of the comparison; the refresh
        // goes on. The model number below is handled the same way.
        LOG_ERROR("VPL_GetOSVersion failed: %d", rc);
    } else {
        check(self->has_osversion(), self->osversion(), text, "OSVersion", &osVersion);
    }
    rc = Query_GetModelNumber(&text);
    if (rc != 0) {
        LOG_ERROR("VPL_GetDeviceInfo failed: %d", rc);
    } else {
        check(self->has_modelnumber(), self->modelnumber(), text, "ModelNumber", &modelNumber);
    }
    if (!differs) return 0;
    rc = Query_UpdateDeviceInfo(ctx.userId, Query_SessionInfo(ctx.session), "", osVersion, protocolVersion,
                                modelNumber, buildInfo);
    // The code is passed on and makes the whole refresh count as failed, so the answer is not
    // merged.
    if (rc != 0) LOG_ERROR("Fail to update DeviceInfo: %d", rc);
    return rc;
}

// One refresh without any hold: GetCloudInfo, the local device's description, and one
// address query per storage assignment.
int privUpdateFromVsds(UpdateContext& ctx) {
    int rc = Query_GetCloudInfo(ctx.userId, Query_SessionInfo(ctx.session), ctx.deviceId, kCloudInfoVersion,
                                &ctx.cloudInfo);
    if (rc != 0) return rc;
    rc = updateLocalDeviceInfo(ctx);
    if (rc != 0) return rc;
    for (const vplex::vsDirectory::UserStorage& s : ctx.cloudInfo.storageassignments()) {
        LOG_DEBUG("Calling %s", "VPLVsDirectory_GetUserStorageAddress");
        vplex::vsDirectory::GetUserStorageAddressOutput out;
        rc = Query_GetUserStorageAddress(ctx.userId, Query_SessionInfo(ctx.session), s.storageclusterid(), &out);
        // One failed address query drops the whole round: processUpdates runs only after a
        // complete refresh.
        if (rc != 0) return rc;
        // One address is appended per assignment, in the order of the answer, because
        // processUpdates pairs the two lists by index.
        ctx.storageAddresses.emplace_back();
        Util_CopyUserStorageAddress(&ctx.storageAddresses.back(), out);
    }
    return 0;
}

// The thread's end: the slot no longer points at the semaphore that is destroyed.
void monitorExit(VPLSem__t* sem) {
    LOG_INFO("CacheMonitor thread exiting");
    {
        // Takes the cache lock itself, so callers release theirs before calling monitorExit.
        CacheAutoLock lock;
        if (lock.LockForWrite() == 0) {
            CachePlayer* p = cache_getUserByPlayerIndex(0);
            // The slot may already belong to a later activation with its own monitor, whose
            // semaphore must stay in place; hence the comparison. The lookup goes by player index
            // because the activation id may no longer be found.
            if (p != nullptr && p->monitorSem == sem) p->monitorSem = nullptr;
        }
    }
    VPLSem_Destroy(sem);
}

void runMonitor(uint32_t activationId);

// Blocks without a time limit until the monitor reports a result, and returns that result. The
// waiter lives on this function's stack, so once it is listed the function must not return before
// it has been woken.
int waitForUpdate(uint32_t activationId) {
    CachePlayer::UpdateRecordWaiter waiter;
    int rc = VPLSem_Init(&waiter.sem, 1, 0);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "VPLSem_Init", rc);
        return rc;
    }
    {
        CacheAutoLock lock;
        rc = lock.LockForWrite();
        if (rc != 0) {
            LOG_ERROR("Failed to obtain lock");
            VPLSem_Destroy(&waiter.sem);
            return rc;
        }
        CachePlayer* p = cache_getUserByActivationId(activationId);
        if (p == nullptr) {
            LOG_ERROR("user for activationId %u is no longer signed-in", activationId);
            VPLSem_Destroy(&waiter.sem);
            return CCD_ERROR_NOT_SIGNED_IN;
        }
        p->addUpdateWaiter(&waiter);
    }
    // The monitor needs the write lock to finish a refresh and wake this waiter, so sleeping with
    // the lock held would block both for good.
    CACHE_REQUIRE_NO_LOCK();
    LOG_INFO("Waiting for updater thread");
    rc = VPLSem_Wait(&waiter.sem);
    if (rc != 0) {
        // The waiter is still listed: it must not go away under the monitor.
        LOG_CRITICAL("%s failed: %d", "VPLSem_Wait", rc);
        FAILED_ASSERT("VPLSem_Wait failed: %d", rc);
    }
    LOG_INFO("Other thread finished updating, rv=%d", waiter.rv);
    VPLSem_Destroy(&waiter.sem);
    return waiter.rv;
}

}  // namespace

// Gathers marks that come close together into one refresh: the first sets a due time and a cap,
// and later ones can only push the due time back. The caller must hold the write lock.
void cacheMonitor_privMarkDirty(CachePlayer& player, const CachedUserDataFlags& flags) {
    CACHE_REQUIRE_WRITE_LOCK();
    player.upToDate.unset(flags);
    // A mark made while a refresh is under way also takes its flags out of that refresh. The
    // answer may have been fetched before the change, so these flags must not be set as up to date
    // when the refresh ends.
    player.refreshing.unset(flags);
    const CCDTiming& t = CCDTiming_Get();
    const uint64_t now = VPLTime_GetMonotonicTime();
    // kNone means that no refresh is scheduled. The monitor restores it when it starts a refresh,
    // so a mark during the refresh opens a new schedule.
    if (player.nextUpdate == kNone) {
        player.nextUpdate = now + t.monitorFirstMarkDelay;
        player.maxUpdate = now + t.monitorMaxDelay;
        // Needed only here, as the monitor may be sleeping without a time limit. In the other
        // branch it already has a timed wait.
        player.wakeMonitor();
    } else if (player.nextUpdate < now + t.monitorMarkSpacing) {
        // The monitor recomputes its wait when it wakes; the cap is never moved.
        player.nextUpdate = now + t.monitorMarkSpacing;
    }
}

void CacheMonitor_MarkDirty(uint64_t userId, const CachedUserDataFlags& flags) {
    CacheAutoLock lock;
    int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
    } else {
        CachePlayer* p = cache_getUserByUserId(userId);
        if (p != nullptr) {
            cacheMonitor_privMarkDirty(*p, flags);
            return;
        }
        // Reached only when no signed-in user has this id; the mark is then dropped with a
        // warning.
        rc = CCD_ERROR_NOT_SIGNED_IN;
    }
    LOG_WARN("Failed: %d", rc);
}

void CacheMonitor_MarkDirtyAll(const CachedUserDataFlags& flags) {
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        LOG_WARN("Failed: %d", rc);
        return;
    }
    CachePlayer* p = cache_getUserByPlayerIndex(0);
    if (p != nullptr) cacheMonitor_privMarkDirty(*p, flags);
}

// Returns 0 at once when the requested items are current, otherwise waits for a refresh and
// returns its result. The caller must not hold the cache lock, because the monitor needs it to
// complete that refresh.
int CacheMonitor_UpdateIfNeeded(uint32_t activationId, const CachedUserDataFlags& flags) {
    LOG_DEBUG("CacheMonitor_UpdateIfNeeded(%u, %s)", activationId, flags.debugString().c_str());
    if (Cache_ThreadHasLock()) {
        LOG_CRITICAL("Cannot update from infra with the cache lock held.");
        FAILED_ASSERT("!Cache_ThreadHasLock()");
    }
    {
        CacheAutoLock lock;
        const int rc = lock.LockForRead();
        if (rc != 0) {
            LOG_ERROR("Failed to obtain lock: %d", rc);
            return rc;
        }
        CachePlayer* p = cache_getUserByActivationId(activationId);
        if (p == nullptr) return CCD_ERROR_NOT_SIGNED_IN;
        CachedUserDataFlags missing = flags;
        // Leaves the requested flags that are not current: asking for A and B when A and C are up
        // to date leaves B.
        missing.unset(p->upToDate);
        // Without the notification connection the cache is never trusted.
        if (ANSConn_IsConnected() && missing == CachedUserDataFlags::NONE) {
            LOG_DEBUG("We are connected to ANS and requested items appear up-to-date: %s",
                      flags.debugString().c_str());
            return 0;
        }
    }
    // The read lock has been dropped by now. The user may sign out in between, which is why
    // waitForUpdate looks up the activation id again.
    return waitForUpdate(activationId);
}

int CacheMonitor_UpdateIfNeeded(bool byUserId, uint64_t userId, const CachedUserDataFlags& flags) {
    uint32_t activationId = 0;
    const int rc = Cache_GetActivationIdForSyncUser(&activationId, byUserId, userId);
    if (rc != 0) return rc;
    return CacheMonitor_UpdateIfNeeded(activationId, flags);
}

// The mutex is held from adding the entry to counting the thread. A thread that ends at once has
// to wait for it, so it finds its entry and cannot lower the count before it was raised.
int CacheMonitor_Start(uint32_t activationId) {
    MonitorThreads& r = monitorThreads();
    std::unique_lock<std::mutex> lock(r.mutex);
    // Threads of earlier activations that have ended are joined here, so a daemon that
    // signs in and out many times keeps no handles of finished threads.
    joinEndedThreads(lock, false);
    r.entries.emplace_back();
    MonitorThreads::Entry& e = r.entries.back();
    e.activationId = activationId;
    // The id travels inside the pointer value, so there is no argument to allocate or free.
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(activationId));
    const int rc = Util_SpawnThread(CacheMonitor_VsdsThreadFn, arg, kMonitorStackSize, true, &e.handle);
    if (rc != 0) {
        // The last entry is still the one added above, as the mutex has not been released since.
        r.entries.pop_back();
        return rc;
    }
    r.running++;
    return 0;
}

void* CacheMonitor_VsdsThreadFn(void* arg) {
    const uint32_t activationId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    runMonitor(activationId);
    MonitorThreads& r = monitorThreads();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (MonitorThreads::Entry& e : r.entries) {
        if (e.activationId == activationId) e.ended = true;
    }
    // Lowered even when the loop found no entry, as happens after a detach removed it; the count
    // covers detached threads too.
    r.running--;
    r.changed.notify_all();
    return nullptr;
}

// Waits up to timeout microseconds for the count to reach zero, joins what has ended and detaches
// the rest. False means that at least one thread was still running.
bool CacheMonitor_JoinThreads(VPLTime_t timeout) {
    MonitorThreads& r = monitorThreads();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.changed.wait_for(lock, std::chrono::microseconds(timeout), [&] { return r.running == 0; });
    return joinEndedThreads(lock, true);
}

bool CacheMonitor_WaitForThreadsToEndForTest(VPLTime_t timeout) {
    MonitorThreads& r = monitorThreads();
    std::unique_lock<std::mutex> lock(r.mutex);
    const bool ended = r.changed.wait_for(lock, std::chrono::microseconds(timeout), [&] { return r.running == 0; });
    // Threads still running stay listed here instead of being detached, so a later call can still
    // join them.
    joinEndedThreads(lock, false);
    return ended;
}

namespace {

// Repeats a cycle of waiting for a due time, copying the inputs, querying the service and merging
// the result. It ends when the user is gone, the lock cannot be taken, or a logout cannot be
// begun.
void runMonitor(uint32_t activationId) {
    // Heap-held so that the slot's pointer stays valid for the thread's whole life.
    auto semHolder = std::make_unique<VPLSem__t>();
    VPLSem__t* sem = semHolder.get();
    int rc = VPLSem_Init(sem, 1, 0);
    if (rc != 0) {
        LOG_CRITICAL("%s failed: %d", "", rc);
        CCDShutdown();
        return;
    }
    {
        CacheAutoLock lock;
        if (lock.LockForWrite() != 0) {
            LOG_ERROR("Failed to obtain lock");
            monitorExit(sem);
            return;
        }
        CachePlayer* p = cache_getUserByActivationId(activationId);
        if (p == nullptr) {
            LOG_INFO("User for activationId %u is no longer signed-in", activationId);
            lock.UnlockNow();
            monitorExit(sem);
            return;
        }
        // From here a mark can wake this thread. A mark made earlier is not lost, since the loop
        // below reads the due time before its first sleep.
        p->monitorSem = sem;
    }
    int retries = 0;
    for (;;) {
        // Wait phase.
        for (;;) {
            CacheAutoLock lock;
            if (lock.LockForWrite() != 0) {
                LOG_ERROR("Failed to obtain lock");
                lock.UnlockNow();
                monitorExit(sem);
                return;
            }
            CachePlayer* p = cache_getUserByActivationId(activationId);
            if (p == nullptr) {
                LOG_INFO("User for activationId %u is no longer signed-in", activationId);
                lock.UnlockNow();
                monitorExit(sem);
                return;
            }
            LOG_INFO("next=%" PRIu64 ", max=%" PRIu64 ", waitersInProgress=%lu, waitersNew=%lu", p->nextUpdate,
                     p->maxUpdate, static_cast<unsigned long>(p->waitersInProgress.size()),
                     static_cast<unsigned long>(p->waitersNew.size()));
            const uint64_t now = VPLTime_GetMonotonicTime();
            bool forever = false;
            uint64_t wait = 0;
            if (p->nextUpdate == kNone) {
                forever = true;
            } else if (now < p->nextUpdate && now < p->maxUpdate) {
                // The cap wins over a due time that keeps moving: at 100, with a due time of 500
                // and a cap of 300, the wait is 200.
                wait = std::min(p->nextUpdate - now, p->maxUpdate - now);
            } else {
                LOG_INFO("Time to update!");
                // Done in the same locked section as clearing the due times and moving the
                // waiters, so a mark that comes afterwards is told apart from this round.
                p->refreshing = CachedUserDataFlags::ALL;
                p->nextUpdate = p->maxUpdate = kNone;
                p->moveWaiters();
                break;
            }
            lock.UnlockNow();
            if (forever) {
                LOG_INFO("Nothing to do; waiting");
                // The result of the wait is not looked at: after each wake the loop reads the due
                // times afresh and decides again.
                VPLSem_Wait(sem);
            } else {
                LOG_INFO("Work to do in %" PRIu64 "us; waiting", wait);
                VPLSem_TimedWait(sem, wait);
            }
            LOG_INFO("Woke up");
        }

        // Made anew for each round, so addresses of an earlier answer do not pile up and shift the
        // pairing by index.
        UpdateContext ctx;
        {
            CacheAutoLock lock;
            if (lock.LockForWrite() != 0) {
                LOG_ERROR("Failed to obtain lock");
                lock.UnlockNow();
                monitorExit(sem);
                return;
            }
            CachePlayer* p = cache_getUserByActivationId(activationId);
            if (p == nullptr) {
                lock.UnlockNow();
                monitorExit(sem);
                return;
            }
            // The inputs are gathered under the lock because the queries that follow run without
            // it, leaving the cache usable by others during slow network calls.
            ctx.deviceId = VirtualDevice_GetDeviceId();
            if (ctx.deviceId == 0) {
                LOG_CRITICAL("No device id for a signed-in user");
                FAILED_ASSERT("VirtualDevice_GetDeviceId() != 0");
            }
            ctx.deviceIsStorageNode = p->isLocalDeviceStorageNode();
            ctx.session = p->details().session();
            ctx.userId = p->user_id();
            ctx.activationId = activationId;
        }

        rc = privUpdateFromVsds(ctx);
        bool loggingOut = false;
        if (rc != 0) {
            LOG_WARN("privUpdateFromVsds (retry %d) for user %" PRIu64 " failed: %d", retries, ctx.userId, rc);
            if (rc == CCD_ERROR_SERVICE_DEVICE_UNLINKED || rc == CCD_ERROR_SERVICE_SESSION_INVALID) {
                LOG_INFO("Session handle %" PRIu64 " was invalidated.", ctx.session.session_handle());
                // Begun before the cache lock is taken. Once it succeeds, each way on from here
                // must reach CCDPrivEndLogout; the two failure exits below skip it because nothing
                // was begun.
                const int lrc = CCDPrivBeginLogout();
                if (lrc == CCD_ERROR_SHUTTING_DOWN) {
                    LOG_INFO("CCD is shutting down!");
                    monitorExit(sem);
                    return;
                }
                if (lrc != 0) {
                    LOG_WARN("CCDPrivBeginLogout failed: %d", lrc);
                    monitorExit(sem);
                    return;
                }
                loggingOut = true;
            }
        }

        LogoutInfo logout;
        {
            CacheAutoLock lock;
            bool gone = lock.LockForWrite() != 0;
            CachePlayer* p = gone ? nullptr : cache_getUserByActivationId(activationId);
            if (p == nullptr) {
                lock.UnlockNow();
                // The user went away during the queries, or the lock failed. The answer is
                // dropped, but a logout already begun still has to be ended.
                if (loggingOut) CCDPrivEndLogout();
                monitorExit(sem);
                return;
            }
            if (p->user_id() != ctx.userId) {
                FAILED_ASSERT("<user->user_id()> (%" PRIu64 ") == <updateContext.userId> (%" PRIu64 ")", p->user_id(),
                              ctx.userId);
            }
            if (rc == 0) {
                retries = 0;
                const int mrc = p->processUpdates(true, ctx);
                if (mrc != 0) {
                    LOG_ERROR("processUpdates for user %" PRIu64 " failed: %d", ctx.userId, mrc);
                    // The waiters receive the merge error, but it schedules no retry, unlike a
                    // failed query.
                    rc = mrc;
                } else {
                    // Uses what is left of refreshing, not ALL: if X was marked during the
                    // queries, it is missing here and stays out of date until the next refresh.
                    p->upToDate.set(p->refreshing);
                }
            } else if (rc == CCD_ERROR_SERVICE_DEVICE_UNLINKED) {
                LOG_INFO("Session invalid due to device unlink; logging out user");
            } else if (rc == CCD_ERROR_SERVICE_SESSION_INVALID) {
                LOG_INFO("User session has been invalidated; logging out user");
            } else if (retries <= kMaxRefreshRetries) {
                // Rescheduled by the marking rule; the fourth failure in a row is not.
                retries++;
                // With NONE no item is marked as out of date; the call only sets the due times for
                // the retry.
                cacheMonitor_privMarkDirty(*p, CachedUserDataFlags::NONE);
            } else {
                retries = 0;
            }
            // Waiters get the result of this attempt and are not held back for a retry. They live
            // on their callers' stacks, so they must not be touched after this call.
            p->wakeupAndClearWaiters(rc);
            if (rc == CCD_ERROR_SERVICE_DEVICE_UNLINKED) {
                // Comes after the waiters are woken, so they see the service's code as the cause.
                privLogoutLocal(*p, &logout, ccd::LOGOUT_REASON_DEVICE_UNLINKED);
            } else if (rc == CCD_ERROR_SERVICE_SESSION_INVALID) {
                privLogoutLocal(*p, &logout, ccd::LOGOUT_REASON_SESSION_INVALID);
            }
        }
        // Runs after the cache lock is released but before the logout is ended. The loop then goes
        // round once more, and the next wait phase leaves the thread if the activation id is no
        // longer found.
        if (logout.needsCleanup) privCleanupAfterLogoutIfNeeded(logout);
        if (loggingOut) CCDPrivEndLogout();
    }
}

}  // namespace
