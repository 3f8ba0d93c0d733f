// The cloud-document request queue ("DocTarnwell"): its set-up at daemon start (ADO_*),
// the function that carries out one queued request, and its per-user processing.
// Each function returns 0 or a negative code. Thread-safe.
#ifndef ZQE_DOC_TARNWELL_HPP
#define ZQE_DOC_TARNWELL_HPP

#include <cstdint>
#include <string>

// One queued document request, as the queue hands it to its handler.
struct DocTarnwellTicket;

// Carries out one queued request (an upload, rename or delete); 0 or a negative code.
typedef int (*DocTarnwellTicketHandler)(DocTarnwellTicket* ticket);

// The handler the daemon core installs at start.
int VcsCloudDoc_HandleTicket(DocTarnwellTicket* ticket);

// Sets the function that carries out queued requests. Returns 0.
int DocTarnwell_SetTicketHandler(DocTarnwellTicketHandler handler);
int DocTarnwell_StartProcessing(uint64_t userId);
int DocTarnwell_StopProcessing(bool wait);

// Change types of a queued document request.
enum DocTarnwellChangeType { DOC_TARNWELL_UPDATE = 1, DOC_TARNWELL_MOVE = 2, DOC_TARNWELL_DELETE = 3 };

// Queues a document request of the user's dataset, with copies of its content and
// preview files; the texts given as null are absent. 0 and the new id in *requestId, or
// a negative code.
int DocTarnwell_Enqueue(uint64_t userId, uint64_t datasetId, const std::string& datasetLocation, int changeType,
                        const std::string& name, const char* contentPath, const char* newName, uint64_t modifyTime,
                        const char* contentType, uint64_t compId, uint64_t baseRevision, const char* previewPath,
                        uint64_t* requestId);
// {"requestList":[...],"numOfRequests":n} of the queued requests; 0 or a negative code.
int DocTarnwell_GetRequestListInJson(std::string& out);
// The JSON status of one request; CCD_ERROR_NOT_FOUND when there is none.
int DocTarnwell_GetRequestStatusInJson(uint64_t requestId, std::string& out);
// Cancels the request (aborting its transfer when active); 0 or a negative code.
int DocTarnwell_CancelRequest(uint64_t requestId);

// Sets up the queue (its database under the storage root's "dtarnwell" folder); 0 or a
// non-zero code.
int ADO_Init_DocTarnwell();
// Releases the queue.
int ADO_Release_DocTarnwell();
// Starts the document processing of the signed-in user (takes the cache lock for read).
int ADO_Enable_DocTarnwell();
// Stops it; always 0.
int ADO_Disable_DocTarnwell(bool wait);

#endif
