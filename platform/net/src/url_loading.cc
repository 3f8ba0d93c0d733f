// URL loading over libcurl: one network thread with a multi handle for asynchronous
// connections; synchronous requests run the same transfer code on a multi handle of the
// calling thread.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "log.h"
#include "net/NSURLConnection.h"
#include "vplex_http_redirect.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr double kNoTimeoutIdle = 60.0;  // "no time-out" still ends an idle transfer
// The tenth redirect is still followed and the eleventh fails the transfer, because
// followRedirect() counts first and then tests for more than this number.
constexpr long kMaxRedirects = 10;
// The longest a pump round sleeps when no socket is ready and nobody wakes it. It also bounds how
// late an idle time-out is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// A synchronous request whose peer has sent nothing for this long is waiting on the
// network, not working (see sendSynchronousRequest).
constexpr auto kSilentPeer = std::chrono::seconds(1);

// Guards the CA path and the resolve list below. All three are allocated once and never destroyed,
// so a thread still running while the process exits can go on using them.
std::mutex& SettingsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& CAInfo() {
    static auto* s = new std::string;
    return *s;
}
std::vector<std::string>& ResolveEntries() {
    static auto* v = new std::vector<std::string>;
    return *v;
}

// "HOST:PORT:ADDRESS" with a port of 1..65535 and no blank or control byte.
bool IsResolveEntry(const std::string& entry) {
    // For "h:443:a" the first colon is at 1 and the second at 5, so the port is "443" and the
    // address "a". The address is everything after the second colon and may hold colons itself.
    const size_t first = entry.find(':');
    if (first == 0 || first == std::string::npos) return false;
    const size_t second = entry.find(':', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 >= entry.size()) return false;
    unsigned long port = 0;
    for (size_t i = first + 1; i < second; ++i) {
        if (entry[i] < '0' || entry[i] > '9') return false;
        port = port * 10 + static_cast<unsigned long>(entry[i] - '0');
        // Checking after each digit keeps a very long run of digits from overflowing the number.
        if (port > 65535) return false;
    }
    if (port == 0) return false;
    for (unsigned char c : entry)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// libcurl's global set-up has to come before any handle is made. URL parsing, transfers and pumps
// can each be the first user, so all of them call this, and the once flag makes repeated or
// concurrent calls harmless.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Tells which header values the log line masks. The name is lowered first, so "Cookie" and
// "COOKIE" both match, and anything starting with "x-qx-" counts whatever follows.
bool SecretHeader(const std::string& name) {
    std::string n = Lower(name);
    return n.rfind("x-qx-", 0) == 0 || n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

// Scheme, host and port of an address (the port made explicit), compared to tell
// whether a redirect leaves the request's origin.
struct Origin {
    std::string scheme, host;
    int port = -1;
    bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};
// Scheme and host are lowered because they compare without regard to case. With the port filled
// in, an https address without a port equals the same host with ":443".
Origin OriginOf(const NSURL& url) {
    Origin o{Lower(url.scheme()), Lower(url.host()), url.port()};
    // Only https gets 443; any other scheme falls back to 80.
    if (o.port < 0) o.port = o.scheme == "https" ? 443 : 80;
    return o;
}

// Password words count only at the end of the name, while "ticket" and "sessionhandle" count
// anywhere: "userPwd" and "ticketId" are secret, "pwdHint" is not.
bool SecretQueryName(const std::string& name) {
    std::string n = Lower(name);
    auto ends = [&](const char* s) {
        size_t l = std::strlen(s);
        return n.size() >= l && n.compare(n.size() - l, l, s) == 0;
    };
    return ends("pwd") || ends("password") || ends("passwd") || n.find("ticket") != std::string::npos ||
           n.find("sessionhandle") != std::string::npos;
}

NSError URLError(long code, const std::string& what, const std::string& url) {
    NSError e = NSError::errorWithDomain_code(NSURLErrorDomain, code, what);
    e.failingURL = url;
    return e;
}

// Translates libcurl's transfer results into the platform's error codes. HTTP statuses such as 404
// do not come through here: for libcurl those are successful transfers, reported as a response. A
// result without a case of its own becomes the unknown error.
long MapCurlError(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_CONNECT: return NSURLErrorCannotConnectToHost;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return NSURLErrorCannotFindHost;
        case CURLE_OPERATION_TIMEDOUT: return NSURLErrorTimedOut;
        case CURLE_UNSUPPORTED_PROTOCOL: return NSURLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT: return NSURLErrorBadURL;
        case CURLE_SSL_CONNECT_ERROR: return NSURLErrorSecureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        // A CA file that cannot be loaded is reported like an untrusted certificate, since the
        // peer cannot be verified in either case.
        case CURLE_SSL_CACERT_BADFILE: return NSURLErrorServerCertificateUntrusted;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: return NSURLErrorNetworkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return NSURLErrorHTTPTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY: return NSURLErrorBadServerResponse;
        case CURLE_BAD_CONTENT_ENCODING: return NSURLErrorCannotDecodeContentData;
        default: return NSURLErrorUnknown;
    }
}

// Where a transfer's events go: the connection's delegate, a completion block, or the
// caller of a synchronous request.
class Sink {
public:
    virtual ~Sink() = default;
    // Comes at most once and before any data. A transfer that fails early may reach onDone without
    // it. This method and onData can run inside libcurl callbacks, so an implementation must not
    // add or remove handles there.
    virtual void onResponse(const NSHTTPURLResponse& response) = 0;
    virtual void onData(std::string chunk) = 0;
    // Comes at most once and is the last event. A dropped transfer, whether cancelled or ended by
    // shutdown, never gets it.
    virtual void onDone(const NSError& error) = 0;  // no error: finished
};

}  // namespace

// One transfer on a multi handle. Callbacks run on the thread pumping that handle.
struct NSURLConnection::Transfer {
    CURL* easy = nullptr;
    // libcurl keeps only a pointer to this list and to resolveList, so both must live as long as
    // the easy handle uses them.
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    // The request as it goes out now; a redirect changes it (see followRedirect).
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    Origin origin;  // of the request as the caller made it
    // Stays set once true, even when a later redirect leads back to `origin`.
    bool leftFirstOrigin = false;  // a redirect led away from `origin`
    long redirects = 0;
    std::shared_ptr<Sink> sink;
    // The address of the current hop. Errors name it, and followRedirect() replaces it with the
    // redirect's target.
    std::string url;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    bool responseSent = false;
    // Set when the transfer has been reported or dropped. It makes later reports do nothing and
    // keeps the network thread from adding a transfer that was cancelled while still queued.
    bool done = false;
    double idleTimeout = kNoTimeoutIdle;
    // Time of the last sign of life: a header line, body bytes or a change in the progress
    // counters. The idle time-out and the silent-peer check of synchronous requests both measure
    // from here.
    Steady::time_point lastActivity = Steady::now();
    curl_off_t lastUp = 0, lastDown = 0;
    bool holdsActivity = false;  // an open Dispatch activity mark, ended once

    void endActivity() {
        // The flag makes this safe to call again: a cancel that reaches a transfer already
        // finished must not end the mark a second time.
        if (holdsActivity) {
            holdsActivity = false;
            Dispatch_EndActivity();
        }
    }
    // Ends the transfer without a report (cancelled, or the network thread stopped).
    void drop() {
        done = true;
        endActivity();
    }

    ~Transfer() {
        // The easy handle goes first because it still points at the two lists. By now it must be
        // out of its multi handle, which holds as long as the Pump keeps a shared pointer for
        // every handle it has added.
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
        if (resolveList) curl_slist_free_all(resolveList);
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    // A redirect this loader follows itself: its body is not the caller's.
    bool atRedirect() const {
        if (!VPLHttpRedirect_IsRedirect(static_cast<int>(status()))) return false;
        char* location = nullptr;
        // With following switched off, libcurl gives here the absolute address it would have gone
        // to, or null without a Location field. A redirect status without a usable target is
        // therefore delivered to the caller as an ordinary response.
        return curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr;
    }

    NSHTTPURLResponse response() const {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        auto u = NSURL::URLWithString(effective ? effective : url);
        return NSHTTPURLResponse(u ? *u : *NSURL::URLWithString("http://invalid/"), status, responseHeaders);
    }

    void sendResponseOnce() {
        // Called before every body chunk and again at a successful end, so a response with an
        // empty body, or one to HEAD, is still reported.
        if (responseSent) return;
        responseSent = true;
        sink->onResponse(response());
    }

    // libcurl calls this once per header line, status line included. The bytes are not
    // null-terminated, hence the explicit length. Returning anything but the full size would make
    // libcurl abort the transfer.
    static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->lastActivity = Steady::now();
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            t->responseHeaders.clear();  // a new response (after a redirect or a 100)
        } else if (size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            // When the value is all blanks the search returns npos, and the erase then empties the
            // string.
            value.erase(0, value.find_first_not_of(" \t"));
            t->responseHeaders.emplace_back(std::move(name), std::move(value));
        }
        return size * n;
    }

    static size_t OnBody(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->lastActivity = Steady::now();
        // The body of a redirect is swallowed but still acknowledged in full. Passing it on would
        // also mark the response as sent, and the real one would then never be reported.
        if (t->atRedirect()) return size * n;
        t->sendResponseOnce();
        t->sink->onData(std::string(data, size * n));
        return size * n;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(self);
        // libcurl calls this at intervals even when nothing moves, so only changed counters count
        // as activity. This is what keeps a long upload alive, since sending triggers neither the
        // header nor the body callback.
        if (down != t->lastDown || up != t->lastUp) {
            t->lastDown = down;
            t->lastUp = up;
            t->lastActivity = Steady::now();
        }
        return 0;
    }

    bool idleTooLong(Steady::time_point now) const {
        return now - lastActivity > std::chrono::duration<double>(idleTimeout);
    }

    // Ends the transfer with `code`; reports once.
    void finish(CURLcode code) {
        if (done) return;
        // Set before the sink is called, so that nothing reached from the report can cause a
        // second one.
        done = true;
        if (code == CURLE_OK) {
            // Needed for replies without a body, where OnBody never ran.
            sendResponseOnce();
            sink->onDone(NSError());
        } else {
            sink->onDone(URLError(MapCurlError(code), curl_easy_strerror(code), url));
        }
        // The mark ends only after the report, so the sink has already queued its block when the
        // activity is given up.
        endActivity();
    }

    // Like finish(), but for errors that do not come from libcurl: a failed set-up, a refused
    // redirect or an idle time-out. It only reports, so removing the handle from the pump is left
    // to the caller.
    void fail(const NSError& error) {
        if (done) return;
        done = true;
        sink->onDone(error);
        endActivity();
    }

    void timeOut() { fail(URLError(NSURLErrorTimedOut, "The request timed out.", url)); }

    // Sets up the easy handle; false (with *error) for a request that cannot be made.
    bool setup(const NSURLRequest& request, NSError* error) {
        GlobalInit();
        url = request.URL().absoluteString();
        std::string scheme = Lower(request.URL().scheme());
        if (scheme != "http" && scheme != "https") {
            *error = URLError(NSURLErrorUnsupportedURL, "unsupported URL", url);
            return false;
        }
        easy = curl_easy_init();
        if (!easy) {
            *error = URLError(NSURLErrorUnknown, "no transfer handle", url);
            return false;
        }
        // Zero or a negative interval means the caller set no limit, and the default then applies.
        idleTimeout = request.timeoutInterval() > 0 ? request.timeoutInterval() : kNoTimeoutIdle;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // The path goes out exactly as the caller built it: "." and ".." segments are not
        // resolved away, which would make a request of another path than the one named.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        // Keeps libcurl from using signals for its time-outs, which does not work in a process
        // with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, not by libcurl, which would send every field the
        // caller set (session headers included) to any host a redirect names.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Connecting gets the same limit as idling, in milliseconds: an interval of 2.5 becomes
        // 2500. libcurl's own time-out is mapped to the same error as ours.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleTimeout * 1000));
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        // Progress reports are off by default; without this line OnProgress would never run.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        {
            std::lock_guard lock(SettingsMutex());
            // libcurl copies string options, so the setting may change once the lock is released.
            // An empty path leaves libcurl's default CA store in use.
            if (!CAInfo().empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, CAInfo().c_str());
            for (const std::string& entry : ResolveEntries())
                resolveList = curl_slist_append(resolveList, entry.c_str());
        }
        if (resolveList) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);
        method = request.HTTPMethod();
        // Kept besides the copy inside libcurl because followRedirect() has to know whether there
        // is a body when it plans the next hop.
        body = request.HTTPBody();
        headers = request.allHTTPHeaderFields();
        origin = OriginOf(request.URL());
        setMethodAndBody();
        setHeaders();
        LOG_DEBUG("%s", NSURLLoading_LogLineForRequest(request).c_str());
        return true;
    }

    // Chooses how libcurl sends the request. POST always takes the body path, even when empty;
    // other methods take it only with a body. A PUT with data is thus sent as a POST under another
    // method name, while a DELETE without data is a bodyless request with its name replaced. GET
    // and HEAD never send a body.
    void setMethodAndBody() {
        bool hasBody = !body.empty();
        if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (method == "POST" || (method != "GET" && hasBody)) {
            // The size must be set before the body is copied. Otherwise libcurl measures the text
            // with strlen and a binary body would stop at its first zero byte.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    void setHeaders() {
        // Frees the list the handle may still point to, so this may run only while the handle is
        // outside a multi handle, as it is during setup() and followRedirect().
        if (headerList) curl_slist_free_all(headerList);
        headerList = nullptr;
        bool hasAccept = false, hasType = false;
        for (auto& [name, value] : headers) {
            headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
            hasAccept |= IEquals(name, "Accept");
            hasType |= IEquals(name, "Content-Type");
        }
        // The loader adds no fields of its own: take curl's defaults away.
        if (!hasAccept) headerList = curl_slist_append(headerList, "Accept:");
        // A name with nothing after the colon tells libcurl to leave its own field out. Without
        // this line a POST would go out with libcurl's form content type.
        if (!hasType) headerList = curl_slist_append(headerList, "Content-Type:");
        // Always suppressed, so that a large body is not held back while waiting for a "100
        // Continue" reply.
        headerList = curl_slist_append(headerList, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    }

    // After a transfer ended well: when its response is a redirect, makes the easy handle
    // ready for the next request and returns true (the caller adds it again). What the
    // next request is, and which header fields go with it, are the daemon client's rules
    // (vplex_http_redirect.h); a redirect they refuse fails the transfer, nothing is sent.
    bool followRedirect() {
        if (!atRedirect()) return false;
        const long code = status();
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        // Copied because the text belongs to the easy handle and is only good while that is left
        // alone. atRedirect() has already made sure that it is not null.
        const std::string target = location;
        if (++redirects > kMaxRedirects) {
            fail(URLError(NSURLErrorHTTPTooManyRedirects, "too many HTTP redirects", url));
            return false;
        }
        std::optional<NSURL> next = NSURL::URLWithString(target);
        const std::string fromScheme = Lower(NSURL::URLWithString(url)->scheme());
        // A target that cannot be parsed goes into the plan with an empty scheme and as not
        // belonging to the first origin.
        const std::string toScheme = next ? Lower(next->scheme()) : "";
        const bool toFirstOrigin = next && OriginOf(*next) == origin;
        const VPLHttpRedirect_Next plan = VPLHttpRedirect_Plan(
            {static_cast<int>(code), method, !body.empty(), fromScheme, toScheme, toFirstOrigin});
        switch (plan.refusal) {
        case VPLHttpRedirect_Refusal::kNone:
            break;
        case VPLHttpRedirect_Refusal::kScheme:
            fail(URLError(NSURLErrorUnsupportedURL, "redirect to an unsupported address", target));
            return false;
        case VPLHttpRedirect_Refusal::kDowngrade:
            LOG_WARN("Refused a redirect from https to http: %s", url.c_str());
            fail(URLError(NSURLErrorSecureConnectionFailed, "redirect from https to http refused", url));
            return false;
        case VPLHttpRedirect_Refusal::kBodyElsewhere:
            LOG_WARN("Refused a redirect that would send the body to another origin: %s", url.c_str());
            fail(URLError(NSURLErrorBadServerResponse, "redirect of a request body to another origin refused", url));
            return false;
        }
        // Going from A to B and back to A still counts as having left: fields are judged by this
        // flag from now on, and those erased on the way to B do not come back.
        leftFirstOrigin |= !toFirstOrigin;
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [&](auto& h) {
                                         return !VPLHttpRedirect_FieldGoesOn(h.first, !leftFirstOrigin, plan.keepBody);
                                     }),
                      headers.end());
        // When method and body both stay, the handle's options already describe the next request
        // and libcurl still holds its copy of the body.
        if (plan.method != method || (!plan.keepBody && !body.empty())) {
            method = plan.method;
            body.clear();
            // Options persist on an easy handle, so the old method name and the no-body flag must
            // be cleared before the new method is set up, or they would leak into the next
            // request.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
            // Takes the handle out of POST mode. setMethodAndBody() sets nothing for GET and would
            // leave the old mode in place.
            if (method == "GET") curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            setMethodAndBody();
        }
        // Rebuilds libcurl's list from what is left in `headers`; without this the erased fields
        // would still be sent.
        setHeaders();
        url = target;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        responseHeaders.clear();
        lastActivity = Steady::now();
        return true;
    }
};

namespace {

// Runs the transfers of one multi handle: pumps, reports ended ones, enforces idle
// time-outs. Used by the network thread and by synchronous requests.
class Pump {
public:
    Pump() {
        GlobalInit();
        multi_ = curl_multi_init();
    }
    ~Pump() {
        // libcurl wants the easy handles taken out before the multi handle is cleaned up. The
        // transfers themselves are released after that, together with the map.
        for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
        curl_multi_cleanup(multi_);
    }
    void add(const std::shared_ptr<NSURLConnection::Transfer>& t) {
        // Idle time counts from here, so time spent waiting in a queue, or on an earlier hop, is
        // not charged to the transfer.
        t->lastActivity = Steady::now();
        curl_multi_add_handle(multi_, t->easy);
        active_[t->easy] = t;
    }
    void remove(const std::shared_ptr<NSURLConnection::Transfer>& t) {
        // A transfer that is not active is ignored. Pass a shared pointer of your own, not the one
        // inside active_: the erase would destroy it before the next call uses it.
        if (active_.erase(t->easy)) curl_multi_remove_handle(multi_, t->easy);
    }
    bool empty() const { return active_.empty(); }
    // Takes every transfer out (unreported).
    std::vector<std::shared_ptr<NSURLConnection::Transfer>> takeAll() {
        std::vector<std::shared_ptr<NSURLConnection::Transfer>> all;
        for (auto& [easy, t] : active_) {
            curl_multi_remove_handle(multi_, easy);
            all.push_back(t);
        }
        active_.clear();
        return all;
    }
    // The one multi call libcurl allows from another thread while the pump is polling.
    void wakeup() { curl_multi_wakeup(multi_); }

    // One round: waits up to `wait` for activity, then moves transfers on.
    void step(std::chrono::milliseconds wait) {
        // Returns early on socket activity or a wakeup, so the wait is an upper bound.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active_.find(msg->easy_handle);
            if (it == active_.end()) continue;
            // A copy, because remove() erases the map entry and the transfer must survive until it
            // has been reported.
            auto t = it->second;
            // Read before remove(): the message is no longer valid once its handle has left the
            // multi handle.
            CURLcode code = msg->data.result;
            remove(t);
            // After a refused redirect the transfer has already failed itself, and the finish()
            // below then does nothing because `done` is set.
            if (code == CURLE_OK && t->followRedirect()) {
                add(t);
                continue;
            }
            t->finish(code);
        }
        auto now = Steady::now();
        // Collected first and removed afterwards, since removing while walking active_ would
        // invalidate the iterator.
        std::vector<std::shared_ptr<NSURLConnection::Transfer>> idle;
        for (auto& [easy, t] : active_)
            if (t->idleTooLong(now)) idle.push_back(t);
        for (auto& t : idle) {
            remove(t);
            t->timeOut();
        }
    }

private:
    CURLM* multi_;
    std::map<CURL*, std::shared_ptr<NSURLConnection::Transfer>> active_;
};

// The network thread: owns one Pump; others hand it transfers to add and remove.
class NetworkThread {
public:
    static NetworkThread& get() {
        // Never destroyed, so exiting the process does not run into a thread that is still
        // joinable. NSURLLoading_Shutdown() is the orderly way to stop it.
        static auto* n = new NetworkThread;
        return *n;
    }

    // The first transfer starts the thread. The wakeup is sent under the lock because run() resets
    // pump_ under the same lock, so the pointer cannot vanish in between.
    void add(std::shared_ptr<NSURLConnection::Transfer> t) {
        std::lock_guard lock(mutex_);
        ensureRunning();
        toAdd_.push_back(std::move(t));
        pump_->wakeup();
    }

    void remove(std::shared_ptr<NSURLConnection::Transfer> t) {
        std::lock_guard lock(mutex_);
        // Without a running thread there is nothing to take the transfer out of.
        if (!pump_) return;
        toRemove_.push_back(std::move(t));
        pump_->wakeup();
    }

    // Blocks until the thread has ended, so it must not be called on the network thread itself.
    void shutdown() {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            if (!pump_) return;
            stop_ = true;
            pump_->wakeup();
            t = std::move(thread_);
        }
        // Joined without the lock, since run() needs the mutex for its last steps and would
        // otherwise never finish.
        t.join();
        std::lock_guard lock(mutex_);
        // Cleared so that a later request can start a new thread.
        stop_ = false;
    }

private:
    void ensureRunning() {  // REQUIRES: mutex_
        if (pump_) return;
        pump_ = std::make_unique<Pump>();
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        Pump* pump;
        {
            std::lock_guard lock(mutex_);
            // Read under the lock because ensureRunning() assigns pump_ while holding it. The raw
            // pointer then stays good for the whole loop, as only run() itself resets pump_.
            pump = pump_.get();
        }
        for (;;) {
            std::deque<std::shared_ptr<NSURLConnection::Transfer>> add, rem;
            bool stop;
            {
                std::lock_guard lock(mutex_);
                // The queues are swapped out so that the lock is held only briefly: other threads
                // can queue work while the transfers below are being pumped.
                add.swap(toAdd_);
                rem.swap(toRemove_);
                stop = stop_;
            }
            // Removals come before additions. A transfer that was queued and cancelled within one
            // round is dropped here first, and the `done` test below then keeps it from starting.
            for (auto& t : rem) {
                pump->remove(t);
                t->drop();
            }
            if (stop) break;
            for (auto& t : add)
                if (!t->done) pump->add(t);
            pump->step(kPollInterval);
        }
        // Whatever still runs ends with the thread, unreported, as a cancel would.
        for (auto& t : pump->takeAll()) t->drop();
        std::lock_guard lock(mutex_);
        // A null pump_ is how ensureRunning(), remove() and shutdown() recognise that no thread is
        // running.
        pump_.reset();
        for (auto& t : toAdd_) t->drop();
        toAdd_.clear();
        toRemove_.clear();
    }

    std::mutex mutex_;
    std::unique_ptr<Pump> pump_;
    std::thread thread_;
    bool stop_ = false;
    std::deque<std::shared_ptr<NSURLConnection::Transfer>> toAdd_, toRemove_;
};

// Sends a connection's events to its delegate queue.
class ConnectionSink : public Sink {
public:
    // Holds the connection weakly: the connection owns its transfer and the transfer owns this
    // sink, so a strong pointer would close a cycle. Events for a connection that no longer exists
    // are discarded.
    explicit ConnectionSink(std::weak_ptr<NSURLConnection> c) : conn_(std::move(c)) {}
    void onResponse(const NSHTTPURLResponse& r) override {
        if (auto c = conn_.lock())
            deliver(c, [c = c.get(), r](NSURLConnectionDataDelegate& d) { d.connection_didReceiveResponse(c, r); }, false);
    }
    void onData(std::string chunk) override {
        if (auto c = conn_.lock())
            deliver(c, [c = c.get(), chunk = std::move(chunk)](NSURLConnectionDataDelegate& d) {
                d.connection_didReceiveData(c, chunk);
            }, false);
    }
    void onDone(const NSError& error) override {
        if (auto c = conn_.lock()) {
            if (error) {
                deliver(c, [c = c.get(), error](NSURLConnectionDataDelegate& d) { d.connection_didFailWithError(c, error); },
                        true);
            } else {
                deliver(c, [c = c.get()](NSURLConnectionDataDelegate& d) { d.connectionDidFinishLoading(c); }, true);
            }
        }
    }
    // Set by start() before the transfer is set up, and called without a check. The raw connection
    // pointers in the blocks above stay valid because NSURLConnection::deliver() keeps a shared
    // pointer to the connection in the queued block.
    std::function<void(const std::shared_ptr<NSURLConnection>&, std::function<void(NSURLConnectionDataDelegate&)>, bool)>
        deliver;

private:
    std::weak_ptr<NSURLConnection> conn_;
};

// Collects a whole transfer (synchronous requests and the block form).
class CollectSink : public Sink {
public:
    void onResponse(const NSHTTPURLResponse& r) override { response = r; }
    void onData(std::string chunk) override { body += chunk; }
    void onDone(const NSError& e) override {
        error = e;
        // Ends the loop of a synchronous request, which tests this flag after each pump round.
        done = true;
        if (then) then(*this);
    }
    std::optional<NSHTTPURLResponse> response;
    std::string body;
    NSError error;
    bool done = false;
    // Set only for the block form. It may move the body out, so `body` should not be read after it
    // has run.
    std::function<void(CollectSink&)> then;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// NSURL, requests, responses

namespace {
// The scheme of "scheme:rest" text (letters, digits, "+", "-", "." after a letter), for
// addresses without an authority such as "mailto:" or a page's "apiready:" signal; empty
// when the text has none or holds blanks or control characters.
std::string OpaqueScheme(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    }
    // The whole text is checked, not just the scheme, so "mailto:a b" yields no scheme.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return "";
    return Lower(text.substr(0, colon));
}
}  // namespace

std::optional<NSURL> NSURL::URLWithString(const std::string& text) {
    GlobalInit();
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    // Text that libcurl cannot parse is still accepted when it has an opaque scheme. For such a
    // URL host, path and query come out empty, port is -1, and only scheme() has a value.
    if (rc != CURLUE_OK && OpaqueScheme(text).empty()) return std::nullopt;
    return NSURL(text);
}

NSURL NSURL::fileURLWithPath(const std::string& path) {
    return NSURL(NSString::fileURLOfPath(path));
}

namespace {
std::string UrlPart(const std::string& text, CURLUPart part) {
    // Parses the text anew on every call; each accessor pays for this, so keep the result when it
    // is needed repeatedly. A failed parse and an absent part both give an empty string.
    CURLU* u = curl_url();
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* p = nullptr;
        if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p) {
            out = p;
            curl_free(p);
        }
    }
    curl_url_cleanup(u);
    return out;
}
}  // namespace

std::string NSURL::scheme() const {
    std::string s = UrlPart(text_, CURLUPART_SCHEME);
    return s.empty() ? OpaqueScheme(text_) : s;
}
std::string NSURL::host() const { return UrlPart(text_, CURLUPART_HOST); }
int NSURL::port() const {
    std::string p = UrlPart(text_, CURLUPART_PORT);
    // Returns -1 when the text names no port; the scheme's default is not filled in here.
    // OriginOf() depends on that.
    return p.empty() ? -1 : std::atoi(p.c_str());
}
std::string NSURL::path() const {
    bool ok;
    std::string p = NSString::stringByReplacingPercentEscapesUsingEncoding(UrlPart(text_, CURLUPART_PATH), &ok);
    // When the percent escapes do not decode, the path is returned still escaped rather than lost.
    return ok ? p : UrlPart(text_, CURLUPART_PATH);
}
std::string NSURL::query() const { return UrlPart(text_, CURLUPART_QUERY); }
std::string NSURL::lastPathComponent() const { return NSString::lastPathComponent(path()); }

std::optional<std::string> NSURLRequest::valueForHTTPHeaderField(const std::string& name) const {
    for (auto& [n, v] : headers_)
        if (IEquals(n, name)) return v;
    return std::nullopt;
}

void NSURLRequest::setValue_forHTTPHeaderField(const std::string& value, const std::string& name) {
    // Field text may not carry line breaks: they would start a field of their own.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
        return;
    // Replaces the field under any spelling of its name, which keeps each name unique in the list.
    // An empty value therefore just deletes the field.
    headers_.erase(std::remove_if(headers_.begin(), headers_.end(), [&](auto& h) { return IEquals(h.first, name); }),
                   headers_.end());
    if (!value.empty()) headers_.emplace_back(name, value);
}

void NSURLRequest::addValue_forHTTPHeaderField(const std::string& value, const std::string& name) {
    auto old = valueForHTTPHeaderField(name);
    // Joins the values in a single field: adding "b" to "a" gives "a,b". Names or values that the
    // setter refuses leave the request unchanged.
    setValue_forHTTPHeaderField(old ? *old + "," + value : value, name);
}

long long NSHTTPURLResponse::expectedContentLength() const {
    auto v = valueForHTTPHeaderField("Content-Length");
    // A missing, empty or non-numeric length means unknown and gives -1. The digit test also
    // refuses signs and blanks, which strtoll would accept.
    if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::strtoll(v->c_str(), nullptr, 10);
}

NSDictionary NSHTTPURLResponse::allHeaderFields() const {
    NSDictionary d;
    for (auto& [n, v] : headers_) d.setObject_forKey(v, n);
    return d;
}

std::optional<std::string> NSHTTPURLResponse::valueForHTTPHeaderField(const std::string& name) const {
    std::optional<std::string> found;
    for (auto& [n, v] : headers_)
        if (IEquals(n, name)) found = v;
    return found;
}

std::string NSHTTPURLResponse::MIMEType() const {
    auto v = valueForHTTPHeaderField("Content-Type");
    if (!v) return "";
    std::string t = v->substr(0, v->find(';'));
    // "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon the whole value is used.
    return Lower(NSString::stringByTrimmingWhitespaceAndNewlines(t));
}

// ---------------------------------------------------------------------------------------
// Connections

NSURLConnection::NSURLConnection(const NSURLRequest& request, std::shared_ptr<NSURLConnectionDataDelegate> delegate,
                                 dispatch_queue_t queue)
    : request_(request), delegate_(std::move(delegate)), queue_(queue ? queue : dispatch_get_main_queue()) {}

NSURLConnection::~NSURLConnection() = default;

std::shared_ptr<NSURLConnection> NSURLConnection::initWithRequest_delegate_startImmediately(
    const NSURLRequest& request, const std::shared_ptr<NSURLConnectionDataDelegate>& delegate, bool startImmediately,
    dispatch_queue_t delegateQueue) {
    auto c = std::make_shared<NSURLConnection>(request, delegate, std::move(delegateQueue));
    if (startImmediately) c->start();
    return c;
}

void NSURLConnection::setDelegateQueue(dispatch_queue_t queue) {
    // Ignored after start(), when the network thread may already be reading queue_.
    if (!started_) queue_ = queue ? queue : dispatch_get_main_queue();
}

std::shared_ptr<NSURLConnectionDataDelegate> NSURLConnection::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_;
}

void NSURLConnection::dropDelegate() {
    // Declared before the lock so that it is destroyed after it: a delegate's destructor may come
    // back to this connection, which would find the lock still held.
    std::shared_ptr<NSURLConnectionDataDelegate> gone;  // released outside the lock
    std::lock_guard lock(delegateMutex_);
    gone.swap(delegate_);
}

void NSURLConnection::deliver(std::function<void(NSURLConnectionDataDelegate&)> call, bool last) {
    if (cancelled_) return;
    // Needs a connection owned by a shared pointer, as initWithRequest_delegate_startImmediately
    // makes it. The copy in the block keeps the connection alive until the event has been
    // delivered.
    auto self = std::static_pointer_cast<NSURLConnection>(shared_from_this());
    dispatch_async(queue_, [self, call = std::move(call), last] {
        // The flag is checked on the delegate queue itself: a cancel that returned there
        // before this runs stops it.
        if (self->cancelled_) return;
        // This local reference keeps the delegate alive through the call, even if the delegate
        // cancels the connection from inside it.
        auto d = self->delegate();
        if (!d) return;
        // Set before the call, so the connection already counts as finished while the delegate
        // handles the last event. The delegate is let go only afterwards.
        if (last) self->finished_ = true;
        call(*d);
        if (last) self->dropDelegate();
    });
}

void NSURLConnection::start() {
    // Only the first call gets through, and a connection cancelled beforehand never makes a
    // transfer.
    if (started_.exchange(true) || cancelled_) return;
    auto self = std::static_pointer_cast<NSURLConnection>(shared_from_this());
    auto t = std::make_shared<Transfer>();
    auto sink = std::make_shared<ConnectionSink>(self);
    sink->deliver = [](const std::shared_ptr<NSURLConnection>& c, std::function<void(NSURLConnectionDataDelegate&)> call,
                       bool last) { c->deliver(std::move(call), last); };
    t->sink = sink;
    Dispatch_BeginActivity();
    t->holdsActivity = true;
    NSError error;
    if (!t->setup(request_, &error)) {
        // The error goes through the sink like any other, so the delegate hears of it on its queue
        // and not from inside start(). This also ends the activity mark begun above.
        t->fail(error);
        return;
    }
    {
        std::lock_guard lock(delegateMutex_);
        // Stored before the transfer is handed over, so that a cancel() from now on finds it.
        transfer_ = t;
    }
    NetworkThread::get().add(t);
    // A cancel that came while the transfer was being made did not see it.
    if (cancelled_) NetworkThread::get().remove(t);
}

void NSURLConnection::cancel() {
    // The flag is raised before transfer_ is read, while start() stores transfer_ before it tests
    // the flag. Whichever way the two interleave, at least one of them asks for the removal; both
    // asking is harmless.
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(delegateMutex_);
        t = transfer_;
    }
    // The network thread takes it out and ends its activity mark.
    if (t) NetworkThread::get().remove(t);
    dropDelegate();
}

void NSURLConnection::sendAsynchronousRequest_queue_completionHandler(const NSURLRequest& request,
                                                                      dispatch_queue_t queue,
                                                                      CompletionHandler handler) {
    // A null queue means the main queue. The handler runs there even when set-up fails, but it is
    // not called for a transfer that shutdown drops.
    if (!queue) queue = dispatch_get_main_queue();
    auto t = std::make_shared<Transfer>();
    auto sink = std::make_shared<CollectSink>();
    sink->then = [queue, handler = std::move(handler)](CollectSink& s) {
        // On error the handler gets neither a response nor a body, even if part of the reply had
        // arrived.
        auto response = s.error ? std::nullopt : s.response;
        std::string body = s.error ? std::string() : std::move(s.body);
        NSError error = s.error;
        dispatch_async(queue, [handler, response, body = std::move(body), error] { handler(response, body, error); });
    };
    t->sink = sink;
    Dispatch_BeginActivity();
    t->holdsActivity = true;
    NSError error;
    if (!t->setup(request, &error)) {
        t->fail(error);
        return;
    }
    NetworkThread::get().add(t);
}

std::string NSURLConnection::sendSynchronousRequest_returningResponse_error(const NSURLRequest& request,
                                                                            std::optional<NSHTTPURLResponse>* response,
                                                                            NSError* error) {
    auto t = std::make_shared<Transfer>();
    auto sink = std::make_shared<CollectSink>();
    t->sink = sink;
    NSError setupError;
    if (t->setup(request, &setupError)) {
        // A pump of its own lets the transfer run entirely on the calling thread, independent of
        // the network thread. It is declared after the transfer and so destroyed before it.
        Pump pump;
        pump.add(t);
        // While the peer keeps silent (a stalled service), a worker making the request
        // waits outside the platform: the app's clock goes on meanwhile, as the platform's
        // does, instead of standing still until the reply or the time-out. A quick reply
        // is waited for as work.
        bool silent = false;
        // There is no limit on the total time. The loop ends when the transfer completes, fails or
        // stays idle for too long, all of which reach the sink.
        while (!sink->done) {
            pump.step(kPollInterval);
            // A finished transfer never counts as silent, so the round that completes it also
            // closes an open blocked mark.
            const bool nowSilent = !sink->done && Steady::now() - t->lastActivity > kSilentPeer;
            // Only changes get past this line, which keeps the begin and end calls in pairs
            // however many rounds the silence lasts.
            if (nowSilent == silent) continue;
            silent = nowSilent;
            if (silent) {
                Dispatch_BeginBlockedOutside();
            } else {
                Dispatch_EndBlockedOutside();
            }
        }
        if (silent) Dispatch_EndBlockedOutside();
    } else {
        sink->onDone(setupError);
    }
    // Either out-pointer may be null. As in the block form, an error hides any partial response
    // and body.
    if (response) *response = sink->error ? std::nullopt : sink->response;
    if (error) *error = sink->error;
    return sink->error ? std::string() : sink->body;
}

std::optional<std::string> NSData_dataWithContentsOfURL(const NSURL& url) {
    if (url.isFileURL()) return NSData_dataWithContentsOfFile(url.path());
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(NSURLRequest(url), &response, &error);
    // Integer division keeps the hundreds: 204 gives 2 and passes, 404 gives 4 and yields nothing,
    // although the transfer itself succeeded.
    if (error || !response || response->statusCode() / 100 != 2) return std::nullopt;
    return body;
}

void NSURLLoading_SetCAInfo(const std::string& path) {
    std::lock_guard lock(SettingsMutex());
    // Read in Transfer::setup(), so it affects requests made from now on and not those already
    // running.
    CAInfo() = path;
}

// Takes entries separated by commas, blanks or line breaks. It is all or nothing: one bad entry
// leaves the previous list in place, while an empty text clears it. As a comma separates entries,
// one entry cannot list several addresses.
bool NSURLLoading_SetResolveList(const std::string& text) {
    std::vector<std::string> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(", \t\r\n", pos);
        if (end == std::string::npos) end = text.size();
        // Equal positions mean two separators in a row, as in ", ", and nothing to add.
        if (end > pos) {
            std::string entry = text.substr(pos, end - pos);
            if (!IsResolveEntry(entry)) {
                LOG_ERROR("Invalid resolve entry: %s", entry.c_str());
                return false;
            }
            entries.push_back(std::move(entry));
        }
        pos = end + 1;
    }
    std::lock_guard lock(SettingsMutex());
    ResolveEntries() = std::move(entries);
    return true;
}

std::string NSURLLoading_CAInfo() {
    std::lock_guard lock(SettingsMutex());
    return CAInfo();
}

std::vector<std::string> NSURLLoading_ResolveEntries() {
    std::lock_guard lock(SettingsMutex());
    return ResolveEntries();
}

// Builds the debug text with secret header and query values masked. For "a?userPwd=x&b=1#f" the
// query is "userPwd=x&b=1" and the result reads "a?userPwd=***&b=1#f".
std::string NSURLLoading_LogLineForRequest(const NSURLRequest& request) {
    std::string url = request.URL().absoluteString();
    size_t q = url.find('?');
    if (q != std::string::npos) {
        size_t end = url.find('#', q);
        std::string query = url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
        std::vector<std::string> parts;
        for (auto& p : NSString::componentsSeparatedByString(query, "&")) {
            size_t eq = p.find('=');
            std::string name = p.substr(0, eq);
            bool ok;
            std::string decoded = NSString::stringByReplacingPercentEscapesUsingEncoding(name, &ok);
            // The name is tested in decoded form, so escaping a letter of "pwd" does not avoid the
            // mask, but it is printed as it was sent. A part without "=" has no value to hide.
            if (eq != std::string::npos && SecretQueryName(ok ? decoded : name)) {
                parts.push_back(name + "=***");
            } else {
                parts.push_back(p);
            }
        }
        url = url.substr(0, q + 1) + NSString::componentsJoinedByString(parts, "&") +
              (end == std::string::npos ? "" : url.substr(end));
    }
    std::string line = "URL request: " + request.HTTPMethod() + " " + url;
    for (auto& [name, value] : request.allHTTPHeaderFields())
        line += "\n  " + name + ": " + (SecretHeader(name) ? "***" : value);
    return line;
}

void NSURLLoading_Shutdown() { NetworkThread::get().shutdown(); }
