/*
 * Draws a button from a left, a middle and a right image, with one set of names for each of the
 * normal, highlighted and selected states. The setters store names and ask for a redraw; drawRect
 * then gets the set for the current state from currentSlices and paints it.
 */
#include "ui/QXPButton.h"

#include "ui/QXThreeSlice.h"

using qx_three_slice::kCap;
using qx_three_slice::Replace;

namespace {
// Returns a reference to one of its arguments, so both must outlive the use of the result. An
// empty name counts as not set.
const std::string& Or(const std::string& name, const std::string& fallback) {
    return name.empty() ? fallback : name;
}
// Each table runs left, middle, right, and currentSlices relies on that order through its indexes.
const std::string kNormal[] = {"iPhone_btn_signIn_on_0", "iPhone_btn_signIn_on_1", "iPhone_btn_signIn_on_2"};
const std::string kHighlighted[] = {"iPhone_btn_signIn_press_0", "iPhone_btn_signIn_press_1",
                                    "iPhone_btn_signIn_press_2"};
// The stock images for the selected state are the "off" ones; the normal state uses the "on" ones.
const std::string kSelected[] = {"iPhone_btn_signIn_off_0", "iPhone_btn_signIn_off_1", "iPhone_btn_signIn_off_2"};
}  // namespace

void QXPButton::setNormalImage_middleImage_rightImage(std::optional<std::string> left,
                                                      std::optional<std::string> middle,
                                                      std::optional<std::string> right) {
    Replace(leftImageNormal, left);
    Replace(middleImageNormal, middle);
    Replace(rightImageNormal, right);
    setNeedsDisplay();
}

void QXPButton::setHighLightImage_middleImage_rightImage(std::optional<std::string> left,
                                                         std::optional<std::string> middle,
                                                         std::optional<std::string> right) {
    Replace(leftImageHighLight, left);
    Replace(middleImageHighLight, middle);
    Replace(rightImageHighLight, right);
    setNeedsDisplay();
}

void QXPButton::setSelectImage_middleImage_rightImage(std::optional<std::string> left,
                                                      std::optional<std::string> middle,
                                                      std::optional<std::string> right) {
    Replace(leftImageSelect, left);
    Replace(middleImageSelect, middle);
    Replace(rightImageSelect, right);
    setNeedsDisplay();
}

void QXPButton::setHighlighted(bool on) {
    // The base class takes the new state first, so isHighlighted is up to date when the redraw
    // asks for it.
    UIButton::setHighlighted(on);
    setNeedsDisplay();
}

void QXPButton::stateDidChange() {
    UIButton::stateDidChange();
    // Selected and enabled changes pick other images too.
    setNeedsDisplay();
}

QXPButton::Slices QXPButton::currentSlices() const {
    // Highlighted is tested before selected, so a selected button still shows the pressed images
    // while it is held down. Each slice falls back separately: with only a middle name set, the
    // two ends keep their stock images.
    if (isHighlighted())
        return {Or(leftImageHighLight, kHighlighted[0]), Or(middleImageHighLight, kHighlighted[1]),
                Or(rightImageHighLight, kHighlighted[2])};
    if (isSelected())
        return {Or(leftImageSelect, kSelected[0]), Or(middleImageSelect, kSelected[1]),
                Or(rightImageSelect, kSelected[2])};
    return {Or(leftImageNormal, kNormal[0]), Or(middleImageNormal, kNormal[1]), Or(rightImageNormal, kNormal[2])};
}

void QXPButton::drawRect(CGRect rect) {
    Slices s = currentSlices();
    // The whole button, whatever part was asked for.
    (void)rect;
    QXThreeSlice_Draw(bounds(), s.left, s.middle, s.right, kCap, kCap);
}
