// The web view's navigation policy and load reports, over the recorder backend.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"
#include "web/UIWebView.h"
#include "web/UIWebViewRecorder.h"

namespace {

// A delegate that writes every callback into one log in the order they come, so a test compares
// the whole sequence at once: an extra, missing or misplaced callback fails it as surely as a
// wrong URL does.
struct Page : UIWebViewDelegate {
    std::vector<std::string> log;
    bool allow = true;
    bool webView_shouldStartLoadWithRequest_navigationType(UIWebView*, const NSURLRequest& r,
                                                           UIWebViewNavigationType type) override {
        // The type goes in as its number. In the tests below 0 is a followed link, 1 a submitted
        // form, 2 a step back and 5 a load the app asked for itself.
        log.push_back("should " + r.URL().absoluteString() + " " + std::to_string(type));
        return allow;
    }
    void webViewDidStartLoad(UIWebView*) override { log.push_back("start"); }
    void webViewDidFinishLoad(UIWebView*) override { log.push_back("finish"); }
    void webView_didFailLoadWithError(UIWebView*, const NSError& e) override {
        log.push_back("fail " + std::to_string(e.code));
    }
};

class WebView : public ::testing::Test {
protected:
    void SetUp() override {
        web->setDelegate(page);
        window->addSubview(web);
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    // Fills the 568-point window below its top 20 points: 20 + 548 = 568.
    UIWebViewPtr web = std::make_shared<UIWebView>(CGRectMake(0, 20, 320, 548));
    std::shared_ptr<Page> page = std::make_shared<Page>();
    // Looks the backend up on each call and dereferences it unchecked, so the view must be one
    // that runs on the recorder.
    UIWebViewRecorder& recorder() { return *UIWebViewRecorder::of(*web); }
};

TEST_F(WebView, AnAppSchemeReachesTheDelegateOnceAndIsNeverLoaded) {
    web->loadHTMLString_baseURL("<html>help</html>", NSURL::URLWithString("file:///help/"));
    h.settle();
    EXPECT_EQ(page->log, (std::vector<std::string>{"should file:///help/ 5", "start", "finish"}));
    EXPECT_EQ(recorder().lastHTML(), "<html>help</html>");
    // From here the log holds only what the next navigation adds.
    page->log.clear();
    // The page signals the app; even a YES does not load it.
    EXPECT_FALSE(recorder().navigate("apiready:ready"));
    h.settle();
    EXPECT_EQ(page->log, (std::vector<std::string>{"should apiready:ready 0"}));
    // The refused navigation replaces neither the backend's page nor the request the view reports.
    EXPECT_EQ(recorder().currentURL(), "file:///help/");
    EXPECT_EQ(web->request()->URL().absoluteString(), "file:///help/");
}

TEST_F(WebView, ANoStopsTheNavigationAndAYesLoadsAndReports) {
    web->loadRequest(NSURLRequest(*NSURL::URLWithString("https://example.test/a")));
    h.settle();
    page->log.clear();
    page->allow = false;
    EXPECT_FALSE(recorder().navigate("https://example.test/b"));
    h.settle();
    EXPECT_EQ(page->log, (std::vector<std::string>{"should https://example.test/b 0"}));
    EXPECT_EQ(recorder().currentURL(), "https://example.test/a");
    EXPECT_FALSE(web->isLoading());

    page->allow = true;
    page->log.clear();
    // An assertion, since the back step below needs this load in the history. The view is still
    // loading until settle() lets the finish through.
    ASSERT_TRUE(recorder().navigate("https://example.test/b", UIWebViewNavigationTypeFormSubmitted));
    EXPECT_TRUE(web->isLoading());
    h.settle();
    EXPECT_EQ(page->log, (std::vector<std::string>{"should https://example.test/b 1", "start", "finish"}));
    EXPECT_TRUE(web->canGoBack());
    page->log.clear();
    web->goBack();
    h.settle();
    EXPECT_EQ(page->log, (std::vector<std::string>{"should https://example.test/a 2", "start", "finish"}));
    EXPECT_TRUE(web->canGoForward());

    // A stop ends the load without a finish; a failure is reported as such.
    page->log.clear();
    // The last argument leaves this load open, so the log shows its start without a finish and
    // fail() has something to end.
    recorder().navigate("https://example.test/c", UIWebViewNavigationTypeLinkClicked, false);
    recorder().fail(NSError::errorWithDomain_code("NSURLErrorDomain", -1009));
    // No settle between this load and the stop: it would let the load finish first and log a
    // "finish".
    web->loadRequest(NSURLRequest(*NSURL::URLWithString("https://example.test/d")));
    web->stopLoading();
    h.settle();
    EXPECT_EQ(page->log, (std::vector<std::string>{"should https://example.test/c 0", "start", "fail -1009",
                                                   "should https://example.test/d 5", "start"}));
    EXPECT_FALSE(web->isLoading());
    EXPECT_EQ(recorder().calls().back(), "stop");
    // Scripts run without an answer.
    EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("document.title"), "");
    EXPECT_EQ(recorder().calls().back(), "js document.title");
}

TEST_F(WebView, AViewOnScreenBeforeItsFirstLoadIsPlacedWithItsBackend) {
    h.settle();
    // Without a base URL the recorder notes the load as "about:blank". The order counts too: the
    // backend is placed before it is given the page.
    web->loadHTMLString_baseURL("<html>player</html>", std::nullopt);
    EXPECT_EQ(recorder().calls(), (std::vector<std::string>{"placed", "html about:blank"}));
    // One not in a window is placed once it moves into one.
    auto offScreen = std::make_shared<UIWebView>(CGRectMake(0, 0, 100, 100));
    offScreen->loadHTMLString_baseURL("<html>later</html>", std::nullopt);
    auto& later = *UIWebViewRecorder::of(*offScreen);
    EXPECT_EQ(later.calls(), (std::vector<std::string>{"html about:blank"}));
    window->addSubview(offScreen);
    EXPECT_EQ(later.calls().back(), "placed");
}

TEST(WebViewSchemes, OnlyPageSchemesLoad) {
    // The upper-case "HTTPS" shows that case does not matter.
    for (const char* s : {"http", "HTTPS", "file", "about", "data"}) EXPECT_TRUE(UIWebView::isLoadableScheme(s)) << s;
    // The empty scheme is refused as well, and "apiready" is the one the first test sends to the
    // delegate.
    for (const char* s : {"apiready", "javascript", "mailto", "tel", ""}) EXPECT_FALSE(UIWebView::isLoadableScheme(s)) << s;
}

}  // namespace
