// One-way download (sync types 2 and 4): the local folder becomes a copy of the cloud
// folder. The remote scan records decisions in download_change_log; the change-log
// passes carry them out (downloads on the pool or inline, local deletes on the worker).
// Type 4 keeps only the database and never touches local files.
#ifndef ZQE_SYNC_CONFIG_ONE_WAY_DOWN_H
#define ZQE_SYNC_CONFIG_ONE_WAY_DOWN_H

#include <list>

#include "sync_config_impl.h"

enum DownloadChangeLogErrorMode {
    DOWNLOAD_CHANGE_LOG_NORMAL = 0,
    DOWNLOAD_CHANGE_LOG_DOWNLOAD_ERRORS = 1,
    DOWNLOAD_CHANGE_LOG_COPYBACK_ERRORS = 2,
};

class SyncConfigOneWayDownImpl;

struct DownloadFileResult {
    SCRow_downloadChangeLog row;
    bool downloadDone = false;
    bool downloadFailed = false;
    bool copybackFailed = false;
    bool endNow = false;
    bool copybackDone = false;
    uint64_t actualMtime = UINT64_MAX;
    uint64_t fileSize = 0;
    uint64_t requestedMtime = UINT64_MAX;
};

struct DownloadFileTask {
    SCRow_downloadChangeLog row;
    SyncConfigOneWayDownImpl* owner = nullptr;
    DownloadChangeLogErrorMode errMode = DOWNLOAD_CHANGE_LOG_NORMAL;
    VCSArchiveAccess* archiveAccess = nullptr;
    std::list<DownloadFileTask*>* enqueuedTasks = nullptr;
    std::list<DownloadFileResult*>* results = nullptr;
};

class SyncConfigOneWayDownImpl : public SyncConfigImpl {
public:
    using SyncConfigImpl::SyncConfigImpl;
    ~SyncConfigOneWayDownImpl() override = default;

    int LookupComponentByPath(const std::string& path, uint64_t& compId, uint64_t& revision,
                              bool& isOnQxs) override;
    int LookupAbsPath(uint64_t compId, uint64_t revision, std::string& absPath, uint64_t& localMtime) override;
    void workerLoop() override;
    void deferredUploadLoop() override {}

    static void PerformDownloadTask(void* task);

private:
    void ScanRemoteChanges();
    void setErrorNeedsRemoteScan();
    // Handles one listed page; false on a database failure (the folder is abandoned) or
    // on a stop, which `stopped` tells (the folder is listed again at the next start).
    bool handleListedFiles(const RelPath& folder, const VcsGetDirResponse& page, SyncDbBatch& batch, bool& stopped);
    bool handleListedDirs(const RelPath& folder, const VcsGetDirResponse& page, SyncDbBatch& batch);
    void decideDeletions(const RelPath& folder, uint64_t version, SyncDbBatch& batch);
    // False when the folder's version must not be recorded.
    bool firstScanCleanup(const RelPath& folder);

    void ApplyDownloadChangeLog(DownloadChangeLogErrorMode mode);
    int getNextDownloadChangeLog(DownloadChangeLogErrorMode mode, uint64_t afterRowId, uint64_t maxRowId,
                                 SCRow_downloadChangeLog& out);
    bool hasNextTaskAfterRowId(DownloadChangeLogErrorMode mode, uint64_t afterRowId, uint64_t maxRowId);
    void performDownload(DownloadFileTask& task, DownloadFileResult& result);
    void publish(DownloadFileTask* task, DownloadFileResult* result);
    void handleDlTaskResult(DownloadFileResult& result, SyncDbBatch& batch, bool& endNow);
    void handleChangeLogResult(bool downloadFailed, bool copybackFailed, const SCRow_downloadChangeLog& row,
                               SyncDbBatch& batch, bool& endNow);
    // Handles every collected result, newest first; true when the pass must end.
    bool processResults(std::list<DownloadFileResult*>& results, SyncDbBatch& batch, bool endPhase);
    void waitForTask();

    int deleteLocalEntry(const SCRow_syncHistoryTree& row);
    void deleteLocalDir(const SCRow_syncHistoryTree& row);

    void handleSyncTypeDownMigration();
    void migrateFrom_OneWayDownload_to_OneWayDownloadPureVirtualSync();
    void migrateFrom_OneWayDownloadPureVirtualSync_to_OneWayDownload();
};

#endif
