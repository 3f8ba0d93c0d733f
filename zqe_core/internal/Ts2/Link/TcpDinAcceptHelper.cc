/*
 * Authenticates one accepted socket as the login server on a worker thread and reports the outcome
 * through the accept handler. Accept spawns threadMain, which registers the helper in an id table,
 * starts pxd_login and blocks on a semaphore. pxdLoginDone looks the id up, lets setRemoteUdi
 * store result, identity and session key under the mutex, then wakes the worker. The worker hands
 * the socket on or gives it up, and ends with a handler call carrying the invalid socket. WaitDone
 * has to join the worker before deletion, since the thread works on the raw object pointer.
 */
#include "TcpDinAcceptHelper.h"

#include "log.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "vpl_error.h"

namespace Ts2::Link {

namespace {
ObjectTracker<TcpDinAcceptHelper> g_dinAcceptHelpers;
}  // namespace

TcpDinAcceptHelper::TcpDinAcceptHelper(AcceptedSocketHandler handler, void* context, VPLSocket__t socket,
                                       LocalInfo* localInfo)
    : AcceptHelper(handler, context, localInfo), socket(socket) {
    LOG_INFO("TcpDinAcceptHelper[%p]: Created", static_cast<void*>(this));
}

TcpDinAcceptHelper::~TcpDinAcceptHelper() {
    // threadMain clears the member before it ends, so this closes only a socket whose worker never
    // ran, for example when the spawn failed.
    if (socket != VPLSOCKET_INVALID) VPLSocket_Close(socket);
    LOG_INFO("TcpDinAcceptHelper[%p]: Destroyed", static_cast<void*>(this));
}

int TcpDinAcceptHelper::Accept() {
    if (socket == VPLSOCKET_INVALID) {
        LOG_ERROR("TcpDinAcceptHelper[%p]: Invalid socket", static_cast<void*>(this));
        return TS_ERR_INVALID;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (threadState != 0) {
        LOG_ERROR("TcpDinAcceptHelper[%p]: Wrong thread state %d", static_cast<void*>(this), threadState);
        return TS_ERR_WRONG_STATE;
    }
    // Taken back when the spawn fails, so that WaitDone does not join a thread that never existed
    // and Accept can be tried again.
    threadState = 1;
    const int rc = SpawnLinkThread(threadMainStatic, this, &thread);
    if (rc != 0) {
        LOG_ERROR("TcpDinAcceptHelper[%p]: Failed to spawn thread: err %d", static_cast<void*>(this), rc);
        threadState = 0;
        return rc;
    }
    return 0;
}

int TcpDinAcceptHelper::WaitDone() {
    std::unique_lock<std::mutex> lock(mutex);
    if (threadState != 0) {
        // The worker and the login callback both take this mutex, so joining with it held would
        // never return.
        lock.unlock();
        const int rc = VPLDetachableThread_Join(&thread);
        lock.lock();
        if (rc != 0) {
            LOG_ERROR("TcpDinAcceptHelper[%p]: Failed to Join thread: err %d", static_cast<void*>(this), rc);
            return rc;
        }
        threadState = 0;
    }
    return 0;
}

void* TcpDinAcceptHelper::threadMainStatic(void* arg) {
    static_cast<TcpDinAcceptHelper*>(arg)->threadMain();
    return nullptr;
}

void TcpDinAcceptHelper::threadMain() {
    void* self = static_cast<void*>(this);
    const Settings s = CurrentSettings();
    // Once pxd_login has started the socket is the login thread's unless it succeeds.
    bool ownSocket = true;
    do {
        std::string serverKey;
        int rc = localInfo->GetCcdServerKey(serverKey);
        if (rc != 0) {
            LOG_ERROR("TcpDinAcceptHelper[%p]: Failed to get CcdServerKey: err %d", self, rc);
            break;
        }
        const std::string instance = InstanceText(localInfo->GetInstanceId());
        pxd_login_params_t params;
        params.socket = socket;
        params.callback = pxdLoginDone;
        params.server_mode = 1;
        params.expected = {"", localInfo->GetUserId(), localInfo->GetDeviceId(), instance.c_str()};
        params.server_key = serverKey.data();
        params.server_key_length = static_cast<int>(serverKey.size());
        // Registered before pxd_login starts, because the callback can come before that call
        // returns; with no entry to find it would close the socket of a successful login.
        const uint32_t id = g_dinAcceptHelpers.Add(this);
        params.context = id;
        LOG_INFO("TcpDinAcceptHelper[%p]: Calling pxd_login", self);
        pxd_status_t status;
        pxd_login(&params, &status);
        if (status.error != 0) {
            LOG_ERROR("TcpDinAcceptHelper[%p]: pxd_login failed: err %s", self,
                      status.message != nullptr ? status.message : "");
            g_dinAcceptHelpers.Remove(id);
            break;
        }
        ownSocket = false;
        rc = loginSem.TimedWait(s.loginWait);
        // From here a callback that looks up the id finds nothing. The result decides below, not
        // rc: if the wait timed out but a callback stored its result just before this removal, the
        // login still counts as answered.
        g_dinAcceptHelpers.Remove(id);
        uint64_t result;
        bool known;
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = loginResult;
            known = remoteKnown;
        }
        if (result == 0) {
            if (rc == VPL_ERR_TIMEOUT) {
                LOG_WARN("TcpDinAcceptHelper[%p]: Timed out waiting for pxd_login to succeed", self);
            } else {
                LOG_WARN("TcpDinAcceptHelper[%p]: Failed waiting for pxd_login to succeed: err %d", self, rc);
            }
            break;
        }
        if (result != PXD_RESULT_SUCCESSFUL) break;  // the login thread closes the socket
        ownSocket = true;
        // A login whose identity could not be read gives no session key: refused.
        if (!known) break;
        // A valid login is not enough: a device for which the local information has no protocol
        // version is refused, and since the socket is ours again it is closed below.
        if (!localInfo->HasDeviceCcdProtocolVersion(remoteDeviceId)) {
            LOG_ERROR("TcpDinAcceptHelper[%p]: Device %llu is not authorized to connect.", self,
                      static_cast<unsigned long long>(remoteDeviceId));
            break;
        }
        std::unique_ptr<std::string> key;
        try {
            key = std::make_unique<std::string>(sessionKey);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("TcpDinAcceptHelper[%p]: Copy sessionKey failed, out of memory.", self);
            break;
        }
        const VPLSocket__t handed = socket;
        // Cleared before the handler runs, so neither the end of this function nor the destructor
        // can close a socket that now belongs to the handler.
        socket = VPLSOCKET_INVALID;
        ownSocket = false;
        acceptedSocketHandler(handed, ROUTE_TYPE_DIN, remoteUserId, remoteDeviceId, remoteInstanceId, std::move(key),
                              this, acceptedSocketHandlerContext);
    } while (false);
    if (ownSocket) VPLSocket_Close(socket);
    socket = VPLSOCKET_INVALID;
    // Made on success and failure alike, so after a hand-over it is the second call. The ids are
    // still 0 when no login named the peer.
    acceptedSocketHandler(VPLSOCKET_INVALID, ROUTE_TYPE_INVALID, remoteUserId, remoteDeviceId, remoteInstanceId, nullptr,
                          this, acceptedSocketHandlerContext);
}

void TcpDinAcceptHelper::setRemoteUdi(pxd_cb_data_t* data) {
    void* self = static_cast<void*>(this);
    LOG_INFO("TcpDinAcceptHelper[%p]: pxd_login result %llu", self, static_cast<unsigned long long>(data->result));
    std::lock_guard<std::mutex> lock(mutex);
    // The worker reads 0 as "no callback came", so a callback that brings 0 is stored as a
    // failure.
    loginResult = data->result != 0 ? data->result : PXD_RESULT_OP_FAILED;
    if (data->result != PXD_RESULT_SUCCESSFUL) {
        LOG_ERROR("TcpDinAcceptHelper[%p]: Authentication failed: result %llu", self,
                  static_cast<unsigned long long>(data->result));
        if (data->result == PXD_RESULT_CREDENTIALS_REJECTED) localInfo->ResetCcdServerKey();
        return;
    }
    if (data->blob == nullptr) return;
    const pxd_blob_t& b = *data->blob;
    LOG_INFO("TcpDinAcceptHelper[%p]: remote UDI is <%llu,%llu,%s>", self,
             static_cast<unsigned long long>(b.client_user), static_cast<unsigned long long>(b.client_device),
             b.client_instance.c_str());
    remoteUserId = b.client_user;
    remoteDeviceId = b.client_device;
    uint32_t instance = 0;
    // User and device ids are already stored here, but remoteKnown stays false, so the worker
    // closes the socket although the login succeeded.
    if (!ParseInstance(b.client_instance.c_str(), &instance)) {
        LOG_ERROR("TcpDinAcceptHelper[%p]: Failed to parse instanceId string.", self);
        return;
    }
    remoteInstanceId = instance;
    sessionKey.assign(b.key.begin(), b.key.end());
    remoteKnown = true;
}

void TcpDinAcceptHelper::pxdLoginDone(pxd_cb_data_t* data) {
    const bool found = g_dinAcceptHelpers.Locked(data->op_context, [&](TcpDinAcceptHelper* h) {
        h->setRemoteUdi(data);
        // Posted after the result is stored, so the woken worker finds it complete.
        h->loginSem.Post();
    });
    if (!found) CloseLateLoginSocket(data->result, data->socket);
}

}  // namespace Ts2::Link
