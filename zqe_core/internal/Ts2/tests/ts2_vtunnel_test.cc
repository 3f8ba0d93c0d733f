// A virtual tunnel alone: its packets go to a router of the test, which records them;
// the test plays the peer by handing the tunnel packets directly.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "Pool.h"
#include "SendWindow.h"
#include "Vtunnel.h"
#include "ccdi_rpc.pb.h"
#include "fake_local_info.h"
#include "test_support.h"
#include "ts2_error.h"

using namespace Ts2;
using namespace Ts2::Transport;
using namespace std::chrono_literals;

namespace {

// Device A is the tunnel under test and device B the peer that the tests play, so A's numbers are
// the local address and B's the remote one.
constexpr uint64_t kTs2VtunnelUser = 7;
constexpr uint64_t kTs2VtunnelDevA = 100, kTs2VtunnelDevB = 200;
constexpr uint32_t kTs2VtunnelInstA = 1, kTs2VtunnelInstB = 2;
constexpr uint32_t kMyVt = 55, kPeerVt = 77;
// Time settings are microseconds, so a count times this constant reads as milliseconds: 40 *
// kTs2VtunnelMs is 40 ms.
constexpr VPLTime_t kTs2VtunnelMs = 1000;

// What is kept of a sent packet once the packet itself is deleted. The body holds the bytes of a
// DATA packet or the service name of a SYN, and stays empty for other types.
struct Sent {
    uint8_t type;
    uint64_t seq, ack;
    uint32_t window;
    std::string body;
};

// Stands in for the network below the tunnel. The tunnel's threads append to the record while the
// test thread reads it, so both go through the mutex, and waiters are woken after each append.
class RecordingRouter : public Network::PacketRouter {
public:
    // Takes ownership of the packet: what the tests need is copied out first, then the packet is
    // deleted. The time argument is ignored, and sending never fails here.
    int Enqueue(Packet* p, VPLTime_t) override {
        Sent s{p->GetPktType(), p->seqNum, p->ackNum, p->window, {}};
        if (s.type == TS_PKT_DATA) {
            auto* d = static_cast<PacketData*>(p);
            s.body.assign(reinterpret_cast<const char*>(d->data), d->dataSize);
        }
        if (s.type == TS_PKT_SYN) s.body = static_cast<PacketSyn*>(p)->serviceName;
        delete p;
        std::lock_guard<std::mutex> lock(mu);
        sent.push_back(s);
        cv.notify_all();
        return 0;
    }
    // Recorded packets are never queued, so there is nothing to cancel; the count lets a test see
    // that the tunnel asked for it.
    int CancelDataPackets(uint64_t, uint32_t, uint32_t) override {
        ++cancels;
        return 0;
    }
    // Counts packets of all types since the record was last emptied, so a test must include the
    // SYN and the ACK of the open in n. Returns false if the time runs out first.
    bool WaitCount(size_t n, std::chrono::milliseconds t = 2000ms) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, t, [&] { return sent.size() >= n; });
    }
    // Returns a copy, so that callers can loop over it without the lock while the tunnel goes on
    // sending.
    std::vector<Sent> All() {
        std::lock_guard<std::mutex> lock(mu);
        return sent;
    }
    std::vector<Sent> OfType(uint8_t type) {
        std::vector<Sent> out;
        for (auto& s : All())
            if (s.type == type) out.push_back(s);
        return out;
    }
    // The record must not be empty, so wait for a packet before calling this. A retransmission may
    // also be the last packet.
    Sent Last() {
        std::lock_guard<std::mutex> lock(mu);
        return sent.back();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Sent> sent;
    std::atomic<int> cancels{0};
};

// A packet as the peer would send it to the tunnel.
template <class T>
T* FromPeer(uint64_t seq, uint64_t ack, uint32_t window = 0) {
    // The caller gets a raw pointer and hands it to ReceivePacket or the pool's handler, which
    // takes it over; the tests never delete these packets. Fields can still be changed before
    // that, to forge a sender.
    auto* p = new T();
    p->srcDeviceId = kTs2VtunnelDevB;
    p->srcInstanceId = kTs2VtunnelInstB;
    p->srcVtId = kPeerVt;
    p->dstDeviceId = kTs2VtunnelDevA;
    p->dstInstanceId = kTs2VtunnelInstA;
    p->dstVtId = kMyVt;
    p->seqNum = seq;
    p->ackNum = ack;
    p->window = window;
    return p;
}

// Like FromPeer, but for a DATA packet with a body, and without setting an acknowledgement or a
// window. The body is copied to the heap because the packet outlives the caller's string; the
// spare byte keeps the allocation non-empty for an empty body.
PacketData* DataFromPeer(uint64_t seq, const std::string& body) {
    auto* copy = new uint8_t[body.size() + 1];
    std::memcpy(copy, body.data(), body.size());
    auto* p = new PacketData(copy, static_cast<uint32_t>(body.size()), 1);
    p->srcDeviceId = kTs2VtunnelDevB;
    p->srcInstanceId = kTs2VtunnelInstB;
    p->srcVtId = kPeerVt;
    p->dstDeviceId = kTs2VtunnelDevA;
    p->dstInstanceId = kTs2VtunnelInstA;
    p->dstVtId = kMyVt;
    p->seqNum = seq;
    return p;
}

// Gives each test a new tunnel wired to its own recording router, with timeouts short enough that
// the tests which wait for one stay quick.
class VtunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::FakeLocalInfo::Ts2Timings t;
        // Resends come after 40 ms, an open gives up after 1 s, a read after 300 ms and a close
        // after 200 ms. Tests that count packets over a longer time must allow for resends.
        t.retransmitInterval = 40 * kTs2VtunnelMs;
        t.openTimeout = 1000 * kTs2VtunnelMs;
        t.readTimeout = 300 * kTs2VtunnelMs;
        t.closeTimeout = 200 * kTs2VtunnelMs;
        info.SetTs2Timings(t);
        vt = std::make_unique<Vtunnel>(Address{kTs2VtunnelUser, kTs2VtunnelDevA, kTs2VtunnelInstA},
                                       Address{kTs2VtunnelUser, kTs2VtunnelDevB, kTs2VtunnelInstB}, "svc", &info);
        vt->SetVtId(kMyVt);
        // Must be set before Open, since the SYN already goes out through the router.
        vt->SetFrontEnd(&router);
    }
    // Opens against a SYN-ACK with the peer's sequence 1000 (so data starts at 1001).
    void Open(uint32_t window = 131072) {
        // Open blocks until it is answered, so it runs on a thread of its own while this one plays
        // the peer. Afterwards the router holds exactly two packets, the SYN and the ACK, which is
        // where the packet counts in the tests start. A failed ASSERT here ends this helper, not
        // the calling test.
        auto opened = std::async(std::launch::async, [&] {
            std::string err;
            return vt->Open(err);
        });
        ASSERT_TRUE(router.WaitCount(1));
        // The SYN took sequence 0, so the right acknowledgement is 1, and the tunnel's own data
        // starts at sequence 1.
        vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 1, window));
        ASSERT_EQ(opened.get(), 0);
        ASSERT_EQ(vt->GetState(), VT_OPEN);
    }
    // One Read of at most max bytes. The length goes in as the room in the buffer and comes back
    // as the number of bytes read, which may span several received segments.
    std::string ReadSome(size_t max = 65536) {
        std::string buf(max, '\0');
        size_t len = max;
        std::string err;
        EXPECT_EQ(vt->Read(reinterpret_cast<uint8_t*>(buf.data()), &len, err), 0) << err;
        buf.resize(len);
        return buf;
    }

    // Members are destroyed in reverse order, so the tunnel goes before the router and the
    // settings it points to. Keep it declared last.
    fake::FakeLocalInfo info{kTs2VtunnelUser, kTs2VtunnelDevA, kTs2VtunnelInstA};
    RecordingRouter router;
    std::unique_ptr<Vtunnel> vt;
};

TEST_F(VtunnelTest, OpenDropsBadSynAcksWithinOneTimeOutAndAcknowledges) {
    std::atomic<int> opener{0};
    auto opened = std::async(std::launch::async, [&] {
        // Stored before Open is called, so it is set by the time the SYN is seen in the router.
        opener = zqe_test::CurrentThreadId();
        std::string err;
        return vt->Open(err);
    });
    ASSERT_TRUE(router.WaitCount(1));
    const Sent syn = router.All()[0];
    EXPECT_EQ(syn.type, TS_PKT_SYN);
    EXPECT_EQ(syn.body, "svc");
    vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 2, 131072));  // acknowledges the wrong number
    auto* zero = FromPeer<PacketSynAck>(1000, 1, 131072);
    // A SYN-ACK must name the peer's tunnel; a source id of 0 gives the open nothing to bind to.
    zero->srcVtId = 0;
    vt->ReceivePacket(zero);
    auto* stranger = FromPeer<PacketSynAck>(1000, 1, 131072);
    stranger->srcDeviceId = kTs2VtunnelDevB + 1;  // another device
    vt->ReceivePacket(stranger);
    // The open takes the queued answers on its own thread: once it sleeps on its
    // condition again it has looked at all three (and an open they ended is no longer
    // there to sleep).
    EXPECT_TRUE(zqe_test::Eventually(
        [&] {
            return opened.wait_for(0ms) == std::future_status::ready || zqe_test::ThreadWaitsOnALock(opener);
        },
        30s, 1ms));
    // None of the three answers ended the open or moved its state, so the correct one below is
    // still awaited.
    EXPECT_EQ(vt->GetState(), VT_SYN_SENT);
    vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 1, 131072));
    ASSERT_EQ(opened.get(), 0);
    ASSERT_TRUE(router.WaitCount(2));
    const Sent ack = router.All()[1];
    EXPECT_EQ(ack.type, TS_PKT_ACK);
    EXPECT_EQ(ack.seq, 1u);
    // The peer's SYN-ACK took sequence 1000, so the next byte expected is 1001. The tunnel's own
    // SYN took 0, hence the sequence of 1 above.
    EXPECT_EQ(ack.ack, 1001u);
    EXPECT_EQ(ack.window, 131072u);
}

TEST_F(VtunnelTest, OutOfOrderAndDuplicateDataGetTheCumulativeAcknowledgementOnly) {
    Open();
    const std::string first(1000, 'a'), second(1000, 'b');
    vt->ReceivePacket(DataFromPeer(2001, second));  // 1001..2000 missing
    // Two packets come from the open, so the answer to this one is the third.
    ASSERT_TRUE(router.WaitCount(3));
    EXPECT_EQ(router.Last().ack, 1001u);
    vt->ReceivePacket(DataFromPeer(2001, second));  // the same again
    ASSERT_TRUE(router.WaitCount(4));
    EXPECT_EQ(router.Last().ack, 1001u);
    vt->ReceivePacket(DataFromPeer(1001, first));  // the gap filled: past both
    ASSERT_TRUE(router.WaitCount(5));
    // The first piece covers 1001 to 2000 and the held one 2001 to 3000, so the acknowledgement
    // jumps straight to 3001.
    EXPECT_EQ(router.Last().ack, 3001u);
    EXPECT_EQ(ReadSome(), first + second);
    // A late retransmission of bytes already read is dropped, not filed again.
    vt->ReceivePacket(DataFromPeer(1001, first));
    ASSERT_TRUE(router.WaitCount(6));
    EXPECT_EQ(router.Last().ack, 3001u);
    std::string buf(10, '\0');
    size_t len = 10;
    std::string err;
    // The timeout after 300 ms shows that the late copy was not queued for reading a second time.
    EXPECT_EQ(vt->Read(reinterpret_cast<uint8_t*>(buf.data()), &len, err), TS_ERR_TIMEOUT);
    // An empty DATA packet gets no answer: a packet is handled on the thread that hands it
    // over, so an answer would have gone out before ReceivePacket returned.
    vt->ReceivePacket(DataFromPeer(3001, ""));
    // Two packets from the open and four acknowledgements; a seventh would be an answer to the
    // empty packet.
    EXPECT_EQ(router.All().size(), 6u);
    for (const auto& s : router.OfType(TS_PKT_ACK)) EXPECT_LE(s.ack, 3001u);
}

TEST_F(VtunnelTest, PacketsFromAnotherDeviceInstanceOrTunnelAreDroppedAfterTheSynAck) {
    Open();
    struct Case {
        const char* what;
        uint64_t device;
        uint32_t instance;
        uint32_t tunnel;
    };
    // Each row differs from the real peer in one field, so each field of the sender is shown to be
    // checked by itself.
    const Case cases[] = {{"device", kTs2VtunnelDevB + 1, kTs2VtunnelInstB, kPeerVt},
                          {"instance", kTs2VtunnelDevB, kTs2VtunnelInstB + 1, kPeerVt},
                          {"tunnel", kTs2VtunnelDevB, kTs2VtunnelInstB, kPeerVt + 1}};
    for (const auto& c : cases) {
        PacketData* d = DataFromPeer(1001, "intruder");
        d->srcDeviceId = c.device;
        d->srcInstanceId = c.instance;
        d->srcVtId = c.tunnel;
        vt->ReceivePacket(d);
        auto* fin = FromPeer<PacketFin>(1001, 1);
        fin->srcDeviceId = c.device;
        fin->srcInstanceId = c.instance;
        fin->srcVtId = c.tunnel;
        vt->ReceivePacket(fin);
        // Still the SYN and the ACK of the open: strangers get neither an acknowledgement nor a
        // FIN-ACK. No wait is needed, as packets are handled before ReceivePacket returns.
        EXPECT_EQ(router.All().size(), 2u) << c.what;
        EXPECT_EQ(vt->GetState(), VT_OPEN) << c.what;
    }
    // Uses the same sequence as the forged packets, so it could not be read as it is if one of
    // them had been filed.
    vt->ReceivePacket(DataFromPeer(1001, "friend"));
    ASSERT_TRUE(router.WaitCount(3));
    EXPECT_EQ(ReadSome(), "friend");
}

TEST_F(VtunnelTest, WriteSendsSegmentsAtTheirSequencesAndReturnsOnTheCoveringAck) {
    Open();
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    // Write returns when its last byte is acknowledged, so it needs its own thread while the test
    // looks at the segments and answers.
    auto written = std::async(std::launch::async, [&] {
        std::string err;
        return vt->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), err);
    });
    // Each segment once, in the order first sent (a loaded machine may let the 40 ms
    // retransmission of the first come before the last is sent).
    auto firstSends = [&] {
        std::vector<Sent> out;
        std::set<uint64_t> seen;
        for (const auto& s : router.OfType(TS_PKT_DATA))
            if (seen.insert(s.seq).second) out.push_back(s);
        return out;
    };
    {
        // Reads the record directly because the lock is already held; calling All or OfType in
        // here would lock the same mutex twice and hang. Distinct sequences are counted rather
        // than packets, since a resend would otherwise pass for a new segment.
        std::unique_lock<std::mutex> lock(router.mu);
        ASSERT_TRUE(router.cv.wait_for(lock, 2000ms, [&] {
            std::set<uint64_t> seqs;
            for (const auto& s : router.sent)
                if (s.type == TS_PKT_DATA) seqs.insert(s.seq);
            return seqs.size() >= 4;
        }));
    }
    const auto segs = firstSends();
    ASSERT_EQ(segs.size(), 4u);
    // 100000 bytes are three segments of 32768, which make 98304, and a last one of 1696. Data
    // starts at sequence 1, so the segments start at 1, 32769, 65537 and 98305.
    const uint64_t seqs[] = {1, 32769, 65537, 98305};
    const size_t sizes[] = {32768, 32768, 32768, 1696};
    std::string joined;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(segs[i].seq, seqs[i]);
        EXPECT_EQ(segs[i].body.size(), sizes[i]);
        EXPECT_EQ(segs[i].ack, 1001u);
        joined += segs[i].body;
    }
    EXPECT_EQ(joined, data);
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 32769));  // the first segment only
    // A partial acknowledgement must not complete the write: bytes 32769 to 100000 are still
    // outstanding.
    EXPECT_EQ(written.wait_for(50ms), std::future_status::timeout);
    // One past the last byte: 1 + 100000.
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 100001));
    ASSERT_EQ(written.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(written.get(), 0);
    EXPECT_GE(router.cancels.load(), 1);
    std::string err;
    // An empty write succeeds at once; no acknowledgement is given for it here.
    EXPECT_EQ(vt->Write(reinterpret_cast<const uint8_t*>("x"), 0, err), 0);
}

TEST_F(VtunnelTest, UnacknowledgedSegmentsAreResentAsFirstSent) {
    Open(65536);
    std::string data(40000, 'r');
    auto written = std::async(std::launch::async, [&] {
        std::string err;
        return vt->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), err);
    });
    // Two segments, each resent after 40 ms with its first header and body.
    ASSERT_TRUE(router.WaitCount(2 + 2 + 4, 2000ms));
    const auto segs = router.OfType(TS_PKT_DATA);
    std::map<uint64_t, int> times;
    for (const auto& s : segs) {
        ++times[s.seq];
        EXPECT_EQ(s.ack, 1001u);
        // The second segment has the 7232 bytes left of 40000 after the first 32768. A resend must
        // carry the same split.
        EXPECT_EQ(s.body.size(), s.seq == 1 ? 32768u : 40000u - 32768u);
    }
    EXPECT_GE(times[1], 2);
    EXPECT_GE(times[32769], 2);
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 40001));
    EXPECT_EQ(written.get(), 0);
}

TEST(SendWindowTest, SegmentsDueAtTheSameMomentAreAllScheduled) {
    SendWindow w(32768, 131072);
    // InsertSegments is called with this mutex held, and the lists are inspected under it too.
    std::lock_guard<std::mutex> lock(w.segs_mutex);
    static const uint8_t body[10] = {};
    for (uint64_t seq : {1, 11, 21}) {
        auto seg = std::make_unique<send_segment>();
        seg->packet = std::make_unique<PacketData>(body, 10, 0);
        seg->packet->seqNum = seq;
        // All three segments fall due at 5000 + 100 = 5100. Retries are keyed by time and sequence
        // together; keyed by time alone, they would collide and two would never be resent.
        seg->sendTime = 5000;
        seg->interval = 100;
        seg->bufferIndex = 1;
        w.InsertSegments(std::move(seg));
    }
    EXPECT_EQ(w.sendSegments.size(), 3u);
    EXPECT_EQ(w.retrySegments.size(), 3u);
    EXPECT_EQ(w.segmentSize, 30u);
    PacketAck ack;
    // Acknowledges sequences 1 to 20, which is the segments at 1 and 11; the one at 21 stays
    // scheduled.
    ack.ackNum = 21;
    // HandleAck is called with the mutex free. It must be locked again afterwards, because the
    // lock guard unlocks it at the end of the test.
    w.segs_mutex.unlock();
    w.HandleAck(ack, 1);
    w.segs_mutex.lock();
    EXPECT_EQ(w.sendSegments.size(), 1u);
    EXPECT_EQ(w.retrySegments.size(), 1u);
    EXPECT_EQ(w.retrySegments.begin()->first, std::make_pair(VPLTime_t{5100}, uint64_t{21}));
}

TEST_F(VtunnelTest, PeerFinAbortsAWaitingWriteAndCloseThenSendsNoFin) {
    Open();
    std::string data(1000, 'w');
    auto written = std::async(std::launch::async, [&] {
        std::string err;
        const int rc = vt->Write(reinterpret_cast<const uint8_t*>(data.data()), 1000, err);
        return std::make_pair(rc, err);
    });
    ASSERT_TRUE(router.WaitCount(3));
    // Acknowledges 1, which covers none of the written bytes, so the write is still waiting when
    // the FIN arrives.
    vt->ReceivePacket(FromPeer<PacketFin>(1001, 1));
    const auto [rc, err] = written.get();
    EXPECT_EQ(rc, TS_ERR_CLOSED);
    EXPECT_EQ(err, "Write aborted by Close");
    ASSERT_TRUE(router.WaitCount(4));
    const Sent finAck = router.Last();
    EXPECT_EQ(finAck.type, TS_PKT_FIN_ACK);
    // The FIN takes one sequence, as a byte would: 1001 + 1.
    EXPECT_EQ(finAck.ack, 1002u);
    EXPECT_EQ(vt->GetState(), VT_CLOSING);
    std::string e;
    // The peer has already ended the connection, so Close has nobody to ask and succeeds without
    // sending a FIN of its own.
    EXPECT_EQ(vt->Close(e), 0);
    EXPECT_EQ(vt->GetState(), VT_CLOSED);
    EXPECT_TRUE(router.OfType(TS_PKT_FIN).empty());
}

TEST_F(VtunnelTest, CloseWithASilentPeerTimesOutThenIsClosed) {
    Open();
    std::string err;
    // Close reports the timeout but still leaves the tunnel closed, so a caller need not retry; a
    // second Close returns 0 at once. The FIN goes out once, although the wait of 200 ms is longer
    // than the 40 ms resend interval for data.
    EXPECT_EQ(vt->Close(err), TS_ERR_TIMEOUT);
    EXPECT_EQ(vt->GetState(), VT_CLOSED);
    EXPECT_EQ(router.OfType(TS_PKT_FIN).size(), 1u);
    EXPECT_EQ(vt->Close(err), 0);
    size_t len = 5;
    uint8_t buf[5];
    EXPECT_EQ(vt->Read(buf, &len, err), TS_ERR_WRONG_STATE);
}

TEST_F(VtunnelTest, ForceCloseDuringOpenAbortsItAndALaterOpenIsRefused) {
    auto opened = std::async(std::launch::async, [&] {
        std::string err;
        return vt->Open(err);
    });
    // The SYN shows that Open is under way; otherwise ForceClose could come first and Open would
    // be refused rather than aborted.
    ASSERT_TRUE(router.WaitCount(1));
    EXPECT_EQ(vt->ForceClose(), 0);
    EXPECT_EQ(opened.get(), TS_ERR_CLOSED);
    std::string err;
    // A forced close is final: the tunnel object cannot be opened again.
    EXPECT_EQ(vt->Open(err), TS_ERR_NOT_AUTHORIZED);
}

TEST_F(VtunnelTest, OpenAgainstASilentPeerTimesOut) {
    fake::FakeLocalInfo::Ts2Timings t;
    t.openTimeout = 100 * kTs2VtunnelMs;
    info.SetTs2Timings(t);
    std::string err;
    EXPECT_EQ(vt->Open(err), TS_ERR_TIMEOUT);
    // A timed-out open does not close the tunnel; its state stays as it was when the SYN went out.
    EXPECT_EQ(vt->GetState(), VT_SYN_SENT);
}

// ---- Bounds: windows, late SYN-ACKs, nested segments, segment sizes ----

// Packets that count how many of them (and of their bytes) are alive, to show what the
// tunnel holds.
struct CountedSynAck : PacketSynAck {
    CountedSynAck() { ++live; }
    // Relies on the base's virtual destructor, since the tunnel deletes packets through a base
    // pointer. The counter is static and never reset, so a packet left alive by one test would
    // show in the next one's count.
    ~CountedSynAck() override { --live; }
    static inline std::atomic<int> live{0};
};

struct CountedData : PacketData {
    CountedData(uint8_t* body, uint32_t n) : PacketData(body, n, 1) { liveBytes += n; }
    // Subtracts the size the packet has at its end, so the total returns to 0 only if dataSize is
    // unchanged since construction.
    ~CountedData() override { liveBytes -= dataSize; }
    static inline std::atomic<int64_t> liveBytes{0};
};

// The counted twin of DataFromPeer; keep the address fields of the two alike, or the tunnel drops
// these packets as a stranger's.
PacketData* CountedDataFromPeer(uint64_t seq, const std::string& body) {
    auto* copy = new uint8_t[body.size() + 1];
    std::memcpy(copy, body.data(), body.size());
    auto* p = new CountedData(copy, static_cast<uint32_t>(body.size()));
    p->srcDeviceId = kTs2VtunnelDevB;
    p->srcInstanceId = kTs2VtunnelInstB;
    p->srcVtId = kPeerVt;
    p->dstDeviceId = kTs2VtunnelDevA;
    p->dstInstanceId = kTs2VtunnelInstA;
    p->dstVtId = kMyVt;
    p->seqNum = seq;
    return p;
}

// Adds to the basic fixture a way to rebuild the tunnel within a test and to wait for a packet by
// its content instead of by count.
class VtunnelBoundsTest : public VtunnelTest {
protected:
    // A new tunnel under the settings in force, its router emptied.
    void Fresh(Address remote = Address{kTs2VtunnelUser, kTs2VtunnelDevB, kTs2VtunnelInstB}) {
        // The old tunnel goes first, so that nothing it still sends lands in the emptied record.
        // The record must be empty because Open waits for one packet, and an old one would pass
        // for the new SYN. The cancel count is not reset.
        vt.reset();
        {
            std::lock_guard<std::mutex> lock(router.mu);
            router.sent.clear();
        }
        vt = std::make_unique<Vtunnel>(Address{kTs2VtunnelUser, kTs2VtunnelDevA, kTs2VtunnelInstA}, remote, "svc",
                                       &info);
        vt->SetVtId(kMyVt);
        vt->SetFrontEnd(&router);
    }
    // The thread reads the caller's string by reference, so the string must outlive the future.
    // Declare it before the future: the future's destructor waits for the write, and that happens
    // before the string is destroyed.
    std::future<int> WriteAsync(const std::string& data) {
        return std::async(std::launch::async, [this, &data] {
            std::string err;
            return vt->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), err);
        });
    }
    // Waits for a sent packet that satisfies `pred`.
    bool WaitFor(const std::function<bool(const Sent&)>& pred, std::chrono::milliseconds t = 2000ms) {
        // Scans the whole record each time, so a packet sent before the call counts as well. The
        // predicate runs under the router's lock and must not call All, OfType or Last, which take
        // the same lock.
        std::unique_lock<std::mutex> lock(router.mu);
        return router.cv.wait_for(lock, t, [&] {
            for (const auto& s : router.sent)
                if (pred(s)) return true;
            return false;
        });
    }
};

TEST_F(VtunnelBoundsTest, SynAcksAfterTheOpenAreDroppedNotHeld) {
    Open();
    const size_t before = router.All().size();
    for (int i = 0; i < 20000; ++i) {
        vt->ReceivePacket(FromPeer<CountedSynAck>(1000, 1, 131072));
        // The packet must be gone before ReceivePacket returns. If late SYN-ACKs were queued for
        // an open that is over, the count would grow by one with each round.
        ASSERT_EQ(CountedSynAck::live.load(), 0) << "SYN-ACK " << i << " is held";
    }
    EXPECT_EQ(router.All().size(), before);  // nothing answered either
    EXPECT_EQ(vt->GetState(), VT_OPEN);
    vt->ReceivePacket(DataFromPeer(1001, "still open"));
    EXPECT_EQ(ReadSome(), "still open");
}

// A sender may have a whole window in flight past the last acknowledgement it saw, so
// that much is held; but while more than a window is unread the acknowledgement stays
// back, so an unread tunnel holds at most twice the window, whatever the peer sends.
TEST_F(VtunnelBoundsTest, AReceiverThatDoesNotReadHoldsNoMoreThanTwiceItsWindow) {
    Open();
    constexpr uint64_t kWindow = 131072;
    constexpr uint32_t kSeg = 32768;
    const std::string body(kSeg, 'p');
    // A peer that ignores the window pushes 2 MiB while the application reads nothing.
    for (int i = 0; i < 64; ++i) {
        vt->ReceivePacket(CountedDataFromPeer(1001 + uint64_t{kSeg} * i, body));
        ASSERT_LE(CountedData::liveBytes.load(), static_cast<int64_t>(2 * kWindow)) << "after packet " << i;
    }
    // Eight of the 64 segments are held: 8 * 32768 = 262144 bytes, twice the window of 131072. The
    // other 56 were dropped.
    EXPECT_EQ(CountedData::liveBytes.load(), static_cast<int64_t>(2 * kWindow));
    const auto acks = router.OfType(TS_PKT_ACK);
    // One ACK from the open and one for each pushed packet, dropped ones included, so the peer
    // keeps hearing where the tunnel stands.
    ASSERT_EQ(acks.size(), 1u + 64u);
    for (const auto& a : acks) EXPECT_LE(a.ack, 1001 + kWindow);
    // Stops at 1001 + 131072 = 132073 although twice that is held, because acknowledging more
    // would invite the peer to send another window.
    EXPECT_EQ(acks.back().ack, 1001 + kWindow);
    EXPECT_EQ(acks.back().window, 0u);

    // Reading brings the unread bytes back to one window: the held acknowledgement goes
    // out, and once half the window is free again the peer is told that too.
    std::string got = ReadSome(kWindow / 2);
    EXPECT_EQ(router.OfType(TS_PKT_ACK).size(), 1u + 64u);  // still more than a window unread
    // Now 131072 bytes are unread, exactly one window, and the acknowledgement moves on to 1001 +
    // 262144 = 263145.
    got += ReadSome(kWindow / 2);
    ASSERT_TRUE(router.WaitCount(2 + 64 + 1));
    EXPECT_EQ(router.Last().type, TS_PKT_ACK);
    EXPECT_EQ(router.Last().ack, 1001 + 2 * kWindow);
    got += ReadSome(kWindow);
    ASSERT_TRUE(router.WaitCount(2 + 64 + 2));
    EXPECT_EQ(router.Last().ack, 1001 + 2 * kWindow);
    // The acknowledgement repeats the number of the one before; the news is the window, which is
    // fully open again now that everything is read.
    EXPECT_EQ(router.Last().window, kWindow);
    EXPECT_EQ(got, std::string(2 * kWindow, 'p'));
    EXPECT_EQ(CountedData::liveBytes.load(), 0);
    // The stream goes on where the window had ended it.
    vt->ReceivePacket(DataFromPeer(1001 + 2 * kWindow, "next"));
    EXPECT_EQ(ReadSome(), "next");
}

// Peers that overlap their segments cannot make the receive side hold more than twice
// the window either: overlapping bytes count each time they are held.
TEST_F(VtunnelBoundsTest, OverlappingSegmentsAreHeldWithinTwiceTheWindow) {
    Open();
    constexpr uint64_t kWindow = 131072;
    const std::string body(32768, 'o');
    // Starts run from 2001 to 99001 in steps of 1000, 98 segments of 32768 bytes. All lie within
    // the window by sequence, yet together they are over 3 MB, so a check of the sequence range
    // alone would let them all be held. Bytes 1001 to 2000 never come, so nothing can be read and
    // freed.
    for (uint64_t start = 2001; start + body.size() <= 1001 + kWindow; start += 1000) {
        vt->ReceivePacket(CountedDataFromPeer(start, body));
        ASSERT_LE(CountedData::liveBytes.load(), static_cast<int64_t>(2 * kWindow)) << "at " << start;
    }
}

TEST_F(VtunnelBoundsTest, WriterKeepsWithinThePeersLatestWindowAndProbesAClosedOne) {
    Open();
    std::string data(200000, '\0');
    // The i / 251 term breaks the 256-byte repeat of i * 13, so a segment put at the wrong offset
    // would show in the comparison at the end.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
    auto written = WriteAsync(data);
    // The fourth segment ends at byte 131072 and uses up the whole window from the open.
    ASSERT_TRUE(WaitFor([](const Sent& s) { return s.type == TS_PKT_DATA && s.seq == 98305; }));
    // The peer took the four segments, but its application reads nothing: window 0.
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 131073, 0));
    // With the window closed the writer still sends a byte, so that it learns of a reopened window
    // even if the peer's update is lost.
    ASSERT_TRUE(WaitFor([](const Sent& s) { return s.type == TS_PKT_DATA && s.seq == 131073; }));
    for (const auto& s : router.OfType(TS_PKT_DATA))
        if (s.seq == 131073) {
            EXPECT_EQ(s.body.size(), 1u) << "a probe is one byte";
        }
    // 40000 bytes of room: one whole segment after the probe byte, the rest waits.
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 131073, 40000));
    // The limit is 131073 + 40000 = 171073. The probe took byte 131073, so the segment starts at
    // 131074 and ends before 163842. The 7231 bytes of room that remain are less than a whole
    // segment and are left unused.
    ASSERT_TRUE(WaitFor([](const Sent& s) { return s.type == TS_PKT_DATA && s.seq == 131074; }));
    EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout);
    for (const auto& s : router.OfType(TS_PKT_DATA)) EXPECT_LE(s.seq + s.body.size(), 131073u + 40000u) << s.seq;
    // A wide window again: the rest goes and the write completes.
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 131074 + 32768, 131072));
    ASSERT_TRUE(WaitFor([](const Sent& s) { return s.type == TS_PKT_DATA && s.seq + s.body.size() == 200001; }));
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 200001, 131072));
    ASSERT_EQ(written.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(written.get(), 0);
    std::string joined(data.size(), '\0');
    // Each packet is laid at its own offset, sequence 1 being offset 0, so resends and their order
    // do not matter.
    for (const auto& s : router.OfType(TS_PKT_DATA)) joined.replace(s.seq - 1, s.body.size(), s.body);
    EXPECT_EQ(joined, data);
}

TEST_F(VtunnelBoundsTest, SegmentsLyingInsideHeldOnesAreDroppedAndTheStreamGoesOn) {
    std::string stream(2000, '\0');  // sequences 1001 to 3000
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('a' + i % 23);
    // Cuts a segment out of the stream by its sequence, so overlapping pieces always agree on the
    // bytes they share.
    auto piece = [&](uint64_t seq, size_t len) { return DataFromPeer(seq, stream.substr(seq - 1001, len)); };
    struct Case {
        const char* what;
        uint64_t firstSeq;
        size_t firstLen;
        uint64_t secondSeq;
        size_t secondLen;
    };
    // In each case the first two pieces arrive beyond a gap at 1001 to 2000 and one lies within
    // the other; the piece that fills the gap comes last.
    const Case cases[] = {
        {"inside a held one", 2001, 1000, 2201, 100},
        {"around a held one", 2201, 100, 2001, 1000},
        {"at a held one's start, shorter", 2001, 1000, 2001, 100},
        {"ending with a held one", 2001, 1000, 2901, 100},
    };
    for (const auto& c : cases) {
        Fresh();
        Open();
        vt->ReceivePacket(piece(c.firstSeq, c.firstLen));
        vt->ReceivePacket(piece(c.secondSeq, c.secondLen));
        vt->ReceivePacket(piece(1001, 1000));
        // A nested piece that stayed in the list could stop the acknowledgement short or deliver
        // its bytes twice. The two pieces together reach 3000, so the answer must be 3001.
        EXPECT_EQ(router.Last().ack, 3001u) << c.what;
        std::string got;
        while (got.size() < stream.size()) {
            // 700 does not divide the pieces evenly, so reads end in the middle of a segment and
            // must resume there.
            std::string buf(700, '\0');
            size_t len = buf.size();
            std::string err;
            ASSERT_EQ(vt->Read(reinterpret_cast<uint8_t*>(buf.data()), &len, err), 0) << c.what << ": " << err;
            got.append(buf, 0, len);
        }
        EXPECT_EQ(got, stream) << c.what;
        vt->ReceivePacket(DataFromPeer(3001, "more"));
        EXPECT_EQ(ReadSome(), "more") << c.what;
    }
}

TEST_F(VtunnelBoundsTest, SegmentSizeSettingIsRefusedWhenNotPositiveAndCutToWhatReceiversTake) {
    struct Case {
        int32_t setting;
        uint32_t segment;
    };
    // Settings of 0 and below fall back to 32768, one of 2 MiB is cut to kMaxDataBodySize, and
    // 4096 is used as given.
    const Case cases[] = {{0, 32768}, {-5, 32768}, {2 << 20, kMaxDataBodySize}, {4096, 4096}};
    const std::string data(3u << 19, 's');  // 1.5 MiB
    for (const auto& c : cases) {
        fake::FakeLocalInfo::Ts2Timings t;
        // Resends after 10 s stay out of the way. The window of 4 MiB lets the whole 1.5 MiB go
        // out without an acknowledgement, so segment sizes depend on the setting alone.
        t.retransmitInterval = 10000 * kTs2VtunnelMs;
        t.openTimeout = 1000 * kTs2VtunnelMs;
        t.maxSegmentSize = c.setting;
        t.maxWindowSize = 4 << 20;
        info.SetTs2Timings(t);
        Fresh();
        Open(4u << 20);
        auto written = WriteAsync(data);
        ASSERT_TRUE(WaitFor([&](const Sent& s) {
            return s.type == TS_PKT_DATA && s.seq + s.body.size() == 1 + data.size();
        })) << c.setting;
        const auto segs = router.OfType(TS_PKT_DATA);
        EXPECT_EQ(segs.front().body.size(), c.segment) << c.setting;
        for (const auto& s : segs) EXPECT_LE(s.body.size(), c.segment) << c.setting;
        vt->ReceivePacket(FromPeer<PacketAck>(1001, 1 + data.size(), 4u << 20));
        ASSERT_EQ(written.wait_for(2s), std::future_status::ready) << c.setting;
        EXPECT_EQ(written.get(), 0) << c.setting;
    }
}

TEST_F(VtunnelBoundsTest, OpenedToInstanceZeroTheTunnelTakesTheAnsweringInstance) {
    // Instance 0 leaves the peer's instance open: the first valid SYN-ACK decides it.
    Fresh(Address{kTs2VtunnelUser, kTs2VtunnelDevB, 0});
    auto opened = std::async(std::launch::async, [&] {
        std::string err;
        return vt->Open(err);
    });
    ASSERT_TRUE(router.WaitCount(1));
    vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 1, 131072));  // from instance kTs2VtunnelInstB
    ASSERT_EQ(opened.get(), 0);
    EXPECT_EQ(vt->GetRemoteInstanceId(), kTs2VtunnelInstB);
    // Another instance of the device is a stranger from now on.
    PacketData* other = DataFromPeer(1001, "other");
    other->srcInstanceId = kTs2VtunnelInstB + 1;
    vt->ReceivePacket(other);
    vt->ReceivePacket(DataFromPeer(1001, "answer"));
    EXPECT_EQ(ReadSome(), "answer");
}

// ---- The pool ----

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool refuses tunnels to devices it does not know, so device B must be known before a
        // tunnel is added.
        info.AddKnownDevice(kTs2VtunnelDevB);
        fake::FakeLocalInfo::Ts2Timings t;
        t.eventsTimeout = 100 * kTs2VtunnelMs;
        info.SetTs2Timings(t);
        PoolSettings s;
        s.removeWait = 20 * kTs2VtunnelMs;
        s.removeTries = 2;
        s.stopRemoverWait = 10 * kTs2VtunnelMs;
        SetPoolSettingsForTest(&s);
        ASSERT_EQ(pool.Start(), 0);
    }
    void TearDown() override {
        pool.Stop();
        SetPoolSettingsForTest(nullptr);
    }
    // The pool owns the tunnel once VtunnelAdd succeeds; if the add is refused, the caller still
    // owns it.
    Vtunnel* NewTunnel(uint64_t device = kTs2VtunnelDevB) {
        return new Vtunnel(Address{kTs2VtunnelUser, kTs2VtunnelDevA, kTs2VtunnelInstA},
                           Address{kTs2VtunnelUser, device, kTs2VtunnelInstB}, "svc", &info);
    }
    fake::FakeLocalInfo info{kTs2VtunnelUser, kTs2VtunnelDevA, kTs2VtunnelInstA};
    Pool pool{false, &info};
};

TEST_F(PoolTest, IdsCountUpSkippingThoseInUseAndZero) {
    // Sets the last id given, not the next one: after 4 the pool hands out 5.
    pool.SetNextIdForTest(4);
    uint32_t id = 0;
    Vtunnel* a = NewTunnel();
    Vtunnel* b = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(a, &id), 0);
    EXPECT_EQ(id, 5u);
    ASSERT_EQ(pool.VtunnelAdd(b, &id), 0);
    EXPECT_EQ(id, 6u);
    pool.SetNextIdForTest(4);
    Vtunnel* c = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(c, &id), 0);
    // Counting from 4 again, 5 and 6 are still in use, so the next free id is 7.
    EXPECT_EQ(id, 7u);
    pool.SetNextIdForTest(0xFFFFFFFFu);
    Vtunnel* d = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(d, &id), 0);
    // Adding 1 to the highest 32-bit id wraps to 0, which is skipped because connection requests
    // carry it as their destination; 1 is next.
    EXPECT_EQ(id, 1u);
    // VtunnelAdd hands the tunnel back held, so each add needs a release. Releasing does not
    // remove it: the count below is still 4.
    for (Vtunnel* vt : {a, b, c, d}) pool.VtunnelRelease(vt);

    std::unique_ptr<Vtunnel> stranger(NewTunnel(0xDEAD));
    EXPECT_EQ(pool.VtunnelAdd(stranger.get(), &id), TS_ERR_NOT_AUTHORIZED);
    EXPECT_EQ(pool.TunnelCount(), 4);
    Vtunnel* found = nullptr;
    EXPECT_EQ(pool.VtunnelFind(12, &found), TS_ERR_NO_HANDLE);
    EXPECT_EQ(found, nullptr);
    // Packets for no tunnel, and connection requests, are dropped.
    Pool::recvPacketHandler(FromPeer<PacketAck>(1, 1), &pool);
    auto* syn = FromPeer<PacketSyn>(0, 0);
    syn->dstVtId = 0;
    Pool::recvPacketHandler(syn, &pool);
}

TEST_F(PoolTest, ATunnelErasedWhileHeldIsFreedAtItsLastRelease) {
    uint32_t id = 0;
    Vtunnel* vt = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(vt, &id), 0);  // held from here
    EXPECT_EQ(pool.VtunnelRemove(id), 0);    // gives up waiting and erases the entry
    EXPECT_EQ(pool.TunnelCount(), 0);
    Vtunnel* found = nullptr;
    EXPECT_EQ(pool.VtunnelFind(id, &found), TS_ERR_NO_HANDLE);
    EXPECT_EQ(pool.VtunnelRelease(vt), 0);  // frees it (the leak check would see it otherwise)

    // A remove that waits for a release destroys the tunnel once it comes.
    Vtunnel* held = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(held, &id), 0);
    // Longer waits and more tries than in SetUp, so that the remove is still waiting when the
    // release comes and does not give up first.
    PoolSettings s;
    s.removeWait = 200 * kTs2VtunnelMs;
    s.removeTries = 8;
    SetPoolSettingsForTest(&s);
    std::atomic<int> remover{0};
    auto removed = std::async(std::launch::async, [&] {
        remover = zqe_test::CurrentThreadId();
        return pool.VtunnelRemove(id);
    });
    // Released while the remove waits for it, not before the remove has begun.
    EXPECT_TRUE(zqe_test::Eventually([&] { return remover != 0 && zqe_test::ThreadWaitsOnALock(remover); }, 30s, 1ms));
    pool.VtunnelRelease(held);
    EXPECT_EQ(removed.get(), 0);
    EXPECT_EQ(pool.TunnelCount(), 0);
}

TEST_F(PoolTest, UnlinkEventForceClosesTheDevicesTunnels) {
    uint32_t id = 0;
    Vtunnel* vt = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(vt, &id), 0);
    // Without this hold the pool still owns the tunnel, so the pointer stays good for the checks
    // below; a forced close does not remove it from the pool.
    pool.VtunnelRelease(vt);
    ccd::CcdiEvent link;
    link.mutable_device_info_change()->set_device_id(kTs2VtunnelDevB);
    link.mutable_device_info_change()->set_change_type(ccd::DEVICE_INFO_CHANGE_TYPE_LINK);
    info.PostEvent(link);
    ccd::CcdiEvent unlink = link;
    unlink.mutable_device_info_change()->set_change_type(ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK);
    // Then another device is unlinked: the pool takes its events in order, so once that
    // device's tunnel is closed the link has been looked at.
    info.AddKnownDevice(kTs2VtunnelDevB + 1);
    Vtunnel* other = NewTunnel(kTs2VtunnelDevB + 1);
    ASSERT_EQ(pool.VtunnelAdd(other, &id), 0);
    pool.VtunnelRelease(other);
    ccd::CcdiEvent otherUnlink = unlink;
    otherUnlink.mutable_device_info_change()->set_device_id(kTs2VtunnelDevB + 1);
    info.PostEvent(otherUnlink);
    EXPECT_TRUE(zqe_test::Eventually([&] { return other->GetState() == VT_CLOSED; }, 30s, 1ms));
    // The link event came before the other device's unlink and so has been handled, yet the tunnel
    // is untouched: only the unlink may close it.
    EXPECT_EQ(vt->GetState(), VT_NEW);
    info.PostEvent(unlink);
    EXPECT_TRUE(zqe_test::Eventually([&] { return vt->GetState() == VT_CLOSED; }, 30s, 1ms));
    EXPECT_EQ(vt->GetState(), VT_CLOSED);
    std::string err;
    EXPECT_EQ(vt->Open(err), TS_ERR_NOT_AUTHORIZED);
}

TEST_F(PoolTest, StopClosesEverythingAndASecondStopIsHarmless) {
    uint32_t id = 0;
    Vtunnel* vt = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(vt, &id), 0);
    pool.VtunnelRelease(vt);
    EXPECT_EQ(pool.Stop(), 0);
    // The tunnel is no longer in the pool, so its pointer must not be used after Stop.
    EXPECT_EQ(pool.TunnelCount(), 0);
    // Stop also gives back the event queue that the running pool had open.
    EXPECT_EQ(info.OpenEventQueues(), 0);
    EXPECT_EQ(pool.Stop(), 0);
    // A stopped pool is not reusable: it can neither be started again nor take new tunnels.
    EXPECT_EQ(pool.Start(), TS_ERR_WRONG_STATE);
    Vtunnel* late = NewTunnel();
    EXPECT_EQ(pool.VtunnelAdd(late, &id), TS_ERR_WRONG_STATE);
    // The refused add left the tunnel with the test.
    delete late;
}

}  // namespace
