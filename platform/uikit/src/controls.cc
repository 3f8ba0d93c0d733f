// Switch, slider, progress view, activity indicator, segmented control.
#include <algorithm>
#include <cmath>

#include "internal.h"
#include "uikit/UIControls.h"
#include "uikit/UIGestureRecognizer.h"
#include "view_internal.h"

namespace {
UIColorPtr rgb(double r, double g, double b) {
    return UIColor::colorWithRed_green_blue_alpha(r, g, b, 1);
}
// Leaves its colour behind as the context's current fill colour, so code that fills after it must
// set its own.
void fillRounded(CGContextRef c, CGRect r, CGFloat radius, const UIColorPtr& color) {
    CGContextSetFillColorWithColor(c, color);
    CGContextAddPath(c, UIBezierPath_roundedRect(r, radius));
    CGContextFillPath(c);
}

// A 28-point thumb fits the 31-point switch with 1.5 points to spare above and below.
constexpr CGFloat kThumb = 28;
// Room around a drawn thumb for its shadow (2 points down, blurred by 3).
constexpr CGFloat kThumbShadowRoom = 6;

// The thumb of a slider or a switch is a view of its own above the track, as on the
// platform: a thumb taller than its slider (the usual 28-point thumb on a slider 24
// points high) shows whole, and a thumb's shadow reaches past the control's edges
// instead of being cut off at them. Touches go through it to the control.
class ThumbView : public UIView {
public:
    // The clear background lets the track show through the shadow room around the disc.
    ThumbView() {
        setBackgroundColor(UIColor::clearColor());
        setUserInteractionEnabled(false);
    }
    // A set image wins over the tint, and with neither the disc is white.
    UIImagePtr image;
    UIColorPtr tint;
    void drawRect(CGRect) override {
        // Undoes the outset that placeThumb adds: a 28-point thumb gets a 40-point view, and
        // insetting that by 6 on each side gives the 28 points back.
        const CGRect knob = CGRectInset(bounds(), kThumbShadowRoom, kThumbShadowRoom);
        if (image) {
            image->drawInRect(knob);
            return;
        }
        CGContextRef c = UIGraphicsGetCurrentContext();
        if (!c) return;
        // The saved state keeps the shadow on the disc alone. It reaches about 2 + 3 = 5 points
        // down, which the 6 points of room can hold.
        CGContextSaveGState(c);
        CGContextSetShadowWithColor(c, CGSizeMake(0, 2), 3, UIColor::colorWithWhite_alpha(0, 0.25));
        CGContextSetFillColorWithColor(c, tint ? tint : UIColor::whiteColor());
        CGContextFillEllipseInRect(c, knob);
        CGContextRestoreGState(c);
    }
};

// Keeps `control`'s thumb view, made at its first layout, drawing `image` or a `tint`
// disc over `rect` (in the control's coordinates).
void placeThumb(UIView* control, std::shared_ptr<UIView>& view, CGRect rect, const UIImagePtr& image,
                const UIColorPtr& tint) {
    if (!view) {
        view = std::make_shared<ThumbView>();
        control->addSubview(view);
    }
    // The cast is unchecked, so `view` must be a slot that nothing but this function fills.
    auto* thumb = static_cast<ThumbView*>(view.get());
    // Compares pointers, not contents. A thumb that only moves keeps its drawing, which matters
    // during a drag, when layout runs for each new value.
    if (thumb->image != image || thumb->tint != tint) {
        thumb->image = image;
        thumb->tint = tint;
        thumb->setNeedsDisplay();
    }
    // The view is larger than the thumb by the shadow room. For a switch that is off, the thumb at
    // (1.5, 1.5) gets a view at (-4.5, -4.5), 40 points on a side.
    thumb->setFrame(CGRectInset(rect, -kThumbShadowRoom, -kThumbShadowRoom));
}
}  // namespace

// ---------------------------------------------------------------------------------------
// UISwitch.

UISwitch::UISwitch(CGRect frame) : UIControl(CGRectMake(frame.origin.x, frame.origin.y, 51, 31)) {}

// Only the origin is taken from the caller. The size stays 51 by 31, because drawRect and
// layoutSubviews work with fixed numbers for that size.
void UISwitch::setFrame(CGRect frame) {
    UIKIT_ASSERT_MAIN();
    UIControl::setFrame(CGRectMake(frame.origin.x, frame.origin.y, 51, 31));
}

// Setting the present state does nothing, and a change made here sends no event; the touch path
// sends that itself. The track needs a redraw and the thumb a layout, since they are separate
// views. The animated flag is ignored.
void UISwitch::setOn_animated(bool on, bool) {
    UIKIT_ASSERT_MAIN();
    if (on == on_) return;
    on_ = on;
    setNeedsDisplay();
    setNeedsLayout();
}
// Null brings back the default green in drawRect.
void UISwitch::setOnTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    onTint_ = std::move(c);
    setNeedsDisplay();
}
// A layout is enough: layoutSubviews hands the tint to placeThumb, which redraws the thumb if the
// tint is a different object.
void UISwitch::setThumbTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    thumbTint_ = std::move(c);
    setNeedsLayout();
}

// The switch flips on release, and only if the finger is within the bounds widened by kTouchSlop;
// a release further away leaves it as it was. The state changes before the actions go out, so a
// handler reads the new one.
void UISwitch::endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) {
    if (!CGRectContainsPoint(CGRectInset(bounds(), -kTouchSlop, -kTouchSlop), touch->locationInView(this))) return;
    setOn_animated(!on_, true);
    sendActions(UIControlEventValueChanged, event);
}

void UISwitch::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    CGRect b = CGRectMake(0, 0, 51, 31);
    // The radius is half the 31-point height, giving round ends. When off, the white shape inset
    // by 1.5 leaves a grey ring of that width, and its own radius is half of 28.
    fillRounded(c, b, 15.5, on_ ? (onTint_ ? onTint_ : rgb(0.298, 0.851, 0.392)) : rgb(0.9, 0.9, 0.9));
    if (!on_) fillRounded(c, CGRectInset(b, 1.5, 1.5), 14, UIColor::whiteColor());
}

void UISwitch::layoutSubviews() {
    // The on position is the width less the margin and the thumb: 51 - 1.5 - 28 = 21.5.
    placeThumb(this, knobView_, CGRectMake(on_ ? 21.5 : 1.5, 1.5, kThumb, kThumb), nullptr, thumbTint_);
}

// ---------------------------------------------------------------------------------------
// UISlider.

UISlider::UISlider(CGRect frame) : UIControl(frame) {}

// NaN is turned away first because std::clamp would let it through. The clamp also needs min_ <=
// max_, which is why each limit setter moves the other limit when they would cross. No event is
// sent from here; the tracking methods do that.
void UISlider::setValue_animated(float v, bool) {
    UIKIT_ASSERT_MAIN();
    if (std::isnan(v)) return;
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
    setNeedsLayout();
}
// A minimum above the maximum pulls the maximum up with it: on a range of 0 to 1, a minimum of 5
// gives 5 to 5. The limits must be in order before the value is set again, since setting it clamps
// against both.
void UISlider::setMinimumValue(float v) {
    UIKIT_ASSERT_MAIN();
    min_ = v;
    if (max_ < min_) max_ = min_;
    setValue(value_);
    setNeedsDisplay();
}
// The mirror of setMinimumValue: a maximum below the minimum pulls the minimum down.
void UISlider::setMaximumValue(float v) {
    UIKIT_ASSERT_MAIN();
    max_ = v;
    if (min_ > max_) min_ = max_;
    setValue(value_);
    setNeedsDisplay();
}
void UISlider::setMinimumTrackTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    minTint_ = std::move(c);
    setNeedsDisplay();
}
void UISlider::setMaximumTrackTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    maxTint_ = std::move(c);
    setNeedsDisplay();
}
void UISlider::setThumbTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    thumbTint_ = std::move(c);
    setNeedsLayout();
}
// Only the image for the normal state is kept; one given for another state is dropped.
void UISlider::setThumbImage_forState(UIImagePtr image, unsigned state) {
    UIKIT_ASSERT_MAIN();
    if (state == UIControlStateNormal) thumbImage_ = std::move(image);
    // Its size moves the track's split as well as the thumb.
    setNeedsDisplay();
    setNeedsLayout();
}
void UISlider::setMinimumTrackImage_forState(UIImagePtr image, unsigned state) {
    UIKIT_ASSERT_MAIN();
    if (state == UIControlStateNormal) minTrackImage_ = std::move(image);
    setNeedsDisplay();
}
void UISlider::setMaximumTrackImage_forState(UIImagePtr image, unsigned state) {
    UIKIT_ASSERT_MAIN();
    if (state == UIControlStateNormal) maxTrackImage_ = std::move(image);
    setNeedsDisplay();
}

CGRect UISlider::trackRectForBounds(CGRect b) const {
    return CGRectMake(b.origin.x, b.origin.y + b.size.height / 2 - 1, b.size.width, 2);
}

// The thumb travels the track's width less its own, so it stops flush with both ends. On a
// 128-point track with a 28-point thumb and a range of 0 to 1, the value 0.5 gives x = 0.5 * 100 =
// 50 and a centre at 64. An empty range puts the thumb at the left end instead of dividing by
// zero. Drawing, layout and hit testing all use this rectangle, and trackTo must stay its inverse.
CGRect UISlider::thumbRectForBounds_trackRect_value(CGRect b, CGRect track, float value) const {
    CGSize ts = thumbImage_ ? thumbImage_->size() : CGSizeMake(kThumb, kThumb);
    float span = max_ - min_;
    CGFloat f = span > 0 ? (value - min_) / span : 0;
    CGFloat x = track.origin.x + f * (track.size.width - ts.width);
    return CGRectMake(x, b.origin.y + (b.size.height - ts.height) / 2, ts.width, ts.height);
}

// Turns a touch position into a value, the reverse of thumbRectForBounds_trackRect_value. On a
// 128-point track with a 28-point thumb and no grab offset, x = 89 gives (89 - 14) / 100 = 0.75 of
// the range. Touches beyond the ends are clamped to the limits, and a track no wider than the
// thumb gives the minimum.
void UISlider::trackTo(CGFloat x) {
    CGRect track = trackRectForBounds(bounds());
    CGSize ts = thumbImage_ ? thumbImage_->size() : CGSizeMake(kThumb, kThumb);
    CGFloat usable = track.size.width - ts.width;
    CGFloat f = usable > 0 ? (x - grabOffset_ - track.origin.x - ts.width / 2) / usable : 0;
    setValue(min_ + static_cast<float>(std::clamp(f, 0.0, 1.0)) * (max_ - min_));
}

// A touch on the bare track is refused, so it does not move the thumb.
bool UISlider::beginTrackingWithTouch_withEvent(UITouch* touch, UIEvent*) {
    CGPoint p = touch->locationInView(this);
    CGRect thumb = thumbRectForBounds_trackRect_value(bounds(), trackRectForBounds(bounds()), value_);
    // The thumb is grabbed where it was touched (with some room around it).
    if (!CGRectContainsPoint(CGRectInset(thumb, -10, -10), p)) return false;
    dragging_ = true;
    // Keeps the thumb from jumping to centre itself under the finger. A touch at 70 on a thumb
    // centred at 64 stores 6, which trackTo takes off each later position.
    grabOffset_ = p.x - CGRectGetMidX(thumb);
    return true;
}

bool UISlider::continueTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) {
    if (!dragging_) return false;
    float before = value_;
    trackTo(touch->locationInView(this).x);
    // Moves that leave the value alone, such as dragging on past an end, send nothing.
    if (continuous_ && value_ != before) sendActions(UIControlEventValueChanged, event);
    return true;
}

// The release position counts as a last move. A continuous slider reports it only if it changed
// the value; a non-continuous one sends its single event here, even if the value ended where it
// began. The drag flag is cleared before the actions run.
void UISlider::endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) {
    if (!dragging_) return;
    dragging_ = false;
    float before = value_;
    trackTo(touch->locationInView(this).x);
    if (!continuous_ || value_ != before) sendActions(UIControlEventValueChanged, event);
}

// A cancelled drag leaves the value where the drag had it and lets the thumb go.
void UISlider::cancelTrackingWithEvent(UIEvent*) { dragging_ = false; }

// Holds back recognizers that belong to other views, such as a scroll view around the slider:
// swipes at any time, and continuous ones while the thumb is being dragged. The slider's own
// recognizers, and the rest, are left to the base class.
bool UISlider::gestureRecognizerShouldBegin(UIGestureRecognizer* g) {
    if (g->view().get() != this && (dynamic_cast<UISwipeGestureRecognizer*>(g) || (dragging_ && g->isContinuous())))
        return false;
    return UIControl::gestureRecognizerShouldBegin(g);
}

// Draws only the track. The two halves meet under the thumb's centre, where the thumb view covers
// the join, so a change of value needs both a redraw and a layout.
void UISlider::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    CGRect b = bounds();
    CGRect track = trackRectForBounds(b);
    CGRect thumb = thumbRectForBounds_trackRect_value(b, track, value_);
    CGFloat split = CGRectGetMidX(thumb);
    CGRect left = CGRectMake(track.origin.x, track.origin.y, split - track.origin.x, track.size.height);
    CGRect right = CGRectMake(split, track.origin.y, CGRectGetMaxX(track) - split, track.size.height);
    if (minTrackImage_)
        minTrackImage_->drawInRect(left);
    else
        fillRounded(c, left, 1, minTint_ ? minTint_ : tintColor());
    if (maxTrackImage_)
        maxTrackImage_->drawInRect(right);
    else
        fillRounded(c, right, 1, maxTint_ ? maxTint_ : rgb(0.718, 0.718, 0.718));
}

void UISlider::layoutSubviews() {
    const CGRect b = bounds();
    placeThumb(this, thumbView_, thumbRectForBounds_trackRect_value(b, trackRectForBounds(b), value_), thumbImage_,
               thumbTint_);
}

// ---------------------------------------------------------------------------------------
// UIProgressView.

UIProgressView::UIProgressView(CGRect frame) : UIView(frame) {
    // The track may be clear, so what lies behind the view has to show through.
    setOpaque(false);
}
UIProgressView::UIProgressView(UIProgressViewStyle style) : UIView(CGRectMake(0, 0, 150, 2)), style_(style) {
    setOpaque(false);
}

// NaN is dropped because the clamp would pass it on; anything else is held to 0 to 1.
void UIProgressView::setProgress_animated(float p, bool) {
    UIKIT_ASSERT_MAIN();
    if (std::isnan(p)) return;
    p = std::clamp(p, 0.0f, 1.0f);
    if (p == progress_) return;
    progress_ = p;
    setNeedsDisplay();
}
void UIProgressView::setProgressViewStyle(UIProgressViewStyle s) {
    UIKIT_ASSERT_MAIN();
    style_ = s;
    setNeedsDisplay();
}
void UIProgressView::setProgressTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    progressTint_ = std::move(c);
    setNeedsDisplay();
}
void UIProgressView::setTrackTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    trackTint_ = std::move(c);
    setNeedsDisplay();
}
void UIProgressView::setProgressImage(UIImagePtr image) {
    UIKIT_ASSERT_MAIN();
    progressImage_ = std::move(image);
    setNeedsDisplay();
}
void UIProgressView::setTrackImage(UIImagePtr image) {
    UIKIT_ASSERT_MAIN();
    trackImage_ = std::move(image);
    setNeedsDisplay();
}

// The track fills the whole bounds first and the finished part goes on top, so the order matters.
// At 0.25 a view 150 points wide has 37.5 points done. For either part an image wins over a tint,
// and without a track tint the bar style has a clear track.
void UIProgressView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    CGRect b = bounds();
    CGRect done = CGRectMake(b.origin.x, b.origin.y, b.size.width * progress_, b.size.height);
    if (trackImage_) {
        trackImage_->drawInRect(b);
    } else {
        UIColorPtr track = trackTint_
                               ? trackTint_
                               : (style_ == UIProgressViewStyleBar ? UIColor::clearColor() : rgb(0.718, 0.718, 0.718));
        CGContextSetFillColorWithColor(c, track);
        CGContextFillRect(c, b);
    }
    if (progressImage_) {
        progressImage_->drawInRect(done);
    } else {
        CGContextSetFillColorWithColor(c, progressTint_ ? progressTint_ : tintColor());
        CGContextFillRect(c, done);
    }
}

// ---------------------------------------------------------------------------------------
// UIActivityIndicatorView.

namespace {
CGFloat spinnerSize(UIActivityIndicatorViewStyle s) {
    return s == UIActivityIndicatorViewStyleWhiteLarge ? 37 : 20;
}
}  // namespace

// Begins hidden because it is not yet animating; startAnimating shows it. Touches pass through to
// what is behind.
UIActivityIndicatorView::UIActivityIndicatorView(UIActivityIndicatorViewStyle style)
    : UIView(CGRectMake(0, 0, spinnerSize(style), spinnerSize(style))), style_(style) {
    setOpaque(false);
    setUserInteractionEnabled(false);
    setHidden(true);
}

UIActivityIndicatorView::UIActivityIndicatorView(CGRect frame)
    : UIView(frame), style_(UIActivityIndicatorViewStyleWhite) {
    setOpaque(false);
    setUserInteractionEnabled(false);
    setHidden(true);
}

// Resizes about the centre, so the spinner stays in place: a 20-point frame at (0, 0) becomes a
// 37-point one at (-8.5, -8.5).
void UIActivityIndicatorView::setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle s) {
    UIKIT_ASSERT_MAIN();
    style_ = s;
    CGRect f = frame();
    CGFloat d = spinnerSize(s);
    setFrame(CGRectMake(CGRectGetMidX(f) - d / 2, CGRectGetMidY(f) - d / 2, d, d));
    setNeedsDisplay();
}
// Takes effect at once on a stopped spinner: turning it off shows the spinner standing still. A
// running one stays visible until stopAnimating reads the flag.
void UIActivityIndicatorView::setHidesWhenStopped(bool on) {
    UIKIT_ASSERT_MAIN();
    hidesWhenStopped_ = on;
    if (!animating_) setHidden(on);
}
void UIActivityIndicatorView::setColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    color_ = std::move(c);
    setNeedsDisplay();
}
CGSize UIActivityIndicatorView::sizeThatFits(CGSize) const {
    CGFloat d = spinnerSize(style_);
    return {d, d};
}

// A second start while running is ignored, which keeps a single chain of ticks going. The new
// generation number marks the ticks that belong to this run.
void UIActivityIndicatorView::startAnimating() {
    UIKIT_ASSERT_MAIN();
    if (animating_) return;
    animating_ = true;
    setHidden(false);
    tick(++generation_);
}

void UIActivityIndicatorView::stopAnimating() {
    UIKIT_ASSERT_MAIN();
    if (!animating_) return;
    animating_ = false;
    // Makes the tick already queued out of date. Without this, a quick stop and start would leave
    // the old chain running beside the new one and double the pace.
    ++generation_;
    if (hidesWhenStopped_) setHidden(true);
}

// Each tick queues the next, twelve a second, until its generation is out of date. Starting gives
// 1, stopping 2 and starting again 3, so a tick left over from 1 ends there.
void UIActivityIndicatorView::tick(unsigned gen) {
    std::weak_ptr<NSObject> weak = weak_from_this();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC / 12), dispatch_get_main_queue(), [weak, gen, this] {
        // The weak pointer is tested first because generation_ is read through the raw `this`,
        // which is valid only while the view is alive. A pending tick does not keep the view
        // alive.
        if (!weak.lock() || gen != generation_) return;
        step_ = (step_ + 1) % 12;
        setNeedsDisplay();
        tick(gen);
    });
}

void UIActivityIndicatorView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    CGRect b = bounds();
    UIColorPtr color =
        color_ ? color_ : (style_ == UIActivityIndicatorViewStyleGray ? UIColor::grayColor() : UIColor::whiteColor());
    CGFloat cx = CGRectGetMidX(b), cy = CGRectGetMidY(b), r = std::min(b.size.width, b.size.height) / 2;
    // Everything scales with the radius. A 20-point spinner has r = 10: spokes from 5 to 9 points
    // out and 1.8 wide, whose round caps end at 9.9, just inside the bounds.
    CGContextSetLineWidth(c, r * 0.18);
    CGContextSetLineCap(c, kCGLineCapRound);
    for (int i = 0; i < 12; ++i) {
        double a = (i - step_) * M_PI / 6 - M_PI / 2;
        double fade = 1.0 - ((i - step_ + 12) % 12) / 12.0;
        // Scales the colour's own alpha, so a translucent colour stays translucent.
        CGContextSetStrokeColorWithColor(c, color->colorWithAlphaComponent(color->alpha() * (0.25 + 0.75 * fade)));
        CGContextMoveToPoint(c, cx + std::cos(a) * r * 0.5, cy + std::sin(a) * r * 0.5);
        CGContextAddLineToPoint(c, cx + std::cos(a) * r * 0.9, cy + std::sin(a) * r * 0.9);
        CGContextStrokePath(c);
    }
}

// ---------------------------------------------------------------------------------------
// UISegmentedControl.

UISegmentedControl::UISegmentedControl(CGRect frame) : UIControl(frame) {}

// The segments must be in place before the size is worked out, since sizeThatFits measures them.
UISegmentedControl::UISegmentedControl(const std::vector<std::string>& items) : UIControl(CGRectZero) {
    for (const auto& t : items) segments_.push_back({t, nullptr, 0, true});
    CGSize s = sizeThatFits(CGSizeZero);
    UIView::setFrame(CGRectMake(0, 0, s.width, s.height));
}

// An index past the end appends. The selection follows its segment: with 1 selected, inserting at
// 0 or 1 makes it 2, and inserting at 2 leaves it. With nothing selected the index is negative, so
// the test fails and it stays so.
void UISegmentedControl::insertSegmentWithTitle_atIndex_animated(const std::string& t, size_t i, bool) {
    UIKIT_ASSERT_MAIN();
    i = std::min(i, segments_.size());
    segments_.insert(segments_.begin() + static_cast<long>(i), Segment{t, nullptr, 0, true});
    if (selected_ >= static_cast<int>(i)) ++selected_;
    setNeedsDisplay();
}
void UISegmentedControl::insertSegmentWithImage_atIndex_animated(UIImagePtr image, size_t i, bool) {
    UIKIT_ASSERT_MAIN();
    i = std::min(i, segments_.size());
    segments_.insert(segments_.begin() + static_cast<long>(i), Segment{"", std::move(image), 0, true});
    if (selected_ >= static_cast<int>(i)) ++selected_;
    setNeedsDisplay();
}
// Removing the selected segment clears the selection, and removing an earlier one shifts it down,
// from 2 to 1 for example. Neither sends an event.
void UISegmentedControl::removeSegmentAtIndex_animated(size_t i, bool) {
    UIKIT_ASSERT_MAIN();
    if (i >= segments_.size()) return;
    segments_.erase(segments_.begin() + static_cast<long>(i));
    if (selected_ == static_cast<int>(i))
        selected_ = UISegmentedControlNoSegment;
    else if (selected_ > static_cast<int>(i))
        --selected_;
    setNeedsDisplay();
}
void UISegmentedControl::removeAllSegments() {
    UIKIT_ASSERT_MAIN();
    segments_.clear();
    selected_ = UISegmentedControlNoSegment;
    setNeedsDisplay();
}
// A segment shows a title or an image, not both, so setting one clears the other. drawRect would
// otherwise keep drawing the image, which it checks first.
void UISegmentedControl::setTitle_forSegmentAtIndex(const std::string& t, size_t i) {
    UIKIT_ASSERT_MAIN();
    if (i >= segments_.size()) return;
    segments_[i].title = t;
    segments_[i].image.reset();
    setNeedsDisplay();
}
std::string UISegmentedControl::titleForSegmentAtIndex(size_t i) const {
    return i < segments_.size() ? segments_[i].title : std::string();
}
void UISegmentedControl::setImage_forSegmentAtIndex(UIImagePtr image, size_t i) {
    UIKIT_ASSERT_MAIN();
    if (i >= segments_.size()) return;
    segments_[i].image = std::move(image);
    segments_[i].title.clear();
    setNeedsDisplay();
}
UIImagePtr UISegmentedControl::imageForSegmentAtIndex(size_t i) const {
    return i < segments_.size() ? segments_[i].image : nullptr;
}
// Zero means the segment shares the space left over by fixed ones; negative widths are turned into
// zero.
void UISegmentedControl::setWidth_forSegmentAtIndex(CGFloat w, size_t i) {
    UIKIT_ASSERT_MAIN();
    if (i >= segments_.size()) return;
    segments_[i].width = std::max<CGFloat>(0, w);
    setNeedsDisplay();
}
CGFloat UISegmentedControl::widthForSegmentAtIndex(size_t i) const {
    return i < segments_.size() ? segments_[i].width : 0;
}
void UISegmentedControl::setEnabled_forSegmentAtIndex(bool e, size_t i) {
    UIKIT_ASSERT_MAIN();
    if (i >= segments_.size()) return;
    segments_[i].enabled = e;
    setNeedsDisplay();
}
bool UISegmentedControl::isEnabledForSegmentAtIndex(size_t i) const {
    return i < segments_.size() && segments_[i].enabled;
}
// UISegmentedControlNoSegment is accepted and clears the selection; other indexes out of range are
// ignored. No event is sent, and a disabled segment can be selected this way, though not by touch.
void UISegmentedControl::setSelectedSegmentIndex(int i) {
    UIKIT_ASSERT_MAIN();
    if (i < UISegmentedControlNoSegment || i >= static_cast<int>(segments_.size())) return;
    selected_ = i;
    setNeedsDisplay();
}
void UISegmentedControl::setSegmentedControlStyle(UISegmentedControlStyle s) {
    UIKIT_ASSERT_MAIN();
    style_ = s;
    setNeedsDisplay();
}
// A null font or colour is allowed and makes drawRect use its default for that part.
void UISegmentedControl::setTitleFont_color_forState(UIFontPtr font, UIColorPtr color, unsigned state) {
    UIKIT_ASSERT_MAIN();
    titleAttributes_[state] = {std::move(font), std::move(color)};
    setNeedsDisplay();
}

// Fixed widths are taken as given and the other segments split the rest evenly. In 300 points with
// a first segment fixed at 60 and two flexible ones, each of those gets 120, and the second starts
// at x = 60. If the fixed widths already exceed the bounds, flexible segments shrink to zero and
// the fixed ones run past the edge.
CGRect UISegmentedControl::segmentFrame(size_t index) const {
    CGRect b = bounds();
    if (index >= segments_.size()) return CGRectZero;
    CGFloat fixed = 0;
    size_t flexible = 0;
    for (const auto& s : segments_) {
        if (s.width > 0)
            fixed += s.width;
        else
            ++flexible;
    }
    CGFloat each = flexible ? std::max<CGFloat>(0, b.size.width - fixed) / flexible : 0;
    CGFloat x = b.origin.x;
    for (size_t i = 0; i < index; ++i) x += segments_[i].width > 0 ? segments_[i].width : each;
    CGFloat w = segments_[index].width > 0 ? segments_[index].width : each;
    return CGRectMake(x, b.origin.y, w, b.size.height);
}

// Uses the same frames as drawRect, so a touch picks the segment seen under it. A point in space
// that no segment covers gives UISegmentedControlNoSegment.
int UISegmentedControl::segmentAtPoint(CGPoint p) const {
    for (size_t i = 0; i < segments_.size(); ++i)
        if (CGRectContainsPoint(segmentFrame(i), p)) return static_cast<int>(i);
    return UISegmentedControlNoSegment;
}

// Each segment is allowed the width of the widest. Content gets 14 points of padding on both
// sides, but a fixed width is used as it is: titles 30 and 50 points wide give 78 each, 156 in
// all. Titles are measured in the 13-point system font, whatever font was set for them.
CGSize UISegmentedControl::sizeThatFits(CGSize) const {
    UIFontPtr f = UIFont::systemFontOfSize(13);
    CGFloat widest = 0;
    for (const auto& s : segments_) {
        CGFloat w = s.width > 0 ? s.width
                                : (s.image ? s.image->size().width : NSString_sizeWithFont(s.title, f).width) + 2 * 14;
        widest = std::max(widest, w);
    }
    return {widest * segments_.size(), 29};
}

void UISegmentedControl::endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) {
    int i = segmentAtPoint(touch->locationInView(this));
    if (i < 0 || !segments_[static_cast<size_t>(i)].enabled) return;
    // Touching the selected segment again is not a change. A momentary control acts like a row of
    // buttons, so there each touch counts.
    if (i == selected_ && !momentary_) return;
    selected_ = i;
    setNeedsDisplay();
    sendActions(UIControlEventValueChanged, event);
    // Cleared only after the actions have run, so that a handler can still read which segment was
    // touched.
    if (momentary_) {
        selected_ = UISegmentedControlNoSegment;
        setNeedsDisplay();
    }
}

void UISegmentedControl::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    // Half a point in, so the 1-point outline falls wholly inside the bounds and is not cut in
    // half at the edge.
    CGRect b = CGRectInset(bounds(), 0.5, 0.5);
    UIColorPtr tint = isEnabled() ? tintColor() : UIColor::colorWithWhite_alpha(0.56, 1);
    CGContextSetStrokeColorWithColor(c, tint);
    CGContextSetLineWidth(c, 1);
    CGContextAddPath(c, UIBezierPath_roundedRect(b, 4));
    CGContextStrokePath(c);
    // A state with no entry of its own uses the normal one, so a colour set for normal titles also
    // replaces the default white of the selected title. With neither entry both parts are null and
    // the defaults below apply.
    auto attr = [&](unsigned state) {
        auto it = titleAttributes_.find(state);
        if (it == titleAttributes_.end()) it = titleAttributes_.find(UIControlStateNormal);
        return it == titleAttributes_.end() ? std::pair<UIFontPtr, UIColorPtr>{} : it->second;
    };
    for (size_t i = 0; i < segments_.size(); ++i) {
        CGRect f = segmentFrame(i);
        bool sel = static_cast<int>(i) == selected_;
        if (sel) {
            // The clip keeps the fill of an end segment inside the rounded corners. It must be
            // undone before the dividers and titles are drawn.
            CGContextSaveGState(c);
            CGContextAddPath(c, UIBezierPath_roundedRect(b, 4));
            CGContextClip(c);
            CGContextSetFillColorWithColor(c, tint);
            CGContextFillRect(c, f);
            CGContextRestoreGState(c);
        }
        // Each segment but the first draws the divider on its left edge, with the stroke colour
        // and width set for the outline.
        if (i > 0) {
            CGPoint line[2] = {{f.origin.x, b.origin.y}, {f.origin.x, CGRectGetMaxY(b)}};
            CGContextStrokeLineSegments(c, line, 2);
        }
        const Segment& s = segments_[i];
        if (s.image) {
            CGSize is = s.image->size();
            // Drawn at its own size about the segment's centre, without being scaled to fit.
            s.image->drawInRect(
                CGRectMake(CGRectGetMidX(f) - is.width / 2, CGRectGetMidY(f) - is.height / 2, is.width, is.height));
            continue;
        }
        auto [font, color] = attr(sel ? UIControlStateSelected : UIControlStateNormal);
        if (!font) font = UIFont::systemFontOfSize(13);
        if (!color) color = sel ? UIColor::whiteColor() : tint;
        if (!s.enabled) color = color->colorWithAlphaComponent(0.4);
        // The title's box is one line high so that it can be centred vertically; 4 points are kept
        // free on each side, and longer titles are cut with an ellipsis.
        CGFloat lh = TextMetrics_Current().lineHeight(*font);
        CGContextSetFillColorWithColor(c, color);
        NSString_drawInRect_withFont_lineBreakMode_alignment(
            s.title, CGRectMake(f.origin.x + 4, CGRectGetMidY(f) - lh / 2, f.size.width - 8, lh), font,
            NSLineBreakByTruncatingTail, NSTextAlignmentCenter);
    }
}
