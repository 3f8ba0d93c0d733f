// Counts of the statistics manager across a crash: a child daemon counts foreground
// notices and is killed with SIGKILL at a random moment; the user's record on disk must
// still read, hold at least every count the child had acknowledged, and the next start
// must carry on from there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "StatMgr.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_config.hpp"
#include "ccd_test_util.h"
#include "virtual_device.hpp"

namespace {

constexpr uint64_t kUser = 0x4711;
constexpr const char* kEvent = "app-foreground";

class StatMgrKillTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        setenv("IGNORE_QXTOOL_KEYCHAIN", "1", 1);
        ccdtest::WriteBytes(root() + "/device/deviceId", std::string("\0\0\0\0\0\0\x30\x39", 8));
        ccdtest::WriteBytes(root() + "/device/dev_cred_clear", "clear");
        ccdtest::WriteBytes(root() + "/device/dev_cred_secret", "secret");
        ccdtest::WriteBytes(userDir(kUser) + "/userdata.bin",
                            ccdtest::UserDataBytes(1, ccdtest::Summary(kUser, "fay"), ccdtest::SignedInDetails()));
        ccd::CCDMainState s;
        s.set_logged_in_user(kUser);
        ccdtest::WriteBytes(root() + "/cache/main.bin", ccdtest::Varint(1) + s.SerializePartialAsString());
    }
    void TearDown() override {
        Cache_Quit();
        EXPECT_TRUE(StatMgr_WaitDestroyed(20 * VPLTIME_SECOND));
        CoreTest::TearDown();
    }
    // Starts the daemon's cache (which starts the manager) on the storage root.
    bool StartDaemon() {
        return CCDConfig_Init(app_.path().c_str()) >= 0 && VirtualDevice_LoadCredentials() >= 0 && Cache_Init() == 0;
    }
    static uint32_t Count(const ccd::CachedUserDetails& d, const std::string& app) {
        for (const auto& e : d.stat_event_wait_list())
            if (e.app_id() == app) return e.event_count();
        return 0;
    }
};

TEST_F(StatMgrKillTest, AKilledDaemonLosesNoAcknowledgedCountAndCorruptsNothing) {
    std::mt19937 rng(std::random_device{}());
    uint32_t acked = 0;
    for (int round = 0; round < 3; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            if (!StartDaemon()) _exit(2);
            for (;;) {
                if (StatMgr_AddEventBegin("photos", kEvent) != 0) _exit(3);
                const char ack = 'a';
                if (::write(fds[1], &ack, 1) != 1) _exit(4);
            }
        }
        ::close(fds[1]);
        // Kill after a random number of acknowledged counts, or at once.
        const uint32_t want = std::uniform_int_distribution<uint32_t>(0, 25)(rng);
        uint32_t got = 0;
        char c = 0;
        while (got < want && ::read(fds[0], &c, 1) == 1) got++;
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        // Acknowledgements already in the pipe count too.
        while (::read(fds[0], &c, 1) == 1) got++;
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        acked += got;

        ccd::CachedUserSummary summary;
        ccd::CachedUserDetails details;
        ASSERT_EQ(readCachedUserData(kUser, &summary, &details), 0) << "round " << round;
        EXPECT_GE(Count(details, "photos"), acked) << "round " << round;
        EXPECT_LE(Count(details, "photos"), acked + 1) << "round " << round;
        acked = Count(details, "photos");
    }
    // The next start carries on from the record.
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(StatMgr_AddEventBegin("photos", kEvent), 0);
    CacheAutoLock lock;
    ASSERT_EQ(lock.LockForRead(), 0);
    CachePlayer* p = cache_getUserByUserId(kUser);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Count(p->details(), "photos"), acked + 1);
}

}  // namespace
