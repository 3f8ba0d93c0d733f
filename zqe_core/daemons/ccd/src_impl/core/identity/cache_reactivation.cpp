#include "cache_reactivation.hpp"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <mutex>

#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "virtual_device.hpp"
#include "vpl_th.h"

namespace {

constexpr size_t kRetryStackSize = 16 * 1024;

struct Reactivation {
    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    uint64_t userId = 0;  // pending, 0 for none
    bool stopping = false;
    bool hasThread = false;  // `handle` holds a thread not joined yet
    VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
    VPLTime_t firstDelay = kCacheReactivationFirstDelay;
    VPLTime_t maxDelay = kCacheReactivationMaxDelay;
};

// Never destroyed: a daemon stopped late in the program's exit still stops its thread.
Reactivation& state() {
    static Reactivation* s = new Reactivation;
    return *s;
}

enum class Attempt { kDone, kAgain };

// One try under the write hold; kDone when nothing is left to try.
Attempt attempt(uint64_t userId, bool* stopWriters) {
    CacheAutoLock lock;
    int rc = lock.LockForWrite();
    if (rc != 0) {
        // The cache is not there any more (the daemon stops) or the lock failed.
        LOG_ERROR("Failed to obtain lock: %d", rc);
        return rc == CCD_ERROR_SHUTTING_DOWN ? Attempt::kDone : Attempt::kAgain;
    }
    if (Cache_PendingReactivationUser() != userId) return Attempt::kDone;  // dropped meanwhile
    if (cache_getUserByPlayerIndex(0) != nullptr) {
        LOG_INFO("A user was signed in meanwhile; not reactivating user %" PRIu64, userId);
        return Attempt::kDone;
    }
    if (!VirtualDevice_HasCredentials()) {
        LOG_ERROR("Device credentials have been removed; not reactivating user %" PRIu64, userId);
        return Attempt::kDone;
    }
    LOG_INFO("Reactivating user %" PRIu64 " again", userId);
    rc = cache_activateUser(0, userId);
    if (rc != 0) {
        LOG_ERROR("Failed to activate user %" PRIu64 ": %d", userId, rc);
        *stopWriters = true;
        return Cache_IsFinalActivationFailure(rc) ? Attempt::kDone : Attempt::kAgain;
    }
    CCDCache& cache = __cache();
    // A sign-in that failed meanwhile may have forgotten the user in memory only: the file
    // still names them, and so must the next write of it.
    if (cache.mainState.logged_in_user() != userId) {
        cache.mainState.set_logged_in_user(userId);
        rc = cache_writeMainState();
        if (rc != 0) LOG_ERROR("Failed to persist main CCD state: %d", rc);
    }
    {
        // Pending no more while the cache is still held: whoever finds the user signed in
        // (the login event below, a sign-out) finds nothing left pending.
        Reactivation& s = state();
        std::lock_guard<std::mutex> pending(s.mutex);
        if (s.userId == userId) s.userId = 0;
    }
    auto* event = new ccd::CcdiEvent;
    event->mutable_user_login()->set_user_id(userId);
    EventManagerPb_AddEvent(event);
    return Attempt::kDone;
}

void* retryThread(void*) {
    Reactivation& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    VPLTime_t delay = s.firstDelay;
    for (;;) {
        const uint64_t userId = s.userId;
        if (s.stopping || userId == 0) break;
        if (s.changed.wait_for(lock, std::chrono::microseconds(delay), [&] { return s.stopping || s.userId != userId; }))
            continue;
        lock.unlock();
        Attempt next = Attempt::kDone;
        {
            // A failed try is undone as a sign-out is: a sign-in made meanwhile waits until
            // the modules the try started have stopped (they are the process's, not the
            // try's), and the daemon's stop waits for the try.
            CCDLogoutGuard gate;
            if (gate.Begin() == 0) {
                bool stopWriters = false;
                next = attempt(userId, &stopWriters);
                // Modules that write to the cache from their own threads stop only without
                // the lock.
                if (stopWriters) privStopModulesThatWriteToCache();
            }
        }
        lock.lock();
        if (next == Attempt::kDone) {
            if (s.userId == userId) s.userId = 0;
            break;
        }
        delay = delay >= s.maxDelay / 2 ? s.maxDelay : delay * 2;
    }
    return nullptr;
}

// Joins a thread that has ended (or is ending) by itself. REQUIRES: s.mutex held, through
// `lock`, which is released during the join.
void joinThread(std::unique_lock<std::mutex>& lock) {
    Reactivation& s = state();
    if (!s.hasThread) return;
    s.hasThread = false;
    VPLDetachableThreadHandle__t handle = s.handle;
    s.handle = VPLDETACHABLETHREAD_HANDLE_INIT;
    lock.unlock();
    VPLDetachableThread_Join(&handle);
    lock.lock();
}

}  // namespace

bool Cache_IsFinalActivationFailure(int rc) {
    switch (rc) {
        case CCD_ERROR_NOT_SIGNED_IN:
        case CCD_ERROR_CACHE_CORRUPT:
        case CCD_ERROR_BAD_CACHE_VERSION:
        case CCD_ERROR_PARAMETER:
        case CCD_ERROR_SLOT_OCCUPIED:
            return true;
        default:
            return false;
    }
}

int Cache_StartReactivation(uint64_t userId) {
    Reactivation& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // A thread of an earlier start has ended by itself by now, or ends at once.
    s.stopping = true;
    s.changed.notify_all();
    joinThread(lock);
    s.stopping = false;
    s.userId = userId;
    const int rc = Util_SpawnThread(retryThread, nullptr, kRetryStackSize, true, &s.handle);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "Util_SpawnThread", rc);
        s.userId = 0;
        return rc;
    }
    s.hasThread = true;
    LOG_INFO("User %" PRIu64 " stays signed in; the activation is tried again", userId);
    return 0;
}

void Cache_StopReactivation() {
    Reactivation& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.userId = 0;
    s.changed.notify_all();
    joinThread(lock);
}

void Cache_DropPendingReactivation() {
    Reactivation& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.userId == 0) return;
    LOG_INFO("User %" PRIu64 " is no longer reactivated", s.userId);
    s.userId = 0;
    s.changed.notify_all();
}

uint64_t Cache_PendingReactivationUser() {
    Reactivation& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.userId;
}

void Cache_SetReactivationDelaysForTest(VPLTime_t first, VPLTime_t most) {
    Reactivation& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.firstDelay = first != 0 ? first : kCacheReactivationFirstDelay;
    s.maxDelay = most != 0 ? most : kCacheReactivationMaxDelay;
}
