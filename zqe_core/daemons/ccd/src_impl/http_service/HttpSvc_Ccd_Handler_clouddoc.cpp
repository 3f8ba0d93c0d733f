/*
 * Turns one app request about cloud documents into a relay to storage, an entry in a request queue
 * or a local answer. _Run checks the session, splits the path into uri_tokens and jumps by its
 * second segment; file and async requests jump once more by method. The look-up helpers send the
 * error response themselves, so a handler that sees one fail must return without answering again.
 * Relays on the app's stream overwrite its URI, so whatever is needed from the original request
 * has to be read first.
 */
#include "HttpSvc_Ccd_Handler_clouddoc.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include <nlohmann/json.hpp>

#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "HttpSvc_Relays.hpp"
#include "cache_monitor.hpp"
#include "ccd_error.h"
#include "log.h"
#include "vcs_daemon.h"
#include "virtual_device.hpp"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vplex_http_util.h"

namespace HttpSvc {
namespace Ccd {

namespace {

using json = nlohmann::ordered_json;

// The handlers cut these prefixes off with sizeof minus 1, because sizeof counts the closing NUL:
// kFilePrefix takes 15 bytes for 14 characters. They must stay arrays, since sizeof on a pointer
// would give the pointer's size.
const char kPrefix[] = "/clouddoc";
const char kFilePrefix[] = "/clouddoc/file";
const char kFileMetadataPrefix[] = "/clouddoc/filemetadata";
// Holds no separator of its own: the caller puts '?' or '&' in front, depending on whether a query
// is already there.
const char kServicePrefix[] = "prefixServiceName=clouddoc";

void* self(const Handler_clouddoc* h) { return const_cast<Handler_clouddoc*>(h); }

// Gives the text after the first '?', without the mark. A URI with no '?' and one that ends in it
// both give an empty string, which run_dir treats alike.
std::string queryOf(const std::string& uri) {
    const size_t q = uri.find('?');
    return q == std::string::npos ? std::string() : uri.substr(q + 1);
}

// A failed stat counts as a missing file, and so does a path that names something other than a
// file, such as a directory.
bool fileExists(const std::string& path) {
    VPLFS_stat_t st;
    return VPLFS_Stat(path.c_str(), &st) == 0 && st.type == VPLFS_TYPE_FILE;
}

}  // namespace

Handler_clouddoc::Handler_clouddoc(HttpStream* hs) : Handler(hs) {
    LOG_INFO("Handler_clouddoc[%p]: Created for HttpStream[%p]", static_cast<void*>(this), static_cast<void*>(hs));
}

Handler_clouddoc::~Handler_clouddoc() { LOG_INFO("Handler_clouddoc[%p]: Destroyed", static_cast<void*>(this)); }

// A failed session check returns 0 because CheckReqHeaders has already answered. uri_tokens is
// filled here, before the jump, and the async handlers rely on it: "/clouddoc/async/12" gives
// "clouddoc", "async", "12". The handler's result goes back unchanged, so a relay's error code
// reaches Dispatch.
int Handler_clouddoc::_Run() {
    if (CheckReqHeaders(hs) != 0) return 0;
    const std::string uri = hs->GetUri();
    VPLHttp_SplitUri(uri, uri_tokens);
    if (uri_tokens.size() < 2) {
        LOG_ERROR("Handler_clouddoc[%p]: Unexpected URI: uri %s", self(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    typedef int (Handler_clouddoc::*Member)();
    // Built on the first request and only read afterwards, so connections on several threads can
    // share it. A new object type needs its entry here, or it is answered with 400.
    static const std::map<std::string, Member> ObjJumpTable = {
        {"async", &Handler_clouddoc::run_async},       {"dir", &Handler_clouddoc::run_dir},
        {"file", &Handler_clouddoc::run_file},         {"filemetadata", &Handler_clouddoc::run_filemetadata},
        {"preview", &Handler_clouddoc::run_preview},   {"conflict", &Handler_clouddoc::run_conflict},
        {"copyback", &Handler_clouddoc::run_copyback},
    };
    auto it = ObjJumpTable.find(uri_tokens[1]);
    if (it == ObjJumpTable.end()) {
        LOG_ERROR("Handler_clouddoc[%p]: No handler: objtype %s", self(this), uri_tokens[1].c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

// On false the 405 has been sent and the caller just returns 0. Requests that go through a method
// table, under file and async, get 400 for an unknown method instead.
bool Handler_clouddoc::methodIs(const char* method) {
    if (hs->GetMethod() == method) return true;
    LOG_ERROR("Handler_clouddoc[%p]: Unexpected method %s", self(this), hs->GetMethod().c_str());
    SetResponse(hs, 405);
    return false;
}

// Callers chain this with the other look-ups through ||, which stops at the first failure. That
// order matters: a second failing check would send a second response on the same stream.
int Handler_clouddoc::checkQueryPresent(const std::string& key) {
    std::string value;
    int rv = hs->GetQuery(key, value);
    if (rv != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: Query param %s missing: err %d", self(this), key.c_str(), rv);
        SetResponse(hs, 400);
    }
    return rv;
}

// A positive error is turned into -1, so a failure comes back negative whatever sign the look-up
// used.
int Handler_clouddoc::getDatasetId(uint64_t& id) {
    int rv = VCS_getDatasetID(hs->GetUserId(), VCS_CLOUD_DOC_DATASET_NAME, id);
    if (rv != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: Failed to find dataset: name=%s err=%d", self(this), VCS_CLOUD_DOC_DATASET_NAME,
                  rv);
        SetResponse(hs, 500);
        return rv < 0 ? rv : -1;
    }
    return 0;
}

// The look-up's outcome is read from the string alone: an empty server name is the failure.
int Handler_clouddoc::getServer(std::string& server) {
    VCS_getServer(server, hs->GetUserId(), VCS_CLOUD_DOC_DATASET_NAME);
    if (server.empty()) {
        SetResponse(hs, 500);
        return -1;
    }
    return 0;
}

// Works on the app's own stream, so method, body and remaining headers go along. The Host header
// is removed because the app addressed it to this local service, not to the storage server. The
// adapter's code is returned as it is, since a failure may come after part of the answer was sent.
int Handler_clouddoc::relayStream(const std::string& target) {
    hs->SetUri(target);
    SetDeviceIdHeader(hs);
    hs->RemoveReqHeader(HttpHeader_Host);
    std::unique_ptr<HsToHttpAdapter> adapter(new (std::nothrow) HsToHttpAdapter(hs));
    if (!adapter) {
        SetResponse(hs, 500);
        return 0;
    }
    return adapter->Run();
}

// Only the query is carried over; path segments after "dir" are dropped. With dataset 7,
// "/clouddoc/dir?x=1" becomes "/vcs/dir/7/?x=1&" plus the service prefix, and without a query the
// prefix follows the '?' directly.
int Handler_clouddoc::run_dir() {
    if (!methodIs("GET")) return 0;
    uint64_t ds;
    std::string server;
    if (getDatasetId(ds) != 0 || getServer(server) != 0) return 0;
    const std::string query = queryOf(hs->GetUri());
    std::string target = "https://" + server + "/vcs/dir/" + std::to_string(ds) + "/";
    target += query.empty() ? std::string("?") + kServicePrefix : "?" + query + "&" + kServicePrefix;
    return relayStream(target);
}

// Appending with '&' is valid only because compId has been required first, so the URI is known to
// have a query. "/clouddoc/filemetadata/a.txt?compId=3" keeps "/a.txt?compId=3" behind the dataset
// id.
int Handler_clouddoc::run_filemetadata() {
    if (!methodIs("GET")) return 0;
    uint64_t ds;
    std::string server;
    if (checkQueryPresent("compId") != 0 || getDatasetId(ds) != 0 || getServer(server) != 0) return 0;
    const std::string uri = hs->GetUri();
    return relayStream("https://" + server + "/vcs/filemetadata/" + std::to_string(ds) +
                       uri.substr(sizeof kFileMetadataPrefix - 1) + "&" + kServicePrefix);
}

// Cuts only "/clouddoc", so the "preview" segment stays and the target reads "/vcs/preview/...",
// with the app's query unchanged.
int Handler_clouddoc::run_preview() {
    if (!methodIs("GET")) return 0;
    uint64_t ds;
    std::string server;
    if (checkQueryPresent("compId") != 0 || getDatasetId(ds) != 0 || getServer(server) != 0) return 0;
    return relayStream("https://" + server + "/vcs" + hs->GetUri().substr(sizeof kPrefix - 1));
}

int Handler_clouddoc::run_file() {
    typedef int (Handler_clouddoc::*Member)();
    static const std::map<std::string, Member> FileMethodJumpTable = {
        {"DELETE", &Handler_clouddoc::run_file_delete},
        {"GET", &Handler_clouddoc::run_file_get},
        {"POST", &Handler_clouddoc::run_file_post},
    };
    auto it = FileMethodJumpTable.find(hs->GetMethod());
    if (it == FileMethodJumpTable.end()) {
        LOG_ERROR("Handler_clouddoc[%p]: No handler: method %s", self(this), hs->GetMethod().c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

// Path and query follow the dataset id unchanged: for dataset 7, "/clouddoc/file/a.txt?compId=3"
// becomes "/vcs/file/7/a.txt?compId=3".
int Handler_clouddoc::run_file_delete() {
    uint64_t ds;
    std::string server;
    if (checkQueryPresent("compId") != 0 || getDatasetId(ds) != 0 || getServer(server) != 0) return 0;
    return relayStream("https://" + server + "/vcs/file/" + std::to_string(ds) +
                       hs->GetUri().substr(sizeof kFilePrefix - 1));
}

// A move is a change of metadata at the service, with a JSON body the app did not send. The app's
// stream cannot be relayed as it stands, so a second request is written as text, run through the
// adapter on an in-memory stream, and its collected answer is copied to the app. compId and
// moveFrom travel in the query taken from the app's URI.
int Handler_clouddoc::run_file_post() {
    uint64_t ds;
    std::string server;
    if (checkQueryPresent("compId") != 0 || checkQueryPresent("moveFrom") != 0 || getDatasetId(ds) != 0 ||
        getServer(server) != 0)
        return 0;
    const std::string target = "https://" + server + "/vcs/filemetadata/" + std::to_string(ds) +
                               hs->GetUri().substr(sizeof kFilePrefix - 1) + "&" + kServicePrefix;
    // Of the app's headers only these three are copied into the new request; its other headers and
    // its body stay behind.
    std::string userIdText, handle, ticket;
    hs->GetReqHeader(HttpHeader_qx_userId, userIdText);
    hs->GetReqHeader(HttpHeader_qx_sessionHandle, handle);
    hs->GetReqHeader(HttpHeader_qx_serviceTicket, ticket);
    json body;
    body["updateDevice"] = VirtualDevice_GetDeviceId();
    const std::string bodyText = body.dump();
    // Content-Length must be the byte count of the dumped body: device id 5 gives
    // {"updateDevice":5}, which is 18 bytes. The empty line before the body ends the header block.
    const std::string request = "POST " + target + " HTTP/1.1\r\n" + HttpHeader_qx_userId + ": " + userIdText +
                                "\r\n" + HttpHeader_qx_sessionHandle + ": " + handle + "\r\n" +
                                HttpHeader_qx_serviceTicket + ": " + ticket + "\r\n" + HttpHeader_qx_deviceId + ": " +
                                std::to_string(VirtualDevice_GetDeviceId()) + "\r\n" + HttpHeader_ContentLength +
                                ": " + std::to_string(bodyText.size()) + "\r\n\r\n" + bodyText;
    // The inner stream gets the addresses of both string streams and the adapter that of the inner
    // stream, so they are declared in this order and destroyed in reverse.
    InStringStream in(request);
    OutStringStream out;
    std::unique_ptr<HttpStringStream> inner(new (std::nothrow) HttpStringStream(&in, &out));
    // When the inner stream could not be allocated the adapter stays null too, so the one check
    // below covers both allocations.
    std::unique_ptr<HsToHttpAdapter> adapter(inner ? new (std::nothrow) HsToHttpAdapter(inner.get()) : nullptr);
    if (!adapter) {
        SetResponse(hs, 500);
        return 0;
    }
    inner->SetUserId(hs->GetUserId());
    // The request line names the cloud in absolute form, which the stream reads as a path
    // and a Host header; the relay needs the whole address back to reach the cloud.
    if (inner->SetUri(target) != 0) {
        SetResponse(hs, 500);
        return 0;
    }
    inner->RemoveReqHeader(HttpHeader_Host);
    int rv = adapter->Run();
    const std::string answer = out.GetOutput();
    // Nothing was collected, so the app still needs a response. The relay's code is returned with
    // it and, when non-zero, ends the connection.
    if (answer.empty()) {
        SetResponse(hs, 500);
        return rv;
    }
    size_t done = 0;
    // A write may take only part of the data, so the loop goes on from the bytes already sent. A
    // result of 0 is turned into an error, as repeating it could loop forever; a negative one is
    // returned as the code.
    while (done < answer.size()) {
        ssize_t n = hs->Write(answer.data() + done, answer.size() - done);
        if (n <= 0) return n < 0 ? static_cast<int>(n) : CCD_ERROR_HTTP_GENERIC;
        done += static_cast<size_t>(n);
    }
    return rv;
}

// No storage server is looked up here: VCSgetAccessInfo supplies the full address to read from,
// together with the headers that go with it.
int Handler_clouddoc::run_file_get() {
    uint64_t ds;
    if (checkQueryPresent("compId") != 0 || checkQueryPresent("revision") != 0 || getDatasetId(ds) != 0) return 0;
    const std::string uri = hs->GetUri();
    const std::string prefix = std::string(kFilePrefix) + "/";
    if (uri.rfind(prefix, 0) != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: Unexpected URI: uri %s", self(this), uri.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    std::string handle, ticket, accessUrl, location;
    hs->GetReqHeader(HttpHeader_qx_sessionHandle, handle);
    hs->GetReqHeader(HttpHeader_qx_serviceTicket, ticket);
    std::vector<std::string> names, values;
    // The path goes in without its leading slash but with the query:
    // "/clouddoc/file/a.txt?compId=3&revision=2" passes "a.txt?compId=3&revision=2".
    int rv = VCSgetAccessInfo(hs->GetUserId(), ds, handle, ticket, "GET", uri.substr(prefix.size()), "", accessUrl,
                              names, values, location);
    if (rv != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: VCSgetAccessInfo failed: err %d", self(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    hs->SetUri(accessUrl);
    hs->RemoveReqHeader(HttpHeader_Host);
    std::vector<std::pair<std::string, std::string>> headers;
    // Names and values come as two parallel lists; stopping at the shorter one keeps the index
    // inside both.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) headers.emplace_back(names[i], values[i]);
    std::unique_ptr<HsToHttpAdapter> adapter(new (std::nothrow) HsToHttpAdapter(hs));
    if (!adapter) {
        SetResponse(hs, 500);
        return 0;
    }
    adapter->UseObjectStoreHeaders(std::move(headers));
    return adapter->Run();
}

int Handler_clouddoc::run_conflict() {
    if (!methodIs("GET")) return 0;
    if (checkQueryPresent("compId") != 0) return 0;
    SetResponse(hs, 200, "{\"conflict\":false}", HttpContentType_AppJson);
    return 0;
}

// Notifies the down-sync of the first dataset with the Cloud Doc name and returns at once, which
// is why the count in the answer is fixed at 1. A list without that dataset ends in 500.
int Handler_clouddoc::run_copyback() {
    if (!methodIs("POST")) return 0;
    ccd::ListOwnedDatasetsOutput out;
    int rv = Cache_ListOwnedDatasets(hs->GetUserId(), &out, true);
    if (rv != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: Could not get list of datasets: %d", self(this), rv);
        SetResponse(hs, 500);
        return 0;
    }
    for (const auto& d : out.dataset_details()) {
        if (d.datasetname() == VCS_CLOUD_DOC_DATASET_NAME) {
            DocSyncDown_NotifyDatasetContentChange(d.datasetid(), false);
            SetResponse(hs, 200, "{\"numOfRequests\":1}", HttpContentType_AppJson);
            return 0;
        }
    }
    LOG_ERROR("Handler_clouddoc[%p]: CloudDoc dataset not found!!", self(this));
    SetResponse(hs, 500);
    return 0;
}

int Handler_clouddoc::run_async() {
    typedef int (Handler_clouddoc::*Member)();
    static const std::map<std::string, Member> AsyncMethodJumpTable = {
        {"DELETE", &Handler_clouddoc::run_async_delete},
        {"GET", &Handler_clouddoc::run_async_get},
        {"POST", &Handler_clouddoc::run_async_post},
    };
    auto it = AsyncMethodJumpTable.find(hs->GetMethod());
    if (it == AsyncMethodJumpTable.end()) {
        LOG_ERROR("Handler_clouddoc[%p]: No handler: method %s", self(this), hs->GetMethod().c_str());
        SetResponse(hs, 400);
        return 0;
    }
    return (this->*(it->second))();
}

// Needs exactly three segments with a decimal id last, so a DELETE on the bare queue is refused. A
// failed cancel is answered with 400 whatever its code.
int Handler_clouddoc::run_async_delete() {
    uint64_t id = 0;
    if (uri_tokens.size() != 3 || !VPLConv_ParseDecimal(uri_tokens[2], id)) {
        LOG_ERROR("Handler_clouddoc[%p]: Unexpected URI: uri %s", self(this), hs->GetUri().c_str());
        SetResponse(hs, 400);
        return 0;
    }
    int rv = DocTarnwell_CancelRequest(id);
    if (rv != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: Failed to delete request: id %llu, err %d", self(this),
                  static_cast<unsigned long long>(id), rv);
        SetResponse(hs, 400);
        return 0;
    }
    SetResponse(hs, 200);
    return 0;
}

int Handler_clouddoc::run_async_get() {
    // The queue hands its JSON texts out malloc'ed.
    auto take = [](char* p) {
        std::string out = p != nullptr ? p : "";
        std::free(p);
        return out;
    };
    std::string text;
    if (uri_tokens.size() == 2) {
        char* list = nullptr;
        int rv = DocTarnwell_GetRequestListInJson(&list);
        // Taken before rv is looked at, so the text is freed on the error path as well; a null
        // pointer becomes an empty string.
        text = take(list);
        if (rv != 0) SetResponse(hs, 500);
        else SetResponse(hs, 200, text, HttpContentType_AppJson);
    } else if (uint64_t id = 0; uri_tokens.size() == 3 && VPLConv_ParseDecimal(uri_tokens[2], id)) {
        char* status = nullptr;
        int rv = DocTarnwell_GetRequestStatusInJson(id, &status);
        text = take(status);
        if (rv == CCD_ERROR_NOT_FOUND) SetResponse(hs, 404);
        else if (rv != 0) SetResponse(hs, 400);
        else SetResponse(hs, 200, text, HttpContentType_AppJson);
    } else {
        SetResponse(hs, 400);
    }
    return 0;
}

// Checks run from cheap to costly: the JSON itself, its parameters, the dataset, then the files on
// disk. Only a request that passes them all is queued, and the answer is 201 with the address of
// the queue entry, not the outcome of the operation.
int Handler_clouddoc::run_async_post() {
    std::string body;
    if (ReadRequestBody(hs, body) != 0) return 0;  // answered
    // The false argument turns parse exceptions off; bad JSON comes back as a discarded value.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        LOG_ERROR("Handler_clouddoc[%p]: Invalid JSON string %s", self(this), body.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    // A key with a value of another type counts as absent, so a required field given as a number
    // is refused like a missing one.
    auto text = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    // Unsigned values are read as such to keep the range above the signed maximum. Fractions and
    // numbers too large for 64 bits are not integers to the parser and count as absent.
    auto number = [&](const char* key, uint64_t& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return false;
        out = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
        return true;
    };
    std::string op = "upload", name, moveFrom, contentPath, previewPath, contentType;
    // A missing op means upload, but one that is not a string is emptied so that it matches no
    // operation and gets 400.
    if (j.contains("op") && !text("op", op)) op = "";
    const bool hasName = text("name", name);
    const bool hasMoveFrom = text("moveFrom", moveFrom);
    const bool hasContent = text("contentPath", contentPath);
    const bool hasPreview = text("previewPath", previewPath);
    const bool hasType = text("contentType", contentType);
    uint64_t compId = 0, revision = 0, baseRevision = 0, lastChanged = 0;
    const bool hasCompId = number("compId", compId);
    const bool hasRevision = number("revision", revision);
    const bool hasBase = number("baseRevision", baseRevision);
    number("lastChanged", lastChanged);
    int changeType;
    if (op == "upload") changeType = ccd::DOC_TARNWELL_UPDATE;
    else if (op == "rename") changeType = ccd::DOC_TARNWELL_MOVE;
    else if (op == "delete") changeType = ccd::DOC_TARNWELL_DELETE;
    else {
        LOG_ERROR("Handler_clouddoc[%p]: Unrecognized op %s", self(this), op.c_str());
        SetResponse(hs, 400);
        return 0;
    }
    const char* refusal = nullptr;
    if (changeType == ccd::DOC_TARNWELL_MOVE && (!hasName || !hasMoveFrom)) refusal = "Move parameter error";
    else if (changeType == ccd::DOC_TARNWELL_DELETE && !hasName) refusal = "Delete parameter error";
    else if (changeType == ccd::DOC_TARNWELL_UPDATE && (!hasName || !hasContent))
        refusal = "missing async upload parameter(s)";
    else if (hasCompId && compId == 0) refusal = "compId should to be at least 1";
    else if (hasRevision && revision == 0) refusal = "revision should to be at least 1";
    else if (changeType == ccd::DOC_TARNWELL_UPDATE && contentPath.find('\\') != std::string::npos)
        refusal = "Found backslash in contentPath";
    else if (changeType == ccd::DOC_TARNWELL_UPDATE && hasPreview && previewPath.find('\\') != std::string::npos)
        refusal = "Found backslash in previewPath";
    else if (changeType == ccd::DOC_TARNWELL_UPDATE && hasBase && baseRevision == 0)
        refusal = "baseRevision should be at least 1";
    // The reason goes to the log only; the app sees a bare 400.
    if (refusal != nullptr) {
        LOG_ERROR("Handler_clouddoc[%p]: %s", self(this), refusal);
        SetResponse(hs, 400);
        return 0;
    }
    ccd::ListOwnedDatasetsOutput datasets;
    // Points into `datasets`, which must therefore live until the enqueue call below has used it.
    const vplex::vsDirectory::DatasetDetail* dataset = nullptr;
    if (Cache_ListOwnedDatasets(hs->GetUserId(), &datasets, true) == 0) {
        for (const auto& d : datasets.dataset_details())
            if (d.datasetname() == VCS_CLOUD_DOC_DATASET_NAME) dataset = &d;
    }
    if (dataset == nullptr) {
        LOG_ERROR("Handler_clouddoc[%p]: CloudDoc dataset not found!!", self(this));
        SetResponse(hs, 500);
        return 0;
    }
    if (changeType == ccd::DOC_TARNWELL_UPDATE) {
        std::string missing;
        if (!fileExists(contentPath)) missing += "Can not find upload file. ";
        if (hasPreview && !fileExists(previewPath)) missing += "Can not find preview file. ";
        if (!missing.empty()) {
            json err;
            err["errMsg"] = missing;
            SetResponse(hs, 404, err.dump(-1, ' ', false, json::error_handler_t::replace), HttpContentType_AppJson);
            return 0;
        }
    }
    // revision wins over baseRevision: 3 and 2 give 3, baseRevision 2 alone gives 2, and neither
    // gives 0.
    const uint64_t base = hasRevision && revision != 0 ? revision : (hasBase ? baseRevision : 0);
    // In a rename `name` is the new name and moveFrom the present one, so moveFrom takes the place
    // that `name` has in the other operations, and `name` is passed as the destination.
    const std::string& current = changeType == ccd::DOC_TARNWELL_MOVE ? moveFrom : name;
    uint64_t requestId = 0;
    int rv = DocTarnwell_Enqueue(hs->GetUserId(), dataset->datasetid(), dataset->datasetlocation().c_str(), changeType,
                                 current.c_str(), changeType == ccd::DOC_TARNWELL_UPDATE ? contentPath.c_str() : nullptr,
                                 changeType == ccd::DOC_TARNWELL_MOVE ? name.c_str() : nullptr, lastChanged,
                                 hasType ? contentType.c_str() : nullptr, compId, base,
                                 hasPreview ? previewPath.c_str() : nullptr, nullptr, 0, &requestId);
    if (rv != 0) {
        LOG_ERROR("Handler_clouddoc[%p]: Failed to enqueue: err %d", self(this), rv);
        SetResponse(hs, 400);
        return 0;
    }
    // The id in this path is the one that GET and DELETE under /clouddoc/async accept. The header
    // is set first because SetResponse completes the response.
    hs->SetRespHeader("Location", "/clouddoc/async/" + std::to_string(requestId));
    SetResponse(hs, 201);
    return 0;
}

}  // namespace Ccd
}  // namespace HttpSvc
