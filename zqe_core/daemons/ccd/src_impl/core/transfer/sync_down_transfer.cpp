/*
 * Carries a sync-down job from the cloud to its local path in three separate calls: ask for the
 * latest revision, fetch a revision into a temporary file, move that file into place. The calls
 * share nothing but the files on disk. The fetch reads its revision from SyncDownFetch, so the
 * caller has to store it there first.
 */
#include "sync_down_transfer.hpp"

#include <fcntl.h>

#include <memory>

#include "ccd_error.h"
#include "file_metadata_reply.hpp"
#include "file_utils.h"
#include "log.h"
#include "vcs.h"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vplex_http2.h"

int SyncDown_LatestRevision(const SyncDownFetch& what, uint64_t& rev) {
    rev = 0;
    const std::string uri = "/vcs/filemetadata/" + std::to_string(what.datasetId) + "/" +
                            VCS_encodeComponentPath(what.cloudPath) + "?compId=" + std::to_string(what.compId);
    std::string response;
    int rv = VCSreadFile_helper(what.userId, what.datasetId, "", "", what.deviceId, uri, "", response);
    // These two codes become 1, the expired result; other nonzero codes are passed on unchanged.
    if (rv == CCD_ERROR_VCS_REFUSED || rv == CCD_ERROR_VCS_HTTP_STATUS) {
        LOG_WARN("File assumed expired:%s", what.cloudPath.c_str());
        return 1;
    }
    if (rv != 0) {
        LOG_ERROR("Failed to get file metadata from VCS: %d", rv);
        return rv;
    }
    uint64_t updateDevice = 0;
    rv = FileMetadata_LatestRevision(response, rev, updateDevice);
    if (rv != 0) return rv;
    LOG_DEBUG("local deviceid %llu", (unsigned long long)what.deviceId);
    LOG_DEBUG("latestRev updateDevice %llu", (unsigned long long)updateDevice);
    return 0;
}

int SyncDown_FetchRevision(const SyncDownFetch& what, const std::string& tmpPath,
                           const std::function<bool(VPLHttp2*)>& track) {
    AsyncTransferRequest req(1);
    req.request->set_uri("/vcs/file/" + std::to_string(what.datasetId) + "/" + VCS_encodeComponentPath(what.cloudPath) +
                         "?compId=" + std::to_string(what.compId) + "&revision=" + std::to_string(what.revision));
    req.userId = what.userId;
    req.deviceId = what.deviceId;
    int rv = Util_CreateParentDir(tmpPath.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", tmpPath.c_str());
        return rv;
    }
    // O_TRUNC drops the bytes of an earlier try, which would otherwise remain behind the end of a
    // shorter body.
    const VPLFile_handle_t fd = VPLFile_Open(tmpPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(fd)) {
        LOG_ERROR("Failed to open %s for write: %d", tmpPath.c_str(), fd);
        return fd;
    }
    req.outputFile = fd;
    req.httpClient = std::make_unique<VPLHttp2>();
    // The client is registered before the transfer so that a stop can reach it from the start.
    // When `track` refuses, nothing is transferred or unregistered, but the empty file is still
    // closed and deleted below.
    if (!track(req.httpClient.get())) {
        rv = VPL_ERR_CANCELED;
    } else {
        rv = S3_getFile(req);
        // Has to run before `req` goes out of scope: `req` owns the client, and a later stop would
        // otherwise cancel a destroyed object.
        track(nullptr);
        if (rv == 0) rv = VPLFile_Sync(fd);
    }
    // The file is closed whether or not the fetch worked, and before the delete. A close error
    // counts only when nothing failed earlier, so the first error is the one returned.
    const int closed = VPLFile_Close(fd);
    if (rv == 0) rv = closed;
    if (rv != 0) {
        // Nothing of a failed fetch is kept: the next try fetches from the start, and a
        // job that is dropped leaves no file behind.
        const int removed = VPLFile_Delete(tmpPath.c_str());
        if (removed != 0) LOG_WARN("Failed to remove %s: %d", tmpPath.c_str(), removed);
    }
    return rv;
}

int SyncDown_PlaceDownload(uint64_t jobId, const std::string& tmpPath, const std::string& localPath) {
    int rv = Util_CreateParentDir(localPath.c_str());
    if (rv != 0) {
        LOG_WARN("Failed to create ancestor dirs for %s: %d", localPath.c_str(), rv);
        return rv;
    }
    VPLFS_stat_t st;
    if (VPLFS_Stat(tmpPath.c_str(), &st) != 0) {
        if (VPLFS_Stat(localPath.c_str(), &st) == 0) {
            // Moved already: the daemon stopped between the move and the job's end.
            LOG_INFO("id %llu already in place", (unsigned long long)jobId);
            return 0;
        }
        LOG_WARN("id %llu lost its download, fetching again", (unsigned long long)jobId);
        return CCD_ERROR_NOT_FOUND;
    }
    // Renamed, or copied where it cannot be: never a part of the file at the local path.
    rv = Util_MoveFile(tmpPath.c_str(), localPath.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to move file from %s to %s: %d", tmpPath.c_str(), localPath.c_str(), rv);
    }
    return rv;
}

// The size check refuses a bare "sd_", which has no character left to fail the digit search.
// "sd_42" passes, "sd_4a" does not.
bool SyncDown_IsTmpFileName(const std::string& name) {
    return name.size() > 3 && name.compare(0, 3, "sd_") == 0 && name.find_first_not_of("0123456789", 3) == std::string::npos;
}
