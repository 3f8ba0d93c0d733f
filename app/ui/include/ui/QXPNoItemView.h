// QXPNoItemView: fills a list that has nothing to show and says why (the type below); in
// two situations it carries a button for the next step, which it reports to its delegate.
// Built from the layout "QXPNoItemView", or "QXPNoItemView_Landscape" when created in a
// landscape orientation; it does not follow later rotations. The layouts are a phone's:
// in a larger area (a tablet's list) the page still covers all of it, and its picture,
// texts and button keep their sizes and places to one another, centred in it.
//
// Types: 0 nothing in the device album; 1 asks to allow access to the device's photos
// (button); 2 no access to the device's photos; 3 (and 4) an empty cloud album or library;
// 5 an empty Photrail album; 6 Photrail is off (button); 7 no cloud PC assigned; 8 online
// content hidden. Any other type keeps the layout's texts.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXPNOITEMVIEW_H
#define ZQE_APP_UI_QXPNOITEMVIEW_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/QXPButton.h"
#include "uikit/UIKit.h"

class QXPNoItemViewDelegate {
public:
    virtual ~QXPNoItemViewDelegate() = default;
    virtual void clickNoItemsPageButton(int noItemType) = 0;
};

class QXPNoItemView;
using QXPNoItemViewPtr = std::shared_ptr<QXPNoItemView>;

class QXPNoItemView : public UIView {
public:
    explicit QXPNoItemView(CGRect frame = CGRectZero);

    // Loads the layout for `interfaceOrientation` and returns its first object with the
    // type's texts and button filled in (null when the layout holds no such view).
    static QXPNoItemViewPtr initWithType_setOrientation(int type, int interfaceOrientation);

    // Tells the delegate which type's button was tapped (the button's action).
    void clickButton();

    void layoutSubviews() override;

    int noItemType = 0;
    std::weak_ptr<QXPNoItemViewDelegate> delegate;
    std::weak_ptr<UILabel> noItemsTitle;
    std::weak_ptr<UILabel> noItemsContent;
    std::weak_ptr<QXPButton> button;
    // The picture above the texts (part of the layout).
    std::weak_ptr<UIImageView> picture;

private:
    void fill();

    // The layout's size and its views' frames in it, as loaded.
    CGSize layoutSize_ = CGSizeZero;
    std::vector<std::pair<std::weak_ptr<UIView>, CGRect>> layoutFrames_;
};

#endif
