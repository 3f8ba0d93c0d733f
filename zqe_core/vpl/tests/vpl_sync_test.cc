/*
 * Exercises the mutex, read-write lock, condition and semaphore wrappers, on one thread and with
 * helper threads that contend or wait. Besides return codes, the tests read struct fields such as
 * count and isInitialized directly, so they depend on the layout of those structs. Two fixtures
 * set up and destroy a mutex, one of them with a condition; the remaining tests bring their own
 * objects or static ones. Timeouts are in microseconds, and elapsed time is measured on the
 * monotonic clock. Threads are joined before the objects they use are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "vpl_th.h"
#include "vpl_test_util.h"

namespace {

using vpltest::waitFor;

// Runs `fn` on a new thread and returns its result once it ends.
template <typename Fn>
int onOtherThread(Fn fn)
{
    // A plain int is enough, because join() orders the thread's write before the read below. The
    // caller is blocked in the meantime, so `fn` must not wait for a lock that the caller holds.
    int result = 0;
    std::thread t([&] { result = fn(); });
    t.join();
    return result;
}

// Supplies a live, unlocked mutex to the test body. A test may destroy it itself, because TearDown
// destroys it only while the live marker is set. A test must not leave it locked, since destroying
// a held mutex is refused with VPL_ERR_BUSY.
class VplMutexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VPLMutex_Init(&mutex_), VPL_OK); }
    void TearDown() override
    {
        if (mutex_.isInitialized == VPL_MARKER_LIVE) {
            EXPECT_EQ(VPLMutex_Destroy(&mutex_), VPL_OK);
        }
    }
    VPLMutex__t mutex_;
};

TEST_F(VplMutexTest, ReentrantLockCounts)
{
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    }
    // The count is the owner's nesting depth: three locks make 3, and it takes three unlocks to
    // free the mutex.
    EXPECT_EQ(mutex_.count, 3);
    EXPECT_EQ(VPLMutex_LockedSelf(&mutex_), 1);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
    }
    EXPECT_EQ(VPLMutex_LockedSelf(&mutex_), 0);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_ERR_PERM) << "a fourth unlock";
    // This thread could lock again even if it still held the mutex, so only another thread can
    // show that it is free. That thread also has to unlock, as it is then the owner.
    EXPECT_EQ(onOtherThread([&] {
                  int rc = VPLMutex_Lock(&mutex_);
                  return rc == VPL_OK ? VPLMutex_Unlock(&mutex_) : rc;
              }),
              VPL_OK)
        << "the mutex is free";
}

TEST_F(VplMutexTest, UnlockByAnotherThreadIsRefused)
{
    ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    // Ownership belongs to the locking thread. A refused unlock must leave both owner and count as
    // they were, which the checks below confirm.
    EXPECT_EQ(onOtherThread([&] { return VPLMutex_Unlock(&mutex_); }), VPL_ERR_PERM);
    EXPECT_EQ(onOtherThread([&] { return VPLMutex_LockedSelf(&mutex_); }), 0);
    EXPECT_EQ(VPLMutex_LockedSelf(&mutex_), 1) << "still held";
    EXPECT_EQ(mutex_.count, 1);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
}

TEST_F(VplMutexTest, DestroyedAndHeldMutexes)
{
    ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    EXPECT_EQ(VPLMutex_Destroy(&mutex_), VPL_ERR_BUSY) << "a held mutex stays live";
    EXPECT_EQ(mutex_.isInitialized, VPL_MARKER_LIVE);
    ASSERT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
    ASSERT_EQ(VPLMutex_Destroy(&mutex_), VPL_OK);
    // Destroy leaves a dead marker in the struct, and the calls below are refused until Init makes
    // the same storage live again. The test ends with a live mutex, which TearDown then destroys.
    EXPECT_EQ(mutex_.isInitialized, VPL_MARKER_DEAD);
    EXPECT_EQ(VPLMutex_Lock(&mutex_), VPL_ERR_INVALID);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_ERR_INVALID);
    EXPECT_EQ(VPLMutex_Destroy(&mutex_), VPL_ERR_INVALID);
    // A destroyed mutex can be initialised again.
    ASSERT_EQ(VPLMutex_Init(&mutex_), VPL_OK);
    EXPECT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
}

TEST(VplMutex, NullAndUninitialised)
{
    EXPECT_EQ(VPLMutex_Init(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLMutex_Lock(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLMutex_Unlock(nullptr), VPL_ERR_INVALID);
    // For a usable mutex the result is 1 or 0, but here it is a nonzero error code. Code that
    // tests it as plain true or false would take a null mutex for a held one.
    EXPECT_EQ(VPLMutex_LockedSelf(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLMutex_Destroy(nullptr), VPL_ERR_INVALID);
    VPLMutex__t garbage;
    // A fixed byte pattern gives the uninitialised struct the same contents on each run; Lock has
    // to refuse it because it lacks the live marker.
    memset(&garbage, 0xA5, sizeof garbage);
    EXPECT_EQ(VPLMutex_Lock(&garbage), VPL_ERR_INVALID);
}

TEST(VplMutex, StaticAndLazyDefinitions)
{
    // Neither object gets an Init call here: the macros alone must make them usable, and the lazy
    // one hands out its mutex through VPLLazyInitMutex_GetMutex.
    static VPLMutex__t s_mutex = VPLMUTEX_INIT;
    static VPLLazyInitMutex_t s_lazy = VPLLAZYINITMUTEX_INIT;
    VPLMutex__t* lazy = VPLLazyInitMutex_GetMutex(&s_lazy);
    EXPECT_EQ(VPLLazyInitMutex_GetMutex(nullptr), nullptr);
    for (VPLMutex__t* m : {&s_mutex, lazy}) {
        // Locking twice shows that re-entry also works for mutexes set up this way.
        ASSERT_EQ(VPLMutex_Lock(m), VPL_OK);
        ASSERT_EQ(VPLMutex_Lock(m), VPL_OK);
        EXPECT_EQ(VPLMutex_LockedSelf(m), 1);
        EXPECT_EQ(VPLMutex_Unlock(m), VPL_OK);
        EXPECT_EQ(VPLMutex_Unlock(m), VPL_OK);
        EXPECT_EQ(VPLMutex_LockedSelf(m), 0);
    }
}

TEST(VplMutex, ExcludesOtherThreads)
{
    VPLMutex__t m;
    ASSERT_EQ(VPLMutex_Init(&m), VPL_OK);
    // Deliberately not atomic: two threads add 20000 each, and unsynchronised increments could
    // lose some of the 40000.
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            // The guards are destroyed in reverse order, so the inner one lowers the nesting to 1
            // and the outer one frees the mutex for the other thread.
            MutexAutoLock outer(&m);
            MutexAutoLock inner(&m);  // re-entry costs no native call
            counter++;
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(VPLMutex_Destroy(&m), VPL_OK);
}

TEST(VplMutexAutoLock, UnlockNowAndRelock)
{
    VPLMutex__t m;
    ASSERT_EQ(VPLMutex_Init(&m), VPL_OK);
    {
        MutexAutoLock lock(&m);
        EXPECT_EQ(VPLMutex_LockedSelf(&m), 1);
        lock.UnlockNow();
        EXPECT_EQ(VPLMutex_LockedSelf(&m), 0);
        lock.UnlockNow();  // nothing held: nothing happens
        // Relock is allowed because the guard holds nothing at this point. The destructor must
        // then release the new lock, which is checked after the block.
        lock.Relock(&m);
        EXPECT_EQ(VPLMutex_LockedSelf(&m), 1);
    }
    EXPECT_EQ(VPLMutex_LockedSelf(&m), 0);
    EXPECT_EQ(VPLMutex_Destroy(&m), VPL_OK);
}

TEST(VplMutexAutoLockDeathTest, FailedLockStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VPLMutex__t m;
    ASSERT_EQ(VPLMutex_Init(&m), VPL_OK);
    ASSERT_EQ(VPLMutex_Destroy(&m), VPL_OK);
    // A constructor has no return code, so the guard stops the process when the lock fails. The
    // number in the message is the VPL_ERR_INVALID that locking a destroyed mutex returns.
    EXPECT_DEATH({ MutexAutoLock lock(&m); }, "Failed to lock mutex: -9007");
}

TEST(VplMutexAutoLockDeathTest, RelockWhileHoldingStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VPLMutex__t m;
    ASSERT_EQ(VPLMutex_Init(&m), VPL_OK);
    EXPECT_DEATH(
        {
            MutexAutoLock lock(&m);
            lock.Relock(&m);
        },
        "must call UnlockNow before Relock!");
    // The guard locked the mutex only in the child process, so the parent's copy is still free and
    // can be destroyed.
    EXPECT_EQ(VPLMutex_Destroy(&m), VPL_OK);
}

TEST(VplSlimRWLock, ReadersShareWritersExclude)
{
    VPLSlimRWLock__t lock;
    EXPECT_EQ(VPLSlimRWLock_Init(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSlimRWLock_LockRead(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSlimRWLock_UnlockWrite(nullptr), VPL_ERR_INVALID);
    ASSERT_EQ(VPLSlimRWLock_Init(&lock), VPL_OK);
    ASSERT_EQ(VPLSlimRWLock_LockRead(&lock), VPL_OK);
    // The main thread keeps its read lock while the other thread takes one too. If readers
    // excluded each other, this would hang and not return an error.
    EXPECT_EQ(onOtherThread([&] {
                  int rc = VPLSlimRWLock_LockRead(&lock);
                  return rc == VPL_OK ? VPLSlimRWLock_UnlockRead(&lock) : rc;
              }),
              VPL_OK);
    EXPECT_EQ(onOtherThread([&] {
                  // The native try call reports EBUSY at once. A blocking write lock would never
                  // return, because the reader that has to leave is waiting in join().
                  return pthread_rwlock_trywrlock(&lock.rwlock) == EBUSY ? VPL_OK : VPL_ERR_FAIL;
              }),
              VPL_OK);
    ASSERT_EQ(VPLSlimRWLock_UnlockRead(&lock), VPL_OK);
    // By now both read locks are released, so the writer can get in without blocking.
    ASSERT_EQ(VPLSlimRWLock_LockWrite(&lock), VPL_OK);
    ASSERT_EQ(VPLSlimRWLock_UnlockWrite(&lock), VPL_OK);
    EXPECT_EQ(VPLSlimRWLock_Destroy(&lock), VPL_OK);
}

// ---- conditions --------------------------------------------------------------------------

class VplCondTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VPLMutex_Init(&mutex_), VPL_OK);
        ASSERT_EQ(VPLCond_Init(&cond_), VPL_OK);
    }
    void TearDown() override
    {
        // Tests using this fixture must join their waiters and release the mutex first, as both
        // destroy calls are expected to succeed.
        EXPECT_EQ(VPLCond_Destroy(&cond_), VPL_OK);
        EXPECT_EQ(VPLMutex_Destroy(&mutex_), VPL_OK);
    }
    VPLMutex__t mutex_;
    VPLCond__t cond_;
};

TEST_F(VplCondTest, ZeroTimeoutTimesOutAtOnce)
{
    ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    // The wait is entered with the mutex held and returns with it held, even when it times out at
    // once, so the caller still has to unlock.
    EXPECT_EQ(VPLCond_TimedWait(&cond_, &mutex_, 0), VPL_ERR_TIMEOUT);
    EXPECT_EQ(VPLMutex_LockedSelf(&mutex_), 1);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
}

TEST_F(VplCondTest, TimedWaitEndsNoEarlierThanAsked)
{
    const VPLTime_t timeout = 150 * 1000;
    ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    VPLTime_t start = VPLTime_GetMonotonicTime();
    int rc = VPLCond_TimedWait(&cond_, &mutex_, timeout);
    VPLTime_t waited = VPLTime_GetMonotonicTime() - start;
    EXPECT_EQ(rc, VPL_ERR_TIMEOUT);
    // There is only a lower bound, because a busy machine may delay the return. The timeout of 150
    // * 1000 microseconds is 150 ms.
    EXPECT_GE(waited, timeout);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
}

// The replacement clock is a plain function that takes no arguments, so the time it reports is
// handed over through this global.
VPLTime_t g_steppedWall = 0;
VPLTime_t steppedWallClock()
{
    return g_steppedWall;
}

TEST_F(VplCondTest, WallClockStepDoesNotEndWaitEarly)
{
    // A wall clock a day ahead (or at 1970) must not shorten or stretch the wait.
    const VPLTime_t walls[] = {VPLTime_GetWallClockTime() + 86400ULL * 1000000, 0};
    for (VPLTime_t wall : walls) {
        // Set before the source is installed, so that the first call already sees the stepped
        // time. A deadline taken from the wall clock would be a day off in one pass and decades
        // off in the other.
        g_steppedWall = wall;
        VPLTime_SetWallClockSourceForTest(steppedWallClock);
        const VPLTime_t timeout = 50 * 1000;
        ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
        VPLTime_t start = VPLTime_GetMonotonicTime();
        int rc = VPLCond_TimedWait(&cond_, &mutex_, timeout);
        VPLTime_t waited = VPLTime_GetMonotonicTime() - start;
        EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
        VPLTime_SetWallClockSourceForTest(nullptr);
        EXPECT_EQ(rc, VPL_ERR_TIMEOUT);
        EXPECT_GE(waited, timeout);
        // One second leaves ample slack over the 50 ms asked for, yet still catches a wait that
        // was stretched.
        EXPECT_LT(waited, 1000u * 1000) << "the wait ends on time";
    }
}

TEST_F(VplCondTest, DoublyLockedMutexIsFreeDuringWaitAndRestoredAfter)
{
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
    std::thread other([&] {
        // Locking succeeds only once the waiter has released the mutex in its wait.
        ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
        ASSERT_EQ(VPLMutex_Lock(&mutex_), VPL_OK);
        // The waiter had locked twice, so the wait must give up both levels. The count of 1 is
        // this thread's own lock, and the waiter finds its 2 again afterwards.
        EXPECT_EQ(mutex_.count, 1);
        // The flag changes and the signal is sent while the mutex is held, so the waiter cannot
        // test the flag and then miss the signal before it sleeps.
        done = true;
        EXPECT_EQ(VPLCond_Signal(&cond_), VPL_OK);
        EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
    });
    // The flag is raised before the wait begins, but the other thread still cannot lock until the
    // wait releases the mutex.
    waiting = true;
    int rc = VPL_OK;
    // Condition waits can wake without a signal, so `done` decides when to stop, and an error code
    // ends the loop too.
    while (!done && rc == VPL_OK) {
        rc = VPLCond_TimedWait(&cond_, &mutex_, VPLTIME_INVALID);
    }
    EXPECT_EQ(rc, VPL_OK);
    EXPECT_EQ(VPLMutex_LockedSelf(&mutex_), 1);
    EXPECT_EQ(mutex_.count, 2);
    // Joining with the mutex held does not deadlock: after the signal the waiter could get the
    // mutex back only once the other thread had made its last unlock.
    other.join();
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
    EXPECT_EQ(VPLMutex_Unlock(&mutex_), VPL_OK);
    EXPECT_EQ(VPLMutex_LockedSelf(&mutex_), 0);
}

TEST_F(VplCondTest, BroadcastWakesEveryWaiter)
{
    // These three plain variables are guarded by `mutex_` while the threads run; `woken` is read
    // without it only after both joins.
    int woken = 0;
    bool go = false;
    int waiting = 0;
    auto waiter = [&] {
        MutexAutoLock lock(&mutex_);
        waiting++;
        while (!go) {
            // The two-second limit turns a lost wakeup into a finished test where an unlimited
            // wait would hang.
            if (VPLCond_TimedWait(&cond_, &mutex_, 2 * 1000 * 1000) != VPL_OK) break;
        }
        woken += go ? 1 : 0;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // A waiter keeps the mutex from its increment until its wait releases it. Reading 2 under the
    // mutex therefore means that both have entered the wait, so the broadcast can reach them.
    ASSERT_TRUE(waitFor([&] {
        MutexAutoLock lock(&mutex_);
        return waiting == 2;
    }));
    {
        MutexAutoLock lock(&mutex_);
        go = true;
        EXPECT_EQ(VPLCond_Broadcast(&cond_), VPL_OK);
    }
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
}

TEST_F(VplCondTest, WaitWithoutHoldingTheMutexIsRefused)
{
    // With a zero timeout, a wait that skipped the ownership check would report VPL_ERR_TIMEOUT;
    // VPL_ERR_PERM shows that the check comes first.
    EXPECT_EQ(VPLCond_TimedWait(&cond_, &mutex_, 0), VPL_ERR_PERM);
}

TEST(VplCond, InvalidObjects)
{
    VPLCond__t cond;
    VPLMutex__t mutex;
    EXPECT_EQ(VPLCond_Init(nullptr), VPL_ERR_INVALID);
    ASSERT_EQ(VPLCond_Init(&cond), VPL_OK);
    ASSERT_EQ(VPLMutex_Init(&mutex), VPL_OK);
    EXPECT_EQ(VPLCond_TimedWait(nullptr, &mutex, 0), VPL_ERR_INVALID);
    EXPECT_EQ(VPLCond_TimedWait(&cond, nullptr, 0), VPL_ERR_INVALID);
    // Only the mutex is destroyed here. The condition is still live, so the refusal that follows
    // must come from the mutex.
    EXPECT_EQ(VPLMutex_Destroy(&mutex), VPL_OK);
    EXPECT_EQ(VPLCond_TimedWait(&cond, &mutex, 0), VPL_ERR_INVALID) << "destroyed mutex";
    EXPECT_EQ(VPLCond_Destroy(&cond), VPL_OK);
    EXPECT_EQ(cond.isInitialized, VPL_MARKER_DEAD);
    EXPECT_EQ(VPLCond_Signal(&cond), VPL_ERR_INVALID);
    EXPECT_EQ(VPLCond_Broadcast(&cond), VPL_ERR_INVALID);
    EXPECT_EQ(VPLCond_Destroy(&cond), VPL_ERR_INVALID);
}

TEST(VplCond, StaticConditionTimesOutOnTime)
{
    // No Init call is made on either object, so this checks the timing of a condition set up by
    // the macro alone.
    static VPLCond__t s_cond = VPLCOND_INIT;
    static VPLMutex__t s_mutex = VPLMUTEX_INIT;
    MutexAutoLock lock(&s_mutex);
    const VPLTime_t timeout = 30 * 1000;
    VPLTime_t start = VPLTime_GetMonotonicTime();
    EXPECT_EQ(VPLCond_TimedWait(&s_cond, &s_mutex, timeout), VPL_ERR_TIMEOUT);
    VPLTime_t waited = VPLTime_GetMonotonicTime() - start;
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, 1000u * 1000);
}

// ---- semaphores --------------------------------------------------------------------------

TEST(VplSem, InitValidation)
{
    // Init accepts 0 <= initial <= max. A maximum of 0 is allowed with 0 units, while 2 units with
    // a maximum of 1 are refused.
    const struct {
        int max;
        int initial;
        int rc;
    } table[] = {
        {1, 0, VPL_OK}, {1, 1, VPL_OK}, {0x7FFFFFFF, 0, VPL_OK}, {0, 0, VPL_OK},
        {1, 2, VPL_ERR_INVALID}, {-1, 0, VPL_ERR_INVALID}, {5, -1, VPL_ERR_INVALID},
    };
    for (const auto& row : table) {
        VPLSem__t sem;
        EXPECT_EQ(VPLSem_Init(&sem, row.max, row.initial), row.rc) << row.max << "/" << row.initial;
        // Destroy is called only after a successful Init, since a refused one leaves no semaphore
        // to destroy.
        if (row.rc == VPL_OK) {
            EXPECT_EQ(VPLSem_Destroy(&sem), VPL_OK);
        }
    }
    EXPECT_EQ(VPLSem_Init(nullptr, 1, 0), VPL_ERR_INVALID);
}

TEST(VplSem, PostAtMaximumChangesNothing)
{
    VPLSem__t sem;
    ASSERT_EQ(VPLSem_Init(&sem, 1, 0), VPL_OK);
    // The first post raises the count from 0 to the maximum of 1. The second is refused and must
    // not be remembered, so one wait succeeds and the next times out.
    EXPECT_EQ(VPLSem_Post(&sem), VPL_OK);
    EXPECT_EQ(VPLSem_Post(&sem), VPL_ERR_MAX);
    EXPECT_EQ(sem.count, 1u);
    EXPECT_EQ(VPLSem_TimedWait(&sem, 0), VPL_OK);
    EXPECT_EQ(VPLSem_TimedWait(&sem, 0), VPL_ERR_TIMEOUT) << "one unit only";
    EXPECT_EQ(VPLSem_Destroy(&sem), VPL_OK);
}

TEST(VplSem, TimedWaitEndsNoEarlierThanAsked)
{
    VPLSem__t sem;
    ASSERT_EQ(VPLSem_Init(&sem, 1, 0), VPL_OK);
    const VPLTime_t timeout = 150 * 1000;
    VPLTime_t start = VPLTime_GetMonotonicTime();
    EXPECT_EQ(VPLSem_TimedWait(&sem, timeout), VPL_ERR_TIMEOUT);
    EXPECT_GE(VPLTime_GetMonotonicTime() - start, timeout);
    EXPECT_EQ(VPLSem_Destroy(&sem), VPL_OK);
}

TEST(VplSem, PostWakesWaiter)
{
    VPLSem__t sem;
    ASSERT_EQ(VPLSem_Init(&sem, 1, 0), VPL_OK);
    // Starts as a failure so that the final check passes only if the wait itself returned VPL_OK.
    int rc = VPL_ERR_FAIL;
    std::thread waiter([&] { rc = VPLSem_Wait(&sem); });
    // The post may come before or after the thread starts to wait. Both orders work, because the
    // count keeps the unit until it is taken, which leaves 0 at the end.
    EXPECT_EQ(VPLSem_Post(&sem), VPL_OK);
    waiter.join();
    EXPECT_EQ(rc, VPL_OK);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_EQ(VPLSem_Destroy(&sem), VPL_OK);
}

// Reads the number of waiters under the semaphore's own native mutex, because other threads may be
// entering or leaving a wait at that moment.
unsigned int waitersOf(VPLSem__t* sem)
{
    pthread_mutex_lock(&sem->mutex);
    unsigned int n = sem->waitCount;
    pthread_mutex_unlock(&sem->mutex);
    return n;
}

TEST(VplSem, TwoQuickPostsWakeTwoWaiters)
{
    VPLSem__t sem;
    // The large maximum lets the second post succeed even if no waiter has taken the first unit
    // yet.
    ASSERT_EQ(VPLSem_Init(&sem, 0x7FFFFFFF, 0), VPL_OK);
    std::atomic<int> taken{0};
    auto waiter = [&] {
        if (VPLSem_TimedWait(&sem, 2 * 1000 * 1000) == VPL_OK) taken++;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // Posting starts only when both threads are counted as waiters, so two sleeping threads have
    // to be woken, not late arrivals that find a unit ready.
    ASSERT_TRUE(waitFor([&] { return waitersOf(&sem) == 2; }));
    EXPECT_EQ(VPLSem_Post(&sem), VPL_OK);
    EXPECT_EQ(VPLSem_Post(&sem), VPL_OK);
    // This limit of one second is shorter than the waiters' own two seconds, so a thread that
    // wakes only at its timeout comes too late to count.
    EXPECT_TRUE(waitFor([&] { return taken.load() == 2; }, std::chrono::milliseconds(1000)));
    a.join();
    b.join();
    EXPECT_EQ(VPLSem_Destroy(&sem), VPL_OK);
}

TEST(VplSem, DestroyedSemaphoreIsInvalid)
{
    VPLSem__t sem;
    // One unit is still available when the semaphore is destroyed, and it must not be handed out:
    // both kinds of wait are refused afterwards.
    ASSERT_EQ(VPLSem_Init(&sem, 1, 1), VPL_OK);
    ASSERT_EQ(VPLSem_Destroy(&sem), VPL_OK);
    EXPECT_EQ(sem.isInitialized, VPL_MARKER_DEAD);
    EXPECT_EQ(VPLSem_Wait(&sem), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSem_TimedWait(&sem, 0), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSem_Post(&sem), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSem_Destroy(&sem), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSem_Wait(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLSem_Post(nullptr), VPL_ERR_INVALID);
}

}  // namespace
