/*
 * Builds a recursive mutex on a plain pthread mutex, a scope guard that uses it, and thin wrappers
 * for the pthread read-write lock. Recursion comes from an owner handle and a depth count kept
 * beside the native mutex: a thread that finds itself as owner just changes the count, and the
 * native mutex is taken on the first lock and released on the last unlock. A marker set at the end
 * of initialization gates lock, unlock and destroy. The C calls return VPL error codes, while the
 * guard stops the process when it cannot lock.
 */
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "vpl_error.h"
#include "vpl_internal.h"
#include "vpl_plat.h"
#include "vpl_th.h"

using vpl_internal::isLive;
using vpl_internal::loadOwner;
using vpl_internal::ownerOf;

namespace vpl_internal {

void fatal(const char* message, const char* file, int line, const char* func)
{
    // The message is passed as an argument, so a percent sign in it is not read as a conversion.
    VPL_Report(VPL_REPORT_LEVEL_ERROR, file, line, "%s", message);
    // The C library's assertion-failure text, written by hand so that the process stops
    // the same way in release builds, where NDEBUG removes assert().
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, message);
    // abort() does not promise to flush open streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace vpl_internal

extern "C" VPLMutex__t* VPLLazyInitMutex_GetMutex(VPLLazyInitMutex_t* lazy)
{
    return lazy != nullptr ? &lazy->mutex : nullptr;
}

extern "C" int VPLMutex_Init(VPLMutex__t* mutex)
{
    if (mutex == nullptr) {
        return VPL_ERR_INVALID;
    }
    ownerOf(mutex).store(VPL_THREAD_NONE, std::memory_order_relaxed);
    mutex->count = 0;
    int rc = pthread_mutex_init(&mutex->pthMutex, nullptr);
    if (rc != 0) {
        return VPLError_XlatErrno(rc);
    }
    // Set last, so a failed native init does not mark the mutex as live.
    mutex->isInitialized = VPL_MARKER_LIVE;
    return VPL_OK;
}

extern "C" int VPLMutex_Lock(VPLMutex__t* mutex)
{
    if (!isLive(mutex)) {
        return VPL_ERR_INVALID;
    }
    VPLThread__t self = pthread_self();
    // A match means this thread already holds the native mutex, so the count can be changed
    // directly. Locking the native mutex again would leave the thread waiting for itself.
    if (loadOwner(mutex) == self) {
        mutex->count++;
        return VPL_OK;
    }
    int rc = pthread_mutex_lock(&mutex->pthMutex);
    if (rc != 0) {
        return VPLError_XlatErrno(rc);
    }
    ownerOf(mutex).store(self, std::memory_order_relaxed);
    mutex->count = 1;
    return VPL_OK;
}

extern "C" int VPLMutex_Unlock(VPLMutex__t* mutex)
{
    if (!isLive(mutex)) {
        return VPL_ERR_INVALID;
    }
    if (loadOwner(mutex) != pthread_self()) {
        return VPL_ERR_PERM;
    }
    // With three nested locks the count goes 3, 2, 1 and the first two unlocks return here; the
    // third reaches 0 and releases the native mutex.
    if (--mutex->count > 0) {
        return VPL_OK;
    }
    // Cleared while the native mutex is still held. After the unlock, this store could wipe out
    // the handle of the next owner.
    ownerOf(mutex).store(VPL_THREAD_NONE, std::memory_order_relaxed);
    return VPLError_XlatErrno(pthread_mutex_unlock(&mutex->pthMutex));
}

extern "C" int VPLMutex_LockedSelf(const VPLMutex__t* mutex)
{
    if (mutex == nullptr) {
        return VPL_ERR_INVALID;
    }
    return loadOwner(mutex) == pthread_self() ? 1 : 0;
}

extern "C" int VPLMutex_Destroy(VPLMutex__t* mutex)
{
    if (!isLive(mutex)) {
        return VPL_ERR_INVALID;
    }
    // Destroying a held native mutex is undefined; refuse it while the owner is known.
    if (loadOwner(mutex) != VPL_THREAD_NONE) {
        return VPL_ERR_BUSY;
    }
    int rc = pthread_mutex_destroy(&mutex->pthMutex);
    if (rc != 0) {
        return VPLError_XlatErrno(rc);
    }
    // Changed only after the native destroy succeeded, so a refused destroy leaves the mutex
    // usable.
    mutex->isInitialized = VPL_MARKER_DEAD;
    return VPL_OK;
}

MutexAutoLock::MutexAutoLock(VPLMutex__t* mutex) : mutex_(nullptr)
{
    lock(mutex);
}

MutexAutoLock::~MutexAutoLock()
{
    UnlockNow();
}

void MutexAutoLock::lock(VPLMutex__t* mutex)
{
    int rc = VPLMutex_Lock(mutex);
    if (rc != VPL_OK) {
        // Running the scope without the mutex would corrupt what it guards.
        char message[64];
        snprintf(message, sizeof message, "Failed to lock mutex: %d", rc);
        vpl_internal::fatal(message, __FILE__, __LINE__, __func__);
    }
    // Recorded only once the lock is held; from here on the guard owes one unlock.
    mutex_ = mutex;
}

void MutexAutoLock::UnlockNow()
{
    if (mutex_ == nullptr) {
        return;
    }
    int rc = VPLMutex_Unlock(mutex_);
    if (rc != VPL_OK) {
        VPL_REPORT_WARN("Failed to unlock mutex: %d", rc);
    }
    // Cleared after a failed unlock too, so the destructor does not try a second time.
    mutex_ = nullptr;
}

void MutexAutoLock::Relock(VPLMutex__t* mutex)
{
    // Locking over a held mutex would overwrite mutex_, and the first one would stay locked for
    // good.
    if (mutex_ != nullptr) {
        vpl_internal::fatal("MutexAutoLock: must call UnlockNow before Relock!", __FILE__, __LINE__,
                            __func__);
    }
    lock(mutex);
}

extern "C" int VPLSlimRWLock_Init(VPLSlimRWLock__t* rwlock)
{
    return rwlock == nullptr ? VPL_ERR_INVALID : VPLError_XlatErrno(pthread_rwlock_init(&rwlock->rwlock, nullptr));
}

extern "C" int VPLSlimRWLock_Destroy(VPLSlimRWLock__t* rwlock)
{
    return rwlock == nullptr ? VPL_ERR_INVALID : VPLError_XlatErrno(pthread_rwlock_destroy(&rwlock->rwlock));
}

extern "C" int VPLSlimRWLock_LockRead(VPLSlimRWLock__t* rwlock)
{
    return rwlock == nullptr ? VPL_ERR_INVALID : VPLError_XlatErrno(pthread_rwlock_rdlock(&rwlock->rwlock));
}

extern "C" int VPLSlimRWLock_LockWrite(VPLSlimRWLock__t* rwlock)
{
    return rwlock == nullptr ? VPL_ERR_INVALID : VPLError_XlatErrno(pthread_rwlock_wrlock(&rwlock->rwlock));
}

// POSIX has one unlock call for both modes, which is why the write variant forwards here.
extern "C" int VPLSlimRWLock_UnlockRead(VPLSlimRWLock__t* rwlock)
{
    return rwlock == nullptr ? VPL_ERR_INVALID : VPLError_XlatErrno(pthread_rwlock_unlock(&rwlock->rwlock));
}

extern "C" int VPLSlimRWLock_UnlockWrite(VPLSlimRWLock__t* rwlock)
{
    return VPLSlimRWLock_UnlockRead(rwlock);
}
