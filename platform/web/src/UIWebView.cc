// The web view over its backend: the navigation policy, load state, placement.
#include "web/UIWebView.h"

#include <algorithm>
#include <cctype>

#include "uikit/CGContext.h"
#include "uikit/UIColor.h"
#include "web/UIWebViewRecorder.h"

namespace {
UIWebViewBackendFactory& factory() {
    static UIWebViewBackendFactory f;
    return f;
}
}  // namespace

void UIWebView_SetBackendFactory(UIWebViewBackendFactory f) {
    UIKit_AssertMainThread(__func__);
    factory() = std::move(f);
}

UIWebView::UIWebView(CGRect frame) : UIView(frame) { setBackgroundColor(UIColor::whiteColor()); }

UIWebView::~UIWebView() = default;

void UIWebView::ensureBackend() {
    if (backend_) return;
    if (factory()) backend_ = factory()(*this);
    if (!backend_) backend_ = std::make_unique<UIWebViewRecorder>(*this);
    // A view that is on screen already when its first load comes (a player started by a
    // tap) is placed now: no move or layout of the view may follow to place it.
    if (window()) backend_->placementChanged();
}

bool UIWebView::isLoadableScheme(const std::string& scheme) {
    std::string s = scheme;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s == "http" || s == "https" || s == "file" || s == "about" || s == "data";
}

void UIWebView::loadRequest(const NSURLRequest& request) {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->load(request.URL().absoluteString());
}

void UIWebView::loadHTMLString_baseURL(const std::string& html, const std::optional<NSURL>& baseURL) {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->loadHTML(html, baseURL ? baseURL->absoluteString() : std::string("about:blank"));
}

std::string UIWebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->evaluateJavaScript(script);
    return {};
}

void UIWebView::stopLoading() {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->stop();
    loading_ = false;
}

void UIWebView::reload() {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->reload();
}

void UIWebView::goBack() {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->goBack();
}

void UIWebView::goForward() {
    UIKit_AssertMainThread(__func__);
    ensureBackend();
    backend_->goForward();
}

bool UIWebView::canGoBack() const { return backend_ && backend_->canGoBack(); }
bool UIWebView::canGoForward() const { return backend_ && backend_->canGoForward(); }

bool UIWebView::onNavigationRequested(const std::string& url, UIWebViewNavigationType type, bool mainFrame) {
    auto parsed = NSURL::URLWithString(url);
    if (!parsed) return false;
    NSURLRequest request(*parsed);
    bool allowed = true;
    // The view may go away inside the delegate call; keep it for the rest of this one.
    auto keep = shared_from_this();
    if (auto d = delegate()) allowed = d->webView_shouldStartLoadWithRequest_navigationType(this, request, type);
    if (!allowed || !isLoadableScheme(parsed->scheme())) return false;
    if (mainFrame) request_ = request;
    return true;
}

void UIWebView::onLoadStarted() {
    loading_ = true;
    if (auto d = delegate()) d->webViewDidStartLoad(this);
}

void UIWebView::onLoadFinished() {
    loading_ = false;
    if (auto d = delegate()) d->webViewDidFinishLoad(this);
}

void UIWebView::onLoadFailed(const NSError& error) {
    loading_ = false;
    if (auto d = delegate()) d->webView_didFailLoadWithError(this, error);
}

void UIWebView::layoutSubviews() {
    if (backend_) backend_->placementChanged();
}

void UIWebView::didMoveToWindow() {
    if (backend_) backend_->placementChanged();
}

void UIWebView::setHidden(bool hidden) {
    UIView::setHidden(hidden);
    if (backend_) backend_->placementChanged();
}

// What shows where the engine's window is not: the page's white.
void UIWebView::drawRect(CGRect) {
    auto c = UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContextSetFillColorWithColor(c, UIColor::whiteColor());
    CGContextFillRect(c, bounds());
}
