/*
 * Accepts a link that a peer opens through the proxy, then tries for a direct one to the same
 * peer. The first thread passes the payload to pxd_receive, waits for IncomingRequest and
 * IncomingLogin, starts the second thread and hands the relayed socket to the owner's handler. The
 * second tries p2p_connect and a login over the new socket. Each keeps a context on its stack;
 * callbacks know only its id, fill it in and post its semaphores. A last handler call without a
 * socket marks the end. Cancel cuts the waits short and WaitDone joins the threads.
 */
#include "PrxP2PAcceptHelper.h"

#include "PrxP2PConnHelper.h"
#include "log.h"
#include "p2p.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "vpl_error.h"

namespace Ts2::Link {

namespace {
// Maps the ids given to the pxd and p2p calls to live contexts. Each id is removed before its
// context leaves scope, so a late callback finds nothing instead of writing to a dead stack frame.
ObjectTracker<PclAcceptCtxt> g_acceptContexts;
}  // namespace

// The client is read only in prxThreadMain and under clientMutex, which belongs to the caller and
// must outlive that thread's use of it.
PrxP2PAcceptHelper::PrxP2PAcceptHelper(AcceptedSocketHandler handler, void* context, std::mutex& clientMutex,
                                       pxd_client_t* const& client, const char* payload, uint32_t size,
                                       LocalInfo* localInfo)
    : AcceptHelper(handler, context, localInfo),
      clientMutex(clientMutex),
      pxdClient(client),
      payload(payload),
      payloadSize(size) {
    LOG_INFO("PrxP2PAcceptHelper[%p]: Created", static_cast<void*>(this));
}

PrxP2PAcceptHelper::~PrxP2PAcceptHelper() { LOG_INFO("PrxP2PAcceptHelper[%p]: Destroyed", static_cast<void*>(this)); }

// Returns without waiting; results come through the handler. After a 0 return the handler gets
// exactly one closing call without a socket, following any links. After an error it is not called
// at all.
int PrxP2PAcceptHelper::Accept() {
    void* self = static_cast<void*>(this);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadState != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Wrong thread state %d", self, threadState);
            return TS_ERR_WRONG_STATE;
        }
        // Claimed before the spawn, so a second Accept is refused meanwhile. A failed spawn gives
        // it back, and WaitDone then has nothing to join.
        threadState = 1;
        threadRole = 0;
    }
    const int rc = SpawnLinkThread(prxThreadMainStatic, this, &prxThread);
    if (rc != 0) {
        LOG_ERROR("PrxP2PAcceptHelper[%p]: Failed to spawn thread: err %d", self, rc);
        std::lock_guard<std::mutex> lock(mutex);
        threadState = 0;
        return rc;
    }
    return 0;
}

int PrxP2PAcceptHelper::WaitDone() {
    void* self = static_cast<void*>(this);
    int state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = threadState;
    }
    if (state != 0) {
        int rc = VPLDetachableThread_Join(&prxThread);
        // The order matters: the first thread sets threadRole, so its value is final only once
        // that thread has been joined. Role 1 means that the second thread was started. If a join
        // fails, threadState keeps its value and Accept stays refused.
        if (rc == 0 && threadRole == 1) rc = VPLDetachableThread_Join(&p2pThread);
        if (rc != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Failed to Join thread: err %d", self, rc);
            return rc;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    threadState = 0;
    return 0;
}

// Posts both semaphores of both contexts, as it does not know which wait a thread is in. A post
// that lands just before a wait begins is kept by the semaphore, so that wait returns at once.
void PrxP2PAcceptHelper::Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancel = true;
    for (PclAcceptCtxt* ctx : {prxCtx, p2pCtx}) {
        if (ctx == nullptr) continue;
        ctx->requestSem.Post();
        ctx->loginSem.Post();
    }
}

// Publishes the context and reads cancel in one locked step: either Cancel finds the context and
// posts to it, or this returns false. The slot is filled in both cases, so the caller must untrack
// on each path.
bool PrxP2PAcceptHelper::track(PclAcceptCtxt** slot, PclAcceptCtxt* ctx) {
    std::lock_guard<std::mutex> lock(mutex);
    *slot = ctx;
    return !cancel;
}

// Must run before the context leaves scope, or Cancel would post to semaphores that no longer
// exist.
void PrxP2PAcceptHelper::untrack(PclAcceptCtxt** slot) {
    std::lock_guard<std::mutex> lock(mutex);
    *slot = nullptr;
}

bool PrxP2PAcceptHelper::cancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancel;
}

void* PrxP2PAcceptHelper::prxThreadMainStatic(void* arg) {
    static_cast<PrxP2PAcceptHelper*>(arg)->prxThreadMain();
    return nullptr;
}

void* PrxP2PAcceptHelper::p2pThreadMainStatic(void* arg) {
    static_cast<PrxP2PAcceptHelper*>(arg)->p2pThreadMain();
    return nullptr;
}

// Reports the end with no socket, route or key. The ids are whatever a login has stored so far;
// they are copied out first so that the handler runs without mutex.
void PrxP2PAcceptHelper::finalCall() {
    uint64_t u, d;
    uint32_t i;
    {
        std::lock_guard<std::mutex> lock(mutex);
        u = remoteUserId;
        d = remoteDeviceId;
        i = remoteInstanceId;
    }
    acceptedSocketHandler(VPLSOCKET_INVALID, ROUTE_TYPE_INVALID, u, d, i, nullptr, this, acceptedSocketHandlerContext);
}

void PrxP2PAcceptHelper::prxThreadMain() {
    void* self = static_cast<void*>(this);
    const Settings s = CurrentSettings();
    PclAcceptCtxt ctx(this);
    bool handedOver = false;
    do {
        // From here on Cancel wakes this thread's waits; each wait is entered only while
        // not cancelled, so a wake-up is never used up by an earlier wait.
        if (!track(&prxCtx, &ctx)) break;
        std::string serverKey;
        int rc = localInfo->GetCcdServerKey(serverKey);
        if (rc != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: GetCcdServerKey failed: err %d", self, rc);
            break;
        }
        // Registered before pxd_receive, so that a callback arriving before that call returns
        // already finds the context.
        const uint32_t id = g_acceptContexts.Add(&ctx);
        LOG_INFO("PrxP2PAcceptHelper[%p]: Calling pxd_receive", self);
        pxd_status_t status;
        {
            // Held across the call so the listener cannot free the client under it.
            std::lock_guard<std::mutex> lock(clientMutex);
            pxd_receive_params_t r;
            r.buffer = payload;
            r.buffer_length = static_cast<int>(payloadSize);
            r.server_key = serverKey.data();
            r.server_key_length = static_cast<int>(serverKey.size());
            r.client = pxdClient;
            r.opaque = id;
            pxd_receive(&r, &status);
        }
        if (status.error != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: pxd_receive failed: err %d, Msg: %s", self, status.error,
                      pxd_status_message(status));
            g_acceptContexts.Remove(id);
            break;
        }
        // The wait ends on IncomingRequest's post, on Cancel's or on the time limit. A zero rc
        // therefore does not prove success, which is why ctx.result is read next.
        rc = cancelled() ? VPL_ERR_CANCELED : ctx.requestSem.TimedWait(s.incomingRequestWait);
        if (rc != 0) {
            g_acceptContexts.Remove(id);
            if (rc == VPL_ERR_TIMEOUT) {
                LOG_WARN("PrxP2PAcceptHelper[%p]: Timed out waiting for incoming_request", self);
            } else {
                LOG_WARN("PrxP2PAcceptHelper[%p]: Failed waiting for incoming_request: err %d", self, rc);
            }
            break;
        }
        int requestResult;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requestResult = ctx.result;
        }
        if (requestResult != 0) {
            g_acceptContexts.Remove(id);
            LOG_ERROR("PrxP2PAcceptHelper[%p]: incomingRequest failed: err %d", self, requestResult);
            break;
        }
        rc = cancelled() ? VPL_ERR_CANCELED : ctx.loginSem.TimedWait(s.incomingLoginWait);
        g_acceptContexts.Remove(id);
        // loginResult decides and rc only selects the message: a login that arrived just as the
        // wait timed out is still taken. The id is removed first, so no later callback can find
        // the context.
        if (ctx.loginResult != 0) {
            if (rc == VPL_ERR_TIMEOUT) {
                LOG_WARN("PrxP2PAcceptHelper[%p]: Timed out waiting for incoming_login", self);
                // Among the failures handled here only a timeout resets the server key; a
                // cancelled wait or a reported login failure leaves it in place.
                localInfo->ResetCcdServerKey();
            } else if (rc != 0) {
                LOG_WARN("PrxP2PAcceptHelper[%p]: Failed waiting for incoming_login: err %d", self, rc);
            } else {
                LOG_ERROR("PrxP2PAcceptHelper[%p]: incomingLogin failed: err %d", self, ctx.loginResult);
            }
            break;
        }
        uint64_t device;
        {
            std::lock_guard<std::mutex> lock(mutex);
            device = remoteDeviceId;
        }
        // A good login is not enough: a device for which localInfo has no protocol version is
        // turned away, and its socket is closed after the loop.
        if (!localInfo->HasDeviceCcdProtocolVersion(device)) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Device %llu is not authorized to connect", self,
                      static_cast<unsigned long long>(device));
            break;
        }
        std::unique_ptr<std::string> key;
        try {
            std::lock_guard<std::mutex> lock(mutex);
            // A copy, because the handler takes its key by move while sessionKey is still needed
            // for the second thread's link.
            key = std::make_unique<std::string>(sessionKey);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Copy sessionKey failed, out of memory.", self);
            break;
        }
        if (ctx.socket == VPLSOCKET_INVALID) break;  // logged in, but no socket came
        if (cancelled()) break;                      // stopping: no link, no attempt
        // Both are set before the spawn, because the new thread reads prxSocket and WaitDone goes
        // by threadRole. A failed spawn undoes them, and the relayed link is then still handed
        // over, just without a direct attempt.
        threadRole = 1;
        prxSocket = ctx.socket;
        rc = SpawnLinkThread(p2pThreadMainStatic, this, &p2pThread);
        if (rc != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Failed to spawn thread: err %d", self, rc);
            threadRole = 0;
            prxSocket = VPLSOCKET_INVALID;
        }
        // The socket now goes to the handler. The context's copy is cleared so that the close
        // after the loop does not hit a socket in use.
        const VPLSocket__t relayed = ctx.socket;
        ctx.socket = VPLSOCKET_INVALID;
        handedOver = rc == 0;
        acceptedSocketHandler(relayed, ROUTE_TYPE_PRX, remoteUserId, remoteDeviceId, remoteInstanceId, std::move(key),
                              this, acceptedSocketHandlerContext);
        // The peer-to-peer thread's final call must come after this hand-over.
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under mutex, so p2pThreadMain cannot test the flag, miss the notify and then
            // sleep on.
            relayHandOverDone = true;
        }
        relayHandOver.notify_all();
    } while (false);
    untrack(&prxCtx);
    if (ctx.socket != VPLSOCKET_INVALID) VPLSocket_Close(ctx.socket);
    // Once the second thread has started, the closing call is its duty. Otherwise, a failed spawn
    // included, it falls to this thread, so the handler gets it once.
    if (!handedOver) finalCall();
}

void PrxP2PAcceptHelper::p2pThreadMain() {
    void* self = static_cast<void*>(this);
    const Settings s = CurrentSettings();
    const std::string instance = InstanceText(localInfo->GetInstanceId());
    PclAcceptCtxt ctx(this);
    std::optional<pxd_address_t> remote;
    {
        std::lock_guard<std::mutex> lock(mutex);
        remote = remoteExtAddr;
    }
    // True while closing ctx.socket is this thread's duty. It becomes true when p2p_connect
    // delivers a socket, false while the login holds it, true again after a good login, and false
    // when the handler takes over.
    bool ownSocket = false;
    do {
        if (!track(&p2pCtx, &ctx)) break;
        if (!remote) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Address of remoteExtAddr is NULL", self);
            break;
        }
        const VPLSocket_addr_t peer = ToSocketAddr(*remote);
        uint32_t id = g_acceptContexts.Add(&ctx);
        int rc = p2p_connect(prxSocket, &peer, sizeof(peer), id, p2pDoneCb);
        if (rc != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: p2p_connect failed: err %d", self, rc);
            g_acceptContexts.Remove(id);
            break;
        }
        rc = cancelled() ? VPL_ERR_CANCELED : ctx.loginSem.TimedWait(s.p2pWait);
        g_acceptContexts.Remove(id);
        // Looked at before rc, since p2pDoneCb may have delivered a socket just as the wait timed
        // out, and it must then be closed here.
        ownSocket = ctx.socket != VPLSOCKET_INVALID;
        if (rc == VPL_ERR_TIMEOUT) {
            LOG_WARN("PrxP2PAcceptHelper[%p]: Timed out waiting for p2p to succeed", self);
            break;
        }
        if (rc != 0) {
            LOG_WARN("PrxP2PAcceptHelper[%p]: Failed waiting for p2p to succeed: err %d", self, rc);
            break;
        }
        // cancelled() is asked again because Cancel's post also ends the wait with 0.
        if (ctx.result != 0 || cancelled()) {
            LOG_WARN("PrxP2PAcceptHelper[%p]: p2p done failed: err %d", self, ctx.result);
            break;
        }
        std::string serverKey;
        rc = localInfo->GetCcdServerKey(serverKey);
        if (rc != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: GetCcdServerKey failed: err %d", self, rc);
            break;
        }
        // p2pDoneCb left 0 here. Without this reset a login that never answers would look
        // successful, because ctx.result decides below.
        ctx.result = TS_ERR_FAILED;
        pxd_login_params_t login;
        login.socket = ctx.socket;
        login.callback = loginDone;
        login.server_mode = 1;
        login.expected = {"", localInfo->GetUserId(), localInfo->GetDeviceId(), instance.c_str()};
        login.server_key = serverKey.data();
        login.server_key_length = static_cast<int>(serverKey.size());
        // The same context gets a fresh id, the earlier one being removed already, and loginSem is
        // used a second time, now for the login's answer.
        id = g_acceptContexts.Add(&ctx);
        login.context = id;
        LOG_INFO("PrxP2PAcceptHelper[%p]: Calling pxd_login", self);
        pxd_status_t status;
        pxd_login(&login, &status);
        if (status.error != 0) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: pxd_login failed: err %d, Msg: %s", self, status.error,
                      pxd_status_message(status));
            g_acceptContexts.Remove(id);
            break;
        }
        ownSocket = false;  // the login thread closes it unless the login succeeds
        rc = cancelled() ? VPL_ERR_CANCELED : ctx.loginSem.TimedWait(s.loginWait);
        g_acceptContexts.Remove(id);
        // The result again outranks rc, so a login that finishes as the wait runs out is used.
        if (ctx.result != 0) {
            if (rc == VPL_ERR_TIMEOUT) {
                LOG_WARN("PrxP2PAcceptHelper[%p]: Timed out waiting for pxd_login to succeed", self);
            } else if (rc != 0) {
                LOG_WARN("PrxP2PAcceptHelper[%p]: Failed waiting for pxd_login to succeed: err %d", self, rc);
            } else {
                LOG_ERROR("PrxP2PAcceptHelper[%p]: login_done failed: err %d", self, ctx.result);
            }
            break;
        }
        ownSocket = true;
        uint64_t u, d;
        uint32_t i;
        std::unique_ptr<std::string> key;
        {
            // Identity and key of the relayed login are read in one locked section. If copying the
            // key fails, the break leaves ownSocket true and the socket is closed below.
            std::lock_guard<std::mutex> lock(mutex);
            u = remoteUserId;
            d = remoteDeviceId;
            i = remoteInstanceId;
            try {
                key = std::make_unique<std::string>(sessionKey);
            } catch (const std::bad_alloc&) {
                LOG_ERROR("PrxP2PAcceptHelper[%p]: Copy sessionKey failed, out of memory.", self);
                break;
            }
        }
        // The socket gets the relayed login's identity and key, so whoever logged in over
        // it must be that same device instance.
        uint32_t loginInstance = 0;
        if (ctx.loginUserId != u || ctx.loginDeviceId != d || !ParseInstance(ctx.loginInstance.c_str(), &loginInstance) ||
            loginInstance != i) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: p2p login by <%llu,%llu,%s> is not the relayed peer", self,
                      static_cast<unsigned long long>(ctx.loginUserId),
                      static_cast<unsigned long long>(ctx.loginDeviceId), ctx.loginInstance.c_str());
            break;
        }
        if (!localInfo->HasDeviceCcdProtocolVersion(d)) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: Device %llu is not authorized to connect", self,
                      static_cast<unsigned long long>(d));
            break;
        }
        // Cleared before the call, because the handler owns the socket from then on.
        ownSocket = false;
        acceptedSocketHandler(ctx.socket, ROUTE_TYPE_P2P, u, d, i, std::move(key), this, acceptedSocketHandlerContext);
    } while (false);
    untrack(&p2pCtx);
    if (ownSocket) VPLSocket_Close(ctx.socket);
    prxSocket = VPLSOCKET_INVALID;
    {
        // The relay thread hands the relayed link over right after starting this thread.
        std::unique_lock<std::mutex> lock(mutex);
        // Each way out of the loop above comes through here, even when no direct link was made.
        // The flag makes it harmless if the notify came before this wait.
        relayHandOver.wait(lock, [&] { return relayHandOverDone; });
    }
    finalCall();
}

// Success is judged by a first address of at least 4 bytes; data->result is only logged. On
// failure ctx->result keeps its earlier value, and the post still goes out so that prxThreadMain
// need not wait out its time. An unknown id is ignored, as there is no socket to close.
void PrxP2PAcceptHelper::IncomingRequest(pxd_cb_data_t* data) {
    g_acceptContexts.Locked(data->op_context, [&](PclAcceptCtxt* ctx) {
        PrxP2PAcceptHelper* h = ctx->helper;
        void* self = static_cast<void*>(h);
        LOG_INFO("PrxP2PAcceptHelper[%p]: IncomingRequest done: %llu", self,
                 static_cast<unsigned long long>(data->result));
        std::lock_guard<std::mutex> lock(h->mutex);
        if (data->address_count >= 1 && data->addresses != nullptr && data->addresses[0].ip_address.size() >= 4) {
            h->remoteExtAddr = data->addresses[0];
            ctx->result = 0;
            LOG_INFO("PrxP2PAcceptHelper[%p]: Remote external address %s", self,
                     AddressText(data->addresses[0]).c_str());
        } else {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: IncomingRequest failed: %llu", self,
                      static_cast<unsigned long long>(data->result));
        }
        ctx->requestSem.Post();
    });
}

// loginResult becomes 0 only after user, device, instance and key are all stored. If the instance
// text cannot be parsed, the login counts as failed, though finalCall will still report the user
// and device stored before that.
void PrxP2PAcceptHelper::IncomingLogin(pxd_cb_data_t* data) {
    const bool found = g_acceptContexts.Locked(data->op_context, [&](PclAcceptCtxt* ctx) {
        PrxP2PAcceptHelper* h = ctx->helper;
        void* self = static_cast<void*>(h);
        LOG_INFO("PrxP2PAcceptHelper[%p]: IncomingLogin done: %llu", self, static_cast<unsigned long long>(data->result));
        // Kept whatever the result, so that prxThreadMain closes it when the login failed.
        ctx->socket = data->socket;
        std::lock_guard<std::mutex> lock(h->mutex);
        if (data->result == PXD_RESULT_SUCCESSFUL && data->blob != nullptr) {
            const pxd_blob_t& b = *data->blob;
            h->remoteUserId = b.client_user;
            h->remoteDeviceId = b.client_device;
            uint32_t instance = 0;
            if (ParseInstance(b.client_instance.c_str(), &instance)) {
                h->remoteInstanceId = instance;
                h->sessionKey.assign(b.key.begin(), b.key.end());
                ctx->loginResult = 0;
            } else {
                LOG_ERROR("PrxP2PAcceptHelper[%p]: Failed to parse instanceId string", self);
            }
        } else {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: IncomingLogin failed: %llu", self,
                      static_cast<unsigned long long>(data->result));
        }
        ctx->loginSem.Post();
    });
    // Without a context the waiting thread has given up, and nobody else would close this socket.
    if (!found) CloseLateSocket(data->socket);
}

// Posts loginSem although no login has begun: the second thread waits on that one semaphore, first
// for the connection and then for the login. The helper's mutex is not taken, as only the context
// is written.
void PrxP2PAcceptHelper::p2pDoneCb(int result, VPLSocket__t socket, uint32_t opaque) {
    const bool found = g_acceptContexts.Locked(opaque, [&](PclAcceptCtxt* ctx) {
        void* self = static_cast<void*>(ctx->helper);
        LOG_INFO("PrxP2PAcceptHelper[%p]: p2p done: %d", self, result);
        ctx->socket = socket;
        if (result != 0) {
            LOG_WARN("PrxP2PAcceptHelper[%p]: p2p done failed: %d", self, result);
        } else {
            ctx->result = 0;
        }
        ctx->loginSem.Post();
    });
    if (!found) CloseLateSocket(socket);
}

// The identity goes into the context and not into the helper, where it would overwrite the relayed
// login's identity that p2pThreadMain compares it with.
void PrxP2PAcceptHelper::loginDone(pxd_cb_data_t* data) {
    const bool found = g_acceptContexts.Locked(data->op_context, [&](PclAcceptCtxt* ctx) {
        PrxP2PAcceptHelper* h = ctx->helper;
        void* self = static_cast<void*>(h);
        LOG_INFO("PrxP2PAcceptHelper[%p]: loginDone done: %llu", self, static_cast<unsigned long long>(data->result));
        ctx->socket = data->socket;
        if (data->result != PXD_RESULT_SUCCESSFUL) {
            LOG_ERROR("PrxP2PAcceptHelper[%p]: loginDone failed: %llu", self, static_cast<unsigned long long>(data->result));
            // Only rejected credentials reset the server key; other failures leave it.
            if (data->result == PXD_RESULT_CREDENTIALS_REJECTED) h->localInfo->ResetCcdServerKey();
        } else {
            ctx->result = 0;
            if (data->blob != nullptr) {
                ctx->loginUserId = data->blob->client_user;
                ctx->loginDeviceId = data->blob->client_device;
                ctx->loginInstance = data->blob->client_instance;
            }
        }
        ctx->loginSem.Post();
    });
    // The result is passed as well, because the login side closes the socket itself unless the
    // login succeeded.
    if (!found) CloseLateLoginSocket(data->result, data->socket);
}

}  // namespace Ts2::Link
