// Input: up to four lines, used as a name (and a preview path), a port text, an address
// text and a content address. Whatever they hold, an address that comes out names the
// expected host and port, and keeps the expected path prefix: a name is exactly one
// segment after the fixed prefix of each loopback request (remote files, documents, tag
// edits, pins), decoding gives it back, and no query but the one built follows; a query
// value (the fourth line) stays one value; a cast address is on the given dotted address
// and port, a preview address on the loopback base.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/QXAddresses.h"
#include "foundation/NSString.h"
#include "foundation/UTF8.h"
#include "net/NSURLConnection.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::vector<std::string> Lines(const std::string& text, size_t count) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (lines.size() + 1 < count) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(start <= text.size() ? text.substr(start) : std::string());
    lines.resize(count);
    return lines;
}

// `segment` is `name` as exactly one path segment: unreserved bytes and escapes only, no
// dot segment, and decoding gives the name back.
void CheckOneSegment(const std::string& segment, const std::string& name) {
    check(segment != "." && segment != "..");
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
        check(unreserved);
    }
    bool ok = false;
    const std::string decoded = NSString::stringByReplacingPercentEscapesUsingEncoding(segment, &ok);
    check(decoded == name || (!ok && !UTF8_IsValid(name)));
}

void CheckSegment(const std::string& name) {
    const std::string segment = NSString::stringByAddingPercentEncodingForPathSegment(name);
    CheckOneSegment(segment, name);
    const std::string prefix = "/clouddoc/file/";
    const std::optional<NSURL> url = NSURL::URLWithString("http://127.0.0.1:4000" + prefix + segment + "?compId=5");
    check(url.has_value());
    check(url->host() == "127.0.0.1" && url->port() == 4000);
    check(url->query() == "compId=5");
    // The parser's own path (dot segments resolved as a server would) is still the one
    // built: the prefix and one segment.
    const std::string path = url->path();
    if (UTF8_IsValid(name)) check(path == prefix + name);
    else check(path.rfind(prefix, 0) == 0);
}

// The request path `path` of the loopback service: `prefix` and then `name` as one
// segment, then `query` (with its "?") exactly; on the loopback base its host, port and
// path prefix are the expected ones.
void CheckLoopbackPath(const std::string& path, const std::string& prefix, const std::string& name,
                       const std::string& query = "") {
    check(path.rfind(prefix, 0) == 0);
    check(path.size() >= prefix.size() + query.size());
    check(path.compare(path.size() - query.size(), query.size(), query) == 0);
    CheckOneSegment(path.substr(prefix.size(), path.size() - prefix.size() - query.size()), name);
    const std::optional<NSURL> url = NSURL::URLWithString("http://127.0.0.1:4000" + path);
    check(url.has_value());
    check(url->host() == "127.0.0.1" && url->port() == 4000);
    check(url->query() == (query.empty() ? "" : query.substr(1)));
    check(url->path().rfind(prefix, 0) == 0);
}

// `query` ("?a=v&b=w") holds exactly the pairs of `items`, each value one value that
// decodes back.
void CheckQuery(const std::string& query, const QXQueryItems& items) {
    check(query.empty() == items.empty());
    size_t at = 0;
    for (const auto& [key, value] : items) {
        check(at < query.size() && query[at] == (at == 0 ? '?' : '&'));
        const size_t end = std::min(query.find('&', at + 1), query.size());
        const std::string pair = query.substr(at + 1, end - at - 1);
        check(pair.rfind(key + "=", 0) == 0);
        const std::string text = pair.substr(key.size() + 1);
        check(text.find_first_of("=&#?/ ") == std::string::npos);
        bool ok = false;
        const std::string decoded = NSString::stringByReplacingPercentEscapesUsingEncoding(text, &ok);
        check(decoded == value || (!ok && !UTF8_IsValid(value)));
        at = end;
    }
    check(at == query.size());
}

void CheckLoopbackRequests(const std::string& name, const std::string& value) {
    for (const char* kind : {"dir", "file", "filemetadata"})
        CheckLoopbackPath(QXRemoteFilePath(kind, 42, name), std::string("/rf/") + kind + "/42/", name);
    const std::string folder = QXRemoteFolderPath(42, name);
    if (name.empty()) check(folder == "/rf/dir/42//");
    else CheckLoopbackPath(folder, "/rf/dir/42/", name);
    check(QXRemoteFolderPath(42, std::nullopt) == "/rf/dir/42");

    const QXQueryItems items = {{"moveFrom", value}, {"compId", value}, {"revision", "2"}};
    const std::string query = QXQueryString(items);
    CheckQuery(query, items);
    CheckLoopbackPath(QXDocumentPath("file", name, items), "/clouddoc/file/", name, query);
    CheckLoopbackPath(QXDocumentPath("filemetadata", name), "/clouddoc/filemetadata/", name);
    CheckLoopbackPath(QXTagEditPath(7, name), "/mediafile/tag/7/", name);
    const std::string changes = QXDatasetChangesPath(77, value);
    check(changes.rfind("/ds/datasetchanges/77?", 0) == 0);
    CheckQuery(changes.substr(changes.find('?')), {{"changeSince", value}});

    // A pin keeps the local path's "/" and makes each part between them one segment.
    const std::string pin = QXPinPath(name);
    check(pin.rfind("/minidms/pin", 0) == 0);
    std::vector<std::string> parts, segments;
    for (size_t at = 0;;) {
        const size_t slash = name.find('/', at);
        parts.push_back(name.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    const std::string rest = pin.substr(std::string("/minidms/pin").size());
    for (size_t at = 0;;) {
        const size_t slash = rest.find('/', at);
        segments.push_back(rest.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    check(parts.size() == segments.size());
    for (size_t i = 0; i < parts.size(); ++i) CheckOneSegment(segments[i], parts[i]);
    const std::optional<NSURL> url = NSURL::URLWithString("http://127.0.0.1:4000" + pin);
    check(url.has_value() && url->host() == "127.0.0.1" && url->port() == 4000 && url->query().empty());
}

void CheckCast(const std::string& portText, const std::string& ipText, const std::string& content) {
    const std::optional<int> port = QXPortOf(NSValueBox(portText));
    if (port) {
        check(*port >= 1 && *port <= 65535);
        check(!portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos);
    }
    const std::optional<std::string> ip = QXIPv4AddressOf(ipText);
    for (const auto& [host, number] : {std::pair<std::string, int>{ipText, port.value_or(80)},
                                       std::pair<std::string, int>{"192.168.1.20", port.value_or(0)}}) {
        const std::optional<std::string> moved = QXAddressOnHost(content, host, number);
        if (!moved) continue;
        const std::optional<std::string> written = QXIPv4AddressOf(host);
        check(written.has_value());
        const std::string origin = "http://" + *written + ":" + std::to_string(number);
        check(moved->rfind(origin + "/", 0) == 0);
        const std::optional<NSURL> url = NSURL::URLWithString(*moved);
        check(url.has_value());
        check(url->host() == *written && url->port() == number);
    }
    (void)ip;
}

void CheckPreview(const std::string& path) {
    const std::string base = "http://127.0.0.1:4000";
    const std::optional<NSURL> url = QXAddressUnderBase(base, path);
    if (!url) return;
    check(url->absoluteString() == base + path);
    check(path.rfind("/", 0) == 0);
    check(url->host() == "127.0.0.1" && url->port() == 4000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = Lines(std::string(reinterpret_cast<const char*>(data), size), 4);
    CheckSegment(lines[0]);
    CheckPreview(lines[0]);
    CheckLoopbackRequests(lines[0], lines[3]);
    CheckCast(lines[1], lines[2], lines[3]);
    return 0;
}
