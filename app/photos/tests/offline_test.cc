// The cloud photo library's offline copies, deletion and rotation against real SQLite
// files and a real download manager over its own store; the cloud manager's reads and the
// media server's commands are scripted (the flow tests run them against the PC stand-in).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPSQLite.h"

namespace {

using mirrortest::Recorder;

// One photo row of the mirror as the test reads it (its own connection).
struct Row {
    int64_t status = -1;
    std::string localUrl;
    int64_t deleted = -1;
    int64_t orientation = -1;
};

// The media server's commands as the test scripts them: every call recorded, a code per
// object id (0 for the others).
class ScriptedMediaServer {
public:
    void failWith(const std::string& objectId, int code) {
        std::lock_guard lock(mutex_);
        codes_[objectId] = code;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        codes_.clear();
        calls_.clear();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    QXPCloudPhotoManager2::MediaServerCommands commands() {
        QXPCloudPhotoManager2::MediaServerCommands c;
        c.deleteMedia = [this](const std::string& type, const std::string& id) { return answer("delete " + type, id); };
        c.deleteFolder = [this](const std::string& type, const std::string& collection, const std::string& id) {
            return answer("deleteFolder " + type + " " + collection, id);
        };
        c.rotateImage = [this](const std::string& type, const std::string& id, int orientation,
                               const std::string& format) {
            return answer("rotate " + type + " " + std::to_string(orientation) + " " + format, id);
        };
        return c;
    }

private:
    int answer(const std::string& what, const std::string& id) {
        std::lock_guard lock(mutex_);
        calls_.push_back(what + " " + id);
        auto it = codes_.find(id);
        return it == codes_.end() ? 0 : it->second;
    }
    mutable std::mutex mutex_;
    std::map<std::string, int> codes_;
    std::vector<std::string> calls_;
};

class OfflineTest : public ::testing::Test {
protected:
    void SetUp() override { Sandbox("run"); }
    void TearDown() override {
        Drop();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // A fresh sandbox (each case of a table gets its own), the defaults read afresh.
    void Sandbox(const std::string& name) {
        NSSandbox_SetHomeDirectory(tmp_.sub(name + "/home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub(name + "/tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        caches_ = QXFilePathManager::getCachesDirectory();
        dbPath_ = caches_ + "/PhotoData.db";
    }
    void Drop() {
        library_.reset();
        downloads_.reset();
        photos_.clear();
        keptFiles_.clear();
        server_.reset();
    }

    // `count` photos "p<i>" in album "c1" (newest last), kept-offline files `kept` left by
    // an earlier run, then the library started: its first refresh fills the mirror.
    void StartWith(int count, const std::vector<std::string>& kept = {}) {
        std::vector<QXMediaRecordPtr> photos;
        for (int i = 0; i < count; ++i)
            photos.push_back(mirrortest::Photo("p" + std::to_string(i), "c1", "Beach", "jpg", 20260101000000ull + i));
        StartWithRecords(photos, kept);
    }
    void StartWithRecords(const std::vector<QXMediaRecordPtr>& photos, const std::vector<std::string>& kept = {}) {
        const auto count = photos.size();
        cloud_.set({mirrortest::Album("c1", "a1"), mirrortest::Album("c2", "a2")}, photos);
        {
            auto seed = QDDownloadManager::create(session_.Make());
            std::filesystem::create_directories(seed->offlinePath());
            for (const auto& id : kept) {
                // Stored as a finished keep-offline download of the photo's own address
                // would be.
                auto record = std::find_if(photos.begin(), photos.end(), [&](auto& r) { return *r->id == id; });
                ASSERT_NE(record, photos.end());
                auto photo = std::make_shared<QXPPhoto>();
                photo->setQxPhoto(std::static_pointer_cast<QXPhoto>(*record));
                ASSERT_TRUE(photo->remoteURL());
                const std::string name = seed->generateLocalFileNameForURL(*photo->remoteURL());
                keptFiles_[id] = seed->offlinePath() + "/" + name;
                ASSERT_TRUE(zqe_test::WriteFile(keptFiles_[id], "bytes of " + id));
                seed->saveDataURL(QDDownloadManager::modifyURL(*photo->remoteURL()),
                                  QXPPhotoHandler::setDownloadObjectId(*photo), QDDownloadStatusDone,
                                  static_cast<int64_t>(9 + id.size()), name, true, QDDownloadPriorityLow);
            }
        }
        downloads_ = QDDownloadManager::create(session_.Make());
        auto links = cloud_.links(dbPath_);
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        library_->setMediaServerCommands(server_.commands());
        Recorder started;
        library_->start();
        ASSERT_TRUE(started.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
        const auto deadline = std::chrono::steady_clock::now() + mirrortest::kWait;
        while (library_->isRefreshRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(library_->isRefreshRunning());
        auto all = library_->getAllPhotosIsOfflineOnly(false);
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), count);
        for (auto& p : *all) photos_[p->objectID()] = p;
        // An old refresh time, so that a change of it shows.
        library_->setUpdateTime_forSyncFeature(1.0, QXPSyncFeaturePhotoMetadata);
    }
    QXPPhotoPtr P(int i) { return photos_.at("p" + std::to_string(i)); }
    // A refresh with what cloud_ lists now, waited for.
    void Refresh() {
        Recorder done;
        library_->refreshMetadata();
        ASSERT_TRUE(done.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
        const auto deadline = std::chrono::steady_clock::now() + mirrortest::kWait;
        while (library_->isRefreshRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(library_->isRefreshRunning());
    }
    Row RowOf(const std::string& objectId) const {
        Row r;
        auto db = QXPSQLiteDatabase::open(dbPath_);
        if (!db) return r;
        db->query("SELECT DOWNLOAD_STATUS, LOCAL_URL, IS_DELETED, ORIENTATION FROM QXPPHOTO WHERE OBJECT_ID=?",
                  {objectId}, [&](const QXPSQLiteStatement& row) {
                      r.status = row.int64At(0);
                      r.localUrl = row.textAt(1);
                      r.deleted = row.int64At(2);
                      r.orientation = row.int64At(3);
                      return false;
                  });
        return r;
    }
    int64_t Count(const std::string& sql) const {
        auto db = QXPSQLiteDatabase::open(dbPath_);
        return db ? db->queryInt(sql).value_or(-1) : -1;
    }
    bool TimeMoved() { return library_->getUpdateTimeForSyncFeature(QXPSyncFeaturePhotoMetadata) > 1.0; }
    // Waits, bounded, until `objectId`'s row has `status`.
    bool WaitForStatus(const std::string& objectId, int64_t status) {
        const auto deadline = std::chrono::steady_clock::now() + mirrortest::kWait;
        while (RowOf(objectId).status != status) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Runs `body` twice, on a photo of its own each time: kept offline at high priority,
    // then in an album (low priority); with the photo's download key and that priority.
    void ForEachKeepOffline(
        const std::function<void(bool high, int priority, const QXPPhotoPtr& photo, const std::string& key)>& body) {
        int n = 0;
        for (bool high : {true, false}) {
            SCOPED_TRACE(high ? "high" : "in an album");
            auto photo = P(n++);
            body(high, high ? QDDownloadPriorityHigh : QDDownloadPriorityLow, photo,
                 QXPPhotoHandler::setDownloadObjectId(*photo));
            if (HasFatalFailure()) return;
        }
    }

    zqe_test::TempDir tmp_{"offline"};
    std::string caches_, dbPath_;
    mirrortest::ScriptedCloud cloud_;
    ScriptedMediaServer server_;
    dltest::TestSession session_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    std::map<std::string, QXPPhotoPtr> photos_;
    std::map<std::string, std::string> keptFiles_;  // photo id -> its kept file
};

TEST_F(OfflineTest, KeepOfflineQueuesThePhotosNotYetKept) {
    struct Case {
        const char* name;
        bool high;
        bool alreadyKept;  // the photo record says it is on the device
        int wantPriority;  // of the download manager's item; 0: no item
        int64_t wantStatus;
    };
    const Case cases[] = {
        {"high priority", true, false, QDDownloadPriorityHigh, 1},
        {"normal priority", false, false, QDDownloadPriorityLow, 1},
        {"already kept", true, true, 0, 0},
    };
    StartWith(3);
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library_->setUpdateTime_forSyncFeature(1.0, QXPSyncFeaturePhotoMetadata);
        auto photo = P(i++);
        const std::string key = QXPPhotoHandler::setDownloadObjectId(*photo);
        ASSERT_EQ(key, photo->objectID() + ",c1");
        if (c.alreadyKept) photo->setDownloadStatus(QXPDownloadStatusDownloaded);
        library_->downloadPhotos_setHighPriority({photo}, c.high);
        auto item = downloads_->getQXDownloadItemByObjectID(key);
        if (c.wantPriority == 0) {
            EXPECT_FALSE(item);
        } else {
            ASSERT_TRUE(item);
            EXPECT_EQ(item->priority(), c.wantPriority);
            EXPECT_TRUE(item->offline());
        }
        EXPECT_EQ(RowOf(photo->objectID()).status, c.wantStatus);
        EXPECT_TRUE(TimeMoved()) << "the lists reload even when nothing was queued";
    }
}

// A file already complete when it is asked for again is reported at once, without its
// priority: the handler finds the download manager's item and records the offline copy.
TEST_F(OfflineTest, ACompletionAtEnqueueWithoutPriorityIsApplied) {
    StartWith(2, {"p1"});
    ASSERT_EQ(RowOf("p1").status, 3) << "the refresh found the kept file";
    auto stale = P(1);
    stale->setDownloadStatus(QXPDownloadStatusNone);  // a record read before it was kept
    Recorder completions({QDNotificationOnComplete});
    library_->downloadPhotos_setHighPriority({stale}, false);
    ASSERT_TRUE(WaitForStatus("p1", 3)) << "the row stays 'downloading' otherwise";
    const Row row = RowOf("p1");
    EXPECT_EQ(row.localUrl, "file://" + keptFiles_.at("p1"));
    bool priorityLess = false;
    for (const auto& seen : completions.seen()) priorityLess = priorityLess || seen.info["priority"].isNil();
    EXPECT_TRUE(priorityLess) << "the download manager reported the file without a priority";
}

TEST_F(OfflineTest, CompletionsOfKeepOfflineDownloadsOnly) {
    struct Case {
        const char* name;
        NSDictionary extra;  // besides objectId and filePath
        int64_t wantStatus;
    };
    const Case cases[] = {
        {"high", {{"priority", QDDownloadPriorityHigh}}, 3},
        {"low", {{"priority", QDDownloadPriorityLow}}, 3},
        {"normal", {{"priority", QDDownloadPriorityNormal}}, 1},
        {"error", {{"priority", QDDownloadPriorityHigh}, {"error", "failed"}}, 1},
        {"no priority and no item", {}, 1},
    };
    StartWith(static_cast<int>(std::size(cases)));
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(i++);
        library_->setPhotosByObjectIDs_toDownloadStatus_andLocalUrl({id}, 1, "");
        NSDictionary info = c.extra;
        info.setObject_forKey(id + ",c1", "objectId");
        info.setObject_forKey("file://" + caches_ + "/offline/" + id + ".jpg", "filePath");
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationOnComplete, nullptr,
                                                                                  info);
        const Row row = RowOf(id);
        EXPECT_EQ(row.status, c.wantStatus);
        EXPECT_EQ(row.localUrl, c.wantStatus == 3 ? "file://" + caches_ + "/offline/" + id + ".jpg" : "");
    }
}

TEST_F(OfflineTest, DeletingSeveralStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        int failing;  // index of the photo the server refuses; -1: none
        int wantResult;
        std::vector<int> wantFlagged;
        std::vector<int> wantTried;
    };
    const Case cases[] = {
        {"all", -1, 0, {0, 1, 2}, {0, 1, 2}},
        {"second", 1, 409, {0}, {0, 1}},
        {"first", 0, 409, {}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        Sandbox(c.name);
        StartWith(3);
        if (c.failing >= 0) server_.failWith(P(c.failing)->objectID(), 409);
        Recorder recorder;
        std::vector<QXPPhotoPtr> deleted;
        EXPECT_EQ(library_->deletePhotos_andReturnDeletedPhotos({P(0), P(1), P(2)}, &deleted), c.wantResult);
        std::vector<std::string> tried, flagged, returned;
        for (int i : c.wantTried) tried.push_back("delete photo p" + std::to_string(i));
        EXPECT_EQ(server_.calls(), tried);
        for (int i = 0; i < 3; ++i)
            if (RowOf(P(i)->objectID()).deleted == 1) flagged.push_back(P(i)->objectID());
        for (auto& p : deleted) returned.push_back(p->objectID());
        std::vector<std::string> want;
        for (int i : c.wantFlagged) want.push_back("p" + std::to_string(i));
        EXPECT_EQ(flagged, want);
        EXPECT_EQ(returned, want) << "the caller's list holds the deleted ones";
        EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata),
                  c.wantFlagged.empty() ? 0 : 1);
    }
}

TEST_F(OfflineTest, LongIdListsAreBoundInSlices) {
    constexpr int kPhotos = 2300;
    StartWith(kPhotos);
    std::vector<QXPPhotoPtr> all;
    std::vector<std::string> ids;
    for (int i = 0; i < kPhotos; ++i) {
        all.push_back(P(i));
        ids.push_back(P(i)->objectID());
    }
    QXPSQLiteResetMaxBoundParameters();
    library_->setPhotosByObjectIDs_toDownloadStatus_andLocalUrl(ids, 3, "file:///x");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM QXPPHOTO WHERE DOWNLOAD_STATUS=3 AND LOCAL_URL='file:///x'"), kPhotos);
    library_->removeCacheForPhotos(all);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM QXPPHOTO WHERE DOWNLOAD_STATUS=0 AND LOCAL_URL=''"), kPhotos);
    std::vector<QXPPhotoPtr> deleted;
    EXPECT_EQ(library_->deletePhotos_andReturnDeletedPhotos(all, &deleted), 0);
    EXPECT_EQ(deleted.size(), static_cast<size_t>(kPhotos));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM QXPPHOTO WHERE IS_DELETED=1"), kPhotos);
    EXPECT_LE(QXPSQLiteMaxBoundParameters(), 999) << "SQLite's default variable limit";
    EXPECT_GT(QXPSQLiteMaxBoundParameters(), 0);
}

TEST_F(OfflineTest, RotationAndSingleDeletions) {
    StartWith(3, {"p0", "p1"});
    const std::string keptFile = keptFiles_.at("p0");
    ASSERT_TRUE(std::filesystem::exists(keptFile));

    // A rotation the server refuses: its code, and the mirror keeps the value it had.
    server_.failWith("p2", 500);
    const auto before = RowOf("p2").orientation;
    EXPECT_EQ(library_->setPhoto_toOrientation(*P(2), 6), 500);
    EXPECT_EQ(RowOf("p2").orientation, before);
    EXPECT_NE(before, 6);
    EXPECT_EQ(library_->setPhoto_toOrientation(*P(1), 8), 0);
    EXPECT_EQ(RowOf("p1").orientation, 8);
    EXPECT_TRUE(TimeMoved());

    // A refused single deletion changes nothing; an accepted one flags and drops the copy.
    server_.failWith("p2", 403);
    EXPECT_FALSE(library_->deletePhoto(*P(2)));
    EXPECT_EQ(RowOf("p2").deleted, 0);
    Recorder recorder;
    EXPECT_TRUE(library_->deletePhoto(*P(0)));
    EXPECT_EQ(RowOf("p0").deleted, 1);
    EXPECT_FALSE(std::filesystem::exists(keptFile)) << "the offline copy is deleted";
    EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata), 1);

    // An album: its photos' copies go, only the album row is flagged.
    QXPAlbum album;
    album.collectionID = "c1";
    album.id = "a1";
    ASSERT_TRUE(std::filesystem::exists(keptFiles_.at("p1")));
    EXPECT_TRUE(library_->deleteAlbum(album));
    EXPECT_EQ(Count("SELECT IS_DELETED FROM QXPPHOTOALBUM WHERE COLLECTION_ID_REF='c1'"), 1);
    EXPECT_EQ(RowOf("p1").deleted, 0) << "its photos wait for the next refresh";
    EXPECT_FALSE(std::filesystem::exists(keptFiles_.at("p1")));
    const auto calls = server_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "deleteFolder photo c1 a1");
    EXPECT_EQ(calls.front(), "rotate photo 6 jpg p2");
}

// A kept photo moved to another album on the PC (same id, another "id,album" download id)
// keeps its copy: the download goes on under the new id and the row still names the file.
// A kept photo that left the PC takes its copy along; a row whose copy went from the
// device is set back to not downloaded.
TEST_F(OfflineTest, AKeptPhotoMovedToAnotherAlbumKeepsItsCopyAndNoRowNamesAMissingFile) {
    StartWith(3, {"p0", "p1", "p2"});
    ASSERT_EQ(RowOf("p1").status, 3);
    ASSERT_TRUE(std::filesystem::exists(keptFiles_.at("p2")));
    std::filesystem::remove(keptFiles_.at("p2"));  // gone from the device meanwhile
    auto moved = mirrortest::Photo("p1", "c2", "Hills", "jpg", 20260101000001ull);
    auto stays = mirrortest::Photo("p2", "c1", "Beach", "jpg", 20260101000002ull);
    cloud_.set({mirrortest::Album("c1", "a1"), mirrortest::Album("c2", "a2")}, {moved, stays});
    ASSERT_NO_FATAL_FAILURE(Refresh());

    const Row row = RowOf("p1");
    EXPECT_EQ(row.status, 3);
    EXPECT_EQ(row.localUrl, "file://" + keptFiles_.at("p1"));
    EXPECT_TRUE(zqe_test::ReadFile(keptFiles_.at("p1")) == "bytes of p1") << "the copy is kept whole";
    EXPECT_TRUE(downloads_->isFileDownloadedByObjectId("p1,c2")) << "the download goes on under the new id";
    EXPECT_FALSE(downloads_->getQXDownloadItemByObjectID("p1,c1"));
    auto again = library_->getAllPhotosIsOfflineOnly(true);
    ASSERT_TRUE(again.has_value());
    std::set<std::string> kept;
    for (auto& p : *again) kept.insert(p->objectID());
    EXPECT_EQ(kept, std::set<std::string>{"p1"});
    for (auto& p : *again)
        EXPECT_TRUE(downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*p)));

    EXPECT_EQ(RowOf("p0").status, -1) << "no longer listed";
    EXPECT_FALSE(std::filesystem::exists(keptFiles_.at("p0")));
    EXPECT_EQ(RowOf("p2").status, 0) << "its copy is not on the device";
    EXPECT_EQ(RowOf("p2").localUrl, "");
    auto rows = dltest::ReadRows(caches_ + "/Download.sqlite");
    std::set<std::string> rowIds;
    for (auto& r : rows) rowIds.insert(r.objectId);
    EXPECT_EQ(rowIds.count("p1,c2"), 1u);
    EXPECT_EQ(rowIds.count("p1,c1"), 0u);
    EXPECT_EQ(rowIds.count("p0,c1"), 0u);

    // A restart reads the moved download back under its new id.
    downloads_.reset();
    downloads_ = QDDownloadManager::create(session_.Make());
    EXPECT_TRUE(downloads_->isFileDownloadedByObjectId("p1,c2"));
}

// Photo ids may hold commas: the download of "x,y" (download id "x,y,c1") is recorded on
// "x,y", never on the photo "x", whether the completion comes with its request or after a
// start without one.
TEST_F(OfflineTest, TheCompletionOfAnIdWithACommaIsRecordedOnThatPhotoOnly) {
    fake::HttpsServer pc(fake::HttpsServer::PlainHttp());
    pc.SetHandler(
        [](const fake::HttpRequest& request) { return fake::HttpReply::Text(200, "bytes of " + request.target); });
    ASSERT_TRUE(pc.Start());
    session_.port = pc.port();
    StartWithRecords({mirrortest::Photo("x", "c1", "Beach", "jpg", 20260101000000ull),
                      mirrortest::Photo("x,y", "c1", "Beach", "jpg", 20260101000001ull)});
    auto photo = photos_.at("x,y");
    ASSERT_EQ(QXPPhotoHandler::setDownloadObjectId(*photo), "x,y,c1");
    library_->downloadPhotos_setHighPriority({photo}, false);
    ASSERT_TRUE(WaitForStatus("x,y", 3));
    const Row row = RowOf("x,y");
    auto item = downloads_->getQXDownloadItemByObjectID("x,y,c1");
    ASSERT_TRUE(item);
    EXPECT_EQ(row.localUrl, NSURL::fileURLWithPath(item->filePath()).absoluteString());
    auto asked = pc.Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].target.find("y"), std::string::npos) << asked[0].target;
    EXPECT_EQ(zqe_test::ReadFile(item->filePath()), "bytes of " + asked[0].target);
    EXPECT_EQ(RowOf("x").status, 0) << "another photo";
    EXPECT_EQ(RowOf("x").localUrl, "");
    auto downloading = library_->getDownloadingPhotos();
    EXPECT_FALSE(downloading && !downloading->empty());

    // The same completion without its request (a download resumed after a start).
    library_->setPhotosByObjectIDs_toDownloadStatus_andLocalUrl({"x,y"}, 1, "");
    NSDictionary info{{"objectId", "x,y,c1"}, {"priority", QDDownloadPriorityLow}, {"filePath", row.localUrl}};
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationOnComplete, nullptr, info);
    EXPECT_EQ(RowOf("x,y").status, 3);
    EXPECT_EQ(RowOf("x").status, 0);
    pc.Stop();
}

// The user cancels a photo being kept offline at the moment its transfer ends: whichever
// comes first, the photo is left not kept, with no copy, no record and no row of the
// download manager. (Another connection holds the library's write lock, so the cancel
// waits inside its own write while the transfer ends and its completion is handled.)
TEST_F(OfflineTest, ACancelMeetingATransferThatEndsLeavesThePhotoNotKept) {
    std::mutex mutex;
    std::condition_variable cv;
    bool asked = false, answer = false;
    fake::HttpsServer pc(fake::HttpsServer::PlainHttp());
    pc.SetHandler([&](const fake::HttpRequest& request) {
        std::unique_lock lock(mutex);
        asked = true;
        cv.notify_all();
        cv.wait_for(lock, mirrortest::kWait, [&] { return answer; });
        return dltest::RangedReply(request, 1000);
    });
    ASSERT_TRUE(pc.Start());
    session_.port = pc.port();
    StartWith(2);
    ForEachKeepOffline([&](bool high, int priority, const QXPPhotoPtr& photo, const std::string& key) {
        {
            std::lock_guard lock(mutex);
            asked = answer = false;
        }
        library_->downloadPhotos_setHighPriority({photo}, high);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, mirrortest::kWait, [&] { return asked; }));
        }
        auto op = downloads_->getOperationByObjectId_fromQ(key, downloads_->getOperationQ(priority));
        ASSERT_TRUE(op);
        const std::string file = downloads_->getQXDownloadItemByObjectID(key)->filePath();

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(dbPath_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread cancel([&] { library_->cancelDownloadForPhotos({photo}); });
        {
            std::lock_guard lock(mutex);
            answer = true;  // the transfer ends now
            cv.notify_all();
        }
        // It has ended: done at the download manager, or cancelled there.
        dltest::Eventually(
            [&] {
                auto item = downloads_->getQXDownloadItemByObjectID(key);
                return !item || item->status() == QDDownloadStatusDone;
            },
            mirrortest::kWait);
        EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        cancel.join();
        ASSERT_TRUE(dltest::Eventually([&] { return op->isFinished(); }, mirrortest::kWait));

        const Row row = RowOf(photo->objectID());
        EXPECT_EQ(row.status, QXPDownloadStatusNone) << "the cancelled photo is shown as kept";
        EXPECT_EQ(row.localUrl, "");
        EXPECT_FALSE(downloads_->getQXDownloadItemByObjectID(key));
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
        EXPECT_TRUE(downloads_->queryDownloadItemsByObjectID(key).empty());
    });
    pc.Stop();
}

// A keep-offline download whose completion the library is about to handle when the user
// cancels it: the cancel's write of "not kept" comes first and the completion's write
// after it, and the photo is still left not kept. (An observer heard before the library's
// own holds the completion until the cancel has returned.)
TEST_F(OfflineTest, ACompletionHandledAfterACancelOfItsPhotoLeavesThePhotoNotKept) {
    fake::HttpsServer pc(fake::HttpsServer::PlainHttp());
    pc.SetHandler([](const fake::HttpRequest& request) { return dltest::RangedReply(request, 1000); });
    ASSERT_TRUE(pc.Start());
    session_.port = pc.port();
    dltest::NotificationHold hold(QDNotificationOnComplete);
    StartWith(2);
    ForEachKeepOffline([&](bool high, int priority, const QXPPhotoPtr& photo, const std::string& key) {
        hold.Hold(key);
        library_->downloadPhotos_setHighPriority({photo}, high);
        ASSERT_TRUE(hold.WaitUntilHeld());
        const std::string file = downloads_->getQXDownloadItemByObjectID(key)->filePath();
        library_->cancelDownloadForPhotos({photo});
        ASSERT_EQ(RowOf(photo->objectID()).status, QXPDownloadStatusNone);
        hold.Release();
        // The completion has been handled once its operation has left its queue.
        dltest::Eventually([&] { return downloads_->getOperationQ(priority)->operationCount() == 0; },
                           mirrortest::kWait);
        ASSERT_EQ(downloads_->getOperationQ(priority)->operationCount(), 0u);

        const Row row = RowOf(photo->objectID());
        EXPECT_EQ(row.status, QXPDownloadStatusNone) << "the cancelled photo is shown as kept";
        EXPECT_EQ(row.localUrl, "");
        EXPECT_FALSE(downloads_->getQXDownloadItemByObjectID(key));
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    });
    pc.Stop();
}

}  // namespace
