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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------------------
// Request paths of the daemon's loopback service that carry names from outside
//
// A listed entry's path inside its dataset, a cloud document's name, a media object id, a
// local file's path: each builder puts every such name in as exactly one path segment
// (NSString::stringByAddingPercentEncodingForPathSegment: "/", "?", "#", "%" and the dot
// segments "." and ".." escaped too) after a fixed prefix of this code's own, and every
// query value escaped as one value (NSString::stringByAddingPercentEncodingForQueryValue).
// So whatever a name holds, the path begins with its prefix, has one segment per name
// after it, and carries no query but the one built. The local-service client and the URL
// loading send these paths exactly as built.

// Query pairs: names of this code's own, values from anywhere.
using QXQueryItems = std::vector<std::pair<std::string, std::string>>;

// "?name=value&name=value..." with each value escaped as one query value; "" for no pairs.
std::string QXQueryString(const QXQueryItems& items);

// "/rf/<kind>/<dataset id>/" and `path` (inside the dataset) as one segment. `kind` is
// "dir", "file" or "filemetadata".
std::string QXRemoteFilePath(std::string_view kind, uint64_t datasetId, std::string_view path);
// The address of a folder's listing: "/rf/dir/<dataset id>", then nothing for no folder,
// "//" for the dataset's root (""), else "/" and the folder as one segment.
std::string QXRemoteFolderPath(uint64_t datasetId, const std::optional<std::string>& folder);

// "/clouddoc/<kind>/" and the document's `name` as one segment, then the query. `kind` is
// "file" or "filemetadata".
std::string QXDocumentPath(std::string_view kind, std::string_view name, const QXQueryItems& query = {});

// "/mediafile/tag/<device id>/" and the media object id as one segment.
std::string QXTagEditPath(uint64_t deviceId, std::string_view objectId);

// "/minidms/pin" and a local file's path with each of its "/"-separated parts as one
// segment (the "/" between them kept), so a space, "%", "?", "#" or a ".." in a name stays
// part of the path.
std::string QXPinPath(std::string_view localPath);

// "/ds/datasetchanges/<dataset id>?changeSince=<version>".
std::string QXDatasetChangesPath(uint64_t datasetId, std::string_view sinceVersion);

#endif  // ZQE_APP_CLOUD_QXADDRESSES_H
