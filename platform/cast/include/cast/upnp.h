// The UPnP-AV wire pieces of the cast kit's renderer backend: SSDP search and replies,
// device descriptions, SOAP action requests and replies, DIDL-Lite item metadata and the
// "H:MM:SS" times of AVTransport.
//
// Everything parsed here comes from the local network and is treated as hostile: inputs
// above the size bounds are refused whole, XML is read with the project's streaming
// reader (no tree, bounded depth and text), and every field is optional. A parser
// returns none for input it cannot use; it never throws and never reads out of bounds.
//
// Thread safety: plain functions over values; call from any thread.
#ifndef ZQE_PLATFORM_CAST_UPNP_H
#define ZQE_PLATFORM_CAST_UPNP_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cast_upnp {

constexpr size_t kMaxSsdpReply = 2048;        // one datagram
constexpr size_t kMaxDescription = 64 * 1024;  // a device description
constexpr size_t kMaxSoapReply = 64 * 1024;    // one action reply
constexpr size_t kMaxFieldText = 2048;         // any one element's text that is kept

#define CAST_UPNP_MEDIA_RENDERER "urn:schemas-upnp-org:device:MediaRenderer:1"
#define CAST_UPNP_AVTRANSPORT "urn:schemas-upnp-org:service:AVTransport:1"
#define CAST_UPNP_RENDERING_CONTROL "urn:schemas-upnp-org:service:RenderingControl:1"

// UPnP errors of AVTransport that mean "this renderer cannot show that item".
constexpr int kUPnPErrorIllegalMimeType = 714;
constexpr int kUPnPErrorPlaySpeedNotSupported = 717;
constexpr int kUPnPErrorUnsupportedFormat = 716;  // "resource not found" on some renderers

// The M-SEARCH request for `searchTarget` with the given MX (seconds) and host
// ("239.255.255.250:1900" on the LAN; the unicast address in tests).
std::string BuildSearchRequest(const std::string& host, const std::string& searchTarget, int mx);

struct SsdpReply {
    std::string location;  // LOCATION
    std::string usn;       // USN
    std::string st;        // ST
};
// A search reply ("HTTP/1.1 200 OK" and header lines, names in any case). None when it
// is not one, is larger than kMaxSsdpReply, or has no LOCATION.
std::optional<SsdpReply> ParseSsdpReply(std::string_view datagram);

struct ServiceEntry {
    std::string serviceType;
    std::string controlURL;
};
struct DeviceDescription {
    std::string deviceType;
    std::string friendlyName;
    std::string udn;
    std::string urlBase;
    std::vector<ServiceEntry> services;  // of the root device and its embedded devices
    // The control URL of the first service of `type`, or empty.
    std::string controlURLOf(std::string_view type) const;
};
// A device description document. None above kMaxDescription, for XML the reader
// rejects, or without a root <device>.
std::optional<DeviceDescription> ParseDescription(std::string_view xml);

// `reference` resolved against `base` (an absolute http URL): absolute http URLs as they
// are, "/path" on the base's origin, other relative paths beside the base's path. None
// when the result is not http, or its host and port differ from the base's (a device
// may point only at itself).
std::optional<std::string> ResolveSameOrigin(const std::string& base, const std::string& reference);
// The host of an http URL ("http://HOST:port/..."), empty when none.
std::string HostOf(const std::string& url);

// A SOAP envelope calling `action` of `serviceType` with the arguments in order (values
// escaped). Empty when it does not fit the writer (64 KiB).
std::string BuildSoapRequest(const std::string& serviceType, const std::string& action,
                             const std::vector<std::pair<std::string, std::string>>& arguments);

struct SoapReply {
    bool fault = false;
    int errorCode = 0;                         // UPnP errorCode of a fault, 0 when none given
    std::string errorDescription;
    std::map<std::string, std::string> values;  // out arguments of a normal reply
};
// A SOAP reply (normal or fault). None above kMaxSoapReply or for XML without a Body.
std::optional<SoapReply> ParseSoapReply(std::string_view xml);

// DIDL-Lite of one item: title, resource URL with "http-get:*:<mime>:*", class and the
// album art URL when given. Empty when it does not fit.
std::string BuildDidlLite(const std::string& title, const std::string& url, const std::string& mimeType,
                          const std::string& upnpClass, const std::string& albumArtURI);

// "H:MM:SS" (fraction and "NOT_IMPLEMENTED" accepted) in seconds; none when not a time.
std::optional<double> ParseTime(std::string_view text);
// Seconds as "H:MM:SS" (negative as 0).
std::string FormatTime(double seconds);

}  // namespace cast_upnp

#endif
