// QXPasswordChangeAlertView: asks for the account's password again after the daemon
// signed the user out because the session is no longer valid (the password was changed
// elsewhere). It shows the account id, a link that gives this account up (it leads to
// the sign-in screen), a password field and a sign-in button. Signing in with the typed
// password sets the cloud configuration up again, posts QXNotificationCloseVerifyID and
// closes the alert; a failure shows its message and brings the form back.
//
// It floats like the agreement sheet, on the same mechanism (ui/QXWindowedAlert.h: a
// window of its own at level 1999 over a backdrop window at 1998, a class-wide animating
// flag, a zoom-in and a fade-out), with its own flag and backdrop. The form is rebuilt on every show.
//
// Thread safety: main thread only; the sign-in itself runs on a global queue and hands
// its result back to the main queue.
#ifndef ZQE_APP_ACCOUNT_QXPASSWORDCHANGEALERTVIEW_H
#define ZQE_APP_ACCOUNT_QXPASSWORDCHANGEALERTVIEW_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/QXAlertView.h"
#include "ui/QXLoadingView.h"
#include "ui/QXWindowedAlert.h"
#include "uikit/UIAttributedLabel.h"
#include "uikit/UITextField.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

// Posted (no sender, no user info) when the user chooses to go to the sign-in screen.
#ifndef QXNotificationShowSignInPage
#define QXNotificationShowSignInPage "QXNotificationShowSignInPage"
#endif
// Posted (no sender, no user info) when the account signed in again: the verify-account
// page closes.
#ifndef QXNotificationCloseVerifyID
#define QXNotificationCloseVerifyID "QXNotificationCloseVerifyID"
#endif
// Posted (no sender, no user info) to close the sign-up screens (all-datasets service).
#ifndef QXNotificationCloseSignUp
#define QXNotificationCloseSignUp "QXNotificationCloseSignUp"
#endif

// The link address of the sign-out link.
inline constexpr const char* QXPasswordChangeSignOutAction = "action:Sign_out";

class QXPasswordChangeAlertView;
using QXPasswordChangeAlertViewPtr = std::shared_ptr<QXPasswordChangeAlertView>;

class QXPasswordChangeAlertItem : public NSObject {
public:
    std::string title;
};

// The backdrop: the radial gradient of the windowed alerts (ui/QXWindowedAlert.h).
using QXPasswordChangeAlertBackgroundWindow = QXAlertBackgroundWindow;

class QXPasswordChangeAlertView : public UIView,
                                  public UITextFieldDelegate,
                                  public UIAttributedLabelDelegate,
                                  public QXAlertViewDelegate {
public:
    static constexpr CGFloat kWidth = 300, kHeight = 220;
    static constexpr CGFloat kKeyboardCorrection = 60;
    static constexpr size_t kMaxPasswordLength = 320;
    static constexpr UIWindowLevel kBackgroundLevel = 1998, kAlertLevel = 1999;

    // Title STRING_SIGN_IN_NORVELCLOUD (table "SignIn"). The view must be owned by a
    // shared pointer; create() is the same as init().
    static QXPasswordChangeAlertViewPtr init();
    static QXPasswordChangeAlertViewPtr create() { return init(); }
    QXPasswordChangeAlertView();
    ~QXPasswordChangeAlertView() override;

    const std::string& norvelID() const { return norvelID_; }
    void setNorvelID(const std::string& accountName);
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    // Empties the field and disables (and dims) the sign-in button.
    void clearPassword();
    // The text in the password field (empty when the form is not built).
    std::string password() const;

    void show();
    void dismissAnimated(bool animated);
    // The index is ignored.
    void dismissWithClickedButtonIndex_animated(int index, bool animated);
    bool isVisible() const { return visible_; }

    // Sign-in.
    void buttonAction(QXAlertButton* button);
    void doSignIn();
    void setupLoadingView();
    // Moves the alert up by the keyboard correction (hidden around the move).
    void setNeedsDisplay();

    // Result messages, and the delegate call when one was closed.
    void failToSignIn();
    void failToReachHTTP();
    void reportIssue();
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;

    // Text field.
    void textFieldDidBeginEditing(UITextField* field) override;
    bool textFieldShouldReturn(UITextField* field) override;
    bool textField_shouldChangeCharactersInRange_replacementString(UITextField* field, NSRange range,
                                                                   const std::string& replacement) override;
    // The sign-out link.
    void attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label, const std::string& url) override;

    // Class-wide state (the windowed alerts' mechanism, ui/QXWindowedAlert.h).
    static bool isAnimating();
    static std::shared_ptr<QXPasswordChangeAlertBackgroundWindow> backgroundWindow();
    static void resetClassStateForTesting();

    // Layout and build-up.
    void layoutSubviews() override;
    void invalidateLayout();
    void validateLayout();
    CGFloat heightForTitleLabel() const;
    void setup();
    void teardown();
    void setupContainerView();
    void updateTitleLabel();
    void updateLinkLabel();

    // Working state, readable.
    int errorCode() const { return errorCode_; }
    CGFloat keyBoardHeightCorrection() const { return keyBoardHeightCorrection_; }
    CGPoint originalCenter() const { return originalCenter_; }
    std::shared_ptr<QXAlertContainerView> containerView() const { return containerView_; }
    UILabelPtr titleLabel() const { return titleLabel_; }
    UILabelPtr accountLabel() const { return accountLabel_; }
    UIAttributedLabelPtr linkLabel() const { return linkLabel_; }
    std::shared_ptr<UITextField> passwordTextField() const { return passwordTextField_; }
    std::shared_ptr<QXAlertButton> signInButton() const { return signInButton_; }
    QXLoadingViewPtr loadingView() const { return loadingView_; }
    UIWindowPtr alertWindow() const { return alertWindow_; }
    // The result message on screen now (null: none).
    QXAlertViewPtr resultAlert() const { return resultAlert_; }

private:
    QXPasswordChangeAlertViewPtr self();
    void showResult(const std::string& title, const std::string& message, std::vector<std::string> buttons, int tag);
    void finishSignIn(int result);

    CGFloat keyBoardHeightCorrection_ = 0;
    QXLoadingViewPtr loadingView_;
    int errorCode_ = 0;
    bool visible_ = false, layoutDirty_ = false;
    bool dismissing_ = false, signingIn_ = false;
    std::string norvelID_, title_;
    std::string pendingName_, pendingPassword_;  // written on the main thread before the sign-in thread starts
    UIColorPtr titleColor_, messageColor_, cancelButtonColor_;
    UIFontPtr titleFont_, messageFont_, buttonFont_;
    CGFloat cornerRadius_ = 2, shadowRadius_ = 8;
    std::weak_ptr<UIWindow> oldKeyWindow_;
    UIWindowPtr alertWindow_;
    UILabelPtr titleLabel_, accountLabel_;
    std::shared_ptr<QXAlertContainerView> containerView_;
    UIAttributedLabelPtr linkLabel_;
    std::shared_ptr<UITextField> passwordTextField_;
    std::shared_ptr<QXAlertButton> signInButton_;
    CGPoint originalCenter_;
    QXAlertViewPtr resultAlert_;
};

#endif
