// The document request queue's object and its ticket record (the public entry points
// are in DocTarnwell.hpp). One queue exists for the life of the program, empty until
// init().
//
// Files: the work directory (ending in "/") holds the database "db" and the folder
// "tmp/" with the private copies of each upload: "<id>_file" (content) and "<id>_thumb"
// (preview); document sync-down keeps its "sd_<job id>" downloads there too.
//
// Thread safety: every operation takes the queue mutex (re-entrant) for its whole run;
// a ticket's transfer slot and progress are guarded by the ticket's own mutex, taken
// inside the queue mutex by the cancel and the status report. The callbacks are called
// with the queue mutex held (engine started, a cancelled waiting request) or released
// (completion of a ticket, engine stopped by a reset); they take only the event
// manager's lock.
#ifndef ZQE_DOC_REQUEST_QUEUE_HPP
#define ZQE_DOC_REQUEST_QUEUE_HPP

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "DocTarnwell.hpp"
#include "doc_db.hpp"
#include "vplex_http2.h"
#include "vpl_th.h"

class DocTarnwellQueue;

typedef int (*DocTarnwellCompletionCb)(int changeType, const char* name, const char* newName, uint64_t modifyTime,
                                       int result, const char* docname, uint64_t compId, uint64_t revision);
typedef int (*DocTarnwellEngineStateCb)(int started);

// The request being carried out. Made by the queue from the request's row; owned by the
// worker thread from its start until it hands the ticket back (completeTicket or
// resetTicket destroy it).
struct DocTarnwellTicket {
    explicit DocTarnwellTicket(DocTarnwellQueue* queue) : queue(queue) {}
    ~DocTarnwellTicket() { reset(); }
    DocTarnwellTicket(const DocTarnwellTicket&) = delete;
    DocTarnwellTicket& operator=(const DocTarnwellTicket&) = delete;

    // Clears active, the sent counters and the result; closes the file handle.
    void reset();

    DocTarnwellQueue* queue;
    uint64_t id = 0, uid = 0, did = 0;
    std::string dloc;
    uint64_t compid = 0;
    uint64_t baserev = 0;
    bool hasBaserev = false;
    std::string docname;   // the document's component path in the dataset
    std::string conttype;
    int type = 0;          // DOC_TARNWELL_TYPE_*
    std::string fpath;     // absolute path of the content copy (uploads)
    std::string tpath;     // absolute path of the preview copy, empty without one
    std::string name;      // content path as the caller gave it
    std::string newname;
    uint64_t mtime = 0;

    // Guarded by `mutex`: progress, the transfer in flight (not owned: the handler owns
    // the client and clears this slot under the mutex before it destroys it).
    bool active = false;
    uint64_t contentTotal = 0, contentSent = 0, previewTotal = 0, previewSent = 0;
    VPLHttp2* http = nullptr;
    std::mutex mutex;

    int fileHandle = -1;
    int result = 0;  // the request's status, set by the handler
};

class DocTarnwellQueue {
public:
    DocTarnwellQueue() = default;
    DocTarnwellQueue(const DocTarnwellQueue&) = delete;
    DocTarnwellQueue& operator=(const DocTarnwellQueue&) = delete;

    // Storing and reporting requests (DocTarnwell.hpp has the outcomes).
    int enqueue(uint64_t uid, uint64_t did, const char* dloc, int type, const char* docname, const char* name,
                const char* newname, uint64_t mtime, const char* conttype, uint64_t compid, uint64_t baserev,
                const char* previewPath, const void* previewBytes, uint32_t previewSize, uint64_t* requestId);
    int getRequestListInJson(char** out);
    int getRequestStatusInJson(uint64_t requestId, char** out);
    int cancelRequest(uint64_t requestId);
    // The purge: every row; every "_file" and "_thumb" copy of the tmp folder.
    int removeAllRequests();
    int removeAllTmpFiles();
    // Deletes the copies ("<id>_file", "<id>_thumb") that no stored request names: what
    // an enqueue cut off before its commit left. Run when processing is enabled.
    int removeOrphanCopies();

    // Life cycle and processing.
    int init(const std::string& workDir, DocTarnwellCompletionCb completion, DocTarnwellEngineStateCb engineState);
    int release();
    int startProcessing(uint64_t uid);
    int stopProcessing(bool purge);
    void setTicketHandler(DocTarnwellTicketHandler handler);
    // Starts the enabled user's oldest request when none runs.
    int activateNextTicket();
    // The handler is done with the ticket: the request is finished (its row and copies
    // go, the completion is reported, the next request starts). Destroys the ticket,
    // also when the queue was released meanwhile (then CCD_ERROR_NOT_INIT).
    int completeTicket(DocTarnwellTicket* ticket);
    // The request failed for a reason that may pass: processing is disabled, the engine
    // reported stopped, the row and copies stay. Destroys the ticket.
    int resetTicket(DocTarnwellTicket* ticket);

    // Replaces the thread start of the workers (tests of a failed start); null restores
    // Util_SpawnThread.
    using SpawnFn = int (*)(VPLThread_fn_t fn, void* arg, size_t stackSize);
    void setSpawnForTest(SpawnFn spawn);

    const std::string& workDir() const { return workDir_; }

private:
    int openDB();
    void closeDB();
    int dequeue(DocTarnwellTicket* ticket);
    int getVersion(int64_t& version);
    static void* workerMain(void* arg);

    std::recursive_mutex mutex_;
    bool enabled_ = false;
    bool engineActive_ = false;
    std::string workDir_, tmpDir_, dbPath_;
    std::unique_ptr<DocDb> db_;
    DocTarnwellTicket* current_ = nullptr;
    // Requests carried out and reported whose rows could not be deleted (a full disk):
    // never taken again, their rows deleted at a later activation.
    std::set<uint64_t> finished_;
    DocTarnwellCompletionCb completionCb_ = nullptr;
    DocTarnwellEngineStateCb engineStateCb_ = nullptr;
    uint64_t userId_ = 0;
    bool initialized_ = false;
    DocTarnwellTicketHandler handler_ = nullptr;
    SpawnFn spawn_ = nullptr;
};

// The one queue of the program.
DocTarnwellQueue& DocTarnwell_Queue();

#endif
