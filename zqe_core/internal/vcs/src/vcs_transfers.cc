// Object transfers of the daemon's engines: one revision down (S3_getFile) and one
// sync-up job up and committed (S3_putFileSyncUp).
#include <ctime>
#include <optional>
#include <string_view>

#include "log.h"
#include "vcs_internal.h"
#include "vcs_json.h"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vplex_error.h"
#include "vplex_http2.h"

namespace {

// A stream-mode download holds at most this much body before it waits for its consumer.
constexpr size_t kStreamBufferLimit = 32768;

// The two address forms S3_getFile accepts. The first names no dataset, so the id is looked up by
// name; the second carries the id as its next segment. Both end in a slash, which makes their
// length the offset of what follows.
constexpr std::string_view kClouddocFilePrefix = "/clouddoc/file/";
constexpr std::string_view kVcsFilePrefix = "/vcs/file/";

// The current UTC time as an HTTP date, in English whatever the process locale.
std::string httpDateNow() {
    // Indexed by tm_wday, which counts from 0 for Sunday, so the order of the entries matters.
    // Fixed tables are used because strftime would take the names from the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The clock value is divided down from microseconds to the whole seconds that gmtime_r takes.
    time_t now = static_cast<time_t>(VPLTime_GetWallClockTime() / 1000000);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char text[64];
    // tm_year counts from 1900, so a value of 125 prints as 2025. The zero-padded fields keep the
    // fixed width of an HTTP date.
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The decimal value of the query parameter `name` of `uri`, if it has one.
std::optional<uint64_t> queryNumber(const std::string& uri, std::string_view name) {
    const size_t q = uri.find('?');
    if (q == std::string::npos) return std::nullopt;
    size_t pos = q + 1;
    // With a trailing '&', pos equals uri.size(); that pass sees an empty parameter and the next
    // step ends the loop.
    while (pos <= uri.size()) {
        size_t end = uri.find('&', pos);
        if (end == std::string::npos) end = uri.size();
        const std::string_view param(uri.data() + pos, end - pos);
        // The size test comes first so that param[name.size()] exists. Requiring '=' there keeps
        // "revisions=3" from matching "revision".
        if (param.size() > name.size() && param.compare(0, name.size(), name) == 0 && param[name.size()] == '=') {
            uint64_t value = 0;
            // The first parameter with the name decides. A value that does not parse gives the
            // same nullopt as a missing parameter.
            if (!VPLConv_ParseDecimal(param.substr(name.size() + 1), value)) return std::nullopt;
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// What the receive callback needs besides the bytes. It lives on the stack of S3_getFile for the
// length of the GET and does not own the request.
struct ReceiveContext {
    AsyncTransferRequest* request;
    bool rangePassedOn;
    VPLTime_t drainTimeout;
    uint64_t written = 0;  // file mode: bytes written so far
};

// Takes one block of the body, into the file if outputFile is set, else into the response buffer
// for a consumer on another thread. Returning the block's size accepts it; returning 0 makes the
// client abort the transfer.
int32_t s3ReceiveCallback(VPLHttp2* /*http*/, void* ctx, const char* buf, uint32_t size) {
    auto* context = static_cast<ReceiveContext*>(ctx);
    AsyncTransferRequest& request = *context->request;
    if (request.outputFile >= 0) {
        uint32_t written = 0;
        // A write may take part of the block, so the loop goes on from the first unwritten byte.
        while (written < size) {
            ssize_t n = VPLFile_Write(request.outputFile, buf + written, size - written);
            if (n <= 0) {
                LOG_ERROR("Failed to write downloaded bytes:%d", static_cast<int>(n));
                return 0;
            }
            written += static_cast<uint32_t>(n);
        }
        context->written += size;
        return static_cast<int32_t>(size);
    }
    VPLMutex_Lock(&request.mutex);
    // The limit is tested before the append, so the buffer can exceed it by one block: at exactly
    // 32768 bytes a further block still goes in. The loop tests again after each wake-up, since
    // the consumer may have taken too little, and each wait gets the full drainTimeout.
    while (request.response.content().size() > kStreamBufferLimit) {
        if (VPLCond_TimedWait(&request.cond, &request.mutex, context->drainTimeout) != 0) {
            VPLMutex_Unlock(&request.mutex);
            LOG_ERROR("Consumer stopped draining the download; aborting");
            return 0;
        }
    }
    request.response.append_content(buf, size);
    // A code of 500 is read as "no status set yet". The first block replaces it with 206 or 200
    // and marks the headers ready; later blocks find another code and skip this.
    if (request.response.get_code() == 500) {
        request.response.set_status_code(context->rangePassedOn ? 206 : 200);
        request.headersReady = true;
    }
    VPLMutex_Unlock(&request.mutex);
    return static_cast<int32_t>(size);
}

// The access record of one object as a VcsAccessInfo.
VcsAccessInfo accessRecord(std::string url, std::vector<std::string>& names, std::vector<std::string>& values) {
    VcsAccessInfo info;
    info.accessUrl = std::move(url);
    // Names and values are paired by index in their given order; an entry without a partner in the
    // other vector is left out.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) info.header.push_back({names[i], values[i]});
    return info;
}

bool debugQxsHttp() {
    VcsDaemonServices* services = vcsServices();
    return services != nullptr && services->debugQxsHttp();
}

}  // namespace

AsyncTransferRequest::AsyncTransferRequest() : createTime(VPLTime_GetMonotonicTime()) {
    VPLMutex_Init(&mutex);
    VPLCond_Init(&cond);
}

AsyncTransferRequest::AsyncTransferRequest(int tag) : AsyncTransferRequest() {
    this->tag = tag;
    request = std::make_unique<http_request>();
}

AsyncTransferRequest::~AsyncTransferRequest() {
    // Closes workFile alone. outputFile is not closed here and stays with whoever opened it.
    if (workFile >= 0) VPLFile_Close(workFile);
    VPLCond_Destroy(&cond);
    VPLMutex_Destroy(&mutex);
}

// Moves up to `max` bytes from the front of the buffer to the end of `out`, without waiting. With
// 10 bytes buffered and a max of 4, it appends 4, leaves 6 and returns 4; an empty buffer gives 0.
// The signal lets a receive callback blocked on a full buffer test its limit again.
size_t AsyncTransferRequest::takeResponseBytes(std::string& out, size_t max) {
    VPLMutex_Lock(&mutex);
    std::string& body = response.content();
    size_t n = std::min(max, body.size());
    out.append(body, 0, n);
    body.erase(0, n);
    VPLCond_Signal(&cond);
    VPLMutex_Unlock(&mutex);
    return n;
}

void s3_progress_callback(VPLHttp2* http, void* ctx, int64_t total, uint64_t sofar) {
    LOG_DEBUG("S3 GET Progress CB: http(%p), ctx(%p), total(%llu), sofar(%llu)", static_cast<void*>(http), ctx,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(sofar));
}

// Fetches the metadata for the expected length, works out the dataset, obtains an access record,
// fills in the response headers and then runs the GET through s3ReceiveCallback. Returns made
// before the GET leave inProgress and headersReady as the caller set them. The result is 0 only if
// the transfer, its HTTP status and, in file mode, the length are right.
int S3_getFile(AsyncTransferRequest& req) {
    if (req.request == nullptr) {
        LOG_ERROR("Download without a request");
        return VCS_ERR_BAD_REPLY;
    }
    const std::string& uri = req.request->get_uri();
    std::string sessionHandle;
    std::string serviceTicket;
    // Without these headers both strings stay empty, and the daemon's own credentials are used for
    // the service calls.
    if (const std::string* v = req.request->find_header("x-qx-sessionHandle")) sessionHandle = *v;
    if (const std::string* v = req.request->find_header("x-qx-serviceTicket")) serviceTicket = *v;

    std::string metadata;
    int rv = VCSreadFile_helper(req.userId, sessionHandle, serviceTicket, req.deviceId, uri, metadata);
    if (rv != 0) return rv;
    LOG_INFO("response: ================>%s", VCS_bodyForLog(metadata).c_str());
    VcsJson root;
    const VcsJson* revisions = nullptr;
    if (!VCS_parseJson(metadata, root) || JSON_getJSONObject(&root, "revisionList", revisions) != 0) {
        LOG_ERROR("cJSON2_Parse error!");
        LOG_ERROR("ErrorPtr: %s", "revisionList");
        return VCS_ERR_BAD_REPLY;
    }
    // The length to expect is that of the revision fetched: the one the URI names, else
    // the latest. Revisions are listed oldest first, so the first entry is only right for
    // a file that has a single one.
    const VcsJson* fetched = nullptr;
    if (revisions->is_array()) {
        const std::optional<uint64_t> wanted = queryNumber(uri, "revision");
        // Starting at -1 lets revision 0 win when it is the only one listed.
        int64_t best = -1;
        for (const VcsJson& entry : *revisions) {
            int64_t revision = 0;
            if (JSON_getInt64(&entry, "revision", revision) != 0) {
                // A list without revision numbers can only be read as the service's one entry.
                if (revisions->size() == 1) fetched = &entry;
                continue;
            }
            // With a revision named in the URI, only an equal number matches. Otherwise the
            // highest wins: for 1, 3, 2 the choice moves from 1 to 3, and 2 does not replace it.
            if (wanted ? static_cast<uint64_t>(revision) == *wanted : revision > best) {
                best = revision;
                fetched = &entry;
            }
        }
    }
    int64_t sizeValue = 0;
    // Also catches a list that is not an array and a revision that is not listed. A negative size
    // is refused before the cast, which would turn it into a huge length.
    if (fetched == nullptr || JSON_getInt64(fetched, "size", sizeValue) != 0 || sizeValue < 0) {
        LOG_ERROR("Can not find size, error!");
        return VCS_ERR_BAD_REPLY;
    }
    uint64_t objectSize = static_cast<uint64_t>(sizeValue);

    uint64_t datasetId = 0;
    std::string pathAndQuery;
    if (vcsStartsWith(uri, kClouddocFilePrefix)) {
        pathAndQuery = uri.substr(kClouddocFilePrefix.size());
        rv = VCS_getDatasetID(req.userId, VCS_CLOUD_DOC_DATASET_NAME, datasetId);
        if (rv != 0) {
            LOG_ERROR("Failed to find \"Cloud Doc\" dataset: %d", rv);
            return rv;
        }
    } else if (vcsStartsWith(uri, kVcsFilePrefix)) {
        size_t slash = uri.find('/', kVcsFilePrefix.size());
        if (slash == std::string::npos ||
            !VPLConv_ParseDecimal(std::string_view(uri).substr(kVcsFilePrefix.size(), slash - kVcsFilePrefix.size()),
                                  datasetId)) {
            LOG_ERROR("Unexpected URI %s", uri.c_str());
            return VCS_ERR_BAD_REPLY;
        }
        // The path stays encoded and keeps its query: "/vcs/file/800/a%20b?compId=5" gives dataset
        // 800 and "a%20b?compId=5".
        pathAndQuery = uri.substr(slash + 1);
    } else {
        LOG_ERROR("Unexpected URI %s", uri.c_str());
        return VCS_ERR_BAD_REPLY;
    }

    std::string accessUrl;
    std::string locationName;
    std::vector<std::string> names;
    std::vector<std::string> values;
    rv = VCSgetAccessInfo(req.userId, datasetId, sessionHandle, serviceTicket, "GET", pathAndQuery, "", accessUrl,
                          names, values, locationName);
    if (rv != 0) {
        // The code tells the engine whether to try again (-14179) or to give up (-14105,
        // -14143); a flat -1 would make a refused download look retryable for ever.
        LOG_ERROR("VCSgetAccessInfo Failed, %d", rv);
        return rv;
    }

    std::unique_ptr<VPLHttp2> ownClient;
    VPLHttp2* http = req.httpClient.get();
    // A client supplied by the caller can be cancelled from another thread during the GET.
    // Otherwise a local one is made and released on return.
    if (http == nullptr) {
        ownClient = std::make_unique<VPLHttp2>();
        http = ownClient.get();
    }
    VcsAccessInfo access = accessRecord(accessUrl, names, values);
    vcsAddAccessHeaders(access, *http);
    if (debugQxsHttp()) LOG_INFO("GET %s", accessUrl.c_str());

    bool rangePassedOn = false;
    uint64_t start = 0;
    uint64_t end = 0;
    if (const std::string* range = req.request->find_header("Range")) {
        LOG_INFO("Range request found: %s", range->c_str());
        // The range is checked against the size of the chosen revision. If it is refused, the
        // header is not sent on and the whole object is requested.
        if (vcsParseRange(*range, objectSize, start, end) == 0) {
            http->AddRequestHeader("Range", *range);
            rangePassedOn = true;
        } else {
            LOG_WARN("Parse fail, range: %s", range->c_str());
            LOG_WARN("Skip range header!!");
        }
    }
    // `end` is inclusive, hence the + 1: bytes=100-199 gives 199 - 100 + 1 = 100.
    std::string contentLength = std::to_string(rangePassedOn ? end - start + 1 : objectSize);
    // A consumer on another thread may read the response, so it is filled under the mutex. This
    // must precede the GET, because the first block already announces the headers as ready.
    VPLMutex_Lock(&req.mutex);
    req.response.set_header("Date", httpDateNow());
    req.response.set_header("Ext", "");
    req.response.set_header("Server", "Norvel Media Streaming Server");
    req.response.set_header("realTimeInfo.dlna.org", "DLNA.ORG_TLAG=*");
    req.response.set_header("transferMode.dlna.org", "Interactive");
    req.response.set_header("Accept-Ranges", "bytes");
    req.response.set_header("Connection", "Keep-Alive");
    req.response.set_header("Content-Length", contentLength);
    VPLMutex_Unlock(&req.mutex);
    if (rangePassedOn) {
        LOG_INFO("FileSize:=============>%llu", static_cast<unsigned long long>(objectSize));
        LOG_INFO("Start:================>%llu", static_cast<unsigned long long>(start));
        LOG_INFO("End:  ================>%llu", static_cast<unsigned long long>(end));
    }
    LOG_INFO("contentLengthValue: ================>%s", contentLength.c_str());

    VcsDaemonServices* services = vcsServices();
    ReceiveContext context{&req, rangePassedOn,
                           services != nullptr ? services->streamDrainTimeout() : 30ULL * 1000 * 1000};
    // A failure here does not return at once: control has to pass the block below that ends the
    // transfer, or a waiting consumer would not be told.
    rv = http->SetUri(accessUrl);
    if (rv != 0) {
        LOG_ERROR("SetUri:%d, %s", rv, accessUrl.c_str());
        rv = CCD_ERROR_VCS_BAD_ACCESS_URL;
    } else {
        http->SetTimeout(kVcsRequestTimeout);
        rv = http->GetWithCallback(s3ReceiveCallback, &context, s3_progress_callback, &req);
    }

    // Runs after success and failure alike. An empty body or an early error never reaches the
    // callback's buffer step, so headersReady must be set here too; the broadcast wakes whoever
    // waits on the condition.
    VPLMutex_Lock(&req.mutex);
    req.inProgress = false;
    req.headersReady = true;
    VPLCond_Broadcast(&req.cond);
    VPLMutex_Unlock(&req.mutex);

    if (rv != 0) {
        LOG_ERROR("VPLHttp_Request failed!");
        return rv;
    }
    rv = translateHttpStatusCode(http->GetStatusCode());
    // A file that received another length than the revision listed holds some other
    // content (or a cut one): the caller must not keep it.
    if (rv == 0 && req.outputFile >= 0 && context.written != std::stoull(contentLength)) {
        LOG_ERROR("Downloaded %llu bytes, the revision has %s", static_cast<unsigned long long>(context.written),
                  contentLength.c_str());
        rv = VPLEX_ERR_TRUNCATED;
    }
    return rv;
}

// Uploads in four steps: access record, stat of the local file, PUT to the store, commit through
// VCSpostUpload. The S3_PUT_DROP_ codes mark a job to give up and name the step that decided it;
// other non-zero codes are passed on unchanged. `response` is handed to the commit alone.
int S3_putFileSyncUp(const std::string& serviceName, const std::string& compPath, uint64_t lastChanged,
                     uint64_t userId, uint64_t datasetId, bool hasBaseRevision, uint64_t baseRevision,
                     uint64_t compId, const std::string& contentType, const std::string& localPath, VPLHttp2* http,
                     std::string& response) {
    std::string accessUrl;
    std::string locationName;
    std::vector<std::string> names;
    std::vector<std::string> values;
    // Empty credentials select the daemon's own. The path is empty as well, since the component
    // path is first named in the commit.
    int rv = VCSgetAccessInfo(userId, datasetId, "", "", "PUT", "", contentType, accessUrl, names, values,
                              locationName);
    if (rv != 0) {
        LOG_ERROR("VCSgetAccessInfo Failed, %d", rv);
        // A refusal or an unexpected status drops the job, while a transient code goes back as it
        // is: 403 ends in S3_PUT_DROP_ACCESS, 503 in CCD_ERROR_VCS_TRANSIENT.
        if (rv == CCD_ERROR_VCS_HTTP_STATUS || rv == CCD_ERROR_VCS_REFUSED) {
            LOG_ERROR("VCSgetAccessInfo dropping job(%s):%d", localPath.c_str(), rv);
            return S3_PUT_DROP_ACCESS;
        }
        return rv;
    }
    VPLFS_stat_t st;
    // Done before the PUT so that a missing file sends nothing to the store. The size read here is
    // the one the commit reports.
    rv = VPLFS_Stat(localPath.c_str(), &st);
    if (rv != 0) {
        LOG_ERROR("Failed to stat(%s):%d, dropping job", localPath.c_str(), rv);
        return S3_PUT_DROP_LOCAL_FILE;
    }

    std::unique_ptr<VPLHttp2> ownClient;
    if (http == nullptr) {
        ownClient = std::make_unique<VPLHttp2>();
        http = ownClient.get();
    }
    if (debugQxsHttp()) LOG_INFO("PUT %s", accessUrl.c_str());
    VcsAccessInfo access = accessRecord(accessUrl, names, values);
    vcsAddAccessHeaders(access, *http);
    rv = http->SetUri(accessUrl);
    if (rv != 0) {
        LOG_ERROR("SetUri:%d, %s", rv, accessUrl.c_str());
        return CCD_ERROR_VCS_BAD_ACCESS_URL;
    }
    http->SetTimeout(kVcsRequestTimeout);
    LOG_INFO("starting PUT");
    std::string putReply;
    rv = http->Put(localPath, nullptr, nullptr, putReply);
    LOG_INFO("returned from PUT: rc %d", rv);
    if (rv != 0) {
        LOG_ERROR("VPLHttp_Request failed (%d)", rv);
        return rv;
    }
    int status = http->GetStatusCode();
    // An error status from the store is returned as translated, without being turned into a drop
    // code as the two service calls' refusals are.
    rv = translateHttpStatusCode(status);
    if (rv != 0) {
        LOG_ERROR("Put file error(%s):%d, %d", localPath.c_str(), rv, status);
        return rv;
    }

    // The commit comes last and carries accessUrl, which ties the new revision to the object just
    // stored. If the PUT failed, nothing is committed.
    rv = VCSpostUpload(serviceName, compPath, lastChanged, userId, datasetId, hasBaseRevision, baseRevision, compId,
                       response, accessUrl, st.size);
    if (rv != 0) {
        LOG_ERROR("VCSpostUpload failed(%s):%d", localPath.c_str(), rv);
        if (rv == CCD_ERROR_VCS_HTTP_STATUS || rv == CCD_ERROR_VCS_REFUSED) {
            LOG_ERROR("VCSpostUpload dropping job(%s):%d", localPath.c_str(), rv);
            return S3_PUT_DROP_COMMIT;
        }
        return rv;
    }
    return 0;
}
