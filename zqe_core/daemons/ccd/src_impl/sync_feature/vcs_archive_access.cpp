/*
 * Fetches single file revisions from the user's media server. The device is looked up in the
 * cached user record, and an operation is made only if that device supports virtual sync and is
 * online. The operation then sends one GET through the relay, or through the service's own
 * forwarding when no relay is set, and the body goes straight into a local file. GetFile and
 * Cancel may run on different threads; they share the stream and two flags under the operation's
 * mutex, which is not held during the transfer.
 */
#include "vcs_archive_access.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "DeviceStateCache.hpp"
#include "HttpSvc_Relays.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_error.h"
#include "http_stream.h"
#include "log.h"
#include "vcs.h"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vplex_http_util.h"

namespace {

// Null selects the normal forwarding through HttpSvc.
std::atomic<VcsArchiveRelayFn> g_relay{nullptr};

// The media server's protocol version text as a number: 0 when it does not parse, the
// largest 32-bit value when it is larger.
uint32_t parseProtocolVersion(const std::string& text) {
    // Cleared first because a successful conversion leaves errno as it was, and an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    const uint32_t v = VPLConv_strToU32(text.c_str(), &end, 10);
    // Rejects empty text, text without leading digits such as "v5" and trailing characters as in
    // "5x". ERANGE is let through on purpose: the value is then the largest 32-bit number, which
    // still compares as new enough.
    if (text.empty() || end == text.c_str() || *end != '\0' || (errno != 0 && errno != ERANGE)) {
        LOG_WARN("Failed to parse protocol version \"%s\": %s", text.c_str(),
                 strerror(errno != 0 ? errno : EINVAL));
        return 0;
    }
    return v;
}

}  // namespace

void VcsArchive_SetRelay(VcsArchiveRelayFn relay) { g_relay.store(relay); }

int GetMediaServerArchiveStorage(uint64_t& userId, uint64_t& deviceId, uint64_t& datasetId, bool& supportsVirtualSync,
                                 bool& isOnline) {
    // Cleared before the first possible return, so a failed lookup leaves zeros and false behind.
    userId = 0;
    deviceId = 0;
    datasetId = 0;
    supportsVirtualSync = false;
    isOnline = false;
    // Held until the function returns, because user and metadata below point into the cache and
    // are valid only under the lock.
    CacheAutoLock lock;
    int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* user = cache_getUserByPlayerIndex(0);
    if (user == nullptr) {
        LOG_INFO("No user logged in");
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    const vplex::vsDirectory::DatasetDetail* metadata = nullptr;
    for (const auto& d : user->details().datasets()) {
        if (d.details().datasetname() == MEDIA_METADATA_DATASET_NAME &&
            d.details().datasettype() == vplex::vsDirectory::USER_CONTENT_METADATA) {
            metadata = &d.details();
            break;
        }
    }
    if (metadata == nullptr) {
        LOG_INFO("Media metadata dataset not found");
        return CCD_ERROR_DATASET_NOT_FOUND;
    }
    // Storages are tried in their listed order, and the first flagged one with a matching device
    // ends the search, even if that device is too old or offline. A later, better one is not
    // considered.
    for (const auto& storage : user->details().cached_user_storage()) {
        if (!storage.featuremediaserverenabled()) continue;
        for (const auto& device : user->details().cached_devices()) {
            if (device.deviceid() != storage.storageclusterid()) continue;
            userId = user->user_id();
            deviceId = device.deviceid();
            datasetId = metadata->datasetid();
            // For an older version the state is not asked, so isOnline stays false even for a
            // connected device.
            if (parseProtocolVersion(device.protocolversion()) >= VCS_ARCHIVE_MIN_VIRTUAL_SYNC_VERSION) {
                supportsVirtualSync = true;
                ccd::DeviceConnectionStatus status;
                DeviceStateCache_GetDeviceConnectionStatus(deviceId, &status);
                isOnline = status.state() == ccd::DEVICE_CONNECTION_ONLINE;
            }
            return 0;
        }
    }
    return CCD_ERROR_NO_MEDIA_SERVER;
}

VCSArchiveOperationCcdImpl::VCSArchiveOperationCcdImpl(uint64_t userId, uint64_t deviceId, uint64_t datasetId)
    : userId_(userId), deviceId_(deviceId), datasetId_(datasetId) {}

VCSArchiveOperationCcdImpl::~VCSArchiveOperationCcdImpl() { releaseFileDownStream(); }

void VCSArchiveOperationCcdImpl::releaseFileDownStream() {
    // The same mutex as in Cancel, which therefore finds either a live stream or none.
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.reset();
}

int VCSArchiveOperationCcdImpl::GetFile(uint64_t compId, uint64_t revision, const std::string& componentPath,
                                        const std::string& localPath) {
    // The string streams outlive the stream that reads and writes them.
    const std::string request = "GET /vcs_archive/" + std::to_string(deviceId_) + "/" + std::to_string(datasetId_) +
                                "/" + std::to_string(compId) + "/" + std::to_string(revision) + " HTTP/1.1\r\n\r\n";
    InStringStream reqHead(request);
    InStringStream reqBody;
    OutStringStream resp;
    VPLFile_handle_t file = -1;
    HttpStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked before used_, so an operation that was both used and cancelled reports the
        // cancel.
        if (cancelled_) return VPL_ERR_CANCELED;
        if (used_) return VCS_ARCHIVE_ERR_ALREADY_USED;
        // Set before the file is opened, so a failed open uses up the operation as well.
        used_ = true;
        file = VPLFile_Open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file < 0) {
            LOG_WARN("Failed to open %s: %d", localPath.c_str(), static_cast<int>(file));
            return static_cast<int>(file);
        }
        stream_ = std::make_unique<HttpFileDownloadStream>(&reqHead, &reqBody, file, &resp);
        std::string encoded;
        VPLHttp_EncodeUri(encoded, componentPath, nullptr);
        stream_->SetReqHeader("X-qx-datasetRelPath", encoded);
        stream_->SetReqHeader("X-qx-tolerateFileMod", "1");
        stream_->SetUserId(userId_);
        stream_->SetDeviceId(deviceId_);
        // The raw pointer is used without the lock, so that Cancel can get in during the transfer.
        // It stays valid because used_ admits one GetFile, and that call releases the stream
        // itself.
        stream = stream_.get();
    }
    const VcsArchiveRelayFn relay = g_relay.load();
    int rc = relay != nullptr ? relay(stream) : HttpSvc::ForwardToServerCcd(stream);
    if (rc != 0) {
        LOG_WARN("ForwardToServerCcd failed: %d", rc);
    } else {
        const int status = stream->GetStatusCode();
        // The HTTP status is looked at only when the transfer itself succeeded. On either kind of
        // failure the local file stays behind, possibly incomplete.
        rc = translateHttpStatusCode(status);
        if (rc != 0) LOG_WARN("HTTP status was %d", status);
    }
    // The stream goes before the file handle and the string streams it was built on.
    releaseFileDownStream();
    VPLFile_Close(file);
    return rc;
}

void VCSArchiveOperationCcdImpl::Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays set, so a GetFile that starts later is refused too.
    cancelled_ = true;
    if (stream_) stream_->StopIo();
}

VCSArchiveOperation* VCSArchiveAccessCcdMediaMetadataImpl::createOperation(int* err) {
    uint64_t userId = 0, deviceId = 0, datasetId = 0;
    bool virtualSync = false, online = false;
    int rc = GetMediaServerArchiveStorage(userId, deviceId, datasetId, virtualSync, online);
    if (rc != 0) {
        LOG_ERROR("GetMediaServerArchiveStorage:%d", rc);
    } else if (!virtualSync) {
        LOG_INFO("Media server %" PRIu64 " does not support virtual sync", deviceId);
        rc = CCD_ERROR_NO_MEDIA_SERVER;
    } else if (!online) {
        LOG_INFO("Media server %" PRIu64 " is not ONLINE", deviceId);
        rc = CCD_ERROR_MEDIA_SERVER_OFFLINE;
    }
    // Written on success as well, as 0. A caller that passes null learns of a failure only from
    // the null result.
    if (err != nullptr) *err = rc;
    if (rc != 0) return nullptr;
    LOG_INFO("Will use archive storage device %" PRIu64, deviceId);
    // The caller owns the operation and gives it back through destroyOperation.
    return new VCSArchiveOperationCcdImpl(userId, deviceId, datasetId);
}

void VCSArchiveAccessCcdMediaMetadataImpl::destroyOperation(VCSArchiveOperation* op) { delete op; }

VCSArchiveAccess* MediaMetadataArchiveAccess() {
    // Made on first use and never freed: configurations may hold its address until exit.
    static VCSArchiveAccessCcdMediaMetadataImpl* s_access = new VCSArchiveAccessCcdMediaMetadataImpl();
    return s_access;
}
