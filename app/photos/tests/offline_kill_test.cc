// Photos kept offline while the PC moves one of them between albums (same id, another
// "id,album" download id) and changes the photos' files between attempts, the app killed
// with SIGKILL at random points of its start, refresh and downloads: after every kill no
// row of the library says a photo is on the device unless its file is there whole, as the
// server had it at some time, and the last run ends with both photos kept. The child is
// this test binary run again (fork, then exec at once) with only OfflineKillChild.Run,
// which starts the library in a sandbox the parent names, refreshes and keeps every photo
// not yet kept, until it is done or killed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSString.h"
#include "https_server.h"
#include "mirror_support.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "test_support.h"

namespace offlinekill {

constexpr const char* kHomeVar = "ZQE_OFFLINE_KILL_HOME";
constexpr const char* kPortVar = "ZQE_OFFLINE_KILL_PORT";
constexpr const char* kAlbumVar = "ZQE_OFFLINE_KILL_ALBUM";  // p0's album in this run

// What the app does at a start with the PC listing p0 in `album` and p1 in c1: the
// library refreshes, then keeps offline the photos not kept yet. Empty once both are
// kept, else what did not happen.
std::string RunApp(int port, const std::string& album) {
    mirrortest::ScriptedCloud cloud;
    cloud.set({mirrortest::Album("c1", "a1"), mirrortest::Album("c2", "a2")},
              {mirrortest::Photo("p0", album, album == "c1" ? "Beach" : "Hills", "jpg", 20260101000000ull),
               mirrortest::Photo("p1", "c1", "Beach", "jpg", 20260101000001ull)});
    auto downloads = QDDownloadManager::create(dltest::SessionOn(port));
    auto links = cloud.links(QXFilePathManager::getCachesDirectory() + "/PhotoData.db");
    links.downloadManager = [downloads] { return downloads; };
    auto library = QXPCloudPhotoManager2::create(std::move(links));
    mirrortest::Recorder refreshed;
    library->start();
    library->refreshMetadata();
    if (!refreshed.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata)) return "no refresh";
    if (!dltest::Eventually([&] { return !library->isRefreshRunning(); })) return "a refresh without end";
    auto all = library->getAllPhotosIsOfflineOnly(false);
    if (!all || all->size() != 2) return "not both photos listed";
    std::vector<QXPPhotoPtr> notKept;
    for (auto& p : *all)
        if (p->downloadStatus() != QXPDownloadStatusDownloaded) notKept.push_back(p);
    if (!notKept.empty()) library->downloadPhotos_setHighPriority(notKept, false);
    if (dltest::Eventually([&] {
            auto kept = library->getAllPhotosIsOfflineOnly(true);
            return kept && kept->size() == 2;
        }))
        return "";
    std::string state = "not kept:";
    auto listed = library->getAllPhotosIsOfflineOnly(false);
    for (auto& p : listed.value_or(std::vector<QXPPhotoPtr>{})) {
        auto item = downloads->getQXDownloadItemByObjectID(QXPPhotoHandler::setDownloadObjectId(*p));
        state += " " + p->objectID() + " status " + std::to_string(p->downloadStatus()) + " download " +
                 (item ? std::to_string(item->status()) + " " + std::to_string(item->contentSize()) : "none");
    }
    if (auto error = downloads->operatorError()) state += "; last error " + error->domain + " " + std::to_string(error->code);
    return state;
}

TEST(OfflineKillChild, Run) {
    const char* home = std::getenv(kHomeVar);
    const char* port = std::getenv(kPortVar);
    const char* album = std::getenv(kAlbumVar);
    if (!home || !port || !album) GTEST_SKIP() << "the child of OfflineKillTest";
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(std::string(home) + "/tmp");
    zqe_test::EndChildProcess(RunApp(std::atoi(port), album).empty() ? 0 : 3);
}

// Version `v` of a photo's file: another size and other bytes at each change.
int64_t SizeOf(int v) { return 200 * 1024 + int64_t{v} * 4099; }
std::string Content(const std::string& id, int v) {
    return fake::PatternBytes((id == "p0" ? 0 : 13) + static_cast<uint64_t>(v) * 97, static_cast<size_t>(SizeOf(v)));
}

TEST(OfflineKillTest, AKeptPhotoMovedBetweenKilledRunsKeepsAWholeCopyAndNoRowPromisesAMissingFile) {
    zqe_test::TempDir tmp("offline_kill");
    const std::string home = tmp.sub("home");
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(home + "/tmp");
    const std::string caches = QXFilePathManager::getCachesDirectory();

    std::mt19937 random(std::random_device{}());
    std::atomic<int> version{1};
    std::atomic<int64_t> stallAt{0};  // 0: answer whole
    fake::HttpsServer server(fake::HttpsServer::PlainHttp());
    server.SetHandler([&](const fake::HttpRequest& request) {
        const std::string id = request.target.substr(request.target.rfind('/') + 1);
        auto reply = dltest::RangedReplyOf(request, Content(id, version.load()), stallAt.load());
        reply.closeConnection = true;
        return reply;
    });
    ASSERT_TRUE(server.Start());

    // Whatever a kill left: a row that says its photo is on the device names a file that is
    // there and is one version of the photo whole; so does a finished download's row.
    auto isWholeVersion = [&](const std::string& id, const std::string& bytes) {
        for (int v = 1; v <= version.load(); ++v)
            if (static_cast<int64_t>(bytes.size()) == SizeOf(v)) return bytes == Content(id, v);
        return false;
    };
    auto check = [&](int* kept) {
        *kept = 0;
        if (dltest::FileSize(caches + "/PhotoData.db") < 0) return;  // killed before the library made it
        sqlite3* db = nullptr;
        // Read-write: a journal a killed writer left is rolled back first.
        ASSERT_EQ(sqlite3_open_v2((caches + "/PhotoData.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT OBJECT_ID, DOWNLOAD_STATUS, LOCAL_URL FROM QXPPHOTO", -1, &stmt, nullptr) !=
            SQLITE_OK) {
            // Killed before the library made its table: nothing is shown.
            const std::string error = sqlite3_errmsg(db);
            sqlite3_close(db);
            ASSERT_NE(error.find("no such table"), std::string::npos) << error;
            return;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto text = [&](int c) {
                auto* t = sqlite3_column_text(stmt, c);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            const std::string id = text(0), url = text(2);
            if (sqlite3_column_int(stmt, 1) != QXPDownloadStatusDownloaded) continue;
            ++*kept;
            const std::string path = NSString::pathOfFileURL(url);
            EXPECT_GE(dltest::FileSize(path), 0) << id << " is shown on the device, its file " << url << " is gone";
            EXPECT_TRUE(isWholeVersion(id, zqe_test::ReadFile(path)))
                << id << " is shown on the device with a file that is no version of it (" << dltest::FileSize(path)
                << " bytes)";
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        for (const auto& row : dltest::ReadRows(caches + "/Download.sqlite")) {
            if (row.status != QDDownloadStatusDone) continue;
            const std::string path = caches + "/offline/" + row.fileName;
            const std::string id = row.objectId.rfind("p0,", 0) == 0 ? "p0" : "p1";
            EXPECT_TRUE(isWholeVersion(id, zqe_test::ReadFile(path))) << row.objectId << " done, its file is not whole: " << path << " " << dltest::FileSize(path);
        }
    };

    int killed = 0, finished = 0;
    std::string album = "c1";
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) ++version;  // the PC changed the files since the last attempt
        album = std::uniform_int_distribution<int>(0, 1)(random) ? "c2" : "c1";
        stallAt = (round % 2 == 0) ? std::uniform_int_distribution<int64_t>(1, SizeOf(version.load()) - 1)(random) : 0;
        // A run that has nothing to download ends in about 60 ms (half of it the start of
        // the binary): the kill lands anywhere in its start, refresh, move or downloads.
        const auto killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random));
        const int child = zqe_test::StartTestInChild(
            "OfflineKillChild.Run", {std::string(kHomeVar) + "=" + home,
                                     std::string(kPortVar) + "=" + std::to_string(server.port()),
                                     std::string(kAlbumVar) + "=" + album});
        ASSERT_GE(child, 0);
        const int status = zqe_test::KillChildWhen(child, [] { return false; }, killAfter);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;
        finished += WIFEXITED(status) ? 1 : 0;
        int kept = 0;
        ASSERT_NO_FATAL_FAILURE(check(&kept));
    }
    EXPECT_GE(killed, 1);

    // The last runs, in this process: both photos kept where the PC lists them, then p0
    // moved once more; its copy stays, whole.
    stallAt = 0;
    int kept = 0;
    ASSERT_EQ(RunApp(server.port(), album), "");
    ASSERT_NO_FATAL_FAILURE(check(&kept));
    EXPECT_EQ(kept, 2);
    ASSERT_EQ(RunApp(server.port(), album == "c1" ? "c2" : "c1"), "");
    ASSERT_NO_FATAL_FAILURE(check(&kept));
    EXPECT_EQ(kept, 2);
    auto rows = dltest::ReadRows(caches + "/Download.sqlite");
    std::set<std::string> ids;
    for (auto& row : rows) ids.insert(row.objectId);
    EXPECT_EQ(ids, (std::set<std::string>{"p0," + std::string(album == "c1" ? "c2" : "c1"), "p1,c1"}));
    RecordProperty("killed", killed);
    RecordProperty("finished", finished);
    server.Stop();
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace offlinekill
