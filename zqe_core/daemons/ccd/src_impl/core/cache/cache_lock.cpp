/*
 * Nests holds of one platform reader/writer lock by counting them per thread, so the platform lock
 * is touched only when a thread's total goes from 0 to 1 or back. A take fetches the calling
 * thread's record, passes it to the cache's lock, and is undone if the cache turns out not to be
 * initialised. The scoped holder and the contract checks sit on top of the same counts. The record
 * belongs to the thread and not to a lock object, so it can describe the holds of just one lock.
 */
#include "cache_lock.hpp"

#include <pthread.h>

#include "cache.hpp"
#include "ccd_error.h"
#include "log.h"
#include "vplex_assert.h"

namespace {

pthread_once_t s_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t s_key;
// Set only inside the once routine, so a thread that has returned from pthread_once reads a
// settled value.
bool s_keyMade = false;

// Key destructor: pthread runs it at thread exit, and only for a thread whose stored value is not
// null.
void freeThreadLocks(void* p) { delete static_cast<ThreadLocks*>(p); }

void makeGlobalKey() {
    const int rc = pthread_key_create(&s_key, freeThreadLocks);
    if (rc != 0) {
        LOG_CRITICAL("pthread_key_create failed: %d", rc);
        return;
    }
    s_keyMade = true;
}

void logCounts(const void* lock, const ThreadLocks* t) {
    LOG_DEBUG("Lock %p updated (tlr:%d, tlw:%d)", lock, t->tlr, t->tlw);
}

}  // namespace

ThreadLocks* getThreadLocks() {
    const int rc = pthread_once(&s_keyOnce, makeGlobalKey);
    if (rc != 0) LOG_CRITICAL("pthread_once failed: %d", rc);
    // When the key or the record cannot be made (already logged at critical level), a
    // thread-local record keeps the counts of this thread correct all the same.
    static thread_local ThreadLocks t_fallback;
    if (!s_keyMade) return &t_fallback;
    auto* locks = static_cast<ThreadLocks*>(pthread_getspecific(s_key));
    if (locks == nullptr) {
        locks = new ThreadLocks();
        const int set = pthread_setspecific(s_key, locks);
        if (set != 0) {
            LOG_CRITICAL("pthread_setspecific failed: %d", set);
            // The key did not take the record, so no destructor would free it.
            delete locks;
            return &t_fallback;
        }
    }
    return locks;
}

RWLock::RWLock() {
    const int rc = VPLSlimRWLock_Init(&rwlock_);
    if (rc != 0) LOG_ERROR("%s failed: %d", "VPLSlimRWLock_Init", rc);
}

RWLock::~RWLock() { VPLSlimRWLock_Destroy(&rwlock_); }

int RWLock::lock(ThreadLocks* t) {
    LOG_DEBUG("Waiting to acquire lock %p (tlr:%d, tlw:%d) as %s", static_cast<void*>(this), t->tlr, t->tlw, "reader");
    // With any hold already there, only the count grows: a read inside one write gives tlr 1, tlw
    // 1 and no platform call, which could otherwise block the thread on itself.
    if (t->tlr + t->tlw <= 0) {
        const int rc = VPLSlimRWLock_LockRead(&rwlock_);
        if (rc != 0) {
            LOG_ERROR("%s failed: %d", "VPLSlimRWLock_LockRead", rc);
            logCounts(this, t);
            return CCD_ERROR_LOCK_FAILED;
        }
    }
    t->tlr++;
    logCounts(this, t);
    return 0;
}

int RWLock::lockWrite(ThreadLocks* t) {
    LOG_DEBUG("Waiting to acquire lock %p (tlr:%d, tlw:%d) as %s", static_cast<void*>(this), t->tlr, t->tlw, "writer");
    // Tested before tlr because a writer with a nested read has both counts above 0 and may still
    // nest another write.
    if (t->tlw > 0) {
        t->tlw++;
    } else if (t->tlr > 0) {
        LOG_CRITICAL("Cannot upgrade a read lock to a write lock!");
        FAILED_ASSERT("Cannot upgrade a read lock to a write lock!");
    } else {
        const int rc = VPLSlimRWLock_LockWrite(&rwlock_);
        if (rc != 0) {
            LOG_ERROR("%s failed: %d", "VPLSlimRWLock_LockWrite", rc);
            logCounts(this, t);
            return CCD_ERROR_LOCK_FAILED;
        }
        t->tlw++;
    }
    logCounts(this, t);
    return 0;
}

int RWLock::unlock(ThreadLocks* t) {
    LOG_DEBUG("Unlocking %p (tlr:%d, tlw:%d)", static_cast<void*>(this), t->tlr, t->tlw);
    if (t->tlr + t->tlw <= 0) {
        LOG_CRITICAL("Thread did not have a lock!");
        FAILED_ASSERT("Thread did not have a lock!");
    }
    if (t->tlr + t->tlw == 1) {
        // Reads are dropped first, so the last hold is of the kind the platform lock was taken
        // with. From tlr 1, tlw 1 the first unlock only lowers tlr; the second finds tlr 0 and
        // releases for write.
        const bool read = t->tlr > 0;
        const int rc = read ? VPLSlimRWLock_UnlockRead(&rwlock_) : VPLSlimRWLock_UnlockWrite(&rwlock_);
        if (rc != 0) {
            LOG_ERROR("%s failed: %d", read ? "VPLSlimRWLock_UnlockRead" : "VPLSlimRWLock_UnlockWrite", rc);
            logCounts(this, t);
            return CCD_ERROR_LOCK_FAILED;
        }
    }
    if (t->tlr > 0) {
        t->tlr--;
    } else {
        t->tlw--;
    }
    logCounts(this, t);
    return 0;
}

namespace {
int cacheTake(bool write) {
    ThreadLocks* t = getThreadLocks();
    RWLock& lock = __cache().lock;
    const int rc = write ? lock.lockWrite(t) : lock.lock(t);
    if (rc != 0) return rc;
    // Checked once the hold is taken, so a thread that had to wait judges the state after its
    // wait. The undo calls the lock directly because Cache_Unlock asserts that the cache is
    // initialised; it removes one hold, and outer ones stay.
    if (!Cache_IsInitialized()) {
        lock.unlock(t);
        return CCD_ERROR_SHUTTING_DOWN;
    }
    return 0;
}
}  // namespace

int Cache_Lock() { return cacheTake(false); }

int Cache_LockWrite() { return cacheTake(true); }

int Cache_Unlock() {
    if (!Cache_IsInitialized()) FAILED_ASSERT("s_ccdCacheIsInit");
    return __cache().lock.unlock(getThreadLocks());
}

bool Cache_ThreadHasLock() {
    const ThreadLocks* t = getThreadLocks();
    return t->tlr + t->tlw > 0;
}

bool Cache_ThreadHasWriteLock() { return getThreadLocks()->tlw > 0; }

int CacheAutoLock::LockForRead() {
    const int rc = Cache_Lock();
    // The flag stands for a single hold, not a count, so a holder takes once before each
    // UnlockNow.
    if (rc == 0) locked = true;
    return rc;
}

int CacheAutoLock::LockForWrite() {
    const int rc = Cache_LockWrite();
    if (rc == 0) locked = true;
    return rc;
}

void CacheAutoLock::UnlockNow() {
    if (!locked) return;
    Cache_Unlock();
    locked = false;
}

// The macros pass in their own file, function and line, so the log names the function whose
// contract was broken.
void CacheLock_Require(bool holds, const char* condition, const char* file, const char* func, int line) {
    if (holds) return;
    LOGPrint(LOG_LEVEL_CRITICAL, file, line, func, "%s", condition);
    VPLStack_Trace(file, func, line, "%s", condition);
}
