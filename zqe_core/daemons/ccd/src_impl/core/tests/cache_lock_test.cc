// The cache lock: nesting, what it requires and forbids, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Starts a fresh cache for each test, so the hold counters and the main state begin from known
// values.
class CacheLock : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(Cache_Init(), 0);
    }
    void TearDown() override {
        Cache_Quit();
        CoreTest::TearDown();
    }
};

// Waits (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred) { return zqe_test::Eventually(pred, 30s, 1ms); }

// Holds are counted per thread, tlw for write and tlr for read. With both at 1, the first unlock
// takes the read count to 0 and the second one gives up the write hold.
TEST_F(CacheLock, ReadInsideWriteIsReleasedFirstAndTheWriteHoldLast) {
    ASSERT_EQ(Cache_LockWrite(), 0);
    ASSERT_EQ(Cache_Lock(), 0);
    EXPECT_EQ(getThreadLocks()->tlw, 1);
    EXPECT_EQ(getThreadLocks()->tlr, 1);
    ASSERT_EQ(Cache_Unlock(), 0);
    EXPECT_EQ(getThreadLocks()->tlr, 0);
    EXPECT_TRUE(Cache_ThreadHasWriteLock());
    // Another thread cannot read yet: the platform lock is still held for write.
    std::atomic<bool> gotIt{false};
    // Stays 0 until the other thread runs, so the wait below does not ask about a thread that has
    // no id yet.
    std::atomic<int> tid{0};
    std::thread other([&] {
        tid = zqe_test::CurrentThreadId();
        CacheAutoLock l;
        ASSERT_EQ(l.LockForRead(), 0);
        gotIt = true;
    });
    // Ends on either outcome, the lock wrongly gained or the thread asleep on it, so a broken lock
    // fails at the next line rather than by running out the time-out.
    EXPECT_TRUE(eventually([&] { return gotIt || (tid != 0 && zqe_test::ThreadWaitsOnALock(tid)); }));
    EXPECT_FALSE(gotIt);
    ASSERT_EQ(Cache_Unlock(), 0);
    EXPECT_TRUE(eventually([&] { return gotIt.load(); }));
    other.join();
    EXPECT_FALSE(Cache_ThreadHasLock());
    EXPECT_EQ(getThreadLocks()->tlw, 0);
}

// Three takes need three releases: tlr goes to 3 and the lock is free again when it is back at 0.
TEST_F(CacheLock, NestedReadsTakeThePlatformLockOnce) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Cache_Lock(), 0);
    EXPECT_EQ(getThreadLocks()->tlr, 3);
    EXPECT_TRUE(Cache_ThreadHasLock());
    EXPECT_FALSE(Cache_ThreadHasWriteLock());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Cache_Unlock(), 0);
    EXPECT_FALSE(Cache_ThreadHasLock());
    // Released for real: a writer gets in at once.
    std::thread([] {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForWrite(), 0);
    }).join();
}

// Two readers hold the lock twice each. The writer must stay out after both inner holds are
// dropped and get in after the outer ones go.
TEST_F(CacheLock, AWriterWaitsForEveryReadersLastHold) {
    std::atomic<int> readersIn{0};
    // Steps the readers along: at 1 they drop the inner hold, at 2 they leave the scope and with
    // it drop the outer one.
    std::atomic<int> release{0};
    std::atomic<int> innerDropped{0};
    std::atomic<bool> writerIn{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            CacheAutoLock outer;
            CacheAutoLock inner;
            ASSERT_EQ(outer.LockForRead(), 0);
            ASSERT_EQ(inner.LockForRead(), 0);
            readersIn++;
            while (release.load() < 1) std::this_thread::sleep_for(1ms);
            inner.UnlockNow();
            innerDropped++;
            while (release.load() < 2) std::this_thread::sleep_for(1ms);
        });
    }
    // The writer starts after both readers are in; otherwise it could win the lock first and the
    // test would prove nothing.
    ASSERT_TRUE(eventually([&] { return readersIn.load() == 2; }));
    std::atomic<int> writerTid{0};
    std::thread writer([&] {
        writerTid = zqe_test::CurrentThreadId();
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        writerIn = true;
    });
    // A release that let the writer in would have woken it before the reader's unlock
    // returned: from then on it is no longer asleep on the lock.
    auto writerWaits = [&] { return writerIn || (writerTid != 0 && zqe_test::ThreadWaitsOnALock(writerTid)); };
    EXPECT_TRUE(eventually(writerWaits));
    EXPECT_FALSE(writerIn);
    release = 1;  // each reader drops its inner hold
    ASSERT_TRUE(eventually([&] { return innerDropped.load() == 2; }));
    // Checks again after the inner releases: a reader's count going from 2 to 1 must not wake the
    // writer.
    EXPECT_TRUE(eventually(writerWaits));
    EXPECT_FALSE(writerIn);
    release = 2;  // and now its last one
    EXPECT_TRUE(eventually([&] { return writerIn.load(); }));
    for (auto& t : readers) t.join();
    writer.join();
}

// Each thread mixes nested write and read holds; a lost update, a leaked hold or a nested take
// that blocks behind a waiting writer would show up here.
TEST_F(CacheLock, ManyThreadsNestingHoldsKeepTheCacheConsistent) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                // Offsetting the round by the thread number makes neighbouring threads write in
                // different rounds, so readers and writers overlap.
                if ((i + t) % 3 == 0) {
                    CacheAutoLock w;
                    ASSERT_EQ(w.LockForWrite(), 0);
                    CacheAutoLock nestedWrite;
                    ASSERT_EQ(nestedWrite.LockForWrite(), 0);
                    CacheAutoLock nestedRead;
                    ASSERT_EQ(nestedRead.LockForRead(), 0);
                    // A plain read and add with no atomics: the sum comes out right only if write
                    // holds exclude each other.
                    auto& s = __cache().mainState;
                    s.set_background_mode_interval_sec(s.background_mode_interval_sec() + 1);
                } else {
                    CacheAutoLock r;
                    ASSERT_EQ(r.LockForRead(), 0);
                    CacheAutoLock nested;
                    ASSERT_EQ(nested.LockForRead(), 0);
                    EXPECT_FALSE(Cache_ThreadHasWriteLock());
                    (void)cache_getBackgroundModeIntervalSecs();
                }
                // The guards of the round are gone by now, so a hold left over is caught in the
                // round that leaked it.
                ASSERT_FALSE(Cache_ThreadHasLock());
            }
        });
    }
    for (auto& t : threads) t.join();
    // Counts with the same rule as the threads: 100 of 300 rounds per thread, 800 in all, so the
    // interval ends at 799.
    int writes = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRounds; ++i) writes += (i + t) % 3 == 0;
    }
    CacheAutoLock r;
    ASSERT_EQ(r.LockForRead(), 0);
    // The default -1 plus one per write hold.
    EXPECT_EQ(__cache().mainState.background_mode_interval_sec(), writes - 1);
}

// The outer hold makes a double release visible: a second real unlock, or one more by the
// destructor, would take tlr from 1 to 0.
TEST_F(CacheLock, UnlockNowTwiceReleasesOnce) {
    ASSERT_EQ(Cache_Lock(), 0);  // an outer hold of this thread
    {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForRead(), 0);
        l.UnlockNow();
        l.UnlockNow();
        EXPECT_EQ(getThreadLocks()->tlr, 1);
    }
    EXPECT_EQ(getThreadLocks()->tlr, 1);
    ASSERT_EQ(Cache_Unlock(), 0);
}

// A refused take must leave the thread's counters alone, or a later check would believe in a hold
// that does not exist.
TEST_F(CacheLock, TakesBeforeInitAndAfterQuitAreRefusedAndLeaveNoHold) {
    Cache_Quit();
    EXPECT_EQ(Cache_Lock(), CCD_ERROR_SHUTTING_DOWN);
    EXPECT_EQ(Cache_LockWrite(), CCD_ERROR_SHUTTING_DOWN);
    EXPECT_FALSE(Cache_ThreadHasLock());
    {
        CacheAutoLock l;  // its take failed: nothing is released at scope end
        EXPECT_EQ(l.LockForRead(), CCD_ERROR_SHUTTING_DOWN);
    }
    EXPECT_FALSE(Cache_ThreadHasLock());
    // Starts the cache again so that the fixture's TearDown has one to quit.
    ASSERT_EQ(Cache_Init(), 0);
}

using CacheLockDeathTest = CacheLock;

// A thread that waits for write while it holds a read would wait for itself, so the lock stops the
// process instead of hanging.
TEST_F(CacheLockDeathTest, ReadToWriteUpgradeStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CCD_EXPECT_DEATH(
        {
            Cache_Lock();
            Cache_LockWrite();
        },
        "Cannot upgrade a read lock to a write lock!");
}

// Each statement dies in a child process, so the cache of the test itself stays usable from one
// expectation to the next. The patterns are regular expressions, hence the escaped parentheses.
TEST_F(CacheLockDeathTest, BrokenHoldContractsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CCD_EXPECT_DEATH(__cache().lock.unlock(getThreadLocks()), "Thread did not have a lock!");
    CCD_EXPECT_DEATH(cache_getBackgroundModeIntervalSecs(), "Cache_ThreadHasLock\\(\\)");
    CCD_EXPECT_DEATH(
        {
            Cache_Lock();
            cache_writeMainState();
        },
        "Cache_ThreadHasWriteLock\\(\\)");
    // The reverse of the checks above: this call demands that the thread holds no lock at all.
    CCD_EXPECT_DEATH(
        {
            Cache_Lock();
            privStopModulesThatWriteToCache();
        },
        "!Cache_ThreadHasLock\\(\\)");
    // An unlock after quit is fatal, whereas a take after quit merely returns
    // CCD_ERROR_SHUTTING_DOWN.
    CCD_EXPECT_DEATH(
        {
            Cache_Quit();
            Cache_Unlock();
        },
        "s_ccdCacheIsInit");
}

}  // namespace
