/*
 * Answers the document engines' questions from the daemon's own state, through an object that can
 * be swapped. Callers go through Doc_Services(), which picks the installed object or the built-in
 * one at each call. The members that read the cache hold its read lock for that one call and copy
 * a single value out, so nothing they return points into the cache.
 */
#include "doc_services.hpp"

#include <atomic>

#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_player.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "log.h"
#include "virtual_device.hpp"

namespace {

std::atomic<DocServices*> g_services{nullptr};

// Built at the first call, so a caller that runs during static initialization still finds a
// constructed object; C++11 lets one thread construct it while others wait.
DocServices& defaults() {
    static DocServices s;
    return s;
}

}  // namespace

bool DocServices::isAnsConnected() { return ANSConn_IsConnected(); }

int DocServices::getDeviceId(uint64_t& deviceId) {
    deviceId = VirtualDevice_GetDeviceId();
    return deviceId == 0 ? CCD_ERROR_NOT_INIT : 0;
}

int DocServices::getSignedInUser(uint64_t& userId) {
    CacheAutoLock lock;
    const int rv = lock.LockForRead();
    if (rv < 0) {
        LOG_ERROR("Failed to obtain lock");
        return rv;
    }
    CachePlayer* user = cache_getUserByPlayerIndex(0);
    if (user == nullptr) return CCD_ERROR_NO_USER;
    userId = user->summary().user_id();
    return 0;
}

int DocServices::getCloudDocSyncEnabled(uint64_t userId, bool& enabled) {
    CacheAutoLock lock;
    const int rv = lock.LockForRead();
    if (rv < 0) {
        LOG_ERROR("Failed to obtain lock");
        return rv;
    }
    CachePlayer* user = userId == 0 ? nullptr : cache_getUserByUserId(userId);
    if (user == nullptr) return CCD_ERROR_NO_USER;
    enabled = user->details().enable_clouddoc_sync();
    return 0;
}

int DocServices::getDatasetName(uint64_t userId, uint64_t datasetId, std::string& name) {
    if (userId == 0) return CCD_ERROR_NO_USER;
    CacheAutoLock lock;
    const int rv = lock.LockForRead();
    if (rv < 0) {
        LOG_ERROR("Failed to obtain lock");
        return rv;
    }
    CachePlayer* user = cache_getUserByUserId(userId);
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
    LOG_ERROR("Dataset (id=%llu) not found", (unsigned long long)datasetId);
    return CCD_ERROR_NOT_FOUND;
}

std::string DocServices::documentsFolder(uint64_t userId) {
    char dir[1024];
    const int n = CCDStorage_MakeUserDirPath(sizeof dir, dir, userId);
    // With a 1024 byte buffer, 1023 passes and 1024 is refused, because the terminating null needs
    // the last byte.
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return "";
    return std::string(dir) + "/clouddoc/";
}

void Doc_SetServices(DocServices* services) { g_services.store(services); }

// The pointer is loaded once into a local, so a concurrent Doc_SetServices(nullptr) cannot change
// it between the test and the dereference.
DocServices& Doc_Services() {
    DocServices* s = g_services.load();
    return s != nullptr ? *s : defaults();
}
