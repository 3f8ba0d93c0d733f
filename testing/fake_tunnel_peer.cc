/*
 * Plays the far end of a tunnel link: it accepts the daemon's connection, answers its opens, takes
 * in its data and can echo that data back under scripted loss, reordering and window limits.
 * Packets arrive on the link's thread and update the tunnel under mu_; acknowledgements of data
 * leave from that same thread, while handshake answers, echoes and retransmissions leave from the
 * sender thread. Packets are handed to the link without mu_ held. The waiting and reading calls
 * look at the most recently opened tunnel only.
 */
#include "fake_tunnel_peer.h"

#include <arpa/inet.h>

#include <cstring>

namespace fake {

using Ts2::Packet;
using Clock = std::chrono::steady_clock;

namespace {
// DATA bodies of the peer's own packets: a copy owned by the packet.
std::unique_ptr<Ts2::PacketData> OwnedData(const std::string& body) {
    auto* copy = new uint8_t[body.size() == 0 ? 1 : body.size()];
    std::memcpy(copy, body.data(), body.size());
    return std::make_unique<Ts2::PacketData>(copy, static_cast<uint32_t>(body.size()), 1);
}
}  // namespace

TunnelPeer::TunnelPeer(Ts2::LocalInfo* localInfo, Options options) : localInfo_(localInfo), options_(options) {}

TunnelPeer::~TunnelPeer() { Stop(); }

bool TunnelPeer::Start() {
    listener_ = std::make_unique<Ts2::Network::TcpDinListener>(htonl(INADDR_LOOPBACK), 0, acceptedSocket, this,
                                                              localInfo_);
    // The listener was given port 0, so the real port is known only after this call succeeds.
    if (listener_->Start() != 0) return false;
    port_ = listener_->GetPort();
    sender_ = std::thread([this] { senderLoop(); });
    return port_ != 0;
}

void TunnelPeer::Stop() {
    // The order matters: first no new link can be filed, then the sender thread, which uses a bare
    // pointer to the current link, is joined, and only then do the links go. A second call finds
    // nothing left to stop.
    if (listener_) {
        listener_->Stop();
        listener_->WaitStopped();
        listener_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        senderCv_.notify_all();
    }
    if (sender_.joinable()) sender_.join();
    std::vector<std::unique_ptr<Ts2::Link::EndPoint>> eps;
    {
        std::lock_guard<std::mutex> lock(mu_);
        eps.swap(endPoints_);
        current_ = nullptr;
    }
    // Stopped without mu_, since a link's thread may be inside handle waiting for that lock while
    // WaitStopped waits for the thread.
    for (auto& ep : eps) {
        ep->Stop();
        ep->WaitStopped();
    }
}

void TunnelPeer::acceptedSocket(VPLSocket__t socket, Ts2::Link::RouteType routeType, uint64_t userId,
                                uint64_t deviceId, uint32_t instanceId, std::unique_ptr<std::string> key, void*,
                                void* context) {
    auto* self = static_cast<TunnelPeer*>(context);
    if (socket == VPLSOCKET_INVALID) return;
    // Its acknowledgements are small packets: none should wait behind another.
    const int one = 1;
    VPLSocket_SetSockOpt(socket, VPLSOCKET_IPPROTO_TCP, VPLSOCKET_TCP_NODELAY, &one, sizeof(one));
    auto owned = std::make_unique<Ts2::Link::EndPoint>(socket, userId, deviceId, instanceId, std::move(key), true,
                                                       onPacket, self, onExit, self, routeType, self->localInfo_);
    Ts2::Link::EndPoint* ep = owned.get();
    {
        // Filed before the negotiation: the first SYN can arrive on the worker the moment
        // it ends, and its SYN-ACK needs a way back.
        std::lock_guard<std::mutex> lock(self->mu_);
        // endPoints_ owns each accepted link until Stop, and current_ only points at the newest
        // one, which carries whatever is sent from then on.
        self->endPoints_.push_back(std::move(owned));
        self->current_ = ep;
    }
    if (ep->Start() != 0) {
        ep->Stop();
        std::lock_guard<std::mutex> lock(self->mu_);
        // Cleared only if it still points here, because another connection may have been accepted
        // meanwhile. The failed link itself stays owned until Stop.
        if (self->current_ == ep) self->current_ = nullptr;
    }
}

void TunnelPeer::onPacket(Packet* packet, void* context) {
    // The packet is owned from here on and freed once it has been handled.
    static_cast<TunnelPeer*>(context)->handle(std::unique_ptr<Packet>(packet));
}

bool TunnelPeer::dropNth(int every, int& counter) {
    if (every <= 0) return false;
    ++counter;
    // With `every` 3 and phase 0 the calls 3, 6 and 9 are dropped; with phase 1 the calls 2, 5 and
    // 8. With `every` 1 each call is dropped. The counter belongs to the caller, so each kind of
    // packet has its own pattern.
    return (counter + options_.dropPhase) % every == 0;
}

std::unique_ptr<Packet> TunnelPeer::control(const Tunnel& t, uint8_t type, uint64_t seq, uint64_t ack,
                                            uint32_t window) {
    std::unique_ptr<Packet> p;
    switch (type) {
    case Ts2::TS_PKT_SYN_ACK: p = std::make_unique<Ts2::PacketSynAck>(); break;
    case Ts2::TS_PKT_ACK: p = std::make_unique<Ts2::PacketAck>(); break;
    case Ts2::TS_PKT_FIN: p = std::make_unique<Ts2::PacketFin>(); break;
    // Every type not named above becomes a FIN-ACK, so callers must pass one of the four.
    default: p = std::make_unique<Ts2::PacketFinAck>(); break;
    }
    p->srcDeviceId = localInfo_->GetDeviceId();
    p->srcInstanceId = localInfo_->GetInstanceId();
    p->srcVtId = t.myVt;
    p->dstDeviceId = t.theirDevice;
    p->dstInstanceId = t.theirInstance;
    p->dstVtId = t.theirVt;
    p->seqNum = seq;
    p->ackNum = ack;
    p->window = window;
    return p;
}

std::unique_ptr<Packet> TunnelPeer::data(const Tunnel& t, uint64_t seq, const std::string& body) {
    auto p = OwnedData(body);
    p->srcDeviceId = localInfo_->GetDeviceId();
    p->srcInstanceId = localInfo_->GetInstanceId();
    p->srcVtId = t.myVt;
    p->dstDeviceId = t.theirDevice;
    p->dstInstanceId = t.theirInstance;
    p->dstVtId = t.theirVt;
    p->seqNum = seq;
    // Taken when the packet is built, so a retransmission carries the current acknowledgement and
    // not the one of its first sending.
    p->ackNum = t.recvNext;
    p->window = 0;
    return p;
}

// The open's window as the only limit: the windows of later ACKs are not looked at.
bool TunnelPeer::echoWindowLeft(const Tunnel& t) const {
    // Room for a full segment is asked for even when less is pending. With a window of 4000 and
    // segments of 1000, sending goes on at 3000 bytes in flight and stops at 3001.
    return t.sendNext - t.sendUna + options_.segment <= std::max(t.theirWindow, 1u);
}

void TunnelPeer::makeAck(Tunnel& t, std::unique_ptr<Packet>* ack) {
    // A dropped acknowledgement leaves `*ack` null and nothing is sent. Acknowledgements are
    // cumulative, so the next one covers the same bytes.
    if (dropNth(options_.dropAckEvery, ackCounter_)) return;
    *ack = control(t, Ts2::TS_PKT_ACK, t.sendUna, t.recvNext, options_.window);
}

void TunnelPeer::handle(std::unique_ptr<Packet> p) {
    // A DATA packet is acknowledged from this (the link's receiving) thread at once, as
    // a daemon's tunnel does; handing every acknowledgement to the sender thread would
    // add a thread switch to each round trip of the daemon's send window.
    const bool senderWork = p->GetPktType() != Ts2::TS_PKT_DATA || options_.echo;
    std::unique_ptr<Packet> ack;
    Ts2::Link::EndPoint* ep = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        handleLocked(std::move(p), &ack);
        ep = current_;
    }
    cv_.notify_all();
    if (senderWork) senderCv_.notify_all();
    // The answer was built under the lock but is sent after it is released, together with the link
    // that was current then.
    if (ack && ep != nullptr) ep->Send(*ack);
}

void TunnelPeer::handleLocked(std::unique_ptr<Packet> p, std::unique_ptr<Packet>* ack) {
    Seen s;
    s.type = p->GetPktType();
    s.seq = p->seqNum;
    s.ack = p->ackNum;
    s.window = p->window;
    s.srcVt = p->srcVtId;
    s.dstVt = p->dstVtId;
    if (s.type == Ts2::TS_PKT_DATA) s.size = static_cast<Ts2::PacketData*>(p.get())->dataSize;
    if (s.type == Ts2::TS_PKT_SYN) s.service = static_cast<Ts2::PacketSyn*>(p.get())->serviceName;
    // Recorded before any check, so Received also shows packets that a silent peer ignores, that
    // match no tunnel or that are dropped on purpose below.
    seen_.push_back(s);
    if (options_.silent) return;

    if (s.type == Ts2::TS_PKT_SYN) {
        // Every SYN makes a new tunnel with a number of its own, a repeated one included, and that
        // tunnel becomes the newest.
        Tunnel t;
        t.myVt = ++nextVt_;
        t.theirVt = p->srcVtId;
        t.theirDevice = p->srcDeviceId;
        t.theirInstance = p->srcInstanceId;
        // The SYN uses up one sequence number: after a SYN with number 0 the first data byte is
        // expected at 1.
        t.recvNext = p->seqNum + 1;
        out_.push_back(control(t, Ts2::TS_PKT_SYN_ACK, 0, p->seqNum + 1, options_.window));
        newestVt_ = t.myVt;
        tunnels_[t.myVt] = std::move(t);
        return;
    }
    auto it = tunnels_.find(p->dstVtId);
    if (it == tunnels_.end()) return;
    Tunnel& t = it->second;
    // Both ids must match the pair agreed at the open; a packet with the wrong source id is
    // recorded and otherwise ignored.
    if (p->srcVtId != t.theirVt) return;
    switch (s.type) {
    case Ts2::TS_PKT_ACK:
        // State 2 waits for the last step of the handshake, 3 carries data, and 6 follows a FIN or
        // FIN-ACK.
        if (t.state == 2) {
            // The open completes only with the acknowledgement of our SYN-ACK's number.
            if (p->ackNum == 1 && p->seqNum == t.recvNext) {
                t.state = 3;
                t.theirWindow = p->window;
            }
            return;
        }
        // Counts acknowledgements of bytes that were not yet handed to the link without a gap: if
        // the prefix ends at 1001, an acknowledgement of 2001 is a violation.
        if (p->ackNum > t.deliveredPrefix) ++ackViolations_;
        // Like a peer of an older version, it takes the window from the open only and
        // ignores the windows of later ACKs: it keeps a whole window in flight past the
        // latest acknowledgement, which the daemon's receive side holds back while its
        // reader lags.
        if (p->ackNum > t.sendUna) {
            t.sendUna = p->ackNum;
            // Only segments covered to their end are released. One that starts at 1 with 1000
            // bytes goes at acknowledgement 1001 and stays at 900, to be resent whole.
            while (!t.inflight.empty() && t.inflight.begin()->first + t.inflight.begin()->second.size() <= t.sendUna)
                t.inflight.erase(t.inflight.begin());
            // Progress restarts the timer, so retransmission begins only after a full interval
            // without any new acknowledgement.
            t.oldestSent = Clock::now();
        }
        return;
    case Ts2::TS_PKT_DATA: {
        if (t.state != 3) return;
        // Treated as lost on the way: the bytes are not taken and no acknowledgement goes out, so
        // the daemon has to send them again.
        if (dropNth(options_.dropRecvDataEvery, recvDataCounter_)) return;
        auto* d = static_cast<Ts2::PacketData*>(p.get());
        // Takes only bytes that are next in order; each call moves recvNext on, which is the
        // number the coming acknowledgement carries.
        auto deliver = [&](const char* b, size_t n) {
            if (options_.keepBytes) t.bytes.append(b, n);
            t.count += n;
            if (options_.echo) t.pending.append(b, n);
            t.recvNext += n;
        };
        if (d->seqNum == t.recvNext) {
            deliver(reinterpret_cast<const char*>(d->data), d->dataSize);
            // Picks up stored segments that now fit. With recvNext 1 and a 1000-byte segment
            // stored at 1001, the arrival of bytes 1 to 1000 moves recvNext to 1001 and then to
            // 2001.
            for (auto o = t.outOfOrder.find(t.recvNext); o != t.outOfOrder.end(); o = t.outOfOrder.find(t.recvNext)) {
                std::string next = std::move(o->second);
                t.outOfOrder.erase(o);
                deliver(next.data(), next.size());
            }
        } else if (d->seqNum > t.recvNext) {
            // If the same number arrives again before the gap closes, emplace keeps the first
            // copy.
            t.outOfOrder.emplace(d->seqNum, std::string(reinterpret_cast<const char*>(d->data), d->dataSize));
        }
        // Reached for early and for already received segments as well: both repeat the current
        // recvNext, which tells the daemon what is still awaited.
        makeAck(t, ack);
        return;
    }
    case Ts2::TS_PKT_FIN:
        t.finReceived = true;
        out_.push_back(control(t, Ts2::TS_PKT_FIN_ACK, t.sendNext, p->seqNum + 1, options_.window));
        // Leaving state 3 also ends the echo, since the sender loop passes over tunnels in any
        // other state.
        t.state = 6;
        return;
    case Ts2::TS_PKT_FIN_ACK:
        t.state = 6;
        return;
    default: return;
    }
}

void TunnelPeer::sendNow(std::unique_ptr<Packet> packet) {
    Ts2::Link::EndPoint* ep = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ep = current_;
    }
    // Sent without mu_, so packets arriving meanwhile can be handled.
    if (ep != nullptr) ep->Send(*packet);
}

void TunnelPeer::senderLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        // The short time-out keeps the retransmission timer checked when nothing arrives; waking
        // without work only costs one pass over the tunnels.
        senderCv_.wait_for(lock, std::chrono::milliseconds(2));
        std::deque<std::unique_ptr<Packet>> batch;
        // Queued control packets stand at the front of the batch, ahead of any data added below.
        batch.swap(out_);
        const auto now = Clock::now();
        for (auto& [vt, t] : tunnels_) {
            if (t.state != 3) continue;
            // Resend everything in flight once the oldest has waited too long.
            if (!t.inflight.empty() && now - t.oldestSent > options_.retransmit) {
                // Retransmissions are never dropped: a fixed drop pattern could otherwise
                // hit the same segment on every round.
                for (auto& [seq, body] : t.inflight) {
                    batch.push_back(data(t, seq, body));
                }
                t.oldestSent = now;
                // Counts rounds per tunnel, not segments: resending five segments at once adds
                // one.
                ++echoRetransmissions_;
            }
            std::vector<std::unique_ptr<Packet>> fresh;
            while (!t.pending.empty() && echoWindowLeft(t)) {
                const size_t n = std::min<size_t>(t.pending.size(), options_.segment);
                std::string body = t.pending.substr(0, n);
                t.pending.erase(0, n);
                if (t.inflight.empty()) t.oldestSent = now;
                // Filed as in flight before the drop is decided, and sendNext advances either way,
                // so a dropped segment leaves a gap that the retransmission fills.
                t.inflight[t.sendNext] = body;
                if (!dropNth(options_.dropSendDataEvery, sendDataCounter_)) {
                    fresh.push_back(data(t, t.sendNext, body));
                }
                t.sendNext += n;
            }
            if (options_.reorderEcho) {
                // Swaps neighbours within this pass: segments 1 2 3 4 5 go out as 2 1 4 3 5. A
                // pass with a single new segment stays in order.
                for (size_t i = 0; i + 1 < fresh.size(); i += 2) std::swap(fresh[i], fresh[i + 1]);
            }
            for (auto& f : fresh) batch.push_back(std::move(f));
        }
        if (batch.empty()) continue;
        Ts2::Link::EndPoint* ep = current_;
        lock.unlock();
        for (auto& p : batch) {
            // Delivered to the link: from now on the daemon may acknowledge it.
            if (p->GetPktType() == Ts2::TS_PKT_DATA) {
                // Noted before Send, because the acknowledgement can arrive on the link's thread
                // before Send returns and would then count as a violation.
                std::lock_guard<std::mutex> l(mu_);
                auto it = tunnels_.find(p->srcVtId);
                if (it != tunnels_.end()) {
                    Tunnel& t = it->second;
                    t.delivered[p->seqNum] = p->seqNum + static_cast<Ts2::PacketData*>(p.get())->dataSize;
                    // Follows the chain of handed-over segments. With the prefix at 1001 and 2001
                    // to 3001 already noted, noting 1001 to 2001 moves it to 3001.
                    for (auto d = t.delivered.find(t.deliveredPrefix); d != t.delivered.end();
                         d = t.delivered.find(t.deliveredPrefix)) {
                        t.deliveredPrefix = d->second;
                    }
                }
            }
            if (ep != nullptr) ep->Send(*p);
        }
        lock.lock();
    }
}

// The caller must hold mu_ and keep it while using the result. Null until the first SYN has been
// taken.
TunnelPeer::Tunnel* TunnelPeer::newest() {
    auto it = tunnels_.find(newestVt_);
    return it == tunnels_.end() ? nullptr : &it->second;
}

std::vector<TunnelPeer::Seen> TunnelPeer::Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

std::string TunnelPeer::ReceivedBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    Tunnel* t = newest();
    return t == nullptr ? std::string() : t->bytes;
}

uint64_t TunnelPeer::ReceivedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    Tunnel* t = newest();
    return t == nullptr ? 0 : t->count;
}

bool TunnelPeer::WaitReceived(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        // Looked up again at every wake, so a tunnel opened during the wait becomes the one that
        // is waited for. Segments stored out of order do not count yet.
        Tunnel* t = newest();
        return t != nullptr && t->count >= count;
    });
}

bool TunnelPeer::WaitFin(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        Tunnel* t = newest();
        return t != nullptr && t->finReceived;
    });
}

bool TunnelPeer::WaitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        Tunnel* t = newest();
        // Also true for a tunnel that has already finished.
        return t != nullptr && t->state >= 3;
    });
}

bool TunnelPeer::WaitEchoAcked(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        Tunnel* t = newest();
        // True at once when nothing was ever echoed, so wait for the data to arrive first.
        if (t != nullptr && t->pending.empty() && t->inflight.empty()) return true;
        if (Clock::now() > deadline) return false;
        // Polls, because the sender thread changes these queues without notifying cv_.
        cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

bool TunnelPeer::WaitEchoStalled(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        Tunnel* t = newest();
        // An empty queue counts as stalled too: either nothing is left to send or the window has
        // no room for another segment.
        if (t != nullptr && (t->pending.empty() || !echoWindowLeft(*t))) return true;
        if (Clock::now() > deadline) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

int TunnelPeer::EchoRetransmissions() {
    std::lock_guard<std::mutex> lock(mu_);
    return echoRetransmissions_;
}

int TunnelPeer::AckViolations() {
    std::lock_guard<std::mutex> lock(mu_);
    return ackViolations_;
}

void TunnelPeer::SendFin() {
    std::unique_ptr<Packet> fin;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Tunnel* t = newest();
        if (t == nullptr) return;
        t->finSent = true;
        // Takes the next unsent number without advancing it, so a second call repeats the same
        // FIN. Echo bytes still pending are not waited for.
        fin = control(*t, Ts2::TS_PKT_FIN, t->sendNext, t->recvNext, 0);
    }
    sendNow(std::move(fin));
}

void TunnelPeer::SendRaw(Packet* packet) {
    // Takes ownership, and the packet is freed even when there is no link to send it on. It goes
    // out exactly as given, outside the drop patterns and the in-flight record.
    std::unique_ptr<Packet> p(packet);
    sendNow(std::move(p));
}

uint32_t TunnelPeer::DaemonVt() {
    std::lock_guard<std::mutex> lock(mu_);
    Tunnel* t = newest();
    return t == nullptr ? 0 : t->theirVt;
}

uint32_t TunnelPeer::PeerVt() {
    std::lock_guard<std::mutex> lock(mu_);
    return newestVt_;
}

uint64_t TunnelPeer::NextSendSeq() {
    std::lock_guard<std::mutex> lock(mu_);
    Tunnel* t = newest();
    return t == nullptr ? 0 : t->sendNext;
}

uint64_t TunnelPeer::DaemonSeq() {
    std::lock_guard<std::mutex> lock(mu_);
    Tunnel* t = newest();
    // The next number expected from the daemon, which stands still while a gap is open even if
    // later segments are stored.
    return t == nullptr ? 0 : t->recvNext;
}

}  // namespace fake
