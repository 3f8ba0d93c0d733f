// The scroll view: drag with bounce, deceleration, paging, zoom and animated offsets.
#include <algorithm>
#include <cmath>

#include "dispatch/clock.h"
#include "internal.h"
#include "uikit/UIScrollView.h"

namespace {

// Scrolls content by moving the view's bounds origin, which is the content offset. A pan
// recognizer feeds panChanged, which follows the finger and, on release, may hand over to a timed
// motion that step carries on every sixtieth of a second. Drags, animations, the wheel and zooming
// all set the offset through setContentOffset, which tells the delegate. A generation counter ties
// queued steps to their motion: raising it makes older steps do nothing, so a new motion or a
// finger takes over at once. Zooming scales the view the delegate names, resizes the content to
// match and then corrects the offset.
constexpr CGFloat kPanSlop = 5;
// Both the delay between two steps and the time a deceleration step accounts for; animated offsets
// read the clock instead.
constexpr double kStep = 1.0 / 60;
constexpr double kAnimationDuration = 0.3;
// A release slower than this starts no deceleration, and a running deceleration ends once it falls
// below it.
constexpr CGFloat kStopSpeed = 10;         // pt/s
constexpr CGFloat kPageFlingSpeed = 200;  // pt/s: a release this fast turns the page

// Used for differences between two readings, so the clock's starting point does not matter.
double nowSeconds() { return std::chrono::duration<double>(Clock::now()).count(); }

// The pan recognizer the scroll view tracks its drags with.
class ScrollPan : public UIGestureRecognizer {
public:
    bool isContinuous() const override { return true; }
    // A finger that lands once the drag has begun changes nothing here, because the state is no
    // longer Possible. The start is kept in window coordinates, which stay put while the content
    // scrolls under the finger.
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override {
        UIGestureRecognizer::touchesBegan_withEvent(touches, event);
        if (state() != UIGestureRecognizerStatePossible) return;
        // Two fingers down before the drag began are the pinch's.
        if (numberOfTouches() == 1)
            start_ = locationInView(nullptr);
        else
            setState(UIGestureRecognizerStateFailed);
    }
    // The drag begins when one scrollable axis alone has moved the slop: 3 across and 4 down is
    // not enough, although the finger travelled 5 points. Movement along an axis that can neither
    // scroll nor bounce does not count, however long it is.
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override {
        UIGestureRecognizer::touchesMoved_withEvent(touches, event);
        auto s = std::dynamic_pointer_cast<UIScrollView>(view());
        if (!s) return;
        if (state() == UIGestureRecognizerStatePossible) {
            // Measured in the scroll view's own coordinates: under a turned root view a
            // finger moving across the screen moves along the view's x, not the window's.
            CGPoint a = s->convertPoint_fromView(start_, nullptr);
            CGPoint b = s->convertPoint_fromView(locationInView(nullptr), nullptr);
            CGFloat dx = std::fabs(b.x - a.x), dy = std::fabs(b.y - a.y);
            bool h = s->maximumContentOffset().x > s->minimumContentOffset().x || s->alwaysBounceHorizontal();
            bool v = s->maximumContentOffset().y > s->minimumContentOffset().y || s->alwaysBounceVertical();
            if ((h && dx >= kPanSlop) || (v && dy >= kPanSlop)) setState(UIGestureRecognizerStateBegan);
        } else if (state() == UIGestureRecognizerStateBegan || state() == UIGestureRecognizerStateChanged) {
            // Set again on each move, since panChanged moves the content in answer to this state.
            setState(UIGestureRecognizerStateChanged);
        }
    }
    // A touch that lifts before passing the slop fails instead of ending, so a plain tap does not
    // run the release code in panChanged.
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override {
        UIGestureRecognizer::touchesEnded_withEvent(touches, event);
        if (state() == UIGestureRecognizerStateBegan || state() == UIGestureRecognizerStateChanged)
            setState(UIGestureRecognizerStateEnded);
        else
            setState(UIGestureRecognizerStateFailed);
    }
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override {
        UIGestureRecognizer::touchesCancelled_withEvent(touches, event);
        setState(state() == UIGestureRecognizerStatePossible ? UIGestureRecognizerStateFailed
                                                              : UIGestureRecognizerStateCancelled);
    }
    // Window coordinates of the first finger. panChanged measures the drag from here and not from
    // where the slop was passed, so the content catches up with those first points as the drag
    // begins.
    CGPoint start_;
};

// Half speed beyond an edge.
CGFloat rubberBand(CGFloat v, CGFloat lo, CGFloat hi) {
    // With lo at 0, a drag that would reach -40 shows -20. The result depends on v alone, so the
    // caller must pass the unhalved offset each time.
    if (v < lo) return lo + (v - lo) / 2;
    if (v > hi) return hi + (v - hi) / 2;
    return v;
}

}  // namespace

// Clipping hides the content that lies outside the visible part. The recognizers are made here but
// attached later, by attachRecognizers.
UIScrollView::UIScrollView(CGRect frame) : UIView(frame) {
    setClipsToBounds(true);
    pan_ = std::make_shared<ScrollPan>();
    pan_->addAction([this](UIGestureRecognizer* g) { panChanged(g); });
    pinch_ = std::make_shared<UIPinchGestureRecognizer>();
    // Stays off until setMinimumZoomScale or setMaximumZoomScale leaves a range to zoom in.
    pinch_->setEnabled(false);
    pinch_->addAction([this](UIGestureRecognizer* g) { pinchChanged(g); });
}

UIScrollView::~UIScrollView() {
    ++generation_;
}

// Called from both setFrame and didMoveToSuperview, whichever comes first; the check on the pan's
// view makes later calls do nothing.
void UIScrollView::attachRecognizers() {
    // The recognizers attach on first placement (shared_from_this needs an owner).
    if (pan_->view()) return;
    addGestureRecognizer(pan_);
    addGestureRecognizer(pinch_);
}

void UIScrollView::setFrame(CGRect frame) {
    attachRecognizers();
    UIView::setFrame(frame);
}

void UIScrollView::didMoveToSuperview() { attachRecognizers(); }

// Stops drags and the wheel. Offsets set from code still apply, and a motion already running goes
// on.
void UIScrollView::setScrollEnabled(bool on) {
    UIKIT_ASSERT_MAIN();
    scrollEnabled_ = on;
    pan_->setEnabled(on);
}

// With this on, a recognized drag takes the touch away from the content under the finger; with it
// off, the content goes on receiving it.
void UIScrollView::setCanCancelContentTouches(bool on) {
    canCancel_ = on;
    pan_->setCancelsTouchesInView(on);
}

// Insets widen the range at the start: a top inset of 64 lets the content rest at y = -64, 64
// points below the view's top.
CGPoint UIScrollView::minimumContentOffset() const { return CGPointMake(-inset_.left, -inset_.top); }

// Content 1000 high in a view of 400 with a bottom inset of 50 scrolls to 650. Content that fits
// would give a value below the minimum, so the minimum is used instead; this keeps the upper limit
// from falling below the lower one, which std::clamp in clampedOffset requires.
CGPoint UIScrollView::maximumContentOffset() const {
    CGSize b = bounds().size;
    return CGPointMake(std::max(-inset_.left, contentSize_.width + inset_.right - b.width),
                       std::max(-inset_.top, contentSize_.height + inset_.bottom - b.height));
}

CGPoint UIScrollView::clampedOffset(CGPoint p) const {
    CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
    return CGPointMake(std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y));
}

// An axis whose content fits can still be dragged when it is set to bounce; panChanged then lets
// it move and spring back.
bool UIScrollView::canScrollHorizontally() const {
    return maximumContentOffset().x > minimumContentOffset().x || bounceH_;
}

bool UIScrollView::canScrollVertically() const {
    return maximumContentOffset().y > minimumContentOffset().y || bounceV_;
}

void UIScrollView::notifyScroll() {
    contentOffsetChanged();
    if (auto d = delegate()) d->scrollViewDidScroll(this);
}

// Does not clamp, because a bouncing drag has to go past the edges; callers that want the limits
// use clampedOffset first. Setting the current offset again returns early, so the delegate hears
// of real moves only. A running motion is left alone, since step itself comes through here.
void UIScrollView::setContentOffset(CGPoint p) {
    UIKIT_ASSERT_MAIN();
    CGRect b = bounds();
    if (b.origin == p) return;
    b.origin = p;
    setBounds(b);
    notifyScroll();
}

// The running motion is stopped first, or its next step would overwrite the new offset. The target
// is taken as given, without clamping. An animated call to the present offset still runs its full
// time and reports its end.
void UIScrollView::setContentOffset_animated(CGPoint p, bool animated) {
    UIKIT_ASSERT_MAIN();
    stopMotion();
    if (!animated) {
        setContentOffset(p);
        return;
    }
    animateOffsetTo(p, false);
}

// The offset stays where it is, even when smaller content puts it past the new edge; the new
// limits apply from the next move that clamps.
void UIScrollView::setContentSize(CGSize s) {
    UIKIT_ASSERT_MAIN();
    contentSize_ = s;
    setNeedsLayout();
    setNeedsDisplay();
}

void UIScrollView::setContentInset(UIEdgeInsets i) {
    UIKIT_ASSERT_MAIN();
    inset_ = i;
    // At rest (no finger, no motion of its own), an offset the new insets no longer allow
    // moves to the nearest allowed one, as the platform's scroll view does; inside an
    // animation block the move animates with the block.
    if (!tracking_ && motion_ == Motion::none) {
        // With content 1000 high in a view of 400, dropping a bottom inset of 200 lowers the
        // maximum from 800 to 600, so a view resting at 800 moves to 600.
        CGPoint o = contentOffset(), c = clampedOffset(o);
        if (!(c == o)) setContentOffset(c);
    }
}

// Moves by the least that brings the rectangle in: in a view 400 high at offset 0, a rectangle
// from 500 to 550 gives 150, its end at the view's foot. A rectangle already in view leaves the
// offset alone, and the clamp keeps one near the edge from pulling the content past its limits.
void UIScrollView::scrollRectToVisible_animated(CGRect r, bool animated) {
    CGRect b = bounds();
    CGPoint o = b.origin;
    if (r.origin.x < o.x) o.x = r.origin.x;
    else if (CGRectGetMaxX(r) > o.x + b.size.width) o.x = CGRectGetMaxX(r) - b.size.width;
    if (r.origin.y < o.y) o.y = r.origin.y;
    else if (CGRectGetMaxY(r) > o.y + b.size.height) o.y = CGRectGetMaxY(r) - b.size.height;
    setContentOffset_animated(clampedOffset(o), animated);
}

// ---------------------------------------------------------------------------------------
// Dragging.

void UIScrollView::panChanged(UIGestureRecognizer* g) {
    CGPoint p = g->locationInView(nullptr);
    double t = nowSeconds();
    switch (g->state()) {
        case UIGestureRecognizerStateBegan: {
            // A finger put on moving content catches it where it is; without this the queued steps
            // would go on pulling against the drag.
            stopMotion();
            tracking_ = dragging_ = true;
            dragStartOffset_ = contentOffset();
            dragStartPoint_ = static_cast<ScrollPan*>(g)->start_;
            // Holds an offset, not a page number; pageOffsetFor rounds it to the page the drag
            // left from.
            pageAtDragStart_ = contentOffset();
            // With point and time set to the present ones, the Changed case entered by falling
            // through sees a zero interval and leaves the velocity at zero.
            lastPoint_ = p;
            lastTime_ = t;
            velocity_ = CGPointZero;
            if (auto d = delegate()) d->scrollViewWillBeginDragging(this);
            [[fallthrough]];
        }
        case UIGestureRecognizerStateChanged: {
            CGFloat dt = static_cast<CGFloat>(t - lastTime_);
            if (dt > 0) {
                // The velocity is that of the offset, so it runs against the finger: a finger
                // going from y 300 to 290 in 0.02 seconds gives +500. Only the latest interval
                // counts. When two events share a time, the point is left for the next event,
                // which avoids a division by zero and loses no movement.
                velocity_ = CGPointMake((lastPoint_.x - p.x) / dt, (lastPoint_.y - p.y) / dt);
                lastPoint_ = p;
                lastTime_ = t;
            }
            // The finger's way in this view's coordinates (a rotated view turns it).
            CGPoint a = convertPoint_fromView(dragStartPoint_, nullptr);
            // Both points are converted anew for each event because scrolling shifts this view's
            // coordinates; the shift is the same in both and cancels in their difference.
            CGPoint b = convertPoint_fromView(p, nullptr);
            // Computed from the offset at the drag's start, not from the last one, so the halving
            // beyond an edge is applied once and does not build up from event to event.
            CGPoint o = dragStartOffset_;
            if (canScrollHorizontally()) o.x -= b.x - a.x;
            if (canScrollVertically()) o.y -= b.y - a.y;
            // The axis is chosen again at each event from the whole way since the start, so a drag
            // can change axis midway. Equal distances count as vertical.
            if (directionalLock_) {
                if (std::fabs(b.x - a.x) > std::fabs(b.y - a.y))
                    o.y = dragStartOffset_.y;
                else
                    o.x = dragStartOffset_.x;
            }
            CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
            if (bounces_) {
                o.x = rubberBand(o.x, lo.x, hi.x);
                o.y = rubberBand(o.y, lo.y, hi.y);
            } else {
                o = clampedOffset(o);
            }
            setContentOffset(o);
            break;
        }
        case UIGestureRecognizerStateEnded:
        case UIGestureRecognizerStateCancelled: {
            // Cleared before the delegate is called, so insets it sets from there are treated as
            // set at rest and can move the offset.
            tracking_ = dragging_ = false;
            // Velocity in this view's coordinates; a pause before lifting stops it.
            if (t - lastTime_ > 0.1) velocity_ = CGPointZero;
            // A velocity is a direction without a place. Converting the zero point too and
            // subtracting it removes the shift between the two systems and keeps the turn.
            CGPoint a = convertPoint_fromView(CGPointZero, nullptr);
            CGPoint b = convertPoint_fromView(velocity_, nullptr);
            CGPoint v = CGPointMake(b.x - a.x, b.y - a.y);
            if (!canScrollHorizontally()) v.x = 0;
            if (!canScrollVertically()) v.y = 0;
            CGPoint o = contentOffset();
            bool outside = !(clampedOffset(o) == o);
            bool fast = std::hypot(v.x, v.y) >= kStopSpeed;
            // With paging, a motion is needed only if the chosen page is not already where the
            // view stands, so a fling past the last page from rest reports false. Without paging,
            // either an offset beyond an edge or enough speed starts one.
            bool decelerate = paging_ ? !(pageOffsetFor(o, v) == o) : (outside || fast);
            if (auto d = delegate()) d->scrollViewDidEndDragging_willDecelerate(this, decelerate);
            if (!decelerate) break;
            decelerating_ = true;
            if (auto d = delegate()) d->scrollViewWillBeginDecelerating(this);
            // Paging is asked first, as pageOffsetFor already clamps its answer and so also brings
            // back an offset beyond an edge. Passing true makes these animations report their end
            // as the end of a deceleration.
            if (paging_)
                animateOffsetTo(pageOffsetFor(o, v), true);
            else if (outside)
                animateOffsetTo(clampedOffset(o), true);
            else
                startDeceleration(v);
            break;
        }
        default: break;
    }
}

// Picks the page to rest on, one axis at a time. With pages 320 wide and a drag begun at 320, a
// release at 400 with speed 300 turns to 640, while at speed 50 it rounds 1.25 to page 1 and
// returns to 320.
CGPoint UIScrollView::pageOffsetFor(CGPoint o, CGPoint v) const {
    CGSize page = bounds().size;
    auto pick = [&](CGFloat off, CGFloat start, CGFloat speed, CGFloat size, CGFloat lo, CGFloat hi) {
        if (size <= 0) return off;
        CGFloat startPage = std::round(start / size);
        CGFloat target;
        if (speed > kPageFlingSpeed)
            target = startPage + 1;
        else if (speed < -kPageFlingSpeed)
            target = startPage - 1;
        else
            target = std::round(off / size);
        // A slow drag across several pages still turns one at most, counted from the page where it
        // began.
        target = std::clamp(target, startPage - 1, startPage + 1);
        // The last page may be narrower: content 800 wide in pages of 320 ends at 480, not at 640.
        return std::clamp(target * size, lo, hi);
    };
    CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
    return CGPointMake(pick(o.x, pageAtDragStart_.x, v.x, page.width, lo.x, hi.x),
                       pick(o.y, pageAtDragStart_.y, v.y, page.height, lo.y, hi.y));
}

// Raising the generation disables the step already queued, which cannot be taken back. The
// delegate is not told that the motion was cut short.
void UIScrollView::stopMotion() {
    ++generation_;
    bool was = motion_ != Motion::none;
    motion_ = Motion::none;
    if (was && decelerating_) decelerating_ = false;
}

// The velocity is in points per second of the offset. The first move comes one step later, not
// within this call.
void UIScrollView::startDeceleration(CGPoint v) {
    ++generation_;
    motion_ = Motion::decelerate;
    motionVelocity_ = v;
    unsigned gen = generation_;
    // A weak pointer, so a queued step does not keep alive a view that has been let go; the step
    // then simply does not run.
    std::weak_ptr<UIView> w = std::static_pointer_cast<UIView>(shared_from_this());
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kStep * NSEC_PER_SEC)),
                   dispatch_get_main_queue(), [w, gen] {
                       if (auto s = std::static_pointer_cast<UIScrollView>(w.lock())) s->step(gen);
                   });
}

// Starts from wherever the offset is now, so an animation that replaces another goes on from the
// visible position. endsDeceleration chooses which end message step sends.
void UIScrollView::animateOffsetTo(CGPoint target, bool endsDeceleration) {
    ++generation_;
    motion_ = Motion::animate;
    animFrom_ = contentOffset();
    animTo_ = target;
    animStart_ = nowSeconds();
    animEndsDeceleration_ = endsDeceleration;
    unsigned gen = generation_;
    std::weak_ptr<UIView> w = std::static_pointer_cast<UIView>(shared_from_this());
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kStep * NSEC_PER_SEC)),
                   dispatch_get_main_queue(), [w, gen] {
                       if (auto s = std::static_pointer_cast<UIScrollView>(w.lock())) s->step(gen);
                   });
}

void UIScrollView::step(unsigned gen) {
    if (gen != generation_ || motion_ == Motion::none) return;
    bool done = false;
    if (motion_ == Motion::animate) {
        // Progress comes from the clock, so steps that run late jump further and the animation
        // still takes the same time.
        double f = std::min(1.0, (nowSeconds() - animStart_) / kAnimationDuration);
        // Quick at first and slow at the end: halfway through the time, three quarters of the way
        // is done.
        double e = 1 - (1 - f) * (1 - f);  // ease out
        setContentOffset(CGPointMake(animFrom_.x + (animTo_.x - animFrom_.x) * e,
                                     animFrom_.y + (animTo_.y - animFrom_.y) * e));
        done = f >= 1;
    } else {
        // The rate applies per millisecond, so it is raised to the 16.67 milliseconds of a step. A
        // rate of 0.998 keeps about 0.967 of the speed each step: 500 falls to about 484, and the
        // offset moves some 8 points.
        CGFloat decay = std::pow(decelerationRate_, kStep * 1000);
        motionVelocity_.x *= decay;
        motionVelocity_.y *= decay;
        CGPoint o = contentOffset();
        o.x += motionVelocity_.x * kStep;
        o.y += motionVelocity_.y * kStep;
        // Reaching a limit on one axis ends the motion on both.
        CGPoint c = clampedOffset(o);
        if (!(c == o)) {
            // Hitting an edge: stop there (bouncing springs back from the edge itself).
            setContentOffset(c);
            done = true;
        } else {
            setContentOffset(o);
            done = std::hypot(motionVelocity_.x, motionVelocity_.y) < kStopSpeed;
        }
    }
    // The next step carries the same generation. If the delegate stopped or replaced the motion
    // while hearing of this scroll, that step finds a newer generation and returns.
    if (!done) {
        std::weak_ptr<UIView> w = std::static_pointer_cast<UIView>(shared_from_this());
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kStep * NSEC_PER_SEC)),
                       dispatch_get_main_queue(), [w, gen] {
                           if (auto s = std::static_pointer_cast<UIScrollView>(w.lock())) s->step(gen);
                       });
        return;
    }
    // Must be read before motion_ is reset on the next line.
    bool wasDecelerating = motion_ == Motion::decelerate || animEndsDeceleration_;
    // The state is cleared before the delegate hears of the end, so a new motion it starts from
    // that call is not wiped out afterwards.
    motion_ = Motion::none;
    decelerating_ = false;
    if (auto d = delegate()) {
        if (wasDecelerating)
            d->scrollViewDidEndDecelerating(this);
        else
            d->scrollViewDidEndScrollingAnimation(this);
    }
}

// Moves at once, without bounce or animation. Returns true only when the offset changed, so a turn
// of the wheel at the edge, or with scrolling off, gives false.
bool UIScrollView::scrollWheel(CGFloat dx, CGFloat dy) {
    if (!scrollEnabled_) return false;
    CGPoint o = contentOffset();
    CGPoint n = clampedOffset(CGPointMake(o.x + dx, o.y + dy));
    if (n == o) return false;
    setContentOffset(n);
    return true;
}

// Nothing of its own (its rows and content are subviews): the base's, so that the
// compositor keeps no bitmap of its size to draw and blend in every frame.
void UIScrollView::drawRect(CGRect rect) { UIView::drawRect(rect); }

// ---------------------------------------------------------------------------------------
// Zoom.

UIView* UIScrollView::zoomView() const {
    // Asked of the delegate on each use and not kept. Without a delegate there is no view to zoom,
    // and applyZoom and the pinch do nothing.
    auto d = delegate();
    return d ? d->viewForZoomingInScrollView(const_cast<UIScrollView*>(this)) : nullptr;
}

// The pinch works only while the maximum exceeds the minimum. The present scale is not changed to
// fit new limits.
void UIScrollView::setMinimumZoomScale(CGFloat s) {
    minZoom_ = s;
    pinch_->setEnabled(maxZoom_ > minZoom_);
}

void UIScrollView::setMaximumZoomScale(CGFloat s) {
    maxZoom_ = s;
    pinch_->setEnabled(maxZoom_ > minZoom_);
}

// Scales the zooming view about its top-left, keeping `anchorInZoomView` (unscaled
// coordinates) under `anchorInBounds` (this view's visible point, relative to the offset).
void UIScrollView::applyZoom(CGFloat scale, CGPoint anchorInZoomView, CGPoint anchorInBounds) {
    UIView* z = zoomView();
    if (!z) return;
    zoomScale_ = scale;
    // The bounds keep their size under a transform, so each zoom starts from the unscaled size and
    // scales do not multiply up.
    CGSize base = z->bounds().size;
    z->setTransform(CGAffineTransformMakeScale(scale, scale));
    // A transform scales about the centre, so the centre has to move to keep the top-left at zero:
    // a view of 200 by 100 at scale 2 is centred at (200, 100) and covers 400 by 200.
    z->setCenter(CGPointMake(base.width * scale / 2, base.height * scale / 2));
    // Set before the clamp below, whose limits come from the content size.
    contentSize_ = CGSizeMake(base.width * scale, base.height * scale);
    // Solved so that the anchor lands where it was seen: content point 150, seen 50 from the left
    // edge, needs offset 250 at scale 2. Near the edges the clamp wins and the anchor shifts.
    CGPoint o = CGPointMake(anchorInZoomView.x * scale - anchorInBounds.x, anchorInZoomView.y * scale - anchorInBounds.y);
    setContentOffset(clampedOffset(o));
    // A zoom lays the scroll view out again, as on the platform: a subclass that keeps a
    // picture smaller than its bounds centred does so in its layout.
    setNeedsLayout();
    if (auto d = delegate()) d->scrollViewDidZoom(this);
}

void UIScrollView::setZoomScale_animated(CGFloat s, bool animated) {
    UIKIT_ASSERT_MAIN();
    // Out-of-range scales are brought to the nearest limit. With no view to zoom, the value is
    // merely recorded.
    s = std::clamp(s, minZoom_, maxZoom_);
    UIView* z = zoomView();
    if (!z) {
        zoomScale_ = s;
        return;
    }
    CGSize b = bounds().size;
    CGPoint mid = CGPointMake(b.width / 2, b.height / 2);
    CGPoint o = contentOffset();
    // The middle of the visible part stays in place. Dividing by the old scale gives its unscaled
    // position: offset 100 plus half of 400, at scale 2, is 150.
    CGPoint anchor = CGPointMake((o.x + mid.x) / zoomScale_, (o.y + mid.y) / zoomScale_);
    if (!animated) {
        applyZoom(s, anchor, mid);
        return;
    }
    // The block refers to this function's locals, which works because it is run before the call
    // returns.
    UIView::animateWithDuration_delay_options_animations_completion(
        kAnimationDuration, 0, 0, [&] { applyZoom(s, anchor, mid); }, nullptr);
}

void UIScrollView::zoomToRect_animated(CGRect rect, bool animated) {
    UIKIT_ASSERT_MAIN();
    UIView* z = zoomView();
    if (!z || rect.size.width <= 0 || rect.size.height <= 0) return;
    CGSize b = bounds().size;
    // The smaller ratio lets the whole rectangle fit: one of 80 by 240 in a view of 320 by 480
    // allows 4 across and 2 down, so the scale is 2.
    CGFloat s = std::clamp(std::min(b.width / rect.size.width, b.height / rect.size.height), minZoom_, maxZoom_);
    CGPoint centre = CGPointMake(CGRectGetMidX(rect), CGRectGetMidY(rect));
    CGPoint mid = CGPointMake(b.width / 2, b.height / 2);
    if (auto d = delegate()) d->scrollViewWillBeginZooming_withView(this, z);
    std::weak_ptr<UIView> w = std::static_pointer_cast<UIView>(shared_from_this());
    // May run after the animation, so it holds the view weakly and asks for the zoomed view again.
    auto end = [w, s](bool) {
        auto me = std::static_pointer_cast<UIScrollView>(w.lock());
        if (!me) return;
        if (auto d = me->delegate()) d->scrollViewDidEndZooming_withView_atScale(me.get(), me->zoomView(), s);
    };
    if (!animated) {
        applyZoom(s, centre, mid);
        // Called by hand, so the delegate gets its end message for each begin message without an
        // animation too.
        end(true);
        return;
    }
    UIView::animateWithDuration_delay_options_animations_completion(
        kAnimationDuration, 0, 0, [&] { applyZoom(s, centre, mid); }, end);
}

void UIScrollView::pinchChanged(UIGestureRecognizer* g) {
    auto pinch = static_cast<UIPinchGestureRecognizer*>(g);
    UIView* z = zoomView();
    if (!z) return;
    // Once the fingers lifted there is no centroid: the last one holds.
    if (pinch->numberOfTouches() >= 2) pinchAt_ = pinch->locationInView(this);
    CGPoint at = pinchAt_;
    // The pinch's place includes the offset; taking that off gives its distance from the visible
    // corner, which applyZoom keeps.
    CGPoint inBounds = CGPointMake(at.x - contentOffset().x, at.y - contentOffset().y);
    switch (g->state()) {
        case UIGestureRecognizerStateBegan:
            stopMotion();
            zooming_ = true;
            // The recognizer's scale counts from the start of the pinch, so it multiplies this
            // stored value; multiplying the current scale would compound at each event.
            pinchStartScale_ = zoomScale_;
            if (auto d = delegate()) d->scrollViewWillBeginZooming_withView(this, z);
            [[fallthrough]];
        case UIGestureRecognizerStateChanged: {
            CGFloat s = pinchStartScale_ * pinch->scale();
            // A little beyond the limits while pinching when zoom bouncing is on.
            CGFloat lo = bouncesZoom_ ? minZoom_ * 0.8 : minZoom_, hi = bouncesZoom_ ? maxZoom_ * 1.2 : maxZoom_;
            // With limits 1 and 4 and bouncing on, the fingers can reach 0.8 and 4.8; the end of
            // the pinch returns to the limits.
            s = std::clamp(s, lo, hi);
            // Uses the scale still in effect, before applyZoom replaces it.
            CGPoint anchor = CGPointMake(at.x / zoomScale_, at.y / zoomScale_);
            applyZoom(s, anchor, inBounds);
            break;
        }
        case UIGestureRecognizerStateEnded:
        case UIGestureRecognizerStateCancelled: {
            zooming_ = false;
            CGFloat s = std::clamp(zoomScale_, minZoom_, maxZoom_);
            if (s != zoomScale_) {
                CGPoint anchor = CGPointMake(at.x / zoomScale_, at.y / zoomScale_);
                UIView::animateWithDuration_delay_options_animations_completion(
                    kAnimationDuration, 0, 0, [&] { applyZoom(s, anchor, inBounds); }, nullptr);
            }
            // Gets the settled scale at once, even while the animation back to the limit is still
            // running.
            if (auto d = delegate()) d->scrollViewDidEndZooming_withView_atScale(this, z, s);
            break;
        }
        default: break;
    }
}
