// The sign-up form.
#include "account/QXSignUpViewController.h"
#include "account_pages.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <mutex>

#include "account/QXAccountLinks.h"
#include "account/QXAgreementAlertView.h"
#include "account/QXFloatingViewController.h"
#include "account/QXVerifyNorvelIDViewController.h"
#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSLocale.h"
#include "net/Reachability.h"

using qx_account_pages::Grey;
using qx_account_pages::SignInText;
using qx_account_pages::SetFrame;

namespace {

// The name under which SignUpLayout is registered and looked up again; init passes it, so both
// sides have to use this one constant.
constexpr const char* kSignUpNib = "QXSignUpViewController";
// Points the whole view moves up when a field starts editing, and the same amount down when it
// ends.
constexpr CGFloat kKeyboardShift = 80;
// The room left between the keyboard and the field being typed in.
constexpr CGFloat kKeyboardGap = 8;

// Where the status bar ends on the upright phone's screen (a hidden bar's frame is empty).
CGFloat StatusBarFoot() { return UIApplication::sharedApplication().statusBarFrame().size.height; }

// The phone's form; the tablet gets the same tree, placed by changeLayoutToLandscape.
std::vector<UIViewPtr> SignUpLayout(const std::shared_ptr<NSObject>& owner) {
    // Builds the view tree in code and wires it to the form passed as owner. The form's outlets
    // are weak pointers, so the superviews own what is made here, and a view has to be added to
    // its parent before its local pointer goes out of scope.
    const bool pad = QXPIsPad();
    const CGSize screen = UIScreen::mainScreen()->bounds().size;
    // The tablet's view is made upright, as the interface file has it, and takes the
    // landscape screen's size when shown: the toolbar set to the upright width then
    // stretches with it.
    const CGFloat width = pad ? 768 : 320;
    const CGFloat height = pad ? 1024 : screen.height;
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, width, height));
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // An owner of another class gets the bare background view, with no outlets set and no
    // controls.
    auto form = std::dynamic_pointer_cast<QXSignUpViewController>(owner);
    if (!form) return {view};

    auto toolbar = std::make_shared<UIToolbar>(CGRectMake(0, 0, width, 44));
    toolbar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    view->addSubview(toolbar);
    form->toolbar = toolbar;
    auto title = std::make_shared<UILabel>(CGRectMake(0, 0, width, 44));
    title->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    title->setTextAlignment(NSTextAlignmentCenter);
    view->addSubview(title);
    form->signUp = title;
    // Sits over the toolbar as a sibling added after it, so it draws on top and takes the touch.
    // Landscape hides it.
    auto back = std::make_shared<QXButton>(CGRectMake(5, 7, 60, 30));
    back->addTarget_action_forControlEvents(form, &QXSignUpViewController::back, UIControlEventTouchUpInside);
    view->addSubview(back);
    form->btnBack = back;

    // Begins at the foot of the 44-point toolbar and fills the rest; with the flexible mask it
    // follows the view's size. The labels, fields and sign-up button go in here, so their y values
    // count from the top of the scroll content, not from the view.
    auto scroll = std::make_shared<UIScrollView>(CGRectMake(0, 44, width, height - 44));
    scroll->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->addSubview(scroll);
    form->scrollView = scroll;

    // Returns a shared pointer that the caller stores in a weak outlet. The scroll view's
    // reference is the lasting one, which is why passwordError can be locked without a check
    // straight after it is made.
    auto label = [&](CGRect frame) {
        auto l = std::make_shared<UILabel>(frame);
        l->setBackgroundColor(UIColor::clearColor());
        l->setTextAlignment(NSTextAlignmentCenter);
        l->setFont(UIFont::systemFontOfSize(15));
        scroll->addSubview(l);
        return l;
    };
    // Makes a background and a text field over it, the field inset by 10 points on both sides.
    // With x 20 and w 290 the background runs from 10 to 310 and the field from 20 to 300. The
    // background is added first so that it lies behind the text, and it takes no touches of its
    // own.
    auto field = [&](CGFloat y, CGFloat x, CGFloat w, std::weak_ptr<QXFeedbackButton>* background,
                     void (QXSignUpViewController::*changed)(UIControl*)) {
        auto b = std::make_shared<QXFeedbackButton>(CGRectMake(x - 10, y, w + 10, 47));
        b->setUserInteractionEnabled(false);
        scroll->addSubview(b);
        *background = b;
        auto f = std::make_shared<UITextField>(CGRectMake(x, y, w - 10, 47));
        f->setContentVerticalAlignment(UIControlContentVerticalAlignmentCenter);
        // Editing-changed fires for each edit by the user, so the flags behind the sign-up button
        // follow the typing rather than waiting for the field to lose focus.
        f->addTarget_action_forControlEvents(form, changed, UIControlEventEditingChanged);
        scroll->addSubview(f);
        return f;
    };
    form->registerLabel = label(CGRectMake(20, 8, 280, 30));
    form->accountLabel = label(CGRectMake(20, 40, 280, 21));
    form->account = field(64, 20, 290, &form->accountBackground, &QXSignUpViewController::accountChanged);
    form->passwordLabel = label(CGRectMake(20, 118, 280, 21));
    form->password = field(142, 20, 290, &form->passwordBackground, &QXSignUpViewController::passwordChanged);
    form->confirmPassword =
        field(196, 20, 290, &form->confirmPasswordBackground, &QXSignUpViewController::confirmPasswordChanged);
    // As wide as the fields above it; a longer message shrinks rather than being cut.
    form->passwordError = label(CGRectMake(10, 246, 300, 21));
    form->passwordError.lock()->setAdjustsFontSizeToFitWidth(true);
    form->passwordError.lock()->setMinimumFontSize(11);
    form->nameLabel = label(CGRectMake(20, 270, 280, 21));
    form->firstName = field(294, 20, 290, &form->firstNameBackground, &QXSignUpViewController::firstNameChanged);
    form->lastName = field(348, 20, 290, &form->lastNameBackground, &QXSignUpViewController::lasttNameChanged);
    for (const auto& weak : {form->password, form->confirmPassword}) {
        if (auto f = weak.lock()) f->setSecureTextEntry(true);
    }
    // Ends at 542 in the content, inside the height of 598 that viewDidLoad gives the scroll view.
    // The gap between the last name, which ends at 395, and this button is where viewDidLoad puts
    // the country row.
    auto signUp = std::make_shared<QXButton>(CGRectMake(10, 500, 300, 42));
    signUp->addTarget_action_forControlEvents(form, &QXSignUpViewController::doSignUp, UIControlEventTouchUpInside);
    scroll->addSubview(signUp);
    form->btnSignup = signUp;
    return {view};
}

// Can be called for each form made: the once flag limits the work to the first call, and a layout
// already registered under the name is kept.
void RegisterSignUpLayout() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!UINib::hasNib(kSignUpNib)) UINib::registerNib(kSignUpNib, SignUpLayout);
    });
}

// A label that is gone is passed over, so changeLayoutToLandscape can call this without checking
// its outlets.
void SetLeftAligned(const std::weak_ptr<UILabel>& weak) {
    if (auto l = weak.lock()) l->setTextAlignment(NSTextAlignmentLeft);
}

// One OK button and no others. The delegate is optional and held weakly by the parameter; callers
// that need no answer to the button leave it out.
void ShowOkAlert(std::optional<std::string> title, std::optional<std::string> message,
                 std::weak_ptr<QXAlertViewDelegate> delegate = {}) {
    QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::move(title), std::move(message), std::move(delegate), SignInText("STRING_OK"), {})
        ->show();
}

}  // namespace

std::shared_ptr<QXSignUpViewController> QXSignUpViewController::init() {
    return initWithNibName_bundle(kSignUpNib, nullptr);
}

std::shared_ptr<QXSignUpViewController> QXSignUpViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXSignUpViewController>(nibName, std::move(bundle));
}

// The comma expression registers the layout before the base class receives the name, so the nib is
// known however the form is constructed, through init or directly.
QXSignUpViewController::QXSignUpViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle)
    : UIViewController((RegisterSignUpLayout(), nibName), std::move(bundle)) {}

// Finishes what SignUpLayout began: delegates, texts, colours, the country row and the first
// placement. It relies on the outlets being set. The country row has to exist before the landscape
// layout runs at the end, since that layout moves it too.
void QXSignUpViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    auto me = std::static_pointer_cast<QXSignUpViewController>(self());
    // As delegate the form limits the length of the text, closes the keyboard on return and moves
    // itself when editing begins or ends.
    for (const auto& weak : {account, password, confirmPassword, firstName, lastName}) {
        if (auto f = weak.lock()) f->setDelegate(me);
    }
    view()->setBackgroundColor(qx_account_pages::BackgroundPattern());
    auto scroll = scrollView.lock();
    if (QXPIsPad()) {
        SetFrame(toolbar, CGRectMake(0, 0, 768, 44));
    } else if (scroll) {
        // The content is taller than the phone's screen area, so it scrolls. The bottom inset of
        // 100 lets it go further than its end, which keepAboveKeyboard counts on to raise the
        // lower fields.
        scroll->setContentSize(CGSizeMake(320, 598));
        scroll->setContentInset(UIEdgeInsets{0, 0, 100, 0});
        scroll->setScrollIndicatorInsets(UIEdgeInsets{0, 0, 100, 0});
        scroll->setBounces(true);
        scroll->setAlwaysBounceHorizontal(false);
        scroll->setScrollsToTop(false);
        scroll->setShowsVerticalScrollIndicator(false);
    }
    UIImagePtr bar = UIImage::imageNamed("iPhone_bg_nav_P");
    // Set through the appearance of the toolbar class, so the image is not limited to this form's
    // toolbar. The block holds its own reference to the image.
    UIAppearance<UIToolbar>().set("backgroundImage", [bar](UIToolbar& t) {
        t.setBackgroundImage_forToolbarPosition_barMetrics(bar, UIToolbarPositionAny, UIBarMetricsDefault);
    });
    if (auto l = signUp.lock()) {
        l->setFont(UIFont::fontWithName_size("Helvetica-Bold", 18));
        l->setBackgroundColor(UIColor::clearColor());
        l->setTextColor(UIColor::whiteColor());
        l->setText(SignInText("STRING_SIGN_UP"));
    }
    // The tablet's back button is a toolbar item instead of the phone's btnBack. Its width is the
    // measured title plus 34 points, so a translated title still fits; a title 40 points wide
    // gives a button of 74. It acts on touch down, while btnBack waits for the finger to lift
    // inside.
    if (QXPIsPad()) {
        const std::string title = SignInText("STRING_BACK");
        UIFontPtr font = UIFont::systemFontOfSize(14);
        auto backButton = QXBackButton::initWithFrame(
            CGRectMake(0, 0, NSString_sizeWithFont(title, font).width + 34, 30));
        backButton->titleLabel()->setFont(font);
        backButton->setTitle_forState(title, UIControlStateNormal);
        backButton->setTitleEdgeInsets(UIEdgeInsets{0, 10, 0, 0});
        backButton->addTarget_action_forControlEvents(me, &QXSignUpViewController::back, UIControlEventTouchDown);
        if (auto t = toolbar.lock()) t->setItems_animated({UIBarButtonItem::initWithCustomView(backButton)}, false);
    }
    // A tap on the form closes the keyboard. Touches are not cancelled, so the same tap still
    // reaches the button, field or row under it.
    auto tap = std::make_shared<UITapGestureRecognizer>();
    tap->addTarget_action(me, &QXSignUpViewController::hideKeyboard);
    tap->setCancelsTouchesInView(false);
    tap->setDelegate(me);
    view()->addGestureRecognizer(tap);

    // Loaded before the region search below and before the country row is asked for its cell;
    // selectCountryIndex_ is a position in this list.
    countryCodeArray_ = QXCountryCodeList();

    if (auto l = registerLabel.lock()) {
        l->setText(SignInText("STRING_REGISTER_YOUR_ID"));
        l->setTextColor(Grey(125));
    }
    for (const auto& weak : {accountLabel, passwordLabel, nameLabel}) {
        if (auto l = weak.lock()) {
            l->setTextColor(Grey(150));
            l->setShadowColor(UIColor::colorWithRed_green_blue_alpha(0, 0, 0, 0.75));
            l->setShadowOffset(CGSizeMake(0, 1));
        }
    }
    if (auto l = accountLabel.lock()) l->setText(SignInText("STRING_NORVEL_ID"));
    if (auto f = account.lock()) f->setPlaceholder(SignInText("STRING_NORVEL_ID"));
    // The label carries the minimum length next to the word for the password, so the rule can be
    // read before the error line is ever shown.
    if (auto l = passwordLabel.lock())
        l->setText(NSString::stringWithFormat("%@ %@", SignInText("STRING_PASSWORD"), SignInText("STRING_CHARACTER_MINIMUN")));
    if (auto f = password.lock()) f->setPlaceholder(SignInText("STRING_PASSWORD"));
    if (auto f = confirmPassword.lock()) f->setPlaceholder(SignInText("STRING_CONFIRM_PASSWORD"));
    if (auto f = firstName.lock()) f->setPlaceholder(SignInText("STRING_FIRST_NAME"));
    if (auto f = lastName.lock()) f->setPlaceholder(SignInText("STRING_LAST_NAME"));
    if (auto l = nameLabel.lock()) l->setText(SignInText("STRING_NAME"));
    if (auto b = btnBack.lock()) {
        b->setTitle_forState(SignInText("STRING_BACK"), UIControlStateNormal);
        b->setTitle_forState(SignInText("STRING_BACK"), UIControlStateHighlighted);
    }
    if (auto b = btnSignup.lock()) {
        b->setTitle_forState(SignInText("STRING_SIGN_UP"), UIControlStateNormal);
        b->setTitle_forState(SignInText("STRING_SIGN_UP"), UIControlStateHighlighted);
        // Stays off until updateSignUpButton finds all five field flags set.
        b->setEnabled(false);
    }
    // Hidden until both password fields hold text and passwordPairChanged has something to report.
    if (auto l = passwordError.lock()) l->setHidden(true);

    // The country choice is a small table placed in the form, from 427 to 487, between the last
    // name and the sign-up button. Its own scrolling is off so that a drag on it moves the form.
    selectCountryButton_ = std::make_shared<UITableView>(CGRectMake(0, 427, 320, 60), UITableViewStyleGrouped);
    selectCountryButton_->setBackgroundColor(UIColor::clearColor());
    selectCountryButton_->setOpaque(false);
    selectCountryButton_->setBackgroundView(nullptr);
    selectCountryButton_->setDelegate(me);
    selectCountryButton_->setDataSource(me);
    selectCountryButton_->setAllowsSelection(true);
    selectCountryButton_->setScrollEnabled(false);
    if (scroll) scroll->addSubview(selectCountryButton_);

    // The device's region, when it is one of the list's countries.
    selectCountryIndex_ = kNoCountry;
    // An empty region skips the search, and a region that is not in the list leaves kNoCountry, so
    // the row then shows no name until the user picks one.
    const std::string region = NSLocale::currentLocale().countryCode();
    for (size_t i = 0; !region.empty() && i < countryCodeArray_.size(); ++i) {
        if (countryCodeArray_[i] == region) {
            selectCountryIndex_ = static_cast<int32_t>(i);
            break;
        }
    }
    // The form may be opened when the device is already turned, and then no rotation callback
    // comes to place the controls. On the phone the call returns at once.
    const int orientation = qx_account_pages::StatusBarOrientation();
    if (!UIInterfaceOrientationIsPortrait(orientation)) changeLayoutToLandscape();
    qx_account_pages::PlaceBelowStatusBar(view());
}

// ----- Fields ------------------------------------------------------------------------

bool QXSignUpViewController::textField_shouldChangeCharactersInRange_replacementString(UITextField* field,
                                                                                       NSRange range,
                                                                                       const std::string& replacement) {
    // Judges the length the text would have after the edit, not the present one, so a paste over a
    // selection counts only what it adds in the end. False refuses the whole edit and leaves the
    // text as it was.
    return qx_account_pages::LengthAfterEdit(field->text(), range, replacement) <= kMaxFieldLength;
}

// Return closes the keyboard, which leads to textFieldDidEndEditing and moves the form back. False
// keeps the field from also doing its default action.
bool QXSignUpViewController::textFieldShouldReturn(UITextField* field) {
    field->resignFirstResponder();
    return false;
}

void QXSignUpViewController::textFieldDidBeginEditing(UITextField* field) { animeTextFiled_up(field, true); }
void QXSignUpViewController::textFieldDidEndEditing(UITextField* field) { animeTextFiled_up(field, false); }

// Moves the view by a relative step, so each begin must be matched by one end. Going from one
// field to another ends the first and begins the second: plus 80, then minus 80, which leaves the
// form raised once. Beginning from the current state lets the second animation take over from the
// first without a jump.
void QXSignUpViewController::animeTextFiled_up(UITextField* field, bool up) {
    if (QXPIsPad()) return;
    UIViewPtr v = view();
    const CGFloat shift = up ? -kKeyboardShift : kKeyboardShift;
    UIView::animateWithDuration_delay_options_animations_completion(
        0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
        [this, v, shift] {
            // The clip is worked out from the view's frame, so the frame is moved first. Both
            // happen in the animation block and therefore move together.
            v->setFrame(CGRectOffset(v->frame(), 0, shift));
            clipBelowStatusBar();
        },
        nullptr);
    if (up) keepAboveKeyboard(field);
}

// The form moved up takes its top bar off the screen and the top of its scroll view under
// the status bar, where the bar's clock would stand over the labels and fields: the scroll
// view's top edge, which clips them, stays at the bar's foot instead (its content where it
// stands), and goes back with the form.
void QXSignUpViewController::clipBelowStatusBar() {
    auto scroll = scrollView.lock();
    UIViewPtr v = view();
    if (!scroll || !v) return;
    CGRect frame = scroll->frame();
    // The scroll view's top without the clip already applied, so the result does not build up over
    // repeated calls. For a view at -60, a resting top of 44 and a status bar ending at 20, the
    // clip is 20 - (-60 + 44) = 36. With the view back at 20 the sum is negative, the clip becomes
    // 0 and the 36 points are given back.
    const CGFloat restingTop = frame.origin.y - statusBarClip_;
    const CGFloat clip = std::max<CGFloat>(0, StatusBarFoot() - (v->frame().origin.y + restingTop));
    const CGFloat by = clip - statusBarClip_;
    if (by == 0) return;
    // Lowering the top and taking the same amount off the height keeps the bottom edge in place.
    // The content offset grows by the same amount, which cancels the move for the content: only
    // the edge that clips it changes.
    frame.origin.y += by;
    frame.size.height -= by;
    scroll->setFrame(frame);
    CGPoint offset = scroll->contentOffset();
    offset.y += by;
    scroll->setContentOffset(offset);
    statusBarClip_ = clip;
}

// The one shift up leaves the lower fields under the keyboard (the names on the 480-point
// phone, the last name on the 568-point one), and a form scrolled for them takes an upper
// field off the top when it moves up: the form's scroll view then brings the field being
// typed in between the status bar and the keyboard, as far as the form scrolls.
void QXSignUpViewController::keepAboveKeyboard(UITextField* field) {
    auto scroll = scrollView.lock();
    UIViewPtr v = view();
    // A field outside the scroll view cannot be brought in by scrolling it.
    if (!scroll || !field || !field->isDescendantOfView(scroll.get())) return;
    // Where the field stands on the screen once the form has moved up (the shift above
    // has set the view's frame already).
    const CGRect inView = field->convertRect_toView(field->bounds(), v.get());
    // The converted rectangle is in the view's coordinates and already takes in the scroll offset;
    // adding the view's own origin gives the position on the screen, the same measure as the
    // keyboard's top.
    const CGFloat top = v->frame().origin.y + CGRectGetMinY(inView);
    const CGFloat bottom = v->frame().origin.y + CGRectGetMaxY(inView);
    // The keyboard that comes for the field (upright: the form turns only on the tablet);
    // none on the desktop, whose keyboard covers nothing.
    const CGFloat keyboardTop =
        UIScreen::mainScreen()->bounds().size.height - UIApplication::sharedApplication().softKeyboardHeight();
    const CGFloat highest = StatusBarFoot() + kKeyboardGap;
    CGFloat by = 0;
    // A positive amount scrolls the content up, a negative one down. If the field ends at 379 and
    // the keyboard starts at 264, the amount is 379 + 8 - 264 = 123. The keyboard is tested first,
    // so it decides when a field would fail both tests. A field already between the two limits is
    // left where it is.
    if (bottom + kKeyboardGap > keyboardTop) {
        by = bottom + kKeyboardGap - keyboardTop;
    } else if (top < highest) {
        by = top - highest;
    }
    if (by == 0) return;
    const UIEdgeInsets inset = scroll->contentInset();
    // The furthest offset the content and its insets allow. A content height of 598, a bottom
    // inset of 100 and a visible height of 400 give 298. The lower bound of -inset.top covers
    // content shorter than the view, and keeps the range valid for the clamp below.
    const CGFloat most =
        std::max<CGFloat>(-inset.top, scroll->contentSize().height + inset.bottom - scroll->bounds().size.height);
    CGPoint offset = scroll->contentOffset();
    offset.y = std::clamp<CGFloat>(offset.y + by, -inset.top, most);
    scroll->setContentOffset_animated(offset, true);
}

// Ends editing for whichever field is active, without the form having to know which one that is.
void QXSignUpViewController::hideKeyboard(UIGestureRecognizer*) { qx_account_pages::EndEditing(view()); }

bool QXSignUpViewController::gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer*, UITouch*) { return true; }

namespace {
// A field that no longer exists counts as empty, so its flag stays off.
bool HasText(const std::weak_ptr<UITextField>& weak) {
    auto f = weak.lock();
    return f && !f->text().empty();
}
}  // namespace

// Only asks whether there is text. The address format is tested in doSignUp, so the button can be
// on for an address that is then refused.
void QXSignUpViewController::accountChanged(UIControl*) {
    accountOK_ = HasText(account);
    updateSignUpButton();
}

void QXSignUpViewController::firstNameChanged(UIControl*) {
    firstNameOK_ = HasText(firstName);
    updateSignUpButton();
}

void QXSignUpViewController::lasttNameChanged(UIControl*) {
    lastNameOK_ = HasText(lastName);
    updateSignUpButton();
}

void QXSignUpViewController::passwordChanged(UIControl*) { passwordPairChanged(true); }
void QXSignUpViewController::confirmPasswordChanged(UIControl*) { passwordPairChanged(false); }

// Shared by both password fields; the argument tells which of them was edited. Matching text of at
// least 8 UTF-16 units sets both flags, because the edit that completes the match also settles the
// other field. Otherwise only the edited field's flag is cleared, which is enough to turn the
// button off.
void QXSignUpViewController::passwordPairChanged(bool passwordField) {
    auto pf = password.lock();
    auto cf = confirmPassword.lock();
    const std::string pass = pf ? pf->text() : std::string();
    const std::string confirm = cf ? cf->text() : std::string();
    const std::string& changed = passwordField ? pass : confirm;
    const size_t length = qx_account_pages::Utf16Length(changed);
    bool& changedState = passwordField ? passwordOK_ : confirmOK_;
    if (length >= 8 && pass == confirm) {
        passwordOK_ = confirmOK_ = true;
    } else {
        changedState = false;
    }
    // Runs after the match test and overrides it: two equal passwords of 41 units first set both
    // flags, then the edited one is cleared again.
    if (length > 40) changedState = false;

    // While one field is empty the line is left as it stands, so no mismatch is reported before
    // the user has reached the second field. A mismatch goes before the length: "abc" against
    // "abd" shows the identical message, "abc" twice shows the minimum length.
    if (!pass.empty() && !confirm.empty()) {
        auto line = passwordError.lock();
        if (pass != confirm) {
            if (line) {
                line->setHidden(false);
                line->setText(SignInText("STRING_PASSWORD_IDENTICAL"));
            }
        } else if (qx_account_pages::Utf16Length(pass) < 8) {
            if (line) {
                line->setHidden(false);
                line->setText(SignInText("STRING_CHARACTER_MINIMUN_NOSTAR"));
            }
        } else if (line) {
            line->setHidden(true);
        }
    }
    updateSignUpButton();
}

// The only place that turns the button on; each change handler updates its flag first and then
// calls this.
void QXSignUpViewController::updateSignUpButton() {
    if (auto b = btnSignup.lock())
        b->setEnabled(accountOK_ && passwordOK_ && confirmOK_ && firstNameOK_ && lastNameOK_);
}

// ----- The country row ---------------------------------------------------------------

UITableViewCellPtr QXSignUpViewController::tableView_cellForRowAtIndexPath(UITableView* tableView, NSIndexPath) {
    static const std::string kIdentifier = "cell";
    UITableViewCellPtr cell = tableView->dequeueReusableCellWithIdentifier(kIdentifier);
    if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, kIdentifier);
    std::string name;
    // The code is turned into a name in the device's language. An index outside the list, as when
    // no country is chosen, leaves the name empty, and the reused cell is then cleared of its old
    // text.
    if (selectCountryIndex_ >= 0 && static_cast<size_t>(selectCountryIndex_) < countryCodeArray_.size())
        name = NSLocale::currentLocale().displayNameForCountryCode(countryCodeArray_[static_cast<size_t>(selectCountryIndex_)]);
    cell->textLabel()->setText(name);
    cell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
    cell->setBackgroundView(std::make_shared<QXFeedbackButton>());
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    return cell;
}

// Makes a new list on each tap, opened with the current choice, and shows it over the form. The
// answer comes back through selectCountry or cancelSelectCountry, both of which dismiss the
// floating controller kept here.
void QXSignUpViewController::tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath) {
    auto me = std::static_pointer_cast<QXSignUpViewController>(self());
    selectCountryViewController_ = QXSelectCountryViewController::initWithCountryIndex(selectCountryIndex_);
    selectCountryViewController_->setDelegate(me);
    floatingController_ = QXFloatingViewController::sharedFloatingController();
    floatingController_->showInView_withContentViewController_animated(view(), selectCountryViewController_, true);
}

void QXSignUpViewController::cancelSelectCountry() {
    if (floatingController_) floatingController_->dismissAnimated(true);
}

void QXSignUpViewController::selectCountry(int32_t index) {
    // Stored before the reload, since the cell reads the index when the row is built again.
    selectCountryIndex_ = index;
    if (selectCountryButton_)
        selectCountryButton_->reloadRowsAtIndexPaths_withRowAnimation({NSIndexPath::indexPathForRow_inSection(0, 0)},
                                                                      UITableViewRowAnimationAutomatic);
    if (floatingController_) floatingController_->dismissAnimated(true);
}

// ----- Signing up --------------------------------------------------------------------

bool QXSignUpViewController::canUseNetWork() {
    // Looks at the connection at the moment of the call. Wi-Fi and mobile data count as connected;
    // any other status does not.
    const NetworkStatus status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

bool QXSignUpViewController::NSStringIsValidEmail(const std::string& text) {
    // A name, an at sign, a host and a last part of two to four letters. Empty text does not
    // match, so a missing account field is refused as well.
    return NSPredicate_matches("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}", text);
}

// Checks the network first, then the address, and stops at the first that fails with its alert.
// Nothing is sent from here: the agreement comes next, and registration starts from its button.
void QXSignUpViewController::doSignUp(UIControl*) {
    if (!canUseNetWork()) {
        unableConnectToNetwork();
        return;
    }
    auto field = account.lock();
    if (!NSStringIsValidEmail(field ? field->text() : std::string())) {
        emailFormatInvalid();
        return;
    }
    // The agreement is shown in a later turn of the main queue, after the button's action has
    // returned. The weak pointer means a form closed in the meantime is not kept alive and shows
    // nothing.
    std::weak_ptr<QXSignUpViewController> weak = std::static_pointer_cast<QXSignUpViewController>(self());
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto me = weak.lock()) me->showAgreementAlert();
    });
}

void QXSignUpViewController::showAgreementAlert() {
    auto me = std::static_pointer_cast<QXSignUpViewController>(self());
    auto agreement = QXAgreementAlertView::init();
    agreement->setDelegate(me);
    // The tag is how the click handler tells the agreement from another alert, and agreementAlert_
    // keeps it at hand for startRegistration, which hands it to the task.
    agreement->setTag(kAgreementAlertTag);
    agreementAlert_ = agreement;
    agreement->show();
}

void QXSignUpViewController::alertView_clickedButtonAtIndex(UIAlertView* alert, int index) {
    // Only button 1 of the agreement starts the registration. The agreement is not dismissed here;
    // the success step in startRegistration does that.
    if (alert && alert->tag() == kAgreementAlertTag && index == 1) {
        startRegistration();
        return;
    }
    // Disagree closes the agreement and leaves the form as it was.
    if (alert) alert->dismissWithClickedButtonIndex_animated(0, true);
}

// The overload for the app's own alert type. The unknown-error alert names the form as delegate
// and so comes here whichever button is pressed.
void QXSignUpViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int) {
    if (alert) alert->dismissWithClickedButtonIndex_animated(0, true);
}

// Runs on the main thread up to the background task: the fields are read here and copied, so the
// worker never touches a view. What the worker learns goes back to the main queue.
void QXSignUpViewController::startRegistration() {
    auto me = std::static_pointer_cast<QXSignUpViewController>(self());
    std::weak_ptr<QXSignUpViewController> weak = me;
    // Queued before the worker is started, so on the serial main queue the progress alert is made
    // before the result and the closing step can run.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto form = weak.lock()) form->showSignUpAlert();
    });
    errorCode_ = 0;
    std::string country = "EN";
    // With no valid choice the initial value above is sent.
    if (selectCountryIndex_ >= 0 && static_cast<size_t>(selectCountryIndex_) < countryCodeArray_.size())
        country = countryCodeArray_[static_cast<size_t>(selectCountryIndex_)];
    QXPAppLog("Sign-up country code: %@", country);

    auto text = [](const std::weak_ptr<UITextField>& weakField) {
        auto f = weakField.lock();
        return f ? f->text() : std::string();
    };
    const std::string mail = text(account);
    const std::string pass = text(password);
    const std::vector<std::string> languages = NSLocale::preferredLanguages();
    NSDictionary parms;
    parms.setObject_forKey(text(firstName), "userFirstName");
    parms.setObject_forKey(text(lastName), "userLastName");
    // The request wants the address twice, but the form has a single field for it, so the same
    // text fills both keys. The password's second key takes the confirm field, which the button's
    // rule has already required to match.
    parms.setObject_forKey(mail, "userEmail");
    parms.setObject_forKey(mail, "reenterUserEmail");
    parms.setObject_forKey(pass, "userPwd");
    parms.setObject_forKey(text(confirmPassword), "reenterUserPwd");
    parms.setObject_forKey(country, "countryCode");
    // The first preferred language, or an empty string when the list is empty, so the key is
    // present either way.
    parms.setObject_forKey(languages.empty() ? std::string() : languages.front(), "language");

    auto manager = QXAccountLinks::cloudManager();
    if (manager) {
        // The verify page reads the new account's id from the shared record.
        if (QXCCDAccountPtr record = manager->userAccount()) {
            record->userName = mail;
            record->password = pass;
        }
    }
    // The task keeps the form, the parameters and the agreement alert until it ends.
    std::shared_ptr<UIAlertView> agreement = agreementAlert_;
    // The lambda is mutable because its last step moves the form and the alert out of the
    // captures; in a const lambda those moves would quietly become copies, and the worker would
    // still hold its own references.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, parms, manager, agreement,
                                                                                pass]() mutable {
        // Blocks this worker thread until the registration returns, which is why it is not called
        // on the main thread. Without a manager the code is 404, which ends in the unknown-error
        // alert below.
        const int code = manager ? manager->registeNewAcount(parms) : 404;
        QXPAppLog("Sign-up result: %d", code);
        dispatch_async(dispatch_get_main_queue(), [me, agreement, code, pass] {
            me->errorCode_ = code;
            // Zero means success: the agreement is dismissed before the verify page is presented,
            // and the page gets the password as it was when the task began, not what the field
            // holds now. Codes 914 and -107 have their own messages; any other is shown with its
            // number in the general text.
            if (code == 0) {
                if (agreement && agreement->isVisible()) agreement->dismissWithClickedButtonIndex_animated(0, true);
                auto verify = QXVerifyNorvelIDViewController::init();
                verify->setPassword(pass);
                me->verify_ = verify;
                me->presentViewController_animated_completion(verify, true, nullptr);
            } else if (code == 914) {
                me->emailRegistered();
            } else if (code == -107) {
                me->emailFormatInvalid();
            } else {
                ShowOkAlert(std::nullopt, NSString::stringWithFormat(SignInText("STRING_UNKNOWN_ERROR"), code), me);
            }
        });
        // The last step lets the form and the alert go on the main thread.
        dispatch_async(dispatch_get_main_queue(), [form = std::move(me), alert = std::move(agreement)] {
            // Queued after the result step, so the progress alert closes last, whatever the code
            // was.
            form->closeSigninAlert();
        });
    });
}

// The alert has no buttons, so the user cannot close it; closeSigninAlert has to be reached for it
// to go away. The spinner is placed by hand in the alert's own coordinates.
void QXSignUpViewController::showSignUpAlert() {
    auto me = std::static_pointer_cast<QXSignUpViewController>(self());
    progressAlert_ = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        SignInText("STRING_SIGNING_UP"), std::nullopt, me, std::nullopt, {});
    progressAlert_->show();
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    spinner->setCenter(CGPointMake(140, 65));
    progressAlert_->addSubview(spinner);
    spinner->startAnimating();
}

void QXSignUpViewController::closeSigninAlert() {
    // Does nothing if no progress alert was made.
    if (progressAlert_) progressAlert_->dismissWithClickedButtonIndex_animated(0, true);
}

void QXSignUpViewController::unableConnectToNetwork() {
    ShowOkAlert(SignInText("STRING_CONNECT_LOST"), qx_account_pages::UpdateText("STRING_NETWROK_LOST"));
}

// Reached from two sides: the local pattern in doSignUp, and code -107 from the registration.
void QXSignUpViewController::emailFormatInvalid() {
    ShowOkAlert(SignInText("STRING_INCORRECT"), SignInText("STRING_EMAIL_FORMAT_INVALID"));
}

void QXSignUpViewController::emailRegistered() {
    ShowOkAlert(SignInText("STRING_INCORRECT"), SignInText("STRING_EMAIL_REGISTERED"));
}

void QXSignUpViewController::back(UIControl*) { dismissViewControllerAnimated_completion(true, nullptr); }

// ----- Orientation -------------------------------------------------------------------

bool QXSignUpViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    // The tablet form is landscape only, the phone form upright only.
    // supportedInterfaceOrientations gives the same answer as a mask, and the two have to be
    // changed together.
    return QXPIsPad() ? UIInterfaceOrientationIsLandscape(orientation) : orientation == UIInterfaceOrientationPortrait;
}

unsigned QXSignUpViewController::supportedInterfaceOrientations() {
    return QXPIsPad() ? (UIInterfaceOrientationMaskLandscapeLeft | UIInterfaceOrientationMaskLandscapeRight)
                   : UIInterfaceOrientationMaskPortrait;
}

void QXSignUpViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double) {
    // Called while the rotation is animated, so the frames set here move with it. A turn to
    // upright changes nothing.
    if (UIInterfaceOrientationIsLandscape(orientation)) changeLayoutToLandscape();
}

// Places the tablet's controls with fixed frames, so it can run again after each turn without the
// positions drifting. On the phone it leaves the upright form of SignUpLayout alone.
void QXSignUpViewController::changeLayoutToLandscape() {
    if (!QXPIsPad()) return;
    for (const auto& l : {registerLabel, accountLabel, passwordLabel, nameLabel}) SetLeftAligned(l);
    if (auto b = btnBack.lock()) b->setHidden(true);
    SetFrame(registerLabel, CGRectMake(201, 33, 633, 44));
    SetFrame(accountLabel, CGRectMake(201, 73, 500, 21));
    SetFrame(account, CGRectMake(201, 105, 633, 47));
    SetFrame(accountBackground, CGRectMake(191, 105, 640, 47));
    SetFrame(passwordLabel, CGRectMake(201, 160, 500, 21));
    // The password pair and the names stand in two columns here, fields from 201 to 505 and from
    // 530 to 834. Each background starts 10 points further left and ends with its field, so a
    // field and its background have to be moved together.
    SetFrame(password, CGRectMake(201, 189, 304, 47));
    SetFrame(passwordBackground, CGRectMake(191, 189, 314, 47));
    SetFrame(confirmPassword, CGRectMake(530, 189, 304, 47));
    SetFrame(confirmPasswordBackground, CGRectMake(520, 189, 314, 47));
    // Under the confirm field in the right column, at the height where the left column has the
    // name label.
    SetFrame(passwordError, CGRectMake(530, 245, 500, 21));
    SetFrame(nameLabel, CGRectMake(201, 249, 500, 21));
    SetFrame(firstName, CGRectMake(201, 278, 304, 47));
    SetFrame(firstNameBackground, CGRectMake(191, 278, 314, 47));
    SetFrame(lastName, CGRectMake(530, 278, 304, 47));
    SetFrame(lastNameBackground, CGRectMake(520, 278, 314, 47));
    // Only the place and width change; the height is taken over from the table as viewDidLoad made
    // it. The guard matters if the layout is asked for before the table exists.
    if (selectCountryButton_)
        selectCountryButton_->setFrame(CGRectMake(182, 344, 330, selectCountryButton_->frame().size.height));
    SetFrame(btnSignup, CGRectMake(191, 433, 640, 42));
}
