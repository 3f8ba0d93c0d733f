// The verify-account page.
#include "account/QXVerifyNorvelIDViewController.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <mutex>

#include "account_pages.h"
#include "account/QXAccountLinks.h"
#include "account/QXPasswordChangeAlertView.h"
#include "base/QXPAppLog.h"
#include "net/Reachability.h"

using qx_account_pages::Grey;
using qx_account_pages::SignInText;

namespace {

// The one name serves twice: init passes it to the base class, and RegisterVerifyLayout registers
// the layout under it. A page made with another name does not get VerifyLayout.
constexpr const char* kVerifyNib = "QXVerifyNorvelIDViewController";
constexpr const char* kQueueLabel = "com.norvel.cloud";

// Builds in code what a nib would hold: it creates the views, wires their actions and fills the
// owner's outlets. An owner that is not this page gets just the bare root view. The frames of the
// labels and buttons suit a 320-point-wide phone; on the tablet changeLayoutToLandscape replaces
// most of them.
std::vector<UIViewPtr> VerifyLayout(const std::shared_ptr<NSObject>& owner) {
    const bool pad = QXPIsPad();
    const CGFloat width = pad ? 1024 : 320;
    const CGFloat height = pad ? 768 : UIScreen::mainScreen()->bounds().size.height;
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, width, height));
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto page = std::dynamic_pointer_cast<QXVerifyNorvelIDViewController>(owner);
    if (!page) return {view};
    auto toolbar = std::make_shared<UIToolbar>(CGRectMake(0, 0, width, 44));
    toolbar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    view->addSubview(toolbar);
    // The outlets are read through lock() elsewhere, so they do not own their views. What keeps a
    // view alive after this function returns is its place in the root view, hence each one is
    // added as a subview as well.
    page->toolbar = toolbar;
    auto label = [&](CGRect frame, int lines) {
        auto l = std::make_shared<UILabel>(frame);
        l->setBackgroundColor(UIColor::clearColor());
        l->setTextAlignment(NSTextAlignmentCenter);
        l->setNumberOfLines(lines);
        l->setFont(UIFont::systemFontOfSize(15));
        view->addSubview(l);
        return l;
    };
    page->verifyNorvelID = label(CGRectMake(20, 64, 280, 30), 1);
    page->goActivateLabel = label(CGRectMake(20, 104, 280, 66), 3);
    page->noReceivedMailLabel = label(CGRectMake(10, 180, 190, 21), 1);
    auto resend = std::make_shared<UIUnderlineButton>(CGRectMake(200, 180, 110, 21));
    // The font the layouts measure its title in, so that the title fits the width they give.
    resend->titleLabel()->setFont(pad ? UIFont::systemFontOfSize(17) : UIFont::fontWithName_size("Helvetica-Bold", 15));
    // The page is both owner and target: it has to exist as a shared object before its layout is
    // built.
    resend->addTarget_action_forControlEvents(page, &QXVerifyNorvelIDViewController::sendMailAgain,
                                              UIControlEventTouchUpInside);
    view->addSubview(resend);
    page->sendItAgain = resend;
    auto signIn = std::make_shared<QXButton>(CGRectMake(10, 230, 300, 42));
    signIn->addTarget_action_forControlEvents(page, &QXVerifyNorvelIDViewController::doSignin,
                                              UIControlEventTouchUpInside);
    view->addSubview(signIn);
    page->btnSignin = signIn;
    return {view};
}

// Runs its body once per process, however many pages are made. A layout already registered under
// the name is left in place.
void RegisterVerifyLayout() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!UINib::hasNib(kVerifyNib)) UINib::registerNib(kVerifyNib, VerifyLayout);
    });
}

// One progress alert for every instance of the page.
QXAlertViewPtr& ProgressSlot() {
    static auto* slot = new QXAlertViewPtr;
    return *slot;
}

// The name of the account the cloud manager holds at this moment, or an empty string when there is
// no manager or no account. The value can differ between two calls, which is why signIn reads it
// once and passes it on.
std::string AccountId() {
    auto manager = QXAccountLinks::cloudManager();
    QXCCDAccountPtr account = manager ? manager->userAccount() : nullptr;
    return account ? account->userName.get() : std::string();
}

// The controller `levels` steps up the chain of presenters (none when the chain is
// shorter).
UIViewControllerPtr PresenterUp(UIViewControllerPtr controller, int levels) {
    for (int i = 0; controller && i < levels; ++i) controller = controller->presentingViewController();
    return controller;
}

// A controller told to dismiss takes down what it presents together with everything stacked on top
// of that, so one call at the right level closes several pages. When the chain is shorter than
// `levels`, nothing is dismissed.
void DismissFromLevelsUp(const UIViewControllerPtr& page, int levels) {
    if (UIViewControllerPtr top = PresenterUp(page, levels)) top->dismissViewControllerAnimated_completion(true, nullptr);
}

}  // namespace

std::shared_ptr<QXVerifyNorvelIDViewController> QXVerifyNorvelIDViewController::init() {
    return initWithNibName_bundle(kVerifyNib, nullptr);
}

// Observing is a second step after construction, because observe() takes a weak pointer from
// self(), and that needs the shared owner which make_shared has set up only once the constructor
// is done. A page built by calling make_shared directly gets no notifications.
std::shared_ptr<QXVerifyNorvelIDViewController> QXVerifyNorvelIDViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    auto page = std::make_shared<QXVerifyNorvelIDViewController>(nibName, std::move(bundle));
    page->observe();
    return page;
}

// The comma expression registers the layout before the base class receives the name, since its
// left side is evaluated first. Doing it in the constructor body would be too late for a base
// constructor that looks the name up.
QXVerifyNorvelIDViewController::QXVerifyNorvelIDViewController(const std::string& nibName,
                                                               std::shared_ptr<NSObject> bundle)
    : UIViewController((RegisterVerifyLayout(), nibName), std::move(bundle)) {}

// Observers were added under the raw `this` as their key, so they have to be removed before the
// address becomes invalid or is used for another object.
QXVerifyNorvelIDViewController::~QXVerifyNorvelIDViewController() {
    if (observing_) NSNotificationCenter::defaultCenter().removeObserver(this);
}

// The flag makes a second call harmless; without it each notification would be handled twice. The
// blocks hold the page weakly, because a strong reference inside the notification center would
// keep the page alive and its destructor, which removes the observers, would not run.
void QXVerifyNorvelIDViewController::observe() {
    if (observing_) return;
    observing_ = true;
    std::weak_ptr<QXVerifyNorvelIDViewController> weak =
        std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    auto& center = NSNotificationCenter::defaultCenter();
    center.addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto me = weak.lock()) me->closeSignInPages(&n);
        },
        QXNotificationCloseVerifyID, nullptr);
    center.addObserver_selector_name_object(
        this,
        [weak](const NSNotification& n) {
            if (auto me = weak.lock()) me->showWelcomePage(&n);
        },
        QXNotificationCloseSignUp, nullptr);
}

void QXVerifyNorvelIDViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    view()->setBackgroundColor(qx_account_pages::BackgroundPattern());
    UIImagePtr bar = UIImage::imageNamed("iPhone_bg_nav_P");
    // Set through the appearance proxy, so the image is for toolbars as a class and not just for
    // this page's bar.
    UIAppearance<UIToolbar>().set("backgroundImage", [bar](UIToolbar& t) {
        t.setBackgroundImage_forToolbarPosition_barMetrics(bar, UIToolbarPositionAny, UIBarMetricsDefault);
    });
    auto bold18 = UIFont::fontWithName_size("Helvetica-Bold", 18);
    if (auto t = toolbar.lock()) {
        auto title = std::make_shared<UILabel>(CGRectMake(0, 11, 320, 21));
        title->setFont(bold18);
        title->setBackgroundColor(UIColor::clearColor());
        title->setTextColor(UIColor::whiteColor());
        title->setTextAlignment(NSTextAlignmentCenter);
        title->setText(SignInText("STRING_VERIFY_ID"));
        // One flexible space object stands on both sides of the title. The two share the free
        // width equally, which centers the title whatever the width of the bar.
        auto space = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace);
        t->setItems({space, UIBarButtonItem::initWithCustomView(title), space});
    }
    auto me = std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    if (auto resend = sendItAgain.lock()) {
        resend->setUserInteractionEnabled(true);
        auto tap = std::make_shared<UITapGestureRecognizer>();
        tap->addTarget_action(me, &QXVerifyNorvelIDViewController::didTapLabelWithGesture);
        resend->addGestureRecognizer(tap);
        resend->setTitle_forState(SignInText("STRING_SEND_AGAIN"), UIControlStateNormal);
        resend->setTitleColor_forState(
            UIColor::colorWithRed_green_blue_alpha(0.99609375, 0.99609375, 0.99609375, 1.0), UIControlStateNormal);
    }
    if (auto l = goActivateLabel.lock()) {
        // The account id is put into the localized sentence, so every translation has to keep its
        // placeholder. With no account the sentence is shown with an empty id.
        l->setText(NSString::stringWithFormat(SignInText("STRING_PLEASE_GO_TO"), AccountId()));
        l->setTextColor(Grey(125));
    }
    if (auto l = noReceivedMailLabel.lock()) {
        l->setText(SignInText("STRING_NOT_RECEIVE"));
        l->setTextColor(Grey(125));
    }
    if (auto b = btnSignin.lock()) {
        b->setTitle_forState(SignInText("STRING_SIGN_IN"), UIControlStateNormal);
        b->setTitle_forState(SignInText("STRING_SIGN_IN"), UIControlStateHighlighted);
    }
    if (auto l = verifyNorvelID.lock()) {
        l->setFont(bold18);
        l->setBackgroundColor(UIColor::clearColor());
        l->setTextColor(UIColor::whiteColor());
        l->setText(SignInText("STRING_VERIFY_ID"));
    }
    // Each layout returns at once on the other kind of device: the portrait one rearranges phones,
    // the landscape one tablets. This matches the orientations the page supports.
    if (UIInterfaceOrientationIsPortrait(qx_account_pages::StatusBarOrientation())) {
        changeLayoutToPortrait();
    } else {
        changeLayoutToLandscape();
    }
    // After the layout: the tablet's landscape table puts the bar at the screen's top.
    qx_account_pages::PlaceBelowStatusBar(view());
}

// Narrows the resend button to its title and keeps it centered where it stood. With a title 80
// points wide, the frame 200, 110 wide becomes x = 200 + (110 - 80) / 2 = 215, 80 wide. A second
// call changes nothing, since old and new width are then equal.
void QXVerifyNorvelIDViewController::changeLayoutToPortrait() {
    if (QXPIsPad()) return;
    auto resend = sendItAgain.lock();
    if (!resend) return;
    const CGRect old = resend->frame();
    // Measured in the phone font that VerifyLayout gives the button's title. If one of the two
    // fonts changes, the other has to follow, or the title is cut off or sits in too wide a frame.
    const CGFloat width =
        NSString_sizeWithFont(SignInText("STRING_SEND_AGAIN"), UIFont::fontWithName_size("Helvetica-Bold", 15)).width;
    resend->setFrame(CGRectMake(old.origin.x + (old.size.width - width) / 2, old.origin.y, width, old.size.height));
}

void QXVerifyNorvelIDViewController::changeLayoutToLandscape() {
    if (!QXPIsPad()) return;
    if (auto t = toolbar.lock()) t->setFrame(CGRectMake(0, 0, 320, 44));
    // Declared ahead of its use on the button because its right edge also limits the sentence
    // above: 191 + 643 = 834, so the sentence gets min(900, 834 - 201) = 633 points.
    const CGRect signIn = CGRectMake(191, 433, 643, 42);
    if (auto l = goActivateLabel.lock()) {
        // 900 points wide at most, but no further right than the sign-in button's edge
        // below: past the screen's edge the end of the sentence (after a long account id)
        // was out of sight; narrower, it takes a second line.
        const CGFloat width = std::min<CGFloat>(900, CGRectGetMaxX(signIn) - 201);
        l->setFrame(CGRectMake(201, 103, width, 44));
        l->setTextAlignment(NSTextAlignmentLeft);
        l->setFont(UIFont::fontWithName_size("Helvetica-Bold", 18));
    }
    auto system17 = UIFont::systemFontOfSize(17);
    // The question and the resend button form one line of text, so both are measured in the
    // 17-point system font, which is what VerifyLayout sets on the tablet's button.
    const CGFloat w1 = NSString_sizeWithFont(SignInText("STRING_NOT_RECEIVE"), system17).width;
    const CGFloat w2 = NSString_sizeWithFont(SignInText("STRING_SEND_AGAIN"), system17).width;
    if (auto l = noReceivedMailLabel.lock()) {
        l->setFrame(CGRectMake(201, 148, w1, 21));
        l->setTextAlignment(NSTextAlignmentLeft);
    }
    // Starts 5 points after the end of the question: 201 + w1 + 5. For a question 180 points wide
    // that is x = 386.
    if (auto b = sendItAgain.lock()) b->setFrame(CGRectMake(206 + w1, 148, w2, 21));
    if (auto b = btnSignin.lock()) b->setFrame(signIn);
}

// Answers the older rotation callback; supportedInterfaceOrientations answers the newer one. They
// have to agree: landscape both ways on the tablet, upright portrait on the phone.
bool QXVerifyNorvelIDViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    return QXPIsPad() ? UIInterfaceOrientationIsLandscape(orientation) : orientation == UIInterfaceOrientationPortrait;
}

unsigned QXVerifyNorvelIDViewController::supportedInterfaceOrientations() {
    return QXPIsPad() ? (UIInterfaceOrientationMaskLandscapeLeft | UIInterfaceOrientationMaskLandscapeRight)
                   : UIInterfaceOrientationMaskPortrait;
}

// ----- Resending the confirmation mail -------------------------------------------------

void QXVerifyNorvelIDViewController::sendMailAgain(UIControl*) {
    // Account id and manager are read here, on the calling thread, and copied into the block, so
    // the background work does not depend on the page.
    NSDictionary parms;
    parms.setObject_forKey(AccountId(), "userEmail");
    auto manager = QXAccountLinks::cloudManager();
    std::weak_ptr<QXVerifyNorvelIDViewController> weak =
        std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    // The request is a blocking web call: it runs off the main thread, and the page says
    // the mail went out only when the service took the request.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak, manager, parms] {
        // Without a manager nothing is sent, and the result counts as a failure just like a
        // refusal by the service.
        const bool sent = manager && manager->sendActivationMail(parms);
        QXPAppLog("Resend of the confirmation mail: %d", sent ? 1 : 0);
        // Alerts belong on the main thread, so the result goes back there. The page is held
        // weakly: if it was closed during the call, the outcome is dropped without an alert.
        dispatch_async(dispatch_get_main_queue(), [weak, sent] {
            auto me = weak.lock();
            if (!me) return;
            if (sent) {
                QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                    std::string("NorvelCloud"), SignInText("STRING_SEND_SUCCESS"), me, SignInText("STRING_OK"), {})
                    ->show();
            } else {
                me->failToReachHTTP();
            }
        });
    });
}

// Passing null is fine, since sendMailAgain does not read its argument.
void QXVerifyNorvelIDViewController::didTapLabelWithGesture(UIGestureRecognizer*) { sendMailAgain(nullptr); }

// ----- Sign-in -------------------------------------------------------------------------

bool QXVerifyNorvelIDViewController::canUseNetWork() {
    const NetworkStatus status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

void QXVerifyNorvelIDViewController::doSignin(UIControl*) {
    // Disabled before anything else, so that a second tap cannot start a parallel attempt. The
    // alert methods turn the button on again through enableSignIn.
    if (auto b = btnSignin.lock()) b->setEnabled(false);
    if (!canUseNetWork()) {
        unableConnectToNetwork();
        return;
    }
    signIn();
}

// A first attempt. The name is fixed here and carried through the retry, so signing out in between
// does not change which account is tried.
void QXVerifyNorvelIDViewController::signIn() { signIn(false, AccountId()); }

// Queues the progress alert, then runs the blocking attempt on a serial queue. The order matters:
// the main queue keeps its order, so the alert's showing is queued ahead of the closing that
// attempt() posts, and the progress alert cannot be left standing by a fast answer.
void QXVerifyNorvelIDViewController::signIn(bool retried, const std::string& name) {
    std::weak_ptr<QXVerifyNorvelIDViewController> weak =
        std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto me = weak.lock()) me->showSignInProgress();
    });
    queue_ = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
    auto me = std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    // The block owns the page until attempt() returns, and attempt()'s own copies are gone by then
    // or sit in main-queue blocks. `mutable` is needed to move the last reference out of the
    // block.
    dispatch_async(queue_, [me, retried, name]() mutable {
        me->attempt(retried, name);
        // The attempt kept the page alive; the page is let go on the main thread, as a
        // controller must be.
        dispatch_async(dispatch_get_main_queue(), [page = std::move(me)] {});
    });
}

// Runs on the worker queue, as the sign-in call blocks. Whatever touches the interface goes
// through `main`; calls on the manager stay on this thread.
void QXVerifyNorvelIDViewController::attempt(bool retried, const std::string& name) {
    auto me = std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    auto manager = QXAccountLinks::cloudManager();
    // The code -201 stands in when there is no manager. It matches none of the cases that use
    // `manager`, so those can call it without a null test.
    const int code = manager ? manager->signinWithName_andPassword_withAgreement(name, tempPassword_, true) : -201;
    QXPAppLog("Verify page sign-in result: %d", code);
    auto main = [](std::function<void()> block) { dispatch_async(dispatch_get_main_queue(), std::move(block)); };
    // Posted ahead of every outcome, so the progress alert is dismissed before a new alert appears
    // or a page closes.
    main([me] { me->closeSignInProgress(); });
    switch (code) {
        case 0:
            manager->updateNetworkStatus();
            // The dismissal is queued, so the pages can go while the configuration is still being
            // set up on this thread.
            main([me] { DismissFromLevelsUp(me, 4); });
            manager->setupConfigWithCache(true);
            break;
        case -9607:
            // The alert gets the name used in this attempt and an emptied password. Storing it in
            // passwordAlert_ keeps a reference beyond this block.
            main([me, name] {
                auto alert = QXPasswordChangeAlertView::init();
                alert->setNorvelID(name);
                alert->clearPassword();
                alert->show();
                me->passwordAlert_ = alert;
            });
            break;
        case -9610:
        case -9611:
            main([me] { me->sslError(); });
            break;
        case -14117:
            if (!retried) {
                // Signed in already (another account, or a session left over): sign out
                // and try once more. A second refusal is not retried again.
                manager->signOut();
                // The retry starts from the main queue like the first attempt and brings its own
                // progress alert. With `retried` true, a second -14117 ends in failToUnknownError,
                // so there are two attempts at most.
                main([me, name] { me->signIn(true, name); });
            } else {
                main([me, code] { me->failToUnknownError(code); });
            }
            break;
        case -30909:
            main([me] { me->norvelIDIsOnHold(); });
            break;
        case -30918:
            main([me] { me->norvelIDNotActivated(); });
            break;
        case -32239:
            main([me] { me->dismissViewControllerAnimated_completion(true, nullptr); });
            break;
        case -32240:
            main([me] { me->failToLinkNonNorvelDevice(); });
            break;
        case -32262:
            main([me] { me->exceedsDevicesLimit(); });
            break;
        default:
            if (qx_account_pages::IsServiceUnreachable(code))
                main([me] { me->failToReachHTTP(); });
            else
                main([me, code] { me->failToUnknownError(code); });
            break;
    }
}

// Has to run on the main thread. The alert has no buttons, so the user cannot close it;
// closeSignInProgress does that. Each call replaces the alert in the shared slot.
void QXVerifyNorvelIDViewController::showSignInProgress() {
    auto me = std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    ProgressSlot() = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        SignInText("STRING_SIGNING"), std::nullopt, me, std::nullopt, {});
    ProgressSlot()->show();
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    spinner->setCenter(CGPointMake(140, 65));
    ProgressSlot()->addSubview(spinner);
    spinner->startAnimating();
}

// The slot is empty until the first showing, hence the test. It keeps the dismissed alert until
// the next sign-in puts a new one there.
void QXVerifyNorvelIDViewController::closeSignInProgress() {
    if (ProgressSlot()) ProgressSlot()->dismissWithClickedButtonIndex_animated(0, true);
}

// Hops to the main queue, so the notification may be posted from another thread. Four levels up is
// the same distance a successful sign-in closes.
void QXVerifyNorvelIDViewController::closeSignInPages(const NSNotification*) {
    std::weak_ptr<QXVerifyNorvelIDViewController> weak =
        std::static_pointer_cast<QXVerifyNorvelIDViewController>(self());
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto me = weak.lock()) DismissFromLevelsUp(me, 4);
    });
}

// Closes from two levels up, directly in the thread that posts the notification, so the posting
// belongs on the main thread.
void QXVerifyNorvelIDViewController::showWelcomePage(const NSNotification*) { DismissFromLevelsUp(self(), 2); }

// ----- Alerts --------------------------------------------------------------------------

void QXVerifyNorvelIDViewController::enableSignIn() {
    if (auto b = btnSignin.lock()) b->setEnabled(true);
}

namespace {
// Shows an alert with a single OK button and no delegate, so no code runs on the answer. A missing
// title or message is passed on as absent, not as an empty string.
void ShowOk(std::optional<std::string> title, std::optional<std::string> message) {
    QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::move(title), std::move(message), {}, SignInText("STRING_OK"), {})
        ->show();
}
}  // namespace

void QXVerifyNorvelIDViewController::unableConnectToNetwork() {
    ShowOk(SignInText("STRING_CONNECT_LOST"), qx_account_pages::UpdateText("STRING_NETWORK_LOST_MSG"));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::failToReachHTTP() {
    ShowOk(SignInText("STRING_INCORRECT"), SignInText("STRING_ERROR_UNREACHABLE"));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::sslError() {
    ShowOk(SignInText("STRING_CORRECT_YOUR_TIME"), SignInText("STRING_CORRECT_YOUR_TIME_MSG"));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::norvelIDNotActivated() {
    ShowOk(SignInText("STRING_ID_NO_ACTIVATED"), SignInText("STRING_CHECK_EMAIL"));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::norvelIDIsOnHold() {
    ShowOk(std::nullopt, SignInText("STRING_NORVEL_ID_ON_HOLD"));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::failToLinkNonNorvelDevice() {
    ShowOk(SignInText("STRING_NON_NORVEL_DEVICE"), SignInText("STRING_NON_NORVEL_DEVICE_MSG"));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::exceedsDevicesLimit() {
    // The number 32 is fixed here and filled into the localized text; it does not come from the
    // service's answer.
    ShowOk(SignInText("STRING_NON_NORVEL_DEVICE"), NSString::stringWithFormat(SignInText("STRING_EXCEEDS_DEVICES_LIMIT"), 32));
    enableSignIn();
}

void QXVerifyNorvelIDViewController::failToUnknownError(int code) {
    // The code is handed over twice, so the localized text can print it in two places.
    ShowOk(std::nullopt, NSString::stringWithFormat(SignInText("STRING_UNKNOWN_ERROR"), code, code));
    enableSignIn();
}
