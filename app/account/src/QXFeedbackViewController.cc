// The feedback screen.
#include "account/QXFeedbackViewController.h"

#include <atomic>

#include "account/QXAccountLinks.h"
#include "account/QXSignUpViewController.h"
#include "account_pages.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSLocale.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"

using qx_account_pages::Grey;
using qx_account_pages::SignInText;
using qx_account_pages::UpdateText;
using qx_account_pages::FirstLanguage;
using qx_account_pages::SetFrame;

namespace {

// The screen-wide values: one for every instance of the screen.
struct ScreenWide {
    // Read on rotation to choose the taller scroll content while the keyboard is up.
    bool keyboardShown = false;
    // Holds kPortraitKind or kLandscapeKind. The keyboard handlers read it instead of asking for
    // the orientation again.
    int orientationKind = 1;
    // Weak, so remembering where a send began doesn't keep that controller alive. It is the
    // fallback for navigating back after a successful send.
    std::weak_ptr<UIViewController> sendingRoot;
    // Atomic because the upload block writes it on a global queue while the main thread reads it.
    std::atomic<bool> lastSendSucceeded{false};
    // Holds the progress alert first and the result alert afterwards. The sending code writes it
    // on the main queue, and the result block finds the progress alert through it.
    QXAlertViewPtr alertSlot;
};

ScreenWide& Shared() {
    // Never destroyed: a queued upload may report after the screens are gone.
    static auto* values = new ScreenWide;
    return *values;
}

constexpr int kPortraitKind = 1;
constexpr int kLandscapeKind = 4;

// A view that is gone reads as CGRectZero, so the rotation code needs no null checks.
CGRect FrameOf(const std::weak_ptr<UIView>& weak) {
    auto v = weak.lock();
    return v ? v->frame() : CGRectZero;
}

}  // namespace

std::shared_ptr<QXFeedbackViewController> QXFeedbackViewController::init() {
    return std::make_shared<QXFeedbackViewController>();
}

// The flag outlives a single screen, so a new one clears what a screen closed with its keyboard up
// may have left behind.
QXFeedbackViewController::QXFeedbackViewController() { Shared().keyboardShown = false; }

QXFeedbackViewController::~QXFeedbackViewController() {
    // The observers are registered under this raw address, so they have to go before the object
    // does. The flag skips the call when viewWillAppear() never ran.
    if (observingKeyboard_) NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QXFeedbackViewController::keyboardShown() { return Shared().keyboardShown; }
int QXFeedbackViewController::orientationKind() { return Shared().orientationKind; }
bool QXFeedbackViewController::lastSendSucceeded() { return Shared().lastSendSucceeded.load(); }
QXAlertViewPtr QXFeedbackViewController::alertSlot() { return Shared().alertSlot; }

// The form: the phone's frames; initGui moves them on a tablet.
void QXFeedbackViewController::loadView() {
    const bool pad = QXPIsPad();
    const CGRect frame = UIScreen::mainScreen()->applicationFrame();
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, frame.size.width, frame.size.height));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto me = std::static_pointer_cast<QXFeedbackViewController>(self());
    // On a tablet the form is a fixed column of 320 whatever the screen width. There, rows are w -
    // 20 = 300 wide, fields w - 38 = 282, and switches start at w - 100 = 220.
    const CGFloat w = pad ? 320 : root->bounds().size.width;

    auto scroll = std::make_shared<UIScrollView>(root->bounds());
    scroll->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->addSubview(scroll);
    // The members are weak: the view tree owns the controls. Each is added to the scroll view
    // while a local pointer still holds it, or the member would expire at once.
    scrollView = scroll;
    auto label = [&](CGRect f, int lines) {
        auto l = std::make_shared<UILabel>(f);
        l->setBackgroundColor(UIColor::clearColor());
        l->setNumberOfLines(lines);
        l->setFont(UIFont::systemFontOfSize(15));
        scroll->addSubview(l);
        return l;
    };
    auto row = [&](CGFloat y) {
        auto b = std::make_shared<QXFeedbackButton>(CGRectMake(10, y, w - 20, 47));
        // The row buttons serve as backgrounds. They take no touches, and they are added before
        // the label and control of their row so that those are drawn on top.
        b->setUserInteractionEnabled(false);
        scroll->addSubview(b);
        return b;
    };
    description = label(CGRectMake(19, 10, w - 38, 21), 1);
    auto box = QXTextView::initWithFrame(CGRectMake(19, 36, w - 38, 140));
    scroll->addSubview(box);
    textView = box;

    shareSystemDataButton = row(184);
    shareSystemDataSwitchText = label(CGRectMake(19, 184, 195, 47), 2);
    auto share = std::make_shared<UISwitch>(CGRectMake(w - 100, 194, 79, 27));
    scroll->addSubview(share);
    shareSystemDataSwitch = share;
    shareSystemData = label(CGRectMake(19, 235, w - 38, 60), 3);

    notifyMeButton = row(317);
    notifyMeText = label(CGRectMake(19, 317, 195, 47), 2);
    auto notify = std::make_shared<UISwitch>(CGRectMake(w - 100, 327, 79, 27));
    // On by default, which agrees with the email label and field starting out visible;
    // notifyMeSwitchChange() hides them when it is turned off.
    notify->setOn(true);
    notify->addTarget_action_forControlEvents(me, &QXFeedbackViewController::notifyMeSwitchChange,
                                              UIControlEventValueChanged);
    scroll->addSubview(notify);
    notifySwitch = notify;

    email = label(CGRectMake(19, 372, w - 38, 21), 1);
    emailButton = row(397);
    // The field has the same y and height as its row but is inset by 15 on each side: with w = 320
    // the row runs from 10 to 310 and the field from 25 to 295.
    auto mail = std::make_shared<UITextField>(CGRectMake(25, 397, w - 50, 47));
    mail->setContentVerticalAlignment(UIControlContentVerticalAlignmentCenter);
    scroll->addSubview(mail);
    emailText = mail;

    auto send = std::make_shared<QXButton>(CGRectMake(10, 460, w - 20, 42));
    send->addTarget_action_forControlEvents(me, &QXFeedbackViewController::btnSubmitClicked,
                                            UIControlEventTouchUpInside);
    scroll->addSubview(send);
    submit = send;
    setView(root);
}

void QXFeedbackViewController::viewDidLoad() {
    QXViewController::viewDidLoad();
    // Needs the controls made in loadView(), since it fills and moves them through the weak
    // members.
    initGui();
    if (auto l = description.lock()) l->setText(SignInText("STRING_DESCRIPTION"));
    auto me = std::static_pointer_cast<QXFeedbackViewController>(self());
    auto tap = std::make_shared<UITapGestureRecognizer>();
    tap->addTarget_action(me, &QXFeedbackViewController::hideKeyboard);
    // Without this the recognizer would cancel touches it recognises, and a tap would close the
    // keyboard without also reaching the control under it.
    tap->setCancelsTouchesInView(false);
    // As delegate the screen can exclude the send button, see
    // gestureRecognizer_shouldReceiveTouch().
    tap->setDelegate(me);
    view()->addGestureRecognizer(tap);
    // From iOS 7 on, content extends under the bars by default, which would put the top of these
    // fixed frames beneath the navigation bar.
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(UIRectEdgeNone);
}

// On a tablet the widths are reduced relative to the frames from loadView(), so this must run once
// per loaded view; a second run would take off another 22.
void QXFeedbackViewController::initGui() {
    const bool pad = QXPIsPad();
    view()->setBackgroundColor(qx_account_pages::BackgroundPattern());
    auto scroll = scrollView.lock();
    if (pad) {
        if (scroll) scroll->setScrollEnabled(false);
        // A missing x or y keeps the current value. For example, the system data row at 10, 184
        // with size 300 by 47 becomes 31, 200 with size 278 by 47.
        auto narrow = [](const std::weak_ptr<UIView>& weak, std::optional<CGFloat> x, std::optional<CGFloat> y,
                         bool less22) {
            auto v = weak.lock();
            if (!v) return;
            CGRect f = v->frame();
            if (x) f.origin.x = *x;
            if (y) f.origin.y = *y;
            if (less22) f.size.width -= 22;
            v->setFrame(f);
        };
        if (scroll) {
            CGRect f = scroll->frame();
            f.origin = CGPointMake(0, -4);
            scroll->setFrame(f);
        }
        narrow(description, 31, std::nullopt, false);
        narrow(textView, 31, std::nullopt, true);
        narrow(shareSystemDataButton, 31, 200, true);
        narrow(shareSystemDataSwitch, std::nullopt, 210, true);
        if (auto l = shareSystemData.lock()) {
            CGRect f = l->frame();
            l->setFrame(CGRectMake(31, f.origin.y, 250, f.size.height));
            l->setNumberOfLines(1);
        }
        narrow(notifyMeButton, 31, 305, true);
        narrow(notifySwitch, std::nullopt, 315, true);
        narrow(email, 31, 360, false);
        narrow(emailButton, 31, 390, true);
        narrow(emailText, 47, 397, true);
        narrow(submit, 31, 465, true);
    } else if (scroll) {
        // The content is taller than the form, whose send button ends at 502, and with the inset
        // below leaves room to scroll. The rotation and keyboard methods later replace this size.
        scroll->setContentSize(CGSizeMake(320, 700));
        scroll->setContentInset(UIEdgeInsets{0, 0, 100, 0});
        scroll->setScrollIndicatorInsets(UIEdgeInsets{0, 0, 100, 0});
        scroll->setBounces(true);
        scroll->setAlwaysBounceHorizontal(false);
        scroll->setScrollsToTop(false);
        scroll->setShowsVerticalScrollIndicator(false);
    }
    if (auto b = submit.lock()) {
        b->setClipsToBounds(true);
        b->setOnImage_middleImage_rightImage("btn_signIn_on_0", "btn_signIn_on_1", "btn_signIn_on_2");
        b->setOffImage_middleImage_rightImage("btn_signIn_off_0", "btn_signIn_off_1", "btn_signIn_off_2");
        b->setPressImage_middleImage_rightImage("btn_signIn_press_0", "btn_signIn_press_1", "btn_signIn_press_2");
        // The text box starts empty, so sending is disabled until textViewDidChange() sees some
        // text.
        b->setEnabled(false);
        b->setTitle_forState(SignInText("STRING_SUBMIT"), UIControlStateNormal);
    }
    for (const auto& weak : {description, email}) {
        if (auto l = weak.lock()) {
            l->setTextColor(Grey(150));
            l->setShadowColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0, 0.75));
            l->setShadowOffset(CGSizeMake(0, 1));
        }
    }
    if (auto l = shareSystemData.lock()) l->setTextColor(Grey(125));
    for (const auto& weak : {shareSystemDataButton, notifyMeButton, emailButton}) {
        if (auto b = weak.lock()) b->setContentEdgeInsets(UIEdgeInsets{0, 10, 0, 0});
    }
    auto me = std::static_pointer_cast<QXFeedbackViewController>(self());
    if (auto f = emailText.lock()) {
        // The account id, when it is an address: an answer mailed to a user name that is
        // no address (an account made with a name, as the loopback cloud's) reaches no one,
        // so the field then waits for the user's address instead.
        auto manager = QXAccountLinks::cloudManager();
        // A missing manager or account yields an empty id, which fails the address test and leaves
        // the field empty.
        QXCCDAccountPtr account = manager ? manager->userAccount() : nullptr;
        const std::string id = account ? account->userName.get() : std::string();
        f->setText(QXSignUpViewController::NSStringIsValidEmail(id) ? id : std::string());
        f->setDelegate(me);
    }
    if (auto box = textView.lock()) {
        box->layer()->setCornerRadius(5);
        box->setClipsToBounds(true);
        // Makes textViewDidChange() run on edits; without it the send button would stay disabled.
        box->setDelegate(me);
        box->placeholder = SignInText("STRING_SHARE_THOUGHTS");
        box->setText(box->text());
    }
    setTitle(SignInText("STRING_SEND_FEEDBACK"));
    if (auto l = shareSystemDataSwitchText.lock()) l->setText(SignInText("STRING_SHARE_SYSTEM_DATA"));
    if (auto l = notifyMeText.lock()) l->setText(SignInText("STRING_NOTIFY_ME_EMAIL"));
    if (auto l = email.lock()) l->setText(SignInText("STRING_EMAIL"));
    if (auto l = shareSystemData.lock()) {
        l->setText(SignInText("STRING_SHARE_SYSTEM_DATA_MSG"));
        const std::string language = FirstLanguage();
        if (pad && (language == "hu" || language == "de" || language == "es"))
            l->setFont(UIFont::fontWithName_size("HelveticaNeue", 15));
    }
}

void QXFeedbackViewController::viewWillAppear(bool animated) {
    QXViewController::viewWillAppear(animated);
    // The screen can appear many times but registers once. The observers stay until the
    // destructor, so hiding the screen does not remove them.
    if (!observingKeyboard_) {
        observingKeyboard_ = true;
        // The blocks hold a weak pointer because the notification center keeps them; a strong one
        // would keep the screen alive, and the destructor that removes them would never run.
        std::weak_ptr<QXFeedbackViewController> weak = std::static_pointer_cast<QXFeedbackViewController>(self());
        auto& center = NSNotificationCenter::defaultCenter();
        center.addObserver_selector_name_object(
            this,
            [weak](const NSNotification& n) {
                if (auto me = weak.lock()) me->keyboardWillShow(&n);
            },
            UIKeyboardWillShowNotification, nullptr);
        center.addObserver_selector_name_object(
            this,
            [weak](const NSNotification& n) {
                if (auto me = weak.lock()) me->keyboardWillHide(&n);
            },
            UIKeyboardWillHideNotification, nullptr);
    }
    // The device may have been turned while the screen was hidden, so the layout is brought up to
    // date on each appearance. The duration is ignored by that method.
    willAnimateRotationToInterfaceOrientation_duration(qx_account_pages::StatusBarOrientation(), 0);
}

// After this the members are empty until loadView() fills them again, which is why the other
// methods lock and test them before use.
void QXFeedbackViewController::viewDidUnload() {
    QXViewController::viewDidUnload();
    scrollView.reset();
    description.reset();
    textView.reset();
    shareSystemDataButton.reset();
    shareSystemDataSwitchText.reset();
    shareSystemDataSwitch.reset();
    shareSystemData.reset();
    notifyMeButton.reset();
    notifyMeText.reset();
    notifySwitch.reset();
    email.reset();
    emailButton.reset();
    emailText.reset();
    submit.reset();
}

// Besides answering, this records the orientation kind. An orientation that is neither portrait
// nor landscape is refused and leaves the recorded kind alone.
bool QXFeedbackViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    if (UIInterfaceOrientationIsPortrait(orientation)) {
        Shared().orientationKind = kPortraitKind;
        return true;
    }
    if (UIInterfaceOrientationIsLandscape(orientation)) {
        Shared().orientationKind = kLandscapeKind;
        return true;
    }
    return false;
}

void QXFeedbackViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double) {
    // An orientation in neither group keeps the present layout and kind.
    if (UIInterfaceOrientationIsPortrait(orientation)) {
        Shared().orientationKind = kPortraitKind;
        changeLayoutToPortrait();
    } else if (UIInterfaceOrientationIsLandscape(orientation)) {
        Shared().orientationKind = kLandscapeKind;
        changeLayoutToLandscape();
    }
}

void QXFeedbackViewController::changeLayoutToPortrait() {
    // Asking for view() on an unloaded screen would load it, so the test has to come before the
    // layout work.
    if (!isViewLoaded()) return;
    auto scroll = scrollView.lock();
    auto explanation = shareSystemData.lock();
    if (!QXPIsPad()) {
        if (explanation) explanation->setNumberOfLines(3);
        SetFrame(shareSystemDataSwitchText, CGRectMake(19, 184, 195, 47));
        SetFrame(notifyMeText, CGRectMake(19, 317, 195, 47));
        // Keeps the keyboard's extra room when the device is turned while typing: 800 instead of
        // 700.
        if (scroll) scroll->setContentSize(CGSizeMake(320, Shared().keyboardShown ? 800 : 700));
        return;
    }
    // The labels take their size from the row behind them. A row narrowed to 278 by initGui()
    // gives a label 256 wide, starting 10 inside the row.
    const CGRect share = FrameOf(shareSystemDataButton);
    const CGRect notify = FrameOf(notifyMeButton);
    SetFrame(shareSystemDataSwitchText, CGRectMake(41, 200, share.size.width - 22, share.size.height));
    SetFrame(notifyMeText, CGRectMake(41, 305, 300, notify.size.height));
    const CGSize size = view()->frame().size;
    // The explanation has fixed widths matched to exact view sizes: 320 gives 290, 703 gives 700,
    // and 447 by 951 gives 400. A view of other dimensions falls back to 430.
    CGFloat width = 430;
    if (size.width == 320) {
        width = 290;
    } else if (size.width == 703) {
        width = 700;
    } else if (size.width == 447 && size.height == 951) {
        width = 400;
        SetFrame(notifyMeText, CGRectMake(41, 305, 550, notify.size.height));
    }
    if (explanation) {
        const CGRect f = explanation->frame();
        explanation->setNumberOfLines(2);
        explanation->setFrame(CGRectMake(31, f.origin.y, width, f.size.height));
    }
}

void QXFeedbackViewController::changeLayoutToLandscape() {
    if (!isViewLoaded()) return;
    auto scroll = scrollView.lock();
    auto explanation = shareSystemData.lock();
    const CGRect share = FrameOf(shareSystemDataButton);
    const CGRect notify = FrameOf(notifyMeButton);
    if (!QXPIsPad()) {
        if (explanation) explanation->setNumberOfLines(2);
        // On the phone the text is placed relative to its row: a row 300 wide gives a label at 21
        // that is 278 wide, ending inside the row's right edge.
        SetFrame(shareSystemDataSwitchText, CGRectMake(21, share.origin.y, share.size.width - 22, share.size.height));
        SetFrame(notifyMeText, CGRectMake(21, notify.origin.y, notify.size.width - 22, notify.size.height));
        CGFloat height = 800;
        // While typing, the height is 950 on a four-inch screen and 1000 on others; without the
        // keyboard it is 800.
        if (Shared().keyboardShown) height = qx_account_pages::IsFourInchScreen() ? 950 : 1000;
        if (scroll) scroll->setContentSize(CGSizeMake(480, height));
        return;
    }
    SetFrame(shareSystemDataSwitchText, CGRectMake(41, 200, share.size.width - 22, share.size.height));
    SetFrame(notifyMeText, CGRectMake(41, 305, 550, notify.size.height));
    const CGSize size = view()->frame().size;
    CGFloat width = 660;
    if (size.width == 320) {
        // Russian gets a width 15 smaller than other languages at this view size.
        width = FirstLanguage() == "ru" ? 280 : 295;
    } else if (size.width == 447) {
        width = 400;
    }
    if (explanation) {
        const CGRect f = explanation->frame();
        explanation->setNumberOfLines(2);
        explanation->setFrame(CGRectMake(31, f.origin.y, width, f.size.height));
    }
    // This has to come after the general frame set above, because it replaces the 550 width with
    // 300 for this one view size.
    if (size.width == 703 && size.height == 695) SetFrame(notifyMeText, CGRectMake(41, 305, 300, notify.size.height));
}

// ----- Keyboard ------------------------------------------------------------------------

void QXFeedbackViewController::keyboardWillShow(const NSNotification*) {
    // Set before the early decisions below, so that a later rotation picks the taller content
    // whichever field is being edited.
    Shared().keyboardShown = true;
    auto scroll = scrollView.lock();
    auto field = emailText.lock();
    const bool portrait = Shared().orientationKind == kPortraitKind;
    // Just the email field, low on the form, needs to be moved into sight; editing the text box
    // near the top leaves the offset alone.
    if (field && field->isEditing()) {
        // The field is w - 50 wide on a phone, so a form laid out at 320 gives 270, which is not
        // wide, and one laid out at 480 gives 430, which is. keyboardWillHide() must use the same
        // limit to undo the same moves.
        const bool wide = field->frame().size.width >= 361;
        UIViewPtr v = view();
        if (QXPIsPad()) {
            if (wide && scroll)
                UIView::animateWithDuration_delay_options_animations_completion(
                    0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
                    [scroll] { scroll->setContentOffset(CGPointMake(0, 180)); }, nullptr);
        } else {
            UIView::animateWithDuration_delay_options_animations_completion(
                0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
                [v, scroll, wide] {
                    // A wide field has the whole view raised by 100 on top of the scroll offset.
                    // The block holds the views strongly, so they last as long as the animation.
                    if (wide) {
                        CGRect f = v->frame();
                        f.origin.y = -100;
                        v->setFrame(f);
                    }
                    if (scroll) scroll->setContentOffset(CGPointMake(0, 300));
                },
                nullptr);
        }
    }
    if (!QXPIsPad() && scroll) {
        if (portrait) {
            // In portrait the shorter screens need more room: 900, against 800 on a four-inch one.
            // This applies whichever field is being edited.
            scroll->setContentSize(CGSizeMake(320, qx_account_pages::IsFourInchScreen() ? 800 : 900));
        } else {
            scroll->setContentSize(CGSizeMake(480, 950));
        }
    }
}

void QXFeedbackViewController::keyboardWillHide(const NSNotification*) {
    Shared().keyboardShown = false;
    auto scroll = scrollView.lock();
    auto field = emailText.lock();
    const bool portrait = Shared().orientationKind == kPortraitKind;
    if (!field || !field->isEditing()) {
        // With the email field idle nothing was shifted, so restoring the phone's normal content
        // size is enough.
        if (!QXPIsPad() && scroll) scroll->setContentSize(portrait ? CGSizeMake(320, 700) : CGSizeMake(480, 800));
        return;
    }
    const bool wide = field->frame().size.width >= 361;
    UIViewPtr v = view();
    if (QXPIsPad()) {
        if (wide && scroll)
            UIView::animateWithDuration_delay_options_animations_completion(
                0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
                [scroll] { scroll->setContentOffset(CGPointMake(0, 0)); }, nullptr);
        return;
    }
    UIView::animateWithDuration_delay_options_animations_completion(
        0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
        [v, scroll, wide] {
            // Takes back the -100 that keyboardWillShow() applied for a wide field. A narrow field
            // never had its view moved, so there just the scroll offset changes.
            if (wide) {
                CGRect f = v->frame();
                f.origin.y = 0;
                v->setFrame(f);
                if (scroll) scroll->setContentOffset(CGPointMake(0, 300));
            } else if (scroll) {
                scroll->setContentOffset(CGPointMake(0, 189));
            }
        },
        nullptr);
}

void QXFeedbackViewController::hideKeyboard(UIGestureRecognizer*) { qx_account_pages::EndEditing(view()); }

bool QXFeedbackViewController::gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer*, UITouch* touch) {
    // A tap on the send button must not end the editing first.
    auto send = submit.lock();
    // A touch is withheld from the recognizer only when it lands on the send button itself; a
    // missing button or touch lets it through.
    return !(send && touch && touch->view() == send);
}

// ----- Form rules ----------------------------------------------------------------------

void QXFeedbackViewController::textViewDidChange(UITextView* box) {
    // Only emptiness is tested, so a single space is enough to enable sending.
    if (auto b = submit.lock()) b->setEnabled(box && !box->text().empty());
}

bool QXFeedbackViewController::textField_shouldChangeCharactersInRange_replacementString(
    UITextField* field, NSRange range, const std::string& replacement) {
    // Fields other than the email field are not limited.
    if (field != emailText.lock().get()) return true;
    // The limit applies to the length after the edit, not to the inserted text alone. Returning
    // false refuses the whole change, so a paste that is too long is not cut to fit.
    return qx_account_pages::LengthAfterEdit(field->text(), range, replacement) <= kMaxEmailLength;
}

bool QXFeedbackViewController::textFieldShouldReturn(UITextField* field) {
    field->resignFirstResponder();
    return true;
}

void QXFeedbackViewController::notifyMeSwitchChange(UIControl*) {
    // A missing switch counts as off. Hiding leaves the typed address in the field, so it is there
    // again when the switch goes back on, and btnSubmitClicked() reads it in either case.
    auto sw = notifySwitch.lock();
    const bool on = sw && sw->isOn();
    if (auto v = email.lock()) v->setHidden(!on);
    if (auto v = emailButton.lock()) v->setHidden(!on);
    if (auto v = emailText.lock()) v->setHidden(!on);
}

// ----- Sending -------------------------------------------------------------------------

int QXFeedbackViewController::canUseNetWork() {
    return static_cast<int>(Reachability::reachabilityForInternetConnection()->currentReachabilityStatus());
}

// Connection checks come first and end the send with an alert. After that the progress alert is
// queued, the form values are copied, and the upload runs in the background before its result
// returns to the main queue.
void QXFeedbackViewController::btnSubmitClicked(UIControl*) {
    const int status = canUseNetWork();
    if (status == NotReachable) {
        QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            SignInText("STRING_CONNECT_LOST"), UpdateText("STRING_NETWORK_LOST_MSG"), {}, SignInText("STRING_OK"), {})
            ->show();
        return;
    }
    // Sending over a mobile connection needs the user's setting. boolForKey() gives false for a
    // key that was never stored, so the default is to refuse.
    if (status == ReachableViaWWAN && !NSUserDefaults::standardUserDefaults().boolForKey(keyUseMobileNetwork)) {
        QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            UpdateText("STRING_ENABLE_MOBILE"), UpdateText("STRING_ENABLE_MOBILE_MSG"), {}, SignInText("STRING_OK"), {})
            ->show();
        return;
    }
    // Taken before the sending alerts are shown, while the key window is still the one the user
    // pressed the button in. Without a key window the previous value stays.
    if (UIWindowPtr key = UIApplication::sharedApplication().keyWindow()) Shared().sendingRoot = key->rootViewController();

    auto me = std::static_pointer_cast<QXFeedbackViewController>(self());
    std::weak_ptr<QXFeedbackViewController> weak = me;
    // Queued before the upload starts. The main queue runs blocks in order, so alertSlot already
    // holds the progress alert when the result block looks for it, however fast the upload ends.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto screen = weak.lock();
        if (!screen) return;
        // It has no buttons, so the user cannot close it; the result block does that.
        auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            SignInText("STRING_SENDING"), std::nullopt, screen, std::nullopt, {});
        Shared().alertSlot = alert;
        alert->show();
        auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
        // The spinner is centred across the alert's box, 50 above its bottom edge. Before a
        // container exists, the alert's own bounds stand in for it.
        const CGRect box = alert->containerView() ? alert->containerView()->bounds() : alert->bounds();
        spinner->setCenter(CGPointMake(CGRectGetMidX(box), box.size.height - 50));
        alert->addSubview(spinner);
        spinner->startAnimating();
    });

    // The values as they stand now, taken on the main thread.
    auto box = textView.lock();
    auto share = shareSystemDataSwitch.lock();
    auto notify = notifySwitch.lock();
    auto mail = emailText.lock();
    // A control that is gone is read as empty text or as off, so sending goes on without it.
    const std::string text = box ? box->text() : std::string();
    const bool shareData = share && share->isOn();
    const bool notifyMail = notify && notify->isOn();
    const std::string address = mail ? mail->text() : std::string();
    auto manager = QXAccountLinks::cloudManager();
    // The upload call returns its outcome directly and would block the main thread. The block gets
    // copies of the values and touches no views, which belong to the main thread.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [weak, manager, text, shareData, notifyMail, address] {
                       // A missing manager counts as a failed send and leads to the failure
                       // message.
                       const bool ok =
                           manager && manager->logUpload_enableShareData_enableNotifyMail_email(text, shareData,
                                                                                                notifyMail, address);
                       const std::string message = SignInText(ok ? "STRING_FEED_SEND_COMPLETE" : "STRING_FEED_SEND_FAIL");
                       // Stored before the result alert is queued, so a tap on that alert finds
                       // the outcome of this send.
                       Shared().lastSendSucceeded = ok;
                       dispatch_async(dispatch_get_main_queue(), [weak, message] {
                           // The progress alert is closed before the result replaces it in the
                           // slot; after that the slot no longer leads to it.
                           if (QXAlertViewPtr progress = Shared().alertSlot)
                               progress->dismissWithClickedButtonIndex_animated(0, true);
                           // If the screen has been closed meanwhile, the delegate is null: the
                           // result is still shown, but no navigation follows from it.
                           auto screen = weak.lock();
                           auto result = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                               std::string(), message, screen, SignInText("STRING_OK"), {});
                           Shared().alertSlot = result;
                           result->show();
                       });
                   });
}

// After a failed send the screen stays open with its text, so the user can try again. After a
// success it is left.
void QXFeedbackViewController::alertView_clickedButtonAtIndex(QXAlertView*, int) {
    if (!Shared().lastSendSucceeded.load()) return;
    std::weak_ptr<QXFeedbackViewController> weak = std::static_pointer_cast<QXFeedbackViewController>(self());
    // Navigation is put off to a later turn of the main queue, so it starts after this callback
    // has returned to the alert.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto screen = weak.lock();
        if (!screen) return;
        // With a parent controller set, its navigation goes back to the root, and the method ends
        // there even if that parent has no navigation controller.
        if (UIViewControllerPtr settings = screen->pViewController()) {
            if (auto nc = settings->navigationController()) nc->popToRootViewControllerAnimated(false);
            return;
        }
        // Without a parent, one screen is popped from the root remembered at sending time. If that
        // root is gone or is not a navigation controller, the cast gives null and nothing happens.
        if (auto nc = std::dynamic_pointer_cast<UINavigationController>(Shared().sendingRoot.lock()))
            nc->popViewControllerAnimated(false);
    });
}
