// The task thread pool of the folder sync engine: a fixed set of detached threads that
// run the transfers of the sync configurations. A task is a function and an argument;
// the only feedback is a post on the semaphore each interested configuration
// registered (its "handle").
//
// General threads (AddGeneralThreads) run anyone's tasks; a dedicated thread
// (RegisterForTaskCompleteNotificationAndAddDedicatedThread) runs its owner's tasks
// first. A general thread's completion posts every registered handle and every
// dedicated owner; a dedicated thread's completion posts only its owner.
//
// Results: 0, SYNC_AGENT_ERR_UNKNOWN_HANDLE, SYNC_AGENT_ERR_HANDLE_EXISTS,
// SYNC_AGENT_ERR_NO_FREE_THREAD, SYNC_AGENT_ERR_POOL_SHUTDOWN,
// SYNC_AGENT_ERR_TASKS_REMAINING, or a platform code of the semaphore or spawn call.
//
// Thread safety: every operation may be called from any thread; one mutex per pool
// guards its state, tasks run without it. The owner creates the pool, removes every
// configuration, calls CheckAndPrepareShutdown and deletes it. Threads that outlive
// the pool leave without touching it and free their own records.
#ifndef ZQE_SYNC_CONFIG_THREAD_POOL_H
#define ZQE_SYNC_CONFIG_THREAD_POOL_H

#include <cstdint>
#include <list>
#include <memory>

#include "ccd_error.h"
#include "vpl_th.h"

struct PoolThread;

class SyncConfigThreadPool {
public:
    typedef void (*TaskFn)(void* ctx);

    SyncConfigThreadPool();
    // Shuts down if not done yet; does not wait for threads.
    ~SyncConfigThreadPool();
    SyncConfigThreadPool(const SyncConfigThreadPool&) = delete;
    SyncConfigThreadPool& operator=(const SyncConfigThreadPool&) = delete;

    bool CheckInitSuccess() const { return initSuccess; }
    // Starts `count` general threads (each with SYNC_CONFIG_THREAD_STACK_SIZE of stack).
    // Threads made before a failure stay.
    int AddGeneralThreads(int count);
    int RegisterForTaskCompleteNotification(VPLSem__t* handle);
    int RegisterForTaskCompleteNotificationAndAddDedicatedThread(VPLSem__t* handle);
    // Posts a registered handle once and forgets it, or asks the handle's dedicated
    // thread to leave after its current task.
    int UnregisterForTaskCompleteNotification(VPLSem__t* handle);
    // Gives the task to the first free general thread.
    int AddTask(TaskFn fn, void* ctx, uint64_t taskInfo);
    // To the owner's dedicated thread when free, else to a free general thread.
    int AddTaskDedicatedThread(VPLSem__t* handle, TaskFn fn, void* ctx, uint64_t taskInfo);
    // Free general threads, general threads, and the shut-down flag.
    void GetInfo(int& unoccupied, int& total, bool& shuttingDown);
    // The same with dedicated threads added: all of them for a null handle, else the
    // handle's own.
    void GetInfo(VPLSem__t* handle, int& unoccupied, int& total, bool& shuttingDown);
    // Refuses further work and asks every thread to leave; SYNC_AGENT_ERR_TASKS_REMAINING
    // when some still run a task.
    int CheckAndPrepareShutdown();

private:
    friend void* SyncConfigThreadPool_threadRoutine(void* arg);
    bool handleExists(VPLSem__t* handle);
    int makeThread(VPLSem__t* owner, std::list<PoolThread*>& list);
    int addGeneralPoolTask(TaskFn fn, void* ctx, uint64_t taskInfo);
    static void assign(PoolThread* t, TaskFn fn, void* ctx, uint64_t taskInfo);

    bool initSuccess = false;
    std::shared_ptr<VPLMutex__t> mutex;
    bool shuttingDown = false;
    std::list<PoolThread*> generalThreads;
    std::list<PoolThread*> dedicatedThreads;
    std::list<VPLSem__t*> notifications;
};

#endif
