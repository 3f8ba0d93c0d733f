// The cloud photo library's offline copies, rotation and deletion through the daemon in
// process, the loopback cloud and the PC stand-in as media server: a PC photo kept offline
// through the real download engine, a rotation the PC receives as a tag edit and the photo
// store keeps across a restart, and a deletion of two photos whose second the PC refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "manager_flow_fixture.h"
#include "ccdi.hpp"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "pc_device.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPSQLite.h"
#include "test_support.h"

namespace {

constexpr std::chrono::milliseconds kOfflineFlowLong{90000};

class OfflineFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void TearDown() override {
        library_.reset();
        store_.reset();
        downloads_.reset();
        if (manager_ && manager_->isCCDStarted()) {
            manager_->stopCCD();
            EXPECT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
        }
        {
            std::lock_guard lock(managerMutex_);
            manager_.reset();
        }
        ManagerFlowTest::TearDown();
    }
    std::shared_ptr<QXCCDManager> Manager() {
        std::lock_guard lock(managerMutex_);
        return manager_;
    }
    std::shared_ptr<QDDownloadSession> Session() { return dltest::SessionOver([this] { return Manager(); }); }
    void SignInWithPc() {
        ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
        {
            std::lock_guard lock(managerMutex_);
            manager_ = QXCCDManager::create(CCDIDaemonPort::shared());
        }
        ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
        ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
        ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
        ASSERT_EQ(manager_->setupConfigWithCache(false), 0);
        ASSERT_TRUE(manager_->localHttpPort());
        SetMediaAppForeground(true);
    }
    // The library over the signed-in manager and the download engine; its first refresh
    // done once the daemon lists the PC's photos.
    void StartLibrary() {
        // Every photo the PC published is listed before the mirror is made from the list: a
        // loaded machine can hand the daemon the PC's catalog in more than one piece.
        const size_t published = app().Pc()->CurrentCatalog().PhotoFileCount();
        ASSERT_GT(published, 1u);
        std::vector<QXMediaRecordPtr> listed;
        ASSERT_TRUE(dltest::Eventually(
            [&] { return manager_->readPhotosFromCCD(&listed) == 0 && listed.size() >= published; }, kOfflineFlowLong));
        downloads_ = QDDownloadManager::create(Session());
        QXPCloudPhotoLinks links;
        links.readPhotoAlbums = [this](std::vector<QXMediaRecordPtr>* list) {
            auto m = Manager();
            return m ? m->readPhotoAlbumsFromCCD(list) : -1;
        };
        links.readPhotos = [this](std::vector<QXMediaRecordPtr>* list) {
            auto m = Manager();
            return m ? m->readPhotosFromCCD(list) : -1;
        };
        links.isCCDSetupComplete = [] { return true; };
        links.hasMediaServer = [] { return true; };
        links.downloadManager = [this] { return downloads_; };
        links.databasePath = QXFilePathManager::getCachesDirectory() + "/PhotoData.db";
        dbPath_ = links.databasePath;
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        library_->setMediaServerCommands(QXPCloudPhotoManager2::mediaServerCommandsOf(manager_));
        mirrortest::Recorder recorder;
        library_->start();
        ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata, 1, kOfflineFlowLong));
        ASSERT_TRUE(dltest::Eventually([&] { return !library_->isRefreshRunning(); }, kOfflineFlowLong));
    }
    // The mirror's photos of a photo format (no videos), oldest first.
    std::vector<QXPPhotoPtr> StillPhotos() {
        std::vector<QXPPhotoPtr> out;
        for (auto& p : library_->getAllPhotosIsOfflineOnly(false).value_or(std::vector<QXPPhotoPtr>{}))
            if (p->type() == QXPPhotoTypeCloudPhoto) out.push_back(p);
        return out;
    }
    std::pair<int64_t, std::string> StatusOf(const std::string& objectId) {
        std::pair<int64_t, std::string> r{-1, ""};
        auto db = QXPSQLiteDatabase::open(dbPath_);
        if (db)
            db->query("SELECT DOWNLOAD_STATUS, LOCAL_URL FROM QXPPHOTO WHERE OBJECT_ID=?", {objectId},
                      [&](const QXPSQLiteStatement& row) {
                          r = {row.int64At(0), row.textAt(1)};
                          return false;
                      });
        return r;
    }
    int64_t IntOf(const std::string& sql, const std::string& objectId) {
        auto db = QXPSQLiteDatabase::open(dbPath_);
        return db ? db->queryInt(sql, {objectId}).value_or(-1) : -1;
    }
    // The PC's tag-edit requests (PUT or POST) for `objectId`.
    int TagEditsFor(const std::string& objectId) {
        const std::string suffix = "/mediafile/tag/" + std::to_string(app().Pc()->DeviceId()) + "/" + objectId;
        int n = 0;
        for (const auto& r : app().Pc()->Requests())
            if ((r.method == "PUT" || r.method == "POST") && r.path.size() >= suffix.size() &&
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                ++n;
        return n;
    }

    // Every regular file of the app's caches folder (the downloads' copies, thumbnails and
    // databases), but SQLite's own side files (their coming and going is no one's data).
    // The daemon's storage beside it syncs on by itself and is not looked at.
    static std::set<std::string> CachedFiles() {
        namespace fs = std::filesystem;
        std::set<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(QXFilePathManager::getCachesDirectory(), ec), end;
             !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string path = it->path().string();
            const std::string name = it->path().filename().string();
            if (name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm")) continue;
            out.insert(path);
        }
        return out;
    }
    // The file of a photo kept offline, once its download finished.
    std::string KeptFile(const QXPPhotoPtr& photo) {
        library_->downloadPhotos_setHighPriority({photo}, true);
        EXPECT_TRUE(dltest::Eventually([&] { return StatusOf(photo->objectID()).first == 3; }, kOfflineFlowLong));
        const std::string url = StatusOf(photo->objectID()).second;
        return url.rfind("file://", 0) == 0 ? url.substr(std::string("file://").size()) : std::string();
    }

    std::mutex managerMutex_;  // manager_ is replaced under it
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::string dbPath_;
};

TEST_F(OfflineFlowTest, KeepOfflineRotateAndDeleteAgainstThePc) {
    ASSERT_NO_FATAL_FAILURE(SignInWithPc());
    ASSERT_NO_FATAL_FAILURE(StartLibrary());
    auto photos = StillPhotos();
    ASSERT_GE(photos.size(), 2u) << "the PC's sample media hold photos";

    // Keep offline: the real download engine fetches the file from the PC.
    auto kept = photos[0];
    library_->downloadPhotos_setHighPriority({kept}, true);
    ASSERT_TRUE(dltest::Eventually([&] { return StatusOf(kept->objectID()).first == 3; }, kOfflineFlowLong));
    const std::string localUrl = StatusOf(kept->objectID()).second;
    ASSERT_EQ(localUrl.rfind("file://", 0), 0u) << localUrl;
    const std::string file = localUrl.substr(std::string("file://").size());
    EXPECT_GT(dltest::FileSize(file), 0) << file;
    auto offline = library_->getAllPhotosIsOfflineOnly(true);
    ASSERT_TRUE(offline.has_value());
    ASSERT_EQ(offline->size(), 1u);
    EXPECT_EQ((*offline)[0]->objectID(), kept->objectID());

    // Rotation: the PC receives the tag edit; the mirror and, through the older front, the
    // photo store keep it.
    auto rotated = photos[1];
    const int before = TagEditsFor(rotated->objectID());
    ASSERT_EQ(library_->setPhoto_toOrientation(*rotated, 6), 0);
    EXPECT_EQ(TagEditsFor(rotated->objectID()), before + 1);
    rotated->qxPhoto()->orientation = 6;  // what the photo manager does on success
    store_ = QXPDatabaseManager::create();
    auto front = QXPCloudPhotoManager::create(library_, store_, manager_);
    EXPECT_EQ(front->setPhoto(*rotated), 1);
    const int32_t rotation = QXPPhotoHandler::getCloudImageOrientation(6);
    store_.reset();
    store_ = QXPDatabaseManager::create();  // a restart reads the file again
    auto record = store_->getPhotoByObjectID(rotated->objectID());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->valueForKey("rotation").intValue(), rotation);
    EXPECT_EQ(IntOf("SELECT ORIENTATION FROM QXPPHOTO WHERE OBJECT_ID=?", rotated->objectID()), 6);

    // Two deletions, the second of an object the PC does not have: its code comes back and
    // only the first is flagged.
    auto unknown = std::make_shared<QXPPhoto>();
    unknown->setQxPhoto(rotated->qxPhoto());
    unknown->setObjectID("no-such-object");
    std::vector<QXPPhotoPtr> deleted;
    mirrortest::Recorder recorder;
    EXPECT_EQ(library_->deletePhotos_andReturnDeletedPhotos({kept, unknown}, &deleted), 404);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]->objectID(), kept->objectID());
    EXPECT_EQ(TagEditsFor(kept->objectID()), 1) << "the deletion reached the PC";
    EXPECT_EQ(IntOf("SELECT IS_DELETED FROM QXPPHOTO WHERE OBJECT_ID=?", kept->objectID()), 1);
    EXPECT_EQ(IntOf("SELECT COUNT(*) FROM QXPPHOTO WHERE IS_DELETED=1 AND OBJECT_ID<>?", kept->objectID()), 0);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata), 1);

    // The Photrail photos: one call with the stop flag set, empty at first, then the
    // folder's photos by title as items on the device.
    const std::string photrail = manager_->ccdiCommander()->getPhotrailDownloadPath();
    ASSERT_FALSE(photrail.empty());
    std::filesystem::remove_all(photrail);
    int calls = 0;
    front->enumeratePhotrailPhotos([&](bool* stop, const std::vector<QXPPhotoPtr>& items) {
        ++calls;
        EXPECT_TRUE(*stop);
        EXPECT_TRUE(items.empty());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(front->getPhotrailCount(), 0);
    // The daemon keeps each source device's photos in a folder of their own.
    std::filesystem::create_directories(photrail + "/phone");
    ASSERT_TRUE(zqe_test::WriteFile(photrail + "/phone/b.jpg", "jpeg b"));
    ASSERT_TRUE(zqe_test::WriteFile(photrail + "/phone/a.jpg", "jpeg a"));
    std::vector<QXPPhotoPtr> items;
    front->enumeratePhotrailPhotos([&](bool*, const std::vector<QXPPhotoPtr>& got) { items = got; });
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->title(), "a.jpg");
    EXPECT_EQ(items[1]->title(), "b.jpg");
    for (auto& item : items) {
        EXPECT_EQ(item->type(), QXPPhotoTypePhotrail);
        EXPECT_EQ(item->downloadStatus(), QXPDownloadStatusDownloaded);
    }
    EXPECT_EQ(front->getPhotrailCount(), 2);
}

// What a user removes leaves nothing of it behind: the offline copy removed from the
// device and the photo deleted from the PC each take their kept file and its download
// record, and nothing else of the app's caches folder goes or comes.
TEST_F(OfflineFlowTest, ARemovedOfflineCopyAndADeletedPhotoLeaveNoFileBehindInTheCaches) {
    ASSERT_NO_FATAL_FAILURE(SignInWithPc());
    ASSERT_NO_FATAL_FAILURE(StartLibrary());
    auto photos = StillPhotos();
    ASSERT_GE(photos.size(), 3u) << "the PC's sample media hold photos";
    const auto removed = photos[0], deleted = photos[1], stays = photos[2];
    const std::string removedFile = KeptFile(removed), deletedFile = KeptFile(deleted), staysFile = KeptFile(stays);
    for (const auto& file : {removedFile, deletedFile, staysFile}) ASSERT_GT(dltest::FileSize(file), 0) << file;
    const std::string downloadDb = QXFilePathManager::getCachesDirectory() + "/Download.sqlite";
    ASSERT_EQ(dltest::ReadRows(downloadDb).size(), 3u);

    struct Step {
        const char* what;
        std::function<void()> act;
        std::string gone;
    };
    const std::vector<Step> steps = {
        {"offline copy removed", [&] { library_->removeCacheForPhotos({removed}); }, removedFile},
        {"photo deleted", [&] { EXPECT_TRUE(library_->deletePhoto(*deleted)); }, deletedFile},
    };
    size_t rows = 3;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::set<std::string> expected = CachedFiles();
        ASSERT_EQ(expected.erase(step.gone), 1u) << step.gone;
        step.act();
        ASSERT_TRUE(dltest::Eventually([&] { return !std::filesystem::exists(step.gone); }, kOfflineFlowLong));
        EXPECT_EQ(CachedFiles(), expected);
        EXPECT_EQ(dltest::ReadRows(downloadDb).size(), --rows);
    }
    EXPECT_EQ(StatusOf(removed->objectID()).first, 0);
    EXPECT_GT(dltest::FileSize(staysFile), 0);
    EXPECT_EQ(StatusOf(stays->objectID()).first, 3);
}

}  // namespace
