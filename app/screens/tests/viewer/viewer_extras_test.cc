// The viewer's own small parts: the focus animations (placement, timing, the layer taken
// off at the end, the manager kept alive by its animation) and the external screen's
// view controller.
#include <gtest/gtest.h>

#include <optional>

#include "screens/QXPAirplayViewController.h"
#include "screens/QXPAnimationManager.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Gives each test a new harness of its own, so the views and the clock that one test moves on with
// advance() do not carry over to the next.
class ViewerExtrasTest : public ::testing::Test {
protected:
    UITestHarness harness_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
};

TEST_F(ViewerExtrasTest, FocusGainedShrinksTheSquareOnThePointAndCleansUp) {
    auto window = harness_.makeWindow();
    auto host = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
    window->addSubview(host);

    // Empty means the completion has not run, which a plain bool could not tell from a completion
    // that ran with false. It is declared outside the block because the callback writes to it by
    // reference after the block has ended.
    std::optional<bool> finished;
    {
        auto manager = QXPAnimationManager::init();
        EXPECT_FLOAT_EQ(manager->animationDuration(), 0.6f);
        EXPECT_EQ(manager->fullScreenView->frame(), CGRectMake(0, 0, 320, 480));
        EXPECT_EQ(manager->square->layer()->borderWidth(), 3.0);
        manager->showGetFocusAnimationAt_setPosition_completion(host, CGPointMake(100, 200),
                                                                [&](bool f) { finished = f; });
        // The size is read from the bounds and the place from the center, since a scale of 0
        // collapses the frame to nothing.
        EXPECT_EQ(manager->square->bounds().size, CGSizeMake(60, 60));
        EXPECT_EQ(manager->square->transform(), CGAffineTransformMakeScale(0, 0));
        EXPECT_EQ(manager->square->center(), CGPointMake(100, 200));
        ASSERT_EQ(host->subviews().size(), 1u);
    }  // the running animation keeps the manager
    // At 0.5 s the 0.6 s animation still runs; the further 0.2 s below brings the clock to 0.7 s,
    // past its end.
    ASSERT_TRUE(harness_.advance(0.5));
    EXPECT_FALSE(finished.has_value());
    EXPECT_EQ(host->subviews().size(), 1u);
    ASSERT_TRUE(harness_.advance(0.2));
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(*finished);
    EXPECT_TRUE(host->subviews().empty());

    // No view: nothing placed and no completion.
    bool ran = false;
    auto manager = QXPAnimationManager::init();
    manager->showGetFocusAnimationAt_setPosition_completion(nullptr, CGPointMake(1, 1), [&](bool) { ran = true; });
    // Longer than the 0.6 s animation, so a completion that came late would be seen too.
    ASSERT_TRUE(harness_.advance(1.0));
    EXPECT_FALSE(ran);
    EXPECT_EQ(manager->fullScreenView->superview(), nullptr);
}

TEST_F(ViewerExtrasTest, FocusMissedPulsesForSixTenthsOfASecondAndEndsAtFullSize) {
    auto window = harness_.makeWindow();
    auto host = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
    window->addSubview(host);
    auto manager = QXPAnimationManager::init();
    // Held on its own, so the scale can still be read after the end, when the manager has given up
    // its full-screen view.
    auto square = manager->square;
    std::optional<bool> finished;
    manager->showMissingFocusAnimationAt_setPosition_completion(host, CGPointMake(30, 40),
                                                                [&](bool f) { finished = f; });
    EXPECT_EQ(square->center(), CGPointMake(30, 40));
    // Each step's target while it runs: 0.9 over 0-0.1 s, 1.0 to 0.3 s, 0.9 to 0.4 s,
    // 1.0 to 0.6 s; the completion only after the last.
    double elapsed = 0;
    // The times count from the start, while advance() takes a step, hence the subtraction: 0.15 is
    // reached by moving on 0.10 from 0.05. Each sample lies inside a step and not on a boundary,
    // where either neighbour's target could show.
    for (auto [at, scale] : {std::pair{0.05, 0.9}, {0.15, 1.0}, {0.35, 0.9}, {0.45, 1.0}, {0.55, 1.0}}) {
        ASSERT_TRUE(harness_.advance(at - elapsed));
        elapsed = at;
        EXPECT_DOUBLE_EQ(square->transform().a, scale) << at;
        EXPECT_FALSE(finished.has_value()) << at;
    }
    // From 0.55 to 0.65 s, past the last step's end at 0.6 s.
    ASSERT_TRUE(harness_.advance(0.1));
    ASSERT_TRUE(finished.has_value());
    EXPECT_DOUBLE_EQ(square->transform().a, 1.0);
    EXPECT_TRUE(host->subviews().empty());
    EXPECT_EQ(manager->fullScreenView, nullptr);
}

TEST_F(ViewerExtrasTest, TheExternalControllerLoadsItsOwnLayoutAndStaysPortrait) {
    auto controller = QXPAirplayViewController::initWithNibName_bundle("", nullptr);
    EXPECT_EQ(controller->nibName(), QXPAirplayViewControllerNibName);
    // Asking for the view is what loads the layout, so the image view is looked at only
    // afterwards.
    auto view = controller->view();
    ASSERT_TRUE(controller->imageView());
    EXPECT_EQ(controller->imageView()->superview().get(), view.get());
    EXPECT_TRUE(controller->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationPortrait));
    EXPECT_FALSE(controller->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationLandscapeLeft));

    // A layout without an image view: a bare one, outside the view.
    UINib::registerNib("BareAirplayLayout", [](const std::shared_ptr<NSObject>&) -> std::vector<UIViewPtr> {
        // The layout's one view has no subviews, so there is nothing in it to serve as the image
        // view.
        return {std::make_shared<UIView>(CGRectMake(0, 0, 10, 10))};
    });
    auto bare = QXPAirplayViewController::initWithNibName_bundle("BareAirplayLayout", nullptr);
    // Called only for its effect of loading the layout; the view itself is not needed.
    bare->view();
    ASSERT_TRUE(bare->imageView());
    EXPECT_EQ(bare->imageView()->superview(), nullptr);
    // The registration belongs to the UINib class and not to the controller, so it would outlast
    // this test.
    UINib::unregisterNib("BareAirplayLayout");
}

}  // namespace
