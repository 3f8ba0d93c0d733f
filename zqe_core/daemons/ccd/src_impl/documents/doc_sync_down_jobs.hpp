// The job store of document sync-down: the tables sd_version (the last dataset version
// whose change list was read, per dataset) and sd_job (one job per document to fetch
// and put in place) of the document database, on a connection of its own.
//
// Every operation locks the store's mutex for its whole run, opens the database when it
// is closed (a failed open is returned) and returns 0 or a negative code:
// CCD_ERROR_NOT_FOUND for no row (a lookup found nothing, an update changed nothing),
// CCD_ERROR_INTERNAL when an update changed more than one row, the negated SQLite code.
// Times are wall-clock microseconds.
//
// Thread safety: all operations may be called from any thread.
#ifndef ZQE_DOC_SYNC_DOWN_JOBS_HPP
#define ZQE_DOC_SYNC_DOWN_JOBS_HPP

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "doc_db.hpp"

struct DocSyncDownJob {
    uint64_t id = 0;
    uint64_t did = 0;
    std::string docname;
    uint64_t compid = 0;
    std::string lpath;
    std::string dl_path;  // empty until set
    uint64_t dl_rev = 0;  // 0 until downloaded
};

class DocSyncDownJobs {
public:
    // `workDir` ends in "/"; the database is workDir + "db".
    explicit DocSyncDownJobs(std::string workDir);
    ~DocSyncDownJobs();
    DocSyncDownJobs(const DocSyncDownJobs&) = delete;
    DocSyncDownJobs& operator=(const DocSyncDownJobs&) = delete;

    // Opens the database (the start's check).
    int check();

    int setDatasetVersion(uint64_t did, uint64_t version);
    int getDatasetVersion(uint64_t did, uint64_t& version);
    int removeAllDatasetVersions();

    // Adds a job in one transaction; a job with the same lpath is replaced (its download
    // file deleted). A (did, docname) pair held by another lpath fails on its UNIQUE
    // constraint and changes nothing.
    int addJob(uint64_t did, const std::string& docname, uint64_t compid, const std::string& lpath, uint64_t& jobId);
    // Deletes the job and its download file; 0 also when no such job exists.
    int removeJob(uint64_t jobId);
    // Deletes every job's download file, then every job.
    int removeAllJobs();
    // Deletes the jobs whose copyback is done: a stop between the copyback's done stamp
    // and the job's removal leaves such a row, which no later pass would pick up.
    int removeFinishedJobs();

    // The first job whose download (or, for the copyback, whose download but not
    // copyback) is not done and that was not dispatched at or after `ts`.
    int findJobDownloadNotDoneNoRecentDispatch(uint64_t ts, DocSyncDownJob& job);
    int findJobCopybackNotDoneNoRecentDispatch(uint64_t ts, DocSyncDownJob& job);

    // Forgets that the job's download is done, so that the next pass fetches it again.
    int clearJobDownload(uint64_t jobId);
    int setJobDownloadPath(uint64_t jobId, const std::string& path);
    int setJobDownloadedRevision(uint64_t jobId, uint64_t revision);
    int setJobDispatchTime(uint64_t jobId, uint64_t ts);
    int setJobTryDownloadTime(uint64_t jobId);
    int setJobDoneDownloadTime(uint64_t jobId);
    int setJobTryCopybackTime(uint64_t jobId);
    int setJobDoneCopybackTime(uint64_t jobId);
    int incJobDownloadFailedCount(uint64_t jobId);
    int incJobCopybackFailedCount(uint64_t jobId);

    // Calls `visitor` with every job: 0 goes on, 1 stops with success, another value
    // stops and is returned.
    int visitJobs(const std::function<int(const DocSyncDownJob&)>& visitor);

    // The absolute path of the job's download file; empty without dl_path.
    std::string downloadPathOf(const DocSyncDownJob& job) const;
    // Deletes the download files of the temporary folder ("sd_<id>"; the request queue's
    // copies there are left alone) that no job owns: a process ended between a replaced
    // job's row and its file leaves one behind. For the engine's start, before any job is
    // taken. The number deleted, or the error (nothing deleted when the jobs cannot be
    // read).
    int removeStrayDownloads();

private:
    int openDB();
    int update(const char* function, const char* sql, uint64_t jobId, const DocDb::Arg& value);
    int findFirst(const char* function, const char* sql, std::initializer_list<DocDb::Arg> args, DocSyncDownJob& job);
    void deleteTmpFile(const DocSyncDownJob& job);

    std::string workDir_;
    std::string dbPath_;
    DocDb db_;
    std::recursive_mutex mutex_;
};

#endif
