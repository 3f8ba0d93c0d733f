/*
 * Answers requests for /mm/ URLs, which name a device, a kind ("c" content or "t" thumbnail) and a
 * base64 object id. _Run tries the sources in a fixed order: a thumbnail file in the user's local
 * folder, a pinned local file, a download from VCS when the device that owns a thumbnail cannot be
 * reached, and last a relay to that device. The earlier steps report through an out flag whether
 * they have answered, because once a response head may be out no other source can be tried.
 * MCAParseUrl supplies the ids for the local and VCS steps, and prepareRequest rewrites the
 * request just before it is relayed. The user cache is read under a lock that is released before
 * file or network work starts.
 */
#include "HttpSvc_Ccd_Handler_mm.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "HttpSvc_Relays.hpp"
#include "MediaMetadataCache.hpp"
#include "SyncFeatureMgr.hpp"
#include "cache.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_util.hpp"
#include "DeviceStateCache.hpp"
#include "ccdi.hpp"
#include "file_utils.h"
#include "log.h"
#include "pin_manager.hpp"
#include "vcs.h"
#include "virtual_device.hpp"
#include "vpl_base64.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_th.h"
#include "vplex_http2.h"
#include "vplex_http_util.h"

namespace HttpSvc {
namespace Ccd {

namespace {

// The most of a file body one send takes (the stream goes from the file to the socket,
// so a larger piece costs no memory, only the time until a stop is seen).
constexpr size_t kCacheChunk = 256 * 1024;
constexpr size_t kPinnedChunk = 1024 * 1024;
// Four characters long; the offsets of 4 in the URL functions below depend on that length.
const char kMmPrefix[] = "/mm/";
// Sent unchanged with each pinned file, whatever its type, as the contentFeatures.dlna.org header.
const char kDlnaFeatures[] = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=00100000000000000000000000000000";

// Drops const because the %p conversions in the log calls are given a void*.
void* self(const Handler_mm* h) { return const_cast<Handler_mm*>(h); }

int decodeBase64(const std::string& text, std::string& out) {
    try {
        // An upper bound for the decoded size, with 3 bytes to spare for the rounding down: 8
        // characters reserve 9 bytes and decode to at most 6. The length passed to the decoder is
        // the room available on entry and the decoded size on return, to which the string is then
        // cut. The decoder's own result is not reported, so callers check for an empty string.
        out.resize(text.size() * 3 / 4 + 3);
    } catch (const std::bad_alloc&) {
        return CCD_ERROR_MCA_NOMEM;
    }
    size_t len = out.size();
    VPL_DecodeBase64(text.data(), text.size(), out.data(), &len);
    out.resize(len);
    return 0;
}

bool hasControlChar(const std::string& s) {
    // Read as unsigned char because a plain char may be signed, and the bytes of UTF-8 text from
    // 0x80 up would then be negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Whether `path` names something inside the folder `base`: below it and without "."
// or ".." components.
bool isUnder(const std::string& base, const std::string& path) {
    // The '/' right after the base keeps siblings out: with base "/a/b", the path "/a/bc/x" fails.
    // For the same reason the base must come without a trailing slash. The comparison is on the
    // text alone, and the file system is not asked.
    if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/')
        return false;
    std::vector<std::string> parts;
    size_t pos = base.size() + 1;
    // With "<=" the text after a final slash is looked at too: for base "/a/b" and path "/a/b/x/"
    // the last round finds an empty part at position 7 and refuses the path.
    while (pos <= path.size()) {
        size_t e = path.find('/', pos);
        if (e == std::string::npos) e = path.size();
        const std::string part = path.substr(pos, e - pos);
        if (part.empty() || part == "." || part == "..") return false;
        pos = e + 1;
    }
    return true;
}

// Sends `len` bytes of the open file from `start` as the body, at most `chunk` bytes a
// call (over a socket straight from the file, without a copy here); 0, or the code of the
// first failing send or read (a file shorter than announced fails).
int copyFileRange(HttpStream* hs, int fd, uint64_t start, uint64_t len, size_t chunk) {
    uint64_t at = start, left = len;
    while (left > 0) {
        // The last piece is shorter: 600 KiB with a chunk of 256 KiB is asked for as 256, 256 and
        // 88 KiB. If a send takes less than was asked for, the next round goes on from the byte
        // after the last one sent.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk));
        const ssize_t n = hs->WriteFileBody(fd, at, want);
        // Zero counts as a failure as well, since without progress the loop would not end. It
        // becomes VPL_ERR_IO so that the caller cannot take it for success.
        if (n <= 0) {
            LOG_ERROR("Failed to send the file at %llu: err %ld", static_cast<unsigned long long>(at),
                      static_cast<long>(n));
            return n < 0 ? static_cast<int>(n) : VPL_ERR_IO;
        }
        at += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
    }
    return 0;
}

// The "Range" of the request when this service serves it: one range. A list of ranges
// ("bytes=0-5, 7-8") is answered with the whole file and 200, which RFC 9110 14.2
// allows, instead of parts in a multipart body; false then and without the header.
bool singleRangeOf(HttpStream* hs, std::string& range) {
    if (hs->GetReqHeader(HttpHeader_Range, range) != 0) return false;
    return range.find(',') == std::string::npos;
}

// Answers with a thumbnail file (open, `size` bytes): the whole file (200), a range
// (206), or 416 for a range that does not parse or cannot be satisfied. 0, or the code of a failure after the
// head went out (the connection must then end).
int sendThumbnailFile(HttpStream* hs, int fd, uint64_t size, const std::string& extension) {
    SetStdResponseHeaders(hs);
    std::string range;
    // Both ends are inclusive, so the last byte of a 1000 byte file is 999. An empty file needs
    // its own case because size - 1 would wrap round to the largest 64-bit value.
    uint64_t start = 0, end = size == 0 ? 0 : size - 1;
    int status = 200;
    // For an empty file the header is ignored and the answer is 200 with length 0, as no byte
    // range could be satisfied.
    if (singleRangeOf(hs, range) && size > 0) {
        if (Util_ParseRange(&range, size, &start, &end) != 0) {
            hs->SetRespHeader(HttpHeader_ContentRange, "bytes */" + std::to_string(size));
            hs->SetRespHeader(HttpHeader_ContentLength, "0");
            hs->SetStatusCode(416);
            return hs->FlushRespHeader();
        }
        // A range that covers the whole file, such as 0-999 of 1000 bytes, is answered like a
        // request without one: 200 and no Content-Range.
        if (start != 0 || end != size - 1) {
            status = 206;
            hs->SetRespHeader(HttpHeader_ContentRange, "bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                                           "/" + std::to_string(size));
        }
    }
    // Inclusive ends again: bytes 100-199 make 100 bytes.
    const uint64_t len = size == 0 ? 0 : end - start + 1;
    hs->SetStatusCode(status);
    hs->SetRespHeader(HttpHeader_ContentLength, std::to_string(len));
    auto it = Handler_mm::PhotoMimeMap().find(extension);
    hs->SetRespHeader(HttpHeader_ContentType,
                      it != Handler_mm::PhotoMimeMap().end() ? it->second : HttpContentType_ImageUnknown);
    int rv = hs->FlushRespHeader(len > 0);
    // A HEAD request gets the same headers as a GET, with the length of the body it would have
    // had, and stops here.
    if (rv != 0 || hs->GetMethod() == "HEAD" || len == 0) return rv;
    return copyFileRange(hs, fd, start, len, kCacheChunk);
}

// The user's media-metadata dataset from the cache: the one the daemon core finds (and
// registers the catalog's sync features on), so a thumbnail is looked up where the
// media server published it.
int findMediaMetadataDataset(uint64_t userId, vplex::vsDirectory::DatasetDetail& out) {
    CacheAutoLock lock;
    int rv = lock.LockForRead();
    if (rv != 0) return rv;
    const CachePlayer* user = cache_getUserByUserId(userId);
    if (user == nullptr) return CCD_ERROR_NOT_SIGNED_IN;
    const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(*user);
    if (mm == nullptr) return CCD_ERROR_NOT_FOUND;
    // Copied while the lock is held, because mm points into the cache. The caller goes on to make
    // network calls with the copy and without the lock.
    out = *mm;
    return 0;
}

}  // namespace

const MimeTypeMap& Handler_mm::PhotoMimeMap() {
    // Built once, by the first caller; C++ makes other threads wait until the initialisation of a
    // local static is done. After that the map is only read, so the reference can be used without
    // a lock.
    static const MimeTypeMap map = [] {
        MimeTypeMap m;
        Util_FillImageMimeTypes(m);
        return m;
    }();
    return map;
}

const MimeTypeMap& Handler_mm::FileMimeMap() {
    static const MimeTypeMap map = [] {
        // insert() does not replace an entry that is already there, so an extension listed in more
        // than one table keeps the type merged first: image before audio before video. For the
        // same reason, entries of an earlier table left in part do no harm.
        MimeTypeMap merged, part;
        Util_FillImageMimeTypes(part);
        merged.insert(part.begin(), part.end());
        Util_FillAudioMimeTypes(part);
        merged.insert(part.begin(), part.end());
        Util_FillVideoMimeTypes(part);
        merged.insert(part.begin(), part.end());
        return merged;
    }();
    return map;
}

// ---------------------------------------------------------------------------------------
// URL parsing

int MCAGetDeviceFromUrl(const std::string& url, uint64_t& deviceId) {
    // Zero marks failure throughout, so an id of sixteen zeros is refused like a malformed one.
    deviceId = 0;
    // The prefix must stand at the very start here, unlike in MCAParseUrl, which also finds it
    // behind a scheme and host.
    if (url.rfind(kMmPrefix, 0) == 0) {
        const std::string digits = url.substr(4, 16);
        const size_t after = 4 + digits.size();
        // Exactly 16 digits must be followed by the end or a slash. In "/mm/00000000000000ab/c/x"
        // the digits fill positions 4 to 19 and position 20 is the slash; a seventeenth digit
        // there fails the test.
        if (digits.size() == 16 && (after == url.size() || url[after] == '/')) deviceId = Util_ParseHexU64(digits.c_str());
    }
    if (deviceId == 0) {
        LOG_ERROR("Malformed media URL: %s", url.c_str());
        return CCD_ERROR_MCA_BAD_URL;
    }
    return 0;
}

bool MCAIsSafeCollectionId(const std::string& c) {
    // The explicit length 3 puts the NUL character into the set, since a literal without it would
    // end there. The id comes out of base64 and can therefore hold any byte. Two dots in a row are
    // refused anywhere, even in "a..b".
    return c.find_first_of(std::string("/\\\0", 3)) == std::string::npos && c.find("..") == std::string::npos;
}

// Splits the URL from left to right. "/mm/00000000000000ab/t/b2Jq/Y29s/jpg" gives device 0xab,
// kind "t", object "obj", collection "col" and extension "jpg". With keepObjectEncoded the object
// stays "b2Jq", while the collection is decoded either way. The outputs are cleared first but
// filled along the way, so after an error they may hold part of a result and must not be used.
int MCAParseUrl(const std::string& url, uint64_t& deviceId, std::string& kind, std::string& objectId,
                std::string& collectionId, std::string& extension, bool keepObjectEncoded) {
    deviceId = 0;
    kind.clear();
    objectId.clear();
    collectionId.clear();
    extension.clear();
    auto bad = [&] {
        LOG_ERROR("Malformed media URL: %s", url.c_str());
        return CCD_ERROR_MCA_BAD_URL;
    };
    const size_t mm = url.find(kMmPrefix);
    if (mm == std::string::npos) return bad();
    const size_t devStart = mm + 4;
    const size_t devEnd = url.find('/', devStart);
    if (devEnd == std::string::npos) return bad();
    const std::string dev = url.substr(devStart, devEnd - devStart);
    deviceId = dev.size() == 16 ? Util_ParseHexU64(dev.c_str()) : 0;
    if (deviceId == 0) return bad();
    const size_t kindEnd = url.find('/', devEnd + 1);
    if (kindEnd == std::string::npos) return bad();
    kind = url.substr(devEnd + 1, kindEnd - devEnd - 1);
    if (kind != "c" && kind != "t") return bad();
    // A query may follow the object directly, so "?" ends it as well as "/".
    size_t objEnd = url.find_first_of("/?", kindEnd + 1);
    const std::string obj = url.substr(kindEnd + 1, objEnd == std::string::npos ? std::string::npos : objEnd - kindEnd - 1);
    if (keepObjectEncoded) {
        objectId = obj;
    } else {
        int rv = decodeBase64(obj, objectId);
        if (rv != 0) return rv;
    }
    // Catches both an empty segment and base64 text that decodes to nothing.
    if (objectId.empty()) return bad();
    // A URL that ends with the object, or goes on only with a query, is valid. Collection and
    // extension are then empty although the result is 0, so callers that need them have to check.
    if (objEnd == std::string::npos || url[objEnd] != '/') return 0;
    // The rest runs up to the query: ".../c/b2Jq/QUJD.mp4?fmt=x" leaves "QUJD.mp4".
    const std::string rest = url.substr(objEnd + 1, url.find('?', objEnd) == std::string::npos
                                                        ? std::string::npos
                                                        : url.find('?', objEnd) - objEnd - 1);
    // A thumbnail URL goes on with the base64 collection id and then the extension as a segment of
    // its own; content goes on with one segment of the form "<name>.<extension>".
    if (kind == "t") {
        const size_t colEnd = rest.find('/');
        int rv = decodeBase64(rest.substr(0, colEnd), collectionId);
        if (rv != 0) return rv;
        if (collectionId.empty()) return bad();
        if (colEnd != std::string::npos) {
            const size_t extEnd = rest.find('/', colEnd + 1);
            extension = rest.substr(colEnd + 1, extEnd == std::string::npos ? std::string::npos : extEnd - colEnd - 1);
        }
    } else {
        // The first dot counts, which fits a base64 name because that alphabet has no dot. A name
        // such as "a.b.mp4" would give the extension "b.mp4". Without a dot the extension stays
        // empty, and this is not an error.
        const size_t dot = rest.find('.');
        if (dot != std::string::npos) {
            const size_t extEnd = rest.find('/', dot + 1);
            extension = rest.substr(dot + 1, extEnd == std::string::npos ? std::string::npos : extEnd - dot - 1);
        }
    }
    return 0;
}

// Cuts off what follows the object id: "/mm/00000000000000ab/t/b2Jq/Y29s/jpg" becomes
// "/mm/00000000000000ab/t/b2Jq". If no slash follows the object, the URL is returned as it is,
// including a query. The 16 characters of the device id are only counted here; prepareRequest has
// them parsed afterwards.
int MCARemoveExtraInfoFromUrl(const std::string& url, std::string& out) {
    const size_t mm = url.find(kMmPrefix);
    // The size is tested before the character at mm + 20 is read, so a short URL ends here and not
    // in an access past its end.
    if (mm == std::string::npos || url.size() < mm + 4 + 16 + 1 || url[mm + 4 + 16] != '/') {
        LOG_ERROR("Malformed media URL: %s", url.c_str());
        return CCD_ERROR_MCA_BAD_URL;
    }
    const size_t kindEnd = url.find('/', mm + 4 + 16 + 1);
    if (kindEnd == std::string::npos) {
        LOG_ERROR("Malformed media URL: %s", url.c_str());
        return CCD_ERROR_MCA_BAD_URL;
    }
    const size_t objEnd = url.find('/', kindEnd + 1);
    out = objEnd == std::string::npos ? url : url.substr(0, objEnd);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Handler

Handler_mm::Handler_mm(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_mm[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}

Handler_mm::~Handler_mm() { LOG_INFO("Handler_mm[%p]: Destroyed", static_cast<void*>(this)); }

int Handler_mm::_Run() {
    const std::string uri = hs->GetUri();
    // A quick test on the text only; where it matters, the kind that MCAParseUrl returns is
    // compared too.
    const bool thumbnail = uri.find("/t/") != std::string::npos;
    if (thumbnail) {
        uint64_t device;
        std::string kind, object, collection, extension;
        // Done before any step builds a path, because the decoded collection id becomes part of a
        // folder name. A URL that does not parse is let through here and left to the later steps.
        if (MCAParseUrl(uri, device, kind, object, collection, extension, false) == 0 && kind == "t" &&
            !MCAIsSafeCollectionId(collection)) {
            LOG_ERROR("Handler_mm[%p]: Collection id of %s leaves the thumbnail folder", self(this), uri.c_str());
            SetResponse(hs, 400);
            return 0;
        }
    }
    // prepareRequest copies these values into headers of the relayed request, where a line break
    // would end the header early and start another.
    for (const char* name : {"fmt", "width", "height"}) {
        std::string value;
        if (hs->GetQuery(name, value) == 0 && hasControlChar(value)) {
            LOG_ERROR("Handler_mm[%p]: Control character in query %s", self(this), name);
            SetResponse(hs, 400);
            return 0;
        }
    }
    if (__ccdConfig.useThumbnailCache) {
        bool answered = false;
        int rv = trySatisfyFromCache(answered);
        // The flag decides, not the code: a hit whose sending failed must also end here, as its
        // head may already be out.
        if (answered) return rv;
    }
    if (isLocalReservedContent(uri)) {
        const std::string& method = hs->GetMethod();
        if (method != "GET" && method != "HEAD") {
            SetResponse(hs, 400);
            return -1;
        }
        // If the pinned file cannot be examined or read, sent stays false and the request goes on
        // to the other sources as if nothing were pinned.
        bool sent = false;
        int rv = tryToSendLocalReservedContent(method == "HEAD", sent);
        if (sent) {
            if (rv == VPL_ERR_CONNRESET)
                LOG_ERROR("Handler_mm[%p]: Connection was closed by peer. (rv = %d)", self(this), rv);
            else if (rv != 0)
                LOG_ERROR("Handler_mm[%p]: Error happened in tryToGetFromLocalFileSystem(). (rv = %d)", self(this), rv);
            return rv;
        }
    }
    // Only thumbnails have this way out. Full content is relayed to its device even when that
    // device seems to be unreachable.
    if (thumbnail && !cloudPcIsAccessible()) {
        LOG_INFO("CloudPC not accessible, fetch thumbnail from VCS");
        char folder[1024];
        CCDStorage_MakeHttpThumbTempPath(sizeof folder, folder, hs->GetUserId());
        int rv = Util_CreatePathEx(folder, true, false);
        if (rv != 0) {
            LOG_ERROR("Util_CreateDir(%s):%d", folder, rv);
            return rv;
        }
        std::string fileName;
        rv = getFromVcsServer(folder, fileName);
        if (rv != 0) {
            if (!hs->IsRespHeaderWritten()) SetResponse(hs, 400);
        } else {
            rv = forwardDownloadedVcsFile(std::string(folder) + "/" + fileName);
            // As long as no head went out, a 400 is a complete answer and the result becomes 0.
            // After the head the code is kept, because the client has been promised a length that
            // it did not get.
            if (rv != 0 && !hs->IsRespHeaderWritten()) {
                SetResponse(hs, 400);
                rv = 0;
            }
        }
        // getFromVcsServer sets the name before it downloads, so a partly written file is removed
        // as well. That the file does not exist is no error, since the download may have failed
        // before creating it.
        if (!fileName.empty()) {
            const std::string path = std::string(folder) + "/" + fileName;
            int d = VPLFile_Delete(path.c_str());
            if (d != 0 && d != VPL_ERR_NOENT) LOG_ERROR("VPLFile_Delete(%s):%d", path.c_str(), d);
        }
        return rv;
    }
    bool answered = false;
    // Whenever prepareRequest fails it has already answered 400, so 0 is returned and nothing is
    // relayed.
    if (prepareRequest(answered) != 0 || answered) return 0;
    return ForwardToServerCcd(hs);
}

// Each miss, including a lock that cannot be taken or a URL without collection or extension,
// returns 0 with answered false, and _Run moves on to the next source.
int Handler_mm::trySatisfyFromCache(bool& answered) {
    answered = false;
    const std::string uri = hs->GetUri();
    if (uri.find("/t/") == std::string::npos) return 0;
    uint64_t device;
    std::string kind, object, collection, extension;
    if (MCAParseUrl(uri, device, kind, object, collection, extension, false) != 0 || collection.empty() ||
        extension.empty())
        return 0;
    std::string base;
    {
        // The block limits the lock to reading the folder name, which is copied into base; the
        // file checks and the sending below run without it.
        CacheAutoLock lock;
        if (lock.LockForRead() != 0) return 0;
        const CachePlayer* user = cache_getUserByUserId(hs->GetUserId());
        if (user == nullptr) return 0;
        // A download path set for the user takes precedence over the default media folder.
        if (user->details().has_mm_thumb_download_path() && !user->details().mm_thumb_download_path().empty()) {
            base = user->details().mm_thumb_download_path();
        } else {
            char dir[1024];
            CCDStorage_MakeUserMmDirPath(sizeof dir, dir, hs->GetUserId());
            base = dir;
        }
    }
    // isUnder expects the separator directly after the base, so a trailing slash would make it
    // refuse each path.
    Util_TrimTrailingSlashesInPlace(base);
    std::string fileName;
    if (formThumbnailFilename(object, extension, fileName) != 0) return 0;
    // The URL does not say which catalog the object belongs to, so the three folders are tried in
    // turn and the first one with a readable regular file supplies the answer.
    for (auto type : {media_metadata::MM_CATALOG_MUSIC, media_metadata::MM_CATALOG_PHOTO,
                      media_metadata::MM_CATALOG_VIDEO}) {
        std::string dir;
        if (formMetadataCollectionFilename(base, type, MM_FORMAT_THUMBNAIL, device, collection, false, 0, dir) != 0)
            continue;
        const std::string path = dir + "/" + fileName;
        // Object, collection and extension all come from the URL, so the finished path is checked
        // once more before the file system sees it.
        if (!isUnder(base, path)) {
            LOG_ERROR("Handler_mm[%p]: Thumbnail path %s outside %s", self(this), path.c_str(), base.c_str());
            continue;
        }
        VPLFS_stat_t st;
        if (VPLFS_Stat(path.c_str(), &st) != 0 || st.type != VPLFS_TYPE_FILE) continue;
        if (VPLFile_CheckAccess(path.c_str(), R_OK) != 0) continue;
        const int fd = VPLFile_Open(path.c_str(), O_RDONLY, 0);
        if (!VPLFile_IsValidHandle(fd)) continue;
        // Set before sending: from here on a failure belongs to this response, and no other source
        // may write a second head.
        answered = true;
        int rv = sendThumbnailFile(hs, fd, st.size, extension);
        VPLFile_Close(fd);
        return rv;
    }
    LOG_INFO("Could not find thumbnail in cache.");
    return 0;
}

// Besides answering the question, this leaves the item it found in pinned_, which
// tryToSendLocalReservedContent then uses. The item is looked up by object id and device together.
bool Handler_mm::isLocalReservedContent(const std::string& uri) {
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    // The object id is the fourth segment, after "mm", the device and the kind.
    if (segments.size() < 4 || segments[3].empty()) {
        LOG_INFO("Handler_mm[%p]: Not local reserved content URL: %s", self(this), uri.c_str());
        return false;
    }
    uint64_t device;
    std::string kind, object, collection, extension;
    if (MCAParseUrl(uri, device, kind, object, collection, extension, false) != 0 || device == 0 || object.empty())
        return false;
    pinned_media_item item;
    if (PinnedMediaManager_GetPinnedMediaItem(object, device, item) != 0) return false;
    pinned_ = std::move(item);
    return true;
}

int Handler_mm::tryToSendLocalReservedContent(bool isHead, bool& sent) {
    sent = false;
    std::string uri = hs->GetUri();
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    if (segments.size() < 4 || segments[3].empty()) return -1;
    uri = uri.substr(0, uri.find('?'));
    uint64_t device;
    std::string kind, object, collection, extension;
    int rv = MCAParseUrl(uri, device, kind, object, collection, extension, false);
    if (rv != 0 || device == 0 || object.empty()) return rv != 0 ? rv : -1;
    pinned_media_item item;
    // The remembered item is used only if both ids match this URL; otherwise the store is asked
    // again.
    if (pinned_ && pinned_->object_id == object && pinned_->device_id == device)
        item = *pinned_;
    else if ((rv = PinnedMediaManager_GetPinnedMediaItem(object, device, item)) != 0)
        return rv;
    if (extension.empty()) {
        // Searching for the last slash or dot in one go tells an extension from a dot in a folder
        // name: "/a/song.mp3" gives "mp3", while "/a.b/song" stops at the slash and gives none.
        const size_t mark = item.path.find_last_of("/.");
        if (mark != std::string::npos && item.path[mark] == '.') extension = item.path.substr(mark + 1);
    }
    VPLFS_stat_t st;
    // Up to this point failures leave sent false, so the request can still be served from
    // elsewhere.
    if ((rv = VPLFS_Stat(item.path.c_str(), &st)) != 0) return rv;
    if ((rv = VPLFile_CheckAccess(item.path.c_str(), R_OK)) != 0) return rv;
    const uint64_t size = st.size;
    uint64_t start = 0, end = size == 0 ? 0 : size - 1;
    std::string range;
    if (singleRangeOf(hs, range)) {
        // A range that cannot be served gets 400 here, where sendThumbnailFile answers 416. An
        // empty file refuses each single range.
        if (Util_ParseRange(&range, size, &start, &end) != 0 || end < start || start > size || size == 0) {
            SetResponse(hs, 400);
            sent = true;
            return CCD_ERROR_PARAMETER;
        }
    }
    const uint64_t len = size == 0 ? 0 : end - start + 1;
    SetStdResponseHeaders(hs);
    if (size != 0 && (start != 0 || end != size - 1)) {
        hs->SetStatusCode(206);
        hs->SetRespHeader(HttpHeader_ContentRange, "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                       std::to_string(size));
    } else {
        hs->SetStatusCode(200);
    }
    hs->SetRespHeader(HttpHeader_ContentLength, std::to_string(len));
    auto it = FileMimeMap().find(extension);
    const std::string type = it != FileMimeMap().end() ? it->second : HttpContentType_AppOctetStream;
    hs->SetRespHeader(HttpHeader_ContentType, type);
    const bool streaming = type.rfind("video", 0) == 0 || type.rfind("audio", 0) == 0;
    hs->SetRespHeader("transferMode.dlna.org", streaming ? "Streaming" : "Interactive");
    hs->SetRespHeader("Connection", "close");
    hs->SetRespHeader("contentFeatures.dlna.org", kDlnaFeatures);
    // Set before the flush, because a flush that fails may already have written part of the head.
    sent = true;
    if ((rv = hs->FlushRespHeader(len > 0)) != 0) return rv;
    if (isHead) {
        LOG_INFO("Handler_mm[%p]: Is http HEAD, ignore content body.", self(this));
        return 0;
    }
    // The head has announced the length by now, so if the file cannot be opened only the return
    // code can tell the caller.
    const int fd = VPLFile_Open(item.path.c_str(), O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(fd)) return -1;
    rv = len == 0 ? 0 : copyFileRange(hs, fd, start, len, kPinnedChunk);
    if (VPLFile_Close(fd) != 0) LOG_ERROR("Handler_mm[%p]: VPLFile_Close() failed, rv = %d", self(this), rv);
    return rv;
}

// The device counts as reachable only if three things hold: its storage entry has a direct
// internal or proxy route, it is among the user's cached devices, and its connection state is
// online. The storage cluster id and the device id are compared with the same number from the URL.
bool Handler_mm::cloudPcIsAccessible() {
    uint64_t device;
    // With a URL that names no device, true makes _Run skip the VCS download and go on to
    // prepareRequest, which answers 400.
    if (MCAGetDeviceFromUrl(hs->GetUri(), device) != 0) return true;
    bool routed = false;
    bool linked = false;
    {
        CacheAutoLock lock;
        if (lock.LockForRead() != 0) return false;
        const CachePlayer* user = cache_getUserByUserId(hs->GetUserId());
        if (user == nullptr) {
            LOG_ERROR("Not Logged In:%llu", static_cast<unsigned long long>(hs->GetUserId()));
            return false;
        }
        for (const auto& s : user->details().cached_user_storage()) {
            if (s.storageclusterid() != device) continue;
            for (const auto& a : s.storageaccess())
                if (a.routetype() == vplex::vsDirectory::DIRECT_INTERNAL || a.routetype() == vplex::vsDirectory::PROXY)
                    routed = true;
        }
        for (const auto& d : user->details().cached_devices())
            if (d.deviceid() == device) linked = true;
    }
    bool online = false;
    // The state is asked for after the cache lock is released, and only when the other two
    // conditions hold.
    if (routed && linked) {
        ccd::DeviceConnectionStatus status;
        DeviceStateCache_GetDeviceConnectionStatus(device, &status);
        online = status.has_state() && status.state() == ccd::DEVICE_CONNECTION_ONLINE;
    }
    if (online) LOG_INFO("CloudPC is ONLINE, fetch thumbnail from %llu", static_cast<unsigned long long>(device));
    return online;
}

// Finds the component id and revision of the thumbnail, gets access information for them and
// downloads the file into folder. The mediaMetadataThumbVirtDownload setting chooses where the two
// numbers come from: the local sync feature lookup, or two requests to VCS.
int Handler_mm::getFromVcsServer(const std::string& folder, std::string& fileName) {
    const std::string uri = hs->GetUri();
    if (uri.find("/t/") == std::string::npos) {
        LOG_ERROR("Not a thumbnail request %s", uri.c_str());
        return -1;
    }
    uint64_t device;
    std::string kind, object, collection, extension;
    // The object id is kept encoded because the path on the server contains it in that form.
    int rv = MCAParseUrl(uri, device, kind, object, collection, extension, true);
    if (rv != 0) return rv;
    if (collection.empty() || extension.empty() || !MCAIsSafeCollectionId(collection)) return CCD_ERROR_MCA_BAD_URL;
    vplex::vsDirectory::DatasetDetail dataset;
    if ((rv = findMediaMetadataDataset(hs->GetUserId(), dataset)) != 0) {
        LOG_ERROR("GetMediaMetadataDatasetByUserId:%d", rv);
        return rv;
    }
    char devHex[17];
    snprintf(devHex, sizeof devHex, "%016llx", static_cast<unsigned long long>(device));
    // Device 0xab, collection "col", object "b2Jq" and extension "jpg" give
    // "ca00000000000000ab/cocol/b2Jq.jpg". This relative part is the same for all three thumbnail
    // types; the prefix tells them apart.
    const std::string rel = std::string("ca") + devHex + "/co" + collection + "/" + object + "." + extension;
    uint64_t compId = 0, revision = 0;
    std::string cloudPath;
    if (__ccdConfig.mediaMetadataThumbVirtDownload) {
        static const struct {
            ccd::SyncFeature_t feature;
            const char* prefix;
        } kTypes[] = {{ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, "/ph/t/"},
                      {ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, "/mu/t/"},
                      {ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, "/vi/t/"}};
        bool inCloud = false;
        rv = CCD_ERROR_NOT_FOUND;
        // The first feature that knows the path supplies the ids and also the prefix of the cloud
        // path. If none does, rv still holds the error of the last lookup.
        for (const auto& t : kTypes) {
            rv = SyncFeatureMgr_LookupComponentByPath(hs->GetUserId(), dataset.datasetid(), t.feature, rel, compId,
                                                      revision, inCloud);
            if (rv == 0) {
                cloudPath = t.prefix + rel;
                break;
            }
        }
        if (rv != 0) {
            LOG_ERROR("lookupThumbnailComponent(%s) returned: %d", rel.c_str(), rv);
            return CCD_ERROR_NOT_FOUND;
        }
        // The component is known locally but its file is not in the cloud, so there is nothing to
        // download.
        if (!inCloud) {
            LOG_ERROR("Thumbnail for \"%s\" is not on QXS", rel.c_str());
            return CCD_ERROR_NOT_FOUND;
        }
    } else {
        cloudPath = "/ph/t/" + rel;
        LOG_INFO("VCS uri %s", cloudPath.c_str());
    }
    vplex::vsDirectory::SessionInfo sessionInfo;
    const uint64_t userId = hs->GetUserId();
    if ((rv = Cache_GetSessionForVsdsCommon(&userId, -1, &sessionInfo)) != 0) return rv;
    // The media-metadata dataset's own storage server, as every storage call of the
    // daemon addresses it; the service address only when the dataset names none.
    std::string prefix;
    if (dataset.has_storageclusterhostname() && !dataset.storageclusterhostname().empty()) {
        prefix = "https://" + dataset.storageclusterhostname() + ":" + std::to_string(dataset.storageclusterport());
    } else {
        ccd::GetInfraHttpInfoInput in;
        in.set_user_id(userId);
        in.set_service(ccd::INFRA_HTTP_SERVICE_VCS);
        in.set_secure(true);
        ccd::GetInfraHttpInfoOutput out;
        if ((rv = CCDIGetInfraHttpInfo(in, out)) != 0) return rv;
        prefix = out.url_prefix();
    }
    VcsSession session(userId, VirtualDevice_GetDeviceId(), prefix, sessionInfo.sessionhandle(),
                       sessionInfo.serviceticket());
    VcsDataset vcsDataset(dataset.datasetid(), VcsCategory::metadata());
    if (!__ccdConfig.mediaMetadataThumbVirtDownload) {
        VPLHttp2 http;
        if ((rv = vcs_get_comp_id(session, http, vcsDataset, cloudPath, true, compId)) != 0) {
            LOG_ERROR("vcs_get_comp_id(%s):%d", cloudPath.c_str(), rv);
            return rv;
        }
        VPLHttp2 http2;
        VcsFileMetadataResponse meta;
        if ((rv = vcs_get_file_metadata(session, http2, vcsDataset, cloudPath, compId, true, meta)) != 0) {
            LOG_ERROR("vcs_get_file_metadata(%s):%d", cloudPath.c_str(), rv);
            return rv;
        }
        // Both the reported count and the list itself must be exactly one, which also makes the
        // access to element 0 below valid.
        if (meta.numOfRevisions != 1 || meta.revisionList.size() != 1) {
            LOG_ERROR("Server Error, more than one revision??? vcs_get_file_metadata(%llu,%s,%llu): numRevision:(%llu,%lu)",
                      static_cast<unsigned long long>(dataset.datasetid()), cloudPath.c_str(),
                      static_cast<unsigned long long>(compId), static_cast<unsigned long long>(meta.numOfRevisions),
                      static_cast<unsigned long>(meta.revisionList.size()));
            return CCD_ERROR_INTERNAL;
        }
        revision = meta.revisionList[0].revision;
    }
    // Component and revision alone would give two simultaneous requests for one thumbnail the same
    // file, and one could delete it while the other still sends it. The thread id and the time
    // keep the names apart. The name is set before the download so that _Run can clean up after a
    // failure too.
    fileName = std::to_string(compId) + "_" + std::to_string(revision) + "_" + std::to_string(VPLThread_GetNativeId()) +
               "_" + std::to_string(VPLTime_GetMonotonicTime());
    VcsAccessInfo access;
    {
        VPLHttp2 http;
        if ((rv = vcs_access_info_for_file_get(session, http, vcsDataset, cloudPath, compId, revision, true, access)) !=
            0) {
            LOG_ERROR("vcs_access_info_for_file_get(%s,%llu,%llu):%d", cloudPath.c_str(),
                      static_cast<unsigned long long>(compId), static_cast<unsigned long long>(revision), rv);
            return rv;
        }
    }
    VPLHttp2 http;
    if ((rv = vcs_s3_getFileHelper(access, http, nullptr, nullptr, folder + "/" + fileName, true)) != 0) {
        LOG_ERROR("vcs_s3_getFileHelper(%s):%d", fileName.c_str(), rv);
        return rv;
    }
    return 0;
}

int Handler_mm::forwardDownloadedVcsFile(const std::string& path) {
    uint64_t device;
    std::string kind, object, collection, extension;
    // The URL is parsed again for the extension, which decides the content type; the downloaded
    // file's own name has none.
    if (MCAParseUrl(hs->GetUri(), device, kind, object, collection, extension, false) != 0 || collection.empty() ||
        extension.empty())
        return -1;
    VPLFS_stat_t st;
    int rv = VPLFS_Stat(path.c_str(), &st);
    if (rv != 0) {
        LOG_ERROR("VPLFS_Stat(%s), just created, why missing?, %d", path.c_str(), rv);
        return rv;
    }
    const int fd = VPLFile_Open(path.c_str(), O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(fd)) return CCD_ERROR_INTERNAL;
    rv = sendThumbnailFile(hs, fd, st.size, extension);
    VPLFile_Close(fd);
    return rv;
}

// Turns the client's request into the one that is relayed: shortened URL, transcoding wishes as
// headers, target device set. Each failure answers 400 and sets answered, so the caller must not
// forward after one.
int Handler_mm::prepareRequest(bool& answered) {
    answered = false;
    std::string newUri;
    int rv = MCARemoveExtraInfoFromUrl(hs->GetUri(), newUri);
    if (rv != 0) {
        SetResponse(hs, 400);
        answered = true;
        return rv;
    }
    hs->SetUri(newUri);
    std::string fmt, width, height;
    if (hs->GetQuery("fmt", fmt) == 0) hs->SetReqHeader("qxt_xcode_fmt", fmt);
    // The size is passed on only as a pair, for example "320,240"; a width without a height is
    // ignored.
    if (hs->GetQuery("width", width) == 0 && hs->GetQuery("height", height) == 0)
        hs->SetReqHeader("qxt_xcode_dimension", width + "," + height);
    uint64_t device;
    std::vector<std::string> segments;
    VPLHttp_SplitUri(newUri, segments);
    if (MCAGetDeviceFromUrl(newUri, device) != 0 || segments.size() < 4 || segments[3].empty()) {
        SetResponse(hs, 400);
        answered = true;
        return CCD_ERROR_MCA_BAD_URL;
    }
    hs->SetDeviceId(device);
    std::string collectionId;
    // The collection id is an optional addition: if none is found for the object, the request goes
    // out without this header.
    if (GetOidCollectionId(device, segments[3], collectionId) == 0)
        hs->SetReqHeader(HttpHeader_qx_collectionId, collectionId);
    // Removed before forwarding, so the ticket and session handle the client sent to this service
    // are not passed on with its headers.
    hs->RemoveReqHeader(HttpHeader_qx_serviceTicket);
    hs->RemoveReqHeader(HttpHeader_qx_sessionHandle);
    return 0;
}

}  // namespace Ccd
}  // namespace HttpSvc
