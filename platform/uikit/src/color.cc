/*
 * Builds immutable colours, compares them and blends between them. The factories all end in the
 * one constructor, which brings components into 0 to 1, so callers may pass values outside it. A
 * colour may carry a pattern image instead of a plain value, and the component getters, equality
 * and interpolation each treat that case apart.
 */
#include <algorithm>

#include "uikit/UIColor.h"
#include "uikit/UIImage.h"

namespace {
CGFloat clamp01(CGFloat v) {
    return std::clamp(v, 0.0, 1.0);
}
}  // namespace

UIColor::UIColor(CGFloat r, CGFloat g, CGFloat b, CGFloat a, std::shared_ptr<UIImage> pattern)
    : r_(clamp01(r)), g_(clamp01(g)), b_(clamp01(b)), a_(clamp01(a)), pattern_(std::move(pattern)) {}

UIColorPtr UIColor::colorWithRed_green_blue_alpha(CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
    return std::make_shared<const UIColor>(r, g, b, a);
}
UIColorPtr UIColor::colorWithWhite_alpha(CGFloat w, CGFloat a) {
    return std::make_shared<const UIColor>(w, w, w, a);
}
UIColorPtr UIColor::colorWithHue_saturation_brightness_alpha(CGFloat h, CGFloat s, CGFloat v, CGFloat a) {
    // Splits the hue into six sectors, with i the sector and f the position within it. Hue 0.5
    // becomes 3, so with full saturation and brightness red is 0 and green and blue are 1: cyan.
    // Hue 1 becomes 6, and the remainder wraps it to sector 0, red again.
    h = clamp01(h) * 6;
    int i = static_cast<int>(h) % 6;
    CGFloat f = h - static_cast<int>(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    CGFloat r[] = {v, q, p, p, t, v}, g[] = {t, v, v, q, p, p}, b[] = {p, p, t, v, v, q};
    return colorWithRed_green_blue_alpha(r[i], g[i], b[i], a);
}
UIColorPtr UIColor::colorWithPatternImage(std::shared_ptr<UIImage> image) {
    if (!image) return clearColor();
    return std::make_shared<const UIColor>(0, 0, 0, 1, std::move(image));
}

// Each named colour is built on first call and shared afterwards.
#define UIKIT_COLOR(name, r, g, b, a)                                          \
    UIColorPtr UIColor::name() {                                               \
        static const UIColorPtr c = colorWithRed_green_blue_alpha(r, g, b, a); \
        return c;                                                              \
    }
UIKIT_COLOR(blackColor, 0, 0, 0, 1)
UIKIT_COLOR(darkGrayColor, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1)
UIKIT_COLOR(lightGrayColor, 2.0 / 3, 2.0 / 3, 2.0 / 3, 1)
UIKIT_COLOR(whiteColor, 1, 1, 1, 1)
UIKIT_COLOR(grayColor, 0.5, 0.5, 0.5, 1)
UIKIT_COLOR(redColor, 1, 0, 0, 1)
UIKIT_COLOR(greenColor, 0, 1, 0, 1)
UIKIT_COLOR(blueColor, 0, 0, 1, 1)
UIKIT_COLOR(cyanColor, 0, 1, 1, 1)
UIKIT_COLOR(yellowColor, 1, 1, 0, 1)
UIKIT_COLOR(magentaColor, 1, 0, 1, 1)
UIKIT_COLOR(orangeColor, 1, 0.5, 0, 1)
UIKIT_COLOR(purpleColor, 0.5, 0, 0.5, 1)
UIKIT_COLOR(brownColor, 0.6, 0.4, 0.2, 1)
UIKIT_COLOR(clearColor, 0, 0, 0, 0)
UIKIT_COLOR(lightTextColor, 1, 1, 1, 0.6)
UIKIT_COLOR(darkTextColor, 0, 0, 0, 1)
UIKIT_COLOR(groupTableViewBackgroundColor, 0.937, 0.937, 0.957, 1)
UIKIT_COLOR(scrollViewTexturedBackgroundColor, 0.435, 0.443, 0.475, 1)
#undef UIKIT_COLOR

UIColorPtr UIColor::colorWithAlphaComponent(CGFloat a) const {
    return std::make_shared<const UIColor>(r_, g_, b_, a, pattern_);
}

bool UIColor::getRed_green_blue_alpha(CGFloat* r, CGFloat* g, CGFloat* b, CGFloat* a) const {
    // A pattern has no single colour, so the call fails and leaves the outputs untouched. Null
    // outputs are skipped.
    if (pattern_) return false;
    if (r) *r = r_;
    if (g) *g = g_;
    if (b) *b = b_;
    if (a) *a = a_;
    return true;
}
bool UIColor::getWhite_alpha(CGFloat* white, CGFloat* a) const {
    if (pattern_ || r_ != g_ || g_ != b_) return false;
    if (white) *white = r_;
    if (a) *a = a_;
    return true;
}
bool UIColor::isEqual(const UIColor& o) const {
    // Patterns match by identity: two images with the same pixels count as different.
    return r_ == o.r_ && g_ == o.g_ && b_ == o.b_ && a_ == o.a_ && pattern_ == o.pattern_;
}

bool UIColorEqual(const UIColorPtr& a, const UIColorPtr& b) {
    // Two nulls are equal, but null does not equal clearColor.
    if (!a || !b) return a == b;
    return a->isEqual(*b);
}

UIColorPtr UIColorInterpolate(const UIColorPtr& a, const UIColorPtr& b, CGFloat t) {
    const UIColorPtr& ca = a ? a : UIColor::clearColor();
    const UIColorPtr& cb = b ? b : UIColor::clearColor();
    // Patterns cannot be mixed, so the result switches halfway. It returns the caller's own
    // pointer, which may be null.
    if (ca->patternImage() || cb->patternImage()) return t < 0.5 ? a : b;
    auto mix = [t](CGFloat x, CGFloat y) { return x + (y - x) * t; };
    // A clear end keeps the other end's hue so that fades do not darken.
    CGFloat ar = ca->red(), ag = ca->green(), ab = ca->blue(), br = cb->red(), bg = cb->green(), bb = cb->blue();
    // Clear to red at t 0.5 gives red at alpha 0.5, not a dark red.
    if (ca->alpha() == 0) ar = br, ag = bg, ab = bb;
    if (cb->alpha() == 0) br = ar, bg = ag, bb = ab;
    return UIColor::colorWithRed_green_blue_alpha(mix(ar, br), mix(ag, bg), mix(ab, bb), mix(ca->alpha(), cb->alpha()));
}
