/*
 * Runs the incoming side of the relay: Start opens the client and spawns a worker,
 * ansIncomingClient puts payloads into a queue, and threadMain takes them out in order of arrival
 * and drives a helper for each. One mutex guards the client, the state numbers, the queue and the
 * pointer to the helper being served, and is also lent to that helper. The worker gives it up
 * while it serves, so requests can be queued and Stop can reach the helper. The relay client knows
 * the listener by a table id, through which a refusal of the credentials finds its way back.
 */
#include "PrxP2PListener.h"

#include <memory>
#include <new>

#include "PrxP2PAcceptHelper.h"
#include "log.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "vpl_error.h"

namespace Ts2::Network {

namespace {
// The relay client is handed an id from this table and not an address, so a late callback does not
// have to touch a listener that is gone.
Link::ObjectTracker<PrxP2PListener> g_listeners;
}  // namespace

// The entries are matched to the members of pxd_callback_t by position, so their order must not
// change.
const pxd_callback_t PrxP2PListener::kCallbacks = {
    supplyLocal,
    supplyExternal,
    Link::PrxP2PAcceptHelper::ConnectDone,
    Link::PrxP2PAcceptHelper::LookupDone,
    Link::PrxP2PAcceptHelper::IncomingRequest,
    Link::PrxP2PAcceptHelper::IncomingLogin,
    Link::PrxP2PAcceptHelper::RejectCcdCreds,
    rejectPxdCreds,
};

PrxP2PListener::PrxP2PListener(Link::AcceptedSocketHandler handler, void* context, LocalInfo* localInfo)
    : acceptedSocketHandler(handler), acceptedSocketHandlerContext(context), localInfo(localInfo) {
    selfId = g_listeners.Add(this);
    LOG_INFO("PrxP2PListener[%p]: Created", static_cast<void*>(this));
}

PrxP2PListener::~PrxP2PListener() {
    // Taken out of the table before anything is torn down, so rejectPxdCreds cannot look up a
    // listener that is half destroyed. It also has to come before the mutex is taken; see the lock
    // order in rejectPxdCreds.
    g_listeners.Remove(selfId);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pxdClient != nullptr) {
            LOG_WARN("PrxP2PListener[%p]: pxdClient still open", static_cast<void*>(this));
            closePxdClient();
        }
    }
    localInfo->SetAnsNotifyIncomingClientCallback(nullptr, nullptr);
    LOG_INFO("PrxP2PListener[%p]: Destroyed", static_cast<void*>(this));
}

int PrxP2PListener::Start() {
    void* self = static_cast<void*>(this);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopState != 0) {
            LOG_ERROR("PrxP2PListener[%p]: Wrong stop state %d", self, stopState);
            return TS_ERR_WRONG_STATE;
        }
        if (pxdState != 0) {
            LOG_ERROR("PrxP2PListener[%p]: Wrong pxd state %d", self, pxdState);
            return TS_ERR_WRONG_STATE;
        }
    }
    // Called without the mutex, because openPxdClient locks it itself and std::mutex is not
    // recursive.
    if (const int rc = openPxdClient(); rc != 0) return rc;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadState != 0) {
            LOG_ERROR("PrxP2PListener[%p]: Wrong thread state %d", self, threadState);
            return TS_ERR_WRONG_STATE;
        }
        // The mutex stays held across the spawn. The new thread blocks on it at the top of
        // threadMain and so finds 1 here, and cannot move the state on before a failed spawn is
        // undone.
        threadState = 1;
        const int rc = Link::SpawnLinkThread(threadMainStatic, this, &thread);
        if (rc != 0) {
            LOG_ERROR("PrxP2PListener[%p]: Failed to spawn thread: err %d", self, rc);
            threadState = 0;
            return rc;
        }
    }
    // Comes last, because ansIncomingClient refuses requests while threadState is still 0.
    localInfo->SetAnsNotifyIncomingClientCallback(ansIncomingClient, this);
    return 0;
}

int PrxP2PListener::openPxdClient() {
    void* self = static_cast<void*>(this);
    const std::string instance = Link::InstanceText(localInfo->GetInstanceId());
    std::string key, blob;
    int rc = localInfo->GetPxdSessionKey(key, blob);
    if (rc != 0) {
        LOG_ERROR("PrxP2PListener[%p]: GetPxdSessionKey failed: err %d", self, rc);
        return rc;
    }
    const std::string serverName = localInfo->GetPxdServerName();
    // The parameters only point into serverName, instance, key and blob, so those strings have to
    // stay alive and unchanged until pxd_open has returned.
    pxd_open_params_t open;
    open.cluster_name = serverName.c_str();
    open.server_port = Link::CurrentSettings().relayPort;
    open.credentials = {{"", localInfo->GetUserId(), localInfo->GetDeviceId(), instance.c_str()},
                        blob.data(),
                        static_cast<int>(blob.size()),
                        key.data(),
                        static_cast<int>(key.size())};
    open.is_incoming = 1;
    open.callback = &kCallbacks;
    open.opaque = selfId;
    pxd_status_t status;
    pxd_client_t* client = pxd_open(&open, &status);
    // Either sign counts as failure. A null client with error 0 gives TS_ERR_FAILED; a client that
    // comes with error 5 is closed again and 5 is returned.
    if (client == nullptr || status.error != 0) {
        rc = status.error != 0 ? status.error : TS_ERR_FAILED;
        LOG_ERROR("PrxP2PListener[%p]: pxd_open failed: err %d, Msg: %s", self, rc,
                  status.message != nullptr ? status.message : "");
        if (client != nullptr) pxd_close(&client, 0, &status);
        return rc;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (pxdState != 0) LOG_WARN("PrxP2PListener[%p]: Unexpected pxd state %d", self, pxdState);
    pxdClient = client;
    pxdState = 1;
    return 0;
}

// Does nothing when no client is open, so Stop still gets 0 after rejectPxdCreds has closed it.
// The pointer and the state are cleared even if pxd_close reports an error, so the same client is
// not closed twice.
int PrxP2PListener::closePxdClient() {
    if (pxdClient == nullptr) return 0;
    // Not joining: the client's own thread may be the caller (rejectPxdCreds).
    pxd_status_t status;
    pxd_close(&pxdClient, 0, &status);
    if (status.error != 0) {
        LOG_ERROR("PrxP2PListener[%p]: pxd_close failed: err %d, Msg: %s", static_cast<void*>(this), status.error,
                  status.message != nullptr ? status.message : "");
    }
    pxdClient = nullptr;
    pxdState = 0;
    return status.error;
}

int PrxP2PListener::Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    int rc;
    if (stopState != 0) {
        LOG_ERROR("PrxP2PListener[%p]: Wrong stop state %d", static_cast<void*>(this), stopState);
        rc = TS_ERR_WRONG_STATE;
    } else {
        stopState = 1;
        // A close error becomes the result of Stop, but the worker is stopped all the same.
        rc = closePxdClient();
        // The pointer is good whenever it is not null: threadMain clears it under this mutex
        // before the helper is destroyed.
        if (serving != nullptr) serving->Cancel();
    }
    cond.notify_all();
    return rc;
}

// With no worker started this returns 0 at once. A failed join leaves threadState as it is, so the
// call can be repeated.
int PrxP2PListener::WaitStopped() {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopState != 1) {
        LOG_ERROR("PrxP2PListener[%p]: Wrong stop state %d", static_cast<void*>(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    if (threadState != 0) {
        // The worker needs the mutex to see the stop and to set threadState to 3; joining with it
        // held would deadlock.
        lock.unlock();
        const int rc = VPLDetachableThread_Join(&thread);
        lock.lock();
        if (rc != 0) {
            LOG_ERROR("PrxP2PListener[%p]: Failed to join thread: err %d", static_cast<void*>(this), rc);
            return rc;
        }
        threadState = 0;
    }
    return 0;
}

void PrxP2PListener::ansIncomingClient(const char* payload, uint32_t size, void* context) {
    auto* l = static_cast<PrxP2PListener*>(context);
    void* self = context;
    std::lock_guard<std::mutex> lock(l->mutex);
    // A worker that is started but not yet running takes the request as well: the
    // callback is registered right after the spawn, and a request then must not be lost.
    if ((l->threadState != 1 && l->threadState != 2) || l->stopState != 0) {
        LOG_ERROR("PrxP2PListener[%p]: Wrong thread state %d", self, l->threadState);
        return;
    }
    try {
        // Copies by length, so zero bytes inside the payload survive and the caller may reuse its
        // buffer.
        l->queue.push_back(ConnRequest{std::string(payload, size)});
    } catch (const std::bad_alloc&) {
        LOG_ERROR("PrxP2PListener[%p]: Not enough memory", self);
        return;
    }
    LOG_INFO("PrxP2PListener[%p]: Enqueue connection request", self);
    l->cond.notify_all();
}

void* PrxP2PListener::threadMainStatic(void* arg) {
    static_cast<PrxP2PListener*>(arg)->threadMain();
    return nullptr;
}

void PrxP2PListener::threadMain() {
    void* self = static_cast<void*>(this);
    std::unique_lock<std::mutex> lock(mutex);
    if (threadState != 1) LOG_WARN("PrxP2PListener[%p]: Unexpected thread state %d", self, threadState);
    threadState = 2;
    LOG_INFO("PrxP2PListener[%p]: Thread running", self);
    while (true) {
        cond.wait(lock, [&] { return stopState != 0 || !queue.empty(); });
        // Stop goes before work: with three requests queued and stopState set, all three are
        // dropped unserved.
        if (stopState != 0) {
            queue.clear();
            threadState = 3;
            LOG_INFO("PrxP2PListener[%p]: Thread exiting", self);
            return;
        }
        // Declared before the helper and so destroyed after it, since the helper is given a
        // pointer into this payload. It lives on the heap so that it can outlast this pass.
        auto request = std::make_unique<ConnRequest>(std::move(queue.front()));
        queue.pop_front();
        // Serving can take long. Without this unlock ansIncomingClient and Stop would block, and
        // so would the locking of the same mutex below.
        lock.unlock();
        LOG_INFO("PrxP2PListener[%p]: Get connection request from client", self);
        std::unique_ptr<Link::PrxP2PAcceptHelper> helper(new (std::nothrow) Link::PrxP2PAcceptHelper(
            acceptedSocketHandler, acceptedSocketHandlerContext, mutex, pxdClient, request->payload.data(),
            static_cast<uint32_t>(request->payload.size()), localInfo));
        if (!helper) {
            LOG_ERROR("PrxP2PListener[%p]: No memory to create PrxP2PAcceptHelper obj", self);
        } else {
            {
                std::lock_guard<std::mutex> serve(mutex);
                serving = helper.get();
                // A stop that came before the helper was known here cancels it now.
                if (stopState != 0) helper->Cancel();
            }
            helper->Accept();
            const int done = helper->WaitDone();
            {
                std::lock_guard<std::mutex> serve(mutex);
                serving = nullptr;
            }
            // A helper that could not be joined may still use its request: both are kept.
            if (done != 0) {
                helper.release();
                request.release();
            }
        }
        lock.lock();
    }
}

// Lock order is the table first, then the listener's mutex; code that holds the mutex must not
// call into g_listeners. Only the client is closed here: stopState and threadState stay as they
// are, so the owner still has to call Stop and WaitStopped.
void PrxP2PListener::rejectPxdCreds(pxd_cb_data_t* data) {
    g_listeners.Locked(data->client_context, [&](PrxP2PListener* l) {
        LOG_ERROR("PrxP2PListener[%p]: rejectPxdCreds: %llu", static_cast<void*>(l),
                  static_cast<unsigned long long>(data->result));
        l->localInfo->ResetPxdSessionKey();
        std::lock_guard<std::mutex> lock(l->mutex);
        l->closePxdClient();
    });
}

}  // namespace Ts2::Network
