/*
 * Builds the alert that reports a changed password and reads a password from its first text field.
 * create sets the texts and buttons, setNorvelID then formats the account name into the message,
 * and password and clearPassword work on the field at index 0.
 */
#include "shell/QXPasswordChangeAlertView.h"

#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"

std::shared_ptr<QXPasswordChangeAlertView> QXPasswordChangeAlertView::create() {
    auto alert = std::make_shared<QXPasswordChangeAlertView>();
    alert->setTitle(NSLocalizedStringFromTable("STRING_PASSWORD_CHANGED", "SignIn", ""));
    alert->setMessage(NSLocalizedStringFromTable("STRING_PASSWORD_CHANGED_MSG", "SignIn", ""));
    alert->alertViewStyle = 1;
    // The handler captures nothing, so the alert holds no reference to itself; it only posts the
    // notification.
    alert->addButtonWithTitle_type_handler(NSLocalizedStringFromTable("STRING_SIGN_IN_PAGE", "SignIn", ""),
                                           QXAlertButtonTypeCancel, [](QXAlertView*) {
                                               NSNotificationCenter::defaultCenter().postNotificationName_object(
                                                   QXNotificationShowSignInPage, nullptr);
                                           });
    alert->addButtonWithTitle(NSLocalizedStringFromTable("STRING_OK", "SignIn", ""));
    return alert;
}

void QXPasswordChangeAlertView::setNorvelID(const std::string& accountName) {
    norvelID_ = accountName;
    setMessage(NSString::stringWithFormat(NSLocalizedStringFromTable("STRING_PASSWORD_CHANGED_MSG", "SignIn", ""),
                                          accountName));
}

void QXPasswordChangeAlertView::clearPassword() {
    if (auto field = textFieldAtIndex(0)) field->setText("");
}

std::string QXPasswordChangeAlertView::password() const {
    auto field = textFieldAtIndex(0);
    // An empty string can mean an empty field or no field at all.
    return field ? field->text() : std::string();
}
