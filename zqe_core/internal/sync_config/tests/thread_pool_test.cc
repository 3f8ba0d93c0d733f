/*
 * Tests SyncConfigThreadPool with tasks that stop at a gate, so a test decides when a thread is
 * busy and when it finishes. The fixture owns one pool and two semaphores that stand for task
 * owners; the pool posts them when tasks complete. Since threads act in their own time, expected
 * states are polled with waitFor and not read once. The cases cover refusal when no thread is
 * free, who is notified, shutdown with work in progress, and deletion of the pool under a running
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sync_config_thread_pool.h"
#include "test_support.h"
#include "vpl_error.h"

namespace {

// A task that blocks until released.
struct PoolGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    std::atomic<int> tid{0};  // the thread that ran it last
    // The thread id is stored before running goes up, so a test that has seen the count can rely
    // on tid. The gate stays open once released, and later tasks pass straight through.
    static void run(void* ctx) {
        PoolGate* g = static_cast<PoolGate*>(ctx);
        g->tid = zqe_test::CurrentThreadId();
        g->running++;
        std::unique_lock<std::mutex> lock(g->mu);
        g->cv.wait(lock, [&] { return g->open; });
        g->done++;
    }
    void release() {
        // Changing open under the mutex prevents a lost wake-up between a task's check of the flag
        // and its wait.
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Polls every 2 ms for up to 20 seconds, so a broken pool fails the test and does not hang it. The
// last call covers a condition that came true during the final sleep.
bool waitFor(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

int total(SyncConfigThreadPool& pool) {
    int free = 0, all = 0;
    bool sd = false;
    pool.GetInfo(nullptr, free, all, sd);
    return all;
}

// Counts the posts a handle received (the semaphore has a maximum of 1).
int drain(VPLSem__t* sem) {
    // Posts that pile up count as one, so the result can prove that nothing was posted but not how
    // many tasks completed. Counting also uses the post up.
    int n = 0;
    while (VPLSem_TimedWait(sem, 0) == 0) n++;
    return n;
}

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VPLSem_Init(&a_, 1, 0));
        ASSERT_EQ(0, VPLSem_Init(&b_, 1, 0));
    }
    void TearDown() override {
        // Threads leave by themselves once the pool shuts down.
        if (pool_) {
            // The result is ignored, because a test may already have shut the pool down. Threads
            // have to be gone before the pool is deleted, and the semaphores go last because the
            // pool holds their addresses.
            pool_->CheckAndPrepareShutdown();
            EXPECT_TRUE(waitFor([&] { return total(*pool_) == 0; }));
            delete pool_;
        }
        VPLSem_Destroy(&a_);
        VPLSem_Destroy(&b_);
    }
    SyncConfigThreadPool* pool_ = new SyncConfigThreadPool;
    VPLSem__t a_{}, b_{};
};

TEST_F(ThreadPoolTest, FullPoolRefusesAndRegistrationsAreChecked) {
    ASSERT_TRUE(pool_->CheckInitSuccess());
    ASSERT_EQ(0, pool_->AddGeneralThreads(2));
    EXPECT_EQ(0, pool_->RegisterForTaskCompleteNotification(&a_));
    EXPECT_EQ(SYNC_AGENT_ERR_HANDLE_EXISTS, pool_->RegisterForTaskCompleteNotification(&a_));
    EXPECT_EQ(SYNC_AGENT_ERR_UNKNOWN_HANDLE, pool_->UnregisterForTaskCompleteNotification(&b_));
    PoolGate g;
    EXPECT_EQ(0, pool_->AddTask(PoolGate::run, &g, 1));
    EXPECT_EQ(0, pool_->AddTask(PoolGate::run, &g, 2));
    // The pool has no waiting queue. Both threads count as taken as soon as AddTask accepts, so
    // the third task is refused even if the first two have not begun to run.
    EXPECT_EQ(SYNC_AGENT_ERR_NO_FREE_THREAD, pool_->AddTask(PoolGate::run, &g, 3));
    // No dedicated thread: the dedicated form behaves as AddTask.
    EXPECT_EQ(SYNC_AGENT_ERR_NO_FREE_THREAD, pool_->AddTaskDedicatedThread(&a_, PoolGate::run, &g, 3));
    ASSERT_TRUE(waitFor([&] { return g.running == 2; }));
    g.release();
    ASSERT_TRUE(waitFor([&] { return g.done == 2; }));
    // The done count rises inside the task, before the pool marks the thread free again, hence a
    // second wait.
    ASSERT_TRUE(waitFor([&] {
        int free = 0, all = 0;
        bool sd = false;
        pool_->GetInfo(free, all, sd);
        return free == 2;
    }));
    EXPECT_EQ(0, pool_->UnregisterForTaskCompleteNotification(&a_));
}

TEST_F(ThreadPoolTest, GeneralCompletionPostsEveryoneDedicatedOnlyItsOwner) {
    ASSERT_EQ(0, pool_->AddGeneralThreads(1));
    ASSERT_EQ(0, pool_->RegisterForTaskCompleteNotification(&a_));
    ASSERT_EQ(0, pool_->RegisterForTaskCompleteNotificationAndAddDedicatedThread(&b_));
    PoolGate g;
    // Opened beforehand, so the tasks using this gate run through without stopping.
    g.release();
    // The owner's dedicated thread takes its task.
    ASSERT_EQ(0, pool_->AddTaskDedicatedThread(&b_, PoolGate::run, &g, 1));
    ASSERT_TRUE(waitFor([&] { return g.done == 1; }));
    // The post comes after the task has returned, so it can arrive later than the done count. Once
    // it is here, an empty a_ shows that only the owner was told.
    ASSERT_TRUE(waitFor([&] { return VPLSem_TimedWait(&b_, 0) == 0; }));
    EXPECT_EQ(0, drain(&a_));
    // A general thread's completion posts the registered handle and the dedicated owner.
    ASSERT_EQ(0, pool_->AddTask(PoolGate::run, &g, 2));
    ASSERT_TRUE(waitFor([&] { return g.done == 2; }));
    ASSERT_TRUE(waitFor([&] { return VPLSem_TimedWait(&a_, 0) == 0; }));
    ASSERT_TRUE(waitFor([&] { return VPLSem_TimedWait(&b_, 0) == 0; }));
    // A busy dedicated thread hands the owner's next task to a general thread.
    PoolGate hold;
    ASSERT_EQ(0, pool_->AddTaskDedicatedThread(&b_, PoolGate::run, &hold, 3));
    ASSERT_TRUE(waitFor([&] { return hold.running == 1; }));
    ASSERT_EQ(0, pool_->AddTaskDedicatedThread(&b_, PoolGate::run, &hold, 4));
    // Both tasks are held at once, which is possible only if the second one went to the general
    // thread.
    ASSERT_TRUE(waitFor([&] { return hold.running == 2; }));
    int free = 0, all = 0;
    bool sd = false;
    pool_->GetInfo(&b_, free, all, sd);
    // The owner's view covers the general thread and its own dedicated one, both busy at this
    // point.
    EXPECT_EQ(2, all);
    EXPECT_EQ(0, free);
    hold.release();
    ASSERT_TRUE(waitFor([&] { return hold.done == 2; }));
    EXPECT_EQ(0, pool_->UnregisterForTaskCompleteNotification(&b_));  // its thread leaves
    ASSERT_TRUE(waitFor([&] {
        int f = 0, t = 0;
        bool s = false;
        pool_->GetInfo(nullptr, f, t, s);
        return t == 1;
    }));
}

TEST_F(ThreadPoolTest, ShutdownWithARunningTaskRefusesEverythingAfter) {
    ASSERT_EQ(0, pool_->AddGeneralThreads(2));
    ASSERT_EQ(0, pool_->RegisterForTaskCompleteNotification(&a_));
    PoolGate g;
    ASSERT_EQ(0, pool_->AddTask(PoolGate::run, &g, 1));
    ASSERT_TRUE(waitFor([&] { return g.running == 1; }));
    // The call reports the running task but begins the shutdown all the same, which is why each
    // request after it is refused.
    EXPECT_EQ(SYNC_AGENT_ERR_TASKS_REMAINING, pool_->CheckAndPrepareShutdown());
    EXPECT_EQ(SYNC_AGENT_ERR_POOL_SHUTDOWN, pool_->AddTask(PoolGate::run, &g, 2));
    EXPECT_EQ(SYNC_AGENT_ERR_POOL_SHUTDOWN, pool_->AddTaskDedicatedThread(&a_, PoolGate::run, &g, 2));
    EXPECT_EQ(SYNC_AGENT_ERR_POOL_SHUTDOWN, pool_->AddGeneralThreads(1));
    EXPECT_EQ(SYNC_AGENT_ERR_POOL_SHUTDOWN, pool_->RegisterForTaskCompleteNotification(&b_));
    EXPECT_EQ(SYNC_AGENT_ERR_POOL_SHUTDOWN, pool_->RegisterForTaskCompleteNotificationAndAddDedicatedThread(&b_));
    ASSERT_TRUE(waitFor([&] { return total(*pool_) == 1; }));  // the idle thread left
    // Released only after the refusals and the idle thread's exit were checked, since those need
    // one task still running.
    g.release();
    ASSERT_TRUE(waitFor([&] { return total(*pool_) == 0; }));
    EXPECT_EQ(0, drain(&a_));  // the finishing thread posts nothing
}

TEST_F(ThreadPoolTest, DeletingThePoolWithLiveThreadsLetsThemLeaveSafely) {
    ASSERT_EQ(0, pool_->AddGeneralThreads(1));
    PoolGate g;
    ASSERT_EQ(0, pool_->AddTask(PoolGate::run, &g, 1));
    ASSERT_TRUE(waitFor([&] { return g.running == 1; }));
    delete pool_;
    // Tells TearDown that there is no pool left to shut down or delete.
    pool_ = nullptr;
    // The task is let go only after the deletion, so its thread comes back from the task with no
    // pool to return to.
    g.release();
    ASSERT_TRUE(waitFor([&] { return g.done == 1; }));
    // The thread frees its own record after the pool is gone, and the gate is still in its
    // hands until it has left.
    ASSERT_TRUE(waitFor([&] { return zqe_test::ThreadHasEnded(g.tid); }));
}

}  // namespace
