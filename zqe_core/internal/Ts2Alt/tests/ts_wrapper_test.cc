// The wrapper stack (client and per-device pools) against the fake peer device and the
// fake storage proxy on loopback, over the real storage-service network thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_vss_device.h"
#include "fake_vss_proxy.h"
#include "test_support.h"
#include "ts2_error.h"
#include "ts_device_pool.h"
#include "ts_wrapper.h"
#include "vssi_wrap.h"

namespace {

constexpr uint64_t kUser = 0x5151;
constexpr uint64_t kThisDevice = 0xA0A0;
constexpr uint64_t kPeer = 0xC0C0;
constexpr uint64_t kTsWrapperHandle = 4242;
const std::array<uint8_t, 20> kTsWrapperSecret = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};

// What the route-info callback answers; a test sets it before refreshing.
TsRouteInfo g_route;
int g_wrapperRouteCalls = 0;
std::vector<uint64_t> g_linked;

// Hands out whatever `g_route` holds at the moment of the call, for the one known peer; other
// devices get an error and so no route.
int WrapperRouteCb(uint64_t, uint64_t deviceId, TsRouteInfo* out) {
    ++g_wrapperRouteCalls;
    if (deviceId != kPeer) return -14174;
    *out = g_route;
    return 0;
}

int Lister(uint64_t, std::vector<uint64_t>* ids) {
    *ids = g_linked;
    return 0;
}

// The tests call the wrapper's public functions; its tunnels run over the real storage-service
// interface to `device`, either directly or through `proxy`. `SetUp` starts only that interface.
// The client itself is started by `Start`, so a test can choose the mask first or look at the
// state before initialisation.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vssi_wrap_start(kThisDevice), 0);
        TS_WRAPPER::SetLinkedDevicesLister(Lister);
        g_linked = {kPeer};
        g_wrapperRouteCalls = 0;
    }
    // The result of the shutdown is ignored, because some tests have shut the client down already
    // or never started it. It comes before the interface stops, so tunnels are normally closed
    // while the network thread still runs.
    void TearDown() override {
        std::string e;
        TS_WRAPPER::Shutdown(e);
        TS_WRAPPER::SetLinkedDevicesLister(nullptr);
        vssi_wrap_stop();
    }

    // Starts the client with every kind allowed but those in `mask`, routes at the fakes.
    void Start(int32_t mask, VPLTime_t prxIdle = 0) {
        // Has to be complete before `UpdateServerInfo` below, which fetches it through the
        // callback. Both fakes listen on loopback, so the kinds differ only in how they connect.
        g_route = TsRouteInfo{};
        g_route.internalAddr = "127.0.0.1";
        g_route.externalAddr = "127.0.0.1";
        g_route.directPort = device.Port();
        g_route.proxyAddr = "127.0.0.1";
        g_route.proxyPort = proxy.Port();
        g_route.sessionHandle = kTsWrapperHandle;
        g_route.sessionSecret.assign(kTsWrapperSecret.begin(), kTsWrapperSecret.end());
        std::string e;
        // The zeros switch off scrubbing for direct and peer-to-peer tunnels; only the relay
        // time-out can be set by a test.
        ASSERT_EQ(TS_WRAPPER::Init(WrapperRouteCb, 0, 0, prxIdle, mask, e), 0) << e;
        ASSERT_EQ(TS_WRAPPER::UpdateServerInfo(kUser, kPeer, false, e), 0) << e;
    }

    // Starts from -1 because 0 is a valid handle, the first one of the process. A failed open is
    // reported here and leaves an unusable value for the caller.
    int32_t Open() {
        int32_t h = -1;
        std::string e;
        EXPECT_EQ(TS_WRAPPER::Open(kUser, kPeer, &h, e), 0) << e;
        return h;
    }

    // The complete write returns before the first read starts. Reads may deliver pieces, so they
    // are added up until the length matches; an error ends up in the returned text, where the
    // comparison shows it.
    std::string Echo(int32_t h, const std::string& data) {
        std::string e;
        if (TS_WRAPPER::Write(h, data.data(), data.size(), e) != 0) return "write: " + e;
        std::string got;
        std::vector<char> buf(65536);
        while (got.size() < data.size()) {
            size_t len = buf.size();
            const int rc = TS_WRAPPER::Read(h, buf.data(), &len, e);
            if (rc != 0) return got + "<read " + std::to_string(rc) + ">";
            got.append(buf.data(), len);
        }
        return got;
    }

    fake::FakeVssDevice device{kTsWrapperHandle, kTsWrapperSecret, kPeer};
    // Must stay below `device`: members are initialised in the order of their declaration, and
    // this one asks the device for its port.
    fake::FakeVssProxy proxy{kTsWrapperHandle, kTsWrapperSecret, device.Port(), device.Port()};
};

// The bytes start 11, 42, 73 and repeat only after 256, since 31 is odd. Lost or moved data
// therefore shows up, unless the shift is a multiple of 256.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 11) & 0xff);
    return s;
}

TEST_F(WrapperTest, OpenRacesEveryRouteAndEchoesUnderTheDefaultTriple) {
    Start(0);
    const int32_t h = Open();
    // 2 MiB and 5 bytes exceed the 1 MiB that `Write` may hold in its queue, so the data cannot
    // simply be queued in one go, and the odd size leaves a short last piece.
    EXPECT_EQ(Echo(h, Pattern(2 * 1024 * 1024 + 5)), Pattern(2 * 1024 * 1024 + 5));
    // Both direct kinds authenticated with the device; the proxy was asked for it too.
    EXPECT_TRUE(device.Signal().WaitUntil([&] { return device.Authentications() >= 2; }, std::chrono::seconds(5)));
    // `Open` returns with the first tunnel that is ready, while the slower kinds are still
    // connecting. Their traces are therefore waited for; reading the counters at once would be a
    // race.
    EXPECT_TRUE(proxy.Signal().WaitUntil([&] { return proxy.Requests() >= 2; }, std::chrono::seconds(5)));
    const std::vector<uint8_t> auth = device.LastAuthBody();
    ASSERT_GE(auth.size(), 8u);
    // The authentication body begins with the id of the device being addressed, eight bytes long.
    EXPECT_EQ(fake::Be64(auth.data()), kPeer);
    EXPECT_EQ(device.BadSignatures(), 0);
    std::string e;
    // `Close` sets the handle it is given to 0, so a copy is passed and checked.
    int32_t copy = h;
    EXPECT_EQ(TS_WRAPPER::Close(&copy, e), 0) << e;
    EXPECT_EQ(copy, 0);
}

TEST_F(WrapperTest, MaskedDirectKindsLeaveTheProxyRoutes) {
    // Masks both direct kinds (1 + 2 = 3), leaving peer-to-peer and relay. The device still sees a
    // connection, because the proxy leads to it.
    Start(1 | 2);
    const int32_t h = Open();
    EXPECT_EQ(Echo(h, "through the proxy"), "through the proxy");
    EXPECT_EQ(device.Connections() >= 1, true);
    EXPECT_GE(proxy.Requests(), 1);
}

TEST_F(WrapperTest, CloseGivesTheTunnelBackForTheNextOpenUnderANewHandle) {
    Start(2 | 4 | 8);  // the internal direct kind only
    const int32_t first = Open();
    EXPECT_EQ(Echo(first, "one"), "one");
    // Noted while the first tunnel is in use. The same number after the second open proves that
    // the pooled tunnel was used again and no new one was connected.
    const int connections = device.Connections();
    std::string e;
    int32_t h = first;
    ASSERT_EQ(TS_WRAPPER::Close(&h, e), 0) << e;
    EXPECT_EQ(device.Resets(), 1);  // the close reset the stream
    const int32_t second = Open();
    // Handles count upwards and are not reused, even though the tunnel behind this one is the
    // same.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(Echo(second, "two"), "two");
    EXPECT_EQ(device.Connections(), connections);
    // The closed handle is gone.
    char c;
    size_t len = 1;
    // The tunnel now belongs to `second`, so the old handle must not reach it any more.
    EXPECT_EQ(TS_WRAPPER::Read(first, &c, &len, e), TS_ERR_INVALID);
    EXPECT_EQ(e, "Invalid handle");
    EXPECT_EQ(TS_WRAPPER::Write(first, "x", 1, e), TS_ERR_INVALID);
}

TEST_F(WrapperTest, RemoveServerInfoInvalidatesHandlesAndForgetsTheRoute) {
    Start(2 | 4 | 8);
    const int32_t h = Open();
    EXPECT_EQ(Echo(h, "before"), "before");
    std::string e;
    ASSERT_EQ(TS_WRAPPER::RemoveServerInfo(kPeer, e), 0);
    // A removal takes the handles away as well, hence TS_ERR_INVALID. After a forced update or a
    // refresh the handle survives and only its tunnel is lost, which gives TS_ERR_SOCKET.
    EXPECT_EQ(TS_WRAPPER::Write(h, "x", 1, e), TS_ERR_INVALID);
    EXPECT_EQ(e, "Invalid handle");
    int32_t again = -1;
    EXPECT_EQ(TS_WRAPPER::Open(kUser, kPeer, &again, e), TS_ERR_NO_ROUTE);
    EXPECT_EQ(e, "No routes to destination");
    EXPECT_TRUE(device.Signal().WaitUntil([&] { return device.OpenConnections() == 0; }, std::chrono::seconds(5)));
}

TEST_F(WrapperTest, ScrubberFreesAnIdleProxyTunnelAfterItsTimeOut) {
    // The mask is 1 + 2 + 4 = 7, and 200 * 1000 microseconds are 200 ms.
    Start(1 | 2 | 4, 200 * 1000);  // relay only, scrubbed after 200 ms idle
    int32_t h = Open();
    EXPECT_EQ(Echo(h, "relayed"), "relayed");
    EXPECT_EQ(proxy.OpenRelays(), 1);
    std::string e;
    ASSERT_EQ(TS_WRAPPER::Close(&h, e), 0) << e;
    // Idle time counts only for a tunnel lying in the pool, so the relay stays up until the close
    // and is then freed by the scrubber without any further call.
    EXPECT_TRUE(proxy.Signal().WaitUntil([&] { return proxy.OpenRelays() == 0; }, std::chrono::seconds(5)));
}

TEST_F(WrapperTest, ARefreshThatNoLongerListsTheDeviceDropsItsRoutesAndTunnels) {
    Start(2 | 4 | 8);
    const int32_t h = Open();
    EXPECT_EQ(Echo(h, "x"), "x");
    // The refresh takes this list as the complete set of devices: a peer missing from it loses its
    // routes and tunnels even without `force`.
    g_linked = {};
    std::string e;
    ASSERT_EQ(TS_WRAPPER::RefreshServerInfo(kUser, false, e), 0) << e;
    char c;
    size_t len = 1;
    EXPECT_EQ(TS_WRAPPER::Read(h, &c, &len, e), TS_ERR_SOCKET);
    int32_t again = -1;
    EXPECT_EQ(TS_WRAPPER::Open(kUser, kPeer, &again, e), TS_ERR_NO_ROUTE);
}

TEST_F(WrapperTest, ForcedUpdateDisconnectsEvenWithoutChanges) {
    Start(2 | 4 | 8);
    const int32_t h = Open();
    EXPECT_EQ(Echo(h, "x"), "x");
    std::string e;
    ASSERT_EQ(TS_WRAPPER::UpdateServerInfo(kUser, kPeer, false, e), 0);
    EXPECT_EQ(Echo(h, "still"), "still");  // nothing changed, nothing dropped
    ASSERT_EQ(TS_WRAPPER::UpdateServerInfo(kUser, kPeer, true, e), 0);
    // The forced update cut the tunnel but kept the route, so the old handle reports a lost tunnel
    // while the open below succeeds.
    EXPECT_EQ(TS_WRAPPER::Write(h, "y", 1, e), TS_ERR_SOCKET);
    // A fresh open connects again.
    const int32_t next = Open();
    EXPECT_EQ(Echo(next, "z"), "z");
}

TEST_F(WrapperTest, ABlockedReadIsWokenByARemoval) {
    Start(2 | 4 | 8);
    const int32_t h = Open();
    // Without an echo nothing ever arrives, so the read can end only through the removal.
    device.SetEcho(false);
    std::atomic<int> rc{1};
    // The count is shared by all tunnels of the process, so the test waits for it to rise above
    // this starting value instead of expecting a fixed number.
    const int waiting = TS_WRAPPER::ts_tunnel::WaitingReaders();
    std::thread reader([&] {
        std::vector<char> buf(16);
        size_t len = buf.size();
        std::string e;
        rc = TS_WRAPPER::Read(h, buf.data(), &len, e);
    });
    // The removal must find the read waiting: one that starts after it finds no handle.
    EXPECT_TRUE(zqe_test::Eventually([&] { return TS_WRAPPER::ts_tunnel::WaitingReaders() > waiting; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(1)));
    std::string e;
    EXPECT_EQ(TS_WRAPPER::RemoveServerInfo(kPeer, e), 0);
    reader.join();
    // The read had already found its tunnel when the handle was removed, so it ends with a lost
    // tunnel and not with "Invalid handle".
    EXPECT_EQ(rc, TS_ERR_SOCKET);
}

TEST_F(WrapperTest, StoppingTheInterfaceFirstLeavesTunnelsLostNotDangling) {
    Start(2 | 4 | 8);
    const int32_t h = Open();
    EXPECT_EQ(Echo(h, "x"), "x");
    // `TearDown` stops the interface once more, so a repeated stop has to be harmless too.
    vssi_wrap_stop();  // the daemon's stop may come before the tunnel front's
    std::string e;
    EXPECT_EQ(TS_WRAPPER::Write(h, "y", 1, e), TS_ERR_SOCKET);
    EXPECT_EQ(TS_WRAPPER::Shutdown(e), 0);
}

TEST_F(WrapperTest, LifecycleCodes) {
    std::string e;
    int32_t h = -1;
    EXPECT_EQ(TS_WRAPPER::Open(kUser, kPeer, &h, e), TS_ERR_NOT_INIT);
    EXPECT_EQ(e, "Not initialized");
    ASSERT_EQ(TS_WRAPPER::Init(WrapperRouteCb, 0, 0, 0, 0, e), 0);
    EXPECT_EQ(TS_WRAPPER::Init(WrapperRouteCb, 0, 0, 0, 0, e), TS_ERR_INVALID);
    EXPECT_EQ(e, "Already initialized");
    // The callback has no route for this device, so the open fails for want of a route although
    // the client is running.
    EXPECT_EQ(TS_WRAPPER::Open(kUser, 0x999, &h, e), TS_ERR_NO_ROUTE);
    EXPECT_EQ(TS_WRAPPER::Shutdown(e), 0);
    EXPECT_EQ(TS_WRAPPER::Shutdown(e), TS_ERR_NOT_INIT);
    EXPECT_EQ(TS_WRAPPER::RemoveServerInfo(kPeer, e), TS_ERR_NOT_INIT);
}

}  // namespace

namespace {

// Works on a pool directly, without starting the client, so masks are passed per call and tunnels
// are given back by hand. The inherited fixture still provides the running interface and both
// fakes.
class WrapperPoolTest : public WrapperTest {
protected:
    // Only the direct port varies. A test can thus make the direct kinds fail while the proxy
    // route stays valid.
    TsRouteInfo Route(uint16_t directPort) {
        TsRouteInfo r;
        r.internalAddr = r.externalAddr = r.proxyAddr = "127.0.0.1";
        r.directPort = directPort;
        r.proxyPort = proxy.Port();
        r.sessionHandle = kTsWrapperHandle;
        r.sessionSecret.assign(kTsWrapperSecret.begin(), kTsWrapperSecret.end());
        return r;
    }
};

TEST_F(WrapperPoolTest, AReadCutByAResetReportsNoBytesAndTheTunnelIsDestroyedOnGiveBack) {
    TS_WRAPPER::ts_device_pool pool(kPeer, Route(device.Port()), {0, 0, 0, 0});
    TS_WRAPPER::ts_tunnel* t = nullptr;
    std::string e;
    ASSERT_EQ(pool.tunnel_get(kUser, 2 | 4 | 8, &t, e), 0) << e;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->route(), VSSI_ROUTE_DIRECT_INTERNAL);
    std::atomic<int> rc{1};
    // Starts at 99 so that the later 0 proves the read reported its length.
    std::atomic<size_t> got{99};
    std::string readError;
    const int waiting = TS_WRAPPER::ts_tunnel::WaitingReaders();
    std::thread reader([&] {
        std::vector<char> buf(16);
        size_t len = buf.size();
        rc = t->read(buf.data(), &len, readError);
        got = len;
    });
    // The reset must find the read waiting: one that starts after it waits for data
    // that never comes.
    EXPECT_TRUE(zqe_test::Eventually([&] { return TS_WRAPPER::ts_tunnel::WaitingReaders() > waiting; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(1)));
    EXPECT_EQ(t->reset(e), 0) << e;
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, 0u);
    // A reset is not an error for the reader: it gets 0 and no bytes, and only the text tells this
    // apart from other outcomes.
    EXPECT_EQ(readError, "The VSSI command was aborted.");
    ASSERT_EQ(pool.tunnel_put(t, true, e), 0) << e;
    EXPECT_EQ(pool.IdleCount(), 0);  // lost: destroyed, not kept
    // No client does this for the pool here, so the test winds it down itself: cut the tunnels,
    // wait for connects still under way, end the session and free the tunnels last.
    pool.DisconnectTunnels();
    pool.WaitConnectingTunnels();
    pool.EndVssiSession();
    pool.PurgeTunnels();
}

TEST_F(WrapperPoolTest, NoReachableRouteGivesUnreachableAfterTheWait) {
    const fake::RefusingPort closed;
    const uint16_t deadPort = closed.port();
    // The wait is shared by every pool, so it is shortened to 300 ms for this test and put back
    // afterwards.
    const VPLTime_t saved = TS_WRAPPER::ts_device_pool::connectWait;
    TS_WRAPPER::ts_device_pool::connectWait = 300 * 1000;
    TS_WRAPPER::ts_device_pool pool(kPeer, Route(deadPort), {0, 0, 0, 0});
    TS_WRAPPER::ts_tunnel* t = nullptr;
    std::string e;
    // The mask 4 + 8 leaves just the two direct kinds, both aimed at the refusing port. The proxy
    // would work but may not be used.
    EXPECT_EQ(pool.tunnel_get(kUser, 4 | 8, &t, e), TS_ERR_BAD_STATE_END);
    EXPECT_EQ(e, "Unable to reach desired device.");
    EXPECT_EQ(t, nullptr);
    TS_WRAPPER::ts_device_pool::connectWait = saved;
    EXPECT_EQ(pool.WaitConnectingTunnels(), 0);
    pool.EndVssiSession();
}

TEST_F(WrapperPoolTest, TwoIdleKindsHandOutTheBetterOneFirst) {
    TS_WRAPPER::ts_device_pool pool(kPeer, Route(device.Port()), {0, 0, 0, 0});
    TS_WRAPPER::ts_tunnel* t = nullptr;
    std::string e;
    ASSERT_EQ(pool.tunnel_get(kUser, 2 | 4 | 8, &t, e), 0);  // DIN
    TS_WRAPPER::ts_tunnel* prx = nullptr;
    // With a DIN tunnel in use one more DIN connect races the relay one; either may win.
    ASSERT_EQ(pool.tunnel_get(kUser, 1 | 2 | 4, &prx, e), 0);
    EXPECT_TRUE(prx->route() == VSSI_ROUTE_PROXY || prx->route() == VSSI_ROUTE_DIRECT_INTERNAL);
    // The second tunnel goes back first, so if it is a relay, a pool handing tunnels out in order
    // of return would offer it before the direct one.
    ASSERT_EQ(pool.tunnel_put(prx, true, e), 0);
    ASSERT_EQ(pool.tunnel_put(t, true, e), 0);
    // Connects that lost a race may still add idle tunnels; waiting for them keeps the count taken
    // below steady.
    pool.WaitConnectingTunnels();
    TS_WRAPPER::ts_tunnel* next = nullptr;
    // With nothing masked, every idle kind may be chosen, and the direct internal one has to win.
    ASSERT_EQ(pool.tunnel_get(kUser, 0, &next, e), 0);
    EXPECT_EQ(next->route(), VSSI_ROUTE_DIRECT_INTERNAL);
    ASSERT_EQ(pool.tunnel_put(next, true, e), 0);
    // Compared after the refused second give-back, to show that the tunnel was not listed as idle
    // twice.
    const int idle = pool.IdleCount();
    EXPECT_EQ(pool.tunnel_put(next, true, e), TS_ERR_INVALID);  // idle now, not assigned
    EXPECT_EQ(e, "Tunnel not found on assigned list");
    EXPECT_EQ(pool.IdleCount(), idle);
    pool.DisconnectTunnels();
    pool.EndVssiSession();
    pool.PurgeTunnels();
}

}  // namespace
