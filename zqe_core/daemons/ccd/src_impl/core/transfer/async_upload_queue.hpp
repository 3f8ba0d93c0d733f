// The asynchronous upload queue: the uploads that the app queued through the local HTTP
// service, one row each in the SQLite database "db" of the storage root's asyn_upload
// folder (CCDStorage_MakeAsyncUploadDirPath). One database serves every user; each queue
// object sees only the rows of its user. Rows outlive the object and the process, so a
// restart of the user's service takes its pending uploads up again.
//
// Row states: 0 queued, 1 uploading, 2 done, 3 failed, 4 cancel requested, 5 cancelled,
// 6 taken by the agent (existence check); 0, 1 and 6 count as pending. Setting 2 or 3
// raises an EventAsyncUploadCompletion for the app.
//
// Results: 0, -1 before init where noted, CCD_ERROR_NOT_INIT (-14141) before init, or the
// negated SQLite code of a failing statement (logged at error level).
//
// Thread safety: every member takes the queue's mutex; the event is raised after it is
// released. Several objects (of one or of several users) may share the database file.
#ifndef ZQE_ASYNC_UPLOAD_QUEUE_HPP
#define ZQE_ASYNC_UPLOAD_QUEUE_HPP

#include <cstdint>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "SqliteStatement.hpp"

// One queued upload as a row holds it.
struct AsyncUploadRequest {
    uint64_t id = 0;
    uint64_t uid = 0;
    uint64_t deviceid = 0;  // the device that hosts the target dataset
    uint64_t sent = 0;
    uint64_t size = 0;
    std::string request_content;  // the stored request the agent replays
    int status = 0;
};

enum AsyncUploadStatus {
    ASYNC_UPLOAD_QUEUED = 0,
    ASYNC_UPLOAD_UPLOADING = 1,
    ASYNC_UPLOAD_DONE = 2,
    ASYNC_UPLOAD_FAILED = 3,
    ASYNC_UPLOAD_CANCEL_REQUESTED = 4,
    ASYNC_UPLOAD_CANCELLED = 5,
    ASYNC_UPLOAD_TAKEN = 6,
};

class AsyncUploadQueue {
public:
    AsyncUploadQueue() = default;
    ~AsyncUploadQueue();  // closes the database
    AsyncUploadQueue(const AsyncUploadQueue&) = delete;
    AsyncUploadQueue& operator=(const AsyncUploadQueue&) = delete;

    // Keeps the folder (created when missing) and the user; the database opens on first
    // use. 0; a second call is logged and changes nothing.
    int init(const std::string& folder, uint64_t userId);
    // 0; CCD_ERROR_NOT_INIT before init. The first call sets the user.
    int enable(uint64_t userId);
    bool isEnabled();

    // Adds a row in one transaction (rolled back on failure); 0 and its id in `id`; -1
    // before init.
    int enqueue(uint64_t uid, uint64_t deviceid, uint64_t sent, uint64_t size, const std::string& request,
                int status, uint64_t& id);
    // Removes the row of `id` (a missing one is only a warning); -1 before init.
    int dequeue(uint64_t id);
    // Counts the user's pending rows into pendingCount().
    int refreshTransNum();
    int pendingCount();
    // Fills `out` with the user's oldest pending row and marks the record (not the row)
    // taken (status 6, sent 0). Call only when pendingCount() is above 0.
    int activateNextTransaction(AsyncUploadRequest& out);
    // The row of `id` when it belongs to `uid`: `found` tells; no row is no error.
    int queryTransaction(AsyncUploadRequest& out, uint64_t id, uint64_t uid, bool& found);
    // Sets the row's status (2 and 3 raise the completion event with `uid`).
    int updateUploadStatus(uint64_t id, int status, uint64_t uid);
    // Moves the row from status `from` to `to` only when it still has `from`; `changed`
    // tells whether it did (the completion event as above when it did).
    int changeUploadStatus(uint64_t id, int from, int to, uint64_t uid, bool& changed);
    int updateSentSoFar(uint64_t id, uint64_t sent);
    // {"requestList":[{"id","datasetId","op","path","filepath"}...],"numOfRequests":n}
    // for the user's rows in id order; valid JSON whatever the paths hold. "datasetId"
    // is the dataset of the stored request. A failing read ends the list there (the text
    // still built) and is returned.
    int getJsonTaskStatus(std::string& out);
    // Removes every row of the queue's user (the rows of other users stay).
    int deleteAllTrans();

private:
    int openDbLocked();
    void closeDbLocked();
    void raiseCompletion(uint64_t id, int status, uint64_t uid);

    std::mutex mutex_;
    std::string folder_;
    std::string dbPath_;
    sqlite3* db_ = nullptr;
    SqliteStatementCache cache_;
    uint64_t userId_ = 0;
    bool initialised_ = false;
    bool enabled_ = false;
    int pendingCount_ = 0;
};

// The parts of a stored request: the destination path inside the dataset (decoded), the
// dataset id (0 when the target does not name one) and the local source file. "NA" for
// a part that cannot be found.
struct AsyncUploadRequestParts {
    std::string path = "NA";
    uint64_t datasetId = 0;
    std::string filepath = "NA";
};
AsyncUploadRequestParts AsyncUpload_ParseRequest(const std::string& requestContent);

// The local source file of a stored request, decoded, exactly as the path was queued
// (no trimming); false when the request has no "X-qx-srcfile" line.
bool AsyncUpload_FindSrcFile(const std::string& requestContent, std::string& path);

// The source path as it goes into the stored request's "X-qx-srcfile" line: "%", every
// control byte and the blanks at either end become %XX, so the line cannot end early or
// carry another header, and no reader's trimming of the value changes the path.
// AsyncUpload_DecodeSrcFile reverses it (only %XX escapes; "+" stays), so every path the
// file system allows comes back exactly; lines stored before blanks were encoded read
// as they always did.
std::string AsyncUpload_EncodeSrcFile(const std::string& path);
std::string AsyncUpload_DecodeSrcFile(const std::string& text);

#endif
