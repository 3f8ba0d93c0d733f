/*
 * Keeps the upload queue in SQLite together with the private files that some of its rows read
 * from. Rows enter through AddJob, which settles the cloud path, makes the copy and inserts the
 * row in one transaction; GetNextJob hands them out by dispatch time, and the Remove methods end
 * them. A copy is written before its row is committed and deleted only after its row is gone, so
 * an interruption can leave a file without a row, which RemoveStrayCopies clears. The private find
 * and copy helpers take no lock themselves and rely on the caller holding mutex_.
 */
#include "sync_up_jobs.hpp"

#include <fcntl.h>

#include <memory>
#include <vector>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

// INSERT OR IGNORE leaves the version of an existing database as it is; only a new one starts at
// 2. AUTOINCREMENT keeps the id of a deleted job from being given to a later one. UNIQUE (did,
// cpath) is what makes an insert or a change of destination fail when another row holds the cloud
// path.
const char kSuCreate[] =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS su_admin (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO su_admin VALUES (1, 2);"
    "CREATE TABLE IF NOT EXISTS su_job (id INTEGER PRIMARY KEY AUTOINCREMENT, opath STRING NOT NULL, spath STRING "
    "NOT NULL, is_tmp INTEGER NOT NULL, ctime INTEGER, mtime INTEGER, did INTEGER NOT NULL, cpath STRING NOT NULL, "
    "add_ts INTEGER NOT NULL, disp_ts INTEGER, ul_try_ts INTEGER, ul_failed INTEGER DEFAULT 0, ul_done_ts INTEGER, "
    "feature INTEGER, UNIQUE (did, cpath));"
    "COMMIT;";
const char kSuMigrate[] =
    "ALTER TABLE su_job ADD feature INTEGER;UPDATE su_job SET feature=40;UPDATE su_admin SET value=2 WHERE id=1";

// The column order is the contract with suRowToJob, which reads by position: change both together.
// It is a macro so that the WHERE clauses can be joined to it as string literals.
#define SU_COLS "SELECT id,opath,spath,is_tmp,ctime,mtime,did,cpath,feature FROM su_job"
// Literal prefix match: GLOB would read "[", "*" and "?" of folder names as patterns.
#define SU_PREFIX "substr(opath,1,length(:prefix))=:prefix"

int g_copyCounter = 0;  // numbers the private copies; under the object's mutex

SyncUpJob suRowToJob(const SqliteStatement& s) {
    SyncUpJob j;
    j.id = static_cast<uint64_t>(s.columnInt64(0));
    j.opath = s.columnText(1);
    j.spath = s.columnText(2);
    j.is_tmp = s.columnInt64(3) == 1;
    j.ctime = s.columnInt64(4);
    j.mtime = s.columnInt64(5);
    j.did = static_cast<uint64_t>(s.columnInt64(6));
    j.cpath = s.columnText(7);
    j.feature = s.columnInt64(8);
    return j;
}

// "<microseconds>-<counter>", the name makeCopy gives a private copy.
bool isCopyName(const std::string& name) {
    const size_t dash = name.find('-');
    // "12-3" passes: the first non-digit is the dash and only digits follow. "-3", "12-" and
    // "12-3.part" are refused, so files with such names are not taken for copies.
    return dash != 0 && dash != std::string::npos && dash + 1 < name.size() &&
           name.find_first_not_of("0123456789") == dash &&
           name.find_first_not_of("0123456789", dash + 1) == std::string::npos;
}

// Closes the handle on every way out of makeCopy, early returns included; an invalid handle is
// left alone.
struct FileCloser {
    VPLFile_handle_t h;
    ~FileCloser() {
        if (VPLFile_IsValidHandle(h)) VPLFile_Close(h);
    }
};

}  // namespace

// The base gets the parameter, not suDir_, because the member is not yet constructed when the base
// is.
SyncUpJobs::SyncUpJobs(const std::string& suDir)
    : PhotoStreamDb(suDir + "db", "sync up", kSuCreate, "su_admin", kSuMigrate), suDir_(suDir) {}

// The empty result for a job without a copy is what keeps deleteTmpFile from touching the caller's
// own source file.
std::string SyncUpJobs::TmpPathOf(const SyncUpJob& job) const {
    return job.is_tmp ? PhotoStreamDb_TmpPath(suDir_, job.spath) : std::string();
}

int SyncUpJobs::RemoveStrayCopies() {
    return removeUnownedTmpFiles(
        SU_COLS, [this](const SqliteStatement& s) { return TmpPathOf(suRowToJob(s)); }, suDir_ + "tmp", isCopyName);
}

// A failed delete is only logged: the row is already gone by now, so the job's removal stands and
// the file is merely a stray.
void SyncUpJobs::deleteTmpFile(const SyncUpJob& job) {
    const std::string path = TmpPathOf(job);
    if (path.empty()) return;
    const int rv = VPLFile_Delete(path.c_str());
    if (rv != 0) LOG_WARN("Failed to delete tmp file %s: %d, Continuing traversal", path.c_str(), rv);
}

int SyncUpJobs::findJobByDestination(uint64_t did, const std::string& cpath, SyncUpJob& job) {
    return runFirst("findJob", SU_COLS " WHERE did=:did AND cpath=:cpath", {did, cpath}, [&](const SqliteStatement& s) {
        job = suRowToJob(s);
        return 0;
    });
}

// Only jobs that read the source directly count (is_tmp=0); a job with a private copy of the same
// source is not found here.
int SyncUpJobs::findJobBySource(uint64_t did, const std::string& opath, SyncUpJob& job) {
    return runFirst("findJob", SU_COLS " WHERE did=:did AND opath=:opath AND is_tmp=0", {did, opath},
                    [&](const SqliteStatement& s) {
                        job = suRowToJob(s);
                        return 0;
                    });
}

int SyncUpJobs::makeCopy(const std::string& opath, std::string& name) {
    FileCloser in{VPLFile_Open(opath.c_str(), O_RDONLY, 0)};
    if (!VPLFile_IsValidHandle(in.h)) {
        LOG_ERROR("Failed to open %s for read", opath.c_str());
        // The invalid handle itself carries the error code.
        return in.h;
    }
    // The counter keeps two copies made in the same microsecond apart. The name must stay in the
    // form isCopyName accepts, or strays would no longer be recognised.
    name = "tmp/" + std::to_string(VPLTime_GetWallClockTime()) + "-" + std::to_string(g_copyCounter++);
    const std::string path = suDir_ + name;
    int rv = Util_CreateParentDir(path.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", path.c_str());
        return rv;
    }
    FileCloser out{VPLFile_Open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600)};
    if (!VPLFile_IsValidHandle(out.h)) {
        LOG_ERROR("Failed to open %s for write:%d", path.c_str(), out.h);
        return CCD_ERROR_OPEN_FILE;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[4096]);
    // The empty file just created is left here; AddJob deletes it, since name is already set.
    if (!buf) return CCD_ERROR_NOMEM;
    rv = 0;
    for (;;) {
        const ssize_t n = VPLFile_Read(in.h, buf.get(), 4096);
        if (n < 0) {
            rv = static_cast<int>(n);
            break;
        }
        if (n == 0) break;
        const ssize_t w = VPLFile_Write(out.h, buf.get(), static_cast<size_t>(n));
        if (w < 0) {
            rv = static_cast<int>(w);
            break;
        }
        if (w != n) {
            LOG_ERROR("Failed to make copy of %s", opath.c_str());
            rv = CCD_ERROR_WRITE_CACHE;
            break;
        }
    }
    // Forces the bytes to disk before AddJob commits the row that refers to them.
    if (rv == 0) rv = VPLFile_Sync(out.h);
    if (rv != 0) VPLFile_Delete(path.c_str());
    return rv;
}

// Runs as one transaction: any failure breaks out of the do block to a single rollback, which also
// brings back the rows deleted as replaced.
int SyncUpJobs::AddJob(const std::string& opath, bool copy, int64_t ctime, int64_t mtime, uint64_t did,
                       const std::string& cpath, int64_t feature, uint64_t* jobId, std::string* actualCpath) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv == 0) rv = begin();
    if (rv != 0) {
        LOG_ERROR("db error:%d", rv);
        return rv;
    }
    std::string name;
    std::string destination = cpath;
    std::vector<SyncUpJob> replaced;  // their copies go after the commit
    do {
        // A re-scan of the same source replaces its job (keeping its cloud name).
        SyncUpJob old;
        if (!copy) {
            rv = findJobBySource(did, opath, old);
            if (rv == 0) {
                // The old row must go before the insert, as it holds this very cloud path under
                // the UNIQUE rule. With it gone, the search below normally ends at its first turn.
                destination = old.cpath;
                rv = run("removeJob", "DELETE FROM su_job WHERE id=:id", {old.id});
                if (rv != 0) break;
                replaced.push_back(old);
            } else if (rv != CCD_ERROR_NOT_FOUND) {
                break;
            }
        }
        // Another source holding this cloud path keeps it; this one gets a name of its own.
        for (int n = 2;; ++n) {
            rv = findJobByDestination(did, destination, old);
            if (rv == CCD_ERROR_NOT_FOUND) {
                rv = 0;
                break;
            }
            if (rv != 0) break;
            // Compared by source path, whether or not the earlier job had a copy. A break with an
            // error is caught by the check after the loop.
            if (copy && old.opath == opath) {
                // The same file handed over again: replace the job and its copy.
                rv = run("removeJob", "DELETE FROM su_job WHERE id=:id", {old.id});
                if (rv == 0) replaced.push_back(old);
                break;
            }
            // Built from cpath, not from the last attempt, so numbers do not pile up: with
            // "5/IMG.JPG" and "5/IMG_2.JPG" held, the next try is "5/IMG_3.JPG".
            destination = NumberedName(cpath, n);
        }
        if (rv != 0) break;
        if (copy) {
            rv = makeCopy(opath, name);
            if (rv != 0) break;
        }
        rv = run("addJob",
                 "INSERT INTO su_job (opath, spath, is_tmp, ctime, mtime, did, cpath, add_ts, feature) VALUES "
                 "(:opath, :spath, :is_tmp, :ctime, :mtime, :did, :cpath, :add_ts, :feature)",
                 {opath, copy ? name : opath, copy ? 1 : 0, ctime, mtime, did, destination,
                  static_cast<int64_t>(VPLTime_GetWallClockTime()), feature});
        if (rv != 0) break;
        // Set before the commit, so the id is valid only when AddJob returns 0.
        if (jobId != nullptr) *jobId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
        rv = commit();
    } while (false);
    if (rv != 0) {
        LOG_ERROR("db error:%d", rv);
        rollback();
        if (!name.empty()) VPLFile_Delete((suDir_ + name).c_str());
        return rv;
    }
    // Not before the commit: a rollback would restore these rows, and they would then lack their
    // files.
    for (const SyncUpJob& j : replaced) deleteTmpFile(j);
    if (actualCpath != nullptr) *actualCpath = destination;
    return 0;
}

int SyncUpJobs::RemoveJob(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SyncUpJob job;
    // Read first, because the row is the only record of where the copy lies.
    int rv = runFirst("findJob", SU_COLS " WHERE id=:id", {id}, [&](const SqliteStatement& s) {
        job = suRowToJob(s);
        return 0;
    });
    if (rv == CCD_ERROR_NOT_FOUND) return 0;
    if (rv == 0) rv = run("removeJob", "DELETE FROM su_job WHERE id=:id", {id});
    // The copy goes only once the row is gone, so a crash between the two leaves at
    // most a stray copy, never a job without its bytes.
    if (rv == 0) deleteTmpFile(job);
    if (rv != 0) LOG_ERROR("db error:%d", rv);
    return rv;
}

// Both statements get the same arguments and must have the same WHERE clause, otherwise rows would
// go without their copies or copies without their rows. The rows are collected beforehand because
// they cannot be read after the delete.
int SyncUpJobs::removeWhere(const char* function, const char* selectSql, const char* deleteSql,
                            std::initializer_list<Arg> args) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<SyncUpJob> jobs;
    int rv = run(function, selectSql, args, [&](const SqliteStatement& s) {
        jobs.push_back(suRowToJob(s));
        return 0;
    });
    if (rv == 0) rv = run(function, deleteSql, args);
    if (rv == 0) {
        for (const SyncUpJob& j : jobs) deleteTmpFile(j);
    } else {
        LOG_ERROR("db error:%d", rv);
    }
    return rv;
}

int SyncUpJobs::RemoveJobsByDatasetId(uint64_t did) {
    return removeWhere("removeJobsByDatasetId", SU_COLS " WHERE did=:did", "DELETE FROM su_job WHERE did=:did", {did});
}

// With "/cam/" the first five characters are compared, so "/cam/a.jpg" matches and "/cam2/a.jpg"
// does not; "/cam" would take both. An empty prefix matches every job of the dataset.
int SyncUpJobs::RemoveJobsByDatasetIdLocalPathPrefix(uint64_t did, const std::string& prefix) {
    return removeWhere("removeJobsByDatasetIdOpathPrefix", SU_COLS " WHERE did=:did AND " SU_PREFIX,
                       "DELETE FROM su_job WHERE did=:did AND " SU_PREFIX, {did, prefix});
}

int SyncUpJobs::RemoveAllJobs() { return removeWhere("removeAllJobs", SU_COLS, "DELETE FROM su_job", {}); }

int SyncUpJobs::GetNextJob(uint64_t ts, SyncUpJob& job, const std::set<uint64_t>* skip) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The comparison is strict: with ts 100, a job stamped 99 is returned and one stamped 100 is
    // not, so stamping with the pass's own ts takes a job out of that pass. `skip` covers jobs
    // whose stamp could not be written.
    const int rv = runFirstNotIn("findJobNotDoneNoRecentDispatch",
                                 SU_COLS " WHERE ul_done_ts IS NULL AND (disp_ts IS NULL OR disp_ts<:ts)", {ts}, skip,
                                 [&](const SqliteStatement& s) {
                                     job = suRowToJob(s);
                                     return 0;
                                 });
    if (rv != 0 && rv != CCD_ERROR_NOT_FOUND) LOG_ERROR("db error:%d", rv);
    return rv;
}

std::string SyncUpJobs::NumberedName(const std::string& cpath, int n) {
    const size_t slash = cpath.rfind('/');
    const size_t dot = cpath.rfind('.');
    // The dot must lie in the last component and not start it: "a.b/c" gives "a.b/c_2" and "d/.x"
    // gives "d/.x_2", while "d/b.tar.gz" gives "d/b.tar_2.gz".
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = "_" + std::to_string(n);
    return hasExt ? cpath.substr(0, dot) + suffix + cpath.substr(dot) : cpath + suffix;
}

// On an error `taken` is false too, so the return value must be checked first. Ids start at 1, so
// an exceptId of 0 excludes no job.
int SyncUpJobs::DestinationTaken(uint64_t did, const std::string& cpath, uint64_t exceptId, bool& taken) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    taken = false;
    int rv = openDB();
    if (rv != 0) return rv;
    SyncUpJob job;
    rv = findJobByDestination(did, cpath, job);
    if (rv == CCD_ERROR_NOT_FOUND) return 0;
    if (rv == 0) taken = job.id != exceptId;
    return rv;
}

int SyncUpJobs::SetJobDestination(uint64_t id, const std::string& cpath) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("setJobDestination", "UPDATE su_job SET cpath=:cpath WHERE id=:id", {cpath, id});
}

int SyncUpJobs::TimestampJobDispatch(uint64_t id, uint64_t ts) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("setJobDispatchTime", "UPDATE su_job SET disp_ts=:ts WHERE id=:id", {ts, id});
}

// The row stays queued for a later pass. Nothing here lowers the count again, so the job counts as
// failed until its row is removed.
int SyncUpJobs::ReportJobUploadFailed(uint64_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runOne("incJobUploadFailedCount", "UPDATE su_job SET ul_failed=ul_failed+1 WHERE id=:id", {id});
}

// With ts 100, a job never dispatched or stamped 100 goes into jobCount, and one stamped 101 into
// failedCount if it has ever failed, else into neither. No job is in both.
int SyncUpJobs::GetJobCountByFeature(int64_t feature, uint64_t ts, uint32_t& jobCount, uint32_t& failedCount) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return countPair("GetJobCountByFeature",
                     "SELECT COUNT(*) FROM su_job WHERE feature=:feature AND (disp_ts IS NULL OR disp_ts<=:ts)",
                     "SELECT COUNT(*) FROM su_job WHERE feature=:feature AND (ul_failed > 0) AND disp_ts>:ts",
                     {feature, ts}, jobCount, failedCount);
}

int SyncUpJobs::QueryStatus(uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& summary) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (path.empty()) {
        const int rv = jobsState(SU_COLS " WHERE did=:did", SU_COLS " WHERE did=:did AND ul_failed > 0", {did}, summary);
        if (rv != 0) LOG_ERROR("visitJobsByDatasetId(%llu,%s):%d", (unsigned long long)did, path.c_str(), rv);
        return rv;
    }
    // The added slash keeps "/cam" from covering "/cam2/a.jpg". It also means that path names a
    // folder: a file's own path matches no job.
    const std::string prefix = path.back() == '/' ? path : path + "/";
    const int rv = jobsState(SU_COLS " WHERE did=:did AND " SU_PREFIX,
                             SU_COLS " WHERE did=:did AND ul_failed > 0 AND " SU_PREFIX, {did, prefix}, summary);
    if (rv != 0) LOG_ERROR("visitJobsByDatasetIdOpathPrefix(%llu,%s):%d", (unsigned long long)did, prefix.c_str(), rv);
    return rv;
}
