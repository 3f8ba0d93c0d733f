// Threads, re-entrant mutexes, reader-writer locks, condition variables, counting
// semaphores and sleeping: thin layers over POSIX threads that add validity checking of
// every object, mutex re-entrancy, microsecond time-outs and the platform error codes.
//
// Every operation returns 0 or a negative code of vpl_error.h; error numbers returned by
// the thread calls are translated with VPLError_XlatErrno. Waits with a time-out measure
// it on the monotonic clock, so a step of the wall clock never ends a wait early or
// stretches it.
#ifndef ZQE_VPL_TH_H
#define ZQE_VPL_TH_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vpl_time.h"

// Validity marker of mutexes, conditions and semaphores. Operations on an object whose
// marker is not VPL_MARKER_LIVE (never initialised, destroyed, overwritten) fail with
// VPL_ERR_INVALID and touch nothing.
#define VPL_MARKER_LIVE 0x476F6F64u
#define VPL_MARKER_DEAD 0xDEADBEEFu

// ---------------------------------------------------------------------------------------
// Threads

// A thread handle: the native thread. VPL_THREAD_NONE is "no thread".
typedef pthread_t VPLThread__t;
#define VPL_THREAD_NONE ((VPLThread__t)0)

// Handle of a thread that may be detached later. Empty (`isValid` false) after join or
// detach, or when the thread was created detached. Initialise a handle that may be
// joined before it was ever created with VPLDETACHABLETHREAD_HANDLE_INIT.
typedef struct {
    pthread_t thread;
    bool isValid;
} VPLDetachableThreadHandle__t;
#define VPLDETACHABLETHREAD_HANDLE_INIT {VPL_THREAD_NONE, false}

// Thread start function: the argument is passed through unchanged; the return value is
// what a join receives.
typedef void* (*VPLThread_fn_t)(void* arg);

#define VPLTHREAD_STACKSIZE_DEFAULT ((size_t)2 * 1024 * 1024)
// Threads run libcurl, OpenSSL, SQLite and protobuf: smaller requested stacks are raised
// to this.
#define VPLTHREAD_STACKSIZE_MIN ((size_t)256 * 1024)
// VPL priorities: -1 takes the creating thread's priority, 0 normal scheduling, 1..9
// real-time (round-robin) scheduling.
#define VPLTHREAD_PRIO_INHERIT (-1)
#define VPLTHREAD_PRIO_NORMAL 0
#define VPLTHREAD_PRIO_MAX 9

// Thread attributes. Defaults (VPLThread_AttrInit): 2 MiB stack, joinable, priority -1.
typedef struct {
    size_t stackSize;     // bytes; 0 means the default
    bool createDetached;  // the thread starts detached and its handle stays empty
    int vplPrio;          // see VPLTHREAD_PRIO_*
} VPLThread__attr_t;

#ifdef __cplusplus
extern "C" {
#endif

// Attribute record helpers. Each returns VPL_ERR_INVALID for a null record, else 0.
// AttrInit fills the defaults; AttrDestroy clears the record to zero.
int VPLThread_AttrInit(VPLThread__attr_t* attr);
int VPLThread_AttrDestroy(VPLThread__attr_t* attr);
int VPLThread_AttrSetStackSize(VPLThread__attr_t* attr, size_t stackSize);
int VPLThread_AttrSetDetachState(VPLThread__attr_t* attr, bool createDetached);

// Starts a thread running fn(arg). `attr` null takes the defaults. Priority -1 resolves
// to the creating thread's priority; when the platform refuses the priority query or
// real-time scheduling (EPERM as a normal user), the thread is created with normal
// scheduling instead of failing. The stack is the asked size (2 MiB for 0), at least
// VPLTHREAD_STACKSIZE_MIN. Reports "Creating thread with stack size = %lu".
// On success returns 0 and stores the thread in *thread, or VPL_THREAD_NONE when the
// attributes ask for a detached thread (such a handle cannot be joined).
// VPL_ERR_INVALID for a null `thread` or `fn`; otherwise the translated native error
// (VPL_ERR_AGAIN for lack of resources, ...), *thread untouched. Thread-safe.
int VPLThread_Create(VPLThread__t* thread, VPLThread_fn_t fn, void* arg,
                     const VPLThread__attr_t* attr);

// Waits for the thread and stores its return value in *retval when retval is non-null.
// VPL_ERR_INVALID for a null handle pointer or an empty handle; VPL_ERR_DEADLK when the
// handle is the calling thread; otherwise the translated native error. The handle keeps
// its value after the join; join each thread once.
int VPLThread_Join(VPLThread__t* thread, void** retval);

// As VPLThread_Create for a handle that may be detached later. Sets *thread empty first
// (when given); after a successful creation of a joinable thread it holds the thread.
// VPL_ERR_INVALID when `fn` is null, or `thread` is null for a thread that is not
// created detached.
int VPLDetachableThread_Create(VPLDetachableThreadHandle__t* thread, VPLThread_fn_t fn,
                               void* arg, const VPLThread__attr_t* attr);

// Waits for the thread (its return value is dropped) and empties the handle on success.
// VPL_ERR_INVALID for null, VPL_ERR_EMPTY_HANDLE for an empty handle, VPL_ERR_DEADLK when
// called by the thread itself; otherwise the translated native error.
int VPLDetachableThread_Join(VPLDetachableThreadHandle__t* thread);

// Detaches the thread and empties the handle on success. VPL_ERR_INVALID for null,
// VPL_ERR_EMPTY_HANDLE for an empty handle; otherwise the translated native error.
int VPLDetachableThread_Detach(VPLDetachableThreadHandle__t* thread);

// The calling thread's handle.
VPLThread__t VPLThread_Self(void);

// The calling thread's kernel thread number (the id printed in every log line).
uint64_t VPLThread_GetNativeId(void);

// Sleeps `time` microseconds once with nanosleep (an interrupted sleep is not resumed);
// 0 only yields the processor. Returns the system call's own result (0, or -1 when
// interrupted), not an error code.
int VPLThread_Sleep(VPLTime_t time);

// Yields the processor once.
void VPLThread_Yield(void);

// ---------------------------------------------------------------------------------------
// Re-entrant mutex

// The owner may lock again; each lock needs its unlock. `owner` is read without the
// native mutex held (through an atomic view); owner and count are written only while the
// native mutex is held. Do not copy a live mutex.
typedef struct {
    pthread_mutex_t pthMutex;
    VPLThread__t owner;    // VPL_THREAD_NONE when free
    int count;             // how many times the owner has locked it
    uint32_t isInitialized;  // validity marker
} VPLMutex__t;

// A mutex defined statically in its initialised state: VPLMutex__t m = VPLMUTEX_INIT;
#define VPLMUTEX_INIT {PTHREAD_MUTEX_INITIALIZER, VPL_THREAD_NONE, 0, VPL_MARKER_LIVE}

// A module-wide mutex usable from process start without VPLMutex_Init:
//   static VPLLazyInitMutex_t s_mutex = VPLLAZYINITMUTEX_INIT;
//   VPLMutex_Lock(VPLLazyInitMutex_GetMutex(&s_mutex));
typedef struct {
    VPLMutex__t mutex;
} VPLLazyInitMutex_t;
#define VPLLAZYINITMUTEX_INIT {VPLMUTEX_INIT}

// The mutex of a lazily initialised definition (null for null). Never fails.
VPLMutex__t* VPLLazyInitMutex_GetMutex(VPLLazyInitMutex_t* lazy);

// Clears owner and count, initialises the native mutex (its translated error is returned
// and the marker stays unset on failure), sets the live marker and returns 0.
// VPL_ERR_INVALID for null. Not thread-safe for one object.
int VPLMutex_Init(VPLMutex__t* mutex);

// Locks. When the caller already owns it, adds 1 to the count without a native call.
// VPL_ERR_INVALID for null or a dead mutex; the translated native error otherwise.
int VPLMutex_Lock(VPLMutex__t* mutex);

// Removes one hold; the last one frees the mutex. VPL_ERR_INVALID for null or a dead
// mutex; VPL_ERR_PERM when the caller is not the owner (the mutex stays as it was).
int VPLMutex_Unlock(VPLMutex__t* mutex);

// 1 when the calling thread owns the mutex, 0 when not, VPL_ERR_INVALID for null.
int VPLMutex_LockedSelf(const VPLMutex__t* mutex);

// Destroys a free mutex and marks it dead (it may be initialised again). A held mutex
// gives VPL_ERR_BUSY and stays live. VPL_ERR_INVALID for null or a dead mutex.
int VPLMutex_Destroy(VPLMutex__t* mutex);

// ---------------------------------------------------------------------------------------
// Reader-writer lock (no re-entrancy, no upgrade: release the read side before taking
// the write side). Each returns VPL_ERR_INVALID for null, else the native result
// translated. The two unlocks release whichever hold the thread has.

typedef struct {
    pthread_rwlock_t rwlock;
} VPLSlimRWLock__t;
#define VPLSLIMRWLOCK_INIT {PTHREAD_RWLOCK_INITIALIZER}

int VPLSlimRWLock_Init(VPLSlimRWLock__t* rwlock);
int VPLSlimRWLock_Destroy(VPLSlimRWLock__t* rwlock);
int VPLSlimRWLock_LockRead(VPLSlimRWLock__t* rwlock);
int VPLSlimRWLock_LockWrite(VPLSlimRWLock__t* rwlock);
int VPLSlimRWLock_UnlockRead(VPLSlimRWLock__t* rwlock);
int VPLSlimRWLock_UnlockWrite(VPLSlimRWLock__t* rwlock);

// ---------------------------------------------------------------------------------------
// Condition variable

typedef struct {
    pthread_cond_t cond;
    uint32_t isInitialized;  // validity marker
} VPLCond__t;
// A condition defined statically in its initialised state. Timed waits measure on the
// monotonic clock for static and initialised conditions alike.
#define VPLCOND_INIT {PTHREAD_COND_INITIALIZER, VPL_MARKER_LIVE}

// Initialises (monotonic clock) and sets the live marker; 0. VPL_ERR_INVALID for null;
// the translated native error (marker unset) on failure.
int VPLCond_Init(VPLCond__t* cond);

// Wake one waiter / every waiter. VPL_ERR_INVALID for null or a dead condition.
int VPLCond_Signal(VPLCond__t* cond);
int VPLCond_Broadcast(VPLCond__t* cond);

// Waits until signalled or until `timeout` microseconds have passed on the monotonic
// clock (VPLTIME_INVALID: no time-out; 0: VPL_ERR_TIMEOUT at once unless signalled).
// The caller must hold `mutex`, possibly several times: the mutex is released completely
// during the wait and afterwards the caller owns it again with its lock count restored,
// whatever the result. Returns 0 when woken, VPL_ERR_TIMEOUT when the time passed,
// VPL_ERR_PERM (without waiting) when the caller does not hold the mutex,
// VPL_ERR_INVALID for a null or dead condition or mutex, else the translated native
// error. Wake-ups may be spurious: callers re-check their predicate.
int VPLCond_TimedWait(VPLCond__t* cond, VPLMutex__t* mutex, VPLTime_t timeout);

// Destroys the condition and marks it dead even when the native destroy fails, whose
// translated error is then returned. VPL_ERR_INVALID for null or a dead condition.
int VPLCond_Destroy(VPLCond__t* cond);

// ---------------------------------------------------------------------------------------
// Counting semaphore with a maximum

typedef struct {
    unsigned int count;     // units available
    unsigned int maxCount;
    unsigned int waitCount;  // threads blocked in a wait
    pthread_mutex_t mutex;  // private; guards the counts
    pthread_cond_t cond;
    uint32_t isInitialized;  // validity marker
} VPLSem__t;

// Count = initialCount, maximum = maxCount. VPL_ERR_INVALID for null, a negative
// maximum or an initial count above the maximum (compared unsigned, so a negative
// initial count fails too); VPL_ERR_NOBUFS when the inner mutex or condition cannot be
// made. 0 on success.
int VPLSem_Init(VPLSem__t* sem, int maxCount, int initialCount);

// Takes one unit, blocking while the count is 0. VPL_ERR_INVALID for null or a dead
// semaphore; VPL_ERR_FAIL when an inner primitive fails.
int VPLSem_Wait(VPLSem__t* sem);

// As VPLSem_Wait, giving up after `timeout` microseconds of the monotonic clock with
// VPL_ERR_TIMEOUT (VPLTIME_INVALID waits without end).
int VPLSem_TimedWait(VPLSem__t* sem, VPLTime_t timeout);

// Adds one unit and wakes at most one waiter. VPL_ERR_MAX (nothing changed) when the
// count is at its maximum; VPL_ERR_INVALID for null or a dead semaphore; VPL_ERR_FAIL
// when an inner primitive fails. Callable from any thread.
int VPLSem_Post(VPLSem__t* sem);

// Destroys the inner mutex and condition and marks the semaphore dead. VPL_ERR_FAIL
// when either destruction failed; VPL_ERR_INVALID for null or a dead semaphore.
int VPLSem_Destroy(VPLSem__t* sem);

#ifdef __cplusplus
}  // extern "C"

// Scoped holder of a VPLMutex__t: locks at construction, unlocks at destruction or at
// UnlockNow. A failed lock is a fatal assertion (the process stops with "Failed to lock
// mutex: %d"): a scope never runs believing it holds a mutex it does not. A failed
// unlock reports a warning "Failed to unlock mutex: %d". Belongs to one thread and one
// scope; not copyable.
class MutexAutoLock {
public:
    explicit MutexAutoLock(VPLMutex__t* mutex);
    ~MutexAutoLock();
    MutexAutoLock(const MutexAutoLock&) = delete;
    MutexAutoLock& operator=(const MutexAutoLock&) = delete;

    // Unlocks the held mutex, if any; holds nothing afterwards.
    void UnlockNow();

    // Locks `mutex` again after UnlockNow. Calling it while a mutex is still held is a
    // programming error: reports "MutexAutoLock: must call UnlockNow before Relock!" and
    // stops the process.
    void Relock(VPLMutex__t* mutex);

private:
    void lock(VPLMutex__t* mutex);
    VPLMutex__t* mutex_;
};
#endif  // __cplusplus

#endif
