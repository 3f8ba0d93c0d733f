// QXPasswordChangeAlertView: the class-wide flag and backdrop, show and dismiss, the form,
// the sign-in and its result messages, the keyboard correction and the sign-out link.
#include "account/QXPasswordChangeAlertView.h"

#include <algorithm>

#include "account_pages.h"
#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "account/QXAccountLinks.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"

using qx_account_pages::SignInText;

namespace {

// The class-wide flag and backdrop.
QXWindowedAlertClass& passwordAlertClass() {
    // Made on first use and shared by every alert of this class: one animating flag and one
    // backdrop, with the window levels for backdrop and alert.
    static QXWindowedAlertClass c(QXPasswordChangeAlertView::kBackgroundLevel, QXPasswordChangeAlertView::kAlertLevel);
    return c;
}

// Marks the one result message whose first button sends a report. It must not be 0, which
// showResult takes as no tag.
constexpr int kReportTag = 2;

UILabelPtr FormLabel(CGRect frame, const std::string& text, UIFontPtr font) {
    auto label = std::make_shared<UILabel>(frame);
    label->setBackgroundColor(UIColor::clearColor());
    label->setTextColor(UIColor::whiteColor());
    // A null font keeps the label's default.
    if (font) label->setFont(std::move(font));
    label->setText(text);
    return label;
}

void SetSignInEnabled(QXAlertButton* button, bool on) {
    // The button exists only between show and teardown, while clearPassword can be called at other
    // times.
    if (!button) return;
    button->setEnabled(on);
    button->setAlpha(on ? 1.0 : 0.5);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation.

QXPasswordChangeAlertView::QXPasswordChangeAlertView()
    : title_(SignInText("STRING_SIGN_IN_NORVELCLOUD")),
      titleColor_(UIColor::whiteColor()),
      messageColor_(UIColor::whiteColor()),
      cancelButtonColor_(UIColor::colorWithWhite_alpha(0.3, 1)),
      titleFont_(UIFont::boldSystemFontOfSize(20)),
      messageFont_(UIFont::systemFontOfSize(16)),
      buttonFont_(UIFont::systemFontOfSize(UIFont::buttonFontSize())) {}

QXPasswordChangeAlertView::~QXPasswordChangeAlertView() = default;

QXPasswordChangeAlertViewPtr QXPasswordChangeAlertView::init() {
    return std::make_shared<QXPasswordChangeAlertView>();
}

QXPasswordChangeAlertViewPtr QXPasswordChangeAlertView::self() {
    // Needs the alert to be owned by a shared_ptr, as init makes it; it cannot be used in the
    // constructor.
    return std::static_pointer_cast<QXPasswordChangeAlertView>(shared_from_this());
}

void QXPasswordChangeAlertView::setNorvelID(const std::string& accountName) {
    // Holds only as long as the cloud manager has no account: show replaces it with the account's
    // name when there is one.
    norvelID_ = accountName;
}

void QXPasswordChangeAlertView::setTitle(const std::string& title) {
    // The label takes the new text in validateLayout, which also measures its height again.
    title_ = title;
    invalidateLayout();
}

void QXPasswordChangeAlertView::clearPassword() {
    if (passwordTextField_) passwordTextField_->setText("");
    // Setting the text from code does not pass through the delegate's change check, so the button
    // has to be switched off here.
    SetSignInEnabled(signInButton_.get(), false);
}

std::string QXPasswordChangeAlertView::password() const {
    // Empty before the form is built and after teardown.
    return passwordTextField_ ? passwordTextField_->text() : std::string();
}

// ---------------------------------------------------------------------------------------
// Class-wide state.

bool QXPasswordChangeAlertView::isAnimating() { return passwordAlertClass().animating; }

std::shared_ptr<QXPasswordChangeAlertBackgroundWindow> QXPasswordChangeAlertView::backgroundWindow() {
    return passwordAlertClass().background();
}

void QXPasswordChangeAlertView::resetClassStateForTesting() { passwordAlertClass().reset(); }

// ---------------------------------------------------------------------------------------
// Show and dismiss.

void QXPasswordChangeAlertView::show() {
    if (visible_) return;
    auto me = self();
    // The steps below need containerView_, so they run only when beginShow has accepted the alert.
    // visible_ is set through the callback, from within beginShow.
    if (!passwordAlertClass().beginShow(me, alertWindow_, oldKeyWindow_, [this] { visible_ = true; })) return;

    // The form, in the container. The account shown is the one the cloud manager holds.
    auto cloud = QXAccountLinks::cloudManager();
    if (auto account = cloud ? cloud->userAccount() : nullptr) norvelID_ = account->userName.get();
    auto captionFont = UIFont::fontWithName_size("Arial-BoldMT", 18);
    containerView_->addSubview(FormLabel(CGRectMake(12, 40, 260, 25), SignInText("STRING_NORVEL_ID"), captionFont));
    accountLabel_ = FormLabel(CGRectMake(12, 60, 260, 25), norvelID_, nullptr);
    // A long account id shrinks to show whole: it is the account the password is for.
    accountLabel_->setAdjustsFontSizeToFitWidth(true);
    accountLabel_->setMinimumFontSize(10);
    containerView_->addSubview(accountLabel_);
    linkLabel_ = std::make_shared<UIAttributedLabel>(CGRectMake(12, 85, 260, 25));
    linkLabel_->setDelegate(std::static_pointer_cast<UIAttributedLabelDelegate>(me));
    linkLabel_->setBackgroundColor(UIColor::clearColor());
    linkLabel_->setTextColor(UIColor::whiteColor());
    NSAttributedString link;
    link.string = SignInText("STRING_SIGN_OUT_THIS_NORVELID");
    // One run and one link range cover the whole text, so a tap anywhere on it counts as the link.
    link.runs.push_back(NSTextRun{0, link.length(), UIFont::boldSystemFontOfSize(18), UIColor::whiteColor(), nullptr});
    linkLabel_->setFont(UIFont::boldSystemFontOfSize(18));
    linkLabel_->setAttributedText(link);
    linkLabel_->addLinkToURL_withRange(QXPasswordChangeSignOutAction, NSMakeRange(0, link.length()));
    containerView_->addSubview(linkLabel_);
    containerView_->addSubview(FormLabel(CGRectMake(12, 110, 260, 25), SignInText("STRING_PASSWORD"), captionFont));
    passwordTextField_ = std::make_shared<UITextField>(CGRectMake(12, 135, 278, 25));
    passwordTextField_->setSecureTextEntry(true);
    passwordTextField_->setBackgroundColor(UIColor::whiteColor());
    passwordTextField_->setDelegate(std::static_pointer_cast<UITextFieldDelegate>(me));
    containerView_->addSubview(passwordTextField_);

    // Run now instead of in the next layout pass, since the container's final width is needed a
    // few lines below. The centre recorded next is the resting place from which the keyboard
    // shifts are measured.
    validateLayout();
    originalCenter_ = center();

    const CGFloat width = containerView_->bounds().size.width;
    // 10 points are left free at either side of the container.
    signInButton_ = std::make_shared<QXAlertButton>(CGRectMake(10, 169, width - 20, 44));
    signInButton_->setTitle_forState(SignInText("STRING_SIGN_IN"), UIControlStateNormal);
    signInButton_->setTitleColor_forState(UIColor::blackColor(), UIControlStateNormal);
    signInButton_->addTarget_action_forControlEvents(me, &QXPasswordChangeAlertView::buttonAction,
                                                     UIControlEventTouchUpInside);
    // The field starts empty, so there is nothing to sign in with yet.
    SetSignInEnabled(signInButton_.get(), false);
    containerView_->addSubview(signInButton_);

    QXWindowedAlertClass::zoomIn(containerView_, [] { passwordAlertClass().animating = false; });
}

void QXPasswordChangeAlertView::dismissAnimated(bool animated) {
    // The completion captures this pointer, which keeps the alert alive until its teardown has
    // run, even if the caller lets go of it.
    auto me = self();
    const bool wasVisible = visible_;
    if (wasVisible && !dismissing_) {
        // visible_ stays true during the fade, so show refuses until this has run. teardown comes
        // before animating is cleared, so the flag still reads true while the views and the window
        // go.
        auto completion = [me] {
            me->visible_ = false;
            me->dismissing_ = false;
            me->teardown();
            passwordAlertClass().animating = false;
        };
        if (animated) {
            // A second dismissal while this one fades (the shell closes the alert when
            // it hears of the login too) finds it dismissing and adds nothing.
            dismissing_ = true;
            passwordAlertClass().animating = true;
            QXWindowedAlertClass::fadeOut(containerView_, completion);
            passwordAlertClass().hideBackground(true);
        } else {
            // Without animation there is no interval to guard, so dismissing_ is not set and the
            // teardown is done before this call returns.
            completion();
            passwordAlertClass().hideBackground(false);
        }
    }
    // Runs on each call, even when the alert is not visible or is already on its way out.
    QXWindowedAlertClass::restoreKeyWindow(oldKeyWindow_);
}

void QXPasswordChangeAlertView::dismissWithClickedButtonIndex_animated(int index, bool animated) {
    (void)index;
    dismissAnimated(animated);
}

// ---------------------------------------------------------------------------------------
// Sign-in.

void QXPasswordChangeAlertView::buttonAction(QXAlertButton* button) {
    (void)button;
    // Ignores a tap before the alert is up, while it fades, and while an earlier sign-in is still
    // running. finishSignIn clears signingIn_, which lets the user try again after a failure.
    if (!visible_ || dismissing_ || signingIn_) return;
    signingIn_ = true;
    passwordAlertClass().animating = true;  // stays set until the alert is dismissed
    // With the correction at 0, setNeedsDisplay puts the alert back at its resting centre, as the
    // keyboard is about to go.
    keyBoardHeightCorrection_ = 0;
    setNeedsDisplay();
    // The field and the id belong to the main thread: they are taken here, before the sign-in
    // thread starts.
    pendingName_ = norvelID_;
    pendingPassword_ = password();
    auto me = self();
    NSThread::detachNewThreadWithBlock([me] { me->doSignIn(); });
}

void QXPasswordChangeAlertView::doSignIn() {
    // Runs on the detached thread and touches no view itself. View work goes to the main queue and
    // the blocking sign-in to a global queue.
    auto me = self();
    // Queued before the sign-in starts. The main queue runs its blocks in order, so the loading
    // view is up and the form hidden before any result is handled.
    dispatch_async(dispatch_get_main_queue(), [me] {
        if (me->passwordTextField_) me->passwordTextField_->resignFirstResponder();
        me->setupLoadingView();
        if (me->loadingView_) me->loadingView_->showLoadingView(me);
        if (me->containerView_) me->containerView_->setHidden(true);
    });
    // The block works on copies, so the sign-in does not depend on the members while it runs.
    const std::string name = pendingName_, typed = pendingPassword_;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, name, typed] {
        auto cloud = QXAccountLinks::cloudManager();
        // With no manager the fixed code -201 takes the place of a result and goes through the
        // same handling in finishSignIn.
        const int result = cloud ? cloud->signinWithName_andPassword_withAgreement(name, typed, true) : -201;
        QXPAppLog("password change sign-in result: %d", result);
        // The result is handled first and the loading view removed second, so the message is up,
        // or the dismissal under way, before the cover goes.
        dispatch_async(dispatch_get_main_queue(), [me, result] { me->finishSignIn(result); });
        dispatch_async(dispatch_get_main_queue(), [me] {
            if (me->loadingView_) me->loadingView_->removeLoadingView();
        });
    });
}

// Runs on the main thread. On a failure the form stays hidden behind the message until
// alertView_clickedButtonAtIndex brings it back.
void QXPasswordChangeAlertView::finishSignIn(int result) {
    signingIn_ = false;
    switch (result) {
        case 0: {
            auto cloud = QXAccountLinks::cloudManager();
            if (cloud) {
                cloud->updateNetworkStatus();
                // The user's mobile network setting reaches the manager before its configuration
                // is set up.
                cloud->setUseMobileNetwork(NSUserDefaults::standardUserDefaults().boolForKey(keyUseMobileNetwork));
                cloud->setupConfigWithCache(false);
            }
            // Posted before the alert's own dismissal. If a listener has already started an
            // animated one, the call below finds it and adds no second.
            NSNotificationCenter::defaultCenter().postNotificationName_object(QXNotificationCloseVerifyID, nullptr);
            dismissWithClickedButtonIndex_animated(1, true);
            return;
        }
        // These two results lead to the message about incorrect sign-in details. Other failures
        // are either an unreachable service or an issue the user can report.
        case -9607:
        case -30998:
            failToSignIn();
            return;
        default:
            if (qx_account_pages::IsServiceUnreachable(result)) {
                failToReachHTTP();
                return;
            }
            // Stored before the message is shown, because the report is put together later, when
            // its button is pressed.
            errorCode_ = result;
            reportIssue();
    }
}

void QXPasswordChangeAlertView::setupLoadingView() {
    // Made anew for each attempt, so that its size fits the orientation at that moment.
    loadingView_ = QXLoadingView::setupLoadingView();
    if (!loadingView_) return;
    const CGRect screen = UIScreen::mainScreen()->bounds();
    // The screen's bounds are taken as upright, so a landscape interface swaps them: 320 by 568
    // becomes 568 wide and 320 high.
    if (UIInterfaceOrientationIsPortrait(UIApplication::sharedApplication().statusBarOrientation()))
        loadingView_->setFrameWhenRotateWidth_height(screen.size.width, screen.size.height);
    else
        loadingView_->setFrameWhenRotateWidth_height(screen.size.height, screen.size.width);
}

// ---------------------------------------------------------------------------------------
// Result messages.

void QXPasswordChangeAlertView::showResult(const std::string& title, const std::string& message,
                                           std::vector<std::string> buttons, int tag) {
    // The list must hold at least one title, since front() on an empty vector is undefined. The
    // first title becomes the cancel button and the rest follow it.
    const std::string cancel = buttons.front();
    buttons.erase(buttons.begin());
    // The member keeps the message alive until its button handler releases it.
    resultAlert_ = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        title, message, std::static_pointer_cast<QXAlertViewDelegate>(self()), cancel, buttons);
    if (tag) resultAlert_->setTag(tag);
    resultAlert_->show();
}

void QXPasswordChangeAlertView::failToSignIn() {
    showResult(SignInText("STRING_INVALID_MSG"), SignInText("STRING_INCORRECT_MSG"), {SignInText("STRING_OK")}, 0);
}

void QXPasswordChangeAlertView::failToReachHTTP() {
    showResult(SignInText("STRING_INCORRECT"), SignInText("STRING_ERROR_UNREACHABLE"), {SignInText("STRING_OK")}, 0);
}

void QXPasswordChangeAlertView::reportIssue() {
    // The report button comes first because the click handler looks for index 0.
    showResult(SignInText("STRING_REPORT_ISSUE_TITLE"), SignInText("STRING_REPORT_ISSUE"),
               {SignInText("STRING_REPORT"), SignInText("STRING_CLOSE")}, kReportTag);
}

// Handles the buttons of every result message. Only the first button of the report message uploads
// anything; after that each path restores the form.
void QXPasswordChangeAlertView::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    if (alert && alert->tag() == kReportTag && index == 0) {
        // An errorCode_ of -42, for example, is sent as "<-42>".
        const std::string description = NSString::stringWithFormat("<%d>", errorCode_);
        // Copied on the main thread, so the upload does not read the member from another queue.
        const std::string email = norvelID_;
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [description, email] {
            if (auto cloud = QXAccountLinks::cloudManager())
                (void)cloud->logUpload_enableShareData_enableNotifyMail_email(description, true, true, email);
        });
    }
    // The form comes back with the typed password, where it stood.
    if (containerView_) containerView_->setHidden(false);
    setCenter(originalCenter_);
    // Released last, since the alert is still used above. An alert other than the current one
    // leaves the member alone.
    if (alert == resultAlert_.get()) resultAlert_.reset();
}

// ---------------------------------------------------------------------------------------
// Keyboard and the sign-out link.

void QXPasswordChangeAlertView::textFieldDidBeginEditing(UITextField* field) {
    (void)field;
    // Editing brings up the keyboard, so the alert moves by the fixed correction to stay clear of
    // it.
    keyBoardHeightCorrection_ = kKeyboardCorrection;
    setNeedsDisplay();
}

bool QXPasswordChangeAlertView::textFieldShouldReturn(UITextField* field) {
    // Return closes the keyboard and moves the alert back; it does not start the sign-in.
    keyBoardHeightCorrection_ = 0;
    setNeedsDisplay();
    if (field) field->resignFirstResponder();
    resignFirstResponder();
    return true;
}

bool QXPasswordChangeAlertView::textField_shouldChangeCharactersInRange_replacementString(
    UITextField* field, NSRange range, const std::string& replacement) {
    // Works out the length the text would have after the edit, as the field still holds the old
    // text. With 3 characters, replacing 1 by 2 gives 3 - 1 + 2 = 4. Signed numbers keep the
    // subtraction from wrapping around.
    const long long current = field ? static_cast<long long>(NSString::length(field->text())) : 0;
    const long long n = current - static_cast<long long>(range.length) +
                        static_cast<long long>(NSString::length(replacement));
    SetSignInEnabled(signInButton_.get(), n > 0);
    // Returning false makes the field drop the whole edit and keep its old text.
    return n <= static_cast<long long>(kMaxPasswordLength);
}

void QXPasswordChangeAlertView::setNeedsDisplay() {
    // Here the call moves the alert instead of asking for a repaint. The alert is hidden
    // meanwhile, so the jump is not seen half done. Positions are taken from originalCenter_ and
    // not from the current centre, so repeated calls do not add up.
    setHidden(true);
    layoutIfNeeded();
    // The move is towards the top of the interface as the user holds the device: in the
    // window's (the screen's upright) coordinates that is up in portrait, down upside down,
    // and to the left or the right side of the screen in the two landscape orientations.
    const CGFloat correction = keyBoardHeightCorrection_;
    switch (UIApplication::sharedApplication().statusBarOrientation()) {
        case UIInterfaceOrientationPortraitUpsideDown:
            setCenter(CGPointMake(originalCenter_.x, originalCenter_.y + correction));
            break;
        case UIInterfaceOrientationLandscapeLeft:
            setCenter(CGPointMake(originalCenter_.x - correction, originalCenter_.y));
            break;
        case UIInterfaceOrientationLandscapeRight:
            setCenter(CGPointMake(originalCenter_.x + correction, originalCenter_.y));
            break;
        // Covers upright portrait and an unknown orientation. A resting centre of y 240 with a
        // correction of 50 would give 190.
        default:
            setCenter(CGPointMake(originalCenter_.x, originalCenter_.y - correction));
            break;
    }
    setHidden(false);
}

void QXPasswordChangeAlertView::attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label,
                                                                     const std::string& url) {
    (void)label;
    (void)url;
    // The label holds a single link, so the URL need not be looked at. The method tells its
    // listeners by notification and closes the alert; which notification is sent depends on the
    // service type, and no manager counts as any type but 5.
    auto cloud = QXAccountLinks::cloudManager();
    const bool allDatasets = cloud && cloud->serviceType() == 5;
    NSNotificationCenter::defaultCenter().postNotificationName_object(
        allDatasets ? QXNotificationCloseSignUp : QXNotificationShowSignInPage, nullptr);
    dismissWithClickedButtonIndex_animated(1, true);
}

// ---------------------------------------------------------------------------------------
// Build-up and layout.

void QXPasswordChangeAlertView::setup() {
    // The container comes first, because the title label is placed in it.
    setupContainerView();
    updateTitleLabel();
    invalidateLayout();
}

// Takes the form apart so that the next show builds it anew. The text field goes with it, after
// which password() returns an empty string.
void QXPasswordChangeAlertView::teardown() {
    if (containerView_) containerView_->removeFromSuperview();
    containerView_.reset();
    titleLabel_.reset();
    accountLabel_.reset();
    linkLabel_.reset();
    passwordTextField_.reset();
    signInButton_.reset();
    QXWindowedAlertClass::tearDownWindow(alertWindow_);
    // Nothing is left to lay out; setup sets the flag again for the next showing.
    layoutDirty_ = false;
}

void QXPasswordChangeAlertView::setupContainerView() {
    containerView_ = QXWindowedAlertClass::addBody(*this, cornerRadius_, shadowRadius_);
}

void QXPasswordChangeAlertView::updateTitleLabel() {
    // An empty title is passed on as no title at all, not as an empty text.
    const std::optional<std::string> title = title_.empty() ? std::nullopt : std::optional<std::string>(title_);
    QXWindowedAlertClass::updateTitleLabel(titleLabel_, title, bounds(), containerView_, titleFont_, titleColor_);
    invalidateLayout();
}

void QXPasswordChangeAlertView::updateLinkLabel() {
    invalidateLayout();
}

void QXPasswordChangeAlertView::layoutSubviews() {
    UIView::layoutSubviews();
    // Shares the work with the direct call in show. Whichever comes first clears the flag, and the
    // other returns at once.
    validateLayout();
}

void QXPasswordChangeAlertView::invalidateLayout() {
    // The flag tells validateLayout that there is work; setNeedsLayout sees to it that a layout
    // pass comes.
    layoutDirty_ = true;
    setNeedsLayout();
}

CGFloat QXPasswordChangeAlertView::heightForTitleLabel() const {
    if (title_.empty()) return 0;
    return QXWindowedAlertClass::titleHeight(titleLabel_, title_, 280);
}

void QXPasswordChangeAlertView::validateLayout() {
    if (!layoutDirty_) return;
    // Cleared before the container check, so a request made without a container is dropped. setup
    // asks again once the container is there.
    layoutDirty_ = false;
    if (!containerView_) return;
    const CGRect b = bounds();
    // A frame is not meaningful under a scaling transform, such as a zoom may leave, so the
    // transform is reset before the frame is set.
    containerView_->setTransform(CGAffineTransformIdentity);
    containerView_->setFrame(CGRectMake((b.size.width - kWidth) / 2, (b.size.height - kHeight) / 2, kWidth, kHeight));
    CALayer* layer = containerView_->layer();
    // Uses the container's new bounds and therefore has to follow setFrame.
    layer->setShadowPath(UIBezierPath_roundedRect(containerView_->bounds(), layer->cornerRadius()));
    if (titleLabel_) {
        titleLabel_->setText(title_);
        titleLabel_->setFrame(
            CGRectMake(10, 12, containerView_->bounds().size.width - 20, heightForTitleLabel()));
    }
}
