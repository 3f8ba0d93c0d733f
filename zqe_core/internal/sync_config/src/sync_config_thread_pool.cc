/*
 * Runs callers' tasks on worker threads, without a queue: a task finds a free thread at once or is
 * refused. A worker sleeps on its own semaphore; handing over a task fills in its record and posts
 * that semaphore, and afterwards the worker clears the record and posts the semaphores of those
 * waiting for capacity. General threads serve any caller, while a dedicated thread belongs to one
 * semaphore handle, which is also its key. One mutex guards the lists and records, and is shared
 * with the threads so that it can outlive the pool. Shutdown only requests exits; threads remove
 * and free their own records.
 */
#include "sync_config_thread_pool.h"

#include <cinttypes>

#include "file_utils.h"
#include "log.h"
#include "sync_config.h"
#include "vpl_error.h"

// Record of one worker, on the heap. Once the thread is spawned the thread owns it and deletes it
// on leaving. A null ownerHandle marks a general thread.
struct PoolThread {
    VPLDetachableThreadHandle__t threadHandle = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool occupied = false;
    VPLSem__t* ownerHandle = nullptr;
    std::shared_ptr<VPLMutex__t> mutex;
    // Set to null by the pool's destructor, so it must be checked under the mutex before the
    // pool's lists are touched.
    SyncConfigThreadPool* pool = nullptr;
    SyncConfigThreadPool::TaskFn taskFn = nullptr;
    void* taskCtx = nullptr;
    VPLSem__t wakeSem{};
    // Not cleared once set; the assigning code passes over such a thread even when it is idle.
    bool exitRequested = false;
    uint64_t taskInfo = 0;
};

namespace {

void postLogged(VPLSem__t* sem, const char* what) {
    int rc = VPLSem_Post(sem);
    // VPL_ERR_MAX means the semaphore is already at its maximum: a wake-up is pending, so nothing
    // is lost.
    if (rc != 0 && rc != VPL_ERR_MAX) LOG_ERROR("%s(%p):%d", what, sem, rc);
}

}  // namespace

SyncConfigThreadPool::SyncConfigThreadPool() {
    // The deleter runs when the last holder lets go, be it the pool or a thread that outlived it.
    auto m = std::shared_ptr<VPLMutex__t>(new VPLMutex__t{}, [](VPLMutex__t* p) {
        VPLMutex_Destroy(p);
        delete p;
    });
    int rc = VPLMutex_Init(m.get());
    if (rc != 0) {
        LOG_ERROR("VPLMutex_Init:%d", rc);
        return;
    }
    // Published only after a successful init; the public methods test initSuccess before they
    // touch the mutex.
    mutex = std::move(m);
    initSuccess = true;
}

// Requests exit, yields once to give idle threads a chance to leave, then disowns those still
// listed. It does not wait for running tasks.
SyncConfigThreadPool::~SyncConfigThreadPool() {
    if (!initSuccess) return;
    int rc = CheckAndPrepareShutdown();
    if (rc != 0) LOG_ERROR("CheckAndPrepareShutdown:%d", rc);
    VPLThread_Yield();
    MutexAutoLock lock(mutex.get());
    if (!generalThreads.empty())
        LOG_ERROR("Destroying threadPool while there's still %lu general threads!?!? Recovering by allowing delete "
                  "and leaking memory.",
                  (unsigned long)generalThreads.size());
    if (!dedicatedThreads.empty())
        LOG_ERROR("Destroying threadPool while there's still %lu dedicated threads!?!? Recovering by allowing delete "
                  "and leaking memory.",
                  (unsigned long)dedicatedThreads.size());
    // Threads still alive find no pool, free their own records and keep the shared mutex
    // alive until they leave.
    for (PoolThread* t : generalThreads) t->pool = nullptr;
    for (PoolThread* t : dedicatedThreads) t->pool = nullptr;
    generalThreads.clear();
    dedicatedThreads.clear();
}

// Worker body. The mutex is held at the head of the loop and on leaving it, and released while
// waiting and while the task runs. A task handed over before an exit request still runs, because
// exitRequested is not looked at between the wake-up and the call.
void* SyncConfigThreadPool_threadRoutine(void* arg) {
    PoolThread* self = static_cast<PoolThread*>(arg);
    // The thread's name in the log, which outlives its record.
    const uintptr_t id = reinterpret_cast<uintptr_t>(arg);
    std::shared_ptr<VPLMutex__t> mutex = self->mutex;  // outlives the pool if need be
    VPLMutex_Lock(mutex.get());
    LOG_INFO("Starting thread:%p", self);
    while (self->pool && !self->exitRequested) {
        VPLMutex_Unlock(mutex.get());
        int rc = VPLSem_Wait(&self->wakeSem);
        if (rc != 0) {
            LOG_ERROR("VPLSem_Wait:%d", rc);
            VPLMutex_Lock(mutex.get());
            break;
        }
        if (self->taskFn)
            self->taskFn(self->taskCtx);
        else
            LOG_INFO("NULL task for thread %p, maybe just exiting", self);
        VPLMutex_Lock(mutex.get());
        // Cleared before the posts below, so a woken owner finds this thread free.
        self->occupied = false;
        self->taskFn = nullptr;
        self->taskCtx = nullptr;
        self->taskInfo = 0;
        // Once exit is requested or the pool is gone, this thread posts no completion for the task
        // it just ran.
        if (!self->pool || self->exitRequested) break;
        SyncConfigThreadPool* pool = self->pool;
        if (self->ownerHandle) {
            rc = VPLSem_Post(self->ownerHandle);
            if (rc != 0 && rc != VPL_ERR_MAX) LOG_ERROR("VPLSem_Post:%d, handle:%p", rc, self->ownerHandle);
        } else {
            // A freed general thread is capacity for anyone, so dedicated owners and registered
            // handles are all woken, not just the one whose task ended. A woken waiter must check
            // for itself whether its own task is done.
            for (PoolThread* d : pool->dedicatedThreads) postLogged(d->ownerHandle, "Dedicated Thread Notification");
            for (VPLSem__t* h : pool->notifications) postLogged(h, "General Thread Notification");
        }
    }
    LOG_INFO("Exiting thread Begin:%p  Reasons(%p,%d)", self, self->pool, self->exitRequested);
    SyncConfigThreadPool* pool = self->pool;
    if (pool) {
        std::list<PoolThread*>& list = self->ownerHandle ? pool->dedicatedThreads : pool->generalThreads;
        // Unlisted under the mutex before the delete below, so no pool method can meet a freed
        // record.
        list.remove(self);
        LOG_INFO(self->ownerHandle ? "Thread state dedicated (%p) deleted" : "Thread state general (%p) delete",
                 self);
    }
    int rc = VPLSem_Destroy(&self->wakeSem);
    if (rc != 0) LOG_ERROR("VPLSem_Destroy:%d", rc);
    delete self;
    // Works after the delete because `mutex` is this function's own shared copy; the log line
    // below uses `id` for the same reason.
    VPLMutex_Unlock(mutex.get());
    LOG_INFO("Exiting thread Done:%#" PRIxPTR, id);
    return nullptr;
}

// The caller holds the mutex. The new thread locks it first thing, so it cannot try to unlist
// itself before push_back has listed it.
int SyncConfigThreadPool::makeThread(VPLSem__t* owner, std::list<PoolThread*>& list) {
    auto* t = new PoolThread;
    t->ownerHandle = owner;
    t->mutex = mutex;
    t->pool = this;
    int rc = VPLSem_Init(&t->wakeSem, 1, 0);
    if (rc != 0) {
        delete t;
        return rc;
    }
    rc = Util_SpawnThread(SyncConfigThreadPool_threadRoutine, t, SYNC_CONFIG_THREAD_STACK_SIZE, false,
                          &t->threadHandle);
    // No thread took over the record, so it is released here.
    if (rc != 0) {
        LOG_ERROR("Util_SpawnThread:%d", rc);
        int drc = VPLSem_Destroy(&t->wakeSem);
        if (drc != 0) LOG_ERROR("VPLSem_Destroy:%d", drc);
        delete t;
        return rc;
    }
    list.push_back(t);
    return 0;
}

// Stops at the first failure and keeps the threads already made: with count 4 and the third
// failing, two stay and the log reports 2 requests outstanding.
int SyncConfigThreadPool::AddGeneralThreads(int count) {
    LOG_INFO("Adding %d threads to general thread pool.", count);
    if (!initSuccess) return CCD_ERROR_NOT_INIT;
    MutexAutoLock lock(mutex.get());
    if (shuttingDown) {
        LOG_ERROR("Already shutdown.");
        return SYNC_AGENT_ERR_POOL_SHUTDOWN;
    }
    for (int i = 0; i < count; i++) {
        int rc = makeThread(nullptr, generalThreads);
        if (rc != 0) {
            LOG_ERROR("VPLSem_Init or spawn:%d for thread request:%d", rc, count - i);
            return rc;
        }
    }
    return 0;
}

// The caller holds the mutex. A handle may stand once, in one role. An exiting dedicated thread
// still counts until it has unlisted itself.
bool SyncConfigThreadPool::handleExists(VPLSem__t* handle) {
    for (VPLSem__t* h : notifications)
        if (h == handle) {
            LOG_ERROR("Found %p in general pool", handle);
            return true;
        }
    for (PoolThread* t : dedicatedThreads)
        if (t->ownerHandle == handle) {
            LOG_ERROR("Found %p in dedicated thread pool", handle);
            return true;
        }
    return false;
}

int SyncConfigThreadPool::RegisterForTaskCompleteNotification(VPLSem__t* handle) {
    if (!initSuccess) return CCD_ERROR_NOT_INIT;
    MutexAutoLock lock(mutex.get());
    if (shuttingDown) {
        LOG_ERROR("Already shutdown.");
        return SYNC_AGENT_ERR_POOL_SHUTDOWN;
    }
    if (handleExists(handle)) {
        LOG_ERROR("Handle already exists:%p", handle);
        return SYNC_AGENT_ERR_HANDLE_EXISTS;
    }
    notifications.push_back(handle);
    return 0;
}

int SyncConfigThreadPool::RegisterForTaskCompleteNotificationAndAddDedicatedThread(VPLSem__t* handle) {
    if (!initSuccess) return CCD_ERROR_NOT_INIT;
    MutexAutoLock lock(mutex.get());
    if (shuttingDown) {
        LOG_ERROR("Already shutdown.");
        return SYNC_AGENT_ERR_POOL_SHUTDOWN;
    }
    if (handleExists(handle)) {
        LOG_ERROR("Handle already exists:%p", handle);
        return SYNC_AGENT_ERR_HANDLE_EXISTS;
    }
    LOG_INFO("Adding dedicated thread(%p).", handle);
    int rc = makeThread(handle, dedicatedThreads);
    if (rc != 0) LOG_ERROR("VPLSem_Init or spawn:%d for thread request(%p)", rc, handle);
    return rc;
}

// A shared handle is removed at once. A dedicated thread is only asked to exit, and stays listed
// until it does.
int SyncConfigThreadPool::UnregisterForTaskCompleteNotification(VPLSem__t* handle) {
    if (!initSuccess) return CCD_ERROR_NOT_INIT;
    MutexAutoLock lock(mutex.get());
    if (shuttingDown) return SYNC_AGENT_ERR_POOL_SHUTDOWN;
    for (auto it = notifications.begin(); it != notifications.end(); ++it) {
        if (*it == handle) {
            // A last post, so a waiter on this handle does not sleep on after its registration
            // ends.
            postLogged(handle, "VPLSem_Post");
            notifications.erase(it);
            return 0;
        }
    }
    for (PoolThread* t : dedicatedThreads) {
        if (t->ownerHandle == handle) {
            t->exitRequested = true;
            postLogged(&t->wakeSem, "VPLSem_Post");
            return 0;
        }
    }
    return SYNC_AGENT_ERR_UNKNOWN_HANDLE;
}

// The caller holds the mutex and has found the thread free. The fields must be filled before the
// post, since the worker reads the task without the mutex.
void SyncConfigThreadPool::assign(PoolThread* t, TaskFn fn, void* ctx, uint64_t taskInfo) {
    t->occupied = true;
    t->taskFn = fn;
    t->taskCtx = ctx;
    t->taskInfo = taskInfo;
    int rc = VPLSem_Post(&t->wakeSem);
    if (rc != 0 && rc != VPL_ERR_MAX)
        LOG_ERROR("VPLSem_Post:%d, taskInfo=%" PRIu64 ". Continuing, pool thread stuck?", rc, taskInfo);
}

// The caller holds the mutex. Takes the first free thread; on SYNC_AGENT_ERR_NO_FREE_THREAD
// nothing is kept, and the caller must offer the task again.
int SyncConfigThreadPool::addGeneralPoolTask(TaskFn fn, void* ctx, uint64_t taskInfo) {
    for (PoolThread* t : generalThreads) {
        if (!t->occupied && !t->exitRequested) {
            assign(t, fn, ctx, taskInfo);
            return 0;
        }
    }
    return SYNC_AGENT_ERR_NO_FREE_THREAD;
}

int SyncConfigThreadPool::AddTask(TaskFn fn, void* ctx, uint64_t taskInfo) {
    if (!initSuccess) return CCD_ERROR_NOT_INIT;
    MutexAutoLock lock(mutex.get());
    if (shuttingDown) {
        LOG_ERROR("Already shutdown.");
        return SYNC_AGENT_ERR_POOL_SHUTDOWN;
    }
    return addGeneralPoolTask(fn, ctx, taskInfo);
}

// Prefers the handle's own thread and falls back to the general ones when it is busy or the handle
// has none. A thread already asked to exit refuses the task outright.
int SyncConfigThreadPool::AddTaskDedicatedThread(VPLSem__t* handle, TaskFn fn, void* ctx, uint64_t taskInfo) {
    if (!initSuccess) return CCD_ERROR_NOT_INIT;
    MutexAutoLock lock(mutex.get());
    if (shuttingDown) {
        LOG_ERROR("Already shutdown.");
        return SYNC_AGENT_ERR_POOL_SHUTDOWN;
    }
    for (PoolThread* t : dedicatedThreads) {
        if (t->ownerHandle != handle) continue;
        if (t->exitRequested) {
            LOG_ERROR("Dedicated thread being shut down:(%p, %" PRIu64 ")", handle, taskInfo);
            return SYNC_AGENT_ERR_UNKNOWN_HANDLE;
        }
        if (!t->occupied) {
            assign(t, fn, ctx, taskInfo);
            return 0;
        }
        break;
    }
    return addGeneralPoolTask(fn, ctx, taskInfo);
}

// Exiting threads count in the total but not as unoccupied: of three threads, one busy and one
// exiting, this gives total 3, unoccupied 1.
void SyncConfigThreadPool::GetInfo(int& unoccupied, int& total, bool& isShuttingDown) {
    unoccupied = 0;
    total = 0;
    isShuttingDown = false;
    if (!initSuccess) return;
    MutexAutoLock lock(mutex.get());
    for (PoolThread* t : generalThreads) {
        total++;
        if (!t->occupied && !t->exitRequested) unoccupied++;
    }
    isShuttingDown = shuttingDown;
}

// Adds dedicated threads to the general counts; a null handle adds all of them. The mutex is taken
// twice, so the two parts can stem from different moments.
void SyncConfigThreadPool::GetInfo(VPLSem__t* handle, int& unoccupied, int& total, bool& isShuttingDown) {
    GetInfo(unoccupied, total, isShuttingDown);
    if (!initSuccess) return;
    MutexAutoLock lock(mutex.get());
    for (PoolThread* t : dedicatedThreads) {
        if (handle && t->ownerHandle != handle) continue;
        total++;
        if (!t->occupied && !t->exitRequested) unoccupied++;
    }
}

// Marks and wakes the threads but does not wait for them. SYNC_AGENT_ERR_TASKS_REMAINING tells
// that tasks were still assigned; the exit requests stand either way.
int SyncConfigThreadPool::CheckAndPrepareShutdown() {
    LOG_INFO("Shutting down SyncConfigThreadPool");
    if (!initSuccess) return 0;
    MutexAutoLock lock(mutex.get());
    shuttingDown = true;
    int busyGeneral = 0, busyDedicated = 0;
    for (PoolThread* t : generalThreads) {
        t->exitRequested = true;
        if (t->occupied) busyGeneral++;
        postLogged(&t->wakeSem, "VPLSem_Post");
    }
    for (PoolThread* t : dedicatedThreads) {
        t->exitRequested = true;
        if (t->occupied) busyDedicated++;
        postLogged(&t->wakeSem, "VPLSem_Post");
    }
    if (busyGeneral || busyDedicated) {
        LOG_ERROR("Task remaining general:%d dedicated:%d)", busyGeneral, busyDedicated);
        return SYNC_AGENT_ERR_TASKS_REMAINING;
    }
    return 0;
}
