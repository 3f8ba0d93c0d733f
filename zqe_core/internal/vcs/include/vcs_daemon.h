// The daemon's own storage calls (server form), its dataset look-ups and the object
// transfers of its sync engines. Unlike the calls of vcs.h they take a user id and find
// the rest themselves: credentials, datasets and this device's id come from the daemon
// core through the VcsDaemonServices seam below, so these calls run (and are tested)
// without a running daemon.
//
// Address (server form):
//   "https://" + storage server ("host:port" of the dataset) + "/vcs/" + operation word
//   + "/" + dataset id + "/" + path-and-query
// Headers, in order: "X-qx-userId", "X-qx-sessionHandle", "X-qx-serviceTicket",
// "X-qx-deviceId" (this device). Credentials are the caller's (session handle in decimal
// text, service ticket in base64 text) or, when the caller passes both empty, the
// user's own from getCredentials. A "path-and-query" or URI argument is a finished,
// percent-encoded text (build its parts with VCS_encodeComponentPath and
// VCS_encodeQueryValue); a plain component path argument is encoded here.
//
// Every call is synchronous, makes its own HTTP client for one request (except the
// transfers, which may be given one that another thread can cancel) with a 30-second
// time-out, and returns 0, the client's negative error, the translated non-2xx status
// (-14179, -14105, -14143), -1 for a reply that must be JSON and is not or lacks a
// required member, or the codes named at each call. Nothing is retried here.
//
// Thread safety: no shared state besides the services pointer, which is set before the
// engines start; the calls may run on any number of threads.
#ifndef ZQE_VCS_DAEMON_H
#define ZQE_VCS_DAEMON_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ccdi_rpc.pb.h"
#include "vcs.h"
#include "http_message.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_http2.h"

// ---------------------------------------------------------------------------------------
// The seam to the daemon core. The core implements it and installs it once at start;
// tests install a fake. Each member may be called from any thread at once.
class VcsDaemonServices {
public:
    virtual ~VcsDaemonServices() = default;
    // The signed-in user's session handle and raw service ticket bytes
    // (Cache_GetSessionForVsdsCommon); 0 or a negative code when not signed in.
    virtual int getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket) = 0;
    // The user's datasets in cache order (Cache_ListOwnedDatasets); with `onlyCached`
    // false the cache may first refresh its list from the directory service.
    virtual int listOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out, bool onlyCached) = 0;
    // This device's id (VirtualDevice_GetDeviceId); 0 or a negative code.
    virtual int getDeviceId(uint64_t& deviceId) = 0;
    // Configuration: request logging of the storage calls (debugVcsHttp, default on) and
    // of the object transfers (debugQxsHttp, default off).
    virtual bool debugVcsHttp() { return true; }
    virtual bool debugQxsHttp() { return false; }
    // How long a stream-mode download waits for its consumer to drain the buffer before
    // it aborts (30 s).
    virtual VPLTime_t streamDrainTimeout() { return 30ULL * 1000 * 1000; }
};

// Installs the services (not owned; must outlive every call; null removes them). Without
// services, getCredentials gives -1 and the look-ups CCD_ERROR_NOT_INIT (-14141).
void VCS_SetDaemonServices(VcsDaemonServices* services);

// ---------------------------------------------------------------------------------------
// Credentials and dataset look-ups.

// The user's session handle as decimal text and the service ticket as base64 text
// (standard alphabet, no line breaks). 0, or -1 (outputs unchanged) when the session
// cannot be had.
int getCredentials(uint64_t userId, std::string& sessionHandle, std::string& serviceTicket);

// The user's datasets: first from the cached list only, then, when that fails, letting
// the cache refresh the list. The second failure's code.
int VCS_getOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out);

// The first dataset whose datasetName (exact) or datasetId matches; CCD_ERROR_NOT_FOUND
// (-14174) when none does; list errors are passed on. `out` is unchanged on failure.
int VCS_findDatasetByName(uint64_t userId, const std::string& name, vplex::vsDirectory::DatasetDetail& out);
int VCS_findDatasetById(uint64_t userId, uint64_t datasetId, vplex::vsDirectory::DatasetDetail& out);

// The dataset's storage server "host:port"; empty (and logged) when the dataset is not
// found.
void VCS_getServer(std::string& server, uint64_t userId, const std::string& datasetName);
void VCS_getServer(std::string& server, uint64_t userId, uint64_t datasetId);

// The id of the user's dataset named `name`; 0 and the id, or the look-up's code.
int VCS_getDatasetID(uint64_t userId, const std::string& name, uint64_t& datasetId);

// The name of the user's documents dataset.
inline constexpr const char* VCS_CLOUD_DOC_DATASET_NAME = "Cloud Doc";

// ---------------------------------------------------------------------------------------
// Storage calls of the server form.

// GET "/vcs/accessinfo/" + dataset id + "/" + pathAndQuery + "&method=" + method, or,
// with an empty pathAndQuery, "/vcs/accessinfo/" + dataset id + "/?method=" + method.
// A non-empty contentType is sent as header "contentType". On success the reply's
// "accessUrl" goes to `accessUrl` and each member of its object "header" is appended to
// `headerNames` / `headerValues` in reply order; a reply without either gives -1 with
// the lists unchanged. `locationName` is left as given. Header values are never logged.
int VCSgetAccessInfo(uint64_t userId, uint64_t datasetId, const std::string& sessionHandle,
                     const std::string& serviceTicket, const std::string& method, const std::string& pathAndQuery,
                     const std::string& contentType, std::string& accessUrl, std::vector<std::string>& headerNames,
                     std::vector<std::string>& headerValues, std::string& locationName);

// Commits an uploaded object as a revision: POST "/" + serviceName + "/filemetadata/" +
// dataset id + "/" + component path (encoded here) + ["?baseRevision=" n] +
// ["?" or "&" + "compId=" id when compId is not 0]; body {"size", "updateDevice",
// "accessUrl", then, only when lastChanged is not 0, "createDate" (new files only:
// compId 0 and no base revision) and "lastChanged"}. The reply body (which must be JSON)
// goes to `response`.
int VCSpostUpload(const std::string& serviceName, const std::string& compPath, uint64_t lastChanged, uint64_t userId,
                  uint64_t datasetId, bool hasBaseRevision, uint64_t baseRevision, uint64_t compId,
                  std::string& response, const std::string& accessUrl, uint64_t size);

// Uploads the preview image of a committed document: PUT the bytes of `previewPath` to
// "/vcs/preview/" + dataset id + "/" + component path (encoded here) + "?compId=" id
// "&revision=" n, where compId and the largest revision come from `commitReply` (the
// reply of VCSpostUpload; -1 when it is not JSON or lacks "compId", "revisionList" or a
// "revision"). Server and dataset: the user's "Cloud Doc".
int VCSuploadPreview(uint64_t userId, uint64_t datasetId, const std::string& compPath, const std::string& previewPath,
                     const std::string& commitReply);

// File metadata by a download URI. URI form: "/clouddoc/" + word + "/" + rest (a
// document of the user's "Cloud Doc") or "/vcs/" + word + "/" + dataset id + "/" + rest;
// any other URI gives -1 before any request. Request form: the dataset is given and
// `extraServicePrefix` (may be empty) is appended as "prefixServiceName=". GET
// "/vcs/filemetadata/" + dataset id + "/" + rest; the reply body goes to `response`.
int VCSreadFile_helper(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                       uint64_t deviceId, const std::string& uri, std::string& response);
int VCSreadFile_helper(uint64_t userId, uint64_t datasetId, const std::string& sessionHandle,
                       const std::string& serviceTicket, uint64_t deviceId, const std::string& uri,
                       const std::string& extraServicePrefix, std::string& response);

// DELETE "/vcs/file/" + id of "Cloud Doc" + "/" + userRequest (a component path with
// its query). The reply body and the HTTP status are handed back. CCD_ERROR_NOT_FOUND
// without a request when the user has no "Cloud Doc".
int VCSdeleteFile(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                  const std::string& userRequest, std::string& response, int& httpStatus);

// POST "/vcs/filemetadata/" + id of "Cloud Doc" + "/" + userRequest +
// "&prefixServiceName=clouddoc" ("?prefixServiceName=clouddoc" for an empty request),
// body {"updateDevice":n}.
int VCSmoveFile(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                const std::string& userRequest, std::string& response, int& httpStatus);

// GET "/vcs/datasetchanges/" + dataset id + ["?changeSince=" v] + ["?" or "&" +
// "max=" n] at the storage server of that dataset. `httpStatus` is -1 until a reply
// arrives.
int VCSgetDatasetChanges(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket,
                         uint64_t datasetId, uint64_t changeSince, uint64_t maxEntries, int& httpStatus,
                         std::string& response);

// ---------------------------------------------------------------------------------------
// Object transfers of the engines.

// The record of one asynchronous transfer. Not copyable. The mutex guards `response`,
// the flags and the body buffer; the condition is signalled by a stream-mode consumer
// each time it has taken body bytes.
struct AsyncTransferRequest {
    AsyncTransferRequest();                  // no `request`
    explicit AsyncTransferRequest(int tag);  // with an empty `request`
    ~AsyncTransferRequest();                 // closes workFile, not outputFile
    AsyncTransferRequest(const AsyncTransferRequest&) = delete;
    AsyncTransferRequest& operator=(const AsyncTransferRequest&) = delete;

    int tag = 0;
    bool active = true;        // creator's flag
    bool inProgress = false;   // cleared when a download ends
    bool headersReady = false; // set at the first body bytes or the end of a download
    // Names the object: URI "/vcs/file/" + dataset id + "/" + path + query or
    // "/clouddoc/file/" + path + query (query "?compId=" id "&revision=" n), headers
    // "x-qx-sessionHandle", "x-qx-serviceTicket" (both or neither) and "Range".
    std::unique_ptr<http_request> request;
    http_response response;
    uint64_t createTime = 0;  // monotonic microseconds at construction
    uint64_t id = 0;
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    uint64_t sent = 0;
    uint64_t size = 0;
    std::string requestContent;
    int status = 0;
    int workFile = -1;    // closed by the destructor when valid
    int outputFile = -1;  // valid: file mode (bytes written here, not closed); -1: stream mode
    std::unique_ptr<VPLHttp2> httpClient;  // when set, the transfer uses it (cancellable)
    VPLMutex__t mutex;
    VPLCond__t cond;

    // Stream-mode consumer: moves up to `max` body bytes into `out` (appended) under the
    // mutex and signals the condition. Returns the number of bytes moved.
    size_t takeResponseBytes(std::string& out, size_t max);
};

// Downloads one revision (see AsyncTransferRequest::request): file metadata, access
// record, then GET at the access address with the access headers. A "Range" header that
// parses against the object size is passed on (stream mode answers 206), any other is
// dropped (200). Sets the reply headers "Date", "Ext", "Server", "realTimeInfo.dlna.org",
// "transferMode.dlna.org", "Accept-Ranges", "Connection" and "Content-Length" on
// `response`. The object size is that of the revision fetched: the one the URI's
// "revision=" names, else the latest listed. In file mode a body of another length than
// expected fails with VPLEX_ERR_TRUNCATED (the file holds no revision the cloud listed).
// Returns 0, -1 (URI not understood, metadata without that revision or its size), the access
// record's code (e.g. -14105, -14143: the download is refused for good), the client's
// error (-9087 when cancelled through httpClient), or the translated status. At the end
// `inProgress` is false and `headersReady` true.
int S3_getFile(AsyncTransferRequest& request);

// Result codes of S3_putFileSyncUp besides 0 and negative codes; each means the job is
// to be dropped.
#define S3_PUT_DROP_LOCAL_FILE 1  // the local file cannot be examined
#define S3_PUT_DROP_ACCESS     2  // the access record was refused (-14143 or -14105)
#define S3_PUT_DROP_COMMIT     3  // the commit was refused (-14143 or -14105)

// Uploads one sync-up job: access record for "PUT" (daemon credentials), PUT of the
// file's bytes at the access address, then VCSpostUpload. `compPath` is the plain
// component path (encoded here). `http` (may be null) is the client of the PUT, so
// another thread can cancel it. The commit's reply body goes to `response`.
int S3_putFileSyncUp(const std::string& serviceName, const std::string& compPath, uint64_t lastChanged,
                     uint64_t userId, uint64_t datasetId, bool hasBaseRevision, uint64_t baseRevision,
                     uint64_t compId, const std::string& contentType, const std::string& localPath, VPLHttp2* http,
                     std::string& response);

// Progress callback of S3_getFile: logs only.
void s3_progress_callback(VPLHttp2* http, void* ctx, int64_t total, uint64_t sofar);

#endif
