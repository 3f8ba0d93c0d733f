// The cloud photo library against real SQLite files, a real download manager over its own
// store, and scripted cloud-manager answers: the merge and what it keeps, covers, counts,
// the batched read and its stop flags, the refresh's start and skip, the reset, the
// daemon-notification relays and a library of 300,000 keys.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPSQLite.h"

namespace {

using mirrortest::Album;
using mirrortest::Photo;
using mirrortest::Recorder;

// Runs one statement on the library's file from outside (the test's own connection).
bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

int64_t Count(const std::string& path, const std::string& sql) {
    auto db = QXPSQLiteDatabase::open(path);
    return db ? db->queryInt(sql).value_or(-1) : -1;
}

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override { Sandbox("run"); }
    void TearDown() override {
        Drop();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // A fresh sandbox (a case of a table gets its own), the standard defaults read afresh.
    void Sandbox(const std::string& name) {
        NSSandbox_SetHomeDirectory(tmp_.sub(name + "/home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub(name + "/tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        caches_ = QXFilePathManager::getCachesDirectory();
        dbPath_ = caches_ + "/PhotoData.db";
    }
    void Drop() {
        cloud_.release();
        library_.reset();  // waits for a refresh still running
        downloads_.reset();
    }

    // The library over the scripted cloud and, when made, the download manager.
    void MakeLibrary() {
        auto links = cloud_.links(dbPath_);
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
    }

    struct Offline {
        std::string objectId;  // "<photo id>,<collection id>"
        std::string fileName;
        int status;
    };
    // Low-priority downloads as a past run left them (rows and files), then the download
    // manager that reads them back.
    void MakeDownloads(const std::vector<Offline>& items) {
        {
            auto seed = QDDownloadManager::create(session_.Make());
            std::filesystem::create_directories(seed->offlinePath());
            for (const auto& item : items) {
                ASSERT_TRUE(zqe_test::WriteFile(seed->offlinePath() + "/" + item.fileName, "bytes of " + item.fileName));
                seed->saveDataURL("/photo/" + item.fileName, item.objectId, item.status,
                                  static_cast<int64_t>(9 + item.fileName.size()), item.fileName, true,
                                  QDDownloadPriorityLow);
            }
        }
        downloads_ = QDDownloadManager::create(session_.Make());
    }
    std::string OfflineFile(const std::string& name) const { return caches_ + "/offline/" + name; }

    // One refresh, waited for (bounded) through its completion.
    void Refresh(Recorder& recorder) {
        const int before = recorder.count(QXPNotificationRefreshComplete, 1);
        library_->refreshMetadata();
        ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, 1, before + 1));
        const auto deadline = std::chrono::steady_clock::now() + mirrortest::kWait;
        while (library_->isRefreshRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(library_->isRefreshRunning());
    }

    zqe_test::TempDir tmp_{"mirror"};
    std::string caches_, dbPath_;
    mirrortest::ScriptedCloud cloud_;
    dltest::TestSession session_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
};

// ---------------------------------------------------------------------------------------
// The merge, the counts and what a refresh keeps.

TEST_F(MirrorTest, RefreshFillsTheMirrorWithCountsAndKeepsItsTimeWhenNothingChanged) {
    // Photo "p2" was kept offline in an earlier run, "p5" is still waiting for its file.
    MakeDownloads({{"p2,c1", "p2.jpg", QDDownloadStatusDone}, {"p5,c2", "p5.mov", QDDownloadStatusWaiting}});
    cloud_.set({Album("c1", "a1"), Album("c2", "a2")},
               {Photo("p1", "c1", "Beach", "jpg", 20260101100000), Photo("p2", "c1", "Beach", "JPG", 20260102100000),
                Photo("p3", "c1", "Beach", "mpo", 20260103100000), Photo("p4", "c1", "Beach", "", 20260104100000),
                Photo("p5", "c2", "City", "MOV", 20260105100000), Photo("p6", "c2", "City", "png", 20260106100000)});
    MakeLibrary();
    Recorder recorder;
    Refresh(recorder);

    auto albums = library_->getAllAlbumsIsContainPhotos_isOfflineOnly(true, false);
    ASSERT_TRUE(albums.has_value());
    ASSERT_EQ(albums->size(), 2u);
    struct Expect {
        std::string collectionId, id, name;
        int items, photos, videos, mpo, pinned, pinnedPhotos, downloading;
    };
    const std::vector<Expect> expected = {{"c1", "a1", "Beach", 4, 3, 1, 1, 1, 1, 0},
                                          {"c2", "a2", "City", 2, 1, 1, 0, 0, 0, 1}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& a = *(*albums)[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.collectionId);
        EXPECT_EQ(a.collectionID, e.collectionId);
        EXPECT_EQ(a.id, e.id);
        EXPECT_EQ(a.albumName, e.name);
        EXPECT_EQ(a.albumType, QXPAlbumTypeCloud);
        EXPECT_EQ(a.itemCount, e.items);
        EXPECT_EQ(a.photoCount, e.photos);
        EXPECT_EQ(a.videoCount, e.videos);
        EXPECT_EQ(a.mpoCount, e.mpo);
        EXPECT_EQ(a.downloadCount, e.pinned);
        EXPECT_EQ(a.photoDownloadCount, e.pinnedPhotos);
        EXPECT_EQ(a.downloadingCount, e.downloading);
        EXPECT_EQ(a.itemTotalSize, 1000 * e.items);
        EXPECT_EQ(a.photos.size(), static_cast<size_t>(e.items));
    }
    // A new row took over the kept download's state and file.
    auto kept = library_->getPhotosWithConditions_withArgumentsInArray_orderBy(std::string("OBJECT_ID=?"),
                                                                              QXPSQLValues{std::string("p2")}, {});
    ASSERT_TRUE(kept && kept->size() == 1);
    EXPECT_EQ((*kept)[0]->downloadStatus(), 3);
    ASSERT_TRUE((*kept)[0]->localURL().has_value());
    EXPECT_EQ((*kept)[0]->localURL()->absoluteString(), NSURL::fileURLWithPath(OfflineFile("p2.jpg")).absoluteString());

    auto library = library_->getPhotoLibrayIsOfflineOnly(false);
    ASSERT_TRUE(library);
    EXPECT_EQ(library->collectionID, "100002");
    EXPECT_EQ(library->itemCount, 6);
    EXPECT_EQ(library->photoCount, 4);
    EXPECT_EQ(library->downloadCount, 1);
    EXPECT_EQ(library->downloadingCount, 1);
    EXPECT_EQ(library->albumThumbnailObjectId, "thumbnail-p6");

    // Start, then Complete carrying the stored time.
    auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, QXPNotificationRefreshStart);
    EXPECT_EQ(seen[1].name, QXPNotificationRefreshComplete);
    const double first = library_->getUpdateTimeForSyncFeature(1);
    EXPECT_GT(first, 0);
    EXPECT_FLOAT_EQ(static_cast<float>(seen[1].info[QXPFieldRefreshTime].doubleValue()), static_cast<float>(first));

    // The same lists again: no change, the time stays, Complete still comes.
    Refresh(recorder);
    EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1), first);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, 1), 2);
    EXPECT_FALSE(library_->hasUpdateSince_forSyncFeature(first, 1));
}

TEST_F(MirrorTest, APhotoIsRewrittenOnlyWhenItsUpdateTimeMovesForward) {
    MakeLibrary();
    Recorder recorder;
    auto photo = Photo("p1", "c1", "Beach", "jpg", 20260101100000);
    photo->orientation = 1;
    cloud_.set({Album("c1", "a1")}, {photo});
    Refresh(recorder);
    struct Case {
        const char* name;
        uint64_t update;
        uint32_t orientation;
        uint32_t stored;  // orientation in the mirror afterwards
    };
    const Case cases[] = {{"older", 20251231000000ull, 6, 1},
                          {"equal", 20260101000000ull, 6, 1},
                          {"newer", 20260101000001ull, 6, 6},
                          {"newer again, 64-bit", 20991231235959ull, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = Photo("p1", "c1", "Beach", "jpg", 20260101100000);
        changed->dateTimeUpdate = c.update;
        changed->orientation = c.orientation;
        cloud_.set({Album("c1", "a1")}, {changed});
        Refresh(recorder);
        auto rows = library_->getAllPhotosIsOfflineOnly(false);
        ASSERT_TRUE(rows && rows->size() == 1);
        EXPECT_EQ((*rows)[0]->qxPhoto()->orientation.value_or(0), c.stored);
    }
}

// A refresh's outcome for the mirror and for the offline copy of a photo that left the
// cloud: deleted only when the merge committed.
TEST_F(MirrorTest, OfflineCopyOfAVanishedPhotoGoesOnlyAfterTheMergeCommitted) {
    struct Case {
        const char* name;
        int photosResult;     // the daemon's answer to the photo read
        bool failMerge;       // a statement of the photo merge fails
        bool copyRemains;     // the vanished photo's offline file
        int64_t photoRows;    // rows of QXPPHOTO afterwards
        int64_t albumRows;    // rows of QXPPHOTOALBUM afterwards
        bool timeMoves;
    };
    const Case cases[] = {
        {"merge commits", 0, false, false, 2, 1, true},
        {"merge fails and rolls back", 0, true, true, 2, 2, false},
        {"photo read fails", -14001, false, true, 2, 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        Sandbox("case" + std::to_string(n++));
        cloud_.setResults(0, 0);
        MakeDownloads({{"gone,c2", "gone.jpg", QDDownloadStatusDone}, {"p1,c1", "p1.jpg", QDDownloadStatusDone}});
        MakeLibrary();
        Recorder recorder;
        cloud_.set({Album("c1", "a1"), Album("c2", "a2")},
                   {Photo("p1", "c1", "Beach", "jpg", 20260101100000), Photo("gone", "c2", "Old", "jpg", 20200101100000)});
        Refresh(recorder);
        ASSERT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), 2);
        const double before = library_->getUpdateTimeForSyncFeature(1);

        // The PC dropped the album "c2" with its photo and added "p9".
        if (c.failMerge) {
            ASSERT_TRUE(Exec(dbPath_, "CREATE TRIGGER fail_new BEFORE INSERT ON QXPPHOTO WHEN NEW.OBJECT_ID='p9' "
                                      "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
        }
        cloud_.set({Album("c1", "a1")},
                   {Photo("p1", "c1", "Beach", "jpg", 20260101100000), Photo("p9", "c1", "Beach", "jpg", 20260109100000)});
        cloud_.setResults(0, c.photosResult);
        Refresh(recorder);

        EXPECT_EQ(std::filesystem::exists(OfflineFile("gone.jpg")), c.copyRemains);
        EXPECT_EQ(downloads_->getQXDownloadItemByObjectId("gone,c2", QDDownloadPriorityLow) != nullptr, c.copyRemains);
        EXPECT_TRUE(std::filesystem::exists(OfflineFile("p1.jpg")));  // still in the cloud: always kept
        EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), c.photoRows);
        EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO WHERE OBJECT_ID='gone'"), c.copyRemains ? 1 : 0);
        EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTOALBUM"), c.albumRows);
        EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1) > before, c.timeMoves);
        if (c.failMerge) {
            EXPECT_NE(mirrortest::AppLog().find("DB Error 19: injected"), std::string::npos);
        }
        EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, 1), 2);
    }
}

}  // namespace
