// CCDI operations on the signed-in user's datasets, this device's subscriptions, the
// user's storage and the personal cloud's storage nodes, and the prompts that make the
// sync modules run now.
#include <algorithm>
#include <cinttypes>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceStateCache.hpp"
#include "SyncFeatureMgr.hpp"
#include "SyncUp.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_error.h"
#include "ccd_util.hpp"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "ccdi_sync_util.hpp"
#include "log.h"
#include "query.hpp"

namespace {

namespace vsd = vplex::vsDirectory;

// The directory service's role for the app's subscription type; none for a type the
// app may not ask for.
std::optional<vsd::SubscriptionRole> roleOf(const ccd::AddSyncSubscriptionInput& request) {
    // A missing type is refused like an unknown one; it does not fall back to the normal
    // subscription.
    if (!request.has_subscription_type()) return std::nullopt;
    switch (request.subscription_type()) {
    case ccd::SUBSCRIPTION_TYPE_NORMAL: return vsd::GENERAL;
    // Camera and producer subscriptions share one role at the service, so the role alone cannot
    // tell them apart afterwards.
    case ccd::SUBSCRIPTION_TYPE_CAMERA:
    case ccd::SUBSCRIPTION_TYPE_PRODUCER: return vsd::PRODUCER;
    case ccd::SUBSCRIPTION_TYPE_CONSUMER: return vsd::CONSUMER;
    case ccd::SUBSCRIPTION_TYPE_VISTEL_SERVER: return vsd::VISTEL_SERVER;
    case ccd::SUBSCRIPTION_TYPE_VISTEL_CLIENT: return vsd::VISTEL_CLIENT;
    }
    return std::nullopt;
}

}  // namespace

int CCDIListOwnedDatasets(const ccd::ListOwnedDatasetsInput& request, ccd::ListOwnedDatasetsOutput& response) {
    int rc = 0;
    CcdiRpcLog log("ListOwnedDatasets", request, &response, &rc);
    // The refresh and the choice between fresh and cached data are left to this call, which gets
    // the only_use_cache flag.
    rc = Cache_ListOwnedDatasets(request.user_id(), &response, request.only_use_cache());
    if (rc != 0) LOG_ERROR("listOwnedDatasets failed %d", rc);
    return rc;
}

// Works from cheap checks to the service call: role, sync user, dataset refresh, session, device
// id, and then a short look into the cache for the dataset. The service is called only when all of
// these have succeeded.
int CCDIAddSyncSubscription(const ccd::AddSyncSubscriptionInput& request) {
    int rc = 0;
    CcdiRpcLog log("AddSyncSubscription", request, nullptr, &rc);
    // Checked first, so that a request that can only be refused reaches no service.
    const std::optional<vsd::SubscriptionRole> role = roleOf(request);
    if (!role) {
        LOG_ERROR("Unknown subscription type");
        rc = CCD_ERROR_PARAMETER;
        return rc;
    }
    const uint64_t userId = request.user_id();
    uint32_t activationId = 0;
    rc = Cache_GetActivationIdForSyncUser(&activationId, true, userId);
    if (rc != 0) return rc;
    // The dataset is looked up in the cache further down, so the cached datasets are brought up to
    // date first; otherwise a recently created dataset could be reported as not found.
    rc = CacheMonitor_UpdateIfNeeded(activationId, CachedUserDataFlags::DSETS);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "CacheMonitor_UpdateIfNeeded", rc);
        return rc;
    }
    vsd::SessionInfo session;
    rc = Cache_GetSessionForVsdsCommon(&userId, 0, &session);
    if (rc != 0) {
        LOG_ERROR("Could not get session for user:%" PRIu64, userId);
        return rc;
    }
    // Holds the protobuf default when the request names no device, and is then replaced by the
    // local id.
    uint64_t deviceId = request.device_id();
    if (!request.has_device_id()) {
        rc = Util_GetLocalDeviceId(&deviceId);
        if (rc != 0) return rc;
    }
    vsd::AddDatasetSubscriptionInput in;
    {
        // The scope ends before the service call, so the lock is not held while the network is in
        // use. The user and dataset pointers are used only inside it, and just the dataset type is
        // carried out.
        CacheAutoLock lock;
        rc = lock.LockForRead();
        if (rc != 0) {
            LOG_ERROR("Failed to obtain lock");
            return rc;
        }
        const CachePlayer* user = cache_getUserByUserId(userId);
        if (user == nullptr) {
            LOG_ERROR("user %" PRIu64 " not signed-in", userId);
            rc = CCD_ERROR_NOT_SIGNED_IN;
            return rc;
        }
        const vsd::DatasetDetail* dataset = user->findDatasetDetail(request.dataset_id());
        if (dataset == nullptr) {
            LOG_ERROR("User %" PRIu64 " does not have dataset %" PRIx64 ".", userId, request.dataset_id());
            rc = CCD_ERROR_DATASET_NOT_FOUND;
            return rc;
        }
        if (dataset->has_datasettype()) in.set_datasettype(dataset->datasettype());
    }
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_deviceid(deviceId);
    in.set_datasetid(request.dataset_id());
    // The role was checked at the top, so there is a value to read here.
    in.set_role(*role);
    // Only the limits and paths the app gave are sent; the service can tell an absent limit from a
    // limit of zero.
    if (request.has_device_root()) in.set_deviceroot(request.device_root());
    if (request.has_filter()) in.set_filter(request.filter());
    if (request.has_max_size()) in.set_maxsize(request.max_size());
    if (request.has_max_files()) in.set_maxfiles(request.max_files());
    vsd::AddDatasetSubscriptionOutput out;
    rc = Query_AddDatasetSubscription(in, &out);
    if (rc != 0) return rc;
    LOG_DEBUG("CacheMonitor_MarkSubscriptionsDirty");
    // Reached only after the service accepted the subscription; the cached list is now out of
    // date.
    CacheMonitor_MarkDirty(userId, CachedUserDataFlags::SUBS);
    return rc;
}

// Removes the listed datasets' subscriptions of one device, this one when no device is named. The
// cached subscriptions are marked stale only after the service has done so.
int CCDIDeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput& request) {
    int rc = 0;
    CcdiRpcLog log("DeleteSyncSubscriptions", request, nullptr, &rc);
    const uint64_t userId = request.user_id();
    ccd::UserSession session;
    rc = Cache_GetSessionByUser(userId, &session);
    if (rc != 0) {
        LOG_ERROR("Could not get session for user:%" PRIu64, userId);
        return rc;
    }
    uint64_t deviceId = request.device_id();
    if (!request.has_device_id()) {
        rc = Util_GetLocalDeviceId(&deviceId);
        if (rc != 0) return rc;
    }
    // The query takes a vector, so the protobuf list is copied; its order and any repeated ids are
    // kept.
    const std::vector<uint64_t> datasetIds(request.dataset_ids().begin(), request.dataset_ids().end());
    vsd::DeleteSubscriptionsOutput out;
    rc = Query_DeleteSubscriptions(userId, deviceId, Query_SessionInfo(session), datasetIds, &out);
    if (rc != 0) {
        LOG_ERROR("Unsuccessful call to Query_DeleteSubscriptions user %" PRIu64, userId);
        return rc;
    }
    LOG_DEBUG("CacheMonitor_MarkSubscriptionsDirty");
    CacheMonitor_MarkDirty(userId, CachedUserDataFlags::SUBS);
    return rc;
}

// Fills two lists that need not match by index. Every cached subscription goes into subscriptions,
// but only one whose dataset is also cached goes into subs: with three subscriptions, one of them
// lacking its dataset, the sizes are 3 and 2.
int CCDIListSyncSubscriptions(const ccd::ListSyncSubscriptionsInput& request,
                              ccd::ListSyncSubscriptionsOutput& response) {
    int rc = 0;
    CcdiRpcLog log("ListSyncSubscriptions", request, &response, &rc);
    CacheAutoLock lock;
    const CachePlayer* user = nullptr;
    rc = ccdi_readSignedInUser(request.has_user_id(), request.user_id(), request.only_use_cache(),
                               CachedUserDataFlags::SUBS, lock, &user);
    if (rc != 0) return rc;
    response.clear_subscriptions();
    response.clear_subs();
    for (const ccd::CachedSubscription& cached : user->details().subscriptions()) {
        const vsd::Subscription& sub = cached.details();
        *response.add_subscriptions() = sub;
        const vsd::DatasetDetail* dataset = user->findDatasetDetail(sub.datasetid());
        if (dataset == nullptr) {
            LOG_WARN("Dataset was not found for subscription (datasetId=%" PRIx64 ")", sub.datasetid());
            continue;
        }
        ccd::SyncSubscriptionDetail* detail = response.add_subs();
        *detail->mutable_dataset_details() = *dataset;
        // The absolute root comes from the cached wrapper, and the raw root is the value held in
        // the subscription itself.
        detail->set_absolute_device_root(cached.abs_device_root());
        detail->set_raw_device_root(sub.deviceroot());
        if (sub.has_filter()) detail->set_filter(sub.filter());
        if (sub.has_maxsize()) detail->set_max_size(sub.maxsize());
        if (sub.has_maxfiles()) detail->set_max_files(sub.maxfiles());
        detail->set_upload_ok(sub.uploadok());
        detail->set_download_ok(sub.downloadok());
        detail->set_upload_delete_ok(sub.uploaddeleteok());
        detail->set_download_delete_ok(sub.downloaddeleteok());
        detail->set_dataset_root(sub.datasetroot());
        detail->set_dataset_location(sub.datasetlocation());
    }
    rc = 0;
    return rc;
}

int CCDIListUserStorage(const ccd::ListUserStorageInput& request, ccd::ListUserStorageOutput& response) {
    int rc = 0;
    CcdiRpcLog log("ListUserStorage", request, &response, &rc);
    CacheAutoLock lock;
    const CachePlayer* user = nullptr;
    // The user id is passed as present in every case, so an unset id is looked up as given and is
    // not replaced by a default user.
    rc = ccdi_readSignedInUser(true, request.user_id(), request.only_use_cache(),
                               CachedUserDataFlags::DEVICES_PSNS, lock, &user);
    if (rc != 0) return rc;
    *response.mutable_user_storage() = user->details().cached_user_storage();
    rc = 0;
    return rc;
}

// Refreshes just the parts that were asked for, checks that the user has a session, and then
// answers from the device-state cache.
int CCDIGetPersonalCloudState(const ccd::GetPersonalCloudStateInput& request,
                              ccd::GetPersonalCloudStateOutput& response) {
    int rc = 0;
    CcdiRpcLog log("GetPersonalCloudState", request, &response, &rc);
    const uint64_t userId = request.user_id();
    if (!request.only_use_cache()) {
        // The presence of the field is the request; its value is not read. The same holds for the
        // quota field below.
        if (request.has_list_storage_nodes()) {
            rc = CacheMonitor_UpdateIfNeeded(true, userId, CachedUserDataFlags::PSNS);
            if (rc != 0) {
                LOG_ERROR("%s failed: %d", "CacheMonitor_UpdateIfNeeded", rc);
                return rc;
            }
        }
        // The list of ids decides this: an empty list causes no device refresh and yields no
        // status entries.
        if (request.get_device_connection_status_size() > 0) {
            rc = CacheMonitor_UpdateIfNeeded(true, userId, CachedUserDataFlags::DEVICES);
            if (rc != 0) {
                LOG_ERROR("%s failed: %d", "CacheMonitor_UpdateIfNeeded", rc);
                return rc;
            }
        }
    }
    vsd::SessionInfo session;
    // Only the return code is used: a user without a session gets the error here, before any state
    // is put into the response.
    rc = Cache_GetSessionForVsdsCommon(&userId, 0, &session);
    if (rc != 0) {
        LOG_ERROR("Could not get session for user:%" PRIu64, userId);
        return rc;
    }
    // Asking for the quota fails the whole request, even when storage nodes or connection states
    // were asked for as well.
    if (request.has_get_infra_storage_quota()) {
        LOG_ERROR("Infrastructure storage quota is not available on this platform");
        rc = CCD_ERROR_NOT_SUPPORTED;
        return rc;
    }
    // The device-state cache keeps its own mutex; the cache lock is not needed here.
    if (request.has_list_storage_nodes()) DeviceStateCache_ListStorageNodes(response.mutable_storage_nodes());
    // Adds one entry per requested id in the order of the request, so the caller can match them by
    // position.
    for (uint64_t deviceId : request.get_device_connection_status()) {
        DeviceStateCache_GetDeviceConnectionStatus(deviceId, response.add_device_connection_status());
    }
    rc = 0;
    return rc;
}

// Prompts a check for remote changes and then waits for syncing to finish. The report has to come
// before the wait, so that the work it causes is covered.
int CCDIOwnershipSync(const ccd::NoParamRequest& request) {
    int rc = 0;
    CcdiRpcLog log("OwnershipSync", request, nullptr, &rc);
    // Kept apart from rc, because a failed refresh must not become the result of the operation.
    const int refresh = CacheMonitor_UpdateIfNeeded(false, 0, CachedUserDataFlags::ALL);
    if (refresh != 0) {
        LOG_INFO("%s failed: %d - will continue with cached state", "CacheMonitor_UpdateIfNeeded", refresh);
    }
    SyncFeatureMgr_ReportPossibleRemoteChangeAll();
    // Stays 0 when the lock cannot be taken or there is no sync user; the wait below is then made
    // with 0.
    uint64_t userId = 0;
    {
        CacheAutoLock lock;
        if (lock.LockForRead() == 0) {
            const CachePlayer* user = cache_getSyncUser(false, 0);
            if (user != nullptr) userId = user->user_id();
        }
    }
    // Waits after the lock's scope has ended, since a long wait under the read lock would hold up
    // writers of the cache.
    rc = SyncFeatureMgr_BlockUntilSyncDone(userId);
    if (rc != 0) LOG_ERROR("SyncFeatureMgr_BlockUntilSyncDone failed:%d", rc);
    return rc;
}

// Lets the foreground app ask for one round of syncing. The checks run under the read lock and
// copy out the user id and the app type; the prompts to the sync modules follow without it.
int CCDISyncOnce(const ccd::SyncOnceInput& request, ccd::SyncOnceOutput& response) {
    int rc = 0;
    CcdiRpcLog log("SyncOnce", request, &response, &rc);
    uint64_t userId = 0;
    ccd::CcdApp_t appType = ccd::CCD_APP_DEFAULT;
    {
        CacheAutoLock lock;
        rc = lock.LockForRead();
        if (rc != 0) {
            LOG_ERROR("Failed to lock, rv = %d", rc);
            return rc;
        }
        const CachePlayer* user = cache_getSyncUser(request.has_user_id(), request.user_id());
        if (user == nullptr) {
            rc = CCD_ERROR_NOT_SIGNED_IN;
            LOG_ERROR("Failed to get user by id, user_id = %" PRIu64 " ,rv = %d", request.user_id(), rc);
            return rc;
        }
        userId = user->user_id();
        std::string foregroundApp;
        rc = Cache_GetForegroundApp(&foregroundApp, &appType);
        if (rc != 0) {
            LOG_ERROR("Cache_GetForegroundApp:%d", rc);
            return rc;
        }
        // An app in the background is refused before any module has been prompted.
        if (request.app_id() != foregroundApp) {
            LOG_ERROR("SyncOnce failed: %s appId not fg app %s", request.app_id().c_str(), foregroundApp.c_str());
            rc = CCD_ERROR_NOT_FOREGROUND_APP;
            return rc;
        }
        LOG_INFO("SyncOnce of %s with type %d", request.app_id().c_str(), static_cast<int>(appType));
    }
    // Both directions are prompted: local changes of this user and possible changes on the server.
    SyncFeatureMgr_ReportLocalChangeByUser(userId);
    SyncFeatureMgr_ReportPossibleRemoteChange(userId);
    std::vector<std::pair<ccd::SyncFeature_t, bool>> features;
    cache_getSyncOnceFeatures(appType, &features);
    // The sync-down module is woken only if this app type syncs one of the two photo download
    // features; other features are covered by the two reports above.
    const bool downloads = std::any_of(features.begin(), features.end(), [](const auto& f) {
        return f.first == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES ||
               f.first == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES;
    });
    if (downloads) {
        LOG_INFO("VcsSyncDown synced from SyncOnce");
        Cache_NotifySyncDownModule(userId, 0, true);
    }
    // Prompts the upload module as if the connection had come up. A failure is only logged, and
    // the operation still returns 0.
    const int up = SyncUp_NotifyConnectionChange(true);
    if (up != 0) LOG_WARN("SyncUp_NotifyConnectionChange:%d", up);
    rc = 0;
    return rc;
}
