// The reference scene of the UI tests: it exercises the drawing paths that are easy to
// get wrong, so one snapshot (offscreen, or of the host window under Xvfb) checks them.
//
// On the main screen (meant for the 320x568 phone screen, status bar hidden):
// - a white window with a three-slice button (31-point art with 15-point caps, each
//   cap marked by a dark stripe 7 points in, stretched to 280 points),
// - a label whose text is too long for it and that shrinks to its 10-point minimum,
// - a view rotated by -pi/2 holding the labels "One", "Two", "Three" left to right
//   (on screen they read bottom to top),
// - a window at level 1999, shown and made key, whose backdrop is a radial gradient,
//   clear at the centre and black at 0.75 alpha from its radius outwards. It takes no
//   touches, so the button under it stays reachable.
//
// Main thread only.
#ifndef ZQE_PLATFORM_UIKIT_TESTING_DEMOSCENE_H
#define ZQE_PLATFORM_UIKIT_TESTING_DEMOSCENE_H

#include <memory>
#include <vector>

#include "uikit/UIKit.h"

struct DemoScene {
    UIWindowPtr window;
    UIWindowPtr alertWindow;
    UIButtonPtr button;
    int buttonClicks = 0;  // touch-up-inside count
    UILabelPtr shrinkingLabel;
    UIViewPtr rotated;
    std::vector<UILabelPtr> rotatedLabels;
    UIViewPtr backdrop;

    static constexpr CGFloat kButtonX = 20, kButtonY = 60, kButtonWidth = 280, kButtonHeight = 44;
    static constexpr CGFloat kCap = 15, kCapStripe = 7;
};

std::shared_ptr<DemoScene> DemoScene_Build();
// The three-slice art: caps of colour A with a stripe, a middle of colour B.
UIImagePtr DemoScene_ButtonArt();
inline constexpr uint32_t kDemoCapColor = 0xff2060c0u, kDemoStripeColor = 0xff102040u, kDemoMiddleColor = 0xff80b0f0u;

#endif
