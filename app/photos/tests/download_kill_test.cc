// A download killed with SIGKILL at a random point: the restart continues from the bytes
// in the file and ends byte-exact with one consistent row. The child is this test binary
// run again (fork, then exec at once) with only DownloadKillChild.Run, which downloads
// in a sandbox the parent names until the parent kills it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "https_server.h"
#include "photos/QDDownloadManager.h"
#include "test_support.h"

namespace {

using namespace dltest;

constexpr const char* kHomeVar = "ZQE_DOWNLOAD_KILL_HOME";
constexpr const char* kPortVar = "ZQE_DOWNLOAD_KILL_PORT";
constexpr int64_t kTotal = 3 * 1024 * 1024 + 333;
constexpr const char* kId = "photo-1,album-1";

std::shared_ptr<QDDownloadSession> SessionOn(int port) {
    auto s = std::make_shared<QDDownloadSession>();
    s->localHttpPort = [port]() -> std::optional<int> { return port; };
    s->httpHeaders = [] { return NSDictionary{}; };
    s->isAutoSyncEnabled = [] { return true; };
    s->isMediaServerOnline = [] { return true; };
    s->isCCDSetupComplete = [] { return true; };
    return s;
}

// What the app does after a start: ask for the download (again); a known record goes on
// from its file.
bool Enqueue(QDDownloadManager& manager, int port) {
    auto url = NSURL::URLWithString("http://127.0.0.1:" + std::to_string(port) + "/mm/big.jpg");
    return manager.downloadURL(url, kId, "", false, kTotal, QDDownloadPriorityLow, {}, {});
}

TEST(DownloadKillChild, Run) {
    const char* home = std::getenv(kHomeVar);
    const char* port = std::getenv(kPortVar);
    if (!home || !port) GTEST_SKIP() << "the child of DownloadKillTest";
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(std::string(home) + "/tmp");
    auto manager = QDDownloadManager::create(SessionOn(std::atoi(port)));
    Recorder on({QDNotificationOnComplete});
    if (!Enqueue(*manager, std::atoi(port)) && !manager->isFileDownloadedByObjectId(kId))
        zqe_test::EndChildProcess(3);
    if (!manager->isFileDownloadedByObjectId(kId) && !on.WaitFor(QDNotificationOnComplete, kId))
        zqe_test::EndChildProcess(4);
    zqe_test::EndChildProcess(0);
}

TEST(DownloadKillTest, AKilledDownloadResumesAndEndsByteExactWithOneRow) {
    zqe_test::TempDir tmp("download_kill");
    const std::string home = tmp.sub("home");
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(home + "/tmp");
    const std::string caches = QXFilePathManager::getCachesDirectory();
    const std::string file = caches + "/cache/big.jpg";
    const std::string pattern = fake::PatternBytes(0, kTotal);

    std::mt19937 random(std::random_device{}());
    std::atomic<int64_t> stallAt{0};  // 0: answer whole
    fake::HttpsServer::Options options;
    options.tls = false;
    fake::HttpsServer server(options);
    server.SetHandler([&](const fake::HttpRequest& request) {
        auto reply = RangedReply(request, kTotal);
        auto range = request.Header("Range");
        int64_t from = range ? std::stoll(range->substr(6)) : 0;
        if (int64_t at = stallAt.load(); at > from && reply.status != 416)
            reply.stallAfter = static_cast<uint64_t>(at - from);
        reply.closeConnection = true;
        return reply;
    });
    ASSERT_TRUE(server.Start());

    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(static_cast<size_t>(n));
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.push_back(std::string(kHomeVar) + "=" + home);
    envText.push_back(std::string(kPortVar) + "=" + std::to_string(server.port()));
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=DownloadKillChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};

    int killed = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int64_t have = std::max<int64_t>(FileSize(file), 0);
        // Half the rounds the server stalls past a random point, so the kill lands
        // mid-transfer for sure; the other half it sends all and the kill lands wherever.
        const int64_t killAt = std::uniform_int_distribution<int64_t>(have + 1, kTotal - 1)(random);
        stallAt = (round % 2 == 0) ? std::uniform_int_distribution<int64_t>(killAt, kTotal - 1)(random) : 0;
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
            return FileSize(file) >= killAt;
        });
        if (!exited) {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;
        // Whatever the point: the file is a prefix of the content, one row for the id.
        const int64_t size = FileSize(file);
        ASSERT_GE(size, 0);
        ASSERT_LE(size, kTotal);
        EXPECT_TRUE(zqe_test::ReadFile(file) == pattern.substr(0, static_cast<size_t>(size))) << "size " << size;
        auto rows = ReadRows(caches + "/Download.sqlite");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].objectId, kId);
        EXPECT_EQ(rows[0].contentSize, kTotal);
        EXPECT_TRUE(rows[0].status == QDDownloadStatusWaiting || rows[0].status == QDDownloadStatusDone) << rows[0].status;
        if (WIFEXITED(status)) break;
    }
    EXPECT_GE(killed, 1);

    // The restart in this process: the rest of the file with a Range, then one done row.
    stallAt = 0;
    const int64_t before = FileSize(file);
    const size_t requestsBefore = server.Requests().size();
    {
        auto manager = QDDownloadManager::create(SessionOn(server.port()));
        Recorder on({QDNotificationOnComplete});
        // A file complete before its row said so is finished by the 416 of its range.
        if (manager->getStatusByObjectId(kId, QDDownloadPriorityLow) != QDDownloadStatusDone) {
            ASSERT_TRUE(Enqueue(*manager, server.port()));
            ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, kId));
            EXPECT_EQ(on.Of(QDNotificationOnComplete, kId)[0].errorCode, 0);
            auto requests = server.Requests();
            ASSERT_GT(requests.size(), requestsBefore);
            if (before > 0) {
                EXPECT_EQ(requests[requestsBefore].Header("Range"), "bytes=" + std::to_string(before) + "-");
            }
        }
        ASSERT_TRUE(Eventually([&] { return manager->getStatusByObjectId(kId, QDDownloadPriorityLow) == 1; }));
    }
    EXPECT_TRUE(zqe_test::ReadFile(file) == pattern);
    auto rows = ReadRows(caches + "/Download.sqlite");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, QDDownloadStatusDone);
    EXPECT_EQ(rows[0].contentSize, kTotal);
    EXPECT_EQ(rows[0].fileName, "big.jpg");
    server.Stop();
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace
