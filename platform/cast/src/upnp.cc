/*
 * Builds and parses the text exchanged with UPnP devices: SSDP searches and replies, device
 * descriptions, SOAP calls, DIDL-Lite metadata, control URLs and play times. The two XML parsers
 * share ElementWalker, which hands them each element as it closes, while the XML builders share
 * Writer. Input from the network is held to size, depth and count limits, and a parser returns
 * nullopt for input it refuses. Nothing is kept between calls.
 */
#include "cast/upnp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "vplex_xml_reader.h"
#include "vplex_xml_writer.h"

namespace cast_upnp {
namespace {

// Bounds the walker's stacks: 32 nested elements are accepted, and opening a 33rd fails the
// document.
constexpr size_t kMaxDepth = 32;
constexpr size_t kReaderBuffer = 8192;

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Devices choose their own namespace prefixes, so "s:Envelope" and "SOAP-ENV:Envelope" both have
// to come out as "Envelope".
std::string localName(const char* tag) {
    std::string_view t(tag);
    size_t colon = t.rfind(':');
    return std::string(colon == std::string_view::npos ? t : t.substr(colon + 1));
}

// Reads a document and reports every element when it closes, with the local names of
// its ancestors (root first) and its own text (trimmed, cut at kMaxFieldText). Returns
// false when the reader rejects the document or it nests deeper than kMaxDepth.
class ElementWalker {
public:
    using Handler = std::function<void(const std::vector<std::string>& path, const std::string& text)>;
    explicit ElementWalker(Handler handler) : handler_(std::move(handler)) {}

    // Use a walker for one document only, as path_, texts_ and failed_ are not reset. Empty input
    // passes with no element reported, so callers must check that they saw the elements they need.
    bool walk(std::string_view xml) {
        std::vector<char> buffer(kReaderBuffer);
        VPLXmlReader reader;
        VPLXmlReader_Init(&reader, buffer.data(), buffer.size(), &ElementWalker::onOpen, &ElementWalker::onClose,
                          &ElementWalker::onText, this);
        if (!xml.empty() && VPLXmlReader_CurlWriteCallback(xml.data(), 1, xml.size(), &reader) != xml.size()) return false;
        return !failed_;
    }

private:
    static void onOpen(const char* tag, const char**, const char**, void* ctx) {
        auto* self = static_cast<ElementWalker*>(ctx);
        if (self->failed_) return;
        if (self->path_.size() >= kMaxDepth) {
            self->failed_ = true;
            return;
        }
        // path_ and texts_ grow and shrink together: texts_[i] holds the text of the element
        // path_[i].
        self->path_.push_back(localName(tag));
        self->texts_.emplace_back();
    }
    static void onClose(const char* tag, void* ctx) {
        auto* self = static_cast<ElementWalker*>(ctx);
        if (self->failed_ || self->path_.empty()) return;
        if (self->path_.back() != localName(tag)) {
            self->failed_ = true;  // mismatched close tag
            return;
        }
        std::string text(trim(self->texts_.back()));
        // Runs before the pop, so path.back() is the closing element itself. Children are reported
        // before their parent, which ParseDescription relies on.
        self->handler_(self->path_, text);
        self->path_.pop_back();
        self->texts_.pop_back();
    }
    static void onText(const char* text, void* ctx) {
        auto* self = static_cast<ElementWalker*>(ctx);
        if (self->failed_ || self->texts_.empty()) return;
        std::string& t = self->texts_.back();
        // An element's text may arrive in several pieces, so the room left is worked out each
        // time. The cut comes before the trim in onClose, so leading blanks use up room as well.
        size_t room = kMaxFieldText > t.size() ? kMaxFieldText - t.size() : 0;
        t.append(text, std::min(room, std::char_traits<char>::length(text)));
    }

    Handler handler_;
    std::vector<std::string> path_;
    std::vector<std::string> texts_;
    bool failed_ = false;
};

struct UrlParts {
    std::string host;
    // The default makes a URL without a port compare equal to one that spells out port 80.
    int port = 80;
    std::string path;  // from the first "/" on, "/" when none
};

// Accepts plain http only and refuses user info, since with an "@" the text at the front is not
// the host. The host is lowercased because its case carries no meaning; the path keeps its case
// and any query.
std::optional<UrlParts> splitHttpUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    UrlParts out;
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        // The limit of five digits keeps std::stoi from overflowing; 99999 still gets through here
        // and fails the range check below.
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
        out.port = std::stoi(std::string(port));
        if (out.port < 1 || out.port > 65535) return std::nullopt;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    out.host = lower(authority);
    return out;
}

// A writer over a heap buffer aligned for its record.
class Writer {
public:
    // Storage is counted in 32-bit words to align the record at its start. The four extra words
    // more than make up for what the division rounds off, so the buffer is never smaller than
    // VPLXMLWRITER_MAX_CAPACITY.
    Writer() : storage_(VPLXMLWRITER_MAX_CAPACITY / sizeof(uint32_t) + 4) {
        VPLXmlWriter_Init(w(), storage_.size() * sizeof(uint32_t));
    }
    VPLXmlWriter* w() { return reinterpret_cast<VPLXmlWriter*>(storage_.data()); }
    // An empty result means that the writer returned no string.
    std::string finish() {
        const char* s = VPLXmlWriter_GetString(w(), nullptr);
        return s ? std::string(s) : std::string();
    }

private:
    std::vector<uint32_t> storage_;
};

}  // namespace

// The closing blank line ends the header block, and SSDP requires the quotes around the MAN value.
// mx is the number of seconds over which devices may spread their replies.
std::string BuildSearchRequest(const std::string& host, const std::string& searchTarget, int mx) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: " + host + "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(mx) +
           "\r\nST: " + searchTarget + "\r\n\r\n";
}

std::optional<SsdpReply> ParseSsdpReply(std::string_view datagram) {
    if (datagram.size() > kMaxSsdpReply) return std::nullopt;
    size_t lineEnd = datagram.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view status = datagram.substr(0, lineEnd);
    // The order of the two tests matters: substr(9, 3) throws on a line shorter than nine
    // characters, and the first test has already turned such a line away. Searches and
    // announcements from other hosts fail here too, as they do not start with a status.
    if (status.substr(0, 9) != "HTTP/1.1 " || status.substr(9, 3) != "200") return std::nullopt;
    SsdpReply out;
    size_t pos = lineEnd + 2;
    while (pos < datagram.size()) {
        size_t end = datagram.find("\r\n", pos);
        // The last line may lack its line break; it then runs to the end of the datagram.
        std::string_view line = datagram.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? datagram.size() : end + 2;
        if (line.empty()) break;
        // Splits at the first colon only, so values that hold colons themselves, such as
        // "uuid:1::x", stay whole. If a header is repeated, the last one counts.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "location") out.location = value;
        else if (name == "usn") out.usn = value;
        else if (name == "st") out.st = value;
    }
    if (out.location.empty()) return std::nullopt;
    return out;
}

// The first service of that type wins. An empty string stands for none, and ResolveSameOrigin
// refuses it as a reference.
std::string DeviceDescription::controlURLOf(std::string_view type) const {
    for (const ServiceEntry& s : services)
        if (s.serviceType == type) return s.controlURL;
    return {};
}

std::optional<DeviceDescription> ParseDescription(std::string_view xml) {
    if (xml.size() > kMaxDescription) return std::nullopt;
    DeviceDescription out;
    bool sawRootDevice = false;
    ServiceEntry current;
    ElementWalker walker([&](const std::vector<std::string>& path, const std::string& text) {
        const std::string& name = path.back();
        if (path.size() == 2 && path[0] == "root" && name == "URLBase") out.urlBase = text;
        if (path.size() == 2 && path[0] == "root" && name == "device") sawRootDevice = true;
        // The exact depth keeps this to the top device: an embedded one sits deeper and cannot
        // overwrite its name, UDN or type. Services, by contrast, are collected below at whatever
        // depth they appear.
        if (path.size() == 3 && path[0] == "root" && path[1] == "device") {
            if (name == "friendlyName") out.friendlyName = text;
            else if (name == "UDN") out.udn = text;
            else if (name == "deviceType") out.deviceType = text;
        }
        if (path.size() >= 2 && path[path.size() - 2] == "service") {
            if (name == "serviceType") current.serviceType = text;
            else if (name == "controlURL") current.controlURL = text;
        }
        // The service's own fields have closed by now, so current is complete. It is reset even
        // when the entry is dropped, or a service without a control URL would pass its type on to
        // the next.
        if (name == "service") {
            if (!current.serviceType.empty() && !current.controlURL.empty() && out.services.size() < 64)
                out.services.push_back(current);
            current = ServiceEntry{};
        }
    });
    if (!walker.walk(xml) || !sawRootDevice) return std::nullopt;
    return out;
}

// Turns a control URL from a description into an absolute one and refuses it unless host and port
// both match the base. The result spells out the port and has a lowercase host.
std::optional<std::string> ResolveSameOrigin(const std::string& base, const std::string& reference) {
    std::optional<UrlParts> b = splitHttpUrl(base);
    if (!b || reference.empty()) return std::nullopt;
    // Keeps blanks and control characters, line breaks among them, out of the resulting URL.
    for (char c : reference)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    std::string resolved;
    if (lower(reference.substr(0, std::min<size_t>(reference.size(), 8))).find("://") != std::string::npos) {
        resolved = reference;
    } else if (reference[0] == '/') {
        if (reference.size() > 1 && reference[1] == '/') return std::nullopt;  // scheme-relative
        resolved = "http://" + b->host + ":" + std::to_string(b->port) + reference;
    } else {
        // Replaces the last path segment: with a base path of /upnp/desc.xml, the reference
        // control/av gives /upnp/control/av. The path holds at least "/", so rfind finds one.
        std::string dir = b->path.substr(0, b->path.rfind('/') + 1);
        resolved = "http://" + b->host + ":" + std::to_string(b->port) + dir + reference;
    }
    // The result is split again, so the absolute and the built forms pass the same origin test.
    std::optional<UrlParts> r = splitHttpUrl(resolved);
    if (!r || r->host != b->host || r->port != b->port) return std::nullopt;
    return "http://" + r->host + ":" + std::to_string(r->port) + r->path;
}

// Leaves out the port. A URL that does not parse gives an empty string, which cannot equal a
// sender's address in the scanner.
std::string HostOf(const std::string& url) {
    std::optional<UrlParts> p = splitHttpUrl(url);
    return p ? p->host : std::string();
}

std::string BuildSoapRequest(const std::string& serviceType, const std::string& action,
                             const std::vector<std::pair<std::string, std::string>>& arguments) {
    Writer writer;
    VPLXmlWriter_InsertRaw(writer.w(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    // The number after the tag name counts the name and value pairs that follow, and must be
    // changed along with them.
    VPLXmlWriter_OpenTag(writer.w(), "s:Envelope", 2, "xmlns:s", "http://schemas.xmlsoap.org/soap/envelope/",
                         "s:encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/");
    VPLXmlWriter_OpenTag(writer.w(), "s:Body", 0);
    std::string tag = "u:" + action;
    VPLXmlWriter_OpenTag(writer.w(), tag.c_str(), 1, "xmlns:u", serviceType.c_str());
    // Arguments are written in the order given, which UPnP expects to be the order in the
    // service's description. Values are escaped, but names and the action become tag names and
    // must be valid as such.
    for (const auto& [name, value] : arguments) {
        VPLXmlWriter_OpenTag(writer.w(), name.c_str(), 0);
        VPLXmlWriter_InsertEscaped(writer.w(), value.c_str());
        VPLXmlWriter_CloseTag(writer.w());
    }
    return writer.finish();
}

std::optional<SoapReply> ParseSoapReply(std::string_view xml) {
    if (xml.size() > kMaxSoapReply) return std::nullopt;
    SoapReply out;
    bool sawBody = false;
    ElementWalker walker([&](const std::vector<std::string>& path, const std::string& text) {
        const std::string& name = path.back();
        // Set when Body closes, so a reply cut off before that point is refused.
        if (path.size() == 2 && path[0] == "Envelope" && name == "Body") sawBody = true;
        if (path.size() >= 2 && path[0] == "Envelope" && path[1] == "Body") {
            if (path.size() >= 3 && path[2] == "Fault") out.fault = true;
            if (name == "errorCode") {
                char* end = nullptr;
                long code = std::strtol(text.c_str(), &end, 10);
                // The whole text has to be a number from 1 to 99999: "701" is taken, "701x" is
                // not. Empty text needs its own test, since strtol then stops at the terminator as
                // well. Otherwise errorCode keeps its value.
                if (end && *end == '\0' && !text.empty() && code > 0 && code < 100000) out.errorCode = static_cast<int>(code);
            } else if (name == "errorDescription") {
                out.errorDescription = text;
            } else if (path.size() == 4 && path[2] != "Fault" && out.values.size() < 64) {
                out.values[name] = text;
            }
        }
    });
    if (!walker.walk(xml) || !sawBody) return std::nullopt;
    return out;
}

std::string BuildDidlLite(const std::string& title, const std::string& url, const std::string& mimeType,
                          const std::string& upnpClass, const std::string& albumArtURI) {
    Writer writer;
    VPLXmlWriter_OpenTag(writer.w(), "DIDL-Lite", 3, "xmlns", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
                         "xmlns:dc", "http://purl.org/dc/elements/1.1/", "xmlns:upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/");
    VPLXmlWriter_OpenTag(writer.w(), "item", 3, "id", "0", "parentID", "-1", "restricted", "1");
    VPLXmlWriter_OpenTag(writer.w(), "dc:title", 0);
    VPLXmlWriter_InsertEscaped(writer.w(), title.empty() ? "Untitled" : title.c_str());
    VPLXmlWriter_CloseTag(writer.w());
    VPLXmlWriter_OpenTag(writer.w(), "upnp:class", 0);
    VPLXmlWriter_InsertEscaped(writer.w(), upnpClass.c_str());
    VPLXmlWriter_CloseTag(writer.w());
    if (!albumArtURI.empty()) {
        VPLXmlWriter_OpenTag(writer.w(), "upnp:albumArtURI", 0);
        VPLXmlWriter_InsertEscaped(writer.w(), albumArtURI.c_str());
        VPLXmlWriter_CloseTag(writer.w());
    }
    // For video/mp4 this gives "http-get:*:video/mp4:*".
    std::string protocolInfo = "http-get:*:" + mimeType + ":*";
    VPLXmlWriter_OpenTag(writer.w(), "res", 1, "protocolInfo", protocolInfo.c_str());
    VPLXmlWriter_InsertEscaped(writer.w(), url.c_str());
    return writer.finish();
}

namespace {

// The whole-number run of digits at the start of `text`, taken off it; none without one
// or past `limit`.
std::optional<unsigned> takeDigits(std::string_view& text, unsigned limit) {
    size_t n = 0;
    while (n < text.size() && n < 7 && text[n] >= '0' && text[n] <= '9') ++n;
    // Eight or more digits are refused even with leading zeros. Seven at most give 9999999, so the
    // sum below cannot overflow.
    if (n == 0 || (n < text.size() && text[n] >= '0' && text[n] <= '9')) return std::nullopt;
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    text.remove_prefix(n);
    if (value > limit) return std::nullopt;
    return value;
}

}  // namespace

// Reads "1:02:03.5" as 3600 + 120 + 3 + 0.5 = 3723.5 seconds. Hours are required, so "02:03" is
// refused, and so is a fraction written as a ratio such as ".1/2", because of its slash.
std::optional<double> ParseTime(std::string_view text) {
    text = trim(text);
    if (text == "NOT_IMPLEMENTED" || text.empty()) return std::nullopt;
    // H+:MM:SS[.F+], each part digits only (a sign, blanks or an exponent are no time).
    const std::optional<unsigned> h = takeDigits(text, 100000);
    if (!h || text.empty() || text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    const std::optional<unsigned> m = takeDigits(text, 59);
    if (!m || text.empty() || text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    const std::optional<unsigned> whole = takeDigits(text, 59);
    if (!whole) return std::nullopt;
    double fraction = 0;
    if (!text.empty()) {
        // At most nine digits of a fraction count; more of them are digits still.
        if (text.front() != '.' || text.size() < 2) return std::nullopt;
        double numerator = 0, denominator = 1;
        for (char c : text.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            // Digits past the ninth are still checked but no longer change the value. For ".25"
            // the loop ends with 25 over 100.
            if (denominator < 1e9) {
                numerator = numerator * 10 + (c - '0');
                denominator *= 10;
            }
        }
        fraction = numerator / denominator;
    }
    return *h * 3600.0 + *m * 60.0 + *whole + fraction;
}

// Drops the fraction: 3723.9 becomes "1:02:03".
std::string FormatTime(double seconds) {
    // Written as a negated comparison so that NaN becomes 0 too; a test for seconds < 0 would let
    // it through to the cast to long, which is undefined for it.
    if (!(seconds > 0)) seconds = 0;
    // This is 100000 hours, the most that ParseTime accepts. It also catches infinity and fits a
    // 32-bit long.
    if (seconds > 360000000) seconds = 360000000;
    long total = static_cast<long>(std::floor(seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
    return buf;
}

}  // namespace cast_upnp
