#include "account/QXAgreementSheetAlertView.h"

QXAgreementSheetAlertBackgroundWindow::QXAgreementSheetAlertBackgroundWindow(CGRect frame) : UIWindow(frame) {}
void QXAgreementSheetAlertBackgroundWindow::drawRect(CGRect) {}
void QXAgreementSheetAlertViewController::loadView() { setView(alertView); }
void QXAgreementSheetAlertViewController::viewDidLoad() {}
void QXAgreementSheetAlertViewController::willRotateToInterfaceOrientation_duration(int, double) {}
QXAgreementSheetAlertViewPtr QXAgreementSheetAlertView::init() { return std::make_shared<QXAgreementSheetAlertView>(); }
QXAgreementSheetAlertView::QXAgreementSheetAlertView() = default;
QXAgreementSheetAlertView::~QXAgreementSheetAlertView() = default;
void QXAgreementSheetAlertView::addButtonWithTitle_handler(const std::string& t, QXAgreementSheetAlertHandler h) {
    auto item = std::make_shared<QXAgreementSheetAlertItem>();
    item->title = t;
    item->action = std::move(h);
    items_.push_back(item);
}
void QXAgreementSheetAlertView::show() {}
void QXAgreementSheetAlertView::dismissAnimated(bool) {}
void QXAgreementSheetAlertView::setTitle(const std::string& t) { title_ = t; }
void QXAgreementSheetAlertView::setTitleColor(UIColorPtr c) { titleColor_ = c; }
void QXAgreementSheetAlertView::setMessageColor(UIColorPtr c) { messageColor_ = c; }
void QXAgreementSheetAlertView::setTitleFont(UIFontPtr f) { titleFont_ = f; }
void QXAgreementSheetAlertView::setMessageFont(UIFontPtr f) { messageFont_ = f; }
void QXAgreementSheetAlertView::setButtonFont(UIFontPtr f) { buttonFont_ = f; }
void QXAgreementSheetAlertView::setCancelButtonColor(UIColorPtr c) { cancelButtonColor_ = c; }
void QXAgreementSheetAlertView::setCornerRadius(CGFloat r) { cornerRadius_ = r; }
void QXAgreementSheetAlertView::setShadowRadius(CGFloat r) { shadowRadius_ = r; }
bool QXAgreementSheetAlertView::isAnimating() { return false; }
void QXAgreementSheetAlertView::setAnimating(bool) {}
void QXAgreementSheetAlertView::showBackground() {}
void QXAgreementSheetAlertView::hideBackgroundAnimated(bool) {}
std::shared_ptr<QXAgreementSheetAlertBackgroundWindow> QXAgreementSheetAlertView::backgroundWindow() { return nullptr; }
void QXAgreementSheetAlertView::resetClassStateForTesting() {}
void QXAgreementSheetAlertView::layoutSubviews() {}
void QXAgreementSheetAlertView::invalidateLayout() {}
void QXAgreementSheetAlertView::validateLayout() {}
CGFloat QXAgreementSheetAlertView::preferredHeight() { return 0; }
CGFloat QXAgreementSheetAlertView::heightForTitleLabel() const { return 0; }
CGFloat QXAgreementSheetAlertView::heightForLinkLabel() { return 0; }
void QXAgreementSheetAlertView::setup() {}
void QXAgreementSheetAlertView::teardown() {}
void QXAgreementSheetAlertView::setupContainerView() {}
void QXAgreementSheetAlertView::updateTitleLabel() {}
void QXAgreementSheetAlertView::updateLinkLabel() {}
void QXAgreementSheetAlertView::setupButtons() {}
std::shared_ptr<QXAlertButton> QXAgreementSheetAlertView::buttonForItemIndex(size_t) { return nullptr; }
void QXAgreementSheetAlertView::transitionInCompletion(std::function<void()>) {}
void QXAgreementSheetAlertView::transitionOutCompletion(std::function<void()>) {}
void QXAgreementSheetAlertView::resetTransition() {}
void QXAgreementSheetAlertView::animationDidStop_finished(CAAnimation*, bool) {}
std::string QXAgreementSheetAlertView::getTermOfServiceString() { return {}; }
std::string QXAgreementSheetAlertView::getPrivacyPolicyString() { return {}; }
std::string QXAgreementSheetAlertView::getTermOfServiceLink() { return {}; }
std::string QXAgreementSheetAlertView::getPrivacyPolicyLink() { return {}; }
void QXAgreementSheetAlertView::buttonAction(QXAlertButton*) {}
void QXAgreementSheetAlertView::attributedLabel_didSelectLinkWithURL(UIAttributedLabel*, const std::string&) {}
QXAgreementSheetAlertViewPtr QXAgreementSheetAlertView::self() { return nullptr; }
UIFontPtr QXAgreementSheetAlertView::linkFont() const { return nullptr; }
