// The storage operations addressed through a VcsSession (session form).
#include "file_utils.h"
#include "log.h"
#include "vcs_internal.h"
#include "vcs_json.h"
#include "vplex_http2.h"

namespace {

// The HTTP method of a session-form request.
enum class Verb { kGet, kPost, kDelete };

const char* methodName(Verb method) {
    switch (method) {
    case Verb::kGet: return "GET";
    case Verb::kPost: return "POST";
    case Verb::kDelete: return "DELETE";
    }
    return "?";
}

// One session-form request. `path` is null for operations without a path. On success the
// reply body is in `reply`, already checked for a non-2xx status and a service error.
struct SessionRequest {
    // Reference and pointer members are borrowed, so what they name must outlive the request. The
    // callers fill the members by position, which ties every initializer list below to this order.
    const VcsSession& session;
    VPLHttp2& http;
    const VcsDataset& dataset;
    const char* word;
    const std::string* path;
    std::string query;
    Verb method;
    std::string body;  // POST only
    bool printLog;
    uint64_t compId = 0;  // for the failure log line
};

// Builds the address, sends the request and applies three checks in turn: the client's own result,
// the HTTP status, then an error code inside the body. The first non-zero one is returned, and
// each later check relies on the earlier ones having passed. reply may hold text even when the
// result is an error.
int runSessionRequest(const SessionRequest& r, std::string& reply) {
    // Must come first, since the address below calls name() through this pointer.
    if (r.dataset.category == nullptr) {
        LOG_ERROR("Dataset %llu has no category", static_cast<unsigned long long>(r.dataset.id));
        return VCS_ERR_BAD_REPLY;
    }
    // The HTTP client's own traffic log is left off: it would show the session header and
    // the object store's access headers. The lines below are the debug log.
    std::string url = r.session.urlPrefix + "/vcs/" + r.dataset.category->name() + "/" + r.word + "/" +
                      std::to_string(r.dataset.id);
    // Declared out here because the failure line below logs it; it stays empty for a request
    // without a path.
    std::string trimmed;
    if (r.path != nullptr) {
        Util_TrimSlashesTo(*r.path, trimmed);
        url += "/" + VCS_encodeComponentPath(trimmed);
    }
    // The query goes after the path. For a category named "notes", dataset 7 and no path,
    // "accessinfo" with "?method=PUT" ends in /vcs/notes/accessinfo/7?method=PUT.
    url += r.query;
    if (r.printLog) LOG_INFO("Url:%s", url.c_str());

    int rv = r.http.SetUri(url);
    if (rv != 0) {
        LOG_ERROR("SetUri:%d, %s", rv, url.c_str());
        return rv;
    }
    rv = addSessionHeaders(r.session, r.http);
    if (rv != 0) {
        LOG_ERROR("Error adding session headers:%d", rv);
        return rv;
    }
    switch (r.method) {
    case Verb::kGet: rv = r.http.Get(reply); break;
    case Verb::kPost:
        if (r.printLog) LOG_INFO("jsonBody:%s", r.body.c_str());
        rv = r.http.Post(r.body, reply);
        break;
    case Verb::kDelete: rv = r.http.Delete(reply); break;
    }
    if (rv != 0) {
        LOG_ERROR("http %s returned:%d", methodName(r.method), rv);
        return rv;
    }
    // Logged before the status check so that the body of a refused request shows too. It goes
    // through VCS_bodyForLog because replies with access records carry header values.
    if (r.printLog) LOG_INFO("DEBUG data:%s", VCS_bodyForLog(reply).c_str());

    rv = translateHttpStatusCode(r.http.GetStatusCode());
    if (rv != 0) {
        LOG_ERROR("%s %s failed:%d, dset:%llu, path:%s, compId:%llu", methodName(r.method), r.word, rv,
                  static_cast<unsigned long long>(r.dataset.id), trimmed.c_str(),
                  static_cast<unsigned long long>(r.compId));
        return rv;
    }
    // Looked at last, when the status is already good: the service can report a failure in the
    // body of a 2xx reply.
    rv = translateVcsErrCode(reply);
    if (rv != 0) {
        if (r.printLog) LOG_INFO("VCS_ERRCODE(%d)", rv);
        return rv;
    }
    return 0;
}

// Runs the request and hands the parsed reply to `parse`.
template <typename Parse>
int runAndParse(const SessionRequest& r, Parse parse) {
    // Returns the first failure of request, JSON parsing or parser. An empty body that gets this
    // far does not parse and ends as VCS_ERR_BAD_REPLY, while the delete operations, which call
    // runSessionRequest directly, ask for no JSON.
    std::string reply;
    int rv = runSessionRequest(r, reply);
    if (rv != 0) return rv;
    VcsJson root;
    if (!VCS_parseJson(reply, root)) {
        LOG_ERROR("cJSON2_Parse error!%s", VCS_bodyForLog(reply).c_str());
        return VCS_ERR_BAD_REPLY;
    }
    // root dies with this call, so parse has to copy what it keeps, as the parsers of vcs_json.cc
    // do.
    return parse(&root);
}

}  // namespace

int vcs_read_folder_paged(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                          const std::string& folderPath, uint64_t folderCompId, uint64_t index, uint64_t max,
                          bool printLog, VcsGetDirResponse& response) {
    // Cleared before anything can fail, so an error does not leave the previous page behind. With
    // folder 12, index 100 and max 50 the query is "?compId=12&index=100&max=50".
    response.clear();
    SessionRequest r{session, http, dataset, "dir", &folderPath,
                     "?compId=" + vcsNum(folderCompId) + "&index=" + vcsNum(index) + "&max=" + vcsNum(max),
                     Verb::kGet, {}, printLog, folderCompId};
    int rv = runAndParse(r, [&](const VcsJson* root) { return parseVcsGetDirResponse(root, response); });
    if (rv != 0) {
        LOG_ERROR("vcs_read_folder_helper:%d, %s,dset:%llu", rv, folderPath.c_str(),
                  static_cast<unsigned long long>(dataset.id));
    }
    return rv;
}

int vcs_make_dir(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath,
                 uint64_t parentCompId, uint64_t lastChanged, uint64_t createDate, uint64_t updateDevice,
                 bool printLog, VcsMakeDirResponse& response) {
    // Reset up front, since the parser writes just the members it finds. Times go out in the
    // caller's unit; nothing is converted here, unlike in vcs_post_file_metadata.
    response.clear();
    VcsJson body;
    body["lastChanged"] = lastChanged;
    body["createDate"] = createDate;
    body["updateDevice"] = updateDevice;
    SessionRequest r{session, http, dataset, "dir", &folderPath, "?parentCompId=" + vcsNum(parentCompId),
                     Verb::kPost, vcsDumpBody(body), printLog, parentCompId};
    return runAndParse(r, [&](const VcsJson* root) { return parseVcsMakeDirResponse(root, response); });
}

int vcs_delete_dir(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath,
                   uint64_t compId, bool hasRevision, uint64_t revision, bool printLog) {
    std::string query = "?compId=" + vcsNum(compId);
    // The flag decides, not the value, so revision 0 can be sent as well. compId 5 gives
    // "?compId=5", and with revision 3 "?compId=5&revision=3".
    if (hasRevision) query += "&revision=" + vcsNum(revision);
    SessionRequest r{session, http, dataset, "dir", &folderPath, query, Verb::kDelete, {}, printLog, compId};
    std::string reply;
    return runSessionRequest(r, reply);
}

int vcs_delete_file(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath,
                    uint64_t compId, uint64_t revision, bool printLog) {
    // The revision is a fixed part of the query here, so the caller must know it; vcs_delete_dir
    // can leave it out.
    SessionRequest r{session, http, dataset, "file", &filePath,
                     "?compId=" + vcsNum(compId) + "&revision=" + vcsNum(revision), Verb::kDelete, {}, printLog, compId};
    std::string reply;
    return runSessionRequest(r, reply);
}

int vcs_get_file_metadata(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                          const std::string& filePath, uint64_t compId, bool printLog,
                          VcsFileMetadataResponse& response) {
    response.clear();
    SessionRequest r{session, http, dataset, "filemetadata", &filePath, "?compId=" + vcsNum(compId), Verb::kGet,
                     {}, printLog, compId};
    return runAndParse(r, [&](const VcsJson* root) { return parseVcsFileMetadataResponse(root, response); });
}

int vcs_post_file_metadata(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                           const std::string& filePath, uint64_t folderCompId, bool hasCompId, uint64_t compId,
                           uint64_t uploadRevision, uint64_t lastChangedNanoSecs, uint64_t createDateNanoSecs,
                           uint64_t size, const std::string& contentHash, uint64_t updateDevice,
                           bool hasAccessUrl, const std::string& accessUrl, bool printLog,
                           VcsFileMetadataResponse& response) {
    response.clear();
    static constexpr uint64_t kNanoSecsPerMilli = 1000000;
    // Division drops the remainder: 1999999 ns becomes 1 ms, and anything below 1000000 ns becomes
    // 0.
    uint64_t lastChanged = lastChangedNanoSecs / kNanoSecsPerMilli;
    uint64_t createDate = createDateNanoSecs / kNanoSecsPerMilli;
    // A zero is logged with both units and sent all the same; the request is not refused.
    if (lastChanged == 0 || createDate == 0) {
        LOG_WARN("Cannot be 0,:(%llu->%llu),(%llu->%llu)", static_cast<unsigned long long>(lastChangedNanoSecs),
                     static_cast<unsigned long long>(lastChanged),
                     static_cast<unsigned long long>(createDateNanoSecs),
                     static_cast<unsigned long long>(createDate));
    }
    std::string query = "?folderCompId=" + vcsNum(folderCompId);
    // Left out when there is no id to send. The compId in the request record below is still the
    // caller's value, but it serves the failure log alone.
    if (hasCompId) query += "&compId=" + vcsNum(compId);
    query += "&uploadRevision=" + vcsNum(uploadRevision);
    VcsJson body;
    body["lastChanged"] = lastChanged;
    body["createDate"] = createDate;
    // The full nanosecond values travel beside the milliseconds, so the precision lost above is
    // not lost to the service.
    body["lastChangedNanoSecs"] = lastChangedNanoSecs;
    body["createDateNanoSecs"] = createDateNanoSecs;
    body["size"] = size;
    body["contentHash"] = contentHash;
    body["updateDevice"] = updateDevice;
    if (hasAccessUrl) body["accessUrl"] = accessUrl;
    SessionRequest r{session, http, dataset, "filemetadata", &filePath, query, Verb::kPost, vcsDumpBody(body),
                     printLog, compId};
    return runAndParse(r, [&](const VcsJson* root) { return parseVcsFileMetadataResponse(root, response); });
}

int vcs_get_comp_id(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& path,
                    bool printLog, uint64_t& compId) {
    // Zeroed because parseVcsGetCompId leaves it alone when the reply has no such member; a result
    // of 0 with compId 0 can therefore mean that the reply held no id.
    compId = 0;
    // A POST with an empty body; the path in the address carries the question. The record's compId
    // keeps its default 0 in the failure log line.
    SessionRequest r{session, http, dataset, "getcompid", &path, {}, Verb::kPost, {}, printLog};
    return runAndParse(r, [&](const VcsJson* root) { return parseVcsGetCompId(root, compId); });
}

int vcs_get_dataset_info(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, bool printLog,
                         uint64_t& currentVersion) {
    currentVersion = 0;
    // No path, so the address ends with the dataset id. The steps after it match runAndParse apart
    // from the wording of the log line.
    SessionRequest r{session, http, dataset, "getdatasetinfo", nullptr, {}, Verb::kPost, {}, printLog};
    std::string reply;
    int rv = runSessionRequest(r, reply);
    if (rv != 0) return rv;
    VcsJson root;
    if (!VCS_parseJson(reply, root)) {
        LOG_ERROR("cJSON2_Parse error: \"%s\"", VCS_bodyForLog(reply).c_str());
        return VCS_ERR_BAD_REPLY;
    }
    return parseVcsGetDatasetInfo(&root, currentVersion);
}

int vcs_access_info_for_file_get(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                 const std::string& filePath, uint64_t compId, uint64_t revision, bool printLog,
                                 VcsAccessInfo& accessInfo) {
    // Check the result before using the record: a bad header object gives an error although
    // accessUrl may be filled. A complete record is what vcs_s3_getFileHelper takes.
    accessInfo.clear();
    SessionRequest r{session, http, dataset, "accessinfo", &filePath,
                     "?method=GET&compId=" + vcsNum(compId) + "&revision=" + vcsNum(revision), Verb::kGet, {},
                     printLog, compId};
    return runAndParse(r, [&](const VcsJson* root) { return parseVcsAccessInfoResponse(root, accessInfo); });
}

int vcs_access_info_for_file_put(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                 bool printLog, VcsAccessInfo& accessInfo) {
    accessInfo.clear();
    // Neither path nor compId is sent, so the request names the dataset but no file.
    SessionRequest r{session, http, dataset, "accessinfo", nullptr, "?method=PUT", Verb::kGet, {}, printLog};
    return runAndParse(r, [&](const VcsJson* root) { return parseVcsAccessInfoResponse(root, accessInfo); });
}

int vcs_post_qxs_access_url_virtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                    const std::string& filePath, uint64_t compId, uint64_t revision,
                                    const std::string& accessUrl, bool printLog) {
    // Posts the address as the one member of a JSON body; compId and revision in the query say
    // which file revision it belongs to. The reply is not parsed.
    VcsJson body;
    body["accessUrl"] = accessUrl;
    SessionRequest r{session, http, dataset, "url", &filePath,
                     "?compId=" + vcsNum(compId) + "&revision=" + vcsNum(revision), Verb::kPost, vcsDumpBody(body),
                     printLog, compId};
    std::string reply;
    return runSessionRequest(r, reply);
}

int vcs_post_qxs_access_url_virtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                    const std::string& filePath, uint64_t compId, uint64_t revision,
                                    const VcsAccessInfo& accessInfo, bool printLog) {
    // Passes on accessUrl alone; the record's headers are not sent to the service.
    return vcs_post_qxs_access_url_virtual(session, http, dataset, filePath, compId, revision, accessInfo.accessUrl,
                                           printLog);
}
