// A virtual tunnel alone: its packets go to a router of the test, which records them;
// the test plays the peer by handing the tunnel packets directly.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Pool.h"
#include "SendWindow.h"
#include "Vtunnel.h"
#include "ccdi_rpc.pb.h"
#include "fake_local_info.h"
#include "ts2_error.h"

using namespace Ts2;
using namespace Ts2::Transport;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kUser = 7;
constexpr uint64_t kDevA = 100, kDevB = 200;
constexpr uint32_t kInstA = 1, kInstB = 2;
constexpr uint32_t kMyVt = 55, kPeerVt = 77;
constexpr VPLTime_t kMs = 1000;

struct Sent {
    uint8_t type;
    uint64_t seq, ack;
    uint32_t window;
    std::string body;
};

class RecordingRouter : public Network::PacketRouter {
public:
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
    int CancelDataPackets(uint64_t, uint32_t, uint32_t) override {
        ++cancels;
        return 0;
    }
    bool WaitCount(size_t n, std::chrono::milliseconds t = 2000ms) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, t, [&] { return sent.size() >= n; });
    }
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
    auto* p = new T();
    p->srcDeviceId = kDevB;
    p->srcInstanceId = kInstB;
    p->srcVtId = kPeerVt;
    p->dstDeviceId = kDevA;
    p->dstInstanceId = kInstA;
    p->dstVtId = kMyVt;
    p->seqNum = seq;
    p->ackNum = ack;
    p->window = window;
    return p;
}

PacketData* DataFromPeer(uint64_t seq, const std::string& body) {
    auto* copy = new uint8_t[body.size() + 1];
    std::memcpy(copy, body.data(), body.size());
    auto* p = new PacketData(copy, static_cast<uint32_t>(body.size()), 1);
    p->srcDeviceId = kDevB;
    p->srcInstanceId = kInstB;
    p->srcVtId = kPeerVt;
    p->dstDeviceId = kDevA;
    p->dstInstanceId = kInstA;
    p->dstVtId = kMyVt;
    p->seqNum = seq;
    return p;
}

class VtunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::FakeLocalInfo::Ts2Timings t;
        t.retransmitInterval = 40 * kMs;
        t.openTimeout = 1000 * kMs;
        t.readTimeout = 300 * kMs;
        t.closeTimeout = 200 * kMs;
        info.SetTs2Timings(t);
        vt = std::make_unique<Vtunnel>(Address{kUser, kDevA, kInstA}, Address{kUser, kDevB, kInstB}, "svc", &info);
        vt->SetVtId(kMyVt);
        vt->SetFrontEnd(&router);
    }
    // Opens against a SYN-ACK with the peer's sequence 1000 (so data starts at 1001).
    void Open(uint32_t window = 131072) {
        auto opened = std::async(std::launch::async, [&] {
            std::string err;
            return vt->Open(err);
        });
        ASSERT_TRUE(router.WaitCount(1));
        vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 1, window));
        ASSERT_EQ(opened.get(), 0);
        ASSERT_EQ(vt->GetState(), VT_OPEN);
    }
    std::string ReadSome(size_t max = 65536) {
        std::string buf(max, '\0');
        size_t len = max;
        std::string err;
        EXPECT_EQ(vt->Read(reinterpret_cast<uint8_t*>(buf.data()), &len, err), 0) << err;
        buf.resize(len);
        return buf;
    }

    fake::FakeLocalInfo info{kUser, kDevA, kInstA};
    RecordingRouter router;
    std::unique_ptr<Vtunnel> vt;
};

TEST_F(VtunnelTest, OpenDropsBadSynAcksWithinOneTimeOutAndAcknowledges) {
    auto opened = std::async(std::launch::async, [&] {
        std::string err;
        return vt->Open(err);
    });
    ASSERT_TRUE(router.WaitCount(1));
    const Sent syn = router.All()[0];
    EXPECT_EQ(syn.type, TS_PKT_SYN);
    EXPECT_EQ(syn.body, "svc");
    vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 2, 131072));  // acknowledges the wrong number
    auto* zero = FromPeer<PacketSynAck>(1000, 1, 131072);
    zero->srcVtId = 0;
    vt->ReceivePacket(zero);
    auto* stranger = FromPeer<PacketSynAck>(1000, 1, 131072);
    stranger->srcDeviceId = kDevB + 1;  // another device
    vt->ReceivePacket(stranger);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vt->GetState(), VT_SYN_SENT);
    vt->ReceivePacket(FromPeer<PacketSynAck>(1000, 1, 131072));
    ASSERT_EQ(opened.get(), 0);
    ASSERT_TRUE(router.WaitCount(2));
    const Sent ack = router.All()[1];
    EXPECT_EQ(ack.type, TS_PKT_ACK);
    EXPECT_EQ(ack.seq, 1u);
    EXPECT_EQ(ack.ack, 1001u);
    EXPECT_EQ(ack.window, 131072u);
}

TEST_F(VtunnelTest, OutOfOrderAndDuplicateDataGetTheCumulativeAcknowledgementOnly) {
    Open();
    const std::string first(1000, 'a'), second(1000, 'b');
    vt->ReceivePacket(DataFromPeer(2001, second));  // 1001..2000 missing
    ASSERT_TRUE(router.WaitCount(3));
    EXPECT_EQ(router.Last().ack, 1001u);
    vt->ReceivePacket(DataFromPeer(2001, second));  // the same again
    ASSERT_TRUE(router.WaitCount(4));
    EXPECT_EQ(router.Last().ack, 1001u);
    vt->ReceivePacket(DataFromPeer(1001, first));  // the gap filled: past both
    ASSERT_TRUE(router.WaitCount(5));
    EXPECT_EQ(router.Last().ack, 3001u);
    EXPECT_EQ(ReadSome(), first + second);
    // A late retransmission of bytes already read is dropped, not filed again.
    vt->ReceivePacket(DataFromPeer(1001, first));
    ASSERT_TRUE(router.WaitCount(6));
    EXPECT_EQ(router.Last().ack, 3001u);
    std::string buf(10, '\0');
    size_t len = 10;
    std::string err;
    EXPECT_EQ(vt->Read(reinterpret_cast<uint8_t*>(buf.data()), &len, err), TS_ERR_TIMEOUT);
    // An empty DATA packet gets no answer.
    vt->ReceivePacket(DataFromPeer(3001, ""));
    std::this_thread::sleep_for(30ms);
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
    const Case cases[] = {{"device", kDevB + 1, kInstB, kPeerVt},
                          {"instance", kDevB, kInstB + 1, kPeerVt},
                          {"tunnel", kDevB, kInstB, kPeerVt + 1}};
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
        EXPECT_EQ(router.All().size(), 2u) << c.what;
        EXPECT_EQ(vt->GetState(), VT_OPEN) << c.what;
    }
    vt->ReceivePacket(DataFromPeer(1001, "friend"));
    ASSERT_TRUE(router.WaitCount(3));
    EXPECT_EQ(ReadSome(), "friend");
}

TEST_F(VtunnelTest, WriteSendsSegmentsAtTheirSequencesAndReturnsOnTheCoveringAck) {
    Open();
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto written = std::async(std::launch::async, [&] {
        std::string err;
        return vt->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), err);
    });
    ASSERT_TRUE(router.WaitCount(6));
    const auto segs = router.OfType(TS_PKT_DATA);
    ASSERT_EQ(segs.size(), 4u);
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
    EXPECT_EQ(written.wait_for(50ms), std::future_status::timeout);
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 100001));
    ASSERT_EQ(written.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(written.get(), 0);
    EXPECT_GE(router.cancels.load(), 1);
    std::string err;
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
        EXPECT_EQ(s.body.size(), s.seq == 1 ? 32768u : 40000u - 32768u);
    }
    EXPECT_GE(times[1], 2);
    EXPECT_GE(times[32769], 2);
    vt->ReceivePacket(FromPeer<PacketAck>(1001, 40001));
    EXPECT_EQ(written.get(), 0);
}

TEST(SendWindowTest, SegmentsDueAtTheSameMomentAreAllScheduled) {
    SendWindow w(32768, 131072);
    std::lock_guard<std::mutex> lock(w.segs_mutex);
    static const uint8_t body[10] = {};
    for (uint64_t seq : {1, 11, 21}) {
        auto seg = std::make_unique<send_segment>();
        seg->packet = std::make_unique<PacketData>(body, 10, 0);
        seg->packet->seqNum = seq;
        seg->sendTime = 5000;
        seg->interval = 100;
        seg->bufferIndex = 1;
        w.InsertSegments(std::move(seg));
    }
    EXPECT_EQ(w.sendSegments.size(), 3u);
    EXPECT_EQ(w.retrySegments.size(), 3u);
    EXPECT_EQ(w.segmentSize, 30u);
    PacketAck ack;
    ack.ackNum = 21;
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
    vt->ReceivePacket(FromPeer<PacketFin>(1001, 1));
    const auto [rc, err] = written.get();
    EXPECT_EQ(rc, TS_ERR_CLOSED);
    EXPECT_EQ(err, "Write aborted by Close");
    ASSERT_TRUE(router.WaitCount(4));
    const Sent finAck = router.Last();
    EXPECT_EQ(finAck.type, TS_PKT_FIN_ACK);
    EXPECT_EQ(finAck.ack, 1002u);
    EXPECT_EQ(vt->GetState(), VT_CLOSING);
    std::string e;
    EXPECT_EQ(vt->Close(e), 0);
    EXPECT_EQ(vt->GetState(), VT_CLOSED);
    EXPECT_TRUE(router.OfType(TS_PKT_FIN).empty());
}

TEST_F(VtunnelTest, CloseWithASilentPeerTimesOutThenIsClosed) {
    Open();
    std::string err;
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
    ASSERT_TRUE(router.WaitCount(1));
    EXPECT_EQ(vt->ForceClose(), 0);
    EXPECT_EQ(opened.get(), TS_ERR_CLOSED);
    std::string err;
    EXPECT_EQ(vt->Open(err), TS_ERR_NOT_AUTHORIZED);
}

TEST_F(VtunnelTest, OpenAgainstASilentPeerTimesOut) {
    fake::FakeLocalInfo::Ts2Timings t;
    t.openTimeout = 100 * kMs;
    info.SetTs2Timings(t);
    std::string err;
    EXPECT_EQ(vt->Open(err), TS_ERR_TIMEOUT);
    EXPECT_EQ(vt->GetState(), VT_SYN_SENT);
}

// ---- The pool ----

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        info.AddKnownDevice(kDevB);
        fake::FakeLocalInfo::Ts2Timings t;
        t.eventsTimeout = 100 * kMs;
        info.SetTs2Timings(t);
        PoolSettings s;
        s.removeWait = 20 * kMs;
        s.removeTries = 2;
        s.stopRemoverWait = 10 * kMs;
        SetPoolSettingsForTest(&s);
        ASSERT_EQ(pool.Start(), 0);
    }
    void TearDown() override {
        pool.Stop();
        SetPoolSettingsForTest(nullptr);
    }
    Vtunnel* NewTunnel(uint64_t device = kDevB) {
        return new Vtunnel(Address{kUser, kDevA, kInstA}, Address{kUser, device, kInstB}, "svc", &info);
    }
    fake::FakeLocalInfo info{kUser, kDevA, kInstA};
    Pool pool{false, &info};
};

TEST_F(PoolTest, IdsCountUpSkippingThoseInUseAndZero) {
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
    EXPECT_EQ(id, 7u);
    pool.SetNextIdForTest(0xFFFFFFFFu);
    Vtunnel* d = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(d, &id), 0);
    EXPECT_EQ(id, 1u);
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
    PoolSettings s;
    s.removeWait = 200 * kMs;
    s.removeTries = 8;
    SetPoolSettingsForTest(&s);
    auto removed = std::async(std::launch::async, [&] { return pool.VtunnelRemove(id); });
    std::this_thread::sleep_for(50ms);
    pool.VtunnelRelease(held);
    EXPECT_EQ(removed.get(), 0);
    EXPECT_EQ(pool.TunnelCount(), 0);
}

TEST_F(PoolTest, UnlinkEventForceClosesTheDevicesTunnels) {
    uint32_t id = 0;
    Vtunnel* vt = NewTunnel();
    ASSERT_EQ(pool.VtunnelAdd(vt, &id), 0);
    pool.VtunnelRelease(vt);
    ccd::CcdiEvent link;
    link.mutable_device_info_change()->set_device_id(kDevB);
    link.mutable_device_info_change()->set_change_type(ccd::DEVICE_INFO_CHANGE_TYPE_LINK);
    info.PostEvent(link);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vt->GetState(), VT_NEW);
    ccd::CcdiEvent unlink = link;
    unlink.mutable_device_info_change()->set_change_type(ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK);
    info.PostEvent(unlink);
    for (int i = 0; i < 100 && vt->GetState() != VT_CLOSED; ++i) std::this_thread::sleep_for(10ms);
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
    EXPECT_EQ(pool.TunnelCount(), 0);
    EXPECT_EQ(info.OpenEventQueues(), 0);
    EXPECT_EQ(pool.Stop(), 0);
    EXPECT_EQ(pool.Start(), TS_ERR_WRONG_STATE);
    Vtunnel* late = NewTunnel();
    EXPECT_EQ(pool.VtunnelAdd(late, &id), TS_ERR_WRONG_STATE);
    delete late;
}

}  // namespace
