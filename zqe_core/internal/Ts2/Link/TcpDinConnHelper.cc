/*
 * Connects to a peer over TCP on a worker thread, authenticates as the login client and passes the
 * socket to the connect handler. Connect spawns threadMain, which creates the socket, looks up the
 * address, connects, fetches credentials and logs in, in that order. A failing step leaves for a
 * shared exit that closes the socket if the worker still owns it and makes the final handler call.
 * The login answers through pxdLoginDone, which finds the helper by id, stores the result under
 * the mutex and posts the semaphore the worker waits on. WaitDone must have joined the worker
 * before the object is deleted.
 */
#include "TcpDinConnHelper.h"

#include <arpa/inet.h>

#include "log.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "vpl_error.h"

namespace Ts2::Link {

namespace {
// Login callbacks carry an id from this table instead of a pointer, so one that arrives after the
// helper is gone finds no entry rather than freed memory.
ObjectTracker<TcpDinConnHelper> g_dinConnHelpers;
}  // namespace

TcpDinConnHelper::TcpDinConnHelper(uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                                   ConnectedSocketHandler handler, void* context, LocalInfo* localInfo)
    : ConnectHelper(remoteUserId, remoteDeviceId, remoteInstanceId, handler, context, localInfo) {
    LOG_INFO("TcpDinConnHelper[%p]: Created", static_cast<void*>(this));
}

TcpDinConnHelper::~TcpDinConnHelper() { LOG_INFO("TcpDinConnHelper[%p]: Destroyed", static_cast<void*>(this)); }

int TcpDinConnHelper::Connect() {
    // Held across the spawn, so WaitDone cannot see state 1 while the thread handle is still being
    // filled in.
    std::lock_guard<std::mutex> lock(mutex);
    if (threadState != 0) {
        LOG_ERROR("TcpDinConnHelper[%p]: Wrong thread state %d", static_cast<void*>(this), threadState);
        return TS_ERR_WRONG_STATE;
    }
    threadState = 1;
    const int rc = SpawnLinkThread(threadMainStatic, this, &thread);
    if (rc != 0) {
        LOG_ERROR("TcpDinConnHelper[%p]: Failed to spawn thread: err %d", static_cast<void*>(this), rc);
        threadState = 0;
        return rc;
    }
    return 0;
}

int TcpDinConnHelper::WaitDone() {
    std::unique_lock<std::mutex> lock(mutex);
    if (threadState != 0) {
        // Released for the join because the worker locks the same mutex to read the login result;
        // keeping it would deadlock.
        lock.unlock();
        const int rc = VPLDetachableThread_Join(&thread);
        lock.lock();
        if (rc != 0) {
            LOG_ERROR("TcpDinConnHelper[%p]: Failed to Join thread: err %d", static_cast<void*>(this), rc);
            // threadState stays 1 after a failed join, so WaitDone can be called again and Connect
            // still refuses to start a second worker.
            return rc;
        }
        threadState = 0;
    }
    return 0;
}

void* TcpDinConnHelper::threadMainStatic(void* arg) {
    static_cast<TcpDinConnHelper*>(arg)->threadMain();
    return nullptr;
}

void TcpDinConnHelper::threadMain() {
    void* self = static_cast<void*>(this);
    const Settings s = CurrentSettings();
    const unsigned long long ru = remoteUserId, rd = remoteDeviceId;
    const unsigned ri = remoteInstanceId;
    // Until pxd_login has been started the socket is ours to close; after that the login
    // thread closes it on every result but success.
    bool ownSocket = true;
    VPLSocket__t sock = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
    // Runs once; each break is a jump to the common exit below, where ownSocket tells whether
    // there is a socket to close.
    do {
        if (sock == VPLSOCKET_INVALID) {
            LOG_ERROR("TcpDinConnHelper[%p]: Failed to create socket: err %d", self, VPL_ERR_SOCKET);
            ownSocket = false;
            break;
        }
        // Turns off Nagle's algorithm, so small writes are sent without waiting for earlier data
        // to be acknowledged.
        const int one = 1;
        int rc = VPLSocket_SetSockOpt(sock, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &one, sizeof(one));
        if (rc != 0) {
            LOG_ERROR("TcpDinConnHelper[%p]: Failed to set socket opt: err %d", self, rc);
            break;
        }
        VPLNet_addr_t addr = 0;
        uint16_t port = 0;
        rc = localInfo->GetServerTcpDinAddrPort(remoteUserId, remoteDeviceId, remoteInstanceId, addr, port);
        if (rc != 0) {
            LOG_ERROR("TcpDinConnHelper[%p]: Failed to get addr:port for UDI<%llu,%llu,%u>: err %d", self, ru, rd, ri,
                      rc);
            break;
        }
        const uint32_t host = ntohl(addr);
        LOG_INFO("TcpDinConnHelper[%p]: Connecting to %u.%u.%u.%u:%u for UDI<%llu,%llu,%u>", self, host >> 24,
                 (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF, port, ru, rd, ri);
        // The address goes in unchanged, while the port is in host order and needs htons.
        const VPLSocket_addr_t to{VPL_PF_INET, addr, htons(port)};
        rc = VPLSocket_ConnectWithTimeout(sock, &to, sizeof(to), s.connectPrivate, s.connectOther);
        if (rc != 0) {
            LOG_ERROR("TcpDinConnHelper[%p]: Failed to connect: %d", self, rc);
            break;
        }
        LOG_INFO("TcpDinConnHelper[%p]: Connected to UDI<%llu,%llu,%u>", self, ru, rd, ri);
        std::string sessionKey, loginBlob;
        // Asked for only once the TCP connection stands, so an unreachable peer costs no
        // credential query.
        rc = localInfo->GetCcdSessionKey(remoteUserId, remoteDeviceId, remoteInstanceId, sessionKey, loginBlob);
        if (rc != 0) {
            LOG_ERROR("TcpDinConnHelper[%p]: Failed to get CcdSessionKey: %d", self, rc);
            break;
        }
        const std::string instance = InstanceText(localInfo->GetInstanceId());
        pxd_login_params_t params;
        params.socket = sock;
        params.callback = pxdLoginDone;
        params.server_mode = 0;
        params.credentials.id = {"", localInfo->GetUserId(), localInfo->GetDeviceId(), instance.c_str()};
        params.credentials.blob = loginBlob.data();
        params.credentials.blob_length = static_cast<int>(loginBlob.size());
        params.credentials.key = sessionKey.data();
        params.credentials.key_length = static_cast<int>(sessionKey.size());
        // Must come before pxd_login: a fast callback that found no entry would be treated as
        // late, and its socket closed.
        const uint32_t id = g_dinConnHelpers.Add(this);
        params.context = id;
        LOG_INFO("TcpDinConnHelper[%p]: Calling pxd_login", self);
        pxd_status_t status;
        pxd_login(&params, &status);
        if (status.error != 0) {
            LOG_ERROR("TcpDinConnHelper[%p]: pxd_login failed: err %s", self,
                      status.message != nullptr ? status.message : "");
            // The login never started, so the id is withdrawn and ownSocket is still true, which
            // makes the exit close the socket.
            g_dinConnHelpers.Remove(id);
            break;
        }
        ownSocket = false;
        rc = loginSem.TimedWait(s.loginWait);
        // Ends the callback's access to this helper before the result is read. A result stored
        // between a timeout and this point is still honoured, because the code below tests result
        // first and uses rc only for the log.
        g_dinConnHelpers.Remove(id);
        uint64_t result;
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = loginResult;
        }
        if (result == 0) {
            // No callback came: the login thread ends by its own I/O limits and closes
            // the socket (or, succeeding late, its callback finds no waiter and does).
            if (rc == VPL_ERR_TIMEOUT) {
                LOG_WARN("TcpDinConnHelper[%p]: Timed out waiting for pxd_login to succeed", self);
            } else {
                LOG_WARN("TcpDinConnHelper[%p]: Failed waiting for pxd_login to succeed: err %d", self, rc);
            }
            break;
        }
        if (result != PXD_RESULT_SUCCESSFUL) break;  // the login thread closes the socket
        // Success returns the socket to the worker, so running out of memory below closes it.
        ownSocket = true;
        LOG_INFO("TcpDinConnHelper[%p]: Connection to UDI<%llu,%llu,%u> authenticated", self, ru, rd, ri);
        std::unique_ptr<std::string> key;
        try {
            // The handler gets its own copy of the key that was used for the login.
            key = std::make_unique<std::string>(sessionKey);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("TcpDinConnHelper[%p]: Copy sessionKey failed, out of memory.", self);
            break;
        }
        connectedSocketHandler(sock, ROUTE_TYPE_DIN, std::move(key), this, connectedSocketHandlerContext);
        ownSocket = false;
    } while (false);
    if (ownSocket) VPLSocket_Close(sock);
    // Reached on every path and tells the handler that nothing more will come; after a failure it
    // is the only call.
    connectedSocketHandler(VPLSOCKET_INVALID, ROUTE_TYPE_INVALID, nullptr, this, connectedSocketHandlerContext);
    LOG_INFO("TcpDinConnHelper[%p]: Thread exiting", self);
}

// Records only the outcome; the peer's ids were fixed at construction and are not taken from the
// login.
void TcpDinConnHelper::setRemoteUdi(pxd_cb_data_t* data) {
    void* self = static_cast<void*>(this);
    LOG_INFO("TcpDinConnHelper[%p]: pxd_login result %llu", self, static_cast<unsigned long long>(data->result));
    std::lock_guard<std::mutex> lock(mutex);
    // 0 is not a login result; it marks "no callback yet".
    loginResult = data->result != 0 ? data->result : PXD_RESULT_OP_FAILED;
    if (data->result != PXD_RESULT_SUCCESSFUL) {
        LOG_ERROR("TcpDinConnHelper[%p]: Authentication failed: result %llu", self,
                  static_cast<unsigned long long>(data->result));
        // A refused login means stale device-to-device credentials, whether the server
        // answered "op failed" or rejected them outright: fetch fresh ones.
        if (data->result == PXD_RESULT_OP_FAILED || data->result == PXD_RESULT_CREDENTIALS_REJECTED) {
            localInfo->ResetCcdSessionKey(remoteUserId, remoteDeviceId, remoteInstanceId);
        }
    }
}

void TcpDinConnHelper::pxdLoginDone(pxd_cb_data_t* data) {
    const bool found = g_dinConnHelpers.Locked(data->op_context, [&](TcpDinConnHelper* h) {
        h->setRemoteUdi(data);
        h->loginSem.Post();
    });
    // The worker has stopped waiting, so a socket from a late success has no other owner and is
    // closed here.
    if (!found) CloseLateLoginSocket(data->result, data->socket);
}

}  // namespace Ts2::Link
