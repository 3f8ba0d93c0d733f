// A web view backend for tests that loads each page from its server and draws nothing
// (the recorder loads nothing and finishes at once): the load starts when asked and ends,
// finished or failed, when the server has answered, unless the view went, or a newer load
// or a stop came, first. ServerPages installs it for the web views made while it lives.
//
// Thread safety: main thread only (the request itself runs on a global queue).
#ifndef ZQE_PLATFORM_WEB_TESTING_SERVERPAGEBACKEND_H
#define ZQE_PLATFORM_WEB_TESTING_SERVERPAGEBACKEND_H

#include <memory>
#include <string>

#include "web/UIWebView.h"

class ServerPageBackend : public UIWebViewBackend {
public:
    explicit ServerPageBackend(UIWebView& view) : view_(view) {}
    ~ServerPageBackend() override;

    void load(const std::string& url) override;
    void loadHTML(const std::string&, const std::string&) override {}
    void evaluateJavaScript(const std::string&) override {}
    void stop() override { ++loads_; }
    void reload() override {}
    void goBack() override {}
    void goForward() override {}
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    std::string currentURL() const override { return url_; }

private:
    UIWebView& view_;
    std::string url_;
    unsigned loads_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// While it lives, new web views load through a ServerPageBackend; then the recorder again.
class ServerPages {
public:
    ServerPages();
    ~ServerPages();
    ServerPages(const ServerPages&) = delete;
    ServerPages& operator=(const ServerPages&) = delete;
};

#endif
