// Regression guards of how the common controls look: whole-screen pictures compared with
// goldens (regenerated only with UITESTING_UPDATE_GOLDENS=1). The behaviour itself is
// checked by frames and named pixels in the other tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/UIDevice.h"
#include "ui/QXButton.h"
#include "ui/QXListWidgets.h"
#include "ui/QXSmallControls.h"
#include "ui/QXLoadingView.h"
#include "ui/QXPButton.h"
#include "ui/QXPNoItemView.h"
#include "ui/QXPRefreshTableHeaderView.h"
#include "ui/QXToast.h"
#include "ui_test_support.h"

namespace {

// Compares a picture with the golden PNG of that name under APP_UI_GOLDEN_DIR. The tests below
// share one order: make the harness, then the resources and the window, place the controls, let
// time pass, and only then take the snapshot handed in here. A control added after that snapshot
// would be missing from the picture.
void ExpectGolden(const Snapshot& shot, const std::string& name) {
    std::string message;
    // A mismatch is reported with the text the matcher put into message, and EXPECT lets the test
    // go on, so a second picture in the same test is still compared.
    EXPECT_TRUE(Snapshot_MatchesGolden(shot, std::string(APP_UI_GOLDEN_DIR) + "/" + name + ".png", &message))
        << message;
}

TEST(Looks, ButtonsToastAndEmptyState) {
    for (int scale : {1, 2}) {
        // Each scale gets its own harness, made before the resources, because the screen's scale
        // decides which art is used. The goldens are separate too: controls_phone@1x and
        // controls_phone@2x.
        UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), CGFloat(scale)});
        ui_test::BundleResources resources;
        // Set before the window and the controls exist, so that whatever asks for the version
        // while they are built or drawn gets 7.0.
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
        // A disabled QXButton draws its off images and its own title colours, so the two buttons
        // show the normal and the disabled look side by side.
        off->setEnabled(false);
        window->addSubview(off);
        auto toast = QXToast::initQXToast();
        toast->appearedAndSetText_addView_andTime("Three photos were added to the album", window, 3.0);
        toast->setLocation_marginBottom(window, 0);
        // The toast was given a time of 3.0 and the clock moves on by only 0.6, so the picture is
        // taken well before that time is up. The golden belongs to this very moment.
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
    // 20 + 300 = 320, so the view leaves the top 20 points free and ends on the bottom edge of the
    // landscape screen.
    empty->setFrame(CGRectMake(0, 20, 480, 300));
    root->addSubview(empty);
    harness.settle();
    ExpectGolden(harness.snapshot(), "empty_landscape");
    auto loading = QXLoadingView::setupLoadingView();
    // The size is given before the view is shown and equals the 480 by 300 of the empty view it is
    // shown on. The first picture has to be taken before this, while the empty view is still
    // uncovered.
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
    // State and offset are set separately here and have to be kept in step by hand. An offset of
    // -70 moves the content's origin from y 20 down to y 90, which opens a 70-point gap above the
    // rows for the header.
    scroll->setContentOffset(CGPointMake(0, -70));
    harness.settle();
    ExpectGolden(harness.snapshot(), "refresh_pulling@2x");
    header->setState(QXPRefreshTableHeaderView::kLoading);
    scroll->setContentOffset(CGPointMake(0, -60));
    harness.settle();
    ExpectGolden(harness.snapshot(), "refresh_loading@2x");
}

TEST(Looks, SmallControlsAndListWidgets) {
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), 2});
    ui_test::BundleResources resources;
    auto window = harness.makeWindow();
    window->setBackgroundColor(UIColor::colorWithWhite_alpha(0.93, 1));
    auto toolbar = std::make_shared<QXToolbar>(CGRectMake(0, 20, 320, 44));
    window->addSubview(toolbar);
    std::string back = "Albums";
    auto backButton = QXBackButton::initWithTitle(&back);
    // The width worked out from the title is kept: six letters at 10 points make 60, which is
    // raised to the least width of 65. At y 27 and 30 high, the button is centred in the toolbar,
    // which runs from 20 to 64.
    backButton->setFrame(CGRectMake(6, 27, backButton->frame().size.width, 30));
    window->addSubview(backButton);
    auto panel = QXPInfoPanelView::initWithPosition(CGPointMake(0, 64));
    std::string info = "Uploading 3 photos to Photrail";
    panel->setText(&info);
    panel->indicator.lock()->startAnimating();
    window->addSubview(panel);
    // The label does not keep this frame: it moves y down by 9, takes the screen's width and turns
    // a zero height into 42. It therefore starts at 109, just below the panel, which ends at 64 +
    // 42 = 106.
    auto hintLabel = QXPIconLabel::initWithFrame(CGRectMake(0, 100, 0, 0));
    hintLabel->setText("Photrail is off");
    window->addSubview(hintLabel);
    std::string hintText = "Tap to take a photo";
    auto hint = QXPHintView::initWithTitle(&hintText);
    hint->setPosition(CGPointMake(20, 170));
    window->addSubview(hint);
    std::string count = "99+";
    auto badge = QXPPopView::initWithTitle(&count);
    badge->setPosition(CGPointMake(260, 178));
    window->addSubview(badge);
    auto feedback = std::make_shared<QXFeedbackButton>(CGRectMake(20, 220, 170, 44));
    feedback->setTitle_forState("Send feedback", UIControlStateNormal);
    feedback->setTitleColor_forState(UIColor::darkGrayColor(), UIControlStateNormal);
    window->addSubview(feedback);
    auto link = std::make_shared<UIUnderlineButton>(CGRectMake(20, 285, 170, 30));
    link->setTitle_forState("Forgot your password?", UIControlStateNormal);
    link->setTitleColor_forState(UIColor::darkGrayColor(), UIControlStateNormal);
    window->addSubview(link);
    auto tile = QXPAlbumThumbnailView::load();
    tile->setFrame(CGRectMake(205, 225, 100, 130));
    tile->albumName.lock()->setText("Holiday");
    tile->albumCount.lock()->setText("42 photos");
    window->addSubview(tile);
    auto seek = QXPVideoPlayerSeekBarView::init();
    seek->setSeekBarFrame(382);
    seek->currentTime.lock()->setText("0:42");
    seek->durationTime.lock()->setText("3:10");
    window->addSubview(seek);
    const char* names[] = {"Albums", "Photos", "Photrail", "More"};
    for (int i = 0; i < 4; ++i) {
        auto tab = QXPIconButton::initWithIcon_setPressIcon_setText("MVP_album_cloud", "MVP_album_cloud", names[i]);
        // Four tabs of 80 points fill the width of 320, the last from x 240, and 431 + 49 = 480
        // sets them on the bottom edge.
        tab->setFrame(CGRectMake(80 * i, 431, 80, 49));
        if (i == 3) tab->setEnabled(false);
        window->addSubview(tab);
    }
    // The panel's indicator is running, so the clock is moved by a fixed step; a different one
    // could catch it at another point of its turn.
    harness.advance(0.1);
    ExpectGolden(harness.snapshot(), "small_controls@2x");
}

}  // namespace
