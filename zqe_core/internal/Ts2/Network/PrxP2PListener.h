// Lets peer daemons reach this device through the relay server: keeps one relay client
// open in incoming mode, queues the connection requests the notification service
// delivers (through the local information's incoming-client callback) and serves them
// one at a time with a PrxP2PAcceptHelper, which hands the sockets to the handler.
//
// Life cycle: construct, Start (once), requests served, Stop, WaitStopped, delete. When
// the relay refuses the relay credentials, the key is renewed and the client closed; it
// is not reopened (a new listener is).
//
// Thread safety: Start, Stop, WaitStopped from the owner's threads; the incoming-client
// callback from the notification service's thread; relay callbacks from the relay
// client's threads.
#ifndef ZQE_TS2_PRX_P2P_LISTENER_H
#define ZQE_TS2_PRX_P2P_LISTENER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "pxd_client.h"
#include "ts2_link_helper.h"
#include "ts2_local_info.h"

namespace Ts2::Link {
class PrxP2PAcceptHelper;
}

namespace Ts2::Network {

class PrxP2PListener {
public:
    PrxP2PListener(Link::AcceptedSocketHandler handler, void* context, LocalInfo* localInfo);
    // Closes a client still open and takes the incoming-client callback back.
    ~PrxP2PListener();
    PrxP2PListener(const PrxP2PListener&) = delete;
    PrxP2PListener& operator=(const PrxP2PListener&) = delete;

    // Opens the relay client, starts the worker, registers the incoming-client callback.
    // 0; TS_ERR_WRONG_STATE when started or stopped before; relay or spawn errors.
    int Start();
    // Closes the relay client, wakes the worker, which drops what is queued, and wakes
    // the helper serving a request from its waits, so WaitStopped does not wait out their
    // lengths. 0, or TS_ERR_WRONG_STATE when stopped before.
    int Stop();
    // After Stop: joins the worker. 0, TS_ERR_WRONG_STATE, or the join error.
    int WaitStopped();

    // The incoming-client callback (context: the listener).
    static void ansIncomingClient(const char* payload, uint32_t size, void* context);

private:
    struct ConnRequest {
        std::string payload;
    };
    static void* threadMainStatic(void* arg);
    void threadMain();
    int openPxdClient();
    int closePxdClient();  // mutex held
    static void supplyLocal(pxd_cb_data_t*) {}
    static void supplyExternal(pxd_cb_data_t*) {}
    static void rejectPxdCreds(pxd_cb_data_t* data);
    static const pxd_callback_t kCallbacks;

    Link::AcceptedSocketHandler acceptedSocketHandler;
    void* acceptedSocketHandlerContext;
    std::mutex mutex;
    pxd_client_t* pxdClient = nullptr;
    int pxdState = 0;     // 0 closed, 1 open
    int threadState = 0;  // 0 none, 1 started, 2 running, 3 exited
    int stopState = 0;
    LocalInfo* localInfo;
    uint32_t selfId = 0;  // the listener's id in its table: the relay client's opaque value
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    std::condition_variable cond;
    std::deque<ConnRequest> queue;
    Link::PrxP2PAcceptHelper* serving = nullptr;  // the helper of the request being served
};

}  // namespace Ts2::Network

#endif
