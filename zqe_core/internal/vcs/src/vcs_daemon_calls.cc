// The daemon's storage calls of the server form and its dataset look-ups.
#include <atomic>
#include <string_view>

#include "log.h"
#include "vcs_internal.h"
#include "vcs_json.h"
#include "vpl_string.h"
#include "vplex_http2.h"

namespace {

// Turns storage operations into HTTPS requests to the server that holds the user's dataset. A call
// finds the dataset in the owned-datasets list, builds a path and hands a ServerRequest to
// runServerRequest, which adds credentials and headers, sends it and maps the status to a return
// code. The state shared by the calls is this pointer, which VCS_SetDaemonServices must set first,
// since sessions, the device id and the dataset list come through it. The pointer is not owned
// here, so the object must outlive the calls that use it.
std::atomic<VcsDaemonServices*> g_services{nullptr};

bool debugVcsHttp() {
    VcsDaemonServices* services = vcsServices();
    return services != nullptr && services->debugVcsHttp();
}

// This device's id, 0 when the daemon cannot tell.
uint64_t thisDeviceId() {
    VcsDaemonServices* services = vcsServices();
    uint64_t deviceId = 0;
    // A missing service object and a failed query end the same way, with 0 and a log entry.
    if (services == nullptr || services->getDeviceId(deviceId) != 0) {
        LOG_ERROR("Failed to get this device's id");
        return 0;
    }
    return deviceId;
}

enum class Method { kGet, kPost, kPut, kDelete };

// One server-form request to `server` (host:port) at `path` (after the host).
struct ServerRequest {
    // Callers fill this struct by position in braces, so the order of the fields is part of its
    // contract. Several neighbours are strings, and swapping two of them would still compile.
    uint64_t userId;
    std::string server;
    std::string path;
    Method method;
    std::string body;      // POST
    std::string putFile;   // PUT: the file whose bytes are sent
    // This and serviceTicket hold text ready for a header. Leaving both empty asks
    // runServerRequest to fetch them for userId.
    std::string sessionHandle;
    std::string serviceTicket;
    std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// Sends the request; `httpStatus` gets the reply's status. Returns the client's error or
// the translated status.
int runServerRequest(ServerRequest r, std::string& reply, int* httpStatus = nullptr) {
    // Credentials are fetched only when both strings are empty; if either is given, both are sent
    // as they stand. `r` is a by-value copy, so the fetched values never reach the caller.
    if (r.sessionHandle.empty() && r.serviceTicket.empty()) {
        int rv = getCredentials(r.userId, r.sessionHandle, r.serviceTicket);
        if (rv != 0) {
            LOG_ERROR("getCredential failed!! ,%d", rv);
            return rv;
        }
    }
    VPLHttp2 http;
    bool debug = debugVcsHttp();
    // The path must begin with a slash, because nothing is inserted between it and the host:port
    // text.
    std::string url = "https://" + r.server + r.path;
    if (debug) LOG_INFO("Url:%s", url.c_str());
    http.SetUri(url);
    http.SetTimeout(kVcsRequestTimeout);
    // Header failures are not fatal here: the service answers a request without them.
    http.AddRequestHeader("X-qx-userId", vcsNum(r.userId));
    http.AddRequestHeader("X-qx-sessionHandle", r.sessionHandle);
    http.AddRequestHeader("X-qx-serviceTicket", r.serviceTicket);
    http.AddRequestHeader("X-qx-deviceId", vcsNum(thisDeviceId()));
    for (const auto& [name, value] : r.extraHeaders) http.AddRequestHeader(name, value);

    int rv = 0;
    // Only POST uses `body` and only PUT uses `putFile`; for the other methods both are ignored.
    switch (r.method) {
    case Method::kGet: rv = http.Get(reply); break;
    case Method::kPost: rv = http.Post(r.body, reply); break;
    case Method::kPut: rv = http.Put(r.putFile, nullptr, nullptr, reply); break;
    case Method::kDelete: rv = http.Delete(reply); break;
    }
    // Leaves before `httpStatus` is written, so after a client error the caller's variable still
    // holds its earlier value.
    if (rv != 0) {
        LOG_ERROR("VPLHttp_Request failed!, %d", rv);
        return rv;
    }
    if (httpStatus != nullptr) *httpStatus = http.GetStatusCode();
    // The body goes through VCS_bodyForLog because replies can carry session data and object store
    // headers.
    if (debug) LOG_INFO("DEBUG data:%s", VCS_bodyForLog(reply).c_str());
    // A status outside 2xx becomes an error code here, but `reply` is not cleared, so the caller
    // can still read what the server sent with it.
    return translateHttpStatusCode(http.GetStatusCode());
}

// The "Cloud Doc" dataset's id and server, for the document calls.
int cloudDoc(uint64_t userId, uint64_t& datasetId, std::string& server) {
    // The owned-datasets list is fetched twice, once to turn the name into an id and once to turn
    // the id into a server.
    int rv = VCS_getDatasetID(userId, VCS_CLOUD_DOC_DATASET_NAME, datasetId);
    if (rv != 0) {
        LOG_ERROR("Failed to get datasetid, %d", rv);
        return rv;
    }
    VCS_getServer(server, userId, datasetId);
    return 0;
}

}  // namespace

VcsDaemonServices* vcsServices() { return g_services.load(); }

// The store is atomic, so the pointer can be replaced while other threads read it. Null puts the
// calls back into the uninitialised state. A call loads the pointer afresh at each use, so one
// request may see both the old and the new object.
void VCS_SetDaemonServices(VcsDaemonServices* services) { g_services.store(services); }

// Every failure is reported as -1, with the underlying session error going to the log only. Both
// outputs are written at the end, after the lookup and the encoding have succeeded, so a failure
// leaves them untouched.
int getCredentials(uint64_t userId, std::string& sessionHandle, std::string& serviceTicket) {
    VcsDaemonServices* services = vcsServices();
    uint64_t handle = 0;
    std::string ticket;
    int rv = services == nullptr ? CCD_ERROR_NOT_INIT : services->getSession(userId, handle, ticket);
    if (rv != 0) {
        LOG_ERROR("[%llu]: Cache_GetSessionForVsdsByUser fail %d", static_cast<unsigned long long>(userId), rv);
        return -1;
    }
    std::string encoded;
    // The ticket is raw bytes and has to become text before it can travel in a header.
    if (vcsBase64(ticket, encoded) != 0) return -1;
    sessionHandle = vcsNum(handle);
    serviceTicket = std::move(encoded);
    return 0;
}

int VCS_getOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out) {
    VcsDaemonServices* services = vcsServices();
    if (services == nullptr) return CCD_ERROR_NOT_INIT;
    // Asks first with the last argument true and, if that fails, once more with false. Only the
    // second error is logged and returned.
    int rv = services->listOwnedDatasets(userId, out, true);
    if (rv != 0) {
        // Drops whatever the failed attempt left behind, so its entries cannot mix with those of
        // the second answer.
        out.Clear();
        rv = services->listOwnedDatasets(userId, out, false);
        if (rv != 0) {
            LOG_ERROR("Failed to get list of owned datasets: uid=%llu err=%d", static_cast<unsigned long long>(userId),
                      rv);
        }
    }
    return rv;
}

// Fetches the whole list on each call and takes the first entry whose name matches exactly,
// including case. On any error `out` is untouched.
int VCS_findDatasetByName(uint64_t userId, const std::string& name, vplex::vsDirectory::DatasetDetail& out) {
    ccd::ListOwnedDatasetsOutput list;
    int rv = VCS_getOwnedDatasets(userId, list);
    if (rv != 0) return rv;
    for (const auto& detail : list.dataset_details()) {
        if (detail.datasetname() == name) {
            // The entry belongs to the local list, which ends with this function, so it has to be
            // copied out.
            out.CopyFrom(detail);
            return 0;
        }
    }
    return CCD_ERROR_NOT_FOUND;
}

// Works like VCS_findDatasetByName but compares ids, with the same error codes.
int VCS_findDatasetById(uint64_t userId, uint64_t datasetId, vplex::vsDirectory::DatasetDetail& out) {
    ccd::ListOwnedDatasetsOutput list;
    int rv = VCS_getOwnedDatasets(userId, list);
    if (rv != 0) return rv;
    for (const auto& detail : list.dataset_details()) {
        if (detail.datasetid() == datasetId) {
            out.CopyFrom(detail);
            return 0;
        }
    }
    return CCD_ERROR_NOT_FOUND;
}

// There is no return code; a failed lookup shows only as an empty `server`.
void VCS_getServer(std::string& server, uint64_t userId, const std::string& datasetName) {
    vplex::vsDirectory::DatasetDetail detail;
    int rv = VCS_findDatasetByName(userId, datasetName, detail);
    if (rv != 0) {
        LOG_ERROR("Failed to find dataset: name=%s err=%d", datasetName.c_str(), rv);
        server.clear();
        return;
    }
    // Joins host and port as runServerRequest expects them, for example "host:443", without scheme
    // or slash.
    server = detail.storageclusterhostname() + ":" + std::to_string(detail.storageclusterport());
}

// Same contract as the overload by name, for callers that already know the dataset id.
void VCS_getServer(std::string& server, uint64_t userId, uint64_t datasetId) {
    vplex::vsDirectory::DatasetDetail detail;
    int rv = VCS_findDatasetById(userId, datasetId, detail);
    if (rv != 0) {
        LOG_ERROR("Failed to find dataset: id=%llu err=%d", static_cast<unsigned long long>(datasetId), rv);
        server.clear();
        return;
    }
    server = detail.storageclusterhostname() + ":" + std::to_string(detail.storageclusterport());
}

// `datasetId` is written only on success; otherwise the lookup's error code is passed on,
// CCD_ERROR_NOT_FOUND if no dataset has that name.
int VCS_getDatasetID(uint64_t userId, const std::string& name, uint64_t& datasetId) {
    vplex::vsDirectory::DatasetDetail detail;
    int rv = VCS_findDatasetByName(userId, name, detail);
    if (rv != 0) {
        LOG_ERROR("Failed to find dataset: name=%s err=%d", name.c_str(), rv);
        return rv;
    }
    datasetId = detail.datasetid();
    return 0;
}

// Asks the storage server for a URL and the headers needed to reach one object directly. The
// outputs change only after the reply has passed all checks. The header vectors are appended to,
// not cleared, so the caller should pass them empty.
int VCSgetAccessInfo(uint64_t userId, uint64_t datasetId, const std::string& sessionHandle,
                     const std::string& serviceTicket, const std::string& method, const std::string& pathAndQuery,
                     const std::string& contentType, std::string& accessUrl, std::vector<std::string>& headerNames,
                     std::vector<std::string>& headerValues, std::string& locationName) {
    (void)locationName;  // the service's location is not part of this reply
    ServerRequest r{userId, {}, {}, Method::kGet, {}, {}, sessionHandle, serviceTicket, {}};
    VCS_getServer(r.server, userId, datasetId);
    r.path = "/vcs/accessinfo/" + vcsNum(datasetId) + "/";
    // A non-empty `pathAndQuery` must already contain a "?", since the method is joined with "&".
    // For dataset 7 and method GET, "a?x=1" gives "/vcs/accessinfo/7/a?x=1&method=GET", and an
    // empty one gives "/vcs/accessinfo/7/?method=GET".
    r.path += pathAndQuery.empty() ? "?method=" + method : pathAndQuery + "&method=" + method;
    if (!contentType.empty()) r.extraHeaders.emplace_back("contentType", contentType);
    std::string reply;
    int rv = runServerRequest(std::move(r), reply);
    if (rv != 0) return rv;

    VcsJson root;
    if (!VCS_parseJson(reply, root)) {
        LOG_ERROR("cJSON2_Parse error!");
        return VCS_ERR_BAD_REPLY;
    }
    std::string url;
    const VcsJson* header = nullptr;
    // JSON_getJSONObject accepts a member of any type, so the object check has to be made
    // separately.
    if (JSON_getString(&root, "accessUrl", url) != 0 || JSON_getJSONObject(&root, "header", header) != 0 ||
        !header->is_object()) {
        LOG_ERROR("missing parameter(s)");
        return VCS_ERR_BAD_REPLY;
    }
    accessUrl = url;
    std::string names;
    for (const auto& [name, value] : header->items()) {
        // Skipping happens before either push, which keeps the two vectors the same length with
        // name and value at the same index.
        if (!value.is_string()) continue;
        headerNames.push_back(name);
        headerValues.push_back(value.get<std::string>());
        // Collects names only, because the values are credentials and must stay out of the log.
        names += names.empty() ? name : ", " + name;
    }
    LOG_INFO("accessUrl:%s, headers:%s", accessUrl.c_str(), names.c_str());
    return 0;
}

// Registers content that is reachable at `accessUrl` as a file revision, sending only metadata.
// `response` receives the raw reply text, and only when the request succeeded and the text parses
// as JSON.
int VCSpostUpload(const std::string& serviceName, const std::string& compPath, uint64_t lastChanged, uint64_t userId,
                  uint64_t datasetId, bool hasBaseRevision, uint64_t baseRevision, uint64_t compId,
                  std::string& response, const std::string& accessUrl, uint64_t size) {
    std::string query;
    // A separate flag marks the base revision as present, so revision 0 can be sent, whereas a
    // compId of 0 means none. Base revision 4 with compId 9 gives "?baseRevision=4&compId=9";
    // compId 9 alone gives "?compId=9".
    if (hasBaseRevision) query = "?baseRevision=" + vcsNum(baseRevision);
    if (compId != 0) query += (query.empty() ? "?compId=" : "&compId=") + vcsNum(compId);
    VcsJson body;
    body["size"] = size;
    body["updateDevice"] = thisDeviceId();
    body["accessUrl"] = accessUrl;
    if (lastChanged != 0) {
        // A creation date is sent only for a file with neither a compId nor a base revision, and
        // it equals the change time. A `lastChanged` of 0 leaves out both dates.
        if (compId == 0 && !hasBaseRevision) body["createDate"] = lastChanged;
        body["lastChanged"] = lastChanged;
    }
    ServerRequest r{userId, {}, {}, Method::kPost, vcsDumpBody(body), {}, {}, {}, {}};
    LOG_INFO("cJSON2 for VCS======>%s", r.body.c_str());
    VCS_getServer(r.server, userId, datasetId);
    r.path = "/" + serviceName + "/filemetadata/" + vcsNum(datasetId) + "/" + VCS_encodeComponentPath(compPath) + query;
    std::string reply;
    int rv = runServerRequest(std::move(r), reply);
    if (rv != 0) return rv;
    // The parsed tree is thrown away; parsing only proves that the text is JSON before it is
    // handed on.
    VcsJson root;
    if (!VCS_parseJson(reply, root)) {
        LOG_ERROR("cJSON2_Parse error!");
        return VCS_ERR_BAD_REPLY;
    }
    response = std::move(reply);
    return 0;
}

// Reads the compId and the newest revision from `commitReply`, then uploads the file at
// `previewPath` for that pair. Nothing is sent if either is missing.
int VCSuploadPreview(uint64_t userId, uint64_t datasetId, const std::string& compPath, const std::string& previewPath,
                     const std::string& commitReply) {
    VcsJson root;
    if (!VCS_parseJson(commitReply, root)) {
        LOG_ERROR("cJSON2_Parse error!");
        return VCS_ERR_BAD_REPLY;
    }
    int64_t compId = 0;
    if (JSON_getInt64(&root, "compId", compId) != 0) {
        LOG_ERROR("Get compId error!");
        return VCS_ERR_BAD_REPLY;
    }
    const VcsJson* list = nullptr;
    if (JSON_getJSONObject(&root, "revisionList", list) != 0 || !list->is_array()) {
        LOG_ERROR("cJSON2_Parse error!");
        LOG_ERROR("ErrorPtr: %s", "revisionList");
        return VCS_ERR_BAD_REPLY;
    }
    // Takes the highest number whatever the order of the list, so revisions 3, 7, 5 give 7. One
    // element without a revision fails the whole call, while an empty list leaves 0.
    uint64_t revision = 0;
    for (const VcsJson& element : *list) {
        int64_t n = 0;
        if (JSON_getInt64(&element, "revision", n) != 0) {
            LOG_ERROR("Get revision error!");
            return VCS_ERR_BAD_REPLY;
        }
        revision = std::max(revision, static_cast<uint64_t>(n));
    }
    ServerRequest r{userId, {}, {}, Method::kPut, {}, previewPath, {}, {}, {}};
    VCS_getServer(r.server, userId, VCS_CLOUD_DOC_DATASET_NAME);
    r.path = "/vcs/preview/" + vcsNum(datasetId) + "/" + VCS_encodeComponentPath(compPath) +
             "?compId=" + vcsNum(static_cast<uint64_t>(compId)) + "&revision=" + vcsNum(revision);
    std::string reply;
    // The reply body is dropped; success is judged by the status alone.
    return runServerRequest(std::move(r), reply);
}

// Works out the dataset id and service prefix from the URI, then passes on to the overload that
// takes them. A "/clouddoc/" URI names no dataset, so its id is looked up by name; a "/vcs/" URI
// carries the id itself.
int VCSreadFile_helper(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                       uint64_t deviceId, const std::string& uri, std::string& response) {
    uint64_t datasetId = 0;
    std::string prefix;
    if (vcsStartsWith(uri, "/clouddoc/")) {
        int rv = VCS_getDatasetID(userId, VCS_CLOUD_DOC_DATASET_NAME, datasetId);
        if (rv != 0) {
            LOG_ERROR("Failed to get datasetid: %d", rv);
            return VCS_ERR_BAD_REPLY;
        }
        // Makes the other overload add prefixServiceName=clouddoc to the query; for "/vcs/" URIs
        // the prefix stays empty and nothing is added.
        prefix = "clouddoc";
    } else if (vcsStartsWith(uri, "/vcs/")) {
        size_t second = uri.find('/', 1);
        size_t third = second == std::string::npos ? second : uri.find('/', second + 1);
        // The dataset id is the whole segment after the operation word.
        const size_t fourth = third == std::string::npos ? third : uri.find_first_of("/?", third + 1);
        // In "/vcs/filemetadata/123/a.txt" the text between the third and fourth slash gives 123.
        // The id may also end at a "?" or at the end of the URI, where substr cuts the oversized
        // length down.
        if (third == std::string::npos || third + 1 >= uri.size() ||
            !VPLConv_ParseDecimal(std::string_view(uri).substr(third + 1, fourth - (third + 1)), datasetId)) {
            LOG_ERROR("Malformed URI %s", uri.c_str());
            return VCS_ERR_BAD_REPLY;
        }
    } else {
        LOG_ERROR("Unexpected service name in uri: %s", uri.c_str());
        return VCS_ERR_BAD_REPLY;
    }
    return VCSreadFile_helper(userId, datasetId, sessionHandle, serviceTicket, deviceId, uri, prefix, response);
}

// Rewrites the URI to the "/vcs/filemetadata/" form and sends a GET. For a "/vcs/" URI the id in
// the path stays as it came, and `datasetId` only selects the server, so the two must agree.
int VCSreadFile_helper(uint64_t userId, uint64_t datasetId, const std::string& sessionHandle,
                       const std::string& serviceTicket, uint64_t deviceId, const std::string& uri,
                       const std::string& extraServicePrefix, std::string& response) {
    std::string rest;
    if (vcsStartsWith(uri, "/clouddoc/")) {
        // Starts after the prefix to find the slash that ends the operation word. With dataset 55,
        // "/clouddoc/file/a/b.txt" becomes "55/a/b.txt".
        size_t slash = uri.find('/', sizeof("/clouddoc/") - 1);
        if (slash == std::string::npos) {
            LOG_ERROR("Unexpected format of URI %s", uri.c_str());
            return VCS_ERR_BAD_REPLY;
        }
        rest = vcsNum(datasetId) + uri.substr(slash);
    } else if (vcsStartsWith(uri, "/vcs/")) {
        size_t second = uri.find('/', 1);
        size_t third = second == std::string::npos ? second : uri.find('/', second + 1);
        if (third == std::string::npos) {
            LOG_ERROR("Unexpected format of URI %s", uri.c_str());
            return VCS_ERR_BAD_REPLY;
        }
        rest = uri.substr(third + 1);
    } else {
        LOG_ERROR("Unexpected prefix in URI %s", uri.c_str());
        return VCS_ERR_BAD_REPLY;
    }
    if (!extraServicePrefix.empty()) {
        // The URI may already have a query of its own, in which case the prefix joins it with "&".
        rest += (rest.find('?') == std::string::npos ? "?" : "&");
        rest += "prefixServiceName=" + VCS_encodeQueryValue(extraServicePrefix);
        LOG_INFO("rewritten uri %s", rest.c_str());
    }
    // `deviceId` is used for this log entry only; the request header carries this device's own id.
    LOG_INFO("read file metadata for device %llu", static_cast<unsigned long long>(deviceId));
    ServerRequest r{userId, {}, "/vcs/filemetadata/" + rest, Method::kGet, {}, {}, sessionHandle, serviceTicket, {}};
    VCS_getServer(r.server, userId, datasetId);
    return runServerRequest(std::move(r), response);
}

// Deletes from the "Cloud Doc" dataset. `userRequest` is appended unchanged, so it must already be
// percent-encoded and include any query. `httpStatus` is set only once a reply has arrived, so a
// failed lookup or send leaves it as it was.
int VCSdeleteFile(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                  const std::string& userRequest, std::string& response, int& httpStatus) {
    ServerRequest r{userId, {}, {}, Method::kDelete, {}, {}, sessionHandle, serviceTicket, {}};
    uint64_t datasetId = 0;
    int rv = cloudDoc(userId, datasetId, r.server);
    if (rv != 0) return rv;
    r.path = "/vcs/file/" + vcsNum(datasetId) + "/" + userRequest;
    return runServerRequest(std::move(r), response, &httpStatus);
}

int VCSmoveFile(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                const std::string& userRequest, std::string& response, int& httpStatus) {
    ServerRequest r{userId, {}, {}, Method::kPost, {}, {}, sessionHandle, serviceTicket, {}};
    uint64_t datasetId = 0;
    int rv = cloudDoc(userId, datasetId, r.server);
    if (rv != 0) return rv;
    // As with the access request, a non-empty `userRequest` must bring its own "?". For dataset 7,
    // "b?x=1" gives "/vcs/filemetadata/7/b?x=1&prefixServiceName=clouddoc".
    r.path = "/vcs/filemetadata/" + vcsNum(datasetId) + "/" + userRequest +
             (userRequest.empty() ? "?" : "&") + "prefixServiceName=clouddoc";
    VcsJson body;
    // The body names only the device making the change; what to move is told entirely by the path
    // and query.
    body["updateDevice"] = thisDeviceId();
    r.body = vcsDumpBody(body);
    return runServerRequest(std::move(r), response, &httpStatus);
}

int VCSgetDatasetChanges(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                         uint64_t datasetId, uint64_t changeSince, uint64_t maxEntries, int& httpStatus,
                         std::string& response) {
    // Set before anything can fail, so -1 afterwards tells the caller that no HTTP reply was
    // received.
    httpStatus = -1;
    std::string query;
    // Zero means "not given" for both numbers and leaves the parameter out. A `changeSince` of 40
    // and `maxEntries` of 100 give "?changeSince=40&max=100"; `maxEntries` alone gives "?max=100".
    if (changeSince != 0) query = "?changeSince=" + vcsNum(changeSince);
    if (maxEntries != 0) query += (query.empty() ? "?max=" : "&max=") + vcsNum(maxEntries);
    ServerRequest r{userId, {}, "/vcs/datasetchanges/" + vcsNum(datasetId) + query, Method::kGet, {}, {},
                    sessionHandle, serviceTicket, {}};
    // The changes of a dataset live on that dataset's own storage server.
    VCS_getServer(r.server, userId, datasetId);
    return runServerRequest(std::move(r), response, &httpStatus);
}
