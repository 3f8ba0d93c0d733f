// The daemon's start, main loop and stop, its logout gate, the values given at start and
// the request and response logs of the CCDI operations.
//
// The app's command bridge calls CCDStart when it launches, CCDShutdown to ask for the
// stop and CCDWaitForExit to wait for it; these three are called one at a time. The stop
// runs on the daemon's main-loop thread once no logout is in progress.
#ifndef ZQE_CCD_CORE_HPP
#define ZQE_CCD_CORE_HPP

#include <string>

namespace google::protobuf {
class Message;
}
class RpcStatus;

// Results of CCDStart.
#define CCD_START_OK 0
#define CCD_START_FAILED 255

// The app-data path used when none is given.
#define CCD_DEFAULT_APP_DATA_PATH "/temp/tobrin"
// Stack request of the main-loop thread.
#define CCD_MAIN_LOOP_STACK_SIZE (16 * 1024)
// Byte limit of the start log "CCDStart.log".
#define CCD_START_LOG_LIMIT 262144

// Starts the daemon: platform layer (once per process), logging, configuration, storage
// layout, event manager, device states, device credentials, service queries, software
// update, document queue, sync-feature registry, cache (which reactivates the signed-in
// user) and the main-loop thread, in that order. Returns CCD_START_OK when the daemon
// runs (also when it ran already) and CCD_START_FAILED when a step failed; the step's own
// code is only logged, and what the attempt started is stopped again in reverse order.
// `processName` names the log; `appDataPath` (null: CCD_DEFAULT_APP_DATA_PATH) holds the
// logs, "conf" and the storage root "cc"; `osUserId` null reads the platform's; `titleId`
// null is "0".
int CCDStart(const char* processName, const char* appDataPath, const char* osUserId, const char* titleId);

// Asks the main-loop thread to stop the daemon; does not wait. Returns 0,
// VPL_ERR_MAX when a request is already pending, or VPL_ERR_INVALID when the daemon has
// no main loop (not started, or already stopping). Safe from any thread.
int CCDShutdown();

// When the daemon runs: waits until the main-loop thread has stopped it and joins the
// thread. Afterwards the daemon can be started again. Returns at once otherwise.
void CCDWaitForExit();

// The bounded form of CCDWaitForExit: true when the daemon was not running or its stop
// ended within `ms` milliseconds (the thread is then joined, as by CCDWaitForExit);
// false once the bound has passed with the stop still running (it goes on; a later call
// may still see it end). The app's stop and exit paths use it, so that a stop held up
// (a sign-out that does not end, a service that does not answer) cannot hold the app.
bool CCDWaitForExitFor(int ms);

// The logout gate: at most one logout at a time, none once a shut-down was requested.
// CCDPrivBeginLogout waits for a running logout to end and returns 0 when the caller may
// log out, CCD_ERROR_SHUTTING_DOWN when a shut-down was requested (also while waiting).
// After a 0 the caller must call CCDPrivEndLogout on every path (use CCDLogoutGuard);
// ending a logout that was not begun stops the process. Safe from any thread.
int CCDPrivBeginLogout();
void CCDPrivEndLogout();
// For a sign-in: waits until no logout is in progress, so that a sign-in made right after
// a sign-out (the app answering the logout event) does not start the user's services
// while the sign-out still stops those of the last user. 0, or CCD_ERROR_SHUTTING_DOWN
// when a shut-down was requested (also while waiting). Takes nothing that must be ended.
// Safe from any thread that has not begun a logout itself.
int CCDPrivWaitForNoLogout();
// For tests that use the cache without the daemon's start: opens the logout gate again
// as it was before the first start (a stop leaves it closed until the next start). False,
// changing nothing, while the daemon runs or a logout is in progress.
bool CCDResetLogoutGateForTest();

// Ends a begun logout when it leaves scope.
class CCDLogoutGuard {
public:
    CCDLogoutGuard() = default;
    ~CCDLogoutGuard() {
        if (begun_) CCDPrivEndLogout();
    }
    CCDLogoutGuard(const CCDLogoutGuard&) = delete;
    CCDLogoutGuard& operator=(const CCDLogoutGuard&) = delete;
    // CCDPrivBeginLogout; on 0 the guard ends the logout at scope exit.
    int Begin() {
        const int rc = CCDPrivBeginLogout();
        begun_ = rc == 0;
        return rc;
    }

private:
    bool begun_ = false;
};

// The title id and OS user id of the running (or last) start; "" before any start. The
// texts stay valid until the next start.
const char* CCDGetTitleId();
const char* CCDGetOsUserId();

// The request and response logs of one CCDI operation, secrets masked. `response` may be
// null ("(no response)").
void CCDProtobufRpcDebugRequestCallback(const std::string& methodName, bool requestValid,
                                        const google::protobuf::Message& request);
void CCDProtobufRpcDebugResponseCallback(const std::string& methodName, const RpcStatus& status,
                                         const google::protobuf::Message* response);

#endif
