// QXToast: a bar across the bottom of a screen that fades in with a short text (0.5 s),
// stays for the caller's time counted from the end of the fade-in, then fades out (0.5 s)
// and leaves; its close button takes it away at once. Built from the layout "QXToast";
// a screen makes one on first use and reuses it for every notice.
//
// A notice shown while an earlier one is up starts a new fade-in with the new text; the
// earlier hide stays scheduled and fades the toast out at its own time.
//
// Thread safety: main thread only; the delayed hide runs on the main run loop.
#ifndef ZQE_APP_UI_QXTOAST_H
#define ZQE_APP_UI_QXTOAST_H

#include <memory>
#include <string>

#include "uikit/UIKit.h"

class QXToast;
using QXToastPtr = std::shared_ptr<QXToast>;

class QXToast : public UIView {
public:
    explicit QXToast(CGRect frame = CGRectZero);

    static constexpr double kFadeSeconds = 0.5;

    // Loads the layout "QXToast" and returns its first object (null when it is not a toast).
    static QXToastPtr initQXToast();

    // Shows `text` on top of `view` and hides after `seconds`.
    void appearedAndSetText_addView_andTime(const std::string& text, const UIViewPtr& view, double seconds);
    // Across the bottom of `view`, `marginBottom` points above its bottom edge; the height
    // stays the layout's.
    void setLocation_marginBottom(const UIViewPtr& view, int marginBottom);
    // Connects the close button and sets the background pattern.
    void setupToast();
    // Leaves the superview at once (the close button's action).
    void closeNotification();
    // Fades out, then leaves the superview.
    void disappeared();

    std::shared_ptr<UIButton> closeButton;       // strong, set by the layout
    std::shared_ptr<UILabel> notificationText;   // strong, set by the layout
};

#endif
