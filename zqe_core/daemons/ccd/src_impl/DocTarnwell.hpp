// The cloud-document request queue ("DocTarnwell"): its set-up at daemon start (ADO_*),
// the function that carries out one queued request, and its per-user processing.
// Each function returns 0 or a negative code. Thread-safe.
#ifndef ZQE_DOC_TARNWELL_HPP
#define ZQE_DOC_TARNWELL_HPP

#include <cstdint>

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
