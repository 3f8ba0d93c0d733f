/*
 * Turns loosely typed input into ports, IPv4 texts, URLs and request paths; the checked
 * conversions answer nullopt when the input does not fit. The two functions that assemble a full
 * address parse their result again and compare its scheme, host and port with the expected ones,
 * so a splice that moves the authority is refused. The path builders escape names and query
 * values. Nothing here keeps state, so calls need no order.
 */
#include "cloud/QXAddresses.h"

#include <arpa/inet.h>

#include "foundation/NSString.h"

namespace {

constexpr int kLastPort = 65535;

std::optional<int> PortInRange(long long value) {
    if (value < 1 || value > kLastPort) return std::nullopt;
    return static_cast<int>(value);
}

// The URL's scheme, host and port (its scheme's default port when it names none).
struct Authority {
    std::string scheme, host;
    int port = -1;
    bool operator==(const Authority& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

std::optional<Authority> AuthorityOf(const std::string& text) {
    const std::optional<NSURL> url = NSURL::URLWithString(text);
    if (!url) return std::nullopt;
    Authority a{NSString::lowercaseString(url->scheme()), NSString::lowercaseString(url->host()), url->port()};
    if (a.port < 0) a.port = a.scheme == "https" ? 443 : a.scheme == "http" ? 80 : -1;
    return a;
}

}  // namespace

std::optional<int> QXPortOf(const NSValueBox& value) {
    switch (value.kind()) {
        case NSValueBox::Kind::integer: return PortInRange(value.longLongValue());
        case NSValueBox::Kind::unsignedInteger:
            // Compared while still unsigned, so a value beyond the signed range is refused before
            // longLongValue could change it.
            return value.unsignedLongLongValue() > kLastPort ? std::nullopt : PortInRange(value.longLongValue());
        case NSValueBox::Kind::string: {
            const std::string text = value.stringValue();
            // Five digits are enough for 65535 and keep std::stoll from overflowing or throwing.
            // "00080" gives 80, while "70000" passes here and fails the range check.
            if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            return PortInRange(std::stoll(text));
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> QXIPv4AddressOf(const std::string& text) {
    in_addr address{};
    // inet_pton reads a C string and would stop at an embedded NUL, ignoring whatever follows it,
    // so such text is refused first.
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    char written[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, written, sizeof written)) return std::nullopt;
    return std::string(written);
}

std::optional<std::string> QXAddressOnHost(const std::string& address, const std::string& ip, int port) {
    const std::optional<std::string> host = QXIPv4AddressOf(ip);
    if (!host || !PortInRange(port)) return std::nullopt;
    static constexpr std::string_view kScheme = "http://";
    if (address.size() < kScheme.size() || NSString::lowercaseString(address.substr(0, kScheme.size())) != kScheme)
        return std::nullopt;
    const std::optional<Authority> from = AuthorityOf(address);
    if (!from || from->scheme != "http") return std::nullopt;
    // The authority ends at the first "/", "?" or "#"; the rest is kept as written.
    const size_t end = address.find_first_of("/?#", kScheme.size());
    std::string rest = end == std::string::npos ? std::string() : address.substr(end);
    if (rest.empty() || rest.front() != '/') rest = "/" + rest;
    std::string result = "http://" + *host + ":" + std::to_string(port) + rest;
    const std::optional<Authority> to = AuthorityOf(result);
    if (!to || !(*to == Authority{"http", *host, port})) return std::nullopt;
    return result;
}

std::optional<NSURL> QXAddressUnderBase(const std::string& base, const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::optional<Authority> expected = AuthorityOf(base);
    if (!expected || expected->host.empty()) return std::nullopt;
    const std::optional<Authority> got = AuthorityOf(base + path);
    if (!got || !(*got == *expected)) return std::nullopt;
    return NSURL::URLWithString(base + path);
}

std::string QXQueryString(const QXQueryItems& items) {
    std::string query;
    for (const auto& [name, value] : items)
        query += (query.empty() ? "?" : "&") + name + "=" + NSString::stringByAddingPercentEncodingForQueryValue(value);
    return query;
}

std::string QXRemoteFilePath(std::string_view kind, uint64_t datasetId, std::string_view path) {
    return "/rf/" + std::string(kind) + "/" + std::to_string(datasetId) + "/" +
           NSString::stringByAddingPercentEncodingForPathSegment(path);
}

// An empty folder differs from no folder: for dataset 7, none gives "/rf/dir/7" and an empty one
// "/rf/dir/7//".
std::string QXRemoteFolderPath(uint64_t datasetId, const std::optional<std::string>& folder) {
    const std::string listing = "/rf/dir/" + std::to_string(datasetId);
    if (!folder) return listing;
    if (folder->empty()) return listing + "//";
    return QXRemoteFilePath("dir", datasetId, *folder);
}

std::string QXDocumentPath(std::string_view kind, std::string_view name, const QXQueryItems& query) {
    return "/clouddoc/" + std::string(kind) + "/" + NSString::stringByAddingPercentEncodingForPathSegment(name) +
           QXQueryString(query);
}

std::string QXTagEditPath(uint64_t deviceId, std::string_view objectId) {
    return "/mediafile/tag/" + std::to_string(deviceId) + "/" +
           NSString::stringByAddingPercentEncodingForPathSegment(objectId);
}

// Escapes one segment at a time so that the slashes stay separators. Nothing is put between the
// prefix and the path, so localPath has to begin with "/": "/a/b" gives "/minidms/pin/a/b". At the
// last segment slash is npos, and substr cuts the oversized length to what is left.
std::string QXPinPath(std::string_view localPath) {
    std::string out = "/minidms/pin";
    size_t start = 0;
    for (;;) {
        const size_t slash = localPath.find('/', start);
        out += NSString::stringByAddingPercentEncodingForPathSegment(localPath.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string QXDatasetChangesPath(uint64_t datasetId, std::string_view sinceVersion) {
    return "/ds/datasetchanges/" + std::to_string(datasetId) + QXQueryString({{"changeSince", std::string(sinceVersion)}});
}
