// The tabs as the user sees them, on the tablet (a toolbar with the three-segment
// control over the 49-point tab bar) and on the phone (three titled icon buttons over
// it): frames through the harness's view queries, colours at named points of the
// offscreen picture, and taps that switch the tab. The launch has no account, so the
// sign-in screen is closed and the loading indicator taken away first.
#include <gtest/gtest.h>

#include <cstdio>

#include "account/QXSignInViewController.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPSceneHandler.h"
#include "shell/QXPNavigationMediator.h"
#include "shell_flow_support.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "ui/QXSmallControls.h"

namespace {

using shell_test::LaunchedAppTest;

// The view's bounds in the interface (the tab bar controller's view, which turns with
// the orientation), in points.
UIViewPtr gInterface;
// Laid out first, as the screen does before it draws.
CGRect OnScreen(const UIViewPtr& view) {
    if (auto w = gInterface->window()) w->layoutIfNeeded();
    return view->convertRect_toView(view->bounds(), gInterface.get());
}
// A point of the interface on the screen (the snapshot's points).
CGPoint ScreenPoint(CGPoint p) {
    CGPoint inWindow = gInterface->convertPoint_toView(p, nullptr);
    auto w = gInterface->window();
    return w ? w->convertPoint_toView(inWindow, nullptr) : inWindow;
}

std::string Describe(CGRect r) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", r.origin.x, r.origin.y, r.size.width, r.size.height);
    return text;
}

int Red(uint32_t argb) { return (argb >> 16) & 0xff; }
int Green(uint32_t argb) { return (argb >> 8) & 0xff; }
int Blue(uint32_t argb) { return argb & 0xff; }
bool Near(uint32_t argb, int r, int g, int b, int tolerance = 12) {
    return std::abs(Red(argb) - r) <= tolerance && std::abs(Green(argb) - g) <= tolerance &&
           std::abs(Blue(argb) - b) <= tolerance;
}

class TabsFlowTest : public LaunchedAppTest {
protected:
    // Launches without an account and closes what covers the tabs.
    void ShowTabs() {
        ASSERT_NO_FATAL_FAILURE(Launch());
        ASSERT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }));
        // The screen closes itself through the mediator (without animation: the daemon's
        // threads keep the virtual clock from settling, so animations would not end here).
        Presented()->dismissViewControllerAnimated_completion(false, nullptr);
        ASSERT_TRUE(Until([&] { return Presented() == nullptr; }));
        QXPLoadingActivityAlert::dismiss();
        h_->advance(1.0);
        gInterface = delegate_->tabBarController()->view();
    }
    void TearDown() override {
        if (HasFailure()) h_->snapshot().writePNG(::testing::TempDir() + "/tabs_failure.png");
        gInterface.reset();
        LaunchedAppTest::TearDown();
    }
};

TEST_F(TabsFlowTest, TheTabletToolbarCoversTheTabBarWithThreeSegmentsAndTheTappedOneTurnsGreen) {
    ASSERT_NO_FATAL_FAILURE(ShowTabs());
    auto tabs = delegate_->tabBarController();
    auto bar = tabs->tabBar();
    const CGRect screen = OnScreen(tabs->view());
    const CGRect barRect = OnScreen(bar);
    EXPECT_EQ(barRect.size.height, 49) << Describe(barRect);
    EXPECT_EQ(barRect.size.width, screen.size.width) << Describe(barRect);
    EXPECT_EQ(CGRectGetMaxY(barRect), CGRectGetMaxY(screen)) << Describe(barRect) << " in " << Describe(screen);
    auto toolbar = delegate_->tabToolbar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->superview().get(), bar.get());
    EXPECT_TRUE(CGRectEqualToRect(OnScreen(toolbar), barRect)) << Describe(OnScreen(toolbar));
    auto control = delegate_->segmentedControl();
    ASSERT_EQ(control->numberOfSegments(), 3u);
    EXPECT_EQ(control->titleForSegmentAtIndex(0), "Photos");
    EXPECT_EQ(control->titleForSegmentAtIndex(1), "Events");
    EXPECT_EQ(control->titleForSegmentAtIndex(2), "Photrail");
    EXPECT_EQ(control->selectedSegmentIndex(), 1);
    const CGRect controlRect = OnScreen(control);
    EXPECT_EQ(controlRect.size.width, 360);
    EXPECT_NEAR(CGRectGetMidX(controlRect), CGRectGetMidX(barRect), 1) << Describe(controlRect);

    // Named points: the selected segment's fill, an unselected segment's empty corner and
    // the toolbar beside the control.
    auto segmentPoint = [&](int i, CGFloat dx, CGFloat dy) {
        CGRect s = control->segmentFrame(i);
        return ScreenPoint(control->convertPoint_toView(CGPointMake(s.origin.x + dx, s.origin.y + dy), gInterface.get()));
    };
    Snapshot shot = h_->snapshot();
    const uint32_t eventsFill = shot.pixelAtPoint(segmentPoint(1, 6, 6));
    const uint32_t photosCorner = shot.pixelAtPoint(segmentPoint(0, 6, 6));
    const uint32_t beside = shot.pixelAtPoint(ScreenPoint(CGPointMake(barRect.origin.x + 20, CGRectGetMidY(barRect))));
    EXPECT_TRUE(Near(eventsFill, 153, 204, 0)) << std::hex << eventsFill;
    EXPECT_FALSE(Near(photosCorner, 153, 204, 0)) << std::hex << photosCorner;
    EXPECT_LT(Red(beside) + Green(beside) + Blue(beside), 3 * 60) << std::hex << beside;

    // A tap in the Photos segment, where the window's click lands.
    h_->tap(segmentPoint(0, control->segmentFrame(0).size.width / 2, 15));
    EXPECT_EQ(tabs->selectedIndex(), 0);
    EXPECT_EQ(control->selectedSegmentIndex(), 0);
    h_->advance(0.5);
    shot = h_->snapshot();
    EXPECT_TRUE(Near(shot.pixelAtPoint(segmentPoint(0, 6, 6)), 153, 204, 0));
    EXPECT_FALSE(Near(shot.pixelAtPoint(segmentPoint(1, 6, 6)), 153, 204, 0));

    // A rebuild after a sign-out comes back to Events.
    delegate_->rebuildTabbarViewControllers();
    h_->advance(0.5);
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_EQ(control->selectedSegmentIndex(), 1);
    EXPECT_EQ(tabs->viewControllers().size(), 3u);
}

// A screen that hides the tab bar for its own toolbar (a list's selection mode, through
// the scene services) gets the bar's room: the toolbar stands on the screen's foot, and
// once the bar is back, the screen reaches down to the bar again.
void ExpectTheToolbarTakesTheTabBarsRoom(UITestHarness& h, const std::shared_ptr<UITabBarController>& tabs) {
    auto nav = std::dynamic_pointer_cast<UINavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(nav);
    const CGFloat foot = h.interfaceSize().height;
    QXPSceneHandler::setHideTabbar_tabbar(true, tabs);
    QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    nav->setToolbarHidden(false);
    h.advance(0.5);
    const CGRect toolbar = h.interfaceFrameOf(nav->toolbar());
    EXPECT_NEAR(CGRectGetMaxY(toolbar), foot, 0.5) << Describe(toolbar);
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->topViewController()->view())), toolbar.origin.y, 0.5);

    nav->setToolbarHidden(true);
    QXPSceneHandler::setHideTabbar_tabbar(false, tabs);
    QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    h.advance(0.5);
    const CGRect bar = h.interfaceFrameOf(tabs->tabBar());
    EXPECT_NEAR(CGRectGetMaxY(bar), foot, 0.5) << Describe(bar);
    EXPECT_NEAR(CGRectGetMaxY(h.interfaceFrameOf(nav->topViewController()->view())), bar.origin.y, 0.5);
}

TEST_F(TabsFlowTest, AToolbarShownWithTheTabBarHiddenTakesTheBarsRoom) {
    ASSERT_NO_FATAL_FAILURE(ShowTabs());
    ExpectTheToolbarTakesTheTabBarsRoom(*h_, delegate_->tabBarController());
}

class PhoneTabsFlowTest : public TabsFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    UITestHarness::Options Device() const override { return PhoneDevice(); }
};

TEST_F(PhoneTabsFlowTest, ThreeTitledButtonsShareTheBarAndTheSelectedTabsButtonIsDisabled) {
    ASSERT_NO_FATAL_FAILURE(ShowTabs());
    auto tabs = delegate_->tabBarController();
    const CGRect barRect = OnScreen(tabs->tabBar());
    // The tab's album list raises the bar to the buttons' 55 points when it appears.
    EXPECT_EQ(barRect.size.height, 55) << Describe(barRect);
    EXPECT_EQ(CGRectGetMaxY(barRect), 568) << Describe(barRect);
    EXPECT_EQ(barRect.size.width, 320);

    auto buttons = h_->viewsOfClass<QXPIconButton>();
    ASSERT_EQ(buttons.size(), 3u);
    std::sort(buttons.begin(), buttons.end(),
              [](const auto& a, const auto& b) { return a->frame().origin.x < b->frame().origin.x; });
    const std::vector<std::string> titles = {"Photos", "Events", "Photrail"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(titles[i]);
        EXPECT_EQ(buttons[i]->_text, titles[i]);
        EXPECT_EQ(buttons[i]->superview().get(), tabs->tabBar().get());
        const CGRect r = OnScreen(buttons[i]);
        EXPECT_NEAR(r.origin.x, 320.0 * i / 3, 0.01) << Describe(r);
        EXPECT_NEAR(r.size.width, 320.0 / 3, 0.01) << Describe(r);
        EXPECT_EQ(r.origin.y, barRect.origin.y) << Describe(r);
        EXPECT_EQ(r.size.height, 55) << Describe(r);
    }
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_FALSE(buttons[1]->isEnabled());
    EXPECT_TRUE(buttons[2]->isEnabled());

    // Pixels: the selected (disabled) button is drawn unlike the other two, and the
    // content above the bar is the selected tab's album list.
    Snapshot shot = h_->snapshot();
    const CGFloat y = barRect.origin.y + 8;
    const uint32_t photos = shot.pixelAtPoint(ScreenPoint(CGPointMake(8, y)));
    const uint32_t events = shot.pixelAtPoint(ScreenPoint(CGPointMake(320.0 / 3 + 8, y)));
    const uint32_t photrail = shot.pixelAtPoint(ScreenPoint(CGPointMake(640.0 / 3 + 8, y)));
    EXPECT_EQ(photos, photrail);
    EXPECT_NE(photos, events);
    auto eventsNav = std::dynamic_pointer_cast<UINavigationController>(tabs->viewControllers()[1]);
    ASSERT_TRUE(eventsNav && eventsNav->topViewController());
    auto eventsList = std::dynamic_pointer_cast<QXPAlbumListViewController>(eventsNav->topViewController());
    ASSERT_TRUE(eventsList);
    EXPECT_TRUE(eventsList->initWithEventsFlag());
    EXPECT_TRUE(CGRectContainsPoint(OnScreen(eventsList->view()), CGPointMake(160, barRect.origin.y - 40)));

    // A tap on Photrail selects it and shows it as the selected button, Events then
    // drawn as the other unselected one.
    h_->tap(ScreenPoint(CGPointMake(CGRectGetMidX(OnScreen(buttons[2])), CGRectGetMidY(barRect))));
    EXPECT_EQ(tabs->selectedIndex(), 2);
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_TRUE(buttons[1]->isEnabled());
    EXPECT_FALSE(buttons[2]->isEnabled());
    // (The bar lets a little of the page behind it through, so the colours are near.)
    shot = h_->snapshot();
    const uint32_t photosNow = shot.pixelAtPoint(ScreenPoint(CGPointMake(8, y)));
    const uint32_t eventsNow = shot.pixelAtPoint(ScreenPoint(CGPointMake(320.0 / 3 + 8, y)));
    const uint32_t photrailNow = shot.pixelAtPoint(ScreenPoint(CGPointMake(640.0 / 3 + 8, y)));
    EXPECT_EQ(photosNow, eventsNow);
    EXPECT_TRUE(Near(eventsNow, Red(photos), Green(photos), Blue(photos), 6)) << std::hex << eventsNow;
    EXPECT_TRUE(Near(photrailNow, Red(events), Green(events), Blue(events), 6)) << std::hex << photrailNow;
    EXPECT_FALSE(Near(photrailNow, Red(eventsNow), Green(eventsNow), Blue(eventsNow), 6)) << std::hex << photrailNow;

    delegate_->rebuildTabbarViewControllers();
    h_->advance(0.5);
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_FALSE(buttons[1]->isEnabled());
}

TEST_F(PhoneTabsFlowTest, AToolbarShownWithTheTabBarHiddenTakesTheBarsRoom) {
    ASSERT_NO_FATAL_FAILURE(ShowTabs());
    ExpectTheToolbarTakesTheTabBarsRoom(*h_, delegate_->tabBarController());
}

}  // namespace
