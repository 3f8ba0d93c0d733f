/*
 * Keeps the table of virtual tunnels that share one network front end, and routes each received
 * packet to its tunnel by destination id. Lookups take a reference that the caller gives back
 * through VtunnelRelease. A tunnel removed while still referenced moves from the map to an orphan
 * set and is deleted by its last release. A separate event thread turns device-unlink events into
 * forced closes of that device's tunnels. One mutex guards the map, the orphans, the state and the
 * event queue handle, and it is let go around joins and front end shutdown. Start must succeed
 * before tunnels can be added, and a stopped pool cannot be started again.
 */
#include "Pool.h"

#include <cassert>
#include <chrono>
#include <thread>
#include <vector>

#include "ccdi_rpc.pb.h"
#include "log.h"
#include "protobuf_log.h"
#include "ts2_error.h"
#include "ts2_link_helper.h"
#include "ts2_log_args.h"
#include "vpl_time.h"

namespace Ts2::Transport {

namespace {

// The GetEvents result that the event thread answers by creating a new queue; other nonzero
// results end the thread.
constexpr int kNoQueue = -14162;
constexpr int kAddAttempts = 10;
std::mutex g_settingsMutex;
PoolSettings g_settings;

// Returns a copy, so VtunnelRemove and Stop work with one consistent set of values and do not hold
// the settings mutex while they wait.
PoolSettings CurrentPoolSettings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

}  // namespace

// A null pointer restores the defaults. Calls already in progress keep the copy they took.
void SetPoolSettingsForTest(const PoolSettings* settings) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings != nullptr ? *settings : PoolSettings{};
}

Pool::Pool(bool accepting, LocalInfo* localInfo)
    : nextId(static_cast<uint32_t>(VPLTime_GetMonotonicTime())), accepting(accepting), localInfo(localInfo) {
    LOG_INFO("Pool[%p]: Created", P(this));
}

// Deletes whatever is left without looking at reference counts, so no caller may still hold a
// tunnel here. A tunnel is in the map or among the orphans, not in both, which keeps it from being
// deleted twice.
Pool::~Pool() {
    // A pool that was started is stopped first; what is still filed goes with it.
    for (auto& [id, vt] : vtunnelMap) delete vt;
    for (Vtunnel* vt : orphans) delete vt;
}

void Pool::SetNextIdForTest(uint32_t next) {
    std::lock_guard<std::mutex> lock(mutex);
    nextId = next;
}

int Pool::TunnelCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(vtunnelMap.size());
}

int Pool::Start() {
    LOG_INFO("Pool[%p]: Start", P(this));
    std::lock_guard<std::mutex> lock(mutex);
    // The states are 0 new, 1 running, 2 stopping and 3 stopped. Only a new pool passes.
    if (state != 0) {
        LOG_ERROR("Pool[%p]: invalid state %u", P(this), state);
        return TS_ERR_WRONG_STATE;
    }
    assert(localInfo != nullptr && "localInfo");
    // When an earlier Start got this far but its front end failed, the event thread is still
    // running and state is still 0. A repeated Start then reuses the thread and its queue.
    if (!eventRunning) {
        int rc = localInfo->CreateEventQueue(eventQueue);
        if (rc != 0) {
            LOG_ERROR("Pool[%p]: CreateQueue for events fails: %d", P(this), rc);
            return TS_ERR_FAILED;
        }
        eventStop = false;
        rc = Link::SpawnLinkThread(eventThreadStatic, this, &eventThread);
        if (rc != 0) {
            LOG_ERROR("Pool[%p]: Spawn event handler thread fails: %d", P(this), rc);
            localInfo->DestroyEventQueue(eventQueue);
            return TS_ERR_FAILED;
        }
        eventRunning = true;
    }
    if (accepting) {
        networkFrontEnd.reset(new (std::nothrow) Network::FrontEnd(0, 0, recvPacketHandler, this, localInfo));
    } else {
        networkFrontEnd.reset(new (std::nothrow) Network::FrontEnd(recvPacketHandler, this, localInfo));
    }
    if (!networkFrontEnd) {
        LOG_ERROR("Pool[%p]: unable to allocate memory", P(this));
        return TS_ERR_NO_MEM;
    }
    const int rc = networkFrontEnd->Start();
    if (rc != 0) {
        LOG_ERROR("Pool[%p]: networkFrontEnd Start fails: %d", P(this), rc);
        networkFrontEnd->Stop();
        // The front end is deleted only once WaitStopped reports 0; otherwise the pointer is let
        // go without deletion. Either way networkFrontEnd ends up null and the state stays 0.
        if (networkFrontEnd->WaitStopped() == 0) {
            networkFrontEnd.reset();
        } else {
            (void)networkFrontEnd.release();
        }
        return rc;
    }
    state = 1;
    return 0;
}

// Files the tunnel under a fresh id and gives the caller one reference, to be returned through
// VtunnelRelease. The tunnel must arrive with a count of 0. On failure neither the tunnel nor *id
// is changed.
int Pool::VtunnelAdd(Vtunnel* tunnel, uint32_t* id) {
    // Asked before the pool's mutex is taken: the daemon answers from its cache under
    // the cache lock, and the user's activation holds that lock while it starts the pool.
    const bool authorized =
        localInfo != nullptr && localInfo->HasDeviceCcdProtocolVersion(tunnel->GetRemoteDeviceId());
    std::lock_guard<std::mutex> lock(mutex);
    if (state != 1) {
        LOG_ERROR("Pool[%p]: invalid state %u", P(this), state);
        return TS_ERR_WRONG_STATE;
    }
    if (!authorized) {
        LOG_ERROR("Device %llu is not authorized to connect.",
                  static_cast<unsigned long long>(tunnel->GetRemoteDeviceId()));
        return TS_ERR_NOT_AUTHORIZED;
    }
    assert(tunnel->GetRefCount() == 0 && "vt->GetRefCount() == 0");
    for (int i = 0; i < kAddAttempts; ++i) {
        const uint32_t candidate = ++nextId;
        // Id 0 marks a packet without a tunnel in recvPacketHandler, so it is not handed out. With
        // nextId at 4294967295 the increment wraps to 0, which uses up one attempt, and the next
        // candidate is 1.
        if (candidate == 0) continue;
        if (vtunnelMap.count(candidate) != 0) {
            LOG_INFO("Found vtId %u already in use", candidate);
            continue;
        }
        vtunnelMap[candidate] = tunnel;
        tunnel->SetVtId(candidate);
        tunnel->SetFrontEnd(networkFrontEnd.get());
        tunnel->AddRefCount(1);
        *id = candidate;
        LOG_INFO("New vtId %u added to map (entries %lu)", candidate, static_cast<unsigned long>(vtunnelMap.size()));
        return 0;
    }
    LOG_ERROR("Pool[%p]: Unable to assign new vtId (%lu map entries)", P(this),
              static_cast<unsigned long>(vtunnelMap.size()));
    return TS_ERR_INVALID;
}

int Pool::VtunnelFind(uint32_t id, Vtunnel** tunnel) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = vtunnelMap.find(id);
    if (it == vtunnelMap.end()) {
        LOG_INFO("No map entry for vtId %u", id);
        *tunnel = nullptr;
        return TS_ERR_NO_HANDLE;
    }
    // The reference is taken under the same lock as the lookup, so VtunnelRemove cannot see a
    // count of 0 and delete the tunnel in between.
    const int count = it->second->AddRefCount(1);
    if (count > 1) LOG_DEBUG("Vtunnel[%p]: refCount %d for vtId %u", P(it->second), count, id);
    *tunnel = it->second;
    return 0;
}

// Drops one reference and returns what is left; the caller holds the mutex. After a result of 0
// the pointer must not be used, because an orphan has just been deleted and a filed tunnel may be
// deleted by a remover.
int Pool::releaseLocked(Vtunnel* tunnel) {
    const int count = tunnel->AddRefCount(-1);
    if (count > 0) LOG_DEBUG("Vtunnel[%p]: refCount %d for vtId %u", P(tunnel), count, tunnel->GetVtId());
    if (count == 0) {
        auto orphan = orphans.find(tunnel);
        if (orphan != orphans.end()) {
            // Its entry is gone: no one can find it any more, so this was the last user.
            orphans.erase(orphan);
            LOG_INFO("Vtunnel[%p]: last reference released after its entry was erased", P(tunnel));
            delete tunnel;
            return 0;
        }
        if (removeWaitCount > 0) {
            LOG_DEBUG("Vtunnel[%p]: signal removeCond for vtId %u", P(tunnel), tunnel->GetVtId());
            // Removers of different ids share this condition, so all are woken and each checks its
            // own tunnel again.
            removeCond.notify_all();
        }
    }
    return count;
}

int Pool::VtunnelRelease(Vtunnel* tunnel) {
    std::lock_guard<std::mutex> lock(mutex);
    return releaseLocked(tunnel);
}

// Waits for the references to go, then deletes the tunnel. If they outlast the allowed tries, the
// id is freed anyway, the tunnel becomes an orphan and the result is still 0.
int Pool::VtunnelRemove(uint32_t id) {
    const PoolSettings settings = CurrentPoolSettings();
    std::unique_lock<std::mutex> lock(mutex);
    for (int tries = 1;; ++tries) {
        // Looked up again on every pass, since the wait gives up the mutex and Stop or another
        // remover may have erased the entry meanwhile.
        auto it = vtunnelMap.find(id);
        if (it == vtunnelMap.end()) {
            LOG_ERROR("Cannot find vtId %u in vtunnel map (entries %lu)", id,
                      static_cast<unsigned long>(vtunnelMap.size()));
            return TS_ERR_NO_HANDLE;
        }
        Vtunnel* vt = it->second;
        if (vt->GetRefCount() < 1) {
            vtunnelMap.erase(it);
            LOG_INFO("Erased vtId %u from vtunnel map (entries %lu)", id, static_cast<unsigned long>(vtunnelMap.size()));
            // With the entry gone and no references left, nobody else can reach the tunnel, so its
            // destructor can run without the pool's mutex.
            lock.unlock();
            delete vt;
            return 0;
        }
        // With removeTries at 3, passes 1 to 3 wait and pass 4 gives up.
        if (tries > settings.removeTries) {
            vtunnelMap.erase(it);
            orphans.insert(vt);
            LOG_ERROR("vtId %u still in use, erase from vtunnel map (entries %lu)", id,
                      static_cast<unsigned long>(vtunnelMap.size()));
            return 0;
        }
        LOG_INFO("vtId %u in use ... wait to remove (%d tries)", id, tries);
        ++removeWaitCount;
        // A signal, a time-out and a spurious wake-up all count as one try.
        removeCond.wait_for(lock, std::chrono::microseconds(settings.removeWait));
        --removeWaitCount;
    }
}

// Closes the matching tunnels but leaves them in the map; their users still have to remove them. A
// failed close does not end the loop, and the last error is the one returned. No match gives 0.
int Pool::VtunnelDrop(uint64_t deviceId) {
    std::lock_guard<std::mutex> lock(mutex);
    LOG_INFO("Dropping any active vtunnels for deviceId: %llu", static_cast<unsigned long long>(deviceId));
    int result = 0;
    for (auto& [id, vt] : vtunnelMap) {
        if (!vt->MatchesDevice(deviceId)) continue;
        LOG_INFO("Vtunnel with deviceId = %llu found!", static_cast<unsigned long long>(deviceId));
        const int rc = vt->ForceClose();
        if (rc != 0) {
            LOG_ERROR("Failed to force close vtId %u : %d", id, rc);
            result = rc;
        }
    }
    return result;
}

uint16_t Pool::GetListenPort() {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != 1) {
        LOG_ERROR("Pool[%p]: invalid state %u", P(this), state);
        return 0;
    }
    return accepting && networkFrontEnd ? networkFrontEnd->GetTcpDinListenerPort() : 0;
}

// Owns the packet from the first line on, so the early returns free it. It takes the pool's mutex,
// and therefore must not be called with that mutex held.
void Pool::recvPacketHandler(Packet* packet, void* context) {
    auto* self = static_cast<Pool*>(context);
    std::unique_ptr<Packet> owned(packet);
    const uint32_t id = packet->dstVtId;
    if (id != 0) {
        Vtunnel* vt = nullptr;
        if (self->VtunnelFind(id, &vt) != 0) {
            LOG_INFO("Pool[%p]: vtId %d not found, dropping packet %p type %d", P(self), static_cast<int>(id),
                     P(packet), packet->GetPktType());
            return;
        }
        LOG_DEBUG("Pool[%p]: pkt %p for vt %u", P(self), P(packet), id);
        // The tunnel receives the packet outside the pool's mutex; the reference from VtunnelFind
        // keeps it alive until the release below.
        vt->ReceivePacket(owned.release());
        self->VtunnelRelease(vt);
        return;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->accepting) {
        LOG_INFO("Pool[%p]: client drop packet %p with zero vtId", P(self), P(packet));
        return;
    }
    // No connection-request handler is ever set in this system.
    LOG_INFO("Pool[%p]: drop packet %p, no conn request handler", P(self), P(packet));
}

void* Pool::eventThreadStatic(void* arg) {
    static_cast<Pool*>(arg)->eventHandlerThread();
    return nullptr;
}

void Pool::eventHandlerThread() {
    LOG_INFO("Pool[%p]: Event handler thread starts", P(this));
    int rc = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (eventStop) break;
        }
        uint64_t queue = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue = eventQueue;
        }
        std::vector<std::unique_ptr<ccd::CcdiEvent>> events;
        const int timeoutMs = static_cast<int>(localInfo->GetTs2EventsTimeout() / 1000);
        // Called without the mutex, so Stop and the packet path are not held up while this waits
        // for events.
        rc = localInfo->GetEvents(queue, 10, timeoutMs, events);
        if (rc == kNoQueue) {
            LOG_WARN("No queue to get events: %d", rc);
            // The event manager drops a queue that fell a whole ring behind; without a new
            // one no unlink would ever reach the tunnels. Stop destroys the queue and sets
            // the stop flag under the mutex, so a stopping pool is never given a new one.
            std::lock_guard<std::mutex> lock(mutex);
            // Stop may have destroyed the queue on purpose while GetEvents was running. The flag
            // is checked under the same lock as the creation below, so Stop comes either wholly
            // before or wholly after it.
            if (eventStop) break;
            rc = localInfo->CreateEventQueue(eventQueue);
            if (rc != 0) {
                LOG_ERROR("Pool[%p]: CreateQueue for events fails: %d", P(this), rc);
                break;
            }
            LOG_INFO("Pool[%p]: event queue recreated", P(this));
            continue;
        }
        if (rc != 0) {
            LOG_ERROR("Failed to dequeue events: %d", rc);
            break;
        }
        if (events.empty()) {
            LOG_WARN("No events");
            continue;
        }
        for (const auto& ev : events) {
            LOG_INFO("Events: %s", ProtoToMaskedString(*ev).c_str());
            if (ev->has_device_info_change() &&
                ev->device_info_change().change_type() == ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK &&
                ev->device_info_change().has_device_id()) {
                VtunnelDrop(ev->device_info_change().device_id());
            }
        }
    }
    LOG_INFO("Pool[%p]: Event handler thread exits: %d", P(this), rc);
}

int Pool::Stop() {
    const PoolSettings settings = CurrentPoolSettings();
    std::unique_lock<std::mutex> lock(mutex);
    if (state != 1) {
        LOG_ERROR("Pool[%p]: invalid state %u", P(this), state);
        return 0;
    }
    // From here VtunnelAdd refuses new tunnels, so the loop below works on a map that can only
    // shrink.
    state = 2;
    if (eventRunning) {
        localInfo->DestroyEventQueue(eventQueue);
        eventStop = true;
        // The event thread takes this mutex to read the stop flag and to drop tunnels; joining it
        // with the lock held would deadlock.
        lock.unlock();
        VPLDetachableThread_Join(&eventThread);
        lock.lock();
        eventRunning = false;
    }
    while (!vtunnelMap.empty()) {
        LOG_INFO("Stop with %lu entries remaining in vtunnelMap", static_cast<unsigned long>(vtunnelMap.size()));
        const uint32_t id = vtunnelMap.begin()->first;
        Vtunnel* vt = vtunnelMap.begin()->second;
        // This reference keeps the tunnel from being deleted while ForceClose runs without the
        // mutex. A concurrent VtunnelRemove can at most make it an orphan.
        vt->AddRefCount(1);
        lock.unlock();
        LOG_INFO("Stopping vt %u", id);
        const int rc = vt->ForceClose();
        lock.lock();
        auto it = vtunnelMap.find(id);
        if (it != vtunnelMap.end() && it->second == vt) {
            vtunnelMap.erase(it);
            // A count of 1 is Stop's own reference. If a caller holds another, the count is 2: the
            // tunnel becomes an orphan, the release below leaves 1, and the caller's
            // VtunnelRelease deletes it. If only the close failed, the release reaches 0 and
            // deletes it at once.
            if (rc != 0 || vt->GetRefCount() > 1) {
                // Still held by a caller: that caller's release frees it.
                orphans.insert(vt);
                releaseLocked(vt);
                // Wakes a remover waiting for this id, which then finds the entry gone and returns
                // TS_ERR_NO_HANDLE.
                removeCond.notify_all();
            } else {
                delete vt;
            }
        } else {
            // Another thread erased the entry during the close and, because of Stop's reference,
            // left the tunnel among the orphans. This release deletes it if no one else holds it.
            releaseLocked(vt);
        }
    }
    LOG_INFO("Stop processing complete");
    // Gives waiting removers up to five pauses of stopRemoverWait microseconds to leave; each
    // needs the mutex to wake up, hence the unlock.
    for (int i = 0; i < 5 && removeWaitCount > 0; ++i) {
        removeCond.notify_all();
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(settings.stopRemoverWait));
        lock.lock();
    }
    assert(networkFrontEnd && "networkFrontEnd");
    // Tunnels still held by callers outlive the front end: they must not reach it.
    for (Vtunnel* vt : orphans) vt->DetachFrontEnd();
    std::unique_ptr<Network::FrontEnd> fe = std::move(networkFrontEnd);
    // recvPacketHandler locks this mutex, so a packet still being delivered could not finish if
    // the front end were stopped with it held.
    lock.unlock();
    int rc = fe->Stop();
    if (rc == 0) rc = fe->WaitStopped();
    lock.lock();
    state = 3;
    return rc;
}

}  // namespace Ts2::Transport
