/*
 * Uploads files in the background from a stored queue, with one worker thread per agent.
 * EnqueueRequest adds a row and wakes the worker, which marks a row taken, asks through Dispatch
 * whether the destination is free, and then dispatches the upload itself, with no socket of its
 * own. The row's status is the meeting point with CancelRequest: both sides change it only from an
 * expected state, so the loser of a race notices. The mutex guards the stop flag, the thread state
 * and the stream in progress, through which a stop or a cancel breaks off running I/O. Start needs
 * a queue that the constructor managed to open.
 */
#include "HttpSvc_Ccd_AsyncAgent.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "cache_session.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_util.hpp"
#include "file_utils.h"
#include "log.h"
#include "virtual_device.hpp"
#include "vpl_base64.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace HttpSvc {
namespace Ccd {

namespace {

constexpr size_t kThreadStackSize = 128 * 1024;
constexpr int kRetryPauseMs = 200;
// In microseconds, so one second. Atomic because the test setter can change it while an upload
// reads it.
std::atomic<VPLTime_t> progressInterval{1000 * 1000};

const char kRfFilePrefix[] = "/rf/file/";
const char kMediaRfFilePrefix[] = "/media_rf/file/";
// Looked for in the body of a 404 answer, to tell a missing folder from a missing file.
const char kParentMissing[] = "parent directory doesn't exist";

// With a start position of 0, rfind can match only at the beginning, so the rest of the text is
// not searched.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Called with step 1 just before the existence check is dispatched and step 2 just before the
// upload is; null means no hook.
static std::atomic<AsyncAgent::StepHook> stepHook{nullptr};

void AsyncAgent::SetProgressIntervalForTest(VPLTime_t interval) { progressInterval = interval; }
void AsyncAgent::SetStepHookForTest(StepHook hook) { stepHook = hook; }

// Takes the mutex, which is not recursive, so callers must not hold it; endFailed inherits this
// rule.
bool AsyncAgent::isStopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopRequested;
}

// A queue that cannot be opened or enabled does not fail the construction. It leaves queueReady
// false, and Start, EnqueueRequest and the status and cancel calls then return CCD_ERROR_NOT_INIT.
AsyncAgent::AsyncAgent(Server* server, uint64_t userId) : Agent(server, userId) {
    char dir[1024];
    // The path builders give the text's length.
    int rv = CCDStorage_MakeAsyncUploadDirPath(sizeof dir, dir) > 0 ? 0 : CCD_ERROR_INTERNAL;
    if (rv == 0) rv = queue.init(dir, userId);
    if (rv != 0) {
        LOG_ERROR("AsyncAgent[%p]: Failed to initialize async_upload_queue: err %d", static_cast<void*>(this), rv);
    } else if ((rv = queue.enable(userId)) != 0) {
        LOG_ERROR("AsyncAgent[%p]: Failed to start async_upload_queue: err %d", static_cast<void*>(this), rv);
    } else {
        queueReady = true;
    }
    LOG_INFO("AsyncAgent[%p]: Created for Server[%p] User[%llu]", static_cast<void*>(this), static_cast<void*>(server),
             static_cast<unsigned long long>(userId));
}

AsyncAgent::~AsyncAgent() {
    if (GetRefCount() > 0) LOG_WARN("AsyncAgent[%p]: RefCount %d", static_cast<void*>(this), GetRefCount());
    // The emptying asked for in AsyncStop waits until here because the worker holds a reference
    // while it runs: by now it no longer uses the queue.
    if (deleteAllOnDestroy && queueReady) {
        int rv = queue.deleteAllTrans();
        if (rv != 0) LOG_ERROR("AsyncAgent[%p]: Failed to empty the queue: err %d", static_cast<void*>(this), rv);
    }
    LOG_INFO("AsyncAgent[%p]: Destroyed", static_cast<void*>(this));
}

// REQUIRES: the agent mutex.
void AsyncAgent::logStateLocked() {
    // The low hex digit is the stop flag and the next one the thread state, so a running worker
    // (2) that was asked to stop shows as 21.
    LOG_INFO("AsyncAgent[%p]: State %x", static_cast<void*>(this),
             static_cast<unsigned>(stopRequested) | threadState << 4);
}

// The thread state goes from 0 (none) to 1 (spawned) here and to 2 (running) in threadMain. The
// mutex is held across the spawn, so the new thread cannot set its state before this call has
// finished with it. A call while a worker exists returns 0 and changes nothing.
int AsyncAgent::Start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queueReady) {
        LOG_ERROR("AsyncAgent[%p]: Failed to create queue", static_cast<void*>(this));
        return CCD_ERROR_NOT_INIT;
    }
    if (threadState != 0) return 0;
    threadState = 1;
    logStateLocked();
    // Taken before the spawn, so the thread never runs without a reference; a failed spawn gives
    // it back below.
    AddRef();  // the thread's
    int rv = Util_SpawnThread(threadMainWrapper, this, kThreadStackSize, false, nullptr);
    if (rv != 0) {
        LOG_ERROR("AsyncAgent[%p]: Failed to spawn thread: %d", static_cast<void*>(this), rv);
        threadState = 0;
        Release();
    }
    return rv;
}

// Does not wait for the worker. It sets the flag, wakes a waiting worker and breaks off the
// current stream; the thread then ends by itself. The deleteAll of the latest call is the one the
// destructor follows.
int AsyncAgent::AsyncStop(bool deleteAll) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopRequested) {
        stopRequested = true;
        logStateLocked();
    }
    cond.notify_all();
    // The worker clears this pointer under the same mutex before it destroys the stream, so a
    // non-null pointer is still alive here.
    if (currentStream != nullptr) currentStream->StopIo();
    deleteAllOnDestroy = deleteAll;
    return 0;
}

void* AsyncAgent::threadMainWrapper(void* arg) {
    auto* self = static_cast<AsyncAgent*>(arg);
    self->threadMain();
    // Gives back the reference taken in Start. The agent may be gone after this, so nothing may
    // use self below it.
    Utils::DestroyPtr(self);
    return nullptr;
}

// Holds the mutex while it looks at the queue and waits, and drops it while it handles a request,
// because the helpers called there lock it themselves.
void AsyncAgent::threadMain() {
    std::unique_lock<std::mutex> lock(mutex);
    threadState = 2;
    logStateLocked();
    while (!stopRequested) {
        queue.refreshTransNum();
        // The count is refreshed after each wake-up, so a spurious one, or one for a row that has
        // since been cancelled, just waits again.
        while (queue.pendingCount() == 0 && !stopRequested) {
            cond.wait(lock);
            queue.refreshTransNum();
        }
        if (stopRequested) {
            LOG_INFO("AsyncAgent[%p]: Cancel detected", static_cast<void*>(this));
            break;
        }
        lock.unlock();
        std::unique_ptr<AsyncUploadRequest> req = tryGetRequest();
        if (req) {
            // A failed check has already set the row's final status through endFailed, so nothing
            // is left to do for it here.
            if (checkNoExistence(*req) == 0) {
                int rv = uploadFile(*req);
                if (rv != 0) LOG_ERROR("AsyncAgent[%p]: Upload failed: err %d", static_cast<void*>(this), rv);
            }
        }
        lock.lock();
        // A request that could not be taken (a failing database) is tried again later,
        // not in a tight loop.
        if (!req && !stopRequested) cond.wait_for(lock, std::chrono::milliseconds(kRetryPauseMs));
    }
    // Both are reset under one lock, so a later Start can spawn a new worker whose loop does not
    // end at once.
    threadState = 0;
    stopRequested = false;
    logStateLocked();
}

// Returns a request whose row is marked taken. Null covers a stop, a disabled or empty queue, a
// failure and a lost race with a cancel; for all but the stop, the worker pauses 200 ms or until
// it is notified.
std::unique_ptr<AsyncUploadRequest> AsyncAgent::tryGetRequest() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested) {
            LOG_INFO("AsyncAgent[%p]: Cancel detected", static_cast<void*>(this));
            return nullptr;
        }
    }
    queue.refreshTransNum();
    if (!queue.isEnabled() || queue.pendingCount() <= 0) return nullptr;
    std::unique_ptr<AsyncUploadRequest> req(new (std::nothrow) AsyncUploadRequest);
    if (!req) {
        LOG_ERROR("AsyncAgent[%p]: No memory to create stream_transaction obj", static_cast<void*>(this));
        return nullptr;
    }
    int rv = queue.activateNextTransaction(*req);
    if (rv != 0) {
        LOG_ERROR("activateNextTransaction failed. error:%d", rv);
        return nullptr;
    }
    // The row, too, shows that the agent has it, so that a cancel from now on marks it
    // instead of removing it behind the agent's back.
    for (int from : {ASYNC_UPLOAD_QUEUED, ASYNC_UPLOAD_UPLOADING, ASYNC_UPLOAD_TAKEN}) {
        // changeUploadStatus sets changed only if the row was in the `from` state. A queued row is
        // marked on the first pass, and one found uploading on the second. A row whose cancel was
        // requested matches none of the three and reaches endFailed.
        bool changed = false;
        rv = queue.changeUploadStatus(req->id, from, ASYNC_UPLOAD_TAKEN, userId, changed);
        if (rv != 0) {
            LOG_ERROR("AsyncAgent[%p]: Failed to update request (id %llu) status: err %d", static_cast<void*>(this),
                      static_cast<unsigned long long>(req->id), rv);
            return nullptr;
        }
        if (changed) return req;
    }
    // Cancelled (or removed) between the read and the mark.
    endFailed(req->id);
    return nullptr;
}

// Settles a row whose work ended without success. A taken or uploading row becomes failed, or
// queued again when the agent is stopping, so that a stop does not lose it. If neither state
// matches, a requested cancel is completed to cancelled. A row in any other state is left as it
// is.
void AsyncAgent::endFailed(uint64_t id) {
    bool changed = false;
    int rv = 0;
    const int to = isStopping() ? ASYNC_UPLOAD_QUEUED : ASYNC_UPLOAD_FAILED;
    for (int from : {ASYNC_UPLOAD_TAKEN, ASYNC_UPLOAD_UPLOADING}) {
        rv = queue.changeUploadStatus(id, from, to, userId, changed);
        if (rv != 0 || changed) break;
    }
    // Reached with changed false only if the row was neither taken nor uploading, so a cancel
    // request takes precedence over both failing and queuing again.
    if (rv == 0 && !changed) rv = queue.changeUploadStatus(id, ASYNC_UPLOAD_CANCEL_REQUESTED, ASYNC_UPLOAD_CANCELLED,
                                                           userId, changed);
    if (rv != 0)
        LOG_ERROR("AsyncAgent[%p]: Failed to update request (id %llu) status: err %d", static_cast<void*>(this),
                  static_cast<unsigned long long>(id), rv);
}

int AsyncAgent::getSession(uint64_t& handle, std::string& ticketB64) {
    vplex::vsDirectory::SessionInfo session;
    const uint64_t user = userId;
    int rv = Cache_GetSessionForVsdsCommon(&user, -1, &session);
    if (rv != 0) {
        LOG_ERROR("AsyncAgent[%p]: Cache_GetSessionForVsdsByUser failed: err %d", static_cast<void*>(this), rv);
        return rv;
    }
    // The ticket is base64-encoded because it travels as the value of a header line, where raw
    // bytes could break the head.
    handle = session.sessionhandle();
    const std::string& ticket = session.serviceticket();
    size_t len = VPL_Base64EncodedSize(ticket.size(), false);
    std::vector<char> buf;
    try {
        buf.resize(len);
    } catch (const std::bad_alloc&) {
        return CCD_ERROR_NOMEM;
    }
    VPL_EncodeBase64(ticket.data(), ticket.size(), buf.data(), &len, false, false);
    // Reads up to the terminating NUL, so the encoder has to end its text within the buffer.
    ticketB64.assign(buf.data());
    return 0;
}

// Returns 0 only if a metadata request for the destination is answered with 404 and the answer
// does not blame a missing parent folder. Any other outcome ends the row through endFailed and
// returns an error, so the caller must not touch the row again.
int AsyncAgent::checkNoExistence(const AsyncUploadRequest& req) {
    const std::string& text = req.request_content;
    int result = 0;
    // Cuts the target out of the request line. For "PUT /rf/file/12/a.txt HTTP/1.1" the separators
    // are at 3 and 21, which gives the 17 characters from 4 on: "/rf/file/12/a.txt".
    const size_t first = text.find_first_of(" \r\n");
    const size_t second = first == std::string::npos ? std::string::npos : text.find_first_of(" \r\n", first + 1);
    std::string target;
    if (first == std::string::npos || second == std::string::npos) {
        LOG_ERROR("AsyncAgent[%p]: Malformed request: %s", static_cast<void*>(this), text.c_str());
        result = CCD_ERROR_HTTP_BAD_REQUEST;
    } else {
        target = text.substr(first + 1, second - first - 1);
        if (!startsWith(target, kRfFilePrefix) && !startsWith(target, kMediaRfFilePrefix)) {
            LOG_ERROR("AsyncAgent[%p]: Unexpected URI: uri %s", static_cast<void*>(this), target.c_str());
            result = CCD_ERROR_HTTP_BAD_REQUEST;
        }
    }
    uint64_t handle = 0;
    std::string ticket;
    if (result == 0) result = getSession(handle, ticket);
    if (result == 0) {
        const bool media = startsWith(target, kMediaRfFilePrefix);
        // sizeof counts the closing NUL, hence the minus one: 9 characters for "/rf/file/". The
        // example target then becomes "GET /rf/filemetadata/12/a.txt".
        const size_t prefixLen = media ? sizeof kMediaRfFilePrefix - 1 : sizeof kRfFilePrefix - 1;
        std::string head = std::string(media ? "GET /media_rf/filemetadata/" : "GET /rf/filemetadata/") +
                           target.substr(prefixLen) + " HTTP/1.1\r\n";
        head += HttpHeader_qx_userId + ": " + std::to_string(userId) + "\r\n";
        // Written as a signed number, as in uploadFile: a handle with its top bit set appears
        // negative.
        head += HttpHeader_qx_sessionHandle + ": " + std::to_string(static_cast<int64_t>(handle)) + "\r\n";
        head += HttpHeader_qx_serviceTicket + ": " + ticket + "\r\n";
        head += HttpHeader_qx_deviceId + ": " + std::to_string(VirtualDevice_GetDeviceId()) + "\r\n\r\n";
        InStringStream in(head);
        OutStringStream out;
        std::unique_ptr<HttpStringStream> hs(new (std::nothrow) HttpStringStream(&in, &out));
        if (!hs) {
            LOG_ERROR("AsyncAgent[%p]: No memory to create HttpStringStream obj", static_cast<void*>(this));
            result = CCD_ERROR_NOMEM;
        } else {
            bool stopped = false;
            {
                // Publishing the stream and reading the stop flag under one lock leaves no gap: an
                // earlier stop is seen here and applied below, and a later one finds
                // currentStream.
                std::lock_guard<std::mutex> lock(mutex);
                currentStream = hs.get();
                currentRequestId = req.id;
                stopped = stopRequested;
            }
            LOG_INFO("AsyncAgent[%p]: Created HttpStringStream[%p]", static_cast<void*>(this),
                     static_cast<void*>(hs.get()));
            hs->SetUserId(userId);
            if (stopped) hs->StopIo();
            if (StepHook hook = stepHook.load()) hook(1, req.id);
            int rv = Dispatch(hs.get());
            int status;
            {
                // Unpublished before the stream goes out of scope, so AsyncStop and CancelRequest
                // cannot reach a destroyed object.
                std::lock_guard<std::mutex> lock(mutex);
                status = hs->GetStatusCode();
                currentStream = nullptr;
                currentRequestId = 0;
            }
            if (rv != 0 || hs->IsIoStopped()) {
                // Without an answer nothing says that the destination is free.
                LOG_ERROR("AsyncAgent[%p]: Existence check failed: err %d", static_cast<void*>(this), rv);
                result = CCD_ERROR_HTTP_DEST_EXISTS;
            } else if (status != 404) {
                // A 200 means that the file is there, but a 500 or any other status is treated the
                // same way: the upload goes ahead only on a clear "not found".
                result = CCD_ERROR_HTTP_DEST_EXISTS;
            } else if (out.GetOutput().find(kParentMissing) != std::string::npos) {
                result = CCD_ERROR_HTTP_DEST_EXISTS;
            }
        }
    }
    if (result != 0) endFailed(req.id);
    return result;
}

// Expects a row marked taken whose destination was found free. It rebuilds the stored request with
// the current file size and session, sends it with the file as its body, and leaves the row done,
// failed, cancelled or, on a stop, queued again. Each early return settles the row first, or it
// would stay taken.
int AsyncAgent::uploadFile(const AsyncUploadRequest& req) {
    LOG_INFO("uploadFile");
    http_request request;
    // The added line break supplies the empty line that ends an HTTP head when the stored header
    // lines each end in one.
    const std::string stored = req.request_content + "\r\n";
    request.receive(stored.data(), stored.size());
    // The path from the stored line itself: a header parser trims the value.
    std::string path;
    if (!AsyncUpload_FindSrcFile(req.request_content, path) || path.empty()) {
        LOG_ERROR("AsyncAgent[%p]: Failed to find source file path in request", static_cast<void*>(this));
        endFailed(req.id);
        return -1;
    }
    VPLFS_stat_t st;
    int rv = VPLFS_Stat(path.c_str(), &st);
    if (rv != 0) {
        LOG_ERROR("AsyncAgent[%p]: VPLStat() failed: err %d", static_cast<void*>(this), rv);
        endFailed(req.id);
        return rv;
    }
    // The length comes from the file as it is now, not from the size given when the request was
    // queued.
    request.set_header(HttpHeader_ContentLength, std::to_string(st.size));
    request.set_header(HttpHeader_qx_userId, std::to_string(userId));
    request.set_header(HttpHeader_qx_origDeviceId, std::to_string(VirtualDevice_GetDeviceId()));
    uint64_t handle = 0;
    std::string ticket;
    // Fetched at upload time, because a request can wait in the queue for longer than the session
    // it was queued under lasts.
    if ((rv = getSession(handle, ticket)) != 0) {
        endFailed(req.id);
        return rv;
    }
    request.set_header(HttpHeader_qx_sessionHandle, std::to_string(static_cast<int64_t>(handle)));
    request.set_header(HttpHeader_qx_serviceTicket, ticket);
    const std::string head = request.head_text();
    Util_LogSensitiveString("fixed_header ", head.c_str(), "<<", __FILE__, __LINE__, __func__);

    const int fd = VPLFile_Open(path.c_str(), O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(fd)) {
        LOG_ERROR("AsyncAgent[%p]: Failed to open file %s", static_cast<void*>(this), path.c_str());
        endFailed(req.id);
        return fd;
    }
    InStringStream in(head);
    OutStringStream out;
    std::unique_ptr<HttpFileUploadStream> hs(new (std::nothrow) HttpFileUploadStream(&in, fd, &out));
    if (!hs) {
        LOG_ERROR("AsyncAgent[%p]: No memory to create HttpFileUploadStream obj", static_cast<void*>(this));
        // No stream exists to read from the descriptor, so it is closed here; past this point the
        // end of the function closes it.
        VPLFile_Close(fd);
        endFailed(req.id);
        return CCD_ERROR_NOMEM;
    }
    hs->SetUserId(userId);
    hs->SetProgressCb(fileReadCb, this);
    bool stopped;
    {
        // Same pattern as in the existence check: a stop either shows in the flag read here or
        // finds the published stream. The byte count starts again for this request.
        std::lock_guard<std::mutex> lock(mutex);
        currentStream = hs.get();
        currentRequestId = req.id;
        sentSoFar = 0;
        stopped = stopRequested;
    }
    LOG_INFO("AsyncAgent[%p]: Created HttpFileUploadStream[%p]", static_cast<void*>(this), static_cast<void*>(hs.get()));
    if (stopped) hs->StopIo();

    int result = 0;
    bool changed = false;
    // Only a request that is still taken moves on: a cancel that came during the
    // existence check wins.
    rv = queue.changeUploadStatus(req.id, ASYNC_UPLOAD_TAKEN, ASYNC_UPLOAD_UPLOADING, userId, changed);
    if (rv != 0) {
        LOG_ERROR("AsyncAgent[%p]: Failed to update request (id %llu) status", static_cast<void*>(this),
                  static_cast<unsigned long long>(req.id));
        result = rv;
    } else if (!changed) {
        LOG_INFO("AsyncAgent[%p]: Request %llu cancelled before its upload", static_cast<void*>(this),
                 static_cast<unsigned long long>(req.id));
        result = VPL_ERR_CANCELED;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Zero makes the first progress callback write to the queue at once instead of waiting out
        // the interval.
        lastProgressUpdate = 0;
    }
    if (result == 0) {
        if (StepHook hook = stepHook.load()) hook(2, req.id);
        rv = Dispatch(hs.get());
        // A stream that was broken off counts as cancelled even if Dispatch returned 0, so a
        // partial upload is not marked done.
        if (hs->IsIoStopped()) rv = VPL_ERR_CANCELED;
        if (rv != 0) {
            LOG_ERROR("AsyncAgent[%p]: Failed to dispatch request[%llu], err: %d", static_cast<void*>(this),
                      static_cast<unsigned long long>(req.id), rv);
            result = rv;
        } else {
            int status;
            uint64_t sent;
            {
                std::lock_guard<std::mutex> lock(mutex);
                status = hs->GetStatusCode();
                sent = sentSoFar;
            }
            LOG_INFO("status code is %d", status);
            if (status == 200) {
                // Progress writes are throttled, so the last bytes may not be in the row yet. The
                // final count is written before the status becomes done, because GetRequestStatus
                // treats a done row as finished only when sent equals size.
                if ((rv = queue.updateSentSoFar(req.id, sent)) != 0) {
                    LOG_ERROR("AsyncAgent[%p]: Failed to update request[%llu] status: err %d",
                              static_cast<void*>(this), static_cast<unsigned long long>(req.id), rv);
                    result = rv;
                }
            } else {
                result = CCD_ERROR_HTTP_DEST_EXISTS;
                LOG_ERROR("AsyncAgent[%p]: Failed to dispatch request[%llu], err: %d", static_cast<void*>(this),
                          static_cast<unsigned long long>(req.id), result);
            }
        }
    }
    const int final = result == 0 ? ASYNC_UPLOAD_DONE
                                   : (result == VPL_ERR_CANCELED ? ASYNC_UPLOAD_CANCELLED : ASYNC_UPLOAD_FAILED);
    // Three cancelled cases meet here. A cancel before the upload left changed false, and
    // endFailed completes it. A stop during the upload finds the row uploading, and endFailed
    // queues it again. A user's cancel during the upload takes the other branch, which writes
    // cancelled directly.
    if (result == VPL_ERR_CANCELED && (!changed || isStopping())) {
        endFailed(req.id);  // cancel requested (4) becomes cancelled (5); a stop queues it again
    } else if ((rv = queue.updateUploadStatus(req.id, final, userId)) != 0) {
        LOG_ERROR("AsyncAgent[%p]: Failed to update request[%llu] status: err %d", static_cast<void*>(this),
                  static_cast<unsigned long long>(req.id), rv);
        if (result == 0) result = rv;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentStream = nullptr;
        currentRequestId = 0;
    }
    // The stream goes before the descriptor it reads from is closed; the lock above has already
    // unpublished it.
    hs.reset();
    VPLFile_Close(fd);
    return result;
}

// Called by the upload stream with the number of bytes just read, not a running total. It adds
// them up and now and then stores the sum in the row.
void AsyncAgent::fileReadCb(void* ctx, uint64_t bytes) {
    if (ctx == nullptr) {
        LOG_ERROR("AsyncAgent: FileReadCb called with null context");
        return;
    }
    auto* self = static_cast<AsyncAgent*>(ctx);
    uint64_t id, sent;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->currentRequestId == 0) {
            LOG_ERROR("AsyncAgent[%p]: FileReadCb called when no request in progress", static_cast<void*>(self));
            return;
        }
        self->sentSoFar += bytes;
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        // Skipped calls still count their bytes. With the one-second interval and 64 KB reads at
        // 5.0, 5.4 and 6.1 s, the first stores 64 KB, the second stores nothing and the third
        // stores 192 KB.
        if (self->lastProgressUpdate != 0 && now - self->lastProgressUpdate < progressInterval.load()) return;
        self->lastProgressUpdate = now;
        id = self->currentRequestId;
        sent = self->sentSoFar;
    }
    // Done outside the mutex, so a slow database write does not hold up a stop or a cancel.
    int rv = self->queue.updateSentSoFar(id, sent);
    if (rv != 0)
        LOG_ERROR("AsyncAgent[%p]: Failed to update request[%llu] status: err %d", static_cast<void*>(self),
                  static_cast<unsigned long long>(id), rv);
}

int AsyncAgent::EnqueueRequest(uint64_t user, uint64_t deviceId, uint64_t size, const std::string& request,
                               uint64_t& id) {
    if (!queueReady) return CCD_ERROR_NOT_INIT;
    int rv = queue.enqueue(user, deviceId, 0, size, request, ASYNC_UPLOAD_QUEUED, id);
    if (rv == 0) {
        // The row is written before the mutex is taken. The worker holds the mutex from its look
        // at the queue until it waits, so it either sees the new row or is already waiting for
        // this notification.
        std::lock_guard<std::mutex> lock(mutex);
        cond.notify_all();
    }
    return rv;
}

int AsyncAgent::GetJsonTaskStatus(std::string& out) {
    if (!queueReady) return CCD_ERROR_NOT_INIT;
    return queue.getJsonTaskStatus(out);
}

namespace {
// Callers get a parameter error when the queue reports an unknown row or a wrong state; other
// codes pass unchanged.
int mapQueueError(int rv) { return rv == CCD_ERROR_NOT_FOUND || rv == CCD_ERROR_WRONG_STATE ? CCD_ERROR_PARAMETER : rv; }
}  // namespace

// A queued request is cancelled and removed at once. One that the worker has is only marked, and
// the worker completes the cancel later, so a return of 0 does not mean that the upload has
// already ended.
int AsyncAgent::CancelRequest(uint64_t id) {
    if (!queueReady) return CCD_ERROR_NOT_INIT;
    // The agent may move the request on between the read and the change: read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        AsyncUploadRequest req;
        bool found = false;
        int rv = queue.queryTransaction(req, id, userId, found);
        if (rv != 0) {
            LOG_ERROR("Failed to query status of AsyncTransferRequest[%llu]: err %d", static_cast<unsigned long long>(id),
                      rv);
            return mapQueueError(rv);
        }
        if (!found) {
            LOG_ERROR("AsyncTransferRequest[%llu] not found", static_cast<unsigned long long>(id));
            // Missing on the first read means an unknown id; missing on a later one means that the
            // row vanished during this call.
            return attempt == 0 ? CCD_ERROR_NOT_FOUND : CCD_ERROR_PARAMETER;
        }
        if (req.status == ASYNC_UPLOAD_TAKEN || req.status == ASYNC_UPLOAD_UPLOADING) {
            bool changed = false;
            rv = queue.changeUploadStatus(id, req.status, ASYNC_UPLOAD_CANCEL_REQUESTED, userId, changed);
            if (rv != 0) {
                LOG_ERROR("Failed to update status of AsyncTransferRequest[%llu]: err %d",
                          static_cast<unsigned long long>(id), rv);
                return mapQueueError(rv);
            }
            // The row left the state just read, for example from taken to uploading, so the next
            // attempt starts from its new state.
            if (!changed) continue;
            std::lock_guard<std::mutex> lock(mutex);
            // The id is compared so that another request's stream is not broken off. If no stream
            // is published yet, the mark is enough: the step from taken to uploading then fails in
            // uploadFile.
            if (currentRequestId == id && currentStream != nullptr) currentStream->StopIo();
            return 0;
        }
        if (req.status == ASYNC_UPLOAD_QUEUED) {
            // The agent marks a request taken before it works on it, so a row that is
            // still queued is not being worked on.
            bool changed = false;
            // Marked cancelled before it is removed: if the worker took the row in the meantime,
            // changed stays false and the row is read again instead of being deleted under the
            // worker.
            rv = queue.changeUploadStatus(id, ASYNC_UPLOAD_QUEUED, ASYNC_UPLOAD_CANCELLED, userId, changed);
            if (rv == 0 && !changed) continue;
            if (rv == 0) rv = queue.dequeue(id);
            if (rv != 0) {
                LOG_ERROR("Failed to dequeue AsyncTransferRequest[%llx]: err %d", static_cast<unsigned long long>(id),
                          rv);
                return mapQueueError(rv);
            }
            return 0;
        }
        // Reached by rows that are done, failed or cancelled, and by those whose cancel is already
        // requested.
        LOG_ERROR("AsyncTransferRequest[%llu] in wrong state(%d) to cancel", static_cast<unsigned long long>(id),
                  req.status);
        return CCD_ERROR_WRONG_STATE;
    }
    return CCD_ERROR_PARAMETER;
}

// Reading the status of a finished request also removes its row, so the final status is delivered
// once and a second call returns CCD_ERROR_NOT_FOUND.
int AsyncAgent::GetRequestStatus(uint64_t id, AsyncUploadRequest& out) {
    if (!queueReady) return CCD_ERROR_NOT_INIT;
    bool found = false;
    int rv = queue.queryTransaction(out, id, userId, found);
    if (rv != 0) {
        LOG_ERROR("Failed to query status of AsyncTransferRequest[%llu]: err %d", static_cast<unsigned long long>(id),
                  rv);
        return rv == CCD_ERROR_NOT_FOUND ? CCD_ERROR_PARAMETER : rv;
    }
    if (!found) {
        LOG_ERROR("AsyncTransferRequest[%llu] not found", static_cast<unsigned long long>(id));
        return CCD_ERROR_NOT_FOUND;
    }
    // Done alone is not enough: a done row with 40 of 100 bytes recorded is reported but stays in
    // the queue. Failed and cancelled rows go whatever their count.
    const bool finished = (out.status == ASYNC_UPLOAD_DONE && out.sent == out.size) ||
                          out.status == ASYNC_UPLOAD_FAILED || out.status == ASYNC_UPLOAD_CANCELLED;
    if (finished && (rv = queue.dequeue(id)) != 0) {
        LOG_ERROR("Failed to dequeue AsyncTransferRequest[%llx]: err %d", static_cast<unsigned long long>(id), rv);
        return rv == CCD_ERROR_NOT_FOUND ? CCD_ERROR_PARAMETER : rv;
    }
    return 0;
}

}  // namespace Ccd
}  // namespace HttpSvc
