/*
 * Keeps a pool of VSSI tunnels to one device and moves their bytes. tunnel_get hands out an idle
 * tunnel or starts one connect thread per permitted route kind and waits for a tunnel to turn
 * idle; tunnel_put takes tunnels back from callers and from those threads. A tunnel sits on the
 * idle or the assigned list of its kind, guarded by the pool's mutex, while a scrubber thread
 * removes idle ones. Where both locks are needed, the pool's mutex is taken before the tunnel's.
 * Before a pool is destroyed, its connecting tunnels must have finished and its session must have
 * been ended.
 */
#include "ts_device_pool.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "log.h"
#include "ts2_error.h"

namespace TS_WRAPPER {

// In microseconds, so 30 seconds: the longest tunnel_get waits for a connect.
VPLTime_t ts_device_pool::connectWait = 30 * VPLTime_t{1000000};
// Shared by all tunnels: the number of readers now blocked in read waiting for data.
std::atomic<int> ts_tunnel::waitingReaders_{0};

namespace {

// Indexed by kind and the inverse of KindOfRoute. The order is also the order of preference:
// takeIdle and the scrubber treat a lower kind as the better one.
constexpr int kRouteOfKind[KIND_COUNT] = {VSSI_ROUTE_DIRECT_INTERNAL, VSSI_ROUTE_DIRECT, VSSI_ROUTE_PROXY_P2P,
                                         VSSI_ROUTE_PROXY};
const char* const kLost = "Lost connection with the server.";

// A waiter of the interface's callbacks: stores the result and wakes the caller.
struct VssiWait {
    // The waiter lives on the caller's stack, so the caller must not return before Done has
    // released the semaphore.
    std::counting_semaphore<2147483647>* sem;
    int result = 0;
    static void Done(void* ctx, int result) {
        auto* w = static_cast<VssiWait*>(ctx);
        // The result is stored before the release, since the caller may read it and drop the
        // waiter as soon as it wakes.
        w->result = result;
        w->sem->release();
    }
};

}  // namespace

int KindOfRoute(int route) {
    switch (route) {
    case VSSI_ROUTE_DIRECT: return KIND_DEX;
    case VSSI_ROUTE_PROXY: return KIND_PRX;
    case VSSI_ROUTE_PROXY_P2P: return KIND_P2P;
    case VSSI_ROUTE_DIRECT_INTERNAL: return KIND_DIN;
    default: return KIND_UNKNOWN;
    }
}

const char* KindName(int kind) {
    static const char* const names[KIND_COUNT] = {"DIN", "DEX", "P2P", "PRX"};
    return kind >= 0 && kind < KIND_COUNT ? names[kind] : "unknown";
}

// ---------------------------------------------------------------------------------------
// ts_tunnel

ts_tunnel::ts_tunnel(uint64_t deviceId, int route, VSSI_Session* session, std::string host, uint16_t port,
                     ts_device_pool* pool)
    : deviceId_(deviceId), route_(route), session_(session), host_(std::move(host)), port_(port), pool_(pool) {}

// A tunnel that is still connected is closed here, with a warning, so that the VSSI tunnel does
// not outlive its owner.
ts_tunnel::~ts_tunnel() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (connected_) {
        LOG_WARN("ts_tunnel[%p] still has VSSI tunnel", static_cast<void*>(this));
        disconnect(lock);
    }
    LOG_DEBUG("ts_tunnel[%p] destroyed", static_cast<void*>(this));
}

int ts_tunnel::Connect(std::string& error) {
    const char* kind = KindName(KindOfRoute(route_));
    LOG_INFO("Connecting %s tunnel %p to %" PRIu64, kind, static_cast<void*>(this), deviceId_);
    // The lock is not held across the connect, so that a disconnect of a connecting
    // tunnel (which only marks it lost) never waits for the network.
    std::counting_semaphore<2147483647> done(0);
    VssiWait w{&done};
    VSSI_SecureTunnel* tunnel = nullptr;
    VSSI_SecureTunnelConnect(session_, host_.c_str(), port_, route_, deviceId_, &tunnel, &w, VssiWait::Done);
    done.acquire();
    std::unique_lock<std::mutex> lock(mutex_);
    if (w.result != 0) {
        error = "Failed to connect tunnel";
        LOG_WARN("Failed to connect %s tunnel %p to %" PRIu64 ": err %d:%s", kind, static_cast<void*>(this), deviceId_,
                 w.result, error.c_str());
        return w.result;
    }
    tunnel_ = tunnel;
    connected_ = true;
    // Still returns 0: connectThread then passes the tunnel to tunnel_put, which sees it is lost
    // and deletes it instead of making it idle.
    if (lost_) disconnect(lock);  // disconnected while it was connecting
    return 0;
}

int ts_tunnel::ConnectAsync(std::string& error) {
    try {
        // The thread is detached and uses both the tunnel and its pool, so the pool must outlive
        // it; WaitConnectingTunnels is how to wait for that. If the thread cannot be started, the
        // tunnel still belongs to the caller.
        std::thread([this] { pool_->connectThread(this); }).detach();
    } catch (const std::system_error& e) {
        error = "Unable to spawn connection thread";
        LOG_ERROR("Unable to spawn connection thread: err %d", e.code().value());
        return TS_ERR_NO_MEM;
    }
    return 0;
}

// Call with mutex_ held. The count is raised around each VSSI call on tunnel_, and disconnect
// waits for it to reach 0 before it gives the tunnel up.
void ts_tunnel::adjustNumThreadsInVssi(int delta) {
    threadsInVssi_ = std::max(0, threadsInVssi_ + delta);
    if (threadsInVssi_ == 0) threadsLeft_.notify_all();
}

// On entry *length is the room in the buffer, on return the bytes received. One successful receive
// ends the call, so fewer bytes than asked for is normal.
int ts_tunnel::read(char* buffer, size_t* length, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connected_ || lost_) {
        *length = 0;
        error = kLost;
        return TS_ERR_SOCKET;
    }
    int vrc = 0;
    for (;;) {
        // Tested on every round, because the mutex was free during the wait and the tunnel may
        // have been disconnected then.
        if (!connected_ || lost_) {
            vrc = VSSI_ERR_COMM;
            break;
        }
        adjustNumThreadsInVssi(1);
        vrc = VSSI_SecureTunnelReceive(tunnel_, buffer, *length);
        adjustNumThreadsInVssi(-1);
        if (vrc >= 0) {
            *length = static_cast<size_t>(vrc);
            return 0;
        }
        // VSSI_ERR_AGAIN means nothing has arrived yet: ask to be called back, sleep, then try the
        // receive again. Any other error ends the tunnel.
        if (vrc != VSSI_ERR_AGAIN) break;
        VssiWait w{&readSem_};
        adjustNumThreadsInVssi(1);
        VSSI_SecureTunnelWaitToReceive(tunnel_, &w, VssiWait::Done);
        adjustNumThreadsInVssi(-1);
        ++waitingReaders_;
        // The mutex is released for the sleep, so that a writer or a Disconnect can get in while
        // this reader waits.
        lock.unlock();
        readSem_.acquire();
        --waitingReaders_;
        lock.lock();
        vrc = w.result;
        if (vrc != 0) break;
    }
    lost_ = true;
    LOG_WARN("Lost connection to %" PRIu64 " vssi err %d", deviceId_, vrc);
    *length = 0;
    // An abort is returned as success with zero bytes and an error text. The tunnel is marked lost
    // all the same, so the next read fails.
    if (vrc == VSSI_ERR_ABORTED) {
        error = "The VSSI command was aborted.";
        return 0;
    }
    error = kLost;
    return TS_ERR_SOCKET;
}

// Sends everything or fails. If 1000 bytes are given and VSSI takes 600, the next round offers the
// remaining 400 from data + 600. A length of 0 succeeds without a send.
int ts_tunnel::write(const char* data, size_t length, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connected_ || lost_) {
        error = kLost;
        return TS_ERR_SOCKET;
    }
    size_t sent = 0;
    int vrc = 0;
    while (sent < length) {
        if (!connected_ || lost_) {
            vrc = VSSI_ERR_COMM;
            break;
        }
        adjustNumThreadsInVssi(1);
        vrc = VSSI_SecureTunnelSend(tunnel_, data + sent, length - sent);
        adjustNumThreadsInVssi(-1);
        if (vrc > 0) {
            sent += static_cast<size_t>(vrc);
            continue;
        }
        if (vrc != VSSI_ERR_AGAIN) break;
        VssiWait w{&writeSem_};
        adjustNumThreadsInVssi(1);
        VSSI_SecureTunnelWaitToSend(tunnel_, &w, VssiWait::Done);
        adjustNumThreadsInVssi(-1);
        lock.unlock();
        writeSem_.acquire();
        lock.lock();
        vrc = w.result;
        if (vrc != 0) break;
    }
    // The tunnel is lost after a partial send, and the caller is not told how many bytes went out.
    if (sent == length) return 0;
    lost_ = true;
    LOG_WARN("Lost connection to %" PRIu64 " vssi err %d", deviceId_, vrc);
    error = kLost;
    return TS_ERR_SOCKET;
}

// Waits for VSSI to finish the reset. A failure marks the tunnel lost, so a later tunnel_put
// deletes it rather than offering it again.
int ts_tunnel::reset(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connected_ || lost_) {
        error = kLost;
        return TS_ERR_SOCKET;
    }
    VssiWait w{&writeSem_};
    adjustNumThreadsInVssi(1);
    VSSI_SecureTunnelReset(tunnel_, &w, VssiWait::Done);
    adjustNumThreadsInVssi(-1);
    lock.unlock();
    writeSem_.acquire();
    lock.lock();
    if (w.result == 0) return 0;
    lost_ = true;
    if (w.result == VSSI_ERR_COMM) disconnect(lock);
    error = "Reset of tunnel failed";
    LOG_WARN("VSSI_SecureTunnelReset() - %d (%d)", TS_ERR_SOCKET, w.result);
    return TS_ERR_SOCKET;
}

void ts_tunnel::Disconnect() {
    std::unique_lock<std::mutex> lock(mutex_);
    disconnect(lock);
}

void ts_tunnel::disconnect(std::unique_lock<std::mutex>& lock) {
    if (connected_) {
        // Cleared before the wait, which releases the mutex: a read or write that gets in then is
        // turned away, and a second disconnect does not close the tunnel twice.
        connected_ = false;
        threadsLeft_.wait(lock, [this] { return threadsInVssi_ == 0; });
        VSSI_SecureTunnelDisconnect(tunnel_);
        tunnel_ = nullptr;
    }
    // Set even if the tunnel was never connected; this is how a Connect still in progress learns
    // that it has to close its tunnel.
    lost_ = true;
}

// ---------------------------------------------------------------------------------------
// ts_device_pool

ts_device_pool::ts_device_pool(uint64_t deviceId, const TsRouteInfo& route,
                               const std::array<VPLTime_t, KIND_COUNT>& idleTimeouts)
    : deviceId_(deviceId), route_(route), idleTimeouts_(idleTimeouts) {}

ts_device_pool::~ts_device_pool() {
    if (!connecting_.empty()) {
        LOG_WARN("ts_device_pool[%p] still has %zu connecting tunnels", static_cast<void*>(this), connecting_.size());
    }
    if (idleCount_ > 0) LOG_WARN("ts_device_pool[%p] still has %d idle tunnels", static_cast<void*>(this), idleCount_);
    if (assignedCount_ > 0) {
        LOG_WARN("ts_device_pool[%p] still has %d assigned tunnels", static_cast<void*>(this), assignedCount_);
    }
    if (scrubberRunning_) LOG_WARN("ts_device_pool[%p] still has scrubber running", static_cast<void*>(this));
    if (session_ != nullptr) LOG_WARN("ts_device_pool[%p] still has VSSI session", static_cast<void*>(this));
    // The scrubber walks the idle lists, so it has to be gone before they are freed.
    StopScrubber();
    for (auto& list : idle_) {
        for (ts_tunnel* t : list) delete t;
    }
    for (auto& list : assigned_) {
        for (ts_tunnel* t : list) delete t;
    }
    LOG_DEBUG("ts_device_pool[%p] destroyed", static_cast<void*>(this));
}

// Must not be called while a scrubber runs: assigning to a std::thread that is still joinable ends
// the program.
int ts_device_pool::StartScrubber(std::string& error) {
    try {
        scrubber_ = std::thread([this] { scrubberMain(); });
    } catch (const std::system_error& e) {
        error = "Failed to start pool scrubber thread";
        LOG_ERROR("Failed to start pool scrubber thread: err %d", e.code().value());
        return TS_ERR_NO_MEM;
    }
    scrubberRunning_ = true;
    return 0;
}

void ts_device_pool::StopScrubber() {
    if (!scrubberRunning_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the scrubber cannot miss the wake between testing the flag and
        // going to sleep.
        scrubberStop_ = true;
        scrubberCond_.notify_all();
    }
    // Joined without the mutex, which the scrubber needs to get out of its wait.
    scrubber_.join();
    scrubberRunning_ = false;
    scrubberStop_ = false;
}

// Call with mutex_ held. Takes from the lowest kind that has an idle tunnel, and within it the one
// idle longest, since tunnel_put adds at the back. The tunnel moves to the assigned list of the
// same kind, where tunnel_put will look for it.
bool ts_device_pool::takeIdle(ts_tunnel** out, bool log) {
    for (int k = 0; k < KIND_COUNT; ++k) {
        if (idle_[k].empty()) continue;
        ts_tunnel* t = idle_[k].front();
        idle_[k].pop_front();
        assigned_[k].push_back(t);
        --idleCount_;
        ++assignedCount_;
        if (log) LOG_DEBUG("Found idle %s tunnel %p", KindName(k), static_cast<void*>(t));
        *out = t;
        return true;
    }
    return false;
}

int ts_device_pool::tunnel_get(uint64_t requestingId, int32_t mask, ts_tunnel** out, std::string& error) {
    *out = nullptr;
    int rc = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    auto finish = [&](int result) {
        LOG_INFO("<%" PRIu64 ",%" PRIu64 ">: type %d err %d:%s", requestingId, deviceId_,
                 *out != nullptr ? (*out)->route() : -1, result, error.c_str());
        return result;
    };
    // The session is registered on the first get, and again on the first one after EndVssiSession.
    if (session_ == nullptr) {
        uint8_t secret[20] = {};
        // A secret shorter than 20 bytes is filled up with zeros, a longer one is cut.
        memcpy(secret, route_.sessionSecret.data(), std::min<size_t>(20, route_.sessionSecret.size()));
        session_ = VSSI_RegisterSession(route_.sessionHandle, secret);
        if (session_ == nullptr) {
            error = "Failed to register VSSI session";
            return finish(TS_ERR_NO_MEM);
        }
    }
    if (!idle_[KIND_DIN].empty()) {
        takeIdle(out, true);
        return finish(0);
    }
    // Returns 0 when the thread was started, 1 when it could not be and TS_ERR_NO_MEM when there
    // was no memory for the tunnel. The two direct kinds differ in address but share directPort;
    // P2P and PRX share the proxy's address and port.
    auto startConnect = [&](int kind) -> int {
        const bool direct = kind == KIND_DIN || kind == KIND_DEX;
        const std::string host = kind == KIND_DIN ? route_.internalAddr : kind == KIND_DEX ? route_.externalAddr
                                                                                            : route_.proxyAddr;
        const uint16_t port = direct ? route_.directPort : route_.proxyPort;
        auto* t = new (std::nothrow) ts_tunnel(deviceId_, kRouteOfKind[kind], session_, host, port, this);
        if (t == nullptr) {
            error = "Not enough memory";
            return TS_ERR_NO_MEM;
        }
        // Entered before the thread starts, so that WaitConnectingTunnels counts the tunnel from
        // the beginning.
        connecting_.insert(t);
        std::string startError;
        if (t->ConnectAsync(startError) != 0) {
            connecting_.erase(t);
            delete t;
            return 1;
        }
        return 0;
    };
    bool dinStarted = false;
    // A DIN tunnel in use means the local network works: one more is worth a try.
    if (!assigned_[KIND_DIN].empty()) {
        if (startConnect(KIND_DIN) == 0) {
            dinStarted = true;
            // Lets go of the mutex for a moment, because the new thread needs it to put its tunnel
            // on the idle list.
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
    if (takeIdle(out, true)) return finish(0);
    for (int k = 0; k < KIND_COUNT; ++k) {
        // A set bit rules out new connects of that kind: mask 12 leaves out kinds 2 and 3, P2P and
        // PRX. It does not filter the idle tunnels that takeIdle hands out.
        if (mask & (1 << k)) continue;
        if (k == KIND_DIN && dinStarted) continue;
        rc = startConnect(k);
        // Only a lack of memory gives up here; if a thread could not be started, the other kinds
        // are still tried.
        if (rc == TS_ERR_NO_MEM) return finish(rc);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(connectWait);
    // The connects race, and the first tunnel to turn idle ends the wait; later ones stay idle for
    // other callers. The count is tested again after each wake, since another caller may have
    // taken the tunnel. A failed connect does not wake this wait.
    while (idleCount_ == 0 && std::chrono::steady_clock::now() < deadline) {
        LOG_DEBUG("Waiting for background connection attempt to complete");
        idleCond_.wait_until(lock, deadline);
    }
    if (takeIdle(out, true)) return finish(0);
    error = "Unable to reach desired device.";
    return finish(TS_ERR_BAD_STATE_END);
}

// fromAssigned is true for a tunnel handed out by tunnel_get and false for one fresh from
// connectThread, which is on no list yet. When TS_ERR_INVALID is returned, the tunnel has not been
// freed.
int ts_device_pool::tunnel_put(ts_tunnel* t, bool fromAssigned, std::string& error) {
    const int kind = KindOfRoute(t->route());
    if (kind == KIND_UNKNOWN) {
        error = "Unknown connection type";
        return TS_ERR_INVALID;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (fromAssigned) {
        auto& list = assigned_[kind];
        auto it = std::find(list.begin(), list.end(), t);
        if (it == list.end()) {
            error = "Tunnel not found on assigned list";
            return TS_ERR_INVALID;
        }
        list.erase(it);
        --assignedCount_;
    }
    bool lost;
    {
        std::lock_guard<std::mutex> tl(t->mutex_);
        lost = t->lost_;
    }
    // A lost tunnel cannot be used again, so putting it back deletes it and still succeeds. The
    // caller must not touch the tunnel after a successful put.
    if (lost) {
        LOG_INFO("Destroying %s tunnel %p", KindName(kind), static_cast<void*>(t));
        delete t;
        return 0;
    }
    t->lastIdle = VPLTime_GetMonotonicTime();
    idle_[kind].push_back(t);
    ++idleCount_;
    idleCond_.notify_all();
    // The scrubber may be sleeping with no time limit or for another tunnel's timeout, so it has
    // to work out its sleep again.
    scrubberCond_.notify_all();
    LOG_DEBUG("Idle %s tunnel %p", KindName(kind), static_cast<void*>(t));
    return 0;
}

void ts_device_pool::connectThread(ts_tunnel* t) {
    std::string error;
    if (t->Connect(error) != 0) {
        removeConnecting(t);
        delete t;
        return;
    }
    tunnel_put(t, false, error);
    removeConnecting(t);  // the pool may go once the connecting set is empty
}

void ts_device_pool::removeConnecting(ts_tunnel* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_.erase(t);
    if (connecting_.empty()) connectingEmpty_.notify_all();
}

// Only later connects see the new route. Tunnels that exist stay as they are, and so does a
// registered session.
void ts_device_pool::UpdateServerInfo(const TsRouteInfo& route) {
    std::lock_guard<std::mutex> lock(mutex_);
    route_ = route;
}

void ts_device_pool::EndVssiSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != nullptr) VSSI_EndSession(session_);
    session_ = nullptr;
}

// Returns once no connect is pending. Calling DisconnectTunnels first makes tunnels that are still
// connecting end up lost, but does not cut the connects short.
int ts_device_pool::WaitConnectingTunnels() {
    std::unique_lock<std::mutex> lock(mutex_);
    connectingEmpty_.wait(lock, [this] { return connecting_.empty(); });
    return 0;
}

void ts_device_pool::DisconnectTunnels() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ts_tunnel* t : connecting_) t->Disconnect();
    for (auto& list : assigned_) {
        // Callers still hold these, so they are only disconnected and stay listed; tunnel_put
        // deletes them when they come back. Idle tunnels have no holder and are deleted at once.
        for (ts_tunnel* t : list) t->Disconnect();
    }
    for (auto& list : idle_) {
        for (ts_tunnel* t : list) {
            t->Disconnect();
            delete t;
        }
        list.clear();
    }
    idleCount_ = 0;
}

int ts_device_pool::PurgeTunnels() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connecting_.empty()) {
        LOG_WARN("ts_device_pool[%p] has %zu connecting tunnels", static_cast<void*>(this), connecting_.size());
    }
    // Unlike DisconnectTunnels this also deletes assigned tunnels, so no caller may still be using
    // one.
    for (auto* lists : {&assigned_, &idle_}) {
        for (auto& list : *lists) {
            for (ts_tunnel* t : list) {
                t->Disconnect();
                delete t;
            }
            list.clear();
        }
    }
    idleCount_ = assignedCount_ = 0;
    return 0;
}

bool ts_device_pool::Owns(const ts_tunnel* t) { return t->pool() == this; }

int ts_device_pool::IdleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idleCount_;
}

int ts_device_pool::AssignedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return assignedCount_;
}

// Call with mutex_ held. Returns the microseconds until the next idle tunnel expires, or
// VPLTIME_INVALID when there is none to wait for.
VPLTime_t ts_device_pool::scrubIdleConnections(VPLTime_t now) {
    VPLTime_t next = VPLTIME_INVALID;
    if (idleCount_ == 0) return next;
    LOG_DEBUG("Scrubbing idle connections for device %" PRIu64 ", timestamp %" PRIu64, deviceId_, now);
    bool betterKindIdle = false;
    std::vector<ts_tunnel*> doomed;
    for (int k = 0; k < KIND_COUNT; ++k) {
        const VPLTime_t timeout = idleTimeouts_[k];
        // A timeout of 0 exempts the kind: its idle tunnels do not expire and do not count as a
        // better kind for those after it.
        if (timeout == 0) continue;
        auto& list = idle_[k];
        for (auto it = list.begin(); it != list.end();) {
            ts_tunnel* t = *it;
            // The times are unsigned, so a stamp later than now must give age 0 and not a huge
            // number.
            const VPLTime_t age = now > t->lastIdle ? now - t->lastIdle : 0;
            // With a DIN timeout of 60 s and a DIN tunnel idle for 20 s, that tunnel stays and
            // next is 40 s, while an idle PRX tunnel with a timeout goes at once, whatever its
            // age.
            if (age >= timeout || betterKindIdle) {
                LOG_INFO("Schedule idle %s tunnel %p to be destroyed", KindName(k), static_cast<void*>(t));
                it = list.erase(it);
                --idleCount_;
                doomed.push_back(t);
            } else {
                next = std::min(next, timeout - age);
                ++it;
            }
        }
        // Set only after the whole list has been walked, so tunnels of one kind do not push each
        // other out.
        if (!list.empty()) betterKindIdle = true;
    }
    for (ts_tunnel* t : doomed) {
        // Disconnected first, so that the destructor does not find a live tunnel and warn.
        t->Disconnect();
        delete t;
    }
    return next;
}

// Holds the mutex except while it sleeps. Each wake, for whatever reason, leads to a full scrub
// and a newly computed sleep, so a spurious one does no harm.
void ts_device_pool::scrubberMain() {
    LOG_DEBUG("ts_device_pool[%p]: Scrubber starting.", static_cast<void*>(this));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!scrubberStop_) {
        const VPLTime_t next = scrubIdleConnections(VPLTime_GetMonotonicTime());
        if (scrubberStop_) break;
        if (next == VPLTIME_INVALID) {
            scrubberCond_.wait(lock);
        } else {
            scrubberCond_.wait_for(lock, std::chrono::microseconds(next));
        }
    }
    LOG_DEBUG("ts_device_pool[%p]: Scrubber stopping.", static_cast<void*>(this));
}

}  // namespace TS_WRAPPER
