/*
 * Brings the daemon up module by module, stops it in the reverse order and keeps logouts and the
 * stop apart. CCDStart starts one module after another; when one fails, it undoes the earlier ones
 * with the tail of the same step list that a full stop runs. Once up, the main-loop thread sleeps
 * on a semaphore until CCDShutdown sets the shut-down flag and posts it, then waits for a running
 * logout and runs the stop steps. One mutex and condition guard the flag, the logout count and the
 * done mark. After a stop the thread must be joined by a wait for exit before CCDStart does
 * anything again.
 */
#include "ccd_core.hpp"

#include <signal.h>

#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "DeviceStateCache.hpp"
#include "DocTarnwell.hpp"
#include "EventManagerPb.hpp"
#include "SyncFeatureMgr.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_stop_waits.hpp"
#include "ccd_storage.hpp"
#include "ccd_timing.hpp"
#include "ccd_util.hpp"
#include "device_credential_store.hpp"
#include "file_utils.h"
#include "log.h"
#include "protobuf_log.h"
#include "query.hpp"
#include "rpc.pb.h"
#include "sw_update.hpp"
#include "vcs_daemon_services.hpp"
#include "virtual_device.hpp"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_plat.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_assert.h"
#include "vplex_shared_credential.h"

namespace {

// The compiler fills in the date and time when it compiles this source file, so a build that
// recompiles only other files keeps the old text.
constexpr const char* kBuildId = "zqe-ccd " __DATE__ " " __TIME__;
constexpr const char* kDashes = "------------------------------";

// Becomes true as the last act of a successful start and false only after the main-loop thread was
// joined, so it is still true while the stop steps run.
bool s_running = false;
// Counts the starts that got past VPL_Init, including those that failed later; above 0 it means
// the platform layer is up and must not be initialised again.
int s_startCount = 0;
VPLMutex__t s_coreMutex = VPLMUTEX_INIT;
VPLCond__t s_coreCond = VPLCOND_INIT;
// Stays true after a stop, which keeps the logout gate closed until the next start clears it.
bool s_shutdownRequested = false;
// Is 0 or 1, because CCDPrivBeginLogout raises it only from 0 and under the core mutex.
int s_inProgressLogout = 0;
int s_inProgressOther = 0;
// Exists only from VPLSem_Init near the end of CCDStart until the first stop step destroys it.
VPLSem__t s_mainLoopSem;
VPLDetachableThreadHandle__t s_mainLoopThread = VPLDETACHABLETHREAD_HANDLE_INIT;
// Set (under the core mutex) when the main-loop thread has finished stopping the daemon.
bool s_mainLoopDone = false;
std::string s_osUserId;
std::string s_titleId;
std::string s_processName;

// Has a mutex of its own, so registering a wait never has to take the core mutex. Entries are
// never removed: a module registered in one run of the daemon is also waited for in later runs.
struct StopWaits {
    std::mutex mutex;
    std::vector<std::pair<const char*, CCDStopWait>> waits;
};
StopWaits& stopWaits() {
    // Constructed at the first call, so a module may register before this file's other statics are
    // set up.
    static StopWaits s;
    return s;
}

// The stop steps, in order. A failed start runs the tail that matches what it started.
enum StopStep {
    // The values give the order of the stop, the reverse of the order in CCDStart. A new module
    // needs its step at the mirrored place here, and the failStart calls around its start must
    // name the right step.
    kStopMainLoopSem = 1,
    kStopCache,
    kStopSyncFeatureMgr,
    kStopDocTarnwell,
    kStopSWUpdate,
    kStopQuery,
    kStopVsCore,
    kStopDeviceStates,
    kStopPowerMan,
    kStopEventManager,
    kStopSpecialLogs,
    // Only the end mark of the loop in runStopSteps; it must stay last.
    kStopNothing,
};

// Runs `from` and every step after it. When SyncFeatureMgr_Start fails, for example, the start
// passes kStopDocTarnwell (4), so steps 4 to 11 run and the semaphore, cache and sync-feature
// steps (1 to 3) are skipped.
void runStopSteps(StopStep from) {
    for (int step = from; step < kStopNothing; ++step) {
        switch (step) {
            case kStopMainLoopSem:
                // Goes first, when the main loop has already returned from its wait, so that a
                // shut-down request made during the stop gets an error from VPLSem_Post instead of
                // staying pending.
                VPLSem_Destroy(&s_mainLoopSem);
                break;
            case kStopCache:
                LOG_INFO("Calling Cache_Quit");
                Cache_Quit();
                // The monitor threads take the cache lock until they end: none may
                // outlive the stop.
                CacheMonitor_JoinThreads(CCDTiming_Get().monitorStopWait);
                // Nor may the threads the user's modules end after their stop (the sync
                // engines' dispatchers, the relay client's threads).
                CCD_RunStopWaits(CCDTiming_Get().moduleStopWait);
                LOG_INFO("Back from Cache_Quit");
                break;
            case kStopSyncFeatureMgr:
                LOG_INFO("Calling SyncFeatureMgr_Stop()");
                SyncFeatureMgr_Stop();
                LOG_INFO("Back from SyncFeatureMgr_Stop()");
                break;
            case kStopDocTarnwell:
                LOG_INFO("Calling ADO_Release_DocTarnwell");
                ADO_Release_DocTarnwell();
                LOG_INFO("Back from ADO_Release_DocTarnwell");
                break;
            case kStopSWUpdate:
                LOG_INFO("Calling SWUpdate_Quit");
                SWUpdate_Quit();
                LOG_INFO("Back from SWUpdate_Quit");
                break;
            case kStopQuery:
                LOG_INFO("Calling Query_Quit");
                Query_Quit();
                LOG_INFO("Back from Query_Quit");
                break;
            case kStopVsCore:
                // Runs even when no credentials were loaded and Util_InitVsCore was never called,
                // because the later start steps all undo through here.
                LOG_INFO("Util_CloseVsCore begin");
                Util_CloseVsCore();
                LOG_INFO("Util_CloseVsCore end");
                break;
            case kStopDeviceStates:
                DeviceStateCache_Quit();
                break;
            case kStopPowerMan:
                VPLPowerMan_Stop();
                break;
            case kStopEventManager:
                LOG_INFO("Calling EventManagerPb_Quit");
                EventManagerPb_Quit();
                LOG_INFO("Back from EventManagerPb_Quit");
                break;
            case kStopSpecialLogs:
                // Comes last so that the start log still receives the messages of the steps before
                // it.
                LOGStopSpecialLogs();
                break;
        }
    }
}

int failStart(StopStep undoFrom) {
    runStopSteps(undoFrom);
    return CCD_START_FAILED;
}

// Only setting the flag wakes the waiters: a logout or sign-in waiting at the gate must then give
// up with CCD_ERROR_SHUTTING_DOWN. Clearing it lets no waiter go on, so it needs no broadcast.
void setShutdownRequested(bool value) {
    MutexAutoLock lock(&s_coreMutex);
    s_shutdownRequested = value;
    if (value) {
        const int rc = VPLCond_Broadcast(&s_coreCond);
        if (rc != 0) LOG_ERROR("VPLCond_Broadcast failed: %d", rc);
    }
}

// Waits on the core condition; a failed wait is retried after a pause so that neither
// the main loop nor a logout gives up. Called with the core mutex held.
void waitOnCoreCondition() {
    // The wait gives up the mutex while it sleeps and holds it again on return. A return does not
    // prove that anything changed, so callers test their condition again in a loop.
    const int rc = VPLCond_TimedWait(&s_coreCond, &s_coreMutex, VPLTIME_INVALID);
    if (rc != 0) {
        LOG_ERROR("VPLCond_TimedWait failed: %d", rc);
        VPLThread_Sleep(CCDTiming_Get().condWaitRetry);
    }
}

// The flag must be set before this runs: it keeps new logouts out, so the count can only fall
// while this waits. The logout in progress thus ends with its modules still up.
void waitUntilSafeToShutdown() {
    MutexAutoLock lock(&s_coreMutex);
    ASSERT(s_shutdownRequested);
    while (s_inProgressLogout > 0 || s_inProgressOther > 0) {
        LOG_INFO("inProgressLogout=%d, inProgressOther=%d; waiting.", s_inProgressLogout, s_inProgressOther);
        waitOnCoreCondition();
    }
    LOG_INFO("Safe to begin shutdown");
}

int ccdStop() {
    if (!s_running) {
        LOG_INFO("Already shut down; ignoring call");
        return 0;
    }
    runStopSteps(kStopMainLoopSem);
    return 0;
}

// After the wake-up the order matters: first the running logout ends, then the modules stop, and
// only then is the done mark set, which tells CCDWaitForExitFor that the join will be short.
void* mainLoop(void*) {
    VPLSem_Wait(&s_mainLoopSem);
    LOG_INFO("CCD main loop thread shutting down");
    waitUntilSafeToShutdown();
    ccdStop();
    LOG_INFO("CCD main loop thread has finished shutting down");
    MutexAutoLock lock(&s_coreMutex);
    s_mainLoopDone = true;
    const int rc = VPLCond_Broadcast(&s_coreCond);
    if (rc != 0) LOG_ERROR("VPLCond_Broadcast failed: %d", rc);
    return nullptr;
}

}  // namespace

// Duplicates are found by the function alone, so a second registration under another name keeps
// the first name. The name's pointer is stored, not its text, which is why it has to be a literal.
void CCD_RegisterStopWait(const char* name, CCDStopWait wait) {
    if (wait == nullptr) return;
    StopWaits& s = stopWaits();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& w : s.waits) {
        if (w.second == wait) return;
    }
    s.waits.emplace_back(name != nullptr ? name : "", wait);
}

bool CCD_RunStopWaits(VPLTime_t timeout) {
    std::vector<std::pair<const char*, CCDStopWait>> waits;
    {
        StopWaits& s = stopWaits();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The list is copied so that the waits run without the lock; a module may then register,
        // even from inside a wait, without blocking on this call.
        waits = s.waits;
    }
    // All waits share one deadline. With a timeout of 5,000,000 microseconds, a first wait that
    // takes 2 seconds leaves 3,000,000 for the second.
    const VPLTime_t deadline = VPLTime_GetMonotonicTime() + timeout;
    bool all = true;
    for (const auto& [name, wait] : waits) {
        const VPLTime_t now = VPLTime_GetMonotonicTime();
        // Past the bound each module is still asked once, without waiting.
        if (wait(now < deadline ? deadline - now : 0)) continue;
        LOG_ERROR("The threads of %s did not end within the stop's bound; going on", name);
        all = false;
    }
    return all;
}

int CCDStart(const char* processName, const char* appDataPath, const char* osUserId, const char* titleId) {
    if (s_running) {
        LOG_INFO("Already running; ignoring call");
        return CCD_START_OK;
    }
    if (s_startCount == 0) {
        const int rc = VPL_Init();
        if (rc != 0 && rc != VPL_ERR_ALREADY_INIT) {
            LOG_ERROR("%s failed: %d", "VPL_Init", rc);
            return CCD_START_FAILED;
        }
    }
    // Counted only after VPL_Init succeeded, so a failed platform start is tried again by the next
    // call.
    s_startCount++;
    // Without this, a write to a socket whose peer has closed would end the process; now the write
    // fails with EPIPE and its caller handles the error.
    signal(SIGPIPE, SIG_IGN);

    std::string dataPath;
    const char* pathSuffix = "";
    if (appDataPath == nullptr) {
        dataPath = CCD_DEFAULT_APP_DATA_PATH;
        pathSuffix = " (default)";
    } else {
        dataPath = Util_CleanPath(appDataPath);
    }
    s_processName = processName != nullptr ? processName : "ccd";

    int osUserIdRc = 0;
    if (osUserId != nullptr) {
        s_osUserId = osUserId;
    } else {
        char* fromPlatform = nullptr;
        // The id is copied before the platform's buffer is released. A failure is only remembered
        // here and reported further down, once LOGInit has run.
        osUserIdRc = VPL_GetOSUserId(&fromPlatform);
        s_osUserId = fromPlatform != nullptr ? fromPlatform : "";
        VPL_ReleaseOSUserId(fromPlatform);
    }
    s_titleId = titleId != nullptr ? titleId : "0";

    LOGInit(s_processName.c_str(), dataPath.c_str());
    LOGSetLevelEnabled(LOG_LEVEL_DEBUG, false);
    LOGStartSpecialLog("CCDStart.log", CCD_START_LOG_LIMIT);
    LOG_INFO(" ");
    LOG_INFO(" ");
    LOG_INFO("CCD START (count = %d)", s_startCount);
    LOG_INFO("BUILD: %s", kBuildId);
    LOG_INFO("localAppDataPath%s: \"%s\"", pathSuffix, dataPath.c_str());
    if (osUserIdRc != 0) {
        LOG_ERROR("%s failed: %d", "VPL_GetOSUserId", osUserIdRc);
        return failStart(kStopSpecialLogs);
    }
    if (titleId != nullptr) {
        LOG_INFO("Title ID: %s", titleId);
    } else {
        LOG_INFO("Title ID not specified, use default value: 0");
    }

    CCDConfig_Init(dataPath.c_str());
    CCDConfig_Print();
    CCDConfig_ApplyTls();
    // A negative setting becomes 0; cast directly, -1 would turn into the largest 64-bit value.
    LOGSetMaxTotalSize(static_cast<uint64_t>(__ccdConfig.maxTotalLogSize < 0 ? 0 : __ccdConfig.maxTotalLogSize));
    if (__ccdConfig.enableLogFiles == 0) {
        LOG_INFO("Disabling log file now");
        LOGSetFileOutput(false);
    }
    // The last stop left the flag set. It has to be cleared before the cache can reactivate a
    // user, or every logout would be refused.
    setShutdownRequested(false);
    if (__ccdConfig.debugLog != 0) LOGSetLevelEnabled(LOG_LEVEL_DEBUG, true);

    CCDStorage_Init(dataPath.c_str());
    LOG_INFO("Storage Root = \"%s\"", CCDStorage_GetRoot());
    if (osUserId != nullptr) {
        LOG_INFO("Using specified osUserId \"%s\"", s_osUserId.c_str());
    } else {
        LOG_INFO("Retrieved osUserId \"%s\"", s_osUserId.c_str());
    }

    MigrateCredential();

    int rc = EventManagerPb_Init();
    if (rc != 0 && rc != CCD_ERROR_ALREADY_INIT) {
        LOG_ERROR("EventManagerPb_Init failed: %d", rc);
        return failStart(kStopSpecialLogs);
    }
    rc = VPLPowerMan_Start();
    if (rc < 0) {
        LOG_ERROR("%s failed: %d", "VPLPowerMan_Start", rc);
        return failStart(kStopEventManager);
    }
    // The setting is in seconds and the call takes microseconds: 30 becomes 30,000,000.
    VPLPowerMan_SetKeepAwakeTime(static_cast<VPLTime_t>(__ccdConfig.serveDataKeepAwakeTimeSec) * 1000000);
    rc = DeviceStateCache_Init();
    if (rc < 0) {
        LOG_ERROR("DeviceStateCache_Init failed: %d", rc);
        return failStart(kStopPowerMan);
    }
    // A failed load does not fail the start, since a device that was never registered has no
    // credential files; the daemon then runs without VsCore until a sign-in. A failing
    // Util_InitVsCore is likewise only logged.
    if (VirtualDevice_LoadCredentials() == 0) {
        uint64_t deviceId = 0;
        rc = DeviceCredentialStore::Instance().GetDeviceId(&deviceId);
        if (rc != 0) {
            LOG_ERROR("Failed to get the device id of the loaded credentials: %d", rc);
            return failStart(kStopDeviceStates);
        }
        rc = Util_InitVsCore(deviceId);
        if (rc < 0) LOG_ERROR("Failed to init VsCore: %d", rc);
    }
    // The storage root holds the cache and the device credentials: owner-only.
    if (VPLFile_CheckAccess(CCDStorage_GetRoot(), F_OK) != 0) {
        rc = VPLDir_Create(CCDStorage_GetRoot(), 0700);
        // VPL_ERR_EXIST is no error: the directory may have appeared between the check and the
        // creation.
        if (rc != 0 && rc != VPL_ERR_EXIST) LOG_ERROR("Failed to create dir at %s", CCDStorage_GetRoot());
    }
    rc = Query_Init();
    if (rc < 0) {
        LOG_ERROR("Query_Init failed with error code %d", rc);
        return failStart(kStopVsCore);
    }
    // The storage calls of the sync engines find the user's session and datasets through
    // the core; installed before the cache can reactivate a user and start them.
    VCS_SetDaemonServices(&CCD_VcsDaemonServices());
    rc = SWUpdate_Init();
    if (rc < 0) {
        LOG_ERROR("SWUpdate_Init failed with error code %d", rc);
        return failStart(kStopQuery);
    }
    DocTarnwell_SetTicketHandler(VcsCloudDoc_HandleTicket);
    rc = ADO_Init_DocTarnwell();
    if (rc != 0) {
        LOG_ERROR("Failed to initialize CloudDoc support: %d", rc);
        return failStart(kStopSWUpdate);
    }
    rc = SyncFeatureMgr_Start();
    if (rc < 0) {
        LOG_ERROR("SyncFeatureMgr_Start returned %d", rc);
        return failStart(kStopDocTarnwell);
    }
    rc = Cache_Init();
    if (rc < 0) {
        LOG_ERROR("Cache_Init failed with error code %d", rc);
        // The cache may have reactivated the signed-in user before it failed: its own
        // undo stops that user's services before the modules beneath them go.
        return failStart(kStopCache);
    }
    Cache_LogSummary();
    // The count starts at 0, so the main loop blocks until the first post, and its maximum is 1,
    // so a second request cannot pile up. On failure the undo starts at the cache step, as there
    // is no semaphore to destroy.
    rc = VPLSem_Init(&s_mainLoopSem, 1, 0);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "VPLSem_Init", rc);
        return failStart(kStopCache);
    }
    {
        MutexAutoLock lock(&s_coreMutex);
        // Cleared before the thread exists. Left true from an earlier run, it would make
        // CCDWaitForExitFor skip its bounded wait and block in the join.
        s_mainLoopDone = false;
    }
    rc = Util_SpawnThread(mainLoop, nullptr, CCD_MAIN_LOOP_STACK_SIZE, true, &s_mainLoopThread);
    if (rc < 0) {
        LOG_ERROR("Util_SpawnThread returned %d", rc);
        return failStart(kStopMainLoopSem);
    }
    s_running = true;
    return CCD_START_OK;
}

int CCDShutdown() {
    LOG_INFO("Exit request received");
    // The flag is set before the post, because the main loop asserts it as soon as it wakes.
    setShutdownRequested(true);
    return VPLSem_Post(&s_mainLoopSem);
}

void CCDWaitForExit() {
    if (!s_running) {
        LOG_INFO("Not running; ignoring call.");
        return;
    }
    LOG_INFO("Joining mainLoopThread");
    // s_running falls only after the join, so a new start cannot overlap a main-loop thread that
    // is still ending.
    VPLDetachableThread_Join(&s_mainLoopThread);
    s_running = false;
    LOG_INFO("Exited");
}

bool CCDWaitForExitFor(int ms) {
    if (!s_running) {
        LOG_INFO("Not running; ignoring call.");
        return true;
    }
    // Milliseconds become microseconds, so 250 gives 250,000. A negative value counts as 0: the
    // done mark is looked at once, without waiting.
    const VPLTime_t deadline = VPLTime_GetMonotonicTime() + static_cast<VPLTime_t>(ms < 0 ? 0 : ms) * 1000;
    {
        MutexAutoLock lock(&s_coreMutex);
        while (!s_mainLoopDone) {
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            if (now >= deadline) {
                LOG_WARN("The daemon did not stop within %d ms", ms);
                return false;
            }
            const int rc = VPLCond_TimedWait(&s_coreCond, &s_coreMutex, deadline - now);
            // A timeout is not an error here; the next round compares the clock with the deadline
            // and returns false.
            if (rc != 0 && rc != VPL_ERR_TIMEOUT) {
                LOG_ERROR("VPLCond_TimedWait failed: %d", rc);
                VPLThread_Sleep(CCDTiming_Get().condWaitRetry);
            }
        }
    }
    CCDWaitForExit();
    return true;
}

int CCDPrivBeginLogout() {
    MutexAutoLock lock(&s_coreMutex);
    for (;;) {
        // Tested first in each round, so a caller woken by the shut-down request leaves even if
        // the gate has become free at the same moment.
        if (s_shutdownRequested) {
            LOG_INFO("Shutdown in progress!");
            return CCD_ERROR_SHUTTING_DOWN;
        }
        if (s_inProgressLogout == 0 && s_inProgressOther == 0) {
            LOG_INFO("Safe to begin logout");
            s_inProgressLogout++;
            return 0;
        }
        LOG_INFO("inProgressLogout=%d, inProgressOther=%d; waiting.", s_inProgressLogout, s_inProgressOther);
        waitOnCoreCondition();
    }
}

int CCDPrivWaitForNoLogout() {
    MutexAutoLock lock(&s_coreMutex);
    for (;;) {
        if (s_shutdownRequested) {
            LOG_INFO("Shutdown in progress!");
            return CCD_ERROR_SHUTTING_DOWN;
        }
        // Only looks at the count and never raises it. A thread that had begun a logout itself
        // would wait here for its own count to fall, which cannot happen.
        if (s_inProgressLogout == 0) return 0;
        LOG_INFO("inProgressLogout=%d; sign-in waiting.", s_inProgressLogout);
        waitOnCoreCondition();
    }
}

bool CCDResetLogoutGateForTest() {
    MutexAutoLock lock(&s_coreMutex);
    if (s_running || s_inProgressLogout != 0 || s_inProgressOther != 0) return false;
    s_shutdownRequested = false;
    return true;
}

void CCDPrivEndLogout() {
    MutexAutoLock lock(&s_coreMutex);
    ASSERT(s_inProgressLogout > 0);
    s_inProgressLogout--;
    // Waiters of different kinds share this condition: the next logout, a sign-in and the stopping
    // main loop. Waking just one could pick a thread that cannot go on and leave the right one
    // asleep.
    const int rc = VPLCond_Broadcast(&s_coreCond);
    if (rc != 0) LOG_ERROR("VPLCond_Broadcast failed: %d", rc);
}

const char* CCDGetTitleId() { return s_titleId.c_str(); }

const char* CCDGetOsUserId() { return s_osUserId.c_str(); }

void CCDProtobufRpcDebugRequestCallback(const std::string& methodName, bool requestValid,
                                        const google::protobuf::Message& request) {
    const std::string header =
        methodName + " request" + (requestValid ? "" : " (not valid)") + ":\n" + kDashes + "\n";
    const std::string body = ProtoToMaskedString(request);
    Util_LogSensitiveString(header.c_str(), body.c_str(), kDashes, __FILE__, __LINE__, __func__);
}

void CCDProtobufRpcDebugResponseCallback(const std::string& methodName, const RpcStatus& status,
                                         const google::protobuf::Message* response) {
    std::string header = methodName + " response:\n";
    std::string body;
    if (status.status() != RpcStatus::OK) {
        header += "RPC status was " + std::to_string(static_cast<int>(status.status())) + " (" +
                  RpcStatus::Status_Name(status.status()) + "):\n" + status.errordetail() + "\n";
    } else {
        header += "Return code = " + std::to_string(status.appstatus()) + ".\n";
        // A negative code, such as -5, is logged without a body, and the response is not touched.
        if (status.appstatus() >= 0) {
            header += std::string(kDashes) + "\n";
            if (response == nullptr) {
                body = "(no response)\n";
            } else if (methodName.find("MCAQueryMetadataObjects") != std::string::npos) {
                const auto* field = response->GetDescriptor()->FindFieldByName("content_objects");
                // FieldSize may be called only for a repeated field, so a response without such a
                // field is logged with a count of 0.
                const int count = field != nullptr && field->is_repeated()
                                      ? response->GetReflection()->FieldSize(*response, field)
                                      : 0;
                body = "(condensing potentially large response log)\nNumber of content_objects: " +
                       std::to_string(count) + "\n";
            } else {
                body = ProtoToMaskedString(*response);
            }
        }
    }
    Util_LogSensitiveString(header.c_str(), body.c_str(), kDashes, __FILE__, __LINE__, __func__);
}
