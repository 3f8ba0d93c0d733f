/*
 * Sizes a clear-backed view from its two show flags, ignoring the size offered.
 */
#include "screens/QXPRoutePickerView.h"

namespace {
constexpr CGFloat kRouteButtonSide = 32;
constexpr CGFloat kVolumeSliderWidth = 120;
}  // namespace

QXPRoutePickerView::QXPRoutePickerView(CGRect frame) : UIView(frame) {
    setBackgroundColor(UIColor::clearColor());
    setAccessibilityLabel("Output");
}

CGSize QXPRoutePickerView::sizeThatFits(CGSize) const {
    // Both flags set give 32 + 120 = 152; neither gives width 0, still 32 high.
    CGFloat width = (showsRouteButton_ ? kRouteButtonSide : 0) + (showsVolumeSlider_ ? kVolumeSliderWidth : 0);
    return CGSizeMake(width, kRouteButtonSide);
}
