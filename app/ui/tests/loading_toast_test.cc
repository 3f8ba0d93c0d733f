// The loading view (layout by device, dimming, blocking touches) and the toast (its fade
// in, stay and fade out on the virtual clock, its close button, repeated notices).
#include <gtest/gtest.h>

#include <memory>

#include "foundation/UIDevice.h"
#include "ui/QXLoadingView.h"
#include "ui/QXToast.h"
#include "ui_test_support.h"

namespace {

using ui_test::SourceArt;

struct Screen {
    Screen(UIUserInterfaceIdiom idiom, CGSize size)
        : harness(UITestHarness::Options{idiom, size, 1}) {
        window = harness.makeWindow();
        content = std::make_shared<UIView>(CGRectMake(0, 20, size.width, size.height - 20));
        content->setBackgroundColor(UIColor::whiteColor());
        window->addSubview(content);
        button = std::make_shared<UIButton>(CGRectMake(0, 0, size.width, size.height - 20));
        button->addAction_forControlEvents([this](UIControl*, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
        content->addSubview(button);
        harness.settle();
    }
    UITestHarness harness;
    ui_test::BundleResources resources;
    UIWindowPtr window;
    UIViewPtr content;
    UIButtonPtr button;
    int taps = 0;
};

TEST(LoadingView, LayoutFitsTheDevice) {
    struct Case {
        UIUserInterfaceIdiom idiom;
        CGSize screen;
        bool overrideIdiom;  // the device reports no idiom at all
        const char* nib;
        CGFloat height;
    } cases[] = {
        {UIUserInterfaceIdiomPhone, CGSizeMake(320, 568), false, "QXLoadingView_iPhone5", 568},
        {UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), false, "QXLoadingView", 480},
        {UIUserInterfaceIdiomPad, CGSizeMake(768, 1024), false, "QXLoadingView_iPad", 1024},
        {UIUserInterfaceIdiomPhone, CGSizeMake(320, 568), true, "QXLoadingView_iPhone5", 568},
        {UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), true, "QXLoadingView", 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nib);
        UITestHarness harness(UITestHarness::Options{c.idiom, c.screen, 1});
        if (c.overrideIdiom) UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomUnspecified);
        EXPECT_EQ(QXLoadingView::nibNameForDevice(), c.nib);
        auto view = QXLoadingView::setupLoadingView();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->frame().size.height, c.height);
        ASSERT_TRUE(view->indicatorView);
        EXPECT_FALSE(view->indicatorView->isAnimating());
        UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
    }
}

TEST(LoadingView, DimsAndBlocksTouchesUntilRemoved) {
    Screen s(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto loading = QXLoadingView::setupLoadingView();
    ASSERT_TRUE(loading);
    // Removing one that is not shown changes nothing.
    loading->removeLoadingView();
    EXPECT_FALSE(loading->superview());

    loading->setFrameWhenRotateWidth_height(s.content->bounds().size.width, s.content->bounds().size.height);
    EXPECT_TRUE(CGRectEqualToRect(loading->frame(), CGRectMake(0, 0, 320, 460)));
    loading->showLoadingView(s.content);
    s.harness.settle();
    EXPECT_EQ(s.content->subviews().back(), loading);
    EXPECT_TRUE(loading->indicatorView->isAnimating());
    // Black at 0.7 over white: 0.3 of white is left at a corner.
    Snapshot shot = s.harness.snapshot();
    EXPECT_NEAR(shot.redAt(CGPointMake(5, 30)), 77, 2);
    EXPECT_NEAR(shot.greenAt(CGPointMake(5, 470)), 77, 2);

    // Taps anywhere over it reach nothing underneath.
    for (CGPoint p : {CGPointMake(160, 250), CGPointMake(5, 30), CGPointMake(315, 475)}) s.harness.tap(p);
    s.harness.drag(CGPointMake(100, 100), CGPointMake(100, 300));
    EXPECT_EQ(s.taps, 0);

    // Shown on another view it moves there.
    auto other = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
    s.window->addSubview(other);
    loading->showLoadingView(other);
    EXPECT_EQ(loading->superview(), other);
    EXPECT_TRUE(std::find(s.content->subviews().begin(), s.content->subviews().end(), loading) ==
                s.content->subviews().end());
    other->removeFromSuperview();

    loading->showLoadingView(s.content);
    loading->removeLoadingView();
    EXPECT_FALSE(loading->superview());
    EXPECT_FALSE(loading->indicatorView->isAnimating());
    s.harness.tap(CGPointMake(160, 250));
    EXPECT_EQ(s.taps, 1);
}

// A screen that loads: its spinner covers the navigation controller's view, bar and all,
// unless the bar offers the user a way out (Back, or an item of the screen's own), which
// then stays uncovered above the spinner.
TEST(LoadingView, WhileAScreenLoadsABarWithAWayOutStaysUncovered) {
    struct Case {
        const char* name;
        bool inNavigation;
        bool pushed;  // above another screen, so the bar shows Back
        bool hidesBack;
        bool leftItem, rightItem;
        bool coversBar;
    } cases[] = {
        {"the navigation's root", true, false, false, false, false, true},
        {"pushed", true, true, false, false, false, false},
        {"pushed, its Back hidden", true, true, true, false, false, true},
        {"the root with an item on the left", true, false, false, true, false, false},
        {"the root with an item on the right", true, false, false, false, true, false},
        {"outside a navigation", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568), 1});
        ui_test::BundleResources resources;
        UIWindowPtr window = harness.makeWindow();
        auto screen = std::make_shared<UIViewController>();
        screen->setEdgesForExtendedLayout(UIRectEdgeNone);  // below the bar, as the loading screens lay out
        std::shared_ptr<UINavigationController> nc;
        if (c.inNavigation) {
            nc = std::make_shared<UINavigationController>(c.pushed ? std::make_shared<UIViewController>() : screen);
            window->setRootViewController(nc);
            if (c.pushed) nc->pushViewController_animated(screen, false);
        } else {
            window->setRootViewController(screen);
        }
        ASSERT_TRUE(harness.settle());
        auto item = screen->navigationItem();
        item->setHidesBackButton(c.hidesBack);
        if (c.leftItem) item->setLeftBarButtonItem(UIBarButtonItem::initWithTitle_style("Back", UIBarButtonItemStylePlain));
        if (c.rightItem) item->setRightBarButtonItem(UIBarButtonItem::initWithTitle_style("Cancel", UIBarButtonItemStylePlain));

        auto loading = QXLoadingView::showLoadingViewWhileLoading(*screen);
        ASSERT_TRUE(loading);
        const UIViewPtr covered = c.coversBar ? nc->view() : screen->view();
        EXPECT_EQ(loading->superview(), covered);
        EXPECT_TRUE(CGRectEqualToRect(loading->frame(), covered->bounds()));
        EXPECT_TRUE(loading->indicatorView->isAnimating());
        if (nc) {
            const CGRect bar = harness.interfaceFrameOf(nc->navigationBar());
            EXPECT_EQ(harness.interfaceFrameOf(loading).origin.y < CGRectGetMaxY(bar), c.coversBar);
        }
        loading->removeLoadingView();
        window->setRootViewController(nullptr);
    }
}

TEST(Toast, SitsAcrossTheBottomOfTheView) {
    Screen s(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto toast = QXToast::initQXToast();
    ASSERT_TRUE(toast);
    auto host = std::make_shared<UIView>(CGRectMake(0, 0, 320, 460));
    toast->setFrame(CGRectMake(0, 0, 100, 44));
    toast->setLocation_marginBottom(host, 0);
    EXPECT_TRUE(CGRectEqualToRect(toast->frame(), CGRectMake(0, 416, 320, 44)));
    auto wide = std::make_shared<UIView>(CGRectMake(10, 30, 768, 900));
    toast->setLocation_marginBottom(wide, 49);
    EXPECT_TRUE(CGRectEqualToRect(toast->frame(), CGRectMake(0, 900 - 44 - 49, 768, 44)));
}

// The toast's opacity on screen now.
double Shown(const QXToastPtr& t) { return t->layer()->presentationLayer().opacity; }

TEST(Toast, FadesInStaysAndFadesOut) {
    Screen s(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto toast = QXToast::initQXToast();
    ASSERT_TRUE(toast);
    toast->appearedAndSetText_addView_andTime("Saved to the album", s.content, 3.0);
    toast->setLocation_marginBottom(s.content, 0);
    EXPECT_EQ(s.content->subviews().back(), toast);
    EXPECT_EQ(toast->notificationText->text(), "Saved to the album");
    EXPECT_NEAR(Shown(toast), 0, 0.01);

    s.harness.advance(0.25);
    EXPECT_GT(Shown(toast), 0.2);
    EXPECT_LT(Shown(toast), 0.8);
    s.harness.advance(0.26);  // 0.51 s: fully in
    EXPECT_NEAR(Shown(toast), 1, 1e-6);

    // The bar's own art shows, over the white content.
    Snapshot shot = s.harness.snapshot();
    Snapshot bar = SourceArt("MVP_info_bar", 1);
    ASSERT_FALSE(bar.isNull());
    const uint32_t art = bar.pixel(0, 30);
    const double a = ((art >> 24) & 0xff) / 255.0;
    EXPECT_NEAR(shot.redAt(CGPointMake(3, 20 + 416 + 30)), ((art >> 16) & 0xff) * a + 255 * (1 - a), 3);

    s.harness.advance(2.98);  // 3.49 s: still fully in
    EXPECT_NEAR(Shown(toast), 1, 1e-6);
    EXPECT_TRUE(toast->superview());
    s.harness.advance(0.26);  // 3.75 s: half way out
    EXPECT_GT(Shown(toast), 0.2);
    EXPECT_LT(Shown(toast), 0.8);
    EXPECT_TRUE(toast->superview());
    s.harness.advance(0.26);  // 4.01 s: gone
    EXPECT_FALSE(toast->superview());
}

TEST(Toast, CloseButtonRemovesAtOnceAndTheLaterHideOnlyAnimates) {
    Screen s(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto toast = QXToast::initQXToast();
    ASSERT_TRUE(toast);
    for (int notice = 0; notice < 3; ++notice) {
        toast->appearedAndSetText_addView_andTime("Notice", s.content, 3.0);
        toast->setLocation_marginBottom(s.content, 0);
        s.harness.advance(0.6);
        ASSERT_TRUE(toast->superview());
        int closes = 0;
        UIView* before = toast->superview().get();
        s.harness.tap(toast->closeButton);
        if (!toast->superview() && before) ++closes;
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(s.taps, 0);  // the tap was the close button's, not the content's
        // One action on the button, however many notices set the toast up.
        EXPECT_EQ(toast->closeButton->actionCountForControlEvents(UIControlEventTouchUpInside), 1u);
        // The hide still scheduled fades the removed toast and leaves it removed.
        s.harness.advance(3.5);
        EXPECT_FALSE(toast->superview());
    }
}

TEST(Toast, ASecondNoticeRestartsTheFadeAndTheFirstHideKeepsItsTime) {
    Screen s(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto toast = QXToast::initQXToast();
    ASSERT_TRUE(toast);
    toast->appearedAndSetText_addView_andTime("First", s.content, 3.0);
    s.harness.advance(1.5);  // in since 0.5 s; its hide is due at 3.5 s
    toast->appearedAndSetText_addView_andTime("Second", s.content, 3.0);
    EXPECT_NEAR(Shown(toast), 0, 0.01);
    EXPECT_EQ(toast->notificationText->text(), "Second");
    s.harness.advance(0.6);  // 2.1 s
    EXPECT_NEAR(Shown(toast), 1, 1e-6);
    s.harness.advance(1.45);  // 3.55 s: the first hide has begun
    EXPECT_LT(Shown(toast), 1);
    s.harness.advance(0.5);  // 4.05 s: out, although the second asked for 3 s until 5.0 s
    EXPECT_FALSE(toast->superview());
}

TEST(Toast, ZeroTimeFadesOutRightAfterTheFadeIn) {
    Screen s(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto toast = QXToast::initQXToast();
    ASSERT_TRUE(toast);
    toast->appearedAndSetText_addView_andTime("Now", s.content, 0);
    s.harness.advance(0.5);
    s.harness.advance(0.25);  // 0.75 s
    EXPECT_LT(Shown(toast), 0.9);
    EXPECT_TRUE(toast->superview());
    s.harness.advance(0.3);  // 1.05 s
    EXPECT_FALSE(toast->superview());
}

}  // namespace
