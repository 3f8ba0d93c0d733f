// The sign-in screen: an account name (an e-mail address) and a password, signed in to
// the cloud on a serial queue of the screen's own, with a message for each result; the
// layouts of phones and tablets in both orientations and the move out of the keyboard's
// way; the pages it opens (welcome page, first-run page, forgotten-password and how-to
// pages) and the answers it takes from them. The navigation mediator presents it when the
// app has no usable account; it closes itself after a successful sign-in.
//
// The flags of an attempt (signing in, fields filled, the recorded orientation, the
// keyboard-shown flag) and the welcome and first-run pages are shared by every instance
// in the process, as one screen stands for the whole sign-in.
//
// Thread safety: main thread only, except the attempts, which run on the screen's queue
// and hand everything that touches a control to the main queue.
#ifndef ZQE_APP_ACCOUNT_QXSIGNINVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXSIGNINVIEWCONTROLLER_H

#include <atomic>
#include <memory>
#include <string>

#include "account/QXFirstRunViewController.h"
#include "account/QXWelcomeViewController.h"
#include "dispatch/dispatch.h"
#include "ui/QXAlertView.h"
#include "ui/QXButton.h"
#include "ui/QXMediator.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIKit.h"

class QXCCDManager;

// Posted by the shell when the first-run page is to be shown over the sign-in screen.
#define QXNotificationShowFirstRunPage "QXNotificationShowFirstRunPage"

class QXSignInViewController : public QXViewController,
                               public QXAlertViewDelegate,
                               public UITextFieldDelegate,
                               public QXWelcomeViewControllerDelegate,
                               public QXFirstRunViewControllerDelegate {
public:
    using QXViewController::QXViewController;
    // The screen with its mediator; the controls are built at once (`initGui`).
    static std::shared_ptr<QXSignInViewController> initWithMediator(const QXMediatorPtr& mediator);
    ~QXSignInViewController() override;

    // Tags of the alerts the screen is the delegate of.
    static constexpr int kReportIssueAlertTag = 2;
    // The longest text either field takes.
    static constexpr size_t kMaxFieldLength = 320;
    // The label of the serial queue the attempts run on.
    static constexpr const char* kQueueLabel = "com.norvel.cloud";

    // --- the flow ---
    void doSignin(UIButton* sender);
    void signIn(bool agreement);
    void backToSignIn();
    void enableIndicator(bool on);
    bool canUseNetWork();
    void failToSignIn();
    void failToReachHTTP();
    void unableConnectToNetwork();
    void sslError();
    void norvelIDNotActivated();
    void norvelIDIsOnHold();
    void exceedsDevicesLimit();
    void failToLinkNonNorvelDeviceFirst();
    void failToLinkNonNorvelDevice();
    void showAgreementAlert();
    void reportIssue();
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;

    // Result of the latest attempt (0 while one runs); shared by every screen.
    static int lastResult();
    // Set while an attempt runs.
    static bool isSigningIn();

    // --- layout and keyboard ---
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void viewDidUnload() override;
    unsigned supportedInterfaceOrientations() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    int preferredInterfaceOrientationForPresentation();
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    UIStatusBarStyle preferredStatusBarStyle() const override { return UIStatusBarStyleLightContent; }
    void changeLayoutToPortrait();
    void changeLayoutToLandscape();
    void changeLandscapeForgetPasswordSize();
    void keyboardWillShow(const NSNotification& note);
    void keyboardWillHide(const NSNotification& note);
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void dismissKeyboard();
    void accountChanged(UITextField* sender);
    void passwordChanged(UITextField* sender);
    void deleteEmail(UIButton* sender);
    void deletePassword(UIButton* sender);
    bool textFieldShouldReturn(UITextField* field) override;
    bool textField_shouldChangeCharactersInRange_replacementString(UITextField* field, NSRange range,
                                                                   const std::string& replacement) override;
    void performDone(UIButton* sender);
    // The orientation the screen recorded last (shared by every screen).
    static int recordedOrientation();

    // --- pages and first-run answers ---
    void forgetPassword(UIButton* sender);
    void back(UIButton* sender);
    void showFirstRunPage(const NSNotification& note);
    void showFirstRunPagebyPresent();
    void closeSignInPage() override;
    void closeWelcomePage() override;
    void openHowToSignPage() override;
    void isThisYouYES() override;
    void isThisYouNO() override;
    void showAlertPool();
    void showSigninAlert();
    void closeSigninAlert();
    // The module-level pages (null when none).
    static QXWelcomeViewControllerPtr welcomePage();
    static std::shared_ptr<QXFirstRunViewController> firstRunPage();
    static QXAlertViewPtr signingAlert();
    // The page the forgotten-password or the how-to link opened last.
    UIViewControllerPtr forgetPasswordPage() const { return forgetPasswordPage_; }
    bool showWelcomePageForTams() const { return showWelcomePageForTams_; }
    bool showFirstRunPageByPresent() const { return showFirstRunPageByPresent_; }
    bool showFirstRunPageByAddSubView() const { return showFirstRunPageByAddSubView_; }

    // --- outlets (after the view loaded) ---
    UITextFieldPtr account() const { return account_.lock(); }
    UITextFieldPtr password() const { return password_.lock(); }
    QXButtonPtr btnSignin() const { return btnSignin_.lock(); }
    QXButtonPtr btnBack() const { return btnBack_.lock(); }
    std::shared_ptr<UIUnderlineButton> btnForgetPassword() const { return btnForgetPassword_.lock(); }
    std::shared_ptr<UIButton> btnDeleteAccount() const { return btnDeleteAccount_.lock(); }
    std::shared_ptr<UIButton> btnDeletePwd() const { return btnDeletePwd_.lock(); }
    std::shared_ptr<UIActivityIndicatorView> indicator() const { return indicator_.lock(); }
    UILabelPtr signInLabel() const { return signInLabel_.lock(); }
    std::shared_ptr<UIImageView> icon() const { return icon_.lock(); }
    std::shared_ptr<UIImageView> iconText() const { return iconText_.lock(); }
    std::shared_ptr<QXUIScrollView> scrollView() const { return scrollView_.lock(); }
    std::shared_ptr<UIImageView> textBackgroundLeft() const { return textBackgroundLeft_.lock(); }
    std::shared_ptr<UIImageView> textBackgroundMiddle() const { return textBackgroundMiddle_.lock(); }
    std::shared_ptr<UIImageView> textBackgroundRight() const { return textBackgroundRight_.lock(); }
    bool keyboardIsShown() const { return keyboardIsShown_; }
    CGSize forgetPasswordSize() const { return forgetPasswordSize_; }

private:
    std::shared_ptr<QXSignInViewController> self() {
        return std::static_pointer_cast<QXSignInViewController>(shared_from_this());
    }
    void initGui();
    // The pages' parts of loading, appearing and rotating.
    void loadPages();
    void appearPages();
    void rotatePages(int orientation, double duration);
    // Lays `page`'s view inside the screen's view. The platform forwards appearance only
    // to the children of containers, so the screen hands its own on to the pages inside
    // it (at once when it is on screen already): each then lays itself out for the
    // orientation and reads its texts afresh, as it does when presented.
    void addPageInside(const UIViewControllerPtr& page);
    void passAppearanceToPages(bool appearing, bool animated);
    void endAppearanceOfPages();
    static void clearSigningIn();
    // The forgotten-password page class with the title of `titleKey` ("SignIn") at `url`,
    // in a navigation controller, presented animated; kept as forgetPasswordPage.
    void openWebPage(const char* titleKey, const std::optional<std::string>& url);
    // The maker's public web site (bundle setting "QXMakerWebSiteHost").
    static std::string howToSignUpHost();
    // signIn: with whether this attempt is already the one retry after -14117.
    void startAttempt(bool agreement, bool retried);
    void attempt(bool agreement, const std::string& name, const std::string& pass, bool retried);
    void handleResult(int code, bool agreement, const std::string& name, const std::string& pass, bool retried);
    void showOkAlert(const std::optional<std::string>& title, const std::optional<std::string>& message,
                     bool withDelegate);
    void placeForgetPassword(CGFloat centreX, CGFloat y, CGFloat width);
    QXWelcomeViewControllerPtr makeWelcomePage();

    std::shared_ptr<QXCCDManager> manager_;
    dispatch_queue_t queue_;
    UIViewControllerPtr forgetPasswordPage_;
    bool showWelcomePageForTams_ = false;
    bool showFirstRunPageByPresent_ = false;
    bool showFirstRunPageByAddSubView_ = false;
    bool keyboardIsShown_ = false;
    bool observing_ = false;
    CGSize forgetPasswordSize_{};

    std::weak_ptr<UITextField> account_, password_;
    std::weak_ptr<QXButton> btnSignin_, btnBack_;
    std::weak_ptr<UIUnderlineButton> btnForgetPassword_;
    std::weak_ptr<UIButton> btnDeleteAccount_, btnDeletePwd_;
    std::weak_ptr<UIActivityIndicatorView> indicator_;
    std::weak_ptr<UILabel> signInLabel_;
    std::weak_ptr<UIImageView> icon_, iconText_, textBackgroundLeft_, textBackgroundMiddle_, textBackgroundRight_;
    std::weak_ptr<QXUIScrollView> scrollView_;
};

#endif
