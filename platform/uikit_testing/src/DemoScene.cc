/*
 * Builds one fixed scene from the toolkit's own controls and hands it back as a struct whose
 * members a test can reach directly. The main window holds a button with stretchable art drawn in
 * code, a label that must shrink its text and a turned strip of three labels; a second window
 * above it dims the edges. Both windows take the main screen's bounds and the button art is drawn
 * at its scale, so the screen must be configured before building. The button's action writes to a
 * counter inside the struct.
 */
#include "uikit_testing/DemoScene.h"

#include <cmath>

namespace {

// Splits 0xAARRGGBB into fractions: 0x80FF0000 gives red 1, green and blue 0, alpha 128/255, about
// 0.5.
UIColorPtr argb(uint32_t c) {
    return UIColor::colorWithRed_green_blue_alpha(((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
                                                  (c & 0xff) / 255.0, ((c >> 24) & 0xff) / 255.0);
}

class Backdrop : public UIView {
public:
    using UIView::UIView;
    // Works from the whole bounds, not the passed rectangle, so the gradient's centre stays put on
    // a partial redraw. On 320 by 480 bounds the radius is 160; beyond that circle the last stop's
    // 75 % black carries on into the corners.
    void drawRect(CGRect) override {
        CGContextRef c = UIGraphicsGetCurrentContext();
        CGRect b = bounds();
        CGPoint centre = CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b));
        CGFloat comps[] = {0, 0, 0, 0, 0, 0, 0, 0.75};
        CGFloat locs[] = {0, 1};
        auto g = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), comps, locs, 2);
        CGFloat radius = std::min(b.size.width, b.size.height) / 2;
        CGContextDrawRadialGradient(c, g, centre, 0, centre, radius, kCGGradientDrawsAfterEndLocation);
    }
};

}  // namespace

UIImagePtr DemoScene_ButtonArt() {
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(2 * DemoScene::kCap + 1, DemoScene::kButtonHeight), false, 0);
    CGContextRef c = UIGraphicsGetCurrentContext();
    CGContextSetFillColorWithColor(c, argb(kDemoCapColor));
    CGContextFillRect(c, CGRectMake(0, 0, DemoScene::kCap, DemoScene::kButtonHeight));
    CGContextFillRect(c, CGRectMake(DemoScene::kCap + 1, 0, DemoScene::kCap, DemoScene::kButtonHeight));
    CGContextSetFillColorWithColor(c, argb(kDemoStripeColor));
    CGContextFillRect(c, CGRectMake(DemoScene::kCapStripe, 0, 1, DemoScene::kButtonHeight));
    // Mirrors the left stripe: with a cap of 10 and a stripe at 3 the art is 21 wide and the
    // stripes sit at 3 and 17, three columns in from either edge.
    CGContextFillRect(c, CGRectMake(2 * DemoScene::kCap - DemoScene::kCapStripe, 0, 1, DemoScene::kButtonHeight));
    CGContextSetFillColorWithColor(c, argb(kDemoMiddleColor));
    CGContextFillRect(c, CGRectMake(DemoScene::kCap, 0, 1, DemoScene::kButtonHeight));
    UIImagePtr art = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    // The caps keep their width, leaving the single middle column to stretch.
    return art->resizableImageWithCapInsets(UIEdgeInsetsMake(0, DemoScene::kCap, 0, DemoScene::kCap));
}

std::shared_ptr<DemoScene> DemoScene_Build() {
    auto s = std::make_shared<DemoScene>();
    CGRect screen = UIScreen::mainScreen()->bounds();
    s->window = std::make_shared<UIWindow>(screen);
    s->window->setBackgroundColor(UIColor::whiteColor());

    s->button = UIButton::buttonWithType(UIButtonTypeCustom);
    s->button->setFrame(
        CGRectMake(DemoScene::kButtonX, DemoScene::kButtonY, DemoScene::kButtonWidth, DemoScene::kButtonHeight));
    s->button->setBackgroundImage_forState(DemoScene_ButtonArt(), UIControlStateNormal);
    s->button->setTitle_forState("Sign In", UIControlStateNormal);
    s->button->setAccessibilityIdentifier("demo.button");
    // A plain pointer, because a captured shared pointer would make scene, button and action keep
    // each other alive. The button must therefore not be tapped once the scene is gone.
    int* clicks = &s->buttonClicks;
    s->button->addAction_forControlEvents([clicks](UIControl*, UIEvent*) { ++*clicks; }, UIControlEventTouchUpInside);
    s->window->addSubview(s->button);

    s->shrinkingLabel = std::make_shared<UILabel>(CGRectMake(20, 130, 120, 30));
    s->shrinkingLabel->setText("A label far too long for its width");
    s->shrinkingLabel->setAdjustsFontSizeToFitWidth(true);
    s->shrinkingLabel->setMinimumFontSize(10);
    s->window->addSubview(s->shrinkingLabel);

    s->rotated = std::make_shared<UIView>(CGRectMake(0, 0, 300, 60));
    s->rotated->setCenter(CGPointMake(160, 360));
    // Turns about the centre, so the 300 by 60 strip covers x 130 to 190 and y 210 to 510. It
    // reads upwards: "One" is centred at (160, 460), "Three" at (160, 260).
    s->rotated->setTransform(CGAffineTransformMakeRotation(-M_PI / 2));
    s->rotated->setBackgroundColor(UIColor::colorWithWhite_alpha(0.9, 1));
    const char* names[] = {"One", "Two", "Three"};
    for (int i = 0; i < 3; ++i) {
        auto l = std::make_shared<UILabel>(CGRectMake(i * 100, 0, 100, 60));
        l->setText(names[i]);
        l->setTextAlignment(NSTextAlignmentCenter);
        s->rotated->addSubview(l);
        s->rotatedLabels.push_back(l);
    }
    s->window->addSubview(s->rotated);
    s->window->makeKeyAndVisible();

    s->alertWindow = std::make_shared<UIWindow>(screen);
    s->alertWindow->setWindowLevel(1999);
    // Touches have to pass through this covering window to reach the button below.
    s->alertWindow->setUserInteractionEnabled(false);
    s->backdrop = std::make_shared<Backdrop>(screen);
    s->backdrop->setOpaque(false);
    s->alertWindow->addSubview(s->backdrop);
    s->alertWindow->makeKeyAndVisible();
    return s;
}
