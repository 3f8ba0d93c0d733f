// The outgoing direct link: connects to the peer's direct listener at the address the
// local information knows for it, logs in with the device-to-device credentials
// (pxd_login in client mode) and hands the socket over as ROUTE_TYPE_DIN.
//
// Life cycle: construct, Connect, the handler calls (the link, then the final call), then
// WaitDone and delete. Thread safety: Connect and WaitDone from the owner's thread.
#ifndef ZQE_TS2_TCP_DIN_CONN_HELPER_H
#define ZQE_TS2_TCP_DIN_CONN_HELPER_H

#include "pxd_client.h"
#include "ts2_link_helper.h"

namespace Ts2::Link {

class TcpDinConnHelper : public ConnectHelper {
public:
    TcpDinConnHelper(uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                     ConnectedSocketHandler handler, void* context, LocalInfo* localInfo);
    ~TcpDinConnHelper() override;
    // 0 and the worker runs; TS_ERR_WRONG_STATE when started before; the spawn error.
    int Connect() override;
    // Joins the worker; 0 or the join error.
    int WaitDone() override;

private:
    static void* threadMainStatic(void* arg);
    void threadMain();
    static void pxdLoginDone(pxd_cb_data_t* data);
    void setRemoteUdi(pxd_cb_data_t* data);

    int threadState = 0;  // 0 none, 1 started
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    Semaphore loginSem;
    uint64_t loginResult = 0;
};

}  // namespace Ts2::Link

#endif
