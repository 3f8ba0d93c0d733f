// The sign-in screen's controls: how they are built, their states while the user types,
// the layouts of phones and tablets in both orientations and the move out of the
// keyboard's way.
#include <algorithm>
#include <atomic>

#include "account/QXAccountLinks.h"
#include "account/QXSignInViewController.h"
#include "account_pages.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "uikit/UIApplication.h"

using qx_account_pages::IsFourInchScreen;
using qx_account_pages::IsPartnerService;
using qx_account_pages::SignInText;

namespace {

// Builds the sign-in form in code and keeps it usable while the user types, turns the device or
// opens the keyboard. loadView creates the controls inside a scroll view; initGui then gives them
// titles and images, measures the forget-password link and picks a layout. Rotation, appearance
// and the closing keyboard go back to the same two layout methods, which set fixed frames per
// device. The opening keyboard shifts the scroll view's content instead. The atomics here are
// shared by all instances, which is why initGui resets the two filled flags.
std::atomic<bool> gAccountFilled{false};
std::atomic<bool> gPasswordFilled{false};
// Uses the status bar's numbering: 1 and 2 upright, 3 and 4 turned. Some writers fold 2 into 1 and
// 3 into 4, others store the bar's value as it is, so readers have to test for a pair and not for
// one number.
std::atomic<int> gOrientation{1};
// Read by the portrait layout, which leaves the link alone while this is set. The member
// keyboardIsShown_ has another task: it keeps one controller from lifting its form twice.
std::atomic<bool> gKeyboardShown{false};

// Used both to draw the link and to measure it; a different font in either place would make the
// computed width wrong for the title.
constexpr const char* kLinkFont = "HelveticaNeue-Bold";
constexpr CGFloat kLinkHeight = 21;

void Place(const UIViewPtr& v, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
    if (v) v->setFrame(CGRectMake(x, y, w, h));
}

// The frames of one layout, in the order of the table rows.
struct Frames {
    // The layouts fill this by position and all members have the same type, so the compiler would
    // not notice a swap. A change of order here must be made in each of the layout lists too.
    CGRect icon, iconText, bgLeft, bgMiddle, bgRight, account, password, delAccount, delPwd, signIn, back, indicator,
        label;
};

}  // namespace

namespace qx_signin_detail {
// The flags themselves are private to the unnamed namespace; these two functions give code
// elsewhere a way to read them without being able to set them.
bool AccountFilled() { return gAccountFilled.load(); }
bool PasswordFilled() { return gPasswordFilled.load(); }
}  // namespace qx_signin_detail

int QXSignInViewController::recordedOrientation() { return gOrientation.load(); }

void QXSignInViewController::loadView() {
    const CGRect bounds = UIScreen::mainScreen()->bounds();
    auto view = std::make_shared<UIView>(bounds);
    // The view and the scroll view stretch with the screen, but the controls inside have fixed
    // frames and only move when a layout method is run.
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto scroll = std::make_shared<QXUIScrollView>(view->bounds());
    scroll->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view->addSubview(scroll);
    scrollView_ = scroll;

    auto iconView = std::make_shared<UIImageView>(UIImage::imageNamed("cloud_logo"));
    auto wordmark = std::make_shared<UIImageView>(UIImage::imageNamed("cloud_logotype"));
    auto left = std::make_shared<UIImageView>(UIImage::imageNamed("bg_signin_text_0"));
    auto middle = std::make_shared<UIImageView>(UIImage::imageNamed("bg_signin_text_1"));
    auto right = std::make_shared<UIImageView>(UIImage::imageNamed("bg_signin_text_2"));
    // Added before the fields and buttons, because later subviews lie on top: the box images must
    // stay behind the text they frame.
    for (const auto& v : {iconView, wordmark, left, middle, right}) scroll->addSubview(v);
    icon_ = iconView;
    iconText_ = wordmark;
    textBackgroundLeft_ = left;
    textBackgroundMiddle_ = middle;
    textBackgroundRight_ = right;

    auto me = self();
    // Makes both text fields alike, without a border, since the three box images draw it. Only the
    // secure entry differs.
    auto makeField = [&](bool secure) {
        auto f = std::make_shared<UITextField>();
        f->setBorderStyle(UITextBorderStyleNone);
        f->setFont(UIFont::systemFontOfSize(17));
        f->setAutocapitalizationType(UITextAutocapitalizationTypeNone);
        f->setSecureTextEntry(secure);
        scroll->addSubview(f);
        return f;
    };
    auto accountField = makeField(false);
    auto passwordField = makeField(true);
    accountField->addTarget_action_forControlEvents(me, &QXSignInViewController::accountChanged,
                                                    UIControlEventEditingChanged);
    passwordField->addTarget_action_forControlEvents(me, &QXSignInViewController::passwordChanged,
                                                     UIControlEventEditingChanged);
    account_ = accountField;
    password_ = passwordField;

    // Takes the action as a member pointer, so the two delete buttons share their look and differ
    // only in the field they clear.
    auto makeDelete = [&](void (QXSignInViewController::*action)(UIButton*)) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setImage_forState(UIImage::imageNamed("btn_signin_delete"), UIControlStateNormal);
        b->addTarget_action_forControlEvents(me, action, UIControlEventTouchUpInside);
        scroll->addSubview(b);
        return b;
    };
    btnDeleteAccount_ = makeDelete(&QXSignInViewController::deleteEmail);
    btnDeletePwd_ = makeDelete(&QXSignInViewController::deletePassword);

    auto signInButton = std::make_shared<QXButton>();
    auto backButton = std::make_shared<QXButton>();
    signInButton->addTarget_action_forControlEvents(me, &QXSignInViewController::doSignin,
                                                    UIControlEventTouchUpInside);
    backButton->addTarget_action_forControlEvents(me, &QXSignInViewController::back, UIControlEventTouchUpInside);
    scroll->addSubview(signInButton);
    scroll->addSubview(backButton);
    btnSignin_ = signInButton;
    btnBack_ = backButton;

    auto forget = std::make_shared<UIUnderlineButton>();
    forget->addTarget_action_forControlEvents(me, &QXSignInViewController::forgetPassword,
                                              UIControlEventTouchUpInside);
    scroll->addSubview(forget);
    btnForgetPassword_ = forget;

    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhite);
    spinner->setHidden(true);
    scroll->addSubview(spinner);
    indicator_ = spinner;
    auto label = std::make_shared<UILabel>();
    label->setTextColor(UIColor::whiteColor());
    label->setBackgroundColor(UIColor::clearColor());
    label->setFont(UIFont::systemFontOfSize(14));
    label->setHidden(true);
    scroll->addSubview(label);
    signInLabel_ = label;

    setView(view);
    // Phone portrait until the first layout.
    gOrientation = UIApplication::sharedApplication().statusBarOrientation();
    changeLayoutToPortrait();
}

void QXSignInViewController::initGui() {
    // Has to come first: the accessors below are used without null checks and rely on the controls
    // that loadView stores.
    view();  // the controls
    if (auto i = icon()) i->setFrame(CGRectMake(83, 30, 154, 100));
    view()->setBackgroundColor(
        UIColor::colorWithPatternImage(UIImage::imageNamed(IsFourInchScreen() ? "bg_568h" : "bg_Portrait")));
    for (const QXButtonPtr& b : {btnSignin(), btnBack()}) {
        b->layer()->setMasksToBounds(true);
        b->setOnImage_middleImage_rightImage("btn_signIn_on_0", "btn_signIn_on_1", "btn_signIn_on_2");
        b->setOffImage_middleImage_rightImage("btn_signIn_off_0", "btn_signIn_off_1", "btn_signIn_off_2");
        b->setPressImage_middleImage_rightImage("btn_signIn_press_0", "btn_signIn_press_1", "btn_signIn_press_2");
    }
    for (unsigned state : {UIControlStateNormal, UIControlStateHighlighted}) {
        btnSignin()->setTitle_forState(SignInText("STRING_SIGN_IN"), state);
        btnBack()->setTitle_forState(SignInText("STRING_BACK"), state);
    }
    auto forget = btnForgetPassword();
    forget->setTitle_forState(SignInText("STRING_FORGET_PASSWORD"), UIControlStateNormal);
    forget->setTitleColor_forState(UIColor::colorWithRed_green_blue_alpha(0.703125, 0.703125, 0.703125, 1),
                                   UIControlStateNormal);
    forget->setBackgroundColor(UIColor::colorWithWhite_alpha(1, 0));
    forget->setTitleShadowColor_forState(UIColor::colorWithWhite_alpha(0, 0.75), UIControlStateNormal);
    forget->titleLabel()->setShadowOffset(CGSizeMake(0, 2));
    forget->titleLabel()->setFont(UIFont::fontWithName_size(kLinkFont, 14));
    // Measured at 14 points, the size set on the label just above. The layouts centre the link by
    // this width, so it must be known before the layout call at the end of this method.
    forgetPasswordSize_ = NSString_sizeWithFont(SignInText("STRING_FORGET_PASSWORD"), UIFont::fontWithName_size(kLinkFont, 14));

    auto me = std::static_pointer_cast<UITextFieldDelegate>(self());
    account()->setDelegate(me);
    password()->setDelegate(me);
    account()->setKeyboardType(UIKeyboardTypeEmailAddress);
    password()->setKeyboardType(UIKeyboardTypeDefault);
    account()->setPlaceholder(SignInText("STRING_NORVEL_ID"));
    password()->setPlaceholder(SignInText("STRING_PASSWORD"));
    // Matches the empty fields: the button stays off until accountChanged and passwordChanged have
    // both seen text, and each delete button stays hidden until its own field has some.
    btnSignin()->setEnabled(false);
    btnDeleteAccount()->setHidden(true);
    btnDeletePwd()->setHidden(true);
    scrollView()->setView(view());
    signInLabel()->setText(SignInText("STRING_SIGNING"));
    // A new screen starts with empty fields.
    gAccountFilled = false;
    gPasswordFilled = false;
    // Values of 3 and 4 are the turned orientations; anything lower, an unknown orientation of 0
    // included, gets the portrait frames.
    if (UIApplication::sharedApplication().statusBarOrientation() >= 3) changeLayoutToLandscape();
    else changeLayoutToPortrait();
}

void QXSignInViewController::viewDidLoad() {
    QXViewController::viewDidLoad();
    keyboardIsShown_ = false;
    if (auto s = scrollView()) {
        s->setContentSize(CGSizeMake(320, 345));
        s->becomeFirstResponder();
    }
    loadPages();
}

void QXSignInViewController::viewWillAppear(bool animated) {
    QXViewController::viewWillAppear(animated);
    clearSigningIn();
    auto& centre = NSNotificationCenter::defaultCenter();
    // The keyboard's notifications come from the application without an object; a
    // registration for the window alone would never hear them.
    centre.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { keyboardWillShow(n); }, UIKeyboardWillShowNotification, nullptr);
    // Both handlers capture the bare this pointer and do not keep the controller alive, so the
    // registrations must end before it does. viewDidDisappear removes them, using the same pointer
    // as the key.
    centre.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { keyboardWillHide(n); }, UIKeyboardWillHideNotification, nullptr);
    observing_ = true;
    appearPages();
    const int o = UIApplication::sharedApplication().statusBarOrientation();
    // The device may have been turned while another screen was in front, so the frames are set
    // again here. A bar orientation outside 1 to 4 leaves them as they are.
    if (o == 1 || o == 2) changeLayoutToPortrait();
    else if (o == 3 || o == 4) changeLayoutToLandscape();
    passAppearanceToPages(true, animated);
}

void QXSignInViewController::viewWillDisappear(bool animated) {
    QXViewController::viewWillDisappear(animated);
    passAppearanceToPages(false, animated);
}

void QXSignInViewController::viewDidDisappear(bool animated) {
    QXViewController::viewDidDisappear(animated);
    endAppearanceOfPages();
    NSNotificationCenter::defaultCenter().removeObserver(this);
    observing_ = false;
}

void QXSignInViewController::viewDidUnload() {
    // Lets go of each control that loadView stored, so none of the old view's controls are left in
    // the members when the view is built again.
    account_.reset();
    password_.reset();
    icon_.reset();
    iconText_.reset();
    btnSignin_.reset();
    btnBack_.reset();
    btnForgetPassword_.reset();
    btnDeleteAccount_.reset();
    btnDeletePwd_.reset();
    indicator_.reset();
    signInLabel_.reset();
    scrollView_.reset();
    textBackgroundLeft_.reset();
    textBackgroundMiddle_.reset();
    textBackgroundRight_.reset();
    QXViewController::viewDidUnload();
}

unsigned QXSignInViewController::supportedInterfaceOrientations() {
    // Bit masks with one bit per orientation number: 24 is 8 + 16, bits 3 and 4, both turned
    // positions; 2 is bit 1, upright only; 30 is 2 + 4 + 8 + 16, all four. The partner service is
    // thus held turned on tablets and upright on phones, which
    // shouldAutorotateToInterfaceOrientation has to agree with.
    if (IsPartnerService()) return QXPIsPad() ? 24u : 2u;
    return 30u;
}

bool QXSignInViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    // Folds the four orientations into two recorded values, 1 for upright and 4 for turned. Other
    // numbers leave the record unchanged.
    if (orientation == 1 || orientation == 2) gOrientation = 1;
    else if (orientation == 3 || orientation == 4) gOrientation = 4;
    if (IsPartnerService()) return QXPIsPad() ? (orientation == 3 || orientation == 4) : orientation == 1;
    return orientation >= 1 && orientation <= 4;
}

int QXSignInViewController::preferredInterfaceOrientationForPresentation() {
    const int bar = UIApplication::sharedApplication().statusBarOrientation();
    if (IsPartnerService()) {
        if (QXPIsPad()) {
            gOrientation = 4;
            // A bar already at 4 keeps that side, so the screen is not turned round by half a
            // circle; any other value asks for 3. The record holds 4 in both cases, standing for
            // either turned position.
            return bar == 4 ? 4 : 3;
        }
        gOrientation = 1;
        return 1;
    }
    gOrientation = bar;
    return bar;
}

// UIKit calls this inside the rotation's animation, so the frames set by the layout methods glide
// to their places together with the turning screen.
void QXSignInViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) {
    rotatePages(orientation, duration);
    if (orientation == 1 || orientation == 2) {
        gOrientation = 1;
        changeLayoutToPortrait();
    } else if (orientation == 3 || orientation == 4) {
        gOrientation = 4;
        changeLayoutToLandscape();
    }
}

void QXSignInViewController::placeForgetPassword(CGFloat centreX, CGFloat y, CGFloat width) {
    // Callers give the centre, as the title's width depends on the language. With a centre of 160
    // and a width of 120 the left edge lands at 100.
    if (auto f = btnForgetPassword()) f->setFrame(CGRectMake(centreX - width / 2, y, width, kLinkHeight));
}

namespace {

// Writes one table of frames to the controls. A control that is null is passed over, so a layout
// can run when some of them are gone.
void Apply(const Frames& f, QXSignInViewController& s) {
    Place(s.icon(), f.icon.origin.x, f.icon.origin.y, f.icon.size.width, f.icon.size.height);
    Place(s.iconText(), f.iconText.origin.x, f.iconText.origin.y, f.iconText.size.width, f.iconText.size.height);
    auto set = [](const UIViewPtr& v, CGRect r) {
        if (v) v->setFrame(r);
    };
    set(s.textBackgroundLeft(), f.bgLeft);
    set(s.textBackgroundMiddle(), f.bgMiddle);
    set(s.textBackgroundRight(), f.bgRight);
    set(s.account(), f.account);
    set(s.password(), f.password);
    set(s.btnDeleteAccount(), f.delAccount);
    set(s.btnDeletePwd(), f.delPwd);
    set(s.btnSignin(), f.signIn);
    set(s.btnBack(), f.back);
    set(s.indicator(), f.indicator);
    set(s.signInLabel(), f.label);
}

CGRect R(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return CGRectMake(x, y, w, h); }

}  // namespace

void QXSignInViewController::changeLayoutToPortrait() {
    if (QXPIsPad()) {
        Apply({R(305, 171, 154, 100), R(303, 279, 158, 28), R(234, 327, 15, 90), R(249, 327, 269, 90),
               R(517, 327, 15, 90), R(250, 334, 252, 31), R(250, 378, 252, 31), R(484, 325, 51, 48),
               R(484, 370, 51, 48), R(387, 426, 145, 42), R(234, 426, 145, 42), R(326, 531, 20, 20),
               R(354, 536, 85, 21)},
              *this);
        // The table puts the centre of this 15 by 90 image at 241.5, 372; this moves it half a
        // point to the right.
        if (auto l = textBackgroundLeft()) l->setCenter(CGPointMake(242, 372));
        // While the keyboard is up the link keeps the place keyboardWillShow gave it.
        // keyboardWillHide clears the flag before it calls this layout, and so brings the link
        // back down.
        if (!gKeyboardShown) placeForgetPassword(383, 485, forgetPasswordSize_.width);
    } else {
        Apply({R(83, 30, 154, 100), R(81, 138, 158, 28), R(11, 187, 15, 90), R(26, 187, 269, 90), R(294, 187, 15, 90),
               R(27, 194, 252, 31), R(27, 238, 252, 31), R(261, 186, 51, 48), R(261, 230, 51, 48),
               R(164, 286, 145, 42), R(11, 286, 145, 42), R(103, 339, 20, 20), R(131, 338, 85, 21)},
              *this);
        if (auto i = icon()) i->setHidden(false);
        if (auto t = iconText()) t->setHidden(false);
        if (!gKeyboardShown) {
            // The turned layout may have chosen a smaller font for some languages. Upright there
            // is room for 14 points again, the size that forgetPasswordSize_ was measured at.
            if (auto f = btnForgetPassword()) f->titleLabel()->setFont(UIFont::fontWithName_size(kLinkFont, 14));
            placeForgetPassword(160, IsFourInchScreen() ? 515 : 427, forgetPasswordSize_.width);
        }
    }
    if (auto i = icon()) i->setImage(UIImage::imageNamed("cloud_logo"));
    // Undoes the hiding done by the turned layout: upright, the spinner and its label have a row
    // of their own above the link.
    if (isSigningIn())
        if (auto f = btnForgetPassword()) f->setHidden(false);
}

void QXSignInViewController::changeLayoutToLandscape() {
    if (QXPIsPad()) {
        Apply({R(439, 130, 154, 100), R(437, 238, 158, 28), R(361, 285, 15, 90), R(376, 285, 269, 90),
               R(645, 285, 15, 90), R(377, 294, 252, 31), R(377, 338, 252, 31), R(612, 285, 51, 48),
               R(612, 326, 51, 48), R(515, 382, 145, 42), R(361, 382, 145, 42), R(442, 487, 20, 20),
               R(472, 492, 85, 21)},
              *this);
        if (auto l = textBackgroundLeft()) l->setCenter(CGPointMake(369, 330));
        placeForgetPassword(518, 441, forgetPasswordSize_.width);
    } else if (IsFourInchScreen()) {
        Apply({R(205, 15, 154, 100), R(205, 115, 158, 28), R(11, 145, 15, 90), R(26, 145, 520, 90),
               R(545, 145, 15, 90), R(27, 154, 519, 31), R(27, 198, 519, 31), R(526, 161, 17, 16),
               R(526, 202, 17, 16), R(413, 242, 145, 42), R(11, 242, 145, 42), R(228, 250, 20, 20),
               R(258, 250, 80, 20)},
              *this);
        changeLandscapeForgetPasswordSize();
    } else {
        Apply({R(161, 15, 154, 100), R(161, 115, 158, 28), R(11, 145, 15, 90), R(26, 145, 432, 90),
               R(457, 145, 15, 90), R(27, 154, 415, 31), R(27, 198, 415, 31), R(421, 145, 51, 48),
               R(421, 186, 51, 48), R(325, 242, 145, 42), R(11, 242, 145, 42), R(184, 250, 20, 20),
               R(214, 250, 80, 20)},
              *this);
        changeLandscapeForgetPasswordSize();
    }
    // On turned phones the spinner and its label stand at y 250, the same row as the link, so the
    // link gives way while a sign-in runs.
    if (isSigningIn())
        if (auto f = btnForgetPassword()) f->setHidden(true);
}

void QXSignInViewController::changeLandscapeForgetPasswordSize() {
    if (IsFourInchScreen()) {
        // The wider screen has room for the link at its full measured width, so no language needs
        // a smaller font here.
        placeForgetPassword(284, 250, forgetPasswordSize_.width);
        return;
    }
    const auto languages = NSLocale::preferredLanguages();
    const std::string first = languages.empty() ? std::string() : languages.front();
    // Zero means that the language needs no special size; the label's font and the width measured
    // at 14 points are then kept.
    CGFloat size = 0;
    if (first == "pt-PT" || first == "pt") size = 13;
    else if (first == "it") size = 12;
    else if (first == "da") size = 11;
    else if (first == "el") size = 10;
    CGFloat width = forgetPasswordSize_.width;
    if (size > 0) {
        auto font = UIFont::fontWithName_size(kLinkFont, size);
        // Measured again because the stored width belongs to 14 points. For "it" the title is
        // measured and drawn at 12, and the link is centred on 240 by that narrower width.
        width = NSString_sizeWithFont(SignInText("STRING_FORGET_PASSWORD"), font).width;
        if (auto f = btnForgetPassword()) f->titleLabel()->setFont(font);
    }
    placeForgetPassword(240, 250, width);
}

namespace {

// How far the form may go up for the keyboard: `lift`, less what would take a control it
// shows under the status bar (the screen's view starts at the top of the screen, under
// the bar). A control may go up past the screen's top, where nothing of it is drawn, but
// none may stop in the bar's strip: the upright phone's wordmark and the turned phone's
// field box stand nearer the top than the lift.
CGFloat LiftBelowStatusBar(const UIView& page, const UIScrollView& scroll, CGFloat lift) {
    // The page's top and the bar's foot where the controls' frames are (the content of
    // the scroll view at rest).
    const CGFloat top = -scroll.frame().origin.y;
    const CGFloat bar = top + UIApplication::sharedApplication().statusBarOverlapOfView(page);
    // Each lower lift is a control's top at the bar's foot; the next control checked may
    // ask for less still, so the controls are looked at until none does.
    for (bool lowered = true; lowered && lift > 0;) {
        // Each round that lowers the lift makes it strictly smaller, as a control is only caught
        // when its top less the bar's foot is below the present lift. The loop therefore ends, at
        // the latest when the lift reaches 0.
        lowered = false;
        for (const UIViewPtr& v : scroll.subviews()) {
            // Hidden controls do not count, so whatever is to be hidden for the keyboard must be
            // hidden before this is called.
            if (v->isHidden()) continue;
            const CGRect f = v->frame();
            // Catches a control that would still show below the screen's top while starting above
            // the bar's foot. On an upright phone with the bar's foot at 20, the wordmark spans
            // 138 to 166: a lift of 120 would put its top at 18, so the lift becomes 138 - 20 =
            // 118.
            if (CGRectGetMaxY(f) - lift > top && CGRectGetMinY(f) - lift < bar) {
                lift = std::max<CGFloat>(0, CGRectGetMinY(f) - bar);
                lowered = true;
            }
        }
    }
    return lift;
}

}  // namespace

void QXSignInViewController::keyboardWillShow(const NSNotification& note) {
    (void)note;
    // Set ahead of the guard, so the portrait layout knows of the keyboard even when a repeated
    // notification has nothing more to move.
    gKeyboardShown = true;
    if (keyboardIsShown_) return;
    UIView::animateWithDuration_delay_options_animations_completion(
        0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
        [this] {
            const int o = gOrientation.load();
            CGFloat lift = 0;
            if (o == 1 || o == 2) {
                if (!QXPIsPad()) {
                    // Must precede the lift computed below. Left visible, the logo at 30 to 130
                    // would count as reaching into the bar and, with the bar's foot at 20, cut the
                    // lift from 120 to 10.
                    if (auto i = icon()) i->setHidden(true);
                    // Moves the link up by 97 points from its resting place (515 to 418, or 427 to
                    // 330) on top of the shift of the whole form, keeping the width it has now.
                    placeForgetPassword(
                        160, IsFourInchScreen() ? 418 : 330,
                        btnForgetPassword() ? btnForgetPassword()->frame().size.width : forgetPasswordSize_.width);
                }
                lift = 120;
            } else {
                // Systems before 7 use 140 on phones and tablets alike; from 7 on it is 100 for
                // tablets and 130 for phones. These are upper limits, which LiftBelowStatusBar may
                // reduce: on a turned phone the box at 145 brings 130 down to 125 when the bar's
                // foot is at 20.
                lift = !QXPIsOSVersionAtLeast7() ? 140 : (QXPIsPad() ? 100 : 130);
                if (QXPIsPad()) {
                    placeForgetPassword(518, 441, btnForgetPassword() ? btnForgetPassword()->frame().size.width
                                                                      : forgetPasswordSize_.width);
                } else {
                    if (IsFourInchScreen())
                        placeForgetPassword(284, 250, forgetPasswordSize_.width);
                    else changeLandscapeForgetPasswordSize();
                    // The wordmark at 115 to 143 would otherwise hold the lift down to 95 with the
                    // bar's foot at 20. The logo may stay, as its lower edge at 115 goes past the
                    // top of the screen.
                    if (auto t = iconText()) t->setHidden(true);
                }
            }
            // Moved by this animation block: the scroll view's own animated scroll
            // stops at the end of its content (345 points, less than a phone's
            // height), which would leave the form under the keyboard.
            if (auto s = scrollView()) s->setContentOffset(CGPointMake(0, LiftBelowStatusBar(*view(), *s, lift)));
        },
        nullptr);
    keyboardIsShown_ = true;
}

void QXSignInViewController::keyboardWillHide(const NSNotification& note) {
    (void)note;
    // Cleared before the layout call at the end, which would otherwise leave the upright link in
    // its raised place.
    gKeyboardShown = false;
    // The form scrolls back where it was; the scroll view's frame stays as it is.
    UIView::animateWithDuration_delay_options_animations_completion(
        0.3, 0, UIViewAnimationOptionBeginFromCurrentState,
        [this] {
            if (auto s = scrollView()) s->setContentOffset(CGPointZero);
        },
        nullptr);
    keyboardIsShown_ = false;
    // Shows again what keyboardWillShow hid. It is done here for both orientations because the
    // turned layout does not touch the visibility of either image.
    if (auto t = iconText()) t->setHidden(false);
    if (auto i = icon()) i->setHidden(false);
    const int o = gOrientation.load();
    // Sets the frames outside the animation block, so the link returns at once while the form
    // scrolls back.
    if (o == 1 || o == 2) changeLayoutToPortrait();
    else changeLayoutToLandscape();
}

void QXSignInViewController::touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) {
    (void)touches;
    (void)event;
    dismissKeyboard();
}

void QXSignInViewController::dismissKeyboard() {
    auto a = account();
    auto p = password();
    // Only one field can be the first responder, so the password is looked at only when the
    // account is not being edited.
    if (a && a->isEditing()) a->resignFirstResponder();
    else if (p && p->isEditing()) p->resignFirstResponder();
}

void QXSignInViewController::accountChanged(UITextField* sender) {
    gAccountFilled = !sender->text().empty();
    // Needs both flags, so text in one field alone leaves the button off. The delete button below
    // follows this field only.
    if (auto b = btnSignin()) b->setEnabled(gAccountFilled && gPasswordFilled);
    if (auto d = btnDeleteAccount()) d->setHidden(sender->text().empty());
}

void QXSignInViewController::passwordChanged(UITextField* sender) {
    gPasswordFilled = !sender->text().empty();
    if (auto b = btnSignin()) b->setEnabled(gAccountFilled && gPasswordFilled);
    if (auto d = btnDeletePwd()) d->setHidden(sender->text().empty());
}

void QXSignInViewController::deleteEmail(UIButton* sender) {
    (void)sender;
    // While a sign-in is running the fields keep their text, so a tap on the delete button does
    // nothing.
    if (isSigningIn()) return;
    if (auto a = account()) a->setText("");
    // Setting the text from code does not send the editing-changed event, so accountChanged is not
    // run and its work is done by hand. One empty field is enough to switch the button off,
    // whatever the password holds.
    gAccountFilled = false;
    if (auto d = btnDeleteAccount()) d->setHidden(true);
    if (auto b = btnSignin()) b->setEnabled(false);
}

void QXSignInViewController::deletePassword(UIButton* sender) {
    (void)sender;
    if (isSigningIn()) return;
    if (auto p = password()) p->setText("");
    // As in deleteEmail, no event follows the change of text, so the flag and both buttons are
    // brought in line here.
    gPasswordFilled = false;
    if (auto d = btnDeletePwd()) d->setHidden(true);
    if (auto b = btnSignin()) b->setEnabled(false);
}

bool QXSignInViewController::textFieldShouldReturn(UITextField* field) {
    // The Return key only closes the keyboard; it does not start a sign-in or go on to the next
    // field.
    field->resignFirstResponder();
    return true;
}

bool QXSignInViewController::textField_shouldChangeCharactersInRange_replacementString(UITextField* field,
                                                                                       NSRange range,
                                                                                       const std::string& replacement) {
    // UTF-16 lengths, as the range is.
    const auto current = static_cast<long long>(NSString::length(field->text()));
    // Held to the text's length so that an overlong range cannot take away more than there is.
    // With 10 units in the field, 3 replaced and 5 typed, the new length is 12; a result of
    // exactly kMaxFieldLength is still accepted. Signed numbers keep the subtraction from
    // wrapping.
    const auto replaced = std::min(static_cast<long long>(range.length), current);
    const auto added = static_cast<long long>(NSString::length(replacement));
    return current - replaced + added <= static_cast<long long>(kMaxFieldLength);
}

void QXSignInViewController::performDone(UIButton* sender) {
    (void)sender;
    // No completion is passed, so nothing here runs once the screen has closed.
    dismissViewControllerAnimated_completion(true, nullptr);
}
