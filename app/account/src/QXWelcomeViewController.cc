#include "account/QXWelcomeViewController.h"

std::shared_ptr<QXWelcomeViewController> QXWelcomeViewController::initWithNibName_bundle(const std::string& nibName,
                                                                           std::shared_ptr<NSObject> bundle) {
    (void)nibName;
    (void)bundle;
    return nullptr;
}

std::shared_ptr<QXWelcomeViewController> QXWelcomeViewController::initForTams_bundle(const std::string& nibName,
                                                                       std::shared_ptr<NSObject> bundle) {
    (void)nibName;
    (void)bundle;
    return nullptr;
}

void QXWelcomeViewController::btnClicked(UIButton* sender) {
    (void)sender;
}

void QXWelcomeViewController::howToSignUp(UIButton* sender) {
    (void)sender;
}

void QXWelcomeViewController::videoLink(UIButton* sender) {
    (void)sender;
}

void QXWelcomeViewController::registerNewAccount(UIButton* sender) {
    (void)sender;
}

void QXWelcomeViewController::cancel(UIButton* sender) {
    (void)sender;
}

bool QXWelcomeViewController::webView_shouldStartLoadWithRequest_navigationType(UIWebView* w, const NSURLRequest& request,
                                                           UIWebViewNavigationType type) {
    (void)w;
    (void)request;
    (void)type;
    return false;
}

void QXWelcomeViewController::webViewDidFinishLoad(UIWebView* w) {
    (void)w;
}

void QXWelcomeViewController::getVideoID() {
}

std::string QXWelcomeViewController::videoIdFromAddress(const std::string& address, const std::string& firstLanguage) {
    (void)address;
    (void)firstLanguage;
    return {};
}

bool QXWelcomeViewController::checkUserAccount() {
    return false;
}

bool QXWelcomeViewController::canUseNetWork() {
    return false;
}

void QXWelcomeViewController::unableConnectToNetwork() {
}

void QXWelcomeViewController::failToReachHTTP() {
}

void QXWelcomeViewController::changeLayoutToPortrait() {
}

void QXWelcomeViewController::changeLayoutToLandscape() {
}

void QXWelcomeViewController::loadView() {
}

void QXWelcomeViewController::viewDidLoad() {
}

void QXWelcomeViewController::viewWillAppear(bool animated) {
    (void)animated;
}

void QXWelcomeViewController::viewDidUnload() {
}

void QXWelcomeViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) {
    (void)orientation;
    (void)duration;
}

bool QXWelcomeViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    (void)orientation;
    return false;
}

unsigned QXWelcomeViewController::supportedInterfaceOrientations() {
    return 0;
}

std::string QXWelcomeViewController::videoServiceHost() {
    return {};
}

void QXWelcomeViewController::runPlayerSetUp() {
}
