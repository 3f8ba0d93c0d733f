// Shared by the daemon core's tests: a fixture with a fresh app-data folder, storage
// root and keychain per test, the recording doubles reset, and writers of the cache
// files' bytes that do not go through the cache's own writer.
#ifndef ZQE_CCD_TEST_UTIL_H
#define ZQE_CCD_TEST_UTIL_H

#include <gtest/gtest.h>

#include "cache_monitor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ccd_core.hpp"
#include "ccd_doubles.h"
#include "ccd_storage.hpp"
#include "ccd_timing.hpp"
#include "ccd_types.pb.h"
#include "keychain.h"
#include "mm_test_support.h"
#include "small_disk_fixture.h"
#include "test_support.h"
#include "virtual_device.hpp"

namespace ccdtest {

using mmtest::LogCapture;

// The set-up of every core test on the app-data folder `app`: its keychain (the old
// settings go to *saved), the recording doubles, the device and timing state, the
// storage root. A fixture that cannot be a CoreTest (it has another base) calls these.
inline constexpr const char* kCoreTestSeed = "SEEDCCD001";
inline void SetUpCore(const std::string& app, KeychainSettings* saved) {
    *saved = Keychain_GetSettings();
    KeychainSettings s;
    s.rootFolder = app + "/keychain";
    s.bundleSeedId = kCoreTestSeed;
    s.bundleId = "tobrin.test";
    s.accessGroups = {std::string(kCoreTestSeed) + ".qxtool", std::string(kCoreTestSeed) + ".credentials"};
    ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
    unsetenv("IGNORE_QXTOOL_KEYCHAIN");
    ccd_doubles::Reset();
    VirtualDevice_ResetForTest();
    CCDTiming_Reset();
    // An earlier test's daemon stop leaves the logout gate closed; a test that uses
    // the cache without starting the daemon would have its sign-outs refused.
    ASSERT_TRUE(CCDResetLogoutGateForTest()) << "a daemon or a logout left running by an earlier test";
    CCDStorage_Init(app.c_str());
}
inline void TearDownCore(const KeychainSettings& saved) {
    // The cache monitor threads are detached: let the ones of this test end before
    // the next test (or the process's exit) touches the cache.
    CacheMonitor_WaitForThreadsToEndForTest(10 * 1000 * 1000);
    Keychain_Configure(saved);
    unsetenv("IGNORE_QXTOOL_KEYCHAIN");
}

class CoreTest : public ::testing::Test {
protected:
    static constexpr const char* kSeed = kCoreTestSeed;

    void SetUp() override { SetUpCore(appPath(), &saved_); }
    void TearDown() override { TearDownCore(saved_); }

    // The daemon's app-data folder (its storage root "cc" and keychain inside).
    virtual std::string appPath() const { return app_.path(); }
    std::string root() const { return appPath() + "/cc"; }
    std::string userDir(uint64_t userId) const {
        char buf[32];
        snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(userId));
        return root() + "/cache/users/" + buf;
    }

    zqe_test::TempDir app_{"ccd_core"};
    KeychainSettings saved_;
};

// A core fixture whose daemon app data (storage root and keychain) lies on a small disk
// of its own (zqe_test::SmallDisk, `bytes` large) that a test can fill, while the
// fixture's other folders keep their room. Skipped, with the reason, where no disk can be
// mounted (not root). The fixture must take its app data from appPath().
template <class Fixture, std::size_t bytes = std::size_t{16} << 20>
class OnASmallDisk : public zqe_test::WithSmallDisk<Fixture, bytes> {
protected:
    std::string appPath() const override { return this->disk_->root() + "/app"; }
};

// A protobuf varint, written here rather than by the code under test.
inline std::string Varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(zqe_test::WriteFile(path, bytes)) << path;
}

// The bytes of a userdata.bin: version, summary size, summary, details.
inline std::string UserDataBytes(uint32_t version, const ccd::CachedUserSummary& summary,
                                 const ccd::CachedUserDetails& details) {
    const std::string s = summary.SerializePartialAsString();
    return Varint(version) + Varint(s.size()) + s + details.SerializePartialAsString();
}

inline ccd::CachedUserSummary Summary(uint64_t userId, const std::string& name) {
    ccd::CachedUserSummary s;
    s.set_user_id(userId);
    s.set_username(name);
    return s;
}

// A signed-in record: a session with a handle, a secret and 20-byte tickets.
inline ccd::CachedUserDetails SignedInDetails() {
    ccd::CachedUserDetails d;
    d.set_is_fake_user(false);
    ccd::UserSession* s = d.mutable_session();
    s->set_session_handle(77);
    s->set_session_secret(std::string(16, 'S'));
    s->set_ias_ticket(std::string(20, 'I'));
    s->set_vs_ticket(std::string(20, 'V'));
    return d;
}

// A death test's statement whose standard output (where the assertion report goes) is
// sent to standard error, where the death test looks for the message.
#define CCD_EXPECT_DEATH(statement, regex) \
    EXPECT_DEATH(                          \
        {                                  \
            dup2(2, 1);                    \
            statement;                     \
        },                                 \
        regex)

inline int ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

}  // namespace ccdtest

#endif
