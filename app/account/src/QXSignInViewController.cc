// The sign-in screen's flow: the checks before an attempt, the attempt on the screen's
// serial queue, and the message of each result.
#include "account/QXSignInViewController.h"

#include <atomic>

#include "account/QXAccountLinks.h"
#include "account/QXAgreementSheetAlertView.h"
#include "account_pages.h"
#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "net/Reachability.h"

using qx_account_pages::SignInText;

namespace {

// Shared by every sign-in screen of the process (one screen stands for the sign-in).
std::atomic<int> gLastResult{0};
// Atomic because the sign-in queue clears it after a success while the main thread sets and reads
// it.
std::atomic<bool> gSigningIn{false};

// The key's text used as a format, the result looked up once more in the default table.
std::string Formatted(const std::string& text) { return NSLocalizedString(text, ""); }

// Always queues, even when called on the main thread, so the work runs after the current
// main-queue block and not inside the call.
void OnMain(std::function<void()> work) { dispatch_async(dispatch_get_main_queue(), std::move(work)); }

}  // namespace

namespace qx_signin_detail {
// The fields' filled flags live with the layout; the flow reads them.
bool AccountFilled();
bool PasswordFilled();
}  // namespace qx_signin_detail

// The manager may be null. The screen still works then: `attempt` records -201 and `handleResult`
// shows the report alert.
std::shared_ptr<QXSignInViewController> QXSignInViewController::initWithMediator(const QXMediatorPtr& mediator) {
    auto screen = std::make_shared<QXSignInViewController>(mediator);
    screen->manager_ = QXAccountLinks::cloudManager();
    screen->initGui();
    return screen;
}

QXSignInViewController::~QXSignInViewController() {
    // The handler from `appearPages` holds a plain `this`; called after this point it would touch
    // a destroyed screen.
    if (observing_) NSNotificationCenter::defaultCenter().removeObserver(this);
    // The scroll view hands its touches to the screen's view and keeps it for that; the
    // view holds the scroll view in turn, so the link goes with the screen.
    if (auto s = scrollView()) s->setView(nullptr);
}

// A 0 does not prove a sign-in: `attempt` also stores it before it asks the manager, and it stays
// 0 when a field was empty.
int QXSignInViewController::lastResult() { return gLastResult.load(); }
// Set by `startAttempt`, and cleared by a result of 0, by `backToSignIn` or by `clearSigningIn`.
// It stays true across the sign-out and the retry.
bool QXSignInViewController::isSigningIn() { return gSigningIn.load(); }
void QXSignInViewController::clearSigningIn() { gSigningIn = false; }

// Locks the fields first and then checks. Each refusal therefore has to pass through
// `backToSignIn`, directly or by way of the network alert, or the fields would stay disabled.
void QXSignInViewController::doSignin(UIButton* sender) {
    (void)sender;
    for (const UIControlPtr& c : std::initializer_list<UIControlPtr>{btnDeleteAccount(), btnDeletePwd(), account(),
                                                                    password()})
        if (c) c->setEnabled(false);
    auto a = account();
    auto p = password();
    if (!a || !p || a->text().empty() || p->text().empty()) {
        backToSignIn();
        return;
    }
    if (!canUseNetWork()) {
        unableConnectToNetwork();
        return;
    }
    signIn(false);
}

// Tells only whether the device has a route by Wi-Fi or mobile data. The service may still be out
// of reach, which shows up later as a result code.
bool QXSignInViewController::canUseNetWork() {
    const int status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

void QXSignInViewController::signIn(bool agreement) { startAttempt(agreement, false); }

// Runs on the main thread, prepares the form and queues the attempt. `retried` is true only for
// the second try after a sign-out, and it is what keeps that from repeating without end.
void QXSignInViewController::startAttempt(bool agreement, bool retried) {
    gSigningIn = true;
    if (auto ind = indicator()) ind->startAnimating();
    enableIndicator(true);
    auto a = account();
    auto p = password();
    // Only one field can hold the keyboard, so the password field is asked when the account field
    // is not being edited.
    if (a && a->isEditing())
        a->resignFirstResponder();
    else if (p)
        p->resignFirstResponder();
    const bool phone = UIDevice::currentDevice().userInterfaceIdiom() != UIUserInterfaceIdiomPad;
    // Hides the forgotten-password button on a phone in these two recorded orientations while the
    // attempt runs; `backToSignIn` shows it again.
    if (phone && (recordedOrientation() == 3 || recordedOrientation() == 4))
        if (auto f = btnForgetPassword()) f->setHidden(true);
    if (auto b = btnSignin()) b->setEnabled(false);
    if (auto b = btnBack()) b->setEnabled(false);
    // Made on first use and kept. Being serial, it runs a retry only after the attempt that asked
    // for it has returned.
    if (!queue_) queue_ = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
    // The texts are read here, on the main thread, where the fields live; the attempt
    // carries them.
    const std::string name = a ? a->text() : std::string();
    const std::string pass = p ? p->text() : std::string();
    auto me = self();
    // `mutable` is needed for the move at the end: from a const capture, `std::move` would only
    // copy, and this queue would still hold a reference to the screen.
    dispatch_async(queue_, [me, agreement, name, pass, retried]() mutable {
        me->attempt(agreement, name, pass, retried);
        // The screen is let go on the main thread, where it and its views live: a
        // successful attempt goes on with the set-up after the screen was dismissed, and
        // its views (the web pages' among them) cannot be taken down on this queue.
        OnMain([last = std::move(me)] {});
    });
}

// Runs on the serial queue and may block there while the manager answers. Whatever touches the
// views goes through `OnMain`.
void QXSignInViewController::attempt(bool agreement, const std::string& name, const std::string& pass, bool retried) {
    gLastResult = 0;
    auto me = self();
    if (name.empty() || pass.empty()) {
        OnMain([me] { me->backToSignIn(); });
        return;
    }
    // No manager: as the manager answers before its daemon started.
    const int code = manager_ ? manager_->signinWithName_andPassword_withAgreement(name, pass, agreement) : -201;
    // Stored before the result is handled, because the report alert reads it when its button is
    // pressed.
    gLastResult = code;
    handleResult(code, agreement, name, pass, retried);
}

// Still on the serial queue. It either finishes the sign-in, starts one retry, or picks the
// message method to run on the main thread.
void QXSignInViewController::handleResult(int code, bool agreement, const std::string& name, const std::string& pass,
                                          bool retried) {
    auto me = self();
    // Checked ahead of the switch, whose cases use `manager_` without testing it again.
    if (!manager_) {
        OnMain([me] { me->reportIssue(); });
        return;
    }
    switch (code) {
        case 0:
            QXPAppLog("Signed in");
            gSigningIn = false;
            manager_->updateNetworkStatus();
            OnMain([me] { me->dismissViewControllerAnimated_completion(true, nullptr); });
            // Not waiting for the dismissal: the manager announces the set-up's result itself.
            manager_->setupConfigWithCache(false);
            return;
        case -14117:
            if (!retried) {
                // Signed in already (another account or session): sign out and try once more.
                QXPAppLog("Already signed in (%d); signing out and trying again", code);
                // The sign-out finishes on this queue before the retry is posted. A first -14117
                // leads to `startAttempt` with `retried` true, which reads the fields again; a
                // second -14117 ends in the report alert.
                manager_->signOut();
                OnMain([me, agreement] { me->startAttempt(agreement, true); });
                return;
            }
            // The retry met the same answer: a second sign-out would change nothing.
            QXPAppLog("Still signed in after signing out (%d)", code);
            OnMain([me] { me->reportIssue(); });
            return;
        case -32239:
            // The same code has two meanings. With this service type it counts as signed in, and
            // the typed name and password are kept in the account; with another type it is a
            // failure with its own message.
            if (manager_->serviceType() == QXServiceTypeAll) {
                QXPAppLog("Partner edition: signed in without the cloud (%d)", code);
                auto acc = manager_->userAccount();
                if (acc) {
                    acc->userName = name;
                    acc->password = pass;
                }
                OnMain([me] { me->dismissViewControllerAnimated_completion(true, nullptr); });
                return;
            }
            QXPAppLog("Sign-in failed: %d", code);
            OnMain([me] { me->failToLinkNonNorvelDeviceFirst(); });
            return;
        default:
            break;
    }
    QXPAppLog("Sign-in failed: %d", code);
    // Starts from the report alert, so a code that nothing below matches still gets an answer and
    // the form is released.
    void (QXSignInViewController::*op)() = &QXSignInViewController::reportIssue;
    // Comes before the switch, so a code listed there wins over the general unreachable message.
    if (qx_account_pages::IsServiceUnreachable(code)) op = &QXSignInViewController::failToReachHTTP;
    switch (code) {
        case -9607:
        case -30998: op = &QXSignInViewController::failToSignIn; break;
        case -9610:
        case -9611: op = &QXSignInViewController::sslError; break;
        case -30918: op = &QXSignInViewController::norvelIDNotActivated; break;
        case -30909: op = &QXSignInViewController::norvelIDIsOnHold; break;
        case -32262: op = &QXSignInViewController::exceedsDevicesLimit; break;
        case -32240: op = &QXSignInViewController::failToLinkNonNorvelDevice; break;
        case -30440: op = &QXSignInViewController::showAgreementAlert; break;
        default: break;
    }
    // The method is called through the pointer on the main thread, since each candidate shows an
    // alert and resets the form.
    OnMain([me, op] { ((*me).*op)(); });
}

// Ends an attempt and gives the form back; the alerts that report a failure call it. It touches
// views, so it belongs on the main thread.
void QXSignInViewController::backToSignIn() {
    gSigningIn = false;
    enableIndicator(false);
    for (const UIControlPtr& c : std::initializer_list<UIControlPtr>{account(), password(), btnDeleteAccount(),
                                                                    btnDeletePwd()})
        if (c) c->setEnabled(true);
    if (auto f = btnForgetPassword()) f->setHidden(false);
    // Sign-in comes back only when both fields are filled: an account with no password leaves the
    // button disabled.
    if (auto b = btnSignin()) b->setEnabled(qx_signin_detail::AccountFilled() && qx_signin_detail::PasswordFilled());
    if (auto b = btnBack()) b->setEnabled(true);
}

void QXSignInViewController::enableIndicator(bool on) {
    if (auto ind = indicator()) {
        ind->setHidden(!on);
        if (on)
            ind->startAnimating();
        else
            ind->stopAnimating();
    }
    if (auto l = signInLabel()) l->setHidden(!on);
}

// Shows a one-button message and frees the form at once, without waiting for the tap. Without
// `withDelegate` the delegate stays empty, and the tap does not reach
// `alertView_clickedButtonAtIndex`.
void QXSignInViewController::showOkAlert(const std::optional<std::string>& title,
                                         const std::optional<std::string>& message, bool withDelegate) {
    std::weak_ptr<QXAlertViewDelegate> delegate;
    if (withDelegate) delegate = std::static_pointer_cast<QXAlertViewDelegate>(self());
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        title, message, delegate, SignInText("STRING_OK"), {});
    alert->show();
    backToSignIn();
}

void QXSignInViewController::failToSignIn() {
    showOkAlert(SignInText("STRING_INVALID_MSG"), SignInText("STRING_INCORRECT_MSG"), false);
}

void QXSignInViewController::failToReachHTTP() {
    showOkAlert(SignInText("STRING_INCORRECT"), Formatted(SignInText("STRING_ERROR_UNREACHABLE")), false);
}

void QXSignInViewController::unableConnectToNetwork() {
    showOkAlert(SignInText("STRING_CONNECT_LOST"),
                Formatted(NSLocalizedStringFromTable("STRING_NETWORK_LOST_MSG", "SoftwareUpdate", "")), false);
}

void QXSignInViewController::sslError() {
    showOkAlert(SignInText("STRING_CORRECT_YOUR_TIME"), Formatted(SignInText("STRING_CORRECT_YOUR_TIME_MSG")), false);
}

void QXSignInViewController::norvelIDNotActivated() {
    showOkAlert(SignInText("STRING_ID_NO_ACTIVATED"), Formatted(SignInText("STRING_CHECK_EMAIL")), false);
}

void QXSignInViewController::norvelIDIsOnHold() {
    showOkAlert(std::nullopt, Formatted(SignInText("STRING_NORVEL_ID_ON_HOLD")), false);
}

void QXSignInViewController::exceedsDevicesLimit() {
    showOkAlert(SignInText("STRING_NON_NORVEL_DEVICE"),
                Formatted(NSString::stringWithFormat(SignInText("STRING_EXCEEDS_DEVICES_LIMIT").c_str(), 32)), false);
}

void QXSignInViewController::failToLinkNonNorvelDeviceFirst() {
    showOkAlert(SignInText("STRING_NON_NORVEL_DEVICE_LINK"), Formatted(SignInText("STRING_ID_IS_VAILD")), false);
}

// The one message here that asks for the delegate, so its tap also runs the clean-up in
// `alertView_clickedButtonAtIndex`: the signing alert is closed and the first-run page's view
// removed.
void QXSignInViewController::failToLinkNonNorvelDevice() {
    showOkAlert(SignInText("STRING_NON_NORVEL_DEVICE"),
                NSString::stringWithFormat(SignInText("STRING_NON_NORVEL_DEVICE_MSG").c_str()), true);
}

void QXSignInViewController::reportIssue() {
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        SignInText("STRING_REPORT_ISSUE_TITLE"), SignInText("STRING_REPORT_ISSUE"),
        std::static_pointer_cast<QXAlertViewDelegate>(self()), SignInText("STRING_REPORT"), {});
    // The tag lets the shared click handler tell this alert from the others that have the screen
    // as delegate.
    alert->setTag(kReportIssueAlertTag);
    // Added after the report button, which was given as the cancel button. The click handler takes
    // index 0 as the wish to report, so this order must be kept.
    alert->addButtonWithTitle(SignInText("STRING_CLOSE"));
    alert->show();
    backToSignIn();
}

void QXSignInViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    if (alert->tag() == kReportIssueAlertTag && index == 0 && manager_) {
        auto manager = manager_;
        // Carries the last result as text: after two answers of -14117 the description is
        // "<-14117>".
        const std::string description = NSString::stringWithFormat("<%d>", gLastResult.load());
        auto a = account();
        const std::string email = a ? a->text() : std::string();
        // The e-mail text was read before this point, so the background block needs only the
        // manager and plain strings and never touches a field.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [manager, description, email] {
            manager->logUpload_enableShareData_enableNotifyMail_email(description, true, true, email);
        });
    }
    // The lines from here on run for every alert and button, reported or not.
    alert->dismissWithClickedButtonIndex_animated(0, true);
    enableIndicator(false);
    closeSigninAlert();
    if (auto page = firstRunPage()) {
        if (page->isViewLoaded()) page->view()->removeFromSuperview();
    }
}

void QXSignInViewController::showAgreementAlert() {
    auto sheet = QXAgreementSheetAlertView::init();
    // The sheet keeps its handlers, so they hold the screen weakly; an answer given after the
    // screen is gone does nothing.
    std::weak_ptr<QXSignInViewController> weak = self();
    sheet->addButtonWithTitle_handler(SignInText("STRING_AGREE"), [weak](QXAgreementSheetAlertView*) {
        auto me = weak.lock();
        if (!me) return;
        me->enableIndicator(true);
        // Agreeing starts a new attempt with the flag set and the texts read afresh. It counts as
        // a first try, so a -14117 may still sign out and retry once.
        me->signIn(true);
    });
    sheet->addButtonWithTitle_handler(SignInText("STRING_DISAGREE"), [weak](QXAgreementSheetAlertView*) {
        if (auto me = weak.lock()) me->enableIndicator(false);
    });
    sheet->show();
    // Runs as soon as the sheet has been shown, not after the answer, so the form is already
    // unlocked whichever button is chosen.
    backToSignIn();
}
