/*
 * Draws a button from three images, left, middle and right, with one set each for the enabled,
 * pressed and disabled states. The setters store names or colours, and the image setters and state
 * changes request a redraw. drawRect then sets the title's colour and shadow for the current
 * state, has currentSlices pick the names and hands them to QXThreeSlice_Draw. Disabled wins over
 * pressed in both choices, so the art and the title agree.
 */
#include "ui/QXButton.h"

#include "ui/QXLayout.h"
#include "ui/QXThreeSlice.h"

using qx_layout::Rgb;
using qx_three_slice::kCap;
using qx_three_slice::Replace;

namespace {
// The result refers to either name or scratch, so both must outlive its use.
const std::string& NameOr(const std::string& name, const char* fallback, std::string& scratch) {
    if (!name.empty()) return name;
    scratch = fallback;
    return scratch;
}
}  // namespace

void QXButton::setOnImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                                 std::optional<std::string> right) {
    Replace(leftImageOn, left);
    Replace(middleImageOn, middle);
    Replace(rightImageOn, right);
    setNeedsDisplay();
}

void QXButton::setPressImage_middleImage_rightImage(std::optional<std::string> left,
                                                    std::optional<std::string> middle,
                                                    std::optional<std::string> right) {
    Replace(leftImagePress, left);
    Replace(middleImagePress, middle);
    Replace(rightImagePress, right);
    setNeedsDisplay();
}

void QXButton::setOffImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                                  std::optional<std::string> right) {
    Replace(leftImageOff, left);
    Replace(middleImageOff, middle);
    Replace(rightImageOff, right);
    setNeedsDisplay();
}

// Stores the colour and switches setTitleRGBDisabled from its default to it. Nothing is redrawn
// here; the colour takes effect the next time drawRect runs on a disabled button.
void QXButton::customDisableTitleRGB(int32_t r, int32_t g, int32_t b, CGFloat a) {
    red = r;
    green = g;
    bule = b;
    disableAlpha = a;
    isCustom_disable = true;
}

void QXButton::customDisableTitleShadowRGB(int32_t r, int32_t g, int32_t b, CGFloat a) {
    sRed = r;
    sGreen = g;
    sBule = b;
    sAlpha = a;
    isCustomShadow_disable = true;
}

void QXButton::setTitleRGBDisabled() {
    setTitleColor_forState(isCustom_disable ? Rgb(red, green, bule, disableAlpha) : Rgb(245, 245, 245),
                           UIControlStateDisabled);
}

void QXButton::setTitleShadowRGBDisabled() {
    setTitleShadowColor_forState(isCustomShadow_disable ? Rgb(sRed, sGreen, sBule, sAlpha) : Rgb(115, 135, 30),
                                 UIControlStateDisabled);
}

void QXButton::setHighlighted(bool on) {
    // The base class records the state first, so the redraw sees the new one.
    UIButton::setHighlighted(on);
    setNeedsDisplay();
}

void QXButton::stateDidChange() {
    UIButton::stateDidChange();
    // Enabling and disabling pick other images too.
    setNeedsDisplay();
}

// The fallback works name by name: with just leftImageOn set, an enabled button draws that image
// beside btn_signIn_on_1 and btn_signIn_on_2.
QXButton::Slices QXButton::currentSlices() const {
    std::string a, b, c;
    if (!isEnabled())
        return {NameOr(leftImageOff, "btn_signIn_off_0", a), NameOr(middleImageOff, "btn_signIn_off_1", b),
                NameOr(rightImageOff, "btn_signIn_off_2", c)};
    if (isTouchInside())
        return {NameOr(leftImagePress, "btn_signIn_press_0", a), NameOr(middleImagePress, "btn_signIn_press_1", b),
                NameOr(rightImagePress, "btn_signIn_press_2", c)};
    return {NameOr(leftImageOn, "btn_signIn_on_0", a), NameOr(middleImageOn, "btn_signIn_on_1", b),
            NameOr(rightImageOn, "btn_signIn_on_2", c)};
}

void QXButton::drawRect(CGRect rect) {
    (void)rect;
    // Title colours and shadows are set again on each draw, so a colour that other code sets for
    // the state being drawn is replaced here. For the disabled state, the two custom setters are
    // the way to change it.
    if (!isEnabled()) {
        setTitleRGBDisabled();
        setTitleShadowRGBDisabled();
        titleLabel()->setShadowOffset(CGSizeMake(0, 1.0));
    } else if (isTouchInside()) {
        setTitleColor_forState(Rgb(245, 245, 245), UIControlStateHighlighted);
        setTitleShadowColor_forState(Rgb(35, 55, 10), UIControlStateHighlighted);
        titleLabel()->setShadowOffset(CGSizeMake(0, -2.0));
    } else {
        setTitleColor_forState(Rgb(245, 245, 245), UIControlStateNormal);
        setTitleShadowColor_forState(Rgb(45, 65, 52), UIControlStateNormal);
        titleLabel()->setShadowOffset(CGSizeMake(0, -2.0));
    }
    Slices s = currentSlices();
    QXThreeSlice_Draw(bounds(), s.left, s.middle, s.right, kCap, kCap);
}
