// URL loading over libcurl: URLs, requests, responses, asynchronous connections with a
// delegate or a completion block, and synchronous requests.
//
// Asynchronous transfers run on one network thread owned by the loading runtime (one
// curl multi handle); their delegate calls are queued on the connection's delegate
// queue (the main queue unless set) in order: response, data chunks, then finish or
// failure. cancel() may be called from any thread: once it has returned on the delegate
// queue, no delegate call runs any more (each queued call checks first), and a cancelled
// connection reports nothing, as on the platform. Synchronous requests run on the calling
// thread.
//
// Requests carry exactly the header fields the caller set, plus what HTTP/1.1 itself
// needs (Host, Content-Length); the loader adds no Accept, User-Agent, Content-Type or
// Expect field, and keeps no cookies and no cache. The path goes out as written: "." and
// ".." segments are sent, not resolved. Redirects are followed (up to 10, to http and
// https only) as the platform follows them.
//
// The time-out of a request is an idle time-out: the transfer fails with
// NSURLErrorTimedOut when nothing arrives for that long (connecting included). A time-out
// of 0 or less means 60 s, never "wait for ever".
//
// The debug log (LOG_DEBUG) shows method, address and header fields of each request
// with the values of session header fields ("x-qx-..."), Authorization and Cookie, and of
// query parameters named like passwords, tickets or session handles, masked.
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_NET_NSURLCONNECTION_H
#define ZQE_PLATFORM_NET_NSURLCONNECTION_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"
#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLError.h"

class NSURL {
public:
    // Null for text that is no absolute URL with a scheme.
    static std::optional<NSURL> URLWithString(const std::string& text);
    static NSURL fileURLWithPath(const std::string& path);

    const std::string& absoluteString() const { return text_; }
    std::string scheme() const;
    std::string host() const;
    int port() const;  // -1 when none is given
    std::string path() const;
    std::string query() const;  // without "?"; empty when none
    bool isFileURL() const { return scheme() == "file"; }
    std::string lastPathComponent() const;
    bool operator==(const NSURL& o) const { return text_ == o.text_; }

private:
    explicit NSURL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A URL as an object, where the platform hands URLs about as objects (the items of a
// sharing sheet, for one).
class NSURLObject : public NSObject {
public:
    explicit NSURLObject(NSURL url) : url_(std::move(url)) {}
    const NSURL& url() const { return url_; }

private:
    NSURL url_;
};

enum NSURLRequestCachePolicy {
    NSURLRequestUseProtocolCachePolicy = 0,
    NSURLRequestReloadIgnoringLocalCacheData = 1,
    NSURLRequestReturnCacheDataElseLoad = 2,
};

class NSURLRequest {
public:
    static constexpr double kDefaultTimeout = 60.0;
    explicit NSURLRequest(NSURL url, double timeout = kDefaultTimeout) : url_(std::move(url)), timeout_(timeout) {}
    static NSURLRequest requestWithURL(const NSURL& url) { return NSURLRequest(url); }
    static NSURLRequest requestWithURL_cachePolicy_timeoutInterval(const NSURL& url, NSURLRequestCachePolicy policy,
                                                                   double timeout) {
        NSURLRequest r(url, timeout);
        r.cachePolicy_ = policy;
        return r;
    }

    const NSURL& URL() const { return url_; }
    const std::string& HTTPMethod() const { return method_; }
    const std::string& HTTPBody() const { return body_; }
    double timeoutInterval() const { return timeout_; }
    NSURLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    // Header fields in the order set; names compare without regard to case.
    const std::vector<std::pair<std::string, std::string>>& allHTTPHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;

    // The NSMutableURLRequest setters.
    void setURL(NSURL url) { url_ = std::move(url); }
    void setHTTPMethod(std::string method) { method_ = std::move(method); }
    void setHTTPBody(std::string body) { body_ = std::move(body); }
    void setTimeoutInterval(double timeout) { timeout_ = timeout; }
    void setCachePolicy(NSURLRequestCachePolicy policy) { cachePolicy_ = policy; }
    // Replaces the field (an empty value removes it).
    void setValue_forHTTPHeaderField(const std::string& value, const std::string& name);
    // Adds to the field's value with ",", as the platform does.
    void addValue_forHTTPHeaderField(const std::string& value, const std::string& name);
    void setHTTPShouldHandleCookies(bool) {}  // no cookies are ever kept

private:
    NSURL url_;
    std::string method_ = "GET";
    std::string body_;
    double timeout_;
    NSURLRequestCachePolicy cachePolicy_ = NSURLRequestUseProtocolCachePolicy;
    std::vector<std::pair<std::string, std::string>> headers_;
};
using NSMutableURLRequest = NSURLRequest;

class NSHTTPURLResponse {
public:
    NSHTTPURLResponse() = default;
    NSHTTPURLResponse(NSURL url, long status, std::vector<std::pair<std::string, std::string>> headers)
        : url_(std::move(url)), status_(status), headers_(std::move(headers)) {}

    const std::optional<NSURL>& URL() const { return url_; }
    long statusCode() const { return status_; }
    // From Content-Length; -1 when unknown.
    long long expectedContentLength() const;
    // Header fields as received (the last of repeated names), in order.
    const std::vector<std::pair<std::string, std::string>>& allHeaderFieldsList() const { return headers_; }
    NSDictionary allHeaderFields() const;
    std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;
    std::string MIMEType() const;  // the type of Content-Type, lower case; empty when none

private:
    std::optional<NSURL> url_;
    long status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
};

class NSURLConnection;

// The delegate protocol; every method optional.
class NSURLConnectionDataDelegate {
public:
    virtual ~NSURLConnectionDataDelegate() = default;
    virtual void connection_didReceiveResponse(NSURLConnection*, const NSHTTPURLResponse&) {}
    virtual void connection_didReceiveData(NSURLConnection*, const std::string&) {}
    virtual void connectionDidFinishLoading(NSURLConnection*) {}
    virtual void connection_didFailWithError(NSURLConnection*, const NSError&) {}
};

class NSURLConnection : public NSObject {
public:
    // A connection for `request` whose delegate is told on `delegateQueue` (null: main).
    // As on the platform the connection holds its delegate until it finished, failed or
    // was cancelled. Starts at once unless `startImmediately` is false.
    static std::shared_ptr<NSURLConnection> initWithRequest_delegate_startImmediately(
        const NSURLRequest& request, const std::shared_ptr<NSURLConnectionDataDelegate>& delegate,
        bool startImmediately, dispatch_queue_t delegateQueue = nullptr);
    static std::shared_ptr<NSURLConnection> connectionWithRequest_delegate(
        const NSURLRequest& request, const std::shared_ptr<NSURLConnectionDataDelegate>& delegate) {
        return initWithRequest_delegate_startImmediately(request, delegate, true);
    }

    // The block form: `handler(response, data, error)` runs once on `queue`: with the
    // response and the whole body, or with an error (no response on transport errors).
    using CompletionHandler =
        std::function<void(const std::optional<NSHTTPURLResponse>&, const std::string&, const NSError&)>;
    static void sendAsynchronousRequest_queue_completionHandler(const NSURLRequest& request, dispatch_queue_t queue,
                                                                CompletionHandler handler);

    // Runs `request` on the calling thread; the body (empty on failure) with the response
    // and error stored when the pointers are not null.
    static std::string sendSynchronousRequest_returningResponse_error(const NSURLRequest& request,
                                                                     std::optional<NSHTTPURLResponse>* response,
                                                                     NSError* error);

    // Changes the delegate queue; only before start().
    void setDelegateQueue(dispatch_queue_t queue);
    void start();   // once; later calls do nothing
    void cancel();  // from any thread; idempotent
    bool isCancelled() const { return cancelled_.load(); }
    const NSURLRequest& originalRequest() const { return request_; }

    NSURLConnection(const NSURLRequest& request, std::shared_ptr<NSURLConnectionDataDelegate> delegate,
                    dispatch_queue_t queue);
    ~NSURLConnection() override;

    // Network-thread side (internal).
    struct Transfer;

private:
    friend struct Transfer;
    void deliver(std::function<void(NSURLConnectionDataDelegate&)> call, bool last);
    std::shared_ptr<NSURLConnectionDataDelegate> delegate() const;
    void dropDelegate();

    NSURLRequest request_;
    mutable std::mutex delegateMutex_;
    std::shared_ptr<NSURLConnectionDataDelegate> delegate_;
    dispatch_queue_t queue_;
    std::atomic<bool> started_{false}, cancelled_{false}, finished_{false};
    std::shared_ptr<Transfer> transfer_;  // guarded by delegateMutex_
};

// [NSData dataWithContentsOfURL:]: a synchronous GET; nullopt on any failure or a status
// other than 2xx.
std::optional<std::string> NSData_dataWithContentsOfURL(const NSURL& url);

// Settings of URL loading.
// The CA bundle used to check servers (empty: the system's). For a private CA (tests).
void NSURLLoading_SetCAInfo(const std::string& path);
// Host names resolved to fixed addresses instead of through DNS: curl's "HOST:PORT:ADDRESS"
// entries (an IPv6 address in brackets) separated by commas or white space; an empty
// text clears them. False for a malformed entry, the earlier list then kept. Applies to
// transfers started afterwards. Certificates are still checked against the host name.
bool NSURLLoading_SetResolveList(const std::string& text);
// The settings as they stand: the CA bundle's path (empty: the system's) and the resolve
// entries, one "HOST:PORT:ADDRESS" each. Other clients of the same servers (the web
// view's browser engine) take them from here, so that they reach and trust exactly
// what URL loading does.
std::string NSURLLoading_CAInfo();
std::vector<std::string> NSURLLoading_ResolveEntries();
// Redirects (301, 302, 303, 307, 308) are followed up to 10 times by the rules of the
// daemon's HTTP client (vplex_http_redirect.h): 303 makes a GET of all but a HEAD, 301 and
// 302 a GET of a POST, 307 and 308 repeat the request with its body. One from https to
// http fails with NSURLErrorSecureConnectionFailed, one to another scheme with
// NSURLErrorUnsupportedURL, and one that would send the body to another origin (scheme,
// host, port) than the request's with NSURLErrorBadServerResponse, before anything more
// is sent. Once a redirect leaves the request's origin, only the header fields that
// describe the request (Accept, Range, If-Range, User-Agent, ...) go on: the session
// fields (x-qx-*, Authorization, Cookie) and the caller's own stay behind.
// The masked debug-log text of a request (what the log shows).
std::string NSURLLoading_LogLineForRequest(const NSURLRequest& request);
// Stops the network thread (cancelling what runs); the next transfer starts it again.
void NSURLLoading_Shutdown();

#endif
