// The popover: placement beside its anchor, dismissal by a tap beside it.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

struct Watcher : UIPopoverControllerDelegate {
    int dismissed = 0;
    bool allow = true;
    bool popoverControllerShouldDismissPopover(UIPopoverController*) override { return allow; }
    void popoverControllerDidDismissPopover(UIPopoverController*) override { ++dismissed; }
};

TEST(Popovers, ShowsBelowTheItemAndATapBesideDismissesAndReports) {
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto window = h.makeWindow();
    auto toolbar = std::make_shared<UIToolbar>(CGRectMake(0, 20, 768, 44));
    auto item = UIBarButtonItem::initWithTitle_style("Settings", UIBarButtonItemStylePlain);
    toolbar->setItems({item});
    window->addSubview(toolbar);
    window->layoutIfNeeded();
    auto content = std::make_shared<UIViewController>();
    content->setPreferredContentSize(CGSizeMake(320, 400));
    auto popover = UIPopoverController::initWithContentViewController(content);
    auto watcher = std::make_shared<Watcher>();
    popover->setDelegate(watcher);
    popover->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(item, UIPopoverArrowDirectionAny, true);
    h.settle();
    EXPECT_TRUE(popover->isPopoverVisible());
    EXPECT_TRUE(content->isVisible());
    CGRect box = popover->containerView()->frame();
    EXPECT_EQ(box.size, CGSizeMake(320, 400));
    EXPECT_GE(box.origin.y, 64);
    // A tap inside does not dismiss; beside it, the delegate decides.
    h.tap(CGPointMake(box.origin.x + 20, box.origin.y + 20));
    EXPECT_TRUE(popover->isPopoverVisible());
    watcher->allow = false;
    h.tap(CGPointMake(700, 1000));
    EXPECT_TRUE(popover->isPopoverVisible());
    watcher->allow = true;
    h.tap(CGPointMake(700, 1000));
    EXPECT_FALSE(popover->isPopoverVisible());
    EXPECT_FALSE(content->isVisible());
    EXPECT_EQ(watcher->dismissed, 1);
    // A dismissal in code reports nothing.
    popover->presentPopoverFromRect_inView_permittedArrowDirections_animated(CGRectMake(100, 900, 50, 50), window,
                                                                            UIPopoverArrowDirectionAny, false);
    EXPECT_LT(popover->containerView()->frame().origin.y, 900);
    popover->dismissPopoverAnimated(true);
    EXPECT_EQ(watcher->dismissed, 1);
}

}  // namespace
