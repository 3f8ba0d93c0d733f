// The sign-up form: e-mail address, password and its confirmation, first and last name
// and a country. The fields are checked while typed (the sign-up button is enabled only
// when all five hold); the sign-up button checks the network and the e-mail's form,
// shows the service agreement, and Agree registers the account through the cloud
// manager on a global queue. A registered account opens the verify page with the
// password; the service's other answers show their alerts and leave the form as typed.
//
// Thread safety: main thread only, except the registration task, which touches no view
// and hands its result back to the main queue.
#ifndef ZQE_APP_ACCOUNT_QXSIGNUPVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXSIGNUPVIEWCONTROLLER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/QXSelectCountryViewController.h"
#include "ui/QXAlertView.h"
#include "uikit/UIAlertView.h"
#include "ui/QXButton.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIKit.h"

class QXFloatingViewController;
class QXVerifyNorvelIDViewController;

class QXSignUpViewController : public UIViewController,
                               public UITextFieldDelegate,
                               public UIGestureRecognizerDelegate,
                               public UITableViewDataSource,
                               public UITableViewDelegate,
                               public QXSelectCountryViewControllerDelegate,
                               public QXAlertViewDelegate,
                               public UIAlertViewDelegate {
public:
    // No country chosen.
    static constexpr int32_t kNoCountry = -1;
    // The tag of the agreement alert.
    static constexpr int kAgreementAlertTag = 1;
    // The longest text a field takes, in UTF-16 code units.
    static constexpr size_t kMaxFieldLength = 320;

    static std::shared_ptr<QXSignUpViewController> init();
    static std::shared_ptr<QXSignUpViewController> initWithNibName_bundle(const std::string& nibName,
                                                                         std::shared_ptr<NSObject> bundle);
    QXSignUpViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle);

    // Outlets (set by the layout).
    std::weak_ptr<UILabel> signUp, registerLabel, accountLabel, passwordLabel, passwordError, nameLabel;
    std::weak_ptr<UITextField> account, password, confirmPassword, firstName, lastName;
    std::weak_ptr<QXFeedbackButton> accountBackground, passwordBackground, confirmPasswordBackground,
        firstNameBackground, lastNameBackground;
    std::weak_ptr<QXButton> btnSignup, btnBack;
    std::weak_ptr<UIScrollView> scrollView;
    std::weak_ptr<UIToolbar> toolbar;

    const std::vector<std::string>& countryCodeArray() const { return countryCodeArray_; }
    int32_t selectCountryIndex() const { return selectCountryIndex_; }
    // The one-row country table.
    const UITableViewPtr& selectCountryButton() const { return selectCountryButton_; }
    const std::shared_ptr<QXSelectCountryViewController>& selectCountryViewController() const {
        return selectCountryViewController_;
    }
    int32_t errorCode() const { return errorCode_; }
    // The verify page presented last (none before a registration succeeded).
    std::shared_ptr<QXVerifyNorvelIDViewController> verifyViewController() const { return verify_; }

    // Field edits.
    void accountChanged(UIControl* sender);
    void passwordChanged(UIControl* sender);
    void confirmPasswordChanged(UIControl* sender);
    void firstNameChanged(UIControl* sender);
    void lasttNameChanged(UIControl* sender);
    void hideKeyboard(UIGestureRecognizer* sender);
    void animeTextFiled_up(UITextField* field, bool up);
    void keepAboveKeyboard(UITextField* field);
    void clipBelowStatusBar();

    void doSignUp(UIControl* sender);
    void back(UIControl* sender);
    bool canUseNetWork();
    static bool NSStringIsValidEmail(const std::string& text);
    void showAgreementAlert();
    void showSignUpAlert();
    void closeSigninAlert();
    void unableConnectToNetwork();
    void emailFormatInvalid();
    void emailRegistered();

    void changeLayoutToLandscape();
    void changeLayoutToPortrait() {}

    // UIViewController
    void viewDidLoad() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    unsigned supportedInterfaceOrientations() override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;

    // UITextFieldDelegate
    bool textField_shouldChangeCharactersInRange_replacementString(UITextField* field, NSRange range,
                                                                   const std::string& replacement) override;
    bool textFieldShouldReturn(UITextField* field) override;
    void textFieldDidBeginEditing(UITextField* field) override;
    void textFieldDidEndEditing(UITextField* field) override;

    // UIGestureRecognizerDelegate
    bool gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer* g, UITouch* touch) override;

    // The country table.
    int numberOfSectionsInTableView(UITableView*) override { return 1; }
    int tableView_numberOfRowsInSection(UITableView*, int) override { return 1; }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* tableView, NSIndexPath indexPath) override;
    void tableView_didSelectRowAtIndexPath(UITableView* tableView, NSIndexPath indexPath) override;

    // QXSelectCountryViewControllerDelegate
    void cancelSelectCountry() override;
    void selectCountry(int32_t index) override;

    // The form's own alerts, and the agreement (button 1 agrees).
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;
    void alertView_clickedButtonAtIndex(UIAlertView* alert, int index) override;
    // The agreement shown last (none before the first sign-up tap).
    std::shared_ptr<UIAlertView> agreementAlert() const { return agreementAlert_; }

private:
    void updateSignUpButton();
    void passwordPairChanged(bool passwordField);
    void startRegistration();

    std::vector<std::string> countryCodeArray_;
    int32_t selectCountryIndex_ = kNoCountry;
    UITableViewPtr selectCountryButton_;
    std::shared_ptr<QXSelectCountryViewController> selectCountryViewController_;
    std::shared_ptr<QXFloatingViewController> floatingController_;
    int32_t errorCode_ = 0;
    bool accountOK_ = false, passwordOK_ = false, confirmOK_ = false, firstNameOK_ = false, lastNameOK_ = false;
    // How far the scroll view's top edge stands lower than it rests (the form moved up).
    CGFloat statusBarClip_ = 0;
    QXAlertViewPtr progressAlert_;
    std::shared_ptr<UIAlertView> agreementAlert_;
    std::shared_ptr<QXVerifyNorvelIDViewController> verify_;
};

#endif
