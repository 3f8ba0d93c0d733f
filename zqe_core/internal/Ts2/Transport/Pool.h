// The virtual tunnels of the segment-and-window stack: gives each its 32-bit id, keeps
// them with reference counts so that none is destroyed while a caller or the receive
// path is inside it, owns the network front end through which they all send and
// receive, routes each received packet to its tunnel by the destination tunnel id, and
// force-closes the tunnels of a device that was unlinked (from the daemon's events).
//
// This system's pools never accept: packets for tunnel id 0 are dropped.
//
// A tunnel whose entry was erased while others still held it (a remove that gave up
// waiting, or the stop) is destroyed by the release that drops its last reference.
//
// Life cycle: construct, Start, tunnels added, found, released, removed, Stop, delete.
// A stopped pool is not restarted.
//
// Thread safety: every operation from any thread. The pool mutex is taken before any
// tunnel mutex.
#ifndef ZQE_TS2_POOL_H
#define ZQE_TS2_POOL_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "FrontEnd.h"
#include "Vtunnel.h"
#include "ts2_local_info.h"
#include "vpl_th.h"

namespace Ts2::Transport {

// The waits of the pool, in one record so that tests can shorten them.
struct PoolSettings {
    VPLTime_t removeWait = 4000000;   // one wait of VtunnelRemove for a tunnel in use
    int removeTries = 8;              // waits before the entry is erased anyway
    VPLTime_t stopRemoverWait = 200000;  // Stop's pause for waiting removers (up to 5 times)
};
void SetPoolSettingsForTest(const PoolSettings* settings);

class Pool {
public:
    Pool(bool accepting, LocalInfo* localInfo);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Starts the event thread and the front end. 0, TS_ERR_WRONG_STATE, TS_ERR_FAILED
    // (event queue or thread), TS_ERR_NO_MEM, or the front end's start error.
    int Start();
    // Force-closes and frees every tunnel, stops the event thread and the front end.
    // The front end's stop result, or 0 (also when not started).
    int Stop();
    // Files a new tunnel (reference count 0; the pool owns it from then on) and takes its
    // first reference. 0 with *id; TS_ERR_WRONG_STATE, TS_ERR_NOT_AUTHORIZED (the peer is
    // not one of the user's devices), TS_ERR_INVALID (no free id): the caller keeps it.
    int VtunnelAdd(Vtunnel* tunnel, uint32_t* id);
    // 0 with *tunnel and one more reference, or TS_ERR_NO_HANDLE with *tunnel null.
    int VtunnelFind(uint32_t id, Vtunnel** tunnel);
    // Drops one reference; the new count.
    int VtunnelRelease(Vtunnel* tunnel);
    // Erases the entry and destroys the tunnel once no one holds it (waiting a bounded
    // time). 0 or TS_ERR_NO_HANDLE or a wait error.
    int VtunnelRemove(uint32_t id);
    // Force-closes every tunnel from or to the device. 0 or the last force-close error.
    int VtunnelDrop(uint64_t deviceId);
    // The listening port of an accepting, started pool; 0 otherwise.
    uint16_t GetListenPort();
    int TunnelCount();

    // The front end's received-packet handler (context: the pool); owns the packet.
    static void recvPacketHandler(Packet* packet, void* context);

    // Test seam: the first id the next Add tries is `next` + 1.
    void SetNextIdForTest(uint32_t next);

private:
    static void* eventThreadStatic(void* arg);
    void eventHandlerThread();
    int releaseLocked(Vtunnel* tunnel);  // mutex held

    std::mutex mutex;
    int state = 0;  // 0 created, 1 started, 2 stopping, 3 stopped
    std::map<uint32_t, Vtunnel*> vtunnelMap;
    std::set<Vtunnel*> orphans;  // erased while held; freed at their last release
    uint32_t nextId;
    bool accepting;
    LocalInfo* localInfo;
    std::condition_variable removeCond;
    int removeWaitCount = 0;
    uint64_t eventQueue = 0;
    VPLDetachableThreadHandle__t eventThread = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool eventRunning = false;
    bool eventStop = false;
    std::unique_ptr<Network::FrontEnd> networkFrontEnd;
};

}  // namespace Ts2::Transport

#endif
