// The C entry points of the document request queue, its two callbacks that turn into
// daemon events, and its set-up and switching by the daemon core (ADO_*).
#include "DocTarnwell.hpp"

#include "EventManagerPb.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccdi_rpc.pb.h"
#include "doc_request_queue.hpp"
#include "doc_services.hpp"
#include "log.h"

int DocTarnwell_SetTicketHandler(DocTarnwellTicketHandler handler) {
    // The handler is handed to the one shared queue object, the same one that every entry point
    // here reaches through DocTarnwell_Queue(), so no state is kept in this layer.
    DocTarnwell_Queue().setTicketHandler(handler);
    return 0;
}

int DocTarnwell_StartProcessing(uint64_t userId) { return DocTarnwell_Queue().startProcessing(userId); }

int DocTarnwell_StopProcessing(bool purge) { return DocTarnwell_Queue().stopProcessing(purge); }

int DocTarnwell_Enqueue(uint64_t userId, uint64_t datasetId, const char* dloc, int type, const char* docname,
                        const char* name, const char* newname, uint64_t mtime, const char* conttype, uint64_t compId,
                        uint64_t baseRev, const char* previewPath, const void* previewBytes, uint32_t previewSize,
                        uint64_t* requestId) {
    return DocTarnwell_Queue().enqueue(userId, datasetId, dloc, type, docname, name, newname, mtime, conttype, compId,
                                       baseRev, previewPath, previewBytes, previewSize, requestId);
}

int DocTarnwell_GetRequestListInJson(char** out) { return DocTarnwell_Queue().getRequestListInJson(out); }

int DocTarnwell_GetRequestStatusInJson(uint64_t requestId, char** out) {
    return DocTarnwell_Queue().getRequestStatusInJson(requestId, out);
}

int DocTarnwell_CancelRequest(uint64_t requestId) { return DocTarnwell_Queue().cancelRequest(requestId); }

int DocTarnwell_CompletionCb(int changeType, const char* name, const char* newName, uint64_t modifyTime, int result,
                             const char* docname, uint64_t compId, uint64_t revision) {
    // The range test relies on upload, rename and delete being the consecutive values 1 to 3; 0
    // and 4 are both turned away before the cast to the protobuf enum. The name must be non-null
    // because it is stored as a string below without a further test.
    if (changeType < DOC_TARNWELL_TYPE_UPLOAD || changeType > DOC_TARNWELL_TYPE_DELETE || name == nullptr) {
        LOG_ERROR("Invalid parameters, change_type = %d, name = %s", changeType, name != nullptr ? name : "(null)");
        return -1;
    }
    // Allocated on the heap and given to the event manager at the end; this function neither
    // deletes it nor touches it after that call.
    auto* event = new ccd::CcdiEvent();
    ccd::EventDocTarnwellCompletion* c = event->mutable_doc_tarnwell_completion();
    c->set_change_type(static_cast<ccd::DocTarnwellChangeType>(changeType));
    c->set_file_path_and_name(name);
    if (newName != nullptr) c->set_new_file_path_and_name(newName);
    // A zero time, component id or revision leaves its field unset, so a reader can tell "not
    // known" from a value. The result is set even when it is 0, because there 0 means success.
    if (modifyTime != 0) c->set_modify_time(modifyTime);
    c->set_result(result);
    if (docname != nullptr) c->set_docname(docname);
    if (compId != 0) c->set_comp_id(compId);
    if (revision != 0) c->set_revision(revision);
    EventManagerPb_AddEvent(event);
    return 0;
}

int DocTarnwell_EngineStateCb(int started) {
    auto* event = new ccd::CcdiEvent();
    // Any non-zero state counts as started, so the event carries a plain true or false.
    event->mutable_doc_tarnwell_engine_state_change()->set_engine_started(started != 0);
    EventManagerPb_AddEvent(event);
    return 0;
}

int ADO_Init_DocTarnwell() {
    char dir[1024];
    const int n = CCDStorage_MakeTarnwellDirPath(sizeof dir, dir);
    // A negative length is a failure and a length of 1024 or more means the path and its
    // terminator did not fit. Both give CCD_ERROR_PARAMETER, and the queue is then not initialised
    // with a cut-off path.
    const int rv = n < 0 || static_cast<size_t>(n) >= sizeof dir
                       ? CCD_ERROR_PARAMETER
                       : DocTarnwell_Queue().init(dir, DocTarnwell_CompletionCb, DocTarnwell_EngineStateCb);
    if (rv != 0) LOG_ERROR("Failed to initialize Cloud Doc: %d", rv);
    return rv;
}

int ADO_Release_DocTarnwell() {
    const int rv = DocTarnwell_Queue().release();
    if (rv != 0) LOG_ERROR("Failed to release Cloud Doc resources: %d", rv);
    return rv;
}

int ADO_Enable_DocTarnwell() {
    uint64_t userId = 0;
    int rv = Doc_Services().getSignedInUser(userId);
    // Having no user is a normal state at start, so it is turned into 0; other lookup errors go
    // back to the caller.
    if (rv == CCD_ERROR_NO_USER) {
        LOG_WARN("No logged-in user; not enabling Cloud Doc.");
        return 0;
    }
    if (rv != 0) return rv;
    rv = DocTarnwell_Queue().startProcessing(userId);
    if (rv != 0) LOG_ERROR("Failed to enable Cloud Doc: %d", rv);
    return rv;
}

int ADO_Disable_DocTarnwell(bool purge) {
    const int rv = DocTarnwell_Queue().stopProcessing(purge);
    if (rv != 0) LOG_ERROR("Failed to disable Cloud Doc: %d", rv);
    // A failed stop shows up only in the log, so callers cannot learn of it from the result.
    return 0;
}
