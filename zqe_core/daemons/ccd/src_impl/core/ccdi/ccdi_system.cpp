// CCDI operations of the daemon as a whole: event queues, system state and its changes,
// the app's foreground state, and the addresses and credentials of the local and the
// infrastructure HTTP services.
#include <cinttypes>
#include <cstdlib>

#include "EventManagerPb.hpp"
#include "HttpService.hpp"
#include "StatMgr.hpp"
#include "ans_connection.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_util.hpp"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "device_credential_store.hpp"
#include "file_utils.h"
#include "log.h"
#include "query.hpp"
#include "ts_client.h"
#include "ts_ext_client.h"
#include "vexa.hpp"
#include "virtual_device.hpp"
#include "vplex_shared_credential.h"
#include "vplex_shared_object.h"

namespace {

// The event name of the app's time in foreground.
constexpr const char* kForegroundEvent = "app-foreground";

// Standard base64 without line breaks.
int base64(const std::string& bytes, std::string* out) {
    // The encoder allocates the text, which is copied into the caller's string and then freed
    // here. On failure the function returns early and leaves the output string as it was.
    char* text = nullptr;
    size_t len = 0;
    const int rc = Util_EncodeBase64(bytes.data(), bytes.size(), &text, &len, false, false);
    if (rc != 0) return rc;
    out->assign(text, len);
    free(text);
    return 0;
}

// The session handle as unsigned decimal text and the ticket in base64.
int fillSessionFields(const ccd::UserSession& session, const std::string& ticket, std::string* handle,
                      std::string* serviceTicket) {
    *handle = std::to_string(session.session_handle());
    // The handle is already written when the encoding fails, so callers must go by the returned
    // code and not by a filled handle.
    const int rc = base64(ticket, serviceTicket);
    if (rc != 0) LOG_ERROR("error %d when generating service ticket", rc);
    return rc;
}

// A failed logout is logged but does not stop the removal: the credential files are deleted and
// the store is reset either way, and the result is 0. The logout comes first, while the device
// credentials still exist.
int clearLocalDeviceCredentials() {
    LOG_INFO("Logging out and clearing local device credentials.");
    const int rc = Cache_Logout(0, 0, false, ccd::LOGOUT_REASON_SHARED_CREDENTIALS_REMOVED);
    if (rc != 0) LOG_ERROR("Cache_Logout failed: %d", rc);
    VirtualDevice_DeleteCredentialFiles();
    DeviceCredentialStore::Instance().Reset();
    LOG_ERROR("Need to reset the deviceId, but that cannot be done currently");
    return 0;
}

// Follows the family's shared device and user credentials after the app came to the
// foreground.
void syncWithSharedCredentials() {
    // Works in two stages. The device credentials are brought in line with the shared ones first,
    // and a failure there ends the function before any user is touched. Then the shared user
    // credentials decide between a login and a logout. Nothing is returned; problems only reach
    // the log.
    vplex::sharedCredential::DeviceCredential sharedDevice;
    // A record that can be read but carries no device id counts as absent.
    const bool sharedPresent = GetDeviceCredential(&sharedDevice) == 0 && sharedDevice.has_device_id();
    const bool localPresent = VirtualDevice_HasCredentials();
    if (!sharedPresent) {
        LOG_INFO("No shared device credentials");
        // After the local credentials are cleared, control still goes on to the user stage below.
        if (localPresent) {
            LOG_INFO("Unexpected: shared device credentials were removed!");
            const int rc = clearLocalDeviceCredentials();
            if (rc != 0) {
                LOG_ERROR("clearLocalDeviceCredentials failed: %d", rc);
                return;
            }
        }
    } else {
        LOG_INFO("Shared device credentials are present");
        int rc = 0;
        // Three cases: no local credentials loads the shared ones; a different non-zero local id
        // clears the local ones before loading; anything else leaves rc at 0 and changes nothing.
        // With shared id 9, a local id of 7 is replaced, while a local id of 9 or 0 is kept.
        if (!localPresent) {
            LOG_INFO("Shared device credentials were added by another CCD instance");
            rc = VirtualDevice_LoadSharedCredentials(sharedDevice);
        } else if (VirtualDevice_GetDeviceId() != 0 && VirtualDevice_GetDeviceId() != sharedDevice.device_id()) {
            LOG_INFO("Unexpected: shared device credentials were changed!");
            rc = clearLocalDeviceCredentials();
            if (rc != 0) {
                LOG_ERROR("clearLocalDeviceCredentials failed: %d", rc);
                return;
            }
            rc = VirtualDevice_LoadSharedCredentials(sharedDevice);
        }
        if (rc != 0) {
            LOG_ERROR("%s failed: %d", "VirtualDevice_LoadSharedCredentials", rc);
            return;
        }
    }
    LOG_INFO("Trying to retrieve shared user credentials");
    vplex::sharedCredential::UserCredential user;
    // All three conditions must hold. A user record that lacks the name or the login output is
    // treated like a missing one and leads to the logout at the end.
    const bool userComplete = GetUserCredential(&user) == 0 && user.has_user_name() && user.has_ias_output();
    if (userComplete) {
        LOG_INFO("Trying to retrieve is_device_linked flag");
        std::string linked;
        bool linkedPresent = false;
        {
            // The value is copied into a string inside this scope, so that the pointer from the
            // shared object is not used after the scope has ended.
            SharedObjectResultScope scope;
            const char* value = nullptr;
            VPLSharedObject_GetString(VPLSharedObject_CredentialsNamespace(), CACHE_SHARED_IS_DEVICE_LINKED, &value);
            if (value != nullptr) {
                linkedPresent = true;
                linked = value;
            }
        }
        // A missing flag counts as linked; only a value that is present and differs from "1" leads
        // to a logout. So no flag and "1" both log in, while "0" logs out.
        if (!linkedPresent || linked == "1") {
            LOG_INFO("Shared user found. Proceed to login");
            const int rc = Cache_LoginWithSession(user);
            if (rc != 0) LOG_ERROR("Cache_LoginWithSession failed: %d", rc);
            return;
        }
        LOG_INFO("Device was not linked. Proceed to logout");
    } else {
        LOG_INFO("Shared user not found. Proceed to logout");
    }
    // Reached both for an incomplete shared user and for a device that is not linked; the login
    // branch has returned before.
    const int rc = Cache_Logout(0, 0, false, ccd::LOGOUT_REASON_SHARED_CREDENTIALS_REMOVED);
    if (rc != 0) LOG_ERROR("Cache_Logout failed: %d", rc);
}

}  // namespace

int CCDIEventsCreateQueue(const ccd::EventsCreateQueueInput& request, ccd::EventsCreateQueueOutput& response) {
    int rc = 0;
    // The log object keeps the addresses of the response and of rc and reads them when it is
    // destroyed. Each exit therefore stores its code in rc before returning, here and in the other
    // operations.
    CcdiRpcLog log("EventsCreateQueue", request, &response, &rc);
    uint64_t handle = 0;
    rc = EventManagerPb_CreateQueue(&handle);
    // The handle is set only on success, so a failed call leaves the field absent.
    if (rc == 0) response.set_queue_handle(handle);
    return rc;
}

int CCDIEventsDestroyQueue(const ccd::EventsDestroyQueueInput& request) {
    int rc = 0;
    CcdiRpcLog log("EventsDestroyQueue", request, nullptr, &rc);
    rc = EventManagerPb_DestroyQueue(request.queue_handle());
    return rc;
}

int CCDIEventsDequeue(const ccd::EventsDequeueInput& request, ccd::EventsDequeueOutput& response) {
    int rc = 0;
    CcdiRpcLog log("EventsDequeue", request, &response, &rc);
    // -1 is the lowest timeout accepted; -2 is refused before the queue is touched.
    if (request.timeout() < -1) {
        LOG_ERROR("Invalid timeout: %d", request.timeout());
        rc = CCD_ERROR_PARAMETER;
        return rc;
    }
    rc = EventManagerPb_GetEvents(request.queue_handle(), static_cast<int>(request.max_count()), request.timeout(),
                                  response.mutable_events());
    return rc;
}

// Fills only the parts the request asks for, all under one read lock, so the cached values belong
// to the same state. A failure to get the device id, the disk space or the VEXA state ends the
// call with the later parts unset; the network and power getters only log theirs.
int CCDIGetSystemState(const ccd::GetSystemStateInput& request, ccd::GetSystemStateOutput& response) {
    int rc = 0;
    CacheAutoLock lock;
    // Declared after the lock: the response is logged before the lock is released.
    CcdiRpcLog log("GetSystemState", request, &response, &rc);
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const int maxPlayers = Cache_GetMaxPlayers();
    if (request.get_players()) {
        ccd::CurrentPlayers* players = response.mutable_players();
        // Every player index gets an entry, with user id 0 for an empty one, so the position in
        // the list equals the index. With three slots and a user only in slot 1, this list has
        // three entries while the users list below has one.
        for (int i = 0; i < maxPlayers; ++i) {
            ccd::CurrentPlayer* out = players->add_players();
            const CachePlayer* p = cache_getUserByPlayerIndex(i);
            if (p == nullptr) {
                out->set_user_id(0);
                continue;
            }
            out->set_user_id(p->user_id());
            out->set_username(p->username());
            out->set_connected_to_infra(!p->details().is_fake_user());
            out->set_account_id(p->summary().account_id());
        }
    }
    if (request.get_users()) {
        for (int i = 0; i < maxPlayers; ++i) {
            if (const CachePlayer* p = cache_getUserByPlayerIndex(i)) {
                ccd::CurrentUser* u = response.add_users();
                u->set_user_id(p->user_id());
                u->set_username(p->username());
            }
        }
    }
    if (request.get_logged_out_users()) Cache_GetLoggedOutUsers(response.mutable_logged_out_users());
    if (request.get_device_id()) {
        uint64_t id = 0;
        rc = Util_GetLocalDeviceId(&id);
        if (rc != 0) return rc;
        response.set_device_id(id);
    }
    if (request.get_disk_info()) {
        rc = Query_GetFreeDiskSpace(CCDStorage_GetRoot(), response.mutable_disk_info());
        // Only a negative result is a failure here. A positive one may remain in rc, which is why
        // rc is set to 0 before the final return.
        if (rc < 0) {
            LOG_ERROR("Query_GetFreeDiskSpace returned %d", rc);
            return rc;
        }
    }
    if (request.get_device_locale()) response.set_device_locale("en_US");
    const CachePlayer* player0 = cache_getUserByPlayerIndex(0);
    // Network info needs a user in slot 0; without one the whole part is left out and the call
    // still succeeds.
    if (request.get_network_info() && player0 != nullptr) {
        ccd::NetworkInfo* net = response.mutable_network_info();
        net->set_proxy_agent_port(player0->streamService().GetPort());
        uint16_t port = 0;
        TS_GetListenPort(&port);
        net->set_tunnel_service_port(port);
        // Cleared so that the first service's port cannot be reported for the second one if
        // TSExtGetPort fails without writing.
        port = 0;
        const int extRc = TSExtGetPort(&port);
        if (extRc != 0) LOG_ERROR("TSExtGetPort:%d", extRc);
        net->set_ext_tunnel_service_port(port);
    }
    if (request.get_vexa_status()) Vexa_GetOverallStatus(response.mutable_vexa_status());
    if (request.get_enable_vexa()) {
        uint64_t id = 0;
        rc = Util_GetLocalDeviceId(&id);
        if (rc != 0) return rc;
        bool enabled = false;
        rc = NetMan_IsUserEnabledVEXA(id, &enabled);
        if (rc != 0) return rc;
        response.set_enable_vexa(enabled);
    }
    if (request.get_vexa_already_in_use()) {
        bool inUse = false;
        rc = NetMan_IsVEXAAlreadyInUse(&inUse);
        if (rc != 0) return rc;
        response.set_vexa_already_in_use(inUse);
    }
    if (request.get_background_mode_interval_sec()) {
        response.set_background_mode_interval_sec(cache_getBackgroundModeIntervalSecs());
    }
    if (request.get_only_mobile_network_available()) {
        // Starts as false, which is what gets reported if the getter fails without writing; the
        // failure does not end the call.
        bool value = false;
        const int getRc = Cache_GetOnlyMobileNetworkAvailable(&value);
        if (getRc != 0) LOG_ERROR("Cache_GetOnlyMobileNetworkAvailable:%d", getRc);
        response.set_only_mobile_network_available(value);
    }
    if (request.get_stream_power_mode()) {
        bool value = false;
        const int getRc = Cache_GetStreamPowerMode(&value);
        if (getRc != 0) LOG_ERROR("Cache_GetStreamPowerMode:%d", getRc);
        response.set_stream_power_mode(value);
    }
    if (request.get_power_mode()) response.mutable_power_mode_status()->set_power_mode(cache_getPowerMode());
    if (request.get_pd_instance_id() && player0 != nullptr) {
        response.set_pd_instance_id_num(player0->details().session().instance_id());
    }
    rc = 0;
    return rc;
}

// Runs the requested changes one after another; a failing step does not stop the next ones. The
// steps that can fail put their code into an error field of their own in the response, since the
// return value alone cannot tell which of several steps failed.
int CCDIUpdateSystemState(const ccd::UpdateSystemStateInput& request, ccd::UpdateSystemStateOutput& response) {
    int rc = 0;
    CcdiRpcLog log("UpdateSystemState", request, &response, &rc);
    int requested = 0;
    int failed = 0;
    int lastCode = 0;
    bool recomputePower = false;
    // Called once for each step carried out; it keeps the tally from which the return value is
    // formed at the end.
    auto note = [&](int code) {
        ++requested;
        lastCode = code;
        if (code != 0) ++failed;
    };
    if (request.do_shutdown()) {
        LOG_INFO("UpdateSystemState requested shutdown");
        // The remaining steps of the same request are still processed after this call.
        CCDShutdown();
        note(0);
    }
    if (request.report_network_connected()) {
        LOG_INFO("A network became connected.");
        ANSConn_ReportNetworkConnected();
        note(0);
    }
    if (request.report_different_network()) {
        LOG_INFO("Cache_OnDifferentNetwork");
        Cache_OnDifferentNetwork();
        LOG_INFO("Cache_OnDifferentNetwork done");
        note(0);
    }
    if (request.has_background_mode_interval_sec()) {
        const int code = Cache_SetBackgroundModeInterval(request.background_mode_interval_sec());
        if (code != 0) {
            response.set_background_mode_interval_err(code);
        } else {
            LOG_WARN(
                "ERROR! background_mode_interval_sec is for testing only.Please DO NOT call this function in "
                "production code.  Seeccdi_rpc.proto for documentation.");
            // Only marks that the power mode depends on a changed value. The recomputation happens
            // once after all steps, however many of them changed something.
            recomputePower = true;
        }
        note(code);
    }
    if (request.perform_background_tasks()) {
        const int code = Cache_PerformBackgroundTasks();
        if (code != 0) response.set_perform_background_tasks_err(code);
        note(code);
    }
    if (request.log_caches()) {
        Cache_LogAllCaches();
        note(0);
    }
    if (request.has_only_mobile_network_available()) {
        const int code = Cache_SetOnlyMobileNetworkAvailable(request.only_mobile_network_available());
        if (code != 0) {
            response.set_only_mobile_network_available_err(code);
        } else {
            recomputePower = true;
        }
        note(code);
    }
    if (request.has_stream_power_mode()) {
        const int code = Cache_SetStreamPowerMode(request.stream_power_mode());
        if (code != 0) {
            response.set_stream_power_mode_err(code);
        } else {
            recomputePower = true;
        }
        note(code);
    }
    if (request.has_enable_vexa()) {
        uint64_t id = 0;
        int code = Util_GetLocalDeviceId(&id);
        // Enabling needs the device id, so a failed look-up skips it. Both failures end up in the
        // same error field.
        if (code == 0) {
            code = Vexa_SetEnabled(id, request.enable_vexa());
            if (code != 0) LOG_ERROR("Cannot enable VEXA: %d", code);
        }
        if (code != 0) response.set_enable_vexa_err(code);
        note(code);
    }
    // This path returns the result of the power mode update instead of the tally. A step that
    // failed in the same request then shows only in its response field.
    if (recomputePower) {
        uint32_t activationId = 0;
        if (Cache_GetActivationIdForSyncUser(&activationId, false, 0) != 0) {
            LOG_INFO("Could not get activationId.  Acceptable, continuing.");
            // Activation id 0 stands for no user, so the power mode is also updated when nobody is
            // signed in.
            activationId = 0;
        }
        rc = Cache_UpdatePowerMode(activationId);
        if (rc != 0) LOG_ERROR("Unable to updatePowerMode:%d, activationId:%d", rc, activationId);
        return rc;
    }
    // With more than one step and some failures the result is the number of failed steps,
    // otherwise the code of the last one. Three steps with one failure give 1, a single failing
    // step gives its own code, and a request without steps gives 0.
    rc = requested > 1 && failed > 0 ? failed : lastCode;
    return rc;
}

int CCDIUpdateAppState(const ccd::UpdateAppStateInput& request, ccd::UpdateAppStateOutput& response) {
    int rc = 0;
    CcdiRpcLog log("UpdateAppState", request, &response, &rc);
    // Foreground mode is the only state handled, so a request without it succeeds and does
    // nothing.
    if (!request.has_foreground_mode()) return rc;
    if (request.app_id().empty()) {
        LOG_ERROR("App Id cannot be empty when setting foreground mode");
        response.set_foreground_mode_err(CCD_ERROR_PARAMETER);
        rc = CCD_ERROR_PARAMETER;
        return rc;
    }
    const bool foreground = request.foreground_mode();
    rc = Cache_SetForegroundMode(foreground, request.app_id(), request.app_type());
    if (rc != 0) {
        response.set_foreground_mode_err(rc);
    } else if (foreground) {
        syncWithSharedCredentials();
    }
    // The begin or end of the event is recorded whether or not setting the mode succeeded.
    if (foreground) {
        StatMgr_AddEventBegin(request.app_id(), kForegroundEvent);
    } else {
        StatMgr_AddEventEnd(request.app_id(), kForegroundEvent);
    }
    return rc;
}

int CCDIGetLocalHttpInfo(const ccd::GetLocalHttpInfoInput& request, ccd::GetLocalHttpInfoOutput& response) {
    int rc = 0;
    // Declared before the log object, so the lock outlives it. The lock also has to last as long
    // as the user pointer and the session reference, which point into the cache.
    CacheAutoLock lock;
    CcdiRpcLog log("GetLocalHttpInfo", request, &response, &rc);
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* user = cache_getUserByUserId(request.user_id());
    if (user == nullptr) {
        LOG_ERROR("userId %" PRIu64 " not signed in", request.user_id());
        rc = CCD_ERROR_NOT_SIGNED_IN;
        return rc;
    }
    const ccd::UserSession& session = user->details().session();
    // The handle and the ticket come from the same session, read under one hold of the lock, so
    // they belong together.
    rc = fillSessionFields(session, session.vs_ticket(), response.mutable_session_handle(),
                           response.mutable_service_ticket());
    if (rc != 0) return rc;
    rc = Query_GetLocalUrlPrefix(response.mutable_url_prefix(), request.service(), *user);
    if (rc != 0) LOG_ERROR("%s failed: %d", "Query_GetUrlPrefix", rc);
    return rc;
}

// With a user id the response carries that user's session fields and the URL prefix; without one
// it carries the prefix alone. An id that is given but not signed in is an error and does not fall
// back to the answer without a user.
int CCDIGetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& request, ccd::GetInfraHttpInfoOutput& response) {
    int rc = 0;
    CacheAutoLock lock;
    CcdiRpcLog log("GetInfraHttpInfo", request, &response, &rc);
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* user = nullptr;
    if (request.has_user_id()) {
        user = cache_getUserByUserId(request.user_id());
        if (user == nullptr) {
            LOG_ERROR("userId %" PRIu64 " not signed in", request.user_id());
            rc = CCD_ERROR_NOT_SIGNED_IN;
            return rc;
        }
        const ccd::UserSession& session = user->details().session();
        // The VCS service gets the vs ticket and every other service the ops ticket. Both operands
        // are references into the session, so the ticket is valid only under the lock.
        const std::string& ticket =
            request.service() == ccd::INFRA_HTTP_SERVICE_VCS ? session.vs_ticket() : session.ops_ticket();
        rc = fillSessionFields(session, ticket, response.mutable_session_handle(), response.mutable_service_ticket());
        if (rc != 0) return rc;
    }
    // The user is null here when the request named none.
    rc = Query_GetUrlPrefix(response.mutable_url_prefix(), request.service(), request.secure(), user);
    if (rc != 0) LOG_ERROR("%s failed: %d", "Query_GetUrlPrefix", rc);
    return rc;
}
