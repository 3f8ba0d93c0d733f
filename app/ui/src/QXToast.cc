/*
 * Shows a short notice on top of a given view: it fades in, waits, fades out and removes itself,
 * or goes at once when closed. The toast comes from a nib, and its button and background are set
 * up again at each showing. Its place is set separately, through setLocation_marginBottom.
 */
#include "ui/QXToast.h"

#include "ui/QXCommonNibs.h"

QXToast::QXToast(CGRect frame) : UIView(frame) {}

QXToastPtr QXToast::initQXToast() {
    QXCommonNibs_Register();
    auto objects = UINib::loadNibNamed_owner("QXToast", nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<QXToast>(objects.front());
}

void QXToast::setupToast() {
    auto self = std::static_pointer_cast<QXToast>(shared_from_this());
    if (closeButton) {
        // Each notice sets the toast up again: one action, however many notices.
        closeButton->removeTarget_forControlEvents(this, UIControlEventTouchUpInside);
        closeButton->addTarget_action_forControlEvents(self, &QXToast::closeNotification, UIControlEventTouchUpInside);
    }
    if (UIImagePtr bar = UIImage::imageNamed("MVP_info_bar")) setBackgroundColor(UIColor::colorWithPatternImage(bar));
}

void QXToast::appearedAndSetText_addView_andTime(const std::string& text, const UIViewPtr& view, double seconds) {
    if (!view) return;
    setupToast();
    auto self = std::static_pointer_cast<QXToast>(shared_from_this());
    // The parent and the animation blocks hold the toast by shared pointer, so it lasts until it
    // has faded out even if the caller lets go.
    view->addSubview(self);
    setAlpha(0);
    UIView::animateWithDuration_animations_completion(
        kFadeSeconds,
        [self, text] {
            self->setAlpha(1);
            // The text label may be missing from the layout; the toast then appears without text.
            if (self->notificationText) self->notificationText->setText(text);
        },
        [self, seconds](bool) { self->performSelector_afterDelay("disappeared", [self] { self->disappeared(); }, seconds); });
}

void QXToast::setLocation_marginBottom(const UIViewPtr& view, int marginBottom) {
    if (!view) return;
    CGRect v = view->frame();
    CGFloat h = frame().size.height;
    // A view 480 high, a toast 40 high and a margin of 50 give y = 390. The width follows the
    // view's.
    setFrame(CGRectMake(0, v.size.height - h - marginBottom, v.size.width, h));
}

void QXToast::closeNotification() { removeFromSuperview(); }

void QXToast::disappeared() {
    auto self = std::static_pointer_cast<QXToast>(shared_from_this());
    // Removal waits for the end of the fade, otherwise the toast would vanish at once.
    UIView::animateWithDuration_animations_completion(
        kFadeSeconds, [self] { self->setAlpha(0); }, [self](bool) { self->removeFromSuperview(); });
}
