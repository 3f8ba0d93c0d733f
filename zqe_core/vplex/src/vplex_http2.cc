#include "vplex_http2.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_socket.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_error.h"
#include "vplex_http_util.h"
#include "vplex_trace.h"

#define HTTP_LOG(level, ...) VPLTRACE_LOG((level), VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)
#define HTTP_LOG_ERR(...) HTTP_LOG(VPLTRACE_LEVEL_ERROR, __VA_ARGS__)
#define HTTP_LOG_WARN(...) HTTP_LOG(VPLTRACE_LEVEL_WARN, __VA_ARGS__)
#define HTTP_LOG_INFO(...) HTTP_LOG(VPLTRACE_LEVEL_INFO, __VA_ARGS__)

namespace {

constexpr int64_t kDefaultTimeoutMs = 60 * 1000;
constexpr int64_t kNoTimeout = -1;
// Redirects are followed as a browser would; a loop ends as a transport failure.
constexpr int kMaxRedirects = 30;
// The receive buffer libcurl reserves for the whole transfer. Answers gathered in memory
// and answers read as they come (the SOAP calls) are small: a modest buffer, a few TLS
// records. The streamed downloads (GetToFile, GetWithCallback) take libcurl's largest,
// which keeps a large download at full speed with fewer, larger pieces.
constexpr long kRequestReceiveBuffer = 64 * 1024;
constexpr long kDownloadReceiveBuffer = CURL_MAX_READ_SIZE;
// The longest wait between two looks at the cancel flag and the clock when libcurl has
// nothing sooner; a cancel wakes the wait at once anyway.
constexpr int kMaxPollMs = 1000;
constexpr int kFileMode = 0644;

struct Settings {
    std::mutex mutex;
    std::string caFile;
    std::vector<std::string> resolveList;
};

Settings& GlobalSettings() {
    static Settings settings;
    return settings;
}

int EnsureCurl() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK ? VPL_OK : VPL_ERR_FAIL;
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool HasControlBytes(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// One "HOST:PORT:ADDRESS" entry of the resolve map.
bool IsResolveEntry(std::string_view entry) {
    size_t first = entry.find(':');
    if (first == 0 || first == std::string_view::npos) return false;
    size_t second = entry.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1 || second + 1 >= entry.size()) return false;
    std::string_view port = entry.substr(first + 1, second - first - 1);
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    for (char c : entry)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

struct EasyFree { void operator()(CURL* p) const { curl_easy_cleanup(p); } };
struct MultiFree { void operator()(CURLM* p) const { curl_multi_cleanup(p); } };
struct SlistFree { void operator()(curl_slist* p) const { curl_slist_free_all(p); } };
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Appends to a libcurl list; false when memory ran out (the list is kept).
bool Append(SlistPtr& list, const std::string& text) {
    curl_slist* grown = curl_slist_append(list.get(), text.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

}  // namespace

// The request's state and its transfer. Everything but the cancel request is touched only
// by the request's thread (the caller of the request operation).
class VPLHttp2::ConnectionHelper {
public:
    enum class Sink { kGather, kCallback, kFile };

    ConnectionHelper() { VPLMutex_Init(&mutex); }
    ~ConnectionHelper() { VPLMutex_Destroy(&mutex); }
    ConnectionHelper(const ConnectionHelper&) = delete;
    ConnectionHelper& operator=(const ConnectionHelper&) = delete;

    // Runs the request; returns its result.
    int startConnection();
    void cancelConnection();

    // Configuration.
    VPLHttp2* vplHttp2Interface = nullptr;
    std::string connectionURIString;
    std::string connectionMethod;
    std::optional<std::string> connectionBody;
    // A body read from this open file as it goes out (Put), `bodyFileSize` bytes from
    // its start; -1 when the body, if any, is `connectionBody`. Not owned.
    VPLFile_handle_t bodyFile = -1;
    uint64_t bodyFileSize = 0;
    std::vector<std::pair<std::string, std::string>> requestHeaders;
    int64_t timeoutMs = kDefaultTimeoutMs;
    bool isDebugging = false;
    Sink sink = Sink::kGather;
    VPLHttp2_RecvCb recvCb = nullptr;
    void* recvCtx = nullptr;
    VPLHttp2_ProgressCb recvProgCb = nullptr;
    void* recvProgCtx = nullptr;
    VPLHttp2_ProgressCb sendProgCb = nullptr;
    void* sendProgCtx = nullptr;
    VPLFile_handle_t file = -1;  // Sink::kFile
    long receiveBufferSize = kRequestReceiveBuffer;

    // Response.
    int responseCode = 0;
    std::map<std::string, std::string> headerContent;  // lower-cased names
    int64_t expectedLength = -1;
    uint64_t progress = 0;
    std::string responseData;

    bool hasBody() const { return connectionBody.has_value() || bodyFile >= 0; }
    uint64_t bodySize() const {
        return bodyFile >= 0 ? bodyFileSize : connectionBody ? connectionBody->size() : 0;
    }

    // Result.
    bool isFinished = false;
    int errorReturnCode = 0;

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnData(char* data, size_t size, size_t count, void* self);
    static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);
    static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

    CURLcode configure(CURL* easy, SlistPtr& headers, SlistPtr& resolve);
    int runHop(CURLM* multi);
    void runTransfer(CURLM* multi);
    bool planRedirect();
    void endConnection(int result);
    void headerBlockEnded();
    bool isFinalResponse() const;
    int completionResult();
    int failureResult(CURLcode code);
    bool deliver(const char* data, size_t len);
    void logHeaderBlock(const char* label, const std::vector<std::pair<std::string, std::string>>& headers);

    VPLMutex__t mutex;
    std::atomic<bool> cancelRequested{false};
    CURLM* runningMulti = nullptr;  // guarded by mutex

    CURL* easy_ = nullptr;
    int pendingStatus = 0;
    std::vector<std::pair<std::string, std::string>> pendingHeaders;
    bool headersDone = false;   // the final response's header block has ended
    bool bodyComplete = false;  // as many body bytes as announced have arrived
    // Redirects, followed here rather than by libcurl so that each hop is checked: https
    // never goes down to http, and neither the body nor the caller's headers (session
    // tickets) go to another origin than the one they were meant for.
    std::string currentUrl;          // the URL of the hop being run
    bool sendCustomHeaders = true;   // false once a hop left the first origin
    bool redirectPending = false;    // the hop ended in a redirect to follow
    int redirects = 0;
    uint64_t sendOffset = 0;
    bool bodyReadFailed = false;  // the body file could not be read to its announced size
    curl_off_t lastSent = 0;
    VPLTime_t lastActivity = 0;
    std::unique_ptr<VPLHttp_LogStream> bodyLog;
    char curlError[CURL_ERROR_SIZE] = {};

    friend class VPLHttp2;
};

void VPLHttp2::ConnectionHelper::endConnection(int result) {
    MutexAutoLock lock(&mutex);
    if (isFinished) return;
    isFinished = true;
    errorReturnCode = result;
}

void VPLHttp2::ConnectionHelper::cancelConnection() {
    MutexAutoLock lock(&mutex);
    cancelRequested = true;
    if (runningMulti) curl_multi_wakeup(runningMulti);
}

void VPLHttp2::ConnectionHelper::logHeaderBlock(const char* label,
                                               const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string block;
    for (const auto& [name, value] : headers) block += name + ": " + value + "\n";
    VPL_LogHttpBuffer(label, block.data(), block.size());
}

CURLcode VPLHttp2::ConnectionHelper::configure(CURL* easy, SlistPtr& headers, SlistPtr& resolve) {
    std::string caFile;
    {
        Settings& settings = GlobalSettings();
        std::lock_guard<std::mutex> lock(settings.mutex);
        caFile = settings.caFile;
        for (const std::string& entry : settings.resolveList)
            if (!Append(resolve, entry)) return CURLE_OUT_OF_MEMORY;
    }

    bool hasExpect = false, hasConnection = false;
    for (const auto& [name, value] : requestHeaders) {
        if (!sendCustomHeaders) break;
        if (!Append(headers, value.empty() ? name + ";" : name + ": " + value)) return CURLE_OUT_OF_MEMORY;
        hasExpect |= EqualsNoCase(name, "Expect");
        hasConnection |= EqualsNoCase(name, "Connection");
    }
    // The body goes at once, without waiting for a "100 Continue" that many servers never
    // send. Each object makes one request, so its connection is never reused; asking the
    // server to close it ends bodies whose length is not known otherwise.
    if (!hasExpect && !Append(headers, "Expect:")) return CURLE_OUT_OF_MEMORY;
    if (!hasConnection && !Append(headers, "Connection: close")) return CURLE_OUT_OF_MEMORY;

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, currentUrl.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    // A cancel must not wait for a name lookup that hangs: the resolver thread is left to
    // finish on its own.
    set(CURLOPT_QUICK_EXIT, 1L);
    // The body length is checked here, by this client's own rules (an unreadable
    // Content-Length reads as 0 instead of failing the response; more bytes than announced
    // is an error of its own).
    set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, receiveBufferSize);
    set(CURLOPT_ERRORBUFFER, curlError);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (resolve) set(CURLOPT_RESOLVE, resolve.get());
    if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
    if (timeoutMs != kNoTimeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));

    set(CURLOPT_HEADERFUNCTION, &ConnectionHelper::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &ConnectionHelper::OnData);
    set(CURLOPT_WRITEDATA, this);

    const curl_off_t bodySize = static_cast<curl_off_t>(this->bodySize());
    if (hasBody()) {
        // Progress reports tell how much of the body went out (send progress, and traffic
        // for the time-out). Receiving needs none: every piece comes through OnData, and a
        // cancel is seen between two turns of the transfer.
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &ConnectionHelper::OnProgress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_READFUNCTION, &ConnectionHelper::OnRead);
        set(CURLOPT_READDATA, this);
        set(CURLOPT_SEEKFUNCTION, &ConnectionHelper::OnSeek);
        set(CURLOPT_SEEKDATA, this);
    }
    if (connectionMethod == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (connectionMethod == "PUT") {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, bodySize);
    } else if (connectionMethod == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    } else {
        set(CURLOPT_CUSTOMREQUEST, connectionMethod.c_str());
    }
    return rc;
}

int VPLHttp2::ConnectionHelper::startConnection() {
    int rc = EnsureCurl();
    if (rc != VPL_OK) {
        endConnection(rc);
        return errorReturnCode;
    }
    if (cancelRequested) {
        endConnection(VPL_ERR_CANCELED);
        return errorReturnCode;
    }
    MultiPtr multi(curl_multi_init());
    if (!multi) {
        HTTP_LOG_ERR("Failed to create the transfer");
        endConnection(VPL_ERR_NOMEM);
        return errorReturnCode;
    }
    if (isDebugging) {
        logHeaderBlock("send header", requestHeaders);
        if (connectionBody) VPL_LogHttpBuffer("send body", connectionBody->data(), connectionBody->size());
        if (bodyFile >= 0)
            HTTP_LOG_INFO("send body: %llu bytes from a file", static_cast<unsigned long long>(bodyFileSize));
        bodyLog = std::make_unique<VPLHttp_LogStream>("receive body");
    }
    {
        MutexAutoLock lock(&mutex);
        runningMulti = multi.get();
    }
    currentUrl = connectionURIString;
    while (!isFinished) {
        if (cancelRequested) {
            endConnection(VPL_ERR_CANCELED);
            break;
        }
        redirectPending = false;
        rc = runHop(multi.get());
        if (rc != VPL_OK) endConnection(rc);
        if (!redirectPending) break;
    }
    {
        MutexAutoLock lock(&mutex);
        runningMulti = nullptr;
    }
    if (bodyLog) bodyLog->Finish();
    return errorReturnCode;
}

// One request of the chain that redirects make: the first, or one to a Location. Returns
// a failure to set it up; the transfer's own result goes through endConnection.
int VPLHttp2::ConnectionHelper::runHop(CURLM* multi) {
    SlistPtr headers, resolve;  // declared first: they must outlive the transfer
    EasyPtr easy(curl_easy_init());
    if (!easy) {
        HTTP_LOG_ERR("Failed to create the transfer");
        return VPL_ERR_NOMEM;
    }
    pendingStatus = 0;
    pendingHeaders.clear();
    headersDone = false;
    bodyComplete = false;
    sendOffset = 0;
    lastSent = 0;
    curlError[0] = '\0';
    easy_ = easy.get();
    CURLcode setup = configure(easy.get(), headers, resolve);
    if (setup != CURLE_OK) {
        HTTP_LOG_ERR("Failed to set up the transfer: %s", curl_easy_strerror(setup));
        easy_ = nullptr;
        return setup == CURLE_OUT_OF_MEMORY ? VPL_ERR_NOMEM : VPLEX_ERR_UNREACHABLE;
    }
    if (curl_multi_add_handle(multi, easy.get()) != CURLM_OK) {
        easy_ = nullptr;
        return VPLEX_ERR_UNREACHABLE;
    }
    runTransfer(multi);
    curl_multi_remove_handle(multi, easy.get());
    easy_ = nullptr;
    return VPL_OK;
}

void VPLHttp2::ConnectionHelper::runTransfer(CURLM* multi) {
    lastActivity = VPLTime_GetMonotonicTime();
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(mc), curl_multi_strerror(mc));
            endConnection(VPLEX_ERR_UNREACHABLE);
            return;
        }
        // A callback may have ended the request (refusal, excess bytes, a failed write), or
        // the hop with a redirect to follow.
        if (isFinished || redirectPending) return;
        int queued = 0;
        for (CURLMsg* msg; (msg = curl_multi_info_read(multi, &queued)) != nullptr;) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURLcode code = msg->data.result;
            endConnection(code == CURLE_OK ? completionResult() : failureResult(code));
            return;
        }
        if (cancelRequested) {
            endConnection(VPL_ERR_CANCELED);
            return;
        }
        int waitMs = kMaxPollMs;
        if (timeoutMs != kNoTimeout) {
            const VPLTime_t limit = static_cast<VPLTime_t>(timeoutMs) * 1000;
            const VPLTime_t idle = VPLTime_GetMonotonicTime() - lastActivity;
            if (idle >= limit && bodyComplete) {
                // The whole announced body came and nothing after it, but the server
                // keeps the connection open although asked to close it.
                endConnection(VPL_OK);
                return;
            }
            if (idle >= limit) {
                HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                              "no traffic within the time-out");
                endConnection(VPL_ERR_TIMEOUT);
                return;
            }
            const VPLTime_t leftMs = (limit - idle + 999) / 1000;
            if (leftMs < static_cast<VPLTime_t>(waitMs)) waitMs = static_cast<int>(leftMs);
        }
        mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        if (mc != CURLM_OK) {
            HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(mc), curl_multi_strerror(mc));
            endConnection(VPLEX_ERR_UNREACHABLE);
            return;
        }
    }
}

// The transfer completed: the body length is checked against what was announced.
int VPLHttp2::ConnectionHelper::completionResult() {
    if (expectedLength < 0) return VPL_OK;
    const long long expected = expectedLength;
    const long long received = static_cast<long long>(progress);
    if (received < expected) {
        HTTP_LOG_WARN("Unexpected Truncation, Content-Length: %lld, received: %lld", expected, received);
        return VPLEX_ERR_TRUNCATED;
    }
    if (received > expected) {
        HTTP_LOG_WARN("Received more data than expected, Content-Length: %lld, received: %lld", expected, received);
        return VPLEX_ERR_BAD_RESPONSE;
    }
    return VPL_OK;
}

int VPLHttp2::ConnectionHelper::failureResult(CURLcode code) {
    HTTP_LOG_INFO("Connection failed with error(%d): %s", static_cast<int>(code),
                  curlError[0] ? curlError : curl_easy_strerror(code));
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            if (cancelRequested) return VPL_ERR_CANCELED;
            return bodyReadFailed ? VPL_ERR_IO : VPLEX_ERR_UNREACHABLE;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return VPL_ERR_UNREACH;
        case CURLE_COULDNT_CONNECT:
            return VPL_ERR_CONNREFUSED;
        case CURLE_OPERATION_TIMEDOUT:
            return VPL_ERR_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = X509_V_OK;
            curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
            return (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID)
                       ? VPLEX_ERR_SSL_DATE
                       : VPLEX_ERR_SSL_UNTRUSTED;
        }
        case CURLE_SSL_CACERT_BADFILE:
            return VPLEX_ERR_SSL_UNTRUSTED;
        case CURLE_PARTIAL_FILE:
            return VPLEX_ERR_TRUNCATED;
        case CURLE_RECV_ERROR:
            // The whole announced body came before the connection broke off (a reset, or a
            // TLS peer that closed without its close_notify): nothing is missing.
            if (bodyComplete) return VPL_OK;
            // The connection broke off inside a body of announced length: cut short.
            if (headersDone && expectedLength >= 0 && progress < static_cast<uint64_t>(expectedLength)) {
                HTTP_LOG_WARN("Unexpected Truncation, Content-Length: %lld, received: %lld",
                              static_cast<long long>(expectedLength), static_cast<long long>(progress));
                return VPLEX_ERR_TRUNCATED;
            }
            return VPLEX_ERR_UNREACHABLE;
        case CURLE_OUT_OF_MEMORY:
            return VPL_ERR_NOMEM;
        default:
            return VPLEX_ERR_UNREACHABLE;
    }
}

// libcurl hands every header block it reads here: interim (1xx) responses and the
// redirects followed are passed over, as the final response is all the caller sees.
bool VPLHttp2::ConnectionHelper::isFinalResponse() const {
    if (pendingStatus < 200) return false;
    switch (pendingStatus) {
        case 301: case 302: case 303: case 307: case 308:
            for (const auto& [name, value] : pendingHeaders)
                if (EqualsNoCase(name, "Location") && !value.empty()) return false;
            return true;
        default:
            return true;
    }
}

namespace {

struct UrlFree { void operator()(CURLU* p) const { curl_url_cleanup(p); } };
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL, lower-cased; empty when it has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    std::string out = ToLower(text);
    curl_free(text);
    return out;
}

// The origin (scheme, host and port) of a parsed URL.
std::string Origin(CURLU* url) {
    return UrlPart(url, CURLUPART_SCHEME) + "://" + UrlPart(url, CURLUPART_HOST) + ":" +
           UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

enum class LengthField { kNumber, kOutOfRange, kNotANumber };

// Reads a Content-Length field: a decimal number, or the same number several times
// (the field sent twice, joined with ", "). A sign, or a value beyond the 64-bit range,
// is a number this client does not take; anything else (letters, an empty text, two
// different numbers) is no length at all.
LengthField ParseContentLength(std::string_view text, long long* value) {
    bool first = true;
    LengthField result = LengthField::kNumber;
    long long seen = 0;
    while (true) {
        const size_t comma = text.find(',');
        std::string_view item = TrimBlanks(text.substr(0, comma));
        bool negative = false;
        if (!item.empty() && (item.front() == '+' || item.front() == '-')) {
            negative = item.front() == '-';
            item.remove_prefix(1);
        }
        if (item.empty()) return LengthField::kNotANumber;
        long long v = 0;
        bool overflow = false;
        for (char c : item) {
            if (c < '0' || c > '9') return LengthField::kNotANumber;
            if (v > (LLONG_MAX - (c - '0')) / 10) overflow = true;
            else v = v * 10 + (c - '0');
        }
        if (negative || overflow || v == LLONG_MAX) result = LengthField::kOutOfRange;
        if (!first && (v != seen || negative)) return LengthField::kNotANumber;
        seen = negative ? -v : v;
        first = false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    *value = seen;
    return result;
}

}  // namespace

// A redirect ended the hop: works out the next one, or ends the request when the
// redirect may not be followed. True when a next hop is set.
bool VPLHttp2::ConnectionHelper::planRedirect() {
    std::string location;
    for (const auto& [name, value] : pendingHeaders)
        if (EqualsNoCase(name, "Location")) location = value;
    UrlPtr from(curl_url()), to(curl_url());
    if (!from || !to) {
        endConnection(VPL_ERR_NOMEM);
        return false;
    }
    // A relative Location is taken against the URL of the hop that answered.
    if (curl_url_set(from.get(), CURLUPART_URL, currentUrl.c_str(), 0) != CURLUE_OK ||
        curl_url_set(to.get(), CURLUPART_URL, currentUrl.c_str(), 0) != CURLUE_OK ||
        curl_url_set(to.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        HTTP_LOG_WARN("Redirect to a location that is no URL");
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    const std::string fromScheme = UrlPart(from.get(), CURLUPART_SCHEME);
    const std::string toScheme = UrlPart(to.get(), CURLUPART_SCHEME);
    const std::string toOrigin = Origin(to.get());
    if (toScheme != "http" && toScheme != "https") {
        HTTP_LOG_WARN("Refused a redirect to scheme %s", toScheme.c_str());
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    if (fromScheme == "https" && toScheme == "http") {
        HTTP_LOG_WARN("Refused a redirect from https to http (%s)", toOrigin.c_str());
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    if (++redirects > kMaxRedirects) {
        HTTP_LOG_WARN("Too many redirects (%d)", kMaxRedirects);
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    // As browsers do: 303 turns every method but HEAD into a GET, 301 and 302 turn a POST
    // into one; a GET carries no body. 307 and 308 repeat the request as it was.
    std::string method = connectionMethod;
    if ((pendingStatus == 303 && method != "HEAD") || ((pendingStatus == 301 || pendingStatus == 302) && method == "POST"))
        method = "GET";
    const bool sameOrigin = toOrigin == Origin(from.get());
    if (!sameOrigin && method != "GET" && method != "HEAD" && hasBody()) {
        HTTP_LOG_WARN("Refused to send the request body to another host on redirect (%s)", toOrigin.c_str());
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    char* next = nullptr;
    if (curl_url_get(to.get(), CURLUPART_URL, &next, 0) != CURLUE_OK || next == nullptr) {
        endConnection(VPLEX_ERR_UNREACHABLE);
        return false;
    }
    currentUrl = next;
    curl_free(next);
    if (method != connectionMethod) {
        connectionMethod = method;
        connectionBody.reset();
        bodyFile = -1;
    }
    // The caller's headers carry session tickets meant for the host it named.
    if (!sameOrigin) sendCustomHeaders = false;
    redirectPending = true;
    return true;
}

void VPLHttp2::ConnectionHelper::headerBlockEnded() {
    if (pendingStatus < 200) {
        pendingHeaders.clear();
        return;
    }
    if (!isFinalResponse()) {
        planRedirect();
        pendingHeaders.clear();
        return;
    }
    headersDone = true;
    responseCode = pendingStatus;
    HTTP_LOG_INFO("@Response status code: %d", responseCode);
    if (isDebugging) logHeaderBlock("receive header", pendingHeaders);

    headerContent.clear();
    for (const auto& [name, value] : pendingHeaders) {
        auto [it, added] = headerContent.emplace(ToLower(name), value);
        if (!added) it->second += ", " + value;
    }

    expectedLength = -1;
    // A body-less status has no body whatever its Content-Length says; a chunked body's
    // length is not its Content-Length.
    const bool bodyless = responseCode == 204 || responseCode == 304 || connectionMethod == "HEAD";
    auto te = headerContent.find("transfer-encoding");
    const bool chunked = te != headerContent.end() && ToLower(te->second).find("chunked") != std::string::npos;
    auto cl = headerContent.find("content-length");
    if (cl != headerContent.end() && !bodyless && !chunked) {
        long long value = -1;
        switch (ParseContentLength(cl->second, &value)) {
            case LengthField::kNumber:
                expectedLength = value;
                HTTP_LOG_INFO("@Got expectedLength from Content-Length: %lld", value);
                break;
            case LengthField::kOutOfRange:
                HTTP_LOG_WARN("@Got unexpected Content-Length in header: %s", cl->second.c_str());
                break;
            case LengthField::kNotANumber:
                // Where the body ends cannot be told: nothing of it can be trusted.
                HTTP_LOG_WARN("@Got unexpected Content-Length in header: %s", cl->second.c_str());
                endConnection(VPLEX_ERR_BAD_RESPONSE);
                pendingHeaders.clear();
                return;
        }
    }
    if (expectedLength == -1 && !bodyless) {
        curl_off_t platformLength = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &platformLength);
        expectedLength = platformLength >= 0 ? platformLength : -1;
        HTTP_LOG_INFO("@Got expectedLength from expectedContentLength: %lld", static_cast<long long>(expectedLength));
    }
    progress = 0;
    if (expectedLength == 0) bodyComplete = true;
    pendingHeaders.clear();
}

size_t VPLHttp2::ConnectionHelper::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* h = static_cast<ConnectionHelper*>(self);
    const size_t len = size * count;
    h->lastActivity = VPLTime_GetMonotonicTime();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.substr(0, 5) == "HTTP/") {
            size_t sp = line.find(' ');
            h->pendingStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
            h->pendingHeaders.clear();
        } else if (line.empty()) {
            h->headerBlockEnded();
            // A redirect to follow, or a response refused on its headers: no body needed.
            if (h->isFinished || h->redirectPending) return 0;
        } else if ((line.front() == ' ' || line.front() == '\t') && !h->pendingHeaders.empty()) {
            h->pendingHeaders.back().second += " ";
            h->pendingHeaders.back().second.append(TrimBlanks(line));
        } else {
            size_t colon = line.find(':');
            if (colon != std::string_view::npos)
                h->pendingHeaders.emplace_back(std::string(line.substr(0, colon)),
                                               std::string(TrimBlanks(line.substr(colon + 1))));
        }
    } catch (const std::bad_alloc&) {
        h->endConnection(VPL_ERR_NOMEM);
        return 0;
    }
    return len;
}

// Hands one received piece on; false when the request ended because of it.
bool VPLHttp2::ConnectionHelper::deliver(const char* data, size_t len) {
    switch (sink) {
        case Sink::kGather:
            try {
                responseData.append(data, len);
            } catch (const std::bad_alloc&) {
                endConnection(VPL_ERR_NOMEM);
                return false;
            }
            return true;
        case Sink::kCallback:
            // Pieces are at most the receive buffer's size, far below 2^31.
            if (recvCb(vplHttp2Interface, recvCtx, data, static_cast<uint32_t>(len)) != static_cast<int32_t>(len)) {
                endConnection(VPLEX_ERR_RECV_REFUSED);
                return false;
            }
            return true;
        case Sink::kFile:
            while (len > 0) {
                ssize_t written = VPLFile_Write(file, data, len);
                if (written <= 0) {
                    int rc = written < 0 ? static_cast<int>(written) : VPL_ERR_IO;
                    HTTP_LOG_ERR("Failed to write the response to file: %d", rc);
                    endConnection(rc);
                    return false;
                }
                data += written;
                len -= static_cast<size_t>(written);
            }
            return true;
    }
    return true;
}

size_t VPLHttp2::ConnectionHelper::OnData(char* data, size_t size, size_t count, void* self) {
    auto* h = static_cast<ConnectionHelper*>(self);
    const size_t len = size * count;
    if (h->isFinished) return 0;
    h->lastActivity = VPLTime_GetMonotonicTime();
    h->progress += len;
    if (h->bodyLog) h->bodyLog->Log(data, len);
    if (h->recvProgCb) h->recvProgCb(h->vplHttp2Interface, h->recvProgCtx, h->expectedLength, h->progress);
    if (!h->deliver(data, len)) return 0;
    if (h->expectedLength >= 0) {
        const uint64_t expected = static_cast<uint64_t>(h->expectedLength);
        if (h->progress > expected) {
            h->endConnection(h->completionResult());
            return 0;
        }
        if (h->progress == expected) h->bodyComplete = true;
    }
    return len;
}

size_t VPLHttp2::ConnectionHelper::OnRead(char* buffer, size_t size, size_t count, void* self) {
    auto* h = static_cast<ConnectionHelper*>(self);
    if (h->cancelRequested) return CURL_READFUNC_ABORT;
    if (h->bodyFile >= 0) {
        // Read piece by piece where the transfer stands, so a body of any size costs only
        // libcurl's upload buffer. A file that ends before its announced size (it shrank
        // since the upload began) or cannot be read fails the request: its body is
        // never padded.
        const uint64_t left = h->bodyFileSize - h->sendOffset;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, left));
        if (want == 0) return 0;
        ssize_t n;
        do {
            n = ::pread(h->bodyFile, buffer, want, static_cast<off_t>(h->sendOffset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            HTTP_LOG_ERR("Failed to read the body file at %llu: %d",
                         static_cast<unsigned long long>(h->sendOffset), n < 0 ? errno : 0);
            h->bodyReadFailed = true;
            return CURL_READFUNC_ABORT;
        }
        h->sendOffset += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    }
    const std::string& body = *h->connectionBody;
    size_t n = std::min(size * count, body.size() - h->sendOffset);
    std::copy_n(body.data() + h->sendOffset, n, buffer);
    h->sendOffset += n;
    return n;
}

// A redirect or an authentication retry sends the body again from the start.
int VPLHttp2::ConnectionHelper::OnSeek(void* self, curl_off_t offset, int origin) {
    auto* h = static_cast<ConnectionHelper*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > h->bodySize()) return CURL_SEEKFUNC_FAIL;
    h->sendOffset = static_cast<uint64_t>(offset);
    h->lastSent = 0;
    return CURL_SEEKFUNC_OK;
}

int VPLHttp2::ConnectionHelper::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* h = static_cast<ConnectionHelper*>(self);
    if (h->cancelRequested) return 1;
    if (ulnow > h->lastSent) {
        h->lastSent = ulnow;
        h->lastActivity = VPLTime_GetMonotonicTime();
        if (h->sendProgCb && h->hasBody())
            h->sendProgCb(h->vplHttp2Interface, h->sendProgCtx, static_cast<int64_t>(h->bodySize()),
                          static_cast<uint64_t>(ulnow));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------

VPLHttp2::VPLHttp2() {
    try {
        connectionHelper = std::make_unique<ConnectionHelper>();
        connectionHelper->vplHttp2Interface = this;
    } catch (const std::bad_alloc&) {
        // Every operation reports the missing helper.
    }
}

VPLHttp2::~VPLHttp2() = default;

int VPLHttp2::Init() { return EnsureCurl(); }

int VPLHttp2::SetCaFile(const std::string& path) {
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.caFile = path;
    return VPL_OK;
}

int VPLHttp2::SetResolveList(const std::string& entries) {
    std::vector<std::string> list;
    size_t pos = 0;
    while (pos < entries.size()) {
        size_t end = entries.find_first_of(", \t\r\n", pos);
        if (end == std::string::npos) end = entries.size();
        if (end > pos) {
            std::string entry = entries.substr(pos, end - pos);
            if (!IsResolveEntry(entry)) {
                HTTP_LOG_ERR("Invalid resolve entry: %s", entry.c_str());
                return VPL_ERR_INVALID;
            }
            list.push_back(std::move(entry));
        }
        pos = end + 1;
    }
    std::string hosts;
    for (const std::string& entry : list) {
        const size_t first = entry.find(':'), second = entry.find(':', first + 1);
        const std::string address = entry.substr(second + 1);
        in_addr v4{};
        if (inet_pton(AF_INET, address.c_str(), &v4) == 1) hosts += entry.substr(0, first) + ":" + address + ",";
    }
    if (VPLNet_SetHostMap(hosts.c_str()) != VPL_OK) return VPL_ERR_INVALID;
    Settings& settings = GlobalSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.resolveList = std::move(list);
    return VPL_OK;
}

int VPLHttp2::SetDebug(bool on) {
    HTTP_LOG_INFO("SetDebug %d", on ? 1 : 0);
    debug = on;
    if (connectionHelper) connectionHelper->isDebugging = on;
    return VPL_OK;
}

int VPLHttp2::SetTimeout(VPLTime_t timeout) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (timeout == VPLTIME_INVALID) {
        connectionHelper->timeoutMs = kNoTimeout;
    } else {
        // Whole milliseconds, never rounded down to "no time-out"; and bounded so that it
        // fits every clock computation.
        uint64_t ms = std::min<uint64_t>(timeout / 1000, static_cast<uint64_t>(INT32_MAX));
        connectionHelper->timeoutMs = static_cast<int64_t>(ms == 0 ? 1 : ms);
    }
    return VPL_OK;
}

int VPLHttp2::SetUri(const std::string& uri) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (!uri.empty()) connectionHelper->connectionURIString = uri;
    return VPL_OK;
}

int VPLHttp2::AddRequestHeader(const std::string& field, const std::string& value) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (field.empty()) return VPL_OK;
    // A line break would let the text start a header (or a request) of its own.
    if (HasControlBytes(field) || HasControlBytes(value) || field.find(':') != std::string::npos) {
        HTTP_LOG_ERR("Invalid request header: %s", field.c_str());
        return VPL_ERR_INVALID;
    }
    for (auto& [name, old] : connectionHelper->requestHeaders) {
        if (EqualsNoCase(name, field)) {
            name = field;
            old = value;
            return VPL_OK;
        }
    }
    connectionHelper->requestHeaders.emplace_back(field, value);
    return VPL_OK;
}

void VPLHttp2::useOnce() {
    int before = useCount++;
    if (before != 0) FAILED_ASSERT("vplex_http2 handle used more than once:%d", before);
}

int VPLHttp2::startToConnect(const char* method) {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (connectionHelper->connectionURIString.empty()) {
        HTTP_LOG_ERR("URI is empty");
        return VPL_ERR_EMPTY_URI;
    }
    connectionHelper->connectionMethod = method;
    if (debug) {
        HTTP_LOG_INFO("connection URI: %s", connectionHelper->connectionURIString.c_str());
        HTTP_LOG_INFO("connection method: %s", method);
        HTTP_LOG_INFO("connection timeout: %d", static_cast<int>(connectionHelper->timeoutMs));
    }
    return connectionHelper->startConnection();
}

bool VPLHttp2::hasHelper() const {
    if (connectionHelper) return true;
    HTTP_LOG_ERR("connectionHelper is not initialized");
    return false;
}

int VPLHttp2::runGathered(const char* method, std::string& response) {
    int rc = startToConnect(method);
    if (rc == VPL_OK) response.swap(connectionHelper->responseData);
    return rc;
}

void VPLHttp2::setReceiver(VPLHttp2_RecvCb recvCb, void* recvCtx, VPLHttp2_ProgressCb recvProgCb,
                           void* recvProgCtx) {
    if (!connectionHelper) return;
    connectionHelper->sink = recvCb ? ConnectionHelper::Sink::kCallback : ConnectionHelper::Sink::kGather;
    connectionHelper->recvCb = recvCb;
    connectionHelper->recvCtx = recvCtx;
    connectionHelper->recvProgCb = recvProgCb;
    connectionHelper->recvProgCtx = recvProgCtx;
}

int VPLHttp2::sendBody(const char* method, std::string body, VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx,
                       std::string& response) {
    if (connectionHelper) {
        connectionHelper->connectionBody = std::move(body);
        connectionHelper->sendProgCb = sendProgCb;
        connectionHelper->sendProgCtx = sendProgCtx;
    }
    return runGathered(method, response);
}

int VPLHttp2::sendFromCallback(const char* method, VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize,
                               VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx, std::string& response) {
    std::string body;
    if (connectionHelper) {
        if (!sendCb) return VPL_ERR_INVALID;
        try {
            body.resize(static_cast<size_t>(sendSize));
        } catch (const std::exception&) {
            HTTP_LOG_ERR("Failed to allocate a body of %llu bytes", static_cast<unsigned long long>(sendSize));
            return VPL_ERR_NOMEM;
        }
        // A short body would go out padded with whatever the buffer held: refuse it.
        int64_t supplied = sendCb(this, sendCtx, body.data(), sendSize);
        if (supplied < 0 || static_cast<uint64_t>(supplied) != sendSize) {
            HTTP_LOG_ERR("Send callback supplied %lld of %llu bytes", static_cast<long long>(supplied),
                         static_cast<unsigned long long>(sendSize));
            return VPL_ERR_IO;
        }
    }
    return sendBody(method, std::move(body), sendProgCb, sendProgCtx, response);
}

int VPLHttp2::Get(std::string& response) {
    useOnce();
    return runGathered("GET", response);
}

int VPLHttp2::GetToFile(const std::string& filePath, VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx) {
    useOnce();
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    if (connectionHelper->connectionURIString.empty()) {
        HTTP_LOG_ERR("URI is empty");
        return VPL_ERR_EMPTY_URI;
    }
    // The body goes to a new file beside the target, which replaces the target only once
    // the whole body has been written: a failed or cut-short download never leaves a
    // partial file under the target's name.
    std::string tempPath(filePath.size() + 32, '\0');
    VPLFile_handle_t fd = VPLFile_CreateTempBeside(filePath.c_str(), kFileMode, tempPath.data(), tempPath.size());
    if (!VPLFile_IsValidHandle(fd)) {
        HTTP_LOG_ERR("Failed to create a file beside %s: %d", filePath.c_str(), fd);
        return fd;
    }
    tempPath.resize(std::strlen(tempPath.c_str()));
    connectionHelper->sink = ConnectionHelper::Sink::kFile;
    connectionHelper->file = fd;
    connectionHelper->receiveBufferSize = kDownloadReceiveBuffer;
    connectionHelper->recvProgCb = recvProgCb;
    connectionHelper->recvProgCtx = recvProgCtx;
    int rc = startToConnect("GET");
    int closed = VPLFile_Close(fd);
    connectionHelper->file = -1;
    if (rc == VPL_OK && closed != VPL_OK) {
        HTTP_LOG_ERR("Failed to write %s: %d", tempPath.c_str(), closed);
        rc = closed;
    }
    if (rc == VPL_OK) {
        rc = VPLFile_Rename(tempPath.c_str(), filePath.c_str());
        if (rc != VPL_OK) HTTP_LOG_ERR("Failed to rename %s to %s: %d", tempPath.c_str(), filePath.c_str(), rc);
    }
    if (rc != VPL_OK) VPLFile_Delete(tempPath.c_str());
    return rc;
}

int VPLHttp2::GetWithCallback(VPLHttp2_RecvCb recvCb, void* recvCtx, VPLHttp2_ProgressCb recvProgCb,
                              void* recvProgCtx) {
    useOnce();
    setReceiver(recvCb, recvCtx, recvProgCb, recvProgCtx);
    if (connectionHelper) connectionHelper->receiveBufferSize = kDownloadReceiveBuffer;
    return startToConnect("GET");
}

int VPLHttp2::Put(const std::string& filePath, VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx,
                  std::string& response) {
    useOnce();
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    VPLFile_handle_t fd = VPLFile_Open(filePath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    VPLFS_stat_t st;
    if (!VPLFile_IsValidHandle(fd) || VPLFS_FStat(fd, &st) != VPL_OK || st.type != VPLFS_TYPE_FILE) {
        if (VPLFile_IsValidHandle(fd)) VPLFile_Close(fd);
        HTTP_LOG_ERR("fail to open source file:%s", filePath.c_str());
        return VPL_ERR_BADF;
    }
    // The size at the start is the size announced; the bytes are read as they go out.
    connectionHelper->bodyFile = fd;
    connectionHelper->bodyFileSize = static_cast<uint64_t>(st.size);
    connectionHelper->sendProgCb = sendProgCb;
    connectionHelper->sendProgCtx = sendProgCtx;
    int rc = runGathered("PUT", response);
    connectionHelper->bodyFile = -1;
    VPLFile_Close(fd);
    return rc;
}

int VPLHttp2::PutWithCallback(VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize, VPLHttp2_ProgressCb sendProgCb,
                              void* sendProgCtx, std::string& response) {
    useOnce();
    return sendFromCallback("PUT", sendCb, sendCtx, sendSize, sendProgCb, sendProgCtx, response);
}

int VPLHttp2::Post(const std::string& body, std::string& response) {
    useOnce();
    return sendBody("POST", body, nullptr, nullptr, response);
}

int VPLHttp2::PostWithCallback(VPLHttp2_SendCb sendCb, void* sendCtx, uint64_t sendSize,
                               VPLHttp2_ProgressCb sendProgCb, void* sendProgCtx, std::string& response) {
    useOnce();
    return sendFromCallback("POST", sendCb, sendCtx, sendSize, sendProgCb, sendProgCtx, response);
}

int VPLHttp2::PostWithReceiveCallback(const std::string& body, VPLHttp2_RecvCb recvCb, void* recvCtx,
                                      VPLHttp2_ProgressCb recvProgCb, void* recvProgCtx) {
    useOnce();
    if (connectionHelper) connectionHelper->connectionBody = body;
    setReceiver(recvCb, recvCtx, recvProgCb, recvProgCtx);
    return startToConnect("POST");
}

int VPLHttp2::Delete(std::string& response) {
    useOnce();
    int rc = startToConnect("DELETE");
    if (connectionHelper) response.swap(connectionHelper->responseData);
    return rc;
}

int VPLHttp2::GetStatusCode() { return connectionHelper ? connectionHelper->responseCode : 0; }

std::optional<std::string> VPLHttp2::FindResponseHeader(const std::string& name) {
    if (!connectionHelper) return std::nullopt;
    auto it = connectionHelper->headerContent.find(ToLower(name));
    if (it == connectionHelper->headerContent.end()) return std::nullopt;
    return it->second;
}

int VPLHttp2::Cancel() {
    if (!hasHelper()) return VPL_ERR_NOT_INIT;
    connectionHelper->cancelConnection();
    return VPL_OK;
}
