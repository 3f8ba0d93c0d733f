/*
 * Keeps the download queue in an SQLite table where a row is a job and its timestamps are its
 * state. A new job has no dl_done_ts and is found by GetJobReadyForDownload(); stamping the
 * download done hands it to GetJobReadyForCopyback(), and stamping the copyback done leaves it to
 * RemoveFinishedJobs(). The dispatch stamp hides a job from both searches until the caller's time
 * has passed it. A second table holds one version per dataset. Where rows are removed, their
 * temporary files are deleted only after the database change has succeeded.
 */
#include "sync_down_jobs.hpp"

#include <vector>

#include "ccd_error.h"
#include "log.h"
#include "sync_down_transfer.hpp"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

// IF NOT EXISTS and OR IGNORE let the script run over an existing database: its tables and its
// version row stay as they are, so a version of 1 is still there for the migration to see.
const char kCreate[] =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS sd_admin (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO sd_admin VALUES (1, 2);"
    "CREATE TABLE IF NOT EXISTS sd_version (did INTEGER PRIMARY KEY NOT NULL UNIQUE, version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sd_job (id INTEGER PRIMARY KEY AUTOINCREMENT, did INTEGER NOT NULL, cpath STRING NOT "
    "NULL, cid INTEGER NOT NULL, lpath STRING NOT NULL, add_ts INTEGER NOT NULL, disp_ts INTEGER, dl_path STRING, "
    "dl_try_ts INTEGER, dl_failed INTEGER DEFAULT 0, dl_done_ts INTEGER, dl_rev INTEGER, cb_try_ts INTEGER, cb_failed "
    "INTEGER DEFAULT 0, cb_done_ts INTEGER, feature INTEGER, UNIQUE (did, cpath));"
    "COMMIT;";
// The new column would be NULL in the old rows, and NULL matches no feature=:feature count, so
// each of them is given 60.
const char kMigrate[] = "ALTER TABLE sd_job ADD feature INTEGER;UPDATE sd_job SET feature=60;UPDATE sd_admin SET value=2 WHERE id=1";

// rowToJob() reads these columns by position, 0 to 7, so the two must change together. Conditions
// are appended as literals, hence their leading space.
#define SD_COLS "SELECT id,did,cpath,cid,lpath,dl_path,dl_rev,feature FROM sd_job"
// Compares the bytes exactly, where LIKE would take % and _ in a folder name as wildcards. Both
// uses of :prefix are one parameter and take one argument.
#define SD_PREFIX "substr(lpath,1,length(:prefix))=:prefix"
#define SD_FAILED "(dl_failed > 0 OR cb_failed > 0)"

SyncDownJob rowToJob(const SqliteStatement& s) {
    SyncDownJob j;
    j.id = static_cast<uint64_t>(s.columnInt64(0));
    j.did = static_cast<uint64_t>(s.columnInt64(1));
    j.cpath = s.columnText(2);
    j.cid = static_cast<uint64_t>(s.columnInt64(3));
    j.lpath = s.columnText(4);
    j.dl_path = s.columnText(5);
    j.dl_rev = s.columnInt64(6);
    j.feature = s.columnInt64(7);
    return j;
}

int64_t now() { return static_cast<int64_t>(VPLTime_GetWallClockTime()); }

}  // namespace

SyncDownJobs::SyncDownJobs(const std::string& sdDir)
    : PhotoStreamDb(sdDir + "db", "sync down", kCreate, "sd_admin", kMigrate), sdDir_(sdDir) {}

std::string SyncDownJobs::TmpPathOf(const SyncDownJob& job) const {
    return job.dl_path.empty() ? std::string() : PhotoStreamDb_TmpPath(sdDir_, job.dl_path);
}

int SyncDownJobs::RemoveStrayDownloads() {
    // The query has no condition, so the file of every job row counts as owned, whatever state the
    // job is in.
    return removeUnownedTmpFiles(
        SD_COLS, [this](const SqliteStatement& s) { return TmpPathOf(rowToJob(s)); }, sdDir_ + "tmp",
        SyncDown_IsTmpFileName);
}

void SyncDownJobs::deleteTmpFile(const SyncDownJob& job) {
    const std::string path = TmpPathOf(job);
    if (path.empty()) return;
    const int rv = VPLFile_Delete(path.c_str());
    // A file that is already gone is no error. Other failures are only logged, since the row has
    // been removed by now and the caller's result must not change.
    if (rv != 0 && rv != VPL_ERR_NOENT) {
        LOG_INFO("Failed to delete tmp file(%s): %d. Typically successfully moved to destination", path.c_str(), rv);
    }
}

int SyncDownJobs::SetDatasetVersion(uint64_t did, uint64_t version) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // SQLite leaves the row that OR REPLACE removes out of its change count, so a new and a known
    // dataset both count as the one change runOne() demands.
    return runOne("setDatasetVersion", "INSERT OR REPLACE INTO sd_version (did, version) VALUES (:did, :version)",
                  {did, version});
}

int SyncDownJobs::GetDatasetVersion(uint64_t did, uint64_t& version) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runFirst("getDatasetVersion", "SELECT version FROM sd_version WHERE did=:did", {did},
                    [&](const SqliteStatement& s) {
                        version = static_cast<uint64_t>(s.columnInt64(0));
                        return 0;
                    });
}

int SyncDownJobs::ResetDatasetLastCheckedVersion(uint64_t did) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int rv = runOne("removeDatasetVersion", "DELETE FROM sd_version WHERE did=:did", {did});
    if (rv == CCD_ERROR_NOT_FOUND) LOG_WARN("Cannot find the Dataset Id, %llu, in DB", (unsigned long long)did);
    return rv;
}

int SyncDownJobs::RemoveAllDatasetVersions() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return run("removeAllDatasetVersions", "DELETE FROM sd_version", {});
}

// Replaces the job that has the same lpath, if there is one. Search, delete and insert share one
// transaction, so a failure at any step keeps the old row, and its temporary file is not touched.
int SyncDownJobs::AddJob(uint64_t did, const std::string& cpath, uint64_t cid, const std::string& lpath,
                         int64_t feature, uint64_t* jobId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv == 0) rv = begin();
    if (rv != 0) return rv;
    SyncDownJob old;
    bool replaced = false;
    do {
        rv = runFirst("findJob", SD_COLS " WHERE lpath=:lpath", {lpath}, [&](const SqliteStatement& s) {
            old = rowToJob(s);
            return 0;
        });
        if (rv == 0) {
            rv = run("removeJob", "DELETE FROM sd_job WHERE id=:id", {old.id});
            if (rv != 0) break;
            replaced = true;
        } else if (rv != CCD_ERROR_NOT_FOUND) {
            break;
        }
        // UNIQUE (did, cpath) makes this fail when another lpath already holds the same pair; the
        // rollback then also brings back the row deleted above.
        rv = run("addJob",
                 "INSERT INTO sd_job (did, cpath, cid, lpath, add_ts, feature) VALUES (:did, :cpath, :cid, :lpath, "
                 ":add_ts, :feature)",
                 {did, cpath, cid, lpath, now(), feature});
        if (rv != 0) break;
        // Must be read before another insert on this connection changes it. It is set ahead of the
        // commit, so the id means something only when AddJob returns 0.
        if (jobId != nullptr) *jobId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
        rv = commit();
    } while (false);
    if (rv != 0) {
        rollback();
        return rv;
    }
    // The old download goes once its row is gone for good.
    if (replaced) deleteTmpFile(old);
    return 0;
}

int SyncDownJobs::RemoveJob(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SyncDownJob job;
    int rv = runFirst("findJob", SD_COLS " WHERE id=:id", {id}, [&](const SqliteStatement& s) {
        job = rowToJob(s);
        return 0;
    });
    // A job that is already gone counts as removed, so a repeated call succeeds.
    if (rv == CCD_ERROR_NOT_FOUND) return 0;
    if (rv == 0) rv = run("removeJob", "DELETE FROM sd_job WHERE id=:id", {id});
    if (rv == 0) deleteTmpFile(job);
    return rv;
}

// Both statements must carry the same condition and take the same `args`: the files deleted are
// those of the selected rows. The rows are read first because dl_path is lost with them, and
// mutex_ is held throughout so that no job is added in between.
int SyncDownJobs::removeWhere(const char* function, const char* selectSql, const char* deleteSql,
                              std::initializer_list<Arg> args) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<SyncDownJob> jobs;
    int rv = run(function, selectSql, args, [&](const SqliteStatement& s) {
        jobs.push_back(rowToJob(s));
        return 0;
    });
    if (rv == 0) rv = run(function, deleteSql, args);
    if (rv == 0) {
        for (const SyncDownJob& j : jobs) deleteTmpFile(j);
    }
    return rv;
}

int SyncDownJobs::RemoveJobsByDatasetId(uint64_t did) {
    return removeWhere("removeJobsByDatasetId", SD_COLS " WHERE did=:did", "DELETE FROM sd_job WHERE did=:did", {did});
}

int SyncDownJobs::RemoveAllJobs() { return removeWhere("removeAllJobs", SD_COLS, "DELETE FROM sd_job", {}); }

int SyncDownJobs::RemoveFinishedJobs() {
    return removeWhere("removeFinishedJobs", SD_COLS " WHERE cb_done_ts IS NOT NULL",
                       "DELETE FROM sd_job WHERE cb_done_ts IS NOT NULL", {});
}

int SyncDownJobs::firstReady(const char* function, const char* sql, uint64_t ts, SyncDownJob& job,
                             const std::set<uint64_t>* skip) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runFirstNotIn(function, sql, {ts}, skip, [&](const SqliteStatement& s) {
        job = rowToJob(s);
        return 0;
    });
}

int SyncDownJobs::GetJobReadyForDownload(uint64_t ts, SyncDownJob& job, const std::set<uint64_t>* skip) {
    // The comparison is strict: a job dispatched at 1000 is not found with ts 1000 but is with
    // 1001. A job never dispatched is ready at once.
    return firstReady("findJobDownloadNotDoneNoRecentDispatch",
                      SD_COLS " WHERE dl_done_ts IS NULL AND (disp_ts IS NULL OR disp_ts<:ts)", ts, job, skip);
}

int SyncDownJobs::GetJobReadyForCopyback(uint64_t ts, SyncDownJob& job, const std::set<uint64_t>* skip) {
    return firstReady("findJobCopybackNotDoneNoRecentDispatch",
                      SD_COLS " WHERE dl_done_ts IS NOT NULL AND cb_done_ts IS NULL AND (disp_ts IS NULL OR disp_ts<:ts)",
                      ts, job, skip);
}

// Sends a job back from copyback to download. The dispatch stamp stays, so the job is found again
// only once the caller's ts is past it, and dl_path, dl_rev and the failure counts are kept.
int SyncDownJobs::ClearJobDownload(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("clearJobDownload", "UPDATE sd_job SET dl_done_ts=NULL WHERE id=:id", {id});
}

int SyncDownJobs::SetJobDownloadPath(uint64_t id, const std::string& dlPath) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("setJobDownloadPath", "UPDATE sd_job SET dl_path=:dl_path WHERE id=:id", {dlPath, id});
}

int SyncDownJobs::SetJobDownloadedRevision(uint64_t id, int64_t rev) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("setJobDownloadedRevision", "UPDATE sd_job SET dl_rev=:dl_rev WHERE id=:id", {rev, id});
}

// The time comes from the caller, unlike in the other stamps, because the ready searches compare
// it with a ts that is also the caller's.
int SyncDownJobs::TimestampJobDispatch(uint64_t id, uint64_t ts) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("setJobDispatchTime", "UPDATE sd_job SET disp_ts=:ts WHERE id=:id", {ts, id});
}

// `sql` must name :ts before :id, since arguments are bound in order.
int SyncDownJobs::stamp(const char* function, const char* sql, uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne(function, sql, {now(), id});
}

int SyncDownJobs::TimestampJobTryDownload(uint64_t id) {
    return stamp("setJobTryDownloadTime", "UPDATE sd_job SET dl_try_ts=:ts WHERE id=:id", id);
}
int SyncDownJobs::TimestampJobDoneDownload(uint64_t id) {
    return stamp("setJobDoneDownloadTime", "UPDATE sd_job SET dl_done_ts=:ts WHERE id=:id", id);
}
int SyncDownJobs::TimestampJobTryCopyback(uint64_t id) {
    return stamp("setJobTryCopybackTime", "UPDATE sd_job SET cb_try_ts=:ts WHERE id=:id", id);
}
int SyncDownJobs::TimestampJobDoneCopyback(uint64_t id) {
    return stamp("setJobDoneCopybackTime", "UPDATE sd_job SET cb_done_ts=:ts WHERE id=:id", id);
}

// The count starts at 0 by the column's default and nothing here lowers it, so one failure marks
// the job as failed for as long as its row lives.
int SyncDownJobs::ReportJobDownloadFailed(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("incJobDownloadFailedCount", "UPDATE sd_job SET dl_failed=dl_failed+1 WHERE id=:id", {id});
}

int SyncDownJobs::ReportJobCopybackFailed(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("incJobCopybackFailedCount", "UPDATE sd_job SET cb_failed=cb_failed+1 WHERE id=:id", {id});
}

int SyncDownJobs::GetJobCountByFeature(int64_t feature, uint64_t ts, uint32_t& jobCount, uint32_t& failedJobCount) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With ts 1000, a job never dispatched or dispatched at 1000 goes into jobCount; one
    // dispatched at 1200 goes into failedJobCount if a try has failed, and otherwise into neither.
    // No job is counted twice.
    return countPair("GetJobCountByFeature",
                     "SELECT COUNT(*) FROM sd_job WHERE feature=:feature AND (disp_ts IS NULL OR disp_ts<=:ts)",
                     "SELECT COUNT(*) FROM sd_job WHERE feature=:feature AND " SD_FAILED " AND disp_ts>:ts",
                     {feature, ts}, jobCount, failedJobCount);
}

int SyncDownJobs::QueryStatus(uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& summary) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (path.empty()) {
        const int rv = jobsState(SD_COLS " WHERE did=:did", SD_COLS " WHERE did=:did AND " SD_FAILED, {did}, summary);
        if (rv != 0) LOG_ERROR("visitJobsByDatasetId(%llu,%s):%d", (unsigned long long)did, path.c_str(), rv);
        return rv;
    }
    // The closing slash limits the match to what lies below the folder: "/a/b" becomes "/a/b/",
    // which fits "/a/b/x.jpg" but not "/a/bc/x.jpg".
    const std::string prefix = path.back() == '/' ? path : path + "/";
    const int rv = jobsState(SD_COLS " WHERE did=:did AND " SD_PREFIX,
                             SD_COLS " WHERE did=:did AND " SD_FAILED " AND " SD_PREFIX, {did, prefix}, summary);
    if (rv != 0) LOG_ERROR("visitJobsByDatasetIdLocalpathPrefix(%llu,%s):%d", (unsigned long long)did, prefix.c_str(), rv);
    return rv;
}
