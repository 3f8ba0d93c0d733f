// The cache lock: one reader/writer lock over everything the cache object holds, with a
// per-thread record of holds on top, so that holds nest (a function that holds the lock
// may call another that takes it again) and cache functions can check at entry what
// their caller holds.
//
// Rules every thread keeps:
// - Holds nest to any depth: read in read, read in write, write in write. Only the first
//   take and the last release touch the platform lock.
// - A thread holding only read never asks for write: that is a broken contract and stops
//   the process ("Cannot upgrade a read lock to a write lock!"). Release every hold, take
//   write, and look up again what was found under the read hold.
// - What the cache lookups return stays valid only while the lock is held.
// - No hold across a call to a cloud service, a wait for another thread, or the stop of
//   a module.
// - Lock order: the cache lock before any module mutex of the daemon core.
// - A hold is released on the thread that took it; CacheAutoLock guarantees it.
#ifndef ZQE_CACHE_LOCK_HPP
#define ZQE_CACHE_LOCK_HPP

#include "vpl_th.h"

// One thread's holds of the cache lock.
struct ThreadLocks {
    int tlr = 0;  // read holds
    int tlw = 0;  // write holds
};

// The calling thread's record: made zeroed on its first call, freed when the thread ends.
ThreadLocks* getThreadLocks();

// The platform reader/writer lock with the nesting rules above. Each operation returns 0
// or CCD_ERROR_LOCK_FAILED (the platform refused; the thread's counts are unchanged).
// Thread-safe; `locks` must be the calling thread's own record.
class RWLock {
public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    // Adds one read hold. Takes the platform lock for read only when the thread holds
    // nothing yet.
    int lock(ThreadLocks* locks);
    // Adds one write hold. A thread holding only read stops the process.
    int lockWrite(ThreadLocks* locks);
    // Removes one hold (read holds taken inside a write hold first). A thread holding
    // nothing stops the process.
    int unlock(ThreadLocks* locks);

private:
    VPLSlimRWLock__t rwlock_;
};

// Cache-level takes and releases, used by every module.
// Cache_Lock / Cache_LockWrite: 0, CCD_ERROR_LOCK_FAILED, or CCD_ERROR_SHUTTING_DOWN when
// the cache is not initialised (the hold is released again then).
int Cache_Lock();
int Cache_LockWrite();
// Releases one hold: 0 or CCD_ERROR_LOCK_FAILED. Calling it while the cache is not
// initialised is a broken contract and stops the process.
int Cache_Unlock();
// Whether the calling thread holds the lock at all / for write.
bool Cache_ThreadHasLock();
bool Cache_ThreadHasWriteLock();

// Scoped holder of the cache lock. Belongs to one thread and scope; not copyable.
class CacheAutoLock {
public:
    CacheAutoLock() = default;
    ~CacheAutoLock() { UnlockNow(); }
    CacheAutoLock(const CacheAutoLock&) = delete;
    CacheAutoLock& operator=(const CacheAutoLock&) = delete;

    // Cache_Lock / Cache_LockWrite; on 0 the holder releases at UnlockNow or scope end.
    int LockForRead();
    int LockForWrite();
    // Releases the hold, if any; a second call does nothing.
    void UnlockNow();

private:
    bool locked = false;
};

// Caller contracts of the cache functions: each stops the process (after a critical log
// line naming the condition) when the calling thread's holds do not match.
#define CACHE_REQUIRE_LOCK() CacheLock_Require(Cache_ThreadHasLock(), "Cache_ThreadHasLock()", __FILE__, __func__, __LINE__)
#define CACHE_REQUIRE_WRITE_LOCK() \
    CacheLock_Require(Cache_ThreadHasWriteLock(), "Cache_ThreadHasWriteLock()", __FILE__, __func__, __LINE__)
#define CACHE_REQUIRE_NO_LOCK() CacheLock_Require(!Cache_ThreadHasLock(), "!Cache_ThreadHasLock()", __FILE__, __func__, __LINE__)
void CacheLock_Require(bool holds, const char* condition, const char* file, const char* func, int line);

#endif
