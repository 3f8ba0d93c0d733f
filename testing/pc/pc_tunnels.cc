/*
 * Accepts links, turns the packets arriving on them into per-tunnel byte streams and runs a
 * handler thread for each opened tunnel. A packet goes through onPacket to handle, which updates
 * its Tunnel and queues answers in out_. The handler drains inbox and fills pending through
 * Stream, and senderLoop moves pending to inflight and is the one place that sends on a link. mu_
 * guards tunnels, queues and stopping_; the sender, handlers and finishing workers share cv_, so
 * changes are announced with notify_all.
 */
#include "pc_tunnels.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "PrxP2PListener.h"
#include "TcpDinListener.h"
#include "p2p.h"
#include "pxd_client.h"

namespace zqe_pc {

using Ts2::Packet;
using Clock = std::chrono::steady_clock;

namespace {
// How long a worker waits for the opener's FIN after its answer was acknowledged.
constexpr std::chrono::seconds kFinWait{10};

// The packet gets a buffer of its own because senderLoop sends after releasing mu_, when an ACK
// may already have erased the inflight entry holding the same bytes.
std::unique_ptr<Ts2::PacketData> OwnedData(const std::string& body) {
    auto* copy = new uint8_t[body.empty() ? 1 : body.size()];
    std::memcpy(copy, body.data(), body.size());
    return std::make_unique<Ts2::PacketData>(copy, static_cast<uint32_t>(body.size()), 1);
}
}  // namespace

// Guarded by the server's mu_. Sequence numbers count bytes, after one number taken by the SYN:
// our SYN-ACK carries 0, so our data starts at 1. sendNext - sendUna is what was sent and not yet
// acknowledged. The shared_ptr keeps the tunnel usable for its worker after it leaves tunnels_.
struct TunnelServer::Tunnel {
    uint32_t myVt = 0;
    uint32_t theirVt = 0;
    uint64_t theirDevice = 0;
    uint32_t theirInstance = 0;
    uint32_t myInstance = 0;  // the instance the opener addressed
    // Points into endPoints_, whose records stay until Stop, so a link that has ended does not
    // leave this dangling.
    Ts2::Link::EndPoint* ep = nullptr;
    Ts2::Link::RouteType route = Ts2::Link::ROUTE_TYPE_INVALID;
    std::string service;
    int state = 2;  // 2 SYN received, 3 open, 6 closed
    uint64_t recvNext = 0;
    // Keyed by the sequence number of the first byte, as is inflight.
    std::map<uint64_t, std::string> outOfOrder;
    std::string inbox;
    uint64_t sendNext = 1;
    uint64_t sendUna = 1;
    std::string pending;
    std::map<uint64_t, std::string> inflight;
    // One timer for the whole tunnel: restarted by each resend and by each ACK that makes
    // progress.
    Clock::time_point oldestSent;
    uint32_t theirWindow = 0;
    bool finReceived = false;
};

class TunnelServer::Stream : public TunnelStream {
public:
    Stream(TunnelServer* server, std::shared_ptr<Tunnel> t) : server_(server), t_(std::move(t)) {}
    std::string Read(size_t max, std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(server_->mu_);
        // wait_for returns the condition's final value, so this is true only if the time ran out
        // with no bytes, no FIN and no close.
        timedOut_ = !server_->cv_.wait_for(lock, timeout, [&] {
            return !t_->inbox.empty() || t_->finReceived || t_->state == 6 || server_->stopping_;
        });
        // What arrived before a FIN is still handed out; only once inbox is drained does Read
        // return empty with TimedOut() false.
        const size_t n = std::min(max, t_->inbox.size());
        std::string out = t_->inbox.substr(0, n);
        t_->inbox.erase(0, n);
        return out;
    }
    bool TimedOut() const override { return timedOut_; }
    bool Write(const std::string& bytes) override {
        std::lock_guard<std::mutex> lock(server_->mu_);
        if (t_->state == 6 || server_->stopping_) return false;
        // Only queued here: true does not mean the bytes were sent, which is what Flush waits for.
        t_->pending += bytes;
        server_->cv_.notify_all();
        return true;
    }
    bool Flush(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(server_->mu_);
        // A close or a stop also ends the wait, so the queues are checked again afterwards: a
        // tunnel closed with bytes left gives false, not true.
        return server_->cv_.wait_for(lock, timeout, [&] {
            return (t_->pending.empty() && t_->inflight.empty()) || t_->state == 6 || server_->stopping_;
        }) && t_->pending.empty() && t_->inflight.empty();
    }
    void Close(std::chrono::milliseconds timeout) override {
        // Called before taking mu_, which Flush locks itself; the state may change in between and
        // is therefore checked below.
        Flush(timeout);
        std::lock_guard<std::mutex> lock(server_->mu_);
        if (t_->state != 3 || server_->stopping_) return;
        // Closing: no more data goes out; the opener's FIN-ACK (or its own FIN) ends it.
        t_->pending.clear();
        t_->inflight.clear();
        // The FIN takes the number after the last byte given to the sender. Bytes a timed-out
        // Flush left in pending never got numbers, so they leave no gap.
        server_->out_.emplace_back(
            t_->ep, server_->control(*t_, Ts2::TS_PKT_FIN, t_->sendNext, t_->recvNext, server_->options_.window));
        server_->cv_.notify_all();
    }
    const std::string& Service() const override { return t_->service; }
    uint64_t PeerDevice() const override { return t_->theirDevice; }
    Ts2::Link::RouteType Route() const override { return t_->route; }

private:
    TunnelServer* server_;
    std::shared_ptr<Tunnel> t_;
    bool timedOut_ = false;
};

TunnelServer::TunnelServer(Ts2::LocalInfo* localInfo, Options options, Handler handler)
    : localInfo_(localInfo), options_(options), handler_(std::move(handler)) {}

TunnelServer::~TunnelServer() { Stop(); }

bool TunnelServer::Start() {
    if (started_) return true;
    listener_ = std::make_unique<Ts2::Network::TcpDinListener>(htonl(INADDR_LOOPBACK), options_.port, acceptedSocket, this,
                                                              localInfo_);
    if (listener_->Start() != 0) {
        listener_.reset();
        return false;
    }
    port_ = listener_->GetPort();
    if (options_.relay) {
        relay_ = std::make_unique<Ts2::Network::PrxP2PListener>(acceptedSocket, this, localInfo_);
        if (relay_->Start() != 0) {
            // The direct listener is already running at this point and must be taken down too, so
            // that a failed Start leaves nothing behind.
            relay_.reset();
            listener_->Stop();
            listener_->WaitStopped();
            listener_.reset();
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = false;
    }
    // Answers queued before this thread runs simply wait in out_.
    sender_ = std::thread([this] { senderLoop(); });
    started_ = true;
    return port_ != 0;
}

void TunnelServer::Stop() {
    if (!started_) return;
    started_ = false;
    // The listeners go first, so that no new links are being accepted while the workers, the
    // sender and the existing links are taken down.
    if (relay_) {
        relay_->Stop();
        relay_->WaitStopped();
        relay_.reset();
        // The relay client's threads that nobody joins (the listener's closed client,
        // clients made for requests, logins) and the peer-to-peer attempts end on their
        // own: none may outlive the stand-in's stop.
        constexpr VPLTime_t kRelayThreadsWait = 30ull * 1000 * 1000;
        if (pxd_wait_threads(kRelayThreadsWait) != 1) std::fprintf(stderr, "pc: relay client threads still running\n");
        if (!p2p_wait_attempts(kRelayThreadsWait)) std::fprintf(stderr, "pc: peer-to-peer attempts still running\n");
    }
    if (listener_) {
        listener_->Stop();
        listener_->WaitStopped();
        listener_.reset();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        // Once stopping_ is set, handle returns early and adds no worker, so this swap catches
        // them all. They are joined without mu_, because runWorker needs it to finish.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    // The sender must end before the end points are stopped and destroyed, since its batch holds
    // raw pointers to them.
    if (sender_.joinable()) sender_.join();
    std::vector<LinkRec> eps;
    {
        std::lock_guard<std::mutex> lock(mu_);
        eps.swap(endPoints_);
        tunnels_.clear();
        out_.clear();
    }
    // Stopped without mu_: a packet callback still running may be waiting for it in handle.
    for (auto& l : eps) {
        l.ep->Stop();
        l.ep->WaitStopped();
    }
}

void TunnelServer::acceptedSocket(VPLSocket__t socket, Ts2::Link::RouteType routeType, uint64_t userId,
                                  uint64_t deviceId, uint32_t instanceId, std::unique_ptr<std::string> key, void*,
                                  void* context) {
    auto* self = static_cast<TunnelServer*>(context);
    if (socket == VPLSOCKET_INVALID) return;
    if (routeType == Ts2::Link::ROUTE_TYPE_DIN && self->refuseDirect_) {
        VPLSocket_Close(socket);
        return;
    }
    const int one = 1;
    VPLSocket_SetSockOpt(socket, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &one, sizeof(one));
    auto ctx = std::make_unique<LinkCtx>();
    ctx->server = self;
    // The context pointer stays valid when ctx moves into the LinkRec, as only the unique_ptr
    // moves and not the LinkCtx it owns.
    auto owned = std::make_unique<Ts2::Link::EndPoint>(socket, userId, deviceId, instanceId, std::move(key), true,
                                                       onPacket, ctx.get(), onExit, self, routeType, self->localInfo_);
    Ts2::Link::EndPoint* ep = owned.get();
    ctx->ep = ep;
    {
        // Filed before the negotiation: the first SYN can arrive the moment it ends.
        std::lock_guard<std::mutex> lock(self->mu_);
        // Stop may already have emptied endPoints_; a link filed after that would never be stopped
        // by it.
        if (self->stopping_) {
            owned.reset();
            return;
        }
        self->endPoints_.push_back(LinkRec{std::move(ctx), std::move(owned), deviceId, routeType});
    }
    // A link that fails to start keeps its record until Stop, like any other.
    if (ep->Start() != 0) ep->Stop();
}

void TunnelServer::onPacket(Packet* packet, void* context) {
    auto* ctx = static_cast<LinkCtx*>(context);
    ctx->server->handle(std::unique_ptr<Packet>(packet), ctx->ep);
}

// Builds an answer with the opener's addresses as destination. Types other than SYN-ACK, ACK and
// FIN become a FIN-ACK. The caller holds mu_, as t is read here.
std::unique_ptr<Packet> TunnelServer::control(const Tunnel& t, uint8_t type, uint64_t seq, uint64_t ack,
                                              uint32_t window) {
    std::unique_ptr<Packet> p;
    switch (type) {
    case Ts2::TS_PKT_SYN_ACK: p = std::make_unique<Ts2::PacketSynAck>(); break;
    case Ts2::TS_PKT_ACK: p = std::make_unique<Ts2::PacketAck>(); break;
    case Ts2::TS_PKT_FIN: p = std::make_unique<Ts2::PacketFin>(); break;
    default: p = std::make_unique<Ts2::PacketFinAck>(); break;
    }
    p->srcDeviceId = localInfo_->GetDeviceId();
    p->srcInstanceId = t.myInstance;
    p->srcVtId = t.myVt;
    p->dstDeviceId = t.theirDevice;
    p->dstInstanceId = t.theirInstance;
    p->dstVtId = t.theirVt;
    p->seqNum = seq;
    p->ackNum = ack;
    p->window = window;
    return p;
}

std::unique_ptr<Packet> TunnelServer::data(const Tunnel& t, uint64_t seq, const std::string& body) {
    auto p = OwnedData(body);
    p->srcDeviceId = localInfo_->GetDeviceId();
    p->srcInstanceId = t.myInstance;
    p->srcVtId = t.myVt;
    p->dstDeviceId = t.theirDevice;
    p->dstInstanceId = t.theirInstance;
    p->dstVtId = t.theirVt;
    p->seqNum = seq;
    p->ackNum = t.recvNext;
    p->window = 0;
    return p;
}

void TunnelServer::handle(std::unique_ptr<Packet> p, Ts2::Link::EndPoint* arrivedOn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    const uint8_t type = p->GetPktType();
    // Answers go back on the link the opener used last: it drops the links of the worse
    // routes once a better one is up.
    Ts2::Link::RouteType route = Ts2::Link::ROUTE_TYPE_INVALID;
    // Stays INVALID when the link is not on file: a SYN is then ignored, while packets of a known
    // tunnel are handled without moving it to that link.
    for (const auto& l : endPoints_)
        if (l.ep.get() == arrivedOn) route = l.route;
    if (type == Ts2::TS_PKT_SYN) {
        Ts2::Link::EndPoint* ep = arrivedOn;
        if (route == Ts2::Link::ROUTE_TYPE_INVALID || ep == nullptr) return;
        // A repeated SYN (the SYN-ACK was lost) gets the same tunnel's answer again.
        for (auto& [vt, t] : tunnels_) {
            if (t->theirVt == p->srcVtId && t->theirDevice == p->srcDeviceId && t->state == 2) {
                t->ep = ep;
                out_.emplace_back(t->ep, control(*t, Ts2::TS_PKT_SYN_ACK, 0, t->recvNext, options_.window));
                cv_.notify_all();
                return;
            }
        }
        auto t = std::make_shared<Tunnel>();
        t->myVt = ++nextVt_;
        t->theirVt = p->srcVtId;
        t->theirDevice = p->srcDeviceId;
        t->theirInstance = p->srcInstanceId;
        // Answered as the instance the opener addressed: a daemon opens its relays to
        // instance 0 of the PC and takes the answers only from the instance it named.
        t->myInstance = p->dstInstanceId;
        // The SYN uses up one number: after a SYN with 0, the first data byte expected is 1.
        t->recvNext = p->seqNum + 1;
        t->ep = ep;
        t->route = route;
        t->service = static_cast<Ts2::PacketSyn*>(p.get())->serviceName;
        out_.emplace_back(ep, control(*t, Ts2::TS_PKT_SYN_ACK, 0, t->recvNext, options_.window));
        tunnels_[t->myVt] = t;
        cv_.notify_all();
        return;
    }
    auto it = tunnels_.find(p->dstVtId);
    if (it == tunnels_.end()) return;
    std::shared_ptr<Tunnel> t = it->second;
    // The opener's id must match as well, so a packet that merely names one of our tunnel ids
    // cannot change it.
    if (p->srcVtId != t->theirVt) return;
    if (route != Ts2::Link::ROUTE_TYPE_INVALID) t->ep = arrivedOn;
    switch (type) {
    case Ts2::TS_PKT_ACK:
        if (t->state == 2) {
            // The opening ACK must confirm our SYN-ACK (0, hence 1) and carry the next number we
            // expect. Moving to state 3 here also ensures that a repeated ACK does not start a
            // second worker.
            if (p->ackNum == 1 && p->seqNum == t->recvNext) {
                t->state = 3;
                t->theirWindow = p->window;
                (t->route == Ts2::Link::ROUTE_TYPE_DIN ? openedDirect_ : openedRelayed_)++;
                workers_.emplace_back([this, t] { runWorker(t); });
            }
            return;
        }
        // Old ACKs and ACKs for bytes never sent are ignored, which keeps sendUna from moving back
        // or past sendNext.
        if (p->ackNum > t->sendUna && p->ackNum <= t->sendNext) {
            t->sendUna = p->ackNum;
            // A segment goes only when acknowledged whole. With segments of 100 bytes at 1 and
            // 101, an ACK of 101 drops the first; an ACK of 150 drops no more than that, and the
            // second would be resent in full.
            while (!t->inflight.empty() &&
                   t->inflight.begin()->first + t->inflight.begin()->second.size() <= t->sendUna)
                t->inflight.erase(t->inflight.begin());
            t->oldestSent = Clock::now();
            cv_.notify_all();
        }
        return;
    case Ts2::TS_PKT_DATA: {
        if (t->state != 3) return;
        auto* d = static_cast<Ts2::PacketData*>(p.get());
        std::string body(reinterpret_cast<const char*>(d->data), d->dataSize);
        if (d->seqNum == t->recvNext) {
            t->inbox += body;
            t->recvNext += body.size();
            // Filling a gap can release parked segments. With recvNext 1, a 100-byte segment at
            // 101 is parked; when bytes 1 to 100 arrive, recvNext becomes 101, the parked segment
            // is found and recvNext ends at 201.
            for (auto o = t->outOfOrder.find(t->recvNext); o != t->outOfOrder.end();
                 o = t->outOfOrder.find(t->recvNext)) {
                t->inbox += o->second;
                t->recvNext += o->second.size();
                t->outOfOrder.erase(o);
            }
        } else if (d->seqNum > t->recvNext) {
            t->outOfOrder.emplace(d->seqNum, std::move(body));
        }
        // Duplicates and early segments are acknowledged too, with the unchanged recvNext, so an
        // opener whose ACK was lost learns where we stand.
        out_.emplace_back(t->ep, control(*t, Ts2::TS_PKT_ACK, t->sendUna, t->recvNext, options_.window));
        cv_.notify_all();
        return;
    }
    case Ts2::TS_PKT_FIN:
        t->finReceived = true;
        out_.emplace_back(t->ep, control(*t, Ts2::TS_PKT_FIN_ACK, t->sendNext, p->seqNum + 1, options_.window));
        // Ends both directions at once: the sender skips tunnels not in state 3, so bytes still
        // pending are not sent.
        t->state = 6;
        cv_.notify_all();
        return;
    case Ts2::TS_PKT_FIN_ACK:
        t->state = 6;
        cv_.notify_all();
        return;
    default: return;
    }
}

// Runs on the tunnel's own thread. A handler that returns without Close sends no FIN; the worker
// gives its answer time to be acknowledged, then waits for the opener to finish. Erasing the
// tunnel makes later packets for its id fall through in handle.
void TunnelServer::runWorker(std::shared_ptr<Tunnel> t) {
    {
        Stream stream(this, t);
        handler_(stream);
        stream.Flush(std::chrono::seconds(30));
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kFinWait, [&] { return t->state == 6 || stopping_; });
    t->state = 6;
    tunnels_.erase(t->myVt);
}

void TunnelServer::senderLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        // No condition is needed: each pass looks at all the work, and the 5 ms limit also drives
        // the resend timer.
        cv_.wait_for(lock, std::chrono::milliseconds(5));
        std::vector<std::pair<Ts2::Link::EndPoint*, std::unique_ptr<Packet>>> batch;
        batch.swap(out_);
        const auto now = Clock::now();
        for (auto& [vt, t] : tunnels_) {
            if (t->state != 3) continue;
            // Everything unacknowledged is resent, in sequence order, since inflight is sorted by
            // number.
            if (!t->inflight.empty() && now - t->oldestSent > options_.retransmit) {
                for (auto& [seq, body] : t->inflight) batch.emplace_back(t->ep, data(*t, seq, body));
                t->oldestSent = now;
            }
            // With a window of 65536, segments of 32768 and 100000 bytes pending, two segments go
            // out and the third waits, as 65536 + 32768 exceeds the window. An ACK of 32769 lets
            // it go. Taking the larger of window and segment lets one segment out even when the
            // opener's window is smaller, so the tunnel cannot stall.
            while (!t->pending.empty() &&
                   t->sendNext - t->sendUna + std::min<uint64_t>(t->pending.size(), options_.segment) <=
                       std::max(t->theirWindow, options_.segment)) {
                const size_t n = std::min<size_t>(t->pending.size(), options_.segment);
                std::string body = t->pending.substr(0, n);
                t->pending.erase(0, n);
                if (t->inflight.empty()) t->oldestSent = now;
                batch.emplace_back(t->ep, data(*t, t->sendNext, body));
                t->inflight[t->sendNext] = std::move(body);
                t->sendNext += n;
            }
        }
        if (batch.empty()) continue;
        // Sending happens without mu_, so a slow link does not hold up handle or the handlers.
        lock.unlock();
        for (auto& [ep, p] : batch) ep->Send(*p);
        lock.lock();
    }
}

}  // namespace zqe_pc
