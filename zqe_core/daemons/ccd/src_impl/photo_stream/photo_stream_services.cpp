/*
 * Answers the photo-stream modules' questions from the cache, the connection module and the device
 * identity through one replaceable object. PhotoStream_Services() hands out the installed object,
 * or a built-in one while the pointer is null, so its callers need no null test. The two cache
 * readers share one path: read lock, user lookup, copy into the caller's output. The status poster
 * does not use that object; it builds an event and queues it.
 */
#include "photo_stream_services.hpp"

#include <atomic>

#include "EventManagerPb.hpp"
#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_player.hpp"
#include "ccd_error.h"
#include "log.h"
#include "virtual_device.hpp"

namespace {

std::atomic<PhotoStreamServices*> g_services{nullptr};

PhotoStreamServices& defaults() {
    static PhotoStreamServices s;
    return s;
}

}  // namespace

bool PhotoStreamServices::isAnsConnected() { return ANSConn_IsConnected(); }

int PhotoStreamServices::getDeviceId(uint64_t& deviceId) {
    deviceId = VirtualDevice_GetDeviceId();
    return deviceId == 0 ? CCD_ERROR_NOT_INIT : 0;
}

int PhotoStreamServices::getDatasetName(uint64_t userId, uint64_t datasetId, std::string& name) {
    CacheAutoLock lock;
    int rv = lock.LockForRead();
    if (rv < 0) {
        LOG_ERROR("Failed to obtain lock");
        return rv;
    }
    // User id 0 skips the lookup and ends as CCD_ERROR_NO_USER, like an id the cache does not
    // hold.
    CachePlayer* user = userId == 0 ? nullptr : cache_getUserByUserId(userId);
    if (user == nullptr) {
        LOG_ERROR("No user found");
        return CCD_ERROR_NO_USER;
    }
    for (const auto& d : user->details().datasets()) {
        if (d.details().datasetid() == datasetId) {
            name = d.details().datasetname();
            return 0;
        }
    }
    LOG_WARN("Dataset (id=%llu) not found", (unsigned long long)datasetId);
    return CCD_ERROR_NOT_FOUND;
}

int PhotoStreamServices::getDownloadDir(uint64_t userId, int kind, ccd::CameraRollDownloadDirSpecInternal& out) {
    // Rejected before the lock is taken; with other kinds gone, the choice of list below can treat
    // whatever is not full-resolution as low-resolution.
    if (kind != PHOTRAIL_DOWNLOAD_FULL_RES && kind != PHOTRAIL_DOWNLOAD_LOW_RES) {
        LOG_ERROR("Unrecognized case:%d", kind);
        return CCD_ERROR_NOT_FOUND;
    }
    CacheAutoLock lock;
    int rv = lock.LockForRead();
    if (rv < 0) {
        LOG_ERROR("Failed to obtain lock");
        return rv;
    }
    CachePlayer* user = userId == 0 ? nullptr : cache_getUserByUserId(userId);
    if (user == nullptr) {
        LOG_ERROR("No user found");
        return CCD_ERROR_NO_USER;
    }
    const auto& list = kind == PHOTRAIL_DOWNLOAD_FULL_RES ? user->details().photrail_download_dirs_full_res()
                                                          : user->details().photrail_download_dirs_low_res();
    // Only the first record counts: an empty dir there gives CCD_ERROR_NOT_FOUND even when a later
    // record has one.
    if (list.empty() || list.Get(0).dir().empty()) return CCD_ERROR_NOT_FOUND;
    out.CopyFrom(list.Get(0));
    return 0;
}

void PhotoStream_SetServices(PhotoStreamServices* services) { g_services.store(services); }

PhotoStreamServices& PhotoStream_Services() {
    // Loaded once, so the null test and the dereference see the same pointer even if another is
    // installed in between.
    PhotoStreamServices* s = g_services.load();
    return s != nullptr ? *s : defaults();
}

void PhotoStream_PostFeatureStatus(int feature, int state, uint32_t pending, uint32_t failed) {
    auto* event = new ccd::CcdiEvent;
    auto* change = event->mutable_sync_feature_status_change();
    change->set_feature(static_cast<ccd::SyncFeature_t>(feature));
    change->mutable_status()->set_status(static_cast<ccd::FeatureSyncStateType_t>(state));
    change->mutable_status()->set_pending_files(pending);
    change->mutable_status()->set_failed_files(failed);
    EventManagerPb_AddEvent(event);
}
