/*
 * Passes CCDI calls on to the daemon's functions and can run the daemon's start early, on a worker
 * thread. startAhead() launches that thread; the lifecycle and logging calls first go through
 * settleAhead(), which joins it, and start() hands out the stored result when its arguments match.
 * aheadPending_ is true from the launch until a start() claims it. The worker writes aheadResult_
 * without the lock, so it may be read only after the join. The macro-made operations and
 * EventsDequeue forward directly, with no settle.
 */
#include "cloud/QXCCDIDaemonPort.h"

#include <optional>

#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "dispatch/dispatch.h"
#include "log.h"

std::shared_ptr<CCDIDaemonPort> CCDIDaemonPort::shared() {
    static const std::shared_ptr<CCDIDaemonPort> port = std::make_shared<CCDIDaemonPort>();
    return port;
}

namespace {

// The bridge's bound for a stop (QXCCDICommander::kStopBoundMs).
constexpr int kAheadStopBoundMs = 30000;

// Builds one key from the four arguments so that two starts can be compared. The "1" or "0" mark
// keeps a null apart from an empty argument, and the NUL after each keeps the borders: ("ab", "c")
// and ("a", "bc") give different keys.
std::string JoinedArguments(const char* processName, const char* appDataPath, const char* osUserId,
                            const char* titleId) {
    std::string joined;
    for (const char* a : {processName, appDataPath, osUserId, titleId}) {
        joined += a ? "1" : "0";
        joined += a ? a : "";
        joined += '\0';
    }
    return joined;
}

}  // namespace

// The join must come first, since destroying a joinable std::thread ends the process. Only an
// ahead start that succeeded and that no start() claimed is shut down here; a claimed one is left
// to the callers of shutdown().
CCDIDaemonPort::~CCDIDaemonPort() {
    if (settleAhead() && aheadResult_ == 0) {
        CCDShutdown();
        CCDWaitForExitFor(kAheadStopBoundMs);
    }
}

void CCDIDaemonPort::startAhead(const char* logName, const char* processName, const char* appDataPath,
                                const char* osUserId, const char* titleId) {
    std::lock_guard<std::mutex> lock(aheadMutex_);
    // Assigning to a joinable std::thread would terminate, and an unclaimed result would be
    // overwritten, so a second call does nothing.
    if (ahead_.joinable() || aheadPending_) return;
    aheadPending_ = true;
    aheadArguments_ = JoinedArguments(processName, appDataPath, osUserId, titleId);
    // The worker may outlive the caller's pointers, so it owns copies; nullopt carries a null
    // through to the calls on the thread.
    auto copy = [](const char* a) { return a ? std::optional<std::string>(a) : std::nullopt; };
    ahead_ = std::thread([this, log = copy(logName), process = copy(processName), folder = copy(appDataPath),
                          user = copy(osUserId), title = copy(titleId)] {
        auto c = [](const std::optional<std::string>& a) { return a ? a->c_str() : nullptr; };
        // Logging is set up before the start, on the same thread, so the start runs with the log
        // already initialised.
        LOGInit(c(log), c(folder));
        aheadResult_ = CCDStart(c(process), c(folder), c(user), c(title));
    });
}

bool CCDIDaemonPort::settleAhead() {
    // The lock is held during the join, so concurrent callers all wait for the worker. The
    // worker's own body never takes this lock, which keeps the join from deadlocking.
    std::lock_guard<std::mutex> lock(aheadMutex_);
    if (ahead_.joinable()) ahead_.join();
    return aheadPending_;
}

int CCDIDaemonPort::start(const char* processName, const char* appDataPath, const char* osUserId, const char* titleId) {
    if (settleAhead()) {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        // The log name is not part of the comparison. On a mismatch the claim is still cleared and
        // a fresh CCDStart supplies the result.
        if (aheadArguments_ == JoinedArguments(processName, appDataPath, osUserId, titleId)) {
            aheadPending_ = false;
            return aheadResult_;
        }
        aheadPending_ = false;
    }
    return CCDStart(processName, appDataPath, osUserId, titleId);
}
const char* CCDIDaemonPort::titleId() {
    settleAhead();
    return CCDGetTitleId();
}
int CCDIDaemonPort::shutdown() {
    settleAhead();
    return CCDShutdown();
}
bool CCDIDaemonPort::waitForExitFor(int boundMs) {
    // With an unclaimed ahead start this answers true at once, without using the bound.
    if (settleAhead()) return true;
    return CCDWaitForExitFor(boundMs);
}

void CCDIDaemonPort::logInit(const char* name, const char* folder) {
    settleAhead();
    LOGInit(name, folder);
}
void CCDIDaemonPort::logSetLevelEnabled(int level, bool enabled) {
    settleAhead();
    LOGSetLevelEnabled(level, enabled);
}
void CCDIDaemonPort::logStopSpecialLogs() {
    settleAhead();
    LOGStopSpecialLogs();
}
void CCDIDaemonPort::logStartSpecialLog(const char* fileName, uint32_t maxSize) {
    settleAhead();
    LOGStartSpecialLog(fileName, maxSize);
}

// FORWARD2 is for operations with a reply, FORWARD1 for those without: FORWARD1(Logout,
// LogoutInput) defines Logout(in) returning CCDILogout(in). The names must match on both sides.
#define FORWARD2(Op, In, Out) \
    int CCDIDaemonPort::Op(const ccd::In& in, ccd::Out& out) { return CCDI##Op(in, out); }
#define FORWARD1(Op, In) \
    int CCDIDaemonPort::Op(const ccd::In& in) { return CCDI##Op(in); }

FORWARD2(EventsCreateQueue, EventsCreateQueueInput, EventsCreateQueueOutput)
FORWARD1(EventsDestroyQueue, EventsDestroyQueueInput)
FORWARD2(GetSystemState, GetSystemStateInput, GetSystemStateOutput)
FORWARD2(UpdateSystemState, UpdateSystemStateInput, UpdateSystemStateOutput)
FORWARD2(UpdateAppState, UpdateAppStateInput, UpdateAppStateOutput)
FORWARD2(GetLocalHttpInfo, GetLocalHttpInfoInput, GetLocalHttpInfoOutput)
FORWARD2(GetInfraHttpInfo, GetInfraHttpInfoInput, GetInfraHttpInfoOutput)
FORWARD2(Login, LoginInput, LoginOutput)
FORWARD1(Logout, LogoutInput)
FORWARD1(LinkDevice, LinkDeviceInput)
FORWARD1(UnlinkDevice, UnlinkDeviceInput)
FORWARD2(ListLinkedDevices, ListLinkedDevicesInput, ListLinkedDevicesOutput)
FORWARD1(RemoteWakeup, RemoteWakeupInput)
FORWARD2(ListOwnedDatasets, ListOwnedDatasetsInput, ListOwnedDatasetsOutput)
FORWARD1(AddSyncSubscription, AddSyncSubscriptionInput)
FORWARD1(DeleteSyncSubscriptions, DeleteSyncSubscriptionsInput)
FORWARD2(ListSyncSubscriptions, ListSyncSubscriptionsInput, ListSyncSubscriptionsOutput)
FORWARD2(ListUserStorage, ListUserStorageInput, ListUserStorageOutput)
FORWARD2(GetPersonalCloudState, GetPersonalCloudStateInput, GetPersonalCloudStateOutput)
FORWARD1(OwnershipSync, NoParamRequest)
FORWARD2(SyncOnce, SyncOnceInput, SyncOnceOutput)
FORWARD2(GetSyncState, GetSyncStateInput, GetSyncStateOutput)
FORWARD2(UpdateSyncSettings, UpdateSyncSettingsInput, UpdateSyncSettingsOutput)
FORWARD2(SWUpdateCheck, SWUpdateCheckInput, SWUpdateCheckOutput)
FORWARD2(SWUpdateBeginDownload, SWUpdateBeginDownloadInput, SWUpdateBeginDownloadOutput)
FORWARD2(SWUpdateGetDownloadProgress, SWUpdateGetDownloadProgressInput, SWUpdateGetDownloadProgressOutput)
FORWARD1(SWUpdateEndDownload, SWUpdateEndDownloadInput)
FORWARD1(SWUpdateSetCcdVersion, SWUpdateSetCcdVersionInput)
FORWARD2(MCAQueryMetadataObjects, MCAQueryMetadataObjectsInput, MCAQueryMetadataObjectsOutput)

// The event pump's long poll waits inside the daemon for minutes at a time; marked as
// blocked outside the platform, it lets a settle of the app's own work end while it
// waits. The events it brings reach the app through posted notifications and queued
// blocks, which count as work again.
int CCDIDaemonPort::EventsDequeue(const ccd::EventsDequeueInput& in, ccd::EventsDequeueOutput& out) {
    Dispatch_BeginBlockedOutside();
    // The result is held so that the end mark is made on return, whatever the code.
    const int rc = CCDIEventsDequeue(in, out);
    Dispatch_EndBlockedOutside();
    return rc;
}
