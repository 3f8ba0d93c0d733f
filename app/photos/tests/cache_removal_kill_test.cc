// A cache removal (the lists' "remove cache" of kept photos: the engine drops the copies
// and rows of the chosen downloads) killed with SIGKILL at a random point: after the
// restart no row says a copy is on the device that is not there whole, and nothing that
// was not being removed is lost or changed. The child is this test binary run again (fork,
// then exec at once) with only CacheRemovalKillChild.Run, which removes the downloads the
// parent prepared in a sandbox it names, until the parent kills it. A copy left without
// its row (a kill after the rows went) is allowed: it names nothing, so nothing trusts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "photos/QDDownloadManager.h"
#include "test_support.h"

namespace {

using namespace dltest;
namespace fs = std::filesystem;

constexpr const char* kCacheRemovalKillHomeVar = "ZQE_CACHE_REMOVAL_KILL_HOME";
constexpr int kKept = 400;     // photos kept offline
constexpr int kRemoved = 300;  // the first kRemoved of them are removed

std::string DownloadId(int i) { return "photo-" + std::to_string(i) + ",album-1"; }
std::string FileName(int i) { return "photo-" + std::to_string(i) + ".JPG"; }
std::string Bytes(int i) { return fake::PatternBytes(static_cast<uint64_t>(i) * 7, 2048 + static_cast<uint64_t>(i)); }

std::shared_ptr<QDDownloadSession> NoService() {
    auto s = std::make_shared<QDDownloadSession>();
    s->localHttpPort = []() -> std::optional<int> { return std::nullopt; };
    s->httpHeaders = [] { return NSDictionary{}; };
    s->isAutoSyncEnabled = [] { return false; };
    s->isMediaServerOnline = [] { return false; };
    s->isCCDSetupComplete = [] { return true; };
    return s;
}

TEST(CacheRemovalKillChild, Run) {
    const char* home = std::getenv(kCacheRemovalKillHomeVar);
    if (!home) GTEST_SKIP() << "the child of CacheRemovalKillTest";
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(std::string(home) + "/tmp");
    auto manager = QDDownloadManager::create(NoService());
    std::vector<std::string> ids;
    for (int i = 0; i < kRemoved; ++i) ids.push_back(DownloadId(i));
    manager->deleteFileByObjectIds(ids);
    zqe_test::EndChildProcess(0);
}

TEST(CacheRemovalKillTest, AKilledRemovalLeavesNoRowWithoutItsCopyAndLosesNothingElse) {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(static_cast<size_t>(n));
    std::string filter = "--gtest_filter=CacheRemovalKillChild.Run";
    std::mt19937 random(std::random_device{}());
    int killed = 0;

    // Rounds that kill until three kills landed (a removal can end before the parent sees
    // its kill point on a loaded machine; later rounds pick earlier points), then one round
    // that lets the removal end.
    constexpr int kMaxKillRounds = 16;
    int killRounds = 0;
    for (int round = 0; killRounds <= kMaxKillRounds; ++round) {
        const bool lastRound = killed >= 3 || killRounds == kMaxKillRounds;
        if (!lastRound) ++killRounds; else killRounds = kMaxKillRounds + 1;
        SCOPED_TRACE("round " + std::to_string(round));
        zqe_test::TempDir tmp("cache_removal_kill");
        const std::string home = tmp.sub("home");
        NSSandbox_SetHomeDirectory(home);
        NSSandbox_SetTemporaryDirectory(home + "/tmp");
        const std::string caches = QXFilePathManager::getCachesDirectory();
        std::string offline;
        {
            // The kept copies: a done row and the whole file each, as a finished keep-offline
            // download leaves them.
            auto manager = QDDownloadManager::create(NoService());
            offline = manager->offlinePath();
            fs::create_directories(offline);
            for (int i = 0; i < kKept; ++i) {
                ASSERT_TRUE(zqe_test::WriteFile(offline + "/" + FileName(i), Bytes(i)));
                manager->saveDataURL("http://127.0.0.1/mm/" + FileName(i), DownloadId(i), QDDownloadStatusDone,
                                     static_cast<int64_t>(Bytes(i).size()), FileName(i), true, QDDownloadPriorityLow);
            }
        }
        ASSERT_EQ(ReadRows(caches + "/Download.sqlite").size(), static_cast<size_t>(kKept));

        std::vector<std::string> envText;
        // Not the parent's test sharding: the child runs its one test whatever shard this is.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("GTEST_", 0) != 0) envText.emplace_back(*e);
        envText.push_back(std::string(kCacheRemovalKillHomeVar) + "=" + home);
        std::vector<char*> env;
        for (auto& e : envText) env.push_back(e.data());
        env.push_back(nullptr);
        char* argv[] = {self.data(), filter.data(), nullptr};

        // Killed once a random number of the copies went (the last round lets it end).
        const int range = std::max(1, kRemoved >> std::min(round, 8));
        const int killAfter = lastRound ? kRemoved + 1 : std::uniform_int_distribution<int>(0, range - 1)(random);
        auto gone = [&] {
            int count = 0;
            for (int i = 0; i < kRemoved; ++i) count += fs::exists(offline + "/" + FileName(i)) ? 0 : 1;
            return count;
        };
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execve(argv[0], argv, env.data());
            zqe_test::EndChildProcess(127);
        }
        int status = 0;
        bool exited = false;
        Eventually([&] {
            if (waitpid(child, &status, WNOHANG) == child) return exited = true;
            return gone() >= killAfter;
        });
        if (!exited) {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;

        // The restart: every row the engine reads back has its whole copy; the photos not
        // being removed keep row and copy untouched.
        auto manager = QDDownloadManager::create(NoService());
        std::map<std::string, Row> rows;
        for (const auto& row : ReadRows(caches + "/Download.sqlite")) rows[row.objectId] = row;
        for (int i = 0; i < kKept; ++i) {
            SCOPED_TRACE(DownloadId(i));
            const std::string path = offline + "/" + FileName(i);
            const bool hasRow = rows.count(DownloadId(i)) > 0;
            if (i >= kRemoved) {
                ASSERT_TRUE(hasRow);
                EXPECT_EQ(rows[DownloadId(i)].status, QDDownloadStatusDone);
                EXPECT_TRUE(zqe_test::ReadFile(path) == Bytes(i));
                EXPECT_TRUE(manager->isFileDownloadedByObjectId(DownloadId(i)));
                continue;
            }
            if (hasRow) {
                EXPECT_TRUE(zqe_test::ReadFile(path) == Bytes(i)) << "a row whose copy is gone or cut";
                EXPECT_TRUE(manager->isFileDownloadedByObjectId(DownloadId(i)));
            } else {
                EXPECT_FALSE(manager->isFileDownloadedByObjectId(DownloadId(i)));
            }
        }
        if (WIFEXITED(status)) {
            // Ended by itself: every removed copy and row is gone.
            EXPECT_EQ(rows.size(), static_cast<size_t>(kKept - kRemoved));
            EXPECT_EQ(gone(), kRemoved);
        }
        manager.reset();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    EXPECT_GE(killed, 1);
}

}  // namespace
