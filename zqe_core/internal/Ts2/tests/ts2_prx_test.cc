// Relayed and peer-to-peer links: the connect helper of device a reaches the accept
// helper behind the relay listener of device b through the scripted relay fake
// (testing/fake_relay_server.h); the fake's incoming-request message is handed to b as
// the notification service would.
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "EndPoint.h"
#include "PrxP2PConnHelper.h"
#include "PrxP2PListener.h"
#include "RouteManager.h"
#include "fake_relay_server.h"
#include "p2p.h"
#include "ts2_error.h"
#include "ts2_pxd_fixture.h"
#include "ts2_test_util.h"
#include "vpl_error.h"

using namespace ts2test;
using namespace Ts2;
using namespace Ts2::Link;
using namespace Ts2::Network;
using namespace std::chrono_literals;

namespace {

class PrxTest : public PxdFixture {
protected:
    void SetUp() override {
        PxdFixture::SetUp();
        p2p_setPollTimeoutForTest(2 * kSecond);
    }
    void TearDown() override {
        p2p_setPollTimeoutForTest(VPLTIME_INVALID);
        PxdFixture::TearDown();
    }

    fake::RelayServerOptions Options() {
        fake::RelayServerOptions o;
        o.accounts = {{devices.relayBlobA, devices.relayKeyA, kUser, kDevA, std::to_string(kInstA)},
                      {devices.relayBlobB, devices.relayKeyB, kUser, kDevB, std::to_string(kInstB)}};
        return o;
    }
    void UseRelay(const fake::RelayServer& relay) {
        Settings s = CurrentSettings();
        s.relayPort = relay.Port();
        SetSettingsForTest(&s);
    }
    // Starts b's listener and waits until its relay client is in.
    std::unique_ptr<PrxP2PListener> Listen(fake::RelayServer& relay) {
        auto l = std::make_unique<PrxP2PListener>(&HandOvers::Accepted, &accepted, &devices.b);
        EXPECT_EQ(l->Start(), 0);
        EXPECT_TRUE(relay.WaitUntil([&] { return relay.LoginsAccepted() >= 1; }, 5s));
        return l;
    }
    // Forwards the relay's next incoming-request message to b, as the notification
    // service would.
    void DeliverAttempt(fake::RelayServer& relay, size_t index) {
        ASSERT_TRUE(relay.WaitUntil([&] { return relay.Attempts().size() > index; }, 10s));
        const auto attempt = relay.Attempts()[index];
        EXPECT_EQ(attempt.targetDevice, kDevB);
        EXPECT_EQ(devices.b.AnsNotifyIncomingClient(reinterpret_cast<const char*>(attempt.message.data()),
                                                    static_cast<uint32_t>(attempt.message.size())),
                  0);
    }
    static void StopListener(PrxP2PListener& l) {
        EXPECT_EQ(l.Stop(), 0);
        EXPECT_EQ(l.WaitStopped(), 0);
    }

    HandOvers connected, accepted;
};

TEST_F(PrxTest, ConnectHelperReachesTheAcceptHelperThroughTheRelay) {
    fake::RelayServer relay(Options());
    UseRelay(relay);
    auto listener = Listen(relay);
    PrxP2PConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
    ASSERT_EQ(helper.Connect(), 0);
    EXPECT_EQ(helper.Connect(), TS_ERR_WRONG_STATE);
    DeliverAttempt(relay, 0);

    ASSERT_TRUE(connected.WaitFinals(1, 20s));
    ASSERT_TRUE(accepted.WaitFinals(1, 20s));
    EXPECT_EQ(helper.WaitDone(), 0);

    // Each side hands over the relayed link once, with the device-to-device key, and its
    // final call last. The peer-to-peer thread starts just before the relayed socket is
    // handed over, so on loopback its link may come first.
    const auto relayedOf = [](const auto& list) {
        return std::count_if(list.begin(), list.end(), [](const auto& h) { return h.routeType == ROUTE_TYPE_PRX; });
    };
    const auto firstRelayed = [](const auto& list) {
        return std::find_if(list.begin(), list.end(), [](const auto& h) { return h.routeType == ROUTE_TYPE_PRX; });
    };
    const auto out = connected.All();
    ASSERT_GE(out.size(), 2u);
    ASSERT_EQ(relayedOf(out), 1);
    EXPECT_EQ(firstRelayed(out)->key, devices.keyAtoB);
    EXPECT_EQ(out.back().routeType, ROUTE_TYPE_INVALID);
    const auto in = accepted.All();
    ASSERT_GE(in.size(), 2u);
    ASSERT_EQ(relayedOf(in), 1);
    const auto relayedIn = firstRelayed(in);
    EXPECT_EQ(relayedIn->deviceId, kDevA);
    EXPECT_EQ(relayedIn->instanceId, kInstA);
    EXPECT_EQ(relayedIn->key, devices.keyAtoB);
    EXPECT_EQ(in.back().routeType, ROUTE_TYPE_INVALID);
    // Peer-to-peer on loopback was tried; whether or not it won, each side got at most
    // one such link, and a link only with the same key.
    for (const auto* list : {&out, &in}) {
        int p2p = 0;
        for (const auto& h : *list) {
            if (h.routeType == ROUTE_TYPE_P2P) {
                ++p2p;
                EXPECT_EQ(h.key, devices.keyAtoB);
            }
        }
        EXPECT_LE(p2p, 1);
    }

    // The relayed sockets make a link that negotiates.
    auto a = connected.Take(ROUTE_TYPE_PRX);
    auto b = accepted.Take(ROUTE_TYPE_PRX);
    ASSERT_TRUE(a && b);
    EndPoint epA(a->socket, kUser, kDevB, kInstB, std::make_unique<std::string>(a->key), false, nullptr, nullptr,
                 nullptr, nullptr, ROUTE_TYPE_PRX, &devices.a);
    EndPoint epB(b->socket, b->userId, b->deviceId, b->instanceId, std::make_unique<std::string>(b->key), true,
                 nullptr, nullptr, nullptr, nullptr, ROUTE_TYPE_PRX, &devices.b);
    auto started = std::async(std::launch::async, [&] { return epB.Start(); });
    EXPECT_EQ(epA.Start(), 0);
    EXPECT_EQ(started.get(), 0);
    EXPECT_EQ(epA.GetEncKeyForTest(), epB.GetEncKeyForTest());
    for (EndPoint* e : {&epA, &epB}) {
        e->Stop();
        e->WaitStopped();
    }
    StopListener(*listener);
}

TEST_F(PrxTest, NoPeerToPeerAttemptWithVistelBit4) {
    devices.a.SetVistelMode(4);
    fake::RelayServer relay(Options());
    UseRelay(relay);
    auto listener = Listen(relay);
    PrxP2PConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
    ASSERT_EQ(helper.Connect(), 0);
    DeliverAttempt(relay, 0);
    ASSERT_TRUE(connected.WaitFinals(1, 20s));
    EXPECT_EQ(helper.WaitDone(), 0);
    const auto out = connected.All();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].routeType, ROUTE_TYPE_PRX);
    EXPECT_EQ(out[1].routeType, ROUTE_TYPE_INVALID);
    ASSERT_TRUE(accepted.WaitFinals(1, 20s));
    StopListener(*listener);
}

TEST_F(PrxTest, UnknownDeviceIsRefusedBehindTheRelay) {
    devices.b.ForgetDevice(kDevA);
    devices.a.SetVistelMode(4);
    fake::RelayServer relay(Options());
    UseRelay(relay);
    auto listener = Listen(relay);
    PrxP2PConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
    ASSERT_EQ(helper.Connect(), 0);
    DeliverAttempt(relay, 0);
    ASSERT_TRUE(accepted.WaitFinals(1, 20s));
    const auto in = accepted.All();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].routeType, ROUTE_TYPE_INVALID);
    ASSERT_TRUE(connected.WaitFinals(1, 20s));
    EXPECT_EQ(helper.WaitDone(), 0);
    if (auto a = connected.Take(ROUTE_TYPE_PRX)) {
        EXPECT_TRUE(WaitClosed(a->socket));  // b closed its end
        VPLSocket_Close(a->socket);
    }
    StopListener(*listener);
}

// The relay refuses the relay credentials: both sides renew the relay key; the helper
// reports the final call only, the listener closes its client (Stop then still works).
TEST_F(PrxTest, RejectedRelayCredentialsRenewTheRelayKey) {
    fake::RelayServerOptions o = Options();
    o.rejectLogins = true;
    fake::RelayServer relay(o);
    UseRelay(relay);
    PrxP2PListener listener(&HandOvers::Accepted, &accepted, &devices.b);
    ASSERT_EQ(listener.Start(), 0);
    PrxP2PConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
    ASSERT_EQ(helper.Connect(), 0);
    ASSERT_TRUE(connected.WaitFinals(1, 10s));
    EXPECT_EQ(helper.WaitDone(), 0);
    EXPECT_EQ(connected.All().size(), 1u);
    EXPECT_GE(devices.a.pxdSessionKeyResets(), 1);
    ASSERT_TRUE(relay.WaitUntil([&] { return devices.b.pxdSessionKeyResets() >= 1; }, 5s));
    EXPECT_EQ(listener.Stop(), 0);
    EXPECT_EQ(listener.WaitStopped(), 0);
    EXPECT_EQ(listener.Start(), TS_ERR_WRONG_STATE);
}

// Holds each relayed hand-over of the accepting side until a final call came or a bound
// passed, and notes whether one came meanwhile: the final call must be the last.
struct HeldRelayHandOvers {
    HandOvers all;
    std::mutex mu;
    std::condition_variable cv;
    bool finalSeen = false;
    bool finalDuringRelayHandOver = false;

    static void Accepted(VPLSocket__t socket, RouteType routeType, uint64_t userId, uint64_t deviceId,
                         uint32_t instanceId, std::unique_ptr<std::string> key, void* helper, void* context) {
        auto* self = static_cast<HeldRelayHandOvers*>(context);
        if (routeType == ROUTE_TYPE_PRX) {
            std::unique_lock<std::mutex> lock(self->mu);
            if (self->cv.wait_for(lock, 2s, [&] { return self->finalSeen; })) self->finalDuringRelayHandOver = true;
        } else if (routeType == ROUTE_TYPE_INVALID) {
            std::lock_guard<std::mutex> lock(self->mu);
            self->finalSeen = true;
            self->cv.notify_all();
        }
        HandOvers::Accepted(socket, routeType, userId, deviceId, instanceId, std::move(key), helper, &self->all);
    }
};

// The peer-to-peer attempt of the accepting side fails at once (the connecting side
// makes none, so nothing listens at its port) while the relayed hand-over is still
// being taken: the final call waits for it.
TEST_F(PrxTest, FinalCallComesAfterTheRelayedHandOver) {
    devices.a.SetVistelMode(4);
    fake::RelayServer relay(Options());
    UseRelay(relay);
    HeldRelayHandOvers held;
    PrxP2PListener listener(&HeldRelayHandOvers::Accepted, &held, &devices.b);
    ASSERT_EQ(listener.Start(), 0);
    ASSERT_TRUE(relay.WaitUntil([&] { return relay.LoginsAccepted() >= 1; }, 5s));
    PrxP2PConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
    ASSERT_EQ(helper.Connect(), 0);
    DeliverAttempt(relay, 0);
    ASSERT_TRUE(held.all.WaitFinals(1, 20s));
    ASSERT_TRUE(connected.WaitFinals(1, 20s));
    EXPECT_EQ(helper.WaitDone(), 0);
    StopListener(listener);
    EXPECT_FALSE(held.finalDuringRelayHandOver);
    const auto in = held.all.All();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].routeType, ROUTE_TYPE_PRX);
    EXPECT_EQ(in[1].routeType, ROUTE_TYPE_INVALID);
}

// The relay joins the pair but passes nothing on: the helper serving the request waits
// for the relayed login far longer than the test runs (the relay client's login gives up
// after 30 s of silence, the helper's own wait is longer still). The listener's stop
// wakes it, so the stop returns without waiting those out.
TEST_F(PrxTest, ListenerStopWakesTheHelperWaitingForTheRelayedLogin) {
    const pxd_timing_t slow{100 * 1000, 50 * 1000, 20 * 1000, 10 * 1000};
    pxd_set_timing_for_test(&slow);
    fake::RelayServerOptions o = Options();
    o.holdPipes = true;
    auto relay = std::make_unique<fake::RelayServer>(o);
    UseRelay(*relay);
    Settings s = CurrentSettings();
    s.incomingLoginWait = 120 * kSecond;
    SetSettingsForTest(&s);
    auto listener = Listen(*relay);
    PrxP2PConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
    ASSERT_EQ(helper.Connect(), 0);
    DeliverAttempt(*relay, 0);
    // Joined: b's client made for the request is in, its helper waits for the login.
    ASSERT_TRUE(relay->WaitUntil([&] { return relay->Joins() >= 1; }, 10s));

    EXPECT_EQ(listener->Stop(), 0);
    auto stopped = std::async(std::launch::async, [&] { return listener->WaitStopped(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the helper's waits";
    EXPECT_EQ(stopped.get(), 0);
    const auto in = accepted.All();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].routeType, ROUTE_TYPE_INVALID);

    // The relay's end closes every relayed socket: the connecting side ends as well.
    relay.reset();
    ASSERT_TRUE(connected.WaitFinals(1, 60s));
    EXPECT_EQ(helper.WaitDone(), 0);
}

// A received packet of the route manager below (none is expected): dropped.
void DropPacketOfStoppedRoute(Packet* packet, void*) { delete packet; }

// The relay never answers the connection attempt: the relay helper that a's route
// manager starts for a queued packet waits for the relayed connection far longer than
// the test runs (nor does its relay client give up on the silent relay meanwhile). The
// route manager's stop cancels it, so WaitStopped returns without waiting that out.
TEST_F(PrxTest, RouteManagerStopWakesTheRelayHelperWaitingForTheRelayedConnection) {
    pxd_idle_limit = 100000;  // 1000 s at the fixture's timing
    fake::RelayServerOptions o = Options();
    o.answerAttempts = false;
    fake::RelayServer relay(o);
    UseRelay(relay);
    Settings s = CurrentSettings();
    s.relayedConnWait = 30 * kSecond;  // the daemon's own wait
    SetSettingsForTest(&s);
    devices.a.SetVistelMode(1);  // no direct attempt: the relay helper starts at once
    RouteManager rm(kUser, kDevB, kInstB, DropPacketOfStoppedRoute, nullptr, &devices.a, false);
    ASSERT_EQ(rm.Start(), 0);
    auto* syn = new PacketSyn();
    syn->srcDeviceId = kDevA;
    syn->srcInstanceId = kInstA;
    syn->srcVtId = 7;
    syn->dstDeviceId = kDevB;
    syn->dstInstanceId = kInstB;
    syn->serviceName = "svc";
    ASSERT_EQ(rm.Enqueue(syn, 60 * kSecond), 0);
    // The attempt reached the relay: the helper waits (or is about to) for its answer.
    ASSERT_TRUE(relay.WaitUntil([&] { return relay.Attempts().size() >= 1; }, 10s));

    EXPECT_EQ(rm.Stop(), 0);
    auto stopped = std::async(std::launch::async, [&] { return rm.WaitStopped(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the relay helper's wait";
    EXPECT_EQ(stopped.get(), 0);
}

TEST_F(PrxTest, ListenerQueueAndStates) {
    fake::RelayServer relay(Options());
    UseRelay(relay);
    // Before Start no callback is registered; a message given directly is dropped.
    PrxP2PListener listener(&HandOvers::Accepted, &accepted, &devices.b);
    EXPECT_FALSE(devices.b.HasIncomingClientCallback());
    PrxP2PListener::ansIncomingClient("x", 1, &listener);
    EXPECT_EQ(listener.WaitStopped(), TS_ERR_WRONG_STATE);
    ASSERT_EQ(listener.Start(), 0);
    EXPECT_TRUE(devices.b.HasIncomingClientCallback());
    // Requests the relay client refuses end with the helper's final call, one by one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(devices.b.AnsNotifyIncomingClient("not a request", 13), 0);
    }
    ASSERT_TRUE(accepted.WaitFinals(3, 10s));
    EXPECT_EQ(accepted.All().size(), 3u);
    EXPECT_EQ(listener.Stop(), 0);
    EXPECT_EQ(listener.Stop(), TS_ERR_WRONG_STATE);
    EXPECT_EQ(listener.WaitStopped(), 0);
    PrxP2PListener::ansIncomingClient("x", 1, &listener);  // after Stop: dropped
    EXPECT_EQ(accepted.All().size(), 3u);
    EXPECT_EQ(listener.Start(), TS_ERR_WRONG_STATE);
}

}  // namespace
