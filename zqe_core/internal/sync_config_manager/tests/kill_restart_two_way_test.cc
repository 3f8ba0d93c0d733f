// Two-way sync killed with SIGKILL at random moments and at two fixed ones -- while a
// fetched body stands half-written in the temporary folder, and after the service
// committed an upload but before its answer arrived -- loses and corrupts nothing: the
// cloud's state lives in a file that the killed child and the parent share, both sides
// gain files between kills, and the restarted configuration ends with the local tree
// equal to the cloud's and to the expected one, no conflict copy of a file identical on
// both sides, and no temporary file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "fake_vcs.h"
#include "sync_config_manager.h"
#include "sync_test_util.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;
using zqe_test::FakeVcs;

namespace {

const uint64_t kUser = 71;
const uint64_t kDataset = 72;

bool runTwoWay(FakeVcs& fake, const std::string& local, bool untilDone, int startedFd = -1) {
    int err = 0;
    SyncConfigManager* mgr = CreateSyncConfigManager(err);
    DatasetAccessInfo access;
    access.deviceId = 9;
    SyncConfigHandle h = nullptr;
    if (mgr->SyncConfig_Add(h, kUser, VcsDataset(kDataset, VcsCategory::metadata()), SYNC_TYPE_TWO_WAY, SyncPolicy(),
                            local, "tw", access, nullptr, false, nullptr, nullptr) != 0)
        return false;
    mgr->SyncConfig_Enable(h);
    if (startedFd >= 0 && write(startedFd, "s", 1) != 1) return false;
    bool done = waitFor(
        [&] {
            SyncConfigStatus s;
            bool e = false, w = false;
            mgr->SyncConfig_GetStatus(h, s, e, w);
            return s == SYNC_CONFIG_STATUS_DONE && !w && !e && localFiles(local) == fake.files("tw");
        },
        std::chrono::milliseconds(untilDone ? 60000 : 3600000));
    mgr->SyncConfig_Remove(h);
    DestroySyncConfigManager(mgr);
    return done;
}

enum KillPoint { kRandom, kBodyInTemp, kAfterCommit };

TEST(KillRestartTwoWayTest, KilledPassesConvergeWithoutConflictCopiesOrTemporaryFiles) {
    zqe_test::TempDir dir("killtw");
    FakeVcs fake;
    fake.install();
    fake.shareThrough(dir.sub("cloud.state"));
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 200000;
    SyncConfig_SetTiming(t);
    const std::string local = dir.sub("local");
    const std::string commits = dir.sub("commits");
    std::mt19937 rng(11);
    time_t stamp = 1700000000;
    std::map<std::string, std::string> expected;
    auto addLocal = [&](const std::string& rel) {
        std::string content(300 + rng() % 30000, static_cast<char>('a' + rng() % 26));
        content += rel;
        writeFile(local, rel, content, ++stamp);
        expected[rel] = content;
    };
    auto addCloud = [&](const std::string& rel) {
        std::string content(300 + rng() % 60000, static_cast<char>('A' + rng() % 26));
        content += rel;
        fake.putFile("tw/" + rel, content, static_cast<uint64_t>(++stamp) * 1000000);
        expected[rel] = content;
    };
    for (int i = 0; i < 10; i++) {
        addLocal("l" + std::to_string(i % 2) + "/f" + std::to_string(i));
        addCloud("c" + std::to_string(i % 2) + "/g" + std::to_string(i));
    }

    const KillPoint points[] = {kRandom, kRandom, kBodyInTemp, kRandom, kAfterCommit, kRandom, kBodyInTemp,
                                kAfterCommit, kRandom};
    int round = 0;
    for (KillPoint point : points) {
        SCOPED_TRACE(round);
        fake.setDownloadPause(point == kBodyInTemp ? 300000 : 1000);
        unlink(commits.c_str());
        fake.markCommits(point == kAfterCommit ? commits : "", 300000);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            runTwoWay(fake, local, false, fds[1]);
            _exit(0);
        }
        close(fds[1]);
        EXPECT_TRUE(sync_test::waitForByte(fds[0]));
        close(fds[0]);
        if (point == kBodyInTemp) {
            EXPECT_TRUE(waitFor([&] { return !sync_test::tempFilesLeft(local).empty(); }));
        } else if (point == kAfterCommit) {
            EXPECT_TRUE(waitFor([&] { return !zqe_test::ReadFile(commits).empty(); }));
        } else {
            usleep((5 + rng() % 200) * 1000);
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // Both sides gain files between kills; the next fixed point has work to land in.
        addLocal("l" + std::to_string(round % 2) + "/new" + std::to_string(round));
        addCloud("c" + std::to_string(round % 2) + "/new" + std::to_string(round));
        round++;
    }
    fake.setDownloadPause(1000);
    fake.markCommits("", 0);
    ASSERT_TRUE(runTwoWay(fake, local, true));
    EXPECT_EQ(expected, localFiles(local));
    EXPECT_EQ(expected, fake.files("tw"));
    for (const auto& f : localFiles(local)) EXPECT_EQ(std::string::npos, f.first.find("(conflict")) << f.first;
    EXPECT_TRUE(sync_test::tempFilesLeft(local).empty());
    SyncConfig_SetTiming(SyncConfigTiming());
}

}  // namespace
