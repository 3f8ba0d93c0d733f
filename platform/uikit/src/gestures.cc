// Gesture recognizers: the shared state machine and the tap, swipe and pinch kinds.
#include <algorithm>
#include <cmath>

#include "internal.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIWindow.h"
#include "view_internal.h"

namespace {
// Depth of touch dispatch, shared by all recognizers. While it is above zero setState does not
// call resetIfDone, so a recognizer that finishes inside a touch handler keeps its final state and
// ignores further touches. It is a counter because an action may cause another dispatch.
int g_dispatching = 0;
// Scope guard: the count drops again on every way out of a dispatch method, early returns
// included.
struct Dispatching {
    Dispatching() { ++g_dispatching; }
    ~Dispatching() { --g_dispatching; }
};
bool recognizedState(UIGestureRecognizerState s) {
    return s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateChanged ||
           s == UIGestureRecognizerStateEnded;
}
}  // namespace

// A null target removes all entries.
void UIGestureRecognizer::removeTarget(const void* target) {
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(),
                                  [&](const Entry& e) { return target == nullptr || e.target == target; }),
                   actions_.end());
}

// Disabling in mid-gesture cancels it, which still sends the actions so that targets can clean up.
// A recognizer that has not begun just stops receiving touches.
void UIGestureRecognizer::setEnabled(bool on) {
    UIKIT_ASSERT_MAIN();
    enabled_ = on;
    if (!on && (state_ == UIGestureRecognizerStateBegan || state_ == UIGestureRecognizerStateChanged))
        setState(UIGestureRecognizerStateCancelled);
}

void UIGestureRecognizer::requireGestureRecognizerToFail(const std::shared_ptr<UIGestureRecognizer>& other) {
    // Requiring itself would leave a recognizer waiting for its own failure.
    if (!other || other.get() == this) return;
    // Both directions are stored as weak references, so the pair does not keep itself alive.
    // required_ is read when this one wants to recognize; waiters_ is how the other one reports
    // its outcome.
    required_.push_back(other);
    other->waiters_.push_back(std::static_pointer_cast<UIGestureRecognizer>(shared_from_this()));
}

// The centroid of the touches still alive, summed in window coordinates and converted once at the
// end. A null view leaves it in window coordinates, and with no live touch the window's origin is
// used.
CGPoint UIGestureRecognizer::locationInView(const UIView* view) const {
    CGPoint sum{0, 0};
    size_t n = 0;
    std::shared_ptr<UIWindow> window;
    for (const auto& w : touches_)
        if (auto t = w.lock()) {
            sum.x += t->windowLocation_.x;
            sum.y += t->windowLocation_.y;
            window = t->window();
            ++n;
        }
    if (n == 0) return view ? view->convertPoint_fromView(CGPointZero, nullptr) : CGPointZero;
    CGPoint c{sum.x / n, sum.y / n};
    return view ? view->convertPoint_fromView(c, nullptr) : c;
}

// The index counts live touches only, so it can shift when an earlier touch goes away. An index
// out of range gives the zero point.
CGPoint UIGestureRecognizer::locationOfTouch_inView(size_t index, const UIView* view) const {
    std::vector<UITouchPtr> live;
    for (const auto& w : touches_)
        if (auto t = w.lock()) live.push_back(t);
    if (index >= live.size()) return CGPointZero;
    return live[index]->locationInView(view);
}

void UIGestureRecognizer::touchesBegan_withEvent(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesMoved_withEvent(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesEnded_withEvent(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) {}

bool UIGestureRecognizer::acceptsTouch(UITouch* touch) {
    if (auto d = delegate_.lock())
        if (!d->gestureRecognizer_shouldReceiveTouch(this, touch)) return false;
    return true;
}

bool UIGestureRecognizer::isFinalState() const {
    return state_ == UIGestureRecognizerStateEnded || state_ == UIGestureRecognizerStateCancelled ||
           state_ == UIGestureRecognizerStateFailed;
}

void UIGestureRecognizer::dispatchBegan(const UITouchSet& t, UIEvent* e) {
    Dispatching d;
    if (isFinalState() || !enabled_) return;
    // Added before the handler runs, so the handler's own location queries already include the new
    // touches.
    for (auto& touch : t) touches_.push_back(touch);
    touchesBegan_withEvent(t, e);
}
void UIGestureRecognizer::dispatchMoved(const UITouchSet& t, UIEvent* e) {
    Dispatching d;
    if (isFinalState() || !enabled_) return;
    touchesMoved_withEvent(t, e);
}
void UIGestureRecognizer::dispatchEnded(const UITouchSet& t, UIEvent* e) {
    Dispatching d;
    // The handler runs while the lifted touches are still listed; they are removed afterwards.
    // Removal also happens when the recognizer is finished or disabled, since resetIfDone waits
    // for the list to empty.
    if (!isFinalState() && enabled_) touchesEnded_withEvent(t, e);
    for (auto& touch : t)
        touches_.erase(
            std::remove_if(touches_.begin(), touches_.end(),
                           [&](const std::weak_ptr<UITouch>& w) { return w.expired() || w.lock() == touch; }),
            touches_.end());
}
void UIGestureRecognizer::dispatchCancelled(const UITouchSet& t, UIEvent* e) {
    Dispatching d;
    if (!isFinalState() && enabled_) touchesCancelled_withEvent(t, e);
    for (auto& touch : t)
        touches_.erase(
            std::remove_if(touches_.begin(), touches_.end(),
                           [&](const std::weak_ptr<UITouch>& w) { return w.expired() || w.lock() == touch; }),
            touches_.end());
}

// Returns a finished recognizer to Possible, but only once no active touch is left and no
// recognition is pending. Resetting earlier would let the remaining fingers of an old gesture
// start a new one.
void UIGestureRecognizer::resetIfDone() {
    touches_.erase(std::remove_if(touches_.begin(), touches_.end(),
                                  [](const std::weak_ptr<UITouch>& w) {
                                      auto t = w.lock();
                                      return !t || t->phase() == UITouchPhaseEnded ||
                                             t->phase() == UITouchPhaseCancelled;
                                  }),
                   touches_.end());
    if (!touches_.empty() || !isFinalState() || pendingRecognition_) return;
    // Written directly, not through setState, so that no action is sent and no waiter is told.
    state_ = UIGestureRecognizerStatePossible;
    // Makes calls still scheduled by after() do nothing.
    ++generation_;
    reset();
}

void UIGestureRecognizer::sendActions() {
    // An action may drop the last outside reference to this recognizer. The loop runs over a copy,
    // so actions may also add or remove targets meanwhile.
    auto keep = shared_from_this();
    for (auto e : std::vector<Entry>(actions_)) e.action(this);
}

// Runs the call on the main queue after a delay in seconds (0.5 becomes 500000000 ns), unless the
// recognizer has been destroyed or reset by then. The weak pointer is checked first because
// generation_ is read through this.
void UIGestureRecognizer::after(double delay, std::function<void()> call) {
    std::weak_ptr<NSObject> weak = weak_from_this();
    unsigned gen = generation_;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay * 1e9)), dispatch_get_main_queue(),
                   [weak, gen, this, call] {
                       auto self = weak.lock();
                       if (!self || gen != generation_) return;
                       call();
                   });
}

// The single path for state changes. Leaving Possible for a recognized state first needs the
// consent of views and delegate, then of the required recognizers. Only then is the state stored,
// the actions sent and the waiters told, with the reset last.
void UIGestureRecognizer::setState(UIGestureRecognizerState s) {
    UIKIT_ASSERT_MAIN();
    auto keep = shared_from_this();
    bool fromPossible = state_ == UIGestureRecognizerStatePossible;
    if (fromPossible && recognizedState(s)) {
        bool ok = true;
        auto v = view();
        if (v && !v->gestureRecognizerShouldBegin(this)) ok = false;
        if (auto d = delegate_.lock())
            if (!d->gestureRecognizerShouldBegin(this)) ok = false;
        // Controls keep their own taps: the touched view (when another view) is asked too.
        for (const auto& w : touches_)
            if (auto t = w.lock())
                if (auto tv = t->view())
                    if (tv != v && !tv->gestureRecognizerShouldBegin(this)) ok = false;
        if (!ok) s = UIGestureRecognizerStateFailed;
    }
    // Tested again because a refusal above has turned s into Failed, which needs no waiting.
    if (fromPossible && recognizedState(s)) {
        for (const auto& r : required_) {
            auto other = r.lock();
            if (!other) continue;
            // The required gesture has already happened, so this one loses at once.
            if (recognizedState(other->state_)) {
                s = UIGestureRecognizerStateFailed;
                break;
            }
            if (other->state_ == UIGestureRecognizerStatePossible || other->pendingRecognition_) {
                // Waits for the other one to fail.
                pendingRecognition_ = true;
                // state_ stays Possible and no action is sent. When requiredFailed resumes,
                // setState runs from the top, so the views and the delegate are asked a second
                // time.
                pendingState_ = s;
                return;
            }
        }
    }
    state_ = s;
    // Failure is silent for targets, while Began, Changed, Ended and Cancelled are all reported.
    if (recognizedState(s) || s == UIGestureRecognizerStateCancelled) sendActions();
    // Waiters hear of a recognition once, on leaving Possible, and not again for each change.
    if (recognizedState(s) && fromPossible)
        for (const auto& w : waiters_)
            if (auto o = w.lock()) o->requiredRecognized(this);
    if (s == UIGestureRecognizerStateFailed)
        for (const auto& w : waiters_)
            if (auto o = w.lock()) o->requiredFailed(this);
    // Comes after the waiters were told, because requiredFailed reads this state and must still
    // find Failed. It covers changes made outside touch dispatch, such as by a timer.
    if (g_dispatching == 0) resetIfDone();
}

void UIGestureRecognizer::requiredFailed(UIGestureRecognizer*) {
    if (!pendingRecognition_) return;
    // Every required recognizer still alive must have failed; one that was destroyed no longer
    // holds this one back.
    for (const auto& r : required_)
        if (auto other = r.lock())
            if (other->state_ != UIGestureRecognizerStateFailed) return;
    // Cleared before setState, since resetIfDone refuses to reset while it is set.
    pendingRecognition_ = false;
    setState(pendingState_);
}

void UIGestureRecognizer::requiredRecognized(UIGestureRecognizer*) {
    if (!pendingRecognition_) return;
    pendingRecognition_ = false;
    // Failing here also tells this recognizer's own waiters, so an outcome passes along a chain of
    // requirements.
    setState(UIGestureRecognizerStateFailed);
}

// ---------------------------------------------------------------------------------------
// Taps.

CGPoint UITapGestureRecognizer::locationInView(const UIView* view) const {
    // Reports where the series of taps started, which stays known after the fingers have lifted.
    return view ? view->convertPoint_fromView(start_, nullptr) : start_;
}

void UITapGestureRecognizer::touchesBegan_withEvent(const UITouchSet& touches, UIEvent*) {
    UITouchPtr t = touches.anyObject();
    CGPoint p = t->locationInView(nullptr);
    // The first touch fixes the reference point for the series; a later touch may land up to 4 *
    // kTapSlop from it before the series fails.
    if (!started_) {
        started_ = true;
        start_ = p;
    } else if (std::hypot(p.x - start_.x, p.y - start_.y) > 4 * kTapSlop) {
        setState(UIGestureRecognizerStateFailed);
        return;
    }
    // Disarms the timer left by the previous tap, as the next one has arrived in time.
    ++tapGeneration_;
    // Fingers may land one by one, so the number down is added up and its peak kept. For a
    // two-finger tap the count goes 1, 2, then 1, 0, and the peak of 2 is what touchesEnded
    // checks.
    down_ += static_cast<int>(touches.count());
    maxDown_ = std::max(maxDown_, down_);
    if (down_ > touchesRequired_) setState(UIGestureRecognizerStateFailed);
}

void UITapGestureRecognizer::touchesMoved_withEvent(const UITouchSet& touches, UIEvent*) {
    for (auto& t : touches) {
        CGPoint p = t->locationInView(nullptr);
        // One finger straying too far is enough to fail the tap.
        if (std::hypot(p.x - start_.x, p.y - start_.y) > kTapSlop) {
            setState(UIGestureRecognizerStateFailed);
            return;
        }
    }
}

void UITapGestureRecognizer::touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) {
    down_ -= static_cast<int>(touches.count());
    // A tap is complete only when the last finger lifts.
    if (down_ > 0) return;
    if (maxDown_ < touchesRequired_) {
        setState(UIGestureRecognizerStateFailed);
        return;
    }
    maxDown_ = 0;
    // With two taps required, the first makes the count 1 and starts the timer below, and the
    // second makes it 2 and ends the gesture.
    if (++tapsSeen_ >= taps_) {
        setState(UIGestureRecognizerStateEnded);
        return;
    }
    // Waits for the next tap of the series.
    unsigned gen = ++tapGeneration_;
    // Fails the series if no further touch comes in time. A new touch or a reset changes
    // tapGeneration_, so an outdated timer finds a different number and does nothing.
    after(kTapInterval, [this, gen] {
        if (gen == tapGeneration_ && state() == UIGestureRecognizerStatePossible)
            setState(UIGestureRecognizerStateFailed);
    });
}

void UITapGestureRecognizer::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) {
    setState(UIGestureRecognizerStateFailed);
}

void UITapGestureRecognizer::reset() {
    tapsSeen_ = down_ = maxDown_ = 0;
    started_ = false;
    ++tapGeneration_;
}

// ---------------------------------------------------------------------------------------
// Swipes.

CGPoint UISwipeGestureRecognizer::locationInView(const UIView* view) const {
    // A swipe is located where it started, not where the finger is when it is recognized.
    return view ? view->convertPoint_fromView(startWindow_, nullptr) : startWindow_;
}

void UISwipeGestureRecognizer::touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) {
    if (numberOfTouches() > static_cast<size_t>(touchesRequired_)) {
        setState(UIGestureRecognizerStateFailed);
        return;
    }
    // Each new finger restarts distance and time, so a swipe with several fingers is measured from
    // the last one to land.
    startWindow_ = start_ = touches.anyObject()->locationInView(nullptr);
    startTime_ = event ? event->timestamp() : UIKit_Now();
}

void UISwipeGestureRecognizer::touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) {
    double now = event ? event->timestamp() : UIKit_Now();
    CGPoint p = touches.anyObject()->locationInView(nullptr);
    CGFloat dx = p.x - start_.x, dy = p.y - start_.y;
    // Checked before the finger count, so a gesture still waiting for fingers can run out of time
    // too.
    if (now - startTime_ > kMaxDuration) {
        setState(UIGestureRecognizerStateFailed);
        return;
    }
    if (numberOfTouches() < static_cast<size_t>(touchesRequired_)) return;
    // Restates the movement for each direction as progress along it and drift across it. Up uses
    // -dy because y grows downwards.
    struct Dir {
        unsigned bit;
        CGFloat along, across;
    } dirs[] = {{UISwipeGestureRecognizerDirectionRight, dx, dy},
                {UISwipeGestureRecognizerDirectionLeft, -dx, dy},
                {UISwipeGestureRecognizerDirectionUp, -dy, dx},
                {UISwipeGestureRecognizerDirectionDown, dy, dx}};
    for (const auto& d : dirs) {
        if (!(direction_ & d.bit)) continue;
        // Drift may be at most half the progress: once past the minimum distance, 60 along allows
        // 30 across but not 31.
        if (d.along >= kMinDistance && std::fabs(d.across) <= d.along * 0.5) {
            setState(UIGestureRecognizerStateEnded);
            return;
        }
    }
    // Far enough in a way this swipe does not go: not this gesture.
    for (const auto& d : dirs)
        if (!(direction_ & d.bit) && d.along >= kMinDistance && std::fabs(d.across) <= d.along) {
            // Drift up to the full progress counts here. Moving 60 right and 40 down with only
            // right allowed passes neither test, so the swipe stays undecided and may still
            // straighten out.
            setState(UIGestureRecognizerStateFailed);
            return;
        }
}

void UISwipeGestureRecognizer::touchesEnded_withEvent(const UITouchSet&, UIEvent*) {
    // All fingers need not have lifted: the first one to end an undecided swipe fails it.
    if (state() == UIGestureRecognizerStatePossible) setState(UIGestureRecognizerStateFailed);
}
void UISwipeGestureRecognizer::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) {
    setState(UIGestureRecognizerStateFailed);
}
void UISwipeGestureRecognizer::reset() {
    startTime_ = 0;
}

// ---------------------------------------------------------------------------------------
// Pinches.

CGFloat UIPinchGestureRecognizer::distance() const {
    // Zero means there is no pair to measure. Both points are taken in window coordinates, so a
    // view that is scaled by the pinch does not alter the measurement.
    if (numberOfTouches() < 2) return 0;
    CGPoint a = locationOfTouch_inView(0, nullptr), b = locationOfTouch_inView(1, nullptr);
    return std::hypot(a.x - b.x, a.y - b.y);
}

void UIPinchGestureRecognizer::touchesBegan_withEvent(const UITouchSet&, UIEvent* event) {
    // A third finger leaves the running pinch and its starting distance alone.
    if (numberOfTouches() > 2) return;
    if (numberOfTouches() == 2) {
        // The second finger sets the baseline that later scales are relative to.
        startDistance_ = distance();
        lastScale_ = scale_ = 1;
        lastTime_ = event ? event->timestamp() : UIKit_Now();
    }
}

void UIPinchGestureRecognizer::touchesMoved_withEvent(const UITouchSet&, UIEvent* event) {
    // A starting distance of zero, with both fingers on one spot, would divide by zero below.
    if (numberOfTouches() < 2 || startDistance_ <= 0) return;
    double now = event ? event->timestamp() : UIKit_Now();
    // Always relative to the start, not to the last move: fingers 100 apart that spread to 150
    // give 1.5.
    CGFloat s = distance() / startDistance_;
    if (state() == UIGestureRecognizerStatePossible) {
        // A change under 5 percent is ignored: from 100, a spread to 104 does nothing and one to
        // 106 begins the pinch at scale 1.06. While a required recognizer holds the pinch back the
        // state is still Possible, so later moves come through here again.
        if (std::fabs(s - 1) < 0.05) return;
        scale_ = s;
        velocity_ = 0;
        lastScale_ = s;
        lastTime_ = now;
        // Sent last, because the actions run inside setState and read the scale and velocity set
        // above.
        setState(UIGestureRecognizerStateBegan);
        return;
    }
    double dt = now - lastTime_;
    // Change of scale per second: from 1.2 to 1.5 in 0.1 s is 3. Two events with the same
    // timestamp give 0 instead of a division by zero.
    velocity_ = dt > 0 ? (s - lastScale_) / dt : 0;
    scale_ = s;
    lastScale_ = s;
    lastTime_ = now;
    setState(UIGestureRecognizerStateChanged);
}

void UIPinchGestureRecognizer::touchesEnded_withEvent(const UITouchSet&, UIEvent*) {
    // The first finger to lift ends the pinch, even if another stays down.
    if (state() == UIGestureRecognizerStateBegan || state() == UIGestureRecognizerStateChanged)
        setState(UIGestureRecognizerStateEnded);
    else if (state() == UIGestureRecognizerStatePossible)
        setState(UIGestureRecognizerStateFailed);
}

void UIPinchGestureRecognizer::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) {
    // Cancelled sends the actions and Failed does not, so targets hear of a cancellation only if
    // they were told of the start.
    if (state() == UIGestureRecognizerStateBegan || state() == UIGestureRecognizerStateChanged)
        setState(UIGestureRecognizerStateCancelled);
    else
        setState(UIGestureRecognizerStateFailed);
}

void UIPinchGestureRecognizer::reset() {
    scale_ = 1;
    velocity_ = 0;
    // Zero marks that no pair has been measured, which makes touchesMoved ignore moves until two
    // fingers are down.
    startDistance_ = 0;
}
