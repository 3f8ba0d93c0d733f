// The set-up the engine's end-to-end tests share: a manager over the in-memory cloud with
// quick attempts, and for the kill tests a configuration run in a child until it mirrors
// the cloud, killed with SIGKILL at a chosen moment.
#ifndef ZQE_SYNC_ENGINE_FIXTURE_H
#define ZQE_SYNC_ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "fake_vcs.h"
#include "sync_config_manager.h"
#include "sync_config_thread_pool.h"
#include "sync_test_util.h"

namespace sync_test {

// Attempts follow each other after 2 ms; a failed one is retried after `errorRetryWait`
// microseconds, so that a test sees the retry only when it waits for it.
inline void setQuickTiming(VPLTime_t errorRetryWait) {
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = errorRetryWait;
    SyncConfig_SetTiming(t);
}

// A manager over the installed in-memory cloud, for the tests in one process. The test
// removes its own configurations before TearDown destroys the manager.
template <class Base = ::testing::Test>
class ManagerTest : public Base {
protected:
    void SetUp() override {
        fake_.install();
        setQuickTiming(300000);
        int err = 0;
        mgr_ = CreateSyncConfigManager(err);
        ASSERT_EQ(0, err);
        access_.deviceId = 7;
    }
    void TearDown() override {
        DestroySyncConfigManager(mgr_);
        SyncConfig_SetTiming(SyncConfigTiming());
    }

    zqe_test::FakeVcs fake_;
    SyncConfigManager* mgr_ = nullptr;
    DatasetAccessInfo access_;
};

// One configuration of a kill test: what it syncs and how it counts as finished.
struct KilledConfig {
    uint64_t user = 0;
    uint64_t dataset = 0;
    SyncType type = SYNC_TYPE_TWO_WAY;
    std::string cloudDir;       // the cloud folder it mirrors; "" is the cloud's root
    bool ownPool = false;       // runs on a pool of two general threads, as the daemon's downloads
    bool errorFree = false;     // finished only when no error stands
};

// What differs between the local tree and the cloud's: each path only one side has, and
// each path whose contents differ (with both sizes).
inline std::string treeDifference(const std::map<std::string, std::string>& local,
                                  const std::map<std::string, std::string>& cloud) {
    std::string out;
    for (const auto& f : cloud) {
        auto it = local.find(f.first);
        if (it == local.end())
            out += " missing:" + f.first;
        else if (it->second != f.second)
            out += " differs:" + f.first + "(" + std::to_string(it->second.size()) + " bytes, cloud " +
                   std::to_string(f.second.size()) + ")";
    }
    for (const auto& f : local)
        if (!cloud.count(f.first)) out += " extra:" + f.first;
    return out.empty() ? " none" : out;
}

// Runs `c` on `local` until it mirrors the cloud (or, when `untilDone` is false, until it
// is killed) and tears it down; writes one byte to `startedFd` once it is enabled. Success
// when it mirrored the cloud; otherwise the state it was left in: status, working and error
// flags, the difference from the cloud's tree and the temporary files. The child of a kill
// test and the parent's restart use it.
inline ::testing::AssertionResult runUntilMirrored(zqe_test::FakeVcs& fake, const KilledConfig& c,
                                                   const std::string& local, bool untilDone, int startedFd = -1) {
    int err = 0;
    SyncConfigManager* mgr = CreateSyncConfigManager(err);
    std::optional<SyncConfigThreadPool> pool;
    if (c.ownPool) pool.emplace().AddGeneralThreads(2);
    DatasetAccessInfo access;
    access.deviceId = 9;
    SyncConfigHandle h = nullptr;
    if (int rc = mgr->SyncConfig_Add(h, c.user, VcsDataset(c.dataset, VcsCategory::metadata()), c.type, SyncPolicy(),
                                     local, c.cloudDir, access, pool ? &*pool : nullptr, false, nullptr, nullptr))
        return ::testing::AssertionFailure() << "SyncConfig_Add: " << rc;
    mgr->SyncConfig_Enable(h);
    if (startedFd >= 0 && write(startedFd, "s", 1) != 1) return ::testing::AssertionFailure() << "started pipe";
    SyncConfigStatus s = SYNC_CONFIG_STATUS_DONE;
    bool e = false, w = false;
    bool done = waitFor(
        [&] {
            mgr->SyncConfig_GetStatus(h, s, e, w);
            return s == SYNC_CONFIG_STATUS_DONE && !w && !(c.errorFree && e) &&
                   localFiles(local) == fake.files(c.cloudDir);
        },
        std::chrono::milliseconds(untilDone ? 60000 : 3600000));
    std::string difference = done ? std::string() : treeDifference(localFiles(local), fake.files(c.cloudDir));
    mgr->SyncConfig_Remove(h);
    DestroySyncConfigManager(mgr);
    if (pool) {
        pool->CheckAndPrepareShutdown();
        waitFor([&] {
            int free = 0, total = 0;
            bool sd = false;
            pool->GetInfo(nullptr, free, total, sd);
            return total == 0;
        });
    }
    if (done) return ::testing::AssertionSuccess();
    std::string temps;
    for (const auto& t : tempFilesLeft(local)) temps += " " + t;
    return ::testing::AssertionFailure() << "not mirrored: status " << s << ", working " << w << ", error " << e
                                         << "; difference from the cloud:" << difference
                                         << "; temporary files:" << (temps.empty() ? " none" : temps);
}

// Forks a child that runs `c` on `local` for ever; once it is enabled, `atKillPoint` waits
// for the moment to kill it, and the child is killed with SIGKILL and reaped.
inline void runAndKill(zqe_test::FakeVcs& fake, const KilledConfig& c, const std::string& local,
                       const std::function<void()>& atKillPoint) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        runUntilMirrored(fake, c, local, false, fds[1]);
        _exit(0);
    }
    close(fds[1]);
    EXPECT_TRUE(waitForByte(fds[0]));
    close(fds[0]);
    atKillPoint();
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
}

}  // namespace sync_test

#endif
