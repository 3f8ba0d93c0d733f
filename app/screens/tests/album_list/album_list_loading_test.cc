// The album list's loading offscreen without the daemon: the tabs load through the
// process's photo manager over a real cloud photo mirror (a SQLite file filled from
// scripted album and photo records); the one-load guard and the hide-online-content
// switch sharing the load queue; the empty pages; the reload check; downloaded posters
// reaching the right row; pull-to-refresh; the cloud-PC record; search.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QDDownloadConnection.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "../../../photos/tests/mpo_maker.h"
#include "uikit/CGContext.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr std::chrono::milliseconds kAlbumListLoadingWait{60000};

// A gate a block on a queue waits at (bounded) until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cond_.notify_all();
        cond_.wait_for(lock, kAlbumListLoadingWait, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
    int waiting_ = 0;
};

// How many times `text` stands in `log`.
int Count(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

constexpr const char* kSkipLine = "event page=[1], loadDataThread is runnig, skip!";
constexpr const char* kLoadLine = "album load, event page=[1]";

class AlbumListLoadingTest : public ::testing::Test {
protected:
    virtual bool Tablet() const { return false; }

    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        QXPAppStatus::setCloudPCConnectionStatus(QXPCloudPCConnectionOnline);
        harness_ = std::make_unique<UITestHarness>(Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                                                   Tablet() ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
        library_ = QXPCloudPhotoManager2::create(cloud_.links(tmp_.sub("PhotoData.db")));
        store_ = QXPDatabaseManager::create();
        front_ = QXPCloudPhotoManager::create(library_, store_, nullptr);
        auto session = std::make_shared<QDDownloadSession>();
        session->localHttpPort = [] { return std::optional<int>(); };
        session->httpHeaders = [] { return NSDictionary{}; };
        session->isAutoSyncEnabled = [] { return false; };
        session->isMediaServerOnline = [] { return false; };  // nothing is fetched
        session->isCCDSetupComplete = [] { return true; };
        downloads_ = QDDownloadManager::create(session);
        photos_ = QXPPhotoManager::defaultPhotoManager();
        photos_->setCloudPhotoManager2(library_);
        photos_->setCloudPhotoManager(front_);
        photos_->setDatabaseManager(store_);
        photos_->setDownloadManager(downloads_);
        manager_ = QXCCDManager::create(std::make_shared<CCDIPort>());
        manager_->setIsCCDSetupComplete(true);
    }

    void TearDown() override {
        for (auto& gate : gates_) gate->open();
        for (const auto& list : lists_) RunUntil([&] { return !list->loadDataThread(); });
        if (window_) window_->setRootViewController(nullptr);
        navigation_.reset();
        // Loads queued on a list's queue end before the parts they read go.
        for (const auto& list : lists_) {
            if (auto queue = list->loadQueue()) dispatch_sync(queue, [] {});
        }
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kAlbumListLoadingWait,
                             std::chrono::milliseconds(20));
        lists_.clear();
        photos_->cancelThumbnailDownloading();
        photos_->setDownloadManager(nullptr);
        photos_->setCloudPhotoManager2(nullptr);
        photos_->setCloudPhotoManager(nullptr);
        photos_->setDatabaseManager(nullptr);
        photos_.reset();
        downloads_.reset();
        front_.reset();
        store_.reset();
        library_.reset();
        manager_.reset();
        window_.reset();
        harness_.reset();
        QXPAppStatus::reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // The mirror holds `albums` cloud albums named "Album 00" ... (in that order), album a
    // with `photosEach` photos; then refreshed.
    void Fill(int albums, int photosEach = 2) {
        std::vector<QXMediaRecordPtr> albumRecords, photoRecords;
        for (int a = 0; a < albums; ++a) {
            char name[32], collection[32];
            std::snprintf(name, sizeof name, "Album %02d", a);
            std::snprintf(collection, sizeof collection, "c%02d", a);
            albumRecords.push_back(mirrortest::Album(collection, std::string("a") + collection));
            for (int p = 0; p < photosEach; ++p) {
                char id[32];
                std::snprintf(id, sizeof id, "p%02d%02d", a, p);
                photoRecords.push_back(
                    mirrortest::Photo(id, collection, name, "JPG", 20240101120000ull + static_cast<uint64_t>(p)));
            }
        }
        cloud_.set(std::move(albumRecords), std::move(photoRecords));
        library_->updateMetadata();
    }

    // The tab shown as the root of a navigation controller in the window; with
    // `waitLoaded` waits until its first load has shown a list.
    QXPAlbumListViewControllerPtr Show(bool events, bool waitLoaded = true) {
        auto list = events ? QXPAlbumListViewController::initWithEvents(false) : QXPAlbumListViewController::initWithPhotos();
        list->setCloudManager(manager_);
        lists_.push_back(list);
        navigation_ = std::make_shared<UINavigationController>(list);
        window_->setRootViewController(navigation_);
        harness_->settle();
        if (waitLoaded) {
            EXPECT_TRUE(RunUntil([&] { return list->isViewLoaded() && list->displayAlbums() && !list->loadDataThread(); }))
                << "the first load did not end";
        }
        return list;
    }

    // A gate held on `list`'s load queue: every load queued after it waits.
    std::shared_ptr<Gate> HoldLoadQueue(const QXPAlbumListViewControllerPtr& list) {
        auto gate = std::make_shared<Gate>();
        gates_.push_back(gate);
        dispatch_async(list->loadQueue(), [gate] { gate->wait(); });
        EXPECT_TRUE(zqe_test::Eventually([&] { return gate->reached(); }, kAlbumListLoadingWait));
        return gate;
    }

    // A small solid image file; its image.
    UIImagePtr WritePoster(const std::string& path) {
        UIGraphicsBeginImageContextWithOptions(CGSizeMake(8, 8), true, 1);
        CGContextSetFillColorWithColor(UIGraphicsGetCurrentContext(), UIColor::redColor()->CGColor());
        CGContextFillRect(UIGraphicsGetCurrentContext(), CGRectMake(0, 0, 8, 8));
        auto image = UIGraphicsGetImageFromCurrentImageContext();
        UIGraphicsEndImageContext();
        EXPECT_TRUE(zqe_test::WriteFile(path, UIImagePNGRepresentation(image).bytes));
        return image;
    }

    // The poster a row shows for the album at `index`: the phone row's image, or the
    // image of the tablet tile tagged `index` in that row; null when the row is not on
    // screen or holds no such tile.
    static UIImagePtr PosterShown(const UITableViewPtr& table, int row, int index) {
        auto cell = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0));
        if (!cell) return nullptr;
        if (auto phone = std::dynamic_pointer_cast<QXPAlbumListCell>(cell)) {
            auto poster = phone->albumPosterImage.lock();
            return poster ? poster->image() : nullptr;
        }
        for (const auto& sub : cell->contentView()->subviews()) {
            auto tile = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub);
            if (!tile || tile->tag() != index) continue;
            auto poster = tile->albumPoster.lock();
            return poster ? poster->imageForState(UIControlStateNormal) : nullptr;
        }
        return nullptr;
    }

    // A poster for the album at index 12 arrives from a download's thread: the row that
    // shows that album is drawn again with it.
    void PosterOfIndex12Reaches(int orientation, int expectedRow) {
        Fill(14, 1);
        auto list = Show(true);
        if (orientation != QXPAlbumListViewController::kPortrait) harness_->rotate(orientation);
        auto table = list->tableView();
        ASSERT_TRUE(table);
        ASSERT_TRUE(RunUntil([&] { return list->currentOrientation() == orientation; }));
        table->scrollToRowAtIndexPath_atScrollPosition_animated(NSIndexPath::indexPathForRow_inSection(expectedRow, 0),
                                                                UITableViewScrollPositionMiddle, false);
        table->layoutIfNeeded();
        harness_->settle();
        const UIImagePtr before = PosterShown(table, expectedRow, 12);
        ASSERT_TRUE(before) << "the row of index 12 is not on screen; offset " << table->contentOffset().y
                            << " rows " << table->numberOfRowsInSection(0) << " visible "
                            << table->indexPathsForVisibleRows().size() << " height " << table->bounds().size.height
;
        const std::string id = list->displayAlbums()->at(12)->albumThumbnailObjectId;
        const std::string path = tmp_.sub("poster12.png");
        WritePoster(path);
        std::thread notifier([&] { list->updateAlbumThumbnail_setPath(id, path); });
        notifier.join();
        ASSERT_TRUE(RunUntil([&] { return list->albumThumbnail().count(id) == 1; }));
        harness_->settle();
        const UIImagePtr after = PosterShown(table, expectedRow, 12);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->CGImage(), list->albumThumbnail()[id]->CGImage())
            << "row " << expectedRow << " was not drawn again with the poster";
        EXPECT_NE(after->CGImage(), before->CGImage());
        EXPECT_EQ(QXPAlbumListViewController::thumbnailRowForIndex(12, Tablet(), orientation), expectedRow);
    }

    // Runs the main queue (without waiting for the process to go quiet, which a block
    // held at a gate never lets it) until `done` or the bound.
    static bool DrainUntil(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                Dispatch_DrainMainQueue();
                return done();
            },
            kAlbumListLoadingWait, std::chrono::milliseconds(5));
    }

    bool RunUntil(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                harness_->settle();
                return done();
            },
            kAlbumListLoadingWait, std::chrono::milliseconds(5));
    }

    static std::vector<std::string> Names(const QXPAlbumListViewControllerPtr& list) {
        std::vector<std::string> names;
        if (list->displayAlbums())
            for (const auto& album : *list->displayAlbums()) names.push_back(album->albumName);
        return names;
    }

    zqe_test::TempDir tmp_{"album_list_loading"};
    mirrortest::ScriptedCloud cloud_;
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    std::vector<QXPAlbumListViewControllerPtr> lists_;
    std::vector<std::shared_ptr<Gate>> gates_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
    std::shared_ptr<QDDownloadManager> downloads_;
    std::shared_ptr<QXPPhotoManager> photos_;
    std::shared_ptr<QXCCDManager> manager_;
};

class AlbumListLoadingTabletTest : public AlbumListLoadingTest {
protected:
    bool Tablet() const override { return true; }
};

// The Events tab: nothing loads before the cloud setup is complete (the loading indicator
// stands); the setup notice starts the first load, which shows the albums with their counts.
TEST_F(AlbumListLoadingTest, TheEventsTabWaitsForTheSetupAndThenShowsItsAlbums) {
    Fill(3, 2);
    manager_->setIsCCDSetupComplete(false);
    auto list = Show(true, false);
    ASSERT_TRUE(RunUntil([&] { return list->isViewLoaded(); }));
    harness_->settle();
    EXPECT_FALSE(list->displayAlbums());
    EXPECT_FALSE(list->loadDataThread());
    ASSERT_TRUE(list->loadDataIndicator());
    EXPECT_TRUE(list->loadDataIndicator()->isAnimating());
    EXPECT_TRUE(list->loadDataIndicator()->superview());
    EXPECT_EQ(Count(mirrortest::AppLog(), kLoadLine), 0);

    manager_->setIsCCDSetupComplete(true);
    std::thread poster([] {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationCCDSetupComplete,
                                                                                   nullptr, {{"ResultErrorCode", 0}});
    });
    poster.join();
    ASSERT_TRUE(RunUntil([&] { return list->displayAlbums() && !list->loadDataThread(); }));
    EXPECT_EQ(Names(list), (std::vector<std::string>{"Album 00", "Album 01", "Album 02"}));
    for (const auto& album : *list->displayAlbums()) EXPECT_EQ(album->itemCount, 2) << album->albumName;
    EXPECT_FALSE(list->loadDataIndicator()) << "the indicator stays after the first load";
    EXPECT_EQ(Count(mirrortest::AppLog(), kLoadLine), 1);
}

// Two reload triggers in quick succession: one load, and the second logs the skip.
TEST_F(AlbumListLoadingTest, TwoQuickTriggersStartOneLoadAndLogTheSkip) {
    Fill(2, 1);
    auto list = Show(true);
    const int loadsBefore = Count(mirrortest::AppLog(), kLoadLine);
    const int skipsBefore = Count(mirrortest::AppLog(), kSkipLine);
    ASSERT_TRUE(harness_->advance(1));  // the library's refresh time moves on
    auto gate = HoldLoadQueue(list);
    // New albums: the library's refresh notice is the first trigger (on this thread); a
    // second notice comes from another thread while that load waits for its turn.
    Fill(3, 1);
    EXPECT_TRUE(list->loadDataThread());
    std::thread second([&] { list->checkIfNeedReloadAlbum(); });
    second.join();
    EXPECT_EQ(Count(mirrortest::AppLog(), kSkipLine), skipsBefore + 1);
    gate->open();
    ASSERT_TRUE(RunUntil([&] { return !list->loadDataThread() && list->displayAlbums()->size() == 3; }));
    EXPECT_EQ(Count(mirrortest::AppLog(), kLoadLine), loadsBefore + 1);

    // With nothing new and the preference unchanged, a further check loads nothing.
    list->checkIfNeedReloadAlbum();
    EXPECT_FALSE(list->loadDataThread());
    EXPECT_EQ(Count(mirrortest::AppLog(), kLoadLine), loadsBefore + 1);
}

// An update that lands after a running load read the library, while that load has not
// ended yet, is not lost: the trigger it skipped checks again once the load ended, and
// the newer library loads.
TEST_F(AlbumListLoadingTest, AnUpdateLandingAsALoadEndsLoadsOnceMoreAfterIt) {
    Fill(2, 1);
    auto list = Show(true);
    ASSERT_TRUE(harness_->advance(1));  // the library's refresh time moves on
    const int loadsBefore = Count(mirrortest::AppLog(), kLoadLine);
    const int skipsBefore = Count(mirrortest::AppLog(), kSkipLine);
    list->runLoadDataThread();
    const auto load = list->loadDataThread();
    ASSERT_TRUE(load);
    // The load has read the two albums; its end waits on the main queue, which only the
    // test runs.
    ASSERT_TRUE(zqe_test::Eventually([&] { return load->isFinished(); }, kAlbumListLoadingWait));
    Fill(3, 1);
    EXPECT_EQ(Count(mirrortest::AppLog(), kSkipLine), skipsBefore + 1);
    ASSERT_TRUE(RunUntil([&] { return !list->loadDataThread() && list->displayAlbums()->size() == 3; }))
        << "the update that came while the load ended was never shown";
    EXPECT_EQ(Count(mirrortest::AppLog(), kLoadLine), loadsBefore + 2);
}

// The hide-online-content switch reloads on the screen's load queue: behind a load that is
// queued there and never beside it, and without touching the one-load guard, so the load
// thread keeps its guard while the switch's reload is shown.
TEST_F(AlbumListLoadingTest, TheSwitchReloadsOnTheLoadQueueAndLeavesTheGuardAlone) {
    Fill(3, 1);
    auto list = Show(true);
    ASSERT_EQ(list->displayAlbums()->size(), 3u);
    bool hiddenWhenFirstGateOpened = true;
    bool hiddenBeforeLoadThread = false;
    auto first = std::make_shared<Gate>();
    auto second = std::make_shared<Gate>();
    gates_.push_back(first);
    gates_.push_back(second);
    dispatch_async(list->loadQueue(), [&, first] {
        first->wait();
        hiddenWhenFirstGateOpened = list->isHideOnlineContent();
    });
    ASSERT_TRUE(zqe_test::Eventually([&] { return first->reached(); }, kAlbumListLoadingWait));
    list->hideOnlineContent(true);  // the switch: queued behind the first gate
    dispatch_async(list->loadQueue(), [&, second] {
        hiddenBeforeLoadThread = list->isHideOnlineContent();
        second->wait();
    });
    list->runLoadDataThread();  // its body waits behind the second gate
    ASSERT_TRUE(list->loadDataThread());

    first->open();
    // Nothing is kept offline: with online content hidden the tab is empty.
    ASSERT_TRUE(DrainUntil([&] { return second->reached() && list->displayAlbums() && list->displayAlbums()->empty(); }));
    EXPECT_FALSE(hiddenWhenFirstGateOpened) << "the switch ran beside the queue's block";
    EXPECT_TRUE(hiddenBeforeLoadThread);
    EXPECT_TRUE(QXPSettingViewController::getHideOnlineContentValue());
    ASSERT_TRUE(list->displayNoItemView());
    EXPECT_EQ(list->displayNoItemView()->noItemType, 8);
    EXPECT_TRUE(list->loadDataThread()) << "the switch's reload cleared the load thread's guard";
    const int skips = Count(mirrortest::AppLog(), kSkipLine);
    list->runLoadDataThread();
    EXPECT_EQ(Count(mirrortest::AppLog(), kSkipLine), skips + 1);

    second->open();
    ASSERT_TRUE(RunUntil([&] { return !list->loadDataThread(); }));
    EXPECT_TRUE(list->displayAlbums()->empty());

    // Switching back reloads once more and shows the albums again.
    const int loads = Count(mirrortest::AppLog(), "_albums.count=");
    list->hideOnlineContent(false);
    ASSERT_TRUE(RunUntil([&] { return list->displayAlbums()->size() == 3; }));
    EXPECT_FALSE(list->displayNoItemView());
    dispatch_sync(list->loadQueue(), [] {});
    harness_->settle();
    EXPECT_EQ(Count(mirrortest::AppLog(), "_albums.count="), loads + 1);
}

// Each switch of hide-online-content reloads the tab once: one load per toggle, whichever
// way, and the check an appearance makes afterwards (preference and list agree, nothing
// new in the library) loads nothing more.
TEST_F(AlbumListLoadingTest, EachToggleOfHideOnlineContentLoadsOnce) {
    Fill(3, 1);
    auto list = Show(true);
    ASSERT_EQ(list->displayAlbums()->size(), 3u);
    // Each load ends in one refresh of the screen, which logs the count it shows.
    constexpr const char* kShownLine = "_albums.count=";
    for (const bool hide : {true, false, true, false}) {
        SCOPED_TRACE(hide ? "hide" : "show");
        const int loads = Count(mirrortest::AppLog(), kShownLine);
        if (hide) {
            list->clickHideOnlineContent();
        } else {
            list->clickShowOnlineContent();
        }
        dispatch_sync(list->loadQueue(), [] {});
        ASSERT_TRUE(RunUntil([&] { return Count(mirrortest::AppLog(), kShownLine) > loads; }));
        list->checkIfNeedReloadAlbum();
        ASSERT_TRUE(RunUntil([&] { return !list->loadDataThread(); }));
        dispatch_sync(list->loadQueue(), [] {});
        harness_->settle();
        EXPECT_EQ(Count(mirrortest::AppLog(), kShownLine), loads + 1);
        // Nothing is kept offline: hidden, the tab is empty.
        EXPECT_EQ(list->displayAlbums()->size(), hide ? 0u : 3u);
        EXPECT_EQ(QXPSettingViewController::getHideOnlineContentValue(), hide);
    }
}

// An empty Events tab shows the page the rules pick.
TEST_F(AlbumListLoadingTest, AnEmptyEventsTabShowsThePageTheRulesPick) {
    struct Case {
        bool hideOnline;
        int32_t cloudPC;
        int page;
    };
    const Case cases[] = {
        {true, QXPCloudPCConnectionOnline, 8},   {true, QXPCloudPCConnectionNone, 8},
        {false, QXPCloudPCConnectionNone, 7},    {false, QXPCloudPCConnectionOffline, 3},
        {false, QXPCloudPCConnectionOnline, 3},  {false, QXPCloudPCConnectionStandby, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hide=" << c.hideOnline << " cloud PC=" << c.cloudPC);
        QXPSettingViewController::setHideOnlineContentValue(c.hideOnline);
        QXPAppStatus::setCloudPCConnectionStatus(c.cloudPC);
        auto list = Show(true);
        ASSERT_TRUE(list->displayAlbums());
        EXPECT_TRUE(list->displayAlbums()->empty());
        ASSERT_TRUE(list->displayNoItemView());
        EXPECT_EQ(list->displayNoItemView()->noItemType, c.page);
        EXPECT_EQ(QXPAlbumListViewController::noItemPageType(true, c.hideOnline, c.cloudPC), c.page);
        EXPECT_FALSE(list->loadDataIndicator());
    }
    // The Photos tab's page, should its list ever be empty.
    EXPECT_EQ(QXPAlbumListViewController::noItemPageType(false, true, QXPCloudPCConnectionNone), 3);
}

// The cloud-PC record follows the status notice (posted on another thread), and the table
// is drawn again with it.
TEST_F(AlbumListLoadingTest, TheCloudPcRecordFollowsTheStatusNotice) {
    Fill(2, 1);
    auto list = Show(true);
    EXPECT_TRUE(list->cloudOnline());
    for (int32_t status : {QXPCloudPCConnectionOffline, QXPCloudPCConnectionOnline, QXPCloudPCConnectionOffline,
                           QXPCloudPCConnectionStandby}) {
        SCOPED_TRACE(status);
        QXPAppStatus::setCloudPCConnectionStatus(status);
        std::thread poster([] { QXPPostCloudPCConnectionStatusChangeNotification(); });
        poster.join();
        const bool online = status != QXPCloudPCConnectionOffline;
        EXPECT_TRUE(RunUntil([&] { return list->cloudOnline() == online; }));
    }
    // The appearance check reads the status too.
    QXPAppStatus::setCloudPCConnectionStatus(QXPCloudPCConnectionOffline);
    list->checkCloudPcStatus();
    EXPECT_FALSE(list->cloudOnline());
}

// Pull-to-refresh: a second pull while one runs starts nothing; the library's refresh
// notice ends the pull, and with nothing new the loading indicator does not stay.
TEST_F(AlbumListLoadingTest, APullRefreshesOnceAndEndsWithTheLibrarysNotice) {
    Fill(2, 1);
    auto list = Show(true);
    ASSERT_TRUE(list->refreshHeaderView());
    mirrortest::Recorder seen;
    const int reads = cloud_.reads();
    cloud_.hold();
    list->refreshTableHeaderDidTriggerRefresh(list->refreshHeaderView().get());
    ASSERT_TRUE(cloud_.waitUntilHeldRead());
    list->refreshTableHeaderDidTriggerRefresh(list->refreshHeaderView().get());
    EXPECT_TRUE(list->isReloading());
    EXPECT_TRUE(list->refreshTableHeaderDataSourceIsLoading(list->refreshHeaderView().get()));
    cloud_.release();
    ASSERT_TRUE(seen.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
    ASSERT_TRUE(RunUntil([&] { return !list->isReloading(); }));
    EXPECT_EQ(cloud_.reads(), reads + 1);
    ASSERT_TRUE(RunUntil([&] { return !list->loadDataIndicator() && !list->loadDataThread(); }));
    EXPECT_EQ(list->refreshHeaderView()->state(), QXPRefreshTableHeaderView::kNormal);
}

// A downloaded poster is applied only for an album the list shows, only from a readable
// image file; anything else leaves the thumbnails as they were.
TEST_F(AlbumListLoadingTest, APosterForNoListedAlbumOrFromABadFileChangesNothing) {
    Fill(2, 1);
    auto list = Show(true);
    const std::string good = tmp_.sub("poster.png");
    WritePoster(good);
    ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("junk.png"), "not an image"));
    const std::string listed = list->displayAlbums()->at(1)->albumThumbnailObjectId;
    ASSERT_FALSE(listed.empty());
    struct Case {
        std::string objectId, path;
    };
    const Case cases[] = {
        {"thumb-not-listed", good},
        {listed, tmp_.sub("junk.png")},
        {listed, tmp_.sub("missing.png")},
        {listed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.objectId + " " + c.path);
        std::thread notifier([&] { list->updateAlbumThumbnail_setPath(c.objectId, c.path); });
        notifier.join();
        harness_->settle();
        EXPECT_TRUE(list->albumThumbnail().empty());
    }
    // The download engine names the file by its URL; a plain path is read as well.
    const std::string other = list->displayAlbums()->at(0)->albumThumbnailObjectId;
    ASSERT_FALSE(other.empty());
    ASSERT_NE(other, listed);
    const Case applied[] = {{listed, NSURL::fileURLWithPath(good).absoluteString()}, {other, good}};
    for (const Case& c : applied) {
        SCOPED_TRACE(c.objectId + " " + c.path);
        std::thread notifier([&] { list->updateAlbumThumbnail_setPath(c.objectId, c.path); });
        notifier.join();
        ASSERT_TRUE(RunUntil([&] { return list->albumThumbnail().count(c.objectId) == 1; }));
    }
    EXPECT_EQ(list->albumThumbnail().size(), 2u);
}

TEST_F(AlbumListLoadingTest, APosterForIndex12RedrawsRow12OnThePhone) {
#ifndef ZQE_SCREENS_ART
    GTEST_SKIP() << "the poster checks need the build's art (no art in this tree)";
#endif
    PosterOfIndex12Reaches(QXPAlbumListViewController::kPortrait, 12);
}

TEST_F(AlbumListLoadingTabletTest, APosterForIndex12RedrawsRow3InPortrait) {
#ifndef ZQE_SCREENS_ART
    GTEST_SKIP() << "the poster checks need the build's art (no art in this tree)";
#endif
    PosterOfIndex12Reaches(QXPAlbumListViewController::kPortrait, 3);
}

TEST_F(AlbumListLoadingTabletTest, APosterForIndex12RedrawsRow2InEitherLandscape) {
#ifndef ZQE_SCREENS_ART
    GTEST_SKIP() << "the poster checks need the build's art (no art in this tree)";
#endif
    for (int orientation : {QXPAlbumListViewController::kLandscapeLeft, QXPAlbumListViewController::kLandscapeRight}) {
        SCOPED_TRACE(orientation);
        PosterOfIndex12Reaches(orientation, 2);
        if (HasFatalFailure()) return;
    }
}

// Search runs through the shared list search: the Events tab searches only the albums it
// shows and gathers no thumbnails; the Photos tab searches every cloud album with its
// own thumbnail table; the end of a search frees both.
TEST_F(AlbumListLoadingTest, SearchLooksThroughTheAlbumsTheTabChooses) {
    Fill(3, 1);
    QXPSettingViewController::setHideOnlineContentValue(false);
    auto events = Show(true);
    // The Events tab shows two of the three albums (as with online content hidden).
    auto shown = std::make_shared<std::vector<QXPAlbumPtr>>(*events->displayAlbums());
    shown->erase(shown->begin());
    events->setDisplayAlbums(shown);
    auto controller = events->searchController();
    events->searchDisplayControllerWillBeginSearch(controller.get());
    EXPECT_FALSE(events->refreshHeaderView()) << "the pull header stays during a search";
    EXPECT_TRUE(events->searchDisplayController_shouldReloadTableForSearchString(controller.get(), "album 0"));
    std::vector<std::string> found;
    for (const auto& album : events->searchResults()) found.push_back(album->albumName);
    EXPECT_EQ(found, (std::vector<std::string>{"Album 01", "Album 02"}));
    EXPECT_FALSE(events->albumThumbnailForSearch());
    EXPECT_TRUE(events->searchDisplayController_shouldReloadTableForSearchString(controller.get(), "ALBUM 02"));
    ASSERT_EQ(events->searchResults().size(), 1u);
    events->searchDisplayControllerWillEndSearch(controller.get());
    EXPECT_TRUE(events->searchResults().empty());
    EXPECT_FALSE(events->forSearchAlbums());

    auto photos = Show(false);
    auto photoController = photos->searchController();
    photos->searchDisplayControllerWillBeginSearch(photoController.get());
    ASSERT_TRUE(photos->forSearchAlbums());
    EXPECT_EQ(photos->forSearchAlbums()->size(), 3u) << "the Photos tab searches every cloud album";
    EXPECT_TRUE(photos->albumThumbnailForSearch());
    photos->searchDisplayController_shouldReloadTableForSearchString(photoController.get(), "album");
    EXPECT_EQ(photos->searchResults().size(), 3u);
    photos->searchDisplayControllerWillEndSearch(photoController.get());
    EXPECT_FALSE(photos->albumThumbnailForSearch());
    EXPECT_TRUE(photos->searchResults().empty());
    ASSERT_TRUE(RunUntil([&] { return photos->refreshHeaderView() != nullptr; })) << "the pull header comes back";
}

// Now playing from the album list reopens what the cast device plays by the cast
// manager's castStatus: a cast slideshow in slideshow status at the slideshow's photo, a
// cast video in video status at the device's position; with replay on and no photo list.
// The photos are files on the device, so the reopened slideshow has pictures to show (a
// photo whose picture cannot be had ends a slideshow with the unexpected-error alert).
TEST_F(AlbumListLoadingTest, NowPlayingReopensWhatTheCastDevicePlays) {
    Fill(1, 1);
    auto slideshow = QXPSlideshowManager::shareInstance();
    auto cast = QXPChromecastManager::shareInstance();
    std::vector<QXPPhotoPtr> items;
    for (const char* id : {"a", "b", "c"}) {
        const std::string path = tmp_.sub(std::string(id) + ".JPG");
        ASSERT_TRUE(zqe_test::WriteFile(path, mpo_maker::jpeg(200, 150, 0xFF202020u)));
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(QXPPhotoTypePhotrail);
        photo->setObjectID(path);
        photo->setTitle(id);
        photo->setFileFormat("JPG");
        photo->setLocalURL(NSURL::fileURLWithPath(path));
        items.push_back(photo);
    }
    slideshow->setPlaylist(std::make_shared<std::vector<QXPPhotoPtr>>(items));
    slideshow->setIndex(2);
    struct Case {
        int castStatus;
        int32_t viewerStatus;
    };
    const Case cases[] = {{CastStatusIdle, QXPPhotoViewerViewController::StatusPhoto},
                          {CastStatusPlayVideo, QXPPhotoViewerViewController::StatusVideo},
                          {CastStatusPlaySlideShow, QXPPhotoViewerViewController::StatusSlideshow}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.castStatus);
        auto list = Show(true);
        cast->setCastStatus(c.castStatus);
        list->clickNowPlayButton(nullptr);
        harness_->settle();
        auto viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(navigation_->topViewController());
        ASSERT_TRUE(viewer);
        EXPECT_EQ(viewer->currentStatus(), c.viewerStatus);
        if (c.castStatus == CastStatusPlaySlideShow) {
            EXPECT_EQ(viewer->currentIndex(), 2);
        }
        EXPECT_TRUE(viewer->isReplay());
        EXPECT_FALSE(viewer->isEventAlbum());
        EXPECT_FALSE(viewer->isNeedToCastFirstPhoto());
        EXPECT_FALSE(viewer->photoListController());
        ASSERT_EQ(viewer->dataSource()->counts(), 3);
        slideshow->stop();
    }
    slideshow->stop();
    cast->setCastStatus(CastStatusIdle);
    slideshow->setPlaylist(nullptr);
}

}  // namespace
