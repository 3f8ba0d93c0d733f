/*
 * Starts, joins, detaches and pauses threads on top of POSIX threads, with priorities on the
 * platform layer's own scale. Both create calls check their arguments and then share createThread,
 * which settles the attributes, maps the priority to a native policy and falls back to normal
 * scheduling when real-time is refused. VPLThread_Create hands out a bare thread id, while the
 * VPLDetachableThread calls pair the id with a validity flag that a successful join or detach
 * clears. An attribute struct goes through VPLThread_AttrInit before its use; a null attribute
 * pointer means the defaults.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "vpl_error.h"
#include "vpl_internal.h"
#include "vpl_plat.h"
#include "vpl_th.h"
#include "vpl_thread_prio.h"

using vpl_internal::kNsPerUs;
using vpl_internal::kUsPerSec;

namespace {

constexpr int kNativePrioMax = 99;
constexpr double kNativePrioSpan = 98.0;
constexpr double kVplPrioSpan = 9.0;

// The creating thread's VPL priority. When the platform refuses the query or reports a
// priority outside the mapping, the new thread gets normal scheduling.
int callerVplPrio()
{
    int policy = 0;
    struct sched_param param;
    memset(&param, 0, sizeof param);
    int rc = pthread_getschedparam(pthread_self(), &policy, &param);
    if (rc != 0) {
        VPL_REPORT_WARN("pthread_getschedparam failed with %d", rc);
        return VPLTHREAD_PRIO_NORMAL;
    }
    int prio = vpl_internal::nativeToVplPrio(policy, param.sched_priority);
    return prio < 0 ? VPLTHREAD_PRIO_NORMAL : prio;
}

// Fills native attributes from `attr`. Scheduling refusals are left to pthread_create,
// whose refusal is then answered by a retry with normal scheduling.
void buildNativeAttr(const VPLThread__attr_t& attr, pthread_attr_t* native, bool normalScheduling)
{
    // Zero asks for the default. Smaller sizes are raised to the minimum, because
    // pthread_attr_setstacksize refuses a size below the system's limit and its result is not
    // looked at here.
    size_t stackSize = attr.stackSize != 0 ? attr.stackSize : VPLTHREAD_STACKSIZE_DEFAULT;
    if (stackSize < VPLTHREAD_STACKSIZE_MIN) {
        stackSize = VPLTHREAD_STACKSIZE_MIN;
    }
    pthread_attr_setstacksize(native, stackSize);
    if (attr.createDetached) {
        pthread_attr_setdetachstate(native, PTHREAD_CREATE_DETACHED);
    }
    int policy = SCHED_OTHER;
    int nativePrio = 0;
    if (!normalScheduling) {
        vpl_internal::vplPrioToNative(attr.vplPrio, &policy, &nativePrio);
    }
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = nativePrio;
    // The policy goes in before the priority, as a library may check the priority against the
    // policy already held in the attributes.
    pthread_attr_setschedpolicy(native, policy);
    pthread_attr_setschedparam(native, &param);  // a refused priority is ignored here
    // Without this, the new thread would take the creator's scheduling and the policy and priority
    // set above would be ignored.
    pthread_attr_setinheritsched(native, PTHREAD_EXPLICIT_SCHED);
}

// Runs the creation loop at most twice: a refused real-time request sets normalScheduling, and
// with that set any further error is returned. The native attributes are built afresh on each
// pass, since each pass destroys its own.
int createThread(pthread_t* out, VPLThread_fn_t fn, void* arg, const VPLThread__attr_t* attrIn)
{
    VPLThread__attr_t attr;
    if (attrIn != nullptr) {
        attr = *attrIn;
    } else {
        VPLThread_AttrInit(&attr);
    }
    // Inheritance is resolved here, in the creating thread, and only in the local copy, so the
    // caller's struct still says inherit when another thread uses it later.
    if (attr.vplPrio == VPLTHREAD_PRIO_INHERIT) {
        attr.vplPrio = callerVplPrio();
    }
    bool normalScheduling = attr.vplPrio == VPLTHREAD_PRIO_NORMAL;
    int rc;
    bool reported = false;
    for (;;) {
        pthread_attr_t native;
        rc = pthread_attr_init(&native);
        if (rc != 0) {
            return VPLError_XlatErrno(rc);
        }
        buildNativeAttr(attr, &native, normalScheduling);
        if (!reported) {
            size_t stackSize = 0;
            // Reads the size back, so the log shows what the attributes really hold; a retry does
            // not log it again.
            pthread_attr_getstacksize(&native, &stackSize);
            VPL_REPORT_INFO("Creating thread with stack size = %lu", (unsigned long)stackSize);
            reported = true;
        }
        rc = pthread_create(out, &native, fn, arg);
        pthread_attr_destroy(&native);
        // Real-time scheduling is refused to normal users (EPERM) and for priorities
        // outside the policy's range (EINVAL): such threads run with normal scheduling.
        if ((rc == EPERM || rc == EINVAL) && !normalScheduling) {
            VPL_REPORT_INFO("Real-time scheduling refused (%d); using normal scheduling", rc);
            normalScheduling = true;
            continue;
        }
        break;
    }
    return VPLError_XlatErrno(rc);
}

}  // namespace

namespace vpl_internal {

// Divides in floating point and cuts the fraction: 5 gives 5 / 9.0 * 98 = 54.4, so 54 + 1 = 55.
// The added 1 keeps the result off 0, which is no valid SCHED_RR priority.
void vplPrioToNative(int vplPrio, int* policy, int* nativePrio)
{
    if (vplPrio == VPLTHREAD_PRIO_NORMAL) {
        *policy = SCHED_OTHER;
        *nativePrio = 0;
    } else if (vplPrio >= 1 && vplPrio <= VPLTHREAD_PRIO_MAX) {
        *policy = SCHED_RR;
        *nativePrio = (int)(vplPrio / kVplPrioSpan * kNativePrioSpan) + 1;
    } else {
        *policy = SCHED_RR;
        *nativePrio = -1;
    }
}

// The policy matters only at native priority 0; 1..99 is converted whatever the policy. The
// fraction is cut: 50 gives 49 / 98.0 * 9 = 4.5, so 4.
int nativeToVplPrio(int policy, int nativePrio)
{
    if (policy == SCHED_OTHER && nativePrio == 0) {
        return VPLTHREAD_PRIO_NORMAL;
    }
    if (nativePrio >= 1 && nativePrio <= kNativePrioMax) {
        return (int)((nativePrio - 1) / kNativePrioSpan * kVplPrioSpan);
    }
    return VPL_ERR_INVALID;
}

}  // namespace vpl_internal

extern "C" int VPLThread_AttrInit(VPLThread__attr_t* attr)
{
    if (attr == nullptr) {
        return VPL_ERR_INVALID;
    }
    attr->stackSize = VPLTHREAD_STACKSIZE_DEFAULT;
    attr->createDetached = false;
    attr->vplPrio = VPLTHREAD_PRIO_INHERIT;
    return VPL_OK;
}

// The struct owns no resources, so clearing it is enough; call VPLThread_AttrInit before using it
// again.
extern "C" int VPLThread_AttrDestroy(VPLThread__attr_t* attr)
{
    if (attr == nullptr) {
        return VPL_ERR_INVALID;
    }
    memset(attr, 0, sizeof *attr);
    return VPL_OK;
}

// Stores the size unchecked; zero and too small values are adjusted when the thread is created.
extern "C" int VPLThread_AttrSetStackSize(VPLThread__attr_t* attr, size_t stackSize)
{
    if (attr == nullptr) {
        return VPL_ERR_INVALID;
    }
    attr->stackSize = stackSize;
    return VPL_OK;
}

// Besides the native detach state, this flag decides whether the create calls hand back a usable
// handle.
extern "C" int VPLThread_AttrSetDetachState(VPLThread__attr_t* attr, bool createDetached)
{
    if (attr == nullptr) {
        return VPL_ERR_INVALID;
    }
    attr->createDetached = createDetached;
    return VPL_OK;
}

extern "C" int VPLThread_Create(VPLThread__t* thread, VPLThread_fn_t fn, void* arg,
                                const VPLThread__attr_t* attr)
{
    if (thread == nullptr || fn == nullptr) {
        return VPL_ERR_INVALID;
    }
    // The id lands in a local first, so a failed creation leaves *thread untouched. A detached
    // thread yields the empty handle, as its id may go stale as soon as it ends.
    pthread_t created;
    int rc = createThread(&created, fn, arg, attr);
    if (rc != VPL_OK) {
        return rc;
    }
    *thread = (attr != nullptr && attr->createDetached) ? VPL_THREAD_NONE : created;
    return VPL_OK;
}

extern "C" int VPLThread_Join(VPLThread__t* thread, void** retval)
{
    // An empty handle (a thread created detached) holds no thread to join.
    if (thread == nullptr || *thread == VPL_THREAD_NONE) {
        return VPL_ERR_INVALID;
    }
    if (pthread_equal(*thread, pthread_self())) {
        return VPL_ERR_DEADLK;
    }
    // The handle keeps its value after a successful join, so the caller must not join it a second
    // time.
    return VPLError_XlatErrno(pthread_join(*thread, retval));
}

extern "C" int VPLDetachableThread_Create(VPLDetachableThreadHandle__t* thread, VPLThread_fn_t fn,
                                          void* arg, const VPLThread__attr_t* attr)
{
    bool detached = attr != nullptr && attr->createDetached;
    if (fn == nullptr || (thread == nullptr && !detached)) {
        return VPL_ERR_INVALID;
    }
    // Emptied before the creation, so that a failure or a detached thread leaves a handle that
    // join and detach reject.
    if (thread != nullptr) {
        thread->thread = VPL_THREAD_NONE;
        thread->isValid = false;
    }
    pthread_t created;
    int rc = createThread(&created, fn, arg, attr);
    if (rc == VPL_OK && thread != nullptr && !detached) {
        thread->thread = created;
        thread->isValid = true;
    }
    return rc;
}

extern "C" int VPLDetachableThread_Join(VPLDetachableThreadHandle__t* thread)
{
    if (thread == nullptr) {
        return VPL_ERR_INVALID;
    }
    if (!thread->isValid) {
        return VPL_ERR_EMPTY_HANDLE;
    }
    if (pthread_equal(thread->thread, pthread_self())) {
        return VPL_ERR_DEADLK;
    }
    // The thread's return value is dropped. The handle is emptied only on success, so after an
    // error it still names the thread.
    int rc = VPLError_XlatErrno(pthread_join(thread->thread, nullptr));
    if (rc == VPL_OK) {
        thread->thread = VPL_THREAD_NONE;
        thread->isValid = false;
    }
    return rc;
}

extern "C" int VPLDetachableThread_Detach(VPLDetachableThreadHandle__t* thread)
{
    if (thread == nullptr) {
        return VPL_ERR_INVALID;
    }
    if (!thread->isValid) {
        return VPL_ERR_EMPTY_HANDLE;
    }
    int rc = VPLError_XlatErrno(pthread_detach(thread->thread));
    if (rc == VPL_OK) {
        thread->thread = VPL_THREAD_NONE;
        thread->isValid = false;
    }
    return rc;
}

extern "C" VPLThread__t VPLThread_Self(void)
{
    return pthread_self();
}

// The kernel's thread id, not the pthread id that VPLThread_Self gives. The step through uint32_t
// keeps the widening free of sign extension.
extern "C" uint64_t VPLThread_GetNativeId(void)
{
    return (uint64_t)(uint32_t)gettid();
}

// Takes microseconds: 2500000 becomes 2 s and 500000000 ns. Zero just gives up the processor. The
// result is the system call's 0 or -1 with errno, not a VPL code, and a signal handler can end the
// sleep early.
extern "C" int VPLThread_Sleep(VPLTime_t time)
{
    if (time == 0) {
        return sched_yield();
    }
    struct timespec ts;
    ts.tv_sec = (time_t)(time / kUsPerSec);
    ts.tv_nsec = (long)(time % kUsPerSec) * kNsPerUs;
    return nanosleep(&ts, nullptr);
}

extern "C" void VPLThread_Yield(void)
{
    sched_yield();
}
