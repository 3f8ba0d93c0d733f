// QXForgetPasswordViewController: one web page of the cloud service inside the app (the
// forgotten-password page, the how-to-sign-up page), under a navigation bar with a title
// and a back button, covered by a loading view until the page has loaded. The caller makes
// it with the interface resource "QXForgetPasswordViewController", sets the title text and
// the address before the view loads, makes it the root of a new navigation controller and
// presents that; the back button dismisses it.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_ACCOUNT_QXFORGETPASSWORDVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXFORGETPASSWORDVIEWCONTROLLER_H

#include <memory>
#include <optional>
#include <string>

#include "ui/QXLoadingView.h"
#include "uikit/UIViewController.h"
#include "web/UIWebView.h"

class QXForgetPasswordViewController : public UIViewController, public UIWebViewDelegate {
public:
    // The interface resource of the page: a plain view holding one web view (the outlet).
    static constexpr const char* kNibName = "QXForgetPasswordViewController";

    static std::shared_ptr<QXForgetPasswordViewController> initWithNibName_bundle(const std::string& nibName,
                                                                                  std::shared_ptr<NSObject> bundle);
    explicit QXForgetPasswordViewController(std::string nibName = kNibName, std::shared_ptr<NSObject> bundle = nullptr);

    const std::optional<NSURL>& onlineURL() const { return onlineURL_; }
    void setOnlineURL(std::optional<NSURL> url) { onlineURL_ = std::move(url); }
    const std::string& titleText() const { return titleText_; }
    void setTitleText(const std::string& text) { titleText_ = text; }
    UIWebViewPtr webView() const { return webView_.lock(); }
    void setWebView(const UIWebViewPtr& view) { webView_ = view; }
    // The loading view (null when the network may not be used, or once removed it stays
    // made but off the screen).
    QXLoadingViewPtr loadingView() const { return loadingView_; }

    void clickBackButton();
    // Wi-Fi, or a mobile network with the user's mobile-network setting on.
    static bool canUseNetWork();

    void viewDidLoad() override;
    void didReceiveMemoryWarning() override { UIViewController::didReceiveMemoryWarning(); }
    // Leaving ends the page's load (the sign-in screen keeps the page) and its loading view.
    void viewWillDisappear(bool animated) override;
    void webViewDidFinishLoad(UIWebView* webView) override;
    void webView_didFailLoadWithError(UIWebView* webView, const NSError& error) override;

private:
    std::optional<NSURL> onlineURL_;
    std::string titleText_;
    std::weak_ptr<UIWebView> webView_;
    QXLoadingViewPtr loadingView_;
};

#endif
