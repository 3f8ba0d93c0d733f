// The album list offscreen without the daemon: the row cell's frames and buttons, the
// table's rows, tiles, counts, posters and download buttons on the phone and the tablet,
// taps, the two tabs' starting albums, the empty page and the hide-online-content reload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>

#include "album_list_scene.h"
#include "no_item_page_support.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QXPPhotoHandler.h"
#include "screens/QXPAlbumListCell.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPPhotoListViewController.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// An upper bound, not a delay: the waits that use it end as soon as their condition holds, so the
// long limit costs time only in a run that fails.
constexpr std::chrono::milliseconds kAlbumListWait{30000};

// The ids derive from the name: "Trip" gives collectionID "c-Trip" and albumThumbnailObjectId
// "t-Trip", so albums with distinct names have distinct ids. The item count is photos plus videos,
// 4 with the defaults; tests that need another total overwrite it afterwards.
QXPAlbumPtr ListAlbum(int32_t type, const std::string& name, int32_t photos = 3, int32_t videos = 1) {
    auto album = std::make_shared<QXPAlbum>();
    album->albumType = type;
    album->albumName = name;
    album->collectionID = "c-" + name;
    album->photoCount = photos;
    album->videoCount = videos;
    album->itemCount = photos + videos;
    album->albumThumbnailObjectId = "t-" + name;
    return album;
}

// Albums(3) gives "Album 0", "Album 1" and "Album 2". The number in the name equals the position
// in the list, which the tablet's tile test uses to tell which album a tile shows.
std::vector<QXPAlbumPtr> Albums(int n, int32_t type = QXPAlbumTypeEvents) {
    std::vector<QXPAlbumPtr> list;
    for (int i = 0; i < n; ++i) list.push_back(ListAlbum(type, "Album " + std::to_string(i)));
    return list;
}

// ---------------------------------------------------------------------------------------
// The row cell

class RecordingController : public QXPAlbumListCellController {
public:
    // Each override only notes its argument, so a test can check both that a button reached the
    // controller and how many times it did.
    void didClickDownloadButton(NSIndexPath p) override { downloads.push_back(p); }
    void removeCache(QXPAlbumListCell* cell) override { removedCaches.push_back(cell); }
    void removeCloudAlbum(QXPAlbumListCell* cell) override { removedAlbums.push_back(cell); }
    bool setSelectAlbum_forIpad(std::optional<NSIndexPath> p, int index) override {
        toggles.push_back({p, index});
        return false;
    }
    std::vector<NSIndexPath> downloads;
    // These pointers do not own the cells. They are compared with a cell the test still holds.
    std::vector<QXPAlbumListCell*> removedCaches, removedAlbums;
    std::vector<std::pair<std::optional<NSIndexPath>, int>> toggles;
};

// The cell tests need no sandbox and no screen: a phone-sized harness, one window and the
// resources directory, which is set before a test loads a cell from its nib.
class AlbumListCellTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        harness_ = std::make_unique<UITestHarness>(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
    }
    void TearDown() override {
        // The window goes before the harness that made it.
        window_.reset();
        harness_.reset();
    }
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
};

// Each case loads a fresh cell, moves its download button, switches the mode and compares the
// frames exactly. The button's place is part of the case because the name's width depends on it.
TEST_F(AlbumListCellTest, SelectionModeFramesFollowTheDownloadButton) {
    struct Case {
        bool on;
        CGFloat downloadX;
        CGRect frame, poster, name, counts;
    };
    // Selection mode moves the poster and the texts 40 points to the right. The name ends 10
    // points before the download button: with the button at 300 its width is 300 - 10 - 90 = 200,
    // and 300 - 10 - 130 = 160 when selecting; at 250 it is 150 and 110. The counts do not follow
    // the button: their right edge stays at 260, as 90 + 170 or 130 + 130.
    const Case cases[] = {
        {false, 300, {{3, 1}, {80, 56}}, {{7, 5}, {68, 46}}, {{90, 6}, {200, 28}}, {{90, 32}, {170, 18}}},
        {true, 300, {{43, 1}, {80, 56}}, {{47, 5}, {68, 46}}, {{130, 6}, {160, 28}}, {{130, 32}, {130, 18}}},
        {false, 250, {{3, 1}, {80, 56}}, {{7, 5}, {68, 46}}, {{90, 6}, {150, 28}}, {{90, 32}, {170, 18}}},
        {true, 250, {{43, 1}, {80, 56}}, {{47, 5}, {68, 46}}, {{130, 6}, {110, 28}}, {{130, 32}, {130, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selection " << c.on << ", download x " << c.downloadX);
        auto cell = QXPAlbumListCell::loadFromNib(nullptr);
        ASSERT_TRUE(cell);
        // The cell's subviews are reached through weak pointers, so the lock is checked before the
        // view is used.
        auto download = cell->cloudDownloadButton.lock();
        ASSERT_TRUE(download);
        CGRect f = download->frame();
        f.origin.x = c.downloadX;
        download->setFrame(f);
        // From the other mode first, so every frame has to move.
        cell->setCheckMode(!c.on);
        cell->setCheckMode(c.on);
        EXPECT_TRUE(CGRectEqualToRect(cell->posterBg.lock()->frame(), c.frame));
        EXPECT_TRUE(CGRectEqualToRect(cell->albumPosterImage.lock()->frame(), c.poster));
        EXPECT_TRUE(CGRectEqualToRect(cell->albumName.lock()->frame(), c.name))
            << cell->albumName.lock()->frame().origin.x << " " << cell->albumName.lock()->frame().size.width;
        EXPECT_TRUE(CGRectEqualToRect(cell->albumDescription.lock()->frame(), c.counts));
        EXPECT_EQ(cell->checkButton.lock()->isHidden(), !c.on);
        // Outside selection mode the row takes the blue pressed look when touched, in it
        // never; in both it is left plain, not highlighted.
        EXPECT_EQ(cell->selectionStyle(), c.on ? UITableViewCellSelectionStyleNone : UITableViewCellSelectionStyleBlue);
        EXPECT_FALSE(cell->isHighlighted());
        EXPECT_FALSE(download->isHighlighted());
    }
}

// The button is highlighted by hand before the row is. The later false can then only come from the
// cell clearing the state, not from a button that was never highlighted.
TEST_F(AlbumListCellTest, TheRowsPressedLookNeverReachesTheDownloadButton) {
    auto cell = QXPAlbumListCell::loadFromNib(nullptr);
    ASSERT_TRUE(cell);
    auto download = cell->cloudDownloadButton.lock();
    download->setHighlighted(true);
    cell->setHighlighted_animated(true, false);
    EXPECT_TRUE(cell->isHighlighted());
    EXPECT_FALSE(download->isHighlighted());
    // The selected look goes the same way: both states are set on the button first, and selecting
    // the row has to clear both.
    download->setSelected(true);
    download->setHighlighted(true);
    cell->setSelected_animated(true, false);
    EXPECT_TRUE(cell->isSelected());
    EXPECT_FALSE(download->isSelected());
    EXPECT_FALSE(download->isHighlighted());
}

// The cell is given index path row 4, and the callbacks have to hand that row back. The two swipe
// panel buttons pass the cell itself instead, which is compared by pointer.
TEST_F(AlbumListCellTest, ButtonsReachTheControllerWithTheRow) {
    auto cell = QXPAlbumListCell::loadFromNib(nullptr);
    ASSERT_TRUE(cell);
    auto controller = std::make_shared<RecordingController>();
    cell->setController(controller);
    cell->setIndexPath(NSIndexPath::indexPathForRow_inSection(4, 0));
    // Outside selection mode the check button is hidden, so the mode is switched on to make it
    // reachable for a tap.
    cell->setCheckMode(true);
    cell->setCloudImageShow(true);
    window_->addSubview(cell);
    harness_->settle();

    // These two taps come before the panel is shown, because the panel lies over the download
    // button once it is revealed.
    harness_->tap(cell->cloudDownloadButton.lock());
    harness_->tap(cell->checkButton.lock());
    // The swipe panel, revealed, covers the download button.
    cell->swipeDeletePanel.lock()->setHidden(false);
    harness_->settle();
    harness_->tap(cell->removeCacheButton.lock());
    harness_->tap(cell->removeButton.lock());
    harness_->settle();
    // The counts are exact: a tap that reached two buttons, or one button twice, would leave a
    // list longer than one.
    ASSERT_EQ(controller->downloads.size(), 1u);
    EXPECT_EQ(controller->downloads[0].row, 4);
    ASSERT_EQ(controller->toggles.size(), 1u);
    ASSERT_TRUE(controller->toggles[0].first);
    EXPECT_EQ(controller->toggles[0].first->row, 4);
    ASSERT_EQ(controller->removedCaches.size(), 1u);
    EXPECT_EQ(controller->removedCaches[0], cell.get());
    ASSERT_EQ(controller->removedAlbums.size(), 1u);
    EXPECT_EQ(controller->removedAlbums[0], cell.get());
    // The cell is taken out of the window here, before the fixture drops the window.
    cell->removeFromSuperview();
}

// ---------------------------------------------------------------------------------------
// The screen and its table

class AlbumListTest : public ::testing::Test {
protected:
    // SetUp reads this to choose the device. GoogleTest calls SetUp after the derived fixture is
    // fully constructed, so the override counts; a call from the base constructor would not reach
    // it.
    virtual bool Tablet() const { return false; }

    // The sandbox paths are set before the user defaults are reset, and the process-wide state is
    // reset before the harness and window exist. The network and connection values come last,
    // after QXPAppStatus::reset(), so the reset cannot undo them.
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        harness_ = std::make_unique<UITestHarness>(Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                                                   Tablet() ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
        QXPAppStatus::setNetworkStatus(3);
        QXPAppStatus::setCloudPCConnectionStatus(2);
    }

    // The order matters: the screen leaves the navigation controller and the window first, then
    // its load queue and the main queue run dry, and only then are the screen, the window and the
    // harness released. The process-wide state is reset last, when no queued block of the screen
    // is left to read it.
    void TearDown() override {
        if (navigation_) navigation_->setViewControllers({});
        navigation_.reset();
        if (window_) window_->setRootViewController(nullptr);
        if (screen_) {
            // Whatever the screen queued on its own queue has run before it goes.
            auto queue = screen_->loadQueue();
            dispatch_sync(queue, [] {});
        }
        // Work on the load queue may have queued more on the main queue, so the main queue is
        // drained second. The drain is repeated every 20 ms until one call returns 0, which also
        // covers blocks that queue further blocks.
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kAlbumListWait,
                             std::chrono::milliseconds(20));
        screen_.reset();
        window_.reset();
        harness_.reset();
        QXPAppStatus::reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // `screen` as the root of a navigation controller in the window, shown.
    void Show(const QXPAlbumListViewControllerPtr& screen) {
        // Both members are replaced, so a test can call Show once per case and the helpers below
        // act on the newest screen.
        screen_ = screen;
        navigation_ = std::make_shared<UINavigationController>(screen);
        window_->setRootViewController(navigation_);
        harness_->settle();
    }

    // The albums shown and the table refreshed (what a finished load hands over).
    void ShowAlbums(std::vector<QXPAlbumPtr> albums) {
        // An empty argument still gives a non-null pointer, to an empty vector. To the screen that
        // is a finished load without albums and brings up the empty page, while a null list means
        // that nothing has been loaded yet.
        screen_->setDisplayAlbums(std::make_shared<std::vector<QXPAlbumPtr>>(std::move(albums)));
        screen_->refreshScreen();
        harness_->settle();
    }

    // Asked of the screen on each call, so it stays right after a test replaces the screen.
    UITableViewPtr Table() { return screen_->tableView(); }

    // The frame of `view` in the window.
    CGRect InWindow(const UIViewPtr& view) { return view->convertRect_toView(view->bounds(), window_.get()); }

    // Declared first and so destroyed last, after the members that may still use files in it.
    zqe_test::TempDir tmp_{"album_list"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    QXPAlbumListViewControllerPtr screen_;
};

// The same fixture on a 768 by 1024 tablet, where a table row holds several album tiles instead of
// one QXPAlbumListCell.
class AlbumListPadTest : public AlbumListTest {
protected:
    bool Tablet() const override { return true; }
};

// No albums are handed over here: the Photos tab has its two fixed entries as soon as it is shown.
// The first half checks the list itself, the second half the rows the table makes of it.
TEST_F(AlbumListTest, ThePhotosTabStartsWithTheCameraRollAndTheCloudLibrary) {
    Show(QXPAlbumListViewController::initWithPhotos());
    ASSERT_TRUE(screen_->displayAlbums());
    const auto& albums = *screen_->displayAlbums();
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_EQ(albums[0]->albumType, QXPAlbumTypeALAssetsAll);
    EXPECT_EQ(albums[0]->collectionID, "100001");
    EXPECT_EQ(albums[0]->albumName, NSLocalizedString("STRING_CAMERA_ROLL", ""));
    EXPECT_EQ(albums[1]->albumType, QXPAlbumTypePhotoLibrary);
    EXPECT_EQ(albums[1]->collectionID, "100002");
    EXPECT_EQ(albums[1]->albumName, NSLocalizedString("STRING_CLOUD_PHOTO_LIBRARY", ""));
    EXPECT_FALSE(screen_->initWithEventsFlag());
    EXPECT_EQ(screen_->navigationItem()->title(), NSLocalizedString("STRING_PHOTOS", ""));

    screen_->refreshScreen();
    harness_->settle();
    ASSERT_EQ(Table()->numberOfRowsInSection(0), 2);
    // The rows read the two names, camera roll first, and neither offers a download.
    auto first = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 0}));
    auto second = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->albumName.lock()->text(), albums[0]->albumName);
    EXPECT_EQ(second->albumName.lock()->text(), albums[1]->albumName);
    EXPECT_TRUE(first->cloudDownloadButton.lock()->isHidden());
    EXPECT_TRUE(second->cloudDownloadButton.lock()->isHidden());
    // The order on the screen is read from the rows' places in the window, not from their index
    // paths.
    EXPECT_LT(InWindow(first).origin.y, InWindow(second).origin.y);
}

// The album list is still null here, which is not the same as empty: the table has no rows, yet
// the empty page must not appear, because the first load may still bring albums.
TEST_F(AlbumListTest, TheEventsTabShowsTheLoadingIndicatorUntilItsFirstLoad) {
    auto screen = QXPAlbumListViewController::initWithEvents(false);
    EXPECT_TRUE(screen->initWithEventsFlag());
    EXPECT_FALSE(screen->isSearchMode());
    EXPECT_FALSE(screen->displayAlbums());
    EXPECT_EQ(screen->navigationItem()->title(), NSLocalizedString("STRING_EVENTS", ""));
    Show(screen);
    screen_->refreshScreen();
    harness_->settle();
    EXPECT_EQ(Table()->numberOfRowsInSection(0), 0);
    EXPECT_FALSE(screen_->displayNoItemView());
    // A second screen shows that the argument of initWithEvents is what turns search mode on; the
    // screen above, built with false, has it off.
    EXPECT_TRUE(QXPAlbumListViewController::initWithEvents(true)->isSearchMode());
}

// Each case builds a new screen, shows it empty, checks which page appears, and then gives it two
// albums to see that the page goes away again.
TEST_F(AlbumListTest, AnEmptyListShowsThePageTheRulesPick) {
    struct Case {
        bool events;
        bool hideOnline;
        int cloudPcStatus;
        int page;
    };
    // For the Events tab, hidden online content decides first: page 8 at status 2 and at status 0.
    // With online content shown the status decides: 0 gives page 7, while 1 and 2 give page 3. The
    // Photos tab gives page 3 even with online content hidden and status 0, where the Events tab
    // gives 8.
    const Case cases[] = {
        {true, true, 2, 8}, {true, true, 0, 8}, {true, false, 0, 7},
        {true, false, 1, 3}, {true, false, 2, 3}, {false, true, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "events " << c.events << ", hide " << c.hideOnline << ", status "
                                        << c.cloudPcStatus);
        // The setting and the status are in place before the screen is built, so it sees the
        // case's values whether it reads them while being built or on a refresh.
        QXPSettingViewController::setHideOnlineContentValue(c.hideOnline);
        QXPAppStatus::setCloudPCConnectionStatus(c.cloudPcStatus);
        Show(c.events ? QXPAlbumListViewController::initWithEvents(false) : QXPAlbumListViewController::initWithPhotos());
        ShowAlbums({});
        auto page = screen_->displayNoItemView();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->noItemType, c.page);
        // The page is a subview of the table itself, and the table's header, the search bar, is
        // hidden while it is up.
        EXPECT_EQ(page->superview(), Table());
        EXPECT_TRUE(Table()->tableHeaderView()->isHidden());
        // Albums again: the page goes and the search bar comes back.
        ShowAlbums(Albums(2));
        EXPECT_FALSE(screen_->displayNoItemView());
        // The local pointer keeps the page alive after the screen has dropped it, so it can still
        // be asked whether it left the table.
        EXPECT_FALSE(page->superview());
        EXPECT_FALSE(Table()->tableHeaderView()->isHidden());
        EXPECT_EQ(Table()->numberOfRowsInSection(0), 2);
    }
}

// The empty page covers the list's whole area on a tall phone and on a tablet (its layout
// is a small phone's), and follows the list when the device turns: the page's own
// background reaches the list's far corners and its picture and texts stand in the list's
// middle.
TEST_F(AlbumListTest, AnEmptyListsPageCoversTheListOnEveryDeviceAndFollowsATurn) {
    // The sizes are given upright, also for the tablet that starts in landscape; the orientation
    // tells which side is the width. The last field is the orientation the device is turned to in
    // the second pass.
    const zqe_screens_test::DeviceScreen screens[] = {
        {"tall phone", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait,
         UIInterfaceOrientationLandscapeLeft},
        {"tablet, portrait", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait,
         UIInterfaceOrientationLandscapeRight},
        {"tablet, landscape", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft,
         UIInterfaceOrientationPortrait},
    };
    for (const auto& s : screens) {
        SCOPED_TRACE(s.what);
        // The harness from SetUp has a fixed device and size, so each screen needs its own. What
        // hangs on the old harness is released before it: the navigation controller, the screen
        // and the window.
        navigation_.reset();
        screen_.reset();
        window_.reset();
        harness_.reset();  // its end resets the application, orientation too
        harness_ = zqe_screens_test::HarnessFor(s);
        window_ = harness_->makeWindow();
        Show(QXPAlbumListViewController::initWithEvents(false));
        // Called by hand so that the screen takes over the current orientation before it lays out
        // its list.
        screen_->viewWillAppear(false);
        ShowAlbums({});
        // Set up as the app runs, so that a turn lays the screen out again.
        auto cloud = QXCCDManager::create(std::make_shared<CCDIPort>());
        cloud->setIsCCDSetupComplete(true);
        screen_->setCloudManager(cloud);
        // The first pass checks the starting orientation, the second the turned one. The page is
        // fetched anew in each pass, so the check holds whether a turn resizes the page or builds
        // another.
        for (bool turned : {false, true}) {
            SCOPED_TRACE(turned ? "turned" : "as started");
            if (turned) {
                harness_->rotate(s.turnedTo);
                harness_->advance(1);  // past the turn's animation
            }
            auto page = screen_->displayNoItemView();
            ASSERT_TRUE(page);
            auto view = screen_->view();
            // The area is expressed in the coordinates of the screen's view, because the snapshot
            // below is taken of that view and not of the window.
            const CGRect area = Table()->convertRect_toView(Table()->bounds(), view.get());
            const bool landscape = UIInterfaceOrientationIsLandscape(turned ? s.turnedTo : s.orientation);
            // A guard that the turn has really reached the table: the tall phone is 320 wide
            // upright and 568 turned, the tablet 768 and 1024. Without it, the page could be
            // compared with an area of the old width.
            ASSERT_EQ(area.size.width, landscape ? s.size.height : s.size.width);
            zqe_screens_test::ExpectPageCovers(harness_->snapshotOfView(view), page, view, area);
        }
    }
}

// One screen serves all the cases. Each is checked twice, through the rule's own method and
// through the button in the row that the table builds.
TEST_F(AlbumListTest, TheDownloadButtonShowsOnlyForCloudAlbumsWithItemsLeftToKeep) {
    struct Case {
        int32_t type;
        int32_t items, downloaded, downloading;
        bool hideOnline;
        bool hidden;
    };
    const Case cases[] = {
        {QXPAlbumTypeCloud, 10, 4, 6, false, true},   // everything kept or on its way
        {QXPAlbumTypeCloud, 10, 4, 5, false, false},  // one item left
        {QXPAlbumTypeCloud, 10, 4, 5, true, true},    // online content hidden
        {QXPAlbumTypeCloud, 0, 0, 0, false, true},    // no items
        {QXPAlbumTypeALAssetsAll, 10, 0, 0, false, true},
        {QXPAlbumTypePhotoLibrary, 10, 0, 0, false, true},
        {QXPAlbumTypeEvents, 10, 0, 0, false, true},
    };
    Show(QXPAlbumListViewController::initWithEvents(false));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.items << " items, " << c.downloaded << " + "
                                        << c.downloading << ", hide " << c.hideOnline);
        auto album = ListAlbum(c.type, "A");
        // These replace the counts ListAlbum filled in. The button depends on downloadCount plus
        // downloadingCount against itemCount: 4 + 6 leaves nothing of 10 and hides it, 4 + 5
        // leaves one item and shows it.
        album->itemCount = c.items;
        album->downloadCount = c.downloaded;
        album->downloadingCount = c.downloading;
        screen_->setIsHideOnlineContent(c.hideOnline);
        // The result says hidden, not shown, whatever the method's name suggests: with one item of
        // 10 left it is false, and the button is visible.
        EXPECT_EQ(screen_->checkShowDownloadButton(album), c.hidden);
        ShowAlbums({album});
        auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 0}));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->cloudDownloadButton.lock()->isHidden(), c.hidden);
    }
}

// The album has 12 photos and 2 videos, of which 3 and 1 are downloaded. With online content
// hidden the row must count just the downloaded ones, and without a network the button changes its
// picture while the counts stay at 12 and 2.
TEST_F(AlbumListTest, RowsShowNameCountsAndTheDownloadButtonsLook) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    auto cloud = ListAlbum(QXPAlbumTypeCloud, "Trip", 12, 2);
    cloud->photoDownloadCount = 3;
    cloud->videoDownloadCount = 1;
    struct Case {
        bool hideOnline;
        bool network;
        bool cloudOnline;
        std::string counts;
        std::string normalImage;
    };
    // The expected texts come from the same formatter the app uses, so the cases fix which numbers
    // are counted and not the wording.
    const Case cases[] = {
        {false, true, true, QXPPhotoHandler::getAlbumDescription_videos(12, 2), "btn_download_list_n.png"},
        {true, true, true, QXPPhotoHandler::getAlbumDescription_videos(3, 1), "btn_download_list_n.png"},
        {false, false, true, QXPPhotoHandler::getAlbumDescription_videos(12, 2), "btn_disconnect_list_n.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hide " << c.hideOnline << ", network " << c.network);
        screen_->setIsHideOnlineContent(c.hideOnline);
        screen_->setCanUseNetwork(c.network);
        ShowAlbums({cloud});
        auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 0}));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->albumName.lock()->text(), "Trip");
        EXPECT_EQ(cell->albumDescription.lock()->text(), c.counts);
        auto download = cell->cloudDownloadButton.lock();
        // The two image pointers are compared, so this relies on imageNamed handing out the same
        // object for the same name.
        EXPECT_EQ(download->imageForState(UIControlStateNormal), UIImage::imageNamed(c.normalImage));
        // Outside selection mode the button stays enabled, unreachable or not.
        EXPECT_TRUE(download->isEnabled());
    }
}

// A row at rest is plain, in either mode; a touch gives it the pressed look outside
// selection mode only, and it goes when the touch does.
TEST_F(AlbumListTest, ARowLooksPressedOnlyWhileTouchedOutsideSelectionMode) {
#ifndef ZQE_SCREENS_ART
    // The macro returns from the test body, so without the art nothing below runs.
    GTEST_SKIP() << "the pressed look needs the build's art (no art in this tree)";
#endif
    Show(QXPAlbumListViewController::initWithEvents(false));
    ShowAlbums(Albums(3));
    // The pressed look: the selected background drawn over a whole row.
    auto pressedAlone = std::make_shared<UIImageView>(CGRectMake(0, 0, 320, QXPAlbumListCell::kRowHeight));
    // The picture is drawn alone at row size. A point in this snapshot therefore has the same
    // coordinates as a point in a row, and serves as the reference for the pressed look.
    pressedAlone->setImage(UIImage::imageNamed("MVP_list_pressed_120px.png"));
    const Snapshot pressed = harness_->snapshotOfView(pressedAlone);
    ASSERT_FALSE(pressed.isNull());
    // Points of the row's own background: above the name, below the counts, beside the name.
    const CGPoint points[] = {{150.5, 2.5}, {200.5, 55.5}, {272.5, 8.5}};
    // List mode runs first; the second pass switches the same screen to selection mode and repeats
    // the touch on the same row.
    for (const bool selectionMode : {false, true}) {
        SCOPED_TRACE(selectionMode ? "selection mode" : "list mode");
        if (selectionMode) screen_->setSelectMode();
        harness_->settle();
        auto row = Table()->cellForRowAtIndexPath({0, 1});
        ASSERT_TRUE(row);
        const CGRect frame = InWindow(row);
        ASSERT_EQ(frame.size.width, 320);
        // Compares one point of the row with the same point of the reference. The row's origin is
        // added for the screen: for a row at (0, 104) the point (150.5, 2.5) is read at (150.5,
        // 106.5). Each colour channel may differ by up to 6, so a reference red of 100 accepts 94
        // to 106.
        auto looksPressed = [&](const Snapshot& shot, CGPoint at) {
            const CGPoint onScreen = CGPointMake(frame.origin.x + at.x, frame.origin.y + at.y);
            return std::abs(shot.redAt(onScreen) - pressed.redAt(at)) <= 6 &&
                   std::abs(shot.greenAt(onScreen) - pressed.greenAt(at)) <= 6 &&
                   std::abs(shot.blueAt(onScreen) - pressed.blueAt(at)) <= 6;
        };
        // All three points have to agree with the expectation. At rest none may match the pressed
        // picture, so a row that is only partly painted fails in either direction.
        auto expectLook = [&](const char* when, bool pressedLook) {
            const Snapshot shot = harness_->snapshot();
            ASSERT_FALSE(shot.isNull());
            for (const CGPoint& at : points)
                EXPECT_EQ(looksPressed(shot, at), pressedLook) << when << ", at " << at.x << "," << at.y;
        };
        expectLook("at rest", false);
        const CGPoint touch = CGPointMake(CGRectGetMidX(frame), CGRectGetMidY(frame));
        // The finger stays down for the snapshot. The touch is then cancelled rather than lifted,
        // so it does not count as a tap and the list stays on top for the next pass.
        harness_->touchDown(touch);
        harness_->settle();
        expectLook("touched", !selectionMode);
        harness_->touchCancel(touch);
        harness_->settle();
        expectLook("after the touch", false);
    }
    screen_->resetSelectedMode();
    harness_->settle();
}

// Both albums carry the orientation Right, and only the first has a thumbnail. The orientation has
// to be applied to a real thumbnail and left off the placeholder, which would otherwise lie on its
// side.
TEST_F(AlbumListTest, APosterWithoutThumbnailIsThePlaceholderUpright) {
#ifndef ZQE_SCREENS_ART
    GTEST_SKIP() << "the placeholder poster needs the build's art (no art in this tree)";
#endif
    Show(QXPAlbumListViewController::initWithEvents(false));
    auto withThumbnail = ListAlbum(QXPAlbumTypeEvents, "Known");
    withThumbnail->albumThumbnailOrientation = UIImageOrientationRight;
    auto without = ListAlbum(QXPAlbumTypeEvents, "Unknown");
    without->albumThumbnailOrientation = UIImageOrientationRight;
    // Any loaded image will do as the thumbnail, since the test checks its identity and not its
    // content.
    UIImagePtr thumbnail = UIImage::imageNamed("btn_download_list_n.png");
    ASSERT_TRUE(thumbnail);
    // Thumbnails are looked up by the album's object id, here "t-Known". There is no entry for
    // "t-Unknown", which is what sends the second row to the placeholder.
    screen_->albumThumbnail()[withThumbnail->albumThumbnailObjectId] = thumbnail;
    ShowAlbums({withThumbnail, without});

    auto known = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 0}));
    auto unknown = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(known && unknown);
    UIImagePtr shown = known->albumPosterImage.lock()->image();
    ASSERT_TRUE(shown);
    // The underlying CGImage is compared and not the UIImage, because the row may wrap the same
    // pixels in a new UIImage that carries the album's orientation.
    EXPECT_EQ(shown->CGImage(), thumbnail->CGImage());
    EXPECT_EQ(shown->imageOrientation(), UIImageOrientationRight);
    UIImagePtr placeholder = unknown->albumPosterImage.lock()->image();
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->CGImage(), UIImage::imageNamed("iPhone_MVP_photo_album_no_thumbnail")->CGImage());
    EXPECT_EQ(placeholder->imageOrientation(), UIImageOrientationUp);
}

// The tap goes to the second row, so a screen that opened the first album regardless of the row
// would be caught.
TEST_F(AlbumListTest, PhoneRowsStand60PointsApartAndATapPushesTheAlbumsList) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    auto albums = Albums(3);
    albums[1]->itemCount = 7;
    ShowAlbums(albums);
    ASSERT_EQ(Table()->numberOfRowsInSection(0), 3);
    auto row0 = Table()->cellForRowAtIndexPath({0, 0});
    auto row1 = Table()->cellForRowAtIndexPath({0, 1});
    ASSERT_TRUE(row0 && row1);
    // A difference of two places, so the height of the bars above the table does not matter.
    EXPECT_EQ(InWindow(row1).origin.y - InWindow(row0).origin.y, 60);
    EXPECT_EQ(InWindow(row0).size.height, 60);

    harness_->tap(row1);
    harness_->advance(1);  // the push's animation
    auto top = std::dynamic_pointer_cast<QXPPhotoListViewController>(navigation_->topViewController());
    ASSERT_TRUE(top) << "a tap on a row pushes the album's photo list";
    // The pointers are compared: the pushed list has to work on the very same album object, not on
    // a copy of equal content.
    EXPECT_EQ(top->album(), albums[1]);
    EXPECT_EQ(top->albumName(), albums[1]->albumName);
}

// A phone's rows follow its width when it turns: the download button and the swipe panel
// stay at the row's right edge, and the name runs up to 10 points before the button (a
// long name is not cut while there is room), in and out of selection mode.
TEST_F(AlbumListTest, PhoneRowsKeepTheirButtonsAtTheRightEdgeWhenTheDeviceTurns) {
    // The fixture's 320 by 480 phone is replaced by one of 320 by 568. No screen has been shown
    // yet, so only the window and the harness hold anything here.
    navigation_.reset();
    window_.reset();
    harness_.reset();
    harness_ = zqe_screens_test::HarnessFor(
        {"tall phone", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait, UIInterfaceOrientationPortrait});
    window_ = harness_->makeWindow();
    Show(QXPAlbumListViewController::initWithEvents(false));
    screen_->viewWillAppear(false);
    auto albums = Albums(3, QXPAlbumTypeCloud);
    // Longer than the row on purpose, so that the name's frame and not its text decides where it
    // ends.
    albums[0]->albumName = "An album whose name is much longer than a phone held upright can show";
    ShowAlbums(albums);
    struct Step {
        const char* what;
        int orientation;
        bool selecting;
    };
    // The steps build on each other. Together they change the mode at the landscape width, turn
    // the device while selecting, and leave selection mode at the upright width, so a place
    // computed for one width or mode and kept for the next shows up.
    const Step steps[] = {{"upright", UIInterfaceOrientationPortrait, false},
                          {"turned", UIInterfaceOrientationLandscapeLeft, false},
                          {"turned, selecting", UIInterfaceOrientationLandscapeLeft, true},
                          {"upright again, selecting", UIInterfaceOrientationPortrait, true},
                          {"upright again", UIInterfaceOrientationPortrait, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        harness_->rotate(s.orientation);
        harness_->advance(1);  // past the turn's animation
        // The mode is switched only where it differs from the step before: on at the third step,
        // off at the fifth. The fourth turns the device with selection mode still on.
        if (s.selecting != screen_->isSelectMode()) {
            if (s.selecting)
                screen_->setSelectMode();
            else
                screen_->resetSelectedMode();
        }
        // The rows are configured again and laid out before their frames are read; otherwise a
        // frame from before the turn or the mode change could be measured.
        Table()->reloadData();
        window_->layoutIfNeeded();
        const CGFloat width = Table()->bounds().size.width;
        ASSERT_EQ(width, UIInterfaceOrientationIsLandscape(s.orientation) ? 568 : 320);
        auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 0}));
        ASSERT_TRUE(cell);
        auto download = cell->cloudDownloadButton.lock();
        auto name = cell->albumName.lock();
        auto panel = cell->swipeDeletePanel.lock();
        ASSERT_TRUE(download && name && panel);
        // All three places are converted to the table's coordinates, so they can be compared with
        // its width. At 320 the button ends at 310 and at 568 it ends at 558, while the swipe
        // panel reaches the full width.
        const CGRect button = download->convertRect_toView(download->bounds(), Table().get());
        EXPECT_EQ(CGRectGetMaxX(button), width - 10);
        const CGRect nameFrame = name->convertRect_toView(name->bounds(), Table().get());
        EXPECT_EQ(CGRectGetMaxX(nameFrame), button.origin.x - 10);
        EXPECT_EQ(CGRectGetMaxX(panel->convertRect_toView(panel->bounds(), Table().get())), width);
    }
}

// A swipe opens the row's panel; its two buttons show their whole titles ("remove the
// cached copies" is a long text) inside the row.
TEST_F(AlbumListTest, TheSwipePanelsButtonsShowTheirWholeTitles) {
    // The panel is opened by a real drag, and then each button is checked from the outside in: the
    // button lies in the row, the title fits the label, and the label lies in the button.
    Show(QXPAlbumListViewController::initWithEvents(false));
    screen_->viewWillAppear(false);
    auto albums = Albums(3, QXPAlbumTypeCloud);
    albums[1]->downloadCount = 2;  // something to remove
    ShowAlbums(albums);
    auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(Table()->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(cell);
    const CGPoint middle = harness_->screenCenterOf(cell);
    // The drag runs 200 points to the left through the middle of the row: on this 320 point wide
    // phone, from x 260 to x 60.
    harness_->drag(CGPointMake(middle.x + 100, middle.y), CGPointMake(middle.x - 100, middle.y), 0.2, 8);
    harness_->advance(0.5);
    auto panel = cell->swipeDeletePanel.lock();
    ASSERT_TRUE(panel);
    ASSERT_FALSE(panel->isHidden()) << "the swipe opened no panel";
    window_->layoutIfNeeded();
    const CGRect row = InWindow(cell);
    for (const auto& button : {cell->removeCacheButton.lock(), cell->removeButton.lock()}) {
        ASSERT_TRUE(button);
        ASSERT_FALSE(button->isHidden());
        // A label may shrink its font to fit, so the title is measured at the smallest size the
        // label allows. That is its minimum size if it shrinks and has one set, and its normal
        // size otherwise.
        auto label = button->titleLabel();
        const std::string title = button->titleForState(UIControlStateNormal);
        SCOPED_TRACE(title);
        ASSERT_FALSE(title.empty());
        EXPECT_EQ(label->text(), title);
        EXPECT_TRUE(CGRectContainsRect(row, InWindow(button)));
        // Shrunk as far as the label goes, the title fits on its line.
        const CGFloat smallest = label->adjustsFontSizeToFitWidth() && label->minimumFontSize() > 0
                                     ? label->minimumFontSize()
                                     : label->font()->pointSize();
        EXPECT_LE(NSString_sizeWithFont(title, label->font()->fontWithSize(smallest)).width, label->bounds().size.width)
            << "the title is cut";
        // A title that fits its label could still be cut if the label stuck out of the button, so
        // that is checked as well.
        EXPECT_TRUE(CGRectContainsRect(InWindow(button), InWindow(label)));
    }
}

TEST_F(AlbumListTest, RowsOfCloudAndEventAlbumsTakeOneSwipeOutsideSelectionMode) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    // Counts swipe recognizers only; other recognizers on the cell leave the number unchanged.
    auto count = [](const UITableViewCellPtr& cell) {
        int n = 0;
        for (const auto& g : cell->gestureRecognizers()) n += std::dynamic_pointer_cast<UISwipeGestureRecognizer>(g) ? 1 : 0;
        return n;
    };
    // One row of each kind: the cloud and the event album take a swipe, the library album takes
    // none. Were a recognizer added on each configuration, the first two would hold at least 4
    // after the first showing and three reloads.
    ShowAlbums({ListAlbum(QXPAlbumTypeCloud, "C"), ListAlbum(QXPAlbumTypeEvents, "E"), ListAlbum(QXPAlbumTypePhotoLibrary, "L")});
    // Reloads reuse the rows: each still holds one recognizer, not one per reload.
    for (int i = 0; i < 3; ++i) {
        Table()->reloadData();
        harness_->settle();
    }
    EXPECT_EQ(count(Table()->cellForRowAtIndexPath({0, 0})), 1);
    EXPECT_EQ(count(Table()->cellForRowAtIndexPath({0, 1})), 1);
    EXPECT_EQ(count(Table()->cellForRowAtIndexPath({0, 2})), 0);
}

// The same nine albums are laid out upright, turned, and upright again. The rows are reused
// between the three, so each check also shows that tiles from the previous layout are gone.
TEST_F(AlbumListPadTest, NineAlbumsGiveThreeRowsInPortraitAndTwoInLandscapeWithNoTileLeftBehind) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    screen_->viewWillAppear(false);  // takes the orientation
    ShowAlbums(Albums(9));
    // Collects a row's tiles by walking the cell's subviews. The order of subviews is no promise
    // of the order on the screen, so they are sorted by tag. A row without a cell gives an empty
    // list, which fails the count below instead of using a null pointer.
    auto tilesOf = [&](int row) {
        std::vector<std::shared_ptr<QXPAlbumThumbnailView>> tiles;
        auto cell = Table()->cellForRowAtIndexPath({0, row});
        if (!cell) return tiles;
        for (const auto& sub : cell->contentView()->subviews())
            if (auto tile = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub)) tiles.push_back(tile);
        std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a->tag() < b->tag(); });
        return tiles;
    };
    // perRow holds the expected number of tiles in each row, and its length is the expected number
    // of rows. The index runs on across rows: with 4, 4 and 1, the second row starts at tag 4 and
    // the third holds only tag 8.
    auto check = [&](bool landscape, const std::vector<int>& perRow) {
        ASSERT_EQ(Table()->numberOfRowsInSection(0), static_cast<int>(perRow.size()));
        int index = 0;
        for (size_t r = 0; r < perRow.size(); ++r) {
            SCOPED_TRACE(testing::Message() << (landscape ? "landscape" : "portrait") << " row " << r);
            auto tiles = tilesOf(static_cast<int>(r));
            ASSERT_EQ(tiles.size(), static_cast<size_t>(perRow[r]));
            for (size_t j = 0; j < tiles.size(); ++j, ++index) {
                const CGRect f = tiles[j]->frame();
                EXPECT_EQ(tiles[j]->tag(), index);
                // The left margin equals the gap between the 169 wide tiles: 18 upright (187 -
                // 169) and 29 turned (198 - 169). Four tiles end at 18 + 3 * 187 + 169 = 748 of
                // 768, and five end at 29 + 4 * 198 + 169 = 990 of 1024.
                EXPECT_EQ(f.origin.x, landscape ? 29 + 198 * static_cast<CGFloat>(j) : 18 + 187 * static_cast<CGFloat>(j));
                EXPECT_EQ(f.origin.y, 0);
                EXPECT_EQ(f.size.width, 169);
                EXPECT_EQ(f.size.height, 122);
                EXPECT_EQ(tiles[j]->albumName.lock()->text(), "Album " + std::to_string(index));
            }
        }
    };
    check(false, {4, 4, 1});
    auto row0 = Table()->cellForRowAtIndexPath({0, 0});
    // The row pitch is 184 while a tile is 122 high, so 62 points stay free between the tiles of
    // two rows.
    EXPECT_EQ(InWindow(Table()->cellForRowAtIndexPath({0, 1})).origin.y - InWindow(row0).origin.y, 184);

    // Turned: the row cells that held 4 tiles at the portrait places now hold 5 at the
    // landscape places (the rotation refreshes the screen once the cloud is set up; here
    // the test refreshes it).
    harness_->rotate(UIInterfaceOrientationLandscapeLeft);
    harness_->settle();
    // The screen takes over the new orientation by itself during the turn; only the refresh that
    // uses it is done by the test.
    EXPECT_EQ(screen_->currentOrientation(), UIInterfaceOrientationLandscapeLeft);
    screen_->refreshScreen();
    harness_->settle();
    check(true, {5, 4});

    // And back.
    harness_->rotate(UIInterfaceOrientationPortrait);
    harness_->settle();
    screen_->refreshScreen();
    harness_->settle();
    // On the way back the first row has to lose its fifth tile, and a third row with a single tile
    // has to return.
    check(false, {4, 4, 1});
}

// The tablet's tiles name their albums legibly on the screens' dark background, as the
// phone's rows do (light ink, not dark grey), and count in the string table's plural,
// none included ("0 Photos").
TEST_F(AlbumListPadTest, TilesNameAndCountTheirAlbumsLegibly) {
    // Three albums fit in one upright row of four, so all the tiles are found in row 0. Sorted by
    // tag, they come in the order of the albums and of the expected counts.
    Show(QXPAlbumListViewController::initWithEvents(false));
    screen_->viewWillAppear(false);
    ShowAlbums({ListAlbum(QXPAlbumTypeEvents, "Trip", 12, 0), ListAlbum(QXPAlbumTypeEvents, "Empty", 0, 0),
                ListAlbum(QXPAlbumTypeEvents, "One", 1, 0)});
    const char* counts[] = {"12 Photos", "0 Photos", "1 Photo"};
    auto cell = Table()->cellForRowAtIndexPath({0, 0});
    ASSERT_TRUE(cell);
    std::vector<std::shared_ptr<QXPAlbumThumbnailView>> tiles;
    for (const auto& sub : cell->contentView()->subviews())
        if (auto tile = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub)) tiles.push_back(tile);
    std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a->tag() < b->tag(); });
    ASSERT_EQ(tiles.size(), 3u);
    const Snapshot shot = harness_->snapshot();
    // The brightest pixel of a label's text on the screen (0-255).
    auto brightest = [&](const UIViewPtr& label) {
        // Converting to a null view goes to the window's coordinates and, from the window, on to
        // the screen's. The second step is needed because the snapshot is read in screen points.
        const CGRect r = window_->convertRect_toView(label->convertRect_toView(label->bounds(), nullptr), nullptr);
        int most = 0;
        for (CGFloat y = r.origin.y; y < CGRectGetMaxY(r); y += 1)
            for (CGFloat x = r.origin.x; x < CGRectGetMaxX(r); x += 1) {
                const CGPoint p = CGPointMake(x + 0.5, y + 0.5);
                // A pixel is as light as its weakest channel, so a strong colour does not pass for
                // light ink: (255, 40, 40) scores 40 and (210, 220, 230) scores 210. The brightest
                // pixel is kept, because most of a label's area is background.
                most = std::max(most, std::min({shot.redAt(p), shot.greenAt(p), shot.blueAt(p)}));
            }
        return most;
    };
    for (size_t i = 0; i < tiles.size(); ++i) {
        SCOPED_TRACE(counts[i]);
        auto name = tiles[i]->albumName.lock();
        auto count = tiles[i]->albumCount.lock();
        ASSERT_TRUE(name && count);
        EXPECT_EQ(count->text(), counts[i]);
        // The name has to be nearly white, while the count may be dimmer; dark grey ink on the
        // dark background reaches neither limit.
        EXPECT_GE(brightest(name), 200) << "the name is not drawn in light ink";
        EXPECT_GE(brightest(count), 150) << "the count is not drawn in light ink";
    }
}

#ifdef ZQE_SCREENS_ART  // the built art
// A tile's download button shows the whole of its picture (the download or the
// disconnected one), in the poster's bottom-right corner: every opaque pixel of the
// picture is on the screen where the button stands.
TEST_F(AlbumListPadTest, ATilesDownloadButtonShowsItsWholePictureInThePostersCorner) {
    struct Case {
        bool network;
        const char* picture;
    };
    for (const Case& c : {Case{true, "btn_download_thumb_n.png"}, Case{false, "btn_disconnect_thumb_n.png"}}) {
        SCOPED_TRACE(c.picture);
        // Set before the screen is built. It decides which of the two pictures the tile's button
        // shows.
        QXPAppStatus::setCanUseMobileNetwork(c.network);
        Show(QXPAlbumListViewController::initWithEvents(false));
        screen_->viewWillAppear(false);
        // A cloud album with 12 items and no downloads set has items left to keep, so the button
        // is visible.
        ShowAlbums({ListAlbum(QXPAlbumTypeCloud, "Trip", 12, 0)});
        auto cell = Table()->cellForRowAtIndexPath({0, 0});
        ASSERT_TRUE(cell);
        std::shared_ptr<QXPAlbumThumbnailView> tile;
        // One album gives one tile, so the loop has a single candidate to find.
        for (const auto& sub : cell->contentView()->subviews())
            if (auto t = std::dynamic_pointer_cast<QXPAlbumThumbnailView>(sub)) tile = t;
        ASSERT_TRUE(tile);
        auto button = tile->cloudButton.lock();
        auto poster = tile->albumPoster.lock();
        ASSERT_TRUE(button && poster);
        ASSERT_FALSE(button->isHidden());
        const Snapshot art = Snapshot::readPNG(std::string(ZQE_SCREENS_RESOURCES_DIR) + "/" + c.picture);
        ASSERT_FALSE(art.isNull());
        const CGRect posterFrame = poster->frame();
        const CGRect buttonFrame = button->frame();
        // The right and bottom edges of button and poster must coincide, which places the button
        // in the corner whatever its size is.
        EXPECT_EQ(CGRectGetMaxX(buttonFrame), CGRectGetMaxX(posterFrame));
        EXPECT_EQ(CGRectGetMaxY(buttonFrame), CGRectGetMaxY(posterFrame));

        window_->layoutIfNeeded();
        const Snapshot shot = harness_->snapshot();
        const CGRect onScreen = button->convertRect_toView(button->bounds(), nullptr);
        // One screen point per picture pixel: the comparison below steps through both without
        // scaling, so it makes sense only if the sizes are equal.
        ASSERT_EQ(onScreen.size.width, art.width());
        ASSERT_EQ(onScreen.size.height, art.height());
        int opaque = 0, wrong = 0;
        for (int y = 0; y < art.height(); ++y)
            for (int x = 0; x < art.width(); ++x) {
                const uint32_t want = art.pixel(x, y);
                // The top byte is the alpha. Pixels that are not fully opaque blend with the
                // poster beneath, so their colour on the screen is not the picture's own, and they
                // are left out.
                if ((want >> 24) != 0xFF) continue;
                ++opaque;
                const uint32_t got = shot.pixelAtPoint(CGPointMake(onScreen.origin.x + x + 0.5, onScreen.origin.y + y + 0.5));
                if (got != want) ++wrong;
            }
        // Guards the next line: a picture with hardly an opaque pixel would have no wrong ones
        // either and prove nothing.
        EXPECT_GT(opaque, 30);
        EXPECT_EQ(wrong, 0) << "of " << opaque << " opaque pixels of the picture";
    }
}
#endif

// The tap handler is called directly with a tile that stands in no table. The tag is all this tile
// carries, and it has to pick the album from the right list.
TEST_F(AlbumListPadTest, ATileTapOpensTheAlbumOfTheSearchResultsWhileThereAreResults) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    screen_->viewWillAppear(false);
    auto albums = Albums(6);
    ShowAlbums(albums);
    auto found = ListAlbum(QXPAlbumTypeEvents, "Found");
    auto tile = std::make_shared<QXPAlbumThumbnailView>();
    tile->setTag(0);

    // Tag 0 exists in both lists: it is "Found" in the results and "Album 0" in the shown albums,
    // so the pushed screen tells which list was used.
    screen_->setSearchResults({found});
    screen_->clickThumbnail(tile.get());
    harness_->advance(1);  // the push's animation
    auto top = std::dynamic_pointer_cast<QXPPhotoListViewController>(navigation_->topViewController());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->album(), found);

    // Puts the album list back on top, so the second tap starts from the same place as the first.
    navigation_->setViewControllers({screen_});
    harness_->settle();
    ASSERT_EQ(navigation_->topViewController(), screen_);
    // Without results the tag counts in the shown albums. Tag 5 is the last of the six and would
    // lie outside the one-element result list used before.
    screen_->setSearchResults({});
    tile->setTag(5);
    screen_->clickThumbnail(tile.get());
    harness_->advance(1);
    top = std::dynamic_pointer_cast<QXPPhotoListViewController>(navigation_->topViewController());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->album(), albums[5]);
}

// A tablet's selection mode puts play, delete and more at the navigation bar's left, in
// that order, with Cancel and select all at its right (Cancel rightmost), and shows no
// toolbar; leaving it gives the bar its own items back.
TEST_F(AlbumListPadTest, SelectionModesActionsStandAtTheNavigationBarsLeft) {
    // A search mode screen is used, and its own right-hand items are kept aside before the mode
    // changes, to compare them after Cancel.
    Show(QXPAlbumListViewController::initWithEvents(true));
    screen_->viewWillAppear(false);
    ShowAlbums(Albums(3));
    auto item = screen_->navigationItem();
    const auto rightItems = item->rightBarButtonItems();
    screen_->setSelectMode();
    harness_->snapshot();  // laid out as drawn
    const std::vector<UIBarButtonItemPtr> actions = {screen_->barButtonPlay(), screen_->barButtonDelete(),
                                                     screen_->barButtonMore()};
    EXPECT_EQ(item->leftBarButtonItems(), actions);
    // The first right-hand item of a navigation item stands at the far right, so Cancel comes
    // first in this list.
    const std::vector<UIBarButtonItemPtr> cancelRightmost = {screen_->cancelButton(), screen_->selectAllButton()};
    EXPECT_EQ(item->rightBarButtonItems(), cancelRightmost);
    EXPECT_TRUE(navigation_->isToolbarHidden());
    auto bar = navigation_->navigationBar();
    // Walks the bar from left to right: each view has to start beyond the right edge of the one
    // before, and the last has to end before the title starts. Equal item lists alone would not
    // show that the views are placed in that order without overlapping.
    CGFloat x = 0;
    for (const auto& action : actions) {
        auto v = action->itemView();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->superview(), bar);
        EXPECT_GT(InWindow(v).origin.x, x);
        x = CGRectGetMaxX(InWindow(v));
    }
    EXPECT_LT(x, InWindow(item->titleView()).origin.x);

    // Runs the button's action without a tap on the bar.
    screen_->cancelButton()->sendAction();
    harness_->settle();
    EXPECT_FALSE(screen_->isSelectMode());
    EXPECT_TRUE(item->leftBarButtonItems().empty());
    EXPECT_EQ(item->rightBarButtonItems(), rightItems);
    EXPECT_TRUE(navigation_->isToolbarHidden());
    // The item still has its view, which was in the bar a moment ago; leaving the mode has to take
    // it out of the bar and not just empty the item list.
    EXPECT_EQ(screen_->barButtonPlay()->itemView()->superview(), nullptr);
}

// A tablet's row count is the number of albums divided by the tiles per row and rounded up, 9
// albums giving 3 rows of up to 4. No albums must give 0 rows, not one empty row.
TEST_F(AlbumListPadTest, TabletRowsHaveNoRowsWithoutAlbums) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    screen_->viewWillAppear(false);
    ShowAlbums({});
    EXPECT_EQ(Table()->numberOfRowsInSection(0), 0);
}

// The hide-online-content reload runs on the queue the screen's loads run on: it waits for
// a load that runs there, never beside it, and leaves the load guard to that load.
TEST_F(AlbumListTest, HideOnlineContentWaitsForTheRunningLoadAndLeavesItsGuard) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    QXPSettingViewController::setHideOnlineContentValue(false);
    // The thread object is not started here. It serves as a recognizable value, to see later that
    // the guard is still the same one.
    auto guard = NSThread::create([] {});
    screen_->setLoadDataThread(guard);

    // A load is running on the screen's queue until the test lets it end.
    std::mutex lock;
    std::condition_variable changed;
    bool running = false, release = false;
    // This block occupies the load queue: it reports that it runs, then waits until the test sets
    // release. The wait gives up the mutex while it sleeps, so the test can take it to read
    // running and to set release.
    dispatch_async(screen_->loadQueue(), [&] {
        std::unique_lock<std::mutex> hold(lock);
        running = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    });
    {
        // The test goes on only when the block really holds the queue. Otherwise the switch below
        // could get there first, and the checks for "not yet" would depend on timing.
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, kAlbumListWait, [&] { return running; }));
    }
    screen_->hideOnlineContent(true);
    // The switch waits behind the running load: nothing of it has happened yet.
    std::atomic<bool> afterSwitch{false};
    // A marker queued behind the switch. The queue runs its blocks in order, so once the marker
    // has run, the switch has too.
    dispatch_async(screen_->loadQueue(), [&] { afterSwitch = true; });
    // These two are not a race: the block ahead cannot finish before release is set, so the old
    // values must still stand, in the screen and in the stored setting.
    EXPECT_FALSE(screen_->isHideOnlineContent());
    EXPECT_FALSE(QXPSettingViewController::getHideOnlineContentValue());
    {
        std::lock_guard<std::mutex> hold(lock);
        // Changed under the mutex, so the waiting block cannot miss it between testing the
        // condition and going to sleep.
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(zqe_test::Eventually([&] { return afterSwitch.load(); }, kAlbumListWait, std::chrono::milliseconds(5)));
    EXPECT_TRUE(screen_->isHideOnlineContent());
    EXPECT_TRUE(QXPSettingViewController::getHideOnlineContentValue());
    harness_->settle();
    // Read after settling, so that whatever the reload queued on the main queue has had its turn
    // and could have cleared the guard by now.
    EXPECT_EQ(screen_->loadDataThread(), guard) << "the reload cleared the running load's guard";

    // The way back with no load running: an empty block run synchronously on the same queue
    // returns after the switch, so no marker or polling is needed.
    screen_->clickShowOnlineContent();
    dispatch_sync(screen_->loadQueue(), [] {});
    EXPECT_FALSE(screen_->isHideOnlineContent());
    EXPECT_FALSE(QXPSettingViewController::getHideOnlineContentValue());
    // The guard is taken away again before TearDown drains the queues and releases the screen.
    screen_->setLoadDataThread(nullptr);
}

// Looks albums up by thumbnail id, first in the shown list and then with a search list set. The
// list is set without a refresh, since no row is needed for the lookup.
TEST_F(AlbumListTest, TheAlbumIndexOfAThumbnailLooksInTheSearchListWhileThereIsOne) {
    Show(QXPAlbumListViewController::initWithEvents(false));
    auto albums = Albums(4);
    screen_->setDisplayAlbums(std::make_shared<std::vector<QXPAlbumPtr>>(albums));
    EXPECT_EQ(screen_->getAlbumsIndex(albums[2]->albumThumbnailObjectId), 2);
    // An unknown id gives 0, which is also the index of the first album, so a caller cannot tell
    // the two apart from the result.
    EXPECT_EQ(screen_->getAlbumsIndex("none"), 0);
    // The search list holds album 3 and then album 2, so the id that was at index 2 is now at
    // index 1; an answer of 2 would mean the shown list was still used.
    screen_->setForSearchAlbums(std::make_shared<std::vector<QXPAlbumPtr>>(std::vector<QXPAlbumPtr>{albums[3], albums[2]}));
    EXPECT_EQ(screen_->getAlbumsIndex(albums[2]->albumThumbnailObjectId), 1);
}

#if defined(ZQE_SCREENS_ART) && defined(ZQE_SCREENS_PROBE)
}  // namespace
#include "probe_comparison.h"
namespace {

// The window host's own screenshot of the Events list on a real X server matches the
// offscreen snapshot of the same scene.
TEST(AlbumListHostXvfb, TheHostScreenshotOfTheEventsListMatchesTheOffscreenSnapshot) {
    // The check comes before any directory or scene is made, so a machine without the X server
    // skips the test with nothing to take down.
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    zqe_test::TempDir dir("album_list_xvfb");
    // The first picture is written by this process and the second by the probe program. Each run
    // also has a directory of its own for its sandbox, so neither sees files of the other.
    const std::string expected = dir.sub("offscreen.png"), actual = dir.sub("window.png");
    // A fatal assertion in a helper only leaves the helper. The wrapper ends the test as well, so
    // the probe is not compared with a snapshot that was never written. The callbacks are the
    // scene's own functions, which is how both pictures come from the same albums.
    ASSERT_NO_FATAL_FAILURE(screens_probe_test::WriteOffscreenSnapshot(
        dir.sub("offscreen"), expected, [](const std::string& folder) { return album_list_test::AlbumListScene_Show(folder); },
        [](const auto& scene) { return album_list_test::AlbumListScene_Ready(scene); }, [](const auto&) { return std::string(); },
        [](auto& scene) { album_list_test::AlbumListScene_End(scene); }));
    screens_probe_test::ExpectProbeScreenshotMatches("album-list", dir.sub("window"), expected, actual, 4, "ALBUM_LIST_KEEP_SHOTS",
                                                     "album_list");
}
#endif

}  // namespace
