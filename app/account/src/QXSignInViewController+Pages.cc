// The sign-in screen's pages: the welcome page over the form while no account is known,
// the first-run page and its answers, the back button, and the forgotten-password and
// how-to pages.
#include "account/QXAccountLinks.h"
#include "account/QXSignInViewController.h"
#include "account_pages.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UIApplication.h"

using qx_account_pages::IsPartnerService;
using qx_account_pages::kFirstRunNib;

namespace {

// One copy for the process: the pages outlive a screen until they are removed.
QXWelcomeViewControllerPtr gWelcomePage;
// A first-run page is reused while this is set: `showFirstRunPagebyPresent` makes one only when it
// is null, and `isThisYouNO` clears it.
std::shared_ptr<QXFirstRunViewController> gFirstRunPage;
// Stays set after the alert has been dismissed, so being non-null does not mean it is on the
// screen; `closeSigninAlert` asks the alert itself.
QXAlertViewPtr gSigningAlert;

// The pages whose views lie inside `screen`'s view.
std::vector<UIViewControllerPtr> PagesInside(UIViewController& screen) {
    std::vector<UIViewControllerPtr> pages;
    // Asking a controller for its view loads it, so both the screen and each page are tested
    // first; a lookup must not build views as a side effect.
    if (!screen.isViewLoaded()) return pages;
    const UIViewPtr host = screen.view();
    for (UIViewControllerPtr page : {UIViewControllerPtr(gWelcomePage), UIViewControllerPtr(gFirstRunPage)}) {
        // The pages are shared by the process, so a page may lie in another screen's view or be
        // presented on its own. Comparing the superview leaves those out, and a presented page
        // does not get its appearance calls a second time.
        if (page && page->isViewLoaded() && page->view()->superview() == host) pages.push_back(page);
    }
    return pages;
}

}  // namespace

QXWelcomeViewControllerPtr QXSignInViewController::welcomePage() { return gWelcomePage; }
std::shared_ptr<QXFirstRunViewController> QXSignInViewController::firstRunPage() { return gFirstRunPage; }
QXAlertViewPtr QXSignInViewController::signingAlert() { return gSigningAlert; }

// Builds the page without storing or showing it. The caller puts it in `gWelcomePage` first and
// then passes it to `addPageInside`.
QXWelcomeViewControllerPtr QXSignInViewController::makeWelcomePage() {
    auto page = IsPartnerService()
                    ? QXWelcomeViewController::initForTams_bundle(QXWelcomeViewController::kNibName, nullptr)
                    : QXWelcomeViewController::initWithNibName_bundle(QXWelcomeViewController::kNibName, nullptr);
    page->setDelegate(std::static_pointer_cast<QXWelcomeViewControllerDelegate>(self()));
    return page;
}

// Picks the page from the account state. A known account on its first run gets the first-run page,
// a known account later on gets none, and no account gets the welcome page. The two blocks exclude
// each other through `exists`, so at most one page is added here.
void QXSignInViewController::loadPages() {
    // Without a cloud manager (no daemon port) there is no account to know of.
    const bool exists = manager_ && manager_->isAccountExists();
    if (exists && manager_->isAppFirstRun()) {
        gFirstRunPage = QXFirstRunViewController::initWithNibName_bundle(kFirstRunNib, nullptr);
        gFirstRunPage->setDelegate(std::static_pointer_cast<QXFirstRunViewControllerDelegate>(self()));
        addPageInside(gFirstRunPage);
        // Tells `showFirstRunPage` that the page already lies in the view, so a later notification
        // does not present it as well.
        showFirstRunPageByAddSubView_ = true;
    }
    if (!exists && !IsPartnerService()) {
        gWelcomePage = makeWelcomePage();
        addPageInside(gWelcomePage);
    }
    // The partner edition does not add its welcome page here. This flag makes `appearPages` hide
    // the form and `viewDidAppear` present the page.
    showWelcomePageForTams_ = IsPartnerService();
}

// The page has to be in `gWelcomePage` or `gFirstRunPage` as well, since `PagesInside` finds only
// those two; a page kept elsewhere would miss the later appearance calls.
void QXSignInViewController::addPageInside(const UIViewControllerPtr& page) {
    // The page covers the screen in its orientation and follows it when it turns; its own
    // frame comes from the main screen's bounds, which are the portrait ones.
    const UIViewPtr pageView = page->view();
    pageView->setFrame(view()->bounds());
    pageView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    view()->addSubview(pageView);
    // A screen that is already visible has had its own appearance calls, so the new page gets its
    // pair at once. Before that, `passAppearanceToPages` and `endAppearanceOfPages` bring it along
    // with the screen.
    if (isVisible()) {
        page->beginAppearanceTransition_animated(true, false);
        page->endAppearanceTransition();
    }
}

// Begins a transition that `endAppearanceOfPages` must finish; the two calls belong together, in
// this order.
void QXSignInViewController::passAppearanceToPages(bool appearing, bool animated) {
    for (const auto& page : PagesInside(*this)) page->beginAppearanceTransition_animated(appearing, animated);
}

void QXSignInViewController::endAppearanceOfPages() {
    for (const auto& page : PagesInside(*this)) page->endAppearanceTransition();
}

void QXSignInViewController::appearPages() {
    // The closure holds a plain `this` and does not keep the screen alive, so the registration
    // must not outlast the screen.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [this](const NSNotification& n) { showFirstRunPage(n); }, QXNotificationShowFirstRunPage, nullptr);
    // Hides the form while the partner welcome page is still to be presented. `viewDidAppear`
    // clears the flag, so the next call here shows the form again.
    if (IsPartnerService()) view()->setHidden(showWelcomePageForTams_);
}

void QXSignInViewController::viewDidAppear(bool animated) {
    QXViewController::viewDidAppear(animated);
    endAppearanceOfPages();
    if (showWelcomePageForTams_ && IsPartnerService()) {
        // Presented from here because a controller can present another only once its own view is
        // on the screen.
        gWelcomePage = QXWelcomeViewController::initForTams_bundle(QXWelcomeViewController::kNibName, nullptr);
        gWelcomePage->setDelegate(std::static_pointer_cast<QXWelcomeViewControllerDelegate>(self()));
        presentViewController_animated_completion(gWelcomePage, true, nullptr);
    }
    // Cleared after the first appearance; otherwise the form would present the welcome page again
    // each time it came back into view.
    showWelcomePageForTams_ = false;
}

// `addPageInside` adds only the page's view and links no child controller, so the turn is handed
// on by hand. It goes to whichever pages exist, added or presented.
void QXSignInViewController::rotatePages(int orientation, double duration) {
    if (gWelcomePage) gWelcomePage->willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
    if (gFirstRunPage) gFirstRunPage->willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
}

void QXSignInViewController::back(UIButton* sender) {
    (void)sender;
    // Either field may hold the keyboard, so both are asked to give it up before the welcome page
    // covers the form.
    if (keyboardIsShown_) {
        if (auto a = account()) a->resignFirstResponder();
        if (auto p = password()) p->resignFirstResponder();
    }
    // The partner edition presents its welcome page over the screen, while the other one lays it
    // inside the screen's view. Both make a new page, which replaces the one in `gWelcomePage`.
    if (IsPartnerService()) {
        gWelcomePage = QXWelcomeViewController::initForTams_bundle(QXWelcomeViewController::kNibName, nullptr);
        gWelcomePage->setDelegate(std::static_pointer_cast<QXWelcomeViewControllerDelegate>(self()));
        presentViewController_animated_completion(gWelcomePage, true, nullptr);
        return;
    }
    gWelcomePage = QXWelcomeViewController::initWithNibName_bundle(QXWelcomeViewController::kNibName, nullptr);
    gWelcomePage->setDelegate(std::static_pointer_cast<QXWelcomeViewControllerDelegate>(self()));
    // The screen's bounds already follow the orientation here, landscape included, so
    // the page takes them as they are (their sides swapped would leave a portrait page
    // over a landscape form).
    addPageInside(gWelcomePage);
}

void QXSignInViewController::closeWelcomePage() {
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        // This only queues the presentation on the main queue, so it runs after the rest of this
        // block: the welcome page is already on its way out when the first-run page comes.
        me->showFirstRunPagebyPresent();
        if (auto page = gWelcomePage) {
            // The page may have been presented or added as a subview, so both ways of taking it
            // down are run. The local `page` keeps it alive until the block ends.
            page->dismissViewControllerAnimated_completion(false, nullptr);
            if (page->isViewLoaded()) page->view()->removeFromSuperview();
        }
        gWelcomePage = nullptr;
    });
}

void QXSignInViewController::closeSignInPage() {
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->dismissViewControllerAnimated_completion(false, nullptr); });
}

void QXSignInViewController::showFirstRunPage(const NSNotification& note) {
    (void)note;
    // The shell posts from the daemon's event thread and from the foreground check's
    // queue; the page is a view controller, made and shown on the main queue only.
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        // The flag is read on the main queue, where the page is shown, and not on the posting
        // thread. A page already added inside the view makes the notification a no-op.
        if (!me->showFirstRunPageByAddSubView_) me->showFirstRunPagebyPresent();
    });
}

// Call it on the main queue, since it may create the controller. A page that is already presented
// is left as it is.
void QXSignInViewController::showFirstRunPagebyPresent() {
    if (!gFirstRunPage) gFirstRunPage = QXFirstRunViewController::initWithNibName_bundle(kFirstRunNib, nullptr);
    if (gFirstRunPage->presentingViewController()) return;
    auto me = self();
    auto page = gFirstRunPage;
    dispatch_async(dispatch_get_main_queue(), [me, page] {
        page->setDelegate(std::static_pointer_cast<QXFirstRunViewControllerDelegate>(me));
        me->presentViewController_animated_completion(page, true, nullptr);
        // Records how the page was shown, because `isThisYouYES` and `isThisYouNO` must dismiss a
        // presented page but treat an added one differently.
        me->showFirstRunPageByPresent_ = true;
    });
}

// Confirms the known account: it stores the account, starts the set-up in the background and
// closes the screen without waiting for the set-up to finish.
void QXSignInViewController::isThisYouYES() {
    if (!canUseNetWork()) {
        unableConnectToNetwork();
        return;
    }
    showAlertPool();
    auto manager = manager_;
    if (!manager) return;
    // The block holds the manager and not the screen, so the set-up goes on after the screen is
    // dismissed, and the screen is not released on this queue.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0), [manager] {
        auto& defaults = NSUserDefaults::standardUserDefaults();
        auto acc = manager->userAccount();
        // Without an account the entry is still written, with the id 0 and an empty name.
        const NSDictionary info{{"userId", NSValueBox(static_cast<uint64_t>(acc ? acc->userId.load() : 0))},
                                {"userName", NSValueBox(acc ? acc->userName.get() : std::string())}};
        defaults.setObject_forKey(info, QXUserDefaultKeyAccountInfo);
        defaults.setBool_forKey(true, QXUserDefaultKeyAppWasLaunched);
        // The network status and the user's mobile-network choice are handed over before the
        // set-up starts, so that it runs with both in place.
        manager->updateNetworkStatus();
        manager->setUseMobileNetwork(defaults.boolForKey(keyUseMobileNetwork));
        manager->setupConfigWithCache(false);
    });
    auto me = self();
    if (showFirstRunPageByPresent_ && gFirstRunPage) {
        // Two controllers have to go, the first-run page and then this screen. The view is hidden
        // so that the form does not flash between the two dismissals, and the signing alert is
        // closed only after the second.
        view()->setHidden(true);
        gFirstRunPage->dismissViewControllerAnimated_completion(true, [me] {
            me->dismissViewControllerAnimated_completion(false, [me] { me->closeSigninAlert(); });
        });
    } else {
        dismissViewControllerAnimated_completion(true, [me] { me->closeSigninAlert(); });
    }
}

void QXSignInViewController::showAlertPool() { showSigninAlert(); }

void QXSignInViewController::showSigninAlert() {
    // The alert has no buttons, so the user cannot dismiss it; `closeSigninAlert` has to take it
    // down.
    gSigningAlert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        NSLocalizedStringFromTable("STRING_SIGNING", "SignIn", ""), std::nullopt,
        std::static_pointer_cast<QXAlertViewDelegate>(self()), std::nullopt, {});
    gSigningAlert->show();
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    if (auto body = gSigningAlert->containerView()) {
        const CGRect b = body->bounds();
        // Centres the spinner across the alert, 50 points above its bottom edge: a body of 270 by
        // 120 gives (135, 70).
        spinner->setCenter(CGPointMake(b.size.width / 2, b.size.height - 50));
    }
    spinner->startAnimating();
    gSigningAlert->addSubview(spinner);
}

void QXSignInViewController::closeSigninAlert() {
    // The visibility test makes a second call do nothing, which matters because both the
    // dismissals and the alert handler call this.
    if (gSigningAlert && gSigningAlert->isVisible()) gSigningAlert->dismissWithClickedButtonIndex_animated(0, true);
}

void QXSignInViewController::isThisYouNO() {
    // The first-run page has signed the account out already; only the stored state goes.
    if (manager_) manager_->clearUserDefaults();
    // The welcome page is laid on before the first-run page is taken away, so the form is not
    // bared in between. A welcome page that already exists is kept.
    if (!gWelcomePage) {
        gWelcomePage = makeWelcomePage();
        addPageInside(gWelcomePage);
    }
    if (auto page = gFirstRunPage) {
        if (showFirstRunPageByPresent_) {
            page->dismissViewControllerAnimated_completion(true, nullptr);
            showFirstRunPageByPresent_ = false;
        } else if (page->isViewLoaded()) {
            page->view()->removeFromSuperview();
        }
    }
    // Dropping the page and the flag lets a later first-run notification make a new page and
    // present it; with the flag left set, `showFirstRunPage` would ignore it.
    gFirstRunPage = nullptr;
    showFirstRunPageByAddSubView_ = false;
}

void QXSignInViewController::forgetPassword(UIButton* sender) {
    (void)sender;
    if (!canUseNetWork()) {
        unableConnectToNetwork();
        return;
    }
    // Without a manager there is no address, and the page opens with its title and an empty URL
    // value.
    openWebPage("STRING_FORGET_PASSWORD", manager_ ? manager_->getForgotPasswordUrlString() : std::nullopt);
}

void QXSignInViewController::openHowToSignPage() {
    openWebPage("STRING_HOW_TO_SIGN_UP", "http://" + howToSignUpHost() + "/ops/what");
}
