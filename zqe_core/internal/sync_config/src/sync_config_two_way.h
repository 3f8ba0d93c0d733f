// Two-way sync (sync type 0): the local folder and the cloud folder are kept equal in
// both directions, all on the worker thread. The full local scan queues local changes
// in upload_change_log; the remote scan lists cloud folders whose version changed,
// queues downloads in download_change_log and applies cloud deletions locally (never
// to a local file changed since it was synced). Conflicts: the cloud's version wins at
// the path and the local loser is renamed to a conflict copy beside it, which the next
// scan uploads.
#ifndef ZQE_SYNC_CONFIG_TWO_WAY_H
#define ZQE_SYNC_CONFIG_TWO_WAY_H

#include "sync_config_impl.h"

class SyncConfigTwoWayImpl : public SyncConfigImpl {
public:
    using SyncConfigImpl::SyncConfigImpl;
    ~SyncConfigTwoWayImpl() override = default;

    int LookupComponentByPath(const std::string&, uint64_t& compId, uint64_t& revision, bool& isOnQxs) override {
        compId = revision = 0;
        isOnQxs = false;
        return CCD_ERROR_NOT_SUPPORTED;
    }
    int LookupAbsPath(uint64_t, uint64_t, std::string& absPath, uint64_t& localMtime) override {
        absPath.clear();
        localMtime = 0;
        return CCD_ERROR_NOT_SUPPORTED;
    }
    void workerLoop() override;
    void deferredUploadLoop() override {}

protected:
    uint64_t changedFileAction() const override { return UPLOAD_ACTION_UPDATE; }
    void queueVanished(const SCRow_syncHistoryTree& row, SyncDbBatch& batch) override;

private:
    enum DownloadMode { DL_NORMAL = 0, DL_DOWNLOAD_ERRORS = 1, DL_COPYBACK_ERRORS = 2 };
    enum Outcome { DONE, RETRY, RETRY_COPYBACK, STOP };

    void setErrorNeedsRemoteScan();
    void addDirDeleteToUploadChangeLog(const SCRow_syncHistoryTree& row, SyncDbBatch& batch);

    void ScanRemoteChangesAndApplyDeletes();
    // False when the scan must end (a database failure).
    bool scanListedFiles(const RelPath& folder, const VcsGetDirResponse& page);
    bool scanListedDirs(const RelPath& folder, const VcsGetDirResponse& page);
    // The root's listing answered that it is gone: true when it was made anew (or is
    // gone) and the history was reset.
    bool handleRootGone(uint64_t storedCompId);
    int deleteLocalFile(const SCRow_syncHistoryTree& row);
    void deleteLocalDir(const SCRow_syncHistoryTree& row);

    void ApplyUploadChangeLog(bool errPass);
    Outcome applyUploadRow(const SCRow_uploadChangeLog& row);
    Outcome uploadFile(const SCRow_uploadChangeLog& row);
    int vcsPostFileMetadataAfterUpload(const SCRow_uploadChangeLog& row, uint64_t parentCompId, bool hasCompId,
                                       uint64_t compId, uint64_t uploadRevision, uint64_t mtime, uint64_t ctime,
                                       uint64_t size, const std::string& accessUrl);

    void ApplyDownloadChangeLog(DownloadMode mode);
    Outcome applyDownloadRow(const SCRow_downloadChangeLog& row, DownloadMode mode);
    // Moves the local entry at `abs` aside to a conflict copy; false when it could not.
    bool conflictResolutionDuringCopyBack(const AbsPath& abs);
};

#endif
