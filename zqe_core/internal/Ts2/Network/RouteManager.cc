/*
 * Moves queued packets to one remote device over the best connection there is, making connections
 * when needed. Enqueue gives a packet a deadline; a single service thread pops it, clears dead end
 * points, starts connection attempts unless the manager is passive, sends, then frees a finished
 * attempt and worse routes. Sockets arrive through connectedSocketHandler or AddConnectedSocket
 * and are filed by route type, lower numbers being preferred. stateMutex guards the queue and life
 * cycle, routesMutex the routes and helpers, sendMutex the sending flag. Stop must precede
 * WaitStopped, which joins the thread and frees helpers and end points.
 */
#include "RouteManager.h"

#include <atomic>
#include <cassert>
#include <chrono>

#include "PrxP2PConnHelper.h"
#include "TcpDinConnHelper.h"
#include "log.h"
#include "ts2_error.h"
#include "vpl_error.h"

namespace Ts2::Network {

namespace {

constexpr VPLTime_t kSecond = 1000000;
// Longest sleep of an idle service thread in microseconds, shared by all managers in the process.
// It is atomic because the setter takes no lock.
std::atomic<VPLTime_t> g_idleWake{30 * kSecond};

void* Self(RouteManager* p) { return static_cast<void*>(p); }

}  // namespace

// Zero brings back the default of 30 * 1000000 us. A thread already asleep keeps its old timeout;
// the new value counts from its next wait.
void RouteManager::SetIdleWakeForTest(VPLTime_t wake) { g_idleWake = wake == 0 ? 30 * kSecond : wake; }

RouteManager::RouteManager(uint64_t userId, uint64_t deviceId, uint32_t instanceId,
                           Link::EndPoint::RcvdPacketHandler handler, void* handlerContext, LocalInfo* localInfo,
                           bool passive)
    : userId(userId),
      deviceId(deviceId),
      instanceId(instanceId),
      rcvdPacketHandler(handler),
      rcvdPacketHandlerContext(handlerContext),
      localInfo(localInfo),
      passive(passive) {
    assert(handler != nullptr && localInfo != nullptr);
    LOG_INFO("RouteManager[%p]: Created for UDI<%llu,%llu,%u>", Self(this), static_cast<unsigned long long>(userId),
             static_cast<unsigned long long>(deviceId), instanceId);
}

// Frees the packets the service thread did not take, since a stop leaves the queue as it is;
// cancelled entries are null, which delete accepts. End points and helpers are only counted here,
// so WaitStopped has to have emptied their containers before.
RouteManager::~RouteManager() {
    if (!queue.empty()) {
        LOG_INFO("RouteManager[%p]: Non-empty PacketQueue", Self(this));
        for (auto& q : queue) delete q.packet;
        queue.clear();
    }
    if (!routes.empty()) LOG_WARN("RouteManager[%p]: %lu EndPoint objs detected", Self(this), routes.size());
    const size_t helpers = activeHelpers.size() + doneHelpers.size();
    if (helpers != 0) LOG_WARN("RouteManager[%p]: %d ConnHelper objs detected", Self(this), static_cast<int>(helpers));
    LOG_INFO("RouteManager[%p]: Destroyed", Self(this));
}

// Can be called again after a failed spawn, which puts threadState back to 0, but not after Stop,
// because stopState is not reset.
int RouteManager::Start() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (stopState != 0) {
        LOG_ERROR("RouteManager[%p]: Wrong stop state %d", Self(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    if (threadState != 0) {
        LOG_ERROR("RouteManager[%p]: Wrong thread state %d", Self(this), threadState);
        return TS_ERR_WRONG_STATE;
    }
    // stateMutex is held over the spawn, so the new thread waits at its first lock until this
    // function has settled the state.
    threadState = 1;
    const int rc = Link::SpawnLinkThread(threadMainStatic, this, &thread);
    if (rc != 0) {
        LOG_ERROR("RouteManager[%p]: Failed to spawn thread: err %d", Self(this), rc);
        threadState = 0;
        return rc;
    }
    // Kept apart from threadState, which turns to 3 when the thread ends by itself while its
    // handle still has to be joined.
    threadSpawned = true;
    return 0;
}

// Only signals; waiting and freeing are left to WaitStopped. The two mutexes are taken one after
// the other and not nested. A second call returns 0 and changes nothing.
int RouteManager::Stop() {
    LOG_INFO("RouteManager[%p]: Stop request received", Self(this));
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (stopState == 1) {
            LOG_WARN("RouteManager[%p]: Stop state is already %d", Self(this), stopState);
            return 0;
        }
        // Set before the wake-ups below, because the woken threads decide by it. A thread woken
        // earlier would read the old value and go back to sleep.
        stopState = 1;
    }
    {
        std::lock_guard<std::mutex> lock(routesMutex);
        for (auto& [type, ep] : routes) {
            const int rc = ep->Stop();
            if (rc != 0) LOG_ERROR("RouteManager[%p]: Stop failed on EndPoint[%p]: err %d", Self(this), ep, rc);
        }
        // The connection attempts under way end without sitting out their waits; one
        // started after this is cancelled as it is filed.
        helpersCancelled = true;
        for (Link::ConnectHelper* helper : activeHelpers) helper->Cancel();
        // A service thread waiting for a connection attempt or the relay delay looks at
        // the stop state after every wake-up.
        routesCond.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The service thread sleeps on workCond when idle and on routesCond while connecting, so
        // both need a wake-up.
        workCond.notify_one();
    }
    LOG_INFO("RouteManager[%p]: Stop request propagated: err %d", Self(this), 0);
    return 0;
}

// Takes things down in the order in which they can create one another: calls in progress, the
// service thread, which starts helpers, the helpers, which may still add end points, and the end
// points last. In another order a new object could land in a container already emptied. Only a
// failed join is returned. A helper or end point that fails to stop is logged and not deleted, as
// something may still be running in it.
int RouteManager::WaitStopped() {
    LOG_INFO("RouteManager[%p]: Waiting for obj to Stop", Self(this));
    int result = 0;
    bool joinThread = false;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (stopState != 1) {
            LOG_ERROR("RouteManager[%p]: Wrong stop state %d", Self(this), stopState);
            return TS_ERR_WRONG_STATE;
        }
        while (clientCount > 0) {
            LOG_INFO("RouteManager[%p]: Waiting for %d client threads to leave", Self(this), clientCount);
            clientsCond.wait(lock);
        }
        joinThread = threadSpawned;
    }
    if (joinThread) {
        // Joined without stateMutex, which the service thread needs for its last step, setting
        // threadState to 3.
        const int rc = VPLDetachableThread_Join(&thread);
        std::lock_guard<std::mutex> lock(stateMutex);
        if (rc == 0) {
            threadState = 0;
            threadSpawned = false;
        } else {
            LOG_ERROR("RouteManager[%p]: Failed to join service thread: err %d", Self(this), rc);
            result = rc;
        }
    }
    for (;;) {
        Link::ConnectHelper* helper = nullptr;
        {
            std::lock_guard<std::mutex> lock(routesMutex);
            // Active helpers are taken out as well. When such a helper reports its end later,
            // connectedSocketHandler no longer finds it in the set and does not file it as done,
            // so it is freed once, here.
            if (!activeHelpers.empty()) {
                helper = *activeHelpers.begin();
                activeHelpers.erase(activeHelpers.begin());
            } else if (!doneHelpers.empty()) {
                helper = doneHelpers.front();
                doneHelpers.pop_front();
            }
        }
        if (helper == nullptr) break;
        // Waited for without routesMutex, because the helper's own call to connectedSocketHandler
        // locks it.
        const int rc = helper->WaitDone();
        if (rc == 0) {
            delete helper;
        } else {
            LOG_ERROR("RouteManager[%p]: WaitDone failed on ConnectHelper[%p]: err %d", Self(this), helper, rc);
        }
    }
    for (;;) {
        Link::EndPoint* ep = nullptr;
        {
            std::lock_guard<std::mutex> lock(routesMutex);
            if (routes.empty()) break;
            ep = routes.begin()->second;
            routes.erase(routes.begin());
        }
        // Stopped again because an end point filed after Stop had walked the map has not been told
        // yet.
        ep->Stop();
        const int rc = ep->WaitStopped();
        if (rc == 0) {
            delete ep;
        } else {
            LOG_ERROR("RouteManager[%p]: WaitStopped failed on EndPoint[%p]: err %d", Self(this), ep, rc);
        }
    }
    LOG_INFO("RouteManager[%p]: Obj has Stopped: err %d", Self(this), result);
    return result;
}

// A result of 0 means queued, not sent. From then on the manager owns the packet and deletes it
// after the send attempt, on expiry, on cancellation or in the destructor. On an error the packet
// is left untouched with the caller. A thread that is spawned but not yet running counts as ready;
// one that has exited (3) does not.
int RouteManager::Enqueue(Packet* packet, VPLTime_t timeout) {
    std::lock_guard<std::mutex> lock(stateMutex);
    ++clientCount;
    int rc = 0;
    if (stopState == 1) LOG_WARN("RouteManager[%p]: Method called after Stop", Self(this));
    if (threadState != 1 && threadState != 2) {
        LOG_ERROR("RouteManager[%p]: Wrong thread state %d", Self(this), threadState);
        rc = TS_ERR_WRONG_STATE;
    } else {
        // The deadline is absolute, in microseconds of the monotonic clock: a timeout of 500000 at
        // time 10000000 gives 10500000.
        queue.push_back({packet, VPLTime_GetMonotonicTime() + timeout});
        LOG_DEBUG("RouteManager[%p]: Enqueued Packet[%p]", Self(this), static_cast<void*>(packet));
        workCond.notify_one();
    }
    if (--clientCount == 0) clientsCond.notify_all();
    return rc;
}

// Deletes the queued data packets of one vtId, then waits out the packet the service thread has in
// hand, so that on return none queued before the call is still being sent. Packets of other types
// stay. It can block for as long as a connection attempt takes, and clientCount keeps WaitStopped
// from going on meanwhile.
int RouteManager::CancelDataPackets(uint32_t vtId) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        ++clientCount;
        if (stopState == 1) LOG_WARN("RouteManager[%p]: Method called after Stop", Self(this));
        if (threadState != 1 && threadState != 2) {
            LOG_ERROR("RouteManager[%p]: Wrong thread state %d", Self(this), threadState);
            if (--clientCount == 0) clientsCond.notify_all();
            return TS_ERR_WRONG_STATE;
        }
        for (auto& q : queue) {
            if (q.packet != nullptr && q.packet->GetPktType() == TS_PKT_DATA && q.packet->srcVtId == vtId) {
                delete q.packet;
                // The entry stays as a null place holder that threadMain skips. Cancelling vtId 5
                // in a queue with packets of 5, 7, 5 leaves null, 7, null.
                q.packet = nullptr;
            }
        }
    }
    {
        std::unique_lock<std::mutex> lock(sendMutex);
        // The flag does not tell whose packet is in hand, so this waits for any packet, not just
        // one of this vtId.
        sendCond.wait(lock, [this] { return !sending; });
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    if (--clientCount == 0) clientsCond.notify_all();
    return 0;
}

bool RouteManager::stopRequested() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return stopState == 1;
}

void* RouteManager::threadMainStatic(void* arg) {
    static_cast<RouteManager*>(arg)->threadMain();
    return nullptr;
}

// The logged age counts from the deadline, not from the time of queueing: now 10700000 with
// deadline 10500000 logs 200000us.
void RouteManager::logStale(Packet* packet, VPLTime_t now, VPLTime_t deadline) {
    LOG_INFO("RouteManager[%p]: Dropping Packet[%p] for being stale: age %lluus", Self(this),
             static_cast<void*>(packet), static_cast<unsigned long long>(now - deadline));
}

void RouteManager::threadMain() {
    // Owns the packet in hand, so it is deleted on every way out of the loop, a stop during a
    // connection attempt included.
    std::unique_ptr<Packet> held;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (threadState != 1) {
            LOG_ERROR("RouteManager[%p]: Wrong thread state %d", Self(this), threadState);
        } else {
            threadState = 2;
            running = true;
        }
    }
    while (running) {
        VPLTime_t deadline = 0;
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            bool exit = false;
            // Left with the queue still empty on an end point event or an idle timeout; the pass
            // then does only the upkeep of end points and helpers.
            while (queue.empty()) {
                if (stopState == 1) {
                    exit = true;
                    break;
                }
                if (endPointEvent) break;
                if (workCond.wait_for(lock, std::chrono::microseconds(g_idleWake.load())) == std::cv_status::timeout)
                    break;
            }
            if (exit || stopState == 1) {
                LOG_INFO("RouteManager[%p]: Stopping state detected", Self(this));
                break;
            }
            endPointEvent = false;
            LOG_DEBUG("RouteManager[%p]: Found %lu packets in queue", Self(this), queue.size());
            if (!queue.empty()) {
                Queued q = queue.front();
                queue.pop_front();
                if (q.packet == nullptr) continue;
                const VPLTime_t now = VPLTime_GetMonotonicTime();
                // A packet whose deadline is exactly now still goes out.
                if (q.deadline < now) {
                    logStale(q.packet, now, q.deadline);
                    delete q.packet;
                    continue;
                }
                held.reset(q.packet);
                deadline = q.deadline;
                // sendMutex is taken inside stateMutex so that the flag is up before the queue can
                // be seen without this packet. CancelDataPackets thus finds a packet either in the
                // queue or in hand, with no gap between. Nothing may take the two in the opposite
                // order.
                std::lock_guard<std::mutex> send(sendMutex);
                sending = true;
            }
        }
        // Runs before the connection attempts, because a dead end point left in the map would
        // count as a route and keep a new connection from being made.
        validateEndPoints();
        // A passive manager does not dial out and depends on sockets given to AddConnectedSocket.
        // An active one dials only when there is a packet to send.
        if (!passive && held) {
            if (!makeConnectionAttempts()) break;
        }
        if (held) {
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            // Checked a second time because connecting may have taken seconds: a packet with
            // deadline 10500000 is dropped if the route comes up at 12000000.
            if (deadline < now) {
                logStale(held.get(), now, deadline);
            } else {
                trySendViaBestRoute(*held);
            }
            // The packet goes whether or not it was sent; there is no second try and no
            // requeueing.
            held.reset();
        }
        {
            std::lock_guard<std::mutex> send(sendMutex);
            if (sending) {
                sending = false;
                sendCond.notify_all();
            }
        }
        // At most one helper is freed in a pass, which bounds the delay for the next packet.
        // Others wait for later passes or for WaitStopped.
        purgeOneDoneConnHelper();
        purgeWorseEndPoints();
    }
    LOG_INFO("RouteManager[%p]: Service thread exiting", Self(this));
    held.reset();
    {
        std::lock_guard<std::mutex> send(sendMutex);
        // Leaving the loop during a connection attempt skips the reset above; without this one
        // CancelDataPackets would wait for ever.
        if (sending) {
            sending = false;
            sendCond.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    threadState = 3;
}

// Tries the direct way first and the relay when that has ended without a route or has taken longer
// than the configured delay. Returns false only when a stop was seen while waiting. True does not
// promise a route: if all attempts fail, the map is still empty and the packet is dropped by the
// caller.
bool RouteManager::makeConnectionAttempts() {
    std::unique_lock<std::mutex> lock(routesMutex);
    if (routes.empty()) {
        lock.unlock();
        tryTcpDinConn();
        lock.lock();
    }
    const VPLTime_t delay = static_cast<VPLTime_t>(localInfo->GetTs2AttemptPrxP2PDelaySec()) * kSecond;
    bool relayStarted = false;
    if (!routes.empty()) return true;
    // No route and no attempt under way means the direct try was switched off or has already
    // failed, so the relay is started without the delay.
    if (activeHelpers.empty()) {
        lock.unlock();
        tryTcpPrxP2pConns();
        lock.lock();
        relayStarted = true;
    }
    while (routes.empty()) {
        // The last attempt has ended without a route. If the relay has not been tried it gets its
        // turn now; otherwise there is nothing left to wait for.
        if (activeHelpers.empty()) {
            if (relayStarted) break;
            lock.unlock();
            tryTcpPrxP2pConns();
            lock.lock();
            relayStarted = true;
            continue;
        }
        bool timedOut = false;
        if (relayStarted) {
            // No time limit is needed: a new route, a helper reporting its end and Stop each
            // notify routesCond.
            routesCond.wait(lock);
        } else {
            // Gives the direct attempt its head start; a setting of 2 seconds waits up to 2000000
            // us before the relay joins in.
            timedOut = routesCond.wait_for(lock, std::chrono::microseconds(delay)) == std::cv_status::timeout;
        }
        // Released first because stopRequested takes stateMutex, and the two are not held together
        // in this code. The loop condition is read afresh after relocking.
        lock.unlock();
        if (stopRequested()) {
            LOG_INFO("RouteManager[%p]: Stopping state detected", Self(this));
            return false;
        }
        if (timedOut && !relayStarted) {
            tryTcpPrxP2pConns();
            relayStarted = true;
        }
        lock.lock();
    }
    return true;
}

// Files the helper, then connects. On success it belongs to activeHelpers until it reports its
// end; on failure it is taken out, joined and deleted here.
void RouteManager::startHelper(Link::ConnectHelper* helper, const char* name) {
    {
        std::lock_guard<std::mutex> lock(routesMutex);
        // Filed before Connect, since the helper may report back before Connect returns, and
        // connectedSocketHandler moves only helpers it finds in this set.
        activeHelpers.insert(helper);
        // Covers an attempt that begins after Stop has gone through the set, which would otherwise
        // run its full length.
        if (helpersCancelled) helper->Cancel();
    }
    const int rc = helper->Connect();
    if (rc == 0) return;
    LOG_ERROR("RouteManager[%p]: Connect failed on %s[%p]: err %d", Self(this), name, static_cast<void*>(helper), rc);
    {
        std::lock_guard<std::mutex> lock(routesMutex);
        activeHelpers.erase(helper);
    }
    const int done = helper->WaitDone();
    if (done == 0) {
        delete helper;
    } else {
        LOG_ERROR("RouteManager[%p]: WaitDone failed on %s[%p]: err %d", Self(this), name, static_cast<void*>(helper),
                  done);
    }
}

void RouteManager::tryTcpDinConn() {
    // Only the lowest bit of the mode counts here: modes 1 and 13 skip the direct attempt, mode 12
    // does not.
    if ((localInfo->GetVistelMode() & 1) != 0) return;
    auto* helper = new (std::nothrow)
        Link::TcpDinConnHelper(userId, deviceId, instanceId, connectedSocketHandler, this, localInfo);
    if (helper == nullptr) {
        LOG_ERROR("RouteManager[%p]: No memory to create TcpDinConnHelper obj", Self(this));
        return;
    }
    startHelper(helper, "TcpDinConnHelper");
}

void RouteManager::tryTcpPrxP2pConns() {
    // Both bits have to be set to skip the relay: 4 & 12 is 4, so mode 4 still tries it, while 12
    // and 13 do not.
    if ((localInfo->GetVistelMode() & 12) == 12) return;
    auto* helper = new (std::nothrow)
        Link::PrxP2PConnHelper(userId, deviceId, instanceId, connectedSocketHandler, this, localInfo);
    if (helper == nullptr) {
        LOG_ERROR("RouteManager[%p]: No memory to create PrxP2PConnHelper obj", Self(this));
        return;
    }
    startHelper(helper, "PrxP2PConnHelper");
}

// Goes through the route types from the best upwards until one Send succeeds. A route that fails
// is destroyed and the next type is tried. If none is left the function just returns, and the
// caller deletes the packet.
void RouteManager::trySendViaBestRoute(const Packet& packet) {
    std::unique_lock<std::mutex> lock(routesMutex);
    int t = Link::ROUTE_TYPE_DIN;
    while (t <= Link::ROUTE_TYPE_PRX) {
        auto it = routes.find(t);
        if (it == routes.end()) {
            ++t;
            continue;
        }
        Link::EndPoint* ep = it->second;
        if (t == Link::ROUTE_TYPE_PRX) {
            const VPLTime_t delay = static_cast<VPLTime_t>(localInfo->GetTs2UsePrxDelaySec()) * kSecond;
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            // Clamped to 0 so that a creation time later than now does not wrap round in the
            // subtraction.
            VPLTime_t age = now > ep->GetCreationTime() ? now - ep->GetCreationTime() : 0;
            if (age < delay) {
                while (age < delay) {
                    // A young relay route is held back to give a direct one time to appear. With a
                    // delay of 3 s and an end point 1 s old this waits up to 2 s. Waking early is
                    // harmless, as the age is worked out again below.
                    routesCond.wait_for(lock, std::chrono::microseconds(delay - age));
                    lock.unlock();
                    const bool stop = stopRequested();
                    lock.lock();
                    if (stop) {
                        LOG_INFO("RouteManager[%p]: Stopping state detected", Self(this));
                        return;
                    }
                    // The lock was released, so the old iterator and end point may be gone; both
                    // are looked up again. A size other than 1 means that another route has joined
                    // the relay.
                    auto again = routes.find(Link::ROUTE_TYPE_PRX);
                    if (again == routes.end() || routes.size() != 1) break;
                    ep = again->second;
                    const VPLTime_t n = VPLTime_GetMonotonicTime();
                    age = n > ep->GetCreationTime() ? n - ep->GetCreationTime() : 0;
                }
                // A better route may have come, or the relay gone: scan again from the best.
                t = Link::ROUTE_TYPE_DIN;
                continue;
            }
        }
        // routesMutex is held during Send, so no other thread can take this end point out of the
        // map and delete it.
        const int rc = ep->Send(packet);
        if (rc == 0) return;
        LOG_ERROR("RouteManager[%p]: Send failed: err %d", Self(this), rc);
        // Out of the map first, so that nobody else can find it, then destroyed without the lock
        // because that waits for the end point to stop.
        routes.erase(t);
        lock.unlock();
        safeDestroyEndPoint(ep);
        lock.lock();
        ++t;
    }
}

void RouteManager::validateEndPoints() {
    std::unique_lock<std::mutex> lock(routesMutex);
    for (int t = Link::ROUTE_TYPE_DIN; t <= Link::ROUTE_TYPE_PRX; ++t) {
        // Looked up by number in each round, because no iterator may be kept over the unlock
        // further down.
        auto it = routes.find(t);
        if (it == routes.end() || it->second->IsValid()) continue;
        Link::EndPoint* ep = it->second;
        LOG_INFO("RouteManager[%p]: Purging invalid EndPoint[%p]", Self(this), static_cast<void*>(ep));
        routes.erase(it);
        lock.unlock();
        safeDestroyEndPoint(ep);
        lock.lock();
    }
}

// Keeps the best route and destroys those with higher type numbers, for example the relay once a
// direct connection is up. Running after the send, it does not hold up the packet.
void RouteManager::purgeWorseEndPoints() {
    std::unique_lock<std::mutex> lock(routesMutex);
    if (routes.size() < 2) return;
    const int best = routes.begin()->first;
    for (;;) {
        // Searched anew each time, as the map can change while the lock is released. With keys 1,
        // 2 and 3 the best is 1, and 2 and then 3 are removed.
        auto it = routes.upper_bound(best);
        if (it == routes.end()) break;
        Link::EndPoint* ep = it->second;
        routes.erase(it);
        lock.unlock();
        safeDestroyEndPoint(ep);
        lock.lock();
    }
}

void RouteManager::purgeOneDoneConnHelper() {
    Link::ConnectHelper* helper = nullptr;
    {
        std::lock_guard<std::mutex> lock(routesMutex);
        if (doneHelpers.empty()) return;
        helper = doneHelpers.front();
        doneHelpers.pop_front();
    }
    // Called with no lock held, since it may have to wait for the helper to finish.
    const int rc = helper->WaitDone();
    if (rc == 0) {
        delete helper;
    } else {
        LOG_ERROR("RouteManager[%p]: WaitDone failed on ConnectHelper[%p]: err %d", Self(this),
                  static_cast<void*>(helper), rc);
    }
}

// The caller must have taken the end point out of routes, or not have filed it yet, and must not
// hold routesMutex. If stopping fails the object is deliberately not deleted, because its threads
// may still be using it.
void RouteManager::safeDestroyEndPoint(Link::EndPoint* endPoint) {
    int rc = endPoint->Stop();
    if (rc != 0) {
        LOG_ERROR("Stop failed on EndPoint[%p]: err %d", static_cast<void*>(endPoint), rc);
        return;
    }
    rc = endPoint->WaitStopped();
    if (rc != 0) {
        LOG_ERROR("WaitStopped failed on EndPoint[%p]: err %d", static_cast<void*>(endPoint), rc);
        return;
    }
    delete endPoint;
}

// Called by helpers with one of two messages. A valid route type delivers a socket and leaves the
// helper filed as active; ROUTE_TYPE_INVALID says that the helper has ended, and the socket
// argument is then ignored.
void RouteManager::connectedSocketHandler(VPLSocket__t socket, Link::RouteType routeType,
                                          std::unique_ptr<std::string> sessionKey, void* helper, void* context) {
    auto* self = static_cast<RouteManager*>(context);
    if (routeType == Link::ROUTE_TYPE_INVALID) {
        std::lock_guard<std::mutex> lock(self->routesMutex);
        auto* h = static_cast<Link::ConnectHelper*>(helper);
        // Moved only if still filed as active. A helper already taken out by WaitStopped is being
        // freed there and must not be freed a second time.
        if (self->activeHelpers.erase(h) != 0) self->doneHelpers.push_back(h);
        self->routesCond.notify_all();
        return;
    }
    assert(routeType >= Link::ROUTE_TYPE_DIN && routeType <= Link::ROUTE_TYPE_PRX);
    // The result is not needed: AddConnectedSocket either closes the socket or gives it to an end
    // point, also on failure.
    self->AddConnectedSocket(socket, routeType, std::move(sessionKey), false);
}

// Only leaves a note and wakes the service thread, which does the destroying. Destroying the end
// point here would make it wait for itself to stop from within its own callback.
void RouteManager::endPointExitedHandler(Link::EndPoint*, void* context) {
    auto* self = static_cast<RouteManager*>(context);
    std::lock_guard<std::mutex> lock(self->stateMutex);
    self->endPointEvent = true;
    self->workCond.notify_one();
}

// Takes over the socket whatever the result. The first valid end point of a type wins: a second
// socket of that type is destroyed and TS_ERR_ROUTE_IN_USE returned. Failures to set or read
// socket options are only logged, since the connection works without them.
int RouteManager::AddConnectedSocket(VPLSocket__t socket, Link::RouteType routeType,
                                     std::unique_ptr<std::string> sessionKey, bool isResponder) {
    if (routeType < Link::ROUTE_TYPE_DIN || routeType > Link::ROUTE_TYPE_PRX) {
        LOG_ERROR("RouteManager[%p]: Ignoring socket with invalid RouteType %d", Self(this), routeType);
        VPLSocket_Close(socket);
        return TS_ERR_INVALID;
    }
    if (routeType == Link::ROUTE_TYPE_PRX) {
        const int one = 1;
        if (VPLSocket_SetSockOpt(socket, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &one, sizeof(one)) != 0)
            LOG_WARN("RouteManager[%p]: Failed to set TCP no-delay on Socket[%i]", Self(this), socket);
    }
    int nodelay = 0;
    if (VPLSocket_GetSockOpt(socket, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &nodelay, sizeof(nodelay)) != 0) {
        LOG_WARN("RouteManager[%p]: Failed to get TCP no-delay state of Socket[%i]", Self(this), socket);
    } else {
        LOG_INFO("RouteManager[%p]: Socket[%i] TCP no-delay state %d", Self(this), socket, nodelay);
    }
    const int sndbuf = localInfo->GetTs2SendBufSize();
    // Zero or less leaves the system's default size in place.
    if (sndbuf > 0 &&
        VPLSocket_SetSockOpt(socket, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) {
        LOG_WARN("RouteManager[%p]: Failed to set send buffer size to %d on Socket[%i]", Self(this), sndbuf, socket);
    }
    // Read back because the system may adjust the size; Linux, for one, reports twice the value
    // that was set.
    int actual = 0;
    if (VPLSocket_GetSockOpt(socket, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_SNDBUF, &actual, sizeof(actual)) != 0) {
        LOG_WARN("RouteManager[%p]: Failed to get send buffer size of Socket[%i]", Self(this), socket);
    } else {
        LOG_INFO("RouteManager[%p]: Send buffer size of Socket[%i] is %d", Self(this), socket, actual);
    }
    auto* ep = new (std::nothrow)
        Link::EndPoint(socket, userId, deviceId, instanceId, std::move(sessionKey), isResponder, rcvdPacketHandler,
                       rcvdPacketHandlerContext, endPointExitedHandler, this, routeType, localInfo);
    if (ep == nullptr) {
        LOG_ERROR("RouteManager[%p]: No memory to create EndPoint obj", Self(this));
        VPLSocket_Close(socket);
        return TS_ERR_NO_MEM;
    }
    // Started before it is filed, so that a route found in the map is ready for Send. From here on
    // the end point has the socket, and failures destroy the end point instead of closing the
    // socket.
    int rc = ep->Start();
    if (rc != 0) {
        LOG_ERROR("RouteManager[%p]: Start failed on EndPoint[%p]: err %d", Self(this), static_cast<void*>(ep), rc);
        safeDestroyEndPoint(ep);
        return rc;
    }
    std::unique_lock<std::mutex> lock(routesMutex);
    auto it = routes.find(routeType);
    if (it != routes.end()) {
        Link::EndPoint* old = it->second;
        if (old->IsValid()) {
            LOG_ERROR("RouteManager[%p]: Already has EndPoint[%p] for RouteType %d", Self(this),
                      static_cast<void*>(old), routeType);
            lock.unlock();
            safeDestroyEndPoint(ep);
            return TS_ERR_ROUTE_IN_USE;
        }
        // A dead end point that the service thread has not cleared yet does not block its type; it
        // is replaced on the spot.
        routes.erase(it);
        lock.unlock();
        safeDestroyEndPoint(old);
        lock.lock();
        if (routes.count(routeType) != 0) {
            // Another socket of this type was filed while the old end point was destroyed.
            lock.unlock();
            safeDestroyEndPoint(ep);
            return TS_ERR_ROUTE_IN_USE;
        }
    }
    routes[routeType] = ep;
    LOG_INFO("RouteManager[%p]: Added Socket[%i] as EndPoint[%p] for RouteType %d", Self(this), socket,
             static_cast<void*>(ep), routeType);
    // Wakes the service thread if it is waiting for a first route, or holding a packet back in
    // case something better than the relay turns up.
    routesCond.notify_all();
    return 0;
}

}  // namespace Ts2::Network
