#include "account/QXSignInViewController.h"

std::shared_ptr<QXSignInViewController> QXSignInViewController::initWithMediator(const QXMediatorPtr& mediator) {
    return std::make_shared<QXSignInViewController>(mediator);
}
QXSignInViewController::~QXSignInViewController() = default;

void QXSignInViewController::doSignin(UIButton* sender) {
    (void)sender;
}

void QXSignInViewController::signIn(bool agreement) {
    (void)agreement;
}

void QXSignInViewController::backToSignIn() {
}

void QXSignInViewController::enableIndicator(bool on) {
    (void)on;
}

bool QXSignInViewController::canUseNetWork() {
    return false;
}

void QXSignInViewController::failToSignIn() {
}

void QXSignInViewController::failToReachHTTP() {
}

void QXSignInViewController::unableConnectToNetwork() {
}

void QXSignInViewController::sslError() {
}

void QXSignInViewController::norvelIDNotActivated() {
}

void QXSignInViewController::norvelIDIsOnHold() {
}

void QXSignInViewController::exceedsDevicesLimit() {
}

void QXSignInViewController::failToLinkNonNorvelDeviceFirst() {
}

void QXSignInViewController::failToLinkNonNorvelDevice() {
}

void QXSignInViewController::showAgreementAlert() {
}

void QXSignInViewController::reportIssue() {
}

void QXSignInViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    (void)alert;
    (void)index;
}

int QXSignInViewController::lastResult() {
    return 0;
}

bool QXSignInViewController::isSigningIn() {
    return false;
}

void QXSignInViewController::loadView() {
}

void QXSignInViewController::viewDidLoad() {
}

void QXSignInViewController::viewWillAppear(bool animated) {
    (void)animated;
}

void QXSignInViewController::viewDidAppear(bool animated) {
    (void)animated;
}

void QXSignInViewController::viewDidDisappear(bool animated) {
    (void)animated;
}

void QXSignInViewController::viewDidUnload() {
}

unsigned QXSignInViewController::supportedInterfaceOrientations() {
    return 0;
}

bool QXSignInViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    (void)orientation;
    return false;
}

int QXSignInViewController::preferredInterfaceOrientationForPresentation() {
    return 0;
}

void QXSignInViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) {
    (void)orientation;
    (void)duration;
}

void QXSignInViewController::changeLayoutToPortrait() {
}

void QXSignInViewController::changeLayoutToLandscape() {
}

void QXSignInViewController::changeLandscapeForgetPasswordSize() {
}

void QXSignInViewController::keyboardWillShow(const NSNotification& note) {
    (void)note;
}

void QXSignInViewController::keyboardWillHide(const NSNotification& note) {
    (void)note;
}

void QXSignInViewController::touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) {
    (void)touches;
    (void)event;
}

void QXSignInViewController::dismissKeyboard() {
}

void QXSignInViewController::accountChanged(UITextField* sender) {
    (void)sender;
}

void QXSignInViewController::passwordChanged(UITextField* sender) {
    (void)sender;
}

void QXSignInViewController::deleteEmail(UIButton* sender) {
    (void)sender;
}

void QXSignInViewController::deletePassword(UIButton* sender) {
    (void)sender;
}

bool QXSignInViewController::textFieldShouldReturn(UITextField* field) {
    (void)field;
    return false;
}

bool QXSignInViewController::textField_shouldChangeCharactersInRange_replacementString(UITextField* field, NSRange range,
                                                                   const std::string& replacement) {
    (void)field;
    (void)range;
    (void)replacement;
    return false;
}

void QXSignInViewController::performDone(UIButton* sender) {
    (void)sender;
}

int QXSignInViewController::recordedOrientation() {
    return 0;
}

void QXSignInViewController::forgetPassword(UIButton* sender) {
    (void)sender;
}

void QXSignInViewController::back(UIButton* sender) {
    (void)sender;
}

void QXSignInViewController::showFirstRunPage(const NSNotification& note) {
    (void)note;
}

void QXSignInViewController::showFirstRunPagebyPresent() {
}

void QXSignInViewController::closeSignInPage() {
}

void QXSignInViewController::closeWelcomePage() {
}

void QXSignInViewController::openHowToSignPage() {
}

void QXSignInViewController::isThisYouYES() {
}

void QXSignInViewController::isThisYouNO() {
}

void QXSignInViewController::showAlertPool() {
}

void QXSignInViewController::showSigninAlert() {
}

void QXSignInViewController::closeSigninAlert() {
}

QXWelcomeViewControllerPtr QXSignInViewController::welcomePage() {
    return nullptr;
}

std::shared_ptr<QXFirstRunViewController> QXSignInViewController::firstRunPage() {
    return nullptr;
}

QXAlertViewPtr QXSignInViewController::signingAlert() {
    return nullptr;
}

void QXSignInViewController::initGui() {
}

void QXSignInViewController::attempt(bool agreement, const std::string& name, const std::string& pass, bool retried) {
    (void)agreement;
    (void)name;
    (void)pass;
    (void)retried;
}

void QXSignInViewController::handleResult(int code, bool agreement, const std::string& name, const std::string& pass, bool retried) {
    (void)code;
    (void)agreement;
    (void)name;
    (void)pass;
    (void)retried;
}

void QXSignInViewController::showOkAlert(const std::optional<std::string>& title, const std::optional<std::string>& message,
                     bool withDelegate) {
    (void)title;
    (void)message;
    (void)withDelegate;
}

void QXSignInViewController::placeForgetPassword(CGFloat centreX, CGFloat y, CGFloat width) {
    (void)centreX;
    (void)y;
    (void)width;
}

QXWelcomeViewControllerPtr QXSignInViewController::makeWelcomePage() {
    return nullptr;
}
