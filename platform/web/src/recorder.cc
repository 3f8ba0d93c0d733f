// The recorder backend.
#include "web/UIWebViewRecorder.h"

#include "dispatch/dispatch.h"

UIWebViewRecorder::UIWebViewRecorder(UIWebView& view) : view_(view) {}

// Finishes still queued on the main queue check this flag before they touch the recorder.
UIWebViewRecorder::~UIWebViewRecorder() { *alive_ = false; }

UIWebViewRecorder* UIWebViewRecorder::of(UIWebView& view) { return dynamic_cast<UIWebViewRecorder*>(&view.backend()); }

// Asks the view; when allowed, the page changes (in the history when `record`), the
// load starts now and finishes on the main queue unless a newer load or a stop came first.
bool UIWebViewRecorder::go(const std::string& url, UIWebViewNavigationType type, bool record, bool finish) {
    // A refusal leaves history and generation alone, so a load already under way can still finish.
    if (!view_.onNavigationRequested(url, type, true)) return false;
    if (record) {
        // Drops the entries ahead: with a, b, c at index 0, going to d leaves a, d at index 1.
        // Resizing an empty history would put a blank entry in it.
        if (!history_.empty()) history_.resize(index_ + 1);
        history_.push_back(url);
        index_ = history_.size() - 1;
    }
    // Taken before the view hears of the start, so a stop or new load made from that callback
    // outdates this finish.
    unsigned generation = ++generation_;
    view_.onLoadStarted();
    if (finish) {
        std::weak_ptr<bool> alive = alive_;
        dispatch_async(dispatch_get_main_queue(), [this, alive, generation] {
            auto a = alive.lock();
            // The alive test comes first, since the other tests read members.
            if (!a || !*a || generation != generation_ || !view_.isLoading()) return;
            view_.onLoadFinished();
        });
    }
    return true;
}

bool UIWebViewRecorder::navigate(const std::string& url, UIWebViewNavigationType type, bool finish) {
    return go(url, type, true, finish);
}

void UIWebViewRecorder::fail(const NSError& error) {
    // Outdates the queued finish, which would otherwise follow the failure.
    ++generation_;
    view_.onLoadFailed(error);
}

void UIWebViewRecorder::load(const std::string& url) {
    // Logged before the view is asked, so refused loads appear as well.
    calls_.push_back("load " + url);
    go(url, UIWebViewNavigationTypeOther, true, true);
}

void UIWebViewRecorder::loadHTML(const std::string& html, const std::string& baseURL) {
    calls_.push_back("html " + baseURL);
    html_ = html;
    // The history keeps the base URL, not the markup, so a reload asks for that URL.
    go(baseURL, UIWebViewNavigationTypeOther, true, true);
}

void UIWebViewRecorder::evaluateJavaScript(const std::string& script) { calls_.push_back("js " + script); }

void UIWebViewRecorder::stop() {
    calls_.push_back("stop");
    ++generation_;
}

void UIWebViewRecorder::reload() {
    calls_.push_back("reload");
    if (!history_.empty()) go(history_[index_], UIWebViewNavigationTypeReload, false, true);
}

void UIWebViewRecorder::goBack() {
    calls_.push_back("back");
    if (!canGoBack()) return;
    // The index moves after the view agrees; the entry left behind stays for goForward.
    if (go(history_[index_ - 1], UIWebViewNavigationTypeBackForward, false, true)) --index_;
}

void UIWebViewRecorder::goForward() {
    calls_.push_back("forward");
    if (!canGoForward()) return;
    if (go(history_[index_ + 1], UIWebViewNavigationTypeBackForward, false, true)) ++index_;
}
