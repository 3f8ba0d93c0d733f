// A fixture for tests that run the relay client or the device login: their waits
// shortened, link settings shortened, and every relay thread ended before the next test.
#ifndef ZQE_TS2_PXD_FIXTURE_H
#define ZQE_TS2_PXD_FIXTURE_H

#include <gtest/gtest.h>

#include "fake_local_info.h"
#include "pxd_client_internal.h"
#include "pxd_util.h"
#include "ts2_link_settings.h"

namespace ts2test {

constexpr uint64_t kUser = 0x5151;
constexpr uint64_t kDevA = 0xA0A0, kDevB = 0xB0B0;
constexpr uint32_t kInstA = 101, kInstB = 202;

class PxdFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pxd_reset_tunables();
        // A second of the relay client's tunables is 10 ms; its login I/O gives up
        // after 3 s of silence.
        const pxd_timing_t fast{10 * 1000, 50 * 1000, 20 * 1000, 10 * 1000};
        pxd_set_timing_for_test(&fast);
        pxd_min_connect_delay = 1;
        pxd_idle_limit = 1000;
        pxd_thread_retries = 500;
        Ts2::Link::Settings s;
        s.loginWait = 5 * Ts2::Link::kSecond;
        s.externalAddrWait = 5 * Ts2::Link::kSecond;
        s.relayedConnWait = 5 * Ts2::Link::kSecond;
        s.p2pWait = 3 * Ts2::Link::kSecond;
        s.incomingRequestWait = 5 * Ts2::Link::kSecond;
        s.incomingLoginWait = 5 * Ts2::Link::kSecond;
        s.negotiationWait = 5 * Ts2::Link::kSecond;
        Ts2::Link::SetSettingsForTest(&s);
    }
    void TearDown() override {
        EXPECT_EQ(pxd_wait_clients_for_test(10 * 1000 * 1000), 1);
        EXPECT_EQ(pxd_wait_logins_for_test(10 * 1000 * 1000), 1);
        pxd_set_timing_for_test(nullptr);
        pxd_reset_tunables();
        Ts2::Link::SetSettingsForTest(nullptr);
    }

    fake::FakeDevicePair devices{kUser, kDevA, kInstA, kDevB, kInstB};
};

}  // namespace ts2test

#endif
