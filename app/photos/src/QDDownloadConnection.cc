/*
 * Turns download addresses into a form that outlives a change of the local server's port and back
 * into requestable URLs, and builds and reads the HTTP headers for resuming a transfer. A loopback
 * address is stored as its path alone; the port current at request time is put back in front of
 * it. The validator taken from one response goes into a later ranged request, and the
 * Content-Range of an answer tells where its bytes start and how long the whole file is.
 */
#include "photos/QDDownloadConnection.h"

#include <charconv>
#include <string_view>

#include "foundation/NSString.h"

std::string QDDownloadConnection::storedFormOfURL(const NSURL& url) {
    const std::string& text = url.absoluteString();
    if (url.host() != "127.0.0.1") return text;
    // After "scheme://authority": the first "/" (or "?"/"#") that follows.
    size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t cut = text.find_first_of("/?#", start);
    // A bare authority still needs a path, because requestURLForText accepts stored text only when
    // it starts with a slash.
    if (cut == std::string::npos) return "/";
    std::string rest = text.substr(cut);
    if (rest[0] != '/') rest.insert(0, "/");
    return rest;
}

std::optional<NSURL> QDDownloadConnection::requestURLForText(const std::string& text, std::optional<int> port) {
    if (text.empty()) return std::nullopt;
    if (text.find("http") == std::string::npos) {
        if (!port || text[0] != '/') return std::nullopt;
        return NSURL::URLWithString("http://127.0.0.1:" + std::to_string(*port) + text);
    }
    auto url = NSURL::URLWithString(text);
    if (!url) return std::nullopt;
    if (!port || url->port() == *port || url->host() != "127.0.0.1") return url;
    return NSURL::URLWithString(url->scheme() + "://127.0.0.1:" + std::to_string(*port) + storedFormOfURL(*url));
}

bool QDDownloadConnection::isCurrentLoopback(const NSURL& url, std::optional<int> port) {
    return port && url.host() == "127.0.0.1" && url.port() == *port;
}

NSURLRequest QDDownloadConnection::requestFor(const NSURL& url, const NSDictionary& extraHeader,
                                              const QDDownloadSession* session, double timeout, int64_t rangeStart,
                                              const std::string& validator) {
    NSURLRequest request(url, timeout);
    request.setHTTPMethod("GET");
    request.setHTTPShouldHandleCookies(false);
    request.setCachePolicy(NSURLRequestReloadIgnoringLocalCacheData);
    NSDictionary fields = extraHeader;
    // The session's headers stand in only when the caller gave none, and only for the local server
    // at its current port, so no other host receives them.
    if (fields.count() == 0 && session && session->httpHeaders && session->localHttpPort &&
        isCurrentLoopback(url, session->localHttpPort()))
        fields = session->httpHeaders();
    for (const auto& [name, value] : fields) request.setValue_forHTTPHeaderField(value.stringValue(), name);
    if (rangeStart > 0) {
        request.setValue_forHTTPHeaderField("bytes=" + std::to_string(rangeStart) + "-", "Range");
        // If-Range makes the server send the whole file when it has changed, instead of a tail
        // that would not fit the bytes already held.
        if (!validator.empty()) request.setValue_forHTTPHeaderField(validator, "If-Range");
    }
    return request;
}

std::string QDDownloadConnection::validatorOf(const NSHTTPURLResponse& response) {
    // A weak ETag ("W/...") may not be named in If-Range; a field value with a line break
    // is never sent back.
    auto usable = [](const std::optional<std::string>& value) {
        return value && !value->empty() && value->find_first_of("\r\n") == std::string::npos;
    };
    auto etag = response.valueForHTTPHeaderField("ETag");
    if (usable(etag) && etag->rfind("W/", 0) != 0) return *etag;
    auto modified = response.valueForHTTPHeaderField("Last-Modified");
    return usable(modified) ? *modified : std::string();
}

namespace {

std::optional<int64_t> parseNumber(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "*", "12x", a negative number and one too big for 64 bits all
    // give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

QDContentRange QDDownloadConnection::parseContentRange(const std::optional<std::string>& field) {
    QDContentRange range;
    if (!field) return range;
    std::string_view text = *field;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.substr(0, 6) != "bytes ") return range;
    text.remove_prefix(6);
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return range;
    std::string_view span = text.substr(0, slash);
    range.total = parseNumber(text.substr(slash + 1));
    size_t dash = span.find('-');
    if (dash != std::string_view::npos) range.start = parseNumber(span.substr(0, dash));
    return range;
}
