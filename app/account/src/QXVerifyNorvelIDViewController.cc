#include "account/QXVerifyNorvelIDViewController.h"

std::shared_ptr<QXVerifyNorvelIDViewController> QXVerifyNorvelIDViewController::init() {
    return initWithNibName_bundle("QXVerifyNorvelIDViewController", nullptr);
}

std::shared_ptr<QXVerifyNorvelIDViewController> QXVerifyNorvelIDViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXVerifyNorvelIDViewController>(nibName, std::move(bundle));
}

QXVerifyNorvelIDViewController::QXVerifyNorvelIDViewController(const std::string& nibName,
                                                               std::shared_ptr<NSObject> bundle)
    : UIViewController(nibName, std::move(bundle)) {}
QXVerifyNorvelIDViewController::~QXVerifyNorvelIDViewController() = default;

void QXVerifyNorvelIDViewController::doSignin(UIControl*) {}
void QXVerifyNorvelIDViewController::sendMailAgain(UIControl*) {}
void QXVerifyNorvelIDViewController::didTapLabelWithGesture(UIGestureRecognizer*) {}
void QXVerifyNorvelIDViewController::closeSignInPages(const NSNotification*) {}
void QXVerifyNorvelIDViewController::showWelcomePage(const NSNotification*) {}
void QXVerifyNorvelIDViewController::signIn() {}
bool QXVerifyNorvelIDViewController::canUseNetWork() { return false; }
void QXVerifyNorvelIDViewController::showSignInProgress() {}
void QXVerifyNorvelIDViewController::closeSignInProgress() {}
void QXVerifyNorvelIDViewController::changeLayoutToPortrait() {}
void QXVerifyNorvelIDViewController::changeLayoutToLandscape() {}
void QXVerifyNorvelIDViewController::unableConnectToNetwork() {}
void QXVerifyNorvelIDViewController::failToReachHTTP() {}
void QXVerifyNorvelIDViewController::sslError() {}
void QXVerifyNorvelIDViewController::norvelIDNotActivated() {}
void QXVerifyNorvelIDViewController::norvelIDIsOnHold() {}
void QXVerifyNorvelIDViewController::failToLinkNonNorvelDevice() {}
void QXVerifyNorvelIDViewController::exceedsDevicesLimit() {}
void QXVerifyNorvelIDViewController::failToUnknownError(int) {}
void QXVerifyNorvelIDViewController::viewDidLoad() {}
bool QXVerifyNorvelIDViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }
unsigned QXVerifyNorvelIDViewController::supportedInterfaceOrientations() {
    return UIViewController::supportedInterfaceOrientations();
}
void QXVerifyNorvelIDViewController::signIn(bool) {}
void QXVerifyNorvelIDViewController::attempt(bool) {}
void QXVerifyNorvelIDViewController::enableSignIn() {}
void QXVerifyNorvelIDViewController::observe() {}
