#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "vpl_error.h"
#include "vpl_internal.h"
#include "vpl_th.h"

// Every timed wait measures on CLOCK_MONOTONIC through pthread_cond_clockwait, which
// also serves conditions defined statically (whose attributes name the wall clock).

namespace {

using vpl_internal::isLive;
using vpl_internal::loadOwner;
using vpl_internal::ownerOf;

bool isLive(const VPLCond__t* cond)
{
    return cond != nullptr && cond->isInitialized == VPL_MARKER_LIVE;
}

bool isLive(const VPLSem__t* sem)
{
    return sem != nullptr && sem->isInitialized == VPL_MARKER_LIVE;
}

int initMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) {
        rc = pthread_cond_init(cond, &attr);
    }
    pthread_condattr_destroy(&attr);
    return rc;
}

// Waits on `cond` with `mutex` (locked once natively) until `deadline`, or without end
// when `deadline` is null. Returns the native result.
int nativeWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    if (deadline == nullptr) {
        return pthread_cond_wait(cond, mutex);
    }
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, deadline);
}

}  // namespace

extern "C" int VPLCond_Init(VPLCond__t* cond)
{
    if (cond == nullptr) {
        return VPL_ERR_INVALID;
    }
    int rc = initMonotonicCond(&cond->cond);
    if (rc != 0) {
        return VPLError_XlatErrno(rc);
    }
    cond->isInitialized = VPL_MARKER_LIVE;
    return VPL_OK;
}

extern "C" int VPLCond_Signal(VPLCond__t* cond)
{
    if (!isLive(cond)) {
        return VPL_ERR_INVALID;
    }
    return VPLError_XlatErrno(pthread_cond_signal(&cond->cond));
}

extern "C" int VPLCond_Broadcast(VPLCond__t* cond)
{
    if (!isLive(cond)) {
        return VPL_ERR_INVALID;
    }
    return VPLError_XlatErrno(pthread_cond_broadcast(&cond->cond));
}

extern "C" int VPLCond_TimedWait(VPLCond__t* cond, VPLMutex__t* mutex, VPLTime_t timeout)
{
    if (!isLive(cond) || !isLive(mutex)) {
        return VPL_ERR_INVALID;
    }
    VPLThread__t self = pthread_self();
    // Waiting with a mutex the caller does not hold would take over another thread's
    // ownership on wake-up.
    if (loadOwner(mutex) != self) {
        return VPL_ERR_PERM;
    }
    struct timespec deadline;
    const struct timespec* deadlinePtr = nullptr;
    if (timeout != VPLTIME_INVALID) {
        if (!vpl_internal::monotonicDeadline(timeout, &deadline)) {
            return VPL_ERR_FAIL;
        }
        deadlinePtr = &deadline;
    }
    // The native mutex is locked once whatever the count; other threads must see the
    // mutex free during the wait.
    int savedCount = mutex->count;
    ownerOf(mutex).store(VPL_THREAD_NONE, std::memory_order_relaxed);
    mutex->count = 0;
    int rc = nativeWait(&cond->cond, &mutex->pthMutex, deadlinePtr);
    mutex->count = savedCount;
    ownerOf(mutex).store(self, std::memory_order_relaxed);
    return VPLError_XlatErrno(rc);
}

extern "C" int VPLCond_Destroy(VPLCond__t* cond)
{
    if (!isLive(cond)) {
        return VPL_ERR_INVALID;
    }
    int rc = pthread_cond_destroy(&cond->cond);
    cond->isInitialized = VPL_MARKER_DEAD;
    return VPLError_XlatErrno(rc);
}

extern "C" int VPLSem_Init(VPLSem__t* sem, int maxCount, int initialCount)
{
    if (sem == nullptr || maxCount < 0 || (unsigned int)initialCount > (unsigned int)maxCount) {
        return VPL_ERR_INVALID;
    }
    sem->count = (unsigned int)initialCount;
    sem->maxCount = (unsigned int)maxCount;
    sem->waitCount = 0;
    if (pthread_mutex_init(&sem->mutex, nullptr) != 0) {
        return VPL_ERR_NOBUFS;
    }
    if (initMonotonicCond(&sem->cond) != 0) {
        pthread_mutex_destroy(&sem->mutex);
        return VPL_ERR_NOBUFS;
    }
    sem->isInitialized = VPL_MARKER_LIVE;
    return VPL_OK;
}

namespace {

int semWait(VPLSem__t* sem, const struct timespec* deadline)
{
    if (pthread_mutex_lock(&sem->mutex) != 0) {
        return VPL_ERR_FAIL;
    }
    while (sem->count == 0) {
        sem->waitCount++;
        int rc = nativeWait(&sem->cond, &sem->mutex, deadline);
        sem->waitCount--;
        if (rc != 0 && sem->count == 0) {
            pthread_mutex_unlock(&sem->mutex);
            return rc == ETIMEDOUT ? VPL_ERR_TIMEOUT : VPL_ERR_FAIL;
        }
        // A wait that timed out while a unit arrived takes the unit: a post may have
        // signalled this waiter, and giving up would leave the unit with nobody woken.
    }
    sem->count--;
    return pthread_mutex_unlock(&sem->mutex) == 0 ? VPL_OK : VPL_ERR_FAIL;
}

}  // namespace

extern "C" int VPLSem_Wait(VPLSem__t* sem)
{
    if (!isLive(sem)) {
        return VPL_ERR_INVALID;
    }
    return semWait(sem, nullptr);
}

extern "C" int VPLSem_TimedWait(VPLSem__t* sem, VPLTime_t timeout)
{
    if (!isLive(sem)) {
        return VPL_ERR_INVALID;
    }
    if (timeout == VPLTIME_INVALID) {
        return semWait(sem, nullptr);
    }
    struct timespec deadline;
    if (!vpl_internal::monotonicDeadline(timeout, &deadline)) {
        return VPL_ERR_FAIL;
    }
    return semWait(sem, &deadline);
}

extern "C" int VPLSem_Post(VPLSem__t* sem)
{
    if (!isLive(sem)) {
        return VPL_ERR_INVALID;
    }
    if (pthread_mutex_lock(&sem->mutex) != 0) {
        return VPL_ERR_FAIL;
    }
    if (sem->count == sem->maxCount) {
        pthread_mutex_unlock(&sem->mutex);
        return VPL_ERR_MAX;
    }
    unsigned int before = sem->count++;
    int rc = VPL_OK;
    // Each unit already available has woken a waiter of its own; signal only when some
    // waiter has not been woken yet. Signalling only on 0 -> 1 would strand a second
    // waiter when two posts come before the first waiter runs.
    if (sem->waitCount > before && pthread_cond_signal(&sem->cond) != 0) {
        rc = VPL_ERR_FAIL;
    }
    if (pthread_mutex_unlock(&sem->mutex) != 0) {
        rc = VPL_ERR_FAIL;
    }
    return rc;
}

extern "C" int VPLSem_Destroy(VPLSem__t* sem)
{
    if (!isLive(sem)) {
        return VPL_ERR_INVALID;
    }
    int rcMutex = pthread_mutex_destroy(&sem->mutex);
    int rcCond = pthread_cond_destroy(&sem->cond);
    sem->isInitialized = VPL_MARKER_DEAD;
    return (rcMutex != 0 || rcCond != 0) ? VPL_ERR_FAIL : VPL_OK;
}
