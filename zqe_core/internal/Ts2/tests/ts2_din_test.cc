// Direct links: the connect helper of device a against the direct listener of device b
// (the other device's side, built whole) on 127.0.0.1, with the real device login.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <future>

#include "EndPoint.h"
#include "TcpDinAcceptHelper.h"
#include "TcpDinConnHelper.h"
#include "TcpDinListener.h"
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

const VPLNet_addr_t kLoopback = htonl(INADDR_LOOPBACK);

class DinTest : public PxdFixture {
protected:
    // Device b listens; device a knows where.
    void Listen() {
        listener = std::make_unique<TcpDinListener>(kLoopback, 0, &HandOvers::Accepted, &accepted, &devices.b);
        ASSERT_EQ(listener->Start(), 0);
        ASSERT_NE(listener->GetPort(), 0);
        devices.a.SetDinAddrPort(kDevB, kLoopback, listener->GetPort());
    }
    void StopListener() {
        EXPECT_EQ(listener->Stop(), 0);
        EXPECT_EQ(listener->WaitStopped(), 0);
        EXPECT_EQ(listener->GetPort(), 0);
        listener.reset();
    }
    // One connect attempt of a to b, to its final call.
    void ConnectOnce() {
        TcpDinConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &connected, &devices.a);
        ASSERT_EQ(helper.Connect(), 0);
        EXPECT_EQ(helper.Connect(), TS_ERR_WRONG_STATE);
        ASSERT_TRUE(connected.WaitFinals(1, 15s));
        EXPECT_EQ(helper.WaitDone(), 0);
    }

    HandOvers connected, accepted;
    std::unique_ptr<TcpDinListener> listener;
};

TEST_F(DinTest, ConnectHelperReachesTheListenerAndHandsOverAKeyedLink) {
    Listen();
    ConnectOnce();
    ASSERT_TRUE(accepted.WaitFinals(1, 5s));
    auto out = connected.Take(ROUTE_TYPE_DIN);
    auto in = accepted.Take(ROUTE_TYPE_DIN);
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->key, devices.keyAtoB);
    EXPECT_EQ(in->key, devices.keyAtoB);
    EXPECT_EQ(in->userId, kUser);
    EXPECT_EQ(in->deviceId, kDevA);
    EXPECT_EQ(in->instanceId, kInstA);
    const auto all = connected.All();
    ASSERT_EQ(all.size(), 2u);  // the link, then the final call
    EXPECT_EQ(all[1].routeType, ROUTE_TYPE_INVALID);
    EXPECT_FALSE(all[1].hasKey);

    // The two sockets make a link whose end points negotiate with the handed-over key.
    EndPoint a(out->socket, kUser, kDevB, kInstB, std::make_unique<std::string>(out->key), false, nullptr, nullptr,
               nullptr, nullptr, ROUTE_TYPE_DIN, &devices.a);
    EndPoint b(in->socket, in->userId, in->deviceId, in->instanceId, std::make_unique<std::string>(in->key), true,
               nullptr, nullptr, nullptr, nullptr, ROUTE_TYPE_DIN, &devices.b);
    auto started = std::async(std::launch::async, [&] { return b.Start(); });
    EXPECT_EQ(a.Start(), 0);
    EXPECT_EQ(started.get(), 0);
    EXPECT_EQ(a.GetSignKeyForTest(), b.GetSignKeyForTest());
    for (EndPoint* e : {&a, &b}) {
        e->Stop();
        e->WaitStopped();
    }
    StopListener();
}

TEST_F(DinTest, UnknownDeviceIsRefused) {
    devices.b.ForgetDevice(kDevA);
    Listen();
    ConnectOnce();
    ASSERT_TRUE(accepted.WaitFinals(1, 5s));
    EXPECT_FALSE(accepted.Take(ROUTE_TYPE_DIN));
    // The connecting side did log in; the listener then closed the socket.
    if (auto out = connected.Take(ROUTE_TYPE_DIN)) {
        EXPECT_TRUE(WaitClosed(out->socket));
        VPLSocket_Close(out->socket);
    }
    StopListener();
}

// Stale credentials: the serving device rejects the blob (made for another server key);
// both sides renew their keys, and only final calls come.
TEST_F(DinTest, RejectedLoginRenewsCredentialsOnBothSides) {
    devices.b.SetServerKey("another server key entirely");
    Listen();
    ConnectOnce();
    ASSERT_TRUE(accepted.WaitFinals(1, 5s));
    EXPECT_EQ(connected.All().size(), 1u);
    EXPECT_EQ(accepted.All().size(), 1u);
    EXPECT_EQ(devices.a.ccdSessionKeyResets(), 1);
    EXPECT_EQ(devices.b.ccdServerKeyResets(), 1);
    StopListener();
}

TEST_F(DinTest, RefusedConnectionOrUnknownAddressGiveTheFinalCallOnly) {
    {
        VPLSocket__t s = VPLSocket_CreateTcp(kLoopback, 0);
        const uint16_t port = ntohs(VPLSocket_GetPort(s));
        VPLSocket_Close(s);  // nothing listens there now
        devices.a.SetDinAddrPort(kDevB, kLoopback, port);
        ConnectOnce();
        EXPECT_EQ(connected.All().size(), 1u);
    }
    {
        HandOvers other;
        fake::FakeLocalInfo lonely(kUser, kDevA, kInstA);
        TcpDinConnHelper helper(kUser, kDevB, kInstB, &HandOvers::Connected, &other, &lonely);
        ASSERT_EQ(helper.Connect(), 0);
        ASSERT_TRUE(other.WaitFinals(1, 5s));
        EXPECT_EQ(other.All().size(), 1u);
        EXPECT_EQ(helper.WaitDone(), 0);
    }
}

// A peer that accepts the connection but never answers the login: the helper gives up
// after its login wait; the late outcome reaches no one.
TEST_F(DinTest, SilentPeerTimesOut) {
    Settings s = CurrentSettings();
    s.loginWait = 300 * 1000;
    SetSettingsForTest(&s);
    VPLSocket__t silent = VPLSocket_CreateTcp(kLoopback, 0);
    ASSERT_EQ(VPLSocket_Listen(silent, 1), 0);
    devices.a.SetDinAddrPort(kDevB, kLoopback, ntohs(VPLSocket_GetPort(silent)));
    const auto t0 = std::chrono::steady_clock::now();
    ConnectOnce();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(connected.All().size(), 1u);
    VPLSocket_Close(silent);
}

TEST_F(DinTest, AcceptHelperOnTheInvalidSocket) {
    TcpDinAcceptHelper helper(&HandOvers::Accepted, &accepted, VPLSOCKET_INVALID, &devices.b);
    EXPECT_EQ(helper.Accept(), TS_ERR_INVALID);
    EXPECT_EQ(helper.WaitDone(), 0);
    EXPECT_TRUE(accepted.All().empty());
}

TEST_F(DinTest, ListenerStates) {
    TcpDinListener l(kLoopback, 0, &HandOvers::Accepted, &accepted, &devices.b);
    EXPECT_EQ(l.WaitStopped(), TS_ERR_WRONG_STATE);
    ASSERT_EQ(l.Start(), 0);
    EXPECT_NE(l.GetPort(), 0);
    EXPECT_EQ(l.Start(), TS_ERR_WRONG_STATE);
    EXPECT_EQ(l.Stop(), 0);  // the worker waits in its poll
    EXPECT_EQ(l.Stop(), 0);
    EXPECT_EQ(l.WaitStopped(), 0);
    EXPECT_EQ(l.GetPort(), 0);
    EXPECT_EQ(l.Start(), TS_ERR_WRONG_STATE);
}

// Two peers at once: the second waits in the backlog until the first is served.
TEST_F(DinTest, ConnectionsAreServedOneAfterAnother) {
    Listen();
    HandOvers c1, c2;
    TcpDinConnHelper h1(kUser, kDevB, kInstB, &HandOvers::Connected, &c1, &devices.a);
    TcpDinConnHelper h2(kUser, kDevB, kInstB, &HandOvers::Connected, &c2, &devices.a);
    ASSERT_EQ(h1.Connect(), 0);
    ASSERT_EQ(h2.Connect(), 0);
    ASSERT_TRUE(c1.WaitFinals(1, 15s));
    ASSERT_TRUE(c2.WaitFinals(1, 15s));
    EXPECT_EQ(h1.WaitDone(), 0);
    EXPECT_EQ(h2.WaitDone(), 0);
    ASSERT_TRUE(accepted.WaitFinals(2, 5s));
    EXPECT_TRUE(c1.Take(ROUTE_TYPE_DIN));
    EXPECT_TRUE(c2.Take(ROUTE_TYPE_DIN));
    EXPECT_TRUE(accepted.Take(ROUTE_TYPE_DIN));
    EXPECT_TRUE(accepted.Take(ROUTE_TYPE_DIN));
    StopListener();
}

}  // namespace
