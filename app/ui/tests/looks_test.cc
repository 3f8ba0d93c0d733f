// Regression guards of how the common controls look: whole-screen pictures compared with
// goldens (regenerated only with UITESTING_UPDATE_GOLDENS=1). The behaviour itself is
// checked by frames and named pixels in the other tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/UIDevice.h"
#include "ui/QXButton.h"
#include "ui/QXLoadingView.h"
#include "ui/QXPButton.h"
#include "ui/QXPNoItemView.h"
#include "ui/QXPRefreshTableHeaderView.h"
#include "ui/QXToast.h"
#include "ui_test_support.h"

namespace {

void ExpectGolden(const Snapshot& shot, const std::string& name) {
    std::string message;
    EXPECT_TRUE(Snapshot_MatchesGolden(shot, std::string(APP_UI_GOLDEN_DIR) + "/" + name + ".png", &message))
        << message;
}

TEST(Looks, ButtonsToastAndEmptyState) {
    for (int scale : {1, 2}) {
        UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), CGFloat(scale)});
        ui_test::BundleResources resources;
        UIDevice::currentDevice().setSystemVersion("7.0");
        auto window = harness.makeWindow();
        auto empty = QXPNoItemView::initWithType_setOrientation(6, UIInterfaceOrientationPortrait);
        empty->setFrame(CGRectMake(0, 20, 320, 460));
        window->addSubview(empty);
        auto account = std::make_shared<QXButton>(CGRectMake(20, 400, 130, 44));
        account->setTitle_forState("Sign in", UIControlStateNormal);
        window->addSubview(account);
        auto off = std::make_shared<QXButton>(CGRectMake(170, 400, 130, 44));
        off->setTitle_forState("Later", UIControlStateNormal);
        off->setEnabled(false);
        window->addSubview(off);
        auto toast = QXToast::initQXToast();
        toast->appearedAndSetText_addView_andTime("Three photos were added to the album", window, 3.0);
        toast->setLocation_marginBottom(window, 0);
        harness.advance(0.6);
        ExpectGolden(harness.snapshot(), "controls_phone@" + std::to_string(scale) + "x");
    }
}

TEST(Looks, LandscapeEmptyStateAndLoadingView) {
    // A landscape-shaped screen shows the landscape layout as a user would see it.
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(480, 320), 1});
    ui_test::BundleResources resources;
    auto window = harness.makeWindow();
    auto root = std::make_shared<UIView>(window->bounds());
    window->addSubview(root);
    harness.settle();
    auto empty = QXPNoItemView::initWithType_setOrientation(1, UIInterfaceOrientationLandscapeRight);
    empty->setFrame(CGRectMake(0, 20, 480, 300));
    root->addSubview(empty);
    harness.settle();
    ExpectGolden(harness.snapshot(), "empty_landscape");
    auto loading = QXLoadingView::setupLoadingView();
    loading->setFrameWhenRotateWidth_height(480, 300);
    loading->showLoadingView(empty);
    harness.advance(0.1);
    ExpectGolden(harness.snapshot(), "loading_landscape");
}

TEST(Looks, RefreshHeaderPulled) {
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), 2});
    ui_test::BundleResources resources;
    auto window = harness.makeWindow();
    auto scroll = std::make_shared<UIScrollView>(CGRectMake(0, 20, 320, 460));
    scroll->setBackgroundColor(UIColor::whiteColor());
    scroll->setContentSize(CGSizeMake(320, 1000));
    auto header = QXPRefreshTableHeaderView::initWithFrame(CGRectMake(0, 0, 320, 0));
    scroll->addSubview(header);
    window->addSubview(scroll);
    header->setState(QXPRefreshTableHeaderView::kPulling);
    scroll->setContentOffset(CGPointMake(0, -70));
    harness.settle();
    ExpectGolden(harness.snapshot(), "refresh_pulling@2x");
    header->setState(QXPRefreshTableHeaderView::kLoading);
    scroll->setContentOffset(CGPointMake(0, -60));
    harness.settle();
    ExpectGolden(harness.snapshot(), "refresh_loading@2x");
}

}  // namespace
