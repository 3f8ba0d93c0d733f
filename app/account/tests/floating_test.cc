// The floating sheet container offscreen on the virtual clock: where the sheet stands in
// its host, one show at a time (a show while shown or fading out is ignored), the guest's
// navigation stack, the dimmed area's tap, and the frame's looks.
#include <gtest/gtest.h>

#include <memory>

#include "account/QXFloatingViewController.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr double kFloatingSettled = 0.5;  // longer than the 0.3 s fade

// The hosts in these tests sit at the origin of this window, so a point in a host is the same
// point in the window, which is what the taps and colour probes rely on.
UITestHarness::Options SmallPhone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 480};
    o.statusBarHidden = true;
    return o;
}

class FloatingTest : public ::testing::Test {
protected:
    // The sheet is the shared controller and not one made for each test, so its guest, navigation
    // stack and frame colour carry over from one test to the next.
    void SetUp() override {
        window_ = h_.makeWindow();
        window_->setBackgroundColor(UIColor::whiteColor());
        sheet_ = QXFloatingViewController::sharedFloatingController();
    }
    void TearDown() override {
        // The container lives as long as the process: leave it hidden for the next test.
        sheet_->dismissAnimated(false);
        // The dismissal gets its time on the clock before the check. A sheet left shown would make
        // the next test's show be ignored, and that test would then look at the wrong guest.
        h_.advance(kFloatingSettled);
        ASSERT_FALSE(sheet_->isPresented());
    }
    UIViewPtr Host(CGRect frame) {
        auto host = std::make_shared<UIView>(frame);
        window_->addSubview(host);
        return host;
    }

    // Declared first so that it is destroyed last, after the window and the sheet pointer have
    // been let go.
    UITestHarness h_{SmallPhone()};
    UIWindowPtr window_;
    std::shared_ptr<QXFloatingViewController> sheet_;
};

struct PlaceCase {
    CGSize host;
    CGPoint origin;
};

class FloatingPlaceTest : public FloatingTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(FloatingPlaceTest, TheFrameStandsCentredRoundedUpToWholePoints) {
    const auto& c = GetParam();
    auto host = Host(CGRectMake(0, 0, c.host.width, c.host.height));
    auto guest = std::make_shared<UIViewController>();
    sheet_->showInView_withContentViewController_animated(host, guest, true);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    // The container fills its host, so the dimmed area reaches the host's edges while only the
    // frame view is centred.
    EXPECT_TRUE(CGRectEqualToRect(sheet_->view()->frame(), host->bounds()));
    EXPECT_EQ(sheet_->view()->superview().get(), host.get());
    EXPECT_TRUE(CGRectEqualToRect(sheet_->frameView()->frame(), CGRectMake(c.origin.x, c.origin.y, 254, 394)))
        << NSStringFromCGRect(sheet_->frameView()->frame());
    // The content area under the bar, and the rim whose inner edge lies on it.
    const CGFloat bar = sheet_->navigationController()->navigationBar()->frame().size.height;
    EXPECT_GT(bar, 0);
    // The content stays 5 points off the left, right and bottom edges of the 254 by 394 frame: 254
    // - 10 = 244 wide and 394 - 5 = 389 high.
    EXPECT_TRUE(CGRectEqualToRect(sheet_->contentView()->frame(), CGRectMake(5, 0, 244, 389)));
    // The rim reaches 2 points beyond the area under the bar on each side: x is 5 - 2 = 3, the
    // width 244 + 4 = 248, the top bar - 2 and the height (389 - bar) + 4.
    EXPECT_TRUE(CGRectEqualToRect(sheet_->contentOverlayView()->frame(), CGRectMake(3, bar - 2, 248, 389 - bar + 4)));
    EXPECT_EQ(sheet_->frameView()->subviews().back(), sheet_->contentOverlayView()) << "the rim is in front";
    EXPECT_TRUE(CGRectEqualToRect(sheet_->maskControl()->frame(), host->bounds()));
}

// The origin is half the space left over, rounded up. Across, (320 - 254) / 2 = 33; down, (460 -
// 394) / 2 = 33, while (455 - 394) / 2 = 30.5 becomes 31.
INSTANTIATE_TEST_SUITE_P(Hosts, FloatingPlaceTest,
                         ::testing::Values(PlaceCase{{320, 460}, {33, 33}}, PlaceCase{{320, 455}, {33, 31}}),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) {
                             // The cast drops the decimals, since a test name may not hold a
                             // point. Hosts of equal height would get the same name, so each case
                             // needs its own height.
                             return "Height" + std::to_string(static_cast<int>(info.param.host.height));
                         });

TEST_F(FloatingTest, ASecondShowIsIgnoredWhileTheSheetIsShownOrFadingOut) {
    auto host = Host(CGRectMake(0, 0, 320, 455));
    auto first = std::make_shared<UIViewController>(), second = std::make_shared<UIViewController>();
    sheet_->showInView_withContentViewController_animated(host, first, true);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    auto other = Host(CGRectMake(0, 0, 320, 480));
    sheet_->showInView_withContentViewController_animated(other, second, true);
    EXPECT_EQ(sheet_->contentViewController(), first) << "the guest is not taken";
    EXPECT_EQ(sheet_->view()->superview().get(), host.get());
    EXPECT_EQ(sheet_->view()->alpha(), 1);

    sheet_->dismissAnimated(true);
    // A third of the 0.3-second fade has run, so the sheet still counts as presented although its
    // dismissal has begun.
    ASSERT_TRUE(h_.advance(0.1));
    ASSERT_TRUE(sheet_->isPresented()) << "fading out";
    // A show without animation is refused as well, and it does not cancel the fade: the sheet is
    // gone once the clock has run on.
    sheet_->showInView_withContentViewController_animated(other, second, false);
    EXPECT_EQ(sheet_->contentViewController(), first);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    EXPECT_FALSE(sheet_->isPresented());
    EXPECT_FALSE(sheet_->view()->superview());

    // Hidden again: the next show takes its guest, whose view replaces the first's.
    auto firstView = first->view();
    // The dismissal takes the container out of its host but leaves the guest's view inside the
    // container. Only the next guest's show removes it.
    ASSERT_TRUE(firstView->superview());
    sheet_->showInView_withContentViewController_animated(other, second, false);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    EXPECT_EQ(sheet_->contentViewController(), second);
    EXPECT_EQ(sheet_->navigationController()->viewControllers(), std::vector<UIViewControllerPtr>{second});
    EXPECT_FALSE(firstView->superview()) << "the previous guest's view left the screen";
}

TEST_F(FloatingTest, TheSameGuestKeepsItsStackAndTheBarIsTheFloatingOne) {
    auto host = Host(CGRectMake(0, 0, 320, 460));
    auto guest = std::make_shared<UIViewController>(), pushed = std::make_shared<UIViewController>();
    EXPECT_TRUE(std::dynamic_pointer_cast<QXFloatingNavigationBar>(sheet_->navigationController()->navigationBar()));
    sheet_->showInView_withContentViewController_animated(host, guest, false);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    sheet_->navigationController()->pushViewController_animated(pushed, false);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    sheet_->dismissAnimated(false);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    ASSERT_FALSE(sheet_->isPresented());
    sheet_->showInView_withContentViewController_animated(host, guest, false);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    // The pushed controller survives the dismissal because the same guest is shown again; a
    // different guest would replace the whole stack. The extra parentheses keep the comma in the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(sheet_->navigationController()->viewControllers(), (std::vector<UIViewControllerPtr>{guest, pushed}));
}

TEST_F(FloatingTest, ATapOnTheDimmedAreaDismissesAndATapInsideTheSheetDoesNot) {
    auto host = Host(CGRectMake(0, 0, 320, 460));
    auto guest = std::make_shared<UIViewController>();
    sheet_->showInView_withContentViewController_animated(host, guest, true);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    // With this host the sheet covers x from 33 to 287 and y from 33 to 427, so (160, 250) falls
    // inside it and (10, 10) outside.
    h_.tap(CGPointMake(160, 250));  // inside the sheet
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    EXPECT_TRUE(sheet_->isPresented());
    EXPECT_TRUE(sheet_->view()->superview());
    h_.tap(CGPointMake(10, 10));  // the dimmed area
    ASSERT_TRUE(h_.advance(0.1));
    EXPECT_TRUE(sheet_->isPresented()) << "the 0.3-second fade runs";
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    EXPECT_FALSE(sheet_->isPresented());
    EXPECT_FALSE(sheet_->view()->superview());
}

TEST_F(FloatingTest, TheFrameIsDrawnInTheFrameColourWithTheDimmedAreaAround) {
    auto host = Host(CGRectMake(0, 0, 320, 460));
    auto guest = std::make_shared<UIViewController>();
    guest->view()->setBackgroundColor(UIColor::whiteColor());
    sheet_->showInView_withContentViewController_animated(host, guest, false);
    ASSERT_TRUE(h_.advance(kFloatingSettled));
    const Snapshot shot = h_.snapshot();
    // The mask: black at 0.5 over the white window.
    EXPECT_NEAR(shot.redAt(CGPointMake(10, 10)), 128, 4);
    // The frame's base colour (0.10, 0.12, 0.16) at its bottom edge, below the content.
    const CGPoint bottom = CGPointMake(33 + 127, 33 + 391);
    // The point is halfway across the frame and 391 points down it, in the 5-point strip between
    // the content's end at 389 and the frame's at 394. The expected values are the colour's parts
    // times 255: 25.5, 30.6 and 40.8.
    EXPECT_NEAR(shot.redAt(bottom), 26, 6);
    EXPECT_NEAR(shot.greenAt(bottom), 31, 6);
    EXPECT_NEAR(shot.blueAt(bottom), 41, 6);
    // The guest's white content in the middle.
    EXPECT_GT(shot.redAt(CGPointMake(160, 250)), 240);
    // Another colour recolours the frame.
    sheet_->setFrameColor(UIColor::colorWithRed_green_blue_alpha(0.6, 0.1, 0.1, 1));
    ASSERT_TRUE(h_.advance(0.05));
    // The red part is now 0.6 * 255 = 153, read from a new snapshot because the first one keeps
    // the old picture.
    EXPECT_NEAR(h_.snapshot().redAt(bottom), 153, 8);
    // The base colour is put back by hand, as TearDown only hides the shared sheet and a later
    // test would otherwise find it red.
    sheet_->setFrameColor(UIColor::colorWithRed_green_blue_alpha(0.10, 0.12, 0.16, 1.0));
}

}  // namespace
