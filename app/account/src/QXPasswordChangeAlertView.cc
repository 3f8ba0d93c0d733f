#include "account/QXPasswordChangeAlertView.h"

QXPasswordChangeAlertBackgroundWindow::QXPasswordChangeAlertBackgroundWindow(CGRect frame) : UIWindow(frame) {}
void QXPasswordChangeAlertBackgroundWindow::drawRect(CGRect) {}
void QXPasswordChangeAlertViewController::loadView() { setView(alertView); }
void QXPasswordChangeAlertViewController::viewDidLoad() {}
void QXPasswordChangeAlertViewController::willRotateToInterfaceOrientation_duration(int, double) {}
QXPasswordChangeAlertViewPtr QXPasswordChangeAlertView::init() { return std::make_shared<QXPasswordChangeAlertView>(); }
QXPasswordChangeAlertView::QXPasswordChangeAlertView() = default;
QXPasswordChangeAlertView::~QXPasswordChangeAlertView() = default;
void QXPasswordChangeAlertView::setNorvelID(const std::string& n) { norvelID_ = n; }
void QXPasswordChangeAlertView::setTitle(const std::string& t) { title_ = t; }
void QXPasswordChangeAlertView::clearPassword() {}
std::string QXPasswordChangeAlertView::password() const { return {}; }
void QXPasswordChangeAlertView::show() {}
void QXPasswordChangeAlertView::dismissAnimated(bool) {}
void QXPasswordChangeAlertView::dismissWithClickedButtonIndex_animated(int, bool) {}
void QXPasswordChangeAlertView::buttonAction(QXAlertButton*) {}
void QXPasswordChangeAlertView::doSignIn() {}
void QXPasswordChangeAlertView::setupLoadingView() {}
void QXPasswordChangeAlertView::setNeedsDisplay() {}
void QXPasswordChangeAlertView::failToSignIn() {}
void QXPasswordChangeAlertView::failToReachHTTP() {}
void QXPasswordChangeAlertView::reportIssue() {}
void QXPasswordChangeAlertView::alertView_clickedButtonAtIndex(QXAlertView*, int) {}
void QXPasswordChangeAlertView::textFieldDidBeginEditing(UITextField*) {}
bool QXPasswordChangeAlertView::textFieldShouldReturn(UITextField*) { return true; }
bool QXPasswordChangeAlertView::textField_shouldChangeCharactersInRange_replacementString(UITextField*, NSRange,
                                                                                         const std::string&) {
    return true;
}
void QXPasswordChangeAlertView::attributedLabel_didSelectLinkWithURL(UIAttributedLabel*, const std::string&) {}
bool QXPasswordChangeAlertView::isAnimating() { return false; }
void QXPasswordChangeAlertView::setAnimating(bool) {}
void QXPasswordChangeAlertView::showBackground() {}
void QXPasswordChangeAlertView::hideBackgroundAnimated(bool) {}
std::shared_ptr<QXPasswordChangeAlertBackgroundWindow> QXPasswordChangeAlertView::backgroundWindow() { return nullptr; }
void QXPasswordChangeAlertView::resetClassStateForTesting() {}
void QXPasswordChangeAlertView::layoutSubviews() {}
void QXPasswordChangeAlertView::invalidateLayout() {}
void QXPasswordChangeAlertView::validateLayout() {}
CGFloat QXPasswordChangeAlertView::heightForTitleLabel() const { return 0; }
void QXPasswordChangeAlertView::setup() {}
void QXPasswordChangeAlertView::teardown() {}
void QXPasswordChangeAlertView::setupContainerView() {}
void QXPasswordChangeAlertView::updateTitleLabel() {}
void QXPasswordChangeAlertView::updateLinkLabel() {}
void QXPasswordChangeAlertView::transitionInCompletion(std::function<void()>) {}
void QXPasswordChangeAlertView::transitionOutCompletion(std::function<void()>) {}
void QXPasswordChangeAlertView::resetTransition() {}
void QXPasswordChangeAlertView::animationDidStop_finished(CAAnimation*, bool) {}
