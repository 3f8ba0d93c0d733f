/*
 * Shows a placeholder loaded from a nib, with a title, a message and sometimes a button, all
 * picked by an integer type. The factory loads the layout for the orientation, records its
 * designed size and subview frames, then writes the texts once. Later layout passes only shift
 * those recorded frames to keep the block centred. A button press goes to the delegate together
 * with the type.
 */
#include "ui/QXPNoItemView.h"

#include <algorithm>
#include <cmath>

#include "base/QXLocalized.h"
#include "base/QXPAppStatus.h"

#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "ui/QXCommonNibs.h"

QXPNoItemView::QXPNoItemView(CGRect frame) : UIView(frame) {}

QXPNoItemViewPtr QXPNoItemView::initWithType_setOrientation(int type, int interfaceOrientation) {
    QXCommonNibs_Register();
    const bool landscape = interfaceOrientation == UIInterfaceOrientationLandscapeLeft ||
                           interfaceOrientation == UIInterfaceOrientationLandscapeRight;
    auto objects = UINib::loadNibNamed_owner(landscape ? "QXPNoItemView_Landscape" : "QXPNoItemView", nullptr);
    if (objects.empty()) return nullptr;
    // A first object of another class gives null, just like an empty nib, so callers must check
    // the result.
    auto view = std::dynamic_pointer_cast<QXPNoItemView>(objects.front());
    if (!view) return nullptr;
    view->noItemType = type;
    // Size and frames are taken before any layout pass moves them. Each pass offsets from these
    // originals, so repeated passes do not add up.
    view->layoutSize_ = view->bounds().size;
    for (const auto& sub : view->subviews()) view->layoutFrames_.emplace_back(sub, sub->frame());
    view->fill();
    return view;
}

void QXPNoItemView::layoutSubviews() {
    UIView::layoutSubviews();
    if (layoutSize_.width <= 0 || layoutSize_.height <= 0) return;
    // The layout's block centred; in an area smaller than the layout it stays at the top
    // left, as the layout places it.
    const CGSize area = bounds().size;
    // An area 768 wide and a layout 320 wide give dx = 224. The floor keeps the shift on whole
    // points, so 769 also gives 224.
    const CGFloat dx = std::floor(std::max<CGFloat>(0, (area.width - layoutSize_.width) / 2));
    const CGFloat dy = std::floor(std::max<CGFloat>(0, (area.height - layoutSize_.height) / 2));
    for (const auto& [weak, frame] : layoutFrames_)
        if (auto sub = weak.lock()) sub->setFrame(CGRectOffset(frame, dx, dy));
}

// Outlets that are not connected are skipped one by one. A type outside the switch leaves the
// nib's own texts and button as they are.
void QXPNoItemView::fill() {
    auto title = noItemsTitle.lock();
    auto content = noItemsContent.lock();
    auto action = button.lock();
    auto set = [&](const char* titleKey, const std::string& body) {
        if (title) title->setText(QXLocalized(titleKey));
        if (content) content->setText(body);
    };
    auto hide = [&] {
        if (action) action->setHidden(true);
    };
    auto show = [&](const char* key) {
        if (!action) return;
        action->setHidden(false);
        action->setTitle_forState(QXLocalized(key), UIControlStateNormal);
    };
    const std::string device = QXPIsPad() ? "iPad" : "iPhone";
    switch (noItemType) {
        case 0:
            set("STRING_NO_PHOTOS", QXLocalized("STRING_NO_ITEMS_CAMERA_ROLL"));
            hide();
            break;
        case 1:
            set("STRING_NO_PERMISSION_TO_USE_PHOTO", QXLocalized("STRING_NO_PERMISSION_CONTENT"));
            show("STRING_ALLOW_TO_ACCESS_PHOTOS");
            break;
        case 2:
            // The system version read as a number, compared as the platform reads it.
            set("STRING_NO_PERMISSION_TO_USE_PHOTO",
                UIDevice_SystemVersionValue() > 5.1f ? QXLocalized("STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6")
                                                     : QXLocalized("STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5"));
            hide();
            break;
        case 3:
        case 4:
            set("STRING_NO_PHOTOS",
                NSString::stringWithFormat(QXLocalized("STRING_NO_ITEMS_CLOUD_PHOTO_LIBRARY"), device));
            // Types 3 and 4 share their texts. Only 3 hides the button; for 4 it stays as the nib
            // has it, with no title set here.
            if (noItemType == 3) hide();
            break;
        case 5:
            set("STRING_NO_PHOTOS", QXLocalized("STRING_NO_ITEMS_PHOTRAIL"));
            hide();
            break;
        case 6:
            set("STRING_YOU_HAVENT_ENABLE_PHOTRAIL", QXLocalized("STRING_NO_ITEMS_PHOTRAIL"));
            show("STRING_ENABLE_PHOTRAIL");
            break;
        case 7:
            set("STRING_NO_PHOTOS", QXLocalized("STRING_NO_ASSIGNED_MESSAGE"));
            hide();
            break;
        case 8:
            set("STRING_NO_ONLINE_CONTENT", QXLocalized("STRING_NO_ONLINE_CONTENT_DESCRIPTION"));
            hide();
            break;
        default: break;
    }
}

void QXPNoItemView::clickButton() {
    // The type goes along so that one delegate can tell the pages apart. Without a delegate the
    // press does nothing.
    if (auto d = delegate.lock()) d->clickNoItemsPageButton(noItemType);
}
