// The smaller controls: switch, slider, progress view, activity indicator, segmented
// control. Sizes and looks follow the platform's version-7 style.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UICONTROLS_H
#define ZQE_PLATFORM_UIKIT_UICONTROLS_H

#include <string>
#include <vector>

#include "uikit/UIControl.h"

// An on/off switch, 51 x 31 points whatever frame it is given. A tap toggles it and
// sends value-changed; setOn does not send it.
class UISwitch : public UIControl {
public:
    explicit UISwitch(CGRect frame = CGRectZero);
    bool isOn() const { return on_; }
    void setOn(bool on) {
        UIKit_AssertMainThread(__func__);
        setOn_animated(on, false);
    }
    void setOn_animated(bool on, bool animated);
    UIColorPtr onTintColor() const { return onTint_; }
    void setOnTintColor(UIColorPtr c);
    UIColorPtr thumbTintColor() const { return thumbTint_; }
    void setThumbTintColor(UIColorPtr c);
    void setFrame(CGRect frame) override;
    CGSize sizeThatFits(CGSize) const override { return {51, 31}; }
    void drawRect(CGRect rect) override;
    void layoutSubviews() override;
    void endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) override;

private:
    bool on_ = false;
    UIColorPtr onTint_, thumbTint_;
    // The knob, a view of its own above the track (made at the first layout).
    std::shared_ptr<UIView> knobView_;
};

// A slider from minimumValue to maximumValue (0...1 by default). Dragging the thumb
// changes the value (value-changed while dragging when continuous, else at the end);
// setValue clamps and sends nothing. A drag that begins on the thumb stays with the
// slider: while the thumb is held, no drag or swipe recognizer of another view (the pan
// of a scroll view it lies in) may begin with its touch.
class UISlider : public UIControl {
public:
    explicit UISlider(CGRect frame = CGRectZero);
    float value() const { return value_; }
    void setValue(float v) {
        UIKit_AssertMainThread(__func__);
        setValue_animated(v, false);
    }
    void setValue_animated(float v, bool animated);
    float minimumValue() const { return min_; }
    void setMinimumValue(float v);
    float maximumValue() const { return max_; }
    void setMaximumValue(float v);
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool on) {
        UIKit_AssertMainThread(__func__);
        continuous_ = on;
    }
    UIColorPtr minimumTrackTintColor() const { return minTint_; }
    void setMinimumTrackTintColor(UIColorPtr c);
    UIColorPtr maximumTrackTintColor() const { return maxTint_; }
    void setMaximumTrackTintColor(UIColorPtr c);
    UIColorPtr thumbTintColor() const { return thumbTint_; }
    void setThumbTintColor(UIColorPtr c);
    void setThumbImage_forState(UIImagePtr image, unsigned state);
    void setMinimumTrackImage_forState(UIImagePtr image, unsigned state);
    void setMaximumTrackImage_forState(UIImagePtr image, unsigned state);

    CGRect trackRectForBounds(CGRect bounds) const;
    CGRect thumbRectForBounds_trackRect_value(CGRect bounds, CGRect track, float value) const;
    CGSize sizeThatFits(CGSize) const override { return {bounds().size.width, 34}; }
    void drawRect(CGRect rect) override;
    void layoutSubviews() override;
    bool beginTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) override;
    bool continueTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) override;
    void endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) override;
    void cancelTrackingWithEvent(UIEvent* event) override;
    bool gestureRecognizerShouldBegin(UIGestureRecognizer* g) override;

private:
    void trackTo(CGFloat x);
    float value_ = 0, min_ = 0, max_ = 1;
    bool continuous_ = true, dragging_ = false;
    CGFloat grabOffset_ = 0;
    UIColorPtr minTint_, maxTint_, thumbTint_;
    UIImagePtr thumbImage_, minTrackImage_, maxTrackImage_;
    // The thumb, a view of its own above the track (made at the first layout).
    std::shared_ptr<UIView> thumbView_;
};

enum UIProgressViewStyle : int { UIProgressViewStyleDefault = 0, UIProgressViewStyleBar = 1 };

class UIProgressView : public UIView {
public:
    explicit UIProgressView(CGRect frame = CGRectZero);
    explicit UIProgressView(UIProgressViewStyle style);
    float progress() const { return progress_; }
    void setProgress(float p) {
        UIKit_AssertMainThread(__func__);
        setProgress_animated(p, false);
    }
    void setProgress_animated(float p, bool animated);
    UIProgressViewStyle progressViewStyle() const { return style_; }
    void setProgressViewStyle(UIProgressViewStyle s);
    UIColorPtr progressTintColor() const { return progressTint_; }
    void setProgressTintColor(UIColorPtr c);
    UIColorPtr trackTintColor() const { return trackTint_; }
    void setTrackTintColor(UIColorPtr c);
    void setProgressImage(UIImagePtr image);
    void setTrackImage(UIImagePtr image);
    CGSize sizeThatFits(CGSize) const override { return {bounds().size.width, 2}; }
    void drawRect(CGRect rect) override;

private:
    float progress_ = 0;
    UIProgressViewStyle style_ = UIProgressViewStyleDefault;
    UIColorPtr progressTint_, trackTint_;
    UIImagePtr progressImage_, trackImage_;
};

enum UIActivityIndicatorViewStyle : int {
    UIActivityIndicatorViewStyleWhiteLarge = 0,
    UIActivityIndicatorViewStyleWhite = 1,
    UIActivityIndicatorViewStyleGray = 2,
};

// A spinner: 37 points for the large style, 20 for the others; hidden while stopped
// unless hidesWhenStopped is off. It turns a twelfth every 1/12 s of Clock time.
class UIActivityIndicatorView : public UIView {
public:
    explicit UIActivityIndicatorView(UIActivityIndicatorViewStyle style = UIActivityIndicatorViewStyleWhite);
    explicit UIActivityIndicatorView(CGRect frame);
    UIActivityIndicatorViewStyle activityIndicatorViewStyle() const { return style_; }
    void setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle s);
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool on);
    UIColorPtr color() const { return color_; }
    void setColor(UIColorPtr c);
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    int currentStep() const { return step_; }
    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;

private:
    void tick(unsigned generation);
    UIActivityIndicatorViewStyle style_;
    bool hidesWhenStopped_ = true, animating_ = false;
    UIColorPtr color_;
    int step_ = 0;
    unsigned generation_ = 0;
};

inline constexpr int UISegmentedControlNoSegment = -1;

enum UISegmentedControlStyle : int {
    UISegmentedControlStylePlain = 0,
    UISegmentedControlStyleBordered = 1,
    UISegmentedControlStyleBar = 2,
    UISegmentedControlStyleBezeled = 3,
};

// Segments of titles or images, equally wide unless given widths; a touch that ends in a
// segment selects it and sends value-changed (a momentary control then clears the
// selection). 29 points high.
class UISegmentedControl : public UIControl {
public:
    explicit UISegmentedControl(CGRect frame = CGRectZero);
    explicit UISegmentedControl(const std::vector<std::string>& items);

    size_t numberOfSegments() const { return segments_.size(); }
    void insertSegmentWithTitle_atIndex_animated(const std::string& title, size_t index, bool animated);
    void insertSegmentWithImage_atIndex_animated(UIImagePtr image, size_t index, bool animated);
    void removeSegmentAtIndex_animated(size_t index, bool animated);
    void removeAllSegments();
    void setTitle_forSegmentAtIndex(const std::string& title, size_t index);
    std::string titleForSegmentAtIndex(size_t index) const;
    void setImage_forSegmentAtIndex(UIImagePtr image, size_t index);
    UIImagePtr imageForSegmentAtIndex(size_t index) const;
    void setWidth_forSegmentAtIndex(CGFloat width, size_t index);  // 0: automatic
    CGFloat widthForSegmentAtIndex(size_t index) const;
    void setEnabled_forSegmentAtIndex(bool enabled, size_t index);
    bool isEnabledForSegmentAtIndex(size_t index) const;
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int index);
    bool isMomentary() const { return momentary_; }
    void setMomentary(bool on) {
        UIKit_AssertMainThread(__func__);
        momentary_ = on;
    }
    UISegmentedControlStyle segmentedControlStyle() const { return style_; }
    void setSegmentedControlStyle(UISegmentedControlStyle s);
    // Title font and colours per state (the platform's title text attributes).
    void setTitleFont_color_forState(UIFontPtr font, UIColorPtr color, unsigned state);

    // The frame of segment `index` in the bounds.
    CGRect segmentFrame(size_t index) const;
    int segmentAtPoint(CGPoint p) const;

    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;
    void endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event) override;

private:
    struct Segment {
        std::string title;
        UIImagePtr image;
        CGFloat width = 0;
        bool enabled = true;
    };
    std::vector<Segment> segments_;
    int selected_ = UISegmentedControlNoSegment;
    bool momentary_ = false;
    UISegmentedControlStyle style_ = UISegmentedControlStylePlain;
    std::map<unsigned, std::pair<UIFontPtr, UIColorPtr>> titleAttributes_;
};

#endif
