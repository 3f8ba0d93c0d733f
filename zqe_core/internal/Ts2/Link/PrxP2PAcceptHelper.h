// Serves one connection request that a peer daemon sent through the relay. The relay
// thread hands the request to the listener's relay client (pxd_receive), waits for the
// peer's external address and then for the relayed login, checks that the peer is one of
// the user's devices and hands the relayed socket over as ROUTE_TYPE_PRX. The
// peer-to-peer thread then tries a simultaneous connect to the peer's external address
// from the relayed socket's local port, serves the device login over it, checks that the
// same peer logged in, and hands it over as ROUTE_TYPE_P2P. The final call comes from the
// peer-to-peer thread when it runs, else from the relay thread.
//
// The relayed link is always handed over before the peer-to-peer thread's final call.
//
// Life cycle: construct, Accept, WaitDone, delete; driven by the relay listener, which
// keeps the request's payload alive until WaitDone has returned. Cancel (the listener's
// stop) wakes every wait of the helper's threads, which then end without a hand-over
// still to come, so WaitDone returns without the waits' full lengths.
//
// Thread safety: Accept and WaitDone from the listener's worker; Cancel from any thread
// (with the listener's mutex held, which the helper's threads take only around the
// relay client's calls); the handler runs on the helper's threads with no lock held.
#ifndef ZQE_TS2_PRX_P2P_ACCEPT_HELPER_H
#define ZQE_TS2_PRX_P2P_ACCEPT_HELPER_H

#include <condition_variable>
#include <optional>

#include "pxd_client.h"
#include "ts2_link_helper.h"

namespace Ts2::Link {

class PrxP2PAcceptHelper;

// One request (relay thread) or one peer-to-peer attempt (peer-to-peer thread).
struct PclAcceptCtxt {
    explicit PclAcceptCtxt(PrxP2PAcceptHelper* helper) : helper(helper) {}
    PrxP2PAcceptHelper* helper;
    int result = -14619;       // the request's (or attempt's) outcome; TS_ERR_FAILED until reported
    int loginResult = -14619;  // the relayed login's, apart so an early login is not lost
    Semaphore loginSem;
    Semaphore requestSem;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    // Who logged in over the peer-to-peer socket.
    uint64_t loginUserId = 0;
    uint64_t loginDeviceId = 0;
    std::string loginInstance;
};

class PrxP2PAcceptHelper : public AcceptHelper {
public:
    // `clientMutex` guards `client` (the listener's relay client, null when closed);
    // `payload` and `size` stay the listener's.
    PrxP2PAcceptHelper(AcceptedSocketHandler handler, void* context, std::mutex& clientMutex,
                       pxd_client_t* const& client, const char* payload, uint32_t size, LocalInfo* localInfo);
    ~PrxP2PAcceptHelper() override;
    int Accept() override;
    int WaitDone() override;
    // Wakes the helper's threads from their waits; they end as on a failure.
    void Cancel();

    // The relay client's callbacks of this side (the listener puts them in its table).
    static void IncomingRequest(pxd_cb_data_t* data);
    static void IncomingLogin(pxd_cb_data_t* data);
    static void ConnectDone(pxd_cb_data_t*) {}
    static void LookupDone(pxd_cb_data_t*) {}
    static void RejectCcdCreds(pxd_cb_data_t*) {}

private:
    static void* prxThreadMainStatic(void* arg);
    static void* p2pThreadMainStatic(void* arg);
    void prxThreadMain();
    void p2pThreadMain();
    void finalCall();
    static void p2pDoneCb(int result, VPLSocket__t socket, uint32_t opaque);
    static void loginDone(pxd_cb_data_t* data);
    // A thread's context, known to Cancel while the thread uses it (mutex held); false
    // when the helper was cancelled.
    bool track(PclAcceptCtxt** slot, PclAcceptCtxt* ctx);
    void untrack(PclAcceptCtxt** slot);
    bool cancelled();

    int threadState = 0;
    VPLDetachableThreadHandle__t prxThread = VPLDETACHABLETHREAD_HANDLE_INIT;
    VPLDetachableThreadHandle__t p2pThread = VPLDETACHABLETHREAD_HANDLE_INIT;
    int threadRole = 0;
    bool cancel = false;                 // mutex held
    PclAcceptCtxt* prxCtx = nullptr;     // the relay thread's, while it waits (mutex held)
    PclAcceptCtxt* p2pCtx = nullptr;     // the peer-to-peer thread's, likewise
    bool relayHandOverDone = false;      // the relay thread's hand-over returned (mutex held)
    std::condition_variable relayHandOver;
    VPLSocket__t prxSocket = VPLSOCKET_INVALID;  // lent to the peer-to-peer thread
    std::optional<pxd_address_t> remoteExtAddr;
    std::mutex& clientMutex;
    pxd_client_t* const& pxdClient;
    const char* payload;
    uint32_t payloadSize;
    uint64_t remoteUserId = 0;
    uint64_t remoteDeviceId = 0;
    uint32_t remoteInstanceId = 0;
};

}  // namespace Ts2::Link

#endif
