/*
 * Shows a titled web page inside a navigation controller, with a Back button that dismisses it.
 * The layout is registered in code under the page's nib name, and loading it hands the web view to
 * the controller. When the view loads, the page request starts and, if the network may be used, a
 * loading view covers the wait. That loading view is taken down when the page finishes, fails or
 * leaves the screen. The URL and title text are read while the view loads, so they must be set
 * before that.
 */
#include "account/QXForgetPasswordViewController.h"

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "uikit/UIImage.h"
#include "uikit/UILabel.h"
#include "uikit/UIWindow.h"

namespace {

constexpr unsigned kFlexibleSize = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;

// The platform's back-arrow button type.
constexpr int kBackArrowButtonType = 101;

// The page's interface resource: a view filling the screen with one web view in it,
// bound to the owner's web view outlet.
void RegisterNibOnce() {
    // The initialiser of a local static runs once, even with concurrent first calls; the flag
    // exists just to trigger it.
    static const bool registered = [] {
        UINib::registerNib(QXForgetPasswordViewController::kNibName, [](const std::shared_ptr<NSObject>& owner) {
            auto view = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
            view->setAutoresizingMask(kFlexibleSize);
            auto web = std::make_shared<UIWebView>(view->bounds());
            web->setAutoresizingMask(kFlexibleSize);
            view->addSubview(web);
            // An owner of another class still gets the view, but no outlet is bound.
            if (auto page = std::dynamic_pointer_cast<QXForgetPasswordViewController>(owner)) page->setWebView(web);
            return std::vector<UIViewPtr>{view};
        });
        return true;
    }();
    (void)registered;
}

// Returns null when the picture cannot be found, so that the caller can keep the background it
// has.
UIColorPtr Pattern(const char* name) {
    auto picture = UIImage::imageNamed(name);
    return picture ? UIColor::colorWithPatternImage(picture) : nullptr;
}

}  // namespace

// The layout is registered before the base class receives the nib name.
QXForgetPasswordViewController::QXForgetPasswordViewController(std::string nibName, std::shared_ptr<NSObject> bundle)
    : UIViewController((RegisterNibOnce(), std::move(nibName)), std::move(bundle)) {}

std::shared_ptr<QXForgetPasswordViewController> QXForgetPasswordViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXForgetPasswordViewController>(nibName, std::move(bundle));
}

// Wi-Fi is enough by itself, a mobile connection needs the user's setting as well, and any other
// state counts as no network. In this class the answer decides about the loading view; the page
// request is made without it.
bool QXForgetPasswordViewController::canUseNetWork() {
    switch (Reachability::reachabilityForInternetConnection()->currentReachabilityStatus()) {
        case ReachableViaWiFi: return true;
        case ReachableViaWWAN: return NSUserDefaults::standardUserDefaults().boolForKey(keyUseMobileNetwork);
        default: return false;
    }
}

void QXForgetPasswordViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    // The page starts below the navigation bar: a page drawn under the bar and the
    // status bar would leave the status bar's white text on the page's white.
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(0);
    auto me = std::static_pointer_cast<QXForgetPasswordViewController>(shared_from_this());
    // Only a screen exactly 568 points high takes the tall picture; other heights use the portrait
    // one.
    const bool tall = UIScreen::mainScreen()->bounds().size.height == 568;
    if (auto pattern = Pattern(tall ? "bg_568h" : "bg_Portrait")) view()->setBackgroundColor(pattern);

    // Without a web view the rest of the page, Back button included, is still set up.
    if (auto web = webView()) {
        if (onlineURL_) web->loadRequest(NSURLRequest::requestWithURL(*onlineURL_));
        web->setBounces(false);
        web->setDelegate(std::static_pointer_cast<UIWebViewDelegate>(me));
    }

    auto nc = navigationController();
    if (nc) {
        if (auto picture = UIImage::imageNamed("iPhone_bg_nav_P"))
            nc->navigationBar()->setBackgroundImage_forBarMetrics(picture, UIBarMetricsDefault);
    }

    auto title = std::make_shared<UILabel>(CGRectZero);
    title->setTextColor(UIColor::whiteColor());
    title->setBackgroundColor(UIColor::clearColor());
    title->setText(titleText_);
    navigationItem()->setTitleView(title);
    // The label starts with an empty frame, so it is sized once its font and text are known.
    title->sizeToFit();

    // The page is left by dismissal and not by a pop, so the navigation bar offers no Back of its
    // own and one is made here. From iOS 7 the arrow is a character in the title; before that the
    // button type draws it.
    const std::string back = NSLocalizedStringFromTable("STRING_BACK", "SignIn", "");
    if (QXPIsOSVersionAtLeast7()) {
        auto item = UIBarButtonItem::initWithTitle_style(NSString::stringWithFormat("❰ %@", back),
                                                         UIBarButtonItemStyleBordered);
        item->setTarget_action(me, &QXForgetPasswordViewController::clickBackButton);
        navigationItem()->setLeftBarButtonItem(item);
        if (nc) nc->navigationBar()->setTintColor(UIColor::whiteColor());
    } else {
        auto button =
            std::make_shared<UIButton>(CGRectMake(0, 0, 80, 30), static_cast<UIButtonType>(kBackArrowButtonType));
        button->setTitle_forState(back, UIControlStateNormal);
        button->addTarget_action_forControlEvents(me, &QXForgetPasswordViewController::clickBackButton,
                                                  UIControlEventTouchUpInside);
        navigationItem()->setLeftBarButtonItem(UIBarButtonItem::initWithCustomView(button));
    }

    // Below the bar: its Back stays usable while the page loads.
    if (canUseNetWork() && nc) loadingView_ = QXLoadingView::showLoadingViewWhileLoading(*this);
}

void QXForgetPasswordViewController::webViewDidFinishLoad(UIWebView* webView) {
    (void)webView;
    QXPAppLog("web page loaded: %@", titleText_);
    // The pointer is kept after the removal, so leaving the page later asks for the removal a
    // second time.
    if (loadingView_) loadingView_->removeLoadingView();
}

void QXForgetPasswordViewController::webView_didFailLoadWithError(UIWebView* webView, const NSError& error) {
    (void)webView;
    QXPAppLog("web page failed: %@: %@", titleText_, error.localizedDescription);
    // A failed load must clear the loading view too, or it would stay over the page.
    if (loadingView_) loadingView_->removeLoadingView();
}

void QXForgetPasswordViewController::viewWillDisappear(bool animated) {
    UIViewController::viewWillDisappear(animated);
    // A page left in mid-load stops loading, and its loading view is removed here without waiting
    // for a delegate call.
    if (auto web = webView(); web && web->isLoading()) web->stopLoading();
    if (loadingView_) loadingView_->removeLoadingView();
}

void QXForgetPasswordViewController::clickBackButton() {
    dismissViewControllerAnimated_completion(true, nullptr);
}
