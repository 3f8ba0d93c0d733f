// Responders, touches and events, the layer subset, and UIView: the retained view tree
// with frame/bounds/center/transform geometry, the layout pass, drawing, hit-testing and
// point conversion, and block-based view animations.
//
// Ownership: a superview holds its subviews strongly; a view holds its superview, window
// and view controller weakly. Create views with std::make_shared.
//
// Thread safety: main thread only. Every mutating call asserts it in debug and test
// builds (the process stops with the call's name).
#ifndef ZQE_PLATFORM_UIKIT_UIVIEW_H
#define ZQE_PLATFORM_UIKIT_UIVIEW_H

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "uikit/CGContext.h"
#include "uikit/CGGeometry.h"
#include "uikit/UIColor.h"

// Stops the process with the call's name when called off the main thread (debug and
// test builds; nothing in release builds). Every mutator of the stand-in calls it.
void UIKit_AssertMainThread(const char* call);
// How many views exist now in the process (made and not yet destroyed): what a long
// session's measurements and tests count to see that views do not pile up.
long UIKit_LiveViewCount();

class UIView;
class UIWindow;
class UIEvent;
class UIGestureRecognizer;
using UIViewPtr = std::shared_ptr<UIView>;

// ---------------------------------------------------------------------------------------
// Touches and events.

enum UITouchPhase : int {
    UITouchPhaseBegan = 0,
    UITouchPhaseMoved = 1,
    UITouchPhaseStationary = 2,
    UITouchPhaseEnded = 3,
    UITouchPhaseCancelled = 4,
};

class UITouch : public NSObject {
public:
    UITouchPhase phase() const { return phase_; }
    // Taps in a row at one place: 1 for a single tap, 2 for the second tap of a double
    // tap (within 0.35 s and 10 points of the last one).
    int tapCount() const { return tapCount_; }
    double timestamp() const { return timestamp_; }
    // The view the touch began in (hit-tested then) and its window.
    std::shared_ptr<UIView> view() const { return view_.lock(); }
    std::shared_ptr<UIWindow> window() const;
    // The location in `view`'s coordinates (null: the window's).
    CGPoint locationInView(const UIView* view) const;
    CGPoint previousLocationInView(const UIView* view) const;
    const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

    // Filled by the application's event dispatch.
    int identifier = 0;
    UITouchPhase phase_ = UITouchPhaseBegan;
    int tapCount_ = 1;
    double timestamp_ = 0;
    CGPoint windowLocation_, previousWindowLocation_;
    std::weak_ptr<UIView> view_;
    std::weak_ptr<UIWindow> window_;
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
    bool deliverToView_ = true;
};
using UITouchPtr = std::shared_ptr<UITouch>;

// A set of touches (NSSet of UITouch).
class UITouchSet {
public:
    UITouchSet() = default;
    UITouchSet(std::vector<UITouchPtr> t) : touches_(std::move(t)) {}
    UITouchPtr anyObject() const { return touches_.empty() ? nullptr : touches_.front(); }
    size_t count() const { return touches_.size(); }
    auto begin() const { return touches_.begin(); }
    auto end() const { return touches_.end(); }
    const std::vector<UITouchPtr>& allObjects() const { return touches_; }

private:
    std::vector<UITouchPtr> touches_;
};

enum UIEventType : int { UIEventTypeTouches = 0, UIEventTypeMotion = 1 };

class UIEvent : public NSObject {
public:
    UIEventType type() const { return UIEventTypeTouches; }
    double timestamp() const { return timestamp_; }
    UITouchSet allTouches() const { return UITouchSet(touches_); }
    UITouchSet touchesForView(const UIView* view) const;
    UITouchSet touchesForWindow(const UIWindow* window) const;

    double timestamp_ = 0;
    std::vector<UITouchPtr> touches_;
};

// ---------------------------------------------------------------------------------------
// Responders.

class UIResponder : public NSObject {
public:
    // The next responder: a view's controller (when the view is a controller's view),
    // else its superview; a window's is the application.
    virtual UIResponder* nextResponder() const { return nullptr; }

    // Default: pass to the next responder.
    virtual void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event);
    virtual void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event);

    // First responder. A responder that is a text input (isTextInput) makes the keyboard
    // show (keyboard notifications) when it becomes first responder, after its editing
    // has begun (the text inputs announce it), and hide when it resigns; from one text
    // input to another the keyboard stays up and is announced again.
    virtual bool canBecomeFirstResponder() const { return false; }
    virtual bool canResignFirstResponder() const { return true; }
    virtual bool becomeFirstResponder();
    virtual bool resignFirstResponder();
    bool isFirstResponder() const;
    static UIResponder* currentFirstResponder();
    virtual bool isTextInput() const { return false; }

    // Key input delivered to the first responder (the platform's key-input protocol).
    virtual void insertText(const std::string& text) { (void)text; }
    virtual void deleteBackward() {}
    virtual bool hasText() const { return false; }
    // Input-method composition in progress (empty: none).
    virtual void setMarkedText(const std::string& text) { (void)text; }
    // A scroll-wheel step (desktop addition), in points; default: pass on. A view that
    // scrolls takes it and returns true.
    virtual bool scrollWheel(CGFloat dx, CGFloat dy);
};

// ---------------------------------------------------------------------------------------
// The layer subset: each view has one layer, which carries the looks the view itself
// has no property for, and the view's animations.

class CAAnimation;
class CALayer {
public:
    explicit CALayer(UIView* view) : view_(view) {}
    UIView* delegate() const { return view_; }

    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r);
    bool masksToBounds() const;
    void setMasksToBounds(bool on);
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat w);
    CGColorRef borderColor() const { return borderColor_; }
    void setBorderColor(CGColorRef c);
    CGColorRef shadowColor() const { return shadowColor_; }
    void setShadowColor(CGColorRef c);
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize s);
    float shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(float o);
    CGFloat shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(CGFloat r);
    CGPathRef shadowPath() const { return shadowPath_; }
    void setShadowPath(CGPathRef p);
    float opacity() const;
    void setOpacity(float o);
    CGRect frame() const;
    CGRect bounds() const;
    CGPoint position() const;
    bool isHidden() const;
    CGColorRef backgroundColor() const;
    bool shouldRasterize() const { return rasterize_; }
    void setShouldRasterize(bool on) {
        UIKit_AssertMainThread(__func__);
        rasterize_ = on;
    }
    CGFloat rasterizationScale() const { return rasterScale_; }
    void setRasterizationScale(CGFloat s) {
        UIKit_AssertMainThread(__func__);
        rasterScale_ = s;
    }

    // Explicit animations (basic and key-frame) by key; a second one for a key replaces
    // the first, which then stops unfinished.
    void addAnimation_forKey(std::shared_ptr<CAAnimation> animation, const std::string& key);
    void removeAnimationForKey(const std::string& key);
    std::shared_ptr<CAAnimation> animationForKey(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    // Stops every animation of this layer, the view animations too: their completions
    // run with finished = NO; the model values stay.
    void removeAllAnimations();

    // The values on screen now (model values with running animations applied).
    struct Presentation {
        CGPoint position;
        CGRect bounds;
        CGAffineTransform transform;
        CGFloat opacity;
        UIColorPtr backgroundColor;
        CGRect frame() const;
    };
    Presentation presentationLayer() const;

    void setNeedsDisplay();
    void renderInContext(CGContextRef c);  // draws the view and its subviews

private:
    UIView* view_;
    CGFloat cornerRadius_ = 0;
    CGFloat borderWidth_ = 0;
    CGColorRef borderColor_;
    CGColorRef shadowColor_;
    CGSize shadowOffset_{0, -3};
    float shadowOpacity_ = 0;
    CGFloat shadowRadius_ = 3;
    CGPathRef shadowPath_;
    bool rasterize_ = false;
    CGFloat rasterScale_ = 1;
};

// Explicit layer animations: key paths "opacity", "position", "position.x",
// "position.y", "transform.scale", "transform.scale.x", "transform.scale.y",
// "transform.rotation", "transform.rotation.z", "bounds.size.width",
// "bounds.size.height".
class CAAnimationDelegate {
public:
    virtual ~CAAnimationDelegate() = default;
    virtual void animationDidStart(CAAnimation* animation) { (void)animation; }
    virtual void animationDidStop_finished(CAAnimation* animation, bool finished) {
        (void)animation;
        (void)finished;
    }
};

enum class CAMediaTimingFunction { linear, easeIn, easeOut, easeInEaseOut, defaultTiming };

class CAAnimation : public NSObject {
public:
    std::string keyPath;
    double duration = 0.25;
    double beginTimeOffset = 0;  // seconds after adding
    float repeatCount = 0;
    bool autoreverses = false;
    bool removedOnCompletion = true;
    bool fillForwards = false;  // kCAFillModeForwards
    CAMediaTimingFunction timingFunction = CAMediaTimingFunction::defaultTiming;
    // Weak unless the caller keeps it: the platform retains the delegate; here the
    // animation holds it strongly until it stops.
    std::shared_ptr<CAAnimationDelegate> delegate;

    // Values along the animation (one value for a number; x, y for a point).
    std::vector<std::vector<CGFloat>> values;
    std::vector<double> keyTimes;  // key-frame animations; empty: evenly spread
    // Key-frame animations: one timing function per segment between key frames (extra
    // ones are ignored, missing ones are linear).
    std::vector<CAMediaTimingFunction> timingFunctions;

    // Values stored on the animation by key (anything, a completion block too), as the
    // platform's key-value storage on animations.
    void setValue_forKey(std::any value, const std::string& key) { storage_[key] = std::move(value); }
    std::any valueForKey(const std::string& key) const {
        auto it = storage_.find(key);
        return it == storage_.end() ? std::any() : it->second;
    }

    // A basic animation from `from` to `to` (empty from: the current presentation value).
    static std::shared_ptr<CAAnimation> basic(const std::string& keyPath, std::vector<CGFloat> from,
                                              std::vector<CGFloat> to);
    static std::shared_ptr<CAAnimation> keyframe(const std::string& keyPath, std::vector<std::vector<CGFloat>> values);

    // State kept by the layer.
    double startTime = 0;
    bool started = false;
    bool finishedFlag = false;

private:
    std::map<std::string, std::any> storage_;
};

// ---------------------------------------------------------------------------------------
// UIView.

enum UIViewContentMode : int {
    UIViewContentModeScaleToFill = 0,
    UIViewContentModeScaleAspectFit = 1,
    UIViewContentModeScaleAspectFill = 2,
    UIViewContentModeRedraw = 3,
    UIViewContentModeCenter = 4,
    UIViewContentModeTop = 5,
    UIViewContentModeBottom = 6,
    UIViewContentModeLeft = 7,
    UIViewContentModeRight = 8,
    UIViewContentModeTopLeft = 9,
    UIViewContentModeTopRight = 10,
    UIViewContentModeBottomLeft = 11,
    UIViewContentModeBottomRight = 12,
};

enum UIViewAutoresizing : unsigned {
    UIViewAutoresizingNone = 0,
    UIViewAutoresizingFlexibleLeftMargin = 1u << 0,
    UIViewAutoresizingFlexibleWidth = 1u << 1,
    UIViewAutoresizingFlexibleRightMargin = 1u << 2,
    UIViewAutoresizingFlexibleTopMargin = 1u << 3,
    UIViewAutoresizingFlexibleHeight = 1u << 4,
    UIViewAutoresizingFlexibleBottomMargin = 1u << 5,
};

enum UIViewAnimationOptions : unsigned {
    UIViewAnimationOptionLayoutSubviews = 1u << 0,
    UIViewAnimationOptionAllowUserInteraction = 1u << 1,
    UIViewAnimationOptionBeginFromCurrentState = 1u << 2,
    UIViewAnimationOptionRepeat = 1u << 3,
    UIViewAnimationOptionAutoreverse = 1u << 4,
    UIViewAnimationOptionOverrideInheritedDuration = 1u << 5,
    UIViewAnimationOptionOverrideInheritedCurve = 1u << 6,
    UIViewAnimationOptionAllowAnimatedContent = 1u << 7,
    UIViewAnimationOptionShowHideTransitionViews = 1u << 8,
    UIViewAnimationOptionCurveEaseInOut = 0u << 16,
    UIViewAnimationOptionCurveEaseIn = 1u << 16,
    UIViewAnimationOptionCurveEaseOut = 2u << 16,
    UIViewAnimationOptionCurveLinear = 3u << 16,
    UIViewAnimationOptionTransitionNone = 0u << 20,
    UIViewAnimationOptionTransitionFlipFromLeft = 1u << 20,
    UIViewAnimationOptionTransitionFlipFromRight = 2u << 20,
    UIViewAnimationOptionTransitionCurlUp = 3u << 20,
    UIViewAnimationOptionTransitionCurlDown = 4u << 20,
    UIViewAnimationOptionTransitionCrossDissolve = 5u << 20,
    UIViewAnimationOptionTransitionFlipFromTop = 6u << 20,
    UIViewAnimationOptionTransitionFlipFromBottom = 7u << 20,
};

class UIView : public UIResponder {
public:
    explicit UIView(CGRect frame = CGRectZero);
    ~UIView() override;

    // Geometry. The frame is derived from center, bounds and transform; setting it with a
    // non-identity transform keeps the transform and sets center and bounds size from it
    // as if the transform were identity.
    CGRect frame() const;
    virtual void setFrame(CGRect frame);
    CGRect bounds() const { return bounds_; }
    virtual void setBounds(CGRect bounds);
    CGPoint center() const { return center_; }
    void setCenter(CGPoint center);
    CGAffineTransform transform() const { return transform_; }
    void setTransform(CGAffineTransform t);

    // Looks.
    CGFloat alpha() const { return alpha_; }
    void setAlpha(CGFloat a);
    bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool o) {
        UIKit_AssertMainThread(__func__);
        opaque_ = o;
    }
    UIColorPtr backgroundColor() const { return background_; }
    virtual void setBackgroundColor(UIColorPtr color);
    bool clipsToBounds() const { return clips_; }
    void setClipsToBounds(bool on);
    UIViewContentMode contentMode() const { return contentMode_; }
    void setContentMode(UIViewContentMode m);
    CALayer* layer() { return &layer_; }
    const CALayer* layer() const { return &layer_; }
    UIColorPtr tintColor() const;  // inherited from the superview; default blue
    // A change of tint reaches this view and every view below it that inherits it, so
    // that what they already coloured with the old tint takes the new one.
    void setTintColor(UIColorPtr c);
    virtual void tintColorDidChange() {}

    // Identity and interaction.
    int tag() const { return tag_; }
    void setTag(int t) {
        UIKit_AssertMainThread(__func__);
        tag_ = t;
    }
    bool isUserInteractionEnabled() const { return interaction_; }
    void setUserInteractionEnabled(bool on);
    bool isMultipleTouchEnabled() const { return multiTouch_; }
    void setMultipleTouchEnabled(bool on) {
        UIKit_AssertMainThread(__func__);
        multiTouch_ = on;
    }
    bool isExclusiveTouch() const { return exclusive_; }
    void setExclusiveTouch(bool on) {
        UIKit_AssertMainThread(__func__);
        exclusive_ = on;
    }
    const std::string& accessibilityIdentifier() const { return accessibilityId_; }
    void setAccessibilityIdentifier(std::string id) {
        UIKit_AssertMainThread(__func__);
        accessibilityId_ = std::move(id);
    }
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string l) {
        UIKit_AssertMainThread(__func__);
        accessibilityLabel_ = std::move(l);
    }

    // The tree.
    std::shared_ptr<UIView> superview() const { return superview_.lock(); }
    const std::vector<UIViewPtr>& subviews() const { return subviews_; }
    std::shared_ptr<UIWindow> window() const;
    void addSubview(const UIViewPtr& view);
    void insertSubview_atIndex(const UIViewPtr& view, size_t index);
    void insertSubview_aboveSubview(const UIViewPtr& view, const UIViewPtr& sibling);
    void insertSubview_belowSubview(const UIViewPtr& view, const UIViewPtr& sibling);
    void bringSubviewToFront(const UIViewPtr& view);
    void sendSubviewToBack(const UIViewPtr& view);
    void exchangeSubviewAtIndex_withSubviewAtIndex(size_t a, size_t b);
    void removeFromSuperview();
    bool isDescendantOfView(const UIView* view) const;
    // This view or the first descendant (depth first) with `tag`.
    UIViewPtr viewWithTag(int tag);
    virtual void willMoveToSuperview(UIView* newSuperview) { (void)newSuperview; }
    virtual void didMoveToSuperview() {}
    virtual void willMoveToWindow(UIWindow* newWindow) { (void)newWindow; }
    virtual void didMoveToWindow() {}
    virtual void didAddSubview(UIView* subview) { (void)subview; }
    virtual void willRemoveSubview(UIView* subview) { (void)subview; }

    // Layout. Changes of the bounds size resize the subviews by their autoresizing masks
    // at once, and ask for a layout pass; the pass (layoutIfNeeded, and the compositor
    // before every frame) runs layoutSubviews top-down where asked.
    unsigned autoresizingMask() const { return autoresizing_; }
    void setAutoresizingMask(unsigned m) {
        UIKit_AssertMainThread(__func__);
        autoresizing_ = m;
    }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) {
        UIKit_AssertMainThread(__func__);
        autoresizesSubviews_ = on;
    }
    void setNeedsLayout();
    void layoutIfNeeded();
    bool needsLayout() const { return needsLayout_; }
    virtual void layoutSubviews() {}
    virtual CGSize sizeThatFits(CGSize size) const;
    void sizeToFit();

    // Drawing. drawRect: draws the view's own content in the current context, in bounds
    // coordinates, clipped to the bounds; its result is kept until setNeedsDisplay, a
    // change of the bounds size or of the screen scale asks again.
    virtual void drawRect(CGRect rect);
    void setNeedsDisplay();
    void setNeedsDisplayInRect(CGRect rect) {
        (void)rect;
        setNeedsDisplay();
    }

    // Hit-testing: hidden views, views with interaction off, alpha below 0.01 and views
    // in a block animation without the allow-interaction option take no touches; then
    // subviews front to back, in their own coordinates (transforms included).
    virtual UIView* hitTest_withEvent(CGPoint point, UIEvent* event);
    virtual bool pointInside_withEvent(CGPoint point, UIEvent* event) const;

    // Conversion between this view's coordinates and `view`'s (null: the window's, or the
    // screen's for a window).
    CGPoint convertPoint_toView(CGPoint p, const UIView* view) const;
    CGPoint convertPoint_fromView(CGPoint p, const UIView* view) const;
    CGRect convertRect_toView(CGRect r, const UIView* view) const;
    CGRect convertRect_fromView(CGRect r, const UIView* view) const;

    // Gesture recognizers attached to this view.
    void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g);
    void removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g);
    const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
    // Asked before a recognizer of this view or of an ancestor begins; default yes.
    virtual bool gestureRecognizerShouldBegin(UIGestureRecognizer* g) {
        (void)g;
        return true;
    }

    // The controller whose view this is (set by the controller layer); it is the next
    // responder.
    void setViewController(std::weak_ptr<UIResponder> controller) {
        UIKit_AssertMainThread(__func__);
        controller_ = std::move(controller);
    }
    std::shared_ptr<UIResponder> viewController() const { return controller_.lock(); }
    UIResponder* nextResponder() const override;

    // Block animations. Inside `animations`, changes of frame, bounds, center, transform,
    // alpha and background colour take their final (model) values at once, and animate on
    // screen from their current values over `duration` after `delay`. `completion` runs on
    // the main queue when they ended (finished = true), or when they were stopped or
    // replaced (finished = false); with nothing to animate it runs on the next main-queue
    // pass with true.
    using Completion = std::function<void(bool finished)>;
    static void animateWithDuration_delay_options_animations_completion(double duration, double delay, unsigned options,
                                                                        const std::function<void()>& animations,
                                                                        Completion completion);
    static void animateWithDuration_animations_completion(double duration, const std::function<void()>& animations,
                                                          Completion completion) {
        animateWithDuration_delay_options_animations_completion(duration, 0, 0, animations, std::move(completion));
    }
    static void animateWithDuration_animations(double duration, const std::function<void()>& animations) {
        animateWithDuration_delay_options_animations_completion(duration, 0, 0, animations, nullptr);
    }
    // A cross-dissolve (the only transition drawn; others dissolve too) of `view` from its
    // look before `animations` to its look after.
    static void transitionWithView_duration_options_animations_completion(const UIViewPtr& view, double duration,
                                                                          unsigned options,
                                                                          const std::function<void()>& animations,
                                                                          Completion completion);
    // Runs `actions` with animations off (changes apply at once, inside an animation block
    // too).
    static void performWithoutAnimation(const std::function<void()>& actions);
    static void setAnimationsEnabled(bool on);
    static bool areAnimationsEnabled();
    // True while a block or layer animation of this view runs (or waits for its delay).
    bool hasRunningAnimations() const;
    // True while a running animation of this view ignores touches.
    bool isAnimatingWithoutInteraction() const;

    // Class-wide appearance (uikit/UIAppearance.h): a setter of a property that an
    // appearance proxy may also set calls this, so that the view's own value is kept
    // when the class's recorded values are applied. Ignored while they are applied.
    void noteAppearanceCustomized(const std::string& property);
    bool isAppearanceCustomized(const std::string& property) const;

    // Internal state of the compositor and the animation engine.
    struct Internal;
    Internal& internal() const { return *internal_; }

protected:
    // Bounds-size changes of subclasses that lay out by hand go through here too.
    void resizeSubviewsWithOldSize(CGSize oldSize);

private:
    friend class CALayer;
    void detachFromSuperview(bool notify);
    void insertSubview_nextTo(const UIViewPtr& view, const UIViewPtr& sibling, bool above);
    void moveToWindow(UIWindow* oldWindow, UIWindow* newWindow);
    void applyAutoresizing(CGSize oldSuperSize, CGSize newSuperSize);

    CGPoint center_;
    CGRect bounds_;
    CGAffineTransform transform_;
    CGFloat alpha_ = 1;
    bool hidden_ = false, opaque_ = true, clips_ = false, interaction_ = true, multiTouch_ = false, exclusive_ = false;
    bool needsLayout_ = true, autoresizesSubviews_ = true;
    unsigned autoresizing_ = 0;
    int tag_ = 0;
    UIColorPtr background_;
    UIColorPtr tint_;
    UIViewContentMode contentMode_ = UIViewContentModeScaleToFill;
    std::string accessibilityId_, accessibilityLabel_;
    std::weak_ptr<UIView> superview_;
    std::vector<UIViewPtr> subviews_;
    std::weak_ptr<UIResponder> controller_;
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
    CALayer layer_;
    bool appearanceApplied_ = false;
    std::vector<std::string> appearanceCustomized_;
    std::unique_ptr<Internal> internal_;
};

#endif
