// Every link between this device and one peer daemon (user id, device id, instance id):
// at most one end point per route type, a queue of outgoing packets with a deadline
// each, and one service thread that sends each packet over the best route present,
// starts the outgoing connection attempts when the peer has no link yet (direct TCP
// first, then the relay with its peer-to-peer upgrade) and drops worse routes once a
// better one exists. A passive route manager never dials out.
//
// Life cycle: construct, Start, any number of Enqueue / CancelDataPackets /
// AddConnectedSocket, Stop, WaitStopped, delete.
//
// Thread safety: Enqueue, CancelDataPackets and AddConnectedSocket from any thread; the
// callbacks run on helper and end-point threads. Lock order: state mutex before send
// mutex; the state and routes mutexes are never held together.
#ifndef ZQE_TS2_ROUTE_MANAGER_H
#define ZQE_TS2_ROUTE_MANAGER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "EndPoint.h"
#include "ts2_link_helper.h"
#include "ts2_local_info.h"
#include "ts2_packet.h"
#include "vpl_th.h"
#include "vpl_time.h"

namespace Ts2::Network {

class RouteManager {
public:
    // The handler (called with each received packet, which it then owns) and the local
    // info must not be null.
    RouteManager(uint64_t userId, uint64_t deviceId, uint32_t instanceId, Link::EndPoint::RcvdPacketHandler handler,
                 void* handlerContext, LocalInfo* localInfo, bool passive);
    ~RouteManager();
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;

    // Spawns the service thread. 0, TS_ERR_WRONG_STATE, or the spawn error.
    int Start();
    // Requests the stop, stops the end points and cancels the connection attempts under
    // way (their helpers end without sitting out their waits). Always 0.
    int Stop();
    // After Stop: waits for client threads, joins the service thread, reaps helpers and
    // end points. 0, TS_ERR_WRONG_STATE without Stop, or the join error.
    int WaitStopped();
    // Queues a packet to be sent within `timeout` microseconds. 0: the route manager owns
    // the packet; TS_ERR_WRONG_STATE: the caller keeps it.
    int Enqueue(Packet* packet, VPLTime_t timeout);
    // Deletes the queued DATA packets of one local tunnel and waits until the packet in
    // flight, if any, is done. 0 or TS_ERR_WRONG_STATE.
    int CancelDataPackets(uint32_t vtId);
    // Makes an end point of a connected socket. The route manager owns the socket and key
    // from the call on (closed and freed on failure). 0, TS_ERR_INVALID (route type),
    // TS_ERR_NO_MEM, TS_ERR_ROUTE_IN_USE, or the end point's start error.
    int AddConnectedSocket(VPLSocket__t socket, Link::RouteType routeType, std::unique_ptr<std::string> sessionKey,
                           bool isResponder);

    static void connectedSocketHandler(VPLSocket__t socket, Link::RouteType routeType,
                                       std::unique_ptr<std::string> sessionKey, void* helper, void* context);
    static void endPointExitedHandler(Link::EndPoint* endPoint, void* context);

    // How long the service thread sleeps without work (tests shorten it).
    static void SetIdleWakeForTest(VPLTime_t wake);

private:
    struct Queued {
        Packet* packet;  // null: a cancelled entry
        VPLTime_t deadline;
    };
    static void* threadMainStatic(void* arg);
    void threadMain();
    // false when a stop ended the waiting (the thread exits).
    bool makeConnectionAttempts();
    void tryTcpDinConn();
    void tryTcpPrxP2pConns();
    void startHelper(Link::ConnectHelper* helper, const char* name);
    void trySendViaBestRoute(const Packet& packet);
    void validateEndPoints();
    void purgeWorseEndPoints();
    void purgeOneDoneConnHelper();
    void safeDestroyEndPoint(Link::EndPoint* endPoint);
    void logStale(Packet* packet, VPLTime_t now, VPLTime_t deadline);
    bool stopRequested();

    const uint64_t userId;
    const uint64_t deviceId;
    const uint32_t instanceId;
    Link::EndPoint::RcvdPacketHandler rcvdPacketHandler;
    void* rcvdPacketHandlerContext;
    LocalInfo* localInfo;
    const bool passive;

    std::mutex stateMutex;
    std::condition_variable clientsCond;
    int threadState = 0;  // 0 none, 1 spawned, 2 running, 3 exited
    int stopState = 0;
    int clientCount = 0;
    std::deque<Queued> queue;
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool threadSpawned = false;
    std::condition_variable workCond;
    bool endPointEvent = false;

    std::mutex routesMutex;
    std::condition_variable routesCond;
    std::map<int, Link::EndPoint*> routes;
    std::set<Link::ConnectHelper*> activeHelpers;
    std::deque<Link::ConnectHelper*> doneHelpers;
    bool helpersCancelled = false;  // Stop cancelled the helpers (routes mutex held)

    std::mutex sendMutex;
    std::condition_variable sendCond;
    bool sending = false;
};

}  // namespace Ts2::Network

#endif
