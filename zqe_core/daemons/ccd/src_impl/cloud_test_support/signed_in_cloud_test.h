// A fixture for the daemon modules that live beside the core (the statistics manager,
// the sync-feature registry): the loopback cloud with one signed-in device, a fresh
// storage root, keychain and configuration per test, and the daemon's real cache holding
// that device's user, restored from disk as at a daemon start (Cache_Init activates it,
// with the core's other neighbours as recording doubles).
#ifndef ZQE_SIGNED_IN_CLOUD_TEST_H
#define ZQE_SIGNED_IN_CLOUD_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "ccd_config.hpp"
#include "ccd_doubles.h"
#include "ccd_storage.hpp"
#include "ccd_test_util.h"
#include "cloud_fixture.h"
#include "keychain.h"
#include "virtual_device.hpp"

namespace cloudtest {

// Polls `done` every 10 ms for up to `seconds`; true when it held.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class SignedInCloudTest : public zqe_cloud_test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        saved_ = Keychain_GetSettings();
        KeychainSettings s;
        s.rootFolder = app_.path() + "/keychain";
        s.bundleSeedId = "SEEDMODS01";
        s.bundleId = "tobrin.test";
        s.accessGroups = {"SEEDMODS01.qxtool", "SEEDMODS01.credentials"};
        ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
        setenv("IGNORE_QXTOOL_KEYCHAIN", "1", 1);
        ccd_doubles::Reset();
        VirtualDevice_ResetForTest();
        CCDStorage_Init(app_.path().c_str());
        ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        device_ = SignIn("kim", "pw");
        Link(device_, "phone");
    }
    void TearDown() override {
        Cache_Quit();
        // The cache monitor threads are detached: let this test's end first.
        CacheMonitor_WaitForThreadsToEndForTest(10 * 1000 * 1000);
        Keychain_Configure(saved_);
        unsetenv("IGNORE_QXTOOL_KEYCHAIN");
        CloudTest::TearDown();
    }

    std::string root() const { return app_.path() + "/cc"; }
    std::string userFile() const {
        char buf[32];
        snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(device_.userId));
        return root() + "/cache/users/" + buf + "/userdata.bin";
    }
    // The device's credentials and its user's record (`details` with the cloud's
    // session) on disk, then Cache_Init, which activates the user.
    void StartSignedIn(ccd::CachedUserDetails details, const std::string& accountId = "acct-1") {
        std::string id(8, '\0');
        for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(device_.deviceId >> (56 - 8 * i));
        ccdtest::WriteBytes(root() + "/device/deviceId", id);
        ccdtest::WriteBytes(root() + "/device/dev_cred_clear", "clear");
        ccdtest::WriteBytes(root() + "/device/dev_cred_secret", "secret");
        ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
        details.set_is_fake_user(false);
        ccd::UserSession* s = details.mutable_session();
        s->set_session_handle(device_.sessionHandle);
        s->set_session_secret(device_.secret);
        s->set_ias_ticket(device_.iasTicket);
        s->set_vs_ticket(device_.vsTicket);
        s->set_ops_ticket(device_.opsTicket);
        ccd::CachedUserSummary summary = ccdtest::Summary(device_.userId, "kim");
        summary.set_account_id(accountId);
        ccdtest::WriteBytes(userFile(), ccdtest::UserDataBytes(1, summary, details));
        ccd::CCDMainState m;
        m.set_logged_in_user(device_.userId);
        ccdtest::WriteBytes(root() + "/cache/main.bin", ccdtest::Varint(1) + m.SerializePartialAsString());
        ASSERT_EQ(Cache_Init(), 0);
    }
    // The user's record as the cache holds it now.
    ccd::CachedUserDetails Details() {
        CacheAutoLock lock;
        EXPECT_EQ(lock.LockForRead(), 0);
        CachePlayer* p = cache_getUserByUserId(device_.userId);
        return p != nullptr ? p->details() : ccd::CachedUserDetails();
    }

    zqe_test::TempDir app_{"ccd_module"};
    KeychainSettings saved_;
    zqe_cloud_test::Device device_;
};

}  // namespace cloudtest

#endif
