// The persistent queue of the sync-up engine: one row per local file waiting to be
// uploaded into a dataset, in the SQLite file su directory + "db", and the private
// copies of files whose caller asked for one under su directory + "tmp/".
//
// One job per destination (dataset, cloud path) and one per source (dataset, source
// path): a job for a source that has one replaces it (a re-scan), and a job for a cloud
// path that another source holds gets a name of its own ("name_2.jpg", "name_3.jpg" ...),
// so two photos of the same name in different folders both go up.
//
// Source-path prefixes match literally (a folder named "a[1]" matches only itself).
//
// Thread safety: every operation takes the object's mutex; GetJobCountByFeature and
// QueryStatus as well (the engine also holds its own mutex first).
#ifndef ZQE_SYNC_UP_JOBS_HPP
#define ZQE_SYNC_UP_JOBS_HPP

#include <cstdint>
#include <set>
#include <string>

#include "ccdi_rpc.pb.h"
#include "photo_stream_db.hpp"

struct SyncUpJob {
    uint64_t id = 0;
    std::string opath;  // the source path handed in
    std::string spath;  // where the bytes are read: opath, or "tmp/<us>-<n>" (a private copy)
    bool is_tmp = false;
    int64_t ctime = 0;
    int64_t mtime = 0;
    uint64_t did = 0;
    std::string cpath;  // the path in the dataset
    int64_t feature = 0;
};

class SyncUpJobs : public PhotoStreamDb {
public:
    // `suDir` ends with "/".
    explicit SyncUpJobs(const std::string& suDir);
    ~SyncUpJobs() override = default;

    // Queues one file. With makeCopy the file is copied first (mode 0600) and the job
    // reads the copy. The id of the new row goes to *jobId; the cloud path it got (cpath,
    // or a unique variant) to *actualCpath when given. 0, or the error with the database
    // unchanged and no copy left behind: CCD_ERROR_OPEN_FILE (copy not created),
    // CCD_ERROR_NOMEM, CCD_ERROR_WRITE_CACHE (short write), the open or read error.
    int AddJob(const std::string& opath, bool makeCopy, int64_t ctime, int64_t mtime, uint64_t did,
               const std::string& cpath, int64_t feature, uint64_t* jobId, std::string* actualCpath = nullptr);
    // Deletes the job and its private copy; 0 also when there is no such job.
    int RemoveJob(uint64_t id);
    int RemoveJobsByDatasetId(uint64_t did);
    // `prefix` is used as given (the engine makes it end with "/").
    int RemoveJobsByDatasetIdLocalPathPrefix(uint64_t did, const std::string& prefix);
    int RemoveAllJobs();
    // The first job (table order) not dispatched at or after ts, passing over the ids in
    // `skip` (may be null); CCD_ERROR_NOT_FOUND.
    int GetNextJob(uint64_t ts, SyncUpJob& job, const std::set<uint64_t>* skip = nullptr);
    int TimestampJobDispatch(uint64_t id, uint64_t ts);
    int ReportJobUploadFailed(uint64_t id);
    // Jobs of the feature not taken since ts, and those taken since ts that failed.
    int GetJobCountByFeature(int64_t feature, uint64_t ts, uint32_t& jobCount, uint32_t& failedCount);
    // IN_SYNC (no job of the dataset under path, empty = all), OUT_OF_SYNC (a failed
    // one), else SYNCING; OUT_OF_SYNC on error. Only status is set.
    int QueryStatus(uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& summary);

    // Whether a queued job other than `exceptId` holds (did, cpath).
    int DestinationTaken(uint64_t did, const std::string& cpath, uint64_t exceptId, bool& taken);
    // Gives the job another cloud path (one no other job holds: the row's uniqueness
    // refuses it otherwise). 0, CCD_ERROR_NOT_FOUND, or the error.
    int SetJobDestination(uint64_t id, const std::string& cpath);
    // "dir/name.jpg" with n = 2 gives "dir/name_2.jpg"; a name without extension gets "_2".
    static std::string NumberedName(const std::string& cpath, int n);

    // The private copy's path of a job (empty when it has none).
    std::string TmpPathOf(const SyncUpJob& job) const;
    // Deletes the files of the private-copy folder, named as copies are ("<us>-<n>"),
    // that no job owns: a process ended between a copy's creation and its row, or between
    // a row's removal and its copy's, leaves one behind. For the engine's start, before
    // any job is taken. The number deleted, or the error (nothing deleted when the jobs
    // cannot be read).
    int RemoveStrayCopies();

private:
    int findJobByDestination(uint64_t did, const std::string& cpath, SyncUpJob& job);
    int findJobBySource(uint64_t did, const std::string& opath, SyncUpJob& job);
    void deleteTmpFile(const SyncUpJob& job);
    int makeCopy(const std::string& opath, std::string& name);
    // Visits (and deletes the copies of) the rows `where` selects, then deletes them.
    int removeWhere(const char* function, const char* selectSql, const char* deleteSql, std::initializer_list<Arg> args);

    std::string suDir_;
};

#endif
