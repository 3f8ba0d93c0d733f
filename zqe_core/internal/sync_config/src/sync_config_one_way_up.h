// One-way upload (sync types 1, 3 and 5): the cloud folder is made a mirror of the local
// folder. The full local scan records decisions in upload_change_log (seeding the
// history from the cloud first when a server scan is due); the change-log pass carries
// them out: folder creates and deletes on the worker thread, file uploads as tasks on
// the pool or inline. Types 3 and 5 post metadata only and leave a deferred job set per
// file; in type 5 (and in type 1 while a migration from those is recorded) the
// deferred-upload thread puts the content and registers it. Nothing local is changed.
#ifndef ZQE_SYNC_CONFIG_ONE_WAY_UP_H
#define ZQE_SYNC_CONFIG_ONE_WAY_UP_H

#include <list>

#include "sync_config_impl.h"

class SyncConfigOneWayUpImpl;

struct UploadFileResult {
    SCRow_uploadChangeLog row;
    bool transient = false;
    bool endPass = false;
    bool clearChangeLog = false;
    bool addHistory = false;
    SCRow_syncHistoryTree history;
    uint64_t size = 0;
    uint64_t parentCompId = 0;
};

struct UploadFileTask {
    SCRow_uploadChangeLog row;
    SyncConfigOneWayUpImpl* owner = nullptr;
    uint64_t parentCompId = 0;
    uint64_t mtime = 0, ctime = 0, size = 0;
    bool hasCompId = false;
    uint64_t compId = 0;
    uint64_t uploadRevision = 1;
    uint64_t recordedMtime = 0;
    std::list<UploadFileTask*>* tasks = nullptr;
    std::list<UploadFileResult*>* results = nullptr;
};

class SyncConfigOneWayUpImpl : public SyncConfigImpl {
public:
    using SyncConfigImpl::SyncConfigImpl;
    ~SyncConfigOneWayUpImpl() override = default;

    int LookupComponentByPath(const std::string& path, uint64_t& compId, uint64_t& revision,
                              bool& isOnQxs) override;
    int LookupAbsPath(uint64_t compId, uint64_t revision, std::string& absPath, uint64_t& localMtime) override;
    void workerLoop() override;
    void deferredUploadLoop() override;

    static void PerformUploadTask(void* task);

protected:
    int beforeScanFolder(const RelPath& folder, bool& serverScan, SyncDbBatch& batch) override;
    uint64_t changedFileAction() const override { return UPLOAD_ACTION_CREATE; }
    void queueVanished(const SCRow_syncHistoryTree& row, SyncDbBatch& batch) override;

private:
    void setErrorNeedsRemoteScan(VPLTime_t timeout);
    void ApplyUploadChangeLog(bool errPass);
    int getNextUploadChangeLog(bool errPass, uint64_t afterRowId, uint64_t maxRowId, SCRow_uploadChangeLog& out);
    bool hasNextTaskAfterRowId(bool errPass, uint64_t afterRowId, uint64_t maxRowId);
    // Row operations; each settles its row. False when the pass must end.
    bool folderCreate(const SCRow_uploadChangeLog& row, SyncDbBatch& batch);
    // 0 handed out or settled, 1 end the pass, 2 the pool refused (the row is met again).
    int prepareUpload(const SCRow_uploadChangeLog& row, SyncDbBatch& batch, std::list<UploadFileTask*>& tasks,
                      std::list<UploadFileResult*>& results);
    bool fileDelete(const SCRow_uploadChangeLog& row, SyncDbBatch& batch);
    bool vcsRmFolderRecursive(const SCRow_uploadChangeLog& row, SyncDbBatch& batch);
    int callVcsDeleteDir(const std::string& path, uint64_t compId);
    int recursiveDirDeleteFromDb(const std::string& parentPath, const std::string& name);
    // A storage call retried while it fails transiently (folder-tree deletes).
    template <typename Call>
    int patientCall(Call&& call);

    void performUpload(UploadFileTask& task, UploadFileResult& result);
    int vcsPostFileMetadataAfterQxsUpload(const ServerPath& path, const UploadFileTask& task, bool contentUploaded,
                                          const VcsAccessInfo& access, bool& addHistory,
                                          SCRow_syncHistoryTree& history);
    void handleUlTaskResult(UploadFileResult& result, SyncDbBatch& batch, bool& endPass);
    void handleChangeLogResult(bool transient, const SCRow_uploadChangeLog& row, SyncDbBatch& batch, bool& endPass);
    bool processResults(std::list<UploadFileResult*>& results, SyncDbBatch& batch, bool endPhase);

    void recursiveRemoveDirFromLocalDb(const SCRow_syncHistoryTree& dir);
    void removeFileFromLocalDb(const SCRow_syncHistoryTree& row);
    void addDirDeleteToUploadChangeLog(const SCRow_syncHistoryTree& row, SyncDbBatch& batch);

    int GetRootCompId();
    // Handles a root whose listing answers that it is gone: 0 when the scan may go on
    // (with the history reset when the folder was made anew), else the code.
    int checkRootRecreated(uint64_t storedCompId, bool& serverScan);
    bool initialServerScan(const RelPath& folder, uint64_t compId, SyncDbBatch& batch, int& listRc);
    // True when the listed latest revision of `file` is this device's upload of the
    // local file at `path` as it stands (its time as posted, its size, its content held):
    // a commit whose answer was lost. `localMtime` is then the file's time.
    bool isOwnCommitOfLocalFile(const RelPath& path, const VcsFile& file, uint64_t& localMtime);
    void handleSyncTypeUpMigration();

    // Deferred uploads (deferred thread, deferredUploadDb).
    int getNextDeferredUploadJobSet(bool errPass, uint64_t afterRowId, uint64_t maxRowId,
                                    SCRow_deferredUploadJobSet& out);
    // Puts the content of one job set and registers it. transient/endPass as results.
    void performDeferredUpload(const SCRow_deferredUploadJobSet& row, const VPLFS_stat_t& st, bool& transient,
                               bool& endPass);
    // calcDeferredUploadLoopStatus while the thread still counts as running (mutex held).
    void refreshDeferredStatus();
    void handleJobSetResult(bool transient, const SCRow_deferredUploadJobSet& row, bool& endPass);
};

#endif
