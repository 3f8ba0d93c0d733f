// The notification connection's own state against a fake notification server on
// 127.0.0.1 (its wire format written in testing/, not through the client's encoders):
// starts while asleep, a second start, a watch list the client refuses at open, the
// device list kept for the next open. No user is signed in here, so the callbacks that
// need the cache find none and change nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "DeviceStateCache.hpp"
#include "EventManagerPb.hpp"
#include "ans_connection.hpp"
#include "ans_device.h"
#include "ccd_config.hpp"
#include "vpl_error.h"
#include "vpl_socket.h"
#include "ccd_error.h"
#include "fake_ans_server.h"

namespace {

constexpr VPLTime_t kMs = 1000;
const std::string kKey(20, 'k');
const std::string kBlob = "login-blob-of-this-device";

bool Eventually(const std::function<bool()>& done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class AnsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ans_resetTunablesForTest();
        ans_timing_t t;
        t.delay_second = 50 * kMs;
        t.shutdown_linger = 20 * kMs;
        t.background_step = 50 * kMs;
        t.pack_retry = 20 * kMs;
        ans_setTimingForTest(&t);
        DeviceStateCache_Init();
        fake::AnsServerOptions o;
        o.sessionKey = kKey;
        o.loginBlob = kBlob;
        o.params.maxSubs = 2;
        server_ = std::make_unique<fake::AnsServer>(o);
        // The daemon's own address of the service: "ans-c1.<infraDomain>" on ansPort,
        // named to loopback through the platform's host map.
        savedConfig_ = __ccdConfig;
        std::snprintf(__ccdConfig.infraDomain, sizeof __ccdConfig.infraDomain, "%s", "ans.test");
        __ccdConfig.ansPort = server_->TcpPort();
        ASSERT_EQ(VPLNet_SetHostMap("ans-c1.ans.test:127.0.0.1"), VPL_OK);
    }
    void TearDown() override {
        ANSConn_Stop();
        ANSConn_ResumeFromSleepCb();  // leaves the module awake for the next test
        ANSConn_Stop();
        // Clients closed without waiting end on their own threads shortly after.
        Eventually([&] { return server_->ConnectionId() == 0; });
        EXPECT_EQ(ans_wait_threads(10 * 1000 * kMs), 1);
        server_.reset();
        VPLNet_SetHostMap("");
        __ccdConfig = savedConfig_;
        ans_setTimingForTest(nullptr);
        ans_resetTunablesForTest();
        DeviceStateCache_Quit();
    }
    int start() { return ANSConn_Start(11, 22, 1, kKey, kBlob); }
    bool loggedIn(int n) {
        return server_->WaitUntil([&] { return server_->LoginsAccepted() >= n; }, std::chrono::seconds(5));
    }

    std::unique_ptr<fake::AnsServer> server_;
    CCDConfig savedConfig_{};
};

TEST_F(AnsConnectionTest, AStartWhileAsleepOpensAtTheResumeWithTheKeptDeviceList) {
    ANSConn_GoingToSleepCb();
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(ANSConn_WakeDevice(5), CCD_ERROR_NOT_CONNECTED);
    // Kept for the open: the client takes it at its login.
    EXPECT_TRUE(ANSConn_UpdateListOfDevicesToWatch({7, 8}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_->Connections(), 0);
    ANSConn_ResumeFromSleepCb();
    ASSERT_TRUE(loggedIn(1));
    ASSERT_TRUE(server_->WaitUntil([&] { return !server_->PacketsOfType(fake::ans_wire::kSubscriptions).empty(); },
                                   std::chrono::seconds(5)));
    EXPECT_EQ(server_->PacketsOfType(fake::ans_wire::kSubscriptions).back().values, (std::vector<uint64_t>{7, 8}));
    EXPECT_EQ(ANSConn_WakeDevice(5), 0);
}

TEST_F(AnsConnectionTest, ASecondStartIsRefusedAndKeepsTheFirstClient) {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(loggedIn(1));
    EXPECT_EQ(start(), CCD_ERROR_ALREADY);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_->Connections(), 1);
    EXPECT_EQ(ANSConn_WakeDevice(5), 0);
    ASSERT_TRUE(server_->WaitUntil([&] { return !server_->PacketsOfType(fake::ans_wire::kRequestWakeup).empty(); },
                                   std::chrono::seconds(5)));
    // Stopped: nothing is sent and the list is dropped.
    ANSConn_Stop();
    EXPECT_EQ(ANSConn_WakeDevice(5), CCD_ERROR_NOT_CONNECTED);
    EXPECT_FALSE(ANSConn_UpdateListOfDevicesToWatch({1}));
}

TEST_F(AnsConnectionTest, AClientThatRefusesTheWatchListAtOpenIsClosedBeforeTheErrorReturns) {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(loggedIn(1));
    // Once the client has the server's limit of two devices it refuses three (the list
    // is kept for the next open all the same).
    ASSERT_TRUE(Eventually([] { return !ANSConn_UpdateListOfDevicesToWatch({1, 2, 3}); }));
    ANSConn_GoingToSleepCb();
    // The resume opens a client, which refuses the three devices: it is closed again
    // instead of staying connected beside the next one.
    ANSConn_ResumeFromSleepCb();
    EXPECT_EQ(ANSConn_WakeDevice(5), CCD_ERROR_NOT_CONNECTED);
    EXPECT_TRUE(Eventually([&] { return server_->ConnectionId() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_->ConnectionId(), 0u);
    EXPECT_EQ(server_->LoginsAccepted(), 1);
    // A new start opens exactly one client.
    ANSConn_Stop();
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(loggedIn(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(server_->ConnectionId(), 0u);
    EXPECT_EQ(ANSConn_WakeDevice(5), 0);
}

}  // namespace
