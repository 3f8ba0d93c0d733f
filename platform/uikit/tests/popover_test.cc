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

// A form sheet the popover's content presents (a sheet chosen from a sharing sheet): its
// bar lies at the sheet's top across its width, and a tap on the sheet that no view of it
// takes leaves the popover and the sheet up; a tap beside both still closes the popover.
TEST(Popovers, AFormSheetItsContentPresentsKeepsItsTouchesAndItsBarFitsIt) {
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto window = h.makeWindow();
    window->setRootViewController(std::make_shared<UIViewController>());
    h.settle();
    auto content = std::make_shared<UIViewController>();
    content->setPreferredContentSize(CGSizeMake(320, 300));
    auto popover = UIPopoverController::initWithContentViewController(content);
    auto watcher = std::make_shared<Watcher>();
    popover->setDelegate(watcher);
    popover->presentPopoverFromRect_inView_permittedArrowDirections_animated(CGRectMake(600, 20, 40, 44), window,
                                                                            UIPopoverArrowDirectionAny, false);
    h.settle();
    auto sheet = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    sheet->setModalPresentationStyle(UIModalPresentationFormSheet);
    content->presentViewController_animated_completion(sheet, false, nullptr);
    h.settle();
    const CGRect bar = sheet->navigationBar()->convertRect_toView(sheet->navigationBar()->bounds(), nullptr);
    const CGRect frame = sheet->view()->convertRect_toView(sheet->view()->bounds(), nullptr);
    EXPECT_EQ(frame.size, CGSizeMake(540, 620));
    EXPECT_EQ(bar.origin.y, frame.origin.y);
    EXPECT_EQ(bar.size.width, 540);
    // The bar's empty middle and the sheet's page take nothing: nothing closes.
    h.tap(CGPointMake(CGRectGetMidX(bar), CGRectGetMidY(bar)));
    h.tap(CGPointMake(CGRectGetMidX(frame), CGRectGetMidY(frame)));
    EXPECT_TRUE(popover->isPopoverVisible());
    EXPECT_EQ(content->presentedViewController(), sheet);
    EXPECT_EQ(watcher->dismissed, 0);
    content->dismissViewControllerAnimated_completion(false, nullptr);
    h.settle();
    h.tap(CGPointMake(100, 1000));
    EXPECT_FALSE(popover->isPopoverVisible());
    EXPECT_EQ(watcher->dismissed, 1);
}

// An item given to the navigation bar just before the popover or the sheet shows from it
// (a screen rebuilds its bar items as a button of them is tapped): the popover and the
// sheet stand under the item, not at the bar's corner.
TEST(Popovers, AnItemJustGivenToItsBarAnchorsWhereTheBarPutsIt) {
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto window = h.makeWindow();
    auto nav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
    window->setRootViewController(nav);
    h.settle();
    auto page = nav->topViewController();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(0, 0, 32, 32));
    auto item = UIBarButtonItem::initWithCustomView(button);
    auto other = UIBarButtonItem::initWithTitle_style("More", UIBarButtonItemStylePlain);
    page->navigationItem()->setRightBarButtonItems({other, item});
    const CGRect anchor = [&] {
        nav->navigationBar()->layoutIfNeeded();
        return button->convertRect_toView(button->bounds(), nullptr);
    }();
    // Rebuilt with a button of its own, and shown from at once.
    auto fresh = [] {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setFrame(CGRectMake(0, 0, 32, 32));
        return UIBarButtonItem::initWithCustomView(b);
    };
    auto again = fresh();
    page->navigationItem()->setRightBarButtonItems({other, again});
    auto content = std::make_shared<UIViewController>();
    content->setPreferredContentSize(CGSizeMake(100, 100));
    auto popover = UIPopoverController::initWithContentViewController(content);
    popover->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(again, UIPopoverArrowDirectionAny, false);
    h.settle();
    const CGRect box = popover->containerView()->frame();
    EXPECT_NEAR(CGRectGetMidX(box), CGRectGetMidX(anchor), 1);
    EXPECT_GE(box.origin.y, CGRectGetMaxY(anchor));
    popover->dismissPopoverAnimated(false);

    page->navigationItem()->setRightBarButtonItems({other, fresh()});
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "Cast to", std::weak_ptr<UIActionSheetDelegate>(), "", "", {"One", "Two"});
    sheet->showFromBarButtonItem_animated(page->navigationItem()->rightBarButtonItems().back(), false);
    h.settle();
    auto one = h.button("One");
    ASSERT_TRUE(one);
    EXPECT_NEAR(h.screenCenterOf(one).x, CGRectGetMidX(anchor), 150);
    EXPECT_GT(h.screenCenterOf(one).y, CGRectGetMaxY(anchor));
    sheet->dismissWithClickedButtonIndex_animated(0, false);
}

namespace {

// A popover, and a tablet's action sheet next to its button, point at what they hang
// from: an arrow in the panel's colour in the gap between them, across from the anchor's
// middle, up at an anchor above, down at one below.
TEST(Popovers, APanelPointsAtItsAnchorWithAnArrow) {
    struct Case {
        const char* name;
        bool sheet;    // an action sheet, else a popover
        bool fromLow;  // from a rectangle near the screen's foot, else from a bar item at its top
    };
    const Case cases[] = {{"popover below its item", false, false},
                          {"popover above its rectangle", false, true},
                          {"sheet below its item", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
        auto window = h.makeWindow();
        window->setBackgroundColor(UIColor::whiteColor());
        auto toolbar = std::make_shared<UIToolbar>(CGRectMake(0, 20, 768, 44));
        auto item = UIBarButtonItem::initWithTitle_style("Share", UIBarButtonItemStylePlain);
        toolbar->setItems({UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace), item});
        window->addSubview(toolbar);
        window->layoutIfNeeded();
        const CGRect low = CGRectMake(300, 900, 40, 40);
        auto itemView = item->itemView();
        const CGRect anchor = c.fromLow ? low : itemView->convertRect_toView(itemView->bounds(), nullptr);
        UIPopoverControllerPtr popover;
        std::shared_ptr<UIActionSheet> sheet;
        UIViewPtr panel;
        if (c.sheet) {
            sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
                "", {}, "Cancel", "", {"Email"});
            sheet->showFromBarButtonItem_animated(item, false);
            panel = sheet;
        } else {
            auto content = std::make_shared<UIViewController>();
            content->setPreferredContentSize(CGSizeMake(320, 300));
            content->view()->setBackgroundColor(UIColor::blueColor());
            popover = UIPopoverController::initWithContentViewController(content);
            const unsigned any = UIPopoverArrowDirectionAny;
            if (c.fromLow)
                popover->presentPopoverFromRect_inView_permittedArrowDirections_animated(low, window, any, false);
            else
                popover->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(item, any, false);
            panel = popover->containerView();
        }
        h.settle();
        const CGRect box = h.interfaceFrameOf(panel);
        const CGFloat mid = CGRectGetMidX(anchor);
        ASSERT_GT(mid, box.origin.x + 20);
        ASSERT_LT(mid, CGRectGetMaxX(box) - 20);
        // In the gap: the arrow's body across from the anchor, nothing beside it.
        const CGFloat gapY = c.fromLow ? CGRectGetMaxY(box) + 3 : box.origin.y - 3;
        EXPECT_LT(c.fromLow ? CGRectGetMaxY(box) : CGRectGetMaxY(anchor), gapY);
        Snapshot shot = h.snapshot();
        const uint32_t arrow = shot.pixelAtPoint(CGPointMake(mid, gapY));
        EXPECT_GT(shot.redAt(CGPointMake(mid + 30, gapY)), 230) << "the window (under the box's faint shadow)";
        if (c.sheet) {
            EXPECT_LT(shot.redAt(CGPointMake(mid, gapY)), 100) << std::hex << arrow;  // the sheet's dark grey
        } else {
            EXPECT_LT(shot.redAt(CGPointMake(mid, gapY)), 40) << std::hex << arrow;  // the content's blue
            EXPECT_GT(shot.blueAt(CGPointMake(mid, gapY)), 200) << std::hex << arrow;
        }
        if (sheet) sheet->dismissWithClickedButtonIndex_animated(0, false);
        if (popover) popover->dismissPopoverAnimated(false);
    }
}

}  // namespace

namespace {

// A turn while a panel is up lays it out in the turned interface: a tablet's popover and
// action sheet hang from their bar item where the turned bar put it, upright; a phone's
// sheet spans the turned screen's foot. (Left in the old orientation they stood sideways
// across the screen.)
TEST(Popovers, PanelsFollowATurn) {
    struct Case {
        const char* name;
        bool tablet;
        bool sheet;  // an action sheet, else a popover
    };
    const Case cases[] = {{"tablet popover", true, false}, {"tablet sheet", true, true}, {"phone sheet", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UITestHarness h{c.tablet ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                        c.tablet ? CGSizeMake(768, 1024) : CGSizeMake(320, 568), 1};
        auto window = h.makeWindow();
        auto nav = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
        window->setRootViewController(nav);
        h.settle();
        auto item = UIBarButtonItem::initWithTitle_style("Cast", UIBarButtonItemStylePlain);
        nav->topViewController()->navigationItem()->setRightBarButtonItem(item);
        h.settle();
        UIPopoverControllerPtr popover;
        std::shared_ptr<UIActionSheet> sheet;
        if (c.sheet) {
            sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
                "Cast to", {}, "Cancel", "", {"Living Room", "Kitchen"});
            sheet->showFromBarButtonItem_animated(item, false);
        } else {
            auto content = std::make_shared<UIViewController>();
            content->setPreferredContentSize(CGSizeMake(320, 200));
            popover = UIPopoverController::initWithContentViewController(content);
            popover->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(item, UIPopoverArrowDirectionAny,
                                                                                      false);
        }
        h.settle();
        const UIViewPtr panel = c.sheet ? UIViewPtr(sheet) : popover->containerView();
        const CGSize upright = h.interfaceFrameOf(panel).size;

        h.rotate(UIInterfaceOrientationLandscapeLeft);
        h.advance(1.0);
        const CGSize screen = h.interfaceSize();
        const CGRect box = h.interfaceFrameOf(panel);
        SCOPED_TRACE(testing::Message() << "panel at " << box.origin.x << ", " << box.origin.y << " " << box.size.width
                                        << " x " << box.size.height << " on " << screen.width << " x " << screen.height);
        EXPECT_GE(box.origin.x, -0.5);
        EXPECT_GE(box.origin.y, -0.5);
        EXPECT_LE(CGRectGetMaxX(box), screen.width + 0.5);
        EXPECT_LE(CGRectGetMaxY(box), screen.height + 0.5);
        if (c.tablet) {
            EXPECT_EQ(box.size, upright) << "the panel stands sideways";
            const CGRect anchor = h.interfaceFrameOf(item->itemView());
            EXPECT_GE(box.origin.y, CGRectGetMaxY(anchor)) << "not below its item";
            EXPECT_LT(box.origin.x, CGRectGetMidX(anchor));
            EXPECT_GT(CGRectGetMaxX(box), CGRectGetMidX(anchor)) << "not across from its item";
        } else {
            EXPECT_EQ(box.size.width, screen.width) << "the sheet does not span the turned screen";
            EXPECT_EQ(CGRectGetMaxY(box), screen.height) << "the sheet is not at the turned screen's foot";
        }
        if (c.sheet) {
            auto kitchen = h.button("Kitchen");
            ASSERT_TRUE(kitchen);
            const CGRect row = h.interfaceFrameOf(kitchen);
            EXPECT_GT(row.size.width, row.size.height) << "the rows stand sideways";
            sheet->dismissWithClickedButtonIndex_animated(sheet->cancelButtonIndex(), false);
        } else {
            popover->dismissPopoverAnimated(false);
        }
        h.rotate(UIInterfaceOrientationPortrait);
    }
}

}  // namespace
// A popover hanging from a bar item and an alert, each up while the interface turns, turn
// with it: the popover stands upright below the item where the turned bar puts it, the
// alert in the middle of the turned screen (before, both stayed as the portrait screen had
// them, lying on their side across the landscape one).
TEST(Popovers, APopoverAndAnAlertTurnWithTheInterface) {
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto window = h.makeWindow();
    auto top = std::make_shared<UIViewController>();
    auto item = UIBarButtonItem::initWithTitle_style("Share", UIBarButtonItemStylePlain);
    top->navigationItem()->setRightBarButtonItem(item);
    window->setRootViewController(std::make_shared<UINavigationController>(top));
    h.settle();
    auto content = std::make_shared<UIViewController>();
    content->setPreferredContentSize(CGSizeMake(320, 400));
    content->view()->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0, 0.5, 1, 1));
    auto popover = UIPopoverController::initWithContentViewController(content);
    popover->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(item, UIPopoverArrowDirectionAny, false);
    h.settle();
    const std::vector<int> turns = {UIInterfaceOrientationLandscapeLeft, UIInterfaceOrientationPortrait,
                                    UIInterfaceOrientationLandscapeRight, UIInterfaceOrientationPortrait};
    // Interface points to the portrait screen's.
    auto onScreen = [](CGPoint p) {
        const CGSize portrait = UIScreen::mainScreen()->bounds().size;
        const int o = UIApplication::sharedApplication().statusBarOrientation();
        if (o == UIInterfaceOrientationLandscapeLeft) return CGPointMake(p.y, portrait.height - p.x);
        if (o == UIInterfaceOrientationLandscapeRight) return CGPointMake(portrait.width - p.y, p.x);
        return p;
    };
    for (int orientation : turns) {
        SCOPED_TRACE(orientation);
        h.rotate(orientation);
        h.advance(1.0);
        const CGSize screen = h.interfaceSize();
        const CGRect anchor = h.interfaceFrameOf(item->itemView());
        const CGRect box = h.interfaceFrameOf(popover->containerView());
        EXPECT_EQ(box.size, CGSizeMake(320, 400));
        EXPECT_GE(box.origin.y, CGRectGetMaxY(anchor));
        EXPECT_LE(box.origin.y, CGRectGetMaxY(anchor) + 20);
        EXPECT_NEAR(CGRectGetMidX(box), std::min(CGRectGetMidX(anchor), screen.width - 10 - 160), 1.0);
        // On the screen: the popover's colour just inside two opposite corners, another
        // beside its left edge.
        const Snapshot shot = h.snapshot();
        for (CGPoint corner : {CGPointMake(box.origin.x + 12, box.origin.y + 12),
                               CGPointMake(CGRectGetMaxX(box) - 12, CGRectGetMaxY(box) - 12)}) {
            EXPECT_NEAR(shot.blueAt(onScreen(corner)), 255, 8) << corner.x << "," << corner.y;
            EXPECT_NEAR(shot.redAt(onScreen(corner)), 0, 8) << corner.x << "," << corner.y;
        }
        EXPECT_LT(shot.blueAt(onScreen(CGPointMake(box.origin.x - 12, box.origin.y + 200))), 200);
    }
    popover->dismissPopoverAnimated(false);
    h.settle();

    auto alert = UIAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles("Turning", "", {},
                                                                                                   "OK", {});
    alert->show();
    h.advance(1.0);
    for (int orientation : turns) {
        SCOPED_TRACE(orientation);
        h.rotate(orientation);
        h.advance(1.0);
        const CGSize screen = h.interfaceSize();
        const CGRect panel = h.interfaceFrameOf(alert);
        EXPECT_EQ(panel.size.width, UIAlertView::kWidth);
        EXPECT_NEAR(CGRectGetMidX(panel), screen.width / 2, 1.0);
        EXPECT_NEAR(CGRectGetMidY(panel), screen.height / 2, 1.0);
        EXPECT_EQ(h.button("OK").get() != nullptr, true);
    }
    alert->dismissWithClickedButtonIndex_animated(0, false);
    h.settle();
}
