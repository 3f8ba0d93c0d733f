// Recording doubles of the document modules (the request queue and its set-up, document
// sync-down), for the daemon core's tests of start, activation and stop orders. The
// real modules are the library `ccd_documents`; a binary links either that or these.
#include "DocSyncDown.hpp"
#include "DocTarnwell.hpp"
#include "ccd_doubles.h"

using ccd_doubles::Call;

int DocSyncDown_Start(uint64_t) { return Call("DocSyncDown_Start"); }
int DocSyncDown_Stop(bool) { return Call("DocSyncDown_Stop"); }
int DocSyncDown_NotifyDatasetContentChange(uint64_t, bool) { return Call("DocSyncDown_NotifyDatasetContentChange"); }
bool DocSyncDown_WaitDestroyed(int) { return true; }

int VcsCloudDoc_HandleTicket(DocTarnwellTicket*) { return Call("VcsCloudDoc_HandleTicket"); }
int DocTarnwell_SetTicketHandler(DocTarnwellTicketHandler) { return Call("DocTarnwell_SetTicketHandler"); }
int DocTarnwell_StartProcessing(uint64_t) { return Call("DocTarnwell_StartProcessing"); }
int DocTarnwell_StopProcessing(bool) { return Call("DocTarnwell_StopProcessing"); }
int DocTarnwell_Enqueue(uint64_t, uint64_t, const char*, int, const char*, const char*, const char*, uint64_t,
                        const char*, uint64_t, uint64_t, const char*, const void*, uint32_t, uint64_t* requestId) {
    if (requestId != nullptr) *requestId = 1;
    return Call("DocTarnwell_Enqueue");
}
int DocTarnwell_GetRequestListInJson(char** out) {
    if (out != nullptr) *out = nullptr;
    return Call("DocTarnwell_GetRequestListInJson");
}
int DocTarnwell_GetRequestStatusInJson(uint64_t, char** out) {
    if (out != nullptr) *out = nullptr;
    return Call("DocTarnwell_GetRequestStatusInJson");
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
