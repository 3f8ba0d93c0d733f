// A folder sync configuration: keeps one local folder in step with one folder of a cloud
// dataset. Each configuration owns its database (<local>/.sync_temp, sync_config_db.h),
// a worker thread, and hands its transfers to an optional task thread pool
// (sync_config_thread_pool.h). Configurations are made by the manager
// (sync_config_manager.h), which calls CreateSyncConfig.
//
// Types: 0 two-way; 1 one-way upload, 3 upload of metadata only, 5 metadata first and
// content later (a deferred-upload thread); 2 one-way download, 4 download of metadata
// only.
//
// Conflicts in two-way sync: the cloud's version wins at the path; the local loser is
// never deleted but renamed beside it to "<name> (conflict <yyyy-mm-dd hhmmss>)<.ext>",
// which the next local scan uploads as a new file.
//
// Thread safety: every operation of SyncConfig may be called from any thread. The
// event callback runs on the thread that changes the status or places the file (with
// the configuration's mutex held for status events) and must not call the manager or
// the configuration back.
#ifndef ZQE_SYNC_CONFIG_H
#define ZQE_SYNC_CONFIG_H

#include <cstdint>
#include <string>

#include "ccd_error.h"
#include "vcs.h"
#include "vpl_time.h"

class SyncConfig;
class SyncConfigThreadPool;

enum SyncType : int32_t {
    SYNC_TYPE_TWO_WAY = 0,
    SYNC_TYPE_ONE_WAY_UPLOAD = 1,
    SYNC_TYPE_ONE_WAY_DOWNLOAD = 2,
    SYNC_TYPE_ONE_WAY_UPLOAD_PURE_VIRTUAL_SYNC = 3,
    SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC = 4,
    SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC = 5,
};

enum SyncConfigStatus : int32_t {
    SYNC_CONFIG_STATUS_DONE = 0,      // nothing pending
    SYNC_CONFIG_STATUS_SCANNING = 1,  // a scan is requested or pending
    SYNC_CONFIG_STATUS_SYNCING = 2,   // change-log work or deferred job sets are pending
};

// Copied into the configuration at construction.
struct SyncPolicy {
    enum { FILE_WINNER_SERVER = 0 };
    enum { LOSING_FILE_DELETE = 0 };
    enum { LOCAL_FILE_NEVER_MATCHES = 0, LOCAL_FILE_MATCHES_BY_SIZE = 1 };
    uint32_t how_to_determine_winner = FILE_WINNER_SERVER;
    uint32_t what_to_do_with_loser = LOSING_FILE_DELETE;
    // 1: an existing local file of the listed size (the listing carrying no times) is
    // taken as already downloaded. Any value but 0 and 1 is a fatal assertion.
    uint32_t how_to_match_local_file = LOCAL_FILE_NEVER_MATCHES;
    uint32_t reserved[4] = {0, 0, 0, 0};  // kept with the record, given no meaning
};

// Archive storage (a media server holding content the cloud storage does not): what a
// download configuration of the media-metadata features fetches from.
class VCSArchiveOperation {
public:
    virtual ~VCSArchiveOperation() = default;
    // Fetches one revision into destPath; 0 or a negative code (transient codes as for
    // the storage service). Blocks the calling thread.
    virtual int GetFile(uint64_t compId, uint64_t revision, const std::string& serverPath,
                        const std::string& destPath) = 0;
    // Aborts a running GetFile from another thread.
    virtual void Cancel() = 0;
};
class VCSArchiveAccess {
public:
    virtual ~VCSArchiveAccess() = default;
    // A new operation, or null with *err set when the media server cannot serve.
    virtual VCSArchiveOperation* createOperation(int* err) = 0;
    // Takes back an operation made by createOperation.
    virtual void destroyOperation(VCSArchiveOperation* op) = 0;
};

// What the sync-feature registry hands each configuration.
struct DatasetAccessInfo {
    uint64_t deviceId = 0;
    uint64_t sessionHandle = 0;
    std::string serviceTicket;
    std::string urlPrefix;                     // scheme, host and port of the storage service
    VCSArchiveAccess* archiveAccess = nullptr;  // not owned; may be null
};

enum SyncConfigEventType {
    SYNC_CONFIG_EVENT_STATUS_CHANGE = 0,
    SYNC_CONFIG_EVENT_FILE_DOWNLOADED = 1,
};

struct SyncConfigEvent {
    SyncConfigEventType type = SYNC_CONFIG_EVENT_STATUS_CHANGE;
    SyncConfig* config = nullptr;
    void* callbackContext = nullptr;
    uint64_t userId = 0;
    uint64_t datasetId = 0;
    // Status change.
    SyncConfigStatus newStatus = SYNC_CONFIG_STATUS_DONE;
    bool newHasError = false;
    bool newWorkToDo = false;
    SyncConfigStatus oldStatus = SYNC_CONFIG_STATUS_DONE;
    bool oldHasError = false;
    bool oldWorkToDo = false;
    // File downloaded (or, deleted = true, removed locally).
    bool deleted = false;
    std::string relPath;
    std::string absPath;
};
typedef void (*SyncConfigEventCallback)(SyncConfigEvent& event);

// The waits of every configuration, in microseconds. Tests shorten them.
struct SyncConfigTiming {
    VPLTime_t attemptWait = 10ull * 1000000;      // between attempts of one storage call
    VPLTime_t errorRetryWait = 900ull * 1000000;  // before failed work is tried again
};
// The record in force (process-wide). Set before configurations are made; not
// thread-safe against running configurations.
const SyncConfigTiming& SyncConfig_GetTiming();
void SyncConfig_SetTiming(const SyncConfigTiming& timing);

// Stack requested for the worker, deferred-upload and pool threads.
#define SYNC_CONFIG_THREAD_STACK_SIZE ((size_t)256 * 1024)

// Reserved names under the local folder.
#define SYNC_TEMP_DIR ".sync_temp"

enum DownloadAction {
    DOWNLOAD_ACTION_GET = 1,
    DOWNLOAD_ACTION_DELETE = 2,
};

enum UploadAction {
    UPLOAD_ACTION_CREATE = 1,
    UPLOAD_ACTION_UPDATE = 2,
    UPLOAD_ACTION_DELETE = 3,
};

class SyncConfig {
public:
    virtual ~SyncConfig() = default;
    // Asks the loops to end and cancels running storage requests. 0 or the broadcast code.
    virtual int RequestClose() = 0;
    // Waits for the threads after RequestClose.
    virtual int Join() = 0;
    // Stops the loops at their next pause check; `block` (upload family only) waits.
    virtual int Pause(bool block) = 0;
    virtual int Resume() = 0;
    virtual int ReportLocalChange(const std::string& localPath) = 0;
    virtual int ReportRemoteChange() = 0;
    virtual int ReportPossibleRemoteChange() = 0;
    virtual int ReportArchiveStorageDeviceAvailability(bool available) = 0;
    // Always 0.
    virtual int GetSyncStatus(SyncConfigStatus& status, bool& hasError, bool& workToDo) = 0;
    virtual uint64_t GetUserId() = 0;
    virtual uint64_t GetDatasetId() = 0;
    // The recorded cloud component of a synced file: 0, SYNC_AGENT_DB_NO_ROW for anything
    // that is not a fully known file, CCD_ERROR_NOT_INIT before the lookup connection
    // exists, CCD_ERROR_NOT_SUPPORTED for modes without it.
    virtual int LookupComponentByPath(const std::string& path, uint64_t& compId, uint64_t& revision,
                                      bool& isOnQxs) = 0;
    virtual int LookupAbsPath(uint64_t compId, uint64_t revision, std::string& absPath, uint64_t& localMtime) = 0;
    virtual void workerLoop() = 0;
    virtual void deferredUploadLoop() = 0;
    virtual int RequestFullLocalScan() = 0;
};

// Makes and starts (paused) a configuration. On success returns it with error 0; the
// caller owns it and destroys it after RequestClose and Join. On failure returns null
// with error set: SYNC_AGENT_ERR_INVALID_ARG for a type above 5, CCD_ERROR_NOT_SUPPORTED
// for a mode not built, or the code of the start. `threadPool` (may be null) is not owned
// and must outlive the configuration.
SyncConfig* CreateSyncConfig(uint64_t userId, const VcsDataset& dataset, SyncType type, const SyncPolicy& policy,
                             const std::string& localDir, const std::string& serverDir,
                             const DatasetAccessInfo& accessInfo, SyncConfigThreadPool* threadPool,
                             bool makeDedicatedThread, SyncConfigEventCallback eventCb, void* callbackContext,
                             int& error);

// True when `name` may be a local entry: not empty, not ".", "..", ".sync_temp", free
// of NUL and of \ / : * ? " < > |, and UTF-8 (the storage service names entries in JSON
// texts, which cannot carry other bytes).
bool isValidDirEntry(const std::string& name);

#endif
