// The lists' shared download pieces: queue order, the album row's download button, row
// tags, whole-album downloads and cache removals against a real cloud photo library (its
// SQLite mirror and a download manager over its own store; the cloud manager's reads are
// scripted), and the wait of a share for its copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/NSOperation.h"
#include "download_support.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPSQLite.h"
#include "screens/QXPListDownloads.h"
#include "screens/QXPListShare.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit_testing/UITestHarness.h"
#include "test_support.h"

namespace {

// Exercises the album lists' download helpers in two layers. The first tests call the sorting,
// button, tag, notice and share-wait logic on photos built in memory. The later ones run the same
// helpers through a fixture that owns a synced library, and a second fixture derived from it adds
// a window, alerts and a share whose hooks count the outcomes. The share tests hand completions to
// the share as notes, while the effect on the library is read back from its mirror. Set-up builds
// the library before the objects that use it, and tear-down releases them in the opposite order.
QXPPhotoPtr Item(const std::string& id, double date, const std::string& title, int32_t status = 0) {
    auto p = std::make_shared<QXPPhoto>();
    p->setObjectID(id);
    p->setType(QXPPhotoTypeCloudPhoto);
    p->setTitle(title);
    p->setDateTime(NSDate::dateWithTimeIntervalSinceReferenceDate(date));
    p->setDownloadStatus(status);
    return p;
}

// The engine's completion of the download of photo `id` (no album) as the lists read it.
QXPListDownloads::DownloadNote Completed(const std::string& id, bool failed = false) {
    // The album part is empty because Item sets no album. The two must agree, since a notice is
    // matched on photo id and album together.
    QXPListDownloads::DownloadNote n;
    n.objectId = QXPPhotoHandler::downloadObjectIdOf(id, "");
    n.failed = failed;
    return n;
}

// Keeps the order of the photos, so comparing two lists of ids checks their sequence as well as
// their members.
std::vector<std::string> Ids(const std::vector<QXPPhotoPtr>& photos) {
    std::vector<std::string> ids;
    for (const auto& p : photos) ids.push_back(p->objectID());
    return ids;
}

TEST(ListDownloadsOrder, ByDateThenTitleAsTheAlbumTypeShowsThem) {
    // a and b share a date; c is the oldest, d the newest.
    const std::vector<QXPPhotoPtr> photos = {Item("a", 200, "A.jpg"), Item("d", 300, "D.jpg"), Item("b", 200, "B.jpg"),
                                             Item("c", 100, "C.jpg")};
    struct Case {
        int32_t albumType;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {QXPAlbumTypeCloud, {"c", "a", "b", "d"}},         // oldest first, titles ascending
        {QXPAlbumTypePhotoLibrary, {"d", "a", "b", "c"}},  // newest first, titles ascending
        {QXPAlbumTypeALAssetsAll, {"d", "b", "a", "c"}},   // newest first, titles descending
        {QXPAlbumTypeEvents, {"d", "b", "a", "c"}},
    };
    // The input order a, d, b, c equals none of the expected orders, so returning the photos
    // unsorted fails each case. The pair a and b, equal in date, is what shows the title
    // direction: a before b for the cloud and photo library types, b before a for the other two.
    for (const auto& c : cases)
        EXPECT_EQ(Ids(QXPListDownloads::sortedForDownload(photos, c.albumType)), c.order) << c.albumType;
}

TEST(ListDownloadsButton, HiddenWhenEverythingIsKeptOrOnItsWay) {
    struct Case {
        int32_t type, items, kept, downloading;
        bool hidden;
    };
    // With 10 items, 6 kept and 4 downloading leave nothing to fetch (6 + 4 = 10) and the button
    // is hidden; 6 and 3 leave one and it stays. An empty cloud album hides it too. The last two
    // rows have everything still to fetch, yet the album type alone hides the button.
    const std::vector<Case> cases = {
        {QXPAlbumTypeCloud, 10, 6, 4, true},  {QXPAlbumTypeCloud, 10, 6, 3, false},
        {QXPAlbumTypeCloud, 0, 0, 0, true},   {QXPAlbumTypePhotoLibrary, 10, 0, 0, true},
        {QXPAlbumTypeALAssetsGroup, 5, 0, 0, true},
    };
    for (const auto& c : cases) {
        QXPAlbum album;
        album.albumType = c.type;
        album.itemCount = c.items;
        album.downloadCount = c.kept;
        album.downloadingCount = c.downloading;
        // Despite its name, checkShowDownloadButton returns true when the button is to be hidden,
        // so its result can go straight into a hidden flag but must be negated for a visible one.
        EXPECT_EQ(QXPListDownloads::checkShowDownloadButton(album), c.hidden)
            << c.type << " " << c.items << " " << c.kept << " " << c.downloading;
    }
}

TEST(ListDownloadsTags, ARowTagOutsideTheResultsNamesNoAlbum) {
    const std::vector<QXPAlbumPtr> albums = {std::make_shared<QXPAlbum>(), std::make_shared<QXPAlbum>()};
    EXPECT_EQ(QXPListDownloads::albumAtTag(albums, 1), albums[1]);
    // With two albums the valid tags are 0 and 1. The tag 2 is the first one past the end, and -1
    // checks that a negative tag is refused before it is used as an index.
    for (long tag : {-1L, 2L, 1000L}) EXPECT_EQ(QXPListDownloads::albumAtTag(albums, tag), nullptr) << tag;
    EXPECT_EQ(QXPListDownloads::albumAtTag({}, 0), nullptr);
}

// ---- the share's wait ----

TEST(ShareDownloadWait, AskingStartsNothingAndOnlyTheSharesOwnRequestsComeBack) {
    auto kept = Item("kept", 1, "k", QXPDownloadStatusDownloaded);
    auto earlier = Item("earlier", 2, "e", QXPDownloadStatusDownloading);  // an earlier keep-offline download
    auto fresh = Item("fresh", 3, "f", QXPDownloadStatusNone);
    QXPShareDownloadWait wait;
    // The count is of photos not yet on the device, whoever asked for them: kept is left out,
    // earlier and fresh give 2.
    ASSERT_EQ(wait.checkIfNeedDownload({kept, earlier, fresh}), 2);
    EXPECT_EQ(earlier->downloadStatus(), QXPDownloadStatusDownloading);  // untouched by the question
    EXPECT_EQ(fresh->downloadStatus(), QXPDownloadStatusNone);

    // Photos with status None are taken and marked Waiting in the same call. The earlier one
    // already has a request, so the share waits for it without owning it.
    EXPECT_EQ(Ids(wait.takeItemsToRequest()), std::vector<std::string>{"fresh"});
    EXPECT_EQ(fresh->downloadStatus(), QXPDownloadStatusWaiting);
    // Asking again (OK recounts) requests nothing twice.
    ASSERT_EQ(wait.checkIfNeedDownload({kept, earlier, fresh}), 2);
    // fresh is Waiting by now, so it still counts as missing but is no longer there to be taken.
    EXPECT_TRUE(wait.takeItemsToRequest().empty());

    // end() hands back what this share itself requested, which is exactly what a caller may
    // cancel. Returning earlier as well would let a cancelled share stop someone else's download.
    EXPECT_EQ(Ids(wait.end()), std::vector<std::string>{"fresh"});
    EXPECT_FALSE(wait.waiting());
    EXPECT_FALSE(wait.downloadCompleted(Completed("fresh", false)).has_value());  // a late completion finds no share
}

TEST(ShareDownloadWait, CountsTheItemBeingDownloadedAndStopsAtAFailure) {
    auto a = Item("a", 1, "a"), b = Item("b", 2, "b"), c = Item("c", 3, "c");
    QXPShareDownloadWait wait;
    ASSERT_EQ(wait.checkIfNeedDownload({a, b, c}), 3);
    EXPECT_FALSE(wait.downloadCompleted(Completed("a", false)).has_value());  // nothing asked for yet: no count
    EXPECT_EQ(a->downloadStatus(), QXPDownloadStatusDownloaded);      // but the item is on the device now
    // Undoes the status written by the early completion, so all three photos are missing again and
    // the count starts from 1 of 3.
    a->setDownloadStatus(QXPDownloadStatusNone);
    wait.takeItemsToRequest();
    auto n = wait.count();
    ASSERT_TRUE(n);
    // current is the item in progress, meaning those finished plus one: none of 3 finished gives
    // 1.
    EXPECT_EQ(std::make_tuple(n->current, n->total, n->allDone, n->failed), std::make_tuple(1, 3, false, false));

    // The status is set by hand before the notice, as if the photo object had been updated
    // elsewhere already. One finished of three then gives 2 of 3.
    a->setDownloadStatus(QXPDownloadStatusDownloaded);
    n = wait.downloadCompleted(Completed("a", false));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::make_tuple(n->current, n->total, n->allDone), std::make_tuple(2, 3, false));
    // A completion of a photo outside the share still recounts.
    b->setDownloadStatus(QXPDownloadStatusDownloaded);
    c->setDownloadStatus(QXPDownloadStatusDownloaded);
    n = wait.downloadCompleted(Completed("other", false));
    ASSERT_TRUE(n);
    // Three finished would make current 4 by the plus-one rule, so it is held at the total and
    // allDone is set.
    EXPECT_EQ(std::make_tuple(n->current, n->total, n->allDone), std::make_tuple(3, 3, true));

    QXPShareDownloadWait failing;
    ASSERT_EQ(failing.checkIfNeedDownload({Item("x", 1, "x"), Item("y", 2, "y")}), 2);
    failing.takeItemsToRequest();
    // A failure elsewhere still yields a count, just without the failed flag, which is why the
    // result can be dereferenced here.
    EXPECT_FALSE(failing.downloadCompleted(Completed("elsewhere", true))->failed);  // not the share's
    EXPECT_TRUE(failing.downloadCompleted(Completed("y", true))->failed);
}

// Ids may hold commas: a download id "x,y,c1" is photo "x,y" of album "c1", never photo
// "x". A notice whose request names its photo is of that photo only (the same id in the
// same album), though photo "x" of album "y,c1" has the same download id.
TEST(ListDownloadNotes, ANoticeIsOfThePhotoOfItsWholeIdOrOfItsRequest) {
    // Makes a photo with an explicit album, since the download id joins photo id and album with a
    // comma and both halves matter to these cases.
    const auto Of = [](const std::string& id, const std::string& album) {
        auto p = Item(id, 1, id);
        p->setAlbumObjectId(album);
        return p;
    };
    const auto x = Of("x", "c1"), xy = Of("x,y", "c1"), xInYc1 = Of("x", "y,c1");
    struct Case {
        const char* what;
        std::string objectId;
        QXPPhotoPtr request;
        bool derived;
        // The photos the notice must match. The loop below tries all three against each case, so a
        // wrong extra match fails as surely as a missed one.
        std::vector<QXPPhotoPtr> of;
    };
    // Without a request, "x,y,c1" fits both x,y in c1 and x in y,c1, so both match. A request
    // settles it if its own download id equals the notice's: xy has "x,y,c1", so it is ignored for
    // the notice "x,c1" and the id decides. The derived notice matches nothing, although its text
    // ends in the id of photo x.
    const std::vector<Case> cases = {
        {"photo x", "x,c1", nullptr, false, {x}},
        {"the whole id x,y", "x,y,c1", nullptr, false, {xy, xInYc1}},
        {"the request of x,y", "x,y,c1", Of("x,y", "c1"), false, {xy}},
        {"the request of x in album y,c1", "x,y,c1", Of("x", "y,c1"), false, {xInYc1}},
        {"a request of another download", "x,c1", xy, false, {x}},
        {"a thumbnail", "thumbnail-x,c1", nullptr, true, {}},
        {"no id", "", nullptr, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QXPListDownloads::DownloadNote n;
        n.objectId = c.objectId;
        n.requestPhoto = c.request;
        n.derived = c.derived;
        for (const auto& p : {x, xy, xInYc1}) {
            const bool want = std::find(c.of.begin(), c.of.end(), p) != c.of.end();
            EXPECT_EQ(n.isOf(*p), want) << p->objectID() << " in " << p->albumObjectId();
        }
    }
}

TEST(ShareDownloadWait, ACompletionOfAnIdHoldingACommaIsCountedOnThatPhotoOnly) {
    auto x = Item("x", 1, "x"), xy = Item("x,y", 2, "xy");
    for (const auto& p : {x, xy}) p->setAlbumObjectId("c1");
    const auto Note = [](const QXPPhotoPtr& p, bool failed, const std::string& file) {
        QXPListDownloads::DownloadNote n;
        // The value returned by setDownloadObjectId is used as the photo's download id, so the
        // note carries the photo's album as well as its own id.
        n.objectId = QXPPhotoHandler::setDownloadObjectId(*p);
        n.failed = failed;
        n.filePath = file;
        return n;
    };
    QXPShareDownloadWait wait;
    ASSERT_EQ(wait.checkIfNeedDownload({x, xy}), 2);
    ASSERT_EQ(wait.takeItemsToRequest().size(), 2u);
    // A successful completion writes both the Downloaded status and the file path onto the
    // matching photo. Matching on the text before the first comma would put this file on photo x
    // instead.
    auto n = wait.downloadCompleted(Note(xy, false, "/files/xy.jpg"));
    ASSERT_TRUE(n);
    EXPECT_EQ(xy->downloadStatus(), QXPDownloadStatusDownloaded);
    ASSERT_TRUE(xy->localURL());
    EXPECT_EQ(xy->localURL()->path(), "/files/xy.jpg");
    EXPECT_EQ(x->downloadStatus(), QXPDownloadStatusWaiting) << "photo x took the file of x,y";
    EXPECT_FALSE(x->localURL());
    // One of two is finished, so the share is now on item 2, with photo x still outstanding.
    EXPECT_EQ(std::make_tuple(n->current, n->allDone), std::make_tuple(2, false));

    // A failure of photo x of another album is none of the share's.
    auto elsewhere = Item("x", 1, "x");
    // The photo id is the same as that of the share's x, but album c9 gives a different download
    // id, so comparing photo ids alone would end the share wrongly.
    elsewhere->setAlbumObjectId("c9");
    EXPECT_FALSE(wait.downloadCompleted(Note(elsewhere, true, ""))->failed);
    EXPECT_TRUE(wait.downloadCompleted(Note(x, true, ""))->failed);
}

TEST(ShareDownloadWait, CompletionsFromOtherThreadsWhileTheShareEnds) {
    std::vector<QXPPhotoPtr> items;
    for (int i = 0; i < 20; ++i) items.push_back(Item("p" + std::to_string(i), i, "t"));
    QXPShareDownloadWait wait;
    wait.checkIfNeedDownload(items);
    wait.takeItemsToRequest();
    std::atomic<bool> go{true};
    std::thread completions([&] {
        // Cycles through the 20 photos and reports a failure on rounds 0, 7, 14 and so on, so
        // successes and failures both race with end().
        for (int round = 0; go; ++round) {
            auto& p = items[static_cast<size_t>(round) % items.size()];
            p->setDownloadStatus(QXPDownloadStatusDownloaded);
            (void)wait.downloadCompleted(Completed(p->objectID(), round % 7 == 0));
        }
    });
    // All 20 photos were requested by the share, so all must come back, even those the other
    // thread has already marked Downloaded. An ASSERT here could return with the thread still
    // joinable, which terminates the process; EXPECT lets the join be reached.
    EXPECT_EQ(wait.end().size(), items.size());
    // Has to come before join(), as the loop ends on nothing else.
    go = false;
    completions.join();
    // Completions that arrived after end() must not have brought the wait back to life.
    EXPECT_FALSE(wait.count().has_value());
}

// ---- whole albums against the real library ----

class ListDownloadsLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home and temporary directories are moved into the test's folder before the defaults
        // are reset and the cache path is read, so that both resolve inside it.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        const std::string db = QXFilePathManager::getCachesDirectory() + "/PhotoData.db";
        std::vector<QXMediaRecordPtr> photos;
        // Collection c1 gets a0 to a2 and c2 gets b0 and b1. The dates rise by one from photo to
        // photo, so sorting by date has no ties.
        for (int i = 0; i < 3; ++i)
            photos.push_back(mirrortest::Photo("a" + std::to_string(i), "c1", "Beach", "jpg", 20260101000000ull + i));
        for (int i = 0; i < 2; ++i)
            photos.push_back(mirrortest::Photo("b" + std::to_string(i), "c2", "Hills", "jpg", 20260201000000ull + i));
        cloud_.set({mirrortest::Album("c1", "a1"), mirrortest::Album("c2", "a2")}, photos);
        downloads_ = QDDownloadManager::create(session_.Make());
        auto links = cloud_.links(db);
        // Captures the fixture and reads downloads_ at the time of the call, so the fixture must
        // outlive the library.
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        // The recorder has to exist before start(), or a refresh that finishes quickly could post
        // its notification unheard.
        mirrortest::Recorder started;
        library_->start();
        ASSERT_TRUE(started.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
        // The completion notice and the running flag are waited for separately, so the tests begin
        // with the refresh over and not merely announced.
        ASSERT_TRUE(zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }));
        manager_ = QXPPhotoManager::create();
        manager_->setCloudPhotoManager2(library_);
        // The manager is given the same download manager that the library reaches through its
        // links, so both work on one set of downloads.
        manager_->setDownloadManager(downloads_);
        // The order is relied on later: albums_[0] is c1 with three photos and albums_[1] is c2
        // with two. They are fetched without their photos.
        for (const char* c : {"c1", "c2"}) {
            auto album = library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
                c, false, false, true);
            ASSERT_TRUE(album) << c;
            albums_.push_back(album);
        }
    }
    void TearDown() override {
        // Released from the user inwards: the manager refers to the library and the downloads, and
        // the library reaches the downloads through its link. The sandbox paths are cleared last,
        // after everything that works inside them is released.
        manager_.reset();
        library_.reset();
        downloads_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // The mirror's download status of every photo of collection `c`.
    std::vector<int32_t> Statuses(const std::string& c) {
        // Asks the library anew on each call instead of reading albums_, whose entries were loaded
        // without photos. A missing album gives an empty list, which fails a comparison with real
        // statuses instead of crashing.
        std::vector<int32_t> out;
        auto album =
            library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(c, true, false, true);
        if (album)
            for (const auto& p : album->photos) out.push_back(p->downloadStatus());
        return out;
    }

    // Members are destroyed in reverse order of declaration, so the folder and the scripted cloud
    // outlast the library built on them.
    zqe_test::TempDir tmp_{"list_downloads"};
    mirrortest::ScriptedCloud cloud_;
    dltest::TestSession session_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    QXPPhotoManagerPtr manager_;
    std::vector<QXPAlbumPtr> albums_;
};

TEST_F(ListDownloadsLibraryTest, AlbumDownloadsRequestEveryPhotoAndCallBackOnceAfterTheLast) {
    // Pretends one photo of c1 is already kept, so that the downloading count checked below must
    // leave it out; c2 is left alone and counts all its items.
    albums_[0]->downloadCount = 1;
    std::atomic<int> calls{0};
    std::vector<std::vector<int32_t>> seen;
    QXPListDownloads::downloadAlbums_callback(manager_, albums_, [&] {
        ++calls;
        // The statuses are taken inside the callback, as reading them after the wait could not
        // tell a callback that came too early from one that came after the last album.
        seen = {Statuses("c1"), Statuses("c2")};
    });
    ASSERT_TRUE(zqe_test::Eventually([&] { return calls.load() > 0; }));
    EXPECT_EQ(calls.load(), 1);
    // Both albums were requested when the callback came.
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{1, 1, 1}, {1, 1}}));
    EXPECT_EQ(albums_[0]->downloadingCount, albums_[0]->itemCount - 1);
    EXPECT_EQ(albums_[1]->downloadingCount, albums_[1]->itemCount);

    // No albums, and albums with nothing to download, still end in one callback.
    int none = 0;
    QXPListDownloads::downloadAlbums_callback(manager_, {}, [&] { ++none; });
    auto events = std::make_shared<QXPAlbum>();
    events->albumType = QXPAlbumTypeEvents;
    QXPListDownloads::downloadAlbums_callback(manager_, {events}, [&] { ++none; });
    EXPECT_EQ(none, 2);
}

TEST_F(ListDownloadsLibraryTest, RemovingTheCacheOfSeveralAlbumsCallsBackOnceAfterTheLast) {
    QXPListDownloads::downloadAlbums_callback(manager_, albums_, [] {});
    ASSERT_EQ(Statuses("c2"), (std::vector<int32_t>{1, 1}));
    // Gives the kept count a value other than zero, so that the reset checked at the end is
    // visible.
    for (auto& a : albums_) a->downloadCount = 2;
    std::atomic<int> calls{0};
    std::vector<std::vector<int32_t>> seen;
    QXPListDownloads::removeCacheByAlbums_callback(manager_, albums_, [&] {
        ++calls;
        seen = {Statuses("c1"), Statuses("c2")};
    });
    ASSERT_TRUE(zqe_test::Eventually([&] { return calls.load() > 0; }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{0, 0, 0}, {0, 0}}));
    for (auto& a : albums_) EXPECT_EQ(std::make_pair(a->downloadCount, a->downloadingCount), std::make_pair(0, 0));
    int none = 0;
    QXPListDownloads::removeCacheByAlbums_callback(manager_, {}, [&] { ++none; });
    EXPECT_EQ(none, 1);
}

// ---- the share's download-first road, offscreen ----

// Hears the alerts as the list would and forwards the share's answers.
class ListAlerts : public QXAlertViewDelegate {
public:
    std::vector<std::string> pressed;
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override {
        pressed.push_back(alert->buttonTitleAtIndex(static_cast<size_t>(index)).value_or(""));
    }
};

class ListShareTest : public ListDownloadsLibraryTest {
protected:
    void SetUp() override {
        ListDownloadsLibraryTest::SetUp();
        // An ASSERT that fails in the base set-up returns from that function alone. Without this
        // check the code below would go on with a library that may be null.
        if (HasFatalFailure()) return;
        // The titles are compared with localized strings, so the bundle has to point at the
        // screens' resources and be reloaded before any alert is made.
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        window_ = h_.makeWindow();
        cloudManager_ = QXCCDManager::create(std::make_shared<CCDIPort>());
        alerts_ = std::make_shared<ListAlerts>();
        // Sorted ascending, unlike the albums of the base fixture, so that index 0, 1 and 2 are
        // a0, a1 and a2. Select and the failure cases pick photos by these positions.
        auto album = library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
            "c1", true, false, false);
        ASSERT_TRUE(album);
        ASSERT_EQ(album->photos.size(), 3u);
        photos_ = album->photos;  // a0 a1 a2
        // The two counters tell the outcomes apart: shared_ goes up when the share proceeds,
        // ended_ when it is given up. The hooks capture the fixture, so share_ must not outlive
        // it.
        QXPListShare::Hooks hooks;
        hooks.endSelection = [this] { ++ended_; };
        hooks.continueShare = [this] { ++shared_; };
        hooks.isDeleteMode = [] { return false; };
        hooks.photoManager = [this] { return manager_; };
        hooks.cloudManager = cloudManager_;
        share_ = std::make_shared<QXPListShare>(hooks);
    }
    void TearDown() override {
        // The share goes first so that nothing can call back into the fixture. The main queue is
        // then drained while the window and the cloud manager still exist, because blocks already
        // queued may use them. The library is torn down last.
        share_.reset();
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; });
        window_.reset();
        cloudManager_.reset();
        QXPAppStatus::reset();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
        ListDownloadsLibraryTest::TearDown();
    }
    // The alert on screen once the queue settled, or null.
    QXAlertViewPtr Shown() {
        h_.advance(1.0);
        auto a = QXAlertView::currentAlertView();
        return a && a->isVisible() ? a : nullptr;
    }
    std::string ShownTitle() {
        auto a = Shown();
        return a ? a->title().value_or("") : "";
    }
    static std::string L(const char* key) { return NSLocalizedString(key, ""); }
    // Spelt out in English while the other titles are looked up through L, so it matches only when
    // the bundle supplies English strings.
    static std::string OfY(int x, int y) {
        return "Downloading " + std::to_string(x) + " of " + std::to_string(y);
    }
    // The mirror's status of one photo of c1.
    int32_t Mirror(const QXPPhotoPtr& p) {
        auto album =
            library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending("c1", true, false, false);
        if (!album) return -1;
        for (const auto& q : album->photos)
            if (q->objectID() == p->objectID()) return q->downloadStatus();
        return -1;
    }
    QXPListDownloads::DownloadNote Done(const QXPPhotoPtr& p, bool failed = false) {
        QXPListDownloads::DownloadNote n;
        n.objectId = QXPPhotoHandler::setDownloadObjectId(*p);
        n.failed = failed;
        n.filePath = tmp_.sub("files/" + p->objectID());
        return n;
    }
    // The selection: a0 on the device, a1 downloading for an earlier keep-offline request,
    // a2 not requested by anyone.
    void Select() {
        // This and the Downloading status below are set on the objects the share looks at. The
        // request for a1 is a real one, so the mirror has something that a wrong cancel would
        // remove.
        photos_[0]->setDownloadStatus(QXPDownloadStatusDownloaded);
        ASSERT_TRUE(manager_->makeAvailableOfflineForPhoto_setHighPriority(photos_[1], false));
        // Any status but None keeps the share from taking a1 as its own request, while it still
        // waits for the copy.
        photos_[1]->setDownloadStatus(QXPDownloadStatusDownloading);
        ASSERT_EQ(Mirror(photos_[1]), QXPDownloadStatusWaiting);
        // Nothing here resets a2, so in a loop this also checks that the previous round's cancel
        // reached the mirror.
        ASSERT_EQ(Mirror(photos_[2]), QXPDownloadStatusNone);
    }
    void AskAndAnswerOk() {
        share_->share(photos_, alerts_);
        ASSERT_EQ(ShownTitle(), L("STRING_DOWNLOAD_SHARE_ITEMS_FIRST_TITLE"));
        EXPECT_TRUE(share_->isQuestion(QXAlertView::currentAlertView().get()));
        // Button 1 is OK. The test closes the alert and calls downloadFirst itself, doing the part
        // of the list's alert delegate.
        QXAlertView::currentAlertView()->dismissWithClickedButtonIndex_animated(1, false);  // OK closes it
        share_->downloadFirst(photos_, alerts_);
        // Of the three selected photos a0 is already here, so the total is 2 and the first is
        // under way.
        EXPECT_EQ(ShownTitle(), OfY(1, 2));
        EXPECT_TRUE(share_->isProgressAlert(QXAlertView::currentAlertView().get()));
        // The request reaches the mirror some time after downloadFirst returns, so it is polled
        // for. Cancelling before then would prove nothing about undoing it.
        ASSERT_TRUE(zqe_test::Eventually([&] { return Mirror(photos_[2]) == QXPDownloadStatusWaiting; }));
    }

    UITestHarness h_{UIUserInterfaceIdiomPhone, {320, 480}, 1};
    UIWindowPtr window_;
    std::shared_ptr<QXCCDManager> cloudManager_;
    std::shared_ptr<ListAlerts> alerts_;
    std::vector<QXPPhotoPtr> photos_;
    std::shared_ptr<QXPListShare> share_;
    int ended_ = 0, shared_ = 0;
};

TEST_F(ListShareTest, TheQuestionStartsNothingAndTheShareGoesOnOnceAfterTheLastCopy) {
    // The ASSERTs inside Select leave only Select, so the macro is needed to stop the test when
    // the starting state is wrong.
    ASSERT_NO_FATAL_FAILURE(Select());
    share_->share(photos_, alerts_);
    ASSERT_EQ(ShownTitle(), L("STRING_DOWNLOAD_SHARE_ITEMS_FIRST_TITLE"));
    // Asking cancelled nothing and asked for nothing.
    EXPECT_EQ(Mirror(photos_[1]), QXPDownloadStatusWaiting);
    EXPECT_EQ(Mirror(photos_[2]), QXPDownloadStatusNone);
    share_->downloadFirst(photos_, alerts_);
    EXPECT_EQ(ShownTitle(), OfY(1, 2));
    ASSERT_TRUE(zqe_test::Eventually([&] { return Mirror(photos_[2]) == QXPDownloadStatusWaiting; }));

    // The share's own photo finishes first. The earlier request is still outstanding, so the share
    // must hold back although it has nothing of its own left to wait for.
    share_->downloadCompleted(Done(photos_[2]));
    EXPECT_EQ(ShownTitle(), OfY(2, 2));
    EXPECT_EQ(shared_, 0);
    share_->downloadCompleted(Done(photos_[1]));
    h_.advance(1.0);
    EXPECT_EQ(shared_, 1);
    EXPECT_EQ(QXPLoadingActivityAlert::progressAlert(), nullptr);
    EXPECT_EQ(photos_[2]->localURL()->path(), tmp_.sub("files/a2"));
    // A later completion finds no share.
    share_->downloadCompleted(Done(photos_[1]));
    h_.advance(1.0);
    EXPECT_EQ(shared_, 1);
    // endSelection belongs to giving up; a share that goes through leaves it to the continuing
    // share.
    EXPECT_EQ(ended_, 0);
}

TEST_F(ListShareTest, CancelAndFailureCancelOnlyTheSharesOwnDownloads) {
    struct Case {
        const char* what;
        // Otherwise an index into photos_: 2 is the photo the share requested, 1 the one it merely
        // waits for. Both failures must end the share.
        int failedItem;  // -1: the progress alert's Cancel
        bool errorAlert;
    };
    const std::vector<Case> cases = {
        {"the progress alert's Cancel", -1, false},
        {"a failed download of the share's item", 2, true},
        {"a failed download of the earlier request", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each round because it must reach exactly 1 again. shared_ is left running, as
        // it has to stay 0 through all three.
        ended_ = 0;
        ASSERT_NO_FATAL_FAILURE(Select());
        ASSERT_NO_FATAL_FAILURE(AskAndAnswerOk());
        // The failure is told to the share alone and not to the download engine, so a change in
        // the mirror afterwards comes from the share's own cancelling.
        if (c.failedItem < 0)
            share_->cancel();
        else
            share_->downloadCompleted(Done(photos_[static_cast<size_t>(c.failedItem)], true));
        h_.advance(1.0);
        EXPECT_EQ(ended_, 1);
        EXPECT_EQ(Mirror(photos_[2]), QXPDownloadStatusNone);     // the share's own: cancelled
        EXPECT_EQ(Mirror(photos_[1]), QXPDownloadStatusWaiting);  // the earlier one survives
        if (c.errorAlert) {
            auto a = Shown();
            ASSERT_TRUE(a);
            EXPECT_EQ(a->message().value_or(""), L("STRING_UNEXPECTED_ERROR_MESSAGE"));
        } else {
            EXPECT_EQ(Shown(), nullptr);
        }
        EXPECT_FALSE(share_->waiting());
        // With a share still waiting, this completion could count towards letting it go on;
        // shared_ must stay 0.
        share_->downloadCompleted(Done(photos_[1]));
        h_.advance(1.0);
        EXPECT_EQ(shared_, 0);
        // Clears the error alert left by the failure rounds, which would otherwise be on screen
        // when the next round looks for its question.
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
    }
}

TEST_F(ListShareTest, NothingMissingSharesAtOnceAndOneMissingAsksInTheSingular) {
    for (auto& p : photos_) p->setDownloadStatus(QXPDownloadStatusDownloaded);
    share_->share(photos_, alerts_);
    // Checked without advancing the clock: with nothing missing, the share goes on inside the call
    // itself.
    EXPECT_EQ(shared_, 1);
    EXPECT_EQ(Shown(), nullptr);
    // One photo missing out of three selected. The singular title follows the number to download,
    // not the size of the selection.
    photos_[1]->setDownloadStatus(QXPDownloadStatusNone);
    share_->share(photos_, alerts_);
    EXPECT_EQ(ShownTitle(), L("STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE"));
    // The copy arrives while the question is up: OK shares at once, no progress alert.
    share_->downloadCompleted(Done(photos_[1]));
    // downloadFirst counts afresh instead of trusting the number from the question, finds 0
    // missing and continues the share, which takes shared_ from 1 to 2.
    share_->downloadFirst(photos_, alerts_);
    EXPECT_EQ(shared_, 2);
    EXPECT_EQ(QXPLoadingActivityAlert::progressAlert(), nullptr);
}

}  // namespace
