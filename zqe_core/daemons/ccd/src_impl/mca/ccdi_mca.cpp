// The catalog query of the daemon interface: the catalog's answer, each element given the
// loopback URLs at which the local HTTP service serves its content and thumbnail.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ccd_error.h"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "file_utils.h"
#include "log.h"
#include "mca.hpp"

namespace {

// The text after the path's last "." when no "/" follows it; else empty.
std::string extensionOf(const std::string& path) {
    // Searching for either character at once keeps a dot in a directory name from counting:
    // "/a.b/c" stops at the last "/" and gives empty, while "/m/x.tar.gz" gives "gz". A path that
    // ends in "." also gives empty.
    const size_t at = path.find_last_of("/.");
    if (at == std::string::npos || path[at] != '.') return {};
    return path.substr(at + 1);
}

// On failure out keeps its old content and the encoder's code is returned.
int encodeUrlSafe(const std::string& bytes, std::string& out) {
    char* text = nullptr;
    size_t length = 0;
    const int rc = Util_EncodeBase64(bytes.data(), bytes.size(), &text, &length, false, true);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "Util_EncodeBase64", rc);
        return rc;
    }
    out.assign(text, length);
    // The encoder hands over a heap buffer; it is released here once out has its own copy.
    free(text);
    return 0;
}

// The extension comes from the path of the media file itself. An element that is no track, photo
// or video yields empty, which the caller accepts: its URL then goes without a suffix.
std::string contentExtension(const media_metadata::MCAMetadataQueryObject& o) {
    const media_metadata::ContentDirectoryObject& cdo = o.cdo();
    if (cdo.has_music_track()) return extensionOf(cdo.music_track().absolute_path());
    if (cdo.has_photo_item()) return extensionOf(cdo.photo_item().absolute_path());
    if (cdo.has_video_item()) return extensionOf(cdo.video_item().absolute_path());
    return {};
}

// A photo album is a field of the query object, not of its cdo, hence the last test on o. A music
// track has no branch and yields empty.
std::string thumbnailExtension(const media_metadata::MCAMetadataQueryObject& o) {
    const media_metadata::ContentDirectoryObject& cdo = o.cdo();
    if (cdo.has_music_album()) return extensionOf(cdo.music_album().album_thumbnail());
    if (cdo.has_video_item()) return extensionOf(cdo.video_item().thumbnail());
    if (cdo.has_photo_item()) return extensionOf(cdo.photo_item().thumbnail());
    if (o.has_photo_album()) return extensionOf(o.photo_album().thumbnail());
    return {};
}

bool wantsContentUrl(media_metadata::DBFilterType_t f) {
    return f == media_metadata::MCA_MDQUERY_MUSICTRACK || f == media_metadata::MCA_MDQUERY_PHOTOITEM ||
           f == media_metadata::MCA_MDQUERY_VIDEOITEM;
}

// Overlaps with wantsContentUrl: photos and videos get both URLs, tracks only a content URL, the
// two album kinds here only a thumbnail URL.
bool wantsThumbnailUrl(media_metadata::DBFilterType_t f) {
    return f == media_metadata::MCA_MDQUERY_MUSICALBUM || f == media_metadata::MCA_MDQUERY_PHOTOITEM ||
           f == media_metadata::MCA_MDQUERY_PHOTOALBUM || f == media_metadata::MCA_MDQUERY_VIDEOITEM;
}

}  // namespace

// Builds the path from device, kind and encoded id. For device 0xab, object id "abc", kind Content
// and suffix "YWJj.mp3" it ends in /mm/00000000000000ab/c/YWJj/YWJj.mp3. The suffix is appended as
// given, so the caller encodes what needs encoding.
int getUrl(uint64_t deviceId, const std::string& objectId, uint16_t port, McaUrlKind kind, const std::string& suffix,
           std::string& out) {
    std::string encodedId;
    const int rc = encodeUrlSafe(objectId, encodedId);
    if (rc != 0) return rc;
    // Sixteen zero-padded hex digits plus the terminator: the largest 64-bit id fits exactly.
    char device[17];
    snprintf(device, sizeof(device), "%016" PRIx64, deviceId);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mm/" + device + "/" +
                      (kind == McaUrlKind::Content ? "c" : "t") + "/" + encodedId;
    if (!suffix.empty()) url += "/" + suffix;
    out = std::move(url);
    return 0;
}

int CCDIMCAQueryMetadataObjects(const ccd::MCAQueryMetadataObjectsInput& request,
                                ccd::MCAQueryMetadataObjectsOutput& response) {
    int rc = 0;
    CcdiRpcLog log("MCAQueryMetadataObjects", request, &response, &rc);
    const media_metadata::DBFilterType_t filter = request.filter_field();
    const uint64_t deviceId = request.cloud_device_id();
    rc = MCAQueryMetadataObjects(deviceId, filter, request.search_field(), request.sort_field(),
                                 *response.mutable_content_objects());
    if (rc != 0) {
        LOG_WARN("MCAQueryMetadataObjects failed: %d", rc);
        return rc;
    }
    // Artist, genre and video album listings carry no URLs, so they return before the system state
    // is asked for.
    if (!wantsContentUrl(filter) && !wantsThumbnailUrl(filter)) return 0;

    ccd::GetSystemStateInput stateIn;
    stateIn.set_get_network_info(true);
    ccd::GetSystemStateOutput stateOut;
    rc = CCDIGetSystemState(stateIn, stateOut);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "CCDIGetSystemState", rc);
        return rc;
    }
    // Read once per call, so the URLs of one response share the same port.
    const uint16_t port = static_cast<uint16_t>(stateOut.network_info().proxy_agent_port());

    // A URL that cannot be formed leaves its element without it: the listing itself is
    // good, so the caller still gets the catalog's result.
    for (media_metadata::MCAMetadataQueryObject& o : *response.mutable_content_objects()) {
        const std::string& objectId = o.cdo().object_id();
        if (wantsContentUrl(filter)) {
            const std::string ext = contentExtension(o);
            std::string suffix;
            // A code of its own keeps one element's failure out of rc, whose address the RPC log
            // was given.
            int urlRc = 0;
            // Object id "abc" with a file "x.mp3" gives the suffix "YWJj.mp3". After a failed
            // encoding the appended extension does no harm, because urlRc stops the suffix from
            // being used.
            if (!ext.empty()) {
                urlRc = encodeUrlSafe(objectId, suffix);
                suffix += "." + ext;
            }
            std::string url;
            if (urlRc == 0) urlRc = getUrl(deviceId, objectId, port, McaUrlKind::Content, ext.empty() ? "" : suffix, url);
            if (urlRc == 0) {
                o.set_url(url);
            } else {
                LOG_ERROR("getContentUrl() device_id(%" PRIu64 ") object_id %s ext %s failed rv %d", deviceId,
                          objectId.c_str(), ext.c_str(), urlRc);
            }
        }
        if (wantsThumbnailUrl(filter)) {
            const std::string ext = thumbnailExtension(o);
            // An element without a thumbnail extension is passed over silently, unlike content,
            // where a missing extension only shortens the URL.
            if (!ext.empty()) {
                // Starts as the error, so an empty collection id skips both the encoding and
                // getUrl and ends in the log line below.
                int urlRc = CCD_ERROR_MCA_NO_COLLECTION_ID;
                std::string suffix, url;
                if (!o.collection_id().empty()) urlRc = encodeUrlSafe(o.collection_id(), suffix);
                // Here the suffix has two parts: collection id "abc" with thumbnail "t.jpg" gives
                // "YWJj/jpg".
                if (urlRc == 0) urlRc = getUrl(deviceId, objectId, port, McaUrlKind::Thumbnail, suffix + "/" + ext, url);
                if (urlRc == 0) {
                    o.set_thumbnail_url(url);
                    LOG_DEBUG("Thumb URL: %s", url.c_str());
                } else {
                    LOG_ERROR("getThumbUrl() device_id(%" PRIu64 ") object_id %s failed rv %d", deviceId,
                              objectId.c_str(), urlRc);
                }
            }
        }
        LOG_DEBUG("Found content: %s", o.ShortDebugString().c_str());
    }
    return 0;
}
