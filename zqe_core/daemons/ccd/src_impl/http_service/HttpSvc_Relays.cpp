/*
 * Carries one request of an HttpStream to another endpoint and brings the answer back.
 * HsToTsAdapter sends the request's bytes as they are through a tunnel to the stream's device: the
 * calling thread pumps the request out while a helper thread checks the answer's head and relays
 * its body, the two sharing err (a failure on either side) and requestDone. HsToHttpAdapter builds
 * a new request with VPLHttp2, streams a GET's body back piece by piece through recvCb, and
 * collects the answer to POST, PUT and DELETE whole before passing it on. An adapter runs once,
 * and a result of 0 can also mean that an error answer was set on the stream.
 */
#include "HttpSvc_Relays.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "ts2_error.h"
#include "vpl_error.h"
#include "vplex_error.h"
#include "vplex_http_util.h"

namespace HttpSvc {

using Ccd::HttpHeader_ContentLength;
using Ccd::SetResponse;

namespace {

// For the helper thread of HsToTsAdapter; its kRelayBufferSize buffer comes from the heap and does
// not count against this.
constexpr size_t kRelayStackSize = 128 * 1024;
// Its four characters are also counted on as numbers: the 4 added to find the head's length in
// HsToTsAdapter::Run, and the 4 matches removeReqHeaderFromStream waits for.
const char kEndOfHead[] = "\r\n\r\n";

// Writes all of `len` bytes to the stream; 0 or the stream's code.
int writeAll(HttpStream* hs, const char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = hs->Write(buf + done, len - done);
        if (n < 0) return static_cast<int>(n);
        // A write that takes nothing would repeat this loop for ever, so it counts as an error.
        if (n == 0) return VPL_ERR_IO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// HsToTsAdapter

HsToTsAdapter::HsToTsAdapter(HttpStream* hs) : hs(hs) {
    LOG_TRACE("HsToTsAdapter[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}

HsToTsAdapter::~HsToTsAdapter() { LOG_INFO("HsToTsAdapter[%p]: Destroyed", static_cast<void*>(this)); }

// On entry `len` is the room in `buf`, on return the bytes read. Gives 0 with at least one byte,
// TS_ERR_CLOSED at the end of the tunnel's data, or another code. While the request is still being
// sent a time-out is no failure, as the peer may have nothing to say yet; once requestDone is set,
// a time-out is returned like other errors.
int HsToTsAdapter::readTunnel(char* buf, size_t& len) {
    const size_t want = len;
    for (;;) {
        // The read before may have changed `len`, so each attempt offers the whole room again.
        len = want;
        std::string msg;
        int rv = Ts_GetOps().read(tsHandle, buf, len, msg);
        if (rv == TS_ERR_TIMEOUT && !requestDone) {
            LOG_DEBUG("HsToTsAdapter[%p]: TS_Read timeout: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
            continue;
        }
        // A read that succeeds with no bytes is turned into the closed code, so callers have one
        // sign of the end to test for.
        if (rv == 0 && len == 0) rv = TS_ERR_CLOSED;
        if (rv != 0 && rv != TS_ERR_CLOSED)
            LOG_ERROR("HsToTsAdapter[%p]: TS_Read failed: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
        return rv;
    }
}

// Like writeAll, but gives up between writes once `err` is set, so a failure on the request side
// also stops a long response.
int HsToTsAdapter::writeToStream(const char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        if (err != 0) return VPL_ERR_CANCELED;
        ssize_t n = hs->Write(buf + done, len - done);
        if (n == VPL_ERR_CANCELED) {
            LOG_INFO("HsToTsAdapter[%p]: Bailout detected", static_cast<void*>(this));
            return VPL_ERR_CANCELED;
        }
        if (n <= 0) {
            LOG_ERROR("HsToTsAdapter[%p]: Failed to write to stream: err %d", static_cast<void*>(this),
                      static_cast<int>(n));
            return n < 0 ? static_cast<int>(n) : VPL_ERR_IO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void* HsToTsAdapter::helperThreadMain(void* arg) {
    static_cast<HsToTsAdapter*>(arg)->helperThread();
    return nullptr;
}

void HsToTsAdapter::helperThread() {
    // The request side may have failed before this thread got to run; then there is nothing to
    // relay.
    if (err != 0) return;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kRelayBufferSize]);
    if (!buf) {
        LOG_ERROR("HsToTsAdapter[%p]: No memory for buffer", static_cast<void*>(this));
        SetResponse(hs, 500);
        // A positive value ends the request loop in Run, which tests for 0, yet is not returned as
        // a failure, since Run passes on only negative values of err.
        err = 1;  // answered
        return;
    }
    int rv = relayResponse(buf.get());
    // A code the request side has already stored is kept.
    if (rv != 0 && err == 0) err = rv;
}

// The response side: the peer's head, whole, then its body.
int HsToTsAdapter::relayResponse(char* buf) {
    // `headBytes` adds up the head over all reads, while `used` is the head's share of the last
    // one, so what follows it in `buf` is body. If the first read brings 300 bytes and the head
    // takes 180, `rest` starts at byte 180 and `restLen` is 120.
    size_t headBytes = 0;
    size_t len = 0;
    size_t used = 0;
    while (!hs->IsRespHeadComplete()) {
        len = kRelayBufferSize;
        int rv = readTunnel(buf, len);
        if (rv != 0) {
            // The answer can be replaced by a 502 only as long as none of its head has gone out.
            if (!hs->IsRespHeaderWritten()) {
                hs->ResetResponse();
                hs->CloseAfterResponse();
                SetResponse(hs, 502);
            }
            return rv;
        }
        used = hs->ParseRespHead(buf, len);
        headBytes += used;
        // Bounds a peer that never ends its head. A head completed by this same read is accepted
        // even if it went past the limit, as the size is tested only while the head is incomplete.
        if (!hs->IsRespHeadComplete() && headBytes > HTTP_REQUEST_MAX_HEAD) {
            LOG_ERROR("HsToTsAdapter[%p]: No response head in the first %lu bytes", static_cast<void*>(this),
                      static_cast<unsigned long>(headBytes));
            hs->ResetResponse();
            hs->CloseAfterResponse();
            SetResponse(hs, 502);
            return TS_ERR_INVALID;
        }
    }
    const char* rest = buf + used;
    size_t restLen = len - used;

    // A head whose body length is not one clear number cannot be passed on: the app
    // and this relay could each find another end of it (RFC 9112 6.3).
    std::string clText, teText;
    const bool hasLength = hs->GetRespHeader(HttpHeader_ContentLength, clText) == 0;
    const bool hasCoding = hs->GetRespHeader("Transfer-Encoding", teText) == 0;
    uint64_t contentLength = 0;
    if (hs->IsRespHeadMalformed() || (hasLength && hasCoding) ||
        (hasLength && !http_parse_content_length(clText, contentLength))) {
        LOG_ERROR("HsToTsAdapter[%p]: Peer response framed ambiguously (Content-Length \"%s\", Transfer-Encoding "
                  "\"%s\")",
                  static_cast<void*>(this), clText.c_str(), teText.c_str());
        hs->ResetResponse();
        hs->CloseAfterResponse();
        SetResponse(hs, 502);
        return TS_ERR_INVALID;
    }
    // Writes the parsed number back, so the client is told the same length this relay counts with.
    if (hasLength) hs->SetRespHeader(HttpHeader_ContentLength, std::to_string(contentLength));

    const int status = hs->GetStatusCode();
    // Must come before any body is awaited: an answer to HEAD may announce the length a GET would
    // have, though no body follows, and reading for it would wait for bytes that never come.
    if (hs->GetMethod() == "HEAD" || http_status_has_no_body(status)) return hs->FlushRespHeader();

    if (!hasLength) {
        // Only the end of the tunnel tells where this body ends: relay it all, then the
        // connection closes.
        LOG_WARN("HsToTsAdapter[%p]: Content-Length not found in first %lu bytes", static_cast<void*>(this),
                 static_cast<unsigned long>(headBytes + restLen));
        // Makes Run return TS_ERR_CLOSED instead of 0 after a full relay. A chunked answer without
        // a length comes this way too; its chunks are passed on without being decoded here.
        endsByClose = true;
        hs->CloseAfterResponse();
        int rv = hs->FlushRespHeader();
        if (rv != 0) return rv;
        for (;;) {
            // The first turn sends the body bytes that arrived together with the head; later turns
            // send what the tunnel read below brought.
            if (restLen > 0 && (rv = writeToStream(rest, restLen)) != 0) return rv;
            len = kRelayBufferSize;
            rv = readTunnel(buf, len);
            // Here the close is the regular end of the body. In the counted loop further down the
            // same code means the body was cut short, and it is returned.
            if (rv == TS_ERR_CLOSED) return 0;
            if (rv != 0) return rv;
            rest = buf;
            restLen = len;
        }
    }
    int rv = hs->FlushRespHeader();
    if (rv != 0) return rv;
    // With a length of 1000 and 120 bytes already read behind the head, the first turn writes 120
    // and the next read asks for at most 880. Had 1200 bytes come along, only 1000 would be
    // written.
    uint64_t written = 0;
    for (;;) {
        // Bytes beyond the announced length would be read as the next response.
        size_t n = static_cast<size_t>(std::min<uint64_t>(restLen, contentLength - written));
        if (n > 0 && (rv = writeToStream(rest, n)) != 0) return rv;
        written += n;
        // Tested before the next read, so a length of 0 returns without touching the tunnel. When
        // `err` ended the loop, 0 is returned because the request side has already recorded its
        // code.
        if (written >= contentLength || err != 0) return 0;
        len = static_cast<size_t>(std::min<uint64_t>(kRelayBufferSize, contentLength - written));
        rv = readTunnel(buf, len);
        if (rv != 0) {
            LOG_INFO("HsToTsAdapter[%p]: Bailing out after %llu/%llu of body", static_cast<void*>(this),
                     static_cast<unsigned long long>(written), static_cast<unsigned long long>(contentLength));
            return rv;
        }
        rest = buf;
        restLen = len;
    }
}

// The request side, on the calling thread. Until the helper runs, failures set an answer and
// return 0, closing the tunnel if it was opened. Once it runs, every way out must join it first,
// because it uses this object, the stream and the tunnel handle.
int HsToTsAdapter::Run() {
    if (runCalled) {
        LOG_ERROR("HsToTsAdapter[%p]: Run called more than once", static_cast<void*>(this));
        return CCD_ERROR_HTTP_GENERIC;
    }
    runCalled = true;

    const std::string uri = hs->GetUri();
    std::vector<std::string> segments;
    VPLHttp_SplitUri(uri, segments);
    if (segments.empty() || segments[0].empty()) {
        LOG_ERROR("HsToTsAdapter[%p]: Malformed URI %s", static_cast<void*>(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    TsOpenParms parms;
    parms.userId = hs->GetUserId();
    parms.deviceId = hs->GetDeviceId();
    parms.serviceName = segments[0];
    parms.timeout = kTsOpenTimeout;
    const TsOps& ts = Ts_GetOps();
    std::string msg;
    int rv = ts.open(parms, tsHandle, msg);
    if (rv != 0) {
        LOG_ERROR("HsToTsAdapter[%p]: TS_Open failed: err %d msg %s", static_cast<void*>(this), rv, msg.c_str());
        SetResponse(hs, 500);
        requestDone = true;
        return 0;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kRelayBufferSize]);
    if (!buf) {
        LOG_ERROR("HsToTsAdapter[%p]: No memory for buffer", static_cast<void*>(this));
        SetResponse(hs, 500);
        ts.close(tsHandle, msg);
        return 0;
    }
    VPLDetachableThreadHandle__t helper = VPLDETACHABLETHREAD_HANDLE_INIT;
    // Started before any of the request is sent, so that an answer can flow back while a long
    // request body is still going out.
    rv = Util_SpawnThread(helperThreadMain, this, kRelayStackSize, true, &helper);
    if (rv != 0) {
        LOG_ERROR("HsToTsAdapter[%p]: Failed to spawn helper thread: err %d", static_cast<void*>(this), rv);
        SetResponse(hs, 500);
        ts.close(tsHandle, msg);
        return 0;
    }

    int result = 0;
    bool first = true;
    // A failure of the helper ends the sending at the next turn; a helper that finished without
    // one leaves `err` at 0 and the request is still read to its end.
    while (err == 0) {
        // One byte is left free for the terminator that strstr needs below.
        ssize_t n = hs->Read(buf.get(), kRelayBufferSize - 1);
        if (n < 0) {
            LOG_ERROR("HsToTsAdapter[%p]: Failed to read from Stream: err %ld", static_cast<void*>(this),
                      static_cast<long>(n));
            result = static_cast<int>(n);
            err = result;
            break;
        }
        if (n == 0) break;
        const char* data = buf.get();
        size_t left = static_cast<size_t>(n);
        if (first) {
            first = false;
            buf[left] = '\0';
            // The head goes in one write, the body after it in the next.
            const char* end = std::strstr(data, kEndOfHead);
            if (end != nullptr) {
                // `end` points at the blank line's first character, so the 4 takes in the whole
                // mark. With a mark at offset 176 in a read of 680 bytes, 180 go out as the head
                // and 504 remain as body... less the 4 of the mark, that is 500.
                size_t headLen = static_cast<size_t>(end - data) + 4;
                if ((rv = ts.write(tsHandle, data, headLen, msg)) != 0) {
                    LOG_ERROR("HsToTsAdapter[%p]: TS_Write failed: err %d, msg %s", static_cast<void*>(this), rv,
                              msg.c_str());
                    result = rv;
                    err = rv;
                    break;
                }
                data += headLen;
                left -= headLen;
                // Nothing came behind the head, and an empty write is skipped.
                if (left == 0) continue;
            }
        }
        if ((rv = ts.write(tsHandle, data, left, msg)) != 0) {
            LOG_ERROR("HsToTsAdapter[%p]: TS_Write failed: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
            result = rv;
            err = rv;
            break;
        }
    }

    if (result == VPL_ERR_CANCELED) {
        // The response thread may be blocked in a tunnel read: closing releases it.
        if ((rv = ts.close(tsHandle, msg)) != 0)
            LOG_ERROR("HsToTsAdapter[%p]: TS_Close failed: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
        requestDone = true;
        VPLDetachableThread_Join(&helper);
        return VPL_ERR_CANCELED;
    }
    // Must be set before the join: until then readTunnel repeats after every time-out, and a
    // silent peer would keep the helper, and so the join, waiting for ever. The tunnel is closed
    // only after the join, unlike in the canceled case, so that the helper can relay the rest of
    // the answer.
    requestDone = true;
    if ((rv = VPLDetachableThread_Join(&helper)) != 0) {
        LOG_ERROR("HsToTsAdapter[%p]: Failed to join helper thread: err %d", static_cast<void*>(this), rv);
        if (result == 0) result = rv;
    }
    if ((rv = ts.close(tsHandle, msg)) != 0) {
        LOG_ERROR("HsToTsAdapter[%p]: TS_Close failed: err %d, msg %s", static_cast<void*>(this), rv, msg.c_str());
        if (result == 0) result = rv;
    }
    // The request side's own failure goes first, then a negative code from the helper. The
    // helper's positive mark for an answer already given falls through.
    if (result != 0) return result;
    if (err < 0) return err;
    return endsByClose ? TS_ERR_CLOSED : 0;
}

int ForwardToServerCcd(HttpStream* hs) {
    std::unique_ptr<HsToTsAdapter> adapter(new (std::nothrow) HsToTsAdapter(hs));
    if (!adapter) {
        LOG_ERROR("No memory to create HsToTsAdapter obj");
        SetResponse(hs, 500);
        return CCD_ERROR_NOMEM;
    }
    // Run has joined its helper by the time it returns, so the adapter can be deleted right after.
    return adapter->Run();
}

// ---------------------------------------------------------------------------------------
// HsToHttpAdapter

HsToHttpAdapter::HsToHttpAdapter(HttpStream* hs) : hs(hs) {
    LOG_INFO("HsToHttpAdapter[%p]: Created for HttpStream %p", static_cast<void*>(this), static_cast<void*>(hs));
}

// Has to be called before Run, which chooses the headers to send. Even an empty list switches to
// this mode, and then none of the client's headers but Range is sent.
void HsToHttpAdapter::UseObjectStoreHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    objectStore = true;
    objectStoreHeaders = std::move(headers);
}

HsToHttpAdapter::~HsToHttpAdapter() { LOG_INFO("HsToHttpAdapter[%p]: Destroyed", static_cast<void*>(this)); }

int HsToHttpAdapter::Run() {
    if (runCalled) {
        LOG_ERROR("HsToHttpAdapter[%p]: Run called more than once", static_cast<void*>(this));
        return CCD_ERROR_HTTP_GENERIC;
    }
    runCalled = true;
    LOG_INFO("HsToHttpAdapter[%p]: Run", static_cast<void*>(this));
    http = std::make_unique<VPLHttp2>();
    const std::string uri = hs->GetUri();
    if (http->SetUri(uri) != 0) {
        LOG_ERROR("HsToHttpAdapter[%p]: Bad URI: uri %s", static_cast<void*>(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    // Headers outside this list are not passed on; Connection and Transfer-Encoding, which
    // describe the client's own connection, are among those left out.
    static const char* const kPassed[] = {"X-qx-userId", "X-qx-sessionHandle", "X-qx-serviceTicket",
                                          "X-qx-deviceId", "Host", "Date", "Content-Length", "Content-Type",
                                          "Range"};
    if (objectStore) {
        // The object store gets its access record's credentials and nothing of the
        // user's session.
        for (const auto& [name, value] : objectStoreHeaders) http->AddRequestHeader(name, value);
        // The one header taken from the client here, so that it can still ask for part of an
        // object.
        std::string range;
        if (hs->GetReqHeader("Range", range) == 0) http->AddRequestHeader("Range", range);
    } else {
        for (const char* name : kPassed) {
            std::string value;
            if (hs->GetReqHeader(name, value) == 0) http->AddRequestHeader(name, value);
        }
    }
    if (__ccdConfig.debugVcsHttp) http->SetDebug(true);

    typedef int (HsToHttpAdapter::*Runner)();
    static const std::map<std::string, Runner> MethodJumpTable = {
        {"DELETE", &HsToHttpAdapter::run_delete},
        {"GET", &HsToHttpAdapter::run_get},
        {"POST", &HsToHttpAdapter::run_post},
        {"PUT", &HsToHttpAdapter::run_put},
    };
    // The match is exact, so HEAD, or "get" in small letters, is answered with a 400.
    auto it = MethodJumpTable.find(hs->GetMethod());
    if (it == MethodJumpTable.end()) {
        LOG_ERROR("HsToHttpAdapter[%p]: No handler: method %s", static_cast<void*>(this), hs->GetMethod().c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

// Also decides how the body is framed, by setting `bodyless` and `chunked`, and so must run before
// recvCb passes on the first bytes.
void HsToHttpAdapter::copyRespHeader() {
    const int status = http->GetStatusCode();
    LOG_INFO("HsToHttpAdapter[%p]: status %d", static_cast<void*>(this), status);
    hs->SetStatusCode(status);
    for (const char* name : {"Date", "Server", "Content-Length", "Content-Type", "Content-Range"}) {
        if (std::optional<std::string> v = http->FindResponseHeader(name)) hs->SetRespHeader(name, *v);
    }
    bodyless = http_status_has_no_body(status);
    if (bodyless) {
        hs->RemoveRespHeader("Transfer-Encoding");
    } else if (!http->FindResponseHeader("Content-Length")) {
        // Without a length the client could not tell where the body ends on a connection that
        // stays open, so recvCb wraps each piece as a chunk.
        hs->SetRespHeader("Transfer-Encoding", "chunked");
        chunked = true;
    }
}

// Returns `size` when the piece was dealt with. After a failed write it returns 0 and leaves the
// code in writeErr, where run_get picks it up.
int32_t HsToHttpAdapter::recvCb(VPLHttp2*, void* ctx, const char* buf, uint32_t size) {
    auto* self = static_cast<HsToHttpAdapter*>(ctx);
    if (self->needCopyRespHeader) {
        self->needCopyRespHeader = false;
        self->copyRespHeader();
    }
    // Reported as taken though dropped: body bytes after such a status would be read by the client
    // as the start of the next answer.
    if (self->bodyless) return static_cast<int32_t>(size);
    int rv = 0;
    if (self->chunked) {
        char sizeLine[32];
        // The size goes in hexadecimal: a piece of 300 bytes is sent as "12c", a line end, the 300
        // bytes and another line end. The longest 32-bit size takes 8 digits, which fits the
        // buffer.
        int n = snprintf(sizeLine, sizeof sizeLine, "%x\r\n", size);
        rv = writeAll(self->hs, sizeLine, static_cast<size_t>(n));
        if (rv == 0) rv = writeAll(self->hs, buf, size);
        if (rv == 0) rv = writeAll(self->hs, "\r\n", 2);
    } else {
        rv = writeAll(self->hs, buf, size);
    }
    if (rv != 0) {
        self->writeErr = rv;
        return 0;
    }
    return static_cast<int32_t>(size);
}

int HsToHttpAdapter::run_get() {
    needCopyRespHeader = true;
    int rv = http->GetWithCallback(recvCb, this, nullptr, nullptr);
    LOG_INFO("HsToHttpAdapter[%p]: err %d", static_cast<void*>(this), rv);
    if (answeredRefusal(rv)) return 0;
    // An answer without a body never reached recvCb, so its head is copied here. If that sets
    // `chunked`, the last chunk below is the whole body.
    if (needCopyRespHeader && rv == 0) {
        needCopyRespHeader = false;
        copyRespHeader();
    }
    // The last chunk only after a complete body: a cut transfer must not look whole.
    if (chunked && rv == 0) writeAll(hs, "0\r\n\r\n", 5);
    // Sends the head in the cases where no body write has done so.
    hs->FlushRespHeader();
    // The transfer's own code goes first; writeErr counts only if the transfer reported success.
    if (rv == 0 && writeErr != 0) rv = writeErr;
    return rv;
}

// The stream's reads deliver the request's head before its body, so the head is taken off here and
// sendCb then finds only body. Reading one byte at a time keeps this from swallowing the body's
// first bytes.
int HsToHttpAdapter::removeReqHeaderFromStream() {
    size_t matched = 0;
    while (matched < 4) {
        char c;
        if (hs->Read(&c, 1) != 1) return CCD_ERROR_HTTP_GENERIC;
        // A carriage return that breaks a match may itself begin the mark. After CR LF CR, another
        // CR sets the count back to 1, not 0, so a following LF CR LF still completes it.
        matched = c == kEndOfHead[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
    }
    return 0;
}

// Reads on until the buffer is full, since one read may bring less. At the end of the request or
// on a failed read it returns what it has so far, possibly 0.
int64_t HsToHttpAdapter::sendCb(VPLHttp2*, void* ctx, char* buf, uint64_t size) {
    auto* self = static_cast<HsToHttpAdapter*>(ctx);
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = self->hs->Read(buf + done, static_cast<size_t>(size - done));
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

// True when the 502 has been set as the answer, and the caller then returns 0. Once a head has
// gone out it is too late for that: it gives false and the caller returns the code.
bool HsToHttpAdapter::answeredRefusal(int result) {
    if (result != VPLEX_ERR_BAD_RESPONSE || hs->IsRespHeaderWritten()) return false;
    LOG_ERROR("HsToHttpAdapter[%p]: The server's answer cannot be read: not passed on", static_cast<void*>(this));
    hs->ResetResponse();
    hs->CloseAfterResponse();
    SetResponse(hs, 502);
    return true;
}

int HsToHttpAdapter::answerWithBody(int result, const std::string& body) {
    if (result != 0) {
        if (answeredRefusal(result)) return 0;
        // The client gets a 500 if no head has gone out, and the caller still gets the code.
        if (!hs->IsRespHeaderWritten()) SetResponse(hs, 500);
        return result;
    }
    const int status = http->GetStatusCode();
    hs->SetStatusCode(status);
    if (http_status_has_no_body(status)) {
        hs->FlushRespHeader();
        return 0;
    }
    // Taken from the body in hand, not from the server's header, so the length matches the bytes
    // written below.
    hs->SetRespHeader(HttpHeader_ContentLength, std::to_string(body.size()));
    // A body cut short must end the connection, not leave it out of step.
    if (body.empty()) return hs->FlushRespHeader();
    return writeAll(hs, body.data(), body.size());
}

// The length must be known before the transfer starts, so a request without Content-Length, a
// chunked one included, is answered with a 400. The head is removed last, just before sendCb
// begins to read the body.
int HsToHttpAdapter::runWithBody(bool put) {
    std::string clText;
    int rv = hs->GetReqHeader(HttpHeader_ContentLength, clText);
    if (rv != 0) {
        LOG_ERROR("HsToHttpAdapter[%p]: Content-Length missing: err %d", static_cast<void*>(this), rv);
        SetResponse(hs, 400);
        return 0;
    }
    uint64_t length = 0;
    if (!http_parse_content_length(clText, length)) {
        LOG_ERROR("HsToHttpAdapter[%p]: Bad Content-Length %s", static_cast<void*>(this), clText.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    if (removeReqHeaderFromStream() != 0) {
        LOG_ERROR("HsToHttpAdapter[%p]: Premature EOF of request", static_cast<void*>(this));
        SetResponse(hs, 400);
        return 0;
    }
    std::string response;
    rv = put ? http->PutWithCallback(sendCb, this, length, nullptr, nullptr, response)
             : http->PostWithCallback(sendCb, this, length, nullptr, nullptr, response);
    return answerWithBody(rv, response);
}

int HsToHttpAdapter::run_post() { return runWithBody(false); }
int HsToHttpAdapter::run_put() { return runWithBody(true); }

// Passes no request body on, so it asks for no Content-Length and leaves the head on the stream.
int HsToHttpAdapter::run_delete() {
    std::string response;
    int rv = http->Delete(response);
    return answerWithBody(rv, response);
}

}  // namespace HttpSvc
