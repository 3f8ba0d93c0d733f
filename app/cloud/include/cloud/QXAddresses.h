// Addresses built from parts that come from outside: the daemon's replies (a cloud PC's
// address and port, a pinned file's address) and the cloud's listings (a document's
// preview path). Each builder takes the parts one by one, checks each (a port is a number
// in range, an address is a dotted IPv4 address, a path begins with "/"), and checks the
// address it built: its host and port are the ones meant, or there is no address. Names
// that go into a path are escaped with NSString::stringByAddingPercentEncodingForPathSegment.
//
// Thread safety: plain functions of their arguments.
#ifndef ZQE_APP_CLOUD_QXADDRESSES_H
#define ZQE_APP_CLOUD_QXADDRESSES_H

#include <optional>
#include <string>

#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

// A port from a reply: an integer, or a text of decimal digits only (no sign, blank or
// other character), from 1 to 65535; none otherwise.
std::optional<int> QXPortOf(const NSValueBox& value);

// A dotted IPv4 address as the system reads it ("192.168.1.20"), written back in its own
// form; none for any other text (a host name, an address with a port or more).
std::optional<std::string> QXIPv4AddressOf(const std::string& text);

// `address` (an http URL) served from `ip`:`port` instead: "http://" + ip + ":" + port +
// the path, query and fragment of `address` as written (a path of "/" when it has none).
// None when `address` is no http URL, `ip` no dotted IPv4 address, `port` out of range, or
// the result's host and port are not `ip` and `port`.
std::optional<std::string> QXAddressOnHost(const std::string& address, const std::string& ip, int port);

// `path` (with its query) under `base` ("http://127.0.0.1:<port>", the loopback service):
// base + path. None when the path does not begin with "/", or when the result is no URL
// or its scheme, host and port are not the base's.
std::optional<NSURL> QXAddressUnderBase(const std::string& base, const std::string& path);

#endif  // ZQE_APP_CLOUD_QXADDRESSES_H
