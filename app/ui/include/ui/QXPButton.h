// QXPButton: a button that draws its own background from three images chosen by its
// state (highlighted wins, then selected, else normal), caps 15 points wide. Nothing sets
// its names by default; an empty name stands for the state's default image.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXPBUTTON_H
#define ZQE_APP_UI_QXPBUTTON_H

#include <optional>
#include <string>

#include "uikit/UIKit.h"

class QXPButton : public UIButton {
public:
    explicit QXPButton(CGRect frame = CGRectZero) : UIButton(frame) {}

    // Each name given replaces that slice's name; an absent one leaves it unchanged.
    void setNormalImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                               std::optional<std::string> right);
    void setHighLightImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                                  std::optional<std::string> right);
    void setSelectImage_middleImage_rightImage(std::optional<std::string> left, std::optional<std::string> middle,
                                               std::optional<std::string> right);

    void setHighlighted(bool on) override;
    void drawRect(CGRect rect) override;

    // The three names (left, middle, right) that the current state draws.
    struct Slices {
        std::string left, middle, right;
    };
    Slices currentSlices() const;

    std::string leftImageNormal, middleImageNormal, rightImageNormal;
    std::string leftImageHighLight, middleImageHighLight, rightImageHighLight;
    std::string leftImageSelect, middleImageSelect, rightImageSelect;

protected:
    void stateDidChange() override;
};
using QXPButtonPtr = std::shared_ptr<QXPButton>;

#endif
