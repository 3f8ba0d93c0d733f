#include "account/QXSignUpViewController.h"

#include "account/QXVerifyNorvelIDViewController.h"

std::shared_ptr<QXSignUpViewController> QXSignUpViewController::init() {
    return initWithNibName_bundle("QXSignUpViewController", nullptr);
}

std::shared_ptr<QXSignUpViewController> QXSignUpViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXSignUpViewController>(nibName, std::move(bundle));
}

QXSignUpViewController::QXSignUpViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle)
    : UIViewController(nibName, std::move(bundle)) {}

void QXSignUpViewController::accountChanged(UIControl*) {}
void QXSignUpViewController::passwordChanged(UIControl*) {}
void QXSignUpViewController::confirmPasswordChanged(UIControl*) {}
void QXSignUpViewController::firstNameChanged(UIControl*) {}
void QXSignUpViewController::lasttNameChanged(UIControl*) {}
void QXSignUpViewController::hideKeyboard(UIGestureRecognizer*) {}
void QXSignUpViewController::animeTextFiled_up(UITextField*, bool) {}
void QXSignUpViewController::doSignUp(UIControl*) {}
void QXSignUpViewController::back(UIControl*) {}
bool QXSignUpViewController::canUseNetWork() { return false; }
bool QXSignUpViewController::NSStringIsValidEmail(const std::string&) { return false; }
void QXSignUpViewController::showAgreementAlert() {}
void QXSignUpViewController::showSignUpAlert() {}
void QXSignUpViewController::closeSigninAlert() {}
void QXSignUpViewController::unableConnectToNetwork() {}
void QXSignUpViewController::emailFormatInvalid() {}
void QXSignUpViewController::emailRegistered() {}
void QXSignUpViewController::changeLayoutToLandscape() {}
void QXSignUpViewController::viewDidLoad() {}
bool QXSignUpViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }
unsigned QXSignUpViewController::supportedInterfaceOrientations() { return UIViewController::supportedInterfaceOrientations(); }
void QXSignUpViewController::willAnimateRotationToInterfaceOrientation_duration(int, double) {}
bool QXSignUpViewController::textField_shouldChangeCharactersInRange_replacementString(UITextField*, NSRange,
                                                                                       const std::string&) {
    return true;
}
bool QXSignUpViewController::textFieldShouldReturn(UITextField*) { return false; }
void QXSignUpViewController::textFieldDidBeginEditing(UITextField*) {}
void QXSignUpViewController::textFieldDidEndEditing(UITextField*) {}
bool QXSignUpViewController::gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer*, UITouch*) { return true; }
UITableViewCellPtr QXSignUpViewController::tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) { return nullptr; }
void QXSignUpViewController::tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath) {}
void QXSignUpViewController::cancelSelectCountry() {}
void QXSignUpViewController::selectCountry(int32_t) {}
void QXSignUpViewController::alertView_clickedButtonAtIndex(QXAlertView*, int) {}
void QXSignUpViewController::updateSignUpButton() {}
void QXSignUpViewController::passwordPairChanged(bool) {}
void QXSignUpViewController::startRegistration() {}
