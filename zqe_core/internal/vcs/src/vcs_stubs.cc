// Placeholders until the calls are implemented: each fails with -1.
#include "vcs_daemon.h"
#include "vcs_json.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Supplies linkable definitions for the daemon's VCS calls without doing any network, JSON or
// dataset work. The int calls return -1 and leave their reference parameters unwritten,
// VCS_parseJson returns false and the string helpers return an empty string, so a caller's error
// path runs while its outputs keep the values it gave them. No function here calls another; the
// one state set up is the mutex, condition and request of AsyncTransferRequest. The transfer
// functions and AsyncTransferRequest members have the same signatures as those in
// vcs_transfers.cc, so linking both files into one program would define them twice.
void VCS_SetDaemonServices(VcsDaemonServices*) {}
// The tagged constructor delegates here, so both ways of building a request initialise the mutex
// and the condition once, before the destructor can destroy them.
AsyncTransferRequest::AsyncTransferRequest() { VPLMutex_Init(&mutex); VPLCond_Init(&cond); }
// Once the delegated constructor has finished, the object counts as constructed. If make_unique
// throws, the destructor therefore still runs and releases the mutex and condition.
AsyncTransferRequest::AsyncTransferRequest(int t) : AsyncTransferRequest() { tag = t; request = std::make_unique<http_request>(); }
// Destroys in the reverse order of initialisation. No thread may still hold the mutex or wait on
// the condition at this point.
AsyncTransferRequest::~AsyncTransferRequest() { VPLCond_Destroy(&cond); VPLMutex_Destroy(&mutex); }
// Returns 0 and appends nothing, whatever the buffer holds. A loop that drains until bytes arrive
// needs another way to end.
size_t AsyncTransferRequest::takeResponseBytes(std::string&, size_t) { return 0; }
// The result does not depend on the status: 200 gives -1 just as 404 does, so a caller that checks
// it takes the failure branch.
int translateHttpStatusCode(int httpStatus) { return -1; }
int translateVcsErrCode(const std::string& body) { return -1; }
int addSessionHeaders(const VcsSession& session, VPLHttp2& http) { return -1; }
// An empty result is not an error signal here. An address built from "a b" would simply lack that
// component.
std::string VCS_encodeComponentPath(const std::string& path) { return {}; }
std::string VCS_encodeQueryValue(const std::string& value) { return {}; }
int vcs_read_folder_paged(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath, uint64_t folderCompId, uint64_t index, uint64_t max, bool printLog, VcsGetDirResponse& response) { return -1; }
int vcs_make_dir(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath, uint64_t parentCompId, uint64_t lastChanged, uint64_t createDate, uint64_t updateDevice, bool printLog, VcsMakeDirResponse& response) { return -1; }
int vcs_delete_dir(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& folderPath, uint64_t compId, bool hasRevision, uint64_t revision, bool printLog) { return -1; }
int vcs_delete_file(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath, uint64_t compId, uint64_t revision, bool printLog) { return -1; }
int vcs_get_file_metadata(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath, uint64_t compId, bool printLog, VcsFileMetadataResponse& response) { return -1; }
int vcs_post_file_metadata(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath, uint64_t folderCompId, bool hasCompId, uint64_t compId, uint64_t uploadRevision, uint64_t lastChangedNanoSecs, uint64_t createDateNanoSecs, uint64_t size, const std::string& contentHash, uint64_t updateDevice, bool hasAccessUrl, const std::string& accessUrl, bool printLog, VcsFileMetadataResponse& response) { return -1; }
// compId is not written, so a caller must initialise it or leave it unread after -1.
int vcs_get_comp_id(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& path, bool printLog, uint64_t& compId) { return -1; }
int vcs_get_dataset_info(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, bool printLog, uint64_t& currentVersion) { return -1; }
int vcs_access_info_for_file_get(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath, uint64_t compId, uint64_t revision, bool printLog, VcsAccessInfo& accessInfo) { return -1; }
int vcs_access_info_for_file_put(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, bool printLog, VcsAccessInfo& accessInfo) { return -1; }
// This overload and the next differ in the seventh parameter alone, a plain URL string here and a
// VcsAccessInfo there; both give the same result.
int vcs_post_qxs_access_url_virtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath, uint64_t compId, uint64_t revision, const std::string& accessUrl, bool printLog) { return -1; }
int vcs_post_qxs_access_url_virtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath, uint64_t compId, uint64_t revision, const VcsAccessInfo& accessInfo, bool printLog) { return -1; }
int setVcsAccessInfo(const VcsAccessInfo& accessInfo, VPLHttp2& http, bool printLog) { return -1; }
int vcs_s3_getFileHelper(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb, void* progressCtx, const std::string& destPath, bool printLog) { return -1; }
int vcs_s3_putFileHelper(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb, void* progressCtx, const std::string& srcPath, bool printLog) { return -1; }
// Returns false without touching `out`, so a root value passed in keeps its earlier content.
bool VCS_parseJson(const std::string& text, VcsJson& out) { return false; }
// The pointer behind `member` is not reset. A caller that tests it instead of the return code must
// set it to nullptr first.
int JSON_getJSONObject(const VcsJson* node, const char* name, const VcsJson*& member) { return -1; }
int JSON_getInt64(const VcsJson* node, const char* name, int64_t& value) { return -1; }
int JSON_getString(const VcsJson* node, const char* name, std::string& value) { return -1; }
int parseVcsGetDirResponse(const VcsJson* root, VcsGetDirResponse& response) { return -1; }
int parseVcsMakeDirResponse(const VcsJson* root, VcsMakeDirResponse& response) { return -1; }
int parseVcsFileMetadataResponse(const VcsJson* root, VcsFileMetadataResponse& response) { return -1; }
int parseVcsGetCompId(const VcsJson* root, uint64_t& compId) { return -1; }
int parseVcsGetDatasetInfo(const VcsJson* root, uint64_t& currentVersion) { return -1; }
int parseVcsAccessInfoResponse(const VcsJson* root, VcsAccessInfo& accessInfo) { return -1; }
int parseRevision(const VcsJson* node, VcsFileRevision& revision) { return -1; }
std::string VCS_bodyForLog(const std::string& body) { return {}; }
int getCredentials(uint64_t userId, std::string& sessionHandle, std::string& serviceTicket) { return -1; }
int VCS_getOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out) { return -1; }
int VCS_findDatasetByName(uint64_t userId, const std::string& name, vplex::vsDirectory::DatasetDetail& out) { return -1; }
int VCS_findDatasetById(uint64_t userId, uint64_t datasetId, vplex::vsDirectory::DatasetDetail& out) { return -1; }
// There is no return code and `server` is not cleared, so a string reused from an earlier look-up
// still holds the old address afterwards.
void VCS_getServer(std::string& server, uint64_t userId, const std::string& datasetName) {  }
void VCS_getServer(std::string& server, uint64_t userId, uint64_t datasetId) {  }
int VCS_getDatasetID(uint64_t userId, const std::string& name, uint64_t& datasetId) { return -1; }
// Nothing is appended to the two header vectors, so they stay the same length as each other if
// they were so before the call.
int VCSgetAccessInfo(uint64_t userId, uint64_t datasetId, const std::string& sessionHandle, const std::string& serviceTicket, const std::string& method, const std::string& pathAndQuery, const std::string& contentType, std::string& accessUrl, std::vector<std::string>& headerNames, std::vector<std::string>& headerValues, std::string& locationName) { return -1; }
int VCSpostUpload(const std::string& serviceName, const std::string& compPath, uint64_t lastChanged, uint64_t userId, uint64_t datasetId, bool hasBaseRevision, uint64_t baseRevision, uint64_t compId, std::string& response, const std::string& accessUrl, uint64_t size) { return -1; }
int VCSuploadPreview(uint64_t userId, uint64_t datasetId, const std::string& compPath, const std::string& previewPath, const std::string& commitReply) { return -1; }
int VCSreadFile_helper(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket, uint64_t deviceId, const std::string& uri, std::string& response) { return -1; }
int VCSreadFile_helper(uint64_t userId, uint64_t datasetId, const std::string& sessionHandle, const std::string& serviceTicket, uint64_t deviceId, const std::string& uri, const std::string& extraServicePrefix, std::string& response) { return -1; }
// httpStatus is left as the caller set it. After -1 it says nothing about a reply, because no
// request was sent.
int VCSdeleteFile(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket, const std::string& userRequest, std::string& response, int& httpStatus) { return -1; }
int VCSmoveFile(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket, const std::string& userRequest, std::string& response, int& httpStatus) { return -1; }
int VCSgetDatasetChanges(uint64_t userId, const std::string& sessionHandle, const std::string& serviceTicket, uint64_t datasetId, uint64_t changeSince, uint64_t maxEntries, int& httpStatus, std::string& response) { return -1; }
// Returns without locking the request or changing inProgress and headersReady, and without waking
// a waiter. A consumer thread has to learn of the end from the caller of this function.
int S3_getFile(AsyncTransferRequest& request) { return -1; }
// Fails before localPath or http is used, so a null client or a missing file makes no difference
// to the result.
int S3_putFileSyncUp(const std::string& serviceName, const std::string& compPath, uint64_t lastChanged, uint64_t userId, uint64_t datasetId, bool hasBaseRevision, uint64_t baseRevision, uint64_t compId, const std::string& contentType, const std::string& localPath, VPLHttp2* http, std::string& response) { return -1; }
void s3_progress_callback(VPLHttp2* http, void* ctx, int64_t total, uint64_t sofar) {  }
