// The outgoing link to a peer that cannot be reached directly. Its relay thread signs in
// at the relay server (an outgoing relay client), learns this device's external address,
// asks the relay to connect it to the peer and receives a socket relayed to the peer
// (ROUTE_TYPE_PRX). A peer-to-peer thread then tries a simultaneous TCP connect from the
// relayed socket's local port to the peer's external address and logs in over it
// (ROUTE_TYPE_P2P). Both sockets are handed over through the ConnectedSocketHandler
// contract; the final call comes from the peer-to-peer thread when it runs, else from
// the relay thread.
//
// vistelMode bit 2 (4): no peer-to-peer attempt; bit 3 (8): the relayed link is not
// handed over (it is closed once the peer-to-peer attempt no longer needs it).
//
// Life cycle: construct, Connect, handler calls, WaitDone, delete. The relay client is
// closed as soon as the relayed connection has come (or failed). Cancel (the route
// manager's stop) wakes every wait of the helper's threads, which then end without a
// hand-over still to come, so WaitDone returns without the waits' full lengths (the
// credential queries between them are not cut short).
//
// Thread safety: Connect and WaitDone from the owner's thread, Cancel from any thread;
// the handler runs on the helper's threads with no lock held. Relay callbacks reach the
// helper only through its id table, so a late one finds nothing (and closes any socket
// it brings).
#ifndef ZQE_TS2_PRX_P2P_CONN_HELPER_H
#define ZQE_TS2_PRX_P2P_CONN_HELPER_H

#include <condition_variable>
#include <optional>

#include "pxd_client.h"
#include "ts2_link_helper.h"

namespace Ts2::Link {

class PrxP2PConnHelper;

// One asynchronous relay-client operation of a helper.
struct PclConnCtxt {
    explicit PclConnCtxt(PrxP2PConnHelper* helper) : helper(helper) {}
    PrxP2PConnHelper* helper;
    int result = -14619;  // TS_ERR_FAILED until a callback reports success
    Semaphore sem;
    VPLSocket__t socket = VPLSOCKET_INVALID;
};

class PrxP2PConnHelper : public ConnectHelper {
public:
    PrxP2PConnHelper(uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                     ConnectedSocketHandler handler, void* context, LocalInfo* localInfo);
    ~PrxP2PConnHelper() override;
    // 0 and the relay thread runs; TS_ERR_WRONG_STATE when started before; spawn error.
    int Connect() override;
    // Joins the relay thread and, when started, the peer-to-peer thread.
    int WaitDone() override;
    void Cancel() override;

private:
    static void* prxThreadMainStatic(void* arg);
    static void* p2pThreadMainStatic(void* arg);
    void prxThreadMain();
    void p2pThreadMain();
    void finalCall();
    // One wait of a thread for its context's callback, entered only while not cancelled
    // and known to Cancel meanwhile (in `slot`): 0, VPL_ERR_TIMEOUT, or VPL_ERR_CANCELED
    // once the helper was cancelled (also when the callback came as well).
    int waitUnlessCancelled(PclConnCtxt** slot, PclConnCtxt* ctx, VPLTime_t timeout);
    bool cancelled();

    static void supplyLocal(pxd_cb_data_t*) {}
    static void supplyExternal(pxd_cb_data_t* data);
    static void connectDone(pxd_cb_data_t* data);
    static void lookupDone(pxd_cb_data_t*) {}
    static void incomingRequest(pxd_cb_data_t*) {}
    static void incomingLogin(pxd_cb_data_t*) {}
    static void rejectCcdCreds(pxd_cb_data_t* data);
    static void rejectPxdCreds(pxd_cb_data_t* data);
    static void p2pDoneCb(int result, VPLSocket__t socket, uint32_t opaque);
    static void loginDone(pxd_cb_data_t* data);
    static const pxd_callback_t kCallbacks;

    int threadState = 0;  // 0 none, 1 started
    VPLDetachableThreadHandle__t prxThread = VPLDETACHABLETHREAD_HANDLE_INIT;
    VPLDetachableThreadHandle__t p2pThread = VPLDETACHABLETHREAD_HANDLE_INIT;
    int threadRole = 0;  // 1: a peer-to-peer thread was started
    bool cancel = false;              // mutex held
    PclConnCtxt* prxCtx = nullptr;    // the relay thread's, while it waits (mutex held)
    PclConnCtxt* p2pCtx = nullptr;    // the peer-to-peer thread's, likewise
    VPLSocket__t prxSocket = VPLSOCKET_INVALID;  // lent to the peer-to-peer thread
    bool relayHandOverDone = false;  // the relay thread's hand-over returned (mutex held)
    std::condition_variable relayHandOver;
    bool closeLentSocket = false;                // the relayed socket was not handed over
    std::optional<pxd_address_t> localExtAddr;
    std::optional<pxd_address_t> remoteExtAddr;
};

// "a.b.c.d:port" of a relay address record (its first four bytes).
std::string AddressText(const pxd_address_t& a);
// The IPv4 address record of a relay address (first four bytes, network order).
VPLSocket_addr_t ToSocketAddr(const pxd_address_t& a);

}  // namespace Ts2::Link

#endif
