// QXAgreementSheetAlertView: the class-wide flag and backdrop, show and dismiss, the
// layout, the transitions and the agreement links.
#include "account/QXAgreementSheetAlertView.h"

#include <algorithm>

#include "agreement_language.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"

namespace {

// The class-wide flag and backdrop.
QXWindowedAlertClass& windowed() {
    // The function-local static is built on the first call and then shared by all alerts, so a
    // flag set by one alert, such as animating, is seen by the others.
    static QXWindowedAlertClass c(QXAgreementSheetAlertView::kBackgroundLevel, QXAgreementSheetAlertView::kAlertLevel);
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and looks.

QXAgreementSheetAlertView::QXAgreementSheetAlertView()
    : title_(NSLocalizedString("NorvelCloud", "")),
      titleColor_(UIColor::whiteColor()),
      messageColor_(UIColor::whiteColor()),
      cancelButtonColor_(UIColor::colorWithWhite_alpha(0.3, 1)),
      titleFont_(UIFont::boldSystemFontOfSize(20)),
      messageFont_(UIFont::systemFontOfSize(16)),
      buttonFont_(UIFont::systemFontOfSize(UIFont::buttonFontSize())) {}

QXAgreementSheetAlertView::~QXAgreementSheetAlertView() = default;

// Instances have to be owned by a shared_ptr, as here: self() relies on shared_from_this(), which
// throws std::bad_weak_ptr for an object on the stack. show(), dismissAnimated() and the build-up
// steps call self().
QXAgreementSheetAlertViewPtr QXAgreementSheetAlertView::init() {
    return std::make_shared<QXAgreementSheetAlertView>();
}

QXAgreementSheetAlertViewPtr QXAgreementSheetAlertView::self() {
    return std::static_pointer_cast<QXAgreementSheetAlertView>(shared_from_this());
}

// The position in items_ becomes the button's tag in buttonForItemIndex(), and buttonAction() uses
// that tag to find the handler again. Buttons are created in setupButtons(), so add items before
// the alert is built.
void QXAgreementSheetAlertView::addButtonWithTitle_handler(const std::string& title,
                                                           QXAgreementSheetAlertHandler handler) {
    auto item = std::make_shared<QXAgreementSheetAlertItem>();
    item->title = title;
    item->action = std::move(handler);
    items_.push_back(std::move(item));
}

// The text reaches the label later, in validateLayout(), because a new title can also change the
// height of the whole sheet.
void QXAgreementSheetAlertView::setTitle(const std::string& title) {
    title_ = title;
    invalidateLayout();
}

void QXAgreementSheetAlertView::setTitleColor(UIColorPtr c) {
    titleColor_ = std::move(c);
    if (titleLabel_) titleLabel_->setTextColor(titleColor_);
}

void QXAgreementSheetAlertView::setMessageColor(UIColorPtr c) {
    messageColor_ = std::move(c);
    if (linkLabel_) linkLabel_->setTextColor(messageColor_);
}

// This compares pointers, not font attributes, so a second font object of the same size still
// passes. A new font changes the measured title height, hence the layout is invalidated, which the
// colour setters don't need.
void QXAgreementSheetAlertView::setTitleFont(UIFontPtr f) {
    if (f == titleFont_) return;
    titleFont_ = std::move(f);
    if (titleLabel_) titleLabel_->setFont(titleFont_);
    invalidateLayout();
}

void QXAgreementSheetAlertView::setMessageFont(UIFontPtr f) {
    if (f == messageFont_) return;
    messageFont_ = std::move(f);
    if (linkLabel_) linkLabel_->setFont(messageFont_);
    invalidateLayout();
}

// No layout pass is requested here: button rows have the fixed height kButtonHeight whatever their
// font.
void QXAgreementSheetAlertView::setButtonFont(UIFontPtr f) {
    buttonFont_ = std::move(f);
    for (auto& b : buttons_) b->titleLabel()->setFont(buttonFont_);
}

void QXAgreementSheetAlertView::setCancelButtonColor(UIColorPtr c) {
    if (UIColorEqual(c, cancelButtonColor_)) return;
    cancelButtonColor_ = std::move(c);
    for (auto& b : buttons_) {
        b->setTitleColor_forState(cancelButtonColor_, UIControlStateNormal);
        // A null colour is allowed. It is passed on as null for the highlighted state too, since
        // there is no object to derive the 80% alpha variant from.
        b->setTitleColor_forState(cancelButtonColor_ ? cancelButtonColor_->colorWithAlphaComponent(0.8) : nullptr,
                                  UIControlStateHighlighted);
    }
}

void QXAgreementSheetAlertView::setCornerRadius(CGFloat r) {
    if (r == cornerRadius_) return;
    cornerRadius_ = r;
    if (containerView_) containerView_->layer()->setCornerRadius(r);
}

void QXAgreementSheetAlertView::setShadowRadius(CGFloat r) {
    if (r == shadowRadius_) return;
    shadowRadius_ = r;
    if (containerView_) containerView_->layer()->setShadowRadius(r);
}

// ---------------------------------------------------------------------------------------
// Class-wide state, show and dismiss.

bool QXAgreementSheetAlertView::isAnimating() { return windowed().animating; }

std::shared_ptr<QXAgreementSheetAlertBackgroundWindow> QXAgreementSheetAlertView::backgroundWindow() {
    return windowed().background();
}

void QXAgreementSheetAlertView::resetClassStateForTesting() { windowed().reset(); }

// Calling this on a visible alert does nothing. Otherwise beginShow() decides whether the class is
// free, and on refusal the method returns without any layout or animation.
void QXAgreementSheetAlertView::show() {
    if (visible_) return;
    auto me = self();
    // Not while another alert of the class is appearing or closing.
    if (!windowed().beginShow(me, alertWindow_, oldKeyWindow_, [this] {
            // The handler runs before visible_ turns true, so code inside it still sees the alert
            // as not visible.
            if (willShowHandler) willShowHandler(this);
            visible_ = true;
        }))
        return;
    // The layout is done at once instead of waiting for the next layout pass, so the container has
    // its final frame before the zoom starts.
    validateLayout();
    QXWindowedAlertClass::zoomIn(containerView_, [me] {
        // Capturing me keeps the alert alive until the zoom ends. The flag is cleared after the
        // handler, so button presses are still ignored while didShowHandler runs.
        if (me->didShowHandler) me->didShowHandler(me.get());
        windowed().animating = false;
    });
}

// There are three paths: a visible alert fades out or closes at once, and an alert that isn't
// visible skips handlers and teardown and just reaches the key window step at the end.
void QXAgreementSheetAlertView::dismissAnimated(bool animated) {
    auto me = self();
    const bool wasVisible = visible_;
    if (wasVisible && willDismissHandler) willDismissHandler(this);
    // State and views are reset before didDismissHandler runs, so the handler finds visible_ and
    // the class flag false and can start another alert. wasVisible is captured because visible_ is
    // already false by then.
    auto completion = [me, wasVisible] {
        me->visible_ = false;
        me->teardown();
        windowed().animating = false;
        if (wasVisible && me->didDismissHandler) me->didDismissHandler(me.get());
    };
    if (animated && wasVisible) {
        // The flag is set before the fade begins because the completion clears it; set afterwards,
        // it could stay true if the completion had already run, and buttonAction() would then
        // ignore presses.
        windowed().animating = true;
        QXWindowedAlertClass::fadeOut(containerView_, completion);
        windowed().hideBackground(true);
    } else if (wasVisible) {
        completion();
        windowed().hideBackground(false);
    }
    QXWindowedAlertClass::restoreKeyWindow(oldKeyWindow_);
}

void QXAgreementSheetAlertView::buttonAction(QXAlertButton* button) {
    // One press per showing: a tap that reaches a button while the alert zooms in or
    // fades out (a second tap on the same alert) must not run a callback again.
    if (!button || !visible_ || dismissing_ || windowed().animating) return;
    // Both flags go up before the item's handler runs, so a press arriving from within the handler
    // is dropped, and isAnimating() reports true during it. teardown() lowers dismissing_ and the
    // completion lowers animating.
    dismissing_ = true;
    windowed().animating = true;
    const int index = button->tag();
    // The sign is tested before the cast because a tag of -1 would turn into a huge size_t. A tag
    // out of range runs no handler, yet the alert still closes.
    if (index >= 0 && static_cast<size_t>(index) < items_.size()) {
        // The local shared_ptr keeps the item alive even if its handler changes items_.
        auto item = items_[static_cast<size_t>(index)];
        if (item->action) item->action(this);
    }
    dismissAnimated(true);
}

void QXAgreementSheetAlertView::attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label,
                                                                     const std::string& url) {
    (void)label;
    QXAgreementOpenLink(url);
}

// The row is looked up on each call, so the string follows a change of the first language.
std::string QXAgreementSheetAlertView::getTermOfServiceString() {
    return QXAgreementRowForLanguage(QXAgreementFirstLanguage()).terms;
}
std::string QXAgreementSheetAlertView::getPrivacyPolicyString() {
    return QXAgreementRowForLanguage(QXAgreementFirstLanguage()).privacy;
}
std::string QXAgreementSheetAlertView::getTermOfServiceLink() {
    return QXAgreementTermsLink();
}
std::string QXAgreementSheetAlertView::getPrivacyPolicyLink() {
    return QXAgreementPrivacyLink();
}

// ---------------------------------------------------------------------------------------
// Build-up.

void QXAgreementSheetAlertView::setup() {
    // The container has to come first: the link label and the buttons are added to containerView_,
    // and without it they would be created but not attached.
    setupContainerView();
    updateTitleLabel();
    updateLinkLabel();
    setupButtons();
    invalidateLayout();
}

// Views are dropped while items_, title_ and the fonts stay, so a later build-up recreates the
// same sheet. Resetting the pointers also makes updateLinkLabel() build a fresh label for the
// language of that time.
void QXAgreementSheetAlertView::teardown() {
    if (containerView_) containerView_->removeFromSuperview();
    containerView_.reset();
    titleLabel_.reset();
    linkLabel_.reset();
    buttons_.clear();
    QXWindowedAlertClass::tearDownWindow(alertWindow_);
    layoutDirty_ = false;
    dismissing_ = false;
}

void QXAgreementSheetAlertView::setupContainerView() {
    containerView_ = QXWindowedAlertClass::addBody(*this, cornerRadius_, shadowRadius_);
}

void QXAgreementSheetAlertView::updateTitleLabel() {
    // An empty title is handed over as no title at all, in line with heightForTitleLabel() and
    // preferredHeight(), which reserve no room for it.
    const std::optional<std::string> title = title_.empty() ? std::nullopt : std::optional<std::string>(title_);
    QXWindowedAlertClass::updateTitleLabel(titleLabel_, title, bounds(), containerView_, titleFont_, titleColor_);
    invalidateLayout();
}

UIFontPtr QXAgreementSheetAlertView::linkFont() const {
    // The match is exact, which is why both "pt-PT" and "pt" are listed: "pt" gets size 14, while
    // "pt-BR" matches neither entry and gets 16.
    static const char* const kSmaller[] = {"ja", "fr", "da", "de", "el", "es", "fi", "it", "nl",
                                           "tr", "ar", "sv", "hu", "pl", "pt-PT", "pt", "cs", "ru"};
    const std::string language = QXAgreementFirstLanguage();
    const bool smaller = std::any_of(std::begin(kSmaller), std::end(kSmaller),
                                     [&](const char* l) { return language == l; });
    return UIFont::boldSystemFontOfSize(smaller ? 14 : 16);
}

void QXAgreementSheetAlertView::updateLinkLabel() {
    // The label is created and filled once per build-up; further calls just request a layout.
    if (!linkLabel_) {
        linkLabel_ = std::make_shared<UIAttributedLabel>(bounds());
        linkLabel_->setDelegate(std::static_pointer_cast<UIAttributedLabelDelegate>(self()));
        QXAgreementFillLinkLabel(*linkLabel_, linkFont());
        if (containerView_) containerView_->addSubview(linkLabel_);
    }
    invalidateLayout();
}

void QXAgreementSheetAlertView::setupButtons() {
    buttons_.clear();
    for (size_t i = 0; i < items_.size(); ++i) {
        auto button = buttonForItemIndex(i);
        buttons_.push_back(button);
        if (containerView_) containerView_->addSubview(button);
    }
}

// The index must be below items_.size(), as it is read without a check.
std::shared_ptr<QXAlertButton> QXAgreementSheetAlertView::buttonForItemIndex(size_t index) {
    auto button = std::make_shared<QXAlertButton>();
    button->setTag(static_cast<int>(index));
    button->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    button->titleLabel()->setFont(buttonFont_);
    button->setTitle_forState(items_[index]->title, UIControlStateNormal);
    button->setTitleColor_forState(cancelButtonColor_, UIControlStateNormal);
    button->setTitleColor_forState(cancelButtonColor_ ? cancelButtonColor_->colorWithAlphaComponent(0.8) : nullptr,
                                   UIControlStateHighlighted);
    button->addTarget_action_forControlEvents(self(), &QXAgreementSheetAlertView::buttonAction,
                                              UIControlEventTouchUpInside);
    return button;
}

// ---------------------------------------------------------------------------------------
// Layout.

void QXAgreementSheetAlertView::layoutSubviews() {
    UIView::layoutSubviews();
    validateLayout();
}

void QXAgreementSheetAlertView::invalidateLayout() {
    // The two go together: setNeedsLayout() schedules layoutSubviews(), and the flag makes
    // validateLayout() do the work there instead of returning early.
    layoutDirty_ = true;
    setNeedsLayout();
}

CGFloat QXAgreementSheetAlertView::heightForTitleLabel() const {
    if (title_.empty()) return 0;
    return QXWindowedAlertClass::titleHeight(titleLabel_, title_, kMeasureWidth);
}

// The text is measured within 12 lines and given at least 6. With a line height of 20 the limit is
// 240, and a text needing 50 still gets 120. Not const, because it also sets the label's font to
// the measured one.
CGFloat QXAgreementSheetAlertView::heightForLinkLabel() {
    UIFontPtr font = linkFont();
    const CGFloat line = font->lineHeight();
    if (linkLabel_) linkLabel_->setFont(font);
    const NSLineBreakMode mode = linkLabel_ ? linkLabel_->lineBreakMode() : NSLineBreakByWordWrapping;
    const CGSize s = NSString_sizeWithFont_constrainedToSize_lineBreakMode(
        NSLocalizedStringFromTable("STRING_AGREEMENT_MSG", "SignIn", ""), font, CGSizeMake(kMeasureWidth, 12 * line),
        mode);
    return std::max(6 * line, s.height);
}

// This sum has to follow the same steps as the y walk in validateLayout(); a change in one without
// the other leaves the buttons outside the container or a gap below them.
CGFloat QXAgreementSheetAlertView::preferredHeight() {
    CGFloat h = kTopMargin;
    if (!title_.empty()) {
        h = kTopMargin + heightForTitleLabel();
        if (h > kTopMargin) h += kMargin;
    }
    h += heightForLinkLabel();
    if (!items_.empty()) {
        if (h > kTopMargin) h += kMargin;
        const size_t n = items_.size();
        if (n > 2) {
            // Each step includes the gap below a button, and the last gap is taken off because the
            // return adds kMargin. Three items give 3 * kButtonStep - kMargin, plus 5 for the
            // lowered last button. One or two items share a single row.
            h += kButtonStep * static_cast<CGFloat>(n) - kMargin;
            if (buttons_.size() >= 3) h += 5;
        } else {
            h += kButtonHeight;
        }
    }
    return h + kMargin;
}

void QXAgreementSheetAlertView::validateLayout() {
    if (!layoutDirty_) return;
    layoutDirty_ = false;
    if (!containerView_) return;
    const CGFloat h = preferredHeight();
    const CGRect b = bounds();
    // The transform is reset first because UIKit leaves a view's frame undefined under any other
    // transform, and a zoom may have left one.
    containerView_->setTransform(CGAffineTransformIdentity);
    containerView_->setFrame(CGRectMake((b.size.width - kWidth) / 2, (b.size.height - h) / 2, kWidth, h));
    CALayer* layer = containerView_->layer();
    // The path is built from the bounds just set, so it has to follow setFrame().
    layer->setShadowPath(UIBezierPath_roundedRect(containerView_->bounds(), layer->cornerRadius()));
    const CGFloat width = containerView_->bounds().size.width;

    CGFloat y = kTopMargin;
    if (titleLabel_) {
        titleLabel_->setText(title_);
        const CGFloat t = heightForTitleLabel();
        titleLabel_->setFrame(CGRectMake(kMargin, kTopMargin, width - 2 * kMargin, t));
        y = kTopMargin + t;
    }
    if (linkLabel_) {
        if (y > kTopMargin) y += kMargin;
        const CGFloat l = heightForLinkLabel();
        linkLabel_->setFrame(CGRectMake(kMargin, y, width - 2 * kMargin, l));
        y += l;
    }
    if (items_.empty()) return;
    if (y > kTopMargin) y += kMargin;
    // Two buttons sit side by side. A width of 300 gives w = 135, and the second button starts at
    // 155 and ends at 290, 10 short of the right edge.
    if (items_.size() == 2 && buttons_.size() == 2) {
        const CGFloat w = (width - 30) / 2;
        buttons_[0]->setFrame(CGRectMake(kMargin, y, w, kButtonHeight));
        buttons_[1]->setFrame(CGRectMake(w + 20, y, w, kButtonHeight));
        return;
    }
    for (size_t i = 0; i < buttons_.size(); ++i) {
        CGRect frame = CGRectMake(kMargin, y, width - 2 * kMargin, kButtonHeight);
        // The last button of a stack is set 5 lower, apart from the others; preferredHeight() adds
        // the matching 5.
        if (buttons_.size() >= 2 && i + 1 == buttons_.size()) frame.origin.y += 5;
        buttons_[i]->setFrame(frame);
        y += kButtonStep;
    }
}
