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

#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPSQLite.h"
#include "screens/QXPListDownloads.h"
#include "test_support.h"

namespace {

// Builds a cloud photo in memory, with no library behind it. The date is in seconds from the
// reference date; the order test needs only which is larger and which are equal.
QXPPhotoPtr Item(const std::string& id, double date, const std::string& title, int32_t status = 0) {
    auto p = std::make_shared<QXPPhoto>();
    p->setObjectID(id);
    p->setType(QXPPhotoTypeCloudPhoto);
    p->setTitle(title);
    p->setDateTime(NSDate::dateWithTimeIntervalSinceReferenceDate(date));
    p->setDownloadStatus(status);
    return p;
}

// Keeps the order of the photos, so comparing the result with a list of ids checks the sequence as
// well as the membership.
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
    // The input order a, d, b, c matches none of the expected orders, so returning the list
    // unsorted fails each case. Since a stands before b in the input, the two cases that expect b
    // before a also prove that titles are compared: a stable sort by date alone would leave a
    // first.
    const std::vector<Case> cases = {
        {QXPAlbumTypeCloud, {"c", "a", "b", "d"}},         // oldest first, titles ascending
        {QXPAlbumTypePhotoLibrary, {"d", "a", "b", "c"}},  // newest first, titles ascending
        {QXPAlbumTypeALAssetsAll, {"d", "b", "a", "c"}},   // newest first, titles descending
        {QXPAlbumTypeEvents, {"d", "b", "a", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ids(QXPListDownloads::sortedForDownload(photos, c.albumType)), c.order) << c.albumType;
}

// Despite the name of checkShowDownloadButton, true means that the button is hidden.
TEST(ListDownloadsButton, HiddenWhenEverythingIsKeptOrOnItsWay) {
    struct Case {
        int32_t type, items, kept, downloading;
        bool hidden;
    };
    // For a cloud album, kept and downloading are added up and set against the items: 6 + 4
    // reaches 10 and hides the button, 6 + 3 leaves one photo to fetch and shows it. An empty
    // album hides it too. The other two types hide it although nothing is kept or on its way.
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
        EXPECT_EQ(QXPListDownloads::checkShowDownloadButton(album), c.hidden)
            << c.type << " " << c.items << " " << c.kept << " " << c.downloading;
    }
}

// With two albums the valid tags are 0 and 1, so -1 and 2 are the first values outside on either
// side. The hit is compared by pointer: the album itself must come back, not an equal one. With an
// empty list even tag 0 gives null.
TEST(ListDownloadsTags, ARowTagOutsideTheResultsNamesNoAlbum) {
    const std::vector<QXPAlbumPtr> albums = {std::make_shared<QXPAlbum>(), std::make_shared<QXPAlbum>()};
    EXPECT_EQ(QXPListDownloads::albumAtTag(albums, 1), albums[1]);
    for (long tag : {-1L, 2L, 1000L}) EXPECT_EQ(QXPListDownloads::albumAtTag(albums, tag), nullptr) << tag;
    EXPECT_EQ(QXPListDownloads::albumAtTag({}, 0), nullptr);
}

// ---- the share's wait ----

TEST(ShareDownloadWait, AskingStartsNothingAndOnlyTheSharesOwnRequestsComeBack) {
    auto kept = Item("kept", 1, "k", QXPDownloadStatusDownloaded);
    auto earlier = Item("earlier", 2, "e", QXPDownloadStatusDownloading);  // an earlier keep-offline download
    auto fresh = Item("fresh", 3, "f", QXPDownloadStatusNone);
    QXPShareDownloadWait wait;
    // The count takes in whatever is not yet downloaded, including the photo another download is
    // already fetching: earlier and fresh make 2, kept is left out.
    ASSERT_EQ(wait.checkIfNeedDownload({kept, earlier, fresh}), 2);
    EXPECT_EQ(earlier->downloadStatus(), QXPDownloadStatusDownloading);  // untouched by the question
    EXPECT_EQ(fresh->downloadStatus(), QXPDownloadStatusNone);

    // Taking the items is the step that changes state: fresh goes to waiting and is handed out for
    // requesting. The share waits for earlier as well but does not request it, as its download is
    // already running.
    EXPECT_EQ(Ids(wait.takeItemsToRequest()), std::vector<std::string>{"fresh"});
    EXPECT_EQ(fresh->downloadStatus(), QXPDownloadStatusWaiting);
    // Asking again (OK recounts) requests nothing twice.
    ASSERT_EQ(wait.checkIfNeedDownload({kept, earlier, fresh}), 2);
    // fresh still counts among the two missing photos, but its waiting status or the earlier take
    // keeps it from being handed out a second time.
    EXPECT_TRUE(wait.takeItemsToRequest().empty());

    // Ending returns what this share requested, even though those items were already taken.
    // earlier is not among them, so a caller that cancels the returned items leaves that download
    // alone.
    EXPECT_EQ(Ids(wait.end()), std::vector<std::string>{"fresh"});
    EXPECT_FALSE(wait.waiting());
    EXPECT_FALSE(wait.downloadCompleted("fresh", false).has_value());  // a late completion finds no share
}

TEST(ShareDownloadWait, CountsTheItemBeingDownloadedAndStopsAtAFailure) {
    auto a = Item("a", 1, "a"), b = Item("b", 2, "b"), c = Item("c", 3, "c");
    QXPShareDownloadWait wait;
    ASSERT_EQ(wait.checkIfNeedDownload({a, b, c}), 3);
    // current is the position of the photo being fetched, counted from 1: with none of three done
    // it is 1, with one done it is 2. With all three done it stays at 3 instead of running on to
    // 4, and allDone tells the end.
    auto n = wait.count();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::make_tuple(n->current, n->total, n->allDone, n->failed), std::make_tuple(1, 3, false, false));

    // The recount goes by the status of the photos, so the status has to be set before the
    // completion is reported.
    a->setDownloadStatus(QXPDownloadStatusDownloaded);
    n = wait.downloadCompleted("a", false);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::make_tuple(n->current, n->total, n->allDone), std::make_tuple(2, 3, false));
    // A completion of a photo outside the share still recounts.
    b->setDownloadStatus(QXPDownloadStatusDownloaded);
    c->setDownloadStatus(QXPDownloadStatusDownloaded);
    n = wait.downloadCompleted("other", false);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::make_tuple(n->current, n->total, n->allDone), std::make_tuple(3, 3, true));

    // A failure counts against the share only if the id is one of its own photos: "elsewhere"
    // leaves failed false, "y" sets it.
    QXPShareDownloadWait failing;
    ASSERT_EQ(failing.checkIfNeedDownload({Item("x", 1, "x"), Item("y", 2, "y")}), 2);
    EXPECT_FALSE(failing.downloadCompleted("elsewhere", true)->failed);  // not the share's
    EXPECT_TRUE(failing.downloadCompleted("y", true)->failed);
}

// One thread reports completions without pause, each seventh round as a failure starting with the
// first, while this thread ends the share. The wait has to stand both calls at once.
TEST(ShareDownloadWait, CompletionsFromOtherThreadsWhileTheShareEnds) {
    std::vector<QXPPhotoPtr> items;
    for (int i = 0; i < 20; ++i) items.push_back(Item("p" + std::to_string(i), i, "t"));
    QXPShareDownloadWait wait;
    wait.checkIfNeedDownload(items);
    wait.takeItemsToRequest();
    std::atomic<bool> go{true};
    std::thread completions([&] {
        for (int round = 0; go; ++round) {
            auto& p = items[static_cast<size_t>(round) % items.size()];
            p->setDownloadStatus(QXPDownloadStatusDownloaded);
            (void)wait.downloadCompleted(p->objectID(), round % 7 == 0);
        }
    });
    // All 20 items were taken for requesting, so all 20 come back, however many the other thread
    // has marked as downloaded by now.
    EXPECT_EQ(wait.end().size(), items.size());
    // The flag must fall before the join, or the loop would never finish and the join would block.
    go = false;
    completions.join();
    EXPECT_FALSE(wait.count().has_value());
}

// ---- whole albums against the real library ----

class ListDownloadsLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directories are redirected into the test's own before the caches path is asked for,
        // so that a path built from the home directory lands there.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        const std::string db = QXFilePathManager::getCachesDirectory() + "/PhotoData.db";
        std::vector<QXMediaRecordPtr> photos;
        // Collection c1 gets three photos and c2 two; the status lists expected in the tests have
        // these lengths.
        for (int i = 0; i < 3; ++i)
            photos.push_back(mirrortest::Photo("a" + std::to_string(i), "c1", "Beach", "jpg", 20260101000000ull + i));
        for (int i = 0; i < 2; ++i)
            photos.push_back(mirrortest::Photo("b" + std::to_string(i), "c2", "Hills", "jpg", 20260201000000ull + i));
        cloud_.set({mirrortest::Album("c1", "a1"), mirrortest::Album("c2", "a2")}, photos);
        downloads_ = QDDownloadManager::create(session_.Make());
        auto links = cloud_.links(db);
        // The link reads the fixture's field when it is called, so the library and the photo
        // manager set up below share one download manager.
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        // The recorder exists before the start, so a notification posted early in the refresh is
        // not missed.
        mirrortest::Recorder started;
        library_->start();
        ASSERT_TRUE(started.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
        ASSERT_TRUE(zqe_test::Eventually([&] { return !library_->isRefreshRunning(); }));
        manager_ = QXPPhotoManager::create();
        manager_->setCloudPhotoManager2(library_);
        manager_->setDownloadManager(downloads_);
        for (const char* c : {"c1", "c2"}) {
            // The albums are fetched without their photos. Tests that need the photos' statuses go
            // through Statuses, which asks the library anew.
            auto album = library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
                c, false, false, true);
            ASSERT_TRUE(album) << c;
            albums_.push_back(album);
        }
    }
    void TearDown() override {
        // Released from the user down to the used: the photo manager holds the library and the
        // download manager, and the library reaches the latter through its link.
        manager_.reset();
        library_.reset();
        downloads_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // The mirror's download status of every photo of collection `c`.
    std::vector<int32_t> Statuses(const std::string& c) {
        // An unknown collection gives an empty list, which fails the comparison with the expected
        // statuses instead of crashing.
        std::vector<int32_t> out;
        auto album =
            library_->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(c, true, false, true);
        if (album)
            for (const auto& p : album->photos) out.push_back(p->downloadStatus());
        return out;
    }

    // Declared first and so destroyed last, after the members that work with files below it.
    zqe_test::TempDir tmp_{"list_downloads"};
    mirrortest::ScriptedCloud cloud_;
    dltest::TestSession session_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    QXPPhotoManagerPtr manager_;
    // Index 0 is c1 and index 1 is c2, in the order SetUp fetches them.
    std::vector<QXPAlbumPtr> albums_;
};

TEST_F(ListDownloadsLibraryTest, AlbumDownloadsRequestEveryPhotoAndCallBackOnceAfterTheLast) {
    // Pretends that one photo of c1 is already kept, to show that the downloading count leaves
    // kept photos out.
    albums_[0]->downloadCount = 1;
    std::atomic<int> calls{0};
    std::vector<std::vector<int32_t>> seen;
    // The statuses are read inside the callback, so they show what was in the mirror at that
    // moment and not what arrived later.
    QXPListDownloads::downloadAlbums_callback(manager_, albums_, [&] {
        ++calls;
        seen = {Statuses("c1"), Statuses("c2")};
    });
    ASSERT_TRUE(zqe_test::Eventually([&] { return calls.load() > 0; }));
    EXPECT_EQ(calls.load(), 1);
    // Both albums were requested when the callback came.
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{1, 1, 1}, {1, 1}}));
    // The counts are updated on the album objects passed in: with three photos and one kept, c1
    // has two downloading.
    EXPECT_EQ(albums_[0]->downloadingCount, albums_[0]->itemCount - 1);
    EXPECT_EQ(albums_[1]->downloadingCount, albums_[1]->itemCount);

    // No albums, and albums with nothing to download, still end in one callback.
    int none = 0;
    // There is no wait before the check of the counter, so with nothing to do the callback has to
    // run before the call returns.
    QXPListDownloads::downloadAlbums_callback(manager_, {}, [&] { ++none; });
    auto events = std::make_shared<QXPAlbum>();
    events->albumType = QXPAlbumTypeEvents;
    QXPListDownloads::downloadAlbums_callback(manager_, {events}, [&] { ++none; });
    EXPECT_EQ(none, 2);
}

TEST_F(ListDownloadsLibraryTest, RemovingTheCacheOfSeveralAlbumsCallsBackOnceAfterTheLast) {
    QXPListDownloads::downloadAlbums_callback(manager_, albums_, [] {});
    // Makes sure there is something to remove; otherwise the zeros expected below would prove
    // nothing.
    ASSERT_EQ(Statuses("c2"), (std::vector<int32_t>{1, 1}));
    // A count other than zero, so that its reset by the removal can be seen.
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

}  // namespace
