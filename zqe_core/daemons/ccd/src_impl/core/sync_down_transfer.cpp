/*
 * Brings one cloud file down in three steps: asking the server for its newest revision,
 * downloading a given revision into a temporary file, and moving that file to its final path.
 * SyncDown_PlaceDownload tests just that the temporary file exists, not that it is whole, so it
 * belongs after a SyncDown_FetchRevision that returned 0. The steps share no state in memory, only
 * the paths, which lets placing be repeated after a restart.
 */
#include "sync_down_transfer.hpp"

#include <fcntl.h>

#include <memory>
#include <new>

#include "ccd_error.h"
#include "file_metadata_reply.hpp"
#include "file_utils.h"
#include "log.h"
#include "vcs.h"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vplex_http2.h"

namespace {

constexpr size_t kCopyBlock = 4096;

// Copies block by block until a read returns 0: a file of 10000 bytes takes reads of 4096, 4096
// and 1808 bytes, then the empty one.
int copyFile(const std::string& src, const std::string& dst) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBlock]);
    if (!buf) return CCD_ERROR_NOMEM;
    const VPLFile_handle_t in = VPLFile_Open(src.c_str(), O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(in)) {
        LOG_ERROR("Failed to open %s for read: %d", src.c_str(), in);
        return in;
    }
    const VPLFile_handle_t out = VPLFile_Open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(out)) {
        LOG_ERROR("Failed to open %s for write: %d", dst.c_str(), out);
        VPLFile_Close(in);
        return out;
    }
    int rv = 0;
    while (rv == 0) {
        const ssize_t n = VPLFile_Read(in, buf.get(), kCopyBlock);
        if (n < 0) {
            LOG_ERROR("Failed to read from %s: %d", src.c_str(), static_cast<int>(n));
            rv = static_cast<int>(n);
            break;
        }
        if (n == 0) break;
        ssize_t done = 0;
        // A write may take fewer bytes than offered, so the rest of the block is offered again
        // from offset done.
        while (done < n) {
            const ssize_t w = VPLFile_Write(out, buf.get() + done, static_cast<size_t>(n - done));
            // A write of 0 bytes counts as an I/O error, since the loop would otherwise spin
            // without progress. The break leaves the inner loop; the nonzero rv then ends the
            // outer one.
            if (w <= 0) {
                rv = w < 0 ? static_cast<int>(w) : VPL_ERR_IO;
                LOG_ERROR("Failed to write to %s: %d", dst.c_str(), rv);
                break;
            }
            done += w;
        }
    }
    VPLFile_Close(in);
    VPLFile_Close(out);
    return rv;
}

}  // namespace

// Callers have three cases to tell apart: 0 with rev filled in, 1 for a file the server refuses or
// answers with an HTTP error status (rev stays 0), and any other code for a failure.
int SyncDown_LatestRevision(const SyncDownFetch& what, uint64_t& rev) {
    rev = 0;
    const std::string uri = "/vcs/filemetadata/" + std::to_string(what.datasetId) + "/" +
                            VCS_encodeComponentPath(what.cloudPath) + "?compId=" + std::to_string(what.compId);
    std::string response;
    int rv = VCSreadFile_helper(what.userId, what.datasetId, "", "", what.deviceId, uri, "", response);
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
    // Dataset 5, component 7 and revision 3 give "/vcs/file/5/<encoded path>?compId=7&revision=3".
    req.request->set_uri("/vcs/file/" + std::to_string(what.datasetId) + "/" + VCS_encodeComponentPath(what.cloudPath) +
                         "?compId=" + std::to_string(what.compId) + "&revision=" + std::to_string(what.revision));
    req.userId = what.userId;
    req.deviceId = what.deviceId;
    int rv = Util_CreateParentDir(tmpPath.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", tmpPath.c_str());
        return rv;
    }
    const VPLFile_handle_t fd = VPLFile_Open(tmpPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(fd)) {
        LOG_ERROR("Failed to open %s for write: %d", tmpPath.c_str(), fd);
        return fd;
    }
    req.outputFile = fd;
    req.httpClient = std::make_unique<VPLHttp2>();
    // Hands out the client before the transfer starts, so the caller can reach it meanwhile; an
    // answer of false cancels before anything is requested.
    if (!track(req.httpClient.get())) {
        VPLFile_Close(fd);
        return VPL_ERR_CANCELED;
    }
    rv = S3_getFile(req);
    // Withdraws the pointer while the client still lives: req owns it and destroys it on return.
    track(nullptr);
    // Flushed before success is reported, so that the later rename does not put a name on data
    // still unwritten.
    if (rv == 0) rv = VPLFile_Sync(fd);
    VPLFile_Close(fd);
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
        // This code means the download itself must be repeated; after a failed move or copy the
        // temporary file is still there.
        return CCD_ERROR_NOT_FOUND;
    }
    rv = VPLFile_Rename(tmpPath.c_str(), localPath.c_str());
    if (rv != 0) {
        LOG_WARN("Failed to move file from %s to %s: %d", tmpPath.c_str(), localPath.c_str(), rv);
        LOG_WARN("Try to copyFile");
        // A rename can fail where a copy works, for example across file systems.
        rv = copyFile(tmpPath, localPath);
        if (rv != 0) LOG_ERROR("Failed to copy file from %s to %s: %d", tmpPath.c_str(), localPath.c_str(), rv);
    }
    return rv;
}
