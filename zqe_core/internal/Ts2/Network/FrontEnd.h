// The network layer's face towards the tunnel pool and the virtual tunnels: one route
// manager per peer (device id, instance id), created and started on the first packet or
// accepted socket for that peer; every outgoing packet and cancel request goes to it. In
// its listening form it also runs the direct and relay listeners and hands each socket
// they accept to the peer's route manager (whose managers then never dial out). The
// daemon's pool only builds the form without listeners.
//
// Life cycle: construct, Start, traffic, Stop, WaitStopped, delete.
//
// Thread safety: Enqueue, CancelDataPackets and GetTcpDinListenerPort from any thread;
// the accepted-socket handler runs on listener threads. The front end's mutex is taken
// before any route-manager mutex.
#ifndef ZQE_TS2_FRONT_END_H
#define ZQE_TS2_FRONT_END_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "EndPoint.h"
#include "PrxP2PListener.h"
#include "RouteManager.h"
#include "TcpDinListener.h"
#include "ts2_local_info.h"
#include "ts2_packet.h"

namespace Ts2::Network {

// What a virtual tunnel needs of the network: a way out for its packets. The front end
// is the one implementation; tests of a tunnel alone put their own in its place.
class PacketRouter {
public:
    virtual ~PacketRouter() = default;
    // Hands the packet to the route manager of its destination (device id, instance id).
    // 0: the packet now belongs to the network; any error: the caller keeps it.
    virtual int Enqueue(Packet* packet, VPLTime_t timeout) = 0;
    // Removes the still queued DATA packets of one local tunnel to that peer. 0 or an error.
    virtual int CancelDataPackets(uint64_t deviceId, uint32_t instanceId, uint32_t vtId) = 0;
};

class RouteManagerTable {
public:
    RouteManagerTable(Link::EndPoint::RcvdPacketHandler handler, void* context, LocalInfo* localInfo, bool passive);
    ~RouteManagerTable();
    RouteManagerTable(const RouteManagerTable&) = delete;
    RouteManagerTable& operator=(const RouteManagerTable&) = delete;
    // The peer's route manager, made and started when missing; null when it could not
    // be. Called with the front end's mutex held; `owner` names it in the logs.
    RouteManager* FindOrCreate(uint64_t userId, uint64_t deviceId, uint32_t instanceId, const void* owner);
    template <class Fn>
    void ForEach(Fn&& fn) {
        for (auto& [key, rm] : map) fn(rm);
    }
    // Takes out, waits for and deletes every route manager. 0 or the last error.
    int WaitStopped(const void* owner);

private:
    Link::EndPoint::RcvdPacketHandler handler;
    void* context;
    LocalInfo* localInfo;
    bool passive;
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint32_t>, RouteManager*> map;
};

class FrontEnd : public PacketRouter {
public:
    // The form without listeners.
    FrontEnd(Link::EndPoint::RcvdPacketHandler handler, void* context, LocalInfo* localInfo);
    // The listening form: `addr` network order, `port` host order (0: the system picks).
    FrontEnd(VPLNet_addr_t addr, uint16_t port, Link::EndPoint::RcvdPacketHandler handler, void* context,
             LocalInfo* localInfo);
    ~FrontEnd() override;
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Starts the listeners of the listening form. 0, TS_ERR_WRONG_STATE, TS_ERR_NO_MEM,
    // or a listener's start error (what was made is released by Stop and WaitStopped).
    int Start();
    // Stops the listeners and every route manager. Always 0.
    int Stop();
    // After Stop: 0, TS_ERR_WRONG_STATE without Stop, or a wait error.
    int WaitStopped();
    // 0, TS_ERR_WRONG_STATE after Stop, TS_ERR_NO_MEM when no route manager could be had,
    // or the route manager's error.
    int Enqueue(Packet* packet, VPLTime_t timeout) override;
    int CancelDataPackets(uint64_t deviceId, uint32_t instanceId, uint32_t vtId) override;
    // The direct listener's port; 0 without listeners.
    uint16_t GetTcpDinListenerPort();

    static void acceptedSocketHandler(VPLSocket__t socket, Link::RouteType routeType, uint64_t remoteUserId,
                                      uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                                      std::unique_ptr<std::string> sessionKey, void* helper, void* context);

private:
    // Counts the caller in and checks the stop state; TS_ERR_WRONG_STATE after Stop.
    int enter(std::unique_lock<std::mutex>& lock);
    void leave(std::unique_lock<std::mutex>& lock);

    VPLNet_addr_t listenAddr;
    uint16_t listenPort;
    bool listen;
    std::mutex mutex;
    std::condition_variable cond;
    int stopState = 0;
    int clientCount = 0;
    RouteManagerTable table;
    LocalInfo* localInfo;
    std::unique_ptr<TcpDinListener> dinListener;
    std::unique_ptr<PrxP2PListener> prxListener;
};

}  // namespace Ts2::Network

#endif
