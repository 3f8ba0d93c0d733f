// The split view: columns per orientation, the master moved into a popover where the
// delegate hides it, appearance of the master as it leaves and comes back.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

// Serves as both master and detail. Each sits inside a navigation controller, so the counts also
// depend on appearance calls being passed down to the nested controller.
struct Counting : UIViewController {
    int appeared = 0, disappeared = 0;
    void viewDidAppear(bool) override { ++appeared; }
    void viewDidDisappear(bool) override { ++disappeared; }
};

// Records what the split view reports. With keepVisible false the base class decides, and the
// first test expects that to mean hidden in portrait and shown in landscape.
struct Delegate : UISplitViewControllerDelegate {
    bool keepVisible = false;
    int hides = 0, shows = 0;
    UIBarButtonItem* item = nullptr;
    bool splitViewController_shouldHideViewController_inOrientation(UISplitViewController* s, UIViewController* m,
                                                                   int o) override {
        return keepVisible ? false : UISplitViewControllerDelegate::splitViewController_shouldHideViewController_inOrientation(s, m, o);
    }
    void splitViewController_willHideViewController_withBarButtonItem_forPopoverController(
        UISplitViewController*, UIViewController*, UIBarButtonItem* i, UIPopoverController*) override {
        ++hides;
        // A plain pointer that owns nothing. It is held only from a hide to the next show, which
        // clears it, so a test must use it while the master is hidden.
        item = i;
    }
    void splitViewController_willShowViewController_invalidatingBarButtonItem(UISplitViewController*,
                                                                            UIViewController*,
                                                                            UIBarButtonItem*) override {
        ++shows;
        item = nullptr;
    }
};

class SplitView : public ::testing::Test {
protected:
    void SetUp() override {
        // The title goes on the inner controller, yet the first test expects it on the bar button
        // item, so it has to come through the navigation controller wrapped around the master.
        master->setTitle("Settings");
        split->setViewControllers({std::make_shared<UINavigationController>(master),
                                   std::make_shared<UINavigationController>(detail)});
    }
    // Members are built in declaration order, and the window is made from the harness, so the
    // harness must stay above it.
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    UIWindowPtr window = h.makeWindow();
    std::shared_ptr<Counting> master = std::make_shared<Counting>();
    std::shared_ptr<Counting> detail = std::make_shared<Counting>();
    UISplitViewControllerPtr split = std::make_shared<UISplitViewController>();
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

TEST_F(SplitView, LandscapeShowsBothColumnsAndPortraitMovesTheMasterIntoAPopover) {
    split->setDelegate(delegate);
    window->setRootViewController(split);
    h.settle();
    // Portrait at start: hidden from the first layout on, and the delegate has the item.
    EXPECT_TRUE(split->isMasterHidden());
    EXPECT_EQ(delegate->hides, 1);
    // A master hidden from the start must not be counted as having appeared; its first appearance
    // comes with the turn to landscape.
    EXPECT_EQ(master->appeared, 0);
    h.rotate(UIInterfaceOrientationLandscapeLeft);
    h.settle();
    EXPECT_FALSE(split->isMasterHidden());
    EXPECT_EQ(delegate->shows, 1);
    EXPECT_EQ(master->appeared, 1);
    EXPECT_EQ(detail->appeared, 1);
    // Landscape root bounds are 1024 wide: a 320-point master, the divider, the detail.
    EXPECT_EQ(split->masterViewController()->view()->frame().size.width, 320);
    // The divider takes one point: 1024 - 320 - 1 leaves 703 for the detail.
    EXPECT_EQ(split->detailViewController()->view()->frame().size.width, 1024 - 321);

    h.rotate(UIInterfaceOrientationPortrait);
    h.settle();
    EXPECT_TRUE(split->isMasterHidden());
    EXPECT_EQ(delegate->hides, 2);
    // Stops the test here if no item was handed over, since the following lines dereference it.
    ASSERT_NE(delegate->item, nullptr);
    EXPECT_EQ(delegate->item->title(), "Settings");
    EXPECT_EQ(master->disappeared, 1);
    // With the master hidden, neither column nor divider takes space, so the detail gets the full
    // 768.
    EXPECT_EQ(split->detailViewController()->view()->frame().size.width, 768);

    // The item shows the master in the popover; rotating back brings it home.
    delegate->item->sendAction();
    h.settle();
    EXPECT_TRUE(split->masterPopover()->isPopoverVisible());
    // Being shown in the popover counts as an appearance, the second after the landscape one.
    EXPECT_EQ(master->appeared, 2);
    h.rotate(UIInterfaceOrientationLandscapeLeft);
    h.settle();
    EXPECT_FALSE(split->masterPopover()->isPopoverVisible());
    EXPECT_FALSE(split->isMasterHidden());
    EXPECT_EQ(delegate->shows, 2);
    // Checks the container as well: the master's view must sit in the 320-point column again.
    EXPECT_EQ(split->masterViewController()->view()->superview()->frame().size.width, 320);
    EXPECT_TRUE(master->isVisible());
}

TEST_F(SplitView, ADelegateThatNeverHidesKeepsTheColumnInPortraitAndEmbeddedViewsFollowTheirHost) {
    // Set before the first layout, because the hide decision is expected as early as that.
    delegate->keepVisible = true;
    split->setDelegate(delegate);
    auto host = std::make_shared<UIViewController>();
    window->setRootViewController(host);
    h.settle();
    // Embedded in a screen's view, as a settings page does: the columns follow its size.
    auto mainView = std::make_shared<UIView>(CGRectMake(0, 64, 768, 900));
    host->view()->addSubview(mainView);
    host->addChildViewController(split);
    // Bounds rather than frame: mainView starts at y 64 in its host, and its frame would push the
    // columns down by another 64.
    split->view()->setFrame(mainView->bounds());
    mainView->addSubview(split->view());
    h.settle();
    EXPECT_FALSE(split->isMasterHidden());
    EXPECT_EQ(delegate->hides, 0);
    EXPECT_EQ(split->detailViewController()->view()->frame().size.width, 768 - 321);
    split->view()->setFrame(CGRectMake(0, 0, 600, 900));
    window->layoutIfNeeded();
    // Only the detail absorbs the change: it goes from 447 to 279 while master and divider keep
    // their 321.
    EXPECT_EQ(split->detailViewController()->view()->frame().size.width, 600 - 321);
}

}  // namespace
