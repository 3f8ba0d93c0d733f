// The wrapper-stack client: route information per device, a pool per device created on
// the first open towards it, small integer handles for open tunnels, and route changes
// applied while no tunnel call is half-way.
#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "log.h"
#include "ts2_error.h"
#include "ts_device_pool.h"
#include "ts_wrapper.h"

namespace TS_WRAPPER {
namespace {

// Calls into the client pass one state gate, then run their tunnel work without the main lock,
// counted in userThreads_. Open finds or builds the device's pool, takes a tunnel from it and
// records it under a number; Read, Write and Close turn that number back into the tunnel. Calls
// that change or drop routes set UPDATING, or SHUTTING_DOWN for the end, so newcomers wait or
// fail, and where a pool must change they disconnect its tunnels and wait for the count to reach
// zero. Init must come first, and may come again after Shutdown.
enum State { NOTINIT = 0, INITIALISING = 1, NORMAL = 2, UPDATING = 3, SHUTTING_DOWN = 4 };

// Lock order is mutex_, then handleMutex_; the reverse nesting could deadlock against Shutdown and
// Remove, which take the handle lock while holding mutex_.
class TsFrontEnd {
public:
    // Only logs what is left: without a preceding Shutdown the remaining pools are destroyed right
    // after this, as the members go.
    ~TsFrontEnd() {
        if (userThreads_ > 0) LOG_WARN("Still has user threads into TsBackEnd");
        if (!pools_.empty()) LOG_WARN("Still has devpools");
    }

    int Init(TsRouteInfoCallback cb, VPLTime_t din, VPLTime_t p2p, VPLTime_t prx, int32_t mode, std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == INITIALISING) {
            error = "Already initializing";
            return TS_ERR_INVALID;
        }
        if (state_ != NOTINIT) {
            error = "Already initialized";
            return TS_ERR_INVALID;
        }
        state_ = INITIALISING;
        connectMask_ = mode;
        // The order is that of Kind: DIN, DEX, P2P, PRX. DEX has no parameter and gets 0, so
        // time-outs of 10, 20 and 30 become {10, 0, 20, 30}.
        idleTimeouts_ = {din, 0, p2p, prx};
        routeCb_ = cb;
        state_ = NORMAL;
        stateCond_.notify_all();
        return 0;
    }

    // Blocks until every call already inside has left. An update in progress is waited out first
    // by entryCheck, and a second Shutdown during this one fails there.
    int Shutdown(std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, true);
        if (rc != 0) return rc;
        // Must be set before waitNoThreads gives up the lock, or new calls could enter and the
        // count might never settle at zero.
        state_ = SHUTTING_DOWN;
        for (auto& [id, pool] : pools_) pool->StopScrubber();
        // Comes before the wait because a read waiting for data stays in the thread count until it
        // returns.
        for (auto& [id, pool] : pools_) pool->DisconnectTunnels();
        waitNoThreads(lock);
        // A second pass, since an Open admitted before the state change may have obtained a tunnel
        // after the first one.
        for (auto& [id, pool] : pools_) pool->DisconnectTunnels();
        // Background connects are not part of userThreads_, so they need a wait of their own; it
        // precedes the end of the session that the tunnels point to.
        for (auto& [id, pool] : pools_) pool->WaitConnectingTunnels();
        for (auto& [id, pool] : pools_) pool->EndVssiSession();
        if (userThreads_ == 0) {
            for (auto& [id, pool] : pools_) pool->PurgeTunnels();
            pools_.clear();
        } else {
            // Threads still inside hold tunnels of these pools: they are left to the
            // process's end rather than freed under them.
            for (auto& [id, pool] : pools_) pool.release();
            pools_.clear();
        }
        {
            std::lock_guard<std::mutex> hl(handleMutex_);
            handles_.clear();
        }
        routes_.clear();
        state_ = NOTINIT;
        stateCond_.notify_all();
        return 0;
    }

    // On success *handle receives the new number; on failure it is left untouched. A pool created
    // here stays in pools_ even when no tunnel can be had, and the next open uses it again.
    int Open(uint64_t userId, uint64_t deviceId, int32_t* handle, std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, false);
        if (rc != 0) return rc;
        ts_device_pool* pool = nullptr;
        // A device without route information is not reachable, even when its pool is
        // still there (a refresh that no longer lists it keeps the pool but drops the
        // route): opens towards it fail until the route comes back.
        auto route = routes_.find(deviceId);
        if (route == routes_.end()) {
            error = "No routes to destination";
            return TS_ERR_NO_ROUTE;
        }
        auto it = pools_.find(deviceId);
        if (it != pools_.end()) {
            pool = it->second.get();
        } else {
            // The pool enters pools_ only once its scrubber runs. If the start fails, the
            // unique_ptr frees the pool on return and the next open tries afresh.
            auto created = std::make_unique<ts_device_pool>(deviceId, route->second, idleTimeouts_);
            rc = created->StartScrubber(error);
            if (rc != 0) return rc;
            pool = created.get();
            pools_[deviceId] = std::move(created);
        }
        const int32_t mask = connectMask_;
        // Counted before the lock is released: from here until leave(), Remove and Shutdown cannot
        // free the pool behind the raw pointer.
        ++userThreads_;
        lock.unlock();
        ts_tunnel* tunnel = nullptr;
        // May wait for a connect for as long as connectWait, hence without mutex_, so that calls
        // for other devices go on meanwhile.
        rc = pool->tunnel_get(userId, mask, &tunnel, error);
        int32_t h = -1;
        if (rc == 0) {
            std::lock_guard<std::mutex> hl(handleMutex_);
            h = nextHandle_++;
            handles_[h] = tunnel;
            *handle = h;
        }
        LOG_DEBUG("<%" PRIu64 ",%" PRIu64 ">: ioh: %d, err %d: %s", userId, deviceId, h, rc, error.c_str());
        leave();
        return rc;
    }

    // Gives the tunnel back to its pool instead of destroying it. The handle is dropped only if
    // the pool accepts the tunnel; after a failed tunnel_put it stays in the table and *handle
    // keeps its value.
    int Close(int32_t* handle, std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, false);
        if (rc != 0) return rc;
        ++userThreads_;
        lock.unlock();
        ts_tunnel* tunnel = find(*handle, error);
        if (tunnel == nullptr) {
            leave();
            return TS_ERR_INVALID;
        }
        // A failed reset does not stop the close. Its text goes to a string of its own, so the
        // caller's error does not carry it when tunnel_put succeeds.
        std::string resetError;
        rc = tunnel->reset(resetError);
        if (rc != 0) LOG_WARN("tunnel->reset() %d:%s", rc, resetError.c_str());
        rc = tunnel->pool()->tunnel_put(tunnel, true, error);
        LOG_DEBUG("ioh: %d, err %d: %s", *handle, rc, error.c_str());
        if (rc == 0) {
            std::lock_guard<std::mutex> hl(handleMutex_);
            if (handles_.erase(*handle) == 0) {
                LOG_ERROR("Invalid handle %d", *handle);
                error = "Invalid handle";
                rc = TS_ERR_INVALID;
            } else {
                *handle = 0;
            }
        }
        leave();
        return rc;
    }

    // The shared path of Read and Write: fn runs with no client lock held, so a blocked read on
    // one handle does not hold up other calls. The thread count keeps the tunnel from being purged
    // meanwhile.
    template <typename Fn>
    int Call(int32_t handle, std::string& error, Fn fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, false);
        if (rc != 0) return rc;
        ++userThreads_;
        lock.unlock();
        ts_tunnel* tunnel = find(handle, error);
        rc = tunnel == nullptr ? TS_ERR_INVALID : fn(tunnel);
        leave();
        return rc;
    }

    // Brings the routes in line with the lister's answer. If the lister is unset or fails, routes
    // and pools stay as they were. The lister and the route callback run under mutex_, so neither
    // may call back into this client.
    int Refresh(uint64_t userId, bool force, std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, false);
        if (rc != 0) return rc;
        state_ = UPDATING;
        std::vector<uint64_t> listed;
        TsLinkedDevicesLister lister = lister_;
        rc = lister == nullptr ? TS_ERR_NOT_INIT : lister(userId, &listed);
        if (rc == 0) {
            // binary_search below needs sorted input. With 7, 3 listed and routes for 3 and 5, the
            // list becomes 3, 7: route 5 is erased, 3 is kept and 7 is fetched.
            std::sort(listed.begin(), listed.end());
            for (auto it = routes_.begin(); it != routes_.end();) {
                if (!std::binary_search(listed.begin(), listed.end(), it->first)) {
                    it = routes_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [id, pool] : pools_) {
                // The pool object stays, because calls may still be inside it; disconnecting does
                // not need them gone.
                if (!std::binary_search(listed.begin(), listed.end(), id)) pool->DisconnectTunnels();
            }
            for (uint64_t id : listed) updateServerInfo(lock, userId, id, force);
        } else {
            error = "Failed to list linked devices";
        }
        backToNormal();
        return rc;
    }

    // Returns 0 once past the gate; a failing route callback shows only in the log.
    int Update(uint64_t userId, uint64_t deviceId, bool force, std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, false);
        if (rc != 0) return rc;
        state_ = UPDATING;
        updateServerInfo(lock, userId, deviceId, force);
        backToNormal();
        return 0;
    }

    // Forgets the device altogether, its open handles included, and blocks until all calls have
    // left, those to other devices too, as there is one common count. An unknown device is no
    // error.
    int Remove(uint64_t deviceId, std::string& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        int rc = entryCheck(lock, error, false);
        if (rc != 0) return rc;
        state_ = UPDATING;
        routes_.erase(deviceId);
        auto it = pools_.find(deviceId);
        if (it != pools_.end()) {
            ts_device_pool* pool = it->second.get();
            pool->StopScrubber();
            pool->DisconnectTunnels();
            // Gives up the lock, yet `it` stays valid: map iterators survive other changes, and
            // UPDATING keeps others from erasing this entry.
            waitNoThreads(lock);
            pool->DisconnectTunnels();
            pool->WaitConnectingTunnels();
            pool->EndVssiSession();
            {
                // Handles of the pool's tunnels go before the tunnels do.
                std::lock_guard<std::mutex> hl(handleMutex_);
                // Owns has to be asked while the tunnels still exist. Afterwards an old handle
                // gets "Invalid handle" rather than a pointer to a freed tunnel.
                for (auto h = handles_.begin(); h != handles_.end();) {
                    h = pool->Owns(h->second) ? handles_.erase(h) : std::next(h);
                }
            }
            pool->PurgeTunnels();
            pools_.erase(it);
        }
        backToNormal();
        return 0;
    }

    // Has no state check, so the lister can be set before Init; Shutdown does not clear it.
    void SetLister(TsLinkedDevicesLister lister) {
        std::lock_guard<std::mutex> lock(mutex_);
        lister_ = lister;
    }

private:
    // The gate of every call but Init and SetLister. The caller holds `lock`, and on 0 the state
    // is NORMAL and stays so until the lock is released. forShutdown changes only the error text.
    int entryCheck(std::unique_lock<std::mutex>& lock, std::string& error, bool forShutdown) {
        if (state_ == NOTINIT) {
            error = "Not initialized";
            return TS_ERR_NOT_INIT;
        }
        if (state_ == INITIALISING) {
            error = "Initializing";
            return TS_ERR_INVALID;
        }
        if (state_ == SHUTTING_DOWN) {
            error = forShutdown ? "Already shutting down" : "Shutting down";
            return TS_ERR_INVALID;
        }
        // Waits out an update rather than failing. The state can have moved on by the time this
        // thread gets the lock back, for instance to SHUTTING_DOWN, hence the second check.
        stateCond_.wait(lock, [this] { return state_ != UPDATING; });
        if (state_ != NORMAL) {
            error = "Could not enter correct state";
            return TS_ERR_STATE_WAIT;
        }
        return 0;
    }

    // Balances one ++userThreads_ and must be reached on every path after it, or waitNoThreads
    // waits forever. It takes mutex_, so the caller must not hold it.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--userThreads_ == 0) threadsCond_.notify_all();
    }

    // Releases the lock while waiting, which leave() needs to count down. The caller must have
    // left NORMAL first, and must not itself be counted in userThreads_.
    void waitNoThreads(std::unique_lock<std::mutex>& lock) {
        threadsCond_.wait(lock, [this] { return userThreads_ == 0; });
    }

    void backToNormal() {
        state_ = NORMAL;
        stateCond_.notify_all();
    }

    // The raw pointer returned is covered by the caller's place in userThreads_, since Shutdown
    // and Remove purge only at zero.
    ts_tunnel* find(int32_t handle, std::string& error) {
        std::lock_guard<std::mutex> hl(handleMutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) {
            LOG_ERROR("Invalid handle %d", handle);
            error = "Invalid handle";
            return nullptr;
        }
        return it->second;
    }

    // Stores the device's fresh route and, if something relevant changed, hands it to the pool.
    // Called in state UPDATING with the lock held; the lock may be released and retaken inside. A
    // failed callback leaves the stored route and the pool alone.
    void updateServerInfo(std::unique_lock<std::mutex>& lock, uint64_t userId, uint64_t deviceId, bool force) {
        TsRouteInfo fresh;
        const int rc = routeCb_ != nullptr ? routeCb_(userId, deviceId, &fresh) : TS_ERR_NOT_INIT;
        if (rc != 0) {
            LOG_ERROR("Failed to get route info; err %d", rc);
            return;
        }
        // With force the pool is disconnected and updated even when the fetched route equals the
        // stored one.
        bool changed = force;
        bool sessionChanged = false;
        auto stored = routes_.find(deviceId);
        if (stored == routes_.end()) {
            TsRouteInfo r;
            r.internalAddr = fresh.internalAddr;
            r.externalAddr = fresh.externalAddr;
            r.directPort = fresh.directPort;
            r.proxyAddr = fresh.proxyAddr;
            r.proxyPort = fresh.proxyPort;
            stored = routes_.emplace(deviceId, r).first;
        } else {
            TsRouteInfo& r = stored->second;
            auto replace = [&](auto& field, const auto& value) {
                if (field != value) {
                    field = value;
                    changed = true;
                }
            };
            replace(r.internalAddr, fresh.internalAddr);
            replace(r.externalAddr, fresh.externalAddr);
            replace(r.directPort, fresh.directPort);
            replace(r.proxyAddr, fresh.proxyAddr);
            replace(r.proxyPort, fresh.proxyPort);
        }
        // Handle and secret are taken only as a pair. With 5 stored, a fresh 7 with a secret
        // replaces it and sets both flags; a fresh 0 leaves 5 and its secret in place.
        if (fresh.sessionHandle != 0 && !fresh.sessionSecret.empty()) {
            if (fresh.sessionHandle != stored->second.sessionHandle) {
                sessionChanged = true;
                changed = true;
            }
            stored->second.sessionHandle = fresh.sessionHandle;
            stored->second.sessionSecret = fresh.sessionSecret;
        }
        auto pool = pools_.find(deviceId);
        // Without a pool storing is enough: the next Open builds one from the stored route.
        if (!changed || pool == pools_.end()) return;
        pool->second->DisconnectTunnels();
        waitNoThreads(lock);
        pool->second->DisconnectTunnels();
        // A change of address or port alone keeps the session; only a new session handle ends the
        // old one, after the background connects have finished.
        if (sessionChanged) {
            pool->second->WaitConnectingTunnels();
            pool->second->EndVssiSession();
        }
        // Comes last, when no counted call is left in the pool, so an Open does not see the route
        // change half-way through its tunnel_get.
        pool->second->UpdateServerInfo(stored->second);
    }

    std::mutex mutex_;
    State state_ = NOTINIT;
    std::condition_variable stateCond_;
    // Calls past the gate and working without mutex_; guarded by mutex_ like the other members,
    // except the handle table and its counter.
    int userThreads_ = 0;
    std::condition_variable threadsCond_;
    std::map<uint64_t, std::unique_ptr<ts_device_pool>> pools_;
    int32_t connectMask_ = 0;
    std::array<VPLTime_t, KIND_COUNT> idleTimeouts_{};
    TsRouteInfoCallback routeCb_ = nullptr;
    TsLinkedDevicesLister lister_ = nullptr;
    std::map<uint64_t, TsRouteInfo> routes_;
    std::mutex handleMutex_;
    // Not set back by Shutdown, so after a new Init a handle from before does not match a new
    // tunnel.
    int32_t nextHandle_ = 0;
    // Points to tunnels owned by their pools; erasing an entry frees nothing.
    std::map<int32_t, ts_tunnel*> handles_;
};

// One client from program start to program exit.
TsFrontEnd& Client() {
    // Built by the first call that needs it; the language guarantees a single construction even
    // when several threads arrive together.
    static TsFrontEnd client;
    return client;
}

}  // namespace

void SetLinkedDevicesLister(TsLinkedDevicesLister lister) { Client().SetLister(lister); }

// Like the other entry points that take an error text, it clears it first, so text left from an
// earlier call is not mistaken for this one's.
int Init(TsRouteInfoCallback cb, VPLTime_t din, VPLTime_t p2p, VPLTime_t prx, int32_t mode, std::string& error) {
    error.clear();
    return Client().Init(cb, din, p2p, prx, mode, error);
}
int Shutdown(std::string& error) {
    error.clear();
    return Client().Shutdown(error);
}
int Open(uint64_t userId, uint64_t deviceId, int32_t* handle, std::string& error) {
    error.clear();
    return Client().Open(userId, deviceId, handle, error);
}
int Close(int32_t* handle, std::string& error) {
    error.clear();
    return Client().Close(handle, error);
}
// Capturing by reference is fine here, as Call runs the lambda before it returns.
int Read(int32_t handle, char* buffer, size_t* length, std::string& error) {
    error.clear();
    return Client().Call(handle, error, [&](ts_tunnel* t) { return t->read(buffer, length, error); });
}
int Write(int32_t handle, const char* data, size_t length, std::string& error) {
    error.clear();
    return Client().Call(handle, error, [&](ts_tunnel* t) { return t->write(data, length, error); });
}
int RefreshServerInfo(uint64_t userId, bool force, std::string& error) {
    error.clear();
    return Client().Refresh(userId, force, error);
}
int UpdateServerInfo(uint64_t userId, uint64_t deviceId, bool force, std::string& error) {
    error.clear();
    return Client().Update(userId, deviceId, force, error);
}
int RemoveServerInfo(uint64_t deviceId, std::string& error) {
    error.clear();
    return Client().Remove(deviceId, error);
}

}  // namespace TS_WRAPPER
