// The photo list's taps, selection mode and delete hint, offscreen without the daemon: the
// screen holds a list of records of its own and sits in a navigation controller, the
// network check asks a cloud manager over a scripted port (the PC's standby and its
// wake-up are states the loopback setup cannot produce), and the alerts show in their
// own windows.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../cloud/tests/scripted_port.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "output/QXPSlideshowManager.h"
#include "screens/QXPPhotoListCell.h"
#include "screens/QXPPhotoListViewController.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// The fixture tests build hand-made records, put a list controller over them with Open() and call
// the screen's handlers directly instead of sending touches. SetPc() and the network status must
// be set before the tap, because the check reads them then. Delays run on virtual time that
// h_.advance() moves, and Eventually() polls where queued work or another thread must also get on.
// The network status, play type and current alert are process-wide, so the tap table sets or
// clears them per case, and SetUp and TearDown call their resets.
constexpr std::chrono::milliseconds kPhotoListTapsWait{30000};
// Used for the fixture's PC alone: WakePort takes the id from the wake-up request, so the online
// report follows whatever device the manager asked to wake.
constexpr uint64_t kPcId = 77;

// The daemon's side of a wake-up: accepted at once; the PC reports itself online after
// `onlineAfter` seconds of virtual time.
class WakePort : public ScriptedPort {
public:
    // Read when the wake-up call arrives, so a test sets it before the tap; a later change does
    // not move a report already scheduled.
    double onlineAfter = 2.0;
    int RemoteWakeup(const ccd::RemoteWakeupInput& in) override {
        // The call is passed on to the base class because the standby test waits for it with
        // waitForCalls; the base's result is dropped and success returned whatever it says.
        ScriptedPort::RemoteWakeup(in);
        // The id is copied out first: the block runs long after this call has returned, when the
        // request behind the reference may be gone.
        const auto device = static_cast<unsigned long long>(in.device_to_wake());
        // Seconds become nanoseconds, so 2.0 gives 2,000,000,000. The report goes through the main
        // queue and thus comes only when the test advances or drains it.
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(onlineAfter * NSEC_PER_SEC)),
                       dispatch_get_main_queue(), [device] {
                           NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
                               QXNotificationDeviceConnectionChange, nullptr,
                               {{"deviceId", NSValueBox(device)}, {"state", 2}});
                       });
        return 0;
    }
};

// A cloud photo or video (type 3 or 4, by its file format) or a Photrail item (5).
QXPPhotoPtr Item(int type, int status, const std::string& id, bool mpo = false) {
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(type);
    photo->setObjectID(id);
    photo->setDownloadStatus(status);
    // The mpo flag is tested first and wins over the type: Item(3, 3, "mpo", true) gets MPO, type
    // 4 without the flag gets MP4, and types 3 and 5 get JPG.
    photo->setFileFormat(mpo ? "MPO" : type == QXPPhotoTypeCloudVideo ? "MP4" : "JPG");
    return photo;
}

class PhotoListTaps : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox folders change before the resets below, so that what those read back from
        // disk comes from this test's own folder.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        // The expectations look their texts up in this same bundle through NSLocalizedString, so
        // they follow the resources and no wording is fixed in the tests.
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        QXPAppStatus::reset();
        window_ = h_.makeWindow();
        manager_ = QXCCDManager::create(port_);
        manager_->setIsCCDSetupComplete(true);
    }
    void TearDown() override {
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        // The navigation controller lets go of its screens before the two references below are
        // dropped; otherwise the list would stay alive inside it.
        if (nav_) nav_->setViewControllers({});
        list_.reset();
        nav_.reset();
        // Blocks still queued may refer to the screen or the manager, so the port and the manager
        // go only after a drain returns 0. It is polled because running work can queue more.
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kPhotoListTapsWait,
                             std::chrono::milliseconds(20));
        port_->release();
        manager_.reset();
        window_.reset();
        QXPAppStatus::reset();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // The screen over `items` of an album of `albumType`, in a navigation controller.
    void Open(int albumType, std::vector<QXPPhotoPtr> items) {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = albumType;
        album->albumName = "Holiday";
        album->itemCount = static_cast<int32_t>(items.size());
        list_ = QXPPhotoListViewController::init();
        list_->setAlbum(album);
        list_->setAlbumName(album->albumName);
        list_->setPhotoCounts(static_cast<int32_t>(items.size()));
        auto source = QXPPhotoDataSource::init();
        // The vector is moved away here, so the counts above have to be taken first; read after
        // this line they would come from an emptied vector.
        source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::move(items)));
        list_->setPhotoListDataSource(source);
        list_->setNetworkCheckManager(manager_);
        // The list as the root, its view not loaded: no load replaces the records above.
        nav_ = std::make_shared<UINavigationController>(list_);
        nav_->addChildViewController(list_);
    }
    void SetPc(std::optional<int> state) {
        // No value means no media server at all, which is not the same as a PC that is offline: on
        // Wi-Fi the tap table expects a viewer for the first and an alert for the second.
        if (!state) {
            manager_->setMediaServer(nullptr);
            return;
        }
        auto pc = std::make_shared<QXDevice>();
        pc->deviceId = kPcId;
        pc->connectionState = *state;
        manager_->setMediaServer(pc);
    }
    // A tile standing for data index `tag`.
    QXPPhotoListThumbViewPtr Tile(int tag) {
        auto tile = QXPPhotoListThumbView::initWithFrame(CGRectMake(0, 0, 100, 100));
        tile->setTag(tag);
        // The handlers get a raw pointer from a temporary, as in Tile(1).get(). Keeping the tile
        // here leaves that pointer valid until the fixture ends, should the screen hold on to it.
        tiles_.push_back(tile);
        return tile;
    }
    bool ViewerPushed() const {
        return std::dynamic_pointer_cast<QXPPhotoViewerViewController>(nav_->topViewController()) != nullptr;
    }
    QXAlertViewPtr ShownAlert() {
        // Half a second of virtual time lets an alert finish coming up. Timers move by the same
        // amount, so a call here is not a mere query.
        h_.advance(0.5);
        auto a = QXAlertView::currentAlertView();
        return a && a->isVisible() ? a : nullptr;
    }

    // Members are destroyed in reverse order, so the temporary folder, declared first, outlasts
    // everything that may still use files in it.
    zqe_test::TempDir tmp_{"photo_list_taps"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, {320, 480}, 1};
    UIWindowPtr window_;
    std::shared_ptr<WakePort> port_ = std::make_shared<WakePort>();
    std::shared_ptr<QXCCDManager> manager_;
    QXPPhotoListViewControllerPtr list_;
    std::shared_ptr<UINavigationController> nav_;
    std::vector<QXPPhotoListThumbViewPtr> tiles_;
};

TEST_F(PhotoListTaps, ATapOpensTheViewerOnlyWhereTheNetworkAndTheItemAllowIt) {
    struct Case {
        const char* name;
        int network;
        int albumType;
        int itemType;
        int status;
        const char* alertKey;  // null: no alert
        bool opens;
    };
    // Rows two and four differ only in status: without a network, type 3 alerts at status 0 and
    // opens at status 3. The third and last rows, both on Wi-Fi, set an offline PC against none
    // chosen.
    const Case cases[] = {
        {"not downloaded, mobile network not allowed", QXPNetworkStatusMobileBlocked, 2, 3, 0,
         "STRING_INTERNET_CONNECTION_IS_LOST", false},
        {"not downloaded, no network", QXPNetworkStatusNone, 2, 3, 0, "STRING_INTERNET_CONNECTION_IS_LOST", false},
        {"downloading, PC offline", QXPNetworkStatusWiFi, 3, 3, 2, "STRING_CANT_CONNECT_TO_YOUR_PC", false},
        {"on the device, no network", QXPNetworkStatusNone, 2, 3, 3, nullptr, true},
        {"Photrail item, no network", QXPNetworkStatusNone, 4, 5, 3, nullptr, true},
        {"not downloaded, Wi-Fi, no PC chosen", QXPNetworkStatusWiFi, 2, 4, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QXPAppStatus::setNetworkStatus(c.network);
        // The PC's state comes from the case's name: "offline" in it gives an offline device, any
        // other name gives no media server. Renaming a case can therefore change what it tests.
        SetPc(std::string(c.name).find("offline") != std::string::npos ? std::optional<int>(QXPCloudPCConnectionOffline)
                                                                       : std::nullopt);
        // Two items let the tap land on index 1, which cannot be mistaken for a default of 0 in
        // the index checks below.
        Open(c.albumType, {Item(c.itemType, c.status, "a"), Item(c.itemType, c.status, "b")});
        // This has to be non-zero, or the 0 expected after the tap would prove nothing.
        QXPAppStatus::setCurrentPlayType(2);  // a slideshow plays
        list_->didSelectThumbAtIndex(Tile(1).get());
        // Whatever played stops first, also when the check then drops the tap.
        EXPECT_EQ(QXPAppStatus::currentPlayType(), 0);
        EXPECT_EQ(list_->currentIndex(), 1);
        // Asked for in the cases without an alert too: the time it advances gives an unwanted
        // alert, or an unwanted viewer, the chance to show up before the checks.
        auto alert = ShownAlert();
        if (c.alertKey) {
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->title(), NSLocalizedString(c.alertKey, ""));
        } else {
            EXPECT_EQ(alert, nullptr);
        }
        EXPECT_EQ(ViewerPushed(), c.opens);
        if (c.opens) {
            auto viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(nav_->topViewController());
            EXPECT_EQ(viewer->currentIndex(), 1);
            EXPECT_EQ(viewer->photoListController(), list_);
        }
        // The current alert belongs to the class, not to the screen, so one left up would be found
        // by the next case.
        QXAlertView::resetClassStateForTesting();
        nav_->setViewControllers({});
    }
}

TEST_F(PhotoListTaps, APcInStandbyIsWokenBehindTheWaitAlertAndTheViewerOpensOnceItIsOnline) {
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    SetPc(QXPCloudPCConnectionStandby);
    port_->onlineAfter = 2.0;
    Open(2, {Item(3, 0, "a")});
    list_->didSelectThumbAtIndex(Tile(0).get());
    auto wait = QXPLoadingActivityAlert::progressAlert();
    ASSERT_TRUE(wait);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_EQ(wait->title(), NSLocalizedString("STRING_WAIT_FOR_PC", ""));
    // This waits in real time, up to 10 s, for the request to reach the port. Virtual time must
    // not move before that, or the second below could pass before the 2 s delay has begun.
    ASSERT_TRUE(port_->waitForCalls("RemoteWakeup", 1, 10000));
    h_.advance(1.0);
    EXPECT_FALSE(ViewerPushed()) << "the PC is not online yet";
    // The online report after 2 s ends the wait; the answer and the viewer come on main.
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            // With 1 s already gone, four steps of 0.25 s reach the report at 2 s; further polls
            // leave real time for work on other threads.
            h_.advance(0.25);
            return ViewerPushed();
        },
        kPhotoListTapsWait, std::chrono::milliseconds(1)));
    auto closed = QXPLoadingActivityAlert::progressAlert();
    EXPECT_TRUE(!closed || !closed->isVisible());
}

TEST_F(PhotoListTaps, ANotDownloadedTapWithAMissingItemOrATileOutsideTheListDoesNothing) {
    // Without a network, a tap on a valid item of status 0 raises an alert, so silence here shows
    // that the bad index was dropped before the check could speak.
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusNone);
    Open(2, {Item(3, 0, "a")});
    // The list has one item, so only index 0 is valid: these are one below it, one just past the
    // end and one far past it.
    for (int tag : {-1, 1, 5}) {
        list_->didSelectThumbAtIndex(Tile(tag).get());
        list_->didClickStatusIcon(Tile(tag).get());
    }
    EXPECT_EQ(ShownAlert(), nullptr);
    EXPECT_FALSE(ViewerPushed());
}

TEST_F(PhotoListTaps, SelectionDecidesWhichActionsAreOffered) {
    struct Case {
        const char* name;
        std::vector<QXPPhotoPtr> items;
        std::vector<int> taps;  // data indexes, in order
        bool play, share, more, all;
    };
    auto photos = [](int n) {
        std::vector<QXPPhotoPtr> v;
        for (int i = 0; i < n; ++i) v.push_back(Item(3, 3, "p" + std::to_string(i)));
        return v;
    };
    // The taps below use these positions: 0 the Photrail item, 1 the photo, 2 the video, 3 the
    // multi-picture file.
    const std::vector<QXPPhotoPtr> mixed = {Item(5, 3, "photrail"), Item(3, 3, "photo"), Item(4, 3, "cloud video"),
                                            Item(3, 3, "mpo", true)};
    // Seven photos keep the five and six taps short of a full selection. {0, 1} and {1, 0} pick
    // the same items, so the first one tapped decides about the more button. {1, 2, 2} drops the
    // video again and leaves the photo alone.
    const Case cases[] = {
        {"five photos can be shared", photos(7), {0, 1, 2, 3, 4}, true, true, true, false},
        {"six cannot", photos(7), {0, 1, 2, 3, 4, 5}, true, false, true, false},
        {"a Photrail item first: no more sheet", mixed, {0, 1}, true, true, false, false},
        {"a cloud photo first: the more sheet", mixed, {1, 0}, true, true, true, false},
        {"videos and multi-picture files only: no slideshow", mixed, {2, 3}, false, true, true, false},
        {"tapped twice: as before", mixed, {1, 2, 2}, true, true, true, false},
        {"every item, one by one", photos(3), {2, 1, 0}, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(2, c.items);
        list_->didClickSelectItem(NSLocalizedString("STRING_SELECT_ITEM", ""));
        ASSERT_TRUE(list_->isSelectItemMode());
        for (auto* b : {list_->barButtonPlay().get(), list_->barButtonShare().get(), list_->barButtonDelete().get(),
                        list_->barButtonMore().get()}) {
            ASSERT_TRUE(b);
            EXPECT_FALSE(b->isEnabled()) << "the action buttons start disabled";
        }
        for (int tag : c.taps) list_->didSelectThumbAtIndex(Tile(tag).get());
        EXPECT_EQ(list_->barButtonPlay()->isEnabled(), c.play);
        EXPECT_EQ(list_->barButtonShare()->isEnabled(), c.share);
        EXPECT_EQ(list_->barButtonMore()->isEnabled(), c.more);
        EXPECT_EQ(list_->isSelectAll(), c.all);
        EXPECT_FALSE(ViewerPushed()) << "taps select in selection mode";
        // Leaving the mode also empties the selection, as the two checks after it require.
        list_->resetSelectedMode();
        EXPECT_FALSE(list_->isSelectItemMode());
        EXPECT_TRUE(list_->tmpSelectedPhotos().empty());
    }
}

TEST_F(PhotoListTaps, SelectAllAndNoneCountTheStillPhotosAndNameTheSelection) {
    std::vector<QXPPhotoPtr> items;
    for (int i = 0; i < 10; ++i) items.push_back(Item(3, 3, "p" + std::to_string(i)));
    // The video makes the two counts differ: selecting everything holds 11 items, of which 10 are
    // still photos.
    items.push_back(Item(4, 3, "video"));
    Open(2, items);
    list_->didClickSelectItem(NSLocalizedString("STRING_SELECT_ITEM", ""));
    EXPECT_EQ(list_->titleLabel()->text(), NSLocalizedString("STRING_SELECT_ITEMS", ""));
    list_->doSelectAll();
    EXPECT_EQ(list_->tmpSelectedPhotos().size(), 11u);
    EXPECT_EQ(list_->selectedPhotoCount(), 10);
    EXPECT_TRUE(list_->isSelectAll());
    EXPECT_EQ(list_->navigationItem()->leftBarButtonItem(), list_->deselectAllButton());
    // Everything is selected at this point, so these taps take photos 0 and 1 out again: 10 - 2 =
    // 8 stills, while the title counts the video too and says 11 - 2 = 9.
    list_->didSelectThumbAtIndex(Tile(0).get());
    list_->didSelectThumbAtIndex(Tile(1).get());
    EXPECT_EQ(list_->selectedPhotoCount(), 8);
    EXPECT_TRUE(list_->barButtonPlay()->isEnabled());
    EXPECT_EQ(list_->titleLabel()->text(), NSString::stringWithFormat(NSLocalizedString("STRING_ITEMS_SELECTED", ""), 9));
    EXPECT_EQ(list_->navigationItem()->leftBarButtonItem(), list_->selectAllButton());
    list_->doDeselectAll();
    EXPECT_EQ(list_->selectedPhotoCount(), 0);
    EXPECT_FALSE(list_->barButtonShare()->isEnabled());
    // A second entry reuses the buttons, disabled again.
    auto play = list_->barButtonPlay();
    list_->resetSelectedMode();
    list_->didClickSelectItem(NSLocalizedString("STRING_SELECT_ITEM", ""));
    EXPECT_EQ(list_->barButtonPlay(), play);
    EXPECT_FALSE(play->isEnabled());
    // A sender titled Cancel leaves instead.
    list_->didClickSelectItem(NSLocalizedString("STRING_CANCEL", ""));
    EXPECT_FALSE(list_->isSelectItemMode());
}

// The hint's 3-second timer ends with the hint: it never takes down a toolbar put up later.
TEST_F(PhotoListTaps, TheDeleteHintsTimerNeverHidesAnotherToolbar) {
    struct Case {
        const char* name;
        bool closeFirst;  // the hint's own button before selection mode
    };
    for (const Case& c : {Case{"selection mode over the hint", false}, Case{"hint closed, then selection", true}}) {
        SCOPED_TRACE(c.name);
        Open(2, {Item(3, 3, "a"), Item(3, 3, "b")});
        list_->showDeleteHint(2);
        EXPECT_FALSE(nav_->isToolbarHidden());
        // Two of the hint's three seconds remain. The 3 s step further down reaches 4 s in all, so
        // a timer that had survived would fire within it.
        h_.advance(1.0);
        if (c.closeFirst) {
            list_->closeHint(nullptr);
            EXPECT_TRUE(nav_->isToolbarHidden());
        }
        list_->didClickSelectItem(NSLocalizedString("STRING_SELECT_ITEM", ""));
        ASSERT_FALSE(nav_->isToolbarHidden());
        // Hint and selection share the navigation controller's toolbar, so its being visible does
        // not tell whose it is; this shows that the hint itself has ended.
        EXPECT_FALSE(list_->isDeleteHintPending());
        h_.advance(3.0);  // past the hint's 3 s
        EXPECT_FALSE(nav_->isToolbarHidden()) << "the selection toolbar stays";
        list_->resetSelectedMode();
    }
    // Alone, the hint goes after 3 s; with one item it says so in the singular.
    Open(2, {Item(3, 3, "a")});
    list_->showDeleteHint(1);
    auto label = std::dynamic_pointer_cast<UILabel>(list_->toolbarItems().front()->customView());
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), NSString::stringWithFormat(NSLocalizedString("STRING_ITEM_DELETED", ""), 1));
    // The two steps bracket the timer: at 2.5 s the hint must still stand, at 3.5 s it must be
    // gone.
    h_.advance(2.5);
    EXPECT_FALSE(nav_->isToolbarHidden());
    h_.advance(1.0);
    EXPECT_TRUE(nav_->isToolbarHidden());
}

TEST_F(PhotoListTaps, ASlideshowRequestStartsAtItsIndexAndAnEmptyOneOpensNothing) {
    Open(2, {Item(3, 3, "a")});
    // The request brings its own twelve items while the screen's list has one, so an index of 11
    // can only come from the source passed in.
    auto twelve = QXPPhotoDataSource::init();
    auto items = std::make_shared<std::vector<QXPPhotoPtr>>();
    for (int i = 0; i < 12; ++i) items->push_back(Item(3, 3, "s" + std::to_string(i)));
    twelve->setImages(items);
    list_->openInPhotoViewer_isReplay_atIndex(QXPPhotoDataSource::init(), true, 0);
    EXPECT_FALSE(ViewerPushed());
    // An index of -1 comes out as the last item: 12 - 1 = 11, in the viewer and in the shared
    // slideshow manager alike.
    list_->openInPhotoViewer_isReplay_atIndex(twelve, true, -1);
    auto viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(nav_->topViewController());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->currentIndex(), 11);
    EXPECT_TRUE(viewer->isReplay());
    EXPECT_TRUE(viewer->isNeedToCastFirstPhoto());
    EXPECT_EQ(QXPSlideshowManager::shareInstance()->index(), 11);
}

TEST(PhotoListFileSize, SizesAreKilobytesUpToOneMebibyte) {
    // The limit itself still counts as kilobytes: 1048576 / 1024 gives 1024.00 KB, and one byte
    // more switches to megabytes, rounded to 1.00. Negative sizes stay in kilobytes, -2048 / 1024
    // being -2.00.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0.00 KB"}, {-2048, "-2.00 KB"}, {1048576, "1024.00 KB"}, {1048577, "1.00 MB"}, {5242880, "5.00 MB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(QXPPhotoListViewController::getFileSize(bytes), text) << bytes;
}

}  // namespace
