// The worker behind the background uploads of the remote-file handler (/rf/async): one
// per signed-in user, created and started by the server. Its thread takes the user's
// queued uploads (async_upload_queue.hpp) one after the other, first asks the hosting
// device whether the destination exists (a GET of the file's metadata replayed through
// Dispatch: only 404 lets the upload go on), then replays the stored POST with the
// file as its body through Dispatch, and records progress (at most once a second) and
// the final state in the queue.
//
// Cancel: a waiting request is removed; a taken or uploading one is marked "cancel
// requested" and its stream stopped. The move from taken to uploading happens only when
// the row is still taken, so a cancel during the existence check is never overtaken by
// the upload; such a request ends cancelled (5).
//
// Thread safety: every member may be called from any thread; queue calls and the current
// request are guarded by the agent mutex, which is never held across a dispatch.
#ifndef ZQE_HTTPSVC_CCD_ASYNCAGENT_HPP
#define ZQE_HTTPSVC_CCD_ASYNCAGENT_HPP

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "HttpSvc_Ccd_Server.hpp"
#include "async_upload_queue.hpp"
#include "http_stream.h"

namespace HttpSvc {
namespace Ccd {

class AsyncAgent : public Agent {
public:
    // Opens the user's queue in the daemon's asynchronous-upload folder; the agent exists
    // even when that fails (Start then refuses).
    AsyncAgent(Server* server, uint64_t userId);
    ~AsyncAgent() override;

    // Starts the worker thread: 0; CCD_ERROR_NOT_INIT without a ready queue; the spawn
    // error.
    int Start() override;
    // Asks the thread to stop and cancels the current upload; `deleteAll` (sign-out)
    // empties the queue when the agent is destroyed. 0, at once.
    int AsyncStop(bool deleteAll) override;

    // Queues an upload (sent 0, state 0) and wakes the thread; 0 and the id, or the
    // queue's code; CCD_ERROR_NOT_INIT without a queue.
    int EnqueueRequest(uint64_t userId, uint64_t deviceId, uint64_t size, const std::string& request, uint64_t& id);
    // The queue's JSON list of the user's uploads.
    int GetJsonTaskStatus(std::string& out);
    // 0; CCD_ERROR_NOT_FOUND (unknown id); CCD_ERROR_WRONG_STATE (finished);
    // CCD_ERROR_PARAMETER when the queue lost it meanwhile; another queue code.
    int CancelRequest(uint64_t id);
    // 0 and the record; CCD_ERROR_NOT_FOUND; a finished request is removed by this
    // read, so its final state is reported once.
    int GetRequestStatus(uint64_t id, AsyncUploadRequest& out);

    // How long the progress writes wait for each other (1 s); tests make it shorter.
    static void SetProgressIntervalForTest(VPLTime_t interval);
    // Called on the agent thread just before a request's existence check (step 1) and
    // its upload (step 2) are dispatched, with the request's stream already current (so
    // a cancel or stop reaches it); null removes it.
    typedef void (*StepHook)(int step, uint64_t requestId);
    static void SetStepHookForTest(StepHook hook);

private:
    static void* threadMainWrapper(void* arg);
    void threadMain();
    std::unique_ptr<AsyncUploadRequest> tryGetRequest();
    int checkNoExistence(const AsyncUploadRequest& req);
    int uploadFile(const AsyncUploadRequest& req);
    // Ends a request that did not upload: failed, or cancelled when a cancel was asked;
    // while the agent stops, a request that nobody cancelled is queued again instead,
    // so that it is taken up after the restart.
    void endFailed(uint64_t id);
    bool isStopping();
    static void fileReadCb(void* ctx, uint64_t bytes);
    int getSession(uint64_t& handle, std::string& ticketB64);
    void logStateLocked();

    int threadState = 0;  // 0 idle, 1 spawning, 2 running
    bool stopRequested = false;
    AsyncUploadQueue queue;
    bool queueReady = false;
    bool deleteAllOnDestroy = false;
    std::condition_variable cond;
    uint64_t currentRequestId = 0;
    HttpStream* currentStream = nullptr;
    uint64_t sentSoFar = 0;
    VPLTime_t lastProgressUpdate = 0;
};

}  // namespace Ccd
}  // namespace HttpSvc

#endif
