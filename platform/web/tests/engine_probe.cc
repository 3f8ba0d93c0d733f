// A local page in the browser engine, in the host's window on a real X server: the page
// navigates to "apiready:" once it has loaded; the delegate answers NO. Prints what the
// delegate saw and the page's address afterwards; run by the engine smoke test.
#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "uikit/UIKit.h"
#include "uikit_host/UIKitHost.h"
#include "web/UIWebView.h"
#include "web/UIWebViewEngine.h"

namespace {

struct Page : UIWebViewDelegate {
    int appCalls = 0, finishes = 0, failures = 0;
    std::string other;
    bool webView_shouldStartLoadWithRequest_navigationType(UIWebView*, const NSURLRequest& r,
                                                           UIWebViewNavigationType) override {
        if (r.URL().scheme() == "apiready") {
            ++appCalls;
            return false;
        }
        other += r.URL().scheme() + " ";
        return true;
    }
    void webViewDidFinishLoad(UIWebView*) override { ++finishes; }
    void webView_didFailLoadWithError(UIWebView*, const NSError&) override { ++failures; }
};

struct Delegate : UIApplicationDelegate {
    std::shared_ptr<Page> page = std::make_shared<Page>();
    UIWindowPtr window;
    UIWebViewPtr web;
    bool application_didFinishLaunchingWithOptions(UIApplication*, const NSDictionary&) override {
        window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        auto root = std::make_shared<UIViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        web = std::make_shared<UIWebView>(CGRectMake(0, 20, 320, 400));
        web->setDelegate(page);
        root->view()->addSubview(web);
        web->loadHTMLString_baseURL(
            "<html><head><title>help</title></head><body>help"
            "<script>window.onload = function() { setTimeout(function() { location.href = 'apiready:ready'; }, 100); };"
            "</script></body></html>",
            NSURL::fileURLWithPath("/"));
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The program's own order: the engine is installed before the Qt application exists.
    UIWebViewEngine_RegisterSchemes();
    UIWebViewEngine_Install();
    QApplication app(argc, argv);
    UIKitHostOptions o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.orientation = UIInterfaceOrientationPortrait;
    UIKitHost host(o);
    auto delegate = std::make_shared<Delegate>();
    host.start(delegate);
    // Until the page has spoken and for a while after, so a second call would be seen.
    QElapsedTimer t;
    t.start();
    qint64 spokeAt = -1;
    while (t.elapsed() < 45000) {
        host.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (spokeAt < 0 && delegate->page->appCalls > 0) spokeAt = t.elapsed();
        if (spokeAt >= 0 && t.elapsed() - spokeAt > 1000) break;
    }
    int failures = delegate->page->failures;
    std::printf("app-calls=%d finishes=%d failures=%d url=%s other=%s\n", delegate->page->appCalls,
                delegate->page->finishes, delegate->page->failures, delegate->web->backend().currentURL().c_str(),
                delegate->page->other.c_str());
    std::fflush(stdout);
    // The page goes before the engine's profile, with the host's window still there.
    delegate->web->removeFromSuperview();
    delegate->web.reset();
    delegate->window->setHidden(true);
    delegate->window.reset();
    host.processEvents();
    UIApplication::sharedApplication().terminate();
    return delegate->page->appCalls == 1 && failures == 0 ? 0 : 1;
}
