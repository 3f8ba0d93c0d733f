// UIColor: device-RGB colours with alpha, and pattern colours that tile an image.
//
// Colours are immutable and shared (UIColorPtr); CGColor() gives the same object, as
// Core Graphics calls take the colour itself here. Components are clamped to 0...1.
// Thread safety: immutable after creation; any thread.
#ifndef ZQE_PLATFORM_UIKIT_UICOLOR_H
#define ZQE_PLATFORM_UIKIT_UICOLOR_H

#include <memory>

#include "dispatch/NSObject.h"
#include "uikit/CGGeometry.h"

class UIImage;
class UIColor;
using UIColorPtr = std::shared_ptr<const UIColor>;
using CGColorRef = UIColorPtr;

class UIColor : public NSObject {
public:
    static UIColorPtr colorWithRed_green_blue_alpha(CGFloat r, CGFloat g, CGFloat b, CGFloat a);
    static UIColorPtr colorWithWhite_alpha(CGFloat white, CGFloat a);
    static UIColorPtr colorWithHue_saturation_brightness_alpha(CGFloat h, CGFloat s, CGFloat v, CGFloat a);
    // A colour that fills by tiling `image` (at its scale) from the origin of the drawn
    // view or context. Null image: clear colour.
    static UIColorPtr colorWithPatternImage(std::shared_ptr<UIImage> image);

    static UIColorPtr blackColor();
    static UIColorPtr darkGrayColor();
    static UIColorPtr lightGrayColor();
    static UIColorPtr whiteColor();
    static UIColorPtr grayColor();
    static UIColorPtr redColor();
    static UIColorPtr greenColor();
    static UIColorPtr blueColor();
    static UIColorPtr cyanColor();
    static UIColorPtr yellowColor();
    static UIColorPtr magentaColor();
    static UIColorPtr orangeColor();
    static UIColorPtr purpleColor();
    static UIColorPtr brownColor();
    static UIColorPtr clearColor();
    static UIColorPtr lightTextColor();
    static UIColorPtr darkTextColor();
    static UIColorPtr groupTableViewBackgroundColor();
    static UIColorPtr scrollViewTexturedBackgroundColor();

    // The same colour with alpha `a` (a pattern keeps its image and takes the alpha).
    UIColorPtr colorWithAlphaComponent(CGFloat a) const;
    CGColorRef CGColor() const { return std::static_pointer_cast<const UIColor>(shared_from_this()); }

    // False for a pattern colour (its components are not defined).
    bool getRed_green_blue_alpha(CGFloat* r, CGFloat* g, CGFloat* b, CGFloat* a) const;
    bool getWhite_alpha(CGFloat* white, CGFloat* a) const;
    CGFloat red() const { return r_; }
    CGFloat green() const { return g_; }
    CGFloat blue() const { return b_; }
    CGFloat alpha() const { return a_; }
    const std::shared_ptr<UIImage>& patternImage() const { return pattern_; }
    bool isEqual(const UIColor& other) const;

    UIColor(CGFloat r, CGFloat g, CGFloat b, CGFloat a, std::shared_ptr<UIImage> pattern = nullptr);

private:
    CGFloat r_, g_, b_, a_;
    std::shared_ptr<UIImage> pattern_;
};

// Same colour (null equals only null).
bool UIColorEqual(const UIColorPtr& a, const UIColorPtr& b);
// Component-wise blend from `a` to `b` at `t` (0...1); null counts as clear. Pattern
// colours switch at the midpoint.
UIColorPtr UIColorInterpolate(const UIColorPtr& a, const UIColorPtr& b, CGFloat t);

#endif
