// The viewer's external screen (a second monitor connected through the platform) while
// paging moves between photos and a video, and the tablet's thumbnail strip.
#include <gtest/gtest.h>

#include "screens/QXPAirplayViewController.h"
#include "viewer_unit_fixture.h"

namespace {

using zqe_viewer_unit::ViewerUnitTest;

class ViewerExternalScreenTest : public ViewerUnitTest {
protected:
    void TearDown() override {
        if (external_) UIScreen::disconnectExternalScreen(external_);
        external_.reset();
        ViewerUnitTest::TearDown();
    }
    // The viewer's windows on the external screen.
    std::vector<UIWindowPtr> ExternalWindows() const {
        std::vector<UIWindowPtr> out;
        for (const auto& w : viewer_->windows())
            if (w && w->screen() == external_) out.push_back(w);
        return out;
    }
    UIScreenPtr external_;
};

TEST_F(ViewerExternalScreenTest, TheWindowIsMadeReusedAndDroppedWhilePagingAcrossAVideo) {
    auto items = Items(4);
    (*items->images())[2]->setType(QXPPhotoTypeCloudVideo);
    Open(items, 0);
    ASSERT_TRUE(CurrentPageShowsAPicture());
    EXPECT_FALSE(viewer_->checkAirplayEnable());
    EXPECT_FALSE(viewer_->thumbnailListTableViewOnIPad()) << "no strip on the phone";

    // Without a second screen the choice is only recorded.
    auto button = viewer_->setAirPlayView();
    EXPECT_EQ(button->frame().size, CGSizeMake(32, 32));
    viewer_->clickAirplayButton();
    EXPECT_TRUE(viewer_->isAirPlayIsSelected());
    EXPECT_TRUE(viewer_->windows().empty());
    EXPECT_FALSE(viewer_->isCheckedAirPlay());

    external_ = UIScreen::connectExternalScreen(CGSizeMake(1280, 720), 1);
    ASSERT_TRUE(viewer_->checkAirplayEnable());
    viewer_->setAirPlayView();  // the toolbar's next build
    EXPECT_TRUE(viewer_->airplayView()->isSelected());
    viewer_->setCurrentDisplayIndex(1);  // page loading finds the second screen
    ASSERT_EQ(ExternalWindows().size(), 1u);
    UIWindowPtr window = ExternalWindows()[0];
    auto controller = viewer_->airplayViewController();
    ASSERT_TRUE(controller);
    EXPECT_TRUE(viewer_->isCheckedAirPlay());
    EXPECT_EQ(window->frame(), CGRectMake(0, 0, 1280, 720));
    EXPECT_FALSE(window->isHidden());
    EXPECT_EQ(window->rootViewController(), controller);
    EXPECT_EQ(external_->windows(), std::vector<UIWindowPtr>{window});
    // The current still picture reaches the external image view.
    ASSERT_TRUE(RunUntil([&] { return controller->imageView() && controller->imageView()->image(); }));

    // Photo to photo: the same window, a new controller in it.
    viewer_->setCurrentDisplayIndex(0);
    ASSERT_EQ(ExternalWindows().size(), 1u);
    EXPECT_EQ(ExternalWindows()[0], window);
    EXPECT_NE(viewer_->airplayViewController(), controller);
    EXPECT_EQ(window->rootViewController(), viewer_->airplayViewController());

    // Photo to video: the window list goes and the window leaves the screen.
    std::weak_ptr<UIWindow> dropped = window;
    window.reset();
    controller.reset();
    viewer_->setCurrentDisplayIndex(1);
    viewer_->setCurrentDisplayIndex(2);
    EXPECT_TRUE(viewer_->windows().empty());
    EXPECT_FALSE(viewer_->airplayViewController());
    EXPECT_FALSE(viewer_->isCheckedAirPlay());
    EXPECT_TRUE(dropped.expired());
    EXPECT_TRUE(external_->windows().empty());
    // An image handed over now is dropped.
    viewer_->setAirplayContent_setImage(2, UIImage::imageWithCGImage(CGImageCreateFilled(4, 4, 0xFFFF0000)));
    harness_->settle();

    // Back to a photo with the choice kept: a new window with a new controller.
    viewer_->setCurrentDisplayIndex(3);
    ASSERT_EQ(ExternalWindows().size(), 1u);
    ASSERT_TRUE(viewer_->airplayViewController());
    EXPECT_EQ(ExternalWindows()[0]->rootViewController(), viewer_->airplayViewController());

    // Pressing the button again switches it off and drops the list.
    viewer_->clickAirplayButton();
    EXPECT_FALSE(viewer_->isAirPlayIsSelected());
    EXPECT_FALSE(viewer_->airplayView()->isSelected());
    EXPECT_TRUE(viewer_->windows().empty());
    EXPECT_TRUE(external_->windows().empty());
}

class ViewerStripTest : public ViewerUnitTest {
protected:
    bool Tablet() const override { return true; }
};

TEST_F(ViewerStripTest, TenItemsAtIndexThreeHighlightAndSelectRowSix) {
    auto items = Items(10);
    (*items->images())[2]->setFileFormat("MPO");
    Open(items, 3);
    auto strip = viewer_->thumbnailListTableViewOnIPad();
    auto background = viewer_->thumbnailListBackgroundImageView();
    ASSERT_TRUE(strip);
    ASSERT_TRUE(background);
    EXPECT_EQ(background->frame(), CGRectMake(0, 1024 - 54, 768, 54));
    EXPECT_EQ(strip->frame(), CGRectMake(15, 1024 - 52, 768 - 30, 50));
    EXPECT_EQ(strip->numberOfRowsInSection(0), 10);

    viewer_->syncThumbnailListPositionWithAnimation(false);
    ASSERT_TRUE(strip->hasSelection());
    EXPECT_EQ(strip->indexPathForSelectedRow().row, 6);
    auto highlighted = [&](int row) {
        auto cell = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(
            strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)));
        return cell && cell->thumbnailBg.lock() && !cell->thumbnailBg.lock()->isHidden();
    };
    auto badged = [&](int row) {
        auto cell = strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0));
        if (!cell) return false;
        for (const auto& v : cell->subviews())
            if (std::dynamic_pointer_cast<UIImageView>(v) && v->frame().size == CGSizeMake(18, 18)) return true;
        return false;
    };
    ASSERT_TRUE(strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(6, 0)));
    for (const auto& path : strip->indexPathsForVisibleRows()) {
        EXPECT_EQ(highlighted(path.row), path.row == 6) << path.row;
        // Item 2 (a multi-picture file) stands in row 7.
        EXPECT_EQ(badged(path.row), path.row == 7) << path.row;
    }
    // The rows' thumbnails arrive and are kept by thumbnail id.
    ASSERT_TRUE(RunUntil([&] { return viewer_->thumbnails().count((*items->images())[3]->thumbnailObjectID()) == 1; }));

    // A tap on row 0 pages to the last item; the highlight follows, row 0 is not scrolled to.
    viewer_->tableView_didSelectRowAtIndexPath(strip.get(), NSIndexPath::indexPathForRow_inSection(0, 0));
    EXPECT_EQ(viewer_->currentIndex(), 9);
    viewer_->syncThumbnailListPositionWithAnimation(false);
    if (strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0))) {
        EXPECT_TRUE(highlighted(0));
    }
    EXPECT_FALSE(highlighted(6));
}

// Inside a tab bar controller the viewer's view ends above the bar: the strip, its
// background and the current row's highlight stand along that edge, wholly in view (laid
// out by the screen's height, the strip lay under the bar with a sliver of the highlight
// showing above it).
// The viewer is pushed with hidesBottomBarWhenPushed: above a tab bar it covers the
// whole screen while the bar is out of sight, and its strip stands at the screen's bottom
// with the current row's highlight whole; popping it brings the bar back.
TEST_F(ViewerStripTest, PushedAboveATabBarTheViewerCoversTheScreenAndItsStripStandsAtTheBottom) {
    auto items = Items(10);
    viewer_ = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(items, 3);
    navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    auto tabs = std::make_shared<UITabBarController>();
    tabs->setViewControllers({navigation_});
    window_->setRootViewController(tabs);
    harness_->settle();
    auto onScreen = [](const UIViewPtr& v) { return v->convertRect_toView(v->bounds(), nullptr); };
    const CGRect barBefore = onScreen(tabs->tabBar());
    ASSERT_EQ(barBefore, CGRectMake(0, 1024 - UITabBar::kHeight, 768, UITabBar::kHeight));

    navigation_->pushViewController_animated(viewer_, false);
    harness_->settle();
    ASSERT_TRUE(CurrentPageShowsAPicture());

    window_->layoutIfNeeded();  // as the screen lays out before it draws
    const CGFloat width = 768, bottom = 1024;
    EXPECT_EQ(onScreen(viewer_->view()), CGRectMake(0, 0, width, bottom)) << "the viewer covers the screen";
    EXPECT_GE(onScreen(tabs->tabBar()).origin.y, bottom) << "the bar has left the screen";
    EXPECT_NE(window_->hitTest_withEvent(CGPointMake(width / 2, bottom - 10), nullptr), tabs->tabBar().get())
        << "and takes no touches";

    auto strip = viewer_->thumbnailListTableViewOnIPad();
    auto background = viewer_->thumbnailListBackgroundImageView();
    ASSERT_TRUE(strip);
    ASSERT_TRUE(background);
    EXPECT_EQ(onScreen(background), CGRectMake(0, bottom - 54, width, 54));
    EXPECT_EQ(onScreen(strip), CGRectMake(15, bottom - 52, width - 30, 50));

    // The current item's row (6) shows its highlight whole: the highlight's colour at its
    // top and bottom edges in the snapshot.
    viewer_->syncThumbnailListPositionWithAnimation(false);
    harness_->settle();
    auto cell = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(
        strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(6, 0)));
    ASSERT_TRUE(cell);
    auto highlight = cell->thumbnailBg.lock();
    ASSERT_TRUE(highlight);
    ASSERT_FALSE(highlight->isHidden());
    const CGRect mark = onScreen(highlight);
    EXPECT_GE(mark.origin.y, bottom - 52);
    EXPECT_LE(mark.origin.y + mark.size.height, bottom);
    Snapshot shot = harness_->snapshot();
    ASSERT_FALSE(shot.isNull());
    shot.writePNG(tmp_.sub("strip_over_tab_bar.png"));
    const CGFloat midX = mark.origin.x + mark.size.width / 2;
    for (CGFloat y : {mark.origin.y + 1, mark.origin.y + mark.size.height - 1}) {
        const CGPoint at = CGPointMake(midX, y);
        EXPECT_NEAR(shot.redAt(at), 90, 12) << y;
        EXPECT_NEAR(shot.greenAt(at), 170, 12) << y;
        EXPECT_NEAR(shot.blueAt(at), 250, 12) << y;
    }

    navigation_->popViewControllerAnimated(false);
    harness_->settle();
    EXPECT_EQ(onScreen(tabs->tabBar()), barBefore) << "the bar is back with the list";
    EXPECT_EQ(onScreen(navigation_->view()), CGRectMake(0, 0, 768, 1024 - UITabBar::kHeight));
}

// Opened on an item far down the list, after a swipe to the next one and after a turn, the
// strip shows the current item's thumbnail marked in its middle, also once the screen has
// laid itself out again before it draws (placing the strip again took it back to its
// first rows, and a turn built it anew at its first rows, where the marked thumbnail was
// out of sight).
TEST_F(ViewerStripTest, TheMarkedThumbnailStaysInTheStripsMiddleThroughTheScreensLayout) {
    auto items = Items(40);
    Open(items, 20);
    ASSERT_TRUE(CurrentPageShowsAPicture());
    harness_->advance(1.0);  // the strip's animated scroll to the current row
    auto onScreen = [&](const UIViewPtr& v) { return harness_->interfaceFrameOf(v); };
    auto markedRowShowsInTheMiddle = [&](int row) {
        window_->layoutIfNeeded();  // as the screen lays out before it draws
        auto strip = viewer_->thumbnailListTableViewOnIPad();
        if (!strip) return testing::AssertionFailure() << "no strip";
        auto cell = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(
            strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)));
        auto highlight = cell ? cell->thumbnailBg.lock() : nullptr;
        if (!highlight || highlight->isHidden()) return testing::AssertionFailure() << "row " << row << " not marked";
        const CGRect band = onScreen(strip), mark = onScreen(highlight);
        if (mark.origin.x < band.origin.x || CGRectGetMaxX(mark) > CGRectGetMaxX(band))
            return testing::AssertionFailure() << "row " << row << " marked at x " << mark.origin.x << ", outside the strip";
        if (std::abs(CGRectGetMidX(mark) - CGRectGetMidX(band)) > 50)
            return testing::AssertionFailure() << "row " << row << " marked at x " << mark.origin.x << ", not in the middle";
        // The mark's colour at its left and right edges on the screen (the snapshot is the
        // screen as it stands, the window's points; the mark's own points map onto it
        // whichever way the interface is turned).
        const Snapshot shot = harness_->snapshot();
        const CGRect own = highlight->bounds();
        for (CGFloat x : {own.origin.x + 1, CGRectGetMaxX(own) - 1}) {
            const CGPoint at = highlight->convertPoint_toView(CGPointMake(x, CGRectGetMidY(own)), nullptr);
            if (std::abs(shot.redAt(at) - 90) > 12 || std::abs(shot.greenAt(at) - 170) > 12 ||
                std::abs(shot.blueAt(at) - 250) > 12)
                return testing::AssertionFailure() << "no mark drawn at the mark's x " << x;
        }
        return testing::AssertionSuccess();
    };
    // Item 20 of 40 stands in row 19.
    EXPECT_TRUE(markedRowShowsInTheMiddle(19));

    // A swipe with the finger moving right shows item 21 (row 18).
    harness_->drag(CGPointMake(200, 500), CGPointMake(700, 500));
    harness_->advance(1.0);
    ASSERT_EQ(viewer_->currentIndex(), 21);
    EXPECT_TRUE(markedRowShowsInTheMiddle(18));

    // A turn builds the strip again for the turned screen: the mark stays in its middle,
    // in landscape and back upright.
    for (int orientation : {UIInterfaceOrientationLandscapeLeft, UIInterfaceOrientationPortrait}) {
        SCOPED_TRACE(orientation);
        harness_->rotate(orientation);
        harness_->advance(1.0);  // past the turn's animation
        EXPECT_TRUE(markedRowShowsInTheMiddle(18));
    }
}

}  // namespace
