/*
 * Routes one HTTP request to the handler named by the first segment of its path, and holds the
 * helpers that handlers share for checking credentials, answering, reading a body and searching
 * the catalog. Dispatch first refuses bad heads and barred peers, then creates a handler, runs it
 * and drops what is left of the body so that the connection can carry another request. Responses
 * follow a fixed order: standard headers, status, own headers, flush, then body bytes. State
 * shared between requests is limited to the constant tables and one atomic catalog function
 * pointer.
 */
#include "HttpSvc_Ccd_Dispatcher.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <vector>

#include "HttpSvc_Ccd_Handler_clouddoc.hpp"
#include "HttpSvc_Ccd_Handler_minidms.hpp"
#include "HttpSvc_Ccd_Handler_mm.hpp"
#include "HttpSvc_Ccd_Handler_rf.hpp"
#include "HttpSvc_Ccd_Handlers.hpp"
#include "cache.hpp"
#include "ccd_error.h"
#include "log.h"
#include "virtual_device.hpp"
#include "vpl_base64.h"
#include "vpl_string.h"
#include "vplex_http_util.h"

namespace HttpSvc {
namespace Ccd {

// These are std::string objects built during static initialisation, so code in another file that
// runs before main must not rely on them.
const std::string HttpHeader_ContentLength = "Content-Length";
const std::string HttpHeader_ContentType = "Content-Type";
const std::string HttpHeader_ContentRange = "Content-Range";
const std::string HttpHeader_Date = "Date";
const std::string HttpHeader_Host = "Host";
const std::string HttpHeader_Range = "Range";
const std::string HttpHeader_qx_collectionId = "X-qx-collectionId";
const std::string HttpHeader_qx_origDeviceId = "X-qx-origDeviceId";
const std::string HttpHeader_qx_serviceTicket = "X-qx-serviceTicket";
const std::string HttpHeader_qx_sessionHandle = "X-qx-sessionHandle";
const std::string HttpHeader_qx_srcfile = "X-qx-srcfile";
const std::string HttpHeader_qx_userId = "X-qx-userId";
const std::string HttpHeader_qx_deviceId = "X-qx-deviceId";
const std::string HttpHeader_qx_datasetRelPath = "X-qx-datasetRelPath";
const std::string HttpHeader_qx_tolerateFileMod = "X-qx-tolerateFileMod";

const std::string HttpContentType_AppJson = "application/json";
const std::string HttpContentType_AppOctetStream = "application/octet-stream";
const std::string HttpContentType_ImageUnknown = "image/unknown";
const std::string HttpContentType_AudioUnknown = "audio/unknown";
const std::string HttpContentType_VideoUnknown = "video/unknown";
const std::string HttpContentType_TextPlain = "text/plain";

namespace {

// A request body left unread by its handler is read and dropped up to this size, so
// the next request on the connection starts where it should; a longer one ends the
// connection instead.
constexpr uint64_t kMaxBodyToDiscard = 1024 * 1024;

typedef Handler* (*HandlerCreator)(HttpStream* hs);

// With nothrow, a failed allocation of the handler gives a null pointer, which Dispatch turns into
// a 500 answer.
template <class T>
Handler* createHandler(HttpStream* hs) {
    return new (std::nothrow) T(hs);
}

// Maps the first path segment to a creator function; the match is exact, including case. Both "rf"
// and "media_rf" lead to Handler_rf, so a change to that handler affects both paths.
const std::map<std::string, HandlerCreator>& HandlerCreatorJumpTable() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together, and being const it needs no lock afterwards.
    static const std::map<std::string, HandlerCreator> table = {
        {"clouddoc", &createHandler<Handler_clouddoc>},
        {"cmd", &createHandler<Handler_cmd>},
        {"ds", &createHandler<Handler_ds>},
        {"mediafile", &createHandler<Handler_mediafile>},
        {"media_rf", &createHandler<Handler_rf>},
        {"mm", &createHandler<Handler_mm>},
        {"rf", &createHandler<Handler_rf>},
        {"minidms", &createHandler<Handler_minidms>},
    };
    return table;
}

// Null until SetCatalogQuery is called; until then every catalog search ends as not found. It is
// atomic because it can be replaced while requests are searching.
std::atomic<CatalogQueryFn> catalogQuery{nullptr};

// The signed-in user's session handle and service ticket, read from the cache.
int getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket) {
    // The player pointer refers into the cache, so it is used only while this lock is held; the
    // handle and ticket are copied out before the lock goes.
    CacheAutoLock lock;
    int rv = lock.LockForRead();
    if (rv != 0) return rv;
    const CachePlayer* player = cache_getUserByUserId(userId);
    if (player == nullptr) return CCD_ERROR_NOT_SIGNED_IN;
    sessionHandle = player->details().session().session_handle();
    serviceTicket = player->details().session().vs_ticket();
    return 0;
}

// An answer that also ends the connection.
void answerAndClose(HttpStream* hs, int status) {
    SetStdResponseHeaders(hs);
    // Asked for before the flush, while the response head can still be changed.
    hs->CloseAfterResponse();
    hs->SetStatusCode(status);
    hs->SetRespHeader(HttpHeader_ContentLength, "0");
    hs->FlushRespHeader();
}

// Reads and drops what the handler left of the request body; 0, or non-zero when the
// connection must end.
int discardRestOfBody(HttpStream* hs) {
    uint64_t left = hs->GetReqBodyBytesLeft();
    // A connection that ends after this answer has no next request to find.
    if (left == 0 || hs->ConnectionEnds()) return 0;
    // Exactly 1048576 bytes are still read and dropped; one byte more gives the error, which costs
    // the client its connection but spares a long read.
    if (left > kMaxBodyToDiscard) {
        LOG_INFO("Dispatcher: HttpStream[%p]: %llu unread body bytes; closing", static_cast<void*>(hs),
                 static_cast<unsigned long long>(left));
        return CCD_ERROR_HTTP_GENERIC;
    }
    std::vector<char> buf(16 * 1024);
    for (;;) {
        ssize_t n = hs->Read(buf.data(), buf.size());
        // Zero means the stream has nothing more to give. If body bytes are still owed at that
        // point, the client stopped early and the position of a next request is unknown, so this
        // is an error.
        if (n == 0) return hs->GetReqBodyBytesLeft() == 0 ? 0 : CCD_ERROR_HTTP_GENERIC;
        if (n < 0) return static_cast<int>(n);
    }
}

// Replaces body instead of adding to it. The message goes in unescaped, so callers must pass text
// without quotes, backslashes or control characters.
void appendJsonErrMsg(std::string& body, const std::string& msg) { body = "{\"errMsg\":\"" + msg + "\"}"; }

}  // namespace

// Decides by address whether a peer may make this request. Loopback peers may do everything;
// others may only GET or HEAD paths whose first segment is "mm". A path without segments is
// refused to them.
bool IsAllowedForPeer(uint32_t peerAddr, const std::string& method, const std::string& uri) {
    if ((ntohl(peerAddr) >> 24) == 127) return true;
    if (method != "GET" && method != "HEAD") return false;
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    return !segments.empty() && segments[0] == "mm";
}

// The result speaks about the connection, not the HTTP status: a request answered here with 403 or
// 400 can still return 0 once its body has been dropped. For a missing head nothing is sent and
// only the code is returned.
int Dispatch(HttpStream* hs) {
    switch (hs->GetHeadState()) {
    case HttpStream::HeadState::kMissing:
        return CCD_ERROR_HTTP_HEAD_INCOMPLETE;
    case HttpStream::HeadState::kRejected:
        // Over its limits, or framed so that its end cannot be known exactly.
        LOG_WARN("Dispatcher: HttpStream[%p]: request head refused", static_cast<void*>(hs));
        answerAndClose(hs, 400);
        return CCD_ERROR_PARAMETER;
    case HttpStream::HeadState::kComplete:
        break;
    }
    const std::string uri = hs->GetUri();
    if (uri.empty()) {
        LOG_WARN("Dispatcher: HttpStream[%p]: request without a target", static_cast<void*>(hs));
        answerAndClose(hs, 400);
        return CCD_ERROR_PARAMETER;
    }
    std::string te;
    if (hs->GetReqHeader("Transfer-Encoding", te) == 0) {
        // A body whose end this service cannot find would be read as the next request.
        LOG_WARN("Dispatcher: HttpStream[%p]: request with Transfer-Encoding %s refused", static_cast<void*>(hs),
                 te.c_str());
        answerAndClose(hs, 400);
        return CCD_ERROR_PARAMETER;
    }
    // This comes before the handler lookup, so a barred peer gets 403 whether or not the service
    // exists.
    if (!IsAllowedForPeer(hs->GetPeerAddr(), hs->GetMethod(), uri)) {
        LOG_WARN("Dispatcher: HttpStream[%p]: %s %s refused to a peer off the loopback address",
                 static_cast<void*>(hs), hs->GetMethod().c_str(), uri.c_str());
        // SetResponse leaves the connection open, unlike answerAndClose, so the unread body must
        // be dropped before returning. The same holds for the refusals below.
        SetResponse(hs, 403);
        return discardRestOfBody(hs);
    }
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    if (segments.empty() || segments[0].empty()) {
        LOG_ERROR("Dispatcher: Unexpected URI %s", uri.c_str());
        SetResponse(hs, 400);
        return discardRestOfBody(hs);
    }
    const auto& table = HandlerCreatorJumpTable();
    auto it = table.find(segments[0]);
    if (it == table.end()) {
        LOG_ERROR("Dispatcher: No handler for service %s", segments[0].c_str());
        SetResponse(hs, 400);
        return discardRestOfBody(hs);
    }
    std::unique_ptr<Handler> handler(it->second(hs));
    if (!handler) {
        LOG_ERROR("Dispatcher: No memory to create handler for service %s", segments[0].c_str());
        SetResponse(hs, 500);
        return discardRestOfBody(hs);
    }
    LOG_INFO("Dispatcher: Dispatching HttpStream[%p]: %s %s", static_cast<void*>(hs), hs->GetMethod().c_str(),
             uri.c_str());
    int err;
    // The flag is set before _Run, so one handler object cannot be run a second time, even after a
    // failure.
    if (handler->ran) {
        err = CCD_ERROR_HTTP_GENERIC;
    } else {
        handler->ran = true;
        err = handler->_Run();
    }
    // After a handler error the rest of the body is not read and the handler's code goes back as
    // it is. Only a successful run is followed by the discard, whose result then replaces the 0.
    if (err != 0) {
        LOG_ERROR("Dispatcher: Handler failed: err %d", err);
    } else {
        LOG_INFO("Dispatcher: HttpStream[%p] outcome: status %d", static_cast<void*>(hs), hs->GetStatusCode());
        err = discardRestOfBody(hs);
    }
    return err;
}

// Compares the three credential headers with the signed-in user's session. On failure it has
// already sent the answer, so a handler must stop on a non-zero result and not respond again.
// Missing headers give 400, wrong values 401, and a session that cannot be read 500.
int CheckReqHeaders(HttpStream* hs) {
    std::string userIdText, handleText, ticketText, msg;
    int err;
    if ((err = hs->GetReqHeader(HttpHeader_qx_userId, userIdText)) != 0) {
        LOG_ERROR("Failed to find x-qx-userId: err %d", err);
        msg += "Failed to find x-qx-userId.  ";
    }
    if ((err = hs->GetReqHeader(HttpHeader_qx_sessionHandle, handleText)) != 0) {
        LOG_ERROR("Failed to find x-qx-sessionHandle missing: err %d", err);
        msg += "Failed to find x-qx-sessionHandle.  ";
    }
    if ((err = hs->GetReqHeader(HttpHeader_qx_serviceTicket, ticketText)) != 0) {
        LOG_ERROR("Failed to find x-qx-serviceTicket: err %d", err);
        msg += "Failed to find x-qx-serviceTicket.  ";
    }
    std::string body;
    if (!msg.empty()) {
        appendJsonErrMsg(body, msg);
        SetResponse(hs, 400, body, HttpContentType_AppJson);
        return CCD_ERROR_HTTP_GENERIC;
    }
    std::string ticket;
    try {
        // Four Base64 characters carry three bytes, so this is the most the text can hold: 28
        // characters give room for 21 bytes. With one padding character only 20 are decoded, and
        // the resize after decoding cuts the string to that length, without which the comparison
        // below would fail.
        ticket.resize(ticketText.size() * 3 / 4);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("Out of memory");
        SetResponse(hs, 500);
        return CCD_ERROR_NOMEM;
    }
    size_t ticketLen = ticket.size();
    VPL_DecodeBase64(ticketText.data(), ticketText.size(), ticket.data(), &ticketLen);
    ticket.resize(ticketLen);

    uint64_t userId = 0;
    // The claimed user must be the one the stream already belongs to, so the header cannot select
    // another user's session in the lookup below.
    if (!VPLConv_ParseDecimal(userIdText, userId) || userId != hs->GetUserId()) {
        LOG_ERROR("Invalid UserID");
        appendJsonErrMsg(body, "Invalid userId.  ");
        SetResponse(hs, 401, body, HttpContentType_AppJson);
        return CCD_ERROR_HTTP_GENERIC;
    }
    uint64_t sessionHandle = 0;
    std::string serviceTicket;
    if ((err = getSession(userId, sessionHandle, serviceTicket)) != 0) {
        LOG_ERROR("Cache_GetSessionForVsdsByUser failed: err %d", err);
        SetResponse(hs, 500);
        return err;
    }
    uint64_t handle = 0;
    if (!VPLConv_ParseDecimal(handleText, handle) || handle != sessionHandle) {
        LOG_ERROR("Invalid SessionHandle");
        msg += "Invalid sessionHandle.  ";
    }
    // Both sides are raw ticket bytes, since the header was decoded above. Handle and ticket are
    // both checked before answering, so one response can report both.
    if (ticket != serviceTicket) {
        LOG_ERROR("Invalid ServiceTicket");
        msg += "Invalid serviceTicket.  ";
    }
    if (!msg.empty()) {
        appendJsonErrMsg(body, msg);
        SetResponse(hs, 401, body, HttpContentType_AppJson);
        return CCD_ERROR_HTTP_GENERIC;
    }
    return 0;
}

void SetStdResponseHeaders(HttpStream* hs) {
    char date[64];
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    // The result, such as "Sun, 06 Nov 1994 08:49:37 GMT", takes 29 characters and a terminator in
    // the C locale. The day and month names follow the process locale.
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    hs->SetRespHeader(HttpHeader_Date, date);
    hs->SetRespHeader("Ext", "");
    hs->SetRespHeader("Server", "Norvel Media Streaming Server");
    hs->SetRespHeader("realTimeInfo.dlna.org", "DLNA.ORG_TLAG=*");
    hs->SetRespHeader("transferMode.dlna.org", "Interactive");
    hs->SetRespHeader("Accept-Ranges", "bytes");
    hs->SetRespHeader("Connection", "Keep-Alive");
}

int SetResponse(HttpStream* hs, int status) {
    SetStdResponseHeaders(hs);
    hs->SetStatusCode(status);
    // A zero length tells a client on a kept-alive connection that the answer is complete. It is
    // left out for 1xx and for statuses defined to have no body.
    if (status >= 200 && !http_status_has_no_body(status)) hs->SetRespHeader(HttpHeader_ContentLength, "0");
    hs->FlushRespHeader();
    return 0;
}

int SetResponse(HttpStream* hs, int status, const std::string& body, const std::string& contentType) {
    SetStdResponseHeaders(hs);
    hs->SetStatusCode(status);
    hs->SetRespHeader(HttpHeader_ContentLength, std::to_string(body.size()));
    if (!contentType.empty()) hs->SetRespHeader(HttpHeader_ContentType, contentType);
    hs->FlushRespHeader();
    if (!body.empty()) hs->Write(body.data(), body.size());
    return 0;
}

// Must run before anything else reads from the stream, because it finds the body by looking for
// the end of the head. Without a Content-Length the body is empty and the result 0. On each error
// the answer has already been sent.
int ReadRequestBody(HttpStream* hs, std::string& body) {
    body.clear();
    std::string clText;
    if (hs->GetReqHeader(HttpHeader_ContentLength, clText) != 0) return 0;
    uint64_t length = 0;
    if (!http_parse_content_length(clText, length)) {
        LOG_ERROR("HttpStream[%p]: Bad Content-Length %s", static_cast<void*>(hs), clText.c_str());
        SetResponse(hs, 400);
        return CCD_ERROR_HTTP_GENERIC;
    }
    // Checked on the declared length, before any body byte is stored, so an oversized request
    // costs no memory.
    if (length > kMaxRequestBody) {
        LOG_ERROR("HttpStream[%p]: Request body of %s bytes over the limit", static_cast<void*>(hs), clText.c_str());
        SetResponse(hs, 413);
        return CCD_ERROR_HTTP_BODY_TOO_LARGE;
    }
    // Read hands out the rebuilt head first, then exactly Content-Length body bytes.
    std::string all;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = hs->Read(buf, sizeof buf);
        if (n < 0) {
            LOG_ERROR("Failed to read from HttpStream[%p]: err %ld", static_cast<void*>(hs), static_cast<long>(n));
            SetResponse(hs, 400);
            return static_cast<int>(n);
        }
        if (n == 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    // The first blank line ends the head; later ones belong to the body. For "POST / HTTP/1.1"
    // followed directly by the blank line, end is 15 and the body starts at 19.
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || hs->GetReqBodyBytesLeft() != 0) {
        LOG_ERROR("HttpStream[%p]: Request ended before its body", static_cast<void*>(hs));
        SetResponse(hs, 400);
        return CCD_ERROR_HTTP_GENERIC;
    }
    body = all.substr(end + 4);
    return 0;
}

void SetDeviceIdHeader(HttpStream* hs) {
    hs->SetReqHeader(HttpHeader_qx_deviceId, std::to_string(VirtualDevice_GetDeviceId()));
}

void SetCatalogQuery(CatalogQueryFn fn) { catalogQuery.store(fn); }

// Searches the types in the given order and stops at the first one with a match, so the order
// decides which object wins. With stopOnError false a failing type is skipped, and a search in
// which every type fails looks the same as one without a match. The found pointer may be null when
// only existence matters.
int CatalogFindObject(uint64_t deviceId, const std::string& objectId, const std::vector<int>& types, bool stopOnError,
                      media_metadata::MCAMetadataQueryObject* found) {
    // The id goes into the catalog's search text as a quoted literal, its quotes doubled:
    // the catalog binds every literal, so the id cannot change the query.
    std::string quoted;
    for (char c : objectId) {
        quoted += c;
        // An id of a'b becomes 'a''b' in the search text, which reads back as the single value
        // a'b.
        if (c == '\'') quoted += '\'';
    }
    const std::string search = "object_id = '" + quoted + "'";
    // Loaded once, so the null check and all calls in the loop use the same function even if
    // SetCatalogQuery runs meanwhile.
    CatalogQueryFn query = catalogQuery.load();
    if (query == nullptr) return CCD_ERROR_NOT_FOUND;
    google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject> results;
    for (int type : types) {
        results.Clear();
        int rv = query(deviceId, type, search, "", results);
        if (rv != 0 && stopOnError) return rv;
        if (rv == 0 && results.size() > 0) {
            if (found != nullptr) *found = results.Get(0);
            return 0;
        }
    }
    return CCD_ERROR_NOT_FOUND;
}

// Decodes the object id, looks it up under types 1 to 8 and returns its collection id in
// URI-encoded form, so a caller must not encode it again. Query errors are passed over, which
// means a failing catalog also ends as CCD_ERROR_NOT_FOUND.
int GetOidCollectionId(uint64_t deviceId, const std::string& oidBase64, std::string& collectionId) {
    std::string oid;
    try {
        oid.resize(oidBase64.size() * 3 / 4);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("Out of memory");
        return CCD_ERROR_NOMEM;
    }
    size_t oidLen = oid.size();
    VPL_DecodeBase64(oidBase64.data(), oidBase64.size(), oid.data(), &oidLen);
    oid.resize(oidLen);
    media_metadata::MCAMetadataQueryObject object;
    if (CatalogFindObject(deviceId, oid, {1, 2, 3, 4, 5, 6, 7, 8}, false, &object) != 0) {
        LOG_ERROR("OID %s not found in MCA DB", oidBase64.c_str());
        return CCD_ERROR_NOT_FOUND;
    }
    VPLHttp_EncodeUri(collectionId, object.collection_id(), nullptr);
    return 0;
}

}  // namespace Ccd
}  // namespace HttpSvc
