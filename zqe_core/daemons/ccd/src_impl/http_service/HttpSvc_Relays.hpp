// Relays of the local HTTP service: requests that another device or the cloud storage
// service answers.
//
// HsToTsAdapter sends the request whole over a byte-stream tunnel (HttpSvc_Ts.hpp) to
// the daemon of the stream's device, on the tunnel service named by the first path
// segment, and writes that daemon's raw response back into the stream: the head is
// read until complete (at most HTTP_REQUEST_MAX_HEAD bytes; a longer or missing head is
// answered 502), then the body up to its Content-Length; a response without
// Content-Length (and with a body by its status) is relayed until the tunnel ends and
// the connection is then closed, since only the close tells the client where it ends.
// A response thread reads the tunnel while the caller's thread sends the request.
//
// HsToHttpAdapter sends the request to the HTTPS URL the caller put in the stream's
// request target (SetUri) with VPLHttp2, and turns the reply into the response; a GET
// reply without Content-Length goes to the client chunked. Statuses pass through
// unchanged; 1xx, 204 and 304 answers carry no body and no Transfer-Encoding.
//
// Each adapter serves one request: create, Run once, delete. Not thread-safe beyond
// that, except that another thread may StopIo the stream to cancel a relay.
#ifndef ZQE_HTTPSVC_RELAYS_HPP
#define ZQE_HTTPSVC_RELAYS_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpSvc_Ts.hpp"
#include "http_stream.h"
#include "vpl_th.h"
#include "vplex_http2.h"

namespace HttpSvc {

// The tunnel open time-out and the relay's piece size.
inline constexpr VPLTime_t kTsOpenTimeout = 30ULL * 1000 * 1000;
inline constexpr size_t kRelayBufferSize = 65536;

class HsToTsAdapter {
public:
    explicit HsToTsAdapter(HttpStream* hs);
    ~HsToTsAdapter();
    HsToTsAdapter(const HsToTsAdapter&) = delete;
    HsToTsAdapter& operator=(const HsToTsAdapter&) = delete;

    // Relays the request. 0 when the exchange is complete or an error answer was sent;
    // a negative code when the relay failed after the answer began, or when the answer
    // could only be ended by closing (TS_ERR_CLOSED): the connection must then end;
    // VPL_ERR_CANCELED when the stream was stopped; -1 on a second call.
    int Run();

private:
    static void* helperThreadMain(void* arg);
    void helperThread();
    int relayResponse(char* buf);
    int readTunnel(char* buf, size_t& len);
    int writeToStream(const char* buf, size_t len);

    HttpStream* hs;
    bool runCalled = false;
    std::atomic<int> err{0};
    std::atomic<bool> requestDone{false};
    std::atomic<bool> endsByClose{false};
    TsHandle tsHandle = 0;
};

// Creates an HsToTsAdapter for the stream (whose user and device id the caller has set),
// runs it and returns the result of Run; CCD_ERROR_NOMEM (answered 500) without memory.
int ForwardToServerCcd(HttpStream* hs);

class HsToHttpAdapter {
public:
    explicit HsToHttpAdapter(HttpStream* hs);
    ~HsToHttpAdapter();
    HsToHttpAdapter(const HsToHttpAdapter&) = delete;
    HsToHttpAdapter& operator=(const HsToHttpAdapter&) = delete;

    // Makes Run address an object-store access URL: the request then carries exactly
    // these headers (the access record's, in order) and the app's "Range", never the
    // session headers or X-qx-deviceId. Call before Run.
    void UseObjectStoreHeaders(std::vector<std::pair<std::string, std::string>> headers);

    // Relays the request: 0 or the HTTP client's error; -1 on a second call.
    int Run();

private:
    int run_get();
    int run_post();
    int run_put();
    int run_delete();
    int runWithBody(bool put);
    int answerWithBody(int result, const std::string& body);
    // True when the HTTP client refused the server's answer as unreadable (a head line
    // holding a CR or a NUL, a body length that is no one number) before anything of it
    // went to the app: nothing of it is passed on, 502 is answered and the connection is
    // to close.
    bool answeredRefusal(int result);
    // Sets the stream's status and the reply's passed fields.
    void copyRespHeader();
    int removeReqHeaderFromStream();
    static int32_t recvCb(VPLHttp2* http, void* ctx, const char* buf, uint32_t size);
    static int64_t sendCb(VPLHttp2* http, void* ctx, char* buf, uint64_t size);

    HttpStream* hs;
    bool runCalled = false;
    std::unique_ptr<VPLHttp2> http;
    bool needCopyRespHeader = false;
    bool chunked = false;
    bool bodyless = false;
    int writeErr = 0;
    bool objectStore = false;
    std::vector<std::pair<std::string, std::string>> objectStoreHeaders;
};

}  // namespace HttpSvc

#endif
