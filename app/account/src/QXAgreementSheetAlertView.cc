// QXAgreementSheetAlertView: the class-wide flag and backdrop, show and dismiss, the
// layout, the transitions and the agreement links.
#include "account/QXAgreementSheetAlertView.h"

#include <algorithm>
#include <any>

#include "agreement_language.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"

namespace {

using Block = std::function<void()>;

struct ClassState {
    bool animating = false;
    std::shared_ptr<QXAgreementSheetAlertBackgroundWindow> background;
    // The backdrop while it fades out (null: none); a show in the meantime takes it back.
    std::shared_ptr<QXAgreementSheetAlertBackgroundWindow> fading;
};

ClassState& state() {
    static ClassState s;
    return s;
}

constexpr double kBackgroundFade = 0.3;
constexpr double kFadeOut = 0.25;

}  // namespace

// ---------------------------------------------------------------------------------------
// The backdrop window and the root controller.

QXAgreementSheetAlertBackgroundWindow::QXAgreementSheetAlertBackgroundWindow(CGRect frame) : UIWindow(frame) {
    setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setOpaque(false);
    setBackgroundColor(UIColor::clearColor());
    setWindowLevel(QXAgreementSheetAlertView::kBackgroundLevel);
}

void QXAgreementSheetAlertBackgroundWindow::drawRect(CGRect rect) {
    (void)rect;
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    const CGRect b = bounds();
    const CGFloat locations[2] = {0, 1};
    const CGFloat components[8] = {0, 0, 0, 0, 0, 0, 0, 0.75};
    auto gradient = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), components, locations, 2);
    const CGPoint centre = CGPointMake(b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2);
    const CGFloat radius = std::min(b.size.width, b.size.height);
    CGContextDrawRadialGradient(c, gradient, centre, 0, centre, radius, kCGGradientDrawsAfterEndLocation);
}

void QXAgreementSheetAlertViewController::loadView() {
    setView(alertView);
}

void QXAgreementSheetAlertViewController::viewDidLoad() {
    if (alertView) alertView->setup();
}

void QXAgreementSheetAlertViewController::willRotateToInterfaceOrientation_duration(int orientation,
                                                                                   double duration) {
    UIViewController::willRotateToInterfaceOrientation_duration(orientation, duration);
    if (!alertView) return;
    alertView->resetTransition();
    alertView->invalidateLayout();
}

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

QXAgreementSheetAlertViewPtr QXAgreementSheetAlertView::init() {
    return std::make_shared<QXAgreementSheetAlertView>();
}

QXAgreementSheetAlertViewPtr QXAgreementSheetAlertView::self() {
    return std::static_pointer_cast<QXAgreementSheetAlertView>(shared_from_this());
}

void QXAgreementSheetAlertView::addButtonWithTitle_handler(const std::string& title,
                                                           QXAgreementSheetAlertHandler handler) {
    auto item = std::make_shared<QXAgreementSheetAlertItem>();
    item->title = title;
    item->action = std::move(handler);
    items_.push_back(std::move(item));
}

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

void QXAgreementSheetAlertView::setButtonFont(UIFontPtr f) {
    buttonFont_ = std::move(f);
    for (auto& b : buttons_) b->titleLabel()->setFont(buttonFont_);
}

void QXAgreementSheetAlertView::setCancelButtonColor(UIColorPtr c) {
    if (UIColorEqual(c, cancelButtonColor_)) return;
    cancelButtonColor_ = std::move(c);
    for (auto& b : buttons_) {
        b->setTitleColor_forState(cancelButtonColor_, UIControlStateNormal);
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
// Class-wide state.

bool QXAgreementSheetAlertView::isAnimating() {
    return state().animating;
}

void QXAgreementSheetAlertView::setAnimating(bool on) {
    state().animating = on;
}

std::shared_ptr<QXAgreementSheetAlertBackgroundWindow> QXAgreementSheetAlertView::backgroundWindow() {
    return state().background;
}

void QXAgreementSheetAlertView::resetClassStateForTesting() {
    auto& s = state();
    s.animating = false;
    if (s.background) s.background->setHidden(true);
    s.background.reset();
    s.fading.reset();
}

void QXAgreementSheetAlertView::showBackground() {
    auto& s = state();
    if (s.background) {
        if (s.fading == s.background) {
            s.fading.reset();
            auto w = s.background;
            UIView::animateWithDuration_delay_options_animations_completion(
                kBackgroundFade, 0, UIViewAnimationOptionBeginFromCurrentState, [w] { w->setAlpha(1); }, nullptr);
        }
        return;
    }
    auto w = std::make_shared<QXAgreementSheetAlertBackgroundWindow>(UIScreen::mainScreen()->bounds());
    s.background = w;
    w->makeKeyAndVisible();
    w->setAlpha(0);
    UIView::animateWithDuration_animations(kBackgroundFade, [w] { w->setAlpha(1); });
}

void QXAgreementSheetAlertView::hideBackgroundAnimated(bool animated) {
    auto& s = state();
    auto w = s.background;
    if (!w) return;
    if (!animated) {
        s.background.reset();
        s.fading.reset();
        w->setHidden(true);
        return;
    }
    if (s.fading == w) return;
    s.fading = w;
    UIView::animateWithDuration_delay_options_animations_completion(
        kBackgroundFade, 0, UIViewAnimationOptionBeginFromCurrentState, [w] { w->setAlpha(0); }, [w](bool) {
            auto& st = state();
            if (st.fading != w) return;  // taken back by a show
            st.fading.reset();
            if (st.background == w) st.background.reset();
            w->setHidden(true);
        });
}

// ---------------------------------------------------------------------------------------
// Show and dismiss.

void QXAgreementSheetAlertView::show() {
    if (visible_) return;
    oldKeyWindow_ = UIApplication::sharedApplication().keyWindow();
    auto& s = state();
    if (s.animating) return;  // another alert of the class is appearing or closing
    auto me = self();
    if (willShowHandler) willShowHandler(this);
    visible_ = true;
    s.animating = true;
    showBackground();
    auto controller = std::make_shared<QXAgreementSheetAlertViewController>();
    controller->alertView = me;
    if (!alertWindow_) {
        auto w = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        w->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        w->setOpaque(false);
        w->setBackgroundColor(UIColor::clearColor());
        w->setWindowLevel(kAlertLevel);
        w->setRootViewController(controller);
        alertWindow_ = w;
    }
    alertWindow_->makeKeyAndVisible();
    validateLayout();
    transitionInCompletion([me] {
        if (me->didShowHandler) me->didShowHandler(me.get());
        state().animating = false;
    });
}

void QXAgreementSheetAlertView::dismissAnimated(bool animated) {
    auto me = self();
    const bool wasVisible = visible_;
    if (wasVisible && willDismissHandler) willDismissHandler(this);
    auto completion = [me, wasVisible] {
        me->visible_ = false;
        me->teardown();
        state().animating = false;
        if (wasVisible && me->didDismissHandler) me->didDismissHandler(me.get());
    };
    if (animated && wasVisible) {
        state().animating = true;
        transitionOutCompletion(completion);
        hideBackgroundAnimated(true);
    } else if (wasVisible) {
        completion();
        hideBackgroundAnimated(false);
    }
    auto key = oldKeyWindow_.lock();
    if (!key) {
        auto windows = UIApplication::sharedApplication().windows();
        if (!windows.empty()) key = windows.front();
    }
    if (key) {
        key->makeKeyWindow();
        key->setHidden(false);
    }
}

void QXAgreementSheetAlertView::buttonAction(QXAlertButton* button) {
    // One press per showing: a tap that reaches a button while the alert zooms in or
    // fades out (a second tap on the same alert) must not run a callback again.
    if (!button || !visible_ || dismissing_ || state().animating) return;
    dismissing_ = true;
    state().animating = true;
    const int index = button->tag();
    if (index >= 0 && static_cast<size_t>(index) < items_.size()) {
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
    setupContainerView();
    updateTitleLabel();
    updateLinkLabel();
    setupButtons();
    invalidateLayout();
}

void QXAgreementSheetAlertView::teardown() {
    if (containerView_) containerView_->removeFromSuperview();
    containerView_.reset();
    titleLabel_.reset();
    linkLabel_.reset();
    buttons_.clear();
    if (alertWindow_) {
        alertWindow_->setRootViewController(nullptr);
        alertWindow_->setHidden(true);
    }
    alertWindow_.reset();
    layoutDirty_ = false;
    dismissing_ = false;
}

void QXAgreementSheetAlertView::setupContainerView() {
    containerView_ = std::make_shared<QXAlertContainerView>(bounds());
    containerView_->setBackgroundColor(UIColor::clearColor());
    containerView_->setOpaque(false);
    CALayer* layer = containerView_->layer();
    layer->setCornerRadius(cornerRadius_);
    layer->setShadowOffset(CGSizeMake(0, 0));
    layer->setShadowRadius(shadowRadius_);
    layer->setShadowOpacity(0.5);
    addSubview(containerView_);
}

void QXAgreementSheetAlertView::updateTitleLabel() {
    if (!title_.empty()) {
        if (!titleLabel_) {
            titleLabel_ = std::make_shared<UILabel>(bounds());
            titleLabel_->setTextAlignment(NSTextAlignmentCenter);
            titleLabel_->setBackgroundColor(UIColor::clearColor());
            titleLabel_->setFont(titleFont_);
            titleLabel_->setTextColor(titleColor_);
            titleLabel_->setAdjustsFontSizeToFitWidth(true);
            titleLabel_->setMinimumFontSize(titleFont_->pointSize() * 0.75);
            if (containerView_) containerView_->addSubview(titleLabel_);
        }
        titleLabel_->setText(title_);
    } else if (titleLabel_) {
        titleLabel_->removeFromSuperview();
        titleLabel_.reset();
    }
    invalidateLayout();
}

UIFontPtr QXAgreementSheetAlertView::linkFont() const {
    static const char* const kSmaller[] = {"ja", "fr", "da", "de", "el", "es", "fi", "it", "nl",
                                           "tr", "ar", "sv", "hu", "pl", "pt-PT", "pt", "cs", "ru"};
    const std::string language = QXAgreementFirstLanguage();
    const bool smaller = std::any_of(std::begin(kSmaller), std::end(kSmaller),
                                     [&](const char* l) { return language == l; });
    return UIFont::boldSystemFontOfSize(smaller ? 14 : 16);
}

void QXAgreementSheetAlertView::updateLinkLabel() {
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
    layoutDirty_ = true;
    setNeedsLayout();
}

CGFloat QXAgreementSheetAlertView::heightForTitleLabel() const {
    if (!titleLabel_ || title_.empty()) return 0;
    CGFloat actual = 0;
    return NSString_sizeWithFont_minFontSize_actualFontSize_forWidth_lineBreakMode(
               title_, titleLabel_->font(), titleLabel_->minimumFontSize(), &actual, kMeasureWidth,
               titleLabel_->lineBreakMode())
        .height;
}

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
    containerView_->setTransform(CGAffineTransformIdentity);
    containerView_->setFrame(CGRectMake((b.size.width - kWidth) / 2, (b.size.height - h) / 2, kWidth, h));
    CALayer* layer = containerView_->layer();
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
    if (items_.size() == 2 && buttons_.size() == 2) {
        const CGFloat w = (width - 30) / 2;
        buttons_[0]->setFrame(CGRectMake(kMargin, y, w, kButtonHeight));
        buttons_[1]->setFrame(CGRectMake(w + 20, y, w, kButtonHeight));
        return;
    }
    for (size_t i = 0; i < buttons_.size(); ++i) {
        CGRect frame = CGRectMake(kMargin, y, width - 2 * kMargin, kButtonHeight);
        if (buttons_.size() >= 2 && i + 1 == buttons_.size()) frame.origin.y += 5;
        buttons_[i]->setFrame(frame);
        y += kButtonStep;
    }
}

// ---------------------------------------------------------------------------------------
// Transitions.

void QXAgreementSheetAlertView::transitionInCompletion(std::function<void()> completion) {
    auto body = containerView_;
    if (!body) {
        if (completion) completion();
        return;
    }
    using T = CAMediaTimingFunction;
    auto a = CAAnimation::keyframe("transform.scale", {{1.2}, {1.0}});
    a->keyTimes = {0, 1};
    a->timingFunctions = {T::linear, T::linear, T::easeOut};
    a->duration = 0.15;
    a->delegate = self();
    a->setValue_forKey(Block(std::move(completion)), "handler");
    body->layer()->addAnimation_forKey(std::move(a), "bounceAndFade");
}

void QXAgreementSheetAlertView::transitionOutCompletion(std::function<void()> completion) {
    auto body = containerView_;
    if (!body) {
        if (completion) completion();
        return;
    }
    UIView::animateWithDuration_animations_completion(kFadeOut, [body] { body->setAlpha(0); },
                                                      [completion](bool) {
                                                          if (completion) completion();
                                                      });
}

void QXAgreementSheetAlertView::resetTransition() {
    if (containerView_) containerView_->layer()->removeAllAnimations();
}

void QXAgreementSheetAlertView::animationDidStop_finished(CAAnimation* animation, bool finished) {
    (void)finished;
    if (!animation) return;
    std::any stored = animation->valueForKey("handler");
    if (auto* block = std::any_cast<Block>(&stored); block && *block) (*block)();
}
