/*
 * Routes outgoing packets, cancel requests and accepted sockets to one route manager per peer, and
 * makes that manager on first use. Outgoing calls pass through enter, the table lookup, the
 * manager and leave under the front end's mutex; accepted sockets arrive on listener threads and
 * take the mutex just for the lookup. Stop sets stopState under that mutex, which closes both
 * paths before the listeners and managers are told to stop. WaitStopped must follow it and takes
 * things down in dependency order: listeners, callers still counted in, then the managers. The
 * stop state is not set back, so an object serves for one start and stop.
 */
#include "FrontEnd.h"

#include <cassert>

#include "log.h"
#include "ts2_error.h"

namespace Ts2::Network {

namespace {
const void* Self(const void* p) { return p; }
}  // namespace

RouteManagerTable::RouteManagerTable(Link::EndPoint::RcvdPacketHandler handler, void* context, LocalInfo* localInfo,
                                     bool passive)
    : handler(handler), context(context), localInfo(localInfo), passive(passive) {}

RouteManagerTable::~RouteManagerTable() {
    // Route managers still filed here failed their WaitStopped; they are left alone.
}

// The key is device id and instance id; userId is used just to construct a missing manager. With
// device 7, instance 0 already filed, a further call for 7 and 0 returns the same pointer whatever
// the userId. Lookup, construction and Start happen under one lock, so two callers cannot make two
// managers for one peer.
RouteManager* RouteManagerTable::FindOrCreate(uint64_t userId, uint64_t deviceId, uint32_t instanceId,
                                              const void* owner) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find({deviceId, instanceId});
    if (it != map.end()) return it->second;
    auto* rm = new (std::nothrow) RouteManager(userId, deviceId, instanceId, handler, context, localInfo, passive);
    if (rm == nullptr) {
        LOG_ERROR("FrontEnd[%p]: No memory to create RouteManager obj", owner);
        return nullptr;
    }
    const int rc = rm->Start();
    if (rc != 0) {
        LOG_ERROR("FrontEnd[%p]: Start failed on RouteManager[%p]: err %d", owner, static_cast<void*>(rm), rc);
        rm->Stop();
        // The manager is not filed yet, so nobody else holds it and it can be deleted here, but
        // only once its wait has succeeded. As nothing was filed, the next call for this peer
        // tries again from the start.
        if (rm->WaitStopped() == 0) delete rm;
        return nullptr;
    }
    map[{deviceId, instanceId}] = rm;
    return rm;
}

int RouteManagerTable::WaitStopped(const void* owner) {
    int result = 0;
    for (;;) {
        RouteManager* rm = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (map.empty()) break;
            rm = map.begin()->second;
            // The entry leaves the map before the wait, so the loop ends even when a wait fails,
            // and the table's mutex is not held while waiting.
            map.erase(map.begin());
        }
        const int rc = rm->WaitStopped();
        if (rc == 0) {
            delete rm;
        } else {
            LOG_ERROR("FrontEnd[%p]: WaitStopped failed on RouteManager[%p]: err %d", owner, static_cast<void*>(rm),
                      rc);
            // A failed manager is not deleted, since it may still be in use. Later successes do
            // not clear the error: waits returning 0, -5, 0 give -5.
            result = rc;
        }
    }
    return result;
}

FrontEnd::FrontEnd(Link::EndPoint::RcvdPacketHandler handler, void* context, LocalInfo* localInfo)
    : listenAddr(VPLNET_ADDR_INVALID),
      listenPort(0),
      listen(false),
      table(handler, context, localInfo, false),
      localInfo(localInfo) {}

FrontEnd::FrontEnd(VPLNet_addr_t addr, uint16_t port, Link::EndPoint::RcvdPacketHandler handler, void* context,
                   LocalInfo* localInfo)
    : listenAddr(addr), listenPort(port), listen(true), table(handler, context, localInfo, true), localInfo(localInfo) {}

FrontEnd::~FrontEnd() {
    // A listener left here was never waited for (a partial start, no WaitStopped): it is
    // stopped and joined before it goes, so its worker cannot outlive it.
    if (dinListener) {
        LOG_WARN("FrontEnd[%p]: TcpDinListener obj detected", Self(this));
        dinListener->Stop();
        // When the wait fails the object is given up without being deleted, because its worker may
        // still be using it.
        if (dinListener->WaitStopped() != 0) (void)dinListener.release();
    }
    if (prxListener) {
        LOG_WARN("FrontEnd[%p]: PrxP2PListener obj detected", Self(this));
        prxListener->Stop();
        if (prxListener->WaitStopped() != 0) (void)prxListener.release();
    }
    LOG_INFO("FrontEnd[%p]: Destroyed", Self(this));
}

int FrontEnd::Start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopState != 0) {
        LOG_ERROR("FrontEnd[%p]: Wrong stop state %d", Self(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    if (dinListener) {
        LOG_ERROR("FrontEnd[%p]: TcpDinListener obj detected", Self(this));
        return TS_ERR_WRONG_STATE;
    }
    if (prxListener) {
        LOG_ERROR("FrontEnd[%p]: PrxP2PListener obj detected", Self(this));
        return TS_ERR_WRONG_STATE;
    }
    // Without listeners there is nothing to start; route managers are started one by one in
    // FindOrCreate.
    if (!listen) return 0;
    dinListener.reset(new (std::nothrow)
                          TcpDinListener(listenAddr, listenPort, acceptedSocketHandler, this, localInfo));
    if (!dinListener) {
        LOG_ERROR("FrontEnd[%p]: No memory to create TcpDinListener obj", Self(this));
        return TS_ERR_NO_MEM;
    }
    int rc = dinListener->Start();
    if (rc != 0) {
        LOG_ERROR("FrontEnd[%p]: Start failed on TcpDinListener[%p]: err %d", Self(this),
                  static_cast<void*>(dinListener.get()), rc);
        // dinListener stays set after a failed start, so a second Start is refused with
        // TS_ERR_WRONG_STATE until Stop and WaitStopped have released it, and after those the stop
        // state refuses it.
        return rc;
    }
    prxListener.reset(new (std::nothrow) PrxP2PListener(acceptedSocketHandler, this, localInfo));
    if (!prxListener) {
        LOG_ERROR("FrontEnd[%p]: No memory to create PrxP2PListener obj", Self(this));
        return TS_ERR_NO_MEM;
    }
    rc = prxListener->Start();
    if (rc != 0) {
        LOG_ERROR("FrontEnd[%p]: Start failed on PrxP2PListener[%p]: err %d", Self(this),
                  static_cast<void*>(prxListener.get()), rc);
        return rc;
    }
    return 0;
}

int FrontEnd::Stop() {
    LOG_INFO("FrontEnd[%p]: Stop request received", Self(this));
    std::lock_guard<std::mutex> lock(mutex);
    if (stopState == 1) {
        LOG_WARN("FrontEnd[%p]: Stop state is already %d", Self(this), stopState);
        return 0;
    }
    // Set before anything is stopped and under the mutex that guards creation, so no route manager
    // can be added behind the ForEach below.
    stopState = 1;
    if (dinListener) {
        const int rc = dinListener->Stop();
        if (rc != 0)
            LOG_ERROR("FrontEnd[%p]: Stop failed on TcpDinListener[%p]: err %d", Self(this),
                      static_cast<void*>(dinListener.get()), rc);
    }
    if (prxListener) {
        const int rc = prxListener->Stop();
        if (rc != 0)
            LOG_ERROR("FrontEnd[%p]: Stop failed on PrxP2PListener[%p]: err %d", Self(this),
                      static_cast<void*>(prxListener.get()), rc);
    }
    table.ForEach([](RouteManager* rm) { rm->Stop(); });
    LOG_INFO("FrontEnd[%p]: Stop request propagated: err %d", Self(this), 0);
    return 0;
}

int FrontEnd::WaitStopped() {
    LOG_INFO("FrontEnd[%p]: Waiting for obj to Stop", Self(this));
    std::unique_ptr<TcpDinListener> din;
    std::unique_ptr<PrxP2PListener> prx;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopState != 1) {
            LOG_ERROR("FrontEnd[%p]: Wrong stop state %d", Self(this), stopState);
            return TS_ERR_WRONG_STATE;
        }
        // The listener is moved out so that the wait runs without the mutex. Its thread may be in
        // acceptedSocketHandler waiting for that same mutex, and waiting for the thread with it
        // held would deadlock.
        din = std::move(dinListener);
    }
    int result = 0;
    if (din) {
        const int rc = din->WaitStopped();
        if (rc != 0) {
            LOG_ERROR("FrontEnd[%p]: WaitStopped failed on TcpDinListener[%p]: err %d", Self(this),
                      static_cast<void*>(din.get()), rc);
            (void)din.release();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        prx = std::move(prxListener);
    }
    if (prx) {
        const int rc = prx->WaitStopped();
        if (rc != 0) {
            LOG_ERROR("FrontEnd[%p]: WaitStopped failed on PrxP2PListener[%p]: err %d", Self(this),
                      static_cast<void*>(prx.get()), rc);
            (void)prx.release();
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait gives up the mutex so callers can count themselves out. A call arriving now is
        // still counted but refused by enter, so it does not touch the table.
        cond.wait(lock, [this] { return clientCount == 0; });
    }
    // This comes last because it deletes the managers, which the listener threads and the counted
    // callers use through plain pointers.
    const int rc = table.WaitStopped(this);
    if (rc != 0) result = rc;
    LOG_INFO("FrontEnd[%p]: Obj has Stopped: err %d", Self(this), result);
    return result;
}

// Call with the mutex held. The caller is counted even when the result is an error, so each enter
// needs its leave, on the failure path too.
int FrontEnd::enter(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    ++clientCount;
    if (stopState == 1) LOG_WARN("FrontEnd[%p]: Method called after Stop", Self(this));
    if (stopState != 0) {
        LOG_ERROR("FrontEnd[%p]: Wrong stop state %d", Self(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    return 0;
}

void FrontEnd::leave(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    if (--clientCount == 0) cond.notify_all();
}

int FrontEnd::Enqueue(Packet* packet, VPLTime_t timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    int rc = enter(lock);
    if (rc == 0) {
        // The peer is looked up under this daemon's own user id. The mutex stays held through the
        // manager's Enqueue, so Stop cannot come between the state check and the hand-over.
        RouteManager* rm = table.FindOrCreate(localInfo->GetUserId(), packet->dstDeviceId, packet->dstInstanceId, this);
        if (rm == nullptr) {
            rc = TS_ERR_NO_MEM;
        } else {
            rc = rm->Enqueue(packet, timeout);
            if (rc != 0)
                LOG_ERROR("FrontEnd[%p]: Enqueue failed on RouteManager[%p]: err %d", Self(this),
                          static_cast<void*>(rm), rc);
        }
    }
    leave(lock);
    return rc;
}

int FrontEnd::CancelDataPackets(uint64_t deviceId, uint32_t instanceId, uint32_t vtId) {
    std::unique_lock<std::mutex> lock(mutex);
    int rc = enter(lock);
    if (rc == 0) {
        // A cancel for a peer without a route manager makes and starts one, just as a packet
        // would.
        RouteManager* rm = table.FindOrCreate(localInfo->GetUserId(), deviceId, instanceId, this);
        if (rm == nullptr) {
            rc = TS_ERR_NO_MEM;
        } else {
            rc = rm->CancelDataPackets(vtId);
            if (rc != 0)
                LOG_ERROR("FrontEnd[%p]: CancelDataPackets failed on RouteManager[%p]: err %d", Self(this),
                          static_cast<void*>(rm), rc);
        }
    }
    leave(lock);
    return rc;
}

uint16_t FrontEnd::GetTcpDinListenerPort() {
    std::lock_guard<std::mutex> lock(mutex);
    // Asks the listener for its port because listenPort may be 0, which leaves the choice to the
    // system. Once WaitStopped has taken the listener out, this gives 0 again.
    const uint16_t port = listen && dinListener ? dinListener->GetPort() : 0;
    LOG_INFO("FrontEnd[%p]: TcpDin port is %d", Self(this), port);
    return port;
}

void FrontEnd::acceptedSocketHandler(VPLSocket__t socket, Link::RouteType routeType, uint64_t remoteUserId,
                                     uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                                     std::unique_ptr<std::string> sessionKey, void*, void* context) {
    auto* self = static_cast<FrontEnd*>(context);
    // The helper's final call carries no socket, so there is nothing to close or file.
    if (routeType == Link::ROUTE_TYPE_INVALID) return;
    assert(routeType >= Link::ROUTE_TYPE_DIN && routeType <= Link::ROUTE_TYPE_PRX);
    if (socket == VPLSOCKET_INVALID) {
        LOG_ERROR("FrontEnd[%p]: Invalid socket", Self(self));
        return;
    }
    RouteManager* rm = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        // The check and the lookup share one lock with Stop: either Stop finds the new manager in
        // the table, or this call sees state 1. The socket belongs to this handler from the call
        // on, so each early exit with a valid one closes it.
        if (self->stopState == 1) {
            VPLSocket_Close(socket);
            return;
        }
        rm = self->table.FindOrCreate(remoteUserId, remoteDeviceId, remoteInstanceId, self);
    }
    if (rm == nullptr) {
        VPLSocket_Close(socket);
        return;
    }
    // Runs without the mutex. The manager outlives the call because WaitStopped waits for the
    // listeners before the table deletes any manager.
    rm->AddConnectedSocket(socket, routeType, std::move(sessionKey), true);
}

}  // namespace Ts2::Network
