/*
 * Holds small controls that mostly differ from their base classes in how they draw: buttons, a
 * toolbar, labels, a text view with a placeholder and a scroll view that hands touches on.
 * Backgrounds are painted from named images, singly or as three slices, and state that affects the
 * picture asks for a redraw. The text view also listens for text changes, from its setup until its
 * destructor.
 */
#include "ui/QXSmallControls.h"

#include <algorithm>
#include <cmath>

#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "ui/QXListWidgets.h"
#include "ui/QXThreeSlice.h"

// ---- QXBackButton ----

std::shared_ptr<QXBackButton> QXBackButton::initWithTitle(const std::string* title) {
    CGFloat width = 65;
    // Ten points a character, held between 65 and 100: 4 characters give 65, 8 give 80 and 15 give
    // 100. A null title keeps 65.
    if (title) width = std::clamp<CGFloat>(10 * static_cast<CGFloat>(NSString::length(*title)), 65, 100);
    auto button = std::make_shared<QXBackButton>(CGRectMake(0, 0, width, 30));
    if (title) button->setTitle_forState(*title, UIControlStateNormal);
    button->titleLabel()->setFont(UIFont::systemFontOfSize(14));
    button->setTitleEdgeInsets(UIEdgeInsetsMake(0, 10, 0, 0));
    return button;
}

std::shared_ptr<QXBackButton> QXBackButton::initWithWidth(int width) {
    return std::make_shared<QXBackButton>(CGRectMake(0, 0, width, 30));
}

void QXBackButton::drawRect(CGRect rect) {
    // The caps take 23 and 10 points and the middle gets the rest, 32 for a button 65 wide.
    const CGFloat w = rect.size.width;
    QXDrawImageNamed("MVP_default_back_btn_L", CGRectMake(0, 0, 23, 30));
    QXDrawImageNamed("MVP_default_back_btn_m", CGRectMake(23, 0, w - 33, 30));
    QXDrawImageNamed("MVP_default_back_btn_R", CGRectMake(w - 10, 0, 10, 30));
}

// ---- QXFeedbackButton ----

void QXFeedbackButton::drawRect(CGRect rect) {
    QXThreeSlice_Draw(CGRectMake(0, 0, rect.size.width, frame().size.height), "iPhone_bkg_account_0",
                      "iPhone_bkg_account_1", "iPhone_bkg_account_2", 15, 15);
}

// ---- QXTextView ----

std::shared_ptr<QXTextView> QXTextView::initWithFrame(CGRect frame) {
    auto view = std::make_shared<QXTextView>(frame);
    view->placeholder = "";
    view->placeholderColor = UIColor::grayColor();
    view->observe();
    return view;
}

void QXTextView::awakeFromNib() {
    // A view from a nib does not pass through initWithFrame, so the default colour and the
    // observer are set up here. A colour already set is kept.
    if (!placeholderColor) placeholderColor = UIColor::grayColor();
    observe();
}

void QXTextView::observe() {
    // Registers once, however often it is called. It needs a view already owned by a shared_ptr,
    // because shared_from_this fails otherwise; that is why the factory calls it after make_shared
    // and not from a constructor.
    if (observing_) return;
    observing_ = true;
    // Any text view's change, as the platform's notification is observed without a sender.
    std::weak_ptr<QXTextView> weak = std::static_pointer_cast<QXTextView>(shared_from_this());
    // The handler holds the view weakly, so the registration does not keep it alive. Changes in
    // other text views arrive here too, but textChanged looks only at this view's own text.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto self = weak.lock()) self->textChanged(&n);
        },
        UITextViewTextDidChangeNotification, nullptr);
}

// Removes by the same pointer that observe registered with.
QXTextView::~QXTextView() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void QXTextView::textChanged(const NSNotification*) {
    if (placeholder.empty()) return;
    // Before the first draw there is no label to find and nothing happens; drawRect then sets the
    // alpha itself.
    if (UIViewPtr label = viewWithTag(kPlaceholderTag)) label->setAlpha(text().empty() ? 1 : 0);
}

void QXTextView::setText(const std::string& t) {
    UITextView::setText(t);
    // The platform posts its change notification for typing, not for text set by code, so the
    // placeholder is updated by hand.
    textChanged(nullptr);
}

void QXTextView::drawRect(CGRect rect) {
    QXThreeSlice_Draw(CGRectMake(0, 0, rect.size.width, frame().size.height), "bg_feedback_box_0",
                      "bg_feedback_box_1", "bg_feedback_box_2", 15, 15);
    if (!placeholder.empty()) {
        // The label is made on the first draw that has a placeholder and is reused afterwards. It
        // starts transparent, so it stays unseen if the view already holds text.
        if (!placeHolderLabel) {
            placeHolderLabel = std::make_shared<UILabel>(CGRectMake(8, 8, bounds().size.width - 16, 0));
            placeHolderLabel->setLineBreakMode(NSLineBreakByWordWrapping);
            placeHolderLabel->setNumberOfLines(0);
            placeHolderLabel->setFont(font());
            placeHolderLabel->setBackgroundColor(UIColor::clearColor());
            placeHolderLabel->setTextColor(placeholderColor);
            placeHolderLabel->setAlpha(0);
            placeHolderLabel->setTag(kPlaceholderTag);
            addSubview(placeHolderLabel);
        }
        placeHolderLabel->setText(placeholder);
        // With the width fixed and no limit on lines, this grows the label from height 0 to fit
        // the wrapped text. It must follow setText, as the size depends on the words.
        placeHolderLabel->sizeToFit();
        sendSubviewToBack(placeHolderLabel);
        if (text().empty()) placeHolderLabel->setAlpha(1);
    }
    UITextView::drawRect(rect);
}

// ---- QXToolbar ----

void QXToolbar::drawRect(CGRect) {
    QXDrawImageNamed("iPhone_bg_nav_P", CGRectMake(0, 0, frame().size.width, frame().size.height));
}

// ---- UIUnderlineButton ----

void UIUnderlineButton::drawRect(CGRect rect) {
    UIButton::drawRect(rect);
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    // Saving and restoring keeps the colour and line width from affecting later drawing in the
    // same context.
    CGContextSaveGState(c);
    CGContextSetRGBStrokeColor(c, 180 / 255.0, 180 / 255.0, 180 / 255.0, 1);
    CGContextSetLineWidth(c, 2.0);
    // The line is centred on the bottom edge, so of its 2 points only the upper one lies inside
    // the rectangle.
    CGContextMoveToPoint(c, rect.origin.x, rect.origin.y + rect.size.height);
    CGContextAddLineToPoint(c, rect.origin.x + rect.size.width, rect.origin.y + rect.size.height);
    CGContextStrokePath(c);
    CGContextRestoreGState(c);
}

// ---- QXVerticallyAlignedLabel ----

void QXVerticallyAlignedLabel::setVerticalAlignment(int alignment) {
    verticalAlignment_ = alignment;
    // The alignment is read only while drawing, so a change needs a repaint to show.
    setNeedsDisplay();
}

CGRect QXVerticallyAlignedLabel::textRectForBounds_limitedToNumberOfLines(CGRect b, int lines) const {
    // The base class supplies the size and the horizontal place; only y is replaced. For text 20
    // high in bounds 100 high starting at 0, alignment 0 gives y = 0, 2 gives 80 and any other
    // value 40.
    CGRect r = UILabel::textRectForBounds_limitedToNumberOfLines(b, lines);
    switch (verticalAlignment_) {
        case 0: r.origin.y = b.origin.y; break;
        case 2: r.origin.y = b.origin.y + b.size.height - r.size.height; break;
        default: r.origin.y = b.origin.y + (b.size.height - r.size.height) / 2; break;
    }
    return r;
}

void QXVerticallyAlignedLabel::drawTextInRect(CGRect) {
    // The rectangle passed in is ignored; the aligned one is worked out from the bounds.
    UILabel::drawTextInRect(textRectForBounds_limitedToNumberOfLines(bounds(), numberOfLines()));
}

// ---- QXUIScrollView ----

void QXUIScrollView::touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) {
    // Touches go to uiView instead of the base class, and are dropped if there is none.
    if (uiView) uiView->touchesBegan_withEvent(touches, event);
}

// ---- QXPIconButton ----

std::shared_ptr<QXPIconButton> QXPIconButton::initWithIcon_setPressIcon_setText(const std::string& icon,
                                                                               const std::string& pressIcon,
                                                                               const std::string& text) {
    auto button = std::make_shared<QXPIconButton>();
    button->_icon = icon;
    button->_pressIcon = pressIcon;
    button->_text = text;
    return button;
}

void QXPIconButton::setHighlighted(bool on) {
    UIButton::setHighlighted(on);
    // drawRect picks the background and icon by state, so a new highlight must trigger a redraw.
    setNeedsDisplay();
}

void QXPIconButton::stateDidChange() {
    UIButton::stateDidChange();
    setNeedsDisplay();
}

void QXPIconButton::drawRect(CGRect rect) {
    const CGFloat w = rect.size.width, h = rect.size.height;
    std::string background = "iPhone_bn_tab_n.png", icon = _icon;
    // Disabled wins over highlighted and keeps the normal icon; only a highlighted, enabled button
    // uses the pressed one.
    if (!isEnabled()) {
        background = "iPhone_bn_tab_f.png";
    } else if (isHighlighted()) {
        background = "iPhone_bn_tab_p.png";
        icon = _pressIcon;
    }
    QXDrawImageNamed(background, CGRectMake(0, 0, w, h));
    QXDrawImageNamed("iPhone_separation.png", CGRectMake(w - 2, 0, 2, h));
    // Centred, then raised by 10 to leave room for the text. A button 80 by 50 puts the icon at x
    // = 25, y = 0.
    QXDrawImageNamed(icon, CGRectMake(std::trunc((w - 30) / 2), std::trunc((h - 30) / 2 - 10), 30, 30));
    if (!_text.empty()) {
        UIFontPtr font = UIFont::fontWithName_size("Helvetica-Bold", 12);
        CGContextRef c = UIGraphicsGetCurrentContext();
        if (!c) return;
        CGContextSaveGState(c);
        CGContextSetFillColorWithColor(c, UIColor::whiteColor());
        // A strip one font size high that ends 10 above the bottom: 28 to 40 for a height of 50.
        // Text that does not fit is clipped to it.
        CGRect r = CGRectMake(0, h - font->pointSize() - 10, w, font->pointSize());
        CGContextClipToRect(c, r);
        NSString_drawInRect_withFont_lineBreakMode_alignment(_text, r, font, NSLineBreakByClipping,
                                                             NSTextAlignmentCenter);
        CGContextRestoreGState(c);
    }
}

// ---- QXPIconLabel ----

std::shared_ptr<QXPIconLabel> QXPIconLabel::initWithFrame(CGRect f) {
    // The given width is replaced by the screen's, the label sits 9 points lower than asked, and a
    // height of 0 means 42.
    auto label = std::make_shared<QXPIconLabel>(
        CGRectMake(f.origin.x, f.origin.y + 9, QXUI_ScreenWidthForOrientation(), f.size.height == 0 ? 42 : f.size.height));
    label->setTextColor(UIColor::darkGrayColor());
    label->bg = UIImage::imageNamed("iPhone_MVP_photrail_indicator_bg.png");
    label->icon = UIImage::imageNamed("iPhone_MVP_photrail_indicator_icon.png");
    return label;
}

void QXPIconLabel::drawTextInRect(CGRect r) {
    if (bg) bg->drawInRect(r);
    CGFloat t = NSString_sizeWithFont(text(), font()).width;
    // Centres icon and text together. With a width of 320 and text 100 wide, the icon starts at 93
    // and the text at 132, after the 34-point icon and a gap of 5. Both rectangles are kept in
    // members as last drawn.
    CGFloat x = std::trunc((r.size.width - t - 34) / 2);
    lastIcon_ = CGRectMake(x, 3, 34, 34);
    lastText_ = CGRectMake(x + 39, 3, r.size.width - (x + 39), r.size.height - 3);
    if (icon) icon->drawInRect(lastIcon_);
    UILabel::drawTextInRect(lastText_);
}
