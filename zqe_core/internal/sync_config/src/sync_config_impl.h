// The common base of the sync modes: members, database connections, threads, the pause,
// resume and close protocol, published status, retry timer, transaction batching and
// the storage steps several modes share.
#ifndef ZQE_SYNC_CONFIG_IMPL_H
#define ZQE_SYNC_CONFIG_IMPL_H

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync_config.h"
#include "sync_config_db.h"
#include "sync_config_paths.h"
#include "sync_config_thread_pool.h"
#include "sync_config_vcs.h"
#include "vpl_fs.h"
#include "vpl_th.h"

#include "vplex_http2.h"

// The metadata post refuses times below one second after the epoch: earlier times go up
// as this one (microseconds).
constexpr uint64_t MIN_POSTED_TIME = 1000000;
// The time a metadata post sends for the local time `t`.
inline uint64_t postedTime(uint64_t t) { return t < MIN_POSTED_TIME ? MIN_POSTED_TIME : t; }
// A placed file's time stays this far behind now (microseconds).
constexpr VPLTime_t MTIME_MARGIN = 2000000;
// The wait before a quick re-scan (after a revision conflict, or a file that changed
// while it went up): 60 s, never longer than the error retry wait.
VPLTime_t shortRescanWait();

// "<name> (conflict <yyyy-mm-dd hhmmss>)<.ext>" for `name` at local time `wallSecs`; the
// extension is the part from the last '.' that is not the first character. A `copyNumber`
// above 1 goes inside the parentheses (" (conflict <stamp> 2)"). The result is at most
// NAME_MAX bytes: the name before the extension is shortened to fit, never inside a UTF-8
// character.
std::string conflictCopyName(const std::string& name, time_t wallSecs, int copyNumber = 1);

// The revision a metadata post made, read from the service's answer: the newest one it
// lists. The answer may list every revision of the file, in any order.
uint64_t postedRevision(const VcsFileMetadataResponse& resp);

// Batching state of one caller of beginDbTransactions/commitDbTransactions.
struct SyncDbBatch {
    bool inTransaction = false;
    unsigned pendingChanges = 0;
    uint64_t pendingBytes = 0;
};

class SyncConfigImpl : public SyncConfig {
public:
    SyncConfigImpl(uint64_t userId, const VcsDataset& dataset, SyncType type, const SyncPolicy& policy,
                   const std::string& localDir, const std::string& serverDir, const DatasetAccessInfo& accessInfo,
                   SyncConfigThreadPool* threadPool, bool makeDedicatedThread, SyncConfigEventCallback eventCb,
                   void* callbackContext);
    ~SyncConfigImpl() override;
    SyncConfigImpl(const SyncConfigImpl&) = delete;
    SyncConfigImpl& operator=(const SyncConfigImpl&) = delete;

    int RequestClose() override;
    int Join() override;
    int Pause(bool block) override;
    int Resume() override;
    int ReportLocalChange(const std::string& localPath) override;
    int ReportRemoteChange() override;
    int ReportPossibleRemoteChange() override;
    int ReportArchiveStorageDeviceAvailability(bool available) override;
    int GetSyncStatus(SyncConfigStatus& status, bool& hasError, bool& workToDo) override;
    uint64_t GetUserId() override { return user_id; }
    uint64_t GetDatasetId() override { return dataset.id; }
    int RequestFullLocalScan() override;

    // Called once by CreateSyncConfig. `workerStarted` tells whether a worker thread runs.
    int init(bool& workerStarted);

    static bool isTransientError(int err);

protected:
    static void* workerThreadFn(void* self);
    static void* deferredUploadThreadFn(void* self);

    int determineSyncTypeMigrateStatus(bool created);

    // Status (locked: called with `mutex` held).
    void setStatus(SyncConfigStatus status);
    void SetStatus(SyncConfigStatus status);
    void updateStatusDueToScanRequest();
    void updateStatusWorkerLoop(SyncConfigStatus status, bool hasError, bool workToDo);
    void updateStatusHelper(SyncConfigStatus status, bool hasError, bool workToDo);
    void calcDeferredUploadLoopStatus(SyncConfigDb& db);
    void updateStatusDeferredLoop();
    bool hasScanToDo();
    bool hasWorkToDo();
    bool checkForWorkToDo();

    // Retry timer (locked).
    void setErrorTimeout(VPLTime_t waitDuration);
    // A file changed while its bytes went up and nothing of it was recorded: the local
    // scan runs again after `shortRescanWait` (not at once, or a file written without a
    // pause would be sent again and again). Takes `mutex`.
    void rescanChangedFileLater();
    bool hasRetryErrors();
    bool isTimeToRetryErrors();
    VPLTime_t getTimeoutUntilNextRetryErrors();
    // Sets the error retry time when the download change log holds rows counted as failed
    // (by an earlier run: the worker calls it at its start, without `mutex`).
    void retryCountedDownloadsLater();

    // Pause and stop checks: 1 when the loop must end. Take `mutex` themselves.
    int checkForPauseStop();
    int checkForPauseStopWithinDeferredUploadLoop();
    int checkForPauseStopHelper(bool timedWait, VPLTime_t waitTime, bool deferredLoop, bool withinTask);
    // Waits (mutex released) until the loop of `waiter` parks; the result of the wait.
    int waitForPause(VPLSem__t*& waiter, MutexAutoLock& lock);
    // The interruptible wait between attempts of one storage call: 1 on a stop.
    int attemptWait(bool withinTask);
    // File times are whole seconds, so a write in the same second as the one a file was
    // synced at leaves its time as recorded and no scan sees the edit. Before a file's
    // bytes are read to be recorded as synced, this waits until its time `mtime` is
    // MTIME_MARGIN behind the wall clock (as a placed file's is); any later write then
    // shows as a new time. A time further ahead than the margin was not made by a write
    // now and is not waited for. Pauses hold the wait; 1 on a stop, else 0.
    int waitUntilTimeIsSettled(VPLTime_t mtime);
    // The status of `path` for recording the file as synced: stats it, waits
    // (waitUntilTimeIsSettled) and stats again until the time holds still and is
    // settled. The stat's code, or SYNC_AGENT_ERR_STOPPING on a stop.
    int statSettled(const std::string& path, VPLFS_stat_t& st);

    // Storage request registration (each takes `mutex`).
    bool setHttpHandleAndCheckForStop(VPLHttp2& http);
    void clearHttpHandle(VPLHttp2& http);
    int clearHttpHandleAndCheckForPauseStop(VPLHttp2& http, bool timedWait, VPLTime_t waitTime);
    bool clearHttpHandleAndCheckForStopWithinTask(VPLHttp2& http);
    void registerForAsyncCancel(VCSArchiveOperation* op);
    void unregisterForAsyncCancel(VCSArchiveOperation* op);

    // Runs `call` under the attempt rule: up to three attempts, each with a new
    // request object registered for cancellation, `attemptWait` after a transient
    // failure. SYNC_AGENT_ERR_STOPPING on a stop.
    template <typename Call>
    int callWithRetries(bool withinTask, Call&& call);
    void logTransient(int rc, int retry);

    // Transactions on localDb.
    int beginDbTransactions(SyncDbBatch& batch);
    int commitDbTransactions(SyncDbBatch& batch, uint64_t bytesOfChange, bool force);
    void HANDLE_DB_FAILURE();

    int localDb_downloadChangeLog_add_and_setSyncStatus(const std::string& parentPath, const std::string& name,
                                                        bool isDir, uint64_t action, uint64_t compId,
                                                        uint64_t revision, uint64_t clientReportedMtime,
                                                        bool isOnQxs);
    int localDb_needDownloadScan_add(const std::string& dirPath, uint64_t compId);
    int localDb_uploadChangeLog_add_and_setSyncStatus(const std::string& parentPath, const std::string& name,
                                                      bool isDir, uint64_t action, bool hasCompId, uint64_t compId,
                                                      bool hasRevision, uint64_t revision);

    // Storage steps (worker thread, without `mutex`).
    int checkDatasetVersionChanged(bool& changed);
    int enqueueRootToNeedDownloadScan();
    int setRootCompId(uint64_t compId);
    int createSyncConfigRootOnVcs(uint64_t& compId);
    // The component id of an upload's parent folder; the configuration's root is made
    // on the service when it has none. SYNC_AGENT_ERR_NO_PARENT_COMPID for another
    // folder without one.
    int getParentCompId(const SCRow_uploadChangeLog& row, uint64_t& compId);
    bool virtualUpload();

    bool allowLocalFSUpdate();
    bool hasFreeThread(bool& shuttingDown);
    static bool isRoot(const SCRow_syncHistoryTree& row);

    // Paths.
    ServerPath serverPathOf(const RelPath& path) const;
    AbsPath absPathOf(const RelPath& path) const;
    std::string tempDeleteDir() const;
    std::string tempDownloadPath(uint64_t compId, uint64_t revision) const;
    // A fetched cloud file whose local name (or a folder's on its way) the file system
    // refused as too long: it can never be placed, so it is not tried again; its fetched
    // bytes `tmp` go.
    void dropUnwritableName(const std::string& tmp, const RelPath& path);
    // False (logged) for a listed cloud name longer than the local folder's file system
    // holds: such an entry is never fetched or queued, as it could never be placed.
    // Worker thread only.
    bool nameFitsLocally(const RelPath& folder, const std::string& name);
    int historyTreeGetByRelPath(const RelPath& path, SCRow_syncHistoryTree& out);
    void postFileEvent(bool deleted, const RelPath& path);
    // The local time it yields is settled (statSettled); `stopped` tells a stop during
    // that wait (then false).
    bool checkIfLocalFileMatches(const AbsPath& path, const VcsFile& file, uint64_t& localMtime, bool& stopped);

    // Symbolic links inside the folder are never followed: what they point to may lie
    // outside it. True when every folder on the way from the root to `path` is a real
    // folder (missing ones count as fine: they are made as real folders) and, with
    // `withLeaf`, `path` itself is no link. A refusal is logged once per path.
    bool staysBelowRoot(const RelPath& path, bool withLeaf);
    // True for a plain file at `path` reached without a link; `st` is its status. A
    // link or another non-file is logged once and answers false with `rc` 0.
    bool statPlainFile(const RelPath& path, VPLFS_stat_t& st, int& rc);
    void logLinkOnce(const std::string& absPath, const char* what);
    // Removes the object-store client's temporary files (".tmp-*") that a killed
    // download left in the configuration's temporary folder. Call while no download runs.
    void removeStaleTempFiles();
    // Judges one page of a folder listing (asked for PAGE_SIZE entries from `index`):
    // false (logged) for a reply that cannot be an honest page of the folder -- an entry
    // that cannot be read or lacks its name, compId or (a file) revision, an entry count
    // that is missing or no number, or a page that holds more or fewer entries than the
    // count leaves for it. Such a listing is an error of the folder, never an empty one.
    bool listingPageUsable(const ServerPath& folder, const VcsGetDirResponse& page, uint64_t index);
    // The listed sizes of the revisions queued for download, kept while the process runs:
    // a downloaded body of another length is not placed. Unknown after a restart.
    void rememberListedSize(uint64_t compId, uint64_t revision, uint64_t size);
    bool listedSize(uint64_t compId, uint64_t revision, uint64_t& size);
    // The listed entry `name` of the cloud folder `folder` (its history row gives the
    // component id), read page by page; 0, SYNC_AGENT_DB_NO_ROW when not listed, or the
    // listing's error.
    int findListedFile(const RelPath& folder, const std::string& name, VcsFile& out);
    // True when the regular files at `a` and `b` hold the same bytes.
    static bool sameContent(const std::string& a, const std::string& b);

    int family() const { return getSyncDbFamily(type); }

    // The full local scan shared by the upload and two-way modes: empties
    // upload_change_log, walks the local folder breadth first and queues a row for every
    // entry that is new, changed, of another kind, or gone since the history's record.
    // A folder whose listing fails part way is not checked for vanished entries.
    // `serverScan` is the mode's own flag, handed to beforeScanFolder.
    void scanLocalTree(bool serverScan);
    // Mode hooks of the scan. beforeScanFolder: 0 go on, 1 end the scan (committing),
    // 2 end at once.
    virtual int beforeScanFolder(const RelPath& folder, bool& serverScan, SyncDbBatch& batch);
    // The action for a synced file whose modification time changed.
    virtual uint64_t changedFileAction() const;
    // Queues the cloud delete of a history entry that is gone locally.
    virtual void queueVanished(const SCRow_syncHistoryTree& row, SyncDbBatch& batch);
    // False on a database failure (the scan ends at once).
    // `row`: the entry's history row, null when it has none. `dirFd` is the open folder
    // (a file's status is read relative to it).
    bool decideLocalEntry(const RelPath& folder, const std::string& name, bool isDir,
                          const SCRow_syncHistoryTree* row, int dirFd, SyncDbBatch& batch);
    void addFileDeleteToUploadChangeLog(const SCRow_syncHistoryTree& row, SyncDbBatch& batch);
    // Empties every table but the admin row after the cloud folder was made anew; nothing
    // local is touched. 0 or the database's code.
    int resetHistoryForNewRoot(uint64_t oldCompId, uint64_t newCompId);
    // Set when a scan met an entry that changed kind: its old cloud entry is deleted
    // first and the next scan queues the new one.
    bool rescan_after_pass = false;
    uint64_t upload_root_comp_id = 0;
    // The longest name the local folder's file system holds; 0 until first asked.
    long local_name_max = 0;

    uint64_t user_id;
    VcsDataset dataset;
    SyncType type;
    SyncPolicy sync_policy;
    AbsPath local_dir;
    ServerPath server_dir;
    DatasetAccessInfo access_info;
    SyncConfigEventCallback event_cb;
    void* callback_context;
    bool allowed_to_run = false;
    VPLSem__t* worker_loop_wait_for_pause_sem = nullptr;
    bool worker_loop_paused = true;
    VPLSem__t* deferred_upload_loop_wait_for_pause_sem = nullptr;
    bool deferred_upload_loop_paused = true;
    bool stop_requested = false;
    bool local_scan_requested = false;
    bool remote_change_reported = false;
    bool archive_storage_device_available = false;
    bool possible_remote_change_reported = false;
    bool err_needs_dataset_version_check = false;
    bool err_needs_local_scan = false;
    bool err_needs_remote_scan = false;
    VPLTime_t error_retry_time = VPLTIME_INVALID;
    uint64_t dataset_version = 0;
    std::list<VPLHttp2*> running_requests;
    std::list<VCSArchiveOperation*> async_cancel_ops;
    SyncConfigStatus worker_status = SYNC_CONFIG_STATUS_DONE;
    bool worker_has_error = false;
    bool worker_work_to_do = false;
    bool deferred_has_error = false;
    bool deferred_jobs_exist = false;
    SyncConfigStatus status = SYNC_CONFIG_STATUS_DONE;
    bool has_error = false;
    bool work_to_do = false;
    VPLMutex__t mutex{};
    VPLCond__t cond{};
    VPLDetachableThreadHandle__t worker_thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool worker_thread_started = false;
    VcsSession session;
    SyncConfigDb localDb;
    VPLMutex__t lookup_mutex{};
    SyncConfigDb lookupDb;
    bool lookupDbOpen = false;
    SyncConfigDb deferredUploadDb;
    bool deferredUploadDbOpen = false;
    bool deferredUploadThreadInit = false;
    VPLDetachableThreadHandle__t deferredUploadThread = VPLDETACHABLETHREAD_HANDLE_INIT;
    bool deferred_full_pass_requested = false;
    bool deferred_error_pass_requested = false;
    SyncConfigThreadPool* thread_pool;
    bool dedicated_thread;
    VPLSem__t task_sem{};
    bool task_sem_registered = false;
    std::set<std::string> local_changes;
    bool db_created = false;
    std::mutex links_mutex;
    std::set<std::string> logged_links;  // guarded by links_mutex
    std::mutex sizes_mutex;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> listed_sizes;  // guarded by sizes_mutex

private:
    bool mutexInit = false, condInit = false, lookupMutexInit = false, taskSemInit = false;
};

template <typename Call>
int SyncConfigImpl::callWithRetries(bool withinTask, Call&& call) {
    int rc = 0;
    for (int retry = 0; retry < 3; retry++) {
        VPLHttp2 http;
        if (setHttpHandleAndCheckForStop(http)) return SYNC_AGENT_ERR_STOPPING;
        rc = call(http);
        if (withinTask) {
            if (clearHttpHandleAndCheckForStopWithinTask(http)) return SYNC_AGENT_ERR_STOPPING;
        } else if (clearHttpHandleAndCheckForPauseStop(http, false, 0) == 1) {
            return SYNC_AGENT_ERR_STOPPING;
        }
        if (!isTransientError(rc)) return rc;
        logTransient(rc, retry);
        if (retry < 2 && attemptWait(withinTask) == 1) return SYNC_AGENT_ERR_STOPPING;
    }
    return rc;
}

#endif
