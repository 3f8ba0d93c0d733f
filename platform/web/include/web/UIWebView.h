// The web view: loads a request, an HTML text or a file, and asks its delegate before
// every navigation (should-start-load with the request and the navigation type), then
// reports start, finish and failure. A delegate's NO really stops the navigation, and an
// address whose scheme is not one a page can load (http, https, file, about, data) is
// only delivered to the delegate: it is never loaded, whatever the delegate answers, so a
// page can signal the app with "apiready:" without leaving itself.
//
// Two backends sit under it: the browser engine (built with ZQE_WEBENGINE, shown as a
// native child of the host's screen window over the view's frame) and the recorder,
// which loads nothing and lets tests drive navigations. The backend of a new view comes
// from the installed factory; without one, the recorder.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_WEB_UIWEBVIEW_H
#define ZQE_PLATFORM_WEB_UIWEBVIEW_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSError.h"
#include "net/NSURLConnection.h"
#include "uikit/UIView.h"

class UIWebView;

enum UIWebViewNavigationType : int {
    UIWebViewNavigationTypeLinkClicked = 0,
    UIWebViewNavigationTypeFormSubmitted = 1,
    UIWebViewNavigationTypeBackForward = 2,
    UIWebViewNavigationTypeReload = 3,
    UIWebViewNavigationTypeFormResubmitted = 4,
    UIWebViewNavigationTypeOther = 5,
};

class UIWebViewDelegate {
public:
    virtual ~UIWebViewDelegate() = default;
    virtual bool webView_shouldStartLoadWithRequest_navigationType(UIWebView* w, const NSURLRequest& request,
                                                                   UIWebViewNavigationType type) {
        (void)w;
        (void)request;
        (void)type;
        return true;
    }
    virtual void webViewDidStartLoad(UIWebView* w) { (void)w; }
    virtual void webViewDidFinishLoad(UIWebView* w) { (void)w; }
    virtual void webView_didFailLoadWithError(UIWebView* w, const NSError& error) {
        (void)w;
        (void)error;
    }
};

// What a backend does for the view; it reports back through the view's on* calls.
class UIWebViewBackend {
public:
    virtual ~UIWebViewBackend() = default;
    virtual void load(const std::string& url) = 0;
    virtual void loadHTML(const std::string& html, const std::string& baseURL) = 0;
    virtual void evaluateJavaScript(const std::string& script) = 0;
    virtual void stop() = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    // The address of the page shown (empty before the first).
    virtual std::string currentURL() const = 0;
    // The view's place on its screen changed, or it was shown or hidden.
    virtual void placementChanged() {}
};

// Makes the backend of a new web view; null uninstalls (the recorder again).
using UIWebViewBackendFactory = std::function<std::unique_ptr<UIWebViewBackend>(UIWebView& view)>;
void UIWebView_SetBackendFactory(UIWebViewBackendFactory factory);

class UIWebView : public UIView {
public:
    explicit UIWebView(CGRect frame = CGRectZero);
    ~UIWebView() override;

    std::shared_ptr<UIWebViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIWebViewDelegate> d) { delegate_ = std::move(d); }

    void loadRequest(const NSURLRequest& request);
    void loadHTMLString_baseURL(const std::string& html, const std::optional<NSURL>& baseURL);
    // Runs the script in the page. The result is not waited for (the app never reads
    // it): the answer is always empty.
    std::string stringByEvaluatingJavaScriptFromString(const std::string& script);
    void stopLoading();
    void reload();
    void goBack();
    void goForward();
    bool canGoBack() const;
    bool canGoForward() const;
    bool isLoading() const { return loading_; }
    // The request of the page shown or being loaded.
    std::optional<NSURLRequest> request() const { return request_; }

    bool scalesPageToFit() const { return scales_; }
    void setScalesPageToFit(bool on) { scales_ = on; }
    bool bounces() const { return bounces_; }
    void setBounces(bool on) { bounces_ = on; }
    bool allowsInlineMediaPlayback() const { return inlineMedia_; }
    void setAllowsInlineMediaPlayback(bool on) { inlineMedia_ = on; }
    bool mediaPlaybackRequiresUserAction() const { return mediaNeedsAction_; }
    void setMediaPlaybackRequiresUserAction(bool on) { mediaNeedsAction_ = on; }

    UIWebViewBackend& backend() { return *backend_; }

    // From the backend. A navigation the page or the app starts: true lets it load.
    bool onNavigationRequested(const std::string& url, UIWebViewNavigationType type, bool mainFrame);
    void onLoadStarted();
    void onLoadFinished();
    void onLoadFailed(const NSError& error);

    // True for the schemes a page may load; any other only reaches the delegate.
    static bool isLoadableScheme(const std::string& scheme);

    void layoutSubviews() override;
    void didMoveToWindow() override;
    void setHidden(bool hidden) override;
    void drawRect(CGRect rect) override;

private:
    void ensureBackend();
    std::unique_ptr<UIWebViewBackend> backend_;
    std::weak_ptr<UIWebViewDelegate> delegate_;
    std::optional<NSURLRequest> request_;
    bool loading_ = false, scales_ = false, bounces_ = true, inlineMedia_ = false, mediaNeedsAction_ = true;
};
using UIWebViewPtr = std::shared_ptr<UIWebView>;

#endif
