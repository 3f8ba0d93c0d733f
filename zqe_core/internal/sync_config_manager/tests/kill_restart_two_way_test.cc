// Two-way sync killed with SIGKILL at random moments and at two fixed ones -- while a
// fetched body stands half-written in the temporary folder, and after the service
// committed an upload but before its answer arrived -- loses and corrupts nothing: the
// cloud's state lives in a file that the killed child and the parent share, both sides
// gain files between kills, and the restarted configuration ends with the local tree
// equal to the cloud's and to the expected one, no conflict copy of a file identical on
// both sides, and no temporary file left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "fake_vcs.h"
#include "sync_engine_fixture.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;
using zqe_test::FakeVcs;

namespace {

const uint64_t kKillRestartTwoWayUser = 71;
const uint64_t kKillRestartTwoWayDataset = 72;

// The two-way configuration the child runs and the parent restarts.
sync_test::KilledConfig twoWayConfig() {
    sync_test::KilledConfig c;
    c.user = kKillRestartTwoWayUser;
    c.dataset = kKillRestartTwoWayDataset;
    c.type = SYNC_TYPE_TWO_WAY;
    c.cloudDir = "tw";
    c.errorFree = true;
    return c;
}

enum KillPoint { kRandom, kBodyInTemp, kAfterCommit };

TEST(KillRestartTwoWayTest, KilledPassesConvergeWithoutConflictCopiesOrTemporaryFiles) {
    zqe_test::TempDir dir("killtw");
    FakeVcs fake;
    fake.install();
    fake.shareThrough(dir.sub("cloud.state"));
    sync_test::setQuickTiming(200000);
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
        sync_test::runAndKill(fake, twoWayConfig(), local, [&] {
            if (point == kBodyInTemp) {
                EXPECT_TRUE(waitFor([&] { return !sync_test::tempFilesLeft(local).empty(); }));
            } else if (point == kAfterCommit) {
                EXPECT_TRUE(waitFor([&] { return !zqe_test::ReadFile(commits).empty(); }));
            } else {
                usleep((5 + rng() % 200) * 1000);
            }
        });
        if (HasFatalFailure()) return;
        // Both sides gain files between kills; the next fixed point has work to land in.
        addLocal("l" + std::to_string(round % 2) + "/new" + std::to_string(round));
        addCloud("c" + std::to_string(round % 2) + "/new" + std::to_string(round));
        round++;
    }
    fake.setDownloadPause(1000);
    fake.markCommits("", 0);
    ASSERT_TRUE(sync_test::runUntilMirrored(fake, twoWayConfig(), local, true));
    EXPECT_EQ(expected, localFiles(local));
    EXPECT_EQ(expected, fake.files("tw"));
    for (const auto& f : localFiles(local)) EXPECT_EQ(std::string::npos, f.first.find("(conflict")) << f.first;
    EXPECT_TRUE(sync_test::tempFilesLeft(local).empty());
    SyncConfig_SetTiming(SyncConfigTiming());
}

}  // namespace
