// The cloud photo library through the daemon in process, the loopback cloud and the PC
// stand-in as media server: the first refresh at start, a request during it skipped, the
// mirror equal to the PC's albums and photos, a published new file added, a removed one
// losing its offline copy (downloaded through the real download engine) only after the
// merge committed, and a failing merge that rolls back and deletes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "manager_flow_fixture.h"
#include "mirror_support.h"
#include "pc_device.h"
#include "pc_media.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "test_support.h"

namespace {

using mirrortest::Exec;
constexpr std::chrono::milliseconds kMirrorFlowLong{90000};

bool IsPhotoFormat(std::string f) {
    for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> photos = {"JPG", "JPE", "JPEG", "BMP", "BMPF", "GIF",
                                                 "ICO", "PNG", "TIF", "TIFF", "XBM", "MPO"};
    return photos.count(f) > 0;
}

class MirrorFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void TearDown() override {
        gate_.release();
        library_.reset();  // waits for a refresh still running
        downloads_.reset();
        ManagerFlowTest::TearDown();
    }
    // The library over the test's manager, with a gate in front of the album read.
    void MakeLibrary() {
        QXPCloudPhotoLinks links;
        auto scripted = gate_.links("");
        auto manager = manager_;
        links.readPhotoAlbums = [scripted, manager](std::vector<QXMediaRecordPtr>* list) {
            std::vector<QXMediaRecordPtr> ignored;
            scripted.readPhotoAlbums(&ignored);  // waits while the gate is held
            return manager->readPhotoAlbumsFromCCD(list);
        };
        links.readPhotos = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotosFromCCD(list); };
        links.isCCDSetupComplete = [manager] { return manager->isCCDSetupComplete(); };
        links.hasMediaServer = [manager] { return manager->mediaServer() != nullptr; };
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        dbPath_ = library_->databaePath();
    }
    std::shared_ptr<QDDownloadSession> Session() { return dltest::SessionOver([this] { return manager_; }); }
    // The daemon's photos, once it lists exactly as many as `expected` says (bounded).
    std::vector<std::shared_ptr<QXPhoto>> DaemonPhotos(const std::function<bool(size_t)>& expected) {
        std::vector<std::shared_ptr<QXPhoto>> out;
        EXPECT_TRUE(zqe_test::Eventually(
            [&] {
                std::vector<QXMediaRecordPtr> list;
                if (manager_->readPhotosFromCCD(&list) != 0 || !expected(list.size())) return false;
                out.clear();
                for (auto& r : list)
                    if (auto p = std::dynamic_pointer_cast<QXPhoto>(r)) out.push_back(p);
                return true;
            },
            kMirrorFlowLong));
        return out;
    }
    // A refresh that starts after now. (The library also refreshes on its own after each
    // metadata sync of the daemon; a request during one of those is skipped, so the wait
    // is for the first refresh to end that began after the last one running now.)
    void Refresh(mirrortest::Recorder& recorder) {
        ASSERT_TRUE(zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }, kMirrorFlowLong,
                                         std::chrono::milliseconds(1)));
        const int before = recorder.count(QXPNotificationRefreshComplete, 1);
        library_->refreshMetadata();
        ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, 1, before + 1, kMirrorFlowLong));
        ASSERT_TRUE(zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }, kMirrorFlowLong,
                                         std::chrono::milliseconds(1)));
    }
    int64_t Rows(const std::string& sql, const QXPSQLValues& values = {}) {
        auto db = QXPSQLiteDatabase::open(dbPath_);
        return db ? db->queryInt(sql, values).value_or(-1) : -1;
    }
    // The mirror's albums against the daemon's lists: every album and its counts.
    void ExpectMirrorEqualsDaemon(const std::vector<std::shared_ptr<QXPhoto>>& photos,
                                  const std::set<std::string>& pinned) {
        std::vector<QXMediaRecordPtr> albumRecords;
        ASSERT_EQ(manager_->readPhotoAlbumsFromCCD(&albumRecords), 0);
        struct Counts {
            int items = 0, photos = 0, mpo = 0, pinned = 0;
        };
        std::map<std::string, Counts> want;
        for (const auto& p : photos) {
            auto& c = want[*p->collection_id];
            ++c.items;
            if (IsPhotoFormat(p->fileFormat.value_or(""))) ++c.photos;
            if (p->fileFormat && (*p->fileFormat == "mpo" || *p->fileFormat == "MPO")) ++c.mpo;
            if (pinned.count(*p->id)) ++c.pinned;
        }
        auto albums = library_->getAllAlbumsIsContainPhotos_isOfflineOnly(false, false);
        ASSERT_TRUE(albums.has_value());
        std::set<std::string> listed;
        for (const auto& r : albumRecords)
            if (want.count(*r->collection_id)) listed.insert(*r->collection_id);
        ASSERT_EQ(albums->size(), listed.size());
        for (const auto& a : *albums) {
            SCOPED_TRACE(a->collectionID);
            ASSERT_TRUE(want.count(a->collectionID));
            const auto& c = want[a->collectionID];
            EXPECT_EQ(a->itemCount, c.items);
            EXPECT_EQ(a->photoCount, c.photos);
            EXPECT_EQ(a->videoCount, c.items - c.photos);
            EXPECT_EQ(a->mpoCount, c.mpo);
            EXPECT_EQ(a->downloadCount, c.pinned);
            EXPECT_EQ(a->downloadingCount, 0);
        }
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM QXPPHOTO"), static_cast<int64_t>(photos.size()));
    }

    mirrortest::ScriptedCloud gate_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    std::string dbPath_;
};

// One test: the PC's catalog is set up once per process.
TEST_F(MirrorFlowTest, TheMirrorFollowsThePcsPublishedFolder) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    SetMediaAppForeground(true);
    // Every photo the PC published (the daemon's catalog sync lists them one batch at a time).
    const size_t published = app().Pc()->CurrentCatalog().PhotoFileCount();
    ASSERT_GT(published, 1u);
    auto photos = DaemonPhotos([&](size_t n) { return n == published; });
    ASSERT_GT(photos.size(), 1u);

    // One of the PC's photos kept offline through the real download engine before the
    // library first sees it: its new row starts as kept, with the file's address.
    downloads_ = QDDownloadManager::create(Session());
    const auto kept = photos[0];
    const std::string downloadId = *kept->id + "," + *kept->collection_id;
    {
        dltest::Recorder done({QDNotificationOnComplete});
        ASSERT_TRUE(downloads_->downloadURL(NSURL::URLWithString(*kept->url), downloadId, "", true, 0,
                                            QDDownloadPriorityLow, {}, {}));
        downloads_->setSuspended_byPriority(false, QDDownloadPriorityLow);
        ASSERT_TRUE(done.WaitFor(QDNotificationOnComplete, downloadId));
    }
    auto copy = downloads_->isFileDownloadedByObjectId(downloadId);
    ASSERT_TRUE(copy.has_value());
    const std::string copyPath = copy->path();
    ASSERT_TRUE(std::filesystem::exists(copyPath));

    MakeLibrary();
    mirrortest::Recorder recorder;
    // Set up, never refreshed: start runs one refresh; a request during it makes it read
    // once more when done.
    gate_.hold();
    library_->start();
    ASSERT_TRUE(gate_.waitUntilHeldRead(kMirrorFlowLong));
    library_->refreshMetadata();
    EXPECT_NE(mirrortest::AppLog().find("refreshMetadataThread is runnig, it reads once more when done"),
              std::string::npos);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshStart, 1), 1);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, 1), 0);
    gate_.release();
    ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, 1, 1, kMirrorFlowLong));
    // Start came first, Complete followed. (The request reads once more, and a metadata
    // sync of the daemon may start further refreshes, so nothing later is certain.)
    auto seen = recorder.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, QXPNotificationRefreshStart);
    ASSERT_TRUE(zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }, kMirrorFlowLong,
                                     std::chrono::milliseconds(1)));
    ASSERT_NO_FATAL_FAILURE(ExpectMirrorEqualsDaemon(photos, {*kept->id}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM QXPPHOTO WHERE OBJECT_ID=? AND DOWNLOAD_STATUS=3 AND LOCAL_URL=?",
                   {*kept->id, NSURL::fileURLWithPath(copyPath).absoluteString()}),
              1);
    const double first = library_->getUpdateTimeForSyncFeature(1);
    EXPECT_GT(first, 0);

    // The same lists again: the time stays, Complete still comes.
    ASSERT_NO_FATAL_FAILURE(Refresh(recorder));
    EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1), first);

    // A new file in the PC's folder, published: the next refresh adds it.
    const std::string folder = app().Pc()->Folder();
    const auto catalog = app().Pc()->CurrentCatalog();
    const zqe_pc::MediaObject* sample = catalog.Find(*kept->id);
    ASSERT_TRUE(sample);
    const std::filesystem::path keptFile = folder + "/" + sample->relPath;
    ASSERT_TRUE(zqe_test::WriteFile((keptFile.parent_path() / "added.jpg").string(),
                                    zqe_pc::MakeJpeg(64, 48, 51, "2026:12:01 10:00:00")));
    ASSERT_GT(app().Pc()->Publish(), 0);
    const size_t before = photos.size();
    photos = DaemonPhotos([&](size_t n) { return n == before + 1; });
    ASSERT_EQ(photos.size(), before + 1);
    ASSERT_NO_FATAL_FAILURE(Refresh(recorder));
    EXPECT_GT(library_->getUpdateTimeForSyncFeature(1), first);
    ASSERT_NO_FATAL_FAILURE(ExpectMirrorEqualsDaemon(photos, {*kept->id}));

    // The kept photo's file removed and published: the photo leaves the cloud. A merge
    // that fails keeps the row and the offline copy.
    ASSERT_TRUE(Exec(dbPath_, "CREATE TRIGGER refuse BEFORE DELETE ON QXPPHOTO BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(std::filesystem::remove(keptFile));
    ASSERT_GE(app().Pc()->Publish(), 0);
    photos = DaemonPhotos([&](size_t n) { return n == before; });
    ASSERT_EQ(photos.size(), before);
    ASSERT_NO_FATAL_FAILURE(Refresh(recorder));
    const double stamp = library_->getUpdateTimeForSyncFeature(1);
    EXPECT_TRUE(std::filesystem::exists(copyPath));
    EXPECT_TRUE(downloads_->getQXDownloadItemByObjectId(downloadId, QDDownloadPriorityLow));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM QXPPHOTO WHERE OBJECT_ID=?", {*kept->id}), 1);
    EXPECT_NE(mirrortest::AppLog().find("refused"), std::string::npos);

    // The merge commits: only now the copy goes.
    ASSERT_TRUE(Exec(dbPath_, "DROP TRIGGER refuse"));
    ASSERT_NO_FATAL_FAILURE(Refresh(recorder));
    EXPECT_FALSE(std::filesystem::exists(copyPath));
    EXPECT_FALSE(downloads_->getQXDownloadItemByObjectId(downloadId, QDDownloadPriorityLow));
    ASSERT_NO_FATAL_FAILURE(ExpectMirrorEqualsDaemon(photos, {}));
    EXPECT_GT(library_->getUpdateTimeForSyncFeature(1), stamp);
}

}  // namespace
