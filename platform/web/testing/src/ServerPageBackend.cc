/*
 * Makes a blocking request on a global queue, then returns to the main queue to tell the view how
 * it ended.
 */
#include "web_testing/ServerPageBackend.h"

#include "dispatch/dispatch.h"

ServerPageBackend::~ServerPageBackend() { *alive_ = false; }

void ServerPageBackend::load(const std::string& url) {
    auto address = NSURL::URLWithString(url);
    // A refusal returns before the counter moves, so an earlier load still reports.
    if (!address || !view_.onNavigationRequested(url, UIWebViewNavigationTypeOther, true)) return;
    url_ = url;
    view_.onLoadStarted();
    const NSURLRequest request = NSURLRequest::requestWithURL(*address);
    std::weak_ptr<bool> alive = alive_;
    // If load 1 is in flight, a stop makes the counter 2 and answer 1 is dropped.
    const unsigned load = ++loads_;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [this, alive, load, request] {
        NSError error;
        (void)NSURLConnection::sendSynchronousRequest_returningResponse_error(request, nullptr, &error);
        dispatch_async(dispatch_get_main_queue(), [this, alive, load, error] {
            auto a = alive.lock();
            // The flag comes first: loads_ is read through `this`, which may be gone.
            if (!a || !*a || load != loads_) return;
            if (error.code != 0) view_.onLoadFailed(error);
            else view_.onLoadFinished();
        });
    });
}

ServerPages::ServerPages() {
    UIWebView_SetBackendFactory([](UIWebView& view) { return std::make_unique<ServerPageBackend>(view); });
}

ServerPages::~ServerPages() { UIWebView_SetBackendFactory(nullptr); }
