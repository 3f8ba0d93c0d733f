// QXAlertView's dialog: build-up and teardown, the layout rules and sizes, the appearance
// setters, the text field's keyboard correction, and the drawing of the dialog body and
// of the dialog buttons.
#include <algorithm>
#include <cmath>

#include "foundation/UIDevice.h"
#include "base/QXPAppStatus.h"
#include "ui/QXAlertView.h"
#include "ui/QXWindowedAlert.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"
#include "uikit/UIImage.h"

namespace {

// An empty or negative rect draws nothing, so callers can pass a computed middle slice without
// checking it: a button 14 wide asks for a slice of 14 - 16 = -2 and shows its end caps alone. An
// image that can't be found is skipped as well.
void drawNamed(const char* name, CGRect rect) {
    if (rect.size.width <= 0 || rect.size.height <= 0) return;
    if (auto image = UIImage::imageNamed(name)) image->drawInRect(rect);
}

// A type other than destructive or cancel gets the default art, so an unexpected value still
// yields a usable name.
const char* backgroundName(int type, bool highlighted) {
    switch (type) {
        case QXAlertButtonTypeDestructive:
            return highlighted ? "QXAlertView.bundle/button-destructive-d" : "QXAlertView.bundle/button-destructive";
        case QXAlertButtonTypeCancel:
            return highlighted ? "QXAlertView.bundle/button-cancel-d" : "QXAlertView.bundle/button-cancel";
        default:
            return highlighted ? "QXAlertView.bundle/button-default-d" : "QXAlertView.bundle/button-default";
    }
}

// The art made resizable around its middle: caps of half its height and width.
UIImagePtr resizable(const char* name) {
    auto image = UIImage::imageNamed(name);
    if (!image) return nullptr;
    CGSize s = image->size();
    // Floor keeps the two caps from exceeding the art. For an image 31 wide and 44 high, h is 15,
    // which leaves one column to stretch, and v is 22, which leaves no row between the caps.
    CGFloat v = std::floor(s.height / 2), h = std::floor(s.width / 2);
    return image->resizableImageWithCapInsets(UIEdgeInsetsMake(v, h, v, h));
}

// The two-button font size by the title's one-line width.
CGFloat twoButtonFontSize(CGFloat width) {
    // The tests run from the widest limit down and the first hit decides, so the order matters. A
    // width of 150 fails at 160 and passes 143, giving 13. The limits are exclusive: exactly 116
    // falls through to 0, which tells validateLayout to keep the font as it is.
    if (width > 207) return 9;
    if (width > 190) return 10;
    if (width > 170) return 11;
    if (width > 160) return 12;
    if (width > 143) return 13;
    if (width > 137) return 14;
    if (width > 132) return 15;
    if (width > 116) return 16;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Appearance.

void QXAlertView::setViewBackgroundColor(UIColorPtr c) {
    // As in the other appearance setters, the property is noted before the equality test, so
    // setting a value equal to the present one still counts as a customization.
    noteAppearanceCustomized("viewBackgroundColor");
    if (UIColorEqual(c, viewBackgroundColor_)) return;
    viewBackgroundColor_ = std::move(c);
    // With a body on screen, a null colour means clear. setupContainerView treats null
    // differently: there the colour that addBody gave the body stays.
    if (containerView_) containerView_->setBackgroundColor(viewBackgroundColor_ ? viewBackgroundColor_ : UIColor::clearColor());
}

void QXAlertView::setTitleFont(UIFontPtr f) {
    noteAppearanceCustomized("titleFont");
    if (f == titleFont_) return;
    titleFont_ = std::move(f);
    if (titleLabel_) {
        titleLabel_->setFont(titleFont_);
        // The title may shrink to three quarters of its font: a 20 point font allows 15. Without a
        // font the minimum is 0.
        titleLabel_->setMinimumFontSize(titleFont_ ? titleFont_->pointSize() * 0.75 : 0);
        // A font changes the measured height and with it the frames below the title, so a new
        // layout is needed. The colour setters can do without one.
        invalidateLayout();
    }
}

void QXAlertView::setMessageFont(UIFontPtr f) {
    noteAppearanceCustomized("messageFont");
    if (f == messageFont_) return;
    messageFont_ = std::move(f);
    if (messageLabel_) {
        messageLabel_->setFont(messageFont_);
        invalidateLayout();
    }
}

void QXAlertView::setTitleColor(UIColorPtr c) {
    noteAppearanceCustomized("titleColor");
    if (UIColorEqual(c, titleColor_)) return;
    titleColor_ = std::move(c);
    if (titleLabel_) titleLabel_->setTextColor(titleColor_);
}

void QXAlertView::setMessageColor(UIColorPtr c) {
    noteAppearanceCustomized("messageColor");
    if (UIColorEqual(c, messageColor_)) return;
    messageColor_ = std::move(c);
    if (messageLabel_) messageLabel_->setTextColor(messageColor_);
}

void QXAlertView::setButtonFont(UIFontPtr f) {
    noteAppearanceCustomized("buttonFont");
    if (f == buttonFont_) return;
    buttonFont_ = std::move(f);
    // Existing buttons are updated in place; buttons made later pick up buttonFont_ in
    // buttonForItemIndex.
    for (auto& b : buttons_) b->titleLabel()->setFont(buttonFont_);
}

void QXAlertView::setCornerRadius(CGFloat r) {
    noteAppearanceCustomized("cornerRadius");
    if (r == cornerRadius_) return;
    cornerRadius_ = r;
    if (containerView_) containerView_->layer()->setCornerRadius(r);
}

void QXAlertView::setShadowRadius(CGFloat r) {
    noteAppearanceCustomized("shadowRadius");
    if (r == shadowRadius_) return;
    shadowRadius_ = r;
    if (containerView_) containerView_->layer()->setShadowRadius(r);
}

void QXAlertView::setButtonColor(UIColorPtr c) {
    noteAppearanceCustomized("buttonColor");
    if (UIColorEqual(c, buttonColor_)) return;
    // This has to be a copy, because the next line moves c away. The stored colour then serves
    // applyButtonLooks when buttons are built later.
    buttonColor_ = c;
    setColor_toButtonsOfType(std::move(c), QXAlertButtonTypeDefault);
}

void QXAlertView::setDestructiveButtonColor(UIColorPtr c) {
    noteAppearanceCustomized("destructiveButtonColor");
    if (UIColorEqual(c, destructiveButtonColor_)) return;
    destructiveButtonColor_ = c;
    setColor_toButtonsOfType(std::move(c), QXAlertButtonTypeDestructive);
}

void QXAlertView::setCancelButtonColor(UIColorPtr c) {
    noteAppearanceCustomized("cancelButtonColor");
    if (UIColorEqual(c, cancelButtonColor_)) return;
    cancelButtonColor_ = c;
    setColor_toButtonsOfType(std::move(c), QXAlertButtonTypeCancel);
}

// Finds a button's type through its tag, which buttonForItemIndex sets to the item's index. A
// negative tag turns into a huge size_t in the cast, so the one range check rejects it along with
// indexes past the end.
void QXAlertView::setColor_toButtonsOfType(UIColorPtr color, int type) {
    for (auto& b : buttons_) {
        size_t i = static_cast<size_t>(b->tag());
        if (i >= items_.size() || items_[i]->type != type) continue;
        b->setTitleColor_forState(color, UIControlStateNormal);
        // The pressed title is the same colour at 80 percent alpha. A null colour is passed on as
        // null for both states, since there is nothing to derive from.
        b->setTitleColor_forState(color ? color->colorWithAlphaComponent(0.8) : nullptr, UIControlStateHighlighted);
    }
}

// Changes just the buttons that exist now. The image is not stored, so buttons built by a later
// setupButtons start again with the art from applyButtonLooks.
void QXAlertView::setButtonImage_forState_andButtonType(UIImagePtr image, unsigned controlState, int type) {
    for (auto& b : buttons_) {
        size_t i = static_cast<size_t>(b->tag());
        if (i >= items_.size() || items_[i]->type != type) continue;
        b->setBackgroundImage_forState(image, controlState);
    }
}

// ---------------------------------------------------------------------------------------
// Layout.

void QXAlertView::setFrame(CGRect frame) {
    // The old size must be read before the base class changes it. The body is placed from the size
    // of the bounds, so a mere move needs no new layout.
    CGSize before = bounds().size;
    UIView::setFrame(frame);
    if (!CGSizeEqualToSize(before, bounds().size)) invalidateLayout();
}

void QXAlertView::layoutSubviews() {
    UIView::layoutSubviews();
    validateLayout();
}

// Several changes in a row cost one layout: each call just sets the flag and requests a pass, and
// the first validateLayout that follows does the work and clears it.
void QXAlertView::invalidateLayout() {
    layoutDirty_ = true;
    setNeedsLayout();
}

CGFloat QXAlertView::heightForTitleLabel() const {
    return QXWindowedAlertClass::titleHeight(titleLabel_, title_.value_or(""), kMeasureWidth);
}

// The message takes at least three and at most ten lines of room. With a line height of 20, a
// one-line message still gets 60, and a very long one is measured against a limit of 200.
CGFloat QXAlertView::heightForMessageLabel() const {
    if (!messageLabel_) return 0;
    CGFloat line = messageLabel_->font()->lineHeight();
    CGSize s = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        message_.value_or(""), messageLabel_->font(), CGSizeMake(kMeasureWidth, 10 * line),
        messageLabel_->lineBreakMode());
    return std::max(3 * line, s.height);
}

// Adds up the same stack that validateLayout places, in parallel code: a change to a gap or a part
// in one has to be made in the other, or the buttons no longer fit the body. The comparison with
// kTopMargin asks whether anything stands above, so that no gap is added before the first part.
CGFloat QXAlertView::preferredHeight() const {
    CGFloat h = kTopMargin;
    if (title_) h += heightForTitleLabel();
    if (message_) {
        if (h > kTopMargin) h += kMargin;
        h += heightForMessageLabel();
    }
    if (!items_.empty()) {
        if (h > kTopMargin) h += kMargin;
        size_t n = items_.size();
        if (n >= 3) {
            // The kMargin taken off here is added back after the button block, so three or more
            // buttons take kButtonStep each, bottom margin included.
            h += kButtonStep * static_cast<CGFloat>(n) - kMargin;
            // Room for the extra 5 points by which validateLayout lowers a closing cancel button.
            if (buttons_.size() >= 3 && items_.back()->type == QXAlertButtonTypeCancel) h += 5;
        } else {
            // One button, or two side by side, fill a single row.
            h += kButtonHeight;
        }
    }
    h += kMargin;
    if (textField_) h += kTextFieldHeight;
    // With little content the body is still kMinHeight tall. The parts are laid out from the top,
    // so the spare room ends up at the bottom.
    return std::max(h, kMinHeight);
}

// Measures the body first, then walks down it with y as the running top edge: title, message, text
// field, buttons. The flag is cleared before the work, so an invalidateLayout made during the pass
// asks for another one and is not lost.
void QXAlertView::validateLayout() {
    if (!layoutDirty_) return;
    layoutDirty_ = false;
    if (!containerView_) return;
    CGFloat h = preferredHeight();
    CGRect b = bounds();
    // A view's frame is not meaningful under a transform, such as one left by an animation, so the
    // transform is reset before the frame is set.
    containerView_->setTransform(CGAffineTransformIdentity);
    containerView_->setFrame(CGRectMake((b.size.width - kWidth) / 2, (b.size.height - h) / 2, kWidth, h));
    CALayer* layer = containerView_->layer();
    // The path is built from the body's new bounds, so this must follow setFrame; with the old
    // path the shadow would keep the former size.
    layer->setShadowPath(UIBezierPath_roundedRect(containerView_->bounds(), layer->cornerRadius()));
    CGFloat bodyWidth = containerView_->bounds().size.width;

    CGFloat y = kTopMargin;
    if (titleLabel_) {
        titleLabel_->setText(title_.value_or(""));
        CGFloat th = heightForTitleLabel();
        titleLabel_->setFrame(CGRectMake(kMargin, kTopMargin, bodyWidth - 2 * kMargin, th));
        y = th + kTopMargin;
    }
    if (messageLabel_) {
        if (y > kTopMargin) y += kMargin;
        messageLabel_->setText(message_.value_or(""));
        CGFloat mh = heightForMessageLabel();
        messageLabel_->setFrame(CGRectMake(kMargin, y, bodyWidth - 2 * kMargin, mh));
        y += mh;
    }
    if (alertViewStyle != 0 && textField_) {
        // The field is placed from the bottom edge, not at y: in a body 200 high its top is at
        // 112. Its height is still added to y, so that the buttons move down by the same amount.
        textField_->setFrame(CGRectMake(kMargin, h - 88, bodyWidth - 2 * kMargin, kTextFieldHeight));
        y += kTextFieldHeight;
    }
    if (items_.empty()) return;
    if (y > kTopMargin) y += kMargin;
    if (items_.size() == 2 && buttons_.size() == 2) {
        // For a body 280 wide, w is 125: the second button starts at 145 and ends at 270, which
        // leaves 10 on the right.
        CGFloat w = (bodyWidth - 30) / 2;
        buttons_[0]->setFrame(CGRectMake(kMargin, y, w, kButtonHeight));
        buttons_[1]->setFrame(CGRectMake(w + 20, y, w, kButtonHeight));
        // Each title is measured in its label's current font and sized separately, so the two
        // buttons can end up with different sizes. A title 180 wide gets 11.
        for (auto& button : buttons_) {
            UILabelPtr label = button->titleLabel();
            UIFontPtr font = label->font();
            CGFloat width = NSString_sizeWithFont(button->titleForState(UIControlStateNormal), font).width;
            CGFloat size = twoButtonFontSize(width);
            if (size > 0) label->setFont(font->fontWithSize(size));
        }
        return;
    }
    // Covers a single button as well as a column of three or more. y advances by kButtonStep in
    // the column, while a single button simply takes the row at y.
    for (size_t i = 0; i < buttons_.size(); ++i) {
        CGRect frame = CGRectMake(kMargin, y, bodyWidth - 2 * kMargin, kButtonHeight);
        if (buttons_.size() >= 3) {
            // A cancel button at the end of the column sits 5 points lower, to set it apart;
            // preferredHeight has counted these points.
            if (i + 1 == buttons_.size() && i < items_.size() && items_[i]->type == QXAlertButtonTypeCancel)
                frame.origin.y += 5;
            y += kButtonStep;
        }
        buttons_[i]->setFrame(frame);
    }
}

void QXAlertView::resetTransition() {
    if (containerView_) containerView_->layer()->removeAllAnimations();
}

// ---------------------------------------------------------------------------------------
// Build-up.

void QXAlertView::setup() {
    // The body has to exist before anything else, since the other parts are added to it.
    // addedSubViews_ go in ahead of the message, the text field and the buttons, which therefore
    // stack above them. The final invalidateLayout gives the new parts their frames.
    setupContainerView();
    for (auto& v : addedSubViews_) containerView_->addSubview(v);
    updateTitleLabel();
    updateMessageLabel();
    updateTextField();
    setupButtons();
    invalidateLayout();
}

void QXAlertView::setupContainerView() {
    containerView_ = QXWindowedAlertClass::addBody(*this, cornerRadius_, shadowRadius_);
    if (viewBackgroundColor_) containerView_->setBackgroundColor(viewBackgroundColor_);
}

void QXAlertView::updateTitleLabel() {
    QXWindowedAlertClass::updateTitleLabel(titleLabel_, title_, bounds(), containerView_, titleFont_, titleColor_);
    invalidateLayout();
}

// A missing message removes the label, while an empty one keeps it and still takes the three-line
// minimum height. An existing label is reused, so the stored font and colour are applied just
// once, on creation; later changes come through the setters.
void QXAlertView::updateMessageLabel() {
    if (message_) {
        if (!messageLabel_) {
            messageLabel_ = std::make_shared<UILabel>(bounds());
            messageLabel_->setTextAlignment(NSTextAlignmentCenter);
            messageLabel_->setBackgroundColor(UIColor::clearColor());
            messageLabel_->setFont(messageFont_);
            messageLabel_->setTextColor(messageColor_);
            // Matches the ten-line limit in heightForMessageLabel; the two must change together.
            messageLabel_->setNumberOfLines(10);
            if (containerView_) containerView_->addSubview(messageLabel_);
        }
        messageLabel_->setText(*message_);
    } else if (messageLabel_) {
        messageLabel_->removeFromSuperview();
        messageLabel_.reset();
    }
    invalidateLayout();
}

void QXAlertView::updateTextField() {
    // Style 1 is the one style that creates a field. The frame given below is provisional, as
    // validateLayout sets the real one.
    if (alertViewStyle != 1) return;
    textField_ = std::make_shared<UITextField>(CGRectMake(0, 0, 140, kTextFieldHeight));
    // shared_from_this needs a shared_ptr that already owns this view, so the dialog can't be
    // built from the constructor. The same holds for the button target in buttonForItemIndex.
    textField_->setDelegate(std::static_pointer_cast<QXAlertView>(shared_from_this()));
    textField_->setBackgroundColor(UIColor::whiteColor());
    textField_->setBorderStyle(UITextBorderStyleBezel);
    if (containerView_) containerView_->addSubview(textField_);
}

// buttons_ is filled in item order, so buttons_[i] belongs to items_[i]. The tags and
// validateLayout both depend on that.
void QXAlertView::setupButtons() {
    buttons_.clear();
    for (size_t i = 0; i < items_.size(); ++i) {
        auto b = buttonForItemIndex(i);
        buttons_.push_back(b);
        if (containerView_) containerView_->addSubview(b);
    }
}

void QXAlertView::applyButtonLooks(const QXAlertButtonPtr& b, int type) {
    UIImagePtr normal = resizable(backgroundName(type, false));
    UIImagePtr highlighted = resizable(backgroundName(type, true));
    b->setBackgroundImage_forState(normal, UIControlStateNormal);
    b->setBackgroundImage_forState(highlighted, UIControlStateHighlighted);
    UIColorPtr color = type == QXAlertButtonTypeDestructive ? destructiveButtonColor_
                       : type == QXAlertButtonTypeCancel    ? cancelButtonColor_
                                                            : buttonColor_;
    b->setTitleColor_forState(color, UIControlStateNormal);
    b->setTitleColor_forState(color ? color->colorWithAlphaComponent(0.8) : nullptr, UIControlStateHighlighted);
}

QXAlertButtonPtr QXAlertView::buttonForItemIndex(size_t index) {
    auto b = std::make_shared<QXAlertButton>();
    // An index out of range gives a bare button without title, tag or action, not a null pointer.
    if (index >= items_.size()) return b;
    const auto& item = items_[index];
    b->setTitleEdgeInsets(UIEdgeInsetsMake(0, 5, 0, 5));
    b->titleLabel()->setLineBreakMode(NSLineBreakByTruncatingTail);
    b->setTag(static_cast<int>(index));
    b->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    b->titleLabel()->setFont(buttonFont_);
    b->setTitle_forState(item->title, UIControlStateNormal);
    applyButtonLooks(b, item->type);
    b->addTarget_action_forControlEvents(std::static_pointer_cast<QXAlertView>(shared_from_this()),
                                         &QXAlertView::buttonAction, UIControlEventTouchUpInside);
    return b;
}

// Each step copes with a part that is already gone, so calling this twice does no harm. The window
// gives up its root controller and is hidden before the last reference held here is dropped.
void QXAlertView::teardown() {
    if (containerView_) containerView_->removeFromSuperview();
    containerView_.reset();
    titleLabel_.reset();
    messageLabel_.reset();
    buttons_.clear();
    if (alertWindow_) {
        alertWindow_->setRootViewController(nullptr);
        alertWindow_->setHidden(true);
        alertWindow_.reset();
    }
    // There is no body left to lay out, so a pass that is still pending returns at once.
    layoutDirty_ = false;
}

// ---------------------------------------------------------------------------------------
// Text field and keyboard.

void QXAlertView::textFieldDidBeginEditing(UITextField* field) {
    (void)field;
    // The correction applies off the iPad alone. setNeedsDisplay is this class's own version,
    // which moves the dialog by the correction just stored.
    if (QXPIsPad()) return;
    keyBoardHeightCorrection_ = kKeyboardCorrection;
    setNeedsDisplay();
}

// Sets the correction back to 0, which returns the dialog to its original centre, then gives up
// the keyboard. If another view inside this dialog is first responder after that, it resigns too;
// responders elsewhere are left alone.
bool QXAlertView::textFieldShouldReturn(UITextField* field) {
    if (!QXPIsPad()) {
        keyBoardHeightCorrection_ = 0;
        setNeedsDisplay();
    }
    if (field) field->resignFirstResponder();
    if (UIResponder* r = UIResponder::currentFirstResponder(); r && r != field) {
        if (auto* v = dynamic_cast<UIView*>(r); v && v->isDescendantOfView(this)) r->resignFirstResponder();
    }
    return true;
}

// Does more than ask for a redraw: it finishes pending layout and places the dialog, hidden in the
// meantime so that the steps don't show. The position is worked out from originalCenter_ and not
// from the current centre, so repeated calls don't add up: a centre y of 240 with a correction of
// 80 gives 160 each time.
void QXAlertView::setNeedsDisplay() {
    setHidden(true);
    layoutIfNeeded();
    // An x of 0 is taken to mean that no centre has been recorded, and the dialog stays where it
    // is.
    if (originalCenter_.x != 0) {
        int o = UIApplication::sharedApplication().statusBarOrientation();
        bool portrait = o == UIInterfaceOrientationPortrait || o == UIInterfaceOrientationPortraitUpsideDown;
        if (portrait)
            setCenter(CGPointMake(originalCenter_.x, originalCenter_.y - keyBoardHeightCorrection_));
        else
            setCenter(CGPointMake(originalCenter_.x - keyBoardHeightCorrection_, originalCenter_.y));
    }
    setHidden(false);
}

// ---------------------------------------------------------------------------------------
// Drawing of the dialog parts.

void QXAlertContainerView::drawRect(CGRect rect) {
    CGFloat w = rect.size.width, h = rect.size.height;
    bool pad = QXPIsPad();
    CGFloat cap = pad ? 22 : 16;
    // The centre goes first and reaches one point under each cap: where the body stands
    // at a fractional position, two edges meeting on one pixel row would let the backdrop
    // show through as a thin line.
    drawNamed(pad ? "ipad_dialog_center" : "iphone_dialog_center", CGRectMake(0, cap - 1, w, h - 2 * cap + 2));
    // The caps come after the centre and cover its overlap. On a phone with h at 200, the centre
    // spans 15 to 185, and the caps cover 0 to 16 and 184 to 200.
    drawNamed(pad ? "ipad_dialog_top" : "iphone_dialog_top", CGRectMake(0, 0, w, cap));
    drawNamed(pad ? "ipad_dialog_bottom" : "iphone_dialog_bottom", CGRectMake(0, h - cap, w, cap));
}

void QXAlertButton::drawRect(CGRect rect) {
    // The slices are measured from the bounds and not from rect, so a partial redraw still puts
    // the caps at the button's ends. At a width of 125 the middle runs from 8 to 117.
    CGFloat w = bounds().size.width, h = bounds().size.height;
    (void)rect;
    bool pad = QXPIsPad();
    drawNamed(pad ? "ipad_dialog_bt_l" : "iphone_dialog_bt_l", CGRectMake(0, 0, 8, h));
    drawNamed(pad ? "ipad_dialog_bt_c" : "iphone_dialog_bt_c", CGRectMake(8, 0, w - 16, h));
    drawNamed("iphone_dialog_bt_r", CGRectMake(w - 8, 0, 8, h));
}
