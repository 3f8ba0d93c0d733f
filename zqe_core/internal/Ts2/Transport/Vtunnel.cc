/*
 * Runs one end of a virtual tunnel: the opening handshake, the receiving side of the byte stream
 * and the closing handshake. Incoming packets enter through ReceivePacket, which checks state and
 * sender under the tunnel mutex, then feeds the send window, the receive window or a caller
 * waiting in Open or Close. Those callers wait on condition variables, so packets must be
 * delivered on another thread. Sequence numbers count bytes, and SYN, SYN-ACK and FIN each use up
 * one number as well, which explains the many "+ 1"s. A front end has to be set before Open, or
 * the SYN is dropped and Open runs into its timeout.
 */
#include "Vtunnel.h"

#include <cassert>
#include <chrono>
#include <cstring>

#include "log.h"
#include "ts2_error.h"
#include "ts2_link_helper.h"
#include "ts2_log_args.h"

namespace Ts2::Transport {

namespace {
// The largest distance between sequence numbers that Read accepts, 1073741824 bytes. A larger one
// means the receive counters no longer agree with each other, so Read fails instead of copying by
// them.
constexpr uint64_t kMaxGap = 1ull << 30;
}  // namespace

// Held segments count with their full size, out-of-order ones and partly read ones included, so
// reading half a segment frees nothing. With a maxWindow of 131072 and 100000 bytes held the
// result is 31072. The comparison comes first because the unsigned subtraction would wrap if more
// than maxWindow were held.
uint32_t RecvWindow::FreeWindow() const {
    return recvSegments_size >= maxWindow ? 0 : static_cast<uint32_t>(maxWindow - recvSegments_size);
}

// localInfo is dereferenced in the initializers, so it must not be null, and it is kept for the
// later timeout lookups, so it must outlive the tunnel. One window setting sizes both directions.
// A remote instance of 0 means "not known yet"; Open then learns the real one from the SYN-ACK.
Vtunnel::Vtunnel(const Address& local, const Address& remote, const std::string& serviceName, LocalInfo* localInfo)
    : sendWin(ClampSegmentSize(localInfo->GetTs2MaxSegmentSize()), ClampWindowSize(localInfo->GetTs2MaxWindowSize())),
      recvWin(ClampWindowSize(localInfo->GetTs2MaxWindowSize())),
      local(local),
      remote(remote),
      serviceName(serviceName),
      remoteInstance(remote.instanceId),
      localInfo(localInfo) {
    recvWin.announcedWindow = recvWin.FreeWindow();
}

Vtunnel::~Vtunnel() {
    {
        // The worker threads use this object and its windows, so they are stopped here, before the
        // members are destroyed.
        std::lock_guard<std::mutex> lock(mutex);
        stopWorkerThreads();
    }
    LOG_INFO("Vtunnel[%p]: Destroyed", P(this));
}

void Vtunnel::SetVtId(uint32_t id) { vtId = id; }
uint32_t Vtunnel::GetVtId() { return vtId; }
bool Vtunnel::MatchesDevice(uint64_t deviceId) const { return deviceId == local.deviceId || deviceId == remote.deviceId; }

// The front end can be set once only. A second call is refused, and so is a call after
// DetachFrontEnd, so a detached tunnel cannot start sending again.
void Vtunnel::SetFrontEnd(Network::PacketRouter* fe) {
    std::lock_guard<std::mutex> lock(frontEndMutex);
    if (frontEnd != nullptr || frontEndDetached) {
        LOG_ERROR("Vtunnel[%p]: Attempt to reset NFE function pointer: lcl vt %u", P(this), vtId.load());
        return;
    }
    frontEnd = fe;
}

// Takes a positive or negative delta and returns the count after the change. The count must not
// drop below zero; the assert checks this only in builds that keep asserts.
int Vtunnel::AddRefCount(int delta) {
    std::lock_guard<std::mutex> lock(mutex);
    activeClients += delta;
    assert(activeClients >= 0 && "activeClients >= 0");
    return activeClients;
}

int Vtunnel::GetRefCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return activeClients;
}

int Vtunnel::GetState() {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

// sendPacket holds frontEndMutex for the whole Enqueue call, so this waits for a send in progress.
// Once it returns, sendPacket no longer touches the old front end and drops what it is given.
void Vtunnel::DetachFrontEnd() {
    std::lock_guard<std::mutex> lock(frontEndMutex);
    frontEnd = nullptr;
    frontEndDetached = true;
}

void Vtunnel::cancelDataPackets() {
    std::lock_guard<std::mutex> lock(frontEndMutex);
    if (frontEnd != nullptr) frontEnd->CancelDataPackets(remote.deviceId, remoteInstance, vtId);
}

// Takes ownership of the packet in every case. Enqueue returning 0 means the front end has taken
// it over, so it is released from the unique_ptr; on any other result, or without a front end, it
// is freed here and the caller is not told. Callers may hold the tunnel mutex, so frontEndMutex
// comes after it in the lock order.
void Vtunnel::sendPacket(Packet* packet) {
    std::unique_ptr<Packet> owned(packet);
    std::lock_guard<std::mutex> lock(frontEndMutex);
    if (frontEnd == nullptr) {
        LOG_ERROR("Vtunnel[%p]: No enqueue function for vt %u", P(this), vtId.load());
        return;
    }
    if (frontEnd->Enqueue(owned.get(), localInfo->GetTs2PacketSendTimeout()) == 0) (void)owned.release();
}

// The peer's instance and tunnel id are read at the time of the call. Both may still change when
// the SYN-ACK arrives, so a packet addressed before that keeps the old values.
void Vtunnel::address(Packet& p) {
    p.srcDeviceId = local.deviceId;
    p.srcInstanceId = local.instanceId;
    p.srcVtId = vtId;
    p.dstDeviceId = remote.deviceId;
    p.dstInstanceId = remoteInstance;
    p.dstVtId = remoteVtId;
}

// Returns null for a type it does not build as well as when memory runs out, so callers have to
// check the result before sending.
std::unique_ptr<Packet> Vtunnel::makeControl(uint8_t type, uint64_t seq, uint64_t ack, uint32_t window) {
    std::unique_ptr<Packet> p;
    switch (type) {
    case TS_PKT_ACK: p.reset(new (std::nothrow) PacketAck()); break;
    case TS_PKT_FIN: p.reset(new (std::nothrow) PacketFin()); break;
    case TS_PKT_FIN_ACK: p.reset(new (std::nothrow) PacketFinAck()); break;
    default: return nullptr;
    }
    if (!p) return nullptr;
    address(*p);
    p->seqNum = seq;
    p->ackNum = ack;
    p->window = window;
    return p;
}

// Sends the SYN, then waits with the tunnel mutex released until ReceivePacket queues a SYN-ACK,
// ForceClose aborts or the deadline passes. Only a tunnel in VT_NEW can be opened. One that
// ForceClose closed before it was ever opened reports TS_ERR_NOT_AUTHORIZED.
int Vtunnel::Open(std::string& errorMsg) {
    errorMsg.clear();
    std::unique_lock<std::mutex> lock(mutex);
    if (state != VT_NEW) {
        if (state == VT_CLOSED) {
            LOG_ERROR("Vtunnel[%p]: Tunnel has been forced closed due to unauthorized device", P(this));
            return TS_ERR_NOT_AUTHORIZED;
        }
        LOG_ERROR("Vtunnel[%p]: Wrong tunnel state %d", P(this), state);
        return TS_ERR_WRONG_STATE;
    }
    state = VT_SYN_SENT;
    {
        auto* syn = new (std::nothrow) PacketSyn();
        if (syn == nullptr) {
            errorMsg = "Memory allocation failed";
            return TS_ERR_NO_MEM;
        }
        address(*syn);
        syn->dstVtId = 0;
        syn->seqNum = sendWin.cur_seq;
        syn->ackNum = recvWin.cur_ack;
        syn->window = 0;
        syn->serviceName = serviceName;
        LOG_INFO("Sending SYN packet %p", P(syn));
        sendPacket(syn);
    }
    LOG_INFO("Vtunnel[%p]: wait for Open to complete for vt %u", P(this), vtId.load());
    const VPLTime_t timeout = localInfo->GetTs2TsOpenTimeout();
    // A fixed end time rather than a fresh timeout per wait: SYN-ACKs that are dropped below send
    // the loop round again but do not lengthen the open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
    while (state == VT_SYN_SENT) {
        if (synAckQueue.empty()) {
            // A timeout counts only if nothing else happened meanwhile. A SYN-ACK queued just as
            // the wait expired is still examined.
            if (openCond.wait_until(lock, deadline) == std::cv_status::timeout && synAckQueue.empty() &&
                state == VT_SYN_SENT) {
                LOG_ERROR("Waited %d ms for SYN_ACK, open fails for vt %u", static_cast<int>(timeout / 1000),
                          vtId.load());
                return TS_ERR_TIMEOUT;
            }
        }
        // Checked before the queue, so an abort wins over a SYN-ACK that is already waiting there.
        if (state == VT_CLOSED) {
            LOG_ERROR("Vtunnel[%p]: Open aborted for vt %u", P(this), vtId.load());
            return TS_ERR_CLOSED;
        }
        if (synAckQueue.empty()) continue;
        std::unique_ptr<Packet> p = std::move(synAckQueue.front());
        synAckQueue.pop_front();
        if (p->GetPktType() != TS_PKT_SYN_ACK) {
            LOG_ERROR("Drop Packet %p: not a SYN_ACK (type %u)", P(p.get()), p->GetPktType());
            continue;
        }
        // The SYN used up one number. With cur_seq at 100 the SYN carries 100 and the only valid
        // answer acknowledges 101, which then becomes the number of the first data byte.
        if (p->ackNum != sendWin.cur_seq + 1) {
            LOG_ERROR("Drop Packet %p: not a valid ack number (type %llu, %llu)", P(p.get()), U(p->ackNum),
                      U(sendWin.cur_seq + 1));
            continue;
        }
        if (p->srcVtId == 0) {
            LOG_ERROR("Drop Packet %p: SYN_ACK with 0 vtid", P(p.get()));
            continue;
        }
        LOG_INFO("Received syn ack!");
        {
            // The tunnel mutex is already held, so this keeps the order tunnel mutex,
            // buffers_mutex, segs_mutex. Buffer indexes are sequence numbers, so cur_seq and both
            // indexes have to start from the same value.
            std::lock_guard<std::mutex> b(sendWin.buffers_mutex);
            std::lock_guard<std::mutex> s(sendWin.segs_mutex);
            sendWin.windowCapacity = p->window;
            sendWin.cur_seq = p->ackNum;
            sendWin.currBufferIndex = p->ackNum;
            sendWin.nextBufferIndex = p->ackNum;
            sendWin.SetPeerWindow(p->ackNum, p->window);
        }
        // Opened to instance 0 (not knowing the device's instance): the device answered
        // from its own, which is addressed from now on.
        if (remote.instanceId == 0) remoteInstance = p->srcInstanceId;
        {
            // The peer's SYN-ACK used up a number too, so its first data byte is seqNum + 1. With
            // cur_ack and head_seq equal, nothing is pending for Read.
            std::lock_guard<std::mutex> r(recvWin.segs_mutex);
            recvWin.cur_ack = p->seqNum + 1;
            recvWin.head_seq = p->seqNum + 1;
            recvWin.acked = p->seqNum + 1;
            LOG_INFO("recvWin->cur_ack: %llu", U(recvWin.cur_ack.load()));
        }
        remoteVtId = p->srcVtId;
        // The state turns to VT_OPEN only after the retry thread has started, so an open tunnel
        // always has one to resend its segments. The flag keeps a second thread from being
        // spawned.
        if (!retryRunning) {
            LOG_INFO("Spawn retry thread for reliable transmission...");
            const int rc = Link::SpawnLinkThread(retryThreadStatic, this, &retryHandle);
            if (rc != 0) {
                LOG_ERROR("Spawn retry thread fails: %d", rc);
                return TS_ERR_FAILED;
            }
            retryRunning = true;
        }
        state = VT_OPEN;
        LOG_INFO("Got SYN_ACK Packet %p: go to OPEN state", P(p.get()));
        uint32_t window;
        uint64_t told;
        {
            // Window and acknowledgement are taken under one lock, so the pair sent to the peer
            // describes a single moment. The lock is gone again before the packet is sent.
            std::lock_guard<std::mutex> r(recvWin.segs_mutex);
            window = recvWin.AnnounceWindow();
            told = recvWin.AckToTell();
        }
        std::unique_ptr<Packet> ack = makeControl(TS_PKT_ACK, sendWin.cur_seq, told, window);
        if (!ack) {
            errorMsg = "Memory allocation failed";
            return TS_ERR_NO_MEM;
        }
        LOG_INFO("Sending ACK packet %p", P(ack.get()));
        sendPacket(ack.release());
    }
    return state == VT_OPEN ? 0 : TS_ERR_BAD_STATE_END;
}

// Reads the state, so the tunnel mutex must be held. While remoteVtId is still 0 the peer's tunnel
// id is unknown and is not compared; after that a packet must match in device, instance and tunnel
// id.
bool Vtunnel::fromRemote(const Packet& p) {
    // Before the SYN-ACK of a tunnel opened to instance 0, any instance of the device may
    // answer; from then on only the one that did.
    const bool anyInstance = remote.instanceId == 0 && state == VT_SYN_SENT;
    if (p.srcDeviceId != remote.deviceId || (!anyInstance && p.srcInstanceId != remoteInstance)) {
        LOG_ERROR("VT[%u]: drop packet %p type %u from UDI<%llu,%u>, not the tunnel's peer", vtId.load(), P(&p),
                  p.GetPktType(), U(p.srcDeviceId), p.srcInstanceId);
        return false;
    }
    const uint32_t rvt = remoteVtId;
    if (rvt != 0 && p.srcVtId != rvt) {
        LOG_ERROR("VT[%u]: drop packet %p type %u from vt %u, not the tunnel's peer vt %u", vtId.load(), P(&p),
                  p.GetPktType(), p.srcVtId, rvt);
        return false;
    }
    return true;
}

// Takes ownership of the packet; whatever is not moved on to a handler is freed on return. The
// handlers for FIN, FIN_ACK and the opening ACK change the state and run with the tunnel mutex
// held, while ACK and DATA on an established tunnel are handled after it is released.
void Vtunnel::ReceivePacket(Packet* raw) {
    std::unique_ptr<Packet> p(raw);
    std::unique_lock<std::mutex> lock(mutex);
    LOG_DEBUG("VT[%u] packet[%p]: type %hhu", vtId.load(), P(raw), p->GetPktType());
    if (state == VT_NEW || state == VT_CLOSED) {
        LOG_ERROR("VT[%u]: Wrong tunnel state %d, drop packet %p type %hhu", vtId.load(), state, P(raw),
                  p->GetPktType());
        return;
    }
    if (!fromRemote(*p)) return;
    switch (p->GetPktType()) {
    case TS_PKT_SYN:
        LOG_ERROR("drop SYN packet[%p] to open connection, connection is already setup", P(raw));
        return;
    case TS_PKT_SYN_ACK:
        // Only an open in progress looks at SYN-ACKs; later ones (repeats, or a peer
        // that sends them on and on) would be held until the tunnel goes.
        if (state != VT_SYN_SENT) {
            LOG_WARN("VT[%u]: drop SYN_ACK packet %p, tunnel state %d", vtId.load(), P(raw), state);
            return;
        }
        synAckQueue.push_back(std::move(p));
        openCond.notify_one();
        return;
    case TS_PKT_ACK:
        // A range test on the enum: it relies on the states from VT_OPEN to VT_CLOSING_5 staying
        // next to each other in that order.
        if (state >= VT_OPEN && state <= VT_CLOSING_5) {
            lock.unlock();
            sendWin.HandleAck(*p, vtId);
        } else if (state == VT_SYN_RCVD) {
            handleOpenAck(std::move(p));
        } else {
            LOG_ERROR("VT[%u]: drop ACK, bad tunnel state %u", vtId.load(), state);
        }
        return;
    case TS_PKT_DATA:
        if (state == VT_SYN_RCVD || state == VT_CLOSING) {
            LOG_ERROR("VT[%u]: drop DATA packet %p, bad tunnel state %u", vtId.load(), P(raw), state);
            return;
        }
        // From here the receive window's own mutex is enough. Keeping the tunnel mutex would make
        // Open, Close and the state queries wait while the acknowledgement is handed to the front
        // end.
        lock.unlock();
        handleData(std::unique_ptr<PacketData>(static_cast<PacketData*>(p.release())));
        return;
    case TS_PKT_FIN: handleFin(std::move(p)); return;
    case TS_PKT_FIN_ACK: handleFinAck(std::move(p)); return;
    default: return;
    }
}

// Completes an open on the accepting side; the tunnel mutex is held. Both numbers must match
// exactly: the ACK covers the one number our side used in the handshake, and its own number is the
// next one expected from the peer. A packet that fails either check changes nothing, so a later
// correct ACK can still finish the open.
void Vtunnel::handleOpenAck(std::unique_ptr<Packet> p) {
    LOG_INFO("Vtunnel[%p]: ACK packet %p to complete Open", P(this), P(p.get()));
    if (p->ackNum != sendWin.cur_seq + 1) {
        LOG_ERROR("Drop Packet %p: not a valid ack number (pkt ack %llu, cur_seq %llu)", P(p.get()), U(p->ackNum),
                  U(sendWin.cur_seq.load()));
        return;
    }
    if (p->seqNum != recvWin.cur_ack) {
        LOG_ERROR("Drop Packet %p: not a valid sequence number (pkt seq %llu, cur_ack %llu)", P(p.get()),
                  U(p->seqNum), U(recvWin.cur_ack.load()));
        return;
    }
    {
        std::lock_guard<std::mutex> b(sendWin.buffers_mutex);
        std::lock_guard<std::mutex> s(sendWin.segs_mutex);
        sendWin.windowCapacity = p->window;
        sendWin.cur_seq = p->ackNum;
        sendWin.currBufferIndex = p->ackNum;
        sendWin.nextBufferIndex = p->ackNum;
        sendWin.SetPeerWindow(p->ackNum, p->window);
    }
    state = VT_OPEN;
    LOG_INFO("Got ACK Packet %p: three-way handshake complete", P(p.get()));
    openCond.notify_all();
}

// Locks recvWin.segs_mutex itself, so a caller must have released it or it would deadlock. The
// acknowledgement told may lag behind cur_ack, because it can be held back while the application
// does not read. If memory runs out the packet is skipped; acknowledgements are cumulative, so the
// next one covers it.
void Vtunnel::sendAck(const char* what) {
    uint32_t window;
    uint64_t ack;
    {
        std::lock_guard<std::mutex> r(recvWin.segs_mutex);
        window = recvWin.AnnounceWindow();
        ack = recvWin.AckToTell();
    }
    std::unique_ptr<Packet> p = makeControl(TS_PKT_ACK, sendWin.cur_seq, ack, window);
    if (!p) return;
    LOG_DEBUG("Vtunnel[%u]: %s ACK packet %p with seq: %llu, ack: %llu", vtId.load(), what, P(p.get()),
              U(p->seqNum), U(ack));
    sendPacket(p.release());
}

// Files a segment by its sequence number and moves cur_ack over everything that is now contiguous.
// The map keeps one rule: no held segment lies inside another, so a later start also means a later
// end. The searches below depend on it.
void Vtunnel::handleData(std::unique_ptr<PacketData> p) {
    if (p->dataSize == 0) return;
    const char* what = "rexmit";
    {
        std::lock_guard<std::mutex> r(recvWin.segs_mutex);
        auto& segs = recvWin.segments;
        const uint64_t seq = p->seqNum;
        const uint64_t end = seq + p->dataSize;
        const uint64_t cum = recvWin.cur_ack;
        // The held segment that starts last at or before this one.
        auto before = segs.upper_bound(seq);
        // Because of that rule, looking at one neighbour is enough. If 1000 to 2000 is held and
        // 1200 to 1500 arrives, the neighbour's end of 2000 is past 1500, so nothing new came.
        const bool inHeld = before != segs.begin() && std::prev(before)->first + std::prev(before)->second->dataSize >= end;
        if (end <= cum || segs.count(seq) != 0 || inHeld) {
            // Everything it carries has arrived already (a retransmission, perhaps of bytes
            // read long ago, or a smaller segment inside a held one): only the cumulative
            // count is repeated to the peer.
            LOG_DEBUG("Vtunnel[%u]: pkt seq %llu already in recvSegs", vtId.load(), U(seq));
        } else if (seq < cum) {
            // Old and new bytes mixed, for example 900 to 1100 with the count at 1000. The segment
            // is not trimmed but dropped whole, and the acknowledgement sent below tells the peer
            // where the count stands.
            LOG_WARN("Vtunnel[%u]: pkt seq %llu len %u overlaps received bytes up to %llu, dropped", vtId.load(),
                     U(seq), p->dataSize, U(cum));
        } else if (!recvWin.MayHold(end, p->dataSize)) {
            // Beyond what a sender keeping to its window may have in flight: holding it
            // would let a peer that ignores the window fill memory while the application
            // does not read.
            LOG_WARN("Vtunnel[%u]: pkt seq %llu len %u beyond the window (ack told %llu, held %llu), dropped",
                     vtId.load(), U(seq), p->dataSize, U(recvWin.acked.load()), U(recvWin.recvSegments_size));
        } else {
            // Held segments lying wholly inside this one carry nothing of their own.
            for (auto it = segs.lower_bound(seq); it != segs.end() && it->first < end;) {
                // Ends rise with starts, so the first segment reaching past this one ends the
                // search. If 1000 to 1500 is held and 800 to 1600 arrives, the held one goes and
                // the size changes by -500 and then +800.
                if (it->first + it->second->dataSize > end) break;
                recvWin.recvSegments_size -= it->second->dataSize;
                it = segs.erase(it);
            }
            recvWin.recvSegments_size += p->dataSize;
            LOG_DEBUG("Vtunnel[%u]: recvWin->cur_ack: %llu, pkt seq: %llu, recvSegments_size %llu", vtId.load(),
                      U(cum), U(seq), U(recvWin.recvSegments_size));
            segs[seq] = std::move(p);
            if (seq != cum) {
                LOG_WARN("Vtunnel[%u]: out of order packet seq %llu, len %llu", vtId.load(), U(seq), U(end - seq));
            } else {
                // No held segment lies inside another, so the one that starts last at or
                // before the count reaches furthest.
                uint64_t next = end;
                // Each turn must raise next, so the loop ends. Say 1500 to 2000 and 1900 to 2400
                // are held and 1000 to 1500 arrives at count 1000: next goes from 1500 to 2000,
                // then to 2400, where no held segment reaches further.
                for (;;) {
                    auto it = segs.upper_bound(next);
                    if (it == segs.begin()) break;
                    --it;
                    const uint64_t segEnd = it->first + it->second->dataSize;
                    if (segEnd <= next) break;
                    next = segEnd;
                }
                recvWin.cur_ack = next;
                LOG_DEBUG("recvWin[%p] head_seq: %llu, cur_ack: %llu", P(&recvWin), U(recvWin.head_seq), U(next));
                what = "sending";
            }
            recvWin.dataCond.notify_all();
        }
    }
    // Sent for dropped and repeated segments too. The peer may be resending because an earlier
    // acknowledgement was lost, and silence would keep it resending.
    sendAck(what);
}

// Waits until at least one byte is readable, then copies what is there, up to *length, without
// waiting for the rest. A successful call can therefore return fewer bytes than asked for. After
// the peer's FIN the remaining bytes can still be read while the state is VT_CLOSING.
int Vtunnel::Read(uint8_t* buffer, size_t* length, std::string& errorMsg) {
    errorMsg.clear();
    {
        // The tunnel mutex is held only for this check. Waiting for data with it held would lock
        // out ReceivePacket, which has to deliver that data. A close that comes after the check is
        // noticed through recvWin.aborted.
        std::lock_guard<std::mutex> lock(mutex);
        if (state != VT_OPEN && state != VT_CLOSING) {
            LOG_ERROR("Vtunnel[%p]: Wrong tunnel state %d", P(this), state);
            errorMsg = "Invalid tunnel state";
            *length = 0;
            return TS_ERR_WRONG_STATE;
        }
        if (state == VT_CLOSING) {
            std::lock_guard<std::mutex> r(recvWin.segs_mutex);
            // handleFin counts the FIN's own number into cur_ack. With head_seq at 5000 and a FIN
            // numbered 5000, pending is 1 although no byte is left; with 200 unread bytes it would
            // be 201.
            const uint64_t pending = recvWin.cur_ack - recvWin.head_seq;
            if (recvWin.segments.empty() || pending <= 1) {
                LOG_INFO("Vtunnel[%p]: CLOSING state with empty recvWin", P(this));
                errorMsg = "Tunnel is already closed";
                *length = 0;
                return TS_ERR_CLOSED;
            }
        }
    }
    std::unique_lock<std::mutex> r(recvWin.segs_mutex);
    const VPLTime_t timeout = localInfo->GetTs2TsReadTimeout();
    for (;;) {
        const uint64_t pending = recvWin.cur_ack - recvWin.head_seq;
        // Once aborted is set this loop does not wait again: it either goes on to the bytes still
        // held or reports the close.
        if (recvWin.aborted) {
            if (pending > 1 && !recvWin.segments.empty()) break;
            LOG_INFO("Tunnel closed by another thread (no pending input)");
            errorMsg = "Read aborted by close";
            return TS_ERR_CLOSED;
        }
        if (pending != 0) break;
        ++recvWin.waitingReaders;
        const bool timedOut =
            recvWin.dataCond.wait_for(r, std::chrono::microseconds(timeout)) == std::cv_status::timeout;
        --recvWin.waitingReaders;
        if (timedOut && recvWin.cur_ack == recvWin.head_seq && !recvWin.aborted) {
            LOG_ERROR("Cannot read anything after %d ms", static_cast<int>(timeout / 1000));
            errorMsg = "Read timed out";
            return TS_ERR_TIMEOUT;
        }
    }
    const uint64_t available = recvWin.cur_ack - recvWin.head_seq;
    if (available > kMaxGap) {
        LOG_ERROR("Vtunnel[%p]: too big a gap in seq numbers %llu", P(this), U(available));
        errorMsg = "Invalid internal packet sequence numbers";
        return TS_ERR_FAILED;
    }
    // After a FIN this can be one more than the bytes held, for example 201 for 200. The copy loop
    // then stops when the segments run out, and *length gets 200.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(*length, available));
    size_t copied = 0;
    bool freed = false;
    while (copied < want && !recvWin.segments.empty()) {
        auto it = recvWin.segments.begin();
        PacketData& seg = *it->second;
        if (it->first > recvWin.head_seq) break;  // not arrived yet (only the FIN's number is ahead)
        // Cannot wrap, because the check above ensures that the segment starts at or before
        // head_seq. It is above zero when an earlier Read took part of the segment or the previous
        // segment overlapped it.
        const uint64_t offset = recvWin.head_seq - it->first;
        if (offset >= seg.dataSize) {
            // Its bytes were all read from the segment before it, which overlapped it.
            recvWin.recvSegments_size -= seg.dataSize;
            recvWin.segments.erase(it);
            freed = true;
            continue;
        }
        if (offset > kMaxGap) {
            LOG_ERROR("Vtunnel[%p]: too big a gap in seq numbers %llu", P(this), U(offset));
            errorMsg = "Invalid internal packet sequence numbers";
            return TS_ERR_FAILED;
        }
        if (offset != 0) LOG_DEBUG("Vtunnel[%p]: first %lu bytes of packet already consumed", P(this),
                                   static_cast<unsigned long>(offset));
        // For a 1000 byte segment with 300 consumed and 500 still wanted, n is 500. The read then
        // ends at 800, so the segment stays filed, and counted in full, until the last 200 bytes
        // are read.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(seg.dataSize - offset, want - copied));
        std::memcpy(buffer + copied, seg.data + offset, n);
        copied += n;
        recvWin.head_seq += n;
        if (offset + n == seg.dataSize) {
            LOG_DEBUG("Vtunnel[%p]: remove fully consumed segment", P(this));
            recvWin.recvSegments_size -= seg.dataSize;
            recvWin.segments.erase(it);
            freed = true;
        } else {
            break;
        }
    }
    *length = copied;
    LOG_DEBUG("Vtunnel[%p]: bytesRead %lu", P(this), static_cast<unsigned long>(copied));
    // A peer that keeps within the window stops when it closes; once reading has opened
    // at least half of it again the peer is told, or it would wait for a probe. A peer
    // whose acknowledgement was held back waits for it: reading that brings the unread
    // bytes within the window tells it.
    const bool reopened = freed && !recvWin.aborted && recvWin.announcedWindow < recvWin.maxWindow / 2 &&
                          recvWin.FreeWindow() >= recvWin.maxWindow / 2;
    const bool released = !recvWin.aborted && recvWin.cur_ack - recvWin.head_seq <= recvWin.maxWindow &&
                          recvWin.cur_ack > recvWin.acked;
    // sendAck takes this same mutex, so it has to be released first.
    r.unlock();
    if (reopened || released) sendAck("window update");
    return 0;
}

// The common teardown for Close and ForceClose, called with the tunnel mutex held. It leaves the
// state alone; setting it and waking the waiters on closeCond is up to the caller.
void Vtunnel::closeTunnel(bool sendFin) {
    LOG_INFO("Vtunnel[%p]: close tunnel lcl %u, rmt %u", P(this), vtId.load(), remoteVtId.load());
    if (state != VT_OPEN && state != VT_CLOSING) {
        LOG_ERROR("Vtunnel[%p]: Wrong tunnel state %d", P(this), state);
        return;
    }
    // The workers are stopped before Clear drops the segments and buffers they work on. Clear also
    // marks the filed buffers aborted, which lets blocked writers return.
    stopWorkerThreads();
    sendWin.Clear();
    {
        std::lock_guard<std::mutex> r(recvWin.segs_mutex);
        if (recvWin.waitingReaders > 0) {
            LOG_INFO("Aborting %d pending readers", recvWin.waitingReaders);
        }
        // Set always: a reader that comes after the close must not wait for data either.
        recvWin.aborted = true;
        recvWin.dataCond.notify_all();
    }
    if (sendFin) {
        // The FIN carries cur_seq, and the peer is expected to answer with that number plus one,
        // which is what handleFinAck checks. The window is 0 because no more data is wanted.
        std::unique_ptr<Packet> fin = makeControl(TS_PKT_FIN, sendWin.cur_seq, recvWin.acked, 0);
        if (!fin) {
            LOG_ERROR("Unable to allocate FIN packet vt %u", vtId.load());
            return;
        }
        LOG_INFO("Sending FIN packet %p vt %u, rmt vt %u", P(fin.get()), vtId.load(), remoteVtId.load());
        sendPacket(fin.release());
    }
}

// Closing an open tunnel sends a FIN and waits for the peer. Closing one that is already closing
// finishes at once, and closing a closed one does nothing and returns 0.
int Vtunnel::Close(std::string& errorMsg) {
    errorMsg.clear();
    std::unique_lock<std::mutex> lock(mutex);
    switch (state) {
    case VT_OPEN: {
        state = VT_CLOSING;
        closeTunnel(true);
        LOG_INFO("Vtunnel[%p]: wait for Close to complete for vt %u, rmt vt %u", P(this), vtId.load(),
                 remoteVtId.load());
        const VPLTime_t timeout = localInfo->GetTs2TsCloseTimeout();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
        while (state == VT_CLOSING) {
            // The wait releases the tunnel mutex so that ReceivePacket can take in the answer. A
            // FIN_ACK, a FIN from the peer that crossed ours, or a ForceClose ends it. On a
            // timeout the tunnel still becomes VT_CLOSED, so a repeated Close returns 0.
            if (closeCond.wait_until(lock, deadline) == std::cv_status::timeout && state == VT_CLOSING) {
                LOG_ERROR("Waited %d ms for FIN-ACK, force close vt %u, rmt vt %u", static_cast<int>(timeout / 1000),
                          vtId.load(), remoteVtId.load());
                state = VT_CLOSED;
                return TS_ERR_TIMEOUT;
            }
        }
        return state == VT_CLOSED ? 0 : TS_ERR_BAD_STATE_END;
    }
    case VT_CLOSING:
    case VT_CLOSING_5:
        closeTunnel(false);
        state = VT_CLOSED;
        // Another thread may be inside Close waiting for the FIN_ACK; it now sees VT_CLOSED and
        // returns 0.
        closeCond.notify_all();
        return 0;
    case VT_CLOSED:
        LOG_INFO("Vtunnel[%p]: vt %u already closed", P(this), vtId.load());
        return 0;
    default:
        LOG_ERROR("Vtunnel[%p]: vt %u wrong tunnel state %d", P(this), vtId.load(), state);
        return TS_ERR_WRONG_STATE;
    }
}

// Runs with the tunnel mutex held. It wakes readers, who may still drain what arrived, aborts
// writers, whose data the peer no longer takes, and answers with a FIN_ACK.
void Vtunnel::handleFin(std::unique_ptr<Packet> p) {
    LOG_INFO("Got FIN %p for lcl %u rmt %u", P(p.get()), vtId.load(), remoteVtId.load());
    {
        std::lock_guard<std::mutex> r(recvWin.segs_mutex);
        if (recvWin.waitingReaders > 0) LOG_INFO("Waking %d pending reader(s)", recvWin.waitingReaders);
        recvWin.aborted = true;
        recvWin.dataCond.notify_all();
        recvWin.cur_ack = p->seqNum + 1;
    }
    sendWin.Clear();
    uint32_t window;
    {
        std::lock_guard<std::mutex> r(recvWin.segs_mutex);
        window = recvWin.AnnounceWindow();
    }
    std::unique_ptr<Packet> finAck = makeControl(TS_PKT_FIN_ACK, sendWin.cur_seq, p->seqNum + 1, window);
    if (!finAck) {
        LOG_ERROR("Allocation failure!");
        return;
    }
    LOG_INFO("Send FIN_ACK %p for lcl %u rmt %u", P(finAck.get()), vtId.load(), remoteVtId.load());
    sendPacket(finAck.release());
    // The first FIN on an open tunnel leaves it in VT_CLOSING, so that Read can empty the window
    // until this side calls Close. If this side was closing already, both ends are done and the
    // waiting Close is released.
    if (state == VT_OPEN) {
        state = VT_CLOSING;
    } else if (state == VT_CLOSING || state == VT_CLOSING_5) {
        state = VT_CLOSED;
        closeCond.notify_all();
    }
}

// Ends the wait in Close; the tunnel mutex is held. A FIN sent with number 5000 must be answered
// with 5001, and an answer that fails a check is dropped, leaving Close to wait on until its
// deadline.
void Vtunnel::handleFinAck(std::unique_ptr<Packet> p) {
    LOG_INFO("Got FIN_ACK %p for lcl %u rmt %u", P(p.get()), vtId.load(), remoteVtId.load());
    if (p->ackNum != sendWin.cur_seq + 1) {
        LOG_ERROR("Drop Packet %p: ack num invalid (%llu)", P(p.get()), U(p->ackNum));
        return;
    }
    if (p->srcVtId != remoteVtId) {
        LOG_ERROR("Drop Packet %p: src vtunnel id invalid (%u != rmt %u", P(p.get()), p->srcVtId, remoteVtId.load());
        return;
    }
    if (state != VT_CLOSING && state != VT_CLOSING_5) {
        LOG_ERROR("Drop Packet %p: bad vtunnel state %u for vt %u", P(p.get()), state, vtId.load());
        return;
    }
    LOG_INFO("Vtunnel[%p]: Got FIN_ACK Packet %p: close complete for vt %u", P(this), P(p.get()), vtId.load());
    state = VT_CLOSED;
    closeCond.notify_all();
}

// Closes from any known state without waiting for the peer: a FIN may be sent, but its answer is
// not awaited. Afterwards ReceivePacket drops whatever still arrives for this tunnel.
int Vtunnel::ForceClose() {
    std::lock_guard<std::mutex> lock(mutex);
    int err = 0;
    switch (state) {
    case VT_NEW:
        LOG_INFO("Vtunnel[%p]: abort even before open for vt %u", P(this), vtId.load());
        state = VT_CLOSED;
        break;
    case VT_SYN_SENT:
    case VT_SYN_RCVD:
        LOG_INFO("Vtunnel[%p]: abort open in progress for vt %u", P(this), vtId.load());
        state = VT_CLOSED;
        // Open is woken, finds VT_CLOSED and returns TS_ERR_CLOSED.
        openCond.notify_all();
        break;
    case VT_CLOSED: LOG_INFO("Vtunnel[%p]: vt %u already closed", P(this), vtId.load()); break;
    case VT_OPEN:
    case VT_CLOSING:
    case VT_CLOSING_5:
        LOG_INFO("Vtunnel[%p]: force close vt %u, state %u", P(this), vtId.load(), state);
        if (state == VT_CLOSING) {
            LOG_INFO("Vtunnel[%p]: FIN already received for vt %u", P(this), vtId.load());
            closeTunnel(false);
        } else {
            closeTunnel(true);
        }
        // Set only after closeTunnel, which refuses to work on a tunnel that is already VT_CLOSED.
        state = VT_CLOSED;
        closeCond.notify_all();
        break;
    default:
        LOG_ERROR("Vtunnel[%p]: Wrong tunnel state %d for vt %u", P(this), state, vtId.load());
        err = TS_ERR_WRONG_STATE;
        break;
    }
    LOG_INFO("Vtunnel[%p]: after force close vt %u err %d clients %d", P(this), vtId.load(), err, activeClients);
    return err;
}

}  // namespace Ts2::Transport
