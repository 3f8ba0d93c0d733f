// Gesture recognizers: taps (n taps of m touches), swipes and pinches, with the
// platform's state machine, target/action, delegate, failure requirements and the
// cancelling of the view's touches once recognized.
//
// A recognizer sees the touches of its view (and of the view's subviews) before the
// view does. Discrete recognizers (tap, swipe) go from possible to ended (3) or failed;
// the pinch goes through began, changed and ended. Controls keep their own single taps:
// a one-tap recognizer of an ancestor does not begin on a touch that hit a control.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIGESTURERECOGNIZER_H
#define ZQE_PLATFORM_UIKIT_UIGESTURERECOGNIZER_H

#include <functional>
#include <memory>
#include <vector>

#include "uikit/UIView.h"

enum UIGestureRecognizerState : int {
    UIGestureRecognizerStatePossible = 0,
    UIGestureRecognizerStateBegan = 1,
    UIGestureRecognizerStateChanged = 2,
    UIGestureRecognizerStateEnded = 3,
    UIGestureRecognizerStateCancelled = 4,
    UIGestureRecognizerStateFailed = 5,
    UIGestureRecognizerStateRecognized = UIGestureRecognizerStateEnded,
};

class UIGestureRecognizer;

class UIGestureRecognizerDelegate {
public:
    virtual ~UIGestureRecognizerDelegate() = default;
    virtual bool gestureRecognizerShouldBegin(UIGestureRecognizer* g) {
        (void)g;
        return true;
    }
    virtual bool gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer* g, UITouch* touch) {
        (void)g;
        (void)touch;
        return true;
    }
    virtual bool gestureRecognizer_shouldRecognizeSimultaneouslyWithGestureRecognizer(UIGestureRecognizer* g,
                                                                                      UIGestureRecognizer* other) {
        (void)g;
        (void)other;
        return false;
    }
};

class UIGestureRecognizer : public NSObject {
public:
    using Action = std::function<void(UIGestureRecognizer*)>;
    UIGestureRecognizer() = default;
    // Target/action: the target is held weakly; a dead target's actions are dropped.
    template <class T>
    void addTarget_action(const std::shared_ptr<T>& target, void (T::*action)(UIGestureRecognizer*)) {
        std::weak_ptr<T> weak = target;
        actions_.push_back({target.get(), [weak, action](UIGestureRecognizer* g) {
                                if (auto t = weak.lock()) ((*t).*action)(g);
                            }});
    }
    void addAction(Action action) { actions_.push_back({nullptr, std::move(action)}); }
    void removeTarget(const void* target);

    UIGestureRecognizerState state() const { return state_; }
    std::shared_ptr<UIView> view() const { return view_.lock(); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    bool cancelsTouchesInView() const { return cancelsTouches_; }
    void setCancelsTouchesInView(bool on) {
        UIKit_AssertMainThread(__func__);
        cancelsTouches_ = on;
    }
    bool delaysTouchesBegan() const { return delaysBegan_; }
    void setDelaysTouchesBegan(bool on) {
        UIKit_AssertMainThread(__func__);
        delaysBegan_ = on;
    }
    std::weak_ptr<UIGestureRecognizerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<UIGestureRecognizerDelegate> d) {
        UIKit_AssertMainThread(__func__);
        delegate_ = std::move(d);
    }
    // This recognizer waits until `other` failed, and fails if `other` recognizes.
    void requireGestureRecognizerToFail(const std::shared_ptr<UIGestureRecognizer>& other);
    // The centroid of the touches, in `view`'s coordinates (null: the window's).
    virtual CGPoint locationInView(const UIView* view) const;
    size_t numberOfTouches() const { return touches_.size(); }
    CGPoint locationOfTouch_inView(size_t index, const UIView* view) const;

    // Subclass hooks, as the platform's subclassing interface.
    virtual void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void reset() {}
    virtual bool isContinuous() const { return false; }
    // Sets the state; recognized states send the actions (deferred while a required
    // recognizer is still possible).
    void setState(UIGestureRecognizerState s);

    // Used by the view and the event dispatch.
    void attach(const std::shared_ptr<UIView>& view) { view_ = view; }
    void detach() { view_.reset(); }
    bool acceptsTouch(UITouch* touch);
    void dispatchBegan(const UITouchSet& t, UIEvent* e);
    void dispatchMoved(const UITouchSet& t, UIEvent* e);
    void dispatchEnded(const UITouchSet& t, UIEvent* e);
    void dispatchCancelled(const UITouchSet& t, UIEvent* e);
    // Back to possible once every touch ended and the state is final.
    void resetIfDone();
    bool isFinalState() const;
    const std::vector<std::weak_ptr<UITouch>>& trackedTouches() const { return touches_; }
    void requiredFailed(UIGestureRecognizer* other);
    void requiredRecognized(UIGestureRecognizer* other);

protected:
    void sendActions();
    // Timer support for recognizers that wait (taps): `call` runs after `delay` seconds
    // of Clock time unless the recognizer reset first.
    void after(double delay, std::function<void()> call);

private:
    struct Entry {
        const void* target;
        Action action;
    };
    std::vector<Entry> actions_;
    UIGestureRecognizerState state_ = UIGestureRecognizerStatePossible;
    std::weak_ptr<UIView> view_;
    bool enabled_ = true, cancelsTouches_ = true, delaysBegan_ = false;
    std::weak_ptr<UIGestureRecognizerDelegate> delegate_;
    std::vector<std::weak_ptr<UIGestureRecognizer>> required_;
    std::vector<std::weak_ptr<UIGestureRecognizer>> waiters_;
    std::vector<std::weak_ptr<UITouch>> touches_;
    bool pendingRecognition_ = false;
    UIGestureRecognizerState pendingState_ = UIGestureRecognizerStatePossible;
    unsigned generation_ = 0;
};
using UIGestureRecognizerPtr = std::shared_ptr<UIGestureRecognizer>;

class UITapGestureRecognizer : public UIGestureRecognizer {
public:
    int numberOfTapsRequired() const { return taps_; }
    void setNumberOfTapsRequired(int n) {
        UIKit_AssertMainThread(__func__);
        taps_ = n > 0 ? n : 1;
    }
    int numberOfTouchesRequired() const { return touchesRequired_; }
    void setNumberOfTouchesRequired(int n) {
        UIKit_AssertMainThread(__func__);
        touchesRequired_ = n > 0 ? n : 1;
    }
    CGPoint locationInView(const UIView* view) const override;

    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

    // Time allowed between the taps of a multi-tap, and how far a tap may move.
    static constexpr double kTapInterval = 0.35;
    static constexpr CGFloat kTapSlop = 10;

private:
    int taps_ = 1, touchesRequired_ = 1, tapsSeen_ = 0, down_ = 0, maxDown_ = 0;
    unsigned tapGeneration_ = 0;
    CGPoint start_;
    bool started_ = false;
};

enum UISwipeGestureRecognizerDirection : unsigned {
    UISwipeGestureRecognizerDirectionRight = 1u << 0,
    UISwipeGestureRecognizerDirectionLeft = 1u << 1,
    UISwipeGestureRecognizerDirectionUp = 1u << 2,
    UISwipeGestureRecognizerDirectionDown = 1u << 3,
};

class UISwipeGestureRecognizer : public UIGestureRecognizer {
public:
    unsigned direction() const { return direction_; }
    void setDirection(unsigned d) {
        UIKit_AssertMainThread(__func__);
        direction_ = d;
    }
    int numberOfTouchesRequired() const { return touchesRequired_; }
    void setNumberOfTouchesRequired(int n) {
        UIKit_AssertMainThread(__func__);
        touchesRequired_ = n > 0 ? n : 1;
    }
    CGPoint locationInView(const UIView* view) const override;

    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

    // A swipe covers this distance within the time, mostly along its direction.
    static constexpr CGFloat kMinDistance = 50;
    static constexpr double kMaxDuration = 0.5;

private:
    unsigned direction_ = UISwipeGestureRecognizerDirectionRight;
    int touchesRequired_ = 1;
    CGPoint start_, startWindow_;
    double startTime_ = 0;
};

class UIPinchGestureRecognizer : public UIGestureRecognizer {
public:
    CGFloat scale() const { return scale_; }
    void setScale(CGFloat s) {
        UIKit_AssertMainThread(__func__);
        scale_ = s;
    }
    CGFloat velocity() const { return velocity_; }
    bool isContinuous() const override { return true; }

    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void reset() override;

private:
    CGFloat distance() const;
    CGFloat scale_ = 1, velocity_ = 0, startDistance_ = 0, lastScale_ = 1;
    double lastTime_ = 0;
};

#endif
