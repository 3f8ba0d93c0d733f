// The media handler, first segment "mm": content and thumbnails of the objects that the
// user's media servers list in the media catalog.
//   /mm/<device: 16 hex digits>/c/<object: URL-safe base64>[/<name>.<extension>]
//   /mm/<device>/t/<object>/<collection: URL-safe base64>/<extension>
// Each request is answered, in this order, from the on-device thumbnail cache
// (thumbnails, when useThumbnailCache is set), from a pinned local copy (with byte
// ranges and DLNA headers), for a thumbnail whose media server is not reachable from
// the copy in the cloud storage service (downloaded into a temporary file that is
// deleted afterwards), or else relayed over the tunnel transport to the media server,
// with the format and size headers and the object's collection added and the session
// headers removed. No session check: cast devices fetch these addresses.
//
// A collection id that could leave the thumbnail folder ("/", "\", NUL, "..") and
// format or size values with control characters are answered 400. Once a 200 or 206
// head has gone out, a failing read or write ends the connection (non-zero result).
#ifndef ZQE_HTTPSVC_CCD_HANDLER_MM_HPP
#define ZQE_HTTPSVC_CCD_HANDLER_MM_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "pin_manager.hpp"
#include "util_mime_types.h"

namespace HttpSvc {
namespace Ccd {

class Handler_mm : public Handler {
public:
    explicit Handler_mm(HttpStream* hs);
    ~Handler_mm() override;
    int _Run() override;

    // Image types (thumbnails; a missing extension: "image/unknown") and image, audio
    // and video types merged, the first table winning (pinned content; missing:
    // "application/octet-stream"). Built on first use, then read-only.
    static const MimeTypeMap& PhotoMimeMap();
    static const MimeTypeMap& FileMimeMap();

private:
    // 0 with `answered` when the cache served the request; a non-zero result after the
    // head went out.
    int trySatisfyFromCache(bool& answered);
    // Whether the URL names a pinned object; the item found is kept for the send.
    bool isLocalReservedContent(const std::string& uri);
    int tryToSendLocalReservedContent(bool isHead, bool& sent);
    bool cloudPcIsAccessible();
    int getFromVcsServer(const std::string& folder, std::string& fileName);
    int forwardDownloadedVcsFile(const std::string& path);
    // 0 to relay; otherwise the request has been answered (`answered` set).
    int prepareRequest(bool& answered);

    // The pinned item isLocalReservedContent found for this request: the send does not
    // ask the store a second time for what it just answered.
    std::optional<pinned_media_item> pinned_;
};

// The device of a media URL ("/mm/" and 16 hexadecimal digits, not 0): 0 or
// CCD_ERROR_MCA_BAD_URL.
int MCAGetDeviceFromUrl(const std::string& url, uint64_t& deviceId);
// The parts of a media URL; the object id decoded unless `keepObjectEncoded`, the
// collection id always decoded. 0, CCD_ERROR_MCA_BAD_URL, CCD_ERROR_MCA_NOMEM.
int MCAParseUrl(const std::string& url, uint64_t& deviceId, std::string& kind, std::string& objectId,
                std::string& collectionId, std::string& extension, bool keepObjectEncoded);
// The URL cut after its object id segment; 0 or CCD_ERROR_MCA_BAD_URL.
int MCARemoveExtraInfoFromUrl(const std::string& url, std::string& out);
// Whether a decoded collection id is safe as a file name part ("/", "\", NUL or ".."
// are not).
bool MCAIsSafeCollectionId(const std::string& collectionId);

}  // namespace Ccd
}  // namespace HttpSvc

#endif
