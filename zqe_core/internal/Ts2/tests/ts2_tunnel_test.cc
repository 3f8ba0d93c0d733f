// The stack's entry points end to end: device a's pool and tunnels against the
// accepting tunnel peer of device b (testing/fake_tunnel_peer.h) over a direct link on
// 127.0.0.1, with shortened tunnel timings.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "ccdi_rpc.pb.h"
#include "fake_tunnel_peer.h"
#include "test_support.h"
#include "ts2_error.h"
#include "ts2_pxd_fixture.h"
#include "ts_client.h"

using namespace ts2test;
using namespace std::chrono_literals;

namespace {

constexpr VPLTime_t kMs = 1000;

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class TunnelTest : public PxdFixture {
protected:
    void SetUp() override {
        PxdFixture::SetUp();
        devices.a.AddKnownDevice(kDevB);
        devices.b.AddKnownDevice(kDevA);
        devices.a.SetVistelMode(12);  // direct links only: no relay in these tests
        fake::FakeLocalInfo::Ts2Timings t;
        t.retransmitInterval = 30 * kMs;
        t.openTimeout = 3000 * kMs;
        t.readTimeout = 5000 * kMs;
        t.closeTimeout = 3000 * kMs;
        t.eventsTimeout = 200 * kMs;
        t.attemptPrxP2PDelaySec = 0;
        devices.a.SetTs2Timings(t);
    }
    void TearDown() override {
        Ts2::TS_Shutdown();
        if (peer) peer->Stop();
        PxdFixture::TearDown();
    }
    void StartPeer(fake::TunnelPeer::Options options = {}) {
        peer = std::make_unique<fake::TunnelPeer>(&devices.b, options);
        ASSERT_TRUE(peer->Start());
        devices.a.SetDinAddrPort(kDevB, htonl(INADDR_LOOPBACK), peer->Port());
        std::string err;
        ASSERT_EQ(Ts2::TS_Init(kUser, kDevA, kInstA, &devices.a, err), 0) << err;
    }
    TSIOHandle_t Open(const std::string& service = "echo") {
        TsOpenParms_t parms;
        parms.user_id = kUser;
        parms.device_id = kDevB;
        parms.instance_id = kInstB;
        parms.service_name = service;
        TSIOHandle_t h = 0;
        std::string err;
        EXPECT_EQ(Ts2::TS_Open(parms, &h, err), 0) << err;
        return h;
    }
    // Reads exactly n bytes (or fails).
    std::string ReadAll(TSIOHandle_t h, size_t n) {
        std::string out;
        std::vector<char> buf(65536);
        while (out.size() < n) {
            size_t len = buf.size();
            std::string err;
            const int rc = Ts2::TS_Read(h, buf.data(), &len, err);
            if (rc != 0) {
                ADD_FAILURE() << "read " << rc << " " << err << " after " << out.size();
                break;
            }
            out.append(buf.data(), len);
        }
        return out;
    }

    std::unique_ptr<fake::TunnelPeer> peer;
};

TEST_F(TunnelTest, OpenHandshakeDataAtTheirSequencesEchoAndClose) {
    StartPeer();
    const TSIOHandle_t h = Open("echo");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(peer->WaitOpen(3s));
    const std::string data = Pattern(100000, 1);
    std::string err;
    ASSERT_EQ(Ts2::TS_Write(h, data.data(), data.size(), err), 0) << err;
    EXPECT_EQ(ReadAll(h, data.size()), data);

    const auto seen = peer->Received();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[0].type, Ts2::TS_PKT_SYN);
    EXPECT_EQ(seen[0].seq, 0u);
    EXPECT_EQ(seen[0].ack, 0u);
    EXPECT_EQ(seen[0].dstVt, 0u);
    EXPECT_EQ(seen[0].service, "echo");
    EXPECT_EQ(seen[0].srcVt, static_cast<uint32_t>(h));
    EXPECT_EQ(seen[1].type, Ts2::TS_PKT_ACK);  // completes the open
    EXPECT_EQ(seen[1].seq, 1u);
    EXPECT_EQ(seen[1].ack, 1u);
    EXPECT_EQ(seen[1].window, 131072u);
    std::vector<std::pair<uint64_t, uint32_t>> dataSeen;
    for (const auto& s : seen) {
        // A slow run may retransmit; every segment is counted once, as first sent.
        if (s.type != Ts2::TS_PKT_DATA) continue;
        const std::pair<uint64_t, uint32_t> seg(s.seq, s.size);
        if (std::find(dataSeen.begin(), dataSeen.end(), seg) == dataSeen.end()) dataSeen.push_back(seg);
    }
    const std::vector<std::pair<uint64_t, uint32_t>> expected{
        {1, 32768}, {32769, 32768}, {65537, 32768}, {98305, 1696}};
    EXPECT_EQ(dataSeen, expected);
    EXPECT_EQ(peer->ReceivedBytes(), data);

    ASSERT_EQ(Ts2::TS_Close(h, err), 0) << err;
    EXPECT_TRUE(peer->WaitFin(2s));
    EXPECT_EQ(Ts2::TS_Close(h, err), TS_ERR_NO_HANDLE);
    EXPECT_EQ(err, "Handle not found");
    size_t len = 10;
    char buf[10];
    EXPECT_EQ(Ts2::TS_Read(h, buf, &len, err), TS_ERR_NO_HANDLE);
}

struct DropCase {
    int recvEvery;
    int ackEvery;
    int phase;
};

class TunnelDropTest : public TunnelTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(TunnelDropTest, SixteenMiBArriveByteExactThroughDrops) {
    fake::TunnelPeer::Options o;
    o.echo = false;
    o.dropRecvDataEvery = GetParam().recvEvery;
    o.dropAckEvery = GetParam().ackEvery;
    o.dropPhase = GetParam().phase;
    StartPeer(o);
    const TSIOHandle_t h = Open("sink");
    const std::string data = Pattern(16u << 20, 1000 + GetParam().phase);
    std::string err;
    // Several writes, as a caller streams a file.
    for (size_t at = 0; at < data.size(); at += 4u << 20) {
        ASSERT_EQ(Ts2::TS_Write(h, data.data() + at, 4u << 20, err), 0) << err;
    }
    ASSERT_TRUE(peer->WaitReceived(data.size(), 5s));
    EXPECT_TRUE(peer->ReceivedBytes() == data);
    EXPECT_EQ(Ts2::TS_Close(h, err), 0) << err;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TunnelDropTest,
                         ::testing::Values(DropCase{7, 0, 0}, DropCase{11, 5, 3}, DropCase{13, 17, 6}));

TEST_F(TunnelTest, ReorderedAndDroppedEchoIsReassembledAndNeverAcknowledgedAhead) {
    fake::TunnelPeer::Options o;
    o.reorderEcho = true;
    o.dropSendDataEvery = 23;
    o.dropPhase = 4;
    o.segment = 16384;
    o.retransmit = 15ms;
    StartPeer(o);
    const TSIOHandle_t h = Open("echo");
    const std::string data = Pattern(16u << 20, 77);
    auto reader = std::async(std::launch::async, [&] { return ReadAll(h, data.size()); });
    std::string err;
    ASSERT_EQ(Ts2::TS_Write(h, data.data(), data.size(), err), 0) << err;
    EXPECT_TRUE(reader.get() == data);
    EXPECT_TRUE(peer->WaitEchoAcked(5s));
    EXPECT_EQ(peer->AckViolations(), 0);
}

// A peer that keeps to the open's window keeps a whole window in flight past the last
// acknowledgement it saw, whatever the windows of later ACKs say, while the reader lags
// (it reads only when the peer can send no more). Nothing is dropped, so the stream needs
// no retransmission; and since the acknowledgement is held back while more than a window
// is unread, the peer is never more than twice the window ahead of the reader.
TEST_F(TunnelTest, APeerKeepingAWholeWindowInFlightPastALaggingReaderLosesNothing) {
    constexpr uint64_t kWindow = 131072;
    fake::TunnelPeer::Options o;
    o.retransmit = 1s;
    StartPeer(o);
    const TSIOHandle_t h = Open("echo");
    ASSERT_TRUE(peer->WaitOpen(3s));
    const std::string data = Pattern(4u << 20, 5);
    auto written = std::async(std::launch::async, [&] {
        std::string err;
        return Ts2::TS_Write(h, data.data(), data.size(), err);
    });
    std::string got;
    std::vector<char> buf(40000);  // a reader that leaves part of a segment unread
    uint64_t mostAhead = 0;
    while (got.size() < data.size()) {
        ASSERT_TRUE(peer->WaitEchoStalled(60s)) << "after " << got.size();
        mostAhead = std::max(mostAhead, peer->NextSendSeq() - 1 - got.size());
        size_t len = buf.size();
        std::string err;
        ASSERT_EQ(Ts2::TS_Read(h, buf.data(), &len, err), 0) << err << " after " << got.size();
        got.append(buf.data(), len);
    }
    EXPECT_EQ(written.get(), 0);
    EXPECT_TRUE(got == data);
    EXPECT_LE(mostAhead, 2 * kWindow);
    // One round may come from a loaded machine; a receiver that drops the tails of bursts
    // needs several for a stream of this length.
    EXPECT_LE(peer->EchoRetransmissions(), 1);
    EXPECT_EQ(peer->AckViolations(), 0);
}

TEST_F(TunnelTest, UnlinkEventWakesABlockedReadWithClosed) {
    StartPeer();
    const TSIOHandle_t h = Open();
    const int lookups = devices.a.ReadTimeoutLookups();
    auto reader = std::async(std::launch::async, [&] {
        char buf[100];
        size_t len = sizeof(buf);
        std::string err;
        const int rc = Ts2::TS_Read(h, buf, &len, err);
        return std::make_pair(rc, err);
    });
    // The unlink must find the read inside its wait: a read that starts after the close
    // is refused for the tunnel's state instead.
    ASSERT_TRUE(zqe_test::Eventually([&] { return devices.a.ReadTimeoutLookups() > lookups; }, 10s, 1ms));
    ccd::CcdiEvent ev;
    ev.mutable_device_info_change()->set_device_id(kDevB);
    ev.mutable_device_info_change()->set_change_type(ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK);
    devices.a.PostEvent(ev);
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    const auto [rc, err] = reader.get();
    EXPECT_EQ(rc, TS_ERR_CLOSED);
    EXPECT_EQ(err, "Read aborted by close");
    std::string e;
    EXPECT_EQ(Ts2::TS_Write(h, "x", 1, e), TS_ERR_CLOSED);
    EXPECT_EQ(Ts2::TS_Close(h, e), 0);
}

TEST_F(TunnelTest, DroppedEventQueueIsRecreatedSoALaterUnlinkStillCloses) {
    StartPeer();
    const TSIOHandle_t h = Open();
    ASSERT_EQ(devices.a.OpenEventQueues(), 1);
    devices.a.DropEventQueues();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (devices.a.OpenEventQueues() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(devices.a.OpenEventQueues(), 1);
    ccd::CcdiEvent ev;
    ev.mutable_device_info_change()->set_device_id(kDevB);
    ev.mutable_device_info_change()->set_change_type(ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK);
    devices.a.PostEvent(ev);
    // A read that waits when the unlink closes the tunnel is aborted as closed; one that
    // starts after the close finds the tunnel in its closed state (wrong state). Either
    // way a write after it is refused as closed.
    char buf[100];
    size_t len = sizeof(buf);
    std::string err;
    const int read = Ts2::TS_Read(h, buf, &len, err);
    EXPECT_TRUE(read == TS_ERR_CLOSED || read == TS_ERR_WRONG_STATE) << read << " " << err;
    EXPECT_EQ(Ts2::TS_Write(h, "x", 1, err), TS_ERR_CLOSED);
    EXPECT_EQ(err, "Tunnel is closed");
    EXPECT_EQ(Ts2::TS_Close(h, err), 0);
    Ts2::TS_Shutdown();
    // A stopping pool is not given a new queue.
    EXPECT_EQ(devices.a.OpenEventQueues(), 0);
}

TEST_F(TunnelTest, PeerFinLeavesUnreadBytesThenClosedAndCloseSendsNoFin) {
    StartPeer();
    const TSIOHandle_t h = Open();
    std::string err;
    const std::string data = Pattern(500, 5);
    ASSERT_EQ(Ts2::TS_Write(h, data.data(), data.size(), err), 0);
    ASSERT_TRUE(peer->WaitEchoAcked(3s));
    peer->SendFin();
    // The daemon answers the FIN while it holds the tunnel, so once the answer is here a
    // read finds the tunnel closing; one that came first would wait and be woken instead.
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            const auto seen = peer->Received();
            return std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.type == Ts2::TS_PKT_FIN_ACK; });
        },
        10s, 1ms));
    EXPECT_EQ(ReadAll(h, 500), data);
    char buf[10];
    size_t len = sizeof(buf);
    EXPECT_EQ(Ts2::TS_Read(h, buf, &len, err), TS_ERR_CLOSED);
    EXPECT_EQ(err, "Tunnel is already closed");
    EXPECT_EQ(len, 0u);
    const uint32_t closed = peer->DaemonVt();
    EXPECT_EQ(Ts2::TS_Close(h, err), 0);
    // A tunnel opened after the close: the link carries the daemon's packets in the order
    // sent, so once its SYN is here anything the close sent is here too.
    const TSIOHandle_t next = Open();
    ASSERT_TRUE(peer->WaitOpen(2s));
    for (const auto& s : peer->Received())
        EXPECT_FALSE(s.srcVt == closed && s.type == Ts2::TS_PKT_FIN);  // it answered the peer's FIN, sent none
    EXPECT_EQ(Ts2::TS_Close(next, err), 0);
}

TEST_F(TunnelTest, PacketsFromAnotherTunnelOfThePeerAreDropped) {
    StartPeer();
    const TSIOHandle_t h = Open();
    ASSERT_TRUE(peer->WaitOpen(2s));
    const size_t before = peer->Received().size();
    auto* forged = new Ts2::PacketData(reinterpret_cast<const uint8_t*>("forged"), 6, 0);
    forged->srcDeviceId = kDevB;
    forged->srcInstanceId = kInstB;
    forged->srcVtId = peer->PeerVt() + 1;
    forged->dstDeviceId = kDevA;
    forged->dstInstanceId = kInstA;
    forged->dstVtId = peer->DaemonVt();
    const uint64_t seq = peer->NextSendSeq();
    forged->seqNum = seq;
    peer->SendRaw(forged);
    // Then the same bytes' place from the tunnel itself: the daemon takes the peer's
    // packets in the order sent, so once this one is acknowledged the forged one has been
    // looked at.
    auto* real = new Ts2::PacketData(reinterpret_cast<const uint8_t*>("real"), 4, 0);
    real->srcDeviceId = kDevB;
    real->srcInstanceId = kInstB;
    real->srcVtId = peer->PeerVt();
    real->dstDeviceId = kDevA;
    real->dstInstanceId = kInstA;
    real->dstVtId = peer->DaemonVt();
    real->seqNum = seq;
    peer->SendRaw(real);
    ASSERT_TRUE(zqe_test::Eventually([&] { return peer->Received().size() > before; }, 10s, 1ms));
    const auto seen = peer->Received();
    EXPECT_EQ(seen.size(), before + 1);  // the forged one was not acknowledged
    EXPECT_EQ(seen.back().type, Ts2::TS_PKT_ACK);
    EXPECT_EQ(seen.back().ack, seq + 4);
    EXPECT_EQ(ReadAll(h, 4), "real");
    fake::FakeLocalInfo::Ts2Timings t;
    t.readTimeout = 100 * kMs;
    devices.a.SetTs2Timings(t);
    char buf[16];
    size_t len = sizeof(buf);
    std::string err;
    EXPECT_EQ(Ts2::TS_Read(h, buf, &len, err), TS_ERR_TIMEOUT);
    EXPECT_EQ(err, "Read timed out");
}

TEST_F(TunnelTest, EntryPointErrors) {
    std::string err;
    TsOpenParms_t parms;
    parms.user_id = kUser;
    parms.device_id = kDevB;
    TSIOHandle_t h = 99;
    EXPECT_EQ(Ts2::TS_Open(parms, &h, err), TS_ERR_WRONG_STATE);
    EXPECT_EQ(err, "TS not initialized");
    EXPECT_EQ(Ts2::TS_Write(1, "x", 1, err), TS_ERR_WRONG_STATE);

    fake::TunnelPeer::Options silent;
    silent.silent = true;
    fake::FakeLocalInfo::Ts2Timings t;
    t.openTimeout = 300 * kMs;
    devices.a.SetTs2Timings(t);
    StartPeer(silent);
    EXPECT_EQ(Ts2::TS_Init(kUser, kDevA, kInstA, &devices.a, err), TS_ERR_WRONG_STATE);
    EXPECT_EQ(err, "TS already initialized");

    parms.instance_id = kInstB;
    EXPECT_EQ(Ts2::TS_Open(parms, &h, err), TS_ERR_TIMEOUT);
    EXPECT_EQ(h, 99u);

    parms.device_id = 0xDEAD;  // not one of the user's devices
    EXPECT_EQ(Ts2::TS_Open(parms, &h, err), TS_ERR_NOT_AUTHORIZED);
    EXPECT_EQ(err, "Vtunnel creation failed");

    uint16_t port = 7;
    EXPECT_EQ(Ts2::TS_GetListenPort(&port), TS_ERR_INVALID);
    EXPECT_EQ(port, 7);
}

}  // namespace
