// The recorder backend of the web view: loads nothing, records what the view asked of
// it, and plays the engine's part in navigations so tests can drive a page: each load
// asks the view (and so its delegate) first, and when allowed the page changes and the
// start and finish reports follow on the main queue.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_WEB_UIWEBVIEWRECORDER_H
#define ZQE_PLATFORM_WEB_UIWEBVIEWRECORDER_H

#include <memory>
#include <string>
#include <vector>

#include "web/UIWebView.h"

class UIWebViewRecorder : public UIWebViewBackend {
public:
    explicit UIWebViewRecorder(UIWebView& view);
    ~UIWebViewRecorder() override;

    // The recorder of a view that has one; null otherwise.
    static UIWebViewRecorder* of(UIWebView& view);

    // Every request in order: "load <url>", "html <base url>", "js <script>", "stop",
    // "reload", "back", "forward", "placed".
    const std::vector<std::string>& calls() const { return calls_; }
    // The HTML of the last loadHTML.
    const std::string& lastHTML() const { return html_; }

    // The page (a script or a click of the user) goes to `url`: asks the view; when
    // allowed the page becomes `url` and, with `finish`, the load finishes. Returns what
    // the view answered.
    bool navigate(const std::string& url, UIWebViewNavigationType type = UIWebViewNavigationTypeLinkClicked,
                  bool finish = true);
    // Ends the load in progress as failed with `error`.
    void fail(const NSError& error);

    void load(const std::string& url) override;
    void loadHTML(const std::string& html, const std::string& baseURL) override;
    void evaluateJavaScript(const std::string& script) override;
    void stop() override;
    void reload() override;
    void goBack() override;
    void goForward() override;
    bool canGoBack() const override { return index_ > 0; }
    bool canGoForward() const override { return index_ + 1 < history_.size(); }
    std::string currentURL() const override { return index_ < history_.size() ? history_[index_] : std::string(); }
    void placementChanged() override { calls_.push_back("placed"); }

private:
    bool go(const std::string& url, UIWebViewNavigationType type, bool record, bool finish);
    UIWebView& view_;
    std::vector<std::string> calls_;
    std::vector<std::string> history_;
    size_t index_ = 0;
    std::string html_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    unsigned generation_ = 0;  // a newer load or a stop cancels the finish of an older one
};

#endif
