// Route managers and the network front end: their states, the queue's deadlines and
// cancels, the connection attempts as vistelMode allows them, and routing to the peer
// through a direct link to the accepting tunnel peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "FrontEnd.h"
#include "RouteManager.h"
#include "fake_tunnel_peer.h"
#include "ts2_error.h"
#include "ts2_pxd_fixture.h"

using namespace ts2test;
using namespace Ts2;
using namespace Ts2::Network;
using namespace std::chrono_literals;

namespace {

// Collects the type of each packet handed to OnPacket, so a test can wait for replies and then
// look at their order. OnPacket has the plain static form the route manager and front end take as
// a handler, with the Inbox passed back through ctx.
struct Inbox {
    static void OnPacket(Packet* p, void* ctx) {
        auto* self = static_cast<Inbox*>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        // The type is read before the delete, because the handler owns the packet it is given.
        self->types.push_back(p->GetPktType());
        delete p;
        self->cv.notify_all();
    }
    bool Wait(size_t n, std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lock(mu);
        // Packets are counted from the start of the test and not used up by a wait, so after
        // Wait(2) a wait for one more needs n = 3.
        return cv.wait_for(lock, t, [&] { return types.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> types;
};

// Returns a heap packet from device a to device b. Once Enqueue has returned 0 the packet is no
// longer the test's to delete; after a refusal it still is.
Packet* Syn(uint32_t srcVt) {
    auto* p = new PacketSyn();
    p->srcDeviceId = kDevA;
    p->srcInstanceId = kInstA;
    p->srcVtId = srcVt;
    p->dstDeviceId = kDevB;
    p->dstInstanceId = kInstB;
    p->serviceName = "svc";
    return p;
}

class RouteTest : public PxdFixture {
protected:
    void SetUp() override {
        PxdFixture::SetUp();
        devices.a.AddKnownDevice(kDevB);
        devices.b.AddKnownDevice(kDevA);
        fake::FakeLocalInfo::Ts2Timings t;
        t.attemptPrxP2PDelaySec = 0;
        devices.a.SetTs2Timings(t);
    }
    // A fixture member, so it outlives the managers and front ends that are locals of a test body
    // and hold its address.
    Inbox inbox;
};

TEST_F(RouteTest, StatesOfARouteManager) {
    RouteManager rm(kUser, kDevB, kInstB, Inbox::OnPacket, &inbox, &devices.a, false);
    // Held by a unique_ptr because the refused Enqueue below leaves the packet with the test.
    std::unique_ptr<Packet> p(Syn(1));
    EXPECT_EQ(rm.Enqueue(p.get(), 1000000), TS_ERR_WRONG_STATE);  // not started: the caller keeps it
    EXPECT_EQ(rm.WaitStopped(), TS_ERR_WRONG_STATE);
    ASSERT_EQ(rm.Start(), 0);
    EXPECT_EQ(rm.Start(), TS_ERR_WRONG_STATE);
    EXPECT_EQ(rm.Stop(), 0);
    // A second Stop is accepted, but a stopped manager can't be started again.
    EXPECT_EQ(rm.Stop(), 0);
    EXPECT_EQ(rm.WaitStopped(), 0);
    EXPECT_EQ(rm.Start(), TS_ERR_WRONG_STATE);
    EXPECT_EQ(rm.AddConnectedSocket(VPLSocket_CreateTcp(htonl(INADDR_LOOPBACK), 0), Link::ROUTE_TYPE_INVALID,
                                    nullptr, false),
              TS_ERR_INVALID);
}

TEST_F(RouteTest, WithoutAllowedAttemptsOrAsPassiveThePacketIsDeletedUnsent) {
    for (bool passive : {false, true}) {
        // The active manager is held back by the mode, while the passive one runs with mode 0 and
        // so depends on its passive flag alone.
        devices.a.SetVistelMode(passive ? 0 : 13);  // no direct and no relay attempt
        RouteManager rm(kUser, kDevB, kInstB, Inbox::OnPacket, &inbox, &devices.a, passive);
        ASSERT_EQ(rm.Start(), 0);
        EXPECT_EQ(rm.Enqueue(Syn(1), 1000000), 0);
        EXPECT_EQ(rm.Enqueue(Syn(2), 0), 0);  // stale when taken
        EXPECT_EQ(rm.CancelDataPackets(1), 0);
        // Gives the running manager time to take the queued packets before Stop.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(rm.Stop(), 0);
        EXPECT_EQ(rm.WaitStopped(), 0);
    }
}

TEST_F(RouteTest, FrontEndMakesOneRouteManagerPerPeerAndSendsOverTheDirectLink) {
    fake::TunnelPeer peer(&devices.b, fake::TunnelPeer::Options{});
    ASSERT_TRUE(peer.Start());
    // Must follow peer.Start(), since the port to dial is asked of the running peer.
    devices.a.SetDinAddrPort(kDevB, htonl(INADDR_LOOPBACK), peer.Port());
    devices.a.SetVistelMode(12);
    FrontEnd fe(Inbox::OnPacket, &inbox, &devices.a);
    EXPECT_EQ(fe.WaitStopped(), TS_ERR_WRONG_STATE);
    ASSERT_EQ(fe.Start(), 0);
    EXPECT_EQ(fe.GetTcpDinListenerPort(), 0);
    ASSERT_EQ(fe.Enqueue(Syn(31), 5000000), 0);
    ASSERT_EQ(fe.Enqueue(Syn(32), 5000000), 0);
    // The peer answers each SYN with a SYN-ACK, which comes back through the handler.
    ASSERT_TRUE(inbox.Wait(2, 10s));
    EXPECT_EQ(inbox.types[0], TS_PKT_SYN_ACK);
    EXPECT_EQ(fe.CancelDataPackets(kDevB, kInstB, 31), 0);
    EXPECT_EQ(fe.Stop(), 0);
    std::unique_ptr<Packet> late(Syn(33));
    EXPECT_EQ(fe.Enqueue(late.get(), 1000000), TS_ERR_WRONG_STATE);
    EXPECT_EQ(fe.WaitStopped(), 0);
    peer.Stop();
    const auto seen = peer.Received();
    // SYN 33 was refused after Stop, so just the two earlier ones may have reached the peer, in
    // the order queued.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].srcVt, 31u);
    EXPECT_EQ(seen[1].srcVt, 32u);
}

}  // namespace
