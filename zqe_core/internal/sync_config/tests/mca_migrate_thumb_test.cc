/*
 * Runs a thumbnail migration against a fake daemon core and real folders in a temporary directory.
 * A test builds old folders with makeFolder, calls resume to start the migration's thread, waits
 * until the fake host reaches some state, then calls stop. The expected path is: copy files and
 * history to the new folder, set the delete phase, register the sync configurations, delete the
 * old folders and clear the record. FakeHost is shared between the test's thread and the
 * migration's, so its mutex guards the counters that tests poll.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "file_utils.h"
#include "mca_migrate_thumb.h"
#include "sync_config_db.h"
#include "test_support.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace {

const uint64_t kUser = 77;
const uint64_t kDataset = 88;
const uint32_t kActivation = 5;

// Per thread, so a lock marked as held by the test's thread does not look held to the migration's
// thread.
thread_local bool t_hasLock = false;

// The daemon core as the migration sees it: one user, its migration record, the
// feature table, and the calls the migration makes.
class FakeHost : public McaMigrateThumbHost {
public:
    // Doubles as a hook: with releaseOnLockCheck set, a call from a thread without the lock opens
    // the table hold. setHold takes mu, so this must not be called with mu held.
    bool cacheThreadHasLock() override {
        // A stop asks this after it has told the thread to end: the held copy may go on.
        if (releaseOnLockCheck && !t_hasLock) setHold(false);
        return t_hasLock;
    }
    // Marks the calling thread and excludes nobody, so no test can block here.
    int cacheLockForRead() override {
        t_hasLock = true;
        return 0;
    }
    void cacheUnlock() override { t_hasLock = false; }
    bool getUserByActivationId(uint32_t activationId, McaMigrateUser& out) override {
        std::lock_guard<std::mutex> lock(mu);
        if (activationId != kActivation || !signedIn) return false;
        out = user;
        return true;
    }
    // Counts the call before it waits, so waitTableCalls sees the migration arrive even while
    // holdTable keeps it here. The wait gives up mu, which lets setHold in.
    std::vector<McaSyncFeature> mediaMetadataFeatureTable() override {
        std::unique_lock<std::mutex> lock(mu);
        tableCalls++;
        cv.notify_all();
        cv.wait(lock, [&] { return !holdTable; });
        return table;
    }
    // Changes the stored user as well as the counter, so a later resume finds the delete phase
    // already set and goes straight to deleting.
    int setThumbnailMigrateDeletePhase(uint32_t) override {
        std::lock_guard<std::mutex> lock(mu);
        user.migration.set_mm_delete_phase(true);
        deletePhaseSet++;
        return 0;
    }
    // The end of a migration: tests wait for cleared to become 1 before they look at the folders.
    int clearThumbnailMigrate(uint32_t) override {
        std::lock_guard<std::mutex> lock(mu);
        user.hasMigration = false;
        user.migration.Clear();
        cleared++;
        return 0;
    }
    void registerSyncConfigs(uint32_t) override {
        std::lock_guard<std::mutex> lock(mu);
        registered++;
    }
    // Answers that the feature was not found. The tests still expect the migration to run to its
    // end, so this result must not abort it.
    int syncFeatureRemove(uint64_t, uint64_t, int feature) override {
        std::lock_guard<std::mutex> lock(mu);
        removed.push_back(feature);
        return CCD_ERROR_NOT_FOUND;
    }

    void setHold(bool hold) {
        std::lock_guard<std::mutex> lock(mu);
        holdTable = hold;
        cv.notify_all();
    }
    // Counts calls since the host was made, not since this wait began. Gives false after 20
    // seconds instead of hanging the test.
    bool waitTableCalls(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return tableCalls >= n; });
    }

    std::mutex mu;
    std::condition_variable cv;
    bool signedIn = true;
    McaMigrateUser user;
    // Features 2, 4 and 6, whose paths end in /t, are the ones the migration is expected to
    // remove. The /i entries share their type 2 and must be left alone, so type by itself does not
    // select a feature.
    std::vector<McaSyncFeature> table = {{1, 2, "/ph/i"}, {2, 2, "/ph/t"}, {3, 2, "/mu/i"}, {4, 2, "/mu/t"},
                                         {5, 2, "/vi/i"}, {6, 2, "/vi/t"}, {7, 0, "/playlists"}};
    bool holdTable = false;
    // Atomic because the test sets it without taking mu while another thread may be reading it.
    std::atomic<bool> releaseOnLockCheck{false};
    int tableCalls = 0;
    int deletePhaseSet = 0;
    int cleared = 0;
    int registered = 0;
    std::vector<int> removed;
};

class MigrateThumbTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.user.userId = kUser;
        host_.user.hasMediaMetadataDataset = true;
        host_.user.mediaMetadataDatasetId = kDataset;
        host_.user.hasMigration = true;
        host_.user.migration.set_mm_thumb_src_dir(src());
        host_.user.migration.set_mm_thumb_dest_dir(dst());
        host_.user.migration.set_mm_delete_phase(false);
    }
    std::string src() const { return dir_.sub("old"); }
    std::string dst() const { return dir_.sub("new"); }

    // A thumbnail folder with files and the history its download configuration keeps.
    void makeFolder(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string folder = src() + "/" + rel;
        SyncConfigDb db(folder + "/.sync_temp", 2, kUser, kDataset, "1");
        ASSERT_EQ(0, db.openDb());
        ASSERT_EQ(0, db.admin_set(0, kUser, kDataset, "1", 1234));
        // The root is the row with empty parent path and name. Its scanned version is 9, not 0, so
        // that a reset in the copied history can be seen.
        SCRow_syncHistoryTree root;
        root.is_dir = true;
        root.comp_id_exists = true;
        root.comp_id = 1;
        root.version_scanned_exists = true;
        root.version_scanned = 9;
        ASSERT_EQ(0, db.syncHistoryTree_add(root));
        for (const auto& f : files) {
            std::string path = folder + "/" + f.first;
            // Splits the relative name into parent and name: "sub/b.jpg" has its slash at 3 and
            // gives "sub" and "b.jpg", while "a.jpg" has none and gives "" and "a.jpg".
            size_t slash = f.first.rfind('/');
            if (slash != std::string::npos) {
                std::string sub = f.first.substr(0, slash);
                // Handles one level of subfolder: mkdir makes no missing parents, and the
                // directory's row is stored directly under the root.
                mkdir((folder + "/" + sub).c_str(), 0755);
                SCRow_syncHistoryTree d;
                d.name = sub;
                d.is_dir = true;
                d.comp_id_exists = true;
                d.comp_id = 2;
                ASSERT_EQ(0, db.syncHistoryTree_add(d));
            }
            ASSERT_TRUE(zqe_test::WriteFile(path, f.second));
            SCRow_syncHistoryTree r;
            r.parent_path = slash == std::string::npos ? "" : f.first.substr(0, slash);
            r.name = f.first.substr(slash == std::string::npos ? 0 : slash + 1);
            r.comp_id_exists = r.revision_exists = r.local_mtime_exists = true;
            r.comp_id = 10;
            r.revision = 1;
            // Differs from the time at which the file was really written, so a copy carrying this
            // time must have taken it from the history row.
            r.local_mtime = 1500000000000000ull;
            r.last_seen_in_version_exists = true;
            r.last_seen_in_version = 4;
            ASSERT_EQ(0, db.syncHistoryTree_add(r));
        }
    }
    // The lock flag is set just around the call, so a later stop() comes from a thread that does
    // not hold the lock.
    int resume(McaMigrateThumb& m) {
        t_hasLock = true;
        int rc = m.resume(kActivation);
        t_hasLock = false;
        return rc;
    }
    // Evaluates pred with host_.mu held, so pred may read host_ fields but must not call a
    // FakeHost method that locks mu, which would deadlock. The sleep is outside the lock to let
    // the migration make progress.
    bool waitFor(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(host_.mu);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool exists(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }

    zqe_test::TempDir dir_{"mig"};
    FakeHost host_;
};

// Covers the ways resume ends without copying: no record gives 0 and never asks for the feature
// table, no signed-in user gives -1, and a record without a dataset gives
// CCD_ERROR_DATASET_NOT_FOUND.
TEST_F(MigrateThumbTest, NothingRecordedStartsNothing) {
    host_.user.hasMigration = false;
    McaMigrateThumb m(&host_);
    EXPECT_EQ(0, resume(m));
    EXPECT_EQ(0, m.stop());
    EXPECT_EQ(0, host_.tableCalls);
    host_.signedIn = false;
    EXPECT_EQ(-1, resume(m));
    host_.signedIn = true;
    host_.user.hasMigration = true;
    host_.user.hasMediaMetadataDataset = false;
    EXPECT_EQ(CCD_ERROR_DATASET_NOT_FOUND, resume(m));
}

TEST_F(MigrateThumbTest, CopiesSwitchesAndDeletes) {
    makeFolder("ph/t", {{"a.jpg", "AAAA"}, {"sub/b.jpg", "BB"}});
    makeFolder("mu/t", {{"c.jpg", "C"}});
    // The destination holds an older, longer file of the same name.
    ASSERT_EQ(0, Util_CreatePathEx((dst() + "/ph/t").c_str(), true, false));
    ASSERT_TRUE(zqe_test::WriteFile(dst() + "/ph/t/a.jpg", "an older and much longer file"));
    McaMigrateThumb m(&host_);
    ASSERT_EQ(0, resume(m));
    // Waiting comes before stop(), because a stop during the copy would leave the old folders
    // undeleted.
    ASSERT_TRUE(waitFor([&] { return host_.cleared == 1; }));
    EXPECT_EQ(0, m.stop());

    EXPECT_EQ("AAAA", zqe_test::ReadFile(dst() + "/ph/t/a.jpg"));
    EXPECT_EQ("BB", zqe_test::ReadFile(dst() + "/ph/t/sub/b.jpg"));
    EXPECT_EQ("C", zqe_test::ReadFile(dst() + "/mu/t/c.jpg"));
    VPLFS_stat_t st;
    ASSERT_EQ(0, VPLFS_Stat((dst() + "/ph/t/a.jpg").c_str(), &st));
    EXPECT_EQ(1500000000000000ull, st.vpl_mtime);
    EXPECT_FALSE(exists(src() + "/ph/t"));
    EXPECT_FALSE(exists(src() + "/mu/t"));
    EXPECT_EQ(1, host_.deletePhaseSet);
    EXPECT_EQ(1, host_.registered);
    // Feature 6 is removed too, although no /vi/t folder was made: a missing source folder does
    // not stop the switch.
    EXPECT_EQ((std::vector<int>{2, 4, 6}), host_.removed);

    SyncConfigDb db(dst() + "/ph/t/.sync_temp", 2, kUser, kDataset, "1");
    ASSERT_EQ(0, db.openDbReadOnly());
    SCRow_admin admin;
    ASSERT_EQ(0, db.admin_get(admin));
    EXPECT_EQ(kUser, admin.user_id);
    EXPECT_EQ(1234u, admin.last_opened_timestamp);
    SCRow_syncHistoryTree row;
    ASSERT_EQ(0, db.syncHistoryTree_get("sub", "b.jpg", row));
    EXPECT_EQ(1500000000000000ull, row.local_mtime);
    EXPECT_TRUE(row.last_seen_in_version_exists);
    // Seeded as 4, and the root's scanned version as 9; both arrive as 0 with their exists flags
    // still set.
    EXPECT_EQ(0u, row.last_seen_in_version);
    ASSERT_EQ(0, db.syncHistoryTree_get("", "", row));
    EXPECT_TRUE(row.version_scanned_exists);
    EXPECT_EQ(0u, row.version_scanned);
}

TEST_F(MigrateThumbTest, SecondStartIsRefusedAndAStopDuringCopyStillSwitches) {
    makeFolder("ph/t", {{"a.jpg", "A"}});
    host_.setHold(true);
    McaMigrateThumb m(&host_);
    ASSERT_EQ(0, resume(m));
    ASSERT_TRUE(host_.waitTableCalls(1));
    EXPECT_EQ(-1, resume(m));
    // From here the lock check inside stop() releases the held table call. The thread then
    // finishes its copy and switches to the delete phase, but leaves the deleting undone because
    // it has been told to end.
    host_.releaseOnLockCheck = true;
    EXPECT_EQ(0, m.stop());
    host_.releaseOnLockCheck = false;
    EXPECT_EQ(1, host_.deletePhaseSet);
    EXPECT_EQ(0, host_.cleared);
    EXPECT_TRUE(exists(src() + "/ph/t/a.jpg"));

    // The next start only deletes.
    ASSERT_TRUE(host_.user.migration.mm_delete_phase());
    ASSERT_EQ(0, resume(m));
    ASSERT_TRUE(waitFor([&] { return host_.cleared == 1; }));
    EXPECT_EQ(0, m.stop());
    EXPECT_FALSE(exists(src() + "/ph/t"));
    // Still 1 from the first run: a start in the delete phase does not switch again.
    EXPECT_EQ(1, host_.deletePhaseSet);
}

// Puts three unusable rows beside a good one. None may stop the migration or reach the new
// history, while good.jpg must arrive with its row.
TEST_F(MigrateThumbTest, InjectedFailuresAndBadRowsAreSkipped) {
    makeFolder("ph/t", {{"good.jpg", "G"}});
    {
        SyncConfigDb db(src() + "/ph/t/.sync_temp", 2, kUser, kDataset, "1");
        ASSERT_EQ(0, db.openDb());
        SCRow_syncHistoryTree r;
        r.name = "missing.jpg";  // its file is gone: the copy fails
        ASSERT_EQ(0, db.syncHistoryTree_add(r));
        r.name = "..";  // would step out of the folder
        ASSERT_EQ(0, db.syncHistoryTree_add(r));
        r.parent_path = "x";
        r.name = "";  // an unnamed row that is no root
        ASSERT_EQ(0, db.syncHistoryTree_add(r));
    }
    host_.table.push_back({6, 0, "/vi/t"});  // a thumbnail feature of another type is skipped
    McaMigrateThumb m(&host_);
    ASSERT_EQ(0, resume(m));
    ASSERT_TRUE(waitFor([&] { return host_.cleared == 1; }));
    EXPECT_EQ(0, m.stop());
    EXPECT_EQ("G", zqe_test::ReadFile(dst() + "/ph/t/good.jpg"));
    EXPECT_FALSE(exists(dst() + "/ph/t/missing.jpg"));
    SyncConfigDb db(dst() + "/ph/t/.sync_temp", 2, kUser, kDataset, "1");
    ASSERT_EQ(0, db.openDbReadOnly());
    SCRow_syncHistoryTree row;
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.syncHistoryTree_get("", "missing.jpg", row));
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.syncHistoryTree_get("", "..", row));
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.syncHistoryTree_get("x", "", row));
    EXPECT_EQ(0, db.syncHistoryTree_get("", "good.jpg", row));
}

// Takes the place of Util_SpawnThread and fails without starting anything.
int failingSpawn(VPLThread_fn_t, void*, size_t, bool, VPLDetachableThreadHandle__t*) { return VPL_ERR_NOMEM; }

// A failed start must hand its error to the caller and leave no trace of a running thread, or
// stop() would wait for one and the second resume would be refused.
TEST_F(MigrateThumbTest, FailedThreadStartLeavesTheObjectStartable) {
    makeFolder("ph/t", {{"a.jpg", "A"}});
    McaMigrateThumb m(&host_);
    m.setSpawnForTest(failingSpawn);
    EXPECT_EQ(VPL_ERR_NOMEM, resume(m));
    EXPECT_EQ(0, m.stop());  // returns at once: nothing runs
    m.setSpawnForTest(Util_SpawnThread);
    ASSERT_EQ(0, resume(m));
    ASSERT_TRUE(waitFor([&] { return host_.cleared == 1; }));
    EXPECT_EQ(0, m.stop());
}

// Copies 10000 bytes over a 20000-byte file, so any tail left from the old content would show.
// Also expects a missing source to give VPL_ERR_NOENT and missing parent folders of the target to
// be created.
TEST(MigrateCopyFile, ReplacesAWholeFileAndKeepsNoTemporary) {
    zqe_test::TempDir dir("copy");
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("src"), std::string(10000, 'x')));
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("dst"), std::string(20000, 'y')));
    ASSERT_EQ(0, McaMigrate_copyFile(dir.sub("src"), dir.sub("dst")));
    EXPECT_EQ(std::string(10000, 'x'), zqe_test::ReadFile(dir.sub("dst")));
    EXPECT_EQ(VPL_ERR_NOENT, McaMigrate_copyFile(dir.sub("none"), dir.sub("dst2")));
    EXPECT_EQ(0, McaMigrate_copyFile(dir.sub("src"), dir.sub("a/b/c")));
    struct stat st;
    EXPECT_NE(0, stat((dir.sub("dst") + ".migrate_tmp").c_str(), &st));
}

}  // namespace
