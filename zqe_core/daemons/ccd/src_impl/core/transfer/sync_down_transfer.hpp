// The steps both sync-down engines (the photo stream's and the documents') take for each
// job: finding the file's latest revision, fetching that revision into the job's
// temporary file, and placing that file at the job's local path.
//
// Thread safety: none of their own; each call works on the files of one job.
#ifndef ZQE_SYNC_DOWN_TRANSFER_HPP
#define ZQE_SYNC_DOWN_TRANSFER_HPP

#include <cstdint>
#include <functional>
#include <string>

class VPLHttp2;

struct SyncDownFetch {
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    uint64_t datasetId = 0;
    std::string cloudPath;  // the component's path in the dataset
    uint64_t compId = 0;
    uint64_t revision = 0;  // what SyncDown_FetchRevision fetches
};

// Reads the latest revision of `what` (its revision is not read) from the file's
// metadata. 0 with `rev` set; 1 when the storage service refuses or no longer has the
// file (the job is taken as expired); otherwise the error (logged).
int SyncDown_LatestRevision(const SyncDownFetch& what, uint64_t& rev);

// Fetches `what` into `tmpPath` (its folder made, the file written from the start). The
// bytes are flushed to disk before the fetch counts, so that a crash after the job is
// marked downloaded never leaves a short file to be placed; a body of another length than
// the revision's is refused. `track` is called with the transfer's client before the
// transfer starts (false: the engine is stopping, and the fetch ends with
// VPL_ERR_CANCELED) and with nullptr once it ended, so that a stop can cancel it. 0 or
// the error (logged); on an error `tmpPath` is removed.
int SyncDown_FetchRevision(const SyncDownFetch& what, const std::string& tmpPath,
                           const std::function<bool(VPLHttp2*)>& track);

// Puts the fetched `tmpPath` at `localPath`, making its folders and replacing a file
// there (Util_MoveFile): renamed, or copied where a rename cannot, so that `localPath`
// holds its old content or the whole download, never a part. 0 also when the file is in
// place already (a stop fell between the move and the job's end); CCD_ERROR_NOT_FOUND
// when neither file is there, so the download is lost and the caller has the job fetch
// it again; otherwise the error (logged), with `tmpPath` kept for the next try.
int SyncDown_PlaceDownload(uint64_t jobId, const std::string& tmpPath, const std::string& localPath);

// Whether `name` has the form of a job's temporary file in its engine's "tmp/" folder,
// "sd_" and the job id in decimal.
bool SyncDown_IsTmpFileName(const std::string& name);

#endif
