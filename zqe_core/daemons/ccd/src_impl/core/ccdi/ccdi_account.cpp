// CCDI operations of sign-in, sign-out and devices.
#include <cinttypes>

#include "DeviceStateCache.hpp"
#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_error.h"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "ccdi_sync_util.hpp"
#include "device_credential_store.hpp"
#include "log.h"
#include "query.hpp"
#include "vplex_shared_object.h"

namespace {

// Device class that CCDILinkDevice sends when the request leaves the field out.
constexpr const char* kDefaultDeviceClass = "DefaultIOS";
// Reported for another device whose cached record holds no protocol version, so that each listed
// device still has the field set.
constexpr const char* kUnknownProtocolVersion = "0";

// Writes one string into the credentials namespace of the shared store, where CCDILinkDevice and
// CCDIUnlinkDevice keep the link marks.
void setShared(const char* name, const char* value) {
    VPLSharedObject_AddString(VPLSharedObject_CredentialsNamespace(), name, value);
}

// Fills the caller's own session object and logs a failure of any kind. CCDIUnlinkDevice does not
// use it, because it must look at the code before it knows whether there is an error to log.
int copySession(uint64_t userId, ccd::UserSession* session) {
    const int rc = Cache_GetSessionByUser(userId, session);
    if (rc != 0) LOG_ERROR("Could not get session for user:%" PRIu64, userId);
    return rc;
}

}  // namespace

int CCDILogin(const ccd::LoginInput& request, ccd::LoginOutput& response) {
    int rc = 0;
    // The log keeps the address of rc and reads it when the scope ends, so a result has to be put
    // into rc before the return; a bare return of a constant would log the wrong code.
    CcdiRpcLog log("Login", request, &response, &rc);
    rc = Cache_Login(request, &response);
    return rc;
}

int CCDILogout(const ccd::LogoutInput& request) {
    int rc = 0;
    CcdiRpcLog log("Logout", request, nullptr, &rc);
    int playerIndex = 0;
    // A player index wins over a user id. With only user id 77 the call below gets (-1, 77), with
    // neither field it gets (0, 0), and with index 1 and user 77 it gets (1, 77).
    if (request.has_player_index()) {
        playerIndex = request.player_index();
    } else if (request.has_local_user_id()) {
        playerIndex = -1;
    }
    const uint64_t userId = request.has_local_user_id() ? request.local_user_id() : 0;
    rc = Cache_Logout(playerIndex, userId, request.warn_if_no_user(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
    return rc;
}

// Links this device with the user's session. The cached data and the shared marks change only
// after the service has accepted the link, so a failed call leaves both as they were.
int CCDILinkDevice(const ccd::LinkDeviceInput& request) {
    int rc = 0;
    CcdiRpcLog log("LinkDevice", request, nullptr, &rc);
    ccd::UserSession session;
    rc = copySession(request.user_id(), &session);
    if (rc != 0) return rc;
    vplex::vsDirectory::LinkDeviceOutput out;
    rc = Query_LinkDevice(request.user_id(), Query_SessionInfo(session), request.device_name(),
                          request.has_device_class() ? request.device_class() : kDefaultDeviceClass,
                          request.os_version(), request.is_norvel_device(), request.device_has_camera(), &out);
    if (rc != 0) {
        LOG_ERROR("Query_LinkDevice(user=%" PRIu64 ") failed: %d", request.user_id(), rc);
        return rc;
    }
    LOG_DEBUG("CacheMonitor_MarkLinkedDevicesDirty");
    // The new link touches the device list and the subscriptions, so both cached parts are marked
    // stale.
    CacheMonitor_MarkDirty(request.user_id(), CachedUserDataFlags::DEVICES);
    LOG_DEBUG("CacheMonitor_MarkSubscriptionsDirty");
    CacheMonitor_MarkDirty(request.user_id(), CachedUserDataFlags::SUBS);
    // These two steps reverse the marks that CCDIUnlinkDevice leaves behind: "0" becomes "1", and
    // the unlinking mark is deleted.
    setShared(CACHE_SHARED_IS_DEVICE_LINKED, "1");
    VPLSharedObject_DeleteObject(VPLSharedObject_CredentialsNamespace(), CACHE_SHARED_IS_DEVICE_UNLINKING);
    return rc;
}

// Takes one of two paths: another device is only unlinked at the service and the user stays signed
// in, while unlinking this device also signs the user out.
int CCDIUnlinkDevice(const ccd::UnlinkDeviceInput& request) {
    int rc = 0;
    CcdiRpcLog log("UnlinkDevice", request, nullptr, &rc);
    ccd::UserSession session;
    rc = Cache_GetSessionByUser(request.user_id(), &session);
    // A kept user whose reactivation is still pending is signed in on disk: this device
    // unlinks with the session their record names, as their sign-out ends it.
    if (rc == CCD_ERROR_NOT_SIGNED_IN && !request.has_device_id() &&
        Cache_GetSessionOfPendingUser(request.user_id(), &session) == 0)
        rc = 0;
    if (rc != 0) {
        LOG_ERROR("Could not get session for user:%" PRIu64, request.user_id());
        return rc;
    }
    // Read even when the request names a device, because a request may name this very device and
    // must then take the sign-out path.
    uint64_t localId = 0;
    rc = DeviceCredentialStore::Instance().GetDeviceId(&localId);
    if (rc != 0) {
        LOG_ERROR("Failed to get the local device id: %d", rc);
        return rc;
    }
    // With local id 5, a request without an id or with id 5 is a self-unlink, and a request with
    // id 9 unlinks the other device.
    const uint64_t target = request.has_device_id() ? request.device_id() : localId;
    vplex::vsDirectory::UnlinkDeviceOutput out;
    if (target != localId) {
        rc = Query_UnlinkDevice(request.user_id(), Query_SessionInfo(session), target, &out);
        if (rc != 0) {
            LOG_ERROR("Query_UnlinkDevice(user=%" PRIu64 ") failed: %d", request.user_id(), rc);
            return rc;
        }
        LOG_DEBUG("CacheMonitor_MarkLinkedDevicesDirty");
        CacheMonitor_MarkDirty(request.user_id(), CachedUserDataFlags::DEVICES);
        return rc;
    }
    LOG_INFO("Self-unlinking detected; logging out user");
    // Written before the sign-out, so the family's other apps see the unlink even when
    // the service call then fails.
    setShared(CACHE_SHARED_IS_DEVICE_UNLINKING, "2");
    setShared(CACHE_SHARED_IS_DEVICE_LINKED, "0");
    // The session and the local id were fetched beforehand and are handed over with the sign-out.
    // If this fails, the two marks above stay written.
    rc = Cache_Logout_Unlink(request.user_id(), true, ccd::LOGOUT_REASON_CCDI_LOGOUT, session, localId, &out);
    if (rc != 0) LOG_ERROR("Cache_Logout_Unlink(user=%" PRIu64 ") failed: %d", request.user_id(), rc);
    return rc;
}

// Fills two lists from the cached record: linked_devices gets the whole cached list, while devices
// gets one converted entry per device and obeys storage_nodes_only.
int CCDIListLinkedDevices(const ccd::ListLinkedDevicesInput& request, ccd::ListLinkedDevicesOutput& response) {
    int rc = 0;
    CcdiRpcLog log("ListLinkedDevices", request, &response, &rc);
    // Stays in scope to the end because the loop reads through the user pointer. It is declared
    // after the log, so it is destroyed before the response is logged.
    CacheAutoLock lock;
    const CachePlayer* user = nullptr;
    rc = ccdi_readSignedInUser(request.has_user_id(), request.user_id(), request.only_use_cache(),
                               CachedUserDataFlags::DEVICES_PSNS, lock, &user);
    if (rc != 0) return rc;
    *response.mutable_linked_devices() = user->details().cached_devices();
    for (const auto& d : user->details().cached_devices()) {
        const bool isStorageNode = user->findStorageNode(d.deviceid()) != nullptr;
        if (request.storage_nodes_only() && !isStorageNode) continue;
        uint64_t localId = 0;
        const int idRc = DeviceCredentialStore::Instance().GetDeviceId(&localId);
        // Not fatal: without a local id no entry counts as local, and this device is listed with
        // the protocol version from its cached record.
        if (idRc != 0) LOG_ERROR("Failed to get the local device id: %d", idRc);
        const bool isLocal = idRc == 0 && localId == d.deviceid();
        ccd::LinkedDeviceInfo* info = response.add_devices();
        info->set_device_id(d.deviceid());
        info->set_device_name(d.devicename());
        info->set_is_storage_node(isStorageNode);
        DeviceStateCache_GetDeviceConnectionStatus(d.deviceid(), info->mutable_connection_status());
        info->set_device_class(d.deviceclass());
        info->set_is_norvel(d.isnorvel());
        info->set_has_camera(d.hascamera());
        info->set_os_version(d.osversion());
        // Optional fields are copied only when present, so the caller can tell "not reported" from
        // "not capable".
        if (d.has_featuremediaservercapable()) info->set_feature_media_server_capable(d.featuremediaservercapable());
        if (d.has_featurevirtdrivecapable()) info->set_feature_virt_drive_capable(d.featurevirtdrivecapable());
        if (d.has_featureremotefileaccesscapable()) {
            info->set_feature_remote_file_access_capable(d.featureremotefileaccesscapable());
        }
        if (d.has_featurefsdatasettypecapable()) info->set_feature_fsdatasettype_capable(d.featurefsdatasettypecapable());
        // For this device the version of the running program is used, as the cached record may
        // hold another one.
        if (isLocal) {
            info->set_protocol_version(QUERY_PROTOCOL_VERSION);
        } else {
            info->set_protocol_version(d.has_protocolversion() ? d.protocolversion() : kUnknownProtocolVersion);
        }
        if (d.has_buildinfo()) info->set_build_info(d.buildinfo());
        if (d.has_modelnumber()) info->set_model_number(d.modelnumber());
    }
    rc = 0;
    return rc;
}

// Refuses in a fixed order: no lock, user not signed in, this device not online. Only then is the
// wake request sent, still inside the scope of the read lock.
int CCDIRemoteWakeup(const ccd::RemoteWakeupInput& request) {
    int rc = 0;
    CacheAutoLock lock;
    CcdiRpcLog log("RemoteWakeup", request, nullptr, &rc);
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    // Only the presence of the user matters here; the pointer is not kept.
    if (cache_getUserByUserId(request.user_id()) == nullptr) {
        LOG_ERROR("userId %" PRIu64 " not signed in", request.user_id());
        rc = CCD_ERROR_NOT_SIGNED_IN;
        return rc;
    }
    if (DeviceStateCache_GetLocalDeviceState() != ccd::DEVICE_CONNECTION_ONLINE) {
        rc = CCD_ERROR_NOT_CONNECTED;
        return rc;
    }
    rc = ANSConn_WakeDevice(request.device_to_wake());
    return rc;
}
