// QXPasswordChangeAlertView: the alert that tells a signed-out user the account's password
// was changed elsewhere and asks for the new one. This is its minimal form: the account
// name it was made for, a password field that is cleared before each showing, and a
// button that leads to the sign-in screen (QXNotificationShowSignInPage).
//
// Thread safety: main thread only, as every alert.
#ifndef ZQE_APP_SHELL_QXPASSWORDCHANGEALERTVIEW_H
#define ZQE_APP_SHELL_QXPASSWORDCHANGEALERTVIEW_H

#include <memory>
#include <string>

#include "ui/QXAlertView.h"

// Posted (no sender, no user info) when the user chooses to go to the sign-in screen.
#define QXNotificationShowSignInPage "QXNotificationShowSignInPage"

class QXPasswordChangeAlertView : public QXAlertView {
public:
    // Title and message from the table "SignIn"; buttons "STRING_SIGN_IN_PAGE" (0) and
    // "STRING_OK" (1); one password field.
    static std::shared_ptr<QXPasswordChangeAlertView> create();

    const std::string& norvelID() const { return norvelID_; }
    void setNorvelID(const std::string& accountName);
    void clearPassword();
    std::string password() const;

private:
    std::string norvelID_;
};

#endif
