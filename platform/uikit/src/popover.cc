// The popover controller.
#include <algorithm>

#include "internal.h"
#include "popover_arrow.h"
#include "uikit/UIPopoverController.h"

namespace {
// The popover's box keeps the touches its content does not take (they would otherwise
// reach the backdrop through the responder chain and close the popover).
class PopoverBox : public UIView {
public:
    using UIView::UIView;
    void touchesBegan_withEvent(const UITouchSet&, UIEvent*) override {}
    void touchesMoved_withEvent(const UITouchSet&, UIEvent*) override {}
    void touchesEnded_withEvent(const UITouchSet&, UIEvent*) override {}
    void touchesCancelled_withEvent(const UITouchSet&, UIEvent*) override {}
};

// Equal to the arrow's height, so the arrow exactly fills the space between box and anchor.
constexpr CGFloat kGap = PopoverArrowView::kHeight;
constexpr CGFloat kCornerRadius = 8;
}  // namespace

UIPopoverController::UIPopoverController(UIViewControllerPtr content) : content_(std::move(content)) {}

CGSize UIPopoverController::popoverContentSize() const {
    // A set size counts only when both sides are positive; otherwise the content's preferred size
    // is used.
    if (size_.width > 0 && size_.height > 0) return size_;
    return content_ ? content_->preferredContentSize() : CGSizeMake(320, 480);
}

void UIPopoverController::setPopoverContentSize_animated(CGSize s, bool) {
    UIKIT_ASSERT_MAIN();
    size_ = s;
    if (box_) {
        CGRect f = box_->frame();
        box_->setFrame(CGRectMake(f.origin.x, f.origin.y, s.width, s.height));
        if (content_) content_->view()->setFrame(box_->bounds());
        placeArrow();
    }
}

void UIPopoverController::placeArrow() {
    // anchor_ is the rectangle place() last worked out, so a change of size can move the arrow
    // without asking the anchor source again.
    if (arrow_ && box_) static_cast<PopoverArrowView*>(arrow_.get())->place(box_->frame(), anchor_, kCornerRadius);
}

void UIPopoverController::presentPopoverFromRect_inView_permittedArrowDirections_animated(CGRect rect,
                                                                                         const UIViewPtr& view,
                                                                                         unsigned, bool) {
    // The anchor is passed as a function, not a rectangle, so that place() can ask for it again
    // after a turn.
    present(UIKit_AnchorInView(view, rect));
}

void UIPopoverController::presentPopoverFromBarButtonItem_permittedArrowDirections_animated(
    const UIBarButtonItemPtr& item, unsigned, bool) {
    auto v = item ? item->itemView() : nullptr;
    // An item just given to its bar stands where the bar's next layout puts it.
    if (auto bar = v ? v->superview() : nullptr) bar->layoutIfNeeded();
    present(UIKit_AnchorOfItem(item, CGRectZero));
}

void UIPopoverController::present(std::function<CGRect()> anchor) {
    UIKIT_ASSERT_MAIN();
    if (!content_) return;
    if (visible_) dismissPopoverAnimated(false);
    visible_ = true;
    // The controller owns itself while it is up, so the caller may drop its pointer;
    // dismissPopoverAnimated() ends this. shared_from_this() needs the controller to be held by a
    // shared_ptr already. The callbacks below take only the weak pointer.
    keepAlive_ = std::static_pointer_cast<UIPopoverController>(shared_from_this());
    std::weak_ptr<UIPopoverController> w = keepAlive_;
    window_ = UIKit_MakeOverlayWindow(UIWindowLevelStatusBar - 1, [w] {
        if (auto p = w.lock()) p->backdropTapped();
    });
    // Removes the dimming that the overlay window sets up for itself.
    window_->setBackgroundColor(UIColor::clearColor());
    host_ = UIKit_InterfaceView(window_);
    anchorSource_ = std::move(anchor);
    // The content loads its view knowing its popover, and the size it asks for as it
    // loads is the popover's.
    content_->popover_ = keepAlive_;
    content_->view();
    box_ = std::make_shared<PopoverBox>(CGRectZero);
    box_->setClipsToBounds(true);
    box_->layer()->setCornerRadius(kCornerRadius);
    box_->layer()->setShadowOpacity(0.4);
    host_->addSubview(box_);
    auto v = content_->view();
    box_->addSubview(v);
    arrow_ = std::make_shared<PopoverArrowView>(v->backgroundColor());
    host_->addSubview(arrow_);
    // Needs host_, box_, arrow_ and the anchor source in place, and runs before the window is
    // shown so that it first appears laid out.
    place();
    window_->makeKeyAndVisible();
    // A turn while it is up places it again in the turned interface, from its anchor.
    UIKit_SetOverlayTurn(window_, [w] {
        if (auto p = w.lock(); p && p->visible_ && p->host_) p->place();
    });
    content_->beginAppearanceTransition_animated(true, false);
    content_->endAppearanceTransition();
}

void UIPopoverController::place() {
    CGSize is = host_->bounds().size;
    CGSize s = popoverContentSize();
    // The margins also keep the clamp below in order: a 320 wide popover in a 320 wide interface
    // shrinks to 300, and both limits for x are then 10.
    s.width = std::min(s.width, is.width - 20);
    s.height = std::min(s.height, is.height - 40);
    // The source answers in window coordinates, while the box is placed in host_, which may be
    // turned.
    CGRect a = host_->convertRect_fromView(anchorSource_ ? anchorSource_() : CGRectZero, nullptr);
    anchor_ = a;
    CGFloat x = std::clamp(CGRectGetMidX(a) - s.width / 2, CGFloat(10), is.width - s.width - 10);
    CGFloat y = CGRectGetMaxY(a) + kGap;
    // Below the anchor is preferred. In a height of 1024, an anchor from 900 to 944 would put a
    // 400 high box at 952, past the limit of 1014, so it goes above at 900 - 8 - 400 = 492.
    if (y + s.height > is.height - 10) y = std::max<CGFloat>(20, a.origin.y - kGap - s.height);
    box_->setFrame(CGRectMake(x, y, s.width, s.height));
    content_->view()->setFrame(box_->bounds());
    placeArrow();
}

void UIPopoverController::backdropTapped() {
    // Dismissing resets keepAlive_, perhaps the last owner; this copy keeps the controller alive
    // for the delegate call after it.
    auto keep = keepAlive_;
    // Only a tap on the backdrop asks and informs the delegate; a direct call to
    // dismissPopoverAnimated() does neither.
    if (auto d = delegate(); d && !d->popoverControllerShouldDismissPopover(this)) return;
    dismissPopoverAnimated(true);
    if (auto d = delegate()) d->popoverControllerDidDismissPopover(this);
}

void UIPopoverController::dismissPopoverAnimated(bool) {
    UIKIT_ASSERT_MAIN();
    if (!visible_) return;
    auto keep = keepAlive_;
    // Cleared before the content's appearance calls, so a second dismissal made from them returns
    // at once.
    visible_ = false;
    content_->popover_.reset();
    content_->beginAppearanceTransition_animated(false, false);
    // The check avoids loading a view just to remove it.
    if (content_->isViewLoaded()) content_->view()->removeFromSuperview();
    content_->endAppearanceTransition();
    if (window_) window_->setHidden(true);
    window_.reset();
    host_.reset();
    anchorSource_ = nullptr;
    box_.reset();
    arrow_.reset();
    keepAlive_.reset();
}
