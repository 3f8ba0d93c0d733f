// The photo list's selection mode as a user meets it, offscreen through the UI harness:
// the device's six photos in the list, the list in a tab of the app's tab bar controller,
// every step a tap on what the screen shows (the menu button, the sheet's entries, the
// tiles, the toolbar's buttons, the share sheet's and the alerts' buttons), every check
// what the screen then shows (the bar's title, the tab bar and the toolbar, the tiles'
// check marks, what a tap on a tile opens).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "output/QXPSlideshowManager.h"
#include "photo_list_scene.h"
#include "screens/QXPPhotoListCell.h"
#include "screens/QXPPhotoListViewController.h"
#include "share/UIActivityViewController.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

// Named: the test sources are compiled several to a unit.
namespace photo_list_selection_test {

using photo_list_test::kSceneItems;

constexpr std::chrono::milliseconds kWait{30000};

// The tiles the list shows now on the screen.
std::vector<QXPPhotoListThumbViewPtr> ShownTiles(const QXPPhotoListViewControllerPtr& list) {
    std::vector<QXPPhotoListThumbViewPtr> out;
    for (const auto& tile : photo_list_test::PhotoListScene_ShownTiles(list))
        if (tile->window()) out.push_back(tile);
    return out;
}

// The titles of the items whose tiles show the check mark.
std::set<std::string> CheckedTitles(const QXPPhotoListViewControllerPtr& list) {
    std::set<std::string> out;
    for (const auto& tile : ShownTiles(list))
        if (tile->thumbnailSelectImageView && tile->thumbnailSelectImageView->superview())
            out.insert(tile->photo ? tile->photo->title() : "(no photo)");
    return out;
}

// The phone in portrait and the tablet in landscape, as the app starts them.
struct Idiom {
    const char* name;
    bool tablet;
};

class PhotoListSelection : public ::testing::TestWithParam<Idiom> {
protected:
    void SetUp() override {
        UITestHarness::Options screen;
        screen.idiom = GetParam().tablet ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone;
        screen.screenSize = GetParam().tablet ? CGSizeMake(768, 1024) : CGSizeMake(320, 480);
        screen.orientation = GetParam().tablet ? UIInterfaceOrientationLandscapeLeft : UIInterfaceOrientationPortrait;
        harness_ = std::make_unique<UITestHarness>(screen);
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        QXAlertView::resetClassStateForTesting();
        scene_ = photo_list_test::PhotoListScene_Show(tmp_.path(), /*inTab=*/true);
        ASSERT_TRUE(Until([&] { return photo_list_test::PhotoListScene_Ready(scene_); }))
            << photo_list_test::PhotoListScene_Describe(scene_);
        list_ = scene_.list;
    }
    void TearDown() override {
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        QXPSlideshowManager::shareInstance()->stop();
        QXPSlideshowManager::shareInstance()->removeAllObservers();
        list_.reset();
        photo_list_test::PhotoListScene_End(scene_);
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kWait, std::chrono::milliseconds(20));
        QXPAppStatus::reset();
        UIImage::clearNamedCache();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
        NSUserDefaults::resetStandardUserDefaults();
        harness_.reset();
    }

    bool Until(const std::function<bool()>& done) {
        return zqe_test::Eventually(
            [&] {
                h().advance(0.05);
                return done();
            },
            kWait, std::chrono::milliseconds(2));
    }
    // Taps `view` where the user sees it, and lets what the tap starts come to rest.
    void Tap(const UIViewPtr& view) {
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->window()) << "not on screen";
        h().tap(view);
        h().advance(1.0);
    }
    // Taps the button titled `title` of whatever shows it (a sheet, an alert, the share sheet).
    void TapButton(const std::string& title) {
        std::shared_ptr<UIButton> button;
        ASSERT_TRUE(Until([&] { return (button = h().button(title)) != nullptr; })) << "no button " << title;
        Tap(button);
    }
    void TapItem(const UIBarButtonItemPtr& item) {
        ASSERT_TRUE(item);
        Tap(item->itemView());
    }
    // Whether a share sheet is on screen.
    bool ShareSheetShown() {
        for (const auto& v : h().allViews())
            if (std::dynamic_pointer_cast<UIActivityViewController>(v->viewController()) && v->window()) return true;
        return false;
    }
    // The list's menu, then its entry `title`.
    void Menu(const std::string& title) {
        Tap(list_->menuButton());
        TapButton(title);
    }
    // The tile of the item titled `title`.
    QXPPhotoListThumbViewPtr TileOf(const std::string& title) {
        for (const auto& tile : ShownTiles(list_))
            if (tile->photo && tile->photo->title() == title) return tile;
        return nullptr;
    }
    // The titles of the shown tiles, in the table's order.
    std::vector<std::string> ShownTitles() {
        std::vector<std::string> out;
        for (const auto& tile : ShownTiles(list_)) out.push_back(tile->photo ? tile->photo->title() : "");
        return out;
    }
    // Selection mode entered through the menu, then the tiles of `titles` tapped in order.
    void Select(const std::vector<std::string>& titles) {
        Menu("Select Items");
        ASSERT_TRUE(list_->isSelectItemMode());
        for (const auto& t : titles) {
            auto tile = TileOf(t);
            ASSERT_TRUE(tile) << t;
            Tap(tile->thumbnailButton);
        }
    }
    // The text of the navigation bar's title as drawn (its title view or its title label).
    std::string BarTitle() {
        auto bar = scene_.navigation->navigationBar();
        const CGRect b = bar->bounds();
        std::string title;
        bar->layoutIfNeeded();
        for (const auto& v : bar->subviews()) {
            auto label = std::dynamic_pointer_cast<UILabel>(v);
            if (!label || label->isHidden() || label->text().empty()) continue;
            const CGRect f = label->frame();
            // The one centred in the bar.
            if (std::abs(CGRectGetMidX(f) - b.size.width / 2) < 2) title = label->text();
        }
        return title;
    }
    bool TabBarOnScreen() {
        auto bar = scene_.tabs->tabBar();
        if (bar->isHidden() || !bar->window()) return false;
        const CGRect f = OnScreen(bar);
        return f.origin.y < ScreenHeight() && CGRectGetMaxY(f) <= ScreenHeight() + 1;
    }
    CGFloat TabBarTop() { return OnScreen(scene_.tabs->tabBar()).origin.y; }
    // The bottom of the list's view on the screen.
    CGFloat ListBottom() {
        return CGRectGetMaxY(OnScreen(list_->view()));
    }
    CGFloat ScreenHeight() { return h().interfaceSize().height; }
    CGRect OnScreen(const UIViewPtr& v) { return h().interfaceFrameOf(v); }
    CGRect ToolbarOnScreen() { return OnScreen(scene_.navigation->toolbar()); }
    CGFloat ToolbarTop() { return ToolbarOnScreen().origin.y; }
    CGFloat ToolbarBottom() { return CGRectGetMaxY(ToolbarOnScreen()); }
    bool ToolbarShown() {
        auto bar = scene_.navigation->toolbar();
        return bar && !bar->isHidden() && bar->window() && bar->alpha() > 0;
    }
    // Play, share, delete and more, in this order from the navigation bar's left end,
    // before its title.
    bool ActionsAtTheNavigationBarsLeft() {
        auto bar = scene_.navigation->navigationBar();
        UIViewPtr titleView = list_->navigationItem()->titleView();
        const CGRect title = OnScreen(titleView ? titleView : bar->titleLabel());
        CGFloat x = 0;
        for (const auto& item :
             {list_->barButtonPlay(), list_->barButtonShare(), list_->barButtonDelete(), list_->barButtonMore()}) {
            auto v = item ? item->itemView() : nullptr;
            if (!v || v->superview() != bar || v->isHidden()) return false;
            const CGRect f = OnScreen(v);
            if (f.origin.x < x || CGRectGetMaxX(f) > title.origin.x) return false;
            x = CGRectGetMaxX(f);
        }
        return true;
    }

    zqe_test::TempDir tmp_{"photo_list_selection"};
    std::unique_ptr<UITestHarness> harness_;
    UITestHarness& h() { return *harness_; }
    photo_list_test::PhotoListScene scene_;
    QXPPhotoListViewControllerPtr list_;
};

// Whichever way the user leaves selection mode, nothing of it stays: the bar names the
// album again, the tab bar is back with the list reaching down to it, no toolbar, no tile
// checked, and a tap on a tile opens it. The next selection mode starts empty.
TEST_P(PhotoListSelection, LeavingSelectionModeAnyWayLeavesNothingOfItBehind) {
    const std::vector<std::string> titles = ShownTitles();
    ASSERT_EQ(titles.size(), static_cast<size_t>(kSceneItems));
    const std::string album = BarTitle();
    ASSERT_EQ(album, "Camera Roll");
    ASSERT_TRUE(TabBarOnScreen());

    struct Way {
        const char* name;
        int selected;  // how many tiles to select first
        std::function<void()> leave;
    };
    std::vector<Way> ways = {
        {"its Cancel button", 2, [&] { TapItem(list_->cancelButton()); }},
        {"a share sheet cancelled", 2,
         [&] {
             TapItem(list_->barButtonShare());
             ASSERT_TRUE(Until([&] { return ShareSheetShown(); }));
             TapButton("Cancel");
         }},
        {"a share to Open in... that no application takes, and its alert", 1,
         [&] {
             TapItem(list_->barButtonShare());
             TapButton("Open in...");
             TapButton("OK");
         }},
        {"a slideshow of the selection, then back", 2,
         [&] {
             TapItem(list_->barButtonPlay());
             ASSERT_TRUE(Until([&] { return scene_.navigation->topViewController() != list_; }));
             scene_.navigation->popViewControllerAnimated(false);
             h().advance(1.0);
         }},
        {"a screen over the list that leaves without a word (as the regional share sheet when cancelled)", 2,
         [&] {
             auto cover = std::make_shared<UIViewController>();
             list_->presentViewController_animated_completion(cover, true, nullptr);
             h().advance(1.0);
             ASSERT_TRUE(cover->view()->window());
             cover->dismissViewControllerAnimated_completion(true, nullptr);
             h().advance(1.0);
             ASSERT_FALSE(cover->view()->window());
         }},
    };
    // The tablet's share sheet hangs from the share button in a popover, which a tap
    // beside it closes (over the rightmost tile, far from the button at the navigation
    // bar's left).
    if (GetParam().tablet)
        ways.push_back({"a share sheet closed by a tap beside it", 2, [&] {
                            TapItem(list_->barButtonShare());
                            ASSERT_TRUE(Until([&] { return ShareSheetShown(); }));
                            UIViewPtr rightmost;
                            for (const auto& t : titles) {
                                auto tile = TileOf(t);
                                if (!rightmost || OnScreen(tile).origin.x > OnScreen(rightmost).origin.x)
                                    rightmost = tile;
                            }
                            h().tap(rightmost);
                            h().advance(1.0);
                            EXPECT_FALSE(ShareSheetShown());
                        }});
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Select({titles.begin() + 1, titles.begin() + 1 + way.selected});
        // What selection mode shows: the count as the title, the actions (a phone's toolbar
        // over the bottom, a tablet's at the navigation bar's left).
        EXPECT_EQ(BarTitle(), way.selected == 1 ? "1 Item Selected" : std::to_string(way.selected) + " Items Selected");
        EXPECT_EQ(CheckedTitles(list_).size(), static_cast<size_t>(way.selected));
        EXPECT_FALSE(TabBarOnScreen());
        if (GetParam().tablet) {
            EXPECT_FALSE(ToolbarShown());
            EXPECT_TRUE(ActionsAtTheNavigationBarsLeft());
            // No band is left where the tab bar was.
            EXPECT_NEAR(ListBottom(), ScreenHeight(), 0.5);
        } else {
            EXPECT_TRUE(ToolbarShown());
            // The toolbar stands at the screen's foot and the list reaches down to it: no
            // band is left where the tab bar was.
            EXPECT_NEAR(ToolbarBottom(), ScreenHeight(), 0.5);
            EXPECT_NEAR(ListBottom(), ToolbarTop(), 0.5);
        }

        way.leave();
        ASSERT_TRUE(Until([&] { return scene_.navigation->topViewController() == list_ && !list_->presentedViewController(); }));
        h().advance(1.0);

        EXPECT_FALSE(list_->isSelectItemMode());
        EXPECT_EQ(BarTitle(), album);
        EXPECT_TRUE(TabBarOnScreen());
        EXPECT_FALSE(ToolbarShown());
        EXPECT_NEAR(ListBottom(), TabBarTop(), 0.5);
        EXPECT_TRUE(CheckedTitles(list_).empty());
        // The next selection mode starts with nothing selected.
        Menu("Select Items");
        EXPECT_EQ(BarTitle(), "Select Items");
        EXPECT_TRUE(CheckedTitles(list_).empty());
        TapItem(list_->cancelButton());
        EXPECT_EQ(BarTitle(), album);
        // A tap on a tile opens it.
        Tap(TileOf(titles[0])->thumbnailButton);
        EXPECT_TRUE(Until([&] {
            return std::dynamic_pointer_cast<QXPPhotoViewerViewController>(scene_.navigation->topViewController()) !=
                   nullptr;
        }));
        scene_.navigation->popViewControllerAnimated(false);
        h().advance(1.0);
        ASSERT_EQ(scene_.navigation->topViewController(), list_);
    }
}

// The selection toolbar's play button plays the selection, in the order it was picked:
// the viewer counts two items, shows the one picked last first (a slideshow starts from
// its last item) and steps only between the two.
TEST_P(PhotoListSelection, TheSelectionsPlayButtonPlaysExactlyTheSelectionInTheOrderPicked) {
    const std::vector<std::string> titles = ShownTitles();
    ASSERT_EQ(titles.size(), static_cast<size_t>(kSceneItems));
    const std::vector<std::string> picked = {titles[3], titles[1]};
    Select(picked);
    TapItem(list_->barButtonPlay());
    QXPPhotoViewerViewControllerPtr viewer;
    ASSERT_TRUE(Until([&] {
        viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(scene_.navigation->topViewController());
        return viewer && viewer->isViewLoaded();
    }));
    EXPECT_TRUE(viewer->isSlideShowing());
    auto items = viewer->dataSource()->images();
    ASSERT_TRUE(items);
    std::vector<std::string> played;
    for (const auto& p : *items) played.push_back(p->title());
    EXPECT_EQ(played, picked);
    // The bar counts the two, starting with the one picked last.
    EXPECT_EQ(BarTitle(), "1 / 2");
    EXPECT_EQ((*items)[static_cast<size_t>(viewer->currentIndex())]->title(), picked.back());
    // Steps stay within the two, both come.
    std::set<int32_t> shown;
    for (int step = 0; step < 8; ++step) {
        h().advance(1.0);
        shown.insert(viewer->currentIndex());
    }
    EXPECT_EQ(shown, (std::set<int32_t>{0, 1}));
}

// Selection mode begun while the delete hint shows: a phone's selection toolbar takes the
// hint's place and outlives the hint's 3 s; a tablet's selection mode, in the navigation
// bar, leaves the hint its toolbar, which goes after its 3 s as it would have anyway.
TEST_P(PhotoListSelection, SelectionModeOverTheDeleteHintKeepsWhatEachIdiomShows) {
    list_->showDeleteHint(1);
    h().advance(0.5);
    ASSERT_TRUE(ToolbarShown());
    // Straight in (the menu's taps would take the hint's 3 s).
    list_->didClickSelectItem(NSLocalizedString("STRING_SELECT_ITEM", ""));
    h().advance(0.5);
    ASSERT_TRUE(list_->isSelectItemMode());
    EXPECT_TRUE(ToolbarShown());
    h().advance(3.0);  // past the hint's 3 s
    EXPECT_TRUE(list_->isSelectItemMode());
    if (GetParam().tablet) {
        EXPECT_FALSE(ToolbarShown()) << "the hint's toolbar goes with its timer";
        EXPECT_TRUE(ActionsAtTheNavigationBarsLeft());
    } else {
        EXPECT_TRUE(ToolbarShown()) << "the selection toolbar stays";
        EXPECT_EQ(list_->toolbarItems().front(), list_->barButtonPlay());
    }
    TapItem(list_->cancelButton());
    h().advance(1.0);
    EXPECT_FALSE(ToolbarShown());
}

INSTANTIATE_TEST_SUITE_P(Idioms, PhotoListSelection,
                         ::testing::Values(Idiom{"phone", false}, Idiom{"tablet", true}),
                         [](const ::testing::TestParamInfo<Idiom>& info) { return std::string(info.param.name); });

}  // namespace photo_list_selection_test
