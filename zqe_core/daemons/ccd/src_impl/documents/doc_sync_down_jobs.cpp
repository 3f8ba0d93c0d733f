/*
 * Stores sync-down jobs and dataset versions as rows, and keeps each job's download file in step
 * with its row. A job's stage is read from its time stamps: without dl_done_ts it needs its
 * download, with dl_done_ts but no cb_done_ts it awaits the copyback, and with cb_done_ts it is
 * finished. The find methods select on these stamps, the setters advance them, and disp_ts keeps a
 * job from being picked again too soon. The mutex is recursive because operations such as
 * removeAllJobs call others that lock it too.
 */
#include "doc_sync_down_jobs.hpp"

#include <vector>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "sync_down_transfer.hpp"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

// rowToJob reads these columns by index, so a column added or moved here has to change there too.
// It is a macro so that the WHERE clauses can be joined on as string literals.
#define DOC_SD_COLS "SELECT id, did, docname, compid, lpath, dl_path, dl_rev FROM sd_job"

// A null dl_path becomes an empty string and a null dl_rev becomes 0, the values that mean not yet
// downloaded. SQLite integers are signed, so the unsigned fields come back through a cast that
// keeps their 64 bits.
DocSyncDownJob rowToJob(const SqliteStatement& s) {
    DocSyncDownJob j;
    j.id = static_cast<uint64_t>(s.columnInt64(0));
    j.did = static_cast<uint64_t>(s.columnInt64(1));
    j.docname = s.columnText(2);
    j.compid = static_cast<uint64_t>(s.columnInt64(3));
    j.lpath = s.columnText(4);
    j.dl_path = s.columnType(5) == SQLITE_NULL ? std::string() : s.columnText(5);
    j.dl_rev = s.columnType(6) == SQLITE_NULL ? 0 : static_cast<uint64_t>(s.columnInt64(6));
    return j;
}

uint64_t now() { return VPLTime_GetWallClockTime(); }

}  // namespace

// The parameter is moved from, so dbPath_ has to be built from the member. That relies on the
// class declaring workDir_, dbPath_ and db_ in this order.
DocSyncDownJobs::DocSyncDownJobs(std::string workDir)
    : workDir_(std::move(workDir)), dbPath_(workDir_ + "db"), db_(dbPath_) {}

DocSyncDownJobs::~DocSyncDownJobs() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    db_.close(DocDb::kSyncDown);
}

int DocSyncDownJobs::openDB() { return db_.open(DocDb::kSyncDown); }

int DocSyncDownJobs::check() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return openDB();
}

std::string DocSyncDownJobs::downloadPathOf(const DocSyncDownJob& job) const {
    return job.dl_path.empty() ? std::string() : DocDb_TmpPath(workDir_, job.dl_path);
}

// Collects the file names that jobs still own and has every other name accepted by
// SyncDown_IsTmpFileName removed. The mutex is held across both steps, so no job can gain a
// download path in between through this store.
int DocSyncDownJobs::removeStrayDownloads() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::set<std::string> owned;
    const int rv = visitJobs([&](const DocSyncDownJob& job) {
        const std::string path = downloadPathOf(job);
        if (!path.empty()) owned.insert(Util_GetFileName(path));
        return 0;
    });
    // With an incomplete set an owned download would look like a stray and be deleted.
    if (rv != 0) return rv;
    return Util_RemoveUnkeptFiles(workDir_ + "tmp", SyncDown_IsTmpFileName, owned);
}

// A failed delete is only logged: after a copyback the file has been moved away, and the caller
// must still be able to drop the row.
void DocSyncDownJobs::deleteTmpFile(const DocSyncDownJob& job) {
    const std::string path = downloadPathOf(job);
    if (path.empty()) return;
    const int rv = VPLFile_Delete(path.c_str());
    if (rv != 0) {
        LOG_INFO("Failed to delete tmp file(%s): %d. Typically successfully moved to destination", path.c_str(), rv);
    }
}

int DocSyncDownJobs::setDatasetVersion(uint64_t did, uint64_t version) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    // SQLite does not count a row removed by REPLACE as a change, so runOne sees one changed row
    // whether or not the dataset had a version before.
    return db_.runOne("setDatasetVersion", "INSERT OR REPLACE INTO sd_version (did, version) VALUES (:did, :version)",
                      {did, version});
}

int DocSyncDownJobs::getDatasetVersion(uint64_t did, uint64_t& version) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    // A dataset without a row gives CCD_ERROR_NOT_FOUND and leaves version as it was, which keeps
    // "never stored" distinct from a stored 0.
    return db_.runFirst("getDatasetVersion", "SELECT version FROM sd_version WHERE did=:did", {did},
                        [&](const SqliteStatement& s) {
                            version = static_cast<uint64_t>(s.columnInt64(0));
                            return 0;
                        });
}

int DocSyncDownJobs::removeAllDatasetVersions() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return db_.run("removeAllDatasetVersions", "DELETE FROM sd_version", {});
}

// Looks up the job that holds lpath, deletes it, inserts the new one and commits; a failure at any
// of these steps rolls back, so the old job and its download survive.
int DocSyncDownJobs::addJob(uint64_t did, const std::string& docname, uint64_t compid, const std::string& lpath,
                            uint64_t& jobId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    rv = db_.begin();
    if (rv != 0) {
        db_.rollback();
        return rv;
    }
    DocSyncDownJob old;
    rv = findFirst("addJob", DOC_SD_COLS " WHERE lpath=:lpath", {lpath}, old);
    if (rv == 0) {
        rv = db_.run("addJob", "DELETE FROM sd_job WHERE id=:id", {old.id});
    } else if (rv == CCD_ERROR_NOT_FOUND) {
        // No job held this path, which is no failure here; the code is cleared so that the insert
        // below runs.
        rv = 0;
    }
    if (rv == 0) {
        rv = db_.run("addJob",
                     "INSERT INTO sd_job (did, docname, compid, lpath, add_ts) VALUES (:did, :docname, :compid, "
                     ":lpath, :add_ts)",
                     {did, docname, compid, lpath, now()});
    }
    if (rv == 0) {
        // Read before the commit, so jobId means something only when addJob returns 0.
        jobId = static_cast<uint64_t>(db_.lastInsertId());
        rv = db_.commit();
    }
    if (rv != 0) {
        db_.rollback();
        return rv;
    }
    // The replaced job's download goes only once its row is gone for good.
    if (old.id != 0) deleteTmpFile(old);
    return 0;
}

int DocSyncDownJobs::removeJob(uint64_t jobId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    DocSyncDownJob job;
    rv = findFirst("removeJob", DOC_SD_COLS " WHERE id=:id", {jobId}, job);
    if (rv == CCD_ERROR_NOT_FOUND) return 0;
    if (rv != 0) return rv;
    // The file goes before the row: if the process ends in between, the row still names the file
    // and a second removeJob finishes the work. In the other order the file would be left without
    // an owner.
    deleteTmpFile(job);
    return db_.run("removeJob", "DELETE FROM sd_job WHERE id=:id", {jobId});
}

int DocSyncDownJobs::removeAllJobs() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // visitJobs also opens the database for the DELETE below. Holding the mutex over both keeps
    // another thread from adding a job whose row would go without its file being deleted.
    int rv = visitJobs([&](const DocSyncDownJob& job) {
        deleteTmpFile(job);
        return 0;
    });
    if (rv != 0) return rv;
    return db_.run("removeAllJobs", "DELETE FROM sd_job", {});
}

int DocSyncDownJobs::removeFinishedJobs() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    // A finished job's download was moved into place; its path names nothing to delete.
    return db_.run("removeFinishedJobs", "DELETE FROM sd_job WHERE cb_done_ts IS NOT NULL", {});
}

// Assigns job only when a row is found. addJob depends on this: its old.id stays 0 when nothing
// was replaced.
int DocSyncDownJobs::findFirst(const char* function, const char* sql, std::initializer_list<DocDb::Arg> args,
                               DocSyncDownJob& job) {
    return db_.runFirst(function, sql, args, [&](const SqliteStatement& s) {
        job = rowToJob(s);
        return 0;
    });
}

// With ts 1000, a job dispatched at 999 or never is eligible and one dispatched at 1000 is not.
// Stamping a found job with setJobDispatchTime at ts or later therefore makes the next call move
// on to another job. No order is given, so callers cannot count on the oldest coming first.
int DocSyncDownJobs::findJobDownloadNotDoneNoRecentDispatch(uint64_t ts, DocSyncDownJob& job) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return findFirst("findJobDownloadNotDoneNoRecentDispatch",
                     DOC_SD_COLS " WHERE dl_done_ts IS NULL AND (disp_ts IS NULL OR disp_ts<:ts)", {ts}, job);
}

// Both stages share disp_ts, so the dispatch for the download also holds back the copyback: a job
// stamped 1000 is found here with ts 1001 but not with 1000.
int DocSyncDownJobs::findJobCopybackNotDoneNoRecentDispatch(uint64_t ts, DocSyncDownJob& job) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return findFirst("findJobCopybackNotDoneNoRecentDispatch",
                     DOC_SD_COLS
                     " WHERE dl_done_ts IS NOT NULL AND cb_done_ts IS NULL AND (disp_ts IS NULL OR disp_ts<:ts)",
                     {ts}, job);
}

// The arguments carry no names and go in by position, so each statement must mention its value
// first and the id second.
int DocSyncDownJobs::update(const char* function, const char* sql, uint64_t jobId, const DocDb::Arg& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return db_.runOne(function, sql, {value, jobId});
}

int DocSyncDownJobs::setJobDownloadPath(uint64_t jobId, const std::string& path) {
    return update("setJobDownloadPath", "UPDATE sd_job SET dl_path=:dl_path WHERE id=:id", jobId, path);
}
int DocSyncDownJobs::setJobDownloadedRevision(uint64_t jobId, uint64_t revision) {
    return update("setJobDownloadedRevision", "UPDATE sd_job SET dl_rev=:dl_rev WHERE id=:id", jobId, revision);
}
// Takes the caller's time instead of now(), so that the stamp can be compared exactly with the ts
// given to the find methods.
int DocSyncDownJobs::setJobDispatchTime(uint64_t jobId, uint64_t ts) {
    return update("setJobDispatchTime", "UPDATE sd_job SET disp_ts=:ts WHERE id=:id", jobId, ts);
}
int DocSyncDownJobs::setJobTryDownloadTime(uint64_t jobId) {
    return update("setJobTryDownloadTime", "UPDATE sd_job SET dl_try_ts=:ts WHERE id=:id", jobId, now());
}
int DocSyncDownJobs::setJobDoneDownloadTime(uint64_t jobId) {
    return update("setJobDoneDownloadTime", "UPDATE sd_job SET dl_done_ts=:ts WHERE id=:id", jobId, now());
}
int DocSyncDownJobs::setJobTryCopybackTime(uint64_t jobId) {
    return update("setJobTryCopybackTime", "UPDATE sd_job SET cb_try_ts=:ts WHERE id=:id", jobId, now());
}
int DocSyncDownJobs::setJobDoneCopybackTime(uint64_t jobId) {
    return update("setJobDoneCopybackTime", "UPDATE sd_job SET cb_done_ts=:ts WHERE id=:id", jobId, now());
}
// The addition is done inside the statement, so no count is read first. Only the counter changes:
// the job stays unfinished and is found again once its dispatch stamp is old enough.
int DocSyncDownJobs::incJobDownloadFailedCount(uint64_t jobId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return db_.runOne("incJobDownloadFailedCount", "UPDATE sd_job SET dl_failed=dl_failed+1 WHERE id=:id", {jobId});
}
// The path, the revision and disp_ts stay as they are, so the job returns to the download search
// only when ts has passed its last dispatch.
int DocSyncDownJobs::clearJobDownload(uint64_t jobId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return db_.runOne("clearJobDownload", "UPDATE sd_job SET dl_done_ts=NULL WHERE id=:id", {jobId});
}
int DocSyncDownJobs::incJobCopybackFailedCount(uint64_t jobId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    return db_.runOne("incJobCopybackFailedCount", "UPDATE sd_job SET cb_failed=cb_failed+1 WHERE id=:id", {jobId});
}

int DocSyncDownJobs::visitJobs(const std::function<int(const DocSyncDownJob&)>& visitor) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv != 0) return rv;
    // Collected first: the visitor may change the table.
    std::vector<DocSyncDownJob> jobs;
    rv = db_.run("visitJobs", DOC_SD_COLS, {}, [&](const SqliteStatement& s) {
        jobs.push_back(rowToJob(s));
        return 0;
    });
    if (rv != 0) return rv;
    // This walks a snapshot: a job deleted by an earlier visit is still handed to the visitor, and
    // one added meanwhile is not.
    for (const DocSyncDownJob& job : jobs) {
        const int r = visitor(job);
        if (r == 0) continue;
        if (r == 1) return 0;
        LOG_ERROR("visitor returned error %d", r);
        return r;
    }
    return 0;
}
