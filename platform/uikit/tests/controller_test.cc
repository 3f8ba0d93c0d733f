// View controllers: appearance order in tab and navigation containers, modal chains,
// rotation, layout builders and their variants, bars.
#include <gtest/gtest.h>

#include <algorithm>

#include "uikit_testing/UITestHarness.h"

namespace {

std::vector<std::string>* g_log = nullptr;

class Logged : public UIViewController {
public:
    explicit Logged(std::string name, std::string nib = "") : UIViewController(std::move(nib)), name_(std::move(name)) {
        setTitle(name_);
    }
    void viewDidLoad() override { log("load"); }
    void viewWillAppear(bool) override { log("willAppear"); }
    void viewDidAppear(bool) override { log("didAppear"); }
    void viewWillDisappear(bool) override { log("willDisappear"); }
    void viewDidDisappear(bool) override { log("didDisappear"); }
    void willRotateToInterfaceOrientation_duration(int o, double) override {
        log("willRotate" + std::to_string(o) + (UIView::areAnimationsEnabled() ? "" : "?"));
    }
    void willAnimateRotationToInterfaceOrientation_duration(int o, double) override {
        // Inside the animation: the root view already has its final bounds.
        auto b = view()->window() ? rootView()->bounds() : CGRectZero;
        log("willAnimate" + std::to_string(o) + " " + std::to_string(int(b.size.width)) + "x" +
            std::to_string(int(b.size.height)));
    }
    void didRotateFromInterfaceOrientation(int o) override { log("didRotate" + std::to_string(o)); }

    UIView* rootView() {
        UIView* v = view().get();
        while (v->superview() && !std::dynamic_pointer_cast<UIWindow>(v->superview())) v = v->superview().get();
        return v;
    }

private:
    void log(const std::string& what) {
        if (g_log) g_log->push_back(name_ + "." + what);
    }
    std::string name_;
};

class Controllers : public ::testing::Test {
protected:
    void SetUp() override { g_log = &log; }
    void TearDown() override { g_log = nullptr; }
    std::vector<std::string> take() {
        auto out = log;
        log.clear();
        return out;
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

TEST_F(Controllers, TabsAndNavigationStackCallAppearanceInOrder) {
    auto a = std::make_shared<Logged>("A");
    auto nav = std::make_shared<UINavigationController>(a);
    auto t2 = std::make_shared<Logged>("T2");
    auto t3 = std::make_shared<Logged>("T3");
    auto tabs = std::make_shared<UITabBarController>();
    tabs->setViewControllers({nav, t2, t3});
    window->setRootViewController(tabs);
    h.settle();
    EXPECT_EQ(take(), (Log{"A.load", "A.willAppear", "A.didAppear"}));
    EXPECT_EQ(tabs->tabBar()->buttons().size(), 3u);
    EXPECT_EQ(a->navigationController(), nav);
    EXPECT_EQ(a->tabBarController(), tabs);

    auto b = std::make_shared<Logged>("B");
    nav->pushViewController_animated(b, true);
    EXPECT_EQ(take(), (Log{"B.load", "A.willDisappear", "B.willAppear"}));
    h.advance(1);
    EXPECT_EQ(take(), (Log{"A.didDisappear", "B.didAppear"}));
    EXPECT_EQ(nav->navigationBar()->topItem()->title(), "B");
    ASSERT_TRUE(nav->navigationBar()->backButton()->superview());

    // The bar's back button pops.
    h.tap(nav->navigationBar()->backButton());
    EXPECT_EQ(take(), (Log{"B.willDisappear", "A.willAppear"}));
    h.advance(1);
    EXPECT_EQ(take(), (Log{"B.didDisappear", "A.didAppear"}));
    EXPECT_EQ(nav->viewControllers().size(), 1u);

    // Switching tabs: the navigation controller forwards to its top.
    h.tap(tabs->tabBar()->buttons()[1]);
    EXPECT_EQ(take(), (Log{"A.willDisappear", "T2.load", "T2.willAppear", "A.didDisappear", "T2.didAppear"}));
    EXPECT_EQ(tabs->selectedIndex(), 1);
    tabs->setSelectedIndex(0);
    EXPECT_EQ(take(), (Log{"T2.willDisappear", "A.willAppear", "T2.didDisappear", "A.didAppear"}));

    // Not animated push: the same order at once.
    nav->pushViewController_animated(b, false);
    EXPECT_EQ(take(), (Log{"A.willDisappear", "B.willAppear", "A.didDisappear", "B.didAppear"}));
    nav->popToRootViewControllerAnimated(false);
    EXPECT_EQ(take(), (Log{"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear"}));
}

// A tab's view is loaded when the tab is shown, and a root controller set on a window not
// yet shown appears with the window: an app's launch that sets the root, loads the tab
// bar controller's view (to lay a loading indicator over it) and only then selects its
// tab builds that tab's screen alone; the others wait for their selection.
TEST_F(Controllers, ATabsViewIsLoadedOnlyWhenItIsShown) {
    auto t0 = std::make_shared<Logged>("T0");
    auto t1 = std::make_shared<Logged>("T1");
    auto t2 = std::make_shared<Logged>("T2");
    auto tabs = std::make_shared<UITabBarController>();
    tabs->setViewControllers({t0, t1, t2});
    auto launching = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    launching->setRootViewController(tabs);
    ASSERT_TRUE(tabs->view());
    tabs->setSelectedIndex(1);
    h.settle();
    EXPECT_EQ(take(), Log{});
    EXPECT_FALSE(t0->isViewLoaded());
    EXPECT_FALSE(t1->isViewLoaded());
    EXPECT_EQ(tabs->tabBar()->buttons().size(), 3u);

    launching->makeKeyAndVisible();
    h.settle();
    EXPECT_EQ(take(), (Log{"T1.load", "T1.willAppear", "T1.didAppear"}));
    EXPECT_FALSE(t0->isViewLoaded());
    EXPECT_FALSE(t2->isViewLoaded());
    EXPECT_EQ(t1->view()->superview(), tabs->contentView());
    EXPECT_EQ(t1->view()->frame().size.height, tabs->contentView()->bounds().size.height);

    h.tap(tabs->tabBar()->buttons()[2]);
    EXPECT_EQ(take(), (Log{"T1.willDisappear", "T2.load", "T2.willAppear", "T1.didDisappear", "T2.didAppear"}));
    EXPECT_FALSE(t0->isViewLoaded());
    EXPECT_EQ(t2->view()->superview(), tabs->contentView());
    EXPECT_FALSE(t1->view()->superview());

    // Tabs set anew on the shown controller: the selected one's view at once, no other.
    auto u0 = std::make_shared<Logged>("U0");
    auto u1 = std::make_shared<Logged>("U1");
    tabs->setSelectedIndex(0);
    take();
    tabs->setViewControllers({u0, u1});
    EXPECT_TRUE(u0->isViewLoaded());
    EXPECT_FALSE(u1->isViewLoaded());
    launching->setRootViewController(nullptr);
    launching->setHidden(true);
}

// What an app lays over the tab bar (its own tab buttons, a toolbar with a segmented
// control) stays over the bar's own item buttons, however the two orders fall: the items
// set before the controller's view loads (they are laid out only then) and set again
// later, as after a sign-out.
TEST_F(Controllers, ViewsLaidOverTheTabBarKeepTheirTapsWhenTheItemsAreSetAgain) {
    for (bool setAgain : {false, true}) {
        SCOPED_TRACE(setAgain ? "items set again" : "items set when the view loads");
        auto tabs = std::make_shared<UITabBarController>();
        tabs->setViewControllers(
            {std::make_shared<Logged>("T0"), std::make_shared<Logged>("T1"), std::make_shared<Logged>("T2")});
        auto mine = UIButton::buttonWithType(UIButtonTypeCustom);
        mine->setFrame(CGRectMake(0, 0, 320, 49));
        int taps = 0;
        mine->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
        tabs->tabBar()->addSubview(mine);
        window->setRootViewController(tabs);
        h.settle();
        if (setAgain)
            tabs->setViewControllers(
                {std::make_shared<Logged>("U0"), std::make_shared<Logged>("U1"), std::make_shared<Logged>("U2")});
        ASSERT_EQ(tabs->tabBar()->buttons().size(), 3u);
        // Over the bar's last item button.
        h.tap(h.screenCenterOf(tabs->tabBar()->buttons()[2]));
        EXPECT_EQ(taps, 1);
        EXPECT_EQ(tabs->selectedIndex(), 0);
        window->setRootViewController(nullptr);
    }
}

// An application that hides the tab bar and gives its room to the tab's screens (the
// content made as tall as the tab bar controller, as a settings screen does when it
// loads) keeps that room when a screen is pushed or popped in the tab: no black band
// comes back where the bar was. A push of a screen that hides the bar, and its pop, still
// move the bar and the content.
TEST_F(Controllers, ARoomGivenToTheScreensOfAHiddenTabBarStaysThroughPushesAndPops) {
    auto nav = std::make_shared<UINavigationController>(std::make_shared<Logged>("N0"));
    auto tabs = std::make_shared<UITabBarController>();
    tabs->setViewControllers({nav, std::make_shared<Logged>("T1")});
    window->setRootViewController(tabs);
    h.settle();
    const CGFloat foot = h.interfaceSize().height;
    ASSERT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->view())), foot - UITabBar::kHeight, 0.5);

    tabs->tabBar()->setHidden(true);
    tabs->contentView()->setFrame(tabs->view()->bounds());
    nav->pushViewController_animated(std::make_shared<Logged>("N1"), false);
    h.settle();
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->view())), foot, 0.5) << "after a push";
    nav->pushViewController_animated(std::make_shared<Logged>("N2"), true);
    h.advance(1);
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->view())), foot, 0.5) << "after an animated push";
    nav->popViewControllerAnimated(false);
    h.settle();
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->view())), foot, 0.5) << "after a pop";

    // The bar shown again, a screen that hides it comes and goes: the bar takes its room back.
    tabs->tabBar()->setHidden(false);
    auto hiding = std::make_shared<Logged>("H");
    hiding->setHidesBottomBarWhenPushed(true);
    nav->pushViewController_animated(hiding, false);
    h.settle();
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->view())), foot, 0.5) << "a screen that hides the bar";
    nav->popViewControllerAnimated(false);
    h.settle();
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->view())), foot - UITabBar::kHeight, 0.5) << "back from it";
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(tabs->tabBar())), foot, 0.5);
    window->setRootViewController(nullptr);
}

// Dismissed before its presentation's animation ended (a screen that closes itself at
// once, or a back button tapped while the page still slides in), at once or animated:
// the presenter stays in the window when the animation's end comes later, and the
// presentation's completion still runs.
TEST_F(Controllers, AModalDismissedWhileItsPresentationAnimatesLeavesThePresenterShown) {
    for (bool animatedDismissal : {false, true}) {
        SCOPED_TRACE(animatedDismissal ? "dismissed animated" : "dismissed at once");
        auto root = std::make_shared<Logged>("R");
        window->setRootViewController(root);
        auto modal = std::make_shared<Logged>("M");
        int presented = 0, dismissed = 0;
        root->presentViewController_animated_completion(modal, true, [&] { ++presented; });
        ASSERT_TRUE(modal->view()->hasRunningAnimations());
        take();
        modal->dismissViewControllerAnimated_completion(animatedDismissal, [&] { ++dismissed; });
        h.advance(1);
        EXPECT_EQ(dismissed, 1);
        EXPECT_EQ(root->presentedViewController(), nullptr);
        EXPECT_FALSE(modal->view()->window());
        EXPECT_EQ(presented, 1);
        EXPECT_EQ(root->view()->window().get(), window.get());
        EXPECT_EQ(root->view()->superview().get(), window.get());
        // Nothing appears or disappears again when the animation's end arrives.
        const auto calls = take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "M.didAppear"), 0) << ::testing::PrintToString(calls);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "R.didDisappear"), 0) << ::testing::PrintToString(calls);
        window->setRootViewController(nullptr);
    }
}

TEST_F(Controllers, FourStackedModalsDismissFromTheChainInOneCall) {
    auto root = std::make_shared<Logged>("R");
    window->setRootViewController(root);
    std::vector<std::shared_ptr<Logged>> m;
    UIViewControllerPtr top = root;
    for (int i = 1; i <= 4; ++i) {
        m.push_back(std::make_shared<Logged>("M" + std::to_string(i)));
        int done = 0;
        top->presentViewController_animated_completion(m.back(), true, [&] { ++done; });
        h.advance(1);
        EXPECT_EQ(done, 1);
        top = m.back();
    }
    EXPECT_EQ(root->presentedViewController(), m[0]);
    EXPECT_EQ(m[3]->presentingViewController()->presentingViewController()->presentingViewController()
                  ->presentingViewController(),
              root);
    // A second presentation from one that already presents is refused.
    int refused = 0;
    m[2]->presentViewController_animated_completion(std::make_shared<Logged>("X"), false, [&] { ++refused; });
    EXPECT_EQ(refused, 0);
    take();

    int completions = 0;
    auto fourthsPresenters = m[3]->presentingViewController()->presentingViewController()->presentingViewController()
                                 ->presentingViewController();
    fourthsPresenters->dismissViewControllerAnimated_completion(true, [&] { ++completions; });
    // Only the top one animates (slides out); the others are gone at once.
    auto topView = m[3]->view();
    EXPECT_TRUE(topView->hasRunningAnimations());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(m[i]->view()->hasRunningAnimations());
        EXPECT_FALSE(m[i]->view()->window());
    }
    EXPECT_TRUE(root->view()->window());
    h.advance(1);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(take(), (Log{"M4.willDisappear", "R.willAppear", "M4.didDisappear", "R.didAppear"}));
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_FALSE(m[3]->presentingViewController());
    EXPECT_FALSE(topView->window());

    // A presented controller that presents nothing dismisses itself through its presenter.
    root->presentViewController_animated_completion(m[0], false, nullptr);
    m[0]->dismissViewControllerAnimated_completion(false, nullptr);
    EXPECT_FALSE(root->presentedViewController());
    h.settle();
}

// On a tablet a form or page sheet leaves its presenter on the screen, dimmed behind it:
// the presenter hears nothing of it, coming or going; a full-screen presentation makes
// it disappear and appear again.
TEST(Presentation, ASheetOnATabletLeavesItsPresenterShown) {
    UITestHarness h{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto window = h.makeWindow();
    Log log;
    g_log = &log;
    auto root = std::make_shared<Logged>("R");
    window->setRootViewController(root);
    h.settle();
    struct Case {
        UIModalPresentationStyle style;
        Log expected;
    };
    const Case cases[] = {
        {UIModalPresentationFormSheet, {"S.load", "S.willAppear", "S.didAppear", "S.willDisappear", "S.didDisappear"}},
        {UIModalPresentationPageSheet, {"S.load", "S.willAppear", "S.didAppear", "S.willDisappear", "S.didDisappear"}},
        {UIModalPresentationFullScreen,
         {"S.load", "R.willDisappear", "S.willAppear", "R.didDisappear", "S.didAppear", "S.willDisappear",
          "R.willAppear", "S.didDisappear", "R.didAppear"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        log.clear();
        auto sheet = std::make_shared<Logged>("S");
        sheet->setModalPresentationStyle(c.style);
        root->presentViewController_animated_completion(sheet, true, nullptr);
        h.advance(1);
        EXPECT_EQ(root->view()->window() != nullptr, c.style != UIModalPresentationFullScreen);
        root->dismissViewControllerAnimated_completion(true, nullptr);
        h.advance(1);
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(root->view()->superview().get(), window.get());
        EXPECT_FALSE(sheet->view()->window());
    }
    g_log = nullptr;
    window->setRootViewController(nullptr);
}

TEST_F(Controllers, RotationCallsWillAnimateInsideTheAnimationAndSwapsTheFrames) {
    auto root = std::make_shared<Logged>("R");
    window->setRootViewController(root);
    h.settle();
    take();
    EXPECT_EQ(root->view()->bounds().size, CGSizeMake(320, 568));
    UIApplication::sharedApplication().setStatusBarOrientation_animated(UIInterfaceOrientationLandscapeRight, true);
    EXPECT_EQ(take(), (Log{"R.willRotate3", "R.willAnimate3 568x320"}));
    EXPECT_TRUE(root->view()->hasRunningAnimations());
    h.advance(1);
    EXPECT_EQ(take(), (Log{"R.didRotate1"}));
    EXPECT_EQ(root->view()->bounds().size, CGSizeMake(568, 320));
    // The window (and the screen) stay portrait; the root view turned.
    EXPECT_EQ(window->bounds().size, CGSizeMake(320, 568));
    CGRect inWindow = root->view()->frame();
    EXPECT_NEAR(inWindow.size.width, 320, 0.01);
    EXPECT_NEAR(inWindow.size.height, 568, 0.01);
    // A tap at the interface's top-left lands there in the root view's coordinates.
    CGPoint p = root->view()->convertPoint_toView(CGPointMake(10, 10), nullptr);
    EXPECT_NEAR(p.x, 310, 0.01);
    EXPECT_NEAR(p.y, 10, 0.01);

    h.rotate(UIInterfaceOrientationPortrait);
    h.advance(1);
    EXPECT_EQ(take(), (Log{"R.willRotate1", "R.willAnimate1 320x568", "R.didRotate3"}));
    EXPECT_EQ(root->view()->bounds().size, CGSizeMake(320, 568));

    // A phone controller refuses upside down by default: no callbacks, no turn.
    h.rotate(UIInterfaceOrientationPortraitUpsideDown);
    h.advance(1);
    EXPECT_TRUE(take().empty());
}

TEST_F(Controllers, NibBuildersAndTheirDeviceVariants) {
    struct Owner : UIViewController {
        using UIViewController::UIViewController;
        std::weak_ptr<UILabel> label;
    };
    int built = 0;
    UINib::registerNib("Screen", [&](const std::shared_ptr<NSObject>& owner) {
        ++built;
        auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
        auto l = std::make_shared<UILabel>(CGRectMake(10, 10, 100, 20));
        v->addSubview(l);
        if (auto o = std::dynamic_pointer_cast<Owner>(owner)) o->label = l;
        return std::vector<UIViewPtr>{v, std::make_shared<UIView>()};
    });
    UINib::registerNib("Screen_iPhone5", [](const std::shared_ptr<NSObject>&) {
        return std::vector<UIViewPtr>{std::make_shared<UIView>()};
    });
    UINib::registerNib("Screen_Landscape", [](const std::shared_ptr<NSObject>&) {
        return std::vector<UIViewPtr>{std::make_shared<UIView>()};
    });
    auto c = std::make_shared<Owner>("Screen");
    EXPECT_FALSE(c->isViewLoaded());
    auto v = c->view();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(v->bounds().size, CGSizeMake(320, 480));
    ASSERT_TRUE(c->label.lock());
    EXPECT_EQ(c->label.lock()->superview(), v);
    EXPECT_EQ(v->nextResponder(), c.get());

    EXPECT_EQ(UINib::variantName("Screen"), "Screen_iPhone5");
    EXPECT_EQ(UINib::variantName("Other"), "Other");
    EXPECT_EQ(UINib::variantName("Screen", true), "Screen_iPhone5");  // portrait now
    UIApplication::sharedApplication().setStatusBarOrientation(UIInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(UINib::variantName("Screen", true), "Screen_Landscape");
    UIApplication::sharedApplication().setStatusBarOrientation(UIInterfaceOrientationPortrait);
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPad);
    UINib::registerNib("Screen~iPad", [](const std::shared_ptr<NSObject>&) { return std::vector<UIViewPtr>{}; });
    EXPECT_EQ(UINib::variantName("Screen"), "Screen~iPad");
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
    for (auto n : {"Screen", "Screen_iPhone5", "Screen_Landscape", "Screen~iPad"}) UINib::unregisterNib(n);
    // Without a builder: a plain view.
    auto plain = std::make_shared<Owner>("Missing");
    EXPECT_TRUE(plain->view());
}

TEST_F(Controllers, NavigationBarItemsAndToolbar) {
    struct Handler : NSObject {
        int taps = 0;
        void tapped(UIBarButtonItem*) { ++taps; }
    };
    auto handler = std::make_shared<Handler>();
    auto a = std::make_shared<Logged>("A");
    auto nav = std::make_shared<UINavigationController>(a);
    auto done = UIBarButtonItem::initWithTitle_style("Done", UIBarButtonItemStyleDone);
    done->setTarget_action(handler, &Handler::tapped);
    a->navigationItem()->setRightBarButtonItem(done);
    auto play = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemPlay);
    play->setTarget_action(handler, &Handler::tapped);
    a->setToolbarItems({UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace), play,
                        UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace)});
    window->setRootViewController(nav);
    nav->setToolbarHidden(false);
    h.settle();
    auto bar = nav->navigationBar();
    EXPECT_EQ(bar->frame(), CGRectMake(0, 20, 320, 44));
    EXPECT_EQ(bar->titleLabel()->text(), "A");
    // iOS 7 layout: content under the translucent bar, unless extended edges are off.
    EXPECT_EQ(a->view()->frame().origin.y, 0);
    h.tap(done->itemView());
    EXPECT_EQ(handler->taps, 1);
    // The toolbar centres the play item between the flexible spaces.
    EXPECT_EQ(nav->toolbar()->frame(), CGRectMake(0, 568 - 44, 320, 44));
    EXPECT_NEAR(play->itemView()->center().x, 160, 1);
    h.tap(play->itemView());
    EXPECT_EQ(handler->taps, 2);
    done->setEnabled(false);
    h.tap(done->itemView());
    EXPECT_EQ(handler->taps, 2);

    auto b = std::make_shared<Logged>("B");
    b->setEdgesForExtendedLayout(UIRectEdgeNone);
    nav->pushViewController_animated(b, false);
    EXPECT_EQ(b->view()->frame(), CGRectMake(0, 64, 320, 568 - 64 - 44));
    nav->setNavigationBarHidden(true);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(b->view()->frame().origin.y, 0);
}

}  // namespace

namespace {

// A navigation controller presented in a turned interface (a tablet in landscape, a phone
// in landscape) lays out its bar and its screen for the interface's bounds, not for the
// portrait screen its view was made for: the bar spans the interface, drawn to its right
// end, and the screen below fills the rest.
TEST(Presentation, ANavigationControllerPresentedInALandscapeInterfaceLaysOutForIt) {
    const struct {
        const char* name;
        UIUserInterfaceIdiom idiom;
        CGSize screen;  // portrait
        CGFloat barHeight;
    } cases[] = {{"tablet", UIUserInterfaceIdiomPad, {768, 1024}, 44}, {"phone", UIUserInterfaceIdiomPhone, {320, 568}, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UITestHarness::Options options;
        options.idiom = c.idiom;
        options.screenSize = c.screen;
        options.orientation = UIInterfaceOrientationLandscapeLeft;
        UITestHarness h(options);
        auto window = h.makeWindow();
        auto root = std::make_shared<UIViewController>();
        root->view()->setBackgroundColor(UIColor::whiteColor());
        window->setRootViewController(root);
        auto page = std::make_shared<UIViewController>();
        page->navigationItem()->setTitle("Page");
        auto navigation = std::make_shared<UINavigationController>(page);
        navigation->navigationBar()->setBarTintColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0.5, 1));
        root->presentViewController_animated_completion(navigation, true, nullptr);
        h.advance(1);
        const CGFloat width = c.screen.height, height = c.screen.width;
        const CGRect bar = navigation->navigationBar()->frame();
        EXPECT_EQ(bar, CGRectMake(0, UIApplication::kStatusBarHeight, width, c.barHeight));
        EXPECT_EQ(page->view()->frame().size.width, width);
        EXPECT_EQ(CGRectGetMaxY(page->view()->frame()), height);
        // Drawn where the person sees it: the bar's colour near its right end.
        const Snapshot shot = h.snapshot();
        const UIViewPtr shown = navigation->navigationBar();
        const CGPoint rightEnd = window->convertPoint_toView(
            shown->convertPoint_toView(CGPointMake(width - 10, c.barHeight / 2), nullptr), nullptr);
        EXPECT_GT(shot.blueAt(rightEnd), shot.redAt(rightEnd) + 60) << "the bar ends before the interface does";
        root->dismissViewControllerAnimated_completion(false, nullptr);
        window->setRootViewController(nullptr);
    }
}

}  // namespace

namespace {

// A controller hears of each layout pass of its view, before and after the view lays out
// its subviews: at the first draw, and again after its bounds change.
TEST(Layout, AControllerHearsOfItsViewsLayoutBeforeAndAfter) {
    struct Laid : UIView {
        using UIView::UIView;
        std::vector<std::string>* log = nullptr;
        void layoutSubviews() override {
            UIView::layoutSubviews();
            if (log) log->push_back("layout");
        }
    };
    struct Screen : UIViewController {
        std::vector<std::string> log;
        void loadView() override {
            auto v = std::make_shared<Laid>(UIScreen::mainScreen()->bounds());
            v->log = &log;
            setView(v);
        }
        void viewWillLayoutSubviews() override { log.push_back("will"); }
        void viewDidLayoutSubviews() override { log.push_back("did"); }
    };
    UITestHarness h(UIUserInterfaceIdiomPhone, {320, 480});
    auto window = h.makeWindow();
    auto screen = std::make_shared<Screen>();
    window->setRootViewController(screen);
    h.snapshot();
    EXPECT_EQ(screen->log, (std::vector<std::string>{"will", "layout", "did"}));
    screen->log.clear();
    screen->view()->setBounds(CGRectMake(0, 0, 300, 400));
    h.snapshot();
    EXPECT_EQ(screen->log, (std::vector<std::string>{"will", "layout", "did"}));
    window->setRootViewController(nullptr);
}

}  // namespace

namespace {

// The back button gives way to the title on a narrow bar: it keeps the earlier screen's
// title while the title fits centred beside it, else it reads "Back", else it is the
// chevron alone; the title is then whole and centred.
// Several left items stand in their order from the bar's left end, in the back button's
// place; a single left item, or none again, as before.
TEST(Bars, LeftItemsStandInOrderInTheBackButtonsPlace) {
    UITestHarness h(UIUserInterfaceIdiomPad, {768, 1024});
    auto window = h.makeWindow();
    auto first = std::make_shared<UIViewController>();
    first->navigationItem()->setTitle("Events");
    auto navigation = std::make_shared<UINavigationController>(first);
    window->setRootViewController(navigation);
    auto second = std::make_shared<UIViewController>();
    second->navigationItem()->setTitle("Holiday");
    navigation->pushViewController_animated(second, false);
    auto bar = navigation->navigationBar();
    std::vector<UIBarButtonItemPtr> items;
    for (const char* t : {"One", "Two", "Three"})
        items.push_back(UIBarButtonItem::initWithTitle_style(t, UIBarButtonItemStylePlain));
    second->navigationItem()->setLeftBarButtonItems(items);
    h.snapshot();
    EXPECT_EQ(second->navigationItem()->leftBarButtonItem(), items.front());
    EXPECT_NE(bar->backButton()->superview().get(), bar.get()) << "the back button gives way";
    CGFloat x = 0;
    for (const auto& item : items) {
        SCOPED_TRACE(item->title());
        auto v = item->itemView();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->superview().get(), bar.get());
        EXPECT_GT(v->frame().origin.x, x);
        x = CGRectGetMaxX(v->frame());
    }
    EXPECT_LE(x, bar->titleLabel()->frame().origin.x);
    EXPECT_NEAR(CGRectGetMidX(bar->titleLabel()->frame()), 384, 1);
    // Tapped where it shows.
    int taps = 0;
    items[2]->setAction([&](UIBarButtonItem*) { ++taps; });
    h.tap(items[2]->itemView());
    EXPECT_EQ(taps, 1);

    second->navigationItem()->setLeftBarButtonItem(items[1]);
    h.snapshot();
    EXPECT_EQ(second->navigationItem()->leftBarButtonItems(), std::vector<UIBarButtonItemPtr>{items[1]});
    EXPECT_EQ(items[0]->itemView()->superview(), nullptr);
    EXPECT_EQ(items[1]->itemView()->superview().get(), bar.get());
    second->navigationItem()->setLeftBarButtonItems({});
    h.snapshot();
    EXPECT_EQ(items[1]->itemView()->superview(), nullptr);
    EXPECT_EQ(bar->backButton()->superview().get(), bar.get());
    window->setRootViewController(nullptr);
}

TEST(Bars, TheBackButtonGivesWayToATitleThatWouldBeCut) {
    const struct {
        const char* title;
        const char* back;
    } cases[] = {{"Page", "\u2039 Settings"}, {"NorvelCloud Account", "\u2039 Back"},
                 {"NorvelCloud Account Page", "\u2039"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        UITestHarness h(UIUserInterfaceIdiomPhone, {320, 480});
        auto window = h.makeWindow();
        auto first = std::make_shared<UIViewController>();
        first->navigationItem()->setTitle("Settings");
        auto navigation = std::make_shared<UINavigationController>(first);
        window->setRootViewController(navigation);
        auto second = std::make_shared<UIViewController>();
        second->navigationItem()->setTitle(c.title);
        navigation->pushViewController_animated(second, false);
        h.snapshot();
        auto bar = navigation->navigationBar();
        EXPECT_EQ(bar->backButton()->titleForState(UIControlStateNormal), c.back);
        const CGRect title = bar->titleLabel()->frame();
        EXPECT_GE(title.size.width, bar->titleLabel()->sizeThatFits(CGSizeMake(1000, 44)).width);
        EXPECT_NEAR(CGRectGetMidX(title), 160, 1);
        EXPECT_LE(CGRectGetMaxX(bar->backButton()->frame()), title.origin.x);
        window->setRootViewController(nullptr);
    }
}

}  // namespace

namespace {

// A navigation bar under the status bar lies behind it too: the status bar's text stands
// on the bar's fill, not on the screen's content beneath (a picture laid out under a
// translucent bar), and takes the bar's style (dark text on a light bar) over the light
// style the application asked for. A bar with a background image keeps the image within
// itself and the application's style; a bar on a form sheet stands clear of the status bar.
TEST(Bars, ABarUnderTheStatusBarLiesBehindItUnlessItHasABackgroundImage) {
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(4, 44), false, 1);
    CGContextSetFillColorWithColor(UIGraphicsGetCurrentContext(), UIColor::blueColor()->CGColor());
    CGContextFillRect(UIGraphicsGetCurrentContext(), CGRectMake(0, 0, 4, 44));
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    const struct {
        const char* name;
        UIBarStyle style;
        bool withImage;
        int band;  // red of the status bar's band left of its text, and of the bar itself
        int bar;
        bool lightText;
    } cases[] = {{"black bar", UIBarStyleBlack, false, 26, 26, true},
                 {"default bar", UIBarStyleDefault, false, 247, 247, false},
                 {"bar with a background image", UIBarStyleDefault, true, 255, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UITestHarness h(UIUserInterfaceIdiomPad, {768, 1024});
        UIApplication::sharedApplication().setStatusBarStyle(UIStatusBarStyleLightContent);
        auto window = h.makeWindow();
        auto page = std::make_shared<UIViewController>();
        page->view()->setBackgroundColor(UIColor::redColor());
        auto navigation = std::make_shared<UINavigationController>(page);
        auto bar = navigation->navigationBar();
        bar->setBarStyle(c.style);
        bar->setTranslucent(true);
        if (c.withImage) bar->setBackgroundImage_forBarMetrics(image, UIBarMetricsDefault);
        window->setRootViewController(navigation);
        Snapshot shot = h.snapshot();
        ASSERT_EQ(bar->frame().origin.y, UIApplication::kStatusBarHeight);
        EXPECT_EQ(bar->barPosition(), UIBarPositionTopAttached);
        EXPECT_NEAR(shot.redAt(CGPointMake(20, 10)), c.band, 2) << "behind the status bar";
        EXPECT_NEAR(shot.redAt(CGPointMake(20, 40)), c.bar, 2) << "the bar itself";
        EXPECT_GT(shot.redAt(CGPointMake(20, 200)), 250) << "the page below";
        // The text in the middle of the status bar: its lightest or darkest pixel.
        int lightest = 0, darkest = 255;
        for (int x = 354; x < 414; ++x)
            for (int y = 3; y < 17; ++y) {
                const uint32_t px = shot.pixel(x, y);
                const int grey = std::min({int(px >> 16 & 0xff), int(px >> 8 & 0xff), int(px & 0xff)});
                lightest = std::max(lightest, grey);
                darkest = std::min(darkest, int(std::max({px >> 16 & 0xff, px >> 8 & 0xff, px & 0xff})));
            }
        if (c.lightText)
            EXPECT_GT(lightest, 200) << "light text";
        else
            EXPECT_LT(darkest, 60) << "dark text";

        // On a form sheet the bar stands clear of the status bar and reaches no higher.
        auto sheetPage = std::make_shared<UIViewController>();
        sheetPage->view()->setBackgroundColor(UIColor::redColor());
        auto sheet = std::make_shared<UINavigationController>(sheetPage);
        sheet->setModalPresentationStyle(UIModalPresentationFormSheet);
        navigation->presentViewController_animated_completion(sheet, false, nullptr);
        h.snapshot();
        EXPECT_NE(sheet->navigationBar()->barPosition(), UIBarPositionTopAttached);
        navigation->dismissViewControllerAnimated_completion(false, nullptr);
        window->setRootViewController(nullptr);
        UIApplication::sharedApplication().setStatusBarStyle(UIStatusBarStyleDefault);
    }
}

}  // namespace

// A table screen that reaches under a translucent navigation bar starts its rows below the
// bar (its top inset grows by what the bar covers, once, however often the stack is laid
// out); one that does not reach under it, or that asks for no adjustment, keeps its inset.
TEST(Bars, ATableScreenUnderTheBarStartsItsRowsBelowIt) {
    UITestHarness h(UIUserInterfaceIdiomPhone, {320, 568});
    struct Case {
        const char* name;
        unsigned edges;
        bool adjusts;
        bool shifted;
    };
    const Case cases[] = {{"under the bar", UIRectEdgeAll, true, true},
                          {"below the bar", UIRectEdgeNone, true, false},
                          {"no adjustment", UIRectEdgeAll, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = h.makeWindow();
        auto table = std::make_shared<UITableViewController>(UITableViewStylePlain);
        table->setEdgesForExtendedLayout(c.edges);
        table->setAutomaticallyAdjustsScrollViewInsets(c.adjusts);
        auto nav = std::make_shared<UINavigationController>(table);
        window->setRootViewController(nav);
        h.settle();
        nav->layoutContainer();
        const CGFloat barBottom = CGRectGetMaxY(nav->navigationBar()->frame());
        ASSERT_GT(barBottom, 0);
        auto rows = table->tableView();
        const CGFloat top = rows->frame().origin.y;
        EXPECT_EQ(rows->contentInset().top, c.shifted ? barBottom : 0);
        EXPECT_EQ(rows->scrollIndicatorInsets().top, c.shifted ? barBottom : 0);
        // The content's top stands right below the bar (or at the view's top).
        EXPECT_EQ(top - rows->contentOffset().y, c.shifted ? barBottom : top);
        window->setRootViewController(nullptr);
        h.settle();
    }
}
