// UIImageView: an image drawn by its content mode, a highlighted image, and frame
// animations (animation images played over a duration, or an animated image).
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIIMAGEVIEW_H
#define ZQE_PLATFORM_UIKIT_UIIMAGEVIEW_H

#include <vector>

#include "uikit/UIImage.h"
#include "uikit/UIView.h"

class UIImageView : public UIView {
public:
    explicit UIImageView(CGRect frame = CGRectZero);
    // A view the image's size at the origin (initWithImage:).
    explicit UIImageView(UIImagePtr image);
    UIImageView(UIImagePtr image, UIImagePtr highlightedImage);

    UIImagePtr image() const { return image_; }
    void setImage(UIImagePtr image);
    UIImagePtr highlightedImage() const { return highlightedImage_; }
    void setHighlightedImage(UIImagePtr image);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h);

    const std::vector<UIImagePtr>& animationImages() const { return animationImages_; }
    void setAnimationImages(std::vector<UIImagePtr> images);
    double animationDuration() const { return animationDuration_; }  // 0: 1/30 s per frame
    void setAnimationDuration(double d) {
        UIKit_AssertMainThread(__func__);
        animationDuration_ = d;
    }
    int animationRepeatCount() const { return repeatCount_; }  // 0: for ever
    void setAnimationRepeatCount(int n) {
        UIKit_AssertMainThread(__func__);
        repeatCount_ = n;
    }
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    // The frame shown now (-1: the still image).
    int currentAnimationFrame() const;

    // Draws a dark overlay over the image's opaque parts (a highlighted button's image).
    void setDrawsDimmed(bool on);

    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;

private:
    void scheduleFrame();
    UIImagePtr image_, highlightedImage_;
    bool highlighted_ = false, animating_ = false, dimmed_ = false;
    std::vector<UIImagePtr> animationImages_;
    double animationDuration_ = 0, animationStart_ = 0;
    int repeatCount_ = 0;
    unsigned animationGeneration_ = 0;
};
using UIImageViewPtr = std::shared_ptr<UIImageView>;

// Where an image of `imageSize` goes in `bounds` for `mode` (the content-mode rule).
CGRect UIViewContentModeRect(UIViewContentMode mode, CGRect bounds, CGSize imageSize);

#endif
