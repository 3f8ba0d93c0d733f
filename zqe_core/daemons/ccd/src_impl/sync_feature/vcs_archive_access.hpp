// The user's media server as archive storage of the media-metadata dataset: with
// mediaMetadataSyncDownloadFromArchiveDevice set, the folder sync engine may fetch a
// metadata file revision from the media server's daemon over the tunnel transport
// (the local HTTP service's relay) instead of from the cloud storage.
//
// Thread safety: GetMediaServerArchiveStorage may be called from any thread (it holds
// the cache read lock for its look-up only). An operation's GetFile runs on one engine
// thread while Cancel may come from any other; the operation's mutex guards its state
// and is not held during the relay.
#ifndef ZQE_VCS_ARCHIVE_ACCESS_HPP
#define ZQE_VCS_ARCHIVE_ACCESS_HPP

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync_config.h"
#include "vpl_error.h"

class HttpStream;
class HttpFileDownloadStream;

// A second GetFile on one operation.
#define VCS_ARCHIVE_ERR_ALREADY_USED VPL_ERR_EMPTY_HANDLE
// The media server's protocol version from which it serves virtual sync.
#define VCS_ARCHIVE_MIN_VIRTUAL_SYNC_VERSION 5
// The name of the media-metadata dataset in the user's dataset list.
inline constexpr const char* MEDIA_METADATA_DATASET_NAME = "Media MetaData VCS";

// The signed-in user's media server: the first cached storage with the media-server
// feature whose cluster id is one of the cached devices. Every output is cleared first.
// 0 with the ids, whether it serves virtual sync (protocol version of 5 or more) and,
// when it does, whether it is online; CCD_ERROR_NOT_SIGNED_IN (nobody signed in),
// CCD_ERROR_DATASET_NOT_FOUND (no media-metadata dataset), CCD_ERROR_NO_MEDIA_SERVER, or
// the cache lock's code. Takes the cache read lock (the caller may hold the lock).
int GetMediaServerArchiveStorage(uint64_t& userId, uint64_t& deviceId, uint64_t& datasetId, bool& supportsVirtualSync,
                                 bool& isOnline);

// Relays a stream's request to the daemon of the stream's device and fills its
// response; 0 or a negative code. The default is the local HTTP service's
// HttpSvc::ForwardToServerCcd; tests install a stand-in (null restores the default).
typedef int (*VcsArchiveRelayFn)(HttpStream* stream);
void VcsArchive_SetRelay(VcsArchiveRelayFn relay);

// One fetch attempt from the media server. Made by the access object only.
class VCSArchiveOperationCcdImpl : public VCSArchiveOperation {
public:
    VCSArchiveOperationCcdImpl(uint64_t userId, uint64_t deviceId, uint64_t datasetId);
    ~VCSArchiveOperationCcdImpl() override;
    VCSArchiveOperationCcdImpl(const VCSArchiveOperationCcdImpl&) = delete;
    VCSArchiveOperationCcdImpl& operator=(const VCSArchiveOperationCcdImpl&) = delete;

    // Writes revision `revision` of component `compId` (dataset-relative path
    // `componentPath`) into `localPath` (created or truncated, mode 0666). 0; VPL_ERR_CANCELED
    // after Cancel (localPath untouched when cancelled before); VCS_ARCHIVE_ERR_ALREADY_USED
    // on a second call; the open's code; the relay's code; or the translated HTTP status.
    // A failed fetch may leave a partial file, which is the caller's.
    int GetFile(uint64_t compId, uint64_t revision, const std::string& componentPath,
                const std::string& localPath) override;
    // Makes a running or later GetFile fail; stops the stream in flight.
    void Cancel() override;

private:
    void releaseFileDownStream();

    std::mutex mutex_;
    const uint64_t userId_, deviceId_, datasetId_;
    bool cancelled_ = false;
    bool used_ = false;
    std::unique_ptr<HttpFileDownloadStream> stream_;
};

// The media-metadata archive access given to the download configurations; one instance
// for the process (MediaMetadataArchiveAccess), never freed.
class VCSArchiveAccessCcdMediaMetadataImpl : public VCSArchiveAccess {
public:
    // A new operation for the user's media server, or null with *err: the look-up's
    // code, CCD_ERROR_NO_MEDIA_SERVER when it does not serve virtual sync,
    // CCD_ERROR_MEDIA_SERVER_OFFLINE when it is not online.
    VCSArchiveOperation* createOperation(int* err) override;
    // Deletes an operation made by createOperation; nothing for null.
    void destroyOperation(VCSArchiveOperation* op) override;
};
VCSArchiveAccess* MediaMetadataArchiveAccess();

#endif
