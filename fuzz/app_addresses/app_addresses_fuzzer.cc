// Input: up to four lines, used as a name (and a preview path), a port text, an address
// text and a content address. Whatever they hold, an address that comes out names the
// expected host and port, and keeps the expected path prefix: a name is exactly one
// segment after "/clouddoc/file/" (decoding gives it back, no query of its own), a cast
// address is on the given dotted address and port, a preview address on the loopback base.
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

void CheckSegment(const std::string& name) {
    const std::string segment = NSString::stringByAddingPercentEncodingForPathSegment(name);
    check(segment != "." && segment != "..");
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
        check(unreserved);
    }
    bool ok = false;
    check(NSString::stringByReplacingPercentEscapesUsingEncoding(segment, &ok) == name || !ok);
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
    CheckCast(lines[1], lines[2], lines[3]);
    return 0;
}
