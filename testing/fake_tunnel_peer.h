// The accepting side of the segment-and-window transport's virtual tunnels, for tests,
// benchmarks and a stand-in for the user's other device: it listens for direct links
// (through the transport's own direct listener and link end points, which have tests of
// their own), answers SYN with SYN-ACK, completes the open on the ACK, acknowledges
// DATA cumulatively, optionally echoes what it received, answers FIN with FIN-ACK and
// can close from its side. The tunnel rules are written here from the packet table of
// the transport (sequence numbers, acknowledgements, windows), not with the daemon's
// tunnel code, so a shared mistake cannot pass both sides.
//
// Fault injection: it can drop every Nth DATA packet it receives or sends, every Nth ACK
// it would send, and send its echo segments in swapped pairs. It checks every
// acknowledgement it gets against what it has delivered to the link so far.
//
// Thread safety: every method from any thread; handlers run on the transport's threads.
#ifndef ZQE_TESTING_FAKE_TUNNEL_PEER_H
#define ZQE_TESTING_FAKE_TUNNEL_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EndPoint.h"
#include "TcpDinListener.h"
#include "ts2_local_info.h"
#include "ts2_packet.h"

namespace fake {

class TunnelPeer {
public:
    struct Options {
        bool echo = true;              // send every byte received back
        bool keepBytes = true;         // keep the received bytes for ReceivedBytes
        int dropRecvDataEvery = 0;     // drop every Nth DATA packet received (0: none)
        int dropSendDataEvery = 0;     // drop every Nth DATA packet of the echo
        int dropAckEvery = 0;          // drop every Nth ACK it would send
        int dropPhase = 0;             // which of each N is dropped (a seed)
        bool reorderEcho = false;      // echo segments go out in swapped pairs
        bool silent = false;           // answer nothing at all
        uint32_t window = 131072;      // advertised in the SYN-ACK
        uint32_t segment = 32768;      // echo segment size
        std::chrono::milliseconds retransmit{50};
    };

    // What it saw of one packet.
    struct Seen {
        uint8_t type = 0;
        uint64_t seq = 0;
        uint64_t ack = 0;
        uint32_t window = 0;
        uint32_t size = 0;
        uint32_t srcVt = 0;
        uint32_t dstVt = 0;
        std::string service;  // SYN only
    };

    // `localInfo`: the peer device's (keys, server key); kept, not owned.
    TunnelPeer(Ts2::LocalInfo* localInfo, Options options);
    ~TunnelPeer();
    TunnelPeer(const TunnelPeer&) = delete;
    TunnelPeer& operator=(const TunnelPeer&) = delete;

    // Listens on 127.0.0.1 at a port the system picks. False when it cannot.
    bool Start();
    uint16_t Port() const { return port_; }
    void Stop();

    std::vector<Seen> Received();
    // The bytes received in order on the newest tunnel.
    std::string ReceivedBytes();
    uint64_t ReceivedCount();
    bool WaitReceived(uint64_t count, std::chrono::milliseconds timeout);
    // True once the newest tunnel got a FIN (and answered it) within the time-out.
    bool WaitFin(std::chrono::milliseconds timeout);
    bool WaitOpen(std::chrono::milliseconds timeout);
    // Acknowledgements that covered bytes this peer had not yet delivered to the link.
    int AckViolations();
    // Everything echoed so far was acknowledged.
    bool WaitEchoAcked(std::chrono::milliseconds timeout);
    // True once the newest tunnel's echo can send no more for now: a whole window is in
    // flight past the last acknowledgement, or nothing is left to send. False after
    // `timeout`.
    bool WaitEchoStalled(std::chrono::milliseconds timeout);
    // How many times the echo's segments in flight were sent again.
    int EchoRetransmissions();
    // Sends a FIN on the newest tunnel (after its echo is acknowledged, as a closing
    // peer does).
    void SendFin();
    // Sends a packet as it stands (for packets that are wrong on purpose); the peer's own
    // ids are filled in where the packet has 0.
    void SendRaw(Ts2::Packet* packet);
    // Ids of the newest tunnel: the daemon's and the peer's own.
    uint32_t DaemonVt();
    uint32_t PeerVt();
    uint64_t NextSendSeq();
    uint64_t DaemonSeq();  // the daemon's next expected sequence as this peer counts it

private:
    struct Tunnel {
        uint32_t myVt = 0;
        uint32_t theirVt = 0;
        uint64_t theirDevice = 0;
        uint32_t theirInstance = 0;
        int state = 2;  // 2 SYN received, 3 open, 6 closed
        uint64_t recvNext = 0;
        std::map<uint64_t, std::string> outOfOrder;
        std::string bytes;
        uint64_t count = 0;
        uint64_t sendNext = 1;
        uint64_t sendUna = 1;
        std::string pending;
        std::map<uint64_t, std::string> inflight;
        std::map<uint64_t, uint64_t> delivered;  // seq -> end of each segment that reached the link
        uint64_t deliveredPrefix = 1;
        std::chrono::steady_clock::time_point oldestSent;
        uint32_t theirWindow = 0;
        bool finReceived = false;
        bool finSent = false;
    };

    static void acceptedSocket(VPLSocket__t socket, Ts2::Link::RouteType routeType, uint64_t userId,
                               uint64_t deviceId, uint32_t instanceId, std::unique_ptr<std::string> key, void* helper,
                               void* context);
    static void onPacket(Ts2::Packet* packet, void* context);
    static void onExit(Ts2::Link::EndPoint*, void*) {}
    void handle(std::unique_ptr<Ts2::Packet> packet);
    // mu_ held; an acknowledgement to send at once comes back in *ack.
    void handleLocked(std::unique_ptr<Ts2::Packet> packet, std::unique_ptr<Ts2::Packet>* ack);
    void senderLoop();
    std::unique_ptr<Ts2::Packet> control(const Tunnel& t, uint8_t type, uint64_t seq, uint64_t ack, uint32_t window);
    std::unique_ptr<Ts2::Packet> data(const Tunnel& t, uint64_t seq, const std::string& body);
    // The acknowledgement of what has arrived in order, unless this one is to be dropped.
    void makeAck(Tunnel& t, std::unique_ptr<Ts2::Packet>* ack);
    // mu_ held: whether one more echo segment fits in the open's window.
    bool echoWindowLeft(const Tunnel& t) const;
    bool dropNth(int every, int& counter);
    void sendNow(std::unique_ptr<Ts2::Packet> packet);
    Tunnel* newest();

    Ts2::LocalInfo* localInfo_;
    const Options options_;
    std::unique_ptr<Ts2::Network::TcpDinListener> listener_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;        // what tests wait for
    std::condition_variable senderCv_;  // work for the sender thread
    std::vector<std::unique_ptr<Ts2::Link::EndPoint>> endPoints_;
    Ts2::Link::EndPoint* current_ = nullptr;
    std::map<uint32_t, Tunnel> tunnels_;
    uint32_t newestVt_ = 0;
    uint32_t nextVt_ = 7000;
    std::deque<std::unique_ptr<Ts2::Packet>> out_;
    std::vector<Seen> seen_;
    int recvDataCounter_ = 0;
    int sendDataCounter_ = 0;
    int ackCounter_ = 0;
    int ackViolations_ = 0;
    int echoRetransmissions_ = 0;
    bool stopping_ = false;
    std::thread sender_;
};

}  // namespace fake

#endif
