// One destination device's pool of secure tunnels for the wrapper stack, and its pooled
// tunnels: ready tunnels wait idle for reuse, a request without an idle one races every
// allowed kind of connect, a scrubber frees tunnels idle beyond their kind's time-out.
//
// Lock order: pool lock, then a tunnel's lock. Read, write and reset take only the
// tunnel's lock and never hold it while they wait.
#ifndef ZQE_TS_DEVICE_POOL_H
#define ZQE_TS_DEVICE_POOL_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>

#include "ts_wrapper.h"
#include "vssi.h"

namespace TS_WRAPPER {

// Tunnel kinds in order of preference; the index of the per-kind lists.
enum Kind { KIND_DIN = 0, KIND_DEX = 1, KIND_P2P = 2, KIND_PRX = 3, KIND_COUNT = 4, KIND_UNKNOWN = -1 };
int KindOfRoute(int route);
const char* KindName(int kind);

class ts_device_pool;

class ts_tunnel {
public:
    ts_tunnel(uint64_t deviceId, int route, VSSI_Session* session, std::string host, uint16_t port,
              ts_device_pool* pool);
    ~ts_tunnel();
    ts_tunnel(const ts_tunnel&) = delete;
    ts_tunnel& operator=(const ts_tunnel&) = delete;

    int Connect(std::string& error);
    int ConnectAsync(std::string& error);
    int read(char* buffer, size_t* length, std::string& error);
    int write(const char* data, size_t length, std::string& error);
    int reset(std::string& error);
    // Locks the tunnel and disconnects it; the caller must not hold its lock.
    void Disconnect();

    int route() const { return route_; }
    // For tests: the calls of read, on any tunnel, waiting for data.
    static int WaitingReaders() { return waitingReaders_; }
    ts_device_pool* pool() const { return pool_; }
    VPLTime_t lastIdle = VPLTIME_INVALID;

private:
    friend class ts_device_pool;
    void disconnect(std::unique_lock<std::mutex>& lock);
    void adjustNumThreadsInVssi(int delta);

    const uint64_t deviceId_;
    const int route_;
    VSSI_Session* const session_;
    const std::string host_;
    const uint16_t port_;
    ts_device_pool* const pool_;
    std::mutex mutex_;
    bool connected_ = false;
    bool lost_ = false;
    std::counting_semaphore<2147483647> readSem_{0};
    std::counting_semaphore<2147483647> writeSem_{0};
    VSSI_SecureTunnel* tunnel_ = nullptr;
    int threadsInVssi_ = 0;
    std::condition_variable threadsLeft_;
    static std::atomic<int> waitingReaders_;
};

class ts_device_pool {
public:
    ts_device_pool(uint64_t deviceId, const TsRouteInfo& route, const std::array<VPLTime_t, KIND_COUNT>& idleTimeouts);
    ~ts_device_pool();
    ts_device_pool(const ts_device_pool&) = delete;
    ts_device_pool& operator=(const ts_device_pool&) = delete;

    int StartScrubber(std::string& error);
    void StopScrubber();
    // mask bits: 1 DIN, 2 DEX, 4 P2P, 8 PRX are not connected.
    int tunnel_get(uint64_t requestingId, int32_t mask, ts_tunnel** out, std::string& error);
    int tunnel_put(ts_tunnel* tunnel, bool fromAssigned, std::string& error);
    void UpdateServerInfo(const TsRouteInfo& route);
    void EndVssiSession();
    int WaitConnectingTunnels();
    void DisconnectTunnels();
    int PurgeTunnels();
    bool Owns(const ts_tunnel* tunnel);

    // For tests: idle and assigned counts.
    int IdleCount();
    int AssignedCount();

    // How long tunnel_get waits for a background connect (30 s).
    static VPLTime_t connectWait;

private:
    friend class ts_tunnel;
    void connectThread(ts_tunnel* tunnel);
    void removeConnecting(ts_tunnel* tunnel);
    bool takeIdle(ts_tunnel** out, bool log);
    VPLTime_t scrubIdleConnections(VPLTime_t now);
    void scrubberMain();

    std::mutex mutex_;
    const uint64_t deviceId_;
    TsRouteInfo route_;
    const std::array<VPLTime_t, KIND_COUNT> idleTimeouts_;
    std::set<ts_tunnel*> connecting_;
    std::array<std::list<ts_tunnel*>, KIND_COUNT> idle_, assigned_;
    int idleCount_ = 0, assignedCount_ = 0;
    std::condition_variable idleCond_, connectingEmpty_, scrubberCond_;
    std::thread scrubber_;
    bool scrubberRunning_ = false, scrubberStop_ = false;
    VSSI_Session* session_ = nullptr;
};

}  // namespace TS_WRAPPER

#endif
