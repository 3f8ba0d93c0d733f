// The notification-service connection of the signed-in user: one client of the
// notification service (zqe_core/internal/ans) for the whole process, its start and stop
// with the user's activation, suspension while the system sleeps, foreground and
// background modes, the list of devices to watch, and the callbacks through which the
// client reports on its own threads.
//
// Lock order: the cache lock before s_mutex, never the reverse. Callbacks that need the
// cache lock take it first (login completed, credentials rejected) or release s_mutex
// before they take it or call other modules.
#include "ans_connection.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceStateCache.hpp"
#include "DocTarnwell.hpp"
#include "SyncFeatureMgr.hpp"
#include "ans_device.h"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_stop_waits.hpp"
#include "ccd_timing.hpp"
#include "log.h"
#include "query.hpp"
#include "ts2_local_info.h"
#include "vexa.hpp"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_ans_message.pb.h"
#include "vplex_sync_agent_notifier.pb.h"

namespace {

constexpr uint32_t kNoLocalAddr = 0xFFFFFFFFu;
// Converts the interval in seconds to the microseconds ans_setForeground is given. The seconds are
// widened to 64 bits before the product: 5000 s gives 5,000,000,000, which no longer fits in 32
// bits.
constexpr VPLTime_t kUsPerSec = 1000 * 1000;

VPLLazyInitMutex_t s_lazyMutex = VPLLAZYINITMUTEX_INIT;
VPLMutex__t* mutex() { return VPLLazyInitMutex_GetMutex(&s_lazyMutex); }

// Everything below is guarded by mutex().
ans_client_t* s_client = nullptr;
// True from a successful ANSConn_Start until ANSConn_Stop, also while the system sleeps and no
// client is open. It therefore does not imply a non-null s_client; the resume reads it to decide
// whether to open one.
bool s_isEnabled = false;
// While this is set s_client is null: going to sleep closes the client, and privStart opens none.
bool s_isSuspended = false;
// Set by a completed login, not by the mere connection: between connectionActiveCb and
// loginCompletedCb it is still false.
bool s_isActive = false;
uint64_t s_currLocalConnId = 0;
// Never reset, so a login number is not used twice in a process: the first login is 1, a lost
// connection puts s_currLocalConnId back to 0, and the next login is 2. A caller that kept 1 can
// tell that the connection was renewed in between.
uint64_t s_lastLocalConnId = 0;
uint32_t s_localAddr = kNoLocalAddr;
uint64_t s_userId = 0;
uint64_t s_deviceId = 0;
int64_t s_clusterId = 0;
// The key and the blob are kept after the open because a resume from sleep opens a new client
// without any caller supplying them. They are passed on by pointer and size, so they may contain
// zero bytes. rejectCredentialsCb replaces both together.
std::string s_ansSessionKey;
std::string s_ansLoginBlob;
// Null means that no list was given since the last stop, which differs from an empty list:
// privStart passes an empty one on and skips a null one.
std::unique_ptr<std::vector<uint64_t>> s_devicesToWatch;
// 0 stands for foreground mode. The value outlives suspension and ANSConn_Stop, and privStart
// applies it to the next client.
int32_t s_backgroundIntervalSec = 0;
// Where the client connects instead of the service's name and port (tests only).

// True when `client` is the open client; logs the others away.
bool isCurrent(ans_client_t* client) {
    // The caller holds mutex(). privCloseClient clears s_client, so whatever a closed client still
    // reports from its own threads fails this test and cannot change the state that now belongs to
    // its successor.
    if (client != s_client) {
        LOG_INFO("Callback for old ans client; ignoring");
        return false;
    }
    return true;
}

// The caller holds mutex(). Serves both a lost connection, where the client stays open and may log
// in again, and a close, so s_client is left alone here. Without a connection no device reports
// arrive, which is why the cached states of the devices are marked as being updated instead of
// being left as current.
void privHandleAnsDisconnect() {
    s_currLocalConnId = 0;
    s_isActive = false;
    s_localAddr = kNoLocalAddr;
    LOG_INFO("s_isActive = FALSE");
    DeviceStateCache_MarkAllUpdating();
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_OFFLINE);
    ADO_Disable_DocTarnwell(false);
}

// The caller holds mutex(). May be called with no client open; the connection state is then reset
// all the same.
void privCloseClient() {
    privHandleAnsDisconnect();
    if (s_client != nullptr) {
        ans_client_t* client = s_client;
        // Cleared before ans_close, so that callbacks of the closing client are already seen as
        // those of an old one.
        s_client = nullptr;
        ans_close(client, 0);
    }
}

int connectionActiveCb(ans_client_t* client, uint32_t localAddr);
void receiveNotificationCb(ans_client_t* client, ans_unpacked_t* unpacked);
void receiveDeviceStateCb(ans_client_t* client, ans_unpacked_t* unpacked);
void connectionDownCb(ans_client_t* client);
void connectionClosedCb(ans_client_t* client);
void setPingPacketCb(ans_client_t* client, const uint8_t* bytes, int length);
void rejectCredentialsCb(ans_client_t* client);
void loginCompletedCb(ans_client_t* client);
// These three events need no action here, but their slots in the callback table are still given a
// function to call.
void emptySleepSetupCb(ans_client_t*, ans_unpacked_t*) {}
void emptySubscriptionsRejectedCb(ans_client_t*) {}
void emptyResponseCb(ans_client_t*, ans_unpacked_t*) {}

// The caller holds mutex() and has made sure that s_client is null, since the pointer is
// overwritten without a close. A result of 0 does not prove that a client is open: it is also
// returned while suspended, when the open is left to the resume.
int privStart() {
    if (s_isSuspended) {
        LOG_INFO("System suspended; delaying ans_open");
        return 0;
    }
    // At most 255 characters, as the service's names are.
    std::string serverName = "ans-c" + std::to_string(static_cast<long long>(s_clusterId)) + "." +
                             __ccdConfig.infraDomain;
    if (serverName.size() > 255) serverName.resize(255);
    ans_open_params_t params;
    params.server_name = serverName.c_str();
    params.server_port = static_cast<uint16_t>(__ccdConfig.ansPort);
    params.blob = s_ansLoginBlob.data();
    params.blob_length = static_cast<int>(s_ansLoginBlob.size());
    params.key = s_ansSessionKey.data();
    params.key_length = static_cast<int>(s_ansSessionKey.size());
    params.device_type = "default";
    params.client_name = "ccd";
    params.verbose = 1;
    params.callbacks.connection_active = connectionActiveCb;
    params.callbacks.receive_notification = receiveNotificationCb;
    params.callbacks.receive_sleep_setup = emptySleepSetupCb;
    params.callbacks.receive_device_state = receiveDeviceStateCb;
    params.callbacks.connection_down = connectionDownCb;
    params.callbacks.connection_closed = connectionClosedCb;
    params.callbacks.set_ping_packet = setPingPacketCb;
    params.callbacks.reject_credentials = rejectCredentialsCb;
    params.callbacks.login_completed = loginCompletedCb;
    params.callbacks.subscriptions_rejected = emptySubscriptionsRejectedCb;
    params.callbacks.receive_response = emptyResponseCb;
    LOG_INFO("Calling ans_open.");
    // The client's threads may call back before this assignment is done. Such a callback waits in
    // isCurrent's callers for mutex(), which is held here, and so finds s_client already set.
    // Opening without the mutex would make the first callbacks look like those of an old client.
    s_client = ans_open(&params);
    if (s_client == nullptr) {
        LOG_ERROR("failed to malloc or failed to create thread!");
        return CCD_ERROR_INTERNAL;
    }
    // Brings a new client to the mode chosen earlier, perhaps while none was open. An interval of
    // 300 s is passed as 300,000,000 microseconds; 0 needs no call.
    if (s_backgroundIntervalSec != 0) {
        ans_setForeground(s_client, 0, static_cast<uint64_t>(s_backgroundIntervalSec) * kUsPerSec);
    }
    // Each new client is handed the kept list, so callers need not repeat it after a sleep or a
    // change of credentials.
    if (s_devicesToWatch) {
        const int accepted = ans_setSubscriptions(s_client, 0, 0, s_devicesToWatch->data(),
                                                  static_cast<int>(s_devicesToWatch->size()));
        if (accepted == 0) {
            LOG_ERROR("Failed to update list of devices to watch!");
            // A client left open here would stay connected beside the one a later start
            // opens: close it before the failure is reported.
            privCloseClient();
            return CCD_ERROR_INTERNAL;
        }
    }
    return 0;
}

// For the resume and the credential refresh, which have no caller to return a code to. After a
// failure s_client is null and s_isEnabled is unchanged.
void privStartIgnoreError() {
    if (privStart() != 0) LOG_ERROR("Unable to restart ANS connection!");
}

// Called without mutex(), because it enters other modules. A state outside the three known ones
// returns before the cache is touched, so the device keeps its last known state. standbyTime
// counts for a sleeping device only.
void updateDeviceStatus(uint64_t deviceId, int state, uint64_t standbyTime) {
    ccd::DeviceConnectionStatus status;
    switch (state) {
        case ans::DEVICE_OFFLINE:
            status.set_state(ccd::DEVICE_CONNECTION_OFFLINE);
            break;
        case ans::DEVICE_ONLINE:
            status.set_state(ccd::DEVICE_CONNECTION_ONLINE);
            break;
        case ans::DEVICE_SLEEPING:
            status.set_state(ccd::DEVICE_CONNECTION_STANDBY);
            status.set_standby_since(standbyTime);
            break;
        default:
            LOG_ERROR("Unexpected state %d for device %" PRIu64, state, deviceId);
            return;
    }
    LOG_INFO("Device %" PRIu64 " update: %s", deviceId, status.ShortDebugString().c_str());
    // The cache comes first: the report after it carries only the device id, so the new state has
    // to be in the cache by then.
    DeviceStateCache_UpdateDeviceStatus(deviceId, status);
    SyncFeatureMgr_ReportDeviceAvailability(deviceId);
}

// The connection is up but not logged in yet, so s_isActive and the login number stay as they are
// until loginCompletedCb.
int connectionActiveCb(ans_client_t* client, uint32_t localAddr) {
    {
        MutexAutoLock lock(mutex());
        if (!isCurrent(client)) return 1;
        s_localAddr = localAddr;
        // Prints the bytes as they lie in memory, which suits an address in network byte order on
        // any host: C0 A8 01 05 is logged as 192.168.1.5.
        const auto* b = reinterpret_cast<const uint8_t*>(&localAddr);
        LOG_INFO("ANS connection established; localAddr for infra connection=%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    }
    // The document queue's enable takes the cache lock, which comes before s_mutex.
    ADO_Enable_DocTarnwell();
    return 1;
}

void loginCompletedCb(ans_client_t* client) {
    {
        // The cache lock is taken before it is known whether the client is current, because the
        // lock order forbids taking it once mutex() is held.
        CacheAutoLock cacheLock;
        if (cacheLock.LockForWrite() != 0) {
            LOG_ERROR("Failed to obtain lock");
            return;
        }
        MutexAutoLock lock(mutex());
        if (!isCurrent(client)) return;
        s_currLocalConnId = ++s_lastLocalConnId;
        LOG_INFO("ANS login complete (#%" PRIu64 "); requesting full update", s_currLocalConnId);
        // Changes made while the connection was down may have gone unreported, so all cached user
        // data is marked for a refresh at each login.
        CacheMonitor_MarkDirtyAll(CachedUserDataFlags::ALL);
        s_isActive = true;
        LOG_INFO("s_isActive = TRUE");
        DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_ONLINE);
        ADO_Enable_DocTarnwell();
        Vexa_OnLoginCompleted();
    }
    // Called after the block has ended, with both locks released.
    Cache_OnAnsConnected();
}

// Big-endian 64-bit number at `p`.
uint64_t readBe64(const uint8_t* p) {
    // The caller guarantees 8 readable bytes. Shifting byte by byte works for any alignment and
    // host byte order: 00 00 00 00 00 00 01 02 gives 258.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// Runs without mutex(), since several branches take the cache lock. The result is false for a sync
// agent message that does not parse and for every user device message; otherwise it is true, also
// for types that are ignored.
bool handleNotification(uint64_t asyncId, const uint8_t* buf, size_t len) {
    if (len == 0) {
        LOG_WARN("Ignoring empty notification");
        return true;
    }
    // The first byte is the type and the rest the payload: a 9-byte message has 8 payload bytes.
    // The test for an empty message above keeps this read in bounds and keeps len - 1, which is
    // unsigned, from wrapping to a huge length.
    const uint8_t type = buf[0];
    const uint8_t* payload = buf + 1;
    const size_t payloadLen = len - 1;
    const unsigned plen = static_cast<unsigned>(payloadLen);
    switch (type) {
        case vplex::ans::ANS_TYPE_SYNC_AGENT: {
            LOG_INFO("Received %u byte notification for SYNC_AGENT (asyncId=%" PRIu64 ")", plen, asyncId);
            vplex::syncagent::notifier::SyncAgentNotification notice;
            if (!notice.ParseFromArray(payload, static_cast<int>(payloadLen))) {
                LOG_ERROR("Failed to parse sync agent notification (asyncId=%" PRIu64 ")", asyncId);
                return false;
            }
            Cache_ProcessSyncAgentNotification(notice, asyncId);
            return true;
        }
        case vplex::ans::ANS_TYPE_PROXY:
            LOG_INFO("Received %u byte notification for PROXY (asyncId=%" PRIu64 ")", plen, asyncId);
            return true;
        case vplex::ans::ANS_TYPE_CLIENT_CONN: {
            LOG_INFO("Received %u byte Client Connect Request notification (asyncId=%" PRIu64 ")", plen, asyncId);
            // Held until the payload has been handed over, because the player pointer points into
            // the cache.
            CacheAutoLock lock;
            if (lock.LockForRead() != 0) {
                LOG_ERROR("Failed to obtain lock");
                return true;
            }
            CachePlayer* player = cache_getUserByPlayerIndex(0);
            if (player == nullptr) {
                LOG_WARN("Got proxy notification with no logged-in user.");
            } else if (player->localInfo() == nullptr) {
                LOG_WARN("Got LocalInfo for Ts2 is NULL.");
            } else {
                player->localInfo()->AnsNotifyIncomingClient(reinterpret_cast<const char*>(payload), plen);
            }
            return true;
        }
        case vplex::ans::ANS_TYPE_SERVER_WAKEUP:
            LOG_INFO("Received %u byte SERVER_WAKEUP notification (asyncId=%" PRIu64 ")", plen, asyncId);
            return true;
        case vplex::ans::ANS_TYPE_SESSION_EXPIRED: {
            LOG_INFO("Received %u byte SESSION_EXPIRED notification (asyncId=%" PRIu64 ")", plen, asyncId);
            // The payload is an 8-byte big-endian session handle, optionally followed by a
            // serialized SessionExpiredDetails. With exactly 8 bytes there are no details, and the
            // logout reason is an invalid session.
            if (payloadLen < 8) {
                LOG_ERROR("Invalid ANS_TYPE_SESSION_EXPIRED notification!");
                return true;
            }
            const uint64_t handle = readBe64(payload);
            bool unlinked = false;
            if (payloadLen > 8) {
                vplex::ans::SessionExpiredDetails details;
                // Details that cannot be parsed do not stop the expiry: the handle is already
                // known, so the session still ends, with the general reason instead of the unlink.
                if (!details.ParseFromArray(payload + 8, static_cast<int>(payloadLen - 8))) {
                    LOG_WARN("Invalid SessionExpiredDetails!");
                } else {
                    unlinked = details.device_unlinked();
                }
            }
            if (unlinked) {
                LOG_INFO("Session expired due to unlink: %" PRIu64, handle);
                Cache_ProcessExpiredSession(handle, ccd::LOGOUT_REASON_DEVICE_UNLINKED);
            } else {
                LOG_INFO("Expired session: %" PRIu64, handle);
                Cache_ProcessExpiredSession(handle, ccd::LOGOUT_REASON_SESSION_INVALID);
            }
            return true;
        }
        // No user device message is acted on here; each path logs an error and gives false.
        case vplex::ans::ANS_TYPE_USER_DEVICE_MESSAGE: {
            LOG_INFO("Received %u byte user device message (asyncId=%" PRIu64 ")", plen, asyncId);
            vplex::ans::UserDeviceMsg_t msg;
            if (!msg.ParseFromArray(payload, static_cast<int>(payloadLen))) {
                LOG_ERROR("Error parsing user device message payload, size (%d)", static_cast<int>(payloadLen));
            } else if (msg.msgtype() == vplex::ans::REMOTE_SW_UPDATE_REQ) {
                LOG_ERROR("Remote SW update request can only be handled by storage node");
            } else {
                LOG_ERROR("Invalid user device message type (%d)", static_cast<int>(msg.msgtype()));
            }
            return false;
        }
        default:
            LOG_WARN("Ignoring notification of type %hhu", type);
            return true;
    }
}

void receiveNotificationCb(ans_client_t* client, ans_unpacked_t* unpacked) {
    {
        // The mutex covers only the check and is released before the handler runs, as the handler
        // may take the cache lock. A client closed right after the check therefore still has this
        // one message handled.
        MutexAutoLock lock(mutex());
        if (!isCurrent(client)) return;
    }
    // A negative length would turn into a huge size_t. It becomes 0 instead, which
    // handleNotification drops as an empty message.
    const size_t len = unpacked->message_length > 0 ? static_cast<size_t>(unpacked->message_length) : 0;
    handleNotification(unpacked->async_id, unpacked->message, len);
}

void receiveDeviceStateCb(ans_client_t* client, ans_unpacked_t* unpacked) {
    {
        MutexAutoLock lock(mutex());
        if (!isCurrent(client)) return;
    }
    // The two list types carry parallel arrays of devices, states and details; the single update
    // further down uses the scalar fields of the same structure.
    if (unpacked->type == ans::Send_state_compat || unpacked->type == ans::Send_state_list) {
        LOG_INFO("Update of device states (asyncId=%" PRIu64 ", count=%d):", unpacked->async_id, unpacked->count);
        // The smallest of the announced count and the two array sizes bounds the loop, so no index
        // leaves either array: a count of 5 with 4 devices and 4 states gives 4, and a count of -1
        // gives 0.
        const size_t n = std::min({static_cast<size_t>(std::max(unpacked->count, 0)), unpacked->devices.size(),
                                   unpacked->states.size()});
        for (size_t i = 0; i < n; i++) {
            // The details may be shorter than the other arrays; a missing entry counts as 0.
            const uint64_t detail = i < unpacked->details.size() ? unpacked->details[i] : 0;
            updateDeviceStatus(unpacked->devices[i], unpacked->states[i], detail);
        }
    } else if (unpacked->type == ans::Send_device_update) {
        LOG_INFO("Device state update (asyncId=%" PRIu64 ", deviceId=%" PRIu64 "):", unpacked->async_id,
                 unpacked->device_id);
        updateDeviceStatus(unpacked->device_id, unpacked->state, unpacked->detail);
    } else {
        LOG_WARN("Unexpected receiveDeviceState notification type %d", unpacked->type);
    }
}

// The client is not closed: s_client stays, and a later loginCompletedCb of the same client makes
// the connection active again.
void connectionDownCb(ans_client_t* client) {
    MutexAutoLock lock(mutex());
    if (!isCurrent(client)) return;
    LOG_INFO("ANS connection lost");
    privHandleAnsDisconnect();
}

// A client closed through privCloseClient is no longer current and is turned away by the check, so
// only the end of a client that is still installed is logged.
void connectionClosedCb(ans_client_t* client) {
    MutexAutoLock lock(mutex());
    if (!isCurrent(client)) return;
    LOG_INFO("ANS stopped");
}

void setPingPacketCb(ans_client_t* client, const uint8_t*, int) {
    MutexAutoLock lock(mutex());
    if (!isCurrent(client)) return;
    LOG_INFO("ANS ping response received");
}

// Replaces the credentials in three steps. Under both locks it checks the client and copies what
// the query needs; it then queries with no lock held, so that a slow answer blocks nobody; last it
// takes the locks again, finds the user anew, stores the result and reopens the connection.
void rejectCredentialsCb(ans_client_t* client) {
    LOG_INFO("ANS credentials were rejected");
    uint32_t activationId = 0;
    uint64_t sessionHandle = 0;
    std::string iasTicket;
    {
        CacheAutoLock cacheLock;
        if (cacheLock.LockForWrite() != 0) {
            LOG_ERROR("Failed to obtain lock");
            return;
        }
        MutexAutoLock lock(mutex());
        if (!isCurrent(client)) return;
        CachePlayer* user = cache_getSyncUser(true, s_userId);
        if (user == nullptr) {
            LOG_ERROR("Unexpected case!");
            return;
        }
        const uint64_t now = VPLTime_GetMonotonicTime();
        // Limits how often new credentials are requested. With an interval of 60 s, a request at
        // 100 s sets the limit to 160 s; a rejection at 130 s or at exactly 160 s is dropped, and
        // one just after that goes through.
        if (now <= user->nextAnsCredentialRefresh) {
            LOG_ERROR("We recently tried to get new credentials (%" PRIu64 " < %" PRIu64 ")", now,
                      user->nextAnsCredentialRefresh);
            return;
        }
        LOG_INFO("Will ask for new ANS credentials");
        // Set before the query is made, so a query that fails also uses up the interval, and
        // repeated rejections cannot turn into a stream of requests.
        user->nextAnsCredentialRefresh = now + CCDTiming_Get().ansCredentialRefreshInterval;
        LOG_DEBUG("CacheMonitor_MarkLinkedDevicesDirty");
        CacheMonitor_MarkDirty(user->user_id(), CachedUserDataFlags::DEVICES);
        // Copied because the user pointer must not be used once the cache lock is released. The
        // activation id is what finds the same sign-in again after the query.
        activationId = user->activationId();
        sessionHandle = user->details().session().session_handle();
        iasTicket = user->details().session().ias_ticket();
    }
    std::string sessionKey;
    std::string loginBlob;
    uint32_t instanceId = 0;
    const int rc = Query_GetAnsLoginBlob(sessionHandle, iasTicket, &sessionKey, &loginBlob, &instanceId);
    if (rc != 0) {
        LOG_ERROR("Failed to obtain new ANS login blob: %d", rc);
        return;
    }
    CacheAutoLock cacheLock;
    if (cacheLock.LockForWrite() != 0) {
        LOG_ERROR("Failed to obtain lock");
        return;
    }
    // Null when that activation ended during the query; the new credentials are then discarded and
    // the connection is left as it is.
    CachePlayer* user = cache_getUserByActivationId(activationId);
    if (user == nullptr) {
        LOG_INFO("User logged out while we were trying to get a new ANS login blob");
        return;
    }
    ccd::UserSession& session = user->getSession();
    session.set_ans_session_key(sessionKey);
    session.set_ans_login_blob(loginBlob);
    session.set_instance_id(instanceId);
    // A failed write is only a warning: the session in memory already has the new credentials, and
    // the reopened connection uses them.
    const int wrc = writeCachedData(*user);
    if (wrc != 0) LOG_WARN("writeCachedData failed %d", wrc);
    LOG_INFO("Restarting ANSConn with updated credentials");
    MutexAutoLock lock(mutex());
    // The order matters: privStart reads the two strings and overwrites s_client, so the old
    // client is closed first and the strings are replaced before the open. If the system has gone
    // to sleep meanwhile, nothing opens now and the resume uses the new strings.
    privCloseClient();
    s_ansSessionKey = sessionKey;
    s_ansLoginBlob = loginBlob;
    privStartIgnoreError();
    LOG_INFO("Restarted ANSConn with updated credentials");
}

}  // namespace

int ANSConn_Start(uint64_t userId, uint64_t deviceId, int64_t clusterId, const std::string& sessionKey,
                  const std::string& loginBlob) {
    // A client closed at a stop ends on its own thread, which calls back into this
    // module: the daemon's stop waits for it.
    CCD_RegisterStopWait("the notification client", [](VPLTime_t timeout) { return ans_wait_threads(timeout) == 1; });
    MutexAutoLock lock(mutex());
    // A second start leaves the running connection and its credentials untouched; the new
    // arguments are not stored.
    if (s_isEnabled) return CCD_ERROR_ALREADY;
    s_userId = userId;
    s_deviceId = deviceId;
    s_clusterId = clusterId;
    s_ansSessionKey = sessionKey;
    s_ansLoginBlob = loginBlob;
    const int rc = privStart();
    if (rc != 0) return rc;
    // Set only after privStart succeeded, so a failed start can be tried again without a stop. A
    // start during sleep counts as a success too, and this flag is then what makes the resume open
    // the client.
    s_isEnabled = true;
    return 0;
}

// May be called when nothing was started. The suspension flag and the background interval are kept
// for the next start.
int ANSConn_Stop() {
    MutexAutoLock lock(mutex());
    LOG_INFO("Stopping ANS");
    privCloseClient();
    s_devicesToWatch.reset();
    s_isEnabled = false;
    return 0;
}

bool ANSConn_UpdateListOfDevicesToWatch(const std::vector<uint64_t>& deviceIds) {
    LOG_INFO("Asking ANS to report status changes for %lu device(s)", static_cast<unsigned long>(deviceIds.size()));
    {
        MutexAutoLock lock(mutex());
        if (!s_isEnabled) {
            LOG_INFO("ANSConn was stopped; dropping request");
            return false;
        }
    }
    for (size_t i = 0; i < deviceIds.size(); i++) {
        LOG_INFO("device[%lu]: %" PRIu64, static_cast<unsigned long>(i), deviceIds[i]);
    }
    // Copied before the mutex is taken, so that only the exchange of the pointer happens under it.
    auto copy = std::make_unique<std::vector<uint64_t>>(deviceIds);
    MutexAutoLock lock(mutex());
    s_devicesToWatch = std::move(copy);
    if (s_isSuspended) {
        LOG_INFO("System suspended; delaying ans_setSubscriptions");
        return true;
    }
    // Enabled without a client is possible after a reopening that failed; the list then waits for
    // the next privStart.
    if (s_client == nullptr) return true;
    return ans_setSubscriptions(s_client, 0, 0, s_devicesToWatch->data(), static_cast<int>(s_devicesToWatch->size())) !=
           0;
}

int ANSConn_WakeDevice(uint64_t deviceId) {
    MutexAutoLock lock(mutex());
    if (s_isSuspended) {
        LOG_INFO("System suspended; dropping request");
        return CCD_ERROR_NOT_CONNECTED;
    }
    if (s_client == nullptr) {
        LOG_INFO("ANSConn was stopped; dropping request");
        return CCD_ERROR_NOT_CONNECTED;
    }
    // The 64-bit id is sent as its high and low halves: 0x0000000A0000000B goes out as 0xA and
    // 0xB.
    const int sent = ans_requestWakeup(s_client, static_cast<uint32_t>(deviceId >> 32), static_cast<uint32_t>(deviceId));
    // The client reports success as nonzero, the opposite of this module's codes.
    return sent != 0 ? 0 : CCD_ERROR_SEND_FAILED;
}

// Only the client is given up. The enabled flag, the credentials and the watched devices stay,
// which is all the resume needs to reopen.
void ANSConn_GoingToSleepCb() {
    MutexAutoLock lock(mutex());
    if (s_isSuspended) {
        LOG_ERROR("Already suspended; ignoring");
        return;
    }
    s_isSuspended = true;
    LOG_INFO("Suspending ANS");
    privCloseClient();
}

void ANSConn_ResumeFromSleepCb() {
    MutexAutoLock lock(mutex());
    if (!s_isSuspended) {
        LOG_INFO("Not currently suspended; ignoring");
        return;
    }
    // Cleared before privStart, which would otherwise return without opening anything.
    s_isSuspended = false;
    // False when the user was deactivated during the sleep; then nothing is opened.
    if (s_isEnabled) {
        LOG_INFO("Resuming ANS");
        privStartIgnoreError();
    }
}

void ANSConn_ForgetSuspension() {
    MutexAutoLock lock(mutex());
    s_isSuspended = false;
}

void ANSConn_ReportNetworkConnected() {
    MutexAutoLock lock(mutex());
    if (s_isSuspended) {
        LOG_INFO("System suspended; ignoring network connected");
    } else if (s_client == nullptr) {
        LOG_INFO("ANSConn was stopped; ignoring network connected");
    } else {
        LOG_INFO("Calling ans_onNetworkConnected");
        ans_onNetworkConnected(s_client);
    }
}

void ANSConn_SetForegroundMode(int32_t backgroundIntervalSec) {
    MutexAutoLock lock(mutex());
    // An unchanged interval is not sent to the client again.
    if (backgroundIntervalSec == s_backgroundIntervalSec) return;
    s_backgroundIntervalSec = backgroundIntervalSec;
    if (s_isSuspended) {
        LOG_INFO("[POWER]System suspended; will switch to background interval %d on next ans_open",
                 backgroundIntervalSec);
    } else if (s_client == nullptr) {
        LOG_INFO("[POWER]ANSConn was stopped; will switch to background interval %d on next ans_open",
                 backgroundIntervalSec);
    } else {
        LOG_INFO("[POWER]Calling ans_setForeground, backgroundModeIntervalSec=%d", backgroundIntervalSec);
        // The second argument is the foreground flag: an interval of 0 gives 1 and 0 microseconds,
        // while 300 gives 0 and 300,000,000.
        ans_setForeground(s_client, backgroundIntervalSec == 0 ? 1 : 0,
                          static_cast<uint64_t>(backgroundIntervalSec) * kUsPerSec);
    }
}

void ANSConn_PerformBackgroundTasks() {
    MutexAutoLock lock(mutex());
    // Only a warning; the background work is still run in foreground mode.
    if (s_backgroundIntervalSec < 1) LOG_WARN("ANSConn_PerformBackgroundTasks was called when in foreground mode");
    if (s_isSuspended) {
        LOG_INFO("System suspended; ignoring background task request");
        return;
    }
    if (s_client == nullptr) {
        LOG_INFO("ANSConn was stopped; ignoring background task request");
        return;
    }
    LOG_INFO("Calling ans_background");
    ans_background(s_client);
    // Released before the pause, so that callbacks and other callers are not held up by it. The
    // pause itself delays the calling thread, and the function returns only after it.
    lock.UnlockNow();
    LOG_INFO("Back from ans_background");
    VPLThread_Sleep(CCDTiming_Get().ansBackgroundPause);
}

// The answer describes the moment of the call; the connection may drop as soon as the mutex is
// released.
bool ANSConn_IsConnected() {
    MutexAutoLock lock(mutex());
    return s_isActive;
}

uint64_t ANSConn_GetLocalConnId() {
    MutexAutoLock lock(mutex());
    return s_currLocalConnId;
}
