// The arrow of a panel that hangs from what it was shown from (a popover, a tablet's
// action sheet next to its button): without it the panel floats beside the button
// instead of pointing at it.
#ifndef ZQE_PLATFORM_UIKIT_POPOVER_ARROW_H
#define ZQE_PLATFORM_UIKIT_POPOVER_ARROW_H

#include <algorithm>
#include <memory>

#include "uikit/CGContext.h"
#include "uikit/UIColor.h"
#include "uikit/UIView.h"

class PopoverArrowView : public UIView {
public:
    // The height is the gap the panels leave between themselves and their anchors.
    static constexpr CGFloat kWidth = 18, kHeight = 8;

    // In `color`, the panel's background; white when it has none.
    explicit PopoverArrowView(UIColorPtr color)
        : UIView(CGRectMake(0, 0, kWidth, kHeight)),
          color_(color && color->alpha() > 0 ? std::move(color) : UIColor::whiteColor()) {
        setBackgroundColor(UIColor::clearColor());
        setUserInteractionEnabled(false);
    }

    // Between the panel `box` and its `anchor` (both in the coordinates of the arrow's
    // superview): pointing up at an anchor above the box, else down; across from the
    // anchor's middle, kept clear of the box's rounded corners.
    void place(CGRect box, CGRect anchor, CGFloat cornerRadius) {
        const bool up = box.origin.y >= CGRectGetMaxY(anchor);
        if (up != up_) {
            up_ = up;
            setNeedsDisplay();
        }
        const CGFloat half = kWidth / 2;
        const CGFloat lo = box.origin.x + cornerRadius + half, hi = CGRectGetMaxX(box) - cornerRadius - half;
        const CGFloat mid = lo <= hi ? std::clamp(CGRectGetMidX(anchor), lo, hi) : CGRectGetMidX(box);
        setFrame(CGRectMake(mid - half, up ? box.origin.y - kHeight : CGRectGetMaxY(box), kWidth, kHeight));
    }

    void drawRect(CGRect) override {
        CGContextRef c = UIGraphicsGetCurrentContext();
        if (!c) return;
        CGContextSetFillColorWithColor(c, color_);
        CGContextMoveToPoint(c, 0, up_ ? kHeight : 0);
        CGContextAddLineToPoint(c, kWidth / 2, up_ ? 0 : kHeight);
        CGContextAddLineToPoint(c, kWidth, up_ ? kHeight : 0);
        CGContextClosePath(c);
        CGContextFillPath(c);
    }

private:
    UIColorPtr color_;
    bool up_ = true;
};

#endif
