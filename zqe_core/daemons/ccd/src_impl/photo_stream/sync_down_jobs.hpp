// The persistent state of the sync-down engine, in the SQLite file sd directory + "db":
// one row per cloud file to bring down (downloaded into sd directory + "tmp/sd_<id>",
// then moved to its local path), and per dataset the change-list version up to which
// its changes have become jobs.
//
// A new job replaces the job of the same local path. Local-path prefixes match
// literally. Every operation takes the object's mutex (re-entrant) for its whole run.
#ifndef ZQE_SYNC_DOWN_JOBS_HPP
#define ZQE_SYNC_DOWN_JOBS_HPP

#include <cstdint>
#include <set>
#include <string>

#include "ccdi_rpc.pb.h"
#include "photo_stream_db.hpp"

struct SyncDownJob {
    uint64_t id = 0;
    uint64_t did = 0;
    std::string cpath;    // path in the dataset ("photos/..." or "lowres/...")
    uint64_t cid = 0;     // component id
    std::string lpath;    // absolute local destination
    std::string dl_path;  // "tmp/sd_<id>", relative to the sd directory; empty before the first try
    int64_t dl_rev = 0;
    int64_t feature = 0;
};

class SyncDownJobs : public PhotoStreamDb {
public:
    // `sdDir` ends with "/".
    explicit SyncDownJobs(const std::string& sdDir);
    ~SyncDownJobs() override = default;

    int SetDatasetVersion(uint64_t did, uint64_t version);
    // CCD_ERROR_NOT_FOUND when the dataset has no row (never checked).
    int GetDatasetVersion(uint64_t did, uint64_t& version);
    // CCD_ERROR_NOT_FOUND (logged) when the dataset has no row.
    int ResetDatasetLastCheckedVersion(uint64_t did);
    int RemoveAllDatasetVersions();
    // Replaces the job of the same lpath (and its temporary file); the new id to *jobId.
    // A job of the same cloud file under another local path makes the insert fail.
    int AddJob(uint64_t did, const std::string& cpath, uint64_t cid, const std::string& lpath, int64_t feature,
               uint64_t* jobId);
    int RemoveJob(uint64_t id);
    int RemoveJobsByDatasetId(uint64_t did);
    int RemoveAllJobs();
    // Deletes the jobs whose copy-back is done: a stop between the copy-back's done stamp
    // and the job's removal leaves such a row, which no later pass would take and which
    // would count as pending for good.
    int RemoveFinishedJobs();
    // The first job (table order) ready for that stage and not dispatched at or after ts,
    // passing over the ids in `skip` (may be null); CCD_ERROR_NOT_FOUND when none.
    int GetJobReadyForDownload(uint64_t ts, SyncDownJob& job, const std::set<uint64_t>* skip = nullptr);
    int GetJobReadyForCopyback(uint64_t ts, SyncDownJob& job, const std::set<uint64_t>* skip = nullptr);
    // Makes a downloaded job wait for its download again (its temporary file was lost).
    int ClearJobDownload(uint64_t id);
    int SetJobDownloadPath(uint64_t id, const std::string& dlPath);
    int SetJobDownloadedRevision(uint64_t id, int64_t rev);
    int TimestampJobDispatch(uint64_t id, uint64_t ts);
    int TimestampJobTryDownload(uint64_t id);
    int TimestampJobDoneDownload(uint64_t id);
    int TimestampJobTryCopyback(uint64_t id);
    int TimestampJobDoneCopyback(uint64_t id);
    int ReportJobDownloadFailed(uint64_t id);
    int ReportJobCopybackFailed(uint64_t id);
    int GetJobCountByFeature(int64_t feature, uint64_t ts, uint32_t& jobCount, uint32_t& failedJobCount);
    int QueryStatus(uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& summary);

    // The temporary file of a job (empty when it has none).
    std::string TmpPathOf(const SyncDownJob& job) const;
    // Deletes the files of the temporary-file folder, named as downloads are
    // ("sd_<id>"), that no job owns: a process ended between a row's removal and its
    // file's leaves one behind. For the engine's start, before any job is taken. The
    // number deleted, or the error (nothing deleted when the jobs cannot be read).
    int RemoveStrayDownloads();

private:
    void deleteTmpFile(const SyncDownJob& job);
    int removeWhere(const char* function, const char* selectSql, const char* deleteSql, std::initializer_list<Arg> args);
    int stamp(const char* function, const char* sql, uint64_t id);
    int firstReady(const char* function, const char* sql, uint64_t ts, SyncDownJob& job, const std::set<uint64_t>* skip);

    std::string sdDir_;
};

#endif
