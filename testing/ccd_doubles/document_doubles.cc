// Recording doubles of the document modules (the request queue and its set-up, document
// sync-down), for the daemon core's tests of start, activation and stop orders. The
// real modules are the library `ccd_documents`; a binary links either that or these.
#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "ccd_doubles.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using ccd_doubles::Call;

// The argument is ignored. What Call returns goes straight back to the daemon core, so the code
// seen by the caller is the one Call chose for this name.
int DocSyncDown_Start(uint64_t) { return Call("DocSyncDown_Start"); }
int DocSyncDown_Stop(bool) { return Call("DocSyncDown_Stop"); }
namespace {
// Guards the three variables below. It is not held while Call runs; the functions take it only
// afterwards, to store or read a value.
std::mutex docMutex;
ccd_doubles::DocEnqueueArgs lastDocEnqueue;
// Moves only when an id is really handed out. A call that fails, or that passes a null requestId,
// uses up no number.
uint64_t docEnqueues = 0;
uint64_t lastDocNotice = 0;
// Building a std::string from a null pointer is undefined, so null becomes a marker text. This
// also keeps null distinct from an empty string in the record.
std::string orNone(const char* s) { return s != nullptr ? s : "<none>"; }
// A malloc'ed copy, as the real queue hands its JSON texts out.
char* mallocText(const std::string& s) {
    // One byte more than the text for the closing zero, which the memcpy below copies along. The
    // caller owns the block and must release it with free.
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}
}  // namespace

ccd_doubles::DocEnqueueArgs ccd_doubles::LastDocEnqueue() {
    std::lock_guard<std::mutex> lock(docMutex);
    // The copy is made before the lock is released, so a concurrent enqueue cannot change it
    // halfway.
    return lastDocEnqueue;
}
uint64_t ccd_doubles::LastDocSyncDownNotice() {
    std::lock_guard<std::mutex> lock(docMutex);
    return lastDocNotice;
}

int DocSyncDown_NotifyDatasetContentChange(uint64_t datasetId, bool) {
    int rc = Call("DocSyncDown_NotifyDatasetContentChange");
    std::lock_guard<std::mutex> lock(docMutex);
    // Stored whatever code Call gave, so a failed notice still shows its dataset id.
    lastDocNotice = datasetId;
    return rc;
}
// Answers at once and goes past Call, so this wait leaves no entry in the recorded order.
bool DocSyncDown_WaitDestroyed(int) { return true; }

int VcsCloudDoc_HandleTicket(DocTarnwellTicket*) { return Call("VcsCloudDoc_HandleTicket"); }
int DocTarnwell_SetTicketHandler(DocTarnwellTicketHandler) { return Call("DocTarnwell_SetTicketHandler"); }
int DocTarnwell_StartProcessing(uint64_t) { return Call("DocTarnwell_StartProcessing"); }
int DocTarnwell_StopProcessing(bool) { return Call("DocTarnwell_StopProcessing"); }
// Records its arguments (LastDocEnqueue) and answers the ids 1, 2, ... in call order.
int DocTarnwell_Enqueue(uint64_t userId, uint64_t datasetId, const char* dloc, int type, const char* docname,
                        const char* name, const char* newname, uint64_t mtime, const char* conttype, uint64_t compId,
                        uint64_t baseRev, const char* previewPath, const void*, uint32_t, uint64_t* requestId) {
    int rc = Call("DocTarnwell_Enqueue");
    std::lock_guard<std::mutex> lock(docMutex);
    // Stored before rc is looked at, so arguments of a failing enqueue can be read too.
    lastDocEnqueue = {userId, datasetId, orNone(dloc), type, orNone(docname), orNone(name), orNone(newname),
                      mtime,  orNone(conttype), compId, baseRev, orNone(previewPath)};
    if (rc == 0 && requestId != nullptr) *requestId = ++docEnqueues;
    return rc;
}
int DocTarnwell_GetRequestListInJson(char** out) {
    int rc = Call("DocTarnwell_GetRequestListInJson");
    // On failure the caller gets a null pointer and has nothing to free.
    if (out != nullptr) *out = rc == 0 ? mallocText("{\"requestList\":[],\"numOfRequests\":0}") : nullptr;
    return rc;
}
int DocTarnwell_GetRequestStatusInJson(uint64_t requestId, char** out) {
    int rc = Call("DocTarnwell_GetRequestStatusInJson");
    // Request 7 gives {"id":7}; the id is echoed without a check that it was ever handed out.
    if (out != nullptr) *out = rc == 0 ? mallocText("{\"id\":" + std::to_string(requestId) + "}") : nullptr;
    return rc;
}
int DocTarnwell_CancelRequest(uint64_t) { return Call("DocTarnwell_CancelRequest"); }
int DocTarnwell_CompletionCb(int, const char*, const char*, uint64_t, int, const char*, uint64_t, uint64_t) {
    return Call("DocTarnwell_CompletionCb");
}
int DocTarnwell_EngineStateCb(int) { return Call("DocTarnwell_EngineStateCb"); }
int ADO_Init_DocTarnwell() { return Call("ADO_Init_DocTarnwell"); }
int ADO_Release_DocTarnwell() { return Call("ADO_Release_DocTarnwell"); }
int ADO_Enable_DocTarnwell() { return Call("ADO_Enable_DocTarnwell"); }
int ADO_Disable_DocTarnwell(bool) { return Call("ADO_Disable_DocTarnwell"); }
