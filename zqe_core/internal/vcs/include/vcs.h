// The cloud storage client: the records its operations fill and the REST operations that
// are addressed through a VcsSession (the folder sync engine's and the local HTTP
// service's calls). The operations that find their own credentials and storage server
// (the daemon's engines) and the object transfers are in vcs_daemon.h.
//
// Address (session form):
//   urlPrefix + "/vcs/" + category + "/" + operation word + "/" + dataset id
//   [+ "/" + path] [+ query]
// where the path first loses its leading and trailing "/" and is then percent-encoded
// with "/" kept ("/a b/" goes out as "a%20b"). Query values are decimal numbers.
//
// Every request carries the session headers of addSessionHeaders, in this order:
// "X-qx-version", "X-qx-userId", "X-qx-deviceId" (only when deviceId is not 0),
// "X-qx-sessionHandle", "X-qx-serviceTicket" (base64), "Content-Type".
//
// Results: 0, or one of (in the order the reply is judged)
//   - the HTTP client's own error, unchanged (e.g. VPL_ERR_CANCELED -9087 when another
//     thread cancelled the client);
//   - translateHttpStatusCode of a non-2xx status: -14179 (401, 5xx: transient),
//     -14105 (other 4xx: refused), -14143 (any other status);
//   - -(30000 + n) for a body "ERRCODE(nnnn)" (service error n);
//   - -1 for a body that is not JSON (or a malformed input);
//   - the reply parser's code: -3 not a JSON object, -2 an object without members.
// Nothing is retried inside the client; callers decide which codes are transient.
//
// Thread safety: the operations keep no shared state and may run on any number of
// threads at once, each with its own VPLHttp2 object. A VPLHttp2 object carries exactly
// one request; another thread may cancel it (VPLHttp2::Cancel), which ends the operation
// with -9087. The records are plain values (REQUIRES: external synchronization).
//
// Logging: with the debug flag on an operation logs its address, its body and the reply
// body; the session handle, the service ticket and the values of an access record's
// headers are never written to the log. The HTTP client's own traffic log stays off,
// since it would show the session header.
#ifndef ZQE_VCS_H
#define ZQE_VCS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ccd_error.h"
#include "vplex_http2.h"

// ---------------------------------------------------------------------------------------
// Records. A new or cleared record has every number 0, every string and list empty and
// every flag false. Each operation clears its reply record before it starts, so a
// failed operation leaves it cleared or partly filled, never stale.

// The caller's credentials and the service's base address for the session form.
struct VcsSession {
    uint64_t userId = 0;
    uint64_t deviceId = 0;       // 0: no device; "X-qx-deviceId" is then not sent
    std::string urlPrefix;       // scheme, host and port, e.g. "https://host:443"; "/vcs/" is appended
    uint64_t sessionHandle = 0;  // sent in decimal
    std::string serviceTicket;   // the raw ticket bytes, sent in base64

    VcsSession() = default;
    VcsSession(uint64_t userId, uint64_t deviceId, std::string urlPrefix, uint64_t sessionHandle,
               std::string serviceTicket);
    void clear();
};

// A storage category. Exactly two exist for the life of the process ("metadata" and
// "notes"); they are never freed, so a VcsDataset may keep a pointer to one.
class VcsCategory {
public:
    explicit VcsCategory(std::string name) : name_(std::move(name)) {}
    VcsCategory(const VcsCategory&) = delete;
    VcsCategory& operator=(const VcsCategory&) = delete;
    const std::string& name() const { return name_; }

    // The two categories (made on first use, thread-safe, never destroyed).
    static const VcsCategory& metadata();  // media-metadata sync and the local HTTP service
    static const VcsCategory& notes();     // the notes sync configuration

private:
    std::string name_;
};

// A dataset as the session form addresses it. Copied by value; the category is not owned.
struct VcsDataset {
    uint64_t id = 0;
    const VcsCategory* category = nullptr;

    VcsDataset() = default;
    VcsDataset(uint64_t id, const VcsCategory& category) : id(id), category(&category) {}
};

// One revision of a file.
struct VcsFileRevision {
    uint64_t revision = 0;
    uint64_t size = 0;  // bytes
    std::string previewUri;
    std::string downloadUrl;
    uint64_t lastChanged = 0;
    uint64_t updateDevice = 0;  // the device that wrote the revision
    bool noQXS = false;         // true only for the JSON literal true: content not held by the service
    void clear() { *this = VcsFileRevision(); }
};

// A file entry of a folder listing.
struct VcsFile {
    std::string name;
    uint64_t compId = 0;
    uint64_t version = 0;
    uint64_t originDevice = 0;
    uint64_t numOfRevisions = 0;
    uint64_t lastChangedNanoSecs = 0;
    uint64_t createDateNanoSecs = 0;
    VcsFileRevision latestRevision;
    void clear() { *this = VcsFile(); }
};

// A folder entry of a folder listing.
struct VcsFolder {
    std::string name;
    uint64_t compId = 0;
    uint64_t version = 0;
    void clear() { *this = VcsFolder(); }
};

// One page of a folder listing.
struct VcsGetDirResponse {
    std::vector<VcsFile> files;   // in reply order
    std::vector<VcsFolder> dirs;  // in reply order
    uint64_t numOfFiles = 0;      // entries of the whole folder, all pages
    bool hasNumOfFiles = false;   // the reply gave numOfFiles as a number
    uint64_t skippedEntries = 0;  // elements of fileList that could not be read (skipped)
    uint64_t currentDirVersion = 0;
    void clear() { *this = VcsGetDirResponse(); }
};

// The reply of vcs_make_dir.
struct VcsMakeDirResponse {
    std::string name;
    uint64_t compId = 0;
    uint64_t originDevice = 0;
    uint64_t lastChanged = 0;
    void clear() { *this = VcsMakeDirResponse(); }
};

// File metadata with its revisions.
struct VcsFileMetadataResponse {
    std::string name;
    uint64_t compId = 0;
    uint64_t numOfRevisions = 0;
    uint64_t originDevice = 0;
    uint64_t lastChangedNanoSecs = 0;
    uint64_t createDateNanoSecs = 0;
    std::vector<VcsFileRevision> revisionList;  // in reply order
    void clear() { *this = VcsFileMetadataResponse(); }
};

// One header of an access record.
struct VcsHeaderPair {
    std::string name;
    std::string value;
};

// How to reach one object at the object store: GET or PUT at accessUrl with the headers
// in list order. The header values are credentials and are never logged.
struct VcsAccessInfo {
    std::string accessUrl;
    std::vector<VcsHeaderPair> header;  // in reply order
    std::string locationName;
    void clear() { *this = VcsAccessInfo(); }
};

// ---------------------------------------------------------------------------------------
// Conventions shared by every storage call.

// 200..299 give 0; 401 and 500..599 give CCD_ERROR_VCS_TRANSIENT (-14179); other
// 400..499 give CCD_ERROR_VCS_REFUSED (-14105); every other status gives
// CCD_ERROR_VCS_HTTP_STATUS (-14143). A non-zero result is logged ("HTTP error: %d").
int translateHttpStatusCode(int httpStatus);

// -(30000 + n) when `body` begins with "ERRCODE(" + exactly four decimal digits n + ")";
// 0 for any other body (shorter than 13 characters or not matching).
int translateVcsErrCode(const std::string& body);

// Adds the session headers (order above) to `http`. Stops at the first header that the
// client refuses and returns its error (logged with the header's name only). 0 on
// success.
int addSessionHeaders(const VcsSession& session, VPLHttp2& http);

// Percent-encoding for addresses built from cloud names: letters, digits and "-._~" stay,
// every other byte becomes "%XX" (upper-case hex). A component path keeps its "/"; a
// query value keeps nothing, so "?", "&", "#", "%", "=", "/" and blanks in a name cannot
// change what a request asks. Callers that compose a "path?query" text for the calls of
// vcs_daemon.h build it with these.
std::string VCS_encodeComponentPath(const std::string& path);
std::string VCS_encodeQueryValue(const std::string& value);

// ---------------------------------------------------------------------------------------
// Session-form operations. Common arguments, in order: the session; the HTTP client (one
// request, configured by the caller: these set no time-out of their own); the dataset
// (its category must be set); for operations on a path, the component path relative to
// the dataset; the operation's own values; the debug flag; the reply record where there
// is one. A dataset without a category gives -1 before any request.

// GET "dir", path, "?compId=" folderCompId "&index=" index "&max=" max: one page of a
// folder listing (index counted from 1). The caller loops over pages.
int vcs_read_folder_paged(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                          const std::string& folderPath, uint64_t folderCompId, uint64_t index, uint64_t max,
                          bool printLog, VcsGetDirResponse& response);

// POST "dir", path, "?parentCompId=" id, body {"lastChanged":n,"createDate":n,"updateDevice":n}.
int vcs_make_dir(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath,
                 uint64_t parentCompId, uint64_t lastChanged, uint64_t createDate, uint64_t updateDevice,
                 bool printLog, VcsMakeDirResponse& response);

// DELETE "dir", path, "?compId=" id, then "&revision=" n only when hasRevision.
int vcs_delete_dir(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath,
                   uint64_t compId, bool hasRevision, uint64_t revision, bool printLog);

// DELETE "file", path, "?compId=" id "&revision=" n.
int vcs_delete_file(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath,
                    uint64_t compId, uint64_t revision, bool printLog);

// GET "filemetadata", path, "?compId=" id.
int vcs_get_file_metadata(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                          const std::string& filePath, uint64_t compId, bool printLog,
                          VcsFileMetadataResponse& response);

// POST "filemetadata", path, "?folderCompId=" id ["&compId=" id when hasCompId]
// "&uploadRevision=" n; body, in order: "lastChanged" (lastChangedNanoSecs / 1000000),
// "createDate" (createDateNanoSecs / 1000000), "lastChangedNanoSecs",
// "createDateNanoSecs", "size", "contentHash" (string), "updateDevice", and "accessUrl"
// (string) only when hasAccessUrl. Times below 1000000 are outside what the service
// accepts: logged with a stack trace, the request is still sent.
int vcs_post_file_metadata(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                           const std::string& filePath, uint64_t folderCompId, bool hasCompId, uint64_t compId,
                           uint64_t uploadRevision, uint64_t lastChangedNanoSecs, uint64_t createDateNanoSecs,
                           uint64_t size, const std::string& contentHash, uint64_t updateDevice,
                           bool hasAccessUrl, const std::string& accessUrl, bool printLog,
                           VcsFileMetadataResponse& response);

// POST "getcompid", path, no query, empty body: the component id (0 before the call).
int vcs_get_comp_id(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& path,
                    bool printLog, uint64_t& compId);

// POST "getdatasetinfo", no path, no query, empty body: the dataset's current version
// (0 before the call).
int vcs_get_dataset_info(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, bool printLog,
                         uint64_t& currentVersion);

// GET "accessinfo", path, "?method=GET&compId=" id "&revision=" n: where to read that
// revision. The reply's "header" member is never logged.
int vcs_access_info_for_file_get(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                 const std::string& filePath, uint64_t compId, uint64_t revision, bool printLog,
                                 VcsAccessInfo& accessInfo);

// GET "accessinfo" with no path and no "/" after the dataset id, "?method=PUT": where to
// write a new object.
int vcs_access_info_for_file_put(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                 bool printLog, VcsAccessInfo& accessInfo);

// POST "url", path, "?compId=" id "&revision=" n, body {"accessUrl":"address"}: makes an
// object already at an access address the content of a revision without sending bytes.
int vcs_post_qxs_access_url_virtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                    const std::string& filePath, uint64_t compId, uint64_t revision,
                                    const std::string& accessUrl, bool printLog);
// The same with the address of an access record.
int vcs_post_qxs_access_url_virtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                    const std::string& filePath, uint64_t compId, uint64_t revision,
                                    const VcsAccessInfo& accessInfo, bool printLog);

// ---------------------------------------------------------------------------------------
// Object-store transfers through an access record. No session header is sent to the
// object store.

// Adds every header of the record to `http` in list order (a refused header is logged by
// its name only and skipped), then sets accessUrl as the address. 0, or
// CCD_ERROR_VCS_BAD_ACCESS_URL (-14131) when the client refuses the address.
int setVcsAccessInfo(const VcsAccessInfo& accessInfo, VPLHttp2& http, bool printLog);

// Downloads the object into `destPath`, creating its missing parent folders first (their
// error is returned unchanged). Progress goes to `progressCb` (may be null). Returns 0,
// -14131 (record not applicable), the client's error, or the translated status. On
// failure the destination file is left as it was (the client writes to a temporary
// file first).
int vcs_s3_getFileHelper(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb,
                         void* progressCtx, const std::string& destPath, bool printLog);

// Uploads the bytes of `srcPath` with PUT. CCD_ERROR_VCS_LOCAL_FILE (-14176) without any
// request when the file cannot be examined; else -14131, the client's error, or the
// translated status.
int vcs_s3_putFileHelper(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb,
                         void* progressCtx, const std::string& srcPath, bool printLog);

#endif
