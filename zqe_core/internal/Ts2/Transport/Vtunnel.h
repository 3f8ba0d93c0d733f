// One reliable, ordered byte stream between this daemon and a named service on another
// device, carried as Ts2 packets over whatever links the network front end keeps to
// that device. It opens with SYN, SYN-ACK, ACK, moves data in DATA segments within a
// fixed send window, acknowledges cumulatively, retransmits after a fixed interval and
// closes with FIN and FIN-ACK. This side always opens; the pool files it, gives it its
// id and routes received packets to it.
//
// Acknowledgements only ever carry the cumulative count of bytes received in order: an
// out-of-order, duplicate or already-read DATA packet is answered with the current
// cumulative acknowledgement, never with its own end. Once the SYN-ACK has named the
// peer's tunnel, packets from any other device, instance or tunnel id are dropped.
//
// The receive side takes what a sender may have in flight: a DATA packet is held when
// it ends within one maximum window past the last cumulative acknowledgement told to the
// peer (a sender that keeps to the open's window sends that far without looking at the
// windows of later ACKs). While more than a window of what arrived in order is unread,
// the acknowledgement told stays where it was, so such a sender waits on its own window
// and nothing it sent is lost; the reading that brings the unread bytes back within the
// window tells the peer the held-back acknowledgement. So an unread tunnel holds at most
// twice the window, and only a packet beyond that bound is dropped (its sender resends
// it). A segment whose bytes lie wholly inside held ones is dropped. When a read reopens
// a window that had shrunk below half, an ACK tells the peer. The send side keeps within
// the window of the peer's latest acknowledgement as well as the SYN-ACK's; with nothing
// in flight and no room it probes with one byte now and then.
//
// A tunnel opened to instance 0 of a device (the caller does not know which instance the
// device runs) takes the instance of the device's SYN-ACK and addresses that from then on.
//
// Thread safety: every public operation may be called from any thread; any number of
// readers and writers at once. Lock order: the pool's mutex, the tunnel mutex, the send
// side's mutexes, the receive side's mutex.
#ifndef ZQE_TS2_VTUNNEL_H
#define ZQE_TS2_VTUNNEL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FrontEnd.h"
#include "SendWindow.h"
#include "ts2_local_info.h"
#include "ts2_packet.h"
#include "vpl_th.h"

namespace Ts2::Transport {

// A daemon: user id, device id, instance id.
struct Address {
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    uint32_t instanceId = 0;
};

// Tunnel states.
enum VtState {
    VT_NEW = 0,
    VT_SYN_SENT = 1,
    VT_SYN_RCVD = 2,
    VT_OPEN = 3,
    VT_CLOSING = 4,
    VT_CLOSING_5 = 5,  // never entered; treated like VT_CLOSING
    VT_CLOSED = 6,
};

class RecvWindow {
public:
    explicit RecvWindow(uint64_t maxWindow) : maxWindow(maxWindow) {}
    // Free window as advertised: the maximum less what is held, 0 when more is held.
    uint32_t FreeWindow() const;
    // The free window, remembered as the last one told to the peer.
    uint32_t AnnounceWindow() {
        announcedWindow = FreeWindow();
        return announcedWindow;
    }
    // The cumulative acknowledgement to tell the peer, remembered as told: everything
    // received in order, unless more than a window of it is unread; then the one told
    // before stands.
    uint64_t AckToTell() {
        if (cur_ack - head_seq <= maxWindow && cur_ack > acked) acked = cur_ack.load();
        return acked;
    }
    // Whether a packet of `size` bytes ending at `end` may be held: within one window
    // past the acknowledgement told, and the bytes held stay within twice the window.
    bool MayHold(uint64_t end, uint32_t size) const {
        return end <= acked + maxWindow && recvSegments_size + size <= 2 * maxWindow;
    }
    std::map<uint64_t, std::unique_ptr<PacketData>> segments;  // by sequence
    const uint64_t maxWindow;
    uint64_t recvSegments_size = 0;
    uint64_t head_seq = 0;
    std::atomic<uint64_t> cur_ack{0};  // written under segs_mutex
    std::atomic<uint64_t> acked{0};    // the acknowledgement told; written under segs_mutex
    uint32_t announcedWindow = 0;       // the window of the last ACK sent
    int waitingReaders = 0;
    bool aborted = false;
    std::mutex segs_mutex;
    std::condition_variable dataCond;
};

class Vtunnel {
public:
    Vtunnel(const Address& local, const Address& remote, const std::string& serviceName, LocalInfo* localInfo);
    // Stops and joins the tunnel's threads and frees what is held.
    ~Vtunnel();
    Vtunnel(const Vtunnel&) = delete;
    Vtunnel& operator=(const Vtunnel&) = delete;

    void SetVtId(uint32_t id);
    uint32_t GetVtId();
    uint64_t GetRemoteDeviceId() const { return remote.deviceId; }
    // The peer's instance: the one opened to, or the SYN-ACK's when that was 0.
    uint32_t GetRemoteInstanceId() const { return remoteInstance; }
    // True when the id is the local or the remote device id.
    bool MatchesDevice(uint64_t deviceId) const;
    // Stores the way out for packets; a second call keeps the first.
    void SetFrontEnd(Network::PacketRouter* frontEnd);
    // Forgets the way out (its owner is going away); packets are dropped from then on.
    // Waits for a hand-over in progress.
    void DetachFrontEnd();
    // Reference count under the tunnel mutex; it never goes below 0.
    int AddRefCount(int delta);
    int GetRefCount();
    int GetState();

    // Blocks until the handshake completes. 0; TS_ERR_CLOSED when force-closed meanwhile;
    // TS_ERR_NOT_AUTHORIZED when force-closed before; TS_ERR_WRONG_STATE; TS_ERR_TIMEOUT
    // without a valid SYN-ACK within the open time-out; TS_ERR_NO_MEM; TS_ERR_FAILED
    // when the retry thread cannot start.
    int Open(std::string& errorMsg);
    // Copies up to *length bytes of what has arrived; waits up to the read time-out for
    // the first. 0 with *length the count; TS_ERR_TIMEOUT (length kept); TS_ERR_CLOSED
    // once closed and drained; TS_ERR_WRONG_STATE (length 0); TS_ERR_FAILED.
    int Read(uint8_t* buffer, size_t* length, std::string& errorMsg);
    // Sends the whole buffer and returns when the peer acknowledged it. The data must stay
    // valid and unchanged until the call returns. 0; TS_ERR_CLOSED (closed, or aborted by
    // a close); TS_ERR_WRONG_STATE; TS_ERR_TIMEOUT (not acknowledged within length/10240 +
    // 30 s); TS_ERR_FAILED.
    int Write(const uint8_t* data, uint32_t length, std::string& errorMsg);
    // Sends FIN and waits for the FIN-ACK. 0; TS_ERR_TIMEOUT (closed anyway);
    // TS_ERR_BAD_STATE_END; TS_ERR_WRONG_STATE.
    int Close(std::string& errorMsg);
    // Closes at once without waiting for the peer; blocked callers return. 0 or
    // TS_ERR_WRONG_STATE.
    int ForceClose();
    // Takes ownership of a packet routed to this tunnel.
    void ReceivePacket(Packet* packet);

private:
    friend class SendWindow;
    void sendPacket(Packet* packet);
    bool fromRemote(const Packet& packet);  // tunnel mutex held
    void handleData(std::unique_ptr<PacketData> packet);
    void handleFin(std::unique_ptr<Packet> packet);     // tunnel mutex held
    void handleFinAck(std::unique_ptr<Packet> packet);  // tunnel mutex held
    void handleOpenAck(std::unique_ptr<Packet> packet);  // tunnel mutex held, state 2
    void closeTunnel(bool sendFin);                     // tunnel mutex held
    void stopWorkerThreads();                           // tunnel mutex held
    std::unique_ptr<Packet> makeControl(uint8_t type, uint64_t seq, uint64_t ack, uint32_t window);
    // Sends the acknowledgement to tell with the free window. Receive side's mutex not held.
    void sendAck(const char* what);
    // Fills the address fields of a packet to the peer.
    void address(Packet& p);

    static void* writerThreadStatic(void* arg);
    static void* retryThreadStatic(void* arg);
    int writerThread();
    void retryThread();

    std::mutex mutex;
    std::condition_variable openCond;
    std::condition_variable closeCond;
    int state = VT_NEW;
    int activeClients = 0;
    std::mutex frontEndMutex;  // guards frontEnd while it is used; taken last
    Network::PacketRouter* frontEnd = nullptr;
    bool frontEndDetached = false;
    void cancelDataPackets();
    SendWindow sendWin;
    RecvWindow recvWin;
    std::deque<std::unique_ptr<Packet>> synAckQueue;
    const Address local;
    const Address remote;
    const std::string serviceName;
    std::atomic<uint32_t> vtId{0};
    std::atomic<uint32_t> remoteVtId{0};
    std::atomic<uint32_t> remoteInstance;

    VPLDetachableThreadHandle__t writerHandle = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool writerRunning = false;  // tunnel mutex
    bool writerStop = false;     // buffers_mutex and segs_mutex
    VPLDetachableThreadHandle__t retryHandle = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool retryRunning = false;  // tunnel mutex
    bool retryStop = false;     // segs_mutex
    LocalInfo* localInfo;
};

}  // namespace Ts2::Transport

#endif
