// The scroll view: content offset (its bounds' origin), content size and insets,
// dragging with rubber-band bounce at the edges, deceleration after a fling, paging,
// pinch zoom of the delegate's zooming view, animated offsets and zoom-to-rect, and the
// delegate calls.
//
// Dragging: the scroll view's own pan recognizer begins once a finger moved 5 points
// (on an axis the view can scroll); it then cancels the touches of the views under the
// finger. Beyond an edge the content follows the finger at half speed when bouncing is
// on. Releasing beyond an edge springs back over 0.3 s; releasing with speed decelerates
// (speed times the deceleration rate per millisecond) until under 10 pt/s; with paging
// the view settles on the page it was on, or one further in the fling's direction.
// All of it runs on the main queue's clock, so virtual time drives it in tests.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UISCROLLVIEW_H
#define ZQE_PLATFORM_UIKIT_UISCROLLVIEW_H

#include <memory>

#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIView.h"

class UIScrollView;

class UIScrollViewDelegate {
public:
    virtual ~UIScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(UIScrollView* s) { (void)s; }
    virtual void scrollViewWillBeginDragging(UIScrollView* s) { (void)s; }
    virtual void scrollViewDidEndDragging_willDecelerate(UIScrollView* s, bool decelerate) {
        (void)s;
        (void)decelerate;
    }
    virtual void scrollViewWillBeginDecelerating(UIScrollView* s) { (void)s; }
    virtual void scrollViewDidEndDecelerating(UIScrollView* s) { (void)s; }
    virtual void scrollViewDidEndScrollingAnimation(UIScrollView* s) { (void)s; }
    virtual UIView* viewForZoomingInScrollView(UIScrollView* s) {
        (void)s;
        return nullptr;
    }
    virtual void scrollViewWillBeginZooming_withView(UIScrollView* s, UIView* v) {
        (void)s;
        (void)v;
    }
    virtual void scrollViewDidZoom(UIScrollView* s) { (void)s; }
    virtual void scrollViewDidEndZooming_withView_atScale(UIScrollView* s, UIView* v, CGFloat scale) {
        (void)s;
        (void)v;
        (void)scale;
    }
    virtual bool scrollViewShouldScrollToTop(UIScrollView* s) {
        (void)s;
        return true;
    }
};

inline constexpr CGFloat UIScrollViewDecelerationRateNormal = 0.998;
inline constexpr CGFloat UIScrollViewDecelerationRateFast = 0.99;

enum UIScrollViewIndicatorStyle : int {
    UIScrollViewIndicatorStyleDefault = 0,
    UIScrollViewIndicatorStyleBlack = 1,
    UIScrollViewIndicatorStyleWhite = 2,
};

class UIScrollView : public UIView {
public:
    explicit UIScrollView(CGRect frame = CGRectZero);
    ~UIScrollView() override;

    CGPoint contentOffset() const { return bounds().origin; }
    void setContentOffset(CGPoint p);
    // Animated: over 0.3 s, then scrollViewDidEndScrollingAnimation.
    void setContentOffset_animated(CGPoint p, bool animated);
    CGSize contentSize() const { return contentSize_; }
    void setContentSize(CGSize s);
    UIEdgeInsets contentInset() const { return inset_; }
    // At rest (not dragged, not moving by itself) an offset outside the range the new
    // insets allow moves to the nearest allowed one (animated inside an animation block).
    void setContentInset(UIEdgeInsets i);
    UIEdgeInsets scrollIndicatorInsets() const { return indicatorInsets_; }
    void setScrollIndicatorInsets(UIEdgeInsets i) { indicatorInsets_ = i; }
    // Scrolls the least so that `rect` (content coordinates) is visible.
    void scrollRectToVisible_animated(CGRect rect, bool animated);

    bool bounces() const { return bounces_; }
    void setBounces(bool on) { bounces_ = on; }
    bool alwaysBounceVertical() const { return bounceV_; }
    void setAlwaysBounceVertical(bool on) { bounceV_ = on; }
    bool alwaysBounceHorizontal() const { return bounceH_; }
    void setAlwaysBounceHorizontal(bool on) { bounceH_ = on; }
    bool isPagingEnabled() const { return paging_; }
    void setPagingEnabled(bool on) { paging_ = on; }
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool on);
    bool isDirectionalLockEnabled() const { return directionalLock_; }
    void setDirectionalLockEnabled(bool on) { directionalLock_ = on; }
    bool showsHorizontalScrollIndicator() const { return showsH_; }
    void setShowsHorizontalScrollIndicator(bool on) { showsH_ = on; }
    bool showsVerticalScrollIndicator() const { return showsV_; }
    void setShowsVerticalScrollIndicator(bool on) { showsV_ = on; }
    UIScrollViewIndicatorStyle indicatorStyle() const { return indicatorStyle_; }
    void setIndicatorStyle(UIScrollViewIndicatorStyle s) { indicatorStyle_ = s; }
    CGFloat decelerationRate() const { return decelerationRate_; }
    void setDecelerationRate(CGFloat r) { decelerationRate_ = r; }
    bool scrollsToTop() const { return scrollsToTop_; }
    void setScrollsToTop(bool on) { scrollsToTop_ = on; }
    bool delaysContentTouches() const { return delaysContentTouches_; }
    void setDelaysContentTouches(bool on) { delaysContentTouches_ = on; }
    bool canCancelContentTouches() const { return canCancel_; }
    void setCanCancelContentTouches(bool on);

    bool isTracking() const { return tracking_; }
    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return decelerating_; }
    bool isZooming() const { return zooming_; }
    bool isZoomBouncing() const { return false; }

    // Zoom: the delegate's viewForZoomingInScrollView is scaled by a transform; the
    // content size follows it.
    CGFloat zoomScale() const { return zoomScale_; }
    void setZoomScale(CGFloat s) { setZoomScale_animated(s, false); }
    void setZoomScale_animated(CGFloat s, bool animated);
    CGFloat minimumZoomScale() const { return minZoom_; }
    void setMinimumZoomScale(CGFloat s);
    CGFloat maximumZoomScale() const { return maxZoom_; }
    void setMaximumZoomScale(CGFloat s);
    bool bouncesZoom() const { return bouncesZoom_; }
    void setBouncesZoom(bool on) { bouncesZoom_ = on; }
    // Zooms so that `rect` (in the zooming view's coordinates) fills the view, within
    // the zoom limits; animated over 0.3 s.
    void zoomToRect_animated(CGRect rect, bool animated);

    std::shared_ptr<UIScrollViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIScrollViewDelegate> d) { delegate_ = std::move(d); }

    UIGestureRecognizerPtr panGestureRecognizer() const { return pan_; }
    UIGestureRecognizerPtr pinchGestureRecognizer() const { return pinch_; }

    // The smallest and largest offsets (insets included).
    CGPoint minimumContentOffset() const;
    CGPoint maximumContentOffset() const;

    void setFrame(CGRect frame) override;
    void didMoveToSuperview() override;
    bool scrollWheel(CGFloat dx, CGFloat dy) override;
    void drawRect(CGRect rect) override;

    // The pan and pinch hooks (the recognizers call them).
    void panChanged(UIGestureRecognizer* g);
    void pinchChanged(UIGestureRecognizer* g);

protected:
    // Called after every offset change (table views lay out their rows here).
    virtual void contentOffsetChanged() {}

private:
    void attachRecognizers();
    void stopMotion();
    void startDeceleration(CGPoint velocity);
    void step(unsigned generation);
    void animateOffsetTo(CGPoint target, bool endsDeceleration);
    CGPoint clampedOffset(CGPoint p) const;
    CGPoint pageOffsetFor(CGPoint p, CGPoint velocity) const;
    bool canScrollHorizontally() const;
    bool canScrollVertically() const;
    void applyZoom(CGFloat scale, CGPoint anchorInZoomView, CGPoint anchorInBounds);
    UIView* zoomView() const;
    void notifyScroll();

    CGSize contentSize_;
    UIEdgeInsets inset_, indicatorInsets_;
    bool bounces_ = true, bounceV_ = false, bounceH_ = false, paging_ = false, scrollEnabled_ = true;
    bool directionalLock_ = false, showsH_ = true, showsV_ = true, scrollsToTop_ = true;
    bool delaysContentTouches_ = true, canCancel_ = true, bouncesZoom_ = true;
    bool tracking_ = false, dragging_ = false, decelerating_ = false, zooming_ = false;
    UIScrollViewIndicatorStyle indicatorStyle_ = UIScrollViewIndicatorStyleDefault;
    CGFloat decelerationRate_ = UIScrollViewDecelerationRateNormal;
    CGFloat zoomScale_ = 1, minZoom_ = 1, maxZoom_ = 1;
    std::weak_ptr<UIScrollViewDelegate> delegate_;
    UIGestureRecognizerPtr pan_, pinch_;
    // Drag state.
    CGPoint dragStartOffset_, dragStartPoint_, lastPoint_, velocity_;
    double lastTime_ = 0;
    CGPoint pageAtDragStart_;
    // Motion (deceleration, spring back, animated offsets): one at a time.
    enum class Motion { none, decelerate, animate };
    Motion motion_ = Motion::none;
    unsigned generation_ = 0;
    CGPoint motionVelocity_, animFrom_, animTo_;
    double animStart_ = 0;
    bool animEndsDeceleration_ = false;
    // Pinch state.
    CGFloat pinchStartScale_ = 1;
    CGPoint pinchAt_;
};
using UIScrollViewPtr = std::shared_ptr<UIScrollView>;

#endif
