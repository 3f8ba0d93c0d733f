// The first-run page.
#include "account/QXFirstRunViewController.h"
#include "account_pages.h"
#include "base/QXPAppStatus.h"

#include <mutex>

#include "account/QXAccountLinks.h"
#include "base/QXPAppLog.h"

using qx_account_pages::SignInText;
using qx_account_pages::SetFrame;
using qx_account_pages::kFirstRunNib;

namespace {

// The page's layout: the phone's frames; the tablet's follow from the layout operations.
std::vector<UIViewPtr> FirstRunLayout(const std::shared_ptr<NSObject>& owner) {
    // The frames below are worked out on a 320-point-wide phone page or a 768 by 1024 tablet page.
    // The flexible masks then stretch or centre them on the real screen, so these widths are a
    // design base and not a measurement.
    const bool pad = QXPIsPad();
    const CGFloat width = pad ? 768 : 320;
    const CGFloat height = pad ? 1024 : UIScreen::mainScreen()->bounds().size.height;
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, width, height));
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto page = std::dynamic_pointer_cast<QXFirstRunViewController>(owner);
    // An owner of another class has no outlets to fill, so it gets the bare view.
    if (!page) return {view};
    // 160 on the phone and 384 on the tablet. The 154-point logo, for example, starts at 160 - 77
    // = 83 on the phone.
    const CGFloat centre = width / 2;
    // What the layouts leave in place stays centred when the page is laid over a wider
    // (landscape) screen.
    const unsigned centred = UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin;

    auto logo = std::make_shared<UIImageView>(UIImage::imageNamed("logo_signIn"));
    logo->setFrame(CGRectMake(centre - 77, 20, 154, 100));
    logo->setAutoresizingMask(centred);
    view->addSubview(logo);
    page->logo = logo;
    auto logoText = std::make_shared<UIImageView>(UIImage::imageNamed("logo_text_signIn"));
    logoText->setFrame(CGRectMake(centre - 79, 126, 158, 28));
    logoText->setAutoresizingMask(centred);
    view->addSubview(logoText);
    page->logoText = logoText;

    // The label is added to the view before it is returned. The outlets it is assigned to are
    // weak, so it is the superview that keeps the label alive.
    auto label = [&](CGFloat y, CGFloat h, UIFontPtr font) {
        // 20 points stay free on either side: 280 of 320 on the phone, 728 of 768 on the tablet.
        // The flexible width keeps those margins when the page widens.
        auto l = std::make_shared<UILabel>(CGRectMake(20, y, width - 40, h));
        l->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        l->setBackgroundColor(UIColor::clearColor());
        l->setTextColor(UIColor::whiteColor());
        l->setTextAlignment(NSTextAlignmentCenter);
        l->setFont(std::move(font));
        view->addSubview(l);
        return l;
    };
    // Everything down to the account name stands above the question in both orientations
    // of the phone (in landscape the question comes up to y 230 and the buttons to 250, so
    // the question is one 20-point line); a long account name shrinks to show whole.
    page->norvelId = label(162, 20, UIFont::systemFontOfSize(15));
    page->email = label(182, 24, UIFont::boldSystemFontOfSize(17));
    page->email.lock()->setAdjustsFontSizeToFitWidth(true);
    page->email.lock()->setMinimumFontSize(10);
    page->isThisYou = label(278, 20, UIFont::boldSystemFontOfSize(18));

    auto button = [&](CGFloat x, void (QXFirstRunViewController::*action)(UIControl*)) {
        auto b = std::make_shared<QXButton>(CGRectMake(x, 321, 130, 42));
        b->setAutoresizingMask(centred);
        b->addTarget_action_forControlEvents(page, action, UIControlEventTouchUpInside);
        view->addSubview(b);
        return b;
    };
    // On the phone the pair spans x 20 to 150 and x 170 to 300, which leaves a 20-point gap around
    // the centre line.
    page->yes = button(centre - 140, &QXFirstRunViewController::yesClicked);
    page->no = button(centre + 10, &QXFirstRunViewController::noClicked);
    return {view};
}

void RegisterFirstRunLayout() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A layout already registered under this name is kept; the one above fills in only when
        // there is none.
        if (!UINib::hasNib(kFirstRunNib)) UINib::registerNib(kFirstRunNib, FirstRunLayout);
    });
}

// Moves a view vertically and leaves x, width and height as the autoresizing masks have set them.
// An outlet whose view is gone is skipped.
void SetY(const std::weak_ptr<UIView>& weak, CGFloat y) {
    if (auto v = weak.lock()) {
        CGRect f = v->frame();
        f.origin.y = y;
        v->setFrame(f);
    }
}

}  // namespace

std::shared_ptr<QXFirstRunViewController> QXFirstRunViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXFirstRunViewController>(nibName, std::move(bundle));
}

// The comma expression registers the layout before the base class receives the nib name, so the
// name can be resolved from then on.
QXFirstRunViewController::QXFirstRunViewController(const std::string& nibName, std::shared_ptr<NSObject> bundle)
    : UIViewController((RegisterFirstRunLayout(), nibName), std::move(bundle)) {}

// The texts are set here because the outlets are filled while the view is loaded. An outlet left
// empty is passed over.
void QXFirstRunViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    view()->setBackgroundColor(qx_account_pages::BackgroundPattern());
    if (auto l = isThisYou.lock()) l->setText(SignInText("STRING_IS_THIS_YOU"));
    if (auto b = yes.lock()) b->setTitle_forState(SignInText("STRING_YES"), UIControlStateNormal);
    if (auto b = no.lock()) b->setTitle_forState(SignInText("STRING_NO"), UIControlStateNormal);
    if (auto l = norvelId.lock()) l->setText(SignInText("STRING_NORVEL_ID"));
}

void QXFirstRunViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    // Read afresh: the account may have changed since the page last showed.
    if (auto l = email.lock()) {
        auto manager = QXAccountLinks::cloudManager();
        QXCCDAccountPtr account = manager ? manager->userAccount() : nullptr;
        // With no manager or no account the label is cleared, so a name from an earlier showing
        // does not linger.
        l->setText(account ? account->userName.get() : std::string());
    }
    // An orientation that is neither portrait nor landscape leaves the last layout in place.
    const int orientation = qx_account_pages::StatusBarOrientation();
    if (UIInterfaceOrientationIsPortrait(orientation)) {
        changeLayoutToPortrait();
    } else if (UIInterfaceOrientationIsLandscape(orientation)) {
        changeLayoutToLandscape();
    }
}

void QXFirstRunViewController::yesClicked(UIControl*) {
    QXPAppLog("First run: the known account is the user's");
    // The delegate hears the answer before the page starts to leave. Unlike this method, noClicked
    // does not dismiss the page itself and leaves what follows to the delegate.
    if (auto d = delegate()) d->isThisYouYES();
    dismissViewControllerAnimated_completion(true, nullptr);
}

void QXFirstRunViewController::noClicked(UIControl*) {
    QXPAppLog("First run: the known account is not the user's; signing out");
    // The sign-out runs to its end (unlink, logout, the user's data cleared) before the
    // delegate forgets the account and shows the welcome page.
    if (auto manager = QXAccountLinks::cloudManager()) manager->signOut();
    if (auto d = delegate()) d->isThisYouNO();
}

// More than a query: saying yes also moves the controls to the layout of the orientation asked
// about. A refused orientation changes nothing.
bool QXFirstRunViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    if (UIInterfaceOrientationIsPortrait(orientation)) {
        changeLayoutToPortrait();
        return true;
    }
    if (UIInterfaceOrientationIsLandscape(orientation)) {
        changeLayoutToLandscape();
        return true;
    }
    return false;
}

void QXFirstRunViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double) {
    if (UIInterfaceOrientationIsPortrait(orientation)) {
        changeLayoutToPortrait();
    } else if (UIInterfaceOrientationIsLandscape(orientation)) {
        changeLayoutToLandscape();
    }
}

// Both layout methods set fixed positions rather than offsets, so they can run repeatedly and in
// either order. On the phone just the question and the buttons move; the logo and account name
// keep the frames FirstRunLayout gave them.
void QXFirstRunViewController::changeLayoutToPortrait() {
    if (QXPIsPad()) {
        SetFrame(logo, CGRectMake(305, 171, 154, 100));
        SetFrame(logoText, CGRectMake(303, 279, 158, 28));
        SetY(norvelId, 330);
        SetY(email, 350);
        SetY(isThisYou, 400);
        SetY(yes, 420);
        SetY(no, 420);
    } else {
        SetY(isThisYou, 278);
        SetY(yes, 321);
        SetY(no, 321);
    }
}

// On the tablet the account name, question and buttons stand 50 points higher than in portrait
// (400 becomes 350) and the logo pair 41 higher. On the phone the question ends at 250, exactly
// where the 42-point buttons begin, so they end at 292.
void QXFirstRunViewController::changeLayoutToLandscape() {
    if (QXPIsPad()) {
        SetFrame(logo, CGRectMake(439, 130, 154, 100));
        SetFrame(logoText, CGRectMake(437, 238, 158, 28));
        SetY(norvelId, 280);
        SetY(email, 300);
        SetY(isThisYou, 350);
        SetY(yes, 370);
        SetY(no, 370);
    } else {
        SetY(isThisYou, 230);
        SetY(yes, 250);
        SetY(no, 250);
    }
}
