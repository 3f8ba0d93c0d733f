#include "cache_reactivation.hpp"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <mutex>

#include <sqlite3.h>

#include "cache.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "virtual_device.hpp"
#include "vpl_error.h"
#include "vpl_th.h"

namespace {

// The whole activation runs on this thread: the per-user modules' starts with their
// database opens and schema checks (SQLite), and on a failure the teardown. Its deepest
// use, measured with the real modules under the address sanitizer, is about 28 KiB of
// the thread's stack (18 KiB below the thread's entry, the rest its thread-local
// storage); twice that and more, beside the platform's 32 KiB reserve, leaves room for
// SQLite's deeper paths (a schema migration).
constexpr size_t kRetryStackSize = 64 * 1024;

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
        cache_signOutWithoutDeviceCredentials(userId);
        return Attempt::kDone;
    }
    LOG_INFO("Reactivating user %" PRIu64 " again", userId);
    rc = cache_activateUser(0, userId);
    if (rc != 0) {
        LOG_ERROR("Failed to activate user %" PRIu64 ": %d", userId, rc);
        *stopWriters = true;
        return Cache_ActivationMayPassLater(rc) ? Attempt::kAgain : Attempt::kDone;
    }
    {
        // Pending no more while the cache is still held: whoever finds the user signed in
        // (the login event, a sign-out) finds nothing left pending.
        Reactivation& s = state();
        std::lock_guard<std::mutex> pending(s.mutex);
        if (s.userId == userId) s.userId = 0;
    }
    rc = privProcessAfterActivateUser(0, userId);
    if (rc == 0) return Attempt::kDone;
    // The main state could not be written (the user is deactivated again). The file still
    // names the user, and so must its next write: the user stays pending.
    *stopWriters = true;
    __cache().mainState.set_logged_in_user(userId);
    Reactivation& s = state();
    std::lock_guard<std::mutex> pending(s.mutex);
    if (s.userId != 0 || s.stopping) return Attempt::kDone;
    s.userId = userId;
    return Attempt::kAgain;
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

bool Cache_ActivationMayPassLater(int rc) {
    switch (rc) {
        // No room, a disk that fails or is busy, as the platform and the cache's files give it.
        case VPL_ERR_NOSPC:
        case VPL_ERR_IO:
        case VPL_ERR_BUSY:
        case VPL_ERR_AGAIN:
        case VPL_ERR_INTR:
        case UTIL_ERR_FWRITE:
        case CCD_ERROR_WRITE_CACHE:
        case CCD_ERROR_OPEN_FILE:
        case CCD_ERROR_LOCK_FAILED:
        // Short of memory, descriptors or threads.
        case VPL_ERR_NOMEM:
        case VPL_ERR_NOBUFS:
        case VPL_ERR_MAX:
        case UTIL_ERR_NO_MEM:
        case CCD_ERROR_NOMEM:
        // The network not up yet: the notification connection, the stream service's port.
        case VPL_ERR_TIMEOUT:
        case VPL_ERR_UNREACH:
        case VPL_ERR_NETDOWN:
        case VPL_ERR_CONNREFUSED:
        case VPL_ERR_CONNRESET:
        case VPL_ERR_ADDRINUSE:
        case VPL_ERR_ADDRNOTAVAIL:
        case CCD_ERROR_NO_HTTP_PORT:
            return true;
        default:
            break;
    }
    // The per-user databases that the activation opens (the photo-stream and document
    // engines', the pinned media's) give an SQLite result negated.
    for (const int sqlite : {SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_NOMEM, SQLITE_CANTOPEN}) {
        if (rc == -sqlite) return true;
    }
    return false;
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
