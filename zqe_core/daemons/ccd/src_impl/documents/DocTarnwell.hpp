// The cloud-document request queue ("DocTarnwell"): requests of the app to upload,
// rename or delete a document of the user's "Cloud Doc" dataset, stored at once in the
// document database with private copies of their files, and carried out later one at
// a time, oldest first, for the one user for whom processing is enabled. Each request
// runs as a ticket on a detached worker thread through the installed ticket handler
// (the daemon installs VcsCloudDoc_HandleTicket, which talks to the storage service).
// The queue reports each finished or cancelled request and each change of its engine
// state as daemon events.
//
// Also the queue's set-up at daemon start (ADO_*). Every function returns 0 or a
// negative code, CCD_ERROR_NOT_INIT (-14141) while the queue is not initialised. Every
// function is thread-safe; none may be called with the cache lock held for write.
#ifndef ZQE_DOC_TARNWELL_HPP
#define ZQE_DOC_TARNWELL_HPP

#include <cstdint>
#include <string>

// One queued request while it is carried out (doc_request_queue.hpp).
struct DocTarnwellTicket;

// Carries out one ticket and hands it back to the queue with DocTarnwell_CompleteTicket
// (finished, whatever the outcome) or DocTarnwell_ResetTicket (to be tried again after
// the next enable). Its result is ignored.
typedef int (*DocTarnwellTicketHandler)(DocTarnwellTicket* ticket);

// Request types.
#define DOC_TARNWELL_TYPE_UPLOAD 1
#define DOC_TARNWELL_TYPE_RENAME 2
#define DOC_TARNWELL_TYPE_DELETE 3

// The handler the daemon core installs at start: carries the ticket out against the
// storage service, writes its status and completes or resets it. Always 0.
int VcsCloudDoc_HandleTicket(DocTarnwellTicket* ticket);

// Sets the function that carries out tickets (also before initialisation). Returns 0.
int DocTarnwell_SetTicketHandler(DocTarnwellTicketHandler handler);
// Enables processing for the user (a second call while enabled keeps the first user)
// and starts the user's oldest request.
int DocTarnwell_StartProcessing(uint64_t userId);
// Disables processing; with `purge` deletes every request and its copies. A running
// ticket goes on to its end.
int DocTarnwell_StopProcessing(bool purge);

// Stores a request and hands its id to *requestId. Strings may be null (stored as
// NULL); mtime, compId and baseRev 0 are stored as NULL. An upload copies `name` (the
// content file) and the preview (a file at `previewPath`, or `previewBytes` of
// `previewSize` bytes, not both: CCD_ERROR_PARAMETER) into the queue's folder inside the
// same transaction; nothing is stored when a copy fails. CCD_ERROR_CLOUDDOC_SYNC_OFF
// when the user switched document sync off, CCD_ERROR_NO_USER when the user is not in
// the cache.
int DocTarnwell_Enqueue(uint64_t userId, uint64_t datasetId, const char* dloc, int type, const char* docname,
                        const char* name, const char* newname, uint64_t mtime, const char* conttype, uint64_t compId,
                        uint64_t baseRev, const char* previewPath, const void* previewBytes, uint32_t previewSize,
                        uint64_t* requestId);
// Every stored request as one JSON text without blanks:
// {"requestList":[{"id","active","userId","datasetId","type","name",["newName"],
// "lastChanged",["compId"],["baseRev"]}...],"numOfRequests":n}. The text is allocated
// with malloc; the caller frees it. CCD_ERROR_NOT_INIT also when this device's id is not
// known; CCD_ERROR_PARAMETER without `out`.
int DocTarnwell_GetRequestListInJson(char** out);
// {"id","status":"active"|"wait","totalSize","xferedSize"} of one request; for an
// unknown id {"errMsg":"requestId not found"} and CCD_ERROR_NOT_FOUND. malloc'ed text.
int DocTarnwell_GetRequestStatusInJson(uint64_t requestId, char** out);
// Cancels a request: the running one by aborting its transfer (0 only when one was
// aborted; the ticket then finishes with VSSI_ERR_ABORTED), a waiting one by deleting it
// and its copies and reporting it as finished with result 1. CCD_ERROR_NOT_FOUND for an
// unknown id.
int DocTarnwell_CancelRequest(uint64_t requestId);

// The queue's callbacks: post a `doc_tarnwell_completion` event (no event and -1 for
// a change type outside 1..3 or no name; modify_time, comp_id and revision only when
// not 0; docname and new name only when given) and a
// `doc_tarnwell_engine_state_change` event.
int DocTarnwell_CompletionCb(int changeType, const char* name, const char* newName, uint64_t modifyTime, int result,
                             const char* docname, uint64_t compId, uint64_t revision);
int DocTarnwell_EngineStateCb(int started);

// Sets up the queue over the storage root's "dtarnwell" folder; 0 or a negative code.
int ADO_Init_DocTarnwell();
// Releases the queue (a running ticket is not touched; its end then finds the queue
// released).
int ADO_Release_DocTarnwell();
// Enables processing for the signed-in user; 0 also when nobody is signed in.
int ADO_Enable_DocTarnwell();
// Disables processing, purging with `purge`; always 0.
int ADO_Disable_DocTarnwell(bool purge);

#endif
