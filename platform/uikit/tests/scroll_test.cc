// The scroll view: drags with bounce, pull offsets, paging flings, deceleration, zoom.
#include <gtest/gtest.h>

#include <cmath>

#include "uikit/UIControls.h"
#include "uikit_testing/UITestHarness.h"

namespace {

struct Recorder : UIScrollViewDelegate {
    std::vector<std::string> calls;
    CGPoint offsetAtEndDrag;
    UIView* zoom = nullptr;
    void scrollViewWillBeginDragging(UIScrollView*) override { calls.push_back("willBeginDragging"); }
    void scrollViewDidEndDragging_willDecelerate(UIScrollView* s, bool d) override {
        offsetAtEndDrag = s->contentOffset();
        calls.push_back(d ? "didEndDragging+decelerate" : "didEndDragging");
    }
    void scrollViewWillBeginDecelerating(UIScrollView*) override { calls.push_back("willBeginDecelerating"); }
    void scrollViewDidEndDecelerating(UIScrollView*) override { calls.push_back("didEndDecelerating"); }
    void scrollViewDidEndScrollingAnimation(UIScrollView*) override { calls.push_back("didEndScrollingAnimation"); }
    UIView* viewForZoomingInScrollView(UIScrollView*) override { return zoom; }
    void scrollViewDidEndZooming_withView_atScale(UIScrollView*, UIView*, CGFloat) override {
        calls.push_back("didEndZooming");
    }
};

class Scrolling : public ::testing::Test {
protected:
    void SetUp() override {
        scroll->setDelegate(rec);
        window->addSubview(scroll);
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    UIScrollViewPtr scroll = std::make_shared<UIScrollView>(CGRectMake(0, 0, 320, 568));
};

TEST_F(Scrolling, PullBeyondTheInsetCrossesTheRefreshThresholdAtHalfSpeed) {
    scroll->setContentSize(CGSizeMake(320, 2000));
    scroll->setContentInset(UIEdgeInsets{60, 0, 0, 0});
    scroll->setContentOffset(CGPointMake(0, -60));
    // Ten points of finger beyond the top edge move the content five.
    struct Case {
        CGFloat finger, offset;
    };
    for (Case c : {Case{10, -65}, Case{8, -64}}) {
        rec->calls.clear();
        h.drag(CGPointMake(160, 200), CGPointMake(160, 200 + c.finger), 0.3, 10);
        EXPECT_DOUBLE_EQ(rec->offsetAtEndDrag.y, c.offset) << c.finger;
        EXPECT_LE(rec->offsetAtEndDrag.y <= -65, c.offset <= -65);
        // Released beyond the edge: springs back to the inset.
        h.advance(1);
        EXPECT_DOUBLE_EQ(scroll->contentOffset().y, -60);
        EXPECT_EQ(rec->calls, (std::vector<std::string>{"willBeginDragging", "didEndDragging+decelerate",
                                                        "willBeginDecelerating", "didEndDecelerating"}));
    }
}

TEST_F(Scrolling, ShrinkingTheInsetAtRestBringsTheOffsetBackIntoRange) {
    scroll->setContentSize(CGSizeMake(320, 2000));
    scroll->setContentInset(UIEdgeInsets{60, 0, 0, 0});
    scroll->setContentOffset(CGPointMake(0, -60));
    // Growing it, or an offset still allowed, leaves the offset alone.
    scroll->setContentInset(UIEdgeInsets{80, 0, 0, 0});
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, -60);
    // Inside an animation block: the model value moves at once, the screen follows.
    UIView::animateWithDuration_animations(0.3, [&] { scroll->setContentInset(UIEdgeInsets{0, 0, 0, 0}); });
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
    h.advance(0.15);
    CGFloat shown = scroll->layer()->presentationLayer().bounds.origin.y;
    EXPECT_LT(shown, 0);
    EXPECT_GT(shown, -60);
    h.advance(0.2);
    EXPECT_DOUBLE_EQ(scroll->layer()->presentationLayer().bounds.origin.y, 0);
    // Under a finger the offset stays where the finger holds it.
    h.touchDown(CGPointMake(160, 200));
    for (int i = 1; i <= 10; ++i) {
        h.advance(0.02);
        h.touchMove(CGPointMake(160, 200 + 10 * i));
    }
    CGFloat held = scroll->contentOffset().y;
    ASSERT_LT(held, 0);
    scroll->setContentInset(UIEdgeInsets{0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, held);
    h.touchUp(CGPointMake(160, 300));
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
}

TEST_F(Scrolling, DragMovesTheContentAndAFlingDeceleratesWithinBounds) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(0, 100, 320, 200));
    int clicks = 0;
    button->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++clicks; }, UIControlEventTouchUpInside);
    scroll->addSubview(button);
    scroll->setContentSize(CGSizeMake(320, 3000));
    // A slow drag over the button scrolls, and the button's touch is cancelled.
    h.drag(CGPointMake(160, 250), CGPointMake(160, 150), 1.0, 20);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 100);
    EXPECT_EQ(clicks, 0);
    // It was still moving when the finger lifted: it glides on a little.
    h.advance(2);
    EXPECT_GT(scroll->contentOffset().y, 100);
    EXPECT_LT(scroll->contentOffset().y, 200);
    scroll->setContentOffset(CGPointMake(0, 100));
    // A tap still reaches the button.
    h.tap(CGPointMake(160, 150));
    EXPECT_EQ(clicks, 1);
    // A fling goes on after the finger lifts, slows down, and stops inside the content.
    rec->calls.clear();
    h.drag(CGPointMake(160, 400), CGPointMake(160, 200), 0.1, 5);
    CGFloat released = scroll->contentOffset().y;
    EXPECT_TRUE(scroll->isDecelerating());
    h.advance(5);
    EXPECT_FALSE(scroll->isDecelerating());
    EXPECT_GT(scroll->contentOffset().y, released + 100);
    EXPECT_LE(scroll->contentOffset().y, 3000 - 568);
    EXPECT_EQ(rec->calls.back(), "didEndDecelerating");
    // Content no taller than the view does not scroll vertically.
    scroll->setContentOffset(CGPointZero);
    scroll->setContentSize(CGSizeMake(320, 568));
    h.drag(CGPointMake(160, 400), CGPointMake(160, 200));
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
    // Animated offsets end with the scrolling-animation call.
    scroll->setContentSize(CGSizeMake(320, 3000));
    rec->calls.clear();
    scroll->setContentOffset_animated(CGPointMake(0, 500), true);
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 500);
    EXPECT_EQ(rec->calls, std::vector<std::string>{"didEndScrollingAnimation"});
}

TEST_F(Scrolling, PagingFlingTurnsOnePage) {
    scroll->setPagingEnabled(true);
    scroll->setContentSize(CGSizeMake(320 * 10, 568));
    scroll->setContentOffset(CGPointMake(320 * 5, 0));
    h.drag(CGPointMake(250, 300), CGPointMake(150, 300), 0.1, 5);
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 320 * 6);
    // A slow drag less than half a page returns to the page.
    h.drag(CGPointMake(250, 300), CGPointMake(150, 300), 2.0, 20);
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 320 * 6);
    // The last page stays the last.
    scroll->setContentOffset(CGPointMake(320 * 9, 0));
    h.drag(CGPointMake(250, 300), CGPointMake(100, 300), 0.1, 5);
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 320 * 9);
}

// A slider on a page of a paging view: a drag that begins on its thumb moves the slider
// and leaves the page where it is; one that begins beside the thumb (the slider does not
// track it) turns the page.
TEST_F(Scrolling, ADragBegunOnATrackingSliderStaysWithTheSlider) {
    scroll->setPagingEnabled(true);
    scroll->setContentSize(CGSizeMake(320 * 3, 568));
    scroll->setContentOffset(CGPointMake(320, 0));
    auto slider = std::make_shared<UISlider>(CGRectMake(320 + 38, 400, 244, 24));
    slider->setMinimumValue(0);
    slider->setMaximumValue(7);
    int changes = 0;
    slider->addAction_forControlEvents([&](UIControl*, UIEvent*) { ++changes; }, UIControlEventValueChanged);
    scroll->addSubview(slider);
    h.settle();
    // The thumb (28 points wide) stands at the track's left end, value 0.
    h.drag(CGPointMake(38 + 14, 412), CGPointMake(38 + 244, 412), 0.5, 12);
    h.advance(1);
    EXPECT_FLOAT_EQ(slider->value(), 7);
    EXPECT_GT(changes, 0);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 320);
    EXPECT_TRUE(rec->calls.empty());

    // Beside the thumb (now at the right end): the drag pages.
    h.drag(CGPointMake(200, 412), CGPointMake(20, 412), 0.1, 5);
    h.advance(1);
    EXPECT_FLOAT_EQ(slider->value(), 7);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 640);
}

// Under a turned root view (the landscape interface) a finger moving across the screen
// moves along the scroll view's x while it moves along the window's y: the drag still
// begins and turns the page.
TEST_F(Scrolling, PagingDragUnderATurnedRootTurnsOnePage) {
    scroll->removeFromSuperview();
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 568, 320));
    root->setCenter(CGPointMake(160, 284));
    root->setTransform(CGAffineTransformMakeRotation(M_PI_2));
    window->addSubview(root);
    scroll->setFrame(root->bounds());
    root->addSubview(scroll);
    scroll->setPagingEnabled(true);
    scroll->setContentSize(CGSizeMake(568 * 3, 320));
    h.drag(scroll->convertPoint_toView(CGPointMake(450, 160), nullptr),
           scroll->convertPoint_toView(CGPointMake(100, 160), nullptr));
    h.advance(1);
    ASSERT_FALSE(rec->calls.empty());
    EXPECT_EQ(rec->calls.front(), "willBeginDragging");
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 568);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
}

TEST_F(Scrolling, PinchZoomsToTheMaximumAndZoomToRectAnimatesBack) {
    auto page = std::make_shared<UIView>(CGRectMake(0, 0, 320, 568));
    scroll->addSubview(page);
    rec->zoom = page.get();
    scroll->setContentSize(CGSizeMake(320, 568));
    scroll->setMinimumZoomScale(1);
    scroll->setMaximumZoomScale(3);
    h.pinch(CGPointMake(160, 284), 5.0, 0.3, 50);
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->zoomScale(), 3);
    EXPECT_EQ(scroll->contentSize(), CGSizeMake(960, 1704));
    EXPECT_DOUBLE_EQ(page->frame().size.width, 960);
    // The pinch centre stays in place.
    EXPECT_NEAR(scroll->contentOffset().x, 160 * 3 - 160, 2);

    scroll->zoomToRect_animated(page->bounds(), true);
    EXPECT_TRUE(page->hasRunningAnimations());
    h.advance(1);
    EXPECT_DOUBLE_EQ(scroll->zoomScale(), 1);
    EXPECT_EQ(page->transform(), CGAffineTransformIdentity);
    EXPECT_EQ(scroll->contentOffset(), CGPointZero);
    EXPECT_EQ(rec->calls.back(), "didEndZooming");
}

}  // namespace
