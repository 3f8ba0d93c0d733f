// The daemon's listening socket for direct TCP links from peer daemons. One worker
// accepts connections one at a time and runs a TcpDinAcceptHelper for each to the end
// before it accepts the next; the helper hands authenticated sockets to the handler.
//
// Life cycle: construct, Start (once), GetPort, Stop, WaitStopped, delete. A stop wakes
// the worker through a private wake-up pair; the listening socket is closed by the
// worker as it leaves (or by Stop when no worker runs), never under a running poll.
//
// Thread safety: Start, Stop, WaitStopped and GetPort from the owner's threads.
#ifndef ZQE_TS2_TCP_DIN_LISTENER_H
#define ZQE_TS2_TCP_DIN_LISTENER_H

#include <cstdint>
#include <mutex>

#include "ts2_link_helper.h"
#include "ts2_local_info.h"
#include "ts2_wakeup.h"
#include "vpl_th.h"

namespace Ts2::Network {

class TcpDinListener {
public:
    // `addr` network order, `port` host order (0: the system picks one).
    TcpDinListener(VPLNet_addr_t addr, uint16_t port, Link::AcceptedSocketHandler handler, void* context,
                   LocalInfo* localInfo);
    ~TcpDinListener();
    TcpDinListener(const TcpDinListener&) = delete;
    TcpDinListener& operator=(const TcpDinListener&) = delete;

    // Opens the socket and starts the worker. 0; TS_ERR_WRONG_STATE when started or
    // stopped before; TS_ERR_SOCKET when the socket cannot be made; listen or spawn error.
    int Start();
    // Asks the worker to end. Always 0.
    int Stop();
    // After Stop: joins the worker. 0, TS_ERR_WRONG_STATE without Stop, or the join error.
    int WaitStopped();
    // The listening port (host order); 0 when closed or stopping.
    uint16_t GetPort();

private:
    static void* threadMainStatic(void* arg);
    void threadMain();
    int openSocket();
    int closeSocket();  // mutex held
    // 0 when a connection waits; an error (or a stop) ends the loop.
    int waitConnectionAttempt(VPLSocket__t listenSocket);

    VPLNet_addr_t addr;
    uint16_t port;
    Link::AcceptedSocketHandler acceptedSocketHandler;
    void* acceptedSocketHandlerContext;
    std::mutex mutex;
    VPLSocket__t listenSocket = VPLSOCKET_INVALID;
    int socketState = 0;  // 0 closed, 1 listening
    int threadState = 0;  // 0 none, 1 started, 2 running, 3 exited
    int stopState = 0;
    LocalInfo* localInfo;
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    Wakeup wakeup;
};

}  // namespace Ts2::Network

#endif
