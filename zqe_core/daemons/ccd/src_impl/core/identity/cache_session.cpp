#include "cache_session.hpp"

#include <atomic>
#include <cinttypes>

#include "EventManagerPb.hpp"
#include "Photrail.hpp"
#include "cache.hpp"
#include "cache_reactivation.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_util.hpp"
#include "device_credential_store.hpp"
#include "log.h"
#include "protobuf_log.h"
#include "query.hpp"
#include "vexa.hpp"
#include "virtual_device.hpp"
#include "vplex_ias_service_types.pb.h"
#include "vplex_shared_credential.h"
#include "vplex_shared_object.h"

namespace {

const char* credentialsNs() { return VPLSharedObject_CredentialsNamespace(); }

std::atomic<void (*)()> s_betweenLoginWritesHook{nullptr};

bool sharedObjectExists(const char* name) {
    SharedObjectResultScope scope;
    const char* value = nullptr;
    VPLSharedObject_GetString(credentialsNs(), name, &value);
    return value != nullptr;
}

// The new session of an identity-service login: handle, secret and derived tickets.
int privSetupSession(ccd::UserSession* session, const vplex::ias::LoginResponseType& answer) {
    session->Clear();
    session->set_session_handle(answer.sessionhandle());
    session->set_session_secret(answer.sessionsecret());
    return Query_DeriveServiceTickets(session);
}

// The notification-service key, login blob and instance id of the session.
int fetchAnsCredentials(ccd::UserSession* session) {
    uint32_t instanceId = 0;
    const int rc = Query_GetAnsLoginBlob(session->session_handle(), session->ias_ticket(),
                                         session->mutable_ans_session_key(), session->mutable_ans_login_blob(),
                                         &instanceId);
    if (rc == 0) session->set_instance_id(instanceId);
    return rc;
}

// The device id of the loaded credentials, with the storage-access core started for it.
int startVsCoreForDevice() {
    uint64_t deviceId = 0;
    int rc = DeviceCredentialStore::Instance().GetDeviceId(&deviceId);
    if (rc != 0) {
        LOG_ERROR("Failed to get the device id: %d", rc);
        return rc;
    }
    rc = Util_InitVsCore(deviceId);
    if (rc != 0) {
        LOG_ERROR("Util_InitVsCore:%d", rc);
        return rc;
    }
    return 0;
}

std::string photrailDir(uint64_t userId) {
    char buf[1024];
    CCDStorage_MakePhotrailDirPath(sizeof(buf), buf, userId);
    return buf;
}

int privLoginAndActivateUser(const ccd::UserSession& session, int playerIndex, const std::string& userName,
                             const ccd::CachedUserSummary* cachedSummary,
                             const vplex::ias::LoginResponseType& answer) {
    CACHE_REQUIRE_WRITE_LOCK();
    CachePlayer temp;
    bool fromDisk = false;
    if (cachedSummary != nullptr) {
        const int rc = temp.loadFromDisk(answer.userid(), playerIndex);
        if (rc == 0) {
            // The next directory refresh fills these anew; subscriptions and settings stay.
            temp.details().clear_datasets();
            temp.details().clear_cached_devices();
            temp.details().clear_cached_storage_nodes();
            temp.details().clear_cached_user_storage();
            fromDisk = true;
        } else {
            LOG_ERROR("Failed to read from disk cache, %d", rc);
        }
    }
    if (!fromDisk) temp.setUser(answer.userid(), userName.c_str(), answer.accountid().c_str());
    temp.summary().set_cluster_id(answer.storageclusterid());
    temp.getSession() = session;
    temp.details().set_is_fake_user(false);

    int rc = Photrail_UnInitClearEnable(photrailDir(answer.userid()));
    if (rc != 0) LOG_ERROR("Photrail_UnInitClearEnable:%d", rc);
    rc = writeCachedData(temp);
    if (rc != 0) {
        LOG_ERROR("writeCachedData() returned %d", rc);
        return rc;
    }
    rc = Cache_UpdateUserSummaries();
    if (rc != 0) {
        LOG_ERROR("Cache_UpdateUserSummaries() returned %d", rc);
        return rc;
    }
    rc = cache_activateUser(playerIndex, answer.userid());
    if (rc != 0) {
        LOG_ERROR("Failed to activate user %" PRIu64 ": %d", answer.userid(), rc);
        return rc;
    }
    return 0;
}

// What the caller of a sign-in does once the lock is released and a step failed.
enum class AfterRelease { kNothing, kStopWriters };

}  // namespace

int privProcessAfterActivateUser(int playerIndex, uint64_t userId) {
    CACHE_REQUIRE_WRITE_LOCK();
    CCDCache& cache = __cache();
    cache.mainState.set_logged_in_user(userId);
    cache.mainState.clear_logged_out_users();
    const int rc = cache_writeMainState();
    if (rc == 0) {
        auto* event = new ccd::CcdiEvent;
        event->mutable_user_login()->set_user_id(userId);
        EventManagerPb_AddEvent(event);
        return 0;
    }
    LOG_ERROR("Failed to persist main CCD state: %d", rc);
    cache.mainState.set_logged_in_user(0);
    if (CachePlayer* player = cache_getUserByPlayerIndex(playerIndex)) cache_deactivateUser(*player, false);
    return rc;
}

// ---------------------------------------------------------------------------------------
// Look-ups

int cache_getUser(int playerIndex, uint64_t userId, bool logIfMissing, CachePlayer** out) {
    CACHE_REQUIRE_LOCK();
    *out = nullptr;
    if (playerIndex == -1) {
        if (userId == 0) {
            LOG_ERROR("Must specify either playerIndex or userId");
            return CCD_ERROR_PARAMETER;
        }
        *out = cache_getUserByUserId(userId);
        if (*out == nullptr) {
            if (logIfMissing) LOG_WARN("userId %" PRIu64 " not signed in", userId);
            return CCD_ERROR_NOT_SIGNED_IN;
        }
        return 0;
    }
    CachePlayer* p = cache_getUserByPlayerIndex(playerIndex);
    if (p == nullptr) {
        if (logIfMissing) LOG_WARN("playerIndex %d not signed in", playerIndex);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    if (userId != 0 && p->user_id() != userId) return CCD_ERROR_OTHER_USER;
    *out = p;
    return 0;
}

CachePlayer* cache_getSyncUser(bool byUserId, uint64_t userId) {
    CACHE_REQUIRE_LOCK();
    CachePlayer* p = byUserId ? cache_getUserByUserId(userId) : cache_getUserByPlayerIndex(0);
    if (p == nullptr) {
        if (byUserId) {
            LOG_WARN("userId %" PRIu64 " not signed in", userId);
        } else {
            LOG_WARN("no user logged in");
        }
    }
    return p;
}

int cache_getNumInfraConnectedPlayers() {
    CACHE_REQUIRE_LOCK();
    const CachePlayer* p = cache_getUserByPlayerIndex(0);
    return p != nullptr && !p->details().is_fake_user() ? 1 : 0;
}

int Cache_GetSessionByActivationId(uint32_t activationId, ccd::UserSession* out) {
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* p = cache_getUserByActivationId(activationId);
    if (p == nullptr) {
        LOG_WARN("activationId %d not signed in", static_cast<int>(activationId));
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    *out = p->details().session();
    return 0;
}

int Cache_GetSessionByUser(uint64_t userId, ccd::UserSession* out) {
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* p = cache_getUserByUserId(userId);
    if (p == nullptr) {
        LOG_WARN("userId %" PRIu64 " not signed in", userId);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    *out = p->details().session();
    return 0;
}

int Cache_GetSessionOfPendingUser(uint64_t userId, ccd::UserSession* out) {
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();  // a record is read from disk only under the write hold
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    if (userId == 0 || Cache_PendingReactivationUser() != userId) return CCD_ERROR_NOT_SIGNED_IN;
    CachePlayer record;
    const int readRc = record.loadFromDisk(userId, 0);
    if (readRc != 0) {
        LOG_WARN("The record of %" PRIu64 " cannot be read: %d", userId, readRc);
        return readRc;
    }
    if (!record.details().has_session()) return CCD_ERROR_NOT_SIGNED_IN;
    *out = record.details().session();
    return 0;
}

int Cache_GetSessionForVsdsCommon(const uint64_t* userId, int playerIndex, vplex::vsDirectory::SessionInfo* out) {
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* p = nullptr;
    if (userId != nullptr) {
        p = cache_getUserByUserId(*userId);
        if (p == nullptr) LOG_WARN("user %" PRIu64 " not signed-in", *userId);
    } else {
        p = cache_getUserByPlayerIndex(playerIndex);
        if (p == nullptr) LOG_WARN("playerIndex %d not signed-in", playerIndex);
    }
    if (p == nullptr) return CCD_ERROR_NOT_SIGNED_IN;
    *out = Query_SessionInfo(p->details().session());
    return 0;
}

int Cache_GetActivationIdForSyncUser(uint32_t* out, bool byUserId, uint64_t userId) {
    *out = 0;
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    const CachePlayer* p = cache_getSyncUser(byUserId, userId);
    if (p == nullptr) return CCD_ERROR_NOT_SIGNED_IN;
    *out = p->activationId();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Sign-in

int Cache_Login(const ccd::LoginInput& input, ccd::LoginOutput* output) {
    LOG_DEBUG("Cache_Login");
    output->set_user_id(0);
    LOGStartSpecialLog(CACHE_LOGIN_LOG, CACHE_LOGIN_LOG_LIMIT);
    // A sign-out still stopping the last user's services finishes first (it needs the
    // cache lock for that, so a caller holding it cannot wait).
    int rc = Cache_ThreadHasLock() ? 0 : CCDPrivWaitForNoLogout();
    if (rc != 0) return rc;
    CacheAutoLock lock;
    rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    if (!input.has_user_name() || input.player_index() != 0) {
        LOG_ERROR("playerIndex=%d, username=%p", input.player_index(),
                  input.has_user_name() ? static_cast<const void*>(input.user_name().c_str()) : nullptr);
        return CCD_ERROR_PARAMETER;
    }
    if (CachePlayer* p = cache_getUserByPlayerIndex(0)) {
        if (input.skip_if_already_correct() && p->username() == input.user_name()) {
            LOG_INFO("%s is already logged-in at index %d; skipping login", input.user_name().c_str(), 0);
            output->set_user_id(p->user_id());
            return 0;
        }
        LOG_ERROR("__cache().players[%d].isSignedIn() = true", 0);
        return CCD_ERROR_SLOT_OCCUPIED;
    }
    const ccd::CachedUserSummary* found = cache_getCachedUserSummary(input.user_name());
    // Copied: the summary list is rebuilt while the user's file is written.
    ccd::CachedUserSummary cachedCopy;
    if (found != nullptr) cachedCopy = *found;
    if (!input.has_password() || input.password().empty()) {
        LOG_ERROR("Cannot use an empty password");
        return CCD_ERROR_EMPTY_PASSWORD;
    }
    if (!VirtualDevice_HasCredentials()) {
        rc = VirtualDevice_Register(input.user_name().c_str(), input.password().c_str(), nullptr);
        if (rc < 0) {
            LOG_ERROR("Failed to register device");
            return rc;
        }
        LOG_INFO("Device registered successfully");
        rc = VirtualDevice_LoadCredentials();
        if (rc < 0) {
            LOG_ERROR("Failed to load credentials");
            return rc;
        }
        LOG_INFO("Device credentials loaded successfully");
    } else if (VirtualDevice_GetDeviceId() == 0) {
        // The files were kept after a failed read at start: try them again.
        rc = VirtualDevice_LoadCredentials();
        if (rc < 0) {
            LOG_ERROR("Failed to load credentials");
            return rc;
        }
    }
    rc = startVsCoreForDevice();
    if (rc != 0) return rc;

    vplex::ias::LoginResponseType answer;
    const bool eula = input.qx_eula_agreed();
    rc = Query_Login(&answer, input.user_name().c_str(), input.password().c_str(), nullptr,
                     input.has_qx_eula_agreed() ? &eula : nullptr);
    if (rc != 0) {
        LOG_ERROR("Query_Login() returned %d", rc);
        return rc;
    }
    if (answer.userid() == 0) {
        LOG_ERROR("Query_Login() returned userId 0");
        return CCD_ERROR_BAD_SERVER_RESPONSE;
    }

    // From here on a session exists at the service: a failure logs it out again.
    ccd::UserSession session;
    AfterRelease after = AfterRelease::kNothing;
    rc = privSetupSession(&session, answer);
    if (rc != 0) {
        LOG_ERROR("privSetupSession() returned %d", rc);
    } else {
        rc = fetchAnsCredentials(&session);
    }
    if (rc == 0) {
        rc = privLoginAndActivateUser(session, 0, input.user_name(), found != nullptr ? &cachedCopy : nullptr,
                                      answer);
        if (rc != 0) {
            LOG_ERROR("privLoginAndActivateUser() returned %d", rc);
            after = AfterRelease::kStopWriters;
        }
    }
    int processRc = 0;
    if (rc == 0) {
        // The family's shared credential is written before the main state records the
        // user: a process that ends between the two leaves a credential that the next
        // foreground signs in with, never a signed-in user without its credential (whom
        // the next foreground would sign out as if another app had removed it). When the
        // main state cannot be written, the credential that was there comes back.
        vplex::sharedCredential::UserCredential previous;
        const bool hadPrevious = GetUserCredential(&previous) == 0;
        vplex::sharedCredential::UserCredential shared;
        shared.set_user_name(input.user_name());
        shared.set_ias_output(answer.SerializeAsString());
        WriteUserCredential(shared);
        if (void (*hook)() = s_betweenLoginWritesHook.load()) hook();
        processRc = privProcessAfterActivateUser(0, answer.userid());
        rc = processRc;
        if (rc != 0) {
            if (hadPrevious) {
                WriteUserCredential(previous);
            } else {
                DeleteCredential(CACHE_SHARED_USER_CREDENTIAL);
            }
        }
    }
    lock.UnlockNow();
    if (rc == 0) {
        output->set_user_id(answer.userid());
        VPLSharedObject_DeleteObject(credentialsNs(), CACHE_SHARED_IS_DEVICE_UNLINKING);
        return 0;
    }
    if (processRc != 0) {
        LOG_ERROR("privProcessAfterActivateUser() returned %d", processRc);
        after = AfterRelease::kStopWriters;
    }
    // A failed activation may have started modules that write to the cache from their
    // own threads: they stop only without the lock.
    if (after == AfterRelease::kStopWriters) privStopModulesThatWriteToCache();
    const int logoutRc = Query_Logout(session.session_handle(), session.ias_ticket());
    if (logoutRc != 0) LOG_WARN("Query_Logout returned %d during abort login", logoutRc);
    return rc;
}

int Cache_LoginWithSession(const vplex::sharedCredential::UserCredential& credential) {
    LOG_DEBUG("Cache_LoginWithSession");
    vplex::ias::LoginResponseType answer;
    answer.ParsePartialFromString(credential.ias_output());
    LOGStartSpecialLog(CACHE_LOGIN_LOG, CACHE_LOGIN_LOG_LIMIT);
    LOG_INFO("Login with shared session");
    LOG_DEBUG("Shared accountId %s", answer.accountid().c_str());
    LOG_DEBUG("Shared clusterId %" PRIu64, static_cast<uint64_t>(answer.storageclusterid()));
    LOG_DEBUG("Shared userId %" PRIu64, answer.userid());
    int rc = CCDPrivWaitForNoLogout();  // as in Cache_Login
    if (rc != 0) return rc;
    CacheAutoLock lock;
    rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    if (!credential.has_user_name()) {
        LOG_ERROR("username=%p", nullptr);
        return CCD_ERROR_PARAMETER;
    }
    if (CachePlayer* p = cache_getUserByPlayerIndex(0)) {
        if (p->username() == credential.user_name() &&
            p->details().session().session_handle() == answer.sessionhandle()) {
            LOG_INFO("%s is already logged-in at index %d; skipping login", credential.user_name().c_str(), 0);
            return 0;
        }
        lock.UnlockNow();
        rc = Cache_Logout(0, 0, true, ccd::LOGOUT_REASON_CCDI_LOGIN);
        if (rc != 0) {
            LOG_ERROR("Failed to logout index %d", 0);
            return rc;
        }
        rc = lock.LockForWrite();
        if (rc != 0) {
            LOG_ERROR("Failed to obtain lock");
            return rc;
        }
    }
    const ccd::CachedUserSummary* found = cache_getCachedUserSummary(credential.user_name());
    ccd::CachedUserSummary cachedCopy;
    if (found != nullptr) cachedCopy = *found;
    rc = startVsCoreForDevice();
    if (rc != 0) return rc;
    ccd::UserSession session;
    rc = privSetupSession(&session, answer);
    if (rc != 0) {
        LOG_ERROR("privSetupSession() returned %d", rc);
        return rc;
    }
    rc = fetchAnsCredentials(&session);
    if (rc != 0) return rc;
    rc = privLoginAndActivateUser(session, 0, credential.user_name(), found != nullptr ? &cachedCopy : nullptr,
                                  answer);
    if (rc != 0) {
        LOG_ERROR("privLoginAndActivateUser() returned %d", rc);
        lock.UnlockNow();
        privStopModulesThatWriteToCache();
        return rc;
    }
    rc = privProcessAfterActivateUser(0, answer.userid());
    lock.UnlockNow();
    if (rc != 0) {
        LOG_ERROR("privProcessAfterActivateUser() returned %d", rc);
        privStopModulesThatWriteToCache();
    }
    return rc;
}

// ---------------------------------------------------------------------------------------
// Sign-out

namespace {

// The local part of a sign-out of `userId`. `record` is the user's record (null when it
// cannot be read); `active` tells that it is the slot, whose services stop here, rather
// than a record read from disk for a user whose reactivation is still pending. Returns 0
// when main.bin names nobody signed in afterwards, else the code of its write.
int signOutLocally(uint64_t userId, const std::string& userName, CachePlayer* record, bool active,
                   LogoutInfo* info, ccd::LogoutReason_t reason) {
    if (record != nullptr) {
        const ccd::UserSession& session = record->details().session();
        info->session_handle = session.session_handle();
        info->ias_ticket = session.ias_ticket();
    }
    info->user_id = userId;
    // Without a record there is no session to log out at the service.
    info->needsCleanup = record != nullptr;
    if (reason == ccd::LOGOUT_REASON_DEVICE_UNLINKED && sharedObjectExists(CACHE_SHARED_IS_DEVICE_UNLINKING)) {
        LOG_INFO("Logging out due to self-unlink; treat as LOGOUT_REASON_CCDI_LOGOUT");
        reason = ccd::LOGOUT_REASON_CCDI_LOGOUT;
    }
    auto event = std::make_unique<ccd::CcdiEvent>();
    event->mutable_user_logout()->set_user_id(userId);
    event->mutable_user_logout()->set_reason(reason);

    CCDCache& cache = __cache();
    cache.mainState.clear_logged_out_users();
    ccd::LoggedOutUser* out = cache.mainState.add_logged_out_users();
    out->set_user_id(userId);
    out->set_username(userName);
    out->set_reason(reason);

    if (record != nullptr) {
        record->details().clear_session();
        // The file keeps the user's datasets and settings, without a session.
        writeCachedData(*record);
        if (active) cache_deactivateUser(*record, true);
    }

    if (record != nullptr && reason != ccd::LOGOUT_REASON_CCDI_LOGIN) {
        vplex::sharedCredential::UserCredential shared;
        if (GetUserCredential(&shared) == 0 && shared.has_ias_output()) {
            vplex::ias::LoginResponseType stored;
            // A credential of another session (another app signed in since) stays.
            if (stored.ParsePartialFromString(shared.ias_output()) &&
                stored.sessionhandle() == info->session_handle) {
                DeleteCredential(CACHE_SHARED_USER_CREDENTIAL);
                VPLSharedObject_AddString(credentialsNs(), CACHE_SHARED_IS_DEVICE_LINKED, "0");
            }
        }
    }
    EventManagerPb_AddEvent(event.release());
    cache.mainState.set_logged_in_user(0);
    const int rc = cache_writeSignedOutMainState(userId);
    if (rc != 0) LOG_ERROR("The sign-out of %" PRIu64 " could not be recorded: %d", userId, rc);
    return rc;
}

// The sign-out of the kept user whose reactivation is still pending: signed in on disk,
// so signed out as the slot's user is, from the record on disk (nothing runs for them).
int signOutPendingUser(uint64_t userId, LogoutInfo* info, ccd::LogoutReason_t reason) {
    CACHE_REQUIRE_WRITE_LOCK();
    Cache_DropPendingReactivation();
    CachePlayer record;
    const int readRc = record.loadFromDisk(userId, 0);
    if (readRc == 0) {
        const std::string name = record.username();
        return signOutLocally(userId, name, &record, false, info, reason);
    }
    LOG_WARN("Signing out %" PRIu64 " without its record: %d", userId, readRc);
    std::string name;
    for (const auto& u : __cache().cachedUsers.users()) {
        if (u.user_id() == userId) name = u.username();
    }
    return signOutLocally(userId, name, nullptr, false, info, reason);
}

}  // namespace

int privLogoutLocal(CachePlayer& player, LogoutInfo* info, ccd::LogoutReason_t reason) {
    CACHE_REQUIRE_WRITE_LOCK();
    const std::string name = player.username();
    return signOutLocally(player.user_id(), name, &player, true, info, reason);
}

void privCleanupAfterLogoutIfNeeded(const LogoutInfo& info) {
    CACHE_REQUIRE_NO_LOCK();
    if (!info.needsCleanup) return;
    privStopModulesThatWriteToCache();
    Util_CloseVsCore();
    const int rc = Query_Logout(info.session_handle, info.ias_ticket);
    if (rc != 0) LOG_WARN("Query_Logout returned %d for user=%" PRIu64, rc, info.user_id);
    Vexa_OnLogout();
}

namespace {

// The common part of the two sign-outs: *signedOut tells whether a user was signed out.
int logoutLocked(int playerIndex, uint64_t userId, bool warnIfNoUser, ccd::LogoutReason_t reason,
                 LogoutInfo* info, bool* signedOut) {
    *signedOut = false;
    CacheAutoLock lock;
    int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    CachePlayer* player = nullptr;
    rc = cache_getUser(playerIndex, userId, warnIfNoUser, &player);
    if (rc == CCD_ERROR_NOT_SIGNED_IN) {
        // A kept user whose activation is still pending is signed in on disk: signed out
        // as well, so that neither a retry nor the next start nor the family's shared
        // session brings them back, and the caller hears of a sign-out, not of nobody.
        const uint64_t pending = Cache_PendingReactivationUser();
        if (pending == 0 || (userId != 0 && userId != pending) || playerIndex > 0) return warnIfNoUser ? rc : 0;
        rc = signOutPendingUser(pending, info, reason);
        *signedOut = true;
        return rc;
    }
    if (rc != 0) return rc;
    rc = privLogoutLocal(*player, info, reason);
    *signedOut = true;
    return rc;
}

}  // namespace

int Cache_Logout(int playerIndex, uint64_t userId, bool warnIfNoUser, ccd::LogoutReason_t reason) {
    LOG_DEBUG("Cache_Logout");
    CCDLogoutGuard guard;
    int rc = guard.Begin();
    if (rc != 0) return rc;
    LogoutInfo info;
    bool signedOut = false;
    rc = logoutLocked(playerIndex, userId, warnIfNoUser, reason, &info, &signedOut);
    if (signedOut) privCleanupAfterLogoutIfNeeded(info);
    return rc;
}

int Cache_Logout_Unlink(uint64_t userId, bool warnIfNoUser, ccd::LogoutReason_t reason,
                        const ccd::UserSession& session, uint64_t deviceId,
                        vplex::vsDirectory::UnlinkDeviceOutput* output) {
    LOG_DEBUG("Cache_Logout_Unlink");
    CCDLogoutGuard guard;
    int rc = guard.Begin();
    if (rc != 0) return rc;
    LogoutInfo info;
    bool signedOut = false;
    rc = logoutLocked(-1, userId, warnIfNoUser, reason, &info, &signedOut);
    if (!signedOut) return rc;
    const int unlinkRc = Query_UnlinkDevice(userId, Query_SessionInfo(session), deviceId, output);
    privCleanupAfterLogoutIfNeeded(info);
    // A sign-out that did not stick is told first: the unlink does not make up for it.
    return rc != 0 ? rc : unlinkRc;
}

void Cache_SetBetweenLoginWritesHookForTest(void (*hook)()) { s_betweenLoginWritesHook.store(hook); }
