// The executor of document requests (VcsCloudDoc_HandleTicket, DocTarnwell.hpp) and its
// pieces: the document upload and the user requests of a rename and a delete.
//
// Outcome of a ticket, written to its status before it is handed back:
//   0 success, finished; -14105 upload dropped or request refused (-14105, -14143),
//   finished; VSSI_ERR_ABORTED (-16120) cancelled through its transfer, finished;
//   CCD_ERROR_PARAMETER a request that can never succeed (a malformed new name, an
//   unknown operation), finished; -14179 transient server error and VSSI_ERR_AGAIN
//   (-16128) any other failure, both reset for a later attempt.
//
// Thread safety: runs on the ticket's worker thread; the only shared piece is the
// ticket's transfer slot, set and cleared under the ticket's mutex.
#ifndef ZQE_DOC_REQUEST_EXECUTOR_HPP
#define ZQE_DOC_REQUEST_EXECUTOR_HPP

#include <cstdint>
#include <string>

#include "doc_request_queue.hpp"

// Results of S3_putFile besides 0 and negative codes; each drops the upload.
#define DOC_PUT_DROP_ACCESS 1      // the access record was refused (-14143 or -14105)
#define DOC_PUT_DROP_LOCAL_FILE 2  // the content copy cannot be examined
#define DOC_PUT_DROP_COMMIT 3      // the commit or the preview was refused (-14143 or -14105)

// Uploads the ticket's content copy as a new revision of its document, commits it and
// puts its preview; updates the ticket's compid, baserev and mtime from the commit
// reply. 0, a DOC_PUT_DROP_* result, or a negative code (VPL_ERR_CANCELED when the
// transfer was cancelled through the ticket).
int S3_putFile(DocTarnwellTicket* ticket);

// Progress of the content transfer: marks the ticket active and stores the counts.
void s3_put_progress_callback(VPLHttp2* http, void* ctx, int64_t total, uint64_t sofar);

// The user request of a rename: folder (the component path up to its first "/", or
// this device's id when it has none), "/", the new name (every "\" as "/", its leading
// "/" dropped, percent-encoded with "/" kept), "?moveFrom=" + the component path (as a
// query value), then "&compId=" and "&revision=" when known. CCD_ERROR_PARAMETER for a
// new name that is empty, ends in "/" or does not begin with "/".
int DocRequest_RenameUserRequest(const std::string& compPath, const std::string& newName, uint64_t deviceId,
                                 uint64_t compId, bool hasRevision, uint64_t revision, std::string& out);
// The user request of a delete: the component path (percent-encoded, "/" kept), then
// "compId=" and "revision=" when known, opened by "?" and joined by "&".
std::string DocRequest_DeleteUserRequest(const std::string& compPath, uint64_t compId, bool hasRevision,
                                         uint64_t revision);

#endif
