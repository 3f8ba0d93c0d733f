// The incoming direct link: serves one socket accepted by the direct listener. Runs the
// device login as its server (pxd_login in server mode with this device's server key),
// checks that the peer is one of the user's devices and hands the socket over as
// ROUTE_TYPE_DIN with the peer's identity and session key.
//
// Life cycle: construct (owns the socket), Accept, the handler calls, WaitDone, delete.
#ifndef ZQE_TS2_TCP_DIN_ACCEPT_HELPER_H
#define ZQE_TS2_TCP_DIN_ACCEPT_HELPER_H

#include "pxd_client.h"
#include "ts2_link_helper.h"

namespace Ts2::Link {

class TcpDinAcceptHelper : public AcceptHelper {
public:
    TcpDinAcceptHelper(AcceptedSocketHandler handler, void* context, VPLSocket__t socket, LocalInfo* localInfo);
    // Closes the socket when it was never handed on.
    ~TcpDinAcceptHelper() override;
    // 0 and the worker runs; TS_ERR_INVALID for the invalid socket (no thread);
    // TS_ERR_WRONG_STATE when started before; the spawn error.
    int Accept() override;
    int WaitDone() override;

private:
    static void* threadMainStatic(void* arg);
    void threadMain();
    static void pxdLoginDone(pxd_cb_data_t* data);
    void setRemoteUdi(pxd_cb_data_t* data);

    VPLSocket__t socket;
    int threadState = 0;
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    Semaphore loginSem;
    uint64_t loginResult = 0;
    uint64_t remoteUserId = 0;
    uint64_t remoteDeviceId = 0;
    uint32_t remoteInstanceId = 0;
    bool remoteKnown = false;  // the login named the peer and its instance parsed
};

}  // namespace Ts2::Link

#endif
