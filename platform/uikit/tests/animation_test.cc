// View animations on the virtual clock.
#include <gtest/gtest.h>

#include <cmath>

#include "uikit_testing/UITestHarness.h"

namespace {

// Made before every other static object of the program, so destroyed after all of them:
// the toolkit's own statics are gone when the view it holds is released.
UIViewPtr gViewReleasedLast __attribute__((init_priority(101)));

class Animations : public ::testing::Test {
protected:
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    UIViewPtr view = [this] {
        auto v = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
        window->addSubview(v);
        return v;
    }();
};

TEST_F(Animations, ModelAtOncePresentationInterpolatedCompletionAtTheEnd) {
    std::vector<bool> done;
    UIView::animateWithDuration_animations_completion(
        0.3, [&] { view->setFrame(CGRectMake(200, 0, 100, 100)); }, [&](bool finished) { done.push_back(finished); });
    // The final frame is reported at once.
    EXPECT_EQ(view->frame(), CGRectMake(200, 0, 100, 100));
    EXPECT_TRUE(view->hasRunningAnimations());
    h.advance(0.15);
    auto p = view->layer()->presentationLayer();
    EXPECT_NEAR(p.frame().origin.x, 100, 1);  // half way on the symmetric curve
    EXPECT_TRUE(done.empty());
    h.advance(0.15);
    EXPECT_EQ(done, std::vector<bool>{true});
    EXPECT_EQ(view->layer()->presentationLayer().frame().origin.x, 200);
    EXPECT_FALSE(view->hasRunningAnimations());
}

TEST_F(Animations, RemovingAllAnimationsFinishesUnfinished) {
    std::vector<bool> done;
    UIView::animateWithDuration_animations_completion(
        0.3, [&] { view->setAlpha(0); }, [&](bool finished) { done.push_back(finished); });
    h.advance(0.1);
    view->layer()->removeAllAnimations();
    h.settle();
    EXPECT_EQ(done, std::vector<bool>{false});
    EXPECT_EQ(view->alpha(), 0);
    EXPECT_EQ(view->layer()->presentationLayer().opacity, 0);
    h.advance(1);
    EXPECT_EQ(done.size(), 1u);
}

TEST_F(Animations, DelayOptionsAndReplacement) {
    std::vector<std::string> log;
    UIView::animateWithDuration_delay_options_animations_completion(
        0.2, 0.1, UIViewAnimationOptionCurveLinear, [&] { view->setCenter(CGPointMake(150, 50)); },
        [&](bool f) { log.push_back(f ? "first done" : "first stopped"); });
    h.advance(0.05);
    EXPECT_NEAR(view->layer()->presentationLayer().position.x, 50, 1e-6);  // still waiting for its delay
    h.advance(0.1);
    EXPECT_NEAR(view->layer()->presentationLayer().position.x, 75, 1e-6);  // linear, a quarter through
    // A new animation of the same property from the current state replaces the first.
    UIView::animateWithDuration_delay_options_animations_completion(
        0.2, 0, UIViewAnimationOptionBeginFromCurrentState | UIViewAnimationOptionCurveLinear,
        [&] { view->setCenter(CGPointMake(0, 50)); },
        [&](bool f) { log.push_back(f ? "second done" : "second stopped"); });
    h.settle();
    EXPECT_EQ(log, std::vector<std::string>{"first stopped"});
    EXPECT_NEAR(view->layer()->presentationLayer().position.x, 75, 1e-6);
    h.advance(0.1);
    EXPECT_NEAR(view->layer()->presentationLayer().position.x, 37.5, 1e-6);
    h.advance(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"first stopped", "second done"}));
    // Nothing to animate: done on the next pass.
    UIView::animateWithDuration_animations_completion(
        0.5, [] {}, [&](bool f) { log.push_back(f ? "empty" : "?"); });
    h.settle();
    EXPECT_EQ(log.back(), "empty");
    // Without animation, inside a block, changes take no time.
    UIView::animateWithDuration_animations(0.5, [&] { UIView::performWithoutAnimation([&] { view->setAlpha(0.5); }); });
    EXPECT_EQ(view->layer()->presentationLayer().opacity, 0.5);
}

TEST_F(Animations, LayerKeyframesAndTransitions) {
    struct Stop : CAAnimationDelegate {
        std::vector<bool> stops;
        int starts = 0;
        void animationDidStart(CAAnimation*) override { ++starts; }
        void animationDidStop_finished(CAAnimation*, bool f) override { stops.push_back(f); }
    };
    auto d = std::make_shared<Stop>();
    auto bounce = CAAnimation::keyframe("transform.scale", {{0.5}, {1.2}, {1.0}});
    bounce->duration = 0.4;
    bounce->timingFunction = CAMediaTimingFunction::linear;
    bounce->delegate = d;
    int handled = 0;
    bounce->setValue_forKey(std::function<void()>([&] { ++handled; }), "handler");
    view->layer()->addAnimation_forKey(bounce, "bounce");
    h.advance(0.2);
    EXPECT_EQ(d->starts, 1);
    EXPECT_NEAR(view->layer()->presentationLayer().transform.a, 1.2, 1e-6);
    h.advance(0.2);
    EXPECT_EQ(d->stops, std::vector<bool>{true});
    EXPECT_TRUE(view->layer()->animationKeys().empty());
    std::any_cast<std::function<void()>>(bounce->valueForKey("handler"))();
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(bounce->valueForKey("other").has_value());
    // Per-segment timing: ease-out on the second half runs ahead of linear.
    auto drop = CAAnimation::keyframe("position.y", {{0}, {100}, {200}});
    drop->duration = 1;
    drop->timingFunctions = {CAMediaTimingFunction::linear, CAMediaTimingFunction::easeOut};
    drop->timingFunction = CAMediaTimingFunction::linear;
    view->layer()->addAnimation_forKey(drop, "dropdown");
    h.advance(0.25);
    EXPECT_NEAR(view->layer()->presentationLayer().position.y, 50, 1e-6);
    h.advance(0.5);
    EXPECT_NEAR(view->layer()->presentationLayer().position.y, 100 + 100 * 0.75, 1e-6);
    h.advance(0.25);
    // A cross-dissolve runs its block at once and finishes after its duration.
    view->setBackgroundColor(UIColor::redColor());
    bool finished = false;
    UIView::transitionWithView_duration_options_animations_completion(
        view, 1.0, UIViewAnimationOptionTransitionCrossDissolve,
        [&] { view->setBackgroundColor(UIColor::blueColor()); }, [&](bool f) { finished = f; });
    EXPECT_TRUE(UIColorEqual(view->layer()->presentationLayer().backgroundColor, UIColor::blueColor()));
    h.advance(0.5);
    Snapshot mid = h.snapshot();
    EXPECT_GT(mid.redAt(CGPointMake(50, 50)), 60);
    EXPECT_GT(mid.blueAt(CGPointMake(50, 50)), 60);
    h.advance(0.5);
    EXPECT_TRUE(finished);
    EXPECT_LT(h.snapshot().redAt(CGPointMake(50, 50)), 3);
}

// An image view's frame timer is due at a step boundary that floating point may put a
// hair before the boundary: the delay to the next frame must never come out as zero, or
// the timer finds the same frame at the same virtual moment for ever and nothing settles.
TEST_F(Animations, ImageViewFrameAnimationsAlwaysLetTheClockSettle) {
    auto imageView = std::make_shared<UIImageView>(CGRectMake(0, 0, 10, 10));
    window->addSubview(imageView);
    for (int frames : {3, 5, 7}) {
        for (double duration : {0.3, 0.5, 0.7, 0.9, 1.0 / 3.0}) {
            SCOPED_TRACE(testing::Message() << frames << " frames over " << duration);
            std::vector<UIImagePtr> images;
            for (int i = 0; i < frames; ++i) {
                const uint32_t argb = 0xFF000000u | static_cast<uint32_t>(i);
                images.push_back(UIImage::imageWithCGImage(CGImageCreateFilled(1, 1, argb)));
            }
            imageView->setAnimationImages(images);
            imageView->setAnimationDuration(duration);
            imageView->startAnimating();
            for (int step = 0; step < 40; ++step) ASSERT_TRUE(h.advance(0.0371)) << step;
            imageView->stopAnimating();
        }
    }
}

// A view that animated and is held by a static object goes away during the exit, after
// the toolkit's statics; the toolkit takes it then too (the process ends cleanly, which
// the sanitizers check).
TEST_F(Animations, AViewReleasedDuringTheExitIsTaken) {
    gViewReleasedLast = std::make_shared<UIView>(CGRectMake(0, 0, 10, 10));
    window->addSubview(gViewReleasedLast);
    UIView::animateWithDuration_animations(0.2, [&] { gViewReleasedLast->setAlpha(0.5); });
    EXPECT_TRUE(gViewReleasedLast->hasRunningAnimations());
    h.advance(0.3);
    EXPECT_FALSE(gViewReleasedLast->hasRunningAnimations());
    gViewReleasedLast->removeFromSuperview();
}

}  // namespace
