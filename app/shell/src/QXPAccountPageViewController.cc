// The account page.
#include "shell/QXPAccountPageViewController.h"

#include <mutex>

#include "settings_scene.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "shell/QXPNavigationMediator.h"
#include "shell/QXPSettingScreen.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

// The user name above the sign-out button.
std::vector<UIViewPtr> AccountPageLayout(const std::shared_ptr<NSObject>& owner) {
    // The size is a starting frame for laying out the subviews. On the phone the label and the
    // button get 320 - 40 = 280 points of width, a margin of 20 on either side. The flexible masks
    // stretch them when the view gets its real bounds.
    const CGSize size = QXPIsPad()
                            ? CGSizeMake(1024 - UISplitViewController::kMasterWidth - UISplitViewController::kDividerWidth, 704)
                            : CGSizeMake(320, 504);
    auto view = std::make_shared<UIView>(CGRectMake(0, 0, size.width, size.height));
    view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    auto page = std::dynamic_pointer_cast<QXPAccountPageViewController>(owner);
    // An owner that is not this page gets the bare view, and no outlets are set.
    if (!page) return {view};
    auto name = std::make_shared<UILabel>(CGRectMake(20, 30, size.width - 40, 44));
    name->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    name->setBackgroundColor(UIColor::clearColor());
    name->setTextColor(UIColor::whiteColor());
    name->setFont(UIFont::boldSystemFontOfSize(17));
    name->setTextAlignment(NSTextAlignmentCenter);
    view->addSubview(name);
    // The page's outlet is weak, as its `lock()` in viewDidLoad shows. The view hierarchy keeps
    // the label alive, so it must be added as a subview.
    page->accountName = name;
    auto button = std::make_shared<UIButton>(CGRectMake(20, 94, size.width - 40, 44), UIButtonTypeRoundedRect);
    button->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    button->addTarget_action_forControlEvents(page, &QXPAccountPageViewController::click, UIControlEventTouchUpInside);
    view->addSubview(button);
    page->signOutButton = button;
    return {view};
}

void RegisterLayout() {
    // The constructor comes here for each page it makes; the flag keeps the nib from being
    // registered again.
    static std::once_flag once;
    std::call_once(once, [] { UINib::registerNib("QXPAccountPageViewController", AccountPageLayout); });
}

}  // namespace

// The comma expression registers the layout before the base constructor receives the nib name. A
// member initialiser or the body would run too late for that.
QXPAccountPageViewController::QXPAccountPageViewController()
    : UIViewController((RegisterLayout(), "QXPAccountPageViewController")) {
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(UIRectEdgeNone);
    setTitle(NSLocalizedString("STRING_NORVEL_CLOUD_ACCOUNT", ""));
}

std::shared_ptr<QXPAccountPageViewController> QXPAccountPageViewController::init() {
    return std::make_shared<QXPAccountPageViewController>();
}

void QXPAccountPageViewController::viewDidLoad() {
    qxp_settings::SetupBackgroundImage(*this, UIApplication::sharedApplication().statusBarOrientation());
    if (auto name = accountName.lock()) {
        QXCCDAccountPtr account = QXPSettingsLinks::cloudManager()->userAccount();
        // Without a signed-in account the label is blank.
        name->setText(account ? account->userName.get() : std::string());
    }
    if (auto button = signOutButton.lock()) {
        button->setTitle_forState(NSLocalizedString("STRING_SIGN_OUT", ""), UIControlStateNormal);
    }
}

// Signing out moves the screens first and does the slow work afterwards. The navigation bar stays
// locked and the loading indicator stays up until the background block has come back to the main
// queue.
void QXPAccountPageViewController::click(UIControl*) {
    std::shared_ptr<UINavigationController> nc = navigationController();
    if (nc) nc->navigationBar()->setUserInteractionEnabled(false);

    auto settings = pViewController();
    UIViewPtr cover;
    if (settings) {
        auto tabs = settings->tabBarController();
        // The tab bar controller's view is preferred, so that the indicator covers the tabs too.
        cover = tabs ? tabs->view() : settings->view();
    } else {
        cover = view();
    }
    QXPLoadingActivityAlert::fullViewLoadingIndicator(cover);

    // On the iPad it is the settings screen's stack that goes back to its root, on the phone this
    // page's own.
    if (QXPIsPad()) {
        if (settings) {
            if (auto settingsNc = settings->navigationController()) settingsNc->popToRootViewControllerAnimated(false);
        }
    } else if (nc) {
        nc->popToRootViewControllerAnimated(false);
    }
    QXPNavigationMediator::sharedMediator()->requestNavigationWithTag(QXPNavigationTagSignIn);

    // `nc` was taken before the pop, because a popped page no longer has a navigation controller.
    // The weak copy does not prolong its life; if it is gone or was null, the unlock is skipped
    // and the indicator is still dismissed.
    std::weak_ptr<UINavigationController> weakNc = nc;
    // The result of signOut is dropped, so the bar and the indicator are restored whether it
    // succeeded or not.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weakNc] {
        (void)QXPSettingsLinks::cloudManager()->signOut();
        dispatch_async(dispatch_get_main_queue(), [weakNc] {
            if (auto bar = weakNc.lock()) bar->navigationBar()->setUserInteractionEnabled(true);
            QXPLoadingActivityAlert::dismiss();
        });
    });
}

void QXPAccountPageViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double) {
    qxp_settings::SetupBackgroundImage(*this, orientation);
}

void QXPAccountPageViewController::viewDidUnload() {
    accountName.reset();
    signOutButton.reset();
    woodBar.reset();
}
