// QXButton: the account screens' button. It draws its background from three images
// chosen by its state (disabled; enabled with the tracked touch inside; enabled), caps
// 15 points wide, and sets its title colours and shadow for that state on every drawing.
// An empty image name stands for the state's default image.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXBUTTON_H
#define ZQE_APP_UI_QXBUTTON_H

#include <cstdint>
#include <optional>
#include <string>

#include "uikit/UIKit.h"

class QXButton : public UIButton {
public:
    explicit QXButton(CGRect frame = CGRectZero) : UIButton(frame) {}

    void setOnImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                           std::optional<std::string> right);
    void setPressImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                              std::optional<std::string> right);
    void setOffImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                            std::optional<std::string> right);

    // Custom colours of the disabled title and its shadow (components 0...255, opacity
    // 0...1).
    void customDisableTitleRGB(int32_t red, int32_t green, int32_t blue, CGFloat alpha);
    void customDisableTitleShadowRGB(int32_t red, int32_t green, int32_t blue, CGFloat alpha);
    void setTitleRGBDisabled();
    void setTitleShadowRGBDisabled();

    void setHighlighted(bool on) override;
    void drawRect(CGRect rect) override;

    struct Slices {
        std::string left, middle, right;
    };
    // The three names the current state draws (defaults filled in).
    Slices currentSlices() const;

    std::string leftImageOn, middleImageOn, rightImageOn;
    std::string leftImagePress, middleImagePress, rightImagePress;
    std::string leftImageOff, middleImageOff, rightImageOff;
    int32_t red = 0, green = 0, bule = 0;
    // The opacity of the custom disabled title colour (named apart from UIView::alpha(),
    // which a field of that name would hide).
    CGFloat disableAlpha = 0;
    int32_t sRed = 0, sGreen = 0, sBule = 0;
    CGFloat sAlpha = 0;
    bool isCustom_disable = false;
    bool isCustomShadow_disable = false;

protected:
    void stateDidChange() override;
};
using QXButtonPtr = std::shared_ptr<QXButton>;

#endif
