/*
 * Sends HTTP requests to the service at the stored local URL and hands back the reply as text. One
 * entry point builds address and body from method, path and parameters, the other takes a path
 * that is already escaped; both end in exchange(), which sends the request and sorts the outcome.
 * Only status 200 yields the reply body: otherwise the returned text is the status or transport
 * code in decimal, so callers have to look at the error record to tell the two apart. The URL, the
 * session values and the header source are shared state behind mutex_.
 */
#include "cloud/QXCCDHICommander.h"

#include <cstdio>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "foundation/NSString.h"
#include "foundation/UTF8.h"
#include "net/NSURLConnection.h"

namespace {

constexpr char kCloudDocPrefix[] = "/clouddoc/";
constexpr char kMoveFrom[] = "moveFrom=";
constexpr char kCompId[] = "&compId=";

// Bytes that are not valid UTF-8 give no text at all, so even a status-200 exchange can return
// nothing while its code is 200.
std::optional<std::string> utf8Text(const std::string& bytes) {
    if (!UTF8_IsValid(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

std::string QXCCDHICommander::addressEscapedString(const std::string& text) {
    return NSString::stringByAddingPercentEscapesUsingEncoding(text);
}

// Escapes text that is to be one value of a query. "&" would end the value and "+" can be read as
// a blank, so both are written out by hand; "%" is kept because the text may already hold escapes:
// "a%20&b" becomes "a%20%26b".
std::string QXCCDHICommander::componentEscapedString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%') {
            out += c;
        } else if (c == '&') {
            out += "%26";
        } else if (c == '+') {
            out += "%2B";
        } else {
            out += NSString::stringByAddingPercentEscapesUsingEncoding(std::string_view(&c, 1));
        }
    }
    return out;
}

// Rewrites in place the value between "moveFrom=" and the next "&compId=", or the end of the
// address. In "x?moveFrom=a&b&compId=5" the value is "a&b" and the result is
// "x?moveFrom=a%26b&compId=5". An address without "moveFrom=" is left alone.
std::string& QXCCDHICommander::encodeOldDocName(std::string& address) {
    const size_t from = address.find(kMoveFrom);
    if (from == std::string::npos) return address;
    // sizeof counts the closing zero byte, hence the -1: the value starts 9 characters after the
    // marker's first.
    const size_t start = from + sizeof(kMoveFrom) - 1;
    size_t end = address.find(kCompId, start);
    if (end == std::string::npos) end = address.size();
    address.replace(start, end - start, componentEscapedString(address.substr(start, end - start)));
    return address;
}

// Each value's description goes in as it stands, so a text value has to bring its own quotes and
// escapes, as the upload body does. An empty dictionary gives "{}".
std::string QXCCDHICommander::createJSONData(const NSDictionary& parms) {
    std::string body = "{";
    bool first = true;
    for (const auto& [key, value] : parms) {
        if (!first) body += ",";
        first = false;
        body += "\"" + key + "\":" + value.description();
    }
    body += "}";
    return body;
}

// How much of the path is escaped depends on the method. A POST escapes only paths under
// "/clouddoc/", a request with parameters and a DELETE are escaped here, and anything else is sent
// as given, so the caller must have escaped it.
std::optional<std::string> QXCCDHICommander::request_withHttpMethod_andParms_error(const std::string& path,
                                                                                  const std::string& method,
                                                                                  const NSDictionary* parms,
                                                                                  QXCCDHIError* error) const {
    const std::string base = localUrl().value_or("");
    QXPAppLog("localUrl: %@, parms: %@", base, parms ? NSValueBox(*parms).description() : std::string("(null)"));

    std::string address;
    std::string body;
    const bool isPost = method == "POST";
    if (isPost) {
        const bool isCloudDoc = path.rfind(kCloudDocPrefix, 0) == 0;
        QXPAppLog("POST, cloud document request: %@", isCloudDoc ? "YES" : "NO");
        if (isCloudDoc) {
            address = base + addressEscapedString(path);
            // Done after the general escaping, so that the "%" signs written here do not pass
            // through it.
            if (address.find(kMoveFrom) != std::string::npos) encodeOldDocName(address);
        } else {
            address = base + path;
        }
        if (parms) {
            body = createJSONData(*parms);
            QXPAppLog("body: %@", body);
        }
    } else if (parms) {
        std::string whole = base + path;
        // Without a POST there is no body, and "compId" is the only parameter that reaches the
        // address.
        const NSValueBox& compId = parms->objectForKey("compId");
        if (!compId.isNil()) whole += "?compId=" + compId.description();
        address = addressEscapedString(whole);
    } else if (method == "DELETE") {
        // The address escaping keeps "#", which would cut the rest of the path off as a
        // fragment; no caller sends a fragment, so a "#" here is part of a name.
        address = base + addressEscapedString(path);
        // The replacement holds no "#", so searching on from the same position ends: "a#b#c"
        // becomes "a%23b%23c".
        for (size_t at = address.find('#'); at != std::string::npos; at = address.find('#', at))
            address.replace(at, 1, "%23");
    } else {
        address = base + path;
    }
    return exchange(address, method, isPost && parms ? &body : nullptr, error);
}

// For paths whose segments are escaped already: nothing is escaped here, whatever the method, so a
// "%2F" in the path stays one.
std::optional<std::string> QXCCDHICommander::requestEscapedPath_withHttpMethod_error(const std::string& path,
                                                                                   const std::string& method,
                                                                                   QXCCDHIError* error) const {
    const std::string base = localUrl().value_or("");
    QXPAppLog("localUrl: %@, method: %@", base, method);
    return exchange(base + path, method, nullptr, error);
}

std::optional<std::string> QXCCDHICommander::exchange(const std::string& address, const std::string& method,
                                                      const std::string* body, QXCCDHIError* error) const {
    QXPAppLog("url: %@", address);

    std::optional<NSHTTPURLResponse> response;
    NSError transportError;
    std::string data;
    if (const auto url = NSURL::URLWithString(address)) {
        NSMutableURLRequest request(*url);
        request.setHTTPMethod(method);
        if (body) request.setHTTPBody(*body);
        data = sendRequest_returningResponse_error(std::move(request), &response, &transportError);
    } else {
        // Without a base address (before the first local-info read, or after reset)
        // there is nothing to send to.
        transportError = NSError::errorWithDomain_code(NSURLErrorDomain, NSURLErrorBadURL, "unsupported URL");
    }
    const long status = response ? response->statusCode() : 0;
    QXPAppLog("status: %ld, error: %@ (%ld), length: %lu", status, transportError.localizedDescription,
              transportError.code, static_cast<unsigned long>(data.size()));
    QXPAppLog("body: %@", data);

    auto fill = [&](long code, std::optional<std::string> description, std::optional<std::string> reason) {
        if (!error) return;
        *error = QXCCDHIError{QXCCDHICommanderErrorDomain, code, std::move(description), std::move(reason)};
    };
    // Status 200 counts as success even if a transport error came with it; the error's text is
    // then kept in the record and the body is still returned.
    if (response && status == 200) {
        if (transportError)
            fill(200, transportError.localizedDescription, std::string("200"));
        else
            fill(200, std::nullopt, std::nullopt);
        return utf8Text(data);
    }
    // A 404 returns the text "404", and the body the service sent with it goes into the record's
    // description.
    if (response) {
        QXPAppLog("return error code:%i", static_cast<int>(status));
        fill(status, utf8Text(data), std::to_string(status));
        return std::to_string(status);
    }
    // No HTTP response at all: the transport error's code takes the place of the status, as -1000
    // does for a bad URL.
    const long code = transportError.code;
    fill(code, utf8Text(data), std::to_string(code));
    return std::to_string(code);
}

std::string QXCCDHICommander::sendRequest_returningResponse_error(NSMutableURLRequest request,
                                                                 std::optional<NSHTTPURLResponse>* response,
                                                                 NSError* error) const {
    // The source is copied under the lock and called after its release, so it may use this
    // object's accessors without a deadlock on mutex_.
    std::function<HeaderFields()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = headersSource_;
    }
    // Names compare without regard to case: a field given twice in two spellings is
    // sent once, with the later value.
    if (source)
        for (const auto& [name, value] : source()) request.setValue_forHTTPHeaderField(value, name);
    request.setHTTPShouldHandleCookies(false);
    return NSURLConnection::sendSynchronousRequest_returningResponse_error(request, response, error);
}

// The header source is kept; requests made before the next setLocalUrl() have no base address.
void QXCCDHICommander::reset() {
    QXPAppLog("reset");
    std::lock_guard<std::mutex> lock(mutex_);
    localUrl_.reset();
    sessionHandle_.reset();
    serviceTicket_.reset();
}

std::optional<std::string> QXCCDHICommander::localUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localUrl_;
}
std::optional<std::string> QXCCDHICommander::serviceTicket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serviceTicket_;
}
std::optional<std::string> QXCCDHICommander::sessionHandle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionHandle_;
}
void QXCCDHICommander::setLocalUrl(std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(mutex_);
    localUrl_ = std::move(v);
}
void QXCCDHICommander::setServiceTicket(std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceTicket_ = std::move(v);
}
void QXCCDHICommander::setSessionHandle(std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionHandle_ = std::move(v);
}
// The source runs once per request, on the sending thread; an empty function means no extra
// headers.
void QXCCDHICommander::setHttpHeadersSource(std::function<HeaderFields()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    headersSource_ = std::move(source);
}
