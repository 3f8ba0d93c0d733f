// The one-way upload engine (types 1, 3 and 5) driven through the manager against the
// in-memory cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ccd_error.h"
#include "fake_vcs.h"
#include "file_utils.h"
#include "sync_config_db.h"
#include "sync_config_vcs.h"
#include "sync_config_manager.h"
#include "sync_config_thread_pool.h"
#include "sync_test_util.h"
#include "vpl_error.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;
using zqe_test::FakeVcs;

namespace {

// add() and openDb() have to name the same user and dataset, otherwise the helper would look for
// another database than the one the engine writes.
const uint64_t kOneWayUpUser = 31;
const uint64_t kOneWayUpDataset = 32;
// A fixed time in whole seconds, so that tests decide exactly when a file looks changed. The
// history keeps it in microseconds, hence the factor of 1000000 in the checks.
const time_t kT0 = 1700000000;

// Drives one upload configuration from a real local folder to the fake cloud. Here add() also
// enables, so local files, held calls and planned failures must be set up before it. Later edits
// are made on disk and announced with change(); tests then poll idle() together with the cloud's
// content. Closing with remove() and adding again over the same folder, perhaps as another type,
// continues from the database in .sync_temp.
class OneWayUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.install();
        SyncConfigTiming t;
        t.attemptWait = 2000;
        t.errorRetryWait = 300000;
        SyncConfig_SetTiming(t);
        int err = 0;
        mgr_ = CreateSyncConfigManager(err);
        ASSERT_EQ(0, err);
        pool_ = std::make_unique<SyncConfigThreadPool>();
        ASSERT_EQ(0, pool_->AddGeneralThreads(2));
        access_.deviceId = 5;
    }
    void TearDown() override {
        for (SyncConfigHandle h : handles_) mgr_->SyncConfig_Remove(h);
        DestroySyncConfigManager(mgr_);
        pool_->CheckAndPrepareShutdown();
        waitFor([&] {
            int free = 0, total = 0;
            bool sd = false;
            pool_->GetInfo(nullptr, free, total, sd);
            return total == 0;
        });
        pool_.reset();
        SyncConfig_SetTiming(SyncConfigTiming());
        // Takes out a directory reader that a test may have left installed when it stopped early,
        // so later tests read folders normally again.
        SyncConfig_SetReaddir(nullptr);
    }
    // Returns with the engine already running, so it may have scanned or uploaded before the
    // caller's next line.
    SyncConfigHandle add(SyncType type, SyncPolicy policy = SyncPolicy()) {
        SyncConfigHandle h = nullptr;
        EXPECT_EQ(0, mgr_->SyncConfig_Add(h, kOneWayUpUser, VcsDataset(kOneWayUpDataset, VcsCategory::metadata()), type,
                                          policy, local(), "up", access_, pool_.get(), false, nullptr, nullptr));
        handles_.push_back(h);
        EXPECT_EQ(0, mgr_->SyncConfig_Enable(h));
        return h;
    }
    void remove(SyncConfigHandle h) {
        EXPECT_EQ(0, mgr_->SyncConfig_Remove(h));
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
    }
    std::string local() const { return dir_.sub("local"); }
    bool idle(SyncConfigHandle h) {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w;
    }
    bool mirrored() { return localFiles(local()) == fake_.files("up"); }
    // The upload types share one database for the folder, so the same arguments serve after a
    // change of type.
    std::unique_ptr<SyncConfigDb> openDb() {
        auto db = std::make_unique<SyncConfigDb>(local() + "/.sync_temp", 1, kOneWayUpUser, kOneWayUpDataset, "1");
        EXPECT_EQ(0, db->openDbReadOnly());
        return db;
    }
    // The parent is relative to the synced folder and empty for entries at its top. Any result
    // other than success counts as no row.
    bool hasHistory(const std::string& parent, const std::string& name) {
        SCRow_syncHistoryTree row;
        return openDb()->syncHistoryTree_get(parent, name, row) == 0;
    }
    // Reports the top folder whatever was edited, leaving the engine to find the difference.
    void change(SyncConfigHandle h) { mgr_->ReportLocalChange(h, local()); }

    zqe_test::TempDir dir_{"owu"};
    FakeVcs fake_;
    SyncConfigManager* mgr_ = nullptr;
    std::unique_ptr<SyncConfigThreadPool> pool_;
    DatasetAccessInfo access_;
    std::vector<SyncConfigHandle> handles_;
};

// Position of the first matching call, used to compare the order of two calls. A missing call
// gives SIZE_MAX, so it fails a check that expects it to come earlier.
size_t indexOf(const std::vector<FakeVcs::Call>& calls, FakeVcs::Op op, const std::string& path) {
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].op == op && calls[i].path == path) return i;
    return SIZE_MAX;
}

TEST_F(OneWayUpTest, UploadsFoldersFirstRevisionsAndDeletesTreesDeepestFirst) {
    writeFile(local(), "top.txt", "top", kT0);
    writeFile(local(), "a/f2", "two", kT0);
    writeFile(local(), "a/b/f1", "one", kT0);
    writeFile(local(), "a/b/c/f0", "zero", kT0);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    auto calls = fake_.calls();
    // A file can only be posted into a folder the cloud already has, so each folder must be made
    // before the files in it.
    EXPECT_LT(indexOf(calls, FakeVcs::kMakeDir, "up/a"), indexOf(calls, FakeVcs::kPostMetadata, "up/a/f2"));
    EXPECT_LT(indexOf(calls, FakeVcs::kMakeDir, "up/a/b"), indexOf(calls, FakeVcs::kPostMetadata, "up/a/b/f1"));
    // A first upload has no component id to refer to and starts at revision 1. The access URL
    // shows that the content was stored before the metadata was posted.
    for (const auto& c : fake_.calls(FakeVcs::kPostMetadata)) {
        EXPECT_FALSE(c.hasCompId) << c.path;
        EXPECT_EQ(1u, c.revision) << c.path;
        EXPECT_TRUE(c.hasAccessUrl) << c.path;
    }
    SCRow_syncHistoryTree row;
    ASSERT_EQ(0, openDb()->syncHistoryTree_get("a/b", "f1", row));
    uint64_t compId = 0, rev = 0;
    ASSERT_TRUE(fake_.revisionOf("up/a/b/f1", compId, rev));
    EXPECT_EQ(compId, row.comp_id);
    EXPECT_EQ(1u, row.revision);
    EXPECT_EQ((uint64_t)kT0 * 1000000, row.local_mtime);

    // A new modification time (same size) is a new revision of the same component.
    fake_.clearCalls();
    // "TOP" has the length of "top", so only the time, ten seconds later, tells the engine that
    // the file changed.
    writeFile(local(), "top.txt", "TOP", kT0 + 10);
    change(h);
    ASSERT_TRUE(waitFor([&] { return fake_.files("up")["top.txt"] == "TOP" && idle(h); }));
    auto posts = fake_.calls(FakeVcs::kPostMetadata);
    // A single post: the three files below a were not sent again by the same scan.
    ASSERT_EQ(1u, posts.size());
    EXPECT_TRUE(posts[0].hasCompId);
    EXPECT_EQ(2u, posts[0].revision);

    // A local folder delete: files first, then the folders from the deepest up.
    fake_.clearCalls();
    ASSERT_EQ(0, Util_rmRecursive(local() + "/a", local() + "/.sync_temp/to_delete"));
    change(h);
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h) && fake_.folders("up").empty(); }));
    calls = fake_.calls();
    // The starting values suit the search: the largest file delete index grows from 0 and the
    // smallest folder delete index shrinks from SIZE_MAX.
    size_t lastFileDelete = 0, firstDirDelete = SIZE_MAX;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].op == FakeVcs::kDeleteFile) lastFileDelete = std::max(lastFileDelete, i);
        if (calls[i].op == FakeVcs::kDeleteDir) firstDirDelete = std::min(firstDirDelete, i);
    }
    // f0, f1 and f2; top.txt is still there and must not be among the deletes.
    EXPECT_EQ(3u, fake_.calls(FakeVcs::kDeleteFile).size());
    EXPECT_LT(lastFileDelete, firstDirDelete);
    EXPECT_LT(indexOf(calls, FakeVcs::kDeleteDir, "up/a/b/c"), indexOf(calls, FakeVcs::kDeleteDir, "up/a/b"));
    EXPECT_LT(indexOf(calls, FakeVcs::kDeleteDir, "up/a/b"), indexOf(calls, FakeVcs::kDeleteDir, "up/a"));
    EXPECT_FALSE(hasHistory("", "a"));
    EXPECT_FALSE(hasHistory("a/b", "f1"));
    EXPECT_TRUE(hasHistory("", "top.txt"));
}

// File times are whole seconds: a save of the same size made while the upload before it
// is being committed, in the same second as the first save, must still go up (here
// through the pool's threads). The first save is made early in a second and the commit is
// held, so that the second save falls after the bytes were read and, when the upload
// started at once, within that second; each save is stamped with the second it is made in.
TEST_F(OneWayUpTest, ASameSizeSaveInTheSecondOfTheUploadBeforeItGoesUp) {
    auto now = sync_test::wallClockNow;
    // Starts within the first tenth of a second, which leaves about 0.9 s for the upload to reach
    // the held commit before the clock moves on.
    ASSERT_TRUE(waitFor([&] { return now().tv_nsec < 100000000; }, std::chrono::milliseconds(3000)));
    const time_t firstSave = now().tv_sec;
    writeFile(local(), "f.txt", "first save", firstSave);
    fake_.holdCalls(FakeVcs::kPostMetadata, true);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_TRUE(waitFor([&] { return fake_.heldCalls() > 0; }));
    const time_t secondSave = now().tv_sec;
    // Both texts are ten characters long, so neither the size nor, within the same second, the
    // time tells the two saves apart.
    writeFile(local(), "f.txt", "again save", secondSave);
    fake_.holdCalls(FakeVcs::kPostMetadata, false);
    change(h);
    ASSERT_TRUE(waitFor([&] { return idle(h) && fake_.heldCalls() == 0; }));
    EXPECT_EQ("again save", fake_.files("up")["f.txt"]) << "saved at " << firstSave << " and " << secondSave;
}

TEST_F(OneWayUpTest, AFailedFolderTreeDeleteKeepsItsHistoryRows) {
    writeFile(local(), "d/e/f", "f", kT0);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    // The cloud refuses the first file delete: the rows stay until a later pass gets
    // everything deleted.
    fake_.failNext(FakeVcs::kDeleteFile, CCD_ERROR_VCS_REFUSED);
    ASSERT_EQ(0, Util_rmRecursive(local() + "/d", local() + "/.sync_temp/to_delete"));
    change(h);
    ASSERT_TRUE(waitFor([&] { return fake_.calls(FakeVcs::kDeleteDir).size() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return fake_.folders("up").empty() && idle(h); }));
    EXPECT_FALSE(hasHistory("", "d"));
    EXPECT_FALSE(hasHistory("d/e", "f"));
    // The refused delete and at least one repeat. Had the history row been dropped after the
    // refusal, nothing would have told the engine to ask again.
    EXPECT_GE(fake_.calls(FakeVcs::kDeleteFile).size(), 2u);
}

TEST_F(OneWayUpTest, Type5PostsMetadataFirstAndTheDeferredThreadPutsContentWithRetries) {
    writeFile(local(), "p/one.jpg", std::string(3000, '1'), kT0);
    writeFile(local(), "two.jpg", std::string(2000, '2'), kT0);
    // Every attempt of the first registration fails transiently: the job set is counted
    // and retried at the error retry time.
    fake_.failNext(FakeVcs::kPostVirtual, CCD_ERROR_VCS_TRANSIENT, 3);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC);
    ASSERT_TRUE(waitFor([&] { return mirrored() && fake_.hasContent("up/p/one.jpg") && fake_.hasContent("up/two.jpg") &&
                                     idle(h); }));
    for (const auto& c : fake_.calls(FakeVcs::kPostMetadata)) EXPECT_FALSE(c.hasAccessUrl) << c.path;
    // Three failed registrations, then one that succeeds for the same file and one for the other
    // make at least five.
    EXPECT_GE(fake_.calls(FakeVcs::kPostVirtual).size(), 5u);
    auto calls = fake_.calls();
    EXPECT_LT(indexOf(calls, FakeVcs::kPostMetadata, "up/two.jpg"), indexOf(calls, FakeVcs::kPostVirtual, "up/two.jpg"));
    SCRow_deferredUploadJobSet job;
    // An empty job table shows that each content upload removed its entry once it was done.
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, openDb()->deferredUploadJobSet_getAfterRowId(0, job));
}

// A run that stops after counting a failed upload and a failed deferred upload, before
// its error pass, leaves both counted rows for the next start, which carries them out by
// itself: the upload again, the content put for the revision already posted.
TEST_F(OneWayUpTest, RowsCountedFailedBeforeAStopAreRetriedAtTheNextStart) {
    writeFile(local(), "a.jpg", std::string(3000, 'a'), kT0);
    writeFile(local(), "s/b.jpg", std::string(2000, 'b'), kT0);
    // The first run's error pass would come only after an hour.
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 3600000000;
    SyncConfig_SetTiming(t);
    // a.jpg's metadata post fails (three transient failures count one); b.jpg is posted
    // but its content cannot be registered.
    fake_.failNext(FakeVcs::kPostMetadata, CCD_ERROR_VCS_TRANSIENT, 3);
    fake_.failNext(FakeVcs::kPostVirtual, CCD_ERROR_VCS_TRANSIENT, 3);
    struct Counted {
        std::vector<std::string> uploads, jobSets;
    };
    // Collects the failed uploads and the pending content jobs as name:count. The jobs are read in
    // two walks, one for waiting and one for failed entries, and the last row id serves as the
    // cursor in each.
    auto counted = [&] {
        Counted c;
        auto db = openDb();
        c.uploads = sync_test::countedUploads(*db);
        uint64_t maxId = 0, after = 0;
        SCRow_deferredUploadJobSet job;
        for (after = 0; db->deferredUploadJobSet_getAfterRowId(after, job) == 0; after = job.row_id)
            c.jobSets.push_back(job.name + ":" + std::to_string(job.error_count));
        if (db->deferredUploadJobSet_getMaxRowId(maxId) == 0)
            for (after = 0; db->deferredUploadJobSet_getErrAfterRowId(after, maxId, job) == 0; after = job.row_id)
                c.jobSets.push_back(job.name + ":" + std::to_string(job.error_count));
        return c;
    };
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC);
    Counted first;
    // One failed group of three attempts gives each row a count of 1. The lists are compared
    // whole, so an extra or doubled entry would keep the wait from ending.
    const std::vector<std::string> failedUpload{"a.jpg:1"}, failedJobSet{"b.jpg:1"};
    ASSERT_TRUE(waitFor([&] {
        first = counted();
        return idle(h) && first.uploads == failedUpload && first.jobSets == failedJobSet;
    })) << "counted uploads: " << first.uploads.size() << ", job sets: " << first.jobSets.size();
    remove(h);
    // All three registrations belong to b.jpg; a.jpg never got a revision to which content could
    // be attached.
    EXPECT_EQ(3u, fake_.calls(FakeVcs::kPostVirtual).size());
    EXPECT_FALSE(fake_.files("up").count("a.jpg"));
    EXPECT_FALSE(fake_.hasContent("up/s/b.jpg"));

    t.errorRetryWait = 300000;
    // Must come before the second add(), so that the reopened configuration does not keep the
    // one-hour wait.
    SyncConfig_SetTiming(t);
    h = add(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC);
    Counted left;
    ASSERT_TRUE(waitFor(
        [&] {
            left = counted();
            return idle(h) && mirrored() && fake_.hasContent("up/a.jpg") && fake_.hasContent("up/s/b.jpg") &&
                   left.uploads.empty() && left.jobSets.empty();
        },
        std::chrono::milliseconds(20000)))
        << "cloud files: " << fake_.files("up").size() << ", counted uploads: " << left.uploads.size()
        << ", job sets: " << left.jobSets.size();
    // b.jpg's content went to the revision the first run posted: it was not posted again.
    auto posts = fake_.calls(FakeVcs::kPostMetadata);
    EXPECT_EQ(1, std::count_if(posts.begin(), posts.end(), [](const FakeVcs::Call& c) { return c.path == "up/s/b.jpg"; }));
    auto registrations = fake_.calls(FakeVcs::kPostVirtual);
    // The three failures of the first run and the one success of the second.
    EXPECT_EQ(4, std::count_if(registrations.begin(), registrations.end(),
                               [](const FakeVcs::Call& c) { return c.path == "up/s/b.jpg"; }));
}

TEST_F(OneWayUpTest, MigrationFromMetadataOnlyToType1DrainsJobSetsAndEndsTheThread) {
    writeFile(local(), "a.jpg", "aaaa", kT0);
    writeFile(local(), "s/b.jpg", "bbbbbb", kT0);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD_PURE_VIRTUAL_SYNC);
    ASSERT_TRUE(waitFor([&] { return fake_.files("up").size() == 2 && !fake_.calls(FakeVcs::kPostMetadata).empty(); }));
    // The second query uses the first row's id as its starting point, so it succeeds only when
    // both files have a job waiting.
    ASSERT_TRUE(waitFor([&] {
        SCRow_deferredUploadJobSet job;
        auto db = openDb();
        return db->deferredUploadJobSet_getAfterRowId(0, job) == 0 &&
               db->deferredUploadJobSet_getAfterRowId(job.row_id, job) == 0;
    }));
    EXPECT_FALSE(fake_.hasContent("up/a.jpg"));  // type 3 runs no deferred thread
    EXPECT_TRUE(fake_.calls(FakeVcs::kPostVirtual).empty());
    remove(h);

    h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_TRUE(waitFor([&] { return fake_.hasContent("up/a.jpg") && fake_.hasContent("up/s/b.jpg") && idle(h); }));
    EXPECT_EQ("aaaa", fake_.files("up")["a.jpg"]);
    // The mark of the former type is cleared only after the waiting content has gone up, so this
    // may come a little later than idle.
    ASSERT_TRUE(waitFor([&] {
        SCRow_admin admin;
        return openDb()->admin_get(admin) == 0 && !admin.migrate_from_sync_type_exists;
    }));
    // The thread has ended: a blocking pause no longer waits for it.
    EXPECT_EQ(0, mgr_->SyncConfig_Disable(h, true));
}

TEST_F(OneWayUpTest, ANewConfigurationOverFilesAlreadyInTheCloudUploadsNothing) {
    writeFile(local(), "x/1.bin", "12345", kT0);
    writeFile(local(), "2.bin", "abc", kT0);
    // The cloud copies have the same sizes, 5 and 3 bytes, but other bytes, so a match here can
    // rest on the size alone.
    fake_.putFile("up/x/1.bin", "54321");
    fake_.putFile("up/2.bin", "cba");
    SyncPolicy policy;
    policy.how_to_match_local_file = SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE;
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD, policy);
    ASSERT_TRUE(waitFor([&] { return idle(h) && !fake_.calls(FakeVcs::kReadFolder).empty(); }));
    EXPECT_TRUE(fake_.calls(FakeVcs::kPostMetadata).empty());
    EXPECT_TRUE(fake_.calls(FakeVcs::kS3Put).empty());
    EXPECT_TRUE(fake_.calls(FakeVcs::kDeleteFile).empty());
    // The matched files are recorded even though nothing was sent; later scans can then tell an
    // edit from a file already known.
    EXPECT_TRUE(hasHistory("x", "1.bin"));
}

TEST_F(OneWayUpTest, CloudEntriesTheLocalFolderLacksAreDeletedAndInvalidNamesSkipped) {
    writeFile(local(), "keep", "k", kT0);
    fake_.putFile("up/stale.txt", "old");
    fake_.putFile("up/bad:name", "x");
    fake_.putFile("up/.sync_temp/evil", "x");
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    // mirrored() cannot be used, since bad:name stays in the cloud and has no local counterpart.
    ASSERT_TRUE(waitFor([&] { return idle(h) && fake_.files("up").count("keep") && !fake_.files("up").count("stale.txt"); }));
    EXPECT_TRUE(fake_.files("up").count("bad:name"));  // never named locally, never touched
    EXPECT_FALSE(hasHistory("", "bad:name"));
    EXPECT_FALSE(hasHistory("", ".sync_temp"));
}

TEST_F(OneWayUpTest, ARecreatedCloudRootResetsTheHistoryAndUploadsAgain) {
    writeFile(local(), "a/1", "one", kT0);
    writeFile(local(), "2", "two", kT0);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    // The root's old component id no longer holds, and with it the history of everything below;
    // a/1 and 2 have to go up again along with the new file.
    fake_.recreateFolder("up");
    writeFile(local(), "3", "three", kT0);
    change(h);
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    EXPECT_EQ(3u, localFiles(local()).size());
    // The lost cloud files must not be taken for something to delete on either side: no deletes
    // are sent and the three local files remain.
    EXPECT_TRUE(fake_.calls(FakeVcs::kDeleteFile).empty());
}

// The hook installed by SyncConfig_SetReaddir is a plain function without a context argument, so
// its state is global. It is atomic because the engine's threads call the hook while the test
// reads the counter.
std::atomic<int> s_readdirCalls{0};
std::atomic<int> s_failAfter{-1};
// Passes calls through until s_failAfter of them were made, then fails each further one. With 2,
// calls 0 and 1 succeed and call 2 is the first error; a negative value turns failing off.
int failingReaddir(VPLFS_dir__t* dir, VPLFS_dirent_t* entry) {
    int n = s_readdirCalls++;
    if (s_failAfter >= 0 && n >= s_failAfter) return VPL_ERR_IO;
    return VPLFS_Readdir(dir, entry);
}

TEST_F(OneWayUpTest, ADirectoryReadErrorQueuesNoCloudDeletes) {
    for (int i = 0; i < 6; i++) writeFile(local(), "f" + std::to_string(i), "x", kT0);
    SyncConfigHandle h = add(SYNC_TYPE_ONE_WAY_UPLOAD);
    ASSERT_TRUE(waitFor([&] { return mirrored() && idle(h); }));
    fake_.clearCalls();
    s_readdirCalls = 0;
    s_failAfter = 2;  // the root listing breaks after two entries
    SyncConfig_SetReaddir(failingReaddir);
    change(h);
    // More than two calls prove that the failing one was reached, so the idle state seen here
    // belongs to the broken scan.
    ASSERT_TRUE(waitFor([&] { return s_readdirCalls > 2 && idle(h); }));
    SyncConfig_SetReaddir(nullptr);
    s_failAfter = -1;
    // Entries not seen in a listing that broke off are unknown, not deleted. Taking them as
    // deleted would have removed intact files from the cloud.
    EXPECT_TRUE(fake_.calls(FakeVcs::kDeleteFile).empty());
    EXPECT_EQ(6u, fake_.files("up").size());
}

}  // namespace
