// The verify-account page, shown after the sign-up form registered a new account: it
// names the account id the confirmation mail went to, sends the mail again on request,
// and signs in with the new account once it is activated. A successful sign-in closes
// the whole account stack (the controller four presenting levels up dismisses what it
// presents) and sets the cloud up with the cache. "Already signed in" signs out and tries
// once more; a second one is reported like any unknown result.
//
// Thread safety: main thread only, except the sign-in attempt, which runs on a serial
// queue of its own and hands everything it shows back to the main queue.
#ifndef ZQE_APP_ACCOUNT_QXVERIFYNORVELIDVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXVERIFYNORVELIDVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "ui/QXAlertView.h"
#include "ui/QXButton.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIKit.h"

class QXPasswordChangeAlertView;

class QXVerifyNorvelIDViewController : public UIViewController, public QXAlertViewDelegate {
public:
    static std::shared_ptr<QXVerifyNorvelIDViewController> init();
    static std::shared_ptr<QXVerifyNorvelIDViewController> initWithNibName_bundle(const std::string& nibName,
                                                                                 std::shared_ptr<NSObject> bundle);
    QXVerifyNorvelIDViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle);
    ~QXVerifyNorvelIDViewController() override;

    // Outlets (set by the layout).
    std::weak_ptr<UIToolbar> toolbar;
    std::weak_ptr<UILabel> verifyNorvelID, goActivateLabel, noReceivedMailLabel;
    std::weak_ptr<UIUnderlineButton> sendItAgain;
    std::weak_ptr<QXButton> btnSignin;

    void setPassword(const std::string& password) { tempPassword_ = password; }
    const std::string& tempPassword() const { return tempPassword_; }
    void setTempPassword(const std::string& password) { tempPassword_ = password; }

    void doSignin(UIControl* sender);
    void sendMailAgain(UIControl* sender);
    void didTapLabelWithGesture(UIGestureRecognizer* sender);
    void closeSignInPages(const NSNotification* notification);
    void showWelcomePage(const NSNotification* notification);

    void signIn();
    bool canUseNetWork();
    void showSignInProgress();
    void closeSignInProgress();
    void changeLayoutToPortrait();
    void changeLayoutToLandscape();

    // The alerts of the attempt's results; each enables the sign-in button again.
    void unableConnectToNetwork();
    void failToReachHTTP();
    void sslError();
    void norvelIDNotActivated();
    void norvelIDIsOnHold();
    void failToLinkNonNorvelDevice();
    void exceedsDevicesLimit();
    void failToUnknownError(int code);

    // The password alert the page showed last (after an invalid login), none before.
    std::shared_ptr<QXPasswordChangeAlertView> passwordChangeAlert() const { return passwordAlert_; }

    void viewDidLoad() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    unsigned supportedInterfaceOrientations() override;

private:
    // One attempt as `name`; `retried` is set on the attempt that follows an "already
    // signed in" (the sign-out before it has emptied the manager's account record, so the
    // retry carries the name of the first attempt).
    void signIn(bool retried, const std::string& name);
    void attempt(bool retried, const std::string& name);
    void enableSignIn();
    void observe();

    std::string tempPassword_;
    std::shared_ptr<QXPasswordChangeAlertView> passwordAlert_;
    dispatch_queue_t queue_ = nullptr;
    bool observing_ = false;
};

#endif
