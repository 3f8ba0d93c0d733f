// The accepting side of the segment-and-window transport's virtual tunnels as the
// user's PC runs it: it takes links through the transport's own direct listener (and,
// when asked, its relay listener) and link end points, answers SYN with SYN-ACK,
// completes the open on the ACK, acknowledges DATA, sends its own bytes within the
// window the opener advertised (resending what stays unacknowledged), answers FIN with
// FIN-ACK. The tunnel rules are written here from the transport's packet table, not
// with the daemon's tunnel code.
//
// Each opened tunnel gets a worker thread that calls the server's handler with a
// byte-stream view of it (one request, one answer, as the daemon's relay uses them).
//
// Thread safety: every method from any thread; handlers run on the tunnel workers.
#ifndef ZQE_TESTING_PC_PC_TUNNELS_H
#define ZQE_TESTING_PC_PC_TUNNELS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EndPoint.h"
#include "ts2_local_info.h"
#include "ts2_packet.h"

namespace Ts2::Network {
class TcpDinListener;
class PrxP2PListener;
}  // namespace Ts2::Network

namespace zqe_pc {

// One accepted tunnel as its handler sees it.
class TunnelStream {
public:
    virtual ~TunnelStream() = default;
    // Up to `max` bytes received, waiting at most `timeout` for the first; empty at the
    // end of the stream (FIN, close) or on time-out (then TimedOut() is true).
    virtual std::string Read(size_t max, std::chrono::milliseconds timeout) = 0;
    virtual bool TimedOut() const = 0;
    // Queues bytes to send; false once the tunnel is closed.
    virtual bool Write(const std::string& bytes) = 0;
    // Waits until every byte written was acknowledged; false on time-out or close.
    virtual bool Flush(std::chrono::milliseconds timeout) = 0;
    // Ends the tunnel from this side: what was written is sent first (within `timeout`),
    // then a FIN, as a server that closes its connection part way through an answer.
    virtual void Close(std::chrono::milliseconds timeout) = 0;
    virtual const std::string& Service() const = 0;
    virtual uint64_t PeerDevice() const = 0;
    virtual Ts2::Link::RouteType Route() const = 0;
};

class TunnelServer {
public:
    using Handler = std::function<void(TunnelStream&)>;
    struct Options {
        uint32_t window = 131072;  // advertised in the SYN-ACK
        uint32_t segment = 32768;  // largest DATA body sent
        std::chrono::milliseconds retransmit{100};
        bool relay = false;        // also listen through the relay
        uint16_t port = 0;         // the direct listener's; 0: one the system picks
    };

    // `localInfo`: the PC's (keys, relay credentials); kept, not owned.
    TunnelServer(Ts2::LocalInfo* localInfo, Options options, Handler handler);
    ~TunnelServer();  // Stop()
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    // Listens directly on 127.0.0.1 at Options::port, or a port the system picks (and
    // through the relay when asked). False when a listener cannot start; nothing is left
    // running then.
    bool Start();
    // Stops the listeners, force-ends every link and joins every worker. Idempotent.
    void Stop();
    uint16_t DirectPort() const { return port_; }

    // Refusing direct links: links that arrive through the direct listener are closed at
    // once (the listener keeps its port, so an opener sees a refused link, not silence).
    void RefuseDirect(bool refuse) { refuseDirect_ = refuse; }
    // Tunnels opened so far, by route.
    int OpenedDirect() const { return openedDirect_; }
    int OpenedRelayed() const { return openedRelayed_; }

private:
    struct Tunnel;
    class Stream;

    static void acceptedSocket(VPLSocket__t socket, Ts2::Link::RouteType routeType, uint64_t userId, uint64_t deviceId,
                               uint32_t instanceId, std::unique_ptr<std::string> key, void* helper, void* context);
    // The context of one link's callbacks: the server and the link's end point.
    struct LinkCtx {
        TunnelServer* server = nullptr;
        Ts2::Link::EndPoint* ep = nullptr;
    };
    static void onPacket(Ts2::Packet* packet, void* context);
    static void onExit(Ts2::Link::EndPoint*, void*) {}
    void handle(std::unique_ptr<Ts2::Packet> packet, Ts2::Link::EndPoint* arrivedOn);
    void senderLoop();
    void runWorker(std::shared_ptr<Tunnel> t);
    std::unique_ptr<Ts2::Packet> control(const Tunnel& t, uint8_t type, uint64_t seq, uint64_t ack, uint32_t window);
    std::unique_ptr<Ts2::Packet> data(const Tunnel& t, uint64_t seq, const std::string& body);

    Ts2::LocalInfo* localInfo_;
    const Options options_;
    Handler handler_;
    std::unique_ptr<Ts2::Network::TcpDinListener> listener_;
    std::unique_ptr<Ts2::Network::PrxP2PListener> relay_;
    uint16_t port_ = 0;
    std::atomic<bool> refuseDirect_{false};
    std::atomic<int> openedDirect_{0}, openedRelayed_{0};

    std::mutex mu_;
    std::condition_variable cv_;
    struct LinkRec {
        std::unique_ptr<LinkCtx> ctx;
        std::unique_ptr<Ts2::Link::EndPoint> ep;
        uint64_t device = 0;
        Ts2::Link::RouteType route = Ts2::Link::ROUTE_TYPE_INVALID;
    };
    std::vector<LinkRec> endPoints_;
    std::map<uint32_t, std::shared_ptr<Tunnel>> tunnels_;
    std::vector<std::thread> workers_;
    std::vector<std::pair<Ts2::Link::EndPoint*, std::unique_ptr<Ts2::Packet>>> out_;
    uint32_t nextVt_ = 9000;
    bool stopping_ = false;
    bool started_ = false;
    std::thread sender_;
};

}  // namespace zqe_pc

#endif
