// The alert view and the action sheet.
#include <algorithm>

#include "foundation/UIDevice.h"
#include "internal.h"
#include "popover_arrow.h"
#include "uikit/UIAlertView.h"

namespace {

// Length of both the alert's fade in and its fade out, in seconds.
constexpr double kFade = 0.2;
// The sheet now up, if there is one. The pointer is weak because the sheet holds itself through
// keepAlive_; this is just a way to find it, so that present can dismiss it before showing
// another.
std::weak_ptr<UIActionSheet> g_sheet;

// Gives both views the same button look. The caller still has to add the action, the frame and the
// superview. Bold marks the cancel button and red the destructive one.
std::shared_ptr<UIButton> makeButton(const std::string& title, bool bold, bool destructive) {
    auto b = UIButton::buttonWithType(UIButtonTypeCustom);
    b->setTitle_forState(title, UIControlStateNormal);
    b->setTitleColor_forState(destructive ? UIColor::redColor() : UIColor::colorWithRed_green_blue_alpha(0, 0.48, 1, 1),
                              UIControlStateNormal);
    b->titleLabel()->setFont(bold ? UIFont::boldSystemFontOfSize(17) : UIFont::systemFontOfSize(17));
    b->setBackgroundColor(UIColor::colorWithWhite_alpha(0.97, 1));
    b->layer()->setCornerRadius(6);
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// UIAlertView.

UIAlertView::UIAlertView(CGRect frame) : UIView(frame) {
    setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(0.1, 0.2, 0.45, 0.95));
    layer()->setCornerRadius(10);
    // The background is partly transparent and the corners are rounded, so what lies beneath must
    // still be drawn.
    setOpaque(false);
}

// Cancel is added first, so with a cancel title it has index 0 and the others start at 1; with an
// empty cancel title the others start at 0. The delegate is held weakly, so the caller must keep
// it alive to get the callbacks.
std::shared_ptr<UIAlertView> UIAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
    const std::string& title, const std::string& message, std::weak_ptr<UIAlertViewDelegate> delegate,
    const std::string& cancelTitle, const std::vector<std::string>& otherTitles) {
    auto a = std::make_shared<UIAlertView>();
    a->title_ = title;
    a->message_ = message;
    a->delegate_ = std::move(delegate);
    if (!cancelTitle.empty()) a->cancelIndex_ = a->addButtonWithTitle(cancelTitle);
    for (auto& t : otherTitles) a->addButtonWithTitle(t);
    return a;
}

// The returned index is the button's position in titles_, and the delegate callbacks report the
// same number.
int UIAlertView::addButtonWithTitle(const std::string& title) {
    titles_.push_back(title);
    return static_cast<int>(titles_.size()) - 1;
}

std::string UIAlertView::buttonTitleAtIndex(int i) const {
    return i >= 0 && i < numberOfButtons() ? titles_[i] : std::string();
}

// Skips the cancel button wherever it stands: with cancel at 0 and one more title this gives 1,
// and with nothing but a cancel button it gives -1.
int UIAlertView::firstOtherButtonIndex() const {
    for (int i = 0; i < numberOfButtons(); ++i)
        if (i != cancelIndex_) return i;
    return -1;
}

void UIAlertView::show() {
    UIKIT_ASSERT_MAIN();
    // visible_ stays set until the dismissal has finished, so a call during the fade out does
    // nothing either.
    if (visible_) return;
    visible_ = true;
    // The alert owns itself while it is up, so the caller may drop its pointer right after show.
    // The finish step of the dismissal breaks this cycle. shared_from_this needs an alert that a
    // shared_ptr already owns.
    keepAlive_ = std::static_pointer_cast<UIAlertView>(shared_from_this());
    if (auto d = delegate()) d->willPresentAlertView(this);

    // Layout: title, message, then the buttons (two side by side, else one per row).
    constexpr CGFloat kPad = 12, kTextWidth = kWidth - 2 * kPad;
    // y is the running top edge of the next item. With a title 22 high and a message 20 high it
    // goes 16, 46, 74, and then 78 for the top of the buttons.
    CGFloat y = kPad + 4;
    if (!title_.empty()) {
        if (!titleLabel_) {
            titleLabel_ = std::make_shared<UILabel>();
            titleLabel_->setFont(UIFont::boldSystemFontOfSize(18));
            titleLabel_->setTextColor(UIColor::whiteColor());
            titleLabel_->setBackgroundColor(UIColor::clearColor());
            titleLabel_->setTextAlignment(NSTextAlignmentCenter);
            // Zero lines means no limit, so a long title wraps and the measured height below makes
            // room for it.
            titleLabel_->setNumberOfLines(0);
            addSubview(titleLabel_);
        }
        titleLabel_->setText(title_);
        CGSize s = titleLabel_->sizeThatFits(CGSizeMake(kTextWidth, 1000));
        titleLabel_->setFrame(CGRectMake(kPad, y, kTextWidth, s.height));
        y += s.height + 8;
    }
    if (!message_.empty()) {
        if (!messageLabel_) {
            messageLabel_ = std::make_shared<UILabel>();
            messageLabel_->setFont(UIFont::systemFontOfSize(16));
            messageLabel_->setTextColor(UIColor::whiteColor());
            messageLabel_->setBackgroundColor(UIColor::clearColor());
            messageLabel_->setTextAlignment(NSTextAlignmentCenter);
            messageLabel_->setNumberOfLines(0);
            addSubview(messageLabel_);
        }
        messageLabel_->setText(message_);
        CGSize s = messageLabel_->sizeThatFits(CGSizeMake(kTextWidth, 1000));
        messageLabel_->setFrame(CGRectMake(kPad, y, kTextWidth, s.height));
        y += s.height + 8;
    }
    // The labels are reused from one show to the next, but the buttons are built anew, since
    // titles may have been added since the last time.
    for (auto& b : buttons_) b->removeFromSuperview();
    buttons_.clear();
    y += 4;
    bool sideBySide = numberOfButtons() == 2;
    for (int i = 0; i < numberOfButtons(); ++i) {
        auto b = makeButton(titles_[i], i == cancelIndex_, false);
        // The action holds the alert weakly: the alert keeps its buttons, so a strong pointer in a
        // button's action would close a cycle.
        std::weak_ptr<UIAlertView> w = std::static_pointer_cast<UIAlertView>(shared_from_this());
        b->addAction_forControlEvents(
            [w, i](UIControl*, UIEvent*) {
                if (auto a = w.lock()) a->buttonTapped(i);
            },
            UIControlEventTouchUpInside);
        if (sideBySide) {
            // Two equal columns with a gap of 8 between them. y isn't advanced here because both
            // buttons share the row; that happens once after the loop.
            CGFloat bw = (kTextWidth - 8) / 2;
            // The cancel button stands on the left.
            int slot = cancelIndex_ < 0 ? i : (i == cancelIndex_ ? 0 : 1);
            b->setFrame(CGRectMake(kPad + slot * (bw + 8), y, bw, kButtonHeight));
        } else {
            b->setFrame(CGRectMake(kPad, y, kTextWidth, kButtonHeight));
            y += kButtonHeight + 8;
        }
        addSubview(b);
        buttons_.push_back(b);
    }
    if (sideBySide) y += kButtonHeight + 8;
    // Each row has left a gap of 8 below it, so this swaps the last gap for the bottom padding. In
    // the example above, two buttons side by side give 78 + kButtonHeight + 8 + 4.
    CGFloat height = y + kPad - 8;

    // No callback is passed here, unlike for the action sheet, so the alert goes away through its
    // buttons or a call to dismiss.
    window_ = UIKit_MakeOverlayWindow(UIWindowLevelAlert, nullptr);
    auto host = UIKit_InterfaceView(window_);
    host->addSubview(std::static_pointer_cast<UIView>(shared_from_this()));
    CGSize s = host->bounds().size;
    // The frame goes through the virtual setter, for subclasses that adjust the layout.
    setFrame(CGRectMake(std::round((s.width - kWidth) / 2), std::round((s.height - height) / 2), kWidth, height));
    // A turn of the interface brings the alert back to the middle of the turned screen.
    std::weak_ptr<UIView> shown = std::static_pointer_cast<UIView>(shared_from_this());
    // The hook holds the alert weakly and does nothing once it has left its superview. The size is
    // kept and just the origin is worked out again: a 270 by 141 alert in a 320 by 480 area goes
    // to x 25 and y 170, as 169.5 is rounded up to stay on whole points.
    UIKit_SetOverlayTurn(window_, [shown] {
        auto alert = shown.lock();
        auto parent = alert ? alert->superview() : nullptr;
        if (!parent) return;
        const CGSize area = parent->bounds().size;
        const CGRect f = alert->frame();
        alert->setFrame(CGRectMake(std::round((area.width - f.size.width) / 2),
                                   std::round((area.height - f.size.height) / 2), f.size.width, f.size.height));
    });
    window_->makeKeyAndVisible();
    // The fade in needs a start value of 0. Animating back to 1 also restores an alert that an
    // earlier fade out left at 0.
    setAlpha(0);
    window_->setAlpha(0);
    std::weak_ptr<UIAlertView> w = std::static_pointer_cast<UIAlertView>(shared_from_this());
    UIView::animateWithDuration_animations_completion(
        kFade,
        [&] {
            setAlpha(1);
            window_->setAlpha(1);
        },
        [w](bool) {
            // The completion runs after the fade, when the alert or its delegate may be gone; in
            // that case nobody is told.
            if (auto a = w.lock())
                if (auto d = a->delegate()) d->didPresentAlertView(a.get());
        });
}

void UIAlertView::buttonTapped(int index) {
    // A second tap during the fade out must not report another click.
    if (dismissing_) return;
    // The delegate may dismiss the alert without animation from inside the callback, which drops
    // keepAlive_. This copy keeps the object alive to the end of the method, and the dismiss call
    // below then returns early.
    auto keep = keepAlive_;
    if (auto d = delegate()) d->alertView_clickedButtonAtIndex(this, index);
    dismissWithClickedButtonIndex_animated(index, true);
}

// Also the entry point for code that closes the alert itself: the delegate then hears of the
// dismissal but gets no click. With animation, the did-dismiss callback comes after the fade;
// without, before this method returns.
void UIAlertView::dismissWithClickedButtonIndex_animated(int index, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (!visible_ || dismissing_) return;
    // Set before the delegate is called, so that a dismiss call from within the callback returns
    // at once.
    dismissing_ = true;
    if (auto d = delegate()) d->alertView_willDismissWithButtonIndex(this, index);
    auto self = keepAlive_;
    // Shared by both paths. It holds a strong pointer, so the alert lives until the fade is over
    // even if everyone else has let go. The state is reset before the delegate hears of it, so the
    // alert already reads as hidden there.
    auto finish = [self, index](bool) {
        if (self->window_) self->window_->setHidden(true);
        self->removeFromSuperview();
        self->window_.reset();
        self->visible_ = false;
        self->dismissing_ = false;
        if (auto d = self->delegate()) d->alertView_didDismissWithButtonIndex(self.get(), index);
        self->keepAlive_.reset();
    };
    if (!animated) {
        finish(true);
        return;
    }
    UIView::animateWithDuration_animations_completion(
        kFade,
        [&] {
            setAlpha(0);
            window_->setAlpha(0);
        },
        finish);
}

void UIAlertView::drawRect(CGRect) {}

// ---------------------------------------------------------------------------------------
// UIActionSheet.

UIActionSheet::UIActionSheet(CGRect frame) : UIView(frame) {
    setBackgroundColor(UIColor::colorWithWhite_alpha(0.2, 0.9));
    setOpaque(false);
}

// The order of adding sets the indices: destructive first, then the others, then cancel. With all
// three kinds and two others they are 0, 1 to 2, and 3. An empty title adds no button and leaves
// its index unset.
std::shared_ptr<UIActionSheet>
UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
    const std::string& title, std::weak_ptr<UIActionSheetDelegate> delegate, const std::string& cancelTitle,
    const std::string& destructiveTitle, const std::vector<std::string>& otherTitles) {
    auto s = std::make_shared<UIActionSheet>();
    s->title_ = title;
    s->delegate_ = std::move(delegate);
    if (!destructiveTitle.empty()) s->destructiveIndex_ = s->addButtonWithTitle(destructiveTitle);
    for (auto& t : otherTitles) s->addButtonWithTitle(t);
    if (!cancelTitle.empty()) s->cancelIndex_ = s->addButtonWithTitle(cancelTitle);
    return s;
}

int UIActionSheet::addButtonWithTitle(const std::string& title) {
    titles_.push_back(title);
    return static_cast<int>(titles_.size()) - 1;
}

std::string UIActionSheet::buttonTitleAtIndex(int i) const {
    return i >= 0 && i < numberOfButtons() ? titles_[i] : std::string();
}

// Skips both special buttons, so a sheet with a destructive button at 0 and others after it gives
// 1; -1 means there are no others.
int UIActionSheet::firstOtherButtonIndex() const {
    for (int i = 0; i < numberOfButtons(); ++i)
        if (i != cancelIndex_ && i != destructiveIndex_) return i;
    return -1;
}

std::shared_ptr<UIActionSheet> UIActionSheet::visibleSheet() { return g_sheet.lock(); }

// The view isn't used, so null will do: the sheet goes into an overlay window of its own, and a
// null anchor puts it at the bottom edge.
void UIActionSheet::showInView(const UIViewPtr& view) {
    (void)view;
    present(nullptr, true);
}

void UIActionSheet::showFromBarButtonItem_animated(const UIBarButtonItemPtr& item, bool animated) {
    auto v = item ? item->itemView() : nullptr;
    // An item just given to its bar stands where the bar's next layout puts it.
    if (auto bar = v ? v->superview() : nullptr) bar->layoutIfNeeded();
    // An anchor needs a tablet and an item view that is in a window. Otherwise the sheet comes up
    // from the bottom instead of failing.
    if (!v || !v->window() || UIDevice::currentDevice().userInterfaceIdiom() != UIUserInterfaceIdiomPad) {
        present(nullptr, animated);
        return;
    }
    present(UIKit_AnchorOfItem(item, CGRectZero), animated);
}

void UIActionSheet::showFromRect_inView_animated(CGRect rect, const UIViewPtr& view, bool animated) {
    if (!view || !view->window() || UIDevice::currentDevice().userInterfaceIdiom() != UIUserInterfaceIdiomPad) {
        present(nullptr, animated);
        return;
    }
    present(UIKit_AnchorInView(view, rect), animated);
}

// All the show methods end here. The anchor is a function and not a rectangle, so that layOut can
// ask again where the anchor stands after a turn; an empty one means a sheet at the bottom edge.
void UIActionSheet::present(std::function<CGRect()> anchor, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (visible_) return;
    // One sheet at a time. The other one goes without animation, so its finish step and delegate
    // callbacks are done before this sheet registers itself.
    if (auto other = g_sheet.lock(); other && other.get() != this)
        other->dismissWithClickedButtonIndex_animated(other->cancelIndex_, false);
    visible_ = true;
    keepAlive_ = std::static_pointer_cast<UIActionSheet>(shared_from_this());
    g_sheet = keepAlive_;
    if (auto d = delegate()) d->willPresentActionSheet(this);
    anchor_ = std::move(anchor);
    const bool anchored = static_cast<bool>(anchor_);

    std::weak_ptr<UIActionSheet> w = keepAlive_;
    // Reports a click on cancel if the sheet has such an index, even when the anchored form shows
    // no button for it. Without one, the delegate gets just the dismissal, with the negative
    // index.
    window_ = UIKit_MakeOverlayWindow(UIWindowLevelAlert, [w] {
        if (auto s = w.lock()) {
            if (auto d = s->delegate(); d && s->cancelIndex_ >= 0) d->actionSheet_clickedButtonAtIndex(s.get(), s->cancelIndex_);
            s->dismissWithClickedButtonIndex_animated(s->cancelIndex_, true);
        }
    });
    host_ = UIKit_InterfaceView(window_);
    host_->setUserInteractionEnabled(true);
    if (!title_.empty()) {
        if (!titleLabel_) {
            titleLabel_ = std::make_shared<UILabel>();
            titleLabel_->setFont(UIFont::systemFontOfSize(13));
            titleLabel_->setTextColor(UIColor::lightGrayColor());
            titleLabel_->setBackgroundColor(UIColor::clearColor());
            titleLabel_->setTextAlignment(NSTextAlignmentCenter);
            titleLabel_->setNumberOfLines(0);
            addSubview(titleLabel_);
        }
        titleLabel_->setText(title_);
    }
    for (auto& b : buttons_)
        if (b) b->removeFromSuperview();
    buttons_.clear();
    for (int i = 0; i < numberOfButtons(); ++i) {
        // A sheet next to its anchor has no cancel button: a tap beside it cancels.
        if (anchored && i == cancelIndex_) {
            // The empty entry keeps buttons_ in step with titles_, so that an index means the same
            // in both. Loops over buttons_ must therefore check for null.
            buttons_.push_back(nullptr);
            continue;
        }
        auto b = makeButton(titles_[i], i == cancelIndex_, i == destructiveIndex_);
        b->addAction_forControlEvents(
            [w, i](UIControl*, UIEvent*) {
                if (auto s = w.lock()) s->buttonTapped(i);
            },
            UIControlEventTouchUpInside);
        addSubview(b);
        buttons_.push_back(b);
    }
    host_->addSubview(std::static_pointer_cast<UIView>(shared_from_this()));
    if (anchored) {
        window_->setBackgroundColor(UIColor::clearColor());
        // The arrow is the sheet's own, outside its bounds: it fades with the sheet.
        if (!arrow_) arrow_ = std::make_shared<PopoverArrowView>(backgroundColor());
        addSubview(arrow_);
    } else if (arrow_) {
        // The same sheet may have been shown at an anchor before; at the bottom edge it has no
        // arrow.
        arrow_->removeFromSuperview();
    }
    // Needs host_, the label text and the buttons in place, and sets height_, which the slide
    // below uses.
    const CGRect finalFrame = layOut();
    window_->makeKeyAndVisible();
    // A turn while it is up lays it out again in the turned interface.
    UIKit_SetOverlayTurn(window_, [w] {
        if (auto s = w.lock()) s->followTurn();
    });
    if (animated && !anchored) {
        // The final top edge is the host's height less height_, so moving down by height_ starts
        // the sheet just below the screen's bottom edge. An anchored sheet appears in place at
        // once.
        setFrame(CGRectOffset(finalFrame, 0, height_));
        UIView::animateWithDuration_animations(0.3, [&] { setFrame(finalFrame); });
    } else {
        setFrame(finalFrame);
    }
}

// Places the label, buttons and arrow and returns the sheet's frame in host_ without applying it,
// so that present can animate towards it and followTurn can set it directly.
CGRect UIActionSheet::layOut() {
    const bool anchored = static_cast<bool>(anchor_);
    CGSize is = host_->bounds().size;
    CGFloat width = anchored ? kTabletWidth : is.width;
    constexpr CGFloat kPad = 8;
    CGFloat y = kPad;
    if (!title_.empty() && titleLabel_) {
        CGSize s = titleLabel_->sizeThatFits(CGSizeMake(width - 2 * kPad, 1000));
        titleLabel_->setFrame(CGRectMake(kPad, y, width - 2 * kPad, s.height));
        y += s.height + kPad;
    }
    // Cancel last and apart.
    auto placeButton = [&](int i) {
        auto& b = buttons_[i];
        // The cancel button of an anchored sheet is null; returning before y moves leaves no empty
        // space for it.
        if (!b) return;
        if (i == cancelIndex_) y += kPad;
        b->setFrame(CGRectMake(kPad, y, width - 2 * kPad, kButtonHeight));
        y += kButtonHeight + kPad;
    };
    for (int i = 0; i < numberOfButtons(); ++i)
        if (i != cancelIndex_) placeButton(i);
    if (cancelIndex_ >= 0 && cancelIndex_ < numberOfButtons()) placeButton(cancelIndex_);
    // Without a title, two buttons and cancel at the bottom edge give 8 + 3 * (kButtonHeight + 8)
    // + 8, the last 8 being the extra gap above cancel.
    height_ = y;
    if (!anchored) return CGRectMake(0, is.height - height_, width, height_);
    CGRect a = host_->convertRect_fromView(anchor_(), nullptr);
    // Centred on the anchor but kept kPad away from the sides: with a width of 300 and an anchor
    // centred at 100, x would be -50 and becomes 8.
    CGFloat x = std::clamp(CGRectGetMidX(a) - width / 2, kPad, is.width - width - kPad);
    // Its arrow fills the gap to the anchor.
    constexpr CGFloat kGap = PopoverArrowView::kHeight;
    CGFloat top = CGRectGetMaxY(a) + kGap;
    // Below the anchor if it fits, else above it. In a host 700 high, a sheet of 200 under an
    // anchor from 600 to 640 would run past the end, so its top becomes 400 - kGap, and never less
    // than kPad.
    if (top + height_ > is.height) top = std::max<CGFloat>(kPad, a.origin.y - kGap - height_);
    // The arrow is a subview of the sheet, so the anchor is shifted by the sheet's origin into the
    // sheet's own coordinates.
    if (arrow_)
        static_cast<PopoverArrowView*>(arrow_.get())
            ->place(CGRectMake(0, 0, width, height_), CGRectOffset(a, -x, -top), 0);
    return CGRectMake(x, top, width, height_);
}

void UIActionSheet::followTurn() {
    // A sheet that is fading out keeps its place, and after the dismissal there is no host to
    // measure.
    if (!visible_ || dismissing_ || !host_) return;
    setFrame(layOut());
}

void UIActionSheet::buttonTapped(int index) {
    if (dismissing_) return;
    // Keeps the sheet alive if the delegate dismisses it without animation during the callback.
    auto keep = keepAlive_;
    if (auto d = delegate()) d->actionSheet_clickedButtonAtIndex(this, index);
    dismissWithClickedButtonIndex_animated(index, true);
}

void UIActionSheet::dismissWithClickedButtonIndex_animated(int index, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (!visible_ || dismissing_) return;
    dismissing_ = true;
    if (auto d = delegate()) d->actionSheet_willDismissWithButtonIndex(this, index);
    auto self = keepAlive_;
    // Checked because the delegate may have shown another sheet in the callback above, and that
    // one must stay registered. Clearing it before the fade means visibleSheet no longer returns a
    // sheet on its way out.
    if (g_sheet.lock() == self) g_sheet.reset();
    auto finish = [self, index](bool) {
        if (self->window_) self->window_->setHidden(true);
        self->removeFromSuperview();
        self->window_.reset();
        self->host_.reset();
        // Drops the anchor function with whatever it captured, so a dismissed sheet holds on to
        // nothing from the view it pointed at.
        self->anchor_ = nullptr;
        self->visible_ = false;
        self->dismissing_ = false;
        if (auto d = self->delegate()) d->actionSheet_didDismissWithButtonIndex(self.get(), index);
        self->keepAlive_.reset();
    };
    if (!animated) {
        finish(true);
        return;
    }
    UIView::animateWithDuration_animations_completion(0.2, [&] { self->setAlpha(0); }, finish);
}

void UIActionSheet::drawRect(CGRect) {}
