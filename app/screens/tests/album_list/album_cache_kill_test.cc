// Album downloads and cache removals killed with SIGKILL at random points: whatever the
// point, every download row that says done has its whole file, and a restart keeps both
// albums again byte-exact and then removes every copy. The child is this test binary run
// again (fork, then exec at once) with only AlbumCacheKillChild.Run, which keeps and
// removes two albums over and over in a sandbox the parent names, through the lists'
// album downloads and removals (real SQLite mirror and download store, photos served over
// a loopback socket), until the parent kills it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "mirror_support.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPListDownloads.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVar = "ZQE_ALBUM_KILL_HOME";
constexpr const char* kPortVar = "ZQE_ALBUM_KILL_PORT";
constexpr int kPhotosPerAlbum = 4;

// The photos' ids and sizes: each photo is that many pattern bytes, so a file holding
// another photo's bytes or a cut copy shows in its size.
std::map<std::string, size_t> PhotoSizes() {
    std::map<std::string, size_t> sizes;
    for (int a = 0; a < 2; ++a)
        for (int i = 0; i < kPhotosPerAlbum; ++i)
            sizes["p" + std::to_string(a) + std::to_string(i)] = 300 * 1024 + static_cast<size_t>(a * 10 + i) * 4099;
    return sizes;
}

// The app's photo layer over `home`: the mirror of two albums whose photos the server on
// `port` serves, a download engine over its own store, the photo manager over both.
struct PhotoLayer {
    mirrortest::ScriptedCloud cloud;
    dltest::TestSession session;
    std::shared_ptr<QDDownloadManager> downloads;
    QXPCloudPhotoManager2Ptr library;
    QXPPhotoManagerPtr manager;
    std::vector<QXPAlbumPtr> albums;

    bool Start(int port) {
        std::vector<QXMediaRecordPtr> photos;
        for (int a = 0; a < 2; ++a) {
            for (int i = 0; i < kPhotosPerAlbum; ++i) {
                const std::string id = "p" + std::to_string(a) + std::to_string(i);
                auto p = mirrortest::Photo(id, "c" + std::to_string(a), "Album " + std::to_string(a), "jpg",
                                           20260101000000ull + static_cast<uint64_t>(a * 100 + i));
                p->url = "http://127.0.0.1:" + std::to_string(port) + "/photo/" + id;
                photos.push_back(p);
            }
        }
        cloud.set({mirrortest::Album("c0", "a0"), mirrortest::Album("c1", "a1")}, photos);
        session.port = port;
        downloads = QDDownloadManager::create(session.Make());
        auto links = cloud.links(QXFilePathManager::getCachesDirectory() + "/PhotoData.db");
        links.downloadManager = [this] { return downloads; };
        library = QXPCloudPhotoManager2::create(std::move(links));
        // A restart finds the mirror filled already: its albums are what counts.
        library->start();
        manager = QXPPhotoManager::create();
        manager->setCloudPhotoManager2(library);
        manager->setDownloadManager(downloads);
        return zqe_test::Eventually([&] {
            if (library->isRefreshRunning()) return false;
            albums.clear();
            for (const char* c : {"c0", "c1"}) {
                auto album = library->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
                    c, false, false, true);
                if (!album || album->itemCount != kPhotosPerAlbum) return false;
                albums.push_back(album);
            }
            return true;
        });
    }
    ~PhotoLayer() {
        manager.reset();
        library.reset();
        downloads.reset();  // cancels what runs and waits until it left
    }
    std::vector<std::string> DownloadIds() {
        std::vector<std::string> ids;
        for (const auto& album : albums) {
            auto stored = library->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
                album->collectionID, true, false, true);
            if (stored)
                for (const auto& p : stored->photos) ids.push_back(QXPPhotoHandler::setDownloadObjectId(*p));
        }
        return ids;
    }
    bool AllKept() {
        const auto ids = DownloadIds();
        if (ids.size() != 2u * kPhotosPerAlbum) return false;
        for (const auto& id : ids)
            if (!downloads->isFileDownloadedByObjectId(id)) return false;
        return true;
    }
    // The shared album download, then its one completion.
    bool Keep() {
        std::atomic<int> done{0};
        QXPListDownloads::downloadAlbums_callback(manager, albums, [&] { ++done; });
        return zqe_test::Eventually([&] { return done.load() == 1; }) && zqe_test::Eventually([&] { return AllKept(); });
    }
    bool Remove() {
        std::atomic<int> done{0};
        QXPListDownloads::removeCacheByAlbums_callback(manager, albums, [&] { ++done; });
        return zqe_test::Eventually([&] { return done.load() == 1; });
    }
};

void UseHome(const std::string& home) {
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(home + "/tmp");
    NSUserDefaults::resetStandardUserDefaults();
}

TEST(AlbumCacheKillChild, Run) {
    const char* home = std::getenv(kHomeVar);
    const char* port = std::getenv(kPortVar);
    if (!home || !port) GTEST_SKIP() << "the child of AlbumCacheKillTest";
    UseHome(home);
    PhotoLayer layer;
    if (!layer.Start(std::atoi(port))) zqe_test::EndChildProcess(3);
    for (;;) {
        if (!layer.Keep()) zqe_test::EndChildProcess(4);
        if (!layer.Remove()) zqe_test::EndChildProcess(5);
    }
}

// What the store says against what the folder holds: every done row's file is whole and
// right, any other row's file a prefix of its photo. Empty when they agree.
std::string Disagreement(const std::string& caches, const std::map<std::string, size_t>& sizes) {
    const std::string pattern = fake::PatternBytes(0, 400 * 1024);
    for (const auto& row : dltest::ReadRows(caches + "/Download.sqlite")) {
        const std::string photo = QXPPhotoHandler::getDownloadPhotoObjectId(row.objectId).value_or("");
        auto size = sizes.find(photo);
        if (size == sizes.end()) return "a row of an unknown photo: " + row.objectId;
        const std::string file = caches + "/offline/" + fs::path(row.fileName).filename().string();
        const int64_t have = dltest::FileSize(file);
        if (row.status == QDDownloadStatusDone) {
            if (have != static_cast<int64_t>(size->second)) return row.objectId + " done without its whole file";
            if (zqe_test::ReadFile(file) != pattern.substr(0, size->second)) return row.objectId + " done, bytes differ";
        } else if (have > 0) {
            if (have > static_cast<int64_t>(size->second) ||
                zqe_test::ReadFile(file) != pattern.substr(0, static_cast<size_t>(have)))
                return row.objectId + " partly kept with wrong bytes";
        }
    }
    return "";
}

TEST(AlbumCacheKillTest, AKilledAlbumDownloadOrRemovalLeavesEveryDoneRowWithItsFileAndARestartKeepsAndRemovesAll) {
    zqe_test::TempDir tmp("album_cache_kill");
    const std::string home = tmp.sub("home");
    UseHome(home);
    const std::string caches = QXFilePathManager::getCachesDirectory();
    const auto sizes = PhotoSizes();

    fake::HttpsServer::Options options;
    options.tls = false;
    fake::HttpsServer server(options);
    server.SetHandler([&](const fake::HttpRequest& request) {
        const std::string prefix = "/photo/";
        const std::string id = request.target.rfind(prefix, 0) == 0 ? request.target.substr(prefix.size()) : "";
        auto size = sizes.find(id);
        if (size == sizes.end()) {
            fake::HttpReply missing;
            missing.status = 404;
            return missing;
        }
        auto reply = dltest::RangedReply(request, size->second);
        reply.closeConnection = true;
        return reply;
    });
    ASSERT_TRUE(server.Start());

    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(static_cast<size_t>(n));
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.push_back(std::string(kHomeVar) + "=" + home);
    envText.push_back(std::string(kPortVar) + "=" + std::to_string(server.port()));
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=AlbumCacheKillChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};

    std::mt19937 random(std::random_device{}());
    const std::string db = caches + "/Download.sqlite";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The kill lands after the child asked for a random number of photos: some rounds
        // inside a download, some inside a removal, some between.
        const size_t requestsBefore = server.Requests().size();
        const size_t killAfter = std::uniform_int_distribution<size_t>(1, 3 * sizes.size())(random);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execve(argv[0], argv, env.data());
            zqe_test::EndChildProcess(127);
        }
        int status = 0;
        bool exited = false;
        dltest::Eventually([&] {
            if (waitpid(child, &status, WNOHANG) == child) return exited = true;
            return server.Requests().size() >= requestsBefore + killAfter;
        });
        if (!exited) {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        EXPECT_EQ(Disagreement(caches, sizes), "");
    }

    // The restart in this process: both albums kept again, byte-exact, then removed.
    {
        PhotoLayer layer;
        ASSERT_TRUE(layer.Start(server.port()));
        ASSERT_TRUE(layer.Keep());
        for (const auto& id : layer.DownloadIds()) {
            auto file = layer.downloads->isFileDownloadedByObjectId(id);
            ASSERT_TRUE(file) << id;
            const size_t size = sizes.at(QXPPhotoHandler::getDownloadPhotoObjectId(id).value_or(""));
            EXPECT_EQ(zqe_test::ReadFile(file->path()), fake::PatternBytes(0, size)) << id;
        }
        EXPECT_EQ(Disagreement(caches, sizes), "");
        ASSERT_TRUE(layer.Remove());
        for (const auto& row : dltest::ReadRows(db)) EXPECT_NE(row.status, QDDownloadStatusDone) << row.objectId;
    }
    std::error_code ec;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(caches + "/offline", ec))
        if (e.is_regular_file()) left.push_back(e.path().filename().string() + " (" + std::to_string(e.file_size()) + " bytes)");
    EXPECT_EQ(left, std::vector<std::string>{}) << "kept copies left after the removal";
    server.Stop();
    NSUserDefaults::resetStandardUserDefaults();
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace
