// The sync-up and sync-down job databases on real SQLite files: versions and migration
// from fixtures written with the version-1 schema, replacement rules, literal prefixes,
// the dispatch-time selection, and the purge that deletes the file at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include <sqlite3.h>

#include "ccd_error.h"
#include "sync_down_jobs.hpp"
#include "sync_up_jobs.hpp"
#include "test_support.h"
#include "vpl_fs.h"

#include "photo_stream_test_util.h"

namespace {

using photo_stream_test::Exists;
using photo_stream_test::QueryInt;

// Runs `sql` on a new database at `path`.
void MakeDb(const std::string& path, const std::string& sql) {
    // Opening creates the file, and the single exec call runs each statement of the script in
    // turn. The handle is closed before returning, so the store under test is the next one to open
    // the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_close(db);
}

// The version-1 schemas: the job tables without the feature column.
const char kSyncUpV1[] =
    "CREATE TABLE su_admin (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO su_admin VALUES (1, 1);"
    "CREATE TABLE su_job (id INTEGER PRIMARY KEY AUTOINCREMENT, opath STRING NOT NULL, spath STRING NOT NULL, "
    "is_tmp INTEGER NOT NULL, ctime INTEGER, mtime INTEGER, did INTEGER NOT NULL, cpath STRING NOT NULL, add_ts "
    "INTEGER NOT NULL, disp_ts INTEGER, ul_try_ts INTEGER, ul_failed INTEGER DEFAULT 0, ul_done_ts INTEGER, "
    "UNIQUE (did, cpath));"
    "INSERT INTO su_job (opath, spath, is_tmp, did, cpath, add_ts) VALUES ('/c/a.jpg', '/c/a.jpg', 0, 7, 'd/a.jpg', 1);"
    "INSERT INTO su_job (opath, spath, is_tmp, did, cpath, add_ts) VALUES ('/c/b.jpg', '/c/b.jpg', 0, 7, 'd/b.jpg', 1);";
// The dataset version 42 has to survive the migration. The job row lies under lowres/ and is
// expected to come out with feature 60, whereas the tests below add jobs under photos/ with
// feature 50.
const char kSyncDownV1[] =
    "CREATE TABLE sd_admin (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO sd_admin VALUES (1, 1);"
    "CREATE TABLE sd_version (did INTEGER PRIMARY KEY NOT NULL UNIQUE, version INTEGER NOT NULL);"
    "INSERT INTO sd_version VALUES (7, 42);"
    "CREATE TABLE sd_job (id INTEGER PRIMARY KEY AUTOINCREMENT, did INTEGER NOT NULL, cpath STRING NOT NULL, cid "
    "INTEGER NOT NULL, lpath STRING NOT NULL, add_ts INTEGER NOT NULL, disp_ts INTEGER, dl_path STRING, dl_try_ts "
    "INTEGER, dl_failed INTEGER DEFAULT 0, dl_done_ts INTEGER, dl_rev INTEGER, cb_try_ts INTEGER, cb_failed INTEGER "
    "DEFAULT 0, cb_done_ts INTEGER, UNIQUE (did, cpath));"
    "INSERT INTO sd_job (did, cpath, cid, lpath, add_ts) VALUES (7, 'lowres/x.jpg', 9, '/d/x.jpg', 1);";

// GoogleTest builds a new fixture object for every test, so each test gets a directory of its own
// and no job or id carries over from another.
class JobDbTest : public ::testing::Test {
protected:
    // The stores take their directory with the trailing slash, and the tests then look for the
    // database at this string plus "db".
    std::string Dir() const { return dir_.path() + "/"; }
    // As a fixture member it outlives the locals of a test body, so stores declared there are
    // destroyed before the directory object is.
    zqe_test::TempDir dir_{"psdb"};
};

TEST_F(JobDbTest, VersionOneDatabasesMigrateAndNewerOrZeroAreRefused) {
    MakeDb(Dir() + "db", kSyncUpV1);
    {
        // The inner scope destroys the store before QueryInt reads the file, so the checks after
        // it see what was really left on disk and not the state of an open object.
        SyncUpJobs jobs(Dir());
        ASSERT_EQ(jobs.Check(), 0);
        uint32_t pending = 0, failed = 0;
        // The fixture rows have no dispatch time, so with 0 as the start of the pass both still
        // count as pending, under the feature that the migration filled in.
        ASSERT_EQ(jobs.GetJobCountByFeature(40, 0, pending, failed), 0);
        EXPECT_EQ(pending, 2u);
    }
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT value FROM su_admin WHERE id=1"), 2);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job WHERE feature=40"), 2);

    zqe_test::TempDir down("psdb");
    MakeDb(down.path() + "/db", kSyncDownV1);
    {
        SyncDownJobs jobs(down.path() + "/");
        ASSERT_EQ(jobs.Check(), 0);
        uint64_t version = 0;
        EXPECT_EQ(jobs.GetDatasetVersion(7, version), 0);
        EXPECT_EQ(version, 42u);
    }
    EXPECT_EQ(QueryInt(down.path() + "/db", "SELECT value FROM sd_admin WHERE id=1"), 2);
    EXPECT_EQ(QueryInt(down.path() + "/db", "SELECT feature FROM sd_job"), 60);

    // The current version is 2: 0 lies below the migratable version 1 and 3 lies above the current
    // one. Each round needs new directories because the script's CREATE TABLE would fail on an
    // existing database. The appended UPDATE overrides the version 1 that the script inserts.
    for (int v : {0, 3}) {
        zqe_test::TempDir d("psdb");
        MakeDb(d.path() + "/db", std::string(kSyncUpV1) + "UPDATE su_admin SET value=" + std::to_string(v) + ";");
        SyncUpJobs up(d.path() + "/");
        EXPECT_EQ(up.Check(), CCD_ERROR_NOT_SUPPORTED) << v;
        zqe_test::TempDir e("psdb");
        MakeDb(e.path() + "/db", std::string(kSyncDownV1) + "UPDATE sd_admin SET value=" + std::to_string(v) + ";");
        SyncDownJobs down2(e.path() + "/");
        EXPECT_EQ(down2.Check(), CCD_ERROR_NOT_SUPPORTED) << v;
        // Refused, it stays refused (closed) on the next operation too.
        uint64_t version = 0;
        EXPECT_EQ(down2.GetDatasetVersion(7, version), CCD_ERROR_NOT_SUPPORTED);
    }
}

// The cloud name asked for is the same in every call; the last argument returns the name really
// given. A clash with another source path puts a counter before the extension, so the second
// source gets IMG_2.JPG and the third IMG_3.JPG.
TEST_F(JobDbTest, SameNameFromAnotherFolderGetsItsOwnCloudNameAndARescanReplaces) {
    SyncUpJobs jobs(Dir());
    uint64_t a = 0, b = 0, a2 = 0, c = 0;
    std::string ca, cb, ca2, cc;
    ASSERT_EQ(jobs.AddJob("/cam1/IMG.JPG", false, 1, 1, 7, "dev/IMG.JPG", 40, &a, &ca), 0);
    ASSERT_EQ(jobs.AddJob("/cam2/IMG.JPG", false, 1, 1, 7, "dev/IMG.JPG", 40, &b, &cb), 0);
    ASSERT_EQ(jobs.AddJob("/cam3/IMG.JPG", false, 1, 1, 7, "dev/IMG.JPG", 40, &c, &cc), 0);
    EXPECT_EQ(ca, "dev/IMG.JPG");
    EXPECT_EQ(cb, "dev/IMG_2.JPG");
    EXPECT_EQ(cc, "dev/IMG_3.JPG");
    // A re-scan of the second source replaces its job under the same cloud name.
    ASSERT_EQ(jobs.AddJob("/cam2/IMG.JPG", false, 2, 2, 7, "dev/IMG.JPG", 40, &a2, &ca2), 0);
    EXPECT_EQ(ca2, "dev/IMG_2.JPG");
    // Replacing means a new row, not an update in place: the new id is above the third job's, the
    // row count stays at 3 and the old id is gone. Code holding the old id therefore cannot touch
    // the new job.
    EXPECT_GT(a2, c);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job"), 3);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job WHERE id=" + std::to_string(b)), 0);
}

TEST_F(JobDbTest, PrivateCopyIsNamedByTimeAndCounterWithMode0600AndGoesWithItsJob) {
    const std::string src = dir_.sub("pic.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(src, std::string(10000, 'x')));
    SyncUpJobs jobs(Dir());
    uint64_t id = 0, again = 0;
    ASSERT_EQ(jobs.AddJob(src, true, 1, 1, 7, "d/pic.jpg", 40, &id), 0);
    SyncUpJob job;
    // A job never dispatched is eligible whatever time is passed, so 1 is enough here.
    ASSERT_EQ(jobs.GetNextJob(1, job), 0);
    EXPECT_TRUE(job.is_tmp);
    EXPECT_EQ(job.opath, src);
    // The row stores the copy's path relative to the store's directory; TmpPathOf turns it into
    // one that can be opened.
    EXPECT_EQ(job.spath.rfind("tmp/", 0), 0u);
    EXPECT_NE(job.spath.find('-'), std::string::npos);
    const std::string copy = jobs.TmpPathOf(job);
    struct stat st;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zqe_test::ReadFile(copy), std::string(10000, 'x'));
    // The same file handed over again replaces job and copy.
    ASSERT_EQ(jobs.AddJob(src, true, 1, 1, 7, "d/pic.jpg", 40, &again), 0);
    EXPECT_FALSE(Exists(copy));
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job"), 1);
    // A source that cannot be read leaves neither row nor copy.
    EXPECT_NE(jobs.AddJob(dir_.sub("missing.jpg"), true, 1, 1, 7, "d/m.jpg", 40, &id), 0);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job"), 1);
    ASSERT_EQ(jobs.RemoveAllJobs(), 0);
    VPLFS_dir__t d;
    // Opening must succeed, so removing all jobs has to empty the tmp folder but leave the folder
    // itself in place.
    ASSERT_EQ(VPLFS_Opendir((Dir() + "tmp").c_str(), &d), 0);
    VPLFS_dirent_t e;
    int entries = 0;
    while (VPLFS_Readdir(&d, &e) == 0) entries += std::string(e.filename) != "." && std::string(e.filename) != "..";
    VPLFS_Closedir(&d);
    EXPECT_EQ(entries, 0);
}

// The folder names contain the wildcards of SQLite's GLOB. Matched as a pattern, a[1] would hit
// the folder a1 and miss the one literally named a[1].
TEST_F(JobDbTest, PathPrefixesMatchLiterallyAndOnlyWholeFolders) {
    SyncUpJobs jobs(Dir());
    struct Case {
        const char* opath;
    } cases[] = {{"/p/a[1]/x.jpg"}, {"/p/a1/x.jpg"}, {"/p/a*/x.jpg"}, {"/p/ab/x.jpg"}, {"/p/a?/x.jpg"},
                 {"/photos/x.jpg"}, {"/photos2/x.jpg"}};
    uint64_t id = 0;
    int n = 0;
    // The running number gives each job a different cloud name, so no job is renamed or replaced
    // and all seven rows exist before the removals.
    for (const Case& c : cases) ASSERT_EQ(jobs.AddJob(c.opath, false, 1, 1, 7, "d/" + std::to_string(n++), 40, &id), 0);
    ccd::FeatureSyncStateSummary s;
    ASSERT_EQ(jobs.QueryStatus(7, "/p/a[1]", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_SYNCING);
    ASSERT_EQ(jobs.QueryStatus(7, "/p/a", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_IN_SYNC);  // "/p/a/" covers none of them
    ASSERT_EQ(jobs.RemoveJobsByDatasetIdLocalPathPrefix(7, "/p/a[1]/"), 0);
    ASSERT_EQ(jobs.RemoveJobsByDatasetIdLocalPathPrefix(7, "/p/a*/"), 0);
    ASSERT_EQ(jobs.RemoveJobsByDatasetIdLocalPathPrefix(7, "/photos/"), 0);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job"), 4);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job WHERE opath='/photos2/x.jpg'"), 1);
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job WHERE opath='/p/a1/x.jpg'"), 1);

    // Both stores call their file "db", so the sync-down store needs a directory of its own.
    SyncDownJobs down(dir_.sub("sd") + "/");
    ASSERT_EQ(down.AddJob(7, "photos/1", 1, "/d/a[1]/x.jpg", 50, &id), 0);
    ASSERT_EQ(down.AddJob(7, "photos/2", 2, "/d/a1/x.jpg", 50, &id), 0);
    ASSERT_EQ(down.QueryStatus(7, "/d/a[1]", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_SYNCING);
    ASSERT_EQ(down.QueryStatus(7, "/d/a", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_IN_SYNC);
}

TEST_F(JobDbTest, StatesAndCountsFollowDispatchAndFailureInBothStores) {
    ccd::FeatureSyncStateSummary s;
    // Starting at 9 makes the later zeros meaningful: they can only come from the call having
    // written them.
    uint32_t pending = 9, failed = 9;
    SyncUpJobs up(Dir());
    // An empty path asks about the whole dataset, and a dataset without jobs is in sync.
    ASSERT_EQ(up.QueryStatus(7, "", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_IN_SYNC);
    uint64_t id = 0;
    ASSERT_EQ(up.AddJob("/c/a.jpg", false, 1, 1, 7, "d/a", 40, &id), 0);
    for (const char* path : {"", "/c"}) {
        ASSERT_EQ(up.QueryStatus(7, path, s), 0);
        EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_SYNCING) << path;
    }
    ASSERT_EQ(up.QueryStatus(8, "", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_IN_SYNC);
    ASSERT_EQ(up.GetJobCountByFeature(40, 100, pending, failed), 0);
    EXPECT_EQ(pending, 1u);
    EXPECT_EQ(failed, 0u);
    // Taken in the pass that began at 100, and failed: no longer pending, failed.
    ASSERT_EQ(up.TimestampJobDispatch(id, 200), 0);
    ASSERT_EQ(up.ReportJobUploadFailed(id), 0);
    ASSERT_EQ(up.GetJobCountByFeature(40, 100, pending, failed), 0);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(failed, 1u);
    ASSERT_EQ(up.GetJobCountByFeature(41, 100, pending, failed), 0);
    EXPECT_EQ(pending + failed, 0u);
    // A folder gives the same answer with or without the trailing slash, and the empty path
    // reports the failure too.
    for (const char* path : {"", "/c", "/c/"}) {
        ASSERT_EQ(up.QueryStatus(7, path, s), 0);
        EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_OUT_OF_SYNC) << path;
    }
    ASSERT_EQ(up.QueryStatus(7, "/other", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_IN_SYNC);

    SyncDownJobs down(dir_.sub("sd") + "/");
    uint64_t a = 0, b = 0;
    ASSERT_EQ(down.AddJob(7, "photos/a.jpg", 3, "/d/a.jpg", 50, &a), 0);
    ASSERT_EQ(down.AddJob(7, "photos/b.jpg", 4, "/d/b.jpg", 50, &b), 0);
    ASSERT_EQ(down.QueryStatus(7, "/d", s), 0);
    EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_SYNCING);
    ASSERT_EQ(down.GetJobCountByFeature(50, 100, pending, failed), 0);
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(failed, 0u);
    // A failed download and a failed copy-back both count as failed.
    ASSERT_EQ(down.TimestampJobDispatch(a, 200), 0);
    ASSERT_EQ(down.ReportJobDownloadFailed(a), 0);
    ASSERT_EQ(down.TimestampJobDispatch(b, 200), 0);
    ASSERT_EQ(down.ReportJobCopybackFailed(b), 0);
    ASSERT_EQ(down.GetJobCountByFeature(50, 100, pending, failed), 0);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(failed, 2u);
    for (const char* path : {"", "/d"}) {
        ASSERT_EQ(down.QueryStatus(7, path, s), 0);
        EXPECT_EQ(s.status(), ccd::CCD_FEATURE_STATE_OUT_OF_SYNC) << path;
    }
}

// A job is eligible if it was never dispatched or was dispatched before the time passed in. The
// comparison is strict: stamped 100, job a is skipped at 100 and offered again at 101. Passing the
// start of the pass thus yields each job at most once per pass, provided the caller stamps it.
TEST_F(JobDbTest, DispatchTimesSelectJobsOncePerPassAndMissingIdsAreReported) {
    SyncUpJobs jobs(Dir());
    uint64_t a = 0, b = 0;
    ASSERT_EQ(jobs.AddJob("/c/a.jpg", false, 1, 1, 7, "d/a", 40, &a), 0);
    ASSERT_EQ(jobs.AddJob("/c/b.jpg", false, 1, 1, 7, "d/b", 40, &b), 0);
    SyncUpJob job;
    ASSERT_EQ(jobs.GetNextJob(100, job), 0);
    EXPECT_EQ(job.id, a);
    ASSERT_EQ(jobs.TimestampJobDispatch(a, 100), 0);
    ASSERT_EQ(jobs.GetNextJob(100, job), 0);
    EXPECT_EQ(job.id, b);
    ASSERT_EQ(jobs.TimestampJobDispatch(b, 150), 0);
    EXPECT_EQ(jobs.GetNextJob(100, job), CCD_ERROR_NOT_FOUND);
    ASSERT_EQ(jobs.GetNextJob(101, job), 0);
    EXPECT_EQ(job.id, a);
    ASSERT_EQ(jobs.ReportJobUploadFailed(b), 0);
    uint32_t pending = 0, failed = 0;
    // Against 120, job a (stamped 100) counts as pending again, while b (stamped 150, then failed)
    // counts as failed.
    ASSERT_EQ(jobs.GetJobCountByFeature(40, 120, pending, failed), 0);
    EXPECT_EQ(pending, 1u);
    EXPECT_EQ(failed, 1u);
    // Removing an unknown id succeeds, so removal can be repeated; stamping or reporting on one
    // returns an error instead.
    EXPECT_EQ(jobs.RemoveJob(999), 0);
    EXPECT_EQ(jobs.TimestampJobDispatch(999, 1), CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(jobs.ReportJobUploadFailed(999), CCD_ERROR_NOT_FOUND);

    SyncDownJobs down(dir_.sub("sd") + "/");
    uint64_t x = 0, y = 0;
    ASSERT_EQ(down.AddJob(7, "photos/x", 1, "/d/x", 50, &x), 0);
    ASSERT_EQ(down.AddJob(7, "photos/y", 2, "/d/y", 50, &y), 0);
    SyncDownJob dj;
    ASSERT_EQ(down.TimestampJobDispatch(x, 500), 0);
    for (uint64_t ts : {400u, 500u}) {
        ASSERT_EQ(down.GetJobReadyForDownload(ts, dj), 0);
        EXPECT_EQ(dj.id, y) << ts;
    }
    // At 501 both jobs are eligible, and x comes first although y was never dispatched: an earlier
    // dispatch does not move a job behind the others.
    ASSERT_EQ(down.GetJobReadyForDownload(501, dj), 0);
    EXPECT_EQ(dj.id, x);
    // A job passed over for the rest of a pass.
    std::set<uint64_t> skip{x};
    ASSERT_EQ(down.GetJobReadyForDownload(501, dj, &skip), 0);
    EXPECT_EQ(dj.id, y);
    skip.insert(y);
    EXPECT_EQ(down.GetJobReadyForDownload(501, dj, &skip), CCD_ERROR_NOT_FOUND);
    // Adding jobs does not create a version entry for the dataset, so both calls find nothing.
    EXPECT_EQ(down.ResetDatasetLastCheckedVersion(7), CCD_ERROR_NOT_FOUND);
    uint64_t version = 0;
    EXPECT_EQ(down.GetDatasetVersion(7, version), CCD_ERROR_NOT_FOUND);
}

TEST_F(JobDbTest, SyncDownJobForTheSameLocalPathReplacesTheOldOneAndItsDownload) {
    const std::string sd = dir_.sub("sd") + "/";
    SyncDownJobs down(sd);
    uint64_t first = 0, second = 0;
    ASSERT_EQ(down.AddJob(7, "photos/a.jpg", 1, "/d/a.jpg", 50, &first), 0);
    // Only the path is recorded here, relative to the store's directory; the test writes the
    // partial download itself.
    ASSERT_EQ(down.SetJobDownloadPath(first, "tmp/sd_" + std::to_string(first)), 0);
    const std::string tmp = sd + "tmp/sd_" + std::to_string(first);
    ::mkdir(sd.c_str(), 0700);
    ::mkdir((sd + "tmp").c_str(), 0700);
    ASSERT_TRUE(zqe_test::WriteFile(tmp, "partial"));
    // The cloud path and the number after it differ from the first job's; the shared local path
    // alone causes the replacement.
    ASSERT_EQ(down.AddJob(7, "photos/a2.jpg", 2, "/d/a.jpg", 50, &second), 0);
    EXPECT_GT(second, first);
    EXPECT_FALSE(Exists(tmp));
    EXPECT_EQ(down.SetJobDownloadPath(first, "x"), CCD_ERROR_NOT_FOUND);
    // The same cloud file under another local path is refused, and nothing changes.
    uint64_t third = 0;
    // Sync-up resolves a cloud name clash by renaming, but sync-down refuses it. The remaining
    // single row is the second job.
    EXPECT_LT(down.AddJob(7, "photos/a2.jpg", 2, "/d/other.jpg", 50, &third), 0);
    EXPECT_EQ(QueryInt(sd + "db", "SELECT COUNT(*) FROM sd_job"), 1);
}

TEST_F(JobDbTest, PurgeDeletesTheFileAtOnceAndTheObjectNeverReopensIt) {
    const std::string sd = dir_.sub("sd") + "/";
    {
        SyncDownJobs never(sd);
        ::mkdir(sd.c_str(), 0700);
        ASSERT_TRUE(zqe_test::WriteFile(sd + "db", ""));
        // Marking alone deletes nothing yet; the file goes when the object is destroyed at the end
        // of this block.
        never.MarkPurgeOnClose();
    }
    EXPECT_FALSE(Exists(sd + "db"));  // deleted though never opened

    // The optional lets the test destroy the old object at a chosen moment, while the next store
    // is open.
    std::optional<SyncUpJobs> jobs(std::in_place, Dir());
    uint64_t id = 0;
    ASSERT_EQ(jobs->AddJob("/c/a.jpg", false, 1, 1, 7, "d/a", 40, &id), 0);
    jobs->MarkPurgeOnClose();
    // The mark has to be set before this call, which deletes the file while the object itself
    // lives on.
    jobs->CloseForGood();
    EXPECT_FALSE(Exists(Dir() + "db"));
    // The next user's database at the same path is left alone by the old object, also
    // when the old object goes while the new one has the file open (an old engine whose
    // dispatcher ends after the next start).
    {
        SyncUpJobs next(Dir());
        ASSERT_EQ(next.AddJob("/c/b.jpg", false, 1, 1, 7, "d/b", 40, &id), 0);
        SyncUpJob job;
        // Once closed for good the object returns an error rather than opening the path again,
        // which by now holds another user's database.
        EXPECT_EQ(jobs->GetNextJob(1, job), CCD_ERROR_NOT_INIT);
        jobs.reset();
        EXPECT_TRUE(Exists(Dir() + "db"));
        // Unlinking an open file on POSIX would let this write succeed unseen, so the path is
        // checked as well and the rows are counted afterwards through the path: b and c make 2.
        ASSERT_EQ(next.AddJob("/c/c.jpg", false, 1, 1, 7, "d/c", 40, &id), 0);
    }
    EXPECT_TRUE(Exists(Dir() + "db"));
    EXPECT_EQ(QueryInt(Dir() + "db", "SELECT COUNT(*) FROM su_job"), 2);
}

}  // namespace
