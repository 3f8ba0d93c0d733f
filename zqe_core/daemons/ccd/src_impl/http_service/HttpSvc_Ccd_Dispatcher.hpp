// The entry of the local HTTP service's protocol: Dispatch picks the handler of a request
// by the first path segment, runs it once and says whether the connection may carry
// another request. Beside it what every handler shares: the handler base class, the
// session check, the reply functions that give each response the same standard headers,
// the header and content-type names, and the look-up of a media object's collection.
//
// Handlers answer every request themselves, errors included, and return 0; a non-zero
// result means the exchange on the stream failed and the connection must end.
//
// Who may ask what: the service listens on every local address because cast devices on
// the network fetch media; a peer that is not on the loopback address may only GET or
// HEAD under /mm (403 otherwise). Every other path checks the session headers.
//
// Thread safety: Dispatch runs on the thread of each connection, many at once; the
// handler table is built once and read-only; the catalog seam is swapped atomically.
#ifndef ZQE_HTTPSVC_CCD_DISPATCHER_HPP
#define ZQE_HTTPSVC_CCD_DISPATCHER_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "http_stream.h"
#include "media_metadata_types.pb.h"

namespace HttpSvc {
namespace Ccd {

// Header names (matched ignoring case).
extern const std::string HttpHeader_ContentLength;   // "Content-Length"
extern const std::string HttpHeader_ContentType;     // "Content-Type"
extern const std::string HttpHeader_ContentRange;    // "Content-Range"
extern const std::string HttpHeader_Date;            // "Date"
extern const std::string HttpHeader_Host;            // "Host"
extern const std::string HttpHeader_Range;           // "Range"
extern const std::string HttpHeader_qx_collectionId;  // "X-qx-collectionId"
extern const std::string HttpHeader_qx_origDeviceId;  // "X-qx-origDeviceId"
extern const std::string HttpHeader_qx_serviceTicket; // "X-qx-serviceTicket"
extern const std::string HttpHeader_qx_sessionHandle; // "X-qx-sessionHandle"
extern const std::string HttpHeader_qx_srcfile;       // "X-qx-srcfile"
extern const std::string HttpHeader_qx_userId;        // "X-qx-userId"
extern const std::string HttpHeader_qx_deviceId;      // "X-qx-deviceId"
extern const std::string HttpHeader_qx_datasetRelPath; // "X-qx-datasetRelPath"
extern const std::string HttpHeader_qx_tolerateFileMod; // "X-qx-tolerateFileMod"

// Content types.
extern const std::string HttpContentType_AppJson;         // "application/json"
extern const std::string HttpContentType_AppOctetStream;  // "application/octet-stream"
extern const std::string HttpContentType_ImageUnknown;    // "image/unknown"
extern const std::string HttpContentType_AudioUnknown;    // "audio/unknown"
extern const std::string HttpContentType_VideoUnknown;    // "video/unknown"
extern const std::string HttpContentType_TextPlain;       // "text/plain"

// The base of all handlers: one request on a borrowed stream.
class Handler {
public:
    explicit Handler(HttpStream* hs) : hs(hs) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Answers the request; 0, or non-zero when the connection must end.
    virtual int _Run() = 0;

    HttpStream* hs;
    bool ran = false;
};

// Runs the request on `hs`: 0 when the connection may carry another request (the rest
// of the request body is then read and dropped) or when it ends after the answer as
// hs->ConnectionEnds() tells; else non-zero (an unreadable head:
// CCD_ERROR_HTTP_HEAD_INCOMPLETE without an answer; a head over the parser's limits, a
// request whose body cannot be framed exactly or a request without a target: 400 with
// "Connection: close"; a failed handler: its code).
int Dispatch(HttpStream* hs);

// 0 when the request carries the signed-in session of the stream's user. Otherwise the
// request has been answered: -1 (400 for missing headers, 401 for wrong ones, with a JSON
// errMsg body), CCD_ERROR_NOMEM (500), or the session look-up's code (500).
int CheckReqHeaders(HttpStream* hs);

// Sets Date, Ext, Server, realTimeInfo.dlna.org, transferMode.dlna.org, Accept-Ranges
// and Connection on the response.
void SetStdResponseHeaders(HttpStream* hs);

// A complete response without body (Content-Length 0 unless the status has no body) /
// with a body and its content type (none when empty). Both return 0.
int SetResponse(HttpStream* hs, int status);
int SetResponse(HttpStream* hs, int status, const std::string& body, const std::string& contentType);

// The largest request body that a handler reads into memory (64 KiB).
inline constexpr uint64_t kMaxRequestBody = 64 * 1024;

// Reads the request's body whole: every byte that its Content-Length announces (none
// without the header), however many reads that takes. 0 and the body; otherwise the
// request has been answered: 413 for a body over kMaxRequestBody
// (CCD_ERROR_HTTP_BODY_TOO_LARGE), 400 when the stream ends or fails before the body is
// complete (the read's code, or CCD_ERROR_HTTP_GENERIC).
int ReadRequestBody(HttpStream* hs, std::string& body);

// Sets the request header X-qx-deviceId to this device's id in decimal.
void SetDeviceIdHeader(HttpStream* hs);

// The collection of the media object `oidBase64` in the catalog of device `deviceId`:
// 0 and the percent-encoded collection id; CCD_ERROR_NOT_FOUND when no catalog type
// holds the object (or no catalog is reachable); CCD_ERROR_NOMEM.
int GetOidCollectionId(uint64_t deviceId, const std::string& oidBase64, std::string& collectionId);

// Looks the media object `objectId` (its bytes) up in the catalog of device `deviceId`,
// trying the filter types in order; the first type that yields an object settles it.
// 0 and the object in *found (may be null); CCD_ERROR_NOT_FOUND when no type holds it or
// no catalog is installed; a failing query's code when `stopOnError`, else failing
// queries count as empty.
int CatalogFindObject(uint64_t deviceId, const std::string& objectId, const std::vector<int>& types, bool stopOnError,
                      media_metadata::MCAMetadataQueryObject* found);

// Whether a request may be served to `peerAddr` (network order): every request from the
// loopback address, only GET and HEAD under /mm from anywhere else.
bool IsAllowedForPeer(uint32_t peerAddr, const std::string& method, const std::string& uri);

// The catalog query the collection look-up uses (the media catalog's
// MCAQueryMetadataObjects: device, filter type 1-8, search text, sort text, out results);
// none installed: every look-up finds nothing.
typedef int (*CatalogQueryFn)(uint64_t deviceId, int filterType, const std::string& search, const std::string& sort,
                              google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>& out);
void SetCatalogQuery(CatalogQueryFn fn);

}  // namespace Ccd
}  // namespace HttpSvc

#endif
