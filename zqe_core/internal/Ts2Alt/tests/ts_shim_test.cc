// The tunnel front: which stack each open goes to under the enableTs bits, and handles of
// its own over both stacks, against the segment-and-window stack's accepting peer and the
// fake storage-service device on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "fake_tunnel_peer.h"
#include "fake_vss_device.h"
#include "ts2_error.h"
#include "ts2_pxd_fixture.h"
#include "ts_shim.h"
#include "vssi_wrap.h"

namespace {

using namespace ts2test;

constexpr uint64_t kWrapperPeer = 0xC0C0;  // not known to the local info: version -1
constexpr uint64_t kHandle = 77;
const std::array<uint8_t, 20> kSecret = {7, 7, 7, 7, 7, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
constexpr VPLTime_t kMs = 1000;

// Kept at file level because the route callback is a plain function pointer and has no argument
// through which a test object could be passed.
uint16_t g_devicePort = 0;
int g_routeCalls = 0;

// Knows only the wrapper peer, so an open to any other device on the wrapper stack finds no route.
// The port is read at call time; `SetUp` has to store it before any route is asked for.
int RouteCb(uint64_t, uint64_t deviceId, TsRouteInfo* out) {
    ++g_routeCalls;
    if (deviceId != kWrapperPeer) return -14174;
    out->internalAddr = "127.0.0.1";
    out->externalAddr = "127.0.0.1";
    out->directPort = g_devicePort;
    out->sessionHandle = kHandle;
    out->sessionSecret.assign(kSecret.begin(), kSecret.end());
    return 0;
}

// Device B is reached over the segment-and-window stack through `peer`, kWrapperPeer over the
// wrapper stack through `device`. Which far end sees the traffic therefore tells which stack the
// front chose.
class ShimTest : public PxdFixture {
protected:
    void SetUp() override {
        PxdFixture::SetUp();
        devices.a.AddKnownDevice(kDevB);
        devices.b.AddKnownDevice(kDevA);
        devices.a.SetVistelMode(12);
        fake::FakeLocalInfo::Ts2Timings t;
        t.retransmitInterval = 30 * kMs;
        t.openTimeout = 3000 * kMs;
        t.readTimeout = 5000 * kMs;
        t.closeTimeout = 3000 * kMs;
        t.eventsTimeout = 200 * kMs;
        t.attemptPrxP2PDelaySec = 0;
        devices.a.SetTs2Timings(t);
        ASSERT_EQ(vssi_wrap_start(kDevA), 0);
        g_devicePort = device.Port();
        g_routeCalls = 0;
        peer = std::make_unique<fake::TunnelPeer>(&devices.b, fake::TunnelPeer::Options{});
        ASSERT_TRUE(peer->Start());
        devices.a.SetDinAddrPort(kDevB, htonl(INADDR_LOOPBACK), peer->Port());
    }
    // The front goes first, while the interface and the peer it talks to still run. The enableTs
    // bits are process-wide, so they are put back for the next test.
    void TearDown() override {
        TS_Shutdown();
        ts_shim_set_enableTs(0);
        vssi_wrap_stop();
        peer->Stop();
        PxdFixture::TearDown();
    }
    // The bits are set before `TS_Init`, which starts the stacks according to them. The tests
    // build on 5: adding 2 gives 7 and disables the segment-and-window stack, adding 8 gives 13
    // and forces it; 10 is 2 + 8 together.
    void Init(int32_t bits) {
        ts_shim_set_enableTs(bits);
        std::string e;
        // Direct internal tunnels only on the wrapper stack (vistelMode masks the others).
        ASSERT_EQ(TS_Init(kUser, kDevA, kInstA, RouteCb, 0, 0, 0, 2 | 4 | 8, &devices.a, e), 0) << e;
    }
    int Open(uint64_t deviceId, TSIOHandle_t* h, std::string& e) {
        TsOpenParms_t parms;
        parms.user_id = kUser;
        parms.device_id = deviceId;
        parms.instance_id = kInstB;
        parms.service_name = "echo";
        return TS_Open(parms, h, e);
    }
    // An error becomes part of the returned text, so the caller's comparison fails and shows the
    // reason. One read may return only part of the echo, and `len` is both input and output, so it
    // is set again on each pass.
    std::string Echo(TSIOHandle_t h, const std::string& data) {
        std::string e;
        if (TS_Write(h, data.data(), data.size(), e) != 0) return "write: " + e;
        std::string got;
        std::vector<char> buf(65536);
        while (got.size() < data.size()) {
            size_t len = buf.size();
            if (TS_Read(h, buf.data(), &len, e) != 0) return got + "<read: " + e + ">";
            got.append(buf.data(), len);
        }
        return got;
    }

    // Created with the fixture, so its port is already known when `SetUp` copies it. Handle and
    // secret must match those `RouteCb` gives out.
    fake::FakeVssDevice device{kHandle, kSecret, kWrapperPeer};
    std::unique_ptr<fake::TunnelPeer> peer;
};

TEST_F(ShimTest, DefaultBitsPickByPeerVersionAndKeepOneHandleSpace) {
    Init(5);
    std::string e;
    // The wrapper stack has to learn the route first; without it the open below would end in
    // TS_ERR_NO_ROUTE.
    TS_UpdateServerInfo(kUser, kWrapperPeer, false);
    TSIOHandle_t ts2 = 0, wrapper = 0;
    ASSERT_EQ(Open(kDevB, &ts2, e), 0) << e;          // version 4: segment-and-window
    ASSERT_EQ(Open(kWrapperPeer, &wrapper, e), 0) << e;  // unknown version: wrapper
    EXPECT_NE(ts2, wrapper);
    EXPECT_EQ(TS_HandleStack(ts2), 1);
    EXPECT_EQ(TS_HandleStack(wrapper), 0);
    EXPECT_EQ(Echo(ts2, "over ts2"), "over ts2");
    EXPECT_EQ(Echo(wrapper, "over the wrapper"), "over the wrapper");
    // Exactly one tunnel reached the storage-service device, so the open to device B did not go
    // there.
    EXPECT_EQ(device.Authentications(), 1);
    // The 7 is a marker: under these bits the call fails and leaves it alone, while under 7 in the
    // next test it succeeds and writes 0.
    uint16_t port = 7;
    EXPECT_EQ(TS_GetListenPort(&port), TS_ERR_INVALID);
    EXPECT_EQ(port, 7);
    EXPECT_EQ(TS_Close(wrapper, e), 0) << e;
    EXPECT_EQ(TS_Close(wrapper, e), TS_ERR_INVALID);
    EXPECT_EQ(e, "cannot find io handle");
    EXPECT_EQ(TS_Close(ts2, e), 0) << e;
    EXPECT_EQ(TS_HandleStack(ts2), -1);
}

TEST_F(ShimTest, DisabledBitSendsEveryOpenToTheWrapperStack) {
    Init(7);
    std::string e;
    TSIOHandle_t h = 0;
    EXPECT_EQ(Open(kDevB, &h, e), TS_ERR_NO_ROUTE);  // the wrapper stack has no route to it
    EXPECT_EQ(e, "No routes to destination");
    uint16_t port = 7;
    EXPECT_EQ(TS_GetListenPort(&port), 0);
    EXPECT_EQ(port, 0);
    // Goes past the front straight to the segment-and-window stack, to show that it was not even
    // started.
    TsOpenParms_t parms;
    parms.device_id = kDevB;
    EXPECT_EQ(Ts2::TS_Open(parms, &h, e), TS_ERR_WRONG_STATE);  // never initialised
}

TEST_F(ShimTest, ForcedBitSendsEveryOpenToTheSegmentStackAndSkipsWrapperRoutes) {
    Init(13);
    std::string e;
    TSIOHandle_t h = 0;
    // The wrapper stack could serve this device, yet the open fails: there is no falling back to
    // it when the other stack is forced.
    EXPECT_EQ(Open(kWrapperPeer, &h, e), TS_ERR_NOT_AUTHORIZED);
    EXPECT_EQ(e, "Vtunnel creation failed");
    TS_UpdateServerInfo(kUser, kWrapperPeer, false);
    TS_RefreshServerInfo(kUser, true);
    EXPECT_EQ(g_routeCalls, 0);
}

// The disabling bit keeps the stack from being started, while the forcing bit still picks it, so
// the open reaches a stack that is not initialised.
TEST_F(ShimTest, BothBitsChooseAnUninitialisedSegmentStack) {
    Init(10);
    std::string e;
    TSIOHandle_t h = 0;
    EXPECT_EQ(Open(kDevB, &h, e), TS_ERR_WRONG_STATE);
    EXPECT_EQ(e, "TS not initialized");
}

TEST_F(ShimTest, OpenBeforeInitAndAfterShutdown) {
    std::string e;
    TSIOHandle_t h = 0;
    EXPECT_EQ(Open(kDevB, &h, e), TS_ERR_NOT_INIT);
    EXPECT_EQ(e, "TsShim is not initialized");
    Init(5);
    TS_Shutdown();
    EXPECT_EQ(Open(kDevB, &h, e), TS_ERR_NOT_INIT);
    char c;
    size_t len = 1;
    // Reads look up the handle first, so after a shutdown they report an invalid handle and not
    // TS_ERR_NOT_INIT as opens do.
    EXPECT_EQ(TS_Read(1, &c, &len, e), TS_ERR_INVALID);
}

}  // namespace
