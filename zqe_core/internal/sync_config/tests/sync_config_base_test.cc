// The common base of the sync modes, driven through a small mode of the test's own: its
// worker and deferred-upload loops only park at their pause checks, and a gate can keep
// the worker busy outside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_vcs.h"
#include "sync_config_impl.h"
#include "test_support.h"

namespace {

// A barrier the worker loop goes through on each round. It starts open; while closed it holds the
// worker outside its pause checks, and tests can wait until the worker has arrived.
class Gate {
public:
    void close() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Counts the entry before waiting, so a loop held at the closed gate is already included in
    // entered_. The notify wakes tests waiting on either counter, and blocked_ returns to 0 once
    // the gate opens.
    void pass() {
        std::unique_lock<std::mutex> l(mu_);
        entered_++;
        if (!open_) blocked_++;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
        blocked_ = 0;
    }
    int entered() {
        std::lock_guard<std::mutex> l(mu_);
        return entered_;
    }
    // Until the loop has entered the gate `n` times in all.
    bool waitForEntries(int n) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return entered_ >= n; });
    }
    // Until the loop waits at the closed gate.
    bool waitForBlocked() {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return blocked_ > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    int entered_ = 0;
    int blocked_ = 0;
};

// The smallest mode that can be run. Its using declarations make protected parts of the base
// reachable from the tests.
class TestConfig : public SyncConfigImpl {
public:
    using SyncConfigImpl::SyncConfigImpl;
    int LookupComponentByPath(const std::string&, uint64_t&, uint64_t&, bool&) override {
        return CCD_ERROR_NOT_SUPPORTED;
    }
    int LookupAbsPath(uint64_t, uint64_t, std::string&, uint64_t&) override { return CCD_ERROR_NOT_SUPPORTED; }
    void workerLoop() override {
        while (true) {
            {
                MutexAutoLock lock(&mutex);
                if (checkForPauseStop() == 1) return;
            }
            // Passed without the mutex: if it were held at a closed gate, Pause and Resume could
            // not take it and the test would deadlock.
            gate.pass();
            MutexAutoLock lock(&mutex);
            // Checked again because a pause or stop may have come while the worker was at the
            // gate. The timed wait below brings the loop back to the gate even when nothing
            // signals cond.
            if (checkForPauseStop() == 1) return;
            VPLCond_TimedWait(&cond, &mutex, 1000000);
        }
    }
    void deferredUploadLoop() override {
        MutexAutoLock lock(&mutex);
        while (checkForPauseStopWithinDeferredUploadLoop() != 1) VPLCond_TimedWait(&cond, &mutex, VPLTIME_INVALID);
    }

    Gate gate;
    using SyncConfigImpl::beginDbTransactions;
    using SyncConfigImpl::callWithRetries;
    using SyncConfigImpl::commitDbTransactions;
    using SyncConfigImpl::getParentCompId;
    using SyncConfigImpl::localDb;
    using SyncConfigImpl::mutex;
    using SyncConfigImpl::running_requests;
    using SyncConfigImpl::setErrorTimeout;
    using SyncConfigImpl::getTimeoutUntilNextRetryErrors;
};

class SyncConfigBaseTest : public ::testing::Test {
protected:
    void SetUp() override { fake_.install(); }
    // The gate opens first: a worker held there would never reach its stop check, and Join would
    // not return. The timing is shared by all configurations, so it goes back to the defaults for
    // the next test.
    void TearDown() override {
        if (config_) {
            config_->gate.open();
            config_->RequestClose();
            config_->Join();
        }
        SyncConfig_SetTiming(SyncConfigTiming());
    }
    // Makes and initialises the configuration but does not resume it, so its loops stay parked
    // until a test calls Resume. Call it once per test: a second call would replace config_
    // without the RequestClose and Join done in TearDown. It uses EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    TestConfig& make(SyncType type, const std::string& serverDir = "") {
        DatasetAccessInfo access;
        access.deviceId = 3;
        config_ = std::make_unique<TestConfig>(1, VcsDataset(2, VcsCategory::metadata()), type, SyncPolicy(),
                                               dir_.sub("local"), serverDir, access, nullptr, false, nullptr,
                                               nullptr);
        bool started = false;
        EXPECT_EQ(0, config_->init(started));
        EXPECT_TRUE(started);
        return *config_;
    }

    zqe_test::TempDir dir_{"base"};
    zqe_test::FakeVcs fake_;
    std::unique_ptr<TestConfig> config_;
};

TEST_F(SyncConfigBaseTest, BlockingPauseWaitsForBothLoopsAndRefusesASecondWaiter) {
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC);
    // Never resumed: both loops are parked already.
    EXPECT_EQ(0, c.Pause(true));
    c.gate.close();
    ASSERT_EQ(0, c.Resume());
    ASSERT_TRUE(c.gate.waitForBlocked());
    // The worker is busy outside its pause checks: a blocking pause waits for it.
    std::atomic<int> first{1};
    std::thread pauser([&] { first = c.Pause(true); });
    // Until the pauser waits, a resume is harmless (the loops run anyway); while it
    // waits, a resume is refused.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rc = 0;
    // SYNC_AGENT_ERR_STATE_CHANGED is the sign that the other thread is now waiting inside Pause,
    // which nothing else here reveals. Only then is the second blocking pause tried.
    while ((rc = c.Resume()) != SYNC_AGENT_ERR_STATE_CHANGED && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(SYNC_AGENT_ERR_STATE_CHANGED, rc);
    EXPECT_EQ(SYNC_AGENT_ERR_ALREADY_WAITING, c.Pause(true));
    // Must come before the join: the pauser waits for the worker, and the worker waits at the
    // gate.
    c.gate.open();
    pauser.join();
    EXPECT_EQ(0, first.load());
    // A pause followed at once by a resume leaves the loops running.
    int before = c.gate.entered();
    EXPECT_EQ(0, c.Pause(false));
    EXPECT_EQ(0, c.Resume());
    EXPECT_TRUE(c.gate.waitForEntries(before + 1));
}

TEST_F(SyncConfigBaseTest, DeferredJobSetsShowAsSyncing) {
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC);
    SyncConfigStatus s;
    // Both start opposite to the values checked after the job is added, so GetSyncStatus has to
    // write them.
    bool e = true, w = false;
    ASSERT_EQ(0, c.GetSyncStatus(s, e, w));
    EXPECT_EQ(SYNC_CONFIG_STATUS_SCANNING, s);  // the local scan requested at start
    ASSERT_EQ(0, c.localDb.deferredUploadJobSet_add("", "f", 1, false, 0, false, 0, 5));
    ASSERT_EQ(0, c.GetSyncStatus(s, e, w));
    EXPECT_EQ(SYNC_CONFIG_STATUS_SYNCING, s);
    EXPECT_TRUE(w);
    EXPECT_FALSE(e);
    SCRow_deferredUploadJobSet row;
    ASSERT_EQ(0, c.localDb.deferredUploadJobSet_getAfterRowId(0, row));
    // One recorded error on the job is enough to turn the error flag on. The configuration was
    // never resumed, so the parked loops leave this row alone.
    ASSERT_EQ(0, c.localDb.deferredUploadJobSet_incErr(row.row_id, 0, -1));
    ASSERT_EQ(0, c.GetSyncStatus(s, e, w));
    EXPECT_TRUE(e);
}

// A parent folder missing from the history is an error and causes no service call. The root is
// different: its server path is made one level at a time, "photos" and then "photos/2013", and the
// resulting id is stored in the root's history row. The second lookup is answered from that row,
// so the count of calls stays at 2.
TEST_F(SyncConfigBaseTest, ParentCompIdsAndTheRootMadeOnTheService) {
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD, "photos/2013");
    ASSERT_EQ(0, c.Resume());
    SCRow_uploadChangeLog row;
    row.parent_path = "a/b";
    row.name = "f";
    uint64_t compId = 0;
    EXPECT_EQ(SYNC_AGENT_ERR_NO_PARENT_COMPID, c.getParentCompId(row, compId));
    EXPECT_TRUE(fake_.calls(zqe_test::FakeVcs::kMakeDir).empty());
    row.parent_path = "";
    ASSERT_EQ(0, c.getParentCompId(row, compId));
    auto mkdirs = fake_.calls(zqe_test::FakeVcs::kMakeDir);
    ASSERT_EQ(2u, mkdirs.size());
    EXPECT_EQ("photos", mkdirs[0].path);
    EXPECT_EQ("photos/2013", mkdirs[1].path);
    SCRow_syncHistoryTree root;
    ASSERT_EQ(0, c.localDb.syncHistoryTree_get("", "", root));
    EXPECT_EQ(compId, root.comp_id);
    uint64_t again = 0;
    ASSERT_EQ(0, c.getParentCompId(row, again));  // now recorded
    EXPECT_EQ(compId, again);
    EXPECT_EQ(2u, fake_.calls(zqe_test::FakeVcs::kMakeDir).size());
}

TEST_F(SyncConfigBaseTest, LaterRetryTimeWinsAndTheTimeLeftIsNeverNegative) {
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD);
    // Held across the calls below, which work on the retry time shared with the loops.
    MutexAutoLock lock(&c.mutex);
    c.setErrorTimeout(10000000);
    c.setErrorTimeout(900000000);
    EXPECT_GT(c.getTimeoutUntilNextRetryErrors(), 800000000u);
    // A shorter timeout must not bring the retry forward. The bound of 800000000 is below the
    // 900000000 set above, to allow for time spent in between.
    c.setErrorTimeout(10000000);
    EXPECT_GT(c.getTimeoutUntilNextRetryErrors(), 800000000u);
}

// A retry time of now followed by a 2 ms sleep lies in the past. The answer must be 0, not a
// negative difference wrapped round to a huge wait.
TEST_F(SyncConfigBaseTest, TimeLeftIsZeroOnceTheRetryTimeHasPassed) {
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD);
    MutexAutoLock lock(&c.mutex);
    c.setErrorTimeout(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(0u, c.getTimeoutUntilNextRetryErrors());
}

// Nine changes of 10 bytes leave the transaction open, and beginning again on the open batch must
// succeed. The tenth commit call closes it by count. In the fresh batch a single change of 3 MiB
// closes it by size, since its count is just 1.
TEST_F(SyncConfigBaseTest, BatchesCommitAtTheTenthChangeOrTwoMebibytes) {
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD);
    SyncDbBatch batch;
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(0, c.beginDbTransactions(batch));
        ASSERT_EQ(0, c.localDb.needDownloadScan_add("x", i));
        ASSERT_EQ(0, c.commitDbTransactions(batch, 10, false));
        EXPECT_TRUE(batch.inTransaction) << i;
    }
    ASSERT_EQ(0, c.commitDbTransactions(batch, 10, false));
    EXPECT_FALSE(batch.inTransaction);
    ASSERT_EQ(0, c.beginDbTransactions(batch));
    ASSERT_EQ(0, c.commitDbTransactions(batch, 3 * 1024 * 1024, false));
    EXPECT_FALSE(batch.inTransaction);
}

TEST_F(SyncConfigBaseTest, AStopDuringTheAttemptWaitEndsTheCallAndLeavesNothingRegistered) {
    SyncConfigTiming t;
    t.attemptWait = 60000000;  // a stop must end this wait, not its time
    // Set before make() so that the configuration has the long wait from its start.
    SyncConfig_SetTiming(t);
    TestConfig& c = make(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_EQ(0, c.Resume());
    std::atomic<int> attempts{0};
    // Waits for the first attempt before asking to close, so the stop arrives after the call has
    // begun. It may come just before the wait or during it, and either way the call must end with
    // SYNC_AGENT_ERR_STOPPING.
    std::thread closer([&] {
        while (attempts == 0) std::this_thread::yield();
        c.RequestClose();
    });
    int rc = c.callWithRetries(false, [&](VPLHttp2&) {
        attempts++;
        return CCD_ERROR_VCS_TRANSIENT;
    });
    closer.join();
    EXPECT_EQ(SYNC_AGENT_ERR_STOPPING, rc);
    EXPECT_LE(attempts.load(), 2);
    MutexAutoLock lock(&c.mutex);
    EXPECT_TRUE(c.running_requests.empty());
}

}  // namespace
