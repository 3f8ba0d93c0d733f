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
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPSQLite.h"

namespace {

using mirrortest::Album;
using mirrortest::Exec;
using mirrortest::Photo;
using mirrortest::Recorder;

// Opens its own connection for each call, so it sees what the library has committed to the file,
// not what a running refresh still holds. A file that can't be opened or a query without a value
// gives -1, which no real row count can equal, so the comparison in the caller fails.
int64_t Count(const std::string& path, const std::string& sql) {
    auto db = QXPSQLiteDatabase::open(path);
    return db ? db->queryInt(sql).value_or(-1) : -1;
}

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override { Sandbox("run"); }
    // Drop() comes first: it ends a refresh that may still be running, so none is left at work
    // when the home directory is switched away.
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
        // Asked for after the home directory was set, so the path lies in this sandbox. The
        // database and OfflineFile() both build on it.
        caches_ = QXFilePathManager::getCachesDirectory();
        dbPath_ = caches_ + "/PhotoData.db";
    }
    // Also called in the middle of a test, before Sandbox(), by tests that give each case of a
    // table its own library.
    void Drop() {
        // Opens the gate before the library goes: a read held there would otherwise keep the wait
        // in the next line going until the gate's own limit of 60 seconds.
        cloud_.release();
        library_.reset();  // waits for a refresh still running
        // Goes after the library, because a running refresh can still ask for downloads_ through
        // the link set in MakeLibrary().
        downloads_.reset();
    }

    // The library over the scripted cloud and, when made, the download manager.
    void MakeLibrary() {
        // The links hold raw pointers to cloud_ and to this fixture, so both must outlive the
        // library.
        auto links = cloud_.links(dbPath_);
        // Reads downloads_ at the time of the call, not now. Without a MakeDownloads() before, the
        // library gets a null manager and runs with no offline items.
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
    }

    // One download to seed. The object id joins photo and collection, as in "p2,c1", and is the
    // key by which a photo of the mirror finds its download.
    struct Offline {
        std::string objectId;  // "<photo id>,<collection id>"
        std::string fileName;
        int status;
    };
    // Low-priority downloads as a past run left them (rows and files), then the download
    // manager that reads them back.
    void MakeDownloads(const std::vector<Offline>& items) {
        {
            // The seeding manager lives only in this inner block, so it has let go of the store
            // before the second manager opens it. What downloads_ knows afterwards comes from the
            // stored rows, as after a restart of the app.
            auto seed = QDDownloadManager::create(session_.Make());
            std::filesystem::create_directories(seed->offlinePath());
            for (const auto& item : items) {
                // A failed ASSERT leaves this helper, not the test that called it; downloads_ is
                // then not replaced.
                ASSERT_TRUE(zqe_test::WriteFile(seed->offlinePath() + "/" + item.fileName, "bytes of " + item.fileName));
                // The size must agree with the file just written: "bytes of " is 9 characters, so
                // "p2.jpg" gives 9 + 6 = 15 bytes. The file is written for each status, also for
                // items still waiting.
                seed->saveDataURL("/photo/" + item.fileName, item.objectId, item.status,
                                  static_cast<int64_t>(9 + item.fileName.size()), item.fileName, true,
                                  QDDownloadPriorityLow);
            }
        }
        downloads_ = QDDownloadManager::create(session_.Make());
    }
    std::string OfflineFile(const std::string& name) const { return caches_ + "/offline/" + name; }

    // One refresh, waited for (bounded) through its completion.
    void Refresh(Recorder& recorder, std::chrono::milliseconds limit = mirrortest::kWait) {
        // Counts the completions already recorded, so that one recorder can serve several
        // refreshes: with one seen before, the wait is for the second.
        const int before = recorder.count(QXPNotificationRefreshComplete, 1);
        library_->refreshMetadata();
        ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, 1, before + 1, limit));
        // Complete can arrive while the library still counts as running. A refreshMetadata() in
        // that gap would be taken as a request during the old run, so the helper waits until the
        // run is really over.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (library_->isRefreshRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(library_->isRefreshRunning());
    }

    // Members are destroyed from the bottom up: the library first, then the downloads, the session
    // and the cloud its links point to, and the directory with the files last.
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
    // The formats mix upper and lower case, mpo and an empty one. The dates rise with the number,
    // so p4 is the newest of c1 and p6 the newest of all.
    cloud_.set({Album("c1", "a1"), Album("c2", "a2")},
               {Photo("p1", "c1", "Beach", "jpg", 20260101100000), Photo("p2", "c1", "Beach", "JPG", 20260102100000),
                Photo("p3", "c1", "Beach", "mpo", 20260103100000), Photo("p4", "c1", "Beach", "", 20260104100000),
                Photo("p5", "c2", "City", "MOV", 20260105100000), Photo("p6", "c2", "City", "png", 20260106100000)});
    MakeLibrary();
    Recorder recorder;
    Refresh(recorder);

    // The first argument asks for the photos of each album too, the second takes in photos that
    // are not offline.
    auto albums = library_->getAllAlbumsIsContainPhotos_isOfflineOnly(true, false);
    ASSERT_TRUE(albums.has_value());
    ASSERT_EQ(albums->size(), 2u);
    struct Expect {
        std::string collectionId, id, name;
        int items, photos, videos, mpo, pinned, pinnedPhotos, downloading;
    };
    // Photos and videos add up to the items (3 + 1 = 4 in c1, 1 + 1 = 2 in c2), while mpo is
    // counted on top of that split. The pinned item of c1 is p2, whose download was done; the
    // downloading one of c2 is p5, whose download was waiting.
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
        // Photo() gives each record a size of 1000, so c1 comes to 4000 and c2 to 2000.
        EXPECT_EQ(a.itemTotalSize, 1000 * e.items);
        EXPECT_EQ(a.photos.size(), static_cast<size_t>(e.items));
    }
    // A new row took over the kept download's state and file.
    auto kept = library_->getPhotosWithConditions_withArgumentsInArray_orderBy(std::string("OBJECT_ID=?"),
                                                                              QXPSQLValues{std::string("p2")}, {});
    ASSERT_TRUE(kept && kept->size() == 1);
    // In the mirror a finished download is 3; waiting, failed and running ones are 1, as the test
    // of the downloading photos shows.
    EXPECT_EQ((*kept)[0]->downloadStatus(), 3);
    ASSERT_TRUE((*kept)[0]->localURL().has_value());
    EXPECT_EQ((*kept)[0]->localURL()->absoluteString(), NSURL::fileURLWithPath(OfflineFile("p2.jpg")).absoluteString());

    // The whole library read as one album: its counts are the sums over both, 4 + 2 items and 3 +
    // 1 photos, and its cover is p6, the newest photo anywhere.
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
    // Exactly one of each: a refresh with changes does not announce itself twice.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, QXPNotificationRefreshStart);
    EXPECT_EQ(seen[1].name, QXPNotificationRefreshComplete);
    const double first = library_->getUpdateTimeForSyncFeature(1);
    EXPECT_GT(first, 0);
    // Compared as floats, since at about 1.7 billion seconds a float moves in steps of 128. The
    // check therefore holds whether the notification carries the time in single or in double
    // precision.
    EXPECT_FLOAT_EQ(static_cast<float>(seen[1].info[QXPFieldRefreshTime].doubleValue()), static_cast<float>(first));

    // The same lists again: no change, the time stays, Complete still comes.
    Refresh(recorder);
    // Compared exactly: a time written again, even a moment later, would differ.
    EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1), first);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, 1), 2);
    // Asking with the stored time itself gives false, so a screen that remembers the time it last
    // showed does not reload for nothing.
    EXPECT_FALSE(library_->hasUpdateSince_forSyncFeature(first, 1));
}

// The orientation serves as the probe: each case sends the same photo with another orientation,
// and the row shows whether it was rewritten.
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
    // The cases build on each other, because they share one row. It starts at 20260101000000, the
    // update time Photo() gives; the older and the equal time leave orientation 1, one second more
    // brings 6, and the last case must then beat 20260101000001. All these times lie far above 32
    // bits, so a narrowed comparison could go wrong.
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
    // One way the second refresh can end, with what must be left of the vanished photo and of the
    // tables.
    struct Case {
        const char* name;
        int photosResult;     // the daemon's answer to the photo read
        bool failMerge;       // a statement of the photo merge fails
        bool copyRemains;     // the vanished photo's offline file
        int64_t photoRows;    // rows of QXPPHOTO afterwards
        int64_t albumRows;    // rows of QXPPHOTOALBUM afterwards
        bool timeMoves;
    };
    // The photo count is 2 in each case, but of different rows: p1 and p9 after a commit, p1 and
    // gone otherwise. The separate query for 'gone' below tells them apart. In the last case the
    // album read itself succeeds with the shorter list, yet both albums stay: a failed photo read
    // keeps the album table as it was too.
    const Case cases[] = {
        {"merge commits", 0, false, false, 2, 1, true},
        {"merge fails and rolls back", 0, true, true, 2, 2, false},
        {"photo read fails", -14001, false, true, 2, 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home, so neither database rows nor offline files carry
        // over from the one before.
        Drop();
        Sandbox("case" + std::to_string(n++));
        // cloud_ is shared by the cases, so an error code set by an earlier one must be cleared
        // before the first refresh, which has to succeed.
        cloud_.setResults(0, 0);
        // Both photos have an offline copy. The one of p1 is the control: it must survive whatever
        // happens to the other.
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
            // Lets the merge fail inside SQLite itself, at the insert of p9, with the other work
            // of the merge around it. The first refresh is already through, and the trigger fires
            // for p9 alone.
            ASSERT_TRUE(Exec(dbPath_, "CREATE TRIGGER fail_new BEFORE INSERT ON QXPPHOTO WHEN NEW.OBJECT_ID='p9' "
                                      "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
        }
        cloud_.set({Album("c1", "a1")},
                   {Photo("p1", "c1", "Beach", "jpg", 20260101100000), Photo("p9", "c1", "Beach", "jpg", 20260109100000)});
        // Takes effect at the next read; the album read goes on answering 0.
        cloud_.setResults(0, c.photosResult);
        Refresh(recorder);

        EXPECT_EQ(std::filesystem::exists(OfflineFile("gone.jpg")), c.copyRemains);
        // The download's row and its file must share one fate: a row without its file, or a file
        // without its row, would fail one of these two checks.
        EXPECT_EQ(downloads_->getQXDownloadItemByObjectId("gone,c2", QDDownloadPriorityLow) != nullptr, c.copyRemains);
        EXPECT_TRUE(std::filesystem::exists(OfflineFile("p1.jpg")));  // still in the cloud: always kept
        EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), c.photoRows);
        EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO WHERE OBJECT_ID='gone'"), c.copyRemains ? 1 : 0);
        EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTOALBUM"), c.albumRows);
        // The stored time tells readers that something changed, so it may move only with a
        // committed merge.
        EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1) > before, c.timeMoves);
        if (c.failMerge) {
            // 19 is SQLITE_CONSTRAINT, the code that RAISE(ABORT) in a trigger produces; the text
            // after it is the trigger's own message.
            EXPECT_NE(mirrortest::AppLog().find("DB Error 19: injected"), std::string::npos);
        }
        // One for each refresh, also for a failed one: whoever waits for the end of a refresh gets
        // it in each case.
        EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, 1), 2);
    }
}

// ---------------------------------------------------------------------------------------
// Covers and the batched read.

TEST_F(MirrorTest, EachAlbumsCoverIsItsNewestPhotoWhateverTheInsertionOrder) {
    // 3 albums of 50 photos; dates repeat so that title (without case) and object id
    // break ties; the rows reach the table in a shuffled order.
    std::vector<QXMediaRecordPtr> photos;
    // Keeps the records with their concrete type, so that the expected covers can be worked out
    // below; photos holds the same objects as the base type that the cloud hands out.
    std::vector<std::shared_ptr<QXPhoto>> all;
    // "Beta" and "beta" are equal without case, so between them the object id has to decide.
    const char* titles[] = {"alpha", "Beta", "beta", "GAMMA", "delta"};
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 50; ++i) {
            // In each album the newest date belongs to i = 6, 13, 20, 27, 34, 41 and 48, where i %
            // 7 is 6. Of these, 13 and 48 have the greatest title, GAMMA, and "a0-48" is greater
            // than "a0-13" as text. The cover of the first album is therefore a0-48, settled by
            // all three keys.
            const std::string id = "a" + std::to_string(a) + "-" + std::to_string(i);
            auto p = Photo(id, "c" + std::to_string(a), "Album " + std::to_string(a), "jpg",
                           20260101000000ull + static_cast<uint64_t>(i % 7) * 1000000ull, titles[i % 5]);
            p->orientation = static_cast<uint32_t>(1 + i % 8);
            all.push_back(p);
        }
    // A fixed seed, so that a failure comes back with the same order on the next run.
    std::mt19937 random(51);
    std::shuffle(all.begin(), all.end(), random);
    for (auto& p : all) photos.push_back(p);
    cloud_.set({Album("c0", "x0"), Album("c1", "x1"), Album("c2", "x2")}, photos);
    MakeLibrary();
    Recorder recorder;
    Refresh(recorder);

    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char can have.
    auto lower = [](std::string t) {
        for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    // The expected cover for each collection, worked out here without SQL. The comparison is by
    // date, then title without case, then object id, and the greatest wins. A collection seen for
    // the first time has a null entry and takes its first photo.
    std::map<std::string, std::shared_ptr<QXPhoto>> newest;
    for (auto& p : all) {
        auto& best = newest[*p->collection_id];
        if (!best || std::make_tuple(p->dateTime, lower(*p->title), *p->id) >
                         std::make_tuple(best->dateTime, lower(*best->title), *best->id))
            best = p;
    }
    // Asked without their photos: the cover has to come with the album itself.
    auto albums = library_->getAllAlbumsIsContainPhotos_isOfflineOnly(false, false);
    ASSERT_TRUE(albums && albums->size() == 3);
    for (const auto& album : *albums) {
        SCOPED_TRACE(album->collectionID);
        const auto& best = newest.at(album->collectionID);
        EXPECT_EQ(album->albumThumbnailObjectId, "thumbnail-" + *best->id);
        ASSERT_TRUE(album->thumbnailURL.has_value());
        EXPECT_EQ(album->thumbnailURL->absoluteString(), *best->thumbnailUrl);
        // The expected value goes through the same conversion, so this checks which photo was
        // taken and not the conversion.
        EXPECT_EQ(album->albumThumbnailOrientation,
                  QXPPhotoHandler::getCloudImageOrientation(static_cast<int64_t>(*best->orientation)));
        EXPECT_EQ(album->itemCount, 50);
    }
}

// The notification is posted under three settings of the cloud. A refresh is recognised by its
// completion and one more album read, its absence by no Start and no running refresh.
TEST_F(MirrorTest, AStorageNodeChangeRefreshesOnlyWhenSetUpWithoutAMediaServer) {
    cloud_.set({Album("c1", "a1")}, {Photo("p1", "c1", "Beach", "jpg", 20260101100000)});
    // Set before start(), so that the start-up makes no refresh of its own that would disturb the
    // counts below.
    cloud_.setSetupComplete(false);
    MakeLibrary();
    library_->start();
    struct Case {
        const char* name;
        bool setUp, mediaServer, refreshes;
    };
    const Case cases[] = {{"not set up", false, false, false},
                          {"media server chosen", true, true, false},
                          {"no media server", true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that its counts begin at zero.
        Recorder recorder;
        cloud_.setSetupComplete(c.setUp);
        cloud_.setHasMediaServer(c.mediaServer);
        const int reads = cloud_.reads();
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationStorageNodeChange,
                                                                                   nullptr, NSDictionary{});
        if (c.refreshes) {
            ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, 1));
            EXPECT_EQ(cloud_.reads(), reads + 1);
        } else {
            // No wait is needed here: observers run inside the post call, so a refresh would have
            // been asked for by now.
            EXPECT_FALSE(library_->isRefreshRunning());
            EXPECT_EQ(recorder.count(QXPNotificationRefreshStart, 1), 0);
        }
    }
    EXPECT_NE(mirrortest::AppLog().find("CCD is not setup complete. Not to update."), std::string::npos);
}

TEST_F(MirrorTest, DownloadingPhotosFollowTheDownloadManagersItems) {
    // Rows start as "downloading" (1) from a failed, a waiting and a running download.
    MakeDownloads({{"d1,c1", "d1.jpg", QDDownloadStatusFailed},
                   {"d2,c1", "d2.jpg", QDDownloadStatusWaiting},
                   {"d3,c1", "d3.jpg", QDDownloadStatusDownloading}});
    // "n" has no download, which is why 3 of the 4 rows are marked as downloading.
    cloud_.set({Album("c1", "a1")}, {Photo("d1", "c1", "A", "jpg", 20260101000001), Photo("d2", "c1", "A", "jpg", 20260101000002),
                                     Photo("d3", "c1", "A", "jpg", 20260101000003), Photo("n", "c1", "A", "jpg", 20260101000004)});
    MakeLibrary();
    Recorder recorder;
    Refresh(recorder);
    ASSERT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO WHERE DOWNLOAD_STATUS=1"), 3);
    // The waiting one finished meanwhile; the running one reports progress.
    downloads_->getQXDownloadItemByObjectId("d2,c1", QDDownloadPriorityLow)->setStatus(QDDownloadStatusDone);
    // Both changes are made to the manager's items alone; the rows of the mirror still say 1 for
    // all three.
    downloads_->getQXDownloadItemByObjectId("d3,c1", QDDownloadPriorityLow)->setProgress(40);

    // Must join the rows with the manager's current items: d2 drops out although its row says
    // downloading, and d3 brings its progress along.
    auto downloading = library_->getDownloadingPhotos();
    ASSERT_TRUE(downloading.has_value());
    // The order is that of the manager's own list, not that of the photo dates. "d1,c1" is cut to
    // its first two characters to compare it with the photo id.
    std::vector<std::string> expectedOrder;
    for (const auto& item : downloads_->getQXDownloadItemsByPriority(QDDownloadPriorityLow))
        if (item->objectID() != "d2,c1") expectedOrder.push_back(item->objectID().substr(0, 2));
    std::vector<std::string> ids;
    for (const auto& p : *downloading) {
        ids.push_back(p->objectID());
        // This holds for d1 as well: a failed download still counts as downloading, with progress
        // 0.
        EXPECT_EQ(p->downloadStatus(), 1) << p->objectID();
        EXPECT_EQ(p->downloadProgress(), p->objectID() == "d3" ? 40 : 0) << p->objectID();
    }
    EXPECT_EQ(ids, expectedOrder);
    EXPECT_EQ(ids.size(), 2u);
}

// The library of 4,600 photos, newest first, as the screens read it.
class BatchedReadTest : public MirrorTest {
protected:
    // 4600 is 500 + 4000 + 100, so the read has a small first batch, a full one and a remainder.
    // The date rises with the number, which makes p4599 the newest and p0 the oldest.
    void SetUp() override {
        MirrorTest::SetUp();
        std::vector<QXMediaRecordPtr> photos;
        for (int i = 0; i < 4600; ++i)
            photos.push_back(Photo("p" + std::to_string(i), "c1", "All", "jpg", 20200101000000ull + static_cast<uint64_t>(i)));
        cloud_.set({Album("c1", "a1")}, photos);
        MakeLibrary();
        Recorder recorder;
        Refresh(recorder);
    }
    // What one call of the block received. Only the size and the ids at both ends are kept, enough
    // to check how the batches join up.
    struct Call {
        size_t size;  // 0 for the end call
        std::string first, last;
        int position;
        bool stop;
    };
    // Must be called before the block sets its flag, since it records the stop value as the read
    // handed it over. A null batch marks the end call and is noted with size 0.
    static void Note(std::vector<Call>& calls, const std::vector<QXPPhotoPtr>* batch, int position, bool* stop) {
        Call c{batch ? batch->size() : 0, "", "", position, *stop};
        if (batch && !batch->empty()) {
            c.first = batch->front()->objectID();
            c.last = batch->back()->objectID();
        }
        calls.push_back(c);
    }
};

TEST_F(BatchedReadTest, YieldsFiveHundredThenFourThousandThenTheRestThenTheEnd) {
    std::vector<Call> calls;
    // The read calls the block on this thread and returns after the end call, so the calls can be
    // checked right away.
    library_->getAllPhotosIsOfflineOnly_usingBlock(
        false, [&](const std::vector<QXPPhotoPtr>* batch, int position, bool* stop) { Note(calls, batch, position, stop); });
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].size, 500u);
    EXPECT_EQ(calls[1].size, 4000u);
    EXPECT_EQ(calls[2].size, 100u);
    // Each batch holds its rows oldest first; the first batch the 500 newest photos.
    EXPECT_EQ(calls[0].first, "p4100");
    EXPECT_EQ(calls[0].last, "p4599");
    EXPECT_EQ(calls[1].first, "p100");
    EXPECT_EQ(calls[1].last, "p4099");
    EXPECT_EQ(calls[2].first, "p0");
    EXPECT_EQ(calls[2].last, "p99");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(calls[static_cast<size_t>(i)].stop);
    // The end call has no batch, the largest 32-bit int as its position, and stop already true.
    EXPECT_EQ(calls[3].size, 0u);
    EXPECT_EQ(calls[3].position, 2147483647);
    EXPECT_TRUE(calls[3].stop);
}

TEST_F(BatchedReadTest, StoppingAfterTheFirstBatchEndsTheRead) {
    std::vector<Call> calls;
    library_->getAllPhotosIsOfflineOnly_usingBlock(false, [&](const std::vector<QXPPhotoPtr>* batch, int position,
                                                              bool* stop) {
        Note(calls, batch, position, stop);
        // Set for a real batch only; the end call has none and needs no stop.
        if (batch) *stop = true;
    });
    // Stopping skips the remaining batches but not the end call, so a caller can rely on it to
    // finish its work.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size, 500u);
    EXPECT_EQ(calls[1].size, 0u);
    EXPECT_EQ(calls[1].position, 2147483647);
}

TEST_F(BatchedReadTest, ASecondReadNeverResetsTheFirstOnesStopFlag) {
    // Read A stops on its first batch and, before returning, lets read B start on another
    // thread and deliver its first batch. A must still end at once; B reads everything.
    std::mutex mutex;
    std::condition_variable cond;
    // Guarded by mutex. The lists of calls need no lock: a belongs to this thread, and b is read
    // after the join.
    bool bStarted = false;
    std::vector<Call> a, b;
    std::thread other;
    library_->getAllPhotosIsOfflineOnly_usingBlock(false, [&](const std::vector<QXPPhotoPtr>* batch, int position,
                                                              bool* stop) {
        Note(a, batch, position, stop);
        // Leaves on the end call and on a second batch, so read B is started once. Were the flag
        // shared, B's start would clear it, A would go on to its batch of 4000, and the size check
        // on a would fail.
        if (!batch || a.size() > 1) return;
        *stop = true;
        // The thread works on locals of the test by reference and outlives this block, so it must
        // be joined before the test ends.
        other = std::thread([&] {
            library_->getAllPhotosIsOfflineOnly_usingBlock(
                false, [&](const std::vector<QXPPhotoPtr>* batch2, int position2, bool* stop2) {
                    Note(b, batch2, position2, stop2);
                    std::lock_guard lock(mutex);
                    bStarted = true;
                    cond.notify_all();
                });
        });
        std::unique_lock lock(mutex);
        // The predicate covers the case that B delivered before the wait began. On a timeout the
        // ASSERT leaves just this block, so the thread is still joined below.
        ASSERT_TRUE(cond.wait_for(lock, mirrortest::kWait, [&] { return bStarted; }));
    });
    other.join();
    // One batch and the end call for A, while B, which never stopped, gets all four calls.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].size, 0u);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[2].size, 100u);
}

// ---------------------------------------------------------------------------------------
// A library of 300,000 keys.

TEST_F(MirrorTest, ALibraryOfThreeHundredThousandKeysMergesWithinTheVariableLimit) {
    constexpr int kKeys = 300000;
    std::vector<QXMediaRecordPtr> photos;
    photos.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        // Built bare, without Photo(): title, size, addresses and update time stay unset, so the
        // merge also has to cope with records that carry little more than their key.
        auto p = std::make_shared<QXPhoto>();
        p->id = "k" + std::to_string(i);
        // Spreads the keys over 40 albums, 7500 in each.
        p->collection_id = "c" + std::to_string(i % 40);
        p->fileFormat = "jpg";
        p->dateTime = 20200101000000ull + static_cast<uint64_t>(i);
        photos.push_back(p);
    }
    std::vector<QXMediaRecordPtr> albums;
    for (int a = 0; a < 40; ++a) albums.push_back(Album("c" + std::to_string(a), "x" + std::to_string(a)));
    cloud_.set(albums, photos);
    MakeLibrary();
    Recorder recorder;
    // Generous bounds: a sanitizer build on a loaded machine takes its time with 300,000 rows.
    constexpr std::chrono::milliseconds kLarge{240000};
    // Clears the recorded maximum before the first merge, so that the check at the end covers the
    // inserts and the delete of this test and nothing earlier.
    QXPSQLiteResetMaxBoundParameters();
    Refresh(recorder, kLarge);
    EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), kKeys);
    // The first and the last key, as a sign that no batch was lost at either end.
    EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO WHERE OBJECT_ID='k0' OR OBJECT_ID='k299999'"), 2);

    // Every other key leaves the cloud: the delete works through the key table.
    std::vector<QXMediaRecordPtr> half;
    // Keeps the even numbers, which leaves 150,000 rows; k1 is the first that has to go.
    for (int i = 0; i < kKeys; i += 2) half.push_back(photos[static_cast<size_t>(i)]);
    cloud_.set(albums, half);
    Refresh(recorder, kLarge);
    EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), kKeys / 2);
    EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO WHERE OBJECT_ID='k1'"), 0);
    // Shows that bound statements were counted at all, since the upper limit would hold trivially
    // for a maximum of 0. The limit of 999 is SQLite's classic default for the parameters of one
    // statement.
    EXPECT_GT(QXPSQLiteMaxBoundParameters(), 0);
    EXPECT_LE(QXPSQLiteMaxBoundParameters(), 999);
}

TEST(SQLiteLayerTest, BatchesKeepEveryValueWithinTheLimit) {
    // The edges of the batching: nothing, a single value, exactly one full batch, one value more,
    // and a larger odd number.
    for (size_t n : {size_t{0}, size_t{1}, QXPSQLiteMaxBatch, QXPSQLiteMaxBatch + 1, size_t{2345}}) {
        SCOPED_TRACE(n);
        QXPSQLValues values;
        for (size_t i = 0; i < n; ++i) values.emplace_back(static_cast<int64_t>(i));
        size_t total = 0, batches = 0;
        int64_t next = 0;
        // An empty list counts as success without a call, which is why the result must be true for
        // n = 0 and no slice may be empty.
        ASSERT_TRUE(QXPSQLiteDatabase::forEachBatch(values, [&](const QXPSQLValues& slice) {
            EXPECT_LE(slice.size(), QXPSQLiteMaxBatch);
            EXPECT_FALSE(slice.empty());
            // The values are their own positions, and next runs on across the slices, so a lost,
            // doubled or reordered value fails here.
            for (const auto& v : slice) EXPECT_EQ(std::get<int64_t>(v), next++);
            total += slice.size();
            ++batches;
            return true;
        }));
        EXPECT_EQ(total, n);
        // The division rounded up: one value over a full batch gives 2, and 0 values give 0.
        EXPECT_EQ(batches, (n + QXPSQLiteMaxBatch - 1) / QXPSQLiteMaxBatch);
    }
}

TEST(SQLiteLayerTest, ValuesAreBoundNeverFormatted) {
    zqe_test::TempDir dir{"sqlite_layer"};
    auto db = QXPSQLiteDatabase::open(dir.sub("t.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE T (K VARCHAR PRIMARY KEY, N INTEGER)"));
    // Pasted into the statement as text, this would close the literal and drop the table. Bound,
    // it is just a key.
    const std::string hostile = "x'); DROP TABLE T; --";
    ASSERT_TRUE(db->execute("INSERT INTO T(K, N) VALUES(?, ?)", {hostile, int64_t{-1}}));
    // Finds the row by the same text, so the key was stored unchanged, and the table is still
    // there.
    EXPECT_EQ(db->queryInt("SELECT N FROM T WHERE K=?", {hostile}), -1);
    // A wrong number of values is refused, not half bound.
    EXPECT_FALSE(db->execute("INSERT INTO T(K, N) VALUES(?, ?)", {std::string("only one")}));
    // Still the one row from before: the refused statement inserted nothing, not even a row with a
    // null in place of the missing value.
    EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM T"), 1);
    // The full 64 bits of an unsigned size survive.
    ASSERT_TRUE(db->execute("INSERT INTO T(K, N) VALUES(?, ?)", {std::string("big"), static_cast<int64_t>(~0ull - 5)}));
    db->query("SELECT N FROM T WHERE K='big'", {}, [](const QXPSQLiteStatement& row) {
        EXPECT_EQ(row.uint64At(0), ~0ull - 5);
        return false;
    });
}

// ---------------------------------------------------------------------------------------
// Start, the one refresh at a time, the reset and the daemon notifications.

// The race the main job's Events tab lost: the PC's album reaches the daemon while a
// refresh that read the lists before it still runs; the requests it brings are not lost.
TEST_F(MirrorTest, RequestsDuringARefreshMakeItReadOnceMoreWhenDone) {
    cloud_.set({}, {Photo("p1", "c1", "Beach", "jpg", 20260101100000)});
    // The gate is closed before start(), so the very first refresh stops inside its album read.
    cloud_.hold();
    MakeLibrary();
    Recorder recorder;
    library_->start();
    // From here on the held read already has its copy of the empty album list. The album set below
    // can't reach it, so only a second read can bring it in.
    ASSERT_TRUE(cloud_.waitUntilHeldRead());
    EXPECT_TRUE(library_->isRefreshRunning());
    cloud_.set({Album("c1", "a1")}, {Photo("p1", "c1", "Beach", "jpg", 20260101100000)});
    // Comes while the refresh runs, so it must be remembered rather than started beside it or
    // dropped.
    library_->refreshMetadata();
    // A metadata sync completing meanwhile asks too: both make one more read.
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        QXNotificationVistelRefreshComplete, nullptr, NSDictionary{{"syncFeature", 1}});
    EXPECT_NE(mirrortest::AppLog().find("refreshMetadataThread is runnig, it reads once more when done"),
              std::string::npos);
    cloud_.release();
    // The second completion belongs to the repeated read; the first still reports the list without
    // the album.
    ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, 1, 2));
    ASSERT_TRUE(zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }, mirrortest::kWait,
                                     std::chrono::milliseconds(1)));
    // The held read and one more: the two requests were folded into a single repetition.
    EXPECT_EQ(cloud_.reads(), 2);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshStart, 1), 2);
    EXPECT_EQ(recorder.count(QXPNotificationRefreshComplete, 1), 2);
    // The album that arrived during the first read is in the mirror, which proves that the second
    // read fetched the lists anew.
    EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTOALBUM"), 1);
    EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), 1);

    // Refreshed, a later start-up or set-up completion does not refresh again.
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        QXNotificationCCDSetupComplete, nullptr, NSDictionary{{"ResultErrorCode", 0}});
    EXPECT_FALSE(library_->isRefreshRunning());
    EXPECT_EQ(cloud_.reads(), 2);
}

TEST_F(MirrorTest, AFailedResetReleasesTheLockAndPostsNothing) {
    struct Case {
        const char* name;
        bool fail;
    };
    const Case cases[] = {{"reset", false}, {"delete refused", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        Sandbox("reset" + std::to_string(n++));
        cloud_.set({Album("c1", "a1")}, {Photo("p1", "c1", "Beach", "jpg", 20260101100000)});
        MakeLibrary();
        Recorder recorder;
        Refresh(recorder);
        // Gives feature 60 a time of its own, so that the test can see whether the reset reaches
        // both features.
        library_->setUpdateTime_forSyncFeature(1234.5, 60);
        const double time1 = library_->getUpdateTimeForSyncFeature(1);
        if (c.fail) {
            // Refuses the delete of the photo row, so the reset fails in the middle of its
            // transaction.
            ASSERT_TRUE(Exec(dbPath_, "CREATE TRIGGER keep BEFORE DELETE ON QXPPHOTO BEGIN SELECT RAISE(ABORT, 'kept'); END"));
        }
        // Drops the notifications of the refresh above; what is recorded from here on comes from
        // the reset.
        recorder.clear();
        library_->resetAllData();

        // The lock is free again either way.
        ASSERT_TRUE(library_->metadataLock().try_lock());
        library_->metadataLock().unlock();
        if (c.fail) {
            EXPECT_TRUE(recorder.seen().empty());
            // Both times must stay with the data: a time of 0 beside rows that were kept would
            // tell readers the mirror is empty.
            EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1), time1);
            EXPECT_EQ(library_->getUpdateTimeForSyncFeature(60), 1234.5);
            EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTOALBUM"), 1);  // the whole reset rolled back
            EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), 1);
        } else {
            auto seen = recorder.seen();
            ASSERT_EQ(seen.size(), 2u);
            // One notification for each feature, 1 before 60, both with time 0. The extra
            // parentheses are needed because the macro would otherwise split its arguments at the
            // commas inside the braces.
            EXPECT_EQ(seen[0].info, (NSDictionary{{QXPFieldSyncFeature, 1}, {QXPFieldRefreshTime, 0.0}}));
            EXPECT_EQ(seen[1].info, (NSDictionary{{QXPFieldSyncFeature, 60}, {QXPFieldRefreshTime, 0.0}}));
            EXPECT_EQ(library_->getUpdateTimeForSyncFeature(1), 0);
            EXPECT_EQ(library_->getUpdateTimeForSyncFeature(60), 0);
            EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTOALBUM"), 0);
            EXPECT_EQ(Count(dbPath_, "SELECT COUNT(*) FROM QXPPHOTO"), 0);
        }
    }
}

TEST_F(MirrorTest, DaemonRefreshNotificationsAreRelayed) {
    cloud_.setSetupComplete(false);  // no refresh of its own at start
    MakeLibrary();
    library_->start();
    EXPECT_FALSE(library_->isRefreshRunning());
    // One daemon notification, and what the library must post for it.
    struct Case {
        const char* name;
        std::string incoming;
        NSDictionary info;
        std::vector<mirrortest::Seen> posted;
        // The cases share one library, so a stored time carries over: the one set by "start 60
        // with time" is still expected by the cases after it, until the last case replaces it.
        double photrailTime;  // the stored time of feature 60 afterwards (-1: now)
    };
    // Start and Complete are not relayed one to one. A start of feature 60 goes out as Complete,
    // with the time if it brought one, while a start of 40 stays a Start. A complete of 40 goes
    // out with time 0 and with counts of 0 where none came in. A missing or unknown feature posts
    // nothing.
    const std::vector<Case> cases = {
        {"no feature", QXNotificationVistelRefreshStart, NSDictionary{{"datasetId", 5}, {"datasetType", 2}}, {}, 0},
        {"start 60 without time", QXNotificationVistelRefreshStart, NSDictionary{{"syncFeature", 60}},
         {{QXPNotificationRefreshComplete, NSDictionary{{QXPFieldSyncFeature, 60}}}}, 0},
        {"start 60 with time", QXNotificationVistelRefreshStart,
         NSDictionary{{"syncFeature", 60}, {"RefreshTime", 1700000000.5}},
         {{QXPNotificationRefreshComplete, NSDictionary{{QXPFieldSyncFeature, 60}, {QXPFieldRefreshTime, 1700000000.5}}}},
         1700000000.5},
        {"start 40", QXNotificationVistelRefreshStart,
         NSDictionary{{"syncFeature", 40}, {"failed_files", 2}, {"pendinf_files", 7}},
         {{QXPNotificationRefreshStart,
           NSDictionary{{QXPFieldSyncFeature, 40}, {"failed_files", 2}, {"pendinf_files", 7}}}},
         1700000000.5},
        {"complete 40 relays the counts", QXNotificationVistelRefreshComplete,
         NSDictionary{{"syncFeature", 40}, {"failed_files", 3}, {"pendinf_files", 1}},
         {{QXPNotificationRefreshComplete, NSDictionary{{QXPFieldSyncFeature, 40}, {QXPFieldRefreshTime, 0.0},
                                                        {"failed_files", 3}, {"pendinf_files", 1}}}},
         1700000000.5},
        {"complete 40 without counts", QXNotificationVistelRefreshComplete, NSDictionary{{"syncFeature", 40}},
         {{QXPNotificationRefreshComplete, NSDictionary{{QXPFieldSyncFeature, 40}, {QXPFieldRefreshTime, 0.0},
                                                        {"failed_files", 0}, {"pendinf_files", 0}}}},
         1700000000.5},
        {"start 7 is ignored", QXNotificationVistelRefreshStart, NSDictionary{{"syncFeature", 7}}, {}, 1700000000.5},
        {"complete 60 stamps now", QXNotificationVistelRefreshComplete, NSDictionary{{"syncFeature", 60}},
         {{QXPNotificationRefreshComplete, NSDictionary{{QXPFieldSyncFeature, 60}}}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // Taken before the post, as the lower bound for a time that the library reads from the
        // clock itself.
        const double before = NSDate::date().timeIntervalSince1970();
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(c.incoming, nullptr, c.info);
        // Read without waiting, since the relay happens inside the post call.
        auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), c.posted.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].name, c.posted[i].name);
            if (c.photrailTime < 0) {
                EXPECT_EQ(seen[i].info[QXPFieldSyncFeature].intValue(), 60);
                // A float of this size can be off by up to 64 seconds from rounding alone, so the
                // bound gives way by 1000.
                EXPECT_GE(seen[i].info[QXPFieldRefreshTime].doubleValue(), static_cast<float>(before) - 1000.0);
            } else {
                EXPECT_EQ(seen[i].info, c.posted[i].info);
            }
        }
        if (c.photrailTime < 0) {
            // The stored time keeps full double precision, so it is held to the exact bound,
            // without the slack given to the notification.
            EXPECT_GE(library_->getUpdateTimeForSyncFeature(60), before);
        } else {
            EXPECT_EQ(library_->getUpdateTimeForSyncFeature(60), c.photrailTime);
        }
    }
}

}  // namespace
