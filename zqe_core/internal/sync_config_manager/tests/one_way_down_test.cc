// The one-way download engine driven through the manager against the in-memory cloud.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "fake_vcs.h"
#include "file_utils.h"
#include "vpl_error.h"
#include "sync_config_db.h"
#include "sync_config_manager.h"
#include "sync_config_thread_pool.h"
#include "sync_test_util.h"
#include "vpl_fs.h"

using sync_test::EventLog;
using sync_test::localFiles;
using sync_test::waitFor;
using zqe_test::FakeVcs;

namespace {

// add(), notify() and openDb() share these ids, so the configuration, the notices sent to it and
// the database a test reads all belong to the same user and dataset.
const uint64_t kOneWayDownUser = 11;
const uint64_t kOneWayDownDataset = 22;

// Runs one download configuration at a time against a fake cloud and a real local folder. A test
// fills the cloud, calls add() and SyncConfig_Enable, then polls mirrored() and idle() because the
// work runs on other threads. After a later cloud change, notify() tells the manager. State
// between runs lives in the database under .sync_temp in the local folder, so remove() followed by
// add() over the same folder plays the part of a restart, and openDb() lets a test look at the
// rows in between.
class OneWayDownTest : public ::testing::Test {
protected:
    // Tests that need other waits call SyncConfig_SetTiming again before their add(); the short
    // values here keep the error passes within the time a wait allows.
    void SetUp() override {
        fake_.install();
        SyncConfigTiming t;
        t.attemptWait = 2000;        // 2 ms between attempts
        t.errorRetryWait = 300000;   // 0.3 s before an error pass
        SyncConfig_SetTiming(t);
        int err = 0;
        mgr_ = CreateSyncConfigManager(err);
        ASSERT_EQ(0, err);
        pool_ = std::make_unique<SyncConfigThreadPool>();
        ASSERT_TRUE(pool_->CheckInitSuccess());
        // Two threads are also the ceiling on parallel downloads that the first test measures.
        ASSERT_EQ(0, pool_->AddGeneralThreads(2));
        access_.deviceId = 5;
        access_.urlPrefix = "http://127.0.0.1:1";
    }
    // The order matters: configurations hold the raw pool pointer, so they are removed first, then
    // the manager goes, and only then is the pool told to stop and freed.
    void TearDown() override {
        // Calls the manager directly rather than remove(), which erases from handles_ and would
        // upset this loop. Handles a test already closed are no longer in the list.
        for (SyncConfigHandle h : handles_) mgr_->SyncConfig_Remove(h);
        DestroySyncConfigManager(mgr_);
        pool_->CheckAndPrepareShutdown();
        // The pool's threads leave by themselves; wait until they are gone.
        waitFor([&] {
            int free = 0, total = 0;
            bool sd = false;
            pool_->GetInfo(nullptr, free, total, sd);
            return total == 0;
        });
        pool_.reset();
        // The timing is set through a free function and not per manager, so the defaults are put
        // back to keep one test's waits out of the next.
        SyncConfig_SetTiming(SyncConfigTiming());
    }

    // Opens a configuration over local() and leaves it paused; the caller still has to enable it.
    // With usePool false it gets no pool and has to do its downloads without the shared threads.
    SyncConfigHandle add(SyncType type, bool usePool = true, const std::string& serverDir = "photos",
                         const SyncPolicy& policy = SyncPolicy()) {
        SyncConfigHandle h = nullptr;
        // The configuration receives raw pointers to the pool and to events_. Both outlive it
        // because TearDown removes the handles still open before any fixture member is destroyed.
        int rc = mgr_->SyncConfig_Add(h, kOneWayDownUser, VcsDataset(kOneWayDownDataset, VcsCategory::metadata()), type,
                                      policy, local(), serverDir, access_, usePool ? pool_.get() : nullptr, false,
                                      EventLog::callback, &events_);
        EXPECT_EQ(0, rc);
        handles_.push_back(h);
        return h;
    }
    // The handle must be in handles_: for an unknown one std::find returns end(), which erase()
    // does not accept. Dropping it here keeps TearDown from removing it a second time.
    void remove(SyncConfigHandle h) {
        EXPECT_EQ(0, mgr_->SyncConfig_Remove(h));
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
    }
    // Worked out at each call, so a test that wants another folder sets localDir_ before add();
    // mirrored() and openDb() then follow it there.
    std::string local() const { return localDir_.empty() ? dir_.sub("local") : localDir_; }
    // Compares relative paths and contents of files only. The .sync_temp folder is not among the
    // local files, and an empty folder on either side does not show, so tests that care about
    // folders look at the disk themselves.
    bool mirrored(const std::string& serverDir = "photos") { return localFiles(local()) == fake_.files(serverDir); }
    // The error flag is read but not judged: a configuration whose failed rows wait for a distant
    // error pass can still be idle. Nor does this tell what was transferred, which is why waits
    // pair it with mirrored() or another condition.
    bool idle(SyncConfigHandle h) {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w;
    }
    // The notice names a user and a dataset but no path, so the engine has to find out by its own
    // scan which folders changed.
    void notify() {
        vplex::syncagent::notifier::DatasetContentUpdate n;
        n.set_recipient_uid(kOneWayDownUser);
        n.set_dataset_id(kOneWayDownDataset);
        mgr_->ReportRemoteChange(n);
    }
    // Opens a second, read-only connection to the configuration's own database, which works while
    // the engine runs as well as after remove(). The same arguments serve the plain and the pure
    // virtual download type, since both keep their state in one database.
    std::unique_ptr<SyncConfigDb> openDb() {
        auto db = std::make_unique<SyncConfigDb>(local() + "/.sync_temp", 2, kOneWayDownUser, kOneWayDownDataset, "1");
        EXPECT_EQ(0, db->openDbReadOnly());
        return db;
    }

    // Declared first and therefore destroyed last, so the folder object outlives the pool and the
    // other members below.
    zqe_test::TempDir dir_{"owd"};
    std::string localDir_;  // the local folder when not the default one
    FakeVcs fake_;
    SyncConfigManager* mgr_ = nullptr;
    std::unique_ptr<SyncConfigThreadPool> pool_;
    DatasetAccessInfo access_;
    EventLog events_;
    std::vector<SyncConfigHandle> handles_;
};

TEST_F(OneWayDownTest, MirrorsNestedTreeAppliesDeleteAndRenameWithTwoPoolThreads) {
    // 1200 files need three listing pages of at most 500: they start at index 1, 501 and 1001, and
    // the last one brings 200.
    for (int i = 0; i < 1200; i++) fake_.putFile("photos/big/f" + std::to_string(i), "big" + std::to_string(i));
    // Exactly one full page. The engine must see that nothing follows and not ask again from index
    // 501, as midIndexes checks below.
    for (int i = 0; i < 500; i++) fake_.putFile("photos/mid/m" + std::to_string(i), "mid" + std::to_string(i));
    fake_.putFile("photos/a/b/c/deep.txt", "deep");
    // Both names consist of digits, and the second would lose its leading zero if it were ever
    // handled as a number; the event for 2013/0123 checks that it survives as text.
    fake_.putFile("photos/2013/0123", "digits");
    fake_.putFile("photos/top.jpg", "top");
    fake_.putFile("other/outside.txt", "not synced");
    // Slows each download so that the two pool threads overlap; without it the peak of two checked
    // below might not be reached.
    fake_.setDownloadPause(200);

    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    // Created paused: nothing is listed before Enable.
    SyncConfigStatus s;
    bool e = false, w = false;
    ASSERT_EQ(0, mgr_->SyncConfig_GetStatus(h, s, e, w));
    EXPECT_EQ(SYNC_CONFIG_STATUS_SCANNING, s);
    EXPECT_TRUE(w);
    EXPECT_TRUE(fake_.calls(FakeVcs::kReadFolder).empty());

    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    EXPECT_LE(fake_.maxConcurrentDownloads(), 2);
    EXPECT_EQ(2, fake_.maxConcurrentDownloads());

    std::vector<uint64_t> bigIndexes, midIndexes;
    for (const auto& c : fake_.calls(FakeVcs::kReadFolder)) {
        if (c.path == "photos/big") bigIndexes.push_back(c.index);
        if (c.path == "photos/mid") midIndexes.push_back(c.index);
        EXPECT_EQ(500u, c.max);
    }
    EXPECT_EQ((std::vector<uint64_t>{1, 501, 1001}), bigIndexes);
    EXPECT_EQ((std::vector<uint64_t>{1}), midIndexes);
    // 1200 + 500 + 3 single files under photos make 1703. The exact count shows that no file was
    // reported twice and that other/outside.txt stayed out.
    EXPECT_EQ(1703, events_.fileEvents(false));
    EXPECT_TRUE(events_.hasFileEvent("2013/0123", false));

    uint64_t compId = 0, rev = 0;
    bool onQxs = false;
    ASSERT_EQ(0, mgr_->SyncConfig_LookupComponentByPath(h, "a/b/c/deep.txt", compId, rev, onQxs));
    EXPECT_NE(0u, compId);
    EXPECT_EQ(1u, rev);
    EXPECT_TRUE(onQxs);
    // The lookup answers for files. A folder gives no row, whether its path comes plain or with
    // slashes around it.
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, mgr_->SyncConfig_LookupComponentByPath(h, "a/b", compId, rev, onQxs));
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, mgr_->SyncConfig_LookupComponentByPath(h, "/a/b/", compId, rev, onQxs));

    // A delete and a rename in the cloud, then the notice.
    fake_.remove("photos/top.jpg");
    fake_.rename("photos/a/b/c/deep.txt", "photos/a/renamed.txt");
    // Forgets the first run's listings, so that the check at the end sees only the folders read
    // because of the notice.
    fake_.clearCalls();
    notify();
    // mirrored() turned false with the two cloud changes, so this wait cannot be met by the state
    // left from the first run.
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    EXPECT_TRUE(events_.hasFileEvent("top.jpg", true));
    EXPECT_TRUE(events_.hasFileEvent("a/deep.txt", false) || events_.hasFileEvent("a/renamed.txt", false));
    // Unchanged folders are not listed again.
    for (const auto& c : fake_.calls(FakeVcs::kReadFolder)) EXPECT_NE("photos/big", c.path);
}

// Cloud changes met by a full disk: whether the database could not record the folder to
// scan, the file to fetch or the failed fetch, the files here stay whole, the
// configuration shows an error rather than being done, and once space is back the changes
// come down with no notification.
TEST_F(OneWayDownTest, ChangesMetByAFullDiskComeDownOnceSpaceIsBackWithoutANotification) {
    // Three different lengths, each of a single letter: a file cut short or mixed from two
    // versions would equal none of them.
    const std::string kept(100000, 'k'), changed(200000, 'c'), added(300000, 'a');
    // With 0 or 20000 bytes left neither new body fits. With 250000 left the 200000 bytes of
    // kept.txt could fit, but not the 300000 of added.bin as well.
    for (const size_t leave : {size_t{0}, size_t{20000}, size_t{250000}}) {
        SCOPED_TRACE("bytes left free: " + std::to_string(leave));
        std::string why;
        auto disk = zqe_test::SmallDisk::Mount(8 << 20, &why);
        if (!disk) GTEST_SKIP() << why;
        // The whole local folder moves to the small disk, and with it .sync_temp, so the database
        // runs out of space together with the files.
        localDir_ = disk->root() + "/local";
        // Puts the cloud back to its starting point for each round: the short kept.txt and no
        // added.bin, so that the first sync fits on the disk.
        fake_.putFile("photos/kept.txt", kept);
        fake_.remove("photos/added.bin");
        SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
        ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
        ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));

        ASSERT_TRUE(disk->Fill(leave));
        fake_.putFile("photos/kept.txt", changed);
        fake_.putFile("photos/added.bin", added);
        notify();
        EXPECT_TRUE(waitFor([&] { return sync_test::showsError(mgr_, h); }));
        // A copy taken while the disk is still full. Looking up a missing kept.txt in it yields an
        // empty string, which fails the next check just as a truncated file would.
        std::map<std::string, std::string> meanwhile = localFiles(local());
        EXPECT_TRUE(meanwhile["kept.txt"] == kept || meanwhile["kept.txt"] == changed);
        EXPECT_TRUE(!meanwhile.count("added.bin") || meanwhile["added.bin"] == added);

        // No notify() follows. The engine has to come back by itself, at the 0.3 s error retry
        // time set in SetUp.
        disk->Free();
        EXPECT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
        // The disk belongs to this round of the loop and goes at its end, so the configuration
        // must have closed its files and database there first.
        remove(h);
    }
}

TEST_F(OneWayDownTest, ThreeTransientFailuresCountOneErrorAndTheRowReturnsInTheErrorPass) {
    fake_.putFile("photos/one.txt", "1");
    // Three is the number of attempts the engine makes before it counts an error, so the fourth
    // request, in the error pass, is the first to succeed.
    fake_.failNext(FakeVcs::kAccessInfoGet, CCD_ERROR_VCS_TRANSIENT, 3);
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 1500000;  // long enough to look at the counted row
    SyncConfig_SetTiming(t);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return e;
    }));
    // Exactly three: after the count the row rests until the error pass instead of being tried
    // again at the 2 ms attempt wait.
    EXPECT_EQ(3u, fake_.calls(FakeVcs::kAccessInfoGet).size());
    {
        auto db = openDb();
        uint64_t maxId = 0;
        // The highest row id is the bound that the query for failed rows takes, so it has to be
        // read first.
        ASSERT_EQ(0, db->downloadChangeLog_getMaxRowId(maxId));
        SCRow_downloadChangeLog row;
        ASSERT_EQ(0, db->downloadChangeLog_getErrDownload(maxId, row));
        // One and not three, because the count goes up once for a whole group of attempts.
        EXPECT_EQ(1u, row.download_err_count);
        EXPECT_EQ("one.txt", row.name);
    }
    EXPECT_TRUE(localFiles(local()).empty());
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    // The three failed requests plus the one of the error pass.
    EXPECT_EQ(4u, fake_.calls(FakeVcs::kAccessInfoGet).size());
}

TEST_F(OneWayDownTest, SwitchToPureVirtualEmptiesTheFolderAndBackDownloadsAgain) {
    fake_.putFile("photos/x/y.txt", "y");
    fake_.putFile("photos/z.txt", "z");
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    remove(h);

    // Opens the same folder under another type. The database still describes the plain download,
    // so the engine has to migrate before it is done.
    h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC, false);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // The migration is over when the admin row no longer names a former type and holds 4, the
    // number of the new one. Idle alone would not tell whether the old files had been cleared.
    ASSERT_TRUE(waitFor([&] {
        SCRow_admin a;
        auto db = openDb();
        return db->admin_get(a) == 0 && !a.migrate_from_sync_type_exists && a.sync_type == 4 && idle(h);
    }));
    EXPECT_TRUE(localFiles(local()).empty());
    std::vector<std::string> left;
    VPLFS_dir__t d;
    // localFiles() shows neither empty folders nor .sync_temp, so the directory is read directly:
    // the emptied folder x has to be gone too, and only the engine's own folder may remain.
    ASSERT_EQ(0, VPLFS_Opendir(local().c_str(), &d));
    VPLFS_dirent_t ent;
    while (VPLFS_Readdir(&d, &ent) == 0)
        if (std::string(ent.filename) != "." && std::string(ent.filename) != "..") left.push_back(ent.filename);
    VPLFS_Closedir(&d);
    EXPECT_EQ((std::vector<std::string>{".sync_temp"}), left);
    uint64_t compId = 0, rev = 0;
    bool onQxs = false;
    // The files are gone from the disk, but their history rows are still there to answer lookups.
    EXPECT_EQ(0, mgr_->SyncConfig_LookupComponentByPath(h, "x/y.txt", compId, rev, onQxs));
    remove(h);

    h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // The way back has to fetch both files again, although the database already knew them from the
    // virtual run.
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
}

TEST_F(OneWayDownTest, InvalidCloudNamesNeverReachTheDatabaseOrTheDisk) {
    fake_.putFile("photos/good.txt", "good");
    // The explicit length of 5 keeps the zero byte inside the name. Built from the plain literal,
    // the string would end at "nul" and no longer test an embedded zero.
    for (const std::string& bad : std::vector<std::string>{"..", ".", ".sync_temp", "a:b", "q?", std::string("nul\0x", 5)})
        fake_.putFile("photos/" + bad, "bad");
    fake_.putFile("photos/../escape.txt", "escape");  // listed as a folder named ".."
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD, false);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return idle(h) && localFiles(local()).size() == 1; }));
    EXPECT_EQ("good", localFiles(local())["good.txt"]);
    // A folder named ".." taken literally would lead from local() to its parent, so the file would
    // have landed beside the local folder, where this looks.
    EXPECT_FALSE(zqe_test::ReadFile(dir_.sub("escape.txt")) == "escape");
    auto db = openDb();
    std::vector<SCRow_syncHistoryTree> rows;
    ASSERT_EQ(0, db->syncHistoryTree_getChildren("", rows));
    // The row with an empty name is the root's own entry, which is stored under an empty parent as
    // well.
    for (const auto& r : rows) EXPECT_TRUE(r.name.empty() || r.name == "good.txt") << r.name;
}

TEST_F(OneWayDownTest, RecreatedRootClearsItsCompIdWithoutDeletingLocalContent) {
    fake_.putFile("photos/keep.txt", "keep");
    SyncConfigTiming t;
    t.attemptWait = 2000;
    // With the error pass out of reach, only the two notify() calls can set off a scan, so the
    // state between them can be examined at leisure.
    t.errorRetryWait = 600000000;  // no error pass during the test
    SyncConfig_SetTiming(t);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));

    fake_.recreateFolder("photos");
    fake_.putFile("photos/new.txt", "new");
    fake_.clearCalls();
    notify();
    // Waits for the error flag and for a listing made after clearCalls(), which ties the error to
    // the scan of the replaced root.
    ASSERT_TRUE(waitFor([&] {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return e && !fake_.calls(FakeVcs::kReadFolder).empty();
    }));
    // Finding the old root gone is treated as an error and not as an empty folder; otherwise
    // keep.txt would have been deleted here.
    EXPECT_EQ("keep", localFiles(local())["keep.txt"]);
    {
        auto db = openDb();
        SCRow_syncHistoryTree root;
        ASSERT_EQ(0, db->syncHistoryTree_get("", "", root));
        // Without a stored component id the next scan has to ask the cloud for it, which the
        // kGetCompId call at the end confirms.
        EXPECT_FALSE(root.comp_id_exists);
    }
    // The next scan looks the root up again and follows the new folder.
    notify();
    ASSERT_TRUE(waitFor([&] { return mirrored(); }));
    EXPECT_FALSE(fake_.calls(FakeVcs::kGetCompId).empty());
}

// A run that stops after counting a failed download or placing, before its error pass,
// leaves the counted row for the next start. The file's folder is unchanged in the cloud,
// so no listing replaces the row: the next start retries it by itself.
TEST_F(OneWayDownTest, RowsCountedFailedBeforeAStopAreRetriedAtTheNextStart) {
    fake_.putFile("photos/album/one.txt", "1");
    fake_.putFile("photos/album/two.txt", "2");
    fake_.putFile("photos/album/p.jpg", "picture");
    // The first run's error pass would come only after an hour.
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 3600000000;
    SyncConfig_SetTiming(t);
    // one.txt fails its download (three transient failures count one); p.jpg is fetched
    // but cannot be placed: a folder that is not empty stands in its place.
    fake_.failNext(FakeVcs::kAccessInfoGet, CCD_ERROR_VCS_TRANSIENT, 3);
    fake_.holdCalls(FakeVcs::kS3Get, true);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD, false);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // While the get is held no body has arrived, so the obstructing folder is in place before
    // p.jpg can be renamed there.
    ASSERT_TRUE(waitFor([&] { return fake_.heldCalls() == 1; }));
    ASSERT_EQ(0, VPLDir_Create((local() + "/album/p.jpg").c_str(), 0755));
    ASSERT_TRUE(zqe_test::WriteFile(local() + "/album/p.jpg/in_the_way", "x"));
    fake_.holdCalls(FakeVcs::kS3Get, false);
    // Looks for a row that failed its download or, with copyback set, its placing. It returns
    // false when there is none, so the same helper serves to wait for a failure and for its
    // disappearance.
    auto counted = [&](bool copyback, SCRow_downloadChangeLog& row) {
        auto db = openDb();
        uint64_t maxId = 0;
        return db->downloadChangeLog_getMaxRowId(maxId) == 0 &&
               (copyback ? db->downloadChangeLog_getErrCopyback(maxId, row)
                         : db->downloadChangeLog_getErrDownload(maxId, row)) == 0;
    };
    SCRow_downloadChangeLog failedDownload, failedPlacing;
    // Two gets are expected, for two.txt and p.jpg; one.txt failed earlier, at the access info,
    // and never asked for its body.
    ASSERT_TRUE(waitFor([&] {
        return idle(h) && counted(false, failedDownload) && counted(true, failedPlacing) &&
               fake_.calls(FakeVcs::kS3Get).size() == 2;
    }));
    remove(h);
    EXPECT_EQ("one.txt", failedDownload.name);
    EXPECT_EQ(1u, failedDownload.download_err_count);
    EXPECT_EQ("p.jpg", failedPlacing.name);
    EXPECT_EQ(1u, failedPlacing.copyback_err_count);
    // Fetching and placing have separate error counts. The success mark is what lets the next run
    // place the kept body without another download.
    EXPECT_TRUE(failedPlacing.download_succeeded);
    // Clears the way between the runs, so that the retry at the next start can succeed.
    ASSERT_TRUE(zqe_test::RemoveTree(local() + "/album/p.jpg"));

    // The short wait must be set before the second add(), or the reopened configuration would work
    // with the one-hour value.
    t.errorRetryWait = 300000;
    SyncConfig_SetTiming(t);
    h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD, false);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // The status reads idle during an error pass too: the rows' going is what tells the
    // retries done.
    SCRow_downloadChangeLog left;
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h) && !counted(false, left) && !counted(true, left); },
                        std::chrono::milliseconds(20000)))
        << "files: " << localFiles(local()).size();
    // p.jpg was placed from the body the first run kept; only one.txt was fetched again.
    EXPECT_EQ(3u, fake_.calls(FakeVcs::kS3Get).size());
}

TEST_F(OneWayDownTest, DownloadsInFlightAtCloseKeepTheirRowsAndRunAtTheNextStart) {
    fake_.putFile("photos/a.txt", "a");
    fake_.putFile("photos/b.txt", "b");
    fake_.holdCalls(FakeVcs::kS3Get, true);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // Two held gets mean that both pool threads are in the middle of a download when the
    // configuration is closed.
    ASSERT_TRUE(waitFor([&] { return fake_.heldCalls() == 2; }));
    remove(h);  // cancels the held downloads
    {
        auto db = openDb();
        SCRow_downloadChangeLog row;
        // Walks the log by row id: the first row after 0, then the one after that. Finding a
        // second row shows that both downloads kept theirs.
        ASSERT_EQ(0, db->downloadChangeLog_getAfterRowId(0, row));
        uint64_t first = row.row_id;
        // Being cancelled by a close is not a failure and does not use up any of the row's tries.
        EXPECT_EQ(0u, row.download_err_count);
        ASSERT_EQ(0, db->downloadChangeLog_getAfterRowId(first, row));
    }
    EXPECT_TRUE(localFiles(local()).empty());
    fake_.holdCalls(FakeVcs::kS3Get, false);
    h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
}

TEST_F(OneWayDownTest, FailedPlacingIsRetriedFromTheKeptTemporaryFile) {
    fake_.putFile("photos/p.jpg", "picture");
    fake_.holdCalls(FakeVcs::kS3Get, true);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // The body must still be on its way when the folder is put in its place, otherwise the file
    // could already have been placed.
    ASSERT_TRUE(waitFor([&] { return fake_.heldCalls() == 1; }));
    // A folder that is not empty stands where the file goes: the rename fails.
    ASSERT_EQ(0, VPLDir_Create((local() + "/p.jpg").c_str(), 0755));
    ASSERT_TRUE(zqe_test::WriteFile(local() + "/p.jpg/in_the_way", "x"));
    fake_.holdCalls(FakeVcs::kS3Get, false);
    // Here the configuration keeps running: its error passes come every 0.3 s and go on failing
    // until the folder is removed below.
    ASSERT_TRUE(waitFor([&] {
        auto db = openDb();
        uint64_t maxId = 0;
        SCRow_downloadChangeLog row;
        return db->downloadChangeLog_getMaxRowId(maxId) == 0 && db->downloadChangeLog_getErrCopyback(maxId, row) == 0 &&
               row.download_succeeded;
    }));
    ASSERT_TRUE(zqe_test::RemoveTree(local() + "/p.jpg"));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    // One get for the whole test: the later tries renamed the temporary file instead of fetching
    // the body again.
    EXPECT_EQ(1u, fake_.calls(FakeVcs::kS3Get).size());
}

// A media server holding content the cloud storage does not.
class FakeArchive : public VCSArchiveAccess, public VCSArchiveOperation {
public:
    // One object plays both the archive and its operation, so every download thread gets the same
    // instance.
    VCSArchiveOperation* createOperation(int* err) override {
        *err = 0;
        return this;
    }
    // There is nothing to free, since the operation is the archive itself, which the test holds as
    // a local variable.
    void destroyOperation(VCSArchiveOperation*) override {}
    // Counts each request, also those it turns down. The not-found answer is what sends the engine
    // on to the cloud for that file.
    int GetFile(uint64_t, uint64_t, const std::string& serverPath, const std::string& destPath) override {
        gets++;
        // It holds only what the cloud does not.
        if (serverPath != "photos/archived.jpg") return CCD_ERROR_NOT_FOUND;
        return zqe_test::WriteFile(destPath, "archived:" + serverPath) ? 0 : -1;
    }
    void Cancel() override {}
    // Atomic because the download threads raise it while the test thread reads it.
    std::atomic<int> gets{0};
};

TEST_F(OneWayDownTest, ContentNotOnTheCloudComesFromTheArchiveDevice) {
    fake_.putFile("photos/cloud.jpg", "cloud");
    // The cloud lists this file but has no content for it, so only the archive can supply the
    // body.
    fake_.putFile("photos/archived.jpg", "", 0, true);
    FakeArchive archive;
    access_.archiveAccess = &archive;
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    // Reported before the configuration is enabled, so the first downloads already find the device
    // available.
    ASSERT_EQ(0, mgr_->ReportArchiveStorageDeviceAvailability(h, true));
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // mirrored() cannot serve here: the archive's body for archived.jpg differs from what the fake
    // cloud has on record, so the files are counted instead.
    ASSERT_TRUE(waitFor([&] { return localFiles(local()).size() == 2 && idle(h); }));
    EXPECT_EQ("archived:photos/archived.jpg", localFiles(local())["archived.jpg"]);
    EXPECT_EQ("cloud", localFiles(local())["cloud.jpg"]);
    EXPECT_EQ(2, archive.gets.load());  // the archive is tried first for every file
    EXPECT_EQ(1u, fake_.calls(FakeVcs::kAccessInfoGet).size());
    for (const auto& c : fake_.calls(FakeVcs::kAccessInfoGet)) EXPECT_EQ("photos/cloud.jpg", c.path);
    uint64_t compId = 0, rev = 0;
    // Starts as true so that the false expected below can only come from the lookup.
    bool onQxs = true;
    ASSERT_EQ(0, mgr_->SyncConfig_LookupComponentByPath(h, "archived.jpg", compId, rev, onQxs));
    EXPECT_FALSE(onQxs);
}

TEST_F(OneWayDownTest, FirstScanRemovesLocalContentTheCloudDoesNotHold) {
    fake_.putFile("photos/same", "cloud file");
    fake_.putFile("photos/dir/inner.txt", "inner");
    // Unlike the failed placing tests, this folder is there before the first scan, which therefore
    // has to clear it away, content included, before the file named same can be placed.
    ASSERT_EQ(0, Util_CreatePathEx((local() + "/same").c_str(), true, false));  // a folder where a file goes
    ASSERT_TRUE(zqe_test::WriteFile(local() + "/same/x", "x"));
    ASSERT_TRUE(zqe_test::WriteFile(local() + "/stray.txt", "stray"));
    ASSERT_EQ(0, Util_CreatePathEx((local() + "/dir").c_str(), true, false));
    // A stray file inside a folder the cloud does have: the scan must clean within dir without
    // removing dir itself.
    ASSERT_TRUE(zqe_test::WriteFile(local() + "/dir/stray2.txt", "stray"));
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
}

TEST_F(OneWayDownTest, PureVirtualRecordsTheCloudWithoutTouchingTheFolder) {
    fake_.putFile("photos/v/a.jpg", "a");
    fake_.putFile("photos/b.jpg", "b");
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // File events are reported for recorded files too, so the count of two tells when the scan is
    // complete although nothing is downloaded.
    ASSERT_TRUE(waitFor([&] { return events_.fileEvents(false) == 2 && idle(h); }));
    EXPECT_TRUE(localFiles(local()).empty());
    VPLFS_stat_t st;
    // localFiles() would not show an empty folder, so the path is checked on its own.
    EXPECT_EQ(VPL_ERR_NOENT, VPLFS_Stat((local() + "/v").c_str(), &st));
    EXPECT_TRUE(fake_.calls(FakeVcs::kS3Get).empty());
    uint64_t compId = 0, rev = 0;
    bool onQxs = false;
    EXPECT_EQ(0, mgr_->SyncConfig_LookupComponentByPath(h, "v/a.jpg", compId, rev, onQxs));
    // Archive availability is a type 2 matter: ignored here.
    EXPECT_EQ(0, mgr_->ReportArchiveStorageDeviceAvailability(h, true));
}

TEST_F(OneWayDownTest, ALocalFileOfTheListedSizeIsTakenAsDownloaded) {
    fake_.putFile("photos/have.jpg", "12345");
    fake_.putFile("photos/other.jpg", "abc");
    ASSERT_EQ(0, Util_CreatePathEx(local().c_str(), true, false));
    // The bytes differ from the cloud's on purpose: the content found at the end tells whether the
    // local file was kept or replaced.
    ASSERT_TRUE(zqe_test::WriteFile(local() + "/have.jpg", "54321"));  // same size, listed without times
    SyncConfigHandle h = nullptr;
    SyncPolicy policy;
    policy.how_to_match_local_file = SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE;
    ASSERT_EQ(0, mgr_->SyncConfig_Add(h, kOneWayDownUser, VcsDataset(kOneWayDownDataset, VcsCategory::metadata()),
                                      SYNC_TYPE_ONE_WAY_DOWNLOAD, policy, local(), "photos", access_, pool_.get(),
                                      false, EventLog::callback, &events_));
    handles_.push_back(h);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // mirrored() would never become true, since have.jpg keeps its own bytes; the arrival of
    // other.jpg marks the end of the work.
    ASSERT_TRUE(waitFor([&] { return localFiles(local()).count("other.jpg") && idle(h); }));
    EXPECT_EQ("54321", localFiles(local())["have.jpg"]);
    ASSERT_EQ(1u, fake_.calls(FakeVcs::kS3Get).size());
    auto db = openDb();
    SCRow_syncHistoryTree row;
    ASSERT_EQ(0, db->syncHistoryTree_get("", "have.jpg", row));
    // The matched file gets the same kind of history row as a downloaded one, with a revision and
    // a local time, so later scans have something to compare with.
    EXPECT_TRUE(row.revision_exists && row.local_mtime_exists);
}

// A stop while a matching local file's fresh time settles leaves its folder's listing
// for the next start: the files listed after it still come down then, although no
// folder above changed in the cloud (so no listing above queues the folder again).
TEST_F(OneWayDownTest, AStopDuringTheSettledTimeWaitKeepsTheFolderForTheNextStart) {
    fake_.putFile("photos/a/b/have.jpg", "12345");
    fake_.putFile("photos/a/b/z.jpg", "abc");
    // Same size, listed without times, stamped up to two seconds ahead (a time further
    // ahead is not waited for): its time settles only seconds from now.
    sync_test::writeFile(local(), "a/b/have.jpg", "54321", sync_test::wallClockNow().tv_sec + 2);
    SyncPolicy policy;
    policy.how_to_match_local_file = SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE;
    auto addMatching = [&] { return add(SYNC_TYPE_ONE_WAY_DOWNLOAD, true, "photos", policy); };
    // Tells whether a listing was requested for a path containing the given text, which is the
    // only outside sign that the scan has reached the folder.
    auto listed = [&](const std::string& path) {
        for (const FakeVcs::Call& c : fake_.calls(FakeVcs::kReadFolder))
            if (c.path.find(path) != std::string::npos) return true;
        return false;
    };
    SyncConfigHandle h = addMatching();
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // The folder is listed; its first file's time is now being waited for.
    ASSERT_TRUE(waitFor([&] { return listed("photos/a/b"); }));
    // Closes in the middle of the wait. The listing is not finished with, so the folder has to
    // remain queued in the database.
    remove(h);
    EXPECT_EQ(0u, localFiles(local()).count("a/b/z.jpg"));

    // A time a minute in the past has already settled, so the second run need not wait before it
    // matches the file.
    sync_test::writeFile(local(), "a/b/have.jpg", "54321", sync_test::wallClockNow().tv_sec - 60);
    h = addMatching();
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return localFiles(local()).count("a/b/z.jpg") && idle(h); },
                        std::chrono::milliseconds(15000)));
    EXPECT_EQ("abc", localFiles(local())["a/b/z.jpg"]);
    EXPECT_EQ("54321", localFiles(local())["a/b/have.jpg"]);
}

TEST_F(OneWayDownTest, APausedConfigurationDoesNoWorkUntilResumed) {
    fake_.putFile("photos/a.jpg", "a");
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    // The false asks for a pause that does not wait for running work to end; the configuration is
    // idle at this point anyway.
    ASSERT_EQ(0, mgr_->SyncConfig_Disable(h, false));
    fake_.putFile("photos/b.jpg", "b");
    fake_.clearCalls();
    // The notice arrives during the pause and is not repeated later, so it must be remembered for
    // b.jpg to come down after the second Enable.
    notify();
    // That nothing happens cannot be waited for, so the test allows a fixed time, 25 times the
    // attempt wait, before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fake_.calls().empty());
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
}

TEST_F(OneWayDownTest, ManagerHandlesAndNotices) {
    SyncConfigHandle h = nullptr;
    EXPECT_EQ(
        SYNC_AGENT_ERR_INVALID_ARG,
        mgr_->SyncConfig_Add(h, kOneWayDownUser, VcsDataset(kOneWayDownDataset, VcsCategory::metadata()), (SyncType)7,
                             SyncPolicy(), local(), "photos", access_, nullptr, false, nullptr, nullptr));
    // Type 6 is refused in the same way as 7. Neither call opens anything, so no handle is
    // recorded for TearDown.
    EXPECT_EQ(
        SYNC_AGENT_ERR_INVALID_ARG,
        mgr_->SyncConfig_Add(h, kOneWayDownUser, VcsDataset(kOneWayDownDataset, VcsCategory::metadata()), (SyncType)6,
                             SyncPolicy(), local(), "photos", access_, nullptr, false, nullptr, nullptr));
    h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    EXPECT_EQ(SYNC_AGENT_ERR_ALREADY_WAITING, mgr_->SyncConfig_SetPriority(h, 1));
    // The answer is the same for a null handle, so it does not depend on which configuration is
    // meant.
    EXPECT_EQ(SYNC_AGENT_ERR_ALREADY_WAITING, mgr_->SyncConfig_SetPriority(nullptr, 1));
    std::string abs;
    uint64_t mtime = 0;
    EXPECT_EQ(CCD_ERROR_NOT_SUPPORTED, mgr_->SyncConfig_LookupAbsPath(h, 1, 1, abs, mtime));
    EXPECT_EQ(0, mgr_->ReportLocalChange(h, "x"));  // ignored by the download family
    // A notice for another user's dataset of the same id changes nothing.
    vplex::syncagent::notifier::DatasetContentUpdate n;
    n.set_recipient_uid(kOneWayDownUser + 1);
    n.set_dataset_id(kOneWayDownDataset);
    mgr_->ReportRemoteChange(n);
    remove(h);
    SyncConfigStatus s;
    bool e, w;
    // A removed handle is turned away with its own error, also on a second Remove; this is why the
    // fixture drops handles from its list.
    EXPECT_EQ(SYNC_AGENT_ERR_UNKNOWN_HANDLE, mgr_->SyncConfig_GetStatus(h, s, e, w));
    EXPECT_EQ(SYNC_AGENT_ERR_UNKNOWN_HANDLE, mgr_->SyncConfig_Remove(h));
    EXPECT_EQ(SYNC_AGENT_ERR_UNKNOWN_HANDLE, mgr_->SyncConfig_Enable(h));
}

TEST_F(OneWayDownTest, CloseCancelsAHeldListingAtOnce) {
    fake_.putFile("photos/a.txt", "a");
    fake_.holdCalls(FakeVcs::kReadFolder, true);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    ASSERT_TRUE(waitFor([&] { return fake_.heldCalls() == 1; }));
    remove(h);
    // Checked without waiting: SyncConfig_Remove has to cancel the listing and see it end before
    // it returns.
    EXPECT_EQ(0, fake_.heldCalls());
}

// A row is counted while its failures are below 501 and abandoned at the next failure:
// while the row waits for its error pass, its count is set to 500 in the configuration's
// own database; the pass counts 501, the next one removes the row, and the file is no
// longer asked for. (A restart would not do: its scan decides the download anew and
// replaces the row.)
TEST_F(OneWayDownTest, ARowGivesUpAfter501Failures) {
    fake_.putFile("photos/never.txt", "never");
    // Far more failures than the test can use up, so the download never succeeds and only giving
    // up can end the tries.
    fake_.failNext(FakeVcs::kAccessInfoGet, CCD_ERROR_VCS_TRANSIENT, 1000000);
    SyncConfigTiming t;
    t.attemptWait = 1000;
    t.errorRetryWait = 1500000;  // long enough to change the counted row
    SyncConfig_SetTiming(t);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    ASSERT_EQ(0, mgr_->SyncConfig_Enable(h));
    // Gives the error count of the failed row, or -1 when there is none. That is also the answer
    // before the first failure, so a test must see a count before it may read -1 as the row's
    // removal.
    auto failures = [&]() -> int64_t {
        auto db = openDb();
        uint64_t maxId = 0;
        SCRow_downloadChangeLog row;
        if (db->downloadChangeLog_getMaxRowId(maxId) != 0 || db->downloadChangeLog_getErrDownload(maxId, row) != 0)
            return -1;
        return static_cast<int64_t>(row.download_err_count);
    };
    ASSERT_TRUE(waitFor([&] { return failures() == 1; }));
    {
        // openDb() only reads, so the change needs a writable connection of its own, made directly
        // with SQLite.
        sqlite3* raw = nullptr;
        const std::string dbFile = local() + "/.sync_temp/" + openDb()->dbFilename();
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dbFile.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr));
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(raw, sqlite3_close);
        // The engine may be writing to the same database; this waits up to five seconds for its
        // lock instead of failing at once.
        sqlite3_busy_timeout(raw, 5000);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "UPDATE download_change_log SET download_err_count = 500 "
                                               "WHERE download_err_count = 1", nullptr, nullptr, nullptr));
        // Exactly one row must have changed, or the counts waited for below would never come.
        ASSERT_EQ(1, sqlite3_changes(raw));
    }
    // 500 is still below 501, so this failure is counted and the row kept. At the next one the
    // count is no longer below the limit and the row goes.
    ASSERT_TRUE(waitFor([&] { return failures() == 501; }, std::chrono::milliseconds(20000)));
    ASSERT_TRUE(waitFor([&] { return failures() == -1 && idle(h); }, std::chrono::milliseconds(20000)));
    const size_t asked = fake_.calls(FakeVcs::kAccessInfoGet).size();
    // The counts went to 1, then from 500 to 501, then to removal: three passes of three requests
    // make nine.
    EXPECT_EQ(3u * 3, asked);  // three counted failures, three attempts each
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(asked, fake_.calls(FakeVcs::kAccessInfoGet).size());
    EXPECT_TRUE(localFiles(local()).empty());
}

}  // namespace
