// A download killed with SIGKILL at a random point: the restart continues from the bytes
// in the file and ends byte-exact with one consistent row. The child is this test binary
// run again (fork, then exec at once) with only DownloadKillChild.Run, which downloads
// in a sandbox the parent names until the parent kills it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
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
constexpr const char* kOfflineVar = "ZQE_DOWNLOAD_KILL_OFFLINE";  // set: the keep-offline request
constexpr const char* kManyVar = "ZQE_DOWNLOAD_KILL_MANY";        // 1: an album's batch; 2: the start's resume
constexpr const char* kCancelVar = "ZQE_DOWNLOAD_KILL_CANCEL";    // a folder off the disk: the cancel on a full disk
constexpr int64_t kTotal = 3 * 1024 * 1024 + 333;
constexpr const char* kId = "photo-1,album-1";
constexpr const char* kOfflineId = "photo-2,album-1";

// What the app does after a start: ask for the download (again); a known record goes on
// from its file.
bool Enqueue(QDDownloadManager& manager, int port) {
    auto url = NSURL::URLWithString("http://127.0.0.1:" + std::to_string(port) + "/mm/big.jpg");
    return manager.downloadURL(url, kId, "", false, kTotal, QDDownloadPriorityLow, {}, {});
}

// The request of keeping a photo offline: no size (the library does not know one).
void EnqueueKeepOffline(QDDownloadManager& manager, int port) {
    QXDownloadRequestItem request;
    request.url = NSURL::URLWithString("http://127.0.0.1:" + std::to_string(port) + "/mm/kept.jpg");
    request.objectId = kOfflineId;
    request.offline = true;
    request.priority = QDDownloadPriorityLow;
    request.contentSize = 0;
    manager.downloadQXDownloadRequestItems({request});
}

// An album of many photos kept offline at once: each its own size, so that a file given
// another's bytes shows.
constexpr int kManyCount = 10;
std::string ManyId(int i) { return "m" + std::to_string(i) + ",album-2"; }
std::string ManyPath(int i) { return "/mm/m" + std::to_string(i) + ".jpg"; }
int64_t ManySize(int i) { return 900 * 1024 + 7919 * i; }
std::string ManyBytes(int i) { return fake::PatternBytes(uint64_t{1000003} * static_cast<uint64_t>(i), static_cast<size_t>(ManySize(i))); }

void EnqueueMany(QDDownloadManager& manager, int port) {
    std::vector<QXDownloadRequestItem> requests;
    for (int i = 0; i < kManyCount; ++i) {
        QXDownloadRequestItem request;
        request.url = NSURL::URLWithString("http://127.0.0.1:" + std::to_string(port) + ManyPath(i));
        request.objectId = ManyId(i);
        request.offline = true;
        request.priority = QDDownloadPriorityLow;
        requests.push_back(request);
    }
    manager.downloadQXDownloadRequestItems(requests);
}

// The photos of the cancel on a full disk: one kept before the disk filled, one cancelled
// and one still waiting when it did.
constexpr const char* kKeptId = "k-kept,album-3";
constexpr const char* kCancelledId = "k-cancelled,album-3";
constexpr const char* kWaitingId = "k-waiting,album-3";
constexpr int64_t kSmallSize = 64 * 1024 + 17;
std::string SmallPath(const std::string& id) { return "/mm/" + id.substr(0, id.find(',')) + ".jpg"; }
std::string SmallBytes(const std::string& id) { return fake::PatternBytes(id.size() * 131, static_cast<size_t>(kSmallSize)); }

void KeepOffline(QDDownloadManager& manager, int port, const std::vector<std::string>& ids) {
    std::vector<QXDownloadRequestItem> requests;
    for (const auto& id : ids) {
        QXDownloadRequestItem request;
        request.url = NSURL::URLWithString("http://127.0.0.1:" + std::to_string(port) + SmallPath(id));
        request.objectId = id;
        request.offline = true;
        request.priority = QDDownloadPriorityLow;
        requests.push_back(request);
    }
    manager.downloadQXDownloadRequestItems(requests);
}

// Takes every byte the filesystem of `path` has left with a ballast file there.
bool TakeAllRoom(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(65536, 'b');
    for (size_t size : {chunk.size(), size_t{4096}, size_t{1}})
        while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// Runs this test binary again as DownloadKillChild.Run with the sandbox, the server's
// port and `extra` in its environment.
int StartChild(const std::string& home, int port, std::vector<std::string> extra) {
    extra.push_back(std::string(kHomeVar) + "=" + home);
    extra.push_back(std::string(kPortVar) + "=" + std::to_string(port));
    return zqe_test::StartTestInChild("DownloadKillChild.Run", extra);
}

TEST(DownloadKillChild, Run) {
    const char* home = std::getenv(kHomeVar);
    const char* port = std::getenv(kPortVar);
    if (!home || !port) GTEST_SKIP() << "the child of DownloadKillTest";
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(std::string(home) + "/tmp");
    auto manager = QDDownloadManager::create(SessionOn(std::atoi(port)));
    Recorder on({QDNotificationOnComplete});
    if (const char* signals = std::getenv(kCancelVar)) {
        // One photo kept with room; two more asked for while the queue is paused; then the
        // disk fills and the user cancels one: the signal says the cancel has returned.
        KeepOffline(*manager, std::atoi(port), {kKeptId});
        if (!Eventually([&] { return manager->isFileDownloadedByObjectId(kKeptId).has_value(); }))
            zqe_test::EndChildProcess(6);
        manager->setSuspended_byPriority(true, QDDownloadPriorityLow);
        KeepOffline(*manager, std::atoi(port), {kCancelledId, kWaitingId});
        if (!TakeAllRoom(std::string(home) + "/ballast")) zqe_test::EndChildProcess(7);
        manager->cancelDownloadForObjectIds({kCancelledId});
        if (!zqe_test::WriteFile(std::string(signals) + "/cancelled", "")) zqe_test::EndChildProcess(8);
        // Until the parent kills it (bounded all the same).
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, kWait, [] { return false; });
        zqe_test::EndChildProcess(0);
    }
    if (const char* many = std::getenv(kManyVar)) {
        // Asked for once; every later start resumes what the database holds, as the app does.
        if (std::string(many) == "1") EnqueueMany(*manager, std::atoi(port));
        else manager->resumeDownload();
        const bool all = Eventually([&] {
            for (int i = 0; i < kManyCount; ++i)
                if (!manager->isFileDownloadedByObjectId(ManyId(i))) return false;
            return true;
        });
        zqe_test::EndChildProcess(all ? 0 : 4);
    }
    if (std::getenv(kOfflineVar)) {
        EnqueueKeepOffline(*manager, std::atoi(port));
        if (!manager->isFileDownloadedByObjectId(kOfflineId) && !on.WaitFor(QDNotificationOnComplete, kOfflineId))
            zqe_test::EndChildProcess(4);
        zqe_test::EndChildProcess(on.Of(QDNotificationOnComplete, kOfflineId).empty() ||
                                          on.Of(QDNotificationOnComplete, kOfflineId)[0].errorCode == 0
                                      ? 0
                                      : 5);
    }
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

    int killed = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int64_t have = std::max<int64_t>(FileSize(file), 0);
        // Half the rounds the server stalls past a random point, so the kill lands
        // mid-transfer for sure; the other half it sends all and the kill lands wherever.
        const int64_t killAt = std::uniform_int_distribution<int64_t>(have + 1, kTotal - 1)(random);
        stallAt = (round % 2 == 0) ? std::uniform_int_distribution<int64_t>(killAt, kTotal - 1)(random) : 0;
        const int child = StartChild(home, server.port(), {});
        ASSERT_GE(child, 0);
        const int status = zqe_test::KillChildWhen(child, [&] { return FileSize(file) >= killAt; }, kWait);
        ASSERT_NE(status, -1);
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

// A photo kept offline whose file changes on the PC between attempts (turned, edited: each
// version another size and other bytes), the child killed at random points and asked
// again each time as the app does at a start (no size): whatever the point, the file is a
// prefix of one version whose total its row holds, a row that says done names that whole
// version, and the last attempt ends with the server's file as it is.
TEST(DownloadKillTest, AKeptPhotoChangedBetweenKilledAttemptsIsNeverSplicedOrShownOld) {
    zqe_test::TempDir tmp("download_kill_versions");
    const std::string home = tmp.sub("home");
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(home + "/tmp");
    const std::string caches = QXFilePathManager::getCachesDirectory();
    const std::string file = caches + "/offline/kept.jpg";
    auto sizeOf = [](int v) { return int64_t{1024 * 1024 + 333} + int64_t{v} * 65537; };
    auto content = [&](int v) {
        return fake::PatternBytes(static_cast<uint64_t>(v) * 97, static_cast<size_t>(sizeOf(v)));
    };

    std::mt19937 random(std::random_device{}());
    std::atomic<int> version{0};
    std::atomic<int64_t> stallAt{0};  // 0: answer whole
    fake::HttpsServer server(fake::HttpsServer::PlainHttp());
    server.SetHandler([&](const fake::HttpRequest& request) {
        auto reply = RangedReplyOf(request, content(version.load()), stallAt.load());
        reply.closeConnection = true;
        return reply;
    });
    ASSERT_TRUE(server.Start());

    // The row and the file as a kill left them: one row; a file that is a prefix of the
    // version its row's total names; done only with that version whole.
    auto check = [&](bool* done) {
        auto rows = ReadRows(caches + "/Download.sqlite");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].objectId, kOfflineId);
        const int64_t size = FileSize(file);
        *done = rows[0].status == QDDownloadStatusDone;
        if (*done) {
            ASSERT_EQ(size, rows[0].contentSize) << "a done row names a file that is not whole";
        }
        if (size <= 0) return;
        int of = -1;
        for (int v = 0; v <= version.load(); ++v)
            if (sizeOf(v) == rows[0].contentSize) of = v;
        ASSERT_GE(of, 0) << "the row holds no version's total: " << rows[0].contentSize << ", file " << size;
        EXPECT_TRUE(zqe_test::ReadFile(file) == content(of).substr(0, static_cast<size_t>(size)))
            << "the file is not a prefix of version " << of << " (size " << size << ")";
    };

    int killed = 0;
    bool done = false;
    for (int round = 0; round < 8 && !done; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Most rounds the photo changed on the PC since the last attempt.
        if (round > 0 && round % 3 != 0) ++version;
        const int64_t total = sizeOf(version.load());
        const int64_t have = std::max<int64_t>(FileSize(file), 0);
        const int64_t killFrom = have + 1 < total - 1 ? have + 1 : 1;
        const int64_t killAt = std::uniform_int_distribution<int64_t>(killFrom, total - 1)(random);
        stallAt = (round % 2 == 0) ? std::uniform_int_distribution<int64_t>(killAt, total - 1)(random) : 0;
        const int child = StartChild(home, server.port(), {std::string(kOfflineVar) + "=1"});
        ASSERT_GE(child, 0);
        const int status = zqe_test::KillChildWhen(child, [&] { return FileSize(file) >= killAt; }, kWait);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(check(&done));
        if (done) EXPECT_TRUE(zqe_test::ReadFile(file) == content(version.load())) << "done with another version";
    }
    EXPECT_GE(killed, 1);

    // The last attempt, in this process, after one more change unless one was done.
    stallAt = 0;
    if (!done) ++version;
    {
        auto manager = QDDownloadManager::create(SessionOn(server.port()));
        Recorder on({QDNotificationOnComplete});
        EnqueueKeepOffline(*manager, server.port());
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, kOfflineId));
        EXPECT_EQ(on.Of(QDNotificationOnComplete, kOfflineId)[0].errorCode, 0);
        ASSERT_TRUE(Eventually([&] { return manager->isFileDownloadedByObjectId(kOfflineId).has_value(); }));
    }
    ASSERT_NO_FATAL_FAILURE(check(&done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(zqe_test::ReadFile(file) == content(version.load())) << "size " << FileSize(file);
    server.Stop();
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

// An album's photos kept offline, the app killed at random points while they download and
// started again each time (resuming what its database holds): after every kill each file
// is a prefix of its own photo, each photo has one row, and no row says done for a file
// that is not whole; the last start brings every photo whole, each with one done row.
TEST(DownloadKillTest, AnAlbumKeptOfflineKilledAtRandomPointsComesWholeWithOneRowEach) {
    zqe_test::TempDir tmp("download_kill_many");
    const std::string home = tmp.sub("home");
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(home + "/tmp");
    const std::string caches = QXFilePathManager::getCachesDirectory();
    auto fileOf = [&](int i) { return caches + "/offline/m" + std::to_string(i) + ".jpg"; };
    std::map<std::string, int> index;
    for (int i = 0; i < kManyCount; ++i) index[ManyId(i)] = i;
    int64_t total = 0;
    for (int i = 0; i < kManyCount; ++i) total += ManySize(i);
    auto have = [&] {
        int64_t sum = 0;
        for (int i = 0; i < kManyCount; ++i) sum += std::max<int64_t>(FileSize(fileOf(i)), 0);
        return sum;
    };

    fake::HttpsServer::Options options;
    options.tls = false;
    fake::HttpsServer server(options);
    server.SetHandler([&](const fake::HttpRequest& request) {
        for (int i = 0; i < kManyCount; ++i)
            if (request.target == ManyPath(i)) {
                auto reply = RangedReplyOf(request, ManyBytes(i));
                reply.closeConnection = true;
                return reply;
            }
        fake::HttpReply missing;
        missing.status = 404;
        return missing;
    });
    ASSERT_TRUE(server.Start());

    std::mt19937 random(std::random_device{}());
    int killed = 0;
    bool ended = false;
    for (int round = 0; round < 8 && !ended; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int64_t before = have();
        if (before >= total) break;
        const int64_t killAt = std::uniform_int_distribution<int64_t>(before + 1, total - 1)(random);
        const int child = StartChild(home, server.port(), {std::string(kManyVar) + "=" + (round == 0 ? "1" : "2")});
        ASSERT_GE(child, 0);
        const int status = zqe_test::KillChildWhen(child, [&] { return have() >= killAt; }, kWait);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;
        ended = WIFEXITED(status);
        // Whatever the point: files are prefixes of their own photo, one row a photo, and
        // a done row only over a whole file.
        for (int i = 0; i < kManyCount; ++i) {
            const int64_t size = FileSize(fileOf(i));
            if (size < 0) continue;
            ASSERT_LE(size, ManySize(i)) << i;
            EXPECT_TRUE(zqe_test::ReadFile(fileOf(i)) ==
                        ManyBytes(i).substr(0, static_cast<size_t>(size)))
                << "photo " << i << " holds other bytes (size " << size << ")";
        }
        std::map<std::string, int> rowsOf;
        for (const auto& row : ReadRows(caches + "/Download.sqlite")) {
            ASSERT_TRUE(index.count(row.objectId)) << row.objectId;
            ++rowsOf[row.objectId];
            if (row.status == QDDownloadStatusDone)
                EXPECT_EQ(FileSize(fileOf(index[row.objectId])), ManySize(index[row.objectId]))
                    << row.objectId << " is done with a cut file";
        }
        EXPECT_EQ(rowsOf.size(), static_cast<size_t>(kManyCount)) << "a photo asked for has no row";
        for (const auto& [id, n] : rowsOf) EXPECT_EQ(n, 1) << id;
    }
    EXPECT_GE(killed, 1);

    // The last start, in this process: what is not whole is resumed and comes whole.
    {
        auto manager = QDDownloadManager::create(SessionOn(server.port()));
        for (int i = 0; i < kManyCount; ++i)
            if (FileSize(fileOf(i)) != ManySize(i))
                EXPECT_FALSE(manager->isFileDownloadedByObjectId(ManyId(i))) << "a cut file passes for photo " << i;
        manager->resumeDownload();
        EXPECT_TRUE(Eventually([&] {
            for (int i = 0; i < kManyCount; ++i)
                if (!manager->isFileDownloadedByObjectId(ManyId(i))) return false;
            return true;
        })) << "the resume did not bring every photo";
    }
    for (int i = 0; i < kManyCount; ++i)
        EXPECT_TRUE(zqe_test::ReadFile(fileOf(i)) == ManyBytes(i))
            << "photo " << i;
    std::map<std::string, std::vector<int>> rowsOf;
    for (const auto& row : ReadRows(caches + "/Download.sqlite")) rowsOf[row.objectId].push_back(row.status);
    ASSERT_EQ(rowsOf.size(), static_cast<size_t>(kManyCount));
    for (const auto& [id, statuses] : rowsOf) EXPECT_EQ(statuses, std::vector<int>{QDDownloadStatusDone}) << id;
    server.Stop();
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

// The user cancels a photo kept offline while the disk is full, so the disk refuses the
// deletion of its row too, and the app is killed with SIGKILL at a random moment after the
// cancel returned, before any later chance to write. Started again with room, the
// cancelled photo is not downloaded and leaves no row, record or file; the photo kept
// before and the one still waiting lose nothing.
TEST(DownloadKillTest, ACancelOnAFullDiskKilledAfterwardsStaysCancelledAfterARestartWithRoom) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(std::size_t{4} << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    zqe_test::TempDir tmp("download_kill_cancel");
    const std::string signals = tmp.sub("signals");
    std::filesystem::create_directories(signals);
    const std::string home = disk->root() + "/home";

    std::mutex mutex;
    std::vector<std::string> asked;  // targets, in order
    fake::HttpsServer server(fake::HttpsServer::PlainHttp());
    server.SetHandler([&](const fake::HttpRequest& request) {
        {
            std::lock_guard lock(mutex);
            asked.push_back(request.target);
        }
        for (const char* id : {kKeptId, kCancelledId, kWaitingId})
            if (request.target == SmallPath(id)) return RangedReplyOf(request, SmallBytes(id));
        fake::HttpReply missing;
        missing.status = 404;
        return missing;
    });
    ASSERT_TRUE(server.Start());
    auto askedFor = [&](const std::string& id) {
        std::lock_guard lock(mutex);
        return std::count(asked.begin(), asked.end(), SmallPath(id));
    };

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(home);
        std::filesystem::remove(signals + "/cancelled");
        ASSERT_TRUE(std::filesystem::create_directories(home));
        NSSandbox_SetHomeDirectory(home);
        NSSandbox_SetTemporaryDirectory(home + "/tmp");
        const std::string caches = QXFilePathManager::getCachesDirectory();

        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
        std::optional<std::chrono::steady_clock::time_point> cancelled;
        const int child = StartChild(home, server.port(), {std::string(kCancelVar) + "=" + signals});
        ASSERT_GE(child, 0);
        const int status = zqe_test::KillChildWhen(
            child,
            [&] {
                if (!cancelled && std::filesystem::exists(signals + "/cancelled"))
                    cancelled = std::chrono::steady_clock::now();
                return cancelled && std::chrono::steady_clock::now() >= *cancelled + delay;
            },
            kWait);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        ASSERT_TRUE(cancelled) << "killed before its cancel";

        // The restart, in this process, with room again.
        std::filesystem::remove(home + "/ballast");
        const auto askedBefore = askedFor(kCancelledId);
        {
            auto manager = QDDownloadManager::create(SessionOn(server.port()));
            EXPECT_FALSE(manager->getQXDownloadItemByObjectID(kCancelledId)) << "the cancelled photo is known again";
            manager->resumeDownload();
            EXPECT_TRUE(Eventually([&] { return manager->isFileDownloadedByObjectId(kWaitingId).has_value(); }))
                << "the waiting photo did not come";
            EXPECT_TRUE(manager->isFileDownloadedByObjectId(kKeptId)) << "the kept photo is lost";
            EXPECT_FALSE(manager->getQXDownloadItemByObjectID(kCancelledId));
            EXPECT_FALSE(manager->getOperationByObjectId_fromQ(kCancelledId, manager->getOperationQ(QDDownloadPriorityLow)));
        }
        EXPECT_EQ(askedFor(kCancelledId), askedBefore) << "the cancelled photo was downloaded again";
        for (const char* id : {kKeptId, kWaitingId})
            EXPECT_TRUE(zqe_test::ReadFile(caches + "/offline/" + SmallPath(id).substr(4)) == SmallBytes(id)) << id;
        EXPECT_FALSE(std::filesystem::exists(caches + "/offline/" + SmallPath(kCancelledId).substr(4)));
        std::map<std::string, std::vector<int>> rows;
        for (const auto& row : ReadRows(caches + "/Download.sqlite")) rows[row.objectId].push_back(row.status);
        EXPECT_EQ(rows.count(kCancelledId), 0u) << "a row of the cancelled photo";
        EXPECT_EQ(rows[kKeptId], std::vector<int>{QDDownloadStatusDone});
        EXPECT_EQ(rows[kWaitingId], std::vector<int>{QDDownloadStatusDone});
        // Nothing of the refused deletion is left once it was taken.
        for (const auto& entry : std::filesystem::directory_iterator(caches))
            EXPECT_EQ(entry.path().filename().string().find(".deleted-"), std::string::npos) << entry.path();
    }
    server.Stop();
    std::filesystem::remove_all(home);
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace
