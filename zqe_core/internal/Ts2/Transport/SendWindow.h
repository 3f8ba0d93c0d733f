// The send side of a virtual tunnel. A caller's buffer is filed without a copy under
// its stream index and stays the caller's until the peer has acknowledged all of it;
// the tunnel's writer thread cuts the filed buffers into DATA segments that point into
// them while the bytes in flight leave room in the window; cumulative acknowledgements
// release segments and then buffers; the retry thread resends every segment whose fixed
// retransmit interval has passed.
//
// Retransmissions are scheduled by (retry time, sequence), so segments that fall due at
// the same moment are all kept and all resent.
//
// Besides the SYN-ACK's window (a cap on the bytes in flight), the writer keeps every
// segment below the right edge of the peer's latest acknowledgement (its number plus
// its window), so a peer whose application stops reading stops the sender.
//
// Thread safety: the fields are guarded as noted. Lock order: the tunnel mutex, then
// buffers_mutex, then segs_mutex.
#ifndef ZQE_TS2_SEND_WINDOW_H
#define ZQE_TS2_SEND_WINDOW_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "ts2_packet.h"
#include "vpl_time.h"

namespace Ts2::Transport {

constexpr VPLTime_t kNoRetryTime = ~static_cast<VPLTime_t>(0);

// The segment size and window settings as the transport uses them: a size of 0 or less
// is refused (the default is used instead) and a larger one than a receiver accepts is
// cut to kMaxDataBodySize.
constexpr int32_t kDefaultMaxSegmentSize = 32768;
constexpr int32_t kDefaultMaxWindowSize = 131072;
uint32_t ClampSegmentSize(int32_t setting);
uint64_t ClampWindowSize(int32_t setting);

struct send_segment {
    std::unique_ptr<PacketData> packet;  // as first sent; its body points into the caller's buffer
    VPLTime_t sendTime = 0;
    VPLTime_t interval = 0;
    uint64_t bufferIndex = 0;
    VPLTime_t RetryTime() const { return sendTime + interval; }
};

struct send_buffer {
    const uint8_t* data = nullptr;  // the caller's, not owned
    uint32_t length = 0;
    uint64_t index = 0;
    std::condition_variable* cond = nullptr;  // the waiting writer's
    bool aborted = false;
};

class SendWindow {
public:
    SendWindow(uint32_t maxSegmentSize, uint64_t maxWindow);
    // Frees what is left, with a warning for segments still filed.
    ~SendWindow();
    SendWindow(const SendWindow&) = delete;
    SendWindow& operator=(const SendWindow&) = delete;

    // Files a buffer under nextBufferIndex (returned in *index) and wakes the writer.
    // 0, or TS_ERR_FAILED when that index is filed already. Takes buffers_mutex.
    int AppendToBuffers(const uint8_t* data, uint32_t length, std::condition_variable* cond, uint64_t* index);
    // Removes a buffer and every segment cut from it. buffers_mutex held.
    // 0, or TS_ERR_INVALID when the buffer is not filed.
    int CancelFromBuffers(uint64_t index);
    // Drops every segment and marks every buffer aborted (their writers return). 0.
    int Clear();
    // Files a sent segment in both maps. segs_mutex held.
    void InsertSegments(std::unique_ptr<send_segment> segment);
    // Releases what a cumulative acknowledgement covers and takes its window; older
    // ones change nothing.
    void HandleAck(const Packet& ack, uint32_t vtId);
    // Sets the peer's first acknowledgement and window (the open). Both mutexes held.
    void SetPeerWindow(uint64_t ack, uint32_t window);
    // segs_mutex held: whether the SYN-ACK's window leaves room for a whole segment in
    // flight; how many bytes from `seq` on the peer's latest window allows.
    bool CapacityLeft() const;
    uint64_t RoomAt(uint64_t seq) const;

    // Guarded by segs_mutex.
    std::map<uint64_t, std::unique_ptr<send_segment>> sendSegments;
    std::map<std::pair<VPLTime_t, uint64_t>, send_segment*> retrySegments;
    uint64_t segmentSize = 0;
    uint64_t windowCapacity;
    // The sequence up to which the peer's latest acknowledgement lets us send.
    uint64_t peerRightEdge = 0;
    VPLTime_t retryTime = kNoRetryTime;
    // The highest acknowledgement received (written under segs_mutex, read anywhere).
    std::atomic<uint64_t> cur_seq{0};
    const uint32_t maxSegmentSize;

    // Guarded by buffers_mutex.
    std::map<uint64_t, send_buffer> sendBuffers;
    uint64_t bufferSize = 0;
    uint64_t currBufferIndex = 0;
    uint64_t currBufferOffset = 0;
    uint64_t nextBufferIndex = 0;

    std::mutex segs_mutex;
    std::mutex buffers_mutex;
    std::condition_variable windowCond;  // segs_mutex
    std::condition_variable dataCond;    // buffers_mutex
    std::condition_variable retryCond;   // segs_mutex

private:
    // segs_mutex held.
    // `wakeRetry`: broadcast the retry condition when the erased segment was the one the
    // retry thread sleeps for. An acknowledgement passes false: erasing only moves the
    // earliest retry time later, and a retry thread that wakes at the old time finds
    // nothing due and sleeps again, so waking it on every acknowledgement (and having it
    // contend for segs_mutex with the thread that took the acknowledgement) buys nothing.
    void eraseSegment(std::map<uint64_t, std::unique_ptr<send_segment>>::iterator it, bool wakeRetry);
};

}  // namespace Ts2::Transport

#endif
