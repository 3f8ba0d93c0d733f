// Touches, gesture recognizers and the controls.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

// Plays scripted fingers against a 320 by 568 screen and checks what reaches views, gesture
// recognizers and control targets. The fixture gives each test a harness and a window; a test adds
// its views, sends touches through the harness, moves the clock with advance, then compares
// counters or logs. Counters mostly run on through a test, so later expectations are totals, not
// differences. The tests that measure text install fixed metrics and put the default back as their
// last use of them, because that setting outlives the fixture.
class Touches : public ::testing::Test {
protected:
    // Must stay above window: members are built in order, and makeWindow is called on this
    // harness. Destruction runs the other way, so the window goes first.
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
};

// Counts the control events a test wires up. The three methods take a UIButton, nothing and a
// UIControl, so the registrations also cover actions with and without a sender. The sender pointer
// is not owned and serves only for identity checks.
struct Target : NSObject {
    int clicks = 0, downs = 0, changes = 0;
    UIControl* sender = nullptr;
    void clicked(UIButton* b) {
        ++clicks;
        sender = b;
    }
    void down() { ++downs; }
    void changed(UIControl* c) {
        ++changes;
        sender = c;
    }
};

TEST_F(Touches, ButtonFiresTouchUpInsideOnceAndNotDuringItsFade) {
    auto target = std::make_shared<Target>();
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(20, 100, 200, 44));
    button->setTitle_forState("OK", UIControlStateNormal);
    button->addTarget_action_forControlEvents(target, &Target::clicked, UIControlEventTouchUpInside);
    button->addTarget_action_forControlEvents(target, &Target::down, UIControlEventTouchDown);
    window->addSubview(button);
    h.tap(button);
    EXPECT_EQ(target->clicks, 1);
    EXPECT_EQ(target->downs, 1);
    EXPECT_EQ(target->sender, button.get());
    EXPECT_FALSE(button->isHighlighted());
    // A touch that leaves far away ends outside: no click.
    h.touchDown(h.screenCenterOf(button));
    // The button covers x 20 to 220 and y 100 to 144, so this point is far outside. The highlight
    // has to drop on the move, before the finger lifts.
    h.touchMove(CGPointMake(300, 500));
    EXPECT_FALSE(button->isHighlighted());
    h.touchUp(CGPointMake(300, 500));
    EXPECT_EQ(target->clicks, 1);
    // While it fades out, taps do nothing.
    UIView::animateWithDuration_animations(0.25, [&] { button->setAlpha(0); });
    // Stops 0.1 s into a 0.25 s fade, so the tap lands mid-animation. The point (120, 122) is the
    // button's centre: 20 + 100, 100 + 22.
    h.advance(0.1);
    h.tap(CGPointMake(120, 122));
    EXPECT_EQ(target->clicks, 1);
    // A dead target's action is dropped.
    button->setAlpha(1);
    // Longer than what was left of the fade, so the button takes touches again and the last tap
    // tests only the missing target.
    h.advance(0.3);
    // Drops the test's own reference before the tap. Nothing is counted afterwards; the check is
    // that the tap returns without calling into a destroyed object.
    target.reset();
    h.tap(CGPointMake(120, 122));
}

TEST_F(Touches, DoubleTapCountsAndCancelsTheDelayedSingleTap) {
    struct Toggle : UIView {
        using UIView::UIView;
        std::vector<int> counts;
        int toggles = 0, zooms = 0;
        // The first tap cannot know whether a second will follow, so it schedules the toggle 0.2 s
        // ahead and a second tap withdraws it. With taps 0.1 s apart the cancel comes in time:
        // counts 1 and 2, no toggle, one zoom.
        void touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) override {
            int n = touches.anyObject()->tapCount();
            counts.push_back(n);
            if (n == 1) {
                performSelector_afterDelay(
                    "toggle", [this] { ++toggles; }, 0.2);
            } else if (n == 2) {
                // Has to name the same target and the same "toggle" string as the delayed call, or
                // the pending toggle would still run.
                NSObject::cancelPreviousPerformRequestsWithTarget_selector_object(this, "toggle", nullptr);
                ++zooms;
            }
        }
    };
    auto v = std::make_shared<Toggle>(CGRectMake(0, 0, 320, 568));
    window->addSubview(v);
    h.doubleTap(CGPointMake(100, 100), 0.1);
    h.advance(0.5);
    EXPECT_EQ(v->counts, (std::vector<int>{1, 2}));
    EXPECT_EQ(v->toggles, 0);
    EXPECT_EQ(v->zooms, 1);
    // Taps further apart than the interval start a new count.
    h.tap(CGPointMake(100, 100));
    h.advance(0.4);
    h.tap(CGPointMake(100, 100));
    h.advance(0.5);
    EXPECT_EQ(v->counts, (std::vector<int>{1, 2, 1, 1}));
    // The 0.4 s pause is also longer than the 0.2 s delay, so each of the two separate taps gets
    // its toggle.
    EXPECT_EQ(v->toggles, 2);
}

TEST_F(Touches, RecognizersTapSwipeAndPinch) {
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, 320, 568));
    window->addSubview(v);
    std::vector<std::string> log;
    auto single = std::make_shared<UITapGestureRecognizer>();
    auto twice = std::make_shared<UITapGestureRecognizer>();
    twice->setNumberOfTapsRequired(2);
    // Without this dependency the first tap of a double tap would log "single" straight away. With
    // it, the single tap is reported only once the double tap has given up.
    single->requireGestureRecognizerToFail(twice);
    // The state number goes into the log so that a wrong state fails the comparison too. UIKit's
    // value for a recognized discrete gesture is 3, shared with the ended state.
    single->addAction([&](UIGestureRecognizer* g) { log.push_back("single " + std::to_string(g->state())); });
    twice->addAction([&](UIGestureRecognizer* g) { log.push_back("double " + std::to_string(g->state())); });
    auto swipe = std::make_shared<UISwipeGestureRecognizer>();
    swipe->setDirection(UISwipeGestureRecognizerDirectionLeft);
    UIView* swipedView = nullptr;
    swipe->addAction([&](UIGestureRecognizer* g) {
        log.push_back("swipe " + std::to_string(g->state()));
        swipedView = g->view().get();
    });
    auto pinch = std::make_shared<UIPinchGestureRecognizer>();
    CGFloat lastScale = 0;
    // The cast holds because this action is attached to the pinch recognizer alone.
    pinch->addAction([&](UIGestureRecognizer* g) { lastScale = static_cast<UIPinchGestureRecognizer*>(g)->scale(); });
    // All four share one view, so every comparison of the whole log also proves that the other
    // logging recognizers stayed silent.
    for (auto& g : std::vector<UIGestureRecognizerPtr>{single, twice, swipe, pinch}) v->addGestureRecognizer(g);

    h.tap(CGPointMake(50, 50));
    EXPECT_TRUE(log.empty());  // the single tap waits for the double tap to fail
    h.advance(0.4);
    EXPECT_EQ(log, std::vector<std::string>{"single 3"});
    log.clear();
    h.doubleTap(CGPointMake(50, 50), 0.1);
    h.advance(0.5);
    EXPECT_EQ(log, std::vector<std::string>{"double 3"});
    log.clear();
    // 150 points to the left in 0.2 s with only 5 points of vertical drift: quick and straight
    // enough for a left swipe.
    h.drag(CGPointMake(250, 300), CGPointMake(100, 305), 0.2, 5);
    EXPECT_EQ(log, std::vector<std::string>{"swipe 3"});
    EXPECT_EQ(swipedView, v.get());
    log.clear();
    // Too slow is no swipe; the other way is none either.
    h.drag(CGPointMake(250, 300), CGPointMake(190, 300), 1.0, 10);
    // The drag before this one covers just 60 points in a full second. This one has the accepted
    // length and speed but runs to the right.
    h.drag(CGPointMake(100, 300), CGPointMake(250, 300), 0.2, 5);
    EXPECT_TRUE(log.empty()) << (log.empty() ? "" : log.front());
    h.pinch(CGPointMake(160, 300), 2.0);
    EXPECT_NEAR(lastScale, 2.0, 1e-6);
    EXPECT_EQ(pinch->state(), UIGestureRecognizerStatePossible);  // reset after it ended
}

TEST_F(Touches, ControlsKeepTheirTapsFromAncestorRecognizers) {
    auto panel = std::make_shared<UIView>(CGRectMake(0, 0, 320, 568));
    window->addSubview(panel);
    int panelTaps = 0;
    auto tap = std::make_shared<UITapGestureRecognizer>();
    tap->addAction([&](UIGestureRecognizer*) { ++panelTaps; });
    panel->addGestureRecognizer(tap);
    auto target = std::make_shared<Target>();
    auto button = UIButton::buttonWithType(UIButtonTypeSystem);
    button->setFrame(CGRectMake(10, 10, 100, 40));
    button->addTarget_action_forControlEvents(target, &Target::clicked, UIControlEventTouchUpInside);
    panel->addSubview(button);
    // The touch lies inside the panel as well, so the panel's recognizer could claim it; the click
    // count shows that the button keeps it.
    h.tap(button);
    EXPECT_EQ(target->clicks, 1);
    EXPECT_EQ(panelTaps, 0);
    h.tap(CGPointMake(200, 300));
    EXPECT_EQ(panelTaps, 1);
    // A recognized tap cancels the view's own touch.
    struct Seen : UIView {
        using UIView::UIView;
        int ended = 0, cancelled = 0;
        void touchesEnded_withEvent(const UITouchSet&, UIEvent*) override { ++ended; }
        void touchesCancelled_withEvent(const UITouchSet&, UIEvent*) override { ++cancelled; }
    };
    auto seen = std::make_shared<Seen>(CGRectMake(150, 400, 100, 100));
    panel->addSubview(seen);
    // The centre of the plain view. It is no control, so the panel's recognizer wins and the view
    // gets a cancel in place of an end.
    h.tap(CGPointMake(200, 450));
    EXPECT_EQ(panelTaps, 2);
    EXPECT_EQ(seen->ended, 0);
    EXPECT_EQ(seen->cancelled, 1);
}

TEST_F(Touches, ASingleTouchViewGetsOnlyItsFirstFinger) {
    struct Fingers : UIView {
        using UIView::UIView;
        int began = 0;
        // Adds up touches, not calls, so the result is the same whether two fingers arrive in one
        // call or in two.
        void touchesBegan_withEvent(const UITouchSet& t, UIEvent*) override { began += static_cast<int>(t.count()); }
    };
    auto v = std::make_shared<Fingers>(CGRectMake(0, 0, 320, 568));
    window->addSubview(v);
    h.touchDown(CGPointMake(10, 10), 1);
    h.touchDown(CGPointMake(50, 50), 2);
    EXPECT_EQ(v->began, 1);
    // Both fingers lift before the setting changes, so the second round starts with no touch in
    // progress.
    h.touchUp(CGPointMake(10, 10), 1);
    h.touchUp(CGPointMake(50, 50), 2);
    v->setMultipleTouchEnabled(true);
    h.touchDown(CGPointMake(10, 10), 1);
    h.touchDown(CGPointMake(50, 50), 2);
    // The first round's 1 plus both fingers of the second round.
    EXPECT_EQ(v->began, 3);
    h.touchUp(CGPointMake(10, 10), 1);
    h.touchUp(CGPointMake(50, 50), 2);
}

TEST_F(Touches, SwitchSliderAndSegmentedControl) {
    auto target = std::make_shared<Target>();
    auto sw = std::make_shared<UISwitch>(CGRectMake(10, 10, 100, 100));
    // The switch keeps its own size and ignores the 100 by 100 it was given.
    EXPECT_EQ(sw->frame().size, CGSizeMake(51, 31));
    sw->addTarget_action_forControlEvents(target, &Target::changed, UIControlEventValueChanged);
    window->addSubview(sw);
    h.tap(sw);
    EXPECT_TRUE(sw->isOn());
    EXPECT_EQ(target->changes, 1);
    sw->setOn(false);
    EXPECT_EQ(target->changes, 1);  // setting it sends nothing

    auto slider = std::make_shared<UISlider>(CGRectMake(10, 100, 228, 34));
    slider->setMinimumValue(0);
    slider->setMaximumValue(10);
    // Clamped against the limits, so those are set first: 20 becomes 10.
    slider->setValue(20);
    EXPECT_EQ(slider->value(), 10);
    slider->setValue(0);
    slider->addTarget_action_forControlEvents(target, &Target::changed, UIControlEventValueChanged);
    window->addSubview(slider);
    // From the thumb at the left end to the middle of the track.
    h.drag(CGPointMake(10 + 14, 117), CGPointMake(10 + 114, 117), 0.2, 4);
    // The thumb's centre travels from x 24 to x 224, 14 points in from either end of the 228 wide
    // slider. Moving it 100 of those 200 points gives half of the range 0 to 10.
    EXPECT_NEAR(slider->value(), 5, 0.01);
    // One change came from the switch, and the drag adds at least one. How many a drag sends is
    // left open.
    EXPECT_GE(target->changes, 2);
    int before = target->changes;
    // The thumb now sits at x 124, so a touch starting at 200 misses it.
    h.drag(CGPointMake(200, 117), CGPointMake(230, 117), 0.2, 4);  // off the thumb: ignored
    EXPECT_EQ(target->changes, before);

    auto seg = std::make_shared<UISegmentedControl>(std::vector<std::string>{"One", "Two", "Three"});
    seg->setFrame(CGRectMake(10, 200, 300, 29));
    seg->addTarget_action_forControlEvents(target, &Target::changed, UIControlEventValueChanged);
    window->addSubview(seg);
    EXPECT_EQ(seg->selectedSegmentIndex(), UISegmentedControlNoSegment);
    // Three segments share 300 points from x 10 on, so the third spans 210 to 310 and 260 is its
    // middle.
    h.tap(CGPointMake(260, 214));
    EXPECT_EQ(seg->selectedSegmentIndex(), 2);
    before = target->changes;
    h.tap(CGPointMake(260, 214));
    EXPECT_EQ(target->changes, before);  // the selected segment again: no change
    seg->removeSegmentAtIndex_animated(0, false);
    // Removing a segment in front of the selected one moves the index from 2 to 1, so "Three"
    // stays selected.
    EXPECT_EQ(seg->selectedSegmentIndex(), 1);

    auto progress = std::make_shared<UIProgressView>(UIProgressViewStyleDefault);
    progress->setProgress(1.5f);
    EXPECT_EQ(progress->progress(), 1.0f);
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    EXPECT_EQ(spinner->frame().size, CGSizeMake(37, 37));
    EXPECT_TRUE(spinner->isHidden());
    spinner->startAnimating();
    EXPECT_FALSE(spinner->isHidden());
    h.advance(0.25);
    // Step 3 after a quarter of a second fits twelve steps a second.
    EXPECT_EQ(spinner->currentStep(), 3);
    spinner->stopAnimating();
    EXPECT_TRUE(spinner->isHidden());
}

TEST_F(Touches, TitleInsetsNarrowTheAreaTheTitleIsPlacedIn) {
    TextMetrics_Install(TextMetrics_Fixed(0.5, 1.25));  // 9 points a character at 18 points
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(0, 0, 200, 44));
    button->titleLabel()->setFont(UIFont::systemFontOfSize(18));
    // The expected x is the area's left edge plus half of the spare width. For the first case that
    // is 5 + (190 - 36) / 2 = 82, for the second 20 + (180 - 36) / 2 = 92.
    struct Case {
        const char* title;
        UIEdgeInsets insets;
        CGFloat x, width;
    };
    const Case cases[] = {
        {"abcd", UIEdgeInsetsMake(0, 5, 0, 5), 82, 36},    // fits: whole, centred in 5...195
        {"abcd", UIEdgeInsetsMake(0, 20, 0, 0), 92, 36},   // centred in 20...200
        {"abcdefghijklmnopqrstuvwxyz0123", UIEdgeInsetsMake(0, 5, 0, 5), 5, 190},  // 270 wide: cut to the area
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        button->setTitle_forState(c.title, UIControlStateNormal);
        button->setTitleEdgeInsets(c.insets);
        // The title frame is worked out during layout, so the pass has to run before the frame is
        // read.
        button->layoutIfNeeded();
        CGRect r = button->titleLabel()->frame();
        EXPECT_DOUBLE_EQ(r.origin.x, c.x);
        EXPECT_DOUBLE_EQ(r.size.width, c.width);
    }
    TextMetrics_Install(nullptr);
}

TEST_F(Touches, LabelsShrinkAndImageViewsAnimate) {
    TextMetrics_Install(TextMetrics_Fixed(0.5, 1.2));
    auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 100, 30));
    label->setFont(UIFont::systemFontOfSize(20));
    label->setText("a text that is far too long");  // 27 characters: 270 wide at 20 pt
    label->setAdjustsFontSizeToFitWidth(true);
    label->setMinimumFontSize(10);
    // Even at 10 points the text needs 27 * 5 = 135 of the 100 available, so shrinking stops at
    // the minimum instead of going on until it fits.
    EXPECT_EQ(label->displayedFontSize(), 10);
    label->setText("short");
    // The size is worked out anew for each text: 5 characters take 50 points, so the full size
    // returns.
    EXPECT_EQ(label->displayedFontSize(), 20);
    label->setNumberOfLines(0);
    label->setText("one two three four");
    CGSize fits = label->sizeThatFits(CGSizeMake(100, 1000));
    // At 10 points a character "one two three" would need 130, so the line breaks after "two";
    // "three four" takes exactly 100 and still fits.
    EXPECT_EQ(fits.height, 48);  // two lines of 24
    TextMetrics_Install(nullptr);

    std::vector<UIImagePtr> frames;
    for (int i = 0; i < 8; ++i) {
        UIGraphicsBeginImageContextWithOptions(CGSizeMake(4, 4), false, 1);
        frames.push_back(UIGraphicsGetImageFromCurrentImageContext());
        UIGraphicsEndImageContext();
    }
    auto iv = std::make_shared<UIImageView>(CGRectMake(0, 0, 4, 4));
    iv->setAnimationImages(frames);
    iv->setAnimationDuration(1.0);
    iv->setAnimationRepeatCount(1);
    window->addSubview(iv);
    iv->startAnimating();
    EXPECT_EQ(iv->currentAnimationFrame(), 0);
    h.advance(0.5);
    // Eight frames in one second last 0.125 s each, so half a second reaches frame 4.
    EXPECT_EQ(iv->currentAnimationFrame(), 4);
    h.advance(0.6);
    // 1.1 s have passed in total, beyond the single 1 s run, so the animation has ended by itself.
    EXPECT_FALSE(iv->isAnimating());
    // Fitting uses the smaller ratio, min(100 / 20, 50 / 20) = 2.5, which gives 50 by 50 with 25
    // points free on either side. Filling uses the larger, 5, and the 100 by 100 result overhangs
    // by 25 above and below.
    EXPECT_EQ(UIViewContentModeRect(UIViewContentModeScaleAspectFit, CGRectMake(0, 0, 100, 50), CGSizeMake(20, 20)),
              CGRectMake(25, 0, 50, 50));
    EXPECT_EQ(UIViewContentModeRect(UIViewContentModeScaleAspectFill, CGRectMake(0, 0, 100, 50), CGSizeMake(20, 20)),
              CGRectMake(0, -25, 100, 100));
}

}  // namespace
