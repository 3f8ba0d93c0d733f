/*
 * Builds an outgoing link to a peer device in two stages, each on its own thread. The relay thread
 * opens a relay client, waits to learn this side's external address, connects to the peer through
 * the relay and passes the relayed socket to the handler. It then lends that socket to a second
 * thread, which tries a direct connection to the peer's external address and logs in over it.
 * Library callbacks fill in a context found by id and post its semaphore, which the owning thread
 * is waiting on. The helper's mutex guards the learned addresses, the cancel flag and the pointers
 * through which Cancel reaches a waiting context. Each run ends with one final call to the handler
 * that carries no socket.
 */
#include "PrxP2PConnHelper.h"

#include <arpa/inet.h>

#include <cstring>

#include "log.h"
#include "p2p.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "vpl_error.h"

namespace Ts2::Link {

namespace {
// Callbacks carry an id from this tracker instead of a pointer, because the contexts live on the
// helper threads' stacks. Once a thread has removed its id, a late callback finds nothing, and
// those that bring a socket then dispose of it themselves.
ObjectTracker<PclConnCtxt> g_connContexts;

// The relay thread calls this as soon as the connect wait is over and again on its way out. The
// null test covers runs that ended before a client was opened.
void ClosePxdClient(pxd_client_t** client) {
    if (*client == nullptr) return;
    pxd_status_t status;
    pxd_close(client, 0, &status);
}
}  // namespace

std::string AddressText(const pxd_address_t& a) {
    char buf[40];
    if (a.ip_address.size() < 4) return "?";
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u:%u", a.ip_address[0], a.ip_address[1], a.ip_address[2],
                  a.ip_address[3], a.port);
    return buf;
}

// Requires at least four address bytes, since the copy has no length check; connectDone refuses
// shorter addresses before storing one. The bytes are copied as they stand, already in network
// order, while the port comes in host order and needs htons.
VPLSocket_addr_t ToSocketAddr(const pxd_address_t& a) {
    VPLSocket_addr_t out{VPL_PF_INET, 0, htons(static_cast<uint16_t>(a.port))};
    std::memcpy(&out.addr, a.ip_address.data(), 4);
    return out;
}

// The entries are positional, so their order must match the fields of pxd_callback_t. One table
// serves all helpers, because each callback finds its helper through the context id. loginDone is
// not in it; it is passed with the login parameters instead.
const pxd_callback_t PrxP2PConnHelper::kCallbacks = {
    supplyLocal, supplyExternal, connectDone, lookupDone, incomingRequest, incomingLogin, rejectCcdCreds, rejectPxdCreds,
};

PrxP2PConnHelper::PrxP2PConnHelper(uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                                   ConnectedSocketHandler handler, void* context, LocalInfo* localInfo)
    : ConnectHelper(remoteUserId, remoteDeviceId, remoteInstanceId, handler, context, localInfo) {
    LOG_INFO("PrxP2PConnHelper[%p]: Created", static_cast<void*>(this));
}

PrxP2PConnHelper::~PrxP2PConnHelper() { LOG_INFO("PrxP2PConnHelper[%p]: Destroyed", static_cast<void*>(this)); }

// Starts the relay thread and returns at once; links and failures after that reach the caller
// through the handler. A second call before WaitDone has finished is refused with
// TS_ERR_WRONG_STATE.
int PrxP2PConnHelper::Connect() {
    void* self = static_cast<void*>(this);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadState != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: Wrong thread state %d", self, threadState);
            return TS_ERR_WRONG_STATE;
        }
        // The state is claimed before the thread is spawned, so two concurrent calls cannot both
        // start one. A failed spawn puts it back to 0, which keeps WaitDone from joining a thread
        // that does not exist.
        threadState = 1;
        threadRole = 0;
    }
    const int rc = SpawnLinkThread(prxThreadMainStatic, this, &prxThread);
    if (rc != 0) {
        LOG_ERROR("PrxP2PConnHelper[%p]: Failed to spawn thread: err %d", self, rc);
        std::lock_guard<std::mutex> lock(mutex);
        threadState = 0;
        return rc;
    }
    return 0;
}

// Joins the relay thread first, because only that thread decides whether a peer-to-peer thread
// exists. Returns 0 straight away when nothing was started. If a join fails, the state stays 1, so
// a later Connect is still refused.
int PrxP2PConnHelper::WaitDone() {
    void* self = static_cast<void*>(this);
    int state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = threadState;
    }
    if (state != 0) {
        int rc = VPLDetachableThread_Join(&prxThread);
        if (rc != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: Failed to Join thread: err %d", self, rc);
            return rc;
        }
        LOG_INFO("PrxP2PConnHelper[%p]: Joined PRX thread", self);
        // The role is written by the relay thread only, which has ended.
        if (threadRole == 1) {
            rc = VPLDetachableThread_Join(&p2pThread);
            if (rc != 0) {
                LOG_ERROR("PrxP2PConnHelper[%p]: Failed to Join thread: err %d", self, rc);
                return rc;
            }
            LOG_INFO("PrxP2PConnHelper[%p]: Joined P2P thread", self);
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    threadState = 0;
    return 0;
}

// Sets the flag and wakes the waits under one lock. A thread about to wait either sees the flag or
// has already put its context in a slot and gets the post, so no wake-up is lost. The flag is not
// cleared again.
void PrxP2PConnHelper::Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cancel) LOG_INFO("PrxP2PConnHelper[%p]: Cancelled", static_cast<void*>(this));
    cancel = true;
    for (PclConnCtxt* ctx : {prxCtx, p2pCtx}) {
        if (ctx != nullptr) ctx->sem.Post();
    }
}

// Publishes the context in the slot for the length of the wait, so that Cancel can post it.
// Returns the wait's own result, or VPL_ERR_CANCELED without waiting when the helper was already
// cancelled.
int PrxP2PConnHelper::waitUnlessCancelled(PclConnCtxt** slot, PclConnCtxt* ctx, VPLTime_t timeout) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancel) return VPL_ERR_CANCELED;
        *slot = ctx;
    }
    const int rc = ctx->sem.TimedWait(timeout);
    // The slot must be cleared under the mutex before returning, since the context is on the
    // caller's stack and Cancel would otherwise post to a dead object. Cancellation wins over the
    // wait's result, even when a callback posted success at the same moment.
    std::lock_guard<std::mutex> lock(mutex);
    *slot = nullptr;
    return cancel ? VPL_ERR_CANCELED : rc;
}

bool PrxP2PConnHelper::cancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancel;
}

void* PrxP2PConnHelper::prxThreadMainStatic(void* arg) {
    static_cast<PrxP2PConnHelper*>(arg)->prxThreadMain();
    return nullptr;
}

void* PrxP2PConnHelper::p2pThreadMainStatic(void* arg) {
    static_cast<PrxP2PConnHelper*>(arg)->p2pThreadMain();
    return nullptr;
}

// Tells the handler that no further socket will come from this helper. The calling thread is still
// running afterwards, so the helper must stay alive until WaitDone has joined it.
void PrxP2PConnHelper::finalCall() {
    connectedSocketHandler(VPLSOCKET_INVALID, ROUTE_TYPE_INVALID, nullptr, this, connectedSocketHandlerContext);
}

// Runs the relay stage as a single-pass loop: every failure breaks out to the shared cleanup at
// the end, which closes a socket still held, closes the client and makes the final call unless the
// peer-to-peer thread owes it.
void PrxP2PConnHelper::prxThreadMain() {
    void* self = static_cast<void*>(this);
    const Settings s = CurrentSettings();
    const std::string localInstance = InstanceText(localInfo->GetInstanceId());
    const std::string remoteInstance = InstanceText(remoteInstanceId);
    // Holds a pointer into localInstance and is copied into both the open and the connect
    // parameters, so that string has to live as long as the whole function.
    const pxd_identity_t me{"", localInfo->GetUserId(), localInfo->GetDeviceId(), localInstance.c_str()};
    PclConnCtxt openCtx(this);
    PclConnCtxt connCtx(this);
    pxd_client_t* client = nullptr;
    bool handedOver = false;  // the final call belongs to the peer-to-peer thread
    do {
        if (cancelled()) break;
        std::string pxdKey, pxdBlob;
        int rc = localInfo->GetPxdSessionKey(pxdKey, pxdBlob);
        if (rc != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: GetPxdSessionKey failed: err %d", self, rc);
            break;
        }
        const std::string serverName = localInfo->GetPxdServerName();
        pxd_open_params_t open;
        open.cluster_name = serverName.c_str();
        open.server_port = s.relayPort;
        open.credentials = {me, pxdBlob.data(), static_cast<int>(pxdBlob.size()), pxdKey.data(),
                            static_cast<int>(pxdKey.size())};
        open.is_incoming = 0;
        open.callback = &kCallbacks;
        // The id is registered before pxd_open so that a callback arriving before the call returns
        // already finds its context. Every path after this must remove the id before openCtx goes
        // out of scope.
        const uint32_t openId = g_connContexts.Add(&openCtx);
        open.opaque = openId;
        LOG_INFO("PrxP2PConnHelper[%p]: Calling pxd_open", self);
        pxd_status_t status;
        client = pxd_open(&open, &status);
        // A client can come back together with an error status. It is not closed here; the cleanup
        // after the loop does that.
        if (client == nullptr || status.error != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: pxd_open failed: err %d, Msg: %s", self, status.error,
                      pxd_status_message(status));
            g_connContexts.Remove(openId);
            break;
        }
        // Either supplyExternal or rejectPxdCreds ends this wait. The latter posts without
        // touching the result, so a return of 0 only means that something answered, and
        // openCtx.result must be checked as well.
        rc = waitUnlessCancelled(&prxCtx, &openCtx, s.externalAddrWait);
        g_connContexts.Remove(openId);
        if (rc == VPL_ERR_TIMEOUT) {
            LOG_WARN("PrxP2PConnHelper[%p]: Timed out waiting for supply_external", self);
            break;
        }
        if (rc != 0) {
            LOG_WARN("PrxP2PConnHelper[%p]: Failed waiting for supply_external: err %d", self, rc);
            break;
        }
        if (openCtx.result != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: supply_external failed: err %d", self, openCtx.result);
            break;
        }
        std::string ccdKey, ccdBlob;
        rc = localInfo->GetCcdSessionKey(remoteUserId, remoteDeviceId, remoteInstanceId, ccdKey, ccdBlob);
        if (rc != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: GetCcdSessionKey failed: err %d", self, rc);
            break;
        }
        pxd_address_t ownAddress;
        {
            // supplyExternal writes the address under this mutex from a callback, so it is copied
            // out here. It is known to be set, because the result becomes 0 only together with it.
            // The local copy also backs the pointer in the connect parameters.
            std::lock_guard<std::mutex> lock(mutex);
            ownAddress = *localExtAddr;
        }
        pxd_connect_params_t conn;
        conn.target = {"", remoteUserId, remoteDeviceId, remoteInstance.c_str()};
        conn.credentials = {me, ccdBlob.data(), static_cast<int>(ccdBlob.size()), ccdKey.data(),
                            static_cast<int>(ccdKey.size())};
        conn.server_name = serverName.c_str();
        conn.address_count = 1;
        conn.addresses = &ownAddress;
        const uint32_t connId = g_connContexts.Add(&connCtx);
        conn.opaque = connId;
        LOG_INFO("PrxP2PConnHelper[%p]: Calling pxd_connect", self);
        pxd_connect(client, &conn, &status);
        if (status.error != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: pxd_connect failed: err %d, Msg: %s", self, status.error,
                      pxd_status_message(status));
            g_connContexts.Remove(connId);
            break;
        }
        // The client has to stay open through this wait, as the answer comes through its
        // callbacks. connectDone or rejectCcdCreds ends it; a connectDone that arrives after the
        // id is removed closes its own socket.
        rc = waitUnlessCancelled(&prxCtx, &connCtx, s.relayedConnWait);
        g_connContexts.Remove(connId);
        // The relayed socket, when it came, is ours now; the relay client is not needed.
        ClosePxdClient(&client);
        if (rc == VPL_ERR_TIMEOUT) {
            LOG_WARN("PrxP2PConnHelper[%p]: Timed out waiting for connect_done", self);
            break;
        }
        if (rc != 0) {
            LOG_WARN("PrxP2PConnHelper[%p]: Failed waiting for connect_done: err %d", self, rc);
            break;
        }
        if (connCtx.result != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: connect_done failed: err %d", self, connCtx.result);
            break;
        }
        if (cancelled()) break;  // stopping: no link, no attempt (the socket is closed below)
        std::unique_ptr<std::string> key;
        try {
            key = std::make_unique<std::string>(ccdKey);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("PrxP2PConnHelper[%p]: Copy sessionKey failed, out of memory.", self);
            break;
        }
        // Bit 4 turns the peer-to-peer attempt off and bit 8 turns the relayed hand-over off. Mode
        // 0 does both, 4 gives only the relayed link, and 8 only the direct one. With 12 neither
        // applies, so the relayed socket is closed and just the final call is made.
        const int vistel = localInfo->GetVistelMode();
        const bool handPrx = (vistel & 8) == 0;
        bool p2pStarted = false;
        if ((vistel & 4) == 0) {
            // These fields must be set before the spawn, because the new thread reads the socket
            // and the close flag without a lock. When the relayed link is not handed over, the
            // peer-to-peer thread becomes responsible for closing the lent socket.
            threadRole = 1;
            prxSocket = connCtx.socket;
            closeLentSocket = !handPrx;
            rc = SpawnLinkThread(p2pThreadMainStatic, this, &p2pThread);
            if (rc != 0) {
                LOG_ERROR("PrxP2PConnHelper[%p]: Failed to spawn thread: err %d", self, rc);
                threadRole = 0;
                prxSocket = VPLSOCKET_INVALID;
            } else {
                p2pStarted = true;
            }
        }
        // Ownership leaves the context here, so the cleanup after the loop does not close a socket
        // that the handler or the peer-to-peer thread now answers for.
        const VPLSocket__t relayed = connCtx.socket;
        connCtx.socket = VPLSOCKET_INVALID;
        if (handPrx) {
            connectedSocketHandler(relayed, ROUTE_TYPE_PRX, std::move(key), this, connectedSocketHandlerContext);
        } else if (!p2pStarted) {
            VPLSocket_Close(relayed);  // neither handed over nor lent: nobody else closes it
        }
        // When the spawn failed or was not wanted, this stays false and the relay thread makes the
        // final call itself, even after a successful relayed hand-over.
        handedOver = p2pStarted;
        // The peer-to-peer thread's final call must come after this hand-over.
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set even when the relayed link was not handed over. The peer-to-peer thread waits
            // for this flag without a timeout, so no path may leave the loop between starting that
            // thread and this point.
            relayHandOverDone = true;
        }
        relayHandOver.notify_all();
    } while (false);
    // Catches a socket that connectDone stored but that was not passed on, for instance when its
    // result was a failure or the helper was cancelled just after the connection came up.
    if (connCtx.socket != VPLSOCKET_INVALID) VPLSocket_Close(connCtx.socket);
    ClosePxdClient(&client);
    if (!handedOver) finalCall();
    LOG_INFO("PrxP2PConnHelper[%p]: PRX thread exiting", self);
}

// Runs the direct stage: connect to the peer from the lent socket, log in on the new socket, hand
// it over. Failures here leave the relayed link alone, and whatever happens this thread makes the
// final call.
void PrxP2PConnHelper::p2pThreadMain() {
    void* self = static_cast<void*>(this);
    const Settings s = CurrentSettings();
    const std::string localInstance = InstanceText(localInfo->GetInstanceId());
    PclConnCtxt ctx(this);
    std::optional<pxd_address_t> remote;
    {
        std::lock_guard<std::mutex> lock(mutex);
        remote = remoteExtAddr;
    }
    // True while ctx.socket is this thread's to close. It changes as the socket passes to the
    // login, back again on success, and on to the handler, so each break leaves the cleanup with
    // the right answer.
    bool ownSocket = false;
    do {
        if (!remote) {
            LOG_ERROR("PrxP2PConnHelper[%p]: Address of remoteExtAddr is NULL", self);
            break;
        }
        if (cancelled()) break;
        const VPLSocket_addr_t peer = ToSocketAddr(*remote);
        uint32_t id = g_connContexts.Add(&ctx);
        LOG_INFO("PrxP2PConnHelper[%p]: Calling p2p_connect", self);
        int rc = p2p_connect(prxSocket, &peer, sizeof(peer), id, p2pDoneCb);
        if (rc != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: p2p_connect failed: err %d", self, rc);
            g_connContexts.Remove(id);
            break;
        }
        rc = waitUnlessCancelled(&p2pCtx, &ctx, s.p2pWait);
        g_connContexts.Remove(id);
        // Decided before the wait's result is looked at, because p2pDoneCb stores the socket
        // whatever the outcome. If it ran between the timeout and the removal of the id, the
        // socket is here and must be closed although the wait reports a timeout.
        ownSocket = ctx.socket != VPLSOCKET_INVALID;
        if (rc == VPL_ERR_TIMEOUT) {
            LOG_WARN("PrxP2PConnHelper[%p]: Timed out waiting for p2p to succeed", self);
            break;
        }
        if (rc != 0) {
            LOG_WARN("PrxP2PConnHelper[%p]: Failed waiting for p2p to succeed: err %d", self, rc);
            break;
        }
        if (ctx.result != 0) {
            LOG_WARN("PrxP2PConnHelper[%p]: p2p done failed: err %d", self, ctx.result);
            break;
        }
        std::string ccdKey, ccdBlob;
        rc = localInfo->GetCcdSessionKey(remoteUserId, remoteDeviceId, remoteInstanceId, ccdKey, ccdBlob);
        if (rc != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: GetCcdSessionKey failed: err %d", self, rc);
            break;
        }
        if (cancelled()) break;
        // The context is reused for the login and still holds the 0 from the connect. Without this
        // reset a login that timed out would pass as successful, since the check below reads the
        // result and not the wait's return code.
        ctx.result = TS_ERR_FAILED;
        pxd_login_params_t login;
        login.socket = ctx.socket;
        login.callback = loginDone;
        login.server_mode = 0;
        login.credentials = {{"", localInfo->GetUserId(), localInfo->GetDeviceId(), localInstance.c_str()},
                             ccdBlob.data(), static_cast<int>(ccdBlob.size()), ccdKey.data(),
                             static_cast<int>(ccdKey.size())};
        // The connect's id was removed above, so the login gets a fresh one, and a stray connect
        // callback cannot be taken for the login's answer.
        id = g_connContexts.Add(&ctx);
        login.context = id;
        LOG_INFO("PrxP2PConnHelper[%p]: Calling pxd_login", self);
        pxd_status_t status;
        pxd_login(&login, &status);
        if (status.error != 0) {
            LOG_ERROR("PrxP2PConnHelper[%p]: pxd_login failed: err %d, Msg: %s", self, status.error,
                      pxd_status_message(status));
            g_connContexts.Remove(id);
            break;
        }
        ownSocket = false;  // the login thread closes it unless the login succeeds
        rc = waitUnlessCancelled(&p2pCtx, &ctx, s.loginWait);
        g_connContexts.Remove(id);
        // The result is tested before the wait's code on purpose. If loginDone reported success
        // just after the wait timed out but before the id was removed, the result is 0 and the
        // link is kept.
        if (ctx.result != 0) {
            if (rc == VPL_ERR_TIMEOUT) {
                LOG_WARN("PrxP2PConnHelper[%p]: Timed out waiting for pxd_login to succeed", self);
            } else if (rc != 0) {
                LOG_WARN("PrxP2PConnHelper[%p]: Failed waiting for pxd_login to succeed: err %d", self, rc);
            } else {
                LOG_ERROR("PrxP2PConnHelper[%p]: login_done failed: err %d", self, ctx.result);
            }
            break;
        }
        // A successful login gives the socket back, so from here until the hand-over a break has
        // to close it.
        ownSocket = true;
        if (rc == VPL_ERR_CANCELED) break;  // logged in, but stopping: no link
        std::unique_ptr<std::string> key;
        try {
            key = std::make_unique<std::string>(ccdKey);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("PrxP2PConnHelper[%p]: Copy sessionKey failed, out of memory.", self);
            break;
        }
        ownSocket = false;
        // This may run while the relay thread is still inside its own handler call, as nothing
        // orders the two hand-overs. Only the final call waits for the relayed one.
        connectedSocketHandler(ctx.socket, ROUTE_TYPE_P2P, std::move(key), this, connectedSocketHandlerContext);
    } while (false);
    if (ownSocket) VPLSocket_Close(ctx.socket);
    // The lent socket had to stay open during the attempt, which connects from it. It is closed
    // here only when the relayed link was not given to the handler, which otherwise owns it.
    if (closeLentSocket) VPLSocket_Close(prxSocket);
    prxSocket = VPLSOCKET_INVALID;
    {
        // The relay thread hands the relayed link over right after starting this thread.
        std::unique_lock<std::mutex> lock(mutex);
        // Cancel does not end this wait and need not: the relay thread sets the flag on every path
        // that started this thread. The predicate also covers a notification sent before the wait
        // began.
        relayHandOver.wait(lock, [&] { return relayHandOverDone; });
    }
    finalCall();
    LOG_INFO("PrxP2PConnHelper[%p]: P2P thread exiting", self);
}

// Answers pxd_open, so the context is looked up by client_context, while callbacks for a single
// connect or login use op_context. The helper's mutex is taken inside the tracker's call;
// elsewhere the tracker is not used with that mutex held, and that order must be kept to avoid a
// deadlock.
void PrxP2PConnHelper::supplyExternal(pxd_cb_data_t* data) {
    g_connContexts.Locked(data->client_context, [&](PclConnCtxt* ctx) {
        PrxP2PConnHelper* h = ctx->helper;
        void* self = static_cast<void*>(h);
        LOG_INFO("PrxP2PConnHelper[%p]: supplyExternal done: %llu", self, static_cast<unsigned long long>(data->result));
        // Success is judged by a usable address alone; the reported result is only logged. A
        // failure still posts, so the relay thread does not sit out the full timeout.
        if (data->address_count >= 1 && data->addresses != nullptr && data->addresses[0].ip_address.size() >= 4) {
            std::lock_guard<std::mutex> lock(h->mutex);
            h->localExtAddr = data->addresses[0];
            ctx->result = 0;
            LOG_INFO("PrxP2PConnHelper[%p]: Local external address %s", self, AddressText(data->addresses[0]).c_str());
        } else {
            LOG_ERROR("PrxP2PConnHelper[%p]: supplyExternal done failed: %llu", self,
                      static_cast<unsigned long long>(data->result));
        }
        ctx->sem.Post();
    });
}

// Answers pxd_connect with the relayed socket and the peer's external address, which the
// peer-to-peer thread later connects to.
void PrxP2PConnHelper::connectDone(pxd_cb_data_t* data) {
    const bool found = g_connContexts.Locked(data->op_context, [&](PclConnCtxt* ctx) {
        PrxP2PConnHelper* h = ctx->helper;
        void* self = static_cast<void*>(h);
        LOG_INFO("PrxP2PConnHelper[%p]: connectDone done: %llu", self, static_cast<unsigned long long>(data->result));
        // Stored before the result is checked, so that the relay thread's cleanup can close a
        // socket that came with a failure.
        ctx->socket = data->socket;
        // A successful result without a full IPv4 address counts as a failure, so remoteExtAddr
        // never holds fewer than the four bytes ToSocketAddr copies.
        if (data->result != PXD_RESULT_SUCCESSFUL || data->address_count < 1 || data->addresses == nullptr ||
            data->addresses[0].ip_address.size() < 4) {
            LOG_ERROR("PrxP2PConnHelper[%p]: connectDone failed: %llu, address count: %d", self,
                      static_cast<unsigned long long>(data->result), data->address_count);
        } else {
            std::lock_guard<std::mutex> lock(h->mutex);
            h->remoteExtAddr = data->addresses[0];
            ctx->result = 0;
            LOG_INFO("PrxP2PConnHelper[%p]: Remote external address %s", self, AddressText(data->addresses[0]).c_str());
        }
        ctx->sem.Post();
    });
    if (!found) CloseLateSocket(data->socket);
}

// Resets the session key for this peer and wakes the relay thread without changing the result,
// which ends the current attempt instead of retrying it with another key.
void PrxP2PConnHelper::rejectCcdCreds(pxd_cb_data_t* data) {
    g_connContexts.Locked(data->op_context, [&](PclConnCtxt* ctx) {
        PrxP2PConnHelper* h = ctx->helper;
        h->localInfo->ResetCcdSessionKey(h->remoteUserId, h->remoteDeviceId, h->remoteInstanceId);
        LOG_INFO("PrxP2PConnHelper[%p]: rejectCcdCreds: %llu", static_cast<void*>(h),
                 static_cast<unsigned long long>(data->result));
        ctx->sem.Post();
    });
}

// Belongs to the open, not to a connect, so it finds a context only while the relay thread waits
// for its external address. After that the id is gone and the call does nothing, not even reset
// the key.
void PrxP2PConnHelper::rejectPxdCreds(pxd_cb_data_t* data) {
    g_connContexts.Locked(data->client_context, [&](PclConnCtxt* ctx) {
        PrxP2PConnHelper* h = ctx->helper;
        h->localInfo->ResetPxdSessionKey();
        LOG_INFO("PrxP2PConnHelper[%p]: rejectPxdCreds: %llu", static_cast<void*>(h),
                 static_cast<unsigned long long>(data->result));
        ctx->sem.Post();
    });
}

// The socket is recorded on failure too, because the waiting thread decides from it whether there
// is something to close. If that thread has given up, the socket is closed here.
void PrxP2PConnHelper::p2pDoneCb(int result, VPLSocket__t socket, uint32_t opaque) {
    const bool found = g_connContexts.Locked(opaque, [&](PclConnCtxt* ctx) {
        void* self = static_cast<void*>(ctx->helper);
        LOG_INFO("PrxP2PConnHelper[%p]: p2p done: %d", self, result);
        ctx->socket = socket;
        if (result != 0) {
            LOG_WARN("PrxP2PConnHelper[%p]: p2p done failed: %d", self, result);
        } else {
            ctx->result = 0;
        }
        ctx->sem.Post();
    });
    if (!found) CloseLateSocket(socket);
}

// Ends the login wait. The socket is stored in every case, but the waiting thread takes it back
// only when the result is 0, as the login side closes it after a failure.
void PrxP2PConnHelper::loginDone(pxd_cb_data_t* data) {
    const bool found = g_connContexts.Locked(data->op_context, [&](PclConnCtxt* ctx) {
        PrxP2PConnHelper* h = ctx->helper;
        void* self = static_cast<void*>(h);
        LOG_INFO("PrxP2PConnHelper[%p]: loginDone done: %llu", self, static_cast<unsigned long long>(data->result));
        ctx->socket = data->socket;
        if (data->result != PXD_RESULT_SUCCESSFUL) {
            LOG_ERROR("PrxP2PConnHelper[%p]: loginDone failed: %llu", self, static_cast<unsigned long long>(data->result));
            // Only these two outcomes reset the session key; after other failures it is kept.
            if (data->result == PXD_RESULT_OP_FAILED || data->result == PXD_RESULT_CREDENTIALS_REJECTED) {
                h->localInfo->ResetCcdSessionKey(h->remoteUserId, h->remoteDeviceId, h->remoteInstanceId);
            }
        } else {
            ctx->result = 0;
        }
        ctx->sem.Post();
    });
    // The result goes along with the socket because ownership depends on it: after a failed login
    // the login side closes the socket itself, so only a late success leaves one to close.
    if (!found) CloseLateLoginSocket(data->result, data->socket);
}

}  // namespace Ts2::Link
