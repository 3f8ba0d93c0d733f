// The send side: the window's bookkeeping, and the tunnel's Write, writer thread, retry
// thread and their stop, which work on it.
#include "SendWindow.h"

#include <chrono>

#include "Vtunnel.h"
#include "log.h"
#include "ts2_error.h"
#include "ts2_link_helper.h"
#include "ts2_log_args.h"

namespace Ts2::Transport {

namespace {
// VPLTime_t values here count microseconds, as the std::chrono::microseconds conversions below
// show, so this is one second.
constexpr VPLTime_t kSecond = 1000000;
}  // namespace

// Brings a configured size into the range 1 to kMaxDataBodySize. Zero must not get through: the
// writer takes the smaller of the bytes left and this size as its wanted length, and would cut
// empty segments. The sign is tested first, so the cast below cannot turn a negative setting into
// a huge one.
uint32_t ClampSegmentSize(int32_t setting) {
    if (setting <= 0) {
        LOG_WARN("Segment size %d refused, using %d", setting, kDefaultMaxSegmentSize);
        return kDefaultMaxSegmentSize;
    }
    if (static_cast<uint32_t>(setting) > kMaxDataBodySize) {
        LOG_WARN("Segment size %d cut to %u", setting, kMaxDataBodySize);
        return kMaxDataBodySize;
    }
    return static_cast<uint32_t>(setting);
}

// Zero and negative settings become the default; a positive one is taken as it is, with no upper
// limit. The 64-bit result lets the window sums be formed without overflow.
uint64_t ClampWindowSize(int32_t setting) {
    if (setting <= 0) {
        LOG_WARN("Window size %d refused, using %d", setting, kDefaultMaxWindowSize);
        return kDefaultMaxWindowSize;
    }
    return static_cast<uint64_t>(setting);
}

SendWindow::SendWindow(uint32_t maxSegmentSize, uint64_t maxWindow)
    : windowCapacity(maxWindow), maxSegmentSize(maxSegmentSize) {}

// Only reports leftovers. By now acknowledgements, cancels or Clear should have emptied both maps;
// segments still here are freed with sendSegments, which owns them, while retrySegments holds
// plain pointers to the same objects.
SendWindow::~SendWindow() {
    if (!sendSegments.empty())
        LOG_WARN("~sendWindow: sendSegments map not empty: %lu entries", static_cast<unsigned long>(sendSegments.size()));
    if (!retrySegments.empty())
        LOG_WARN("~sendWindow: retrySegments map not empty: %lu entries",
                 static_cast<unsigned long>(retrySegments.size()));
}

// Files the caller's buffer under its position in the byte stream, so an index is also the
// sequence number of the buffer's first byte. With nextBufferIndex at 1000, a 300-byte buffer gets
// index 1000 and the next one 1300. The data is not copied, and cond is kept by address: both must
// stay valid until the entry is gone. A length of 0 would leave the next index unchanged and make
// the following call fail as a duplicate, which is why Write returns early for it.
int SendWindow::AppendToBuffers(const uint8_t* data, uint32_t length, std::condition_variable* cond,
                                uint64_t* index) {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    if (sendBuffers.count(nextBufferIndex) != 0) {
        LOG_ERROR("buffers[%llu] already exists, shouldn't happen", U(nextBufferIndex));
        return TS_ERR_FAILED;
    }
    send_buffer b;
    b.data = data;
    b.length = length;
    b.index = nextBufferIndex;
    b.cond = cond;
    sendBuffers[nextBufferIndex] = b;
    *index = nextBufferIndex;
    // Everything filed so far has been cut: the writer goes on with the new buffer.
    if (currBufferIndex + currBufferOffset >= nextBufferIndex) {
        currBufferIndex = nextBufferIndex;
        currBufferOffset = 0;
    }
    bufferSize += length;
    nextBufferIndex += length;
    dataCond.notify_one();
    return 0;
}

// Takes a segment out of both maps and out of the count of bytes in flight; segs_mutex must be
// held. The retry entry is found by recomputing its key from the segment, so sendTime must not
// have changed since it was filed. The map entry goes last because erasing it frees the segment
// that the earlier lines read.
void SendWindow::eraseSegment(std::map<uint64_t, std::unique_ptr<send_segment>>::iterator it, bool wakeRetry) {
    send_segment* seg = it->second.get();
    const VPLTime_t rt = seg->RetryTime();
    retrySegments.erase({rt, it->first});
    if (wakeRetry && rt <= retryTime) retryCond.notify_all();
    segmentSize -= seg->packet->dataSize;
    sendSegments.erase(it);
}

// The caller must hold buffers_mutex; segs_mutex is taken here. That is the nesting order wherever
// both are held, and reversing it could deadlock against the writer. Segments of the index are
// dropped even when the buffer itself is no longer filed, in which case the result is
// TS_ERR_INVALID.
int SendWindow::CancelFromBuffers(uint64_t index) {
    LOG_INFO("Cancel sending buffer[%llu]", U(index));
    {
        std::lock_guard<std::mutex> lock(segs_mutex);
        for (auto it = sendSegments.begin(); it != sendSegments.end();) {
            auto next = std::next(it);
            // Segments are keyed by their own sequence number, so the whole window is scanned for
            // the owner. A 300-byte buffer at 1000, cut by hundreds, has segments 1000, 1100 and
            // 1200, all with bufferIndex 1000.
            if (it->second->bufferIndex == index) {
                LOG_INFO("erase segment[%llu] of seg: %llu from retrySegments", U(it->second->RetryTime()),
                         U(it->first));
                eraseSegment(it, true);
            }
            it = next;
        }
        // Fewer bytes in flight may give the writer the room it is waiting for.
        windowCond.notify_all();
    }
    auto it = sendBuffers.find(index);
    int rc = TS_ERR_INVALID;
    if (it != sendBuffers.end()) {
        // What was filed but not yet cut leaves the count of filed bytes too, so the
        // writer's "all cut" test stays true for the buffers that follow.
        bufferSize -= it->second.length;
        sendBuffers.erase(it);
        rc = 0;
    }
    LOG_INFO("Cancellation is done, result: %d", rc);
    return rc;
}

// Drops what is in flight and aborts the writes still waiting. The two mutexes are taken one after
// the other, not nested, which keeps clear of the buffers-then-segments order used elsewhere.
int SendWindow::Clear() {
    LOG_INFO("Clear sending buffers");
    {
        std::lock_guard<std::mutex> lock(segs_mutex);
        const bool any = !sendSegments.empty();
        retrySegments.clear();
        sendSegments.clear();
        segmentSize = 0;
        if (any) retryCond.notify_all();
        windowCond.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(buffers_mutex);
        for (auto& [index, b] : sendBuffers) {
            LOG_WARN("Marking send buffer aborted, seq: %llu", U(index));
            // The entry is marked and not erased, because Write reads a missing entry as fully
            // acknowledged and would report success. The woken Write erases it and corrects
            // bufferSize itself.
            b.aborted = true;
            if (b.cond != nullptr) b.cond->notify_all();
        }
    }
    LOG_INFO("Clearance is done, result: %d", 0);
    return 0;
}

// Files a segment in both maps; segs_mutex must be held, and sendTime and interval must already be
// set because the retry key comes from them. The sequence number in that key keeps two segments
// due at the same microsecond apart.
void SendWindow::InsertSegments(std::unique_ptr<send_segment> segment) {
    const uint64_t seq = segment->packet->seqNum;
    const VPLTime_t rt = segment->RetryTime();
    segmentSize += segment->packet->dataSize;
    send_segment* raw = segment.get();
    sendSegments[seq] = std::move(segment);
    retrySegments[{rt, seq}] = raw;
    LOG_DEBUG("insert retry at [%llu] for seg: %llu to retrySegments", U(rt), U(seq));
    // The retry thread is woken only when this segment is due before the time it sleeps towards.
    // With nothing scheduled that time is kNoRetryTime, so the first segment ends its open-ended
    // wait.
    if (rt < retryTime) retryCond.notify_all();
}

// The peer's window is kept as an absolute stream position: acknowledgement 1000 with window 4000
// gives the edge 5000. Sending more does not change it.
void SendWindow::SetPeerWindow(uint64_t ack, uint32_t window) { peerRightEdge = ack + window; }

// Asks for space for a full segment, even if the next one is shorter. With a capacity of 10000 and
// segments of 1000, sending goes on at 9000 bytes in flight and stops at 9001.
bool SendWindow::CapacityLeft() const { return windowCapacity >= segmentSize + maxSegmentSize; }

// With the edge at 5000, position 4200 has room for 800 bytes and position 5000 or later has none.
// The comparison keeps the unsigned subtraction from wrapping when the position is past the edge.
uint64_t SendWindow::RoomAt(uint64_t seq) const { return peerRightEdge > seq ? peerRightEdge - seq : 0; }

// Works in two stages: segments and window under segs_mutex, then whole buffers under
// buffers_mutex. The first lock is released before the second is taken, since holding both in this
// order would reverse the nesting used by the writer.
void SendWindow::HandleAck(const Packet& ack, uint32_t vtId) {
    LOG_DEBUG("VT[%u]: Handling ACK packet %p (seq: %llu, ack: %llu), sendWin cur_seq: %llu", vtId, P(&ack),
              U(ack.seqNum), U(ack.ackNum), U(cur_seq.load()));
    {
        bool released = false;
        std::unique_lock<std::mutex> lock(segs_mutex);
        // With cur_seq 2000 and the edge at 6000, an acknowledgement of 1900 is stale whatever its
        // window, and 2000 with window 4000 is a repeat. 2000 with window 5000 moves the edge to
        // 7000 and is handled as a window update.
        if (ack.ackNum < cur_seq || (ack.ackNum == cur_seq && ack.ackNum + ack.window <= peerRightEdge)) {
            LOG_DEBUG("ACK packet[%p] already handled, drop it! latest_ack: %llu, current seq: %llu", P(&ack),
                      U(ack.ackNum), U(cur_seq.load()));
            return;
        }
        // The latest acknowledgement's window sets how far the writer may go (an update
        // repeats the number with a wider window).
        const uint64_t edge = ack.ackNum + ack.window;
        if (edge > peerRightEdge) released = true;
        peerRightEdge = edge;
        // No new bytes were acknowledged, so no segment or buffer can be finished; only the writer
        // needs to hear of the wider window.
        if (ack.ackNum == cur_seq) {
            lock.unlock();
            windowCond.notify_one();
            return;
        }
        cur_seq = ack.ackNum;
        while (!sendSegments.empty()) {
            auto it = sendSegments.begin();
            // A segment leaves only when its last byte is covered. One holding 1000 to 1499 stays
            // whole, and stays scheduled for retry, on an acknowledgement of 1200.
            if (it->first + it->second->packet->dataSize > ack.ackNum) {
                LOG_DEBUG("ACK packet[%p] done: next expected ACK %llu", P(&ack), U(it->first + it->second->packet->dataSize));
                break;
            }
            // The retry thread is left asleep: removing a segment can only make its next due time
            // later. It wakes at the old time, finds nothing due and moves its schedule on.
            eraseSegment(it, false);
            released = true;
        }
        // The writer is woken once, after segs_mutex is free, so that it does not wake
        // only to wait for the lock this thread still holds.
        lock.unlock();
        if (released) windowCond.notify_one();
    }
    std::lock_guard<std::mutex> lock(buffers_mutex);
    while (!sendBuffers.empty()) {
        auto it = sendBuffers.begin();
        // Buffers are in stream order, so the first one not fully covered ends the search. A
        // buffer sent as several segments completes with its last byte.
        if (it->first + it->second.length > ack.ackNum) break;
        bufferSize -= it->second.length;
        // Notified under buffers_mutex, because the condition variable lives on the stack of the
        // waiting Write. That call needs the same mutex to leave its wait, so the variable cannot
        // disappear during the notification.
        if (it->second.cond != nullptr) it->second.cond->notify_all();
        sendBuffers.erase(it);
    }
}

// ---- The tunnel's side of sending ----

int Vtunnel::Write(const uint8_t* data, uint32_t length, std::string& errorMsg) {
    errorMsg.clear();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == VT_CLOSING || state == VT_CLOSING_5 || state == VT_CLOSED) {
            LOG_ERROR("Vtunnel[%p]: tunnel is closed (state %d) vt %u", P(this), state, vtId.load());
            errorMsg = "Tunnel is closed";
            return TS_ERR_CLOSED;
        }
        if (state != VT_OPEN) {
            LOG_ERROR("Vtunnel[%p]: Wrong tunnel state %d for vt %u", P(this), state, vtId.load());
            errorMsg = "Invalid tunnel state";
            return TS_ERR_WRONG_STATE;
        }
        if (length == 0) {
            LOG_INFO("Vtunnel[%p]: send nothing for vt %u", P(this), vtId.load());
            return 0;
        }
    }
    std::condition_variable cond;
    uint64_t index = 0;
    int rc = sendWin.AppendToBuffers(data, length, &cond, &index);
    if (rc != 0) {
        errorMsg = "Add to sending buffers failed";
        return rc;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The writer thread is started by the first write that needs it. The buffer was filed
        // before the thread exists, but no wake-up is lost, since the thread compares its position
        // with nextBufferIndex before it sleeps.
        if (!writerRunning) {
            rc = Link::SpawnLinkThread(writerThreadStatic, this, &writerHandle);
            if (rc != 0) {
                LOG_ERROR("Spawn writer thread fails: %d", rc);
                std::lock_guard<std::mutex> b(sendWin.buffers_mutex);
                // The entry points at the caller's data and at the local condition variable, so it
                // must be withdrawn before this early return.
                sendWin.CancelFromBuffers(index);
                return rc;
            }
            writerRunning = true;
            LOG_INFO("Vtunnel[%p]: Writer thread spawned vt %u", P(this), vtId.load());
        }
    }
    {
        std::unique_lock<std::mutex> lock(sendWin.buffers_mutex);
        auto it = sendWin.sendBuffers.find(index);
        if (it == sendWin.sendBuffers.end()) {
            LOG_INFO("Vtunnel[%p]: writer has already written the buffer %llu for vt %u", P(this), U(index),
                     vtId.load());
        } else {
            // Thirty seconds plus one for each full 10240 bytes: 10239 bytes get 30 seconds,
            // 1048576 bytes get 102 + 30 = 132. The deadline is fixed once, so spurious wake-ups
            // do not extend it.
            const VPLTime_t limit = (static_cast<VPLTime_t>(length) / 10240 + 30) * kSecond;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limit);
            bool timedOut = false;
            for (;;) {
                it = sendWin.sendBuffers.find(index);
                if (it == sendWin.sendBuffers.end() || it->second.aborted) break;
                if (cond.wait_until(lock, deadline) == std::cv_status::timeout) {
                    // The entry is looked up again because an acknowledgement or an abort may have
                    // come in while the wait was getting the lock back; either one wins over the
                    // timeout.
                    it = sendWin.sendBuffers.find(index);
                    if (it != sendWin.sendBuffers.end() && !it->second.aborted) timedOut = true;
                    break;
                }
            }
            if (timedOut) {
                LOG_ERROR("Cannot finish writing after %lu secs", static_cast<unsigned long>(limit / kSecond));
                sendWin.CancelFromBuffers(index);
                errorMsg = "Write timed out";
                rc = TS_ERR_TIMEOUT;
            } else {
                it = sendWin.sendBuffers.find(index);
                if (it != sendWin.sendBuffers.end() && it->second.aborted) {
                    LOG_ERROR("Write aborted for index %llu", U(index));
                    sendWin.bufferSize -= it->second.length;
                    sendWin.sendBuffers.erase(it);
                    errorMsg = "Write aborted by Close";
                    rc = TS_ERR_CLOSED;
                }
            }
        }
    }
    // Retransmissions of this buffer may still wait in the route manager's queue; they
    // point into the caller's memory, which is the caller's again from here on.
    LOG_DEBUG("Cancel pkts for %u", vtId.load());
    cancelDataPackets();
    return rc;
}

void* Vtunnel::writerThreadStatic(void* arg) {
    auto* self = static_cast<Vtunnel*>(arg);
    const int err = self->writerThread();
    LOG_INFO("writerThread exits: lcl vt %u, err %d", self->vtId.load(), err);
    return nullptr;
}

// Cuts filed buffers into segments in stream order until writerStop is set. No lock is held from
// one step to the next, so writes can be filed and acknowledgements handled while it waits for
// room; the price is that step 3 must check the position again.
int Vtunnel::writerThread() {
    SendWindow& w = sendWin;
    int err = 0;
    const VPLTime_t probeWait = localInfo->GetTs2RetransmitInterval();
    for (;;) {
        // 1. The next bytes to cut: where they start and how many the buffer has left.
        uint64_t seq = 0, remaining = 0;
        {
            std::unique_lock<std::mutex> buffers(w.buffers_mutex);
            while (w.currBufferIndex + w.currBufferOffset >= w.nextBufferIndex && !writerStop) {
                LOG_DEBUG("Sleep waiting for Data to Send");
                w.dataCond.wait(buffers);
            }
            if (writerStop) break;
            auto it = w.sendBuffers.find(w.currBufferIndex);
            if (it == w.sendBuffers.end()) {
                // A cancelled buffer (a timed-out write): go on with the next one filed.
                auto next = w.sendBuffers.upper_bound(w.currBufferIndex);
                // With no later buffer filed, the position jumps to where the next write will be
                // filed, and the loop goes back to sleep on dataCond.
                if (next == w.sendBuffers.end()) {
                    w.currBufferIndex = w.nextBufferIndex;
                    w.currBufferOffset = 0;
                    continue;
                }
                LOG_WARN("Cannot find current buffer to send, skipping to %llu", U(next->first));
                w.currBufferIndex = next->first;
                w.currBufferOffset = 0;
                continue;
            }
            seq = w.currBufferIndex + w.currBufferOffset;
            remaining = it->second.length - w.currBufferOffset;
        }
        // 2. Room in both windows. A full segment (or the rest of the buffer) is waited
        // for while bytes are in flight; with none in flight whatever fits goes, and with
        // no room at all one byte is sent after a while to learn of a window the peer
        // reopened (in case that ACK was lost).
        uint64_t allowed = 0;
        {
            const uint64_t wanted = std::min<uint64_t>(remaining, w.maxSegmentSize);
            std::unique_lock<std::mutex> segs(w.segs_mutex);
            for (;;) {
                if (writerStop) break;
                const uint64_t room = w.RoomAt(seq);
                // Example: 1500 bytes remain, segments are 1000 and the peer has room for 600.
                // With bytes in flight the writer waits for room for 1000, which avoids a run of
                // small segments; with none in flight it sends the 600 now.
                if (w.CapacityLeft() && (room >= wanted || (w.segmentSize == 0 && room > 0))) {
                    allowed = std::min(room, wanted);
                    break;
                }
                LOG_DEBUG("Sleep waiting for available Send Window");
                // With bytes in flight an acknowledgement will signal, so this wait needs no
                // limit. The timed branch is reached only with nothing in flight and no room at
                // the peer, when no acknowledgement may be on its way.
                if (w.segmentSize != 0 || !w.CapacityLeft()) {
                    w.windowCond.wait(segs);
                } else if (w.windowCond.wait_for(segs, std::chrono::microseconds(probeWait)) ==
                               std::cv_status::timeout &&
                           w.segmentSize == 0 && w.RoomAt(seq) == 0 && !writerStop) {
                    LOG_INFO("VT[%u]: window closed, probing with one byte at %llu", vtId.load(), U(seq));
                    // The probe is cut and filed as an ordinary one-byte segment. It then counts
                    // as in flight, so from here the retry thread repeats it and the writer goes
                    // back to the unlimited wait.
                    allowed = 1;
                    break;
                }
            }
            if (writerStop) break;
        }
        // 3. Cut and send, unless the buffers changed meanwhile (a cancel).
        std::unique_lock<std::mutex> buffers(w.buffers_mutex);
        if (writerStop) break;
        auto it = w.sendBuffers.find(w.currBufferIndex);
        if (it == w.sendBuffers.end() || w.currBufferIndex + w.currBufferOffset != seq) continue;
        const send_buffer& b = it->second;
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(b.length - w.currBufferOffset, allowed));
        auto pkt = std::make_unique<PacketData>(b.data + w.currBufferOffset, len, 0);
        address(*pkt);
        pkt->seqNum = seq;
        pkt->ackNum = recvWin.acked;
        pkt->window = 0;
        // A second packet over the same bytes stays in the window for retransmission, because the
        // first is given away to sendPacket.
        auto seg = std::make_unique<send_segment>();
        seg->packet = std::make_unique<PacketData>(pkt->data, len, 0);
        PacketData& copy = *seg->packet;
        address(copy);
        copy.seqNum = pkt->seqNum;
        copy.ackNum = pkt->ackNum;
        copy.window = 0;
        seg->sendTime = VPLTime_GetMonotonicTime();
        seg->interval = localInfo->GetTs2RetransmitInterval();
        seg->bufferIndex = w.currBufferIndex;
        {
            std::lock_guard<std::mutex> segs(w.segs_mutex);
            // Filed before it is sent, so that even a very quick acknowledgement finds the segment
            // in the window.
            w.InsertSegments(std::move(seg));
        }
        w.currBufferOffset += len;
        if (w.currBufferOffset >= b.length) {
            w.currBufferOffset = 0;
            // Buffers are filed without gaps, so the end of this one is the index of the next:
            // 1000 plus a length of 300 gives 1300.
            w.currBufferIndex += b.length;
            LOG_DEBUG("Current buffer is completely sent, update current index to next one: %llu",
                      U(w.currBufferIndex));
        }
        LOG_DEBUG("Sending DATA packet %p from lcl %u to rmt %u", P(pkt.get()), vtId.load(), remoteVtId.load());
        sendPacket(pkt.release());
    }
    std::lock_guard<std::mutex> buffers(w.buffers_mutex);
    std::lock_guard<std::mutex> segs(w.segs_mutex);
    writerStop = true;
    return err;
}

void* Vtunnel::retryThreadStatic(void* arg) {
    static_cast<Vtunnel*>(arg)->retryThread();
    return nullptr;
}

// Sleeps until the earliest segment is due, then resends all that are due. There is no limit on
// attempts: a segment is repeated until it is acknowledged, cancelled or cleared. segs_mutex is
// held except during the waits, also across sendPacket, which therefore must not lead back to code
// that takes it.
void Vtunnel::retryThread() {
    SendWindow& w = sendWin;
    LOG_INFO("retry thread begins: lcl vt %u", vtId.load());
    std::unique_lock<std::mutex> lock(w.segs_mutex);
    while (!retryStop) {
        // Segments filed before this thread first waited (or while it was resending)
        // signalled no one: the schedule is looked at before every wait.
        if (!w.retrySegments.empty() && w.retrySegments.begin()->first.first < w.retryTime) {
            w.retryTime = w.retrySegments.begin()->first.first;
        }
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        bool timedOut = false;
        if (w.retryTime == kNoRetryTime) {
            w.retryCond.wait(lock);
        } else if (w.retryTime > now) {
            LOG_DEBUG("Sleeping %llu ms for retransmission", U((w.retryTime - now) / 1000));
            timedOut = w.retryCond.wait_for(lock, std::chrono::microseconds(w.retryTime - now)) ==
                       std::cv_status::timeout;
        } else {
            // The due time has already passed, so this is treated as a timeout without sleeping.
            timedOut = true;
        }
        if (retryStop) break;
        if (!timedOut) {
            LOG_DEBUG("retry thread is awakened by condvar");
            if (!w.retrySegments.empty() && w.retrySegments.begin()->first.first < w.retryTime) {
                w.retryTime = w.retrySegments.begin()->first.first;
                LOG_DEBUG("update retry timestamp to %llu", U(w.retryTime));
            }
            continue;
        }
        LOG_DEBUG("retry thread is awakened by timeout");
        if (w.retrySegments.empty()) {
            LOG_DEBUG("Timeout but no pkt to retransmit, still update retry timestamp from %llu to MAX",
                      U(w.retryTime));
            w.retryTime = kNoRetryTime;
            continue;
        }
        // The time is read once for the whole pass. Segments resent below are filed again one
        // interval after a later time, so they fall beyond it and the loop ends.
        const VPLTime_t due = VPLTime_GetMonotonicTime();
        while (!w.retrySegments.empty()) {
            auto it = w.retrySegments.begin();
            if (it->first.first > due) {
                LOG_DEBUG("update retry timestamp from %llu to %llu", U(w.retryTime), U(it->first.first));
                w.retryTime = it->first.first;
                break;
            }
            send_segment* seg = it->second;
            const PacketData& first = *seg->packet;
            // sendPacket is given a new packet because the window must keep its own for further
            // retries. The header fields are those of the first sending.
            auto again = std::make_unique<PacketData>(first.data, first.dataSize, 0);
            again->srcDeviceId = first.srcDeviceId;
            again->srcInstanceId = first.srcInstanceId;
            again->srcVtId = first.srcVtId;
            again->dstDeviceId = first.dstDeviceId;
            again->dstInstanceId = first.dstInstanceId;
            again->dstVtId = first.dstVtId;
            again->seqNum = first.seqNum;
            again->ackNum = first.ackNum;
            again->window = first.window;
            LOG_WARN("retry sending packet lcl vt %u, seq: %llu, len: %u", vtId.load(), U(first.seqNum),
                     first.dataSize);
            sendPacket(again.release());
            const uint64_t seq = it->first.second;
            // The old key must be removed before sendTime changes, since the key is derived from
            // it. Otherwise eraseSegment would later look under the new time and leave a stale
            // pointer behind.
            w.retrySegments.erase(it);
            seg->sendTime = VPLTime_GetMonotonicTime();
            LOG_DEBUG("update segment timestamp[%llu] to [%llu] for seqNum %llu", U(due), U(seg->RetryTime()), U(seq));
            w.retrySegments[{seg->RetryTime(), seq}] = seg;
        }
        if (w.retrySegments.empty()) w.retryTime = kNoRetryTime;
    }
    LOG_INFO("retry thread exits: lcl vt %u", vtId.load());
}

// Stops the retry thread, then the writer. The running flags make a second call do nothing. Both
// threads are joined, so neither may call this itself, and the locks are released before each join
// because the threads need them to leave their waits.
void Vtunnel::stopWorkerThreads() {
    if (retryRunning) {
        LOG_INFO("Vtunnel[%p]: stop retry thread for vt %u", P(this), vtId.load());
        {
            std::lock_guard<std::mutex> segs(sendWin.segs_mutex);
            retryStop = true;
            sendWin.retryCond.notify_all();
        }
        VPLDetachableThread_Join(&retryHandle);
        retryRunning = false;
    }
    if (writerRunning) {
        LOG_INFO("Vtunnel[%p]: stop writer thread for vt %u", P(this), vtId.load());
        {
            // The writer tests writerStop under buffers_mutex when waiting for data and under
            // segs_mutex when waiting for room. Holding both while setting it means the flag
            // cannot change between a test and the sleep that follows, so the notification is not
            // lost.
            std::lock_guard<std::mutex> buffers(sendWin.buffers_mutex);
            std::lock_guard<std::mutex> segs(sendWin.segs_mutex);
            writerStop = true;
            sendWin.windowCond.notify_all();
            sendWin.dataCond.notify_all();
        }
        VPLDetachableThread_Join(&writerHandle);
        writerRunning = false;
    }
}

}  // namespace Ts2::Transport
