// One sync configuration's database: an SQLite file of six tables (admin row, scan
// queue, download and upload change logs, sync history tree, deferred upload job sets)
// at <folder>/<family>-<user id>-<dataset id>-<sync config id>.db.
//
// Results: 0 or a negative code: SYNC_AGENT_DB_NO_ROW (-14882) for a query that found
// no row or an update or delete that changed none (an answer, logged nowhere);
// SYNC_AGENT_DB_CANNOT_OPEN, _FUTURE_SCHEMA, _SCHEMA_MISMATCH for opens;
// SYNC_AGENT_DB_BAD_COLUMN_TYPE for a stored value of the wrong type;
// SYNC_AGENT_DB_NOT_OPEN without a connection; -n for an SQLite failure with result
// code n (-5 busy, -19 constraint). closeDb alone returns SQLite's code unchanged.
//
// Text columns are declared TEXT, so a name made of digits ("2013", "0123") is kept as
// text. Files written with the older STRING declaration keep it; their readers take an
// integer found in a text column as its decimal text.
//
// Thread safety: the object holds no lock; its connection runs in SQLite's serialised
// mode, so calls from several threads are serialised by SQLite. Sequences that must be
// atomic are wrapped by the caller in beginTransaction/commitTransaction. Several
// objects (connections) may name one file.
#ifndef ZQE_SYNC_CONFIG_DB_H
#define ZQE_SYNC_CONFIG_DB_H

#include <cstdint>
#include <string>
#include <vector>

#include "ccd_error.h"

struct sqlite3;

#define TARGET_SCHEMA_VERSION 3

enum SyncDbFamily {
    SYNC_DB_FAMILY_TWO_WAY = 0,
    SYNC_DB_FAMILY_UPLOAD = 1,
    SYNC_DB_FAMILY_DOWNLOAD = 2,
};

// The database family of a sync type: 0 for 0 and 6, 1 for 1, 3 and 5, 2 for 2 and 4.
// Any other type is a fatal assertion ("Unrecognized type:%d").
int getSyncDbFamily(int syncType);

struct SCRow_admin {
    uint64_t row_id;
    uint64_t schema_version;
    bool device_id_exists;
    uint64_t device_id;
    bool user_id_exists;
    uint64_t user_id;
    bool dataset_id_exists;
    uint64_t dataset_id;
    bool sync_config_id_exists;
    std::string sync_config_id;
    bool last_opened_timestamp_exists;
    uint64_t last_opened_timestamp;
    bool sync_type_exists;
    uint64_t sync_type;
    bool migrate_from_sync_type_exists;
    uint64_t migrate_from_sync_type;
    SCRow_admin() { clear(); }
    void clear();
};

struct SCRow_needDownloadScan {
    uint64_t row_id;
    std::string dir_path;
    uint64_t comp_id;
    uint64_t err_count;
    SCRow_needDownloadScan() { clear(); }
    void clear();
};

struct SCRow_downloadChangeLog {
    uint64_t row_id;
    std::string parent_path;
    std::string name;
    bool is_dir;
    uint64_t download_action;
    uint64_t comp_id;
    uint64_t revision;
    uint64_t client_reported_mtime;
    bool is_on_qxs;
    uint64_t download_err_count;
    bool download_succeeded;
    uint64_t copyback_err_count;
    uint64_t archive_off_err_count;
    SCRow_downloadChangeLog() { clear(); }
    void clear();
};

struct SCRow_uploadChangeLog {
    uint64_t row_id;
    std::string parent_path;
    std::string name;
    bool is_dir;
    uint64_t upload_action;
    bool comp_id_exists;
    uint64_t comp_id;
    bool revision_exists;
    uint64_t revision;
    uint64_t upload_err_count;
    SCRow_uploadChangeLog() { clear(); }
    void clear();
};

struct SCRow_syncHistoryTree {
    std::string parent_path;
    std::string name;
    bool is_dir;
    bool comp_id_exists;
    uint64_t comp_id;
    bool revision_exists;
    uint64_t revision;
    bool local_mtime_exists;
    uint64_t local_mtime;
    bool last_seen_in_version_exists;
    uint64_t last_seen_in_version;
    bool version_scanned_exists;
    uint64_t version_scanned;
    bool is_on_qxs;
    SCRow_syncHistoryTree() { clear(); }
    void clear();
};

struct SCRow_deferredUploadJobSet {
    uint64_t row_id;
    std::string parent_path;
    std::string name;
    uint64_t last_synced_parent_comp_id;
    bool last_synced_comp_id_exists;
    uint64_t last_synced_comp_id;
    bool last_synced_revision_id_exists;
    uint64_t last_synced_revision_id;
    uint64_t local_mtime;
    uint64_t error_count;
    bool next_error_retry_time_exists;
    uint64_t next_error_retry_time;
    bool error_reason_exists;
    int64_t error_reason;
    SCRow_deferredUploadJobSet() { clear(); }
    void clear();
};

class SyncConfigDb {
public:
    // Names the file; opens nothing. Trailing slashes of `dbDirectory` are dropped.
    SyncConfigDb(const std::string& dbDirectory, uint32_t family, uint64_t userId, uint64_t datasetId,
                 const std::string& syncConfigId);
    // Closes the connection (a failure is logged and ignored).
    ~SyncConfigDb();
    SyncConfigDb(const SyncConfigDb&) = delete;
    SyncConfigDb& operator=(const SyncConfigDb&) = delete;

    const std::string& dbDirectory() const { return m_dbDirectory; }
    const std::string& dbFilename() const { return m_dbFilename; }
    std::string dbPath() const;
    bool isOpen() const { return m_db != nullptr; }

    // Create mode: makes the folder, the file and missing tables, migrates a version 2
    // file, refuses other versions (-14884 newer, -14885 older). The second form sets
    // *initialScan to true (never to false) when the file did not exist as a regular
    // file. An open object returns 0 and changes nothing. A failed open leaves no
    // connection.
    int openDb();
    int openDb(bool& initialScan);
    // Read-write without create, script or migration; a version other than 3 is -14885.
    int openDbNoCreate();
    // Read-only; a version other than 3 is -14883.
    int openDbReadOnly();
    // Closes; m_db is cleared whatever SQLite answers. 0 when closed already.
    int closeDb();

    // Takes the write lock at once (waiting as the busy time-out allows), so that a
    // transaction that read first never fails to write because another connection wrote
    // meanwhile.
    int beginTransaction();
    int commitTransaction();
    int rollbackTransaction();

    int admin_get(SCRow_admin& out);
    int admin_set(const SCRow_admin& row);
    int admin_set(uint64_t deviceId, uint64_t userId, uint64_t datasetId, const std::string& syncConfigId,
                  uint64_t lastOpenedTimestamp);
    int admin_set_sync_type(uint64_t syncType, bool hasMigrateFrom, uint64_t migrateFromSyncType);

    int needDownloadScan_add(const std::string& dirPath, uint64_t compId);
    int needDownloadScan_get(SCRow_needDownloadScan& out);
    int needDownloadScan_remove(uint64_t rowId);
    // A folder whose listing failed: its row stays, out of needDownloadScan_get's reach,
    // until needDownloadScan_clearErrors gives it back (the next remote scan).
    int needDownloadScan_incErr(uint64_t rowId);
    int needDownloadScan_clearErrors();

    int downloadChangeLog_add(const std::string& parentPath, const std::string& name, bool isDir,
                              uint64_t downloadAction, uint64_t compId, uint64_t revision,
                              uint64_t clientReportedMtime, bool isOnQxs);
    int downloadChangeLog_get(SCRow_downloadChangeLog& out);
    int downloadChangeLog_getAfterRowId(uint64_t afterRowId, SCRow_downloadChangeLog& out);
    // The next row after afterRowId, with or without errors.
    int downloadChangeLog_getAnyAfterRowId(uint64_t afterRowId, SCRow_downloadChangeLog& out);
    int downloadChangeLog_getErrDownload(uint64_t maxRowId, SCRow_downloadChangeLog& out);
    int downloadChangeLog_getErrDownloadAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                                   SCRow_downloadChangeLog& out);
    int downloadChangeLog_getErrCopyback(uint64_t maxRowId, SCRow_downloadChangeLog& out);
    int downloadChangeLog_getErrCopybackAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                                   SCRow_downloadChangeLog& out);
    int downloadChangeLog_getMaxRowId(uint64_t& maxRowId);
    int downloadChangeLog_setDownloadSuccess(uint64_t rowId);
    int downloadChangeLog_setIsOnQxs(const std::string& parentPath, const std::string& name, bool isOnQxs);
    int downloadChangeLog_incErrDownload(uint64_t rowId);
    int downloadChangeLog_incErrCopyback(uint64_t rowId);
    int downloadChangeLog_remove(uint64_t rowId);
    int downloadChangeLog_remove(const std::string& parentPath, const std::string& name);

    int uploadChangeLog_add(const std::string& parentPath, const std::string& name, bool isDir,
                            uint64_t uploadAction, bool hasCompId, uint64_t compId, bool hasRevision,
                            uint64_t revision);
    int uploadChangeLog_get(SCRow_uploadChangeLog& out);
    int uploadChangeLog_getAfterRowId(uint64_t afterRowId, SCRow_uploadChangeLog& out);
    int uploadChangeLog_getErr(uint64_t maxRowId, SCRow_uploadChangeLog& out);
    int uploadChangeLog_getErrAfterRowId(uint64_t afterRowId, uint64_t maxRowId, SCRow_uploadChangeLog& out);
    int uploadChangeLog_getMaxRowId(uint64_t& maxRowId);
    int uploadChangeLog_incErr(uint64_t rowId);
    int uploadChangeLog_remove(uint64_t rowId);
    int uploadChangeLog_remove(const std::string& parentPath, const std::string& name);
    int uploadChangeLog_clear();
    // Empties the history, the scan queue, both change logs and the deferred job sets
    // (the admin row stays): the configuration starts over against its cloud folder. 0
    // also when they were empty.
    int resetSyncState();

    int syncHistoryTree_add(const SCRow_syncHistoryTree& row);
    int syncHistoryTree_get(const std::string& parentPath, const std::string& name, SCRow_syncHistoryTree& out);
    // Empties `out`, then appends every row of that parent (no order); -14882 for none.
    int syncHistoryTree_getChildren(const std::string& parentPath, std::vector<SCRow_syncHistoryTree>& out);
    int syncHistoryTree_getByCompId(uint64_t compId, SCRow_syncHistoryTree& out);
    int syncHistoryTree_remove(const std::string& parentPath, const std::string& name);
    int syncHistoryTree_updateCompId(const std::string& parentPath, const std::string& name, bool hasCompId,
                                     uint64_t compId, bool hasRevision, uint64_t revision);
    int syncHistoryTree_updateEntryInfo(const std::string& parentPath, const std::string& name,
                                        bool hasLocalMtime, uint64_t localMtime, bool hasCompId, uint64_t compId,
                                        bool hasRevision, uint64_t revision);
    int syncHistoryTree_updateLastSeenInVersion(const std::string& parentPath, const std::string& name,
                                                bool hasVersion, uint64_t version);
    int syncHistoryTree_updateVersionScanned(const std::string& parentPath, const std::string& name,
                                             bool hasVersion, uint64_t version);

    int deferredUploadJobSet_add(const std::string& parentPath, const std::string& name,
                                 uint64_t lastSyncedParentCompId, bool hasLastSyncedCompId,
                                 uint64_t lastSyncedCompId, bool hasLastSyncedRevision,
                                 uint64_t lastSyncedRevision, uint64_t localMtime);
    int deferredUploadJobSet_getAfterRowId(uint64_t afterRowId, SCRow_deferredUploadJobSet& out);
    int deferredUploadJobSet_getErrAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                              SCRow_deferredUploadJobSet& out);
    int deferredUploadJobSet_getMaxRowId(uint64_t& maxRowId);
    int deferredUploadJobSet_incErr(uint64_t rowId, uint64_t nextRetryTime, int64_t errorReason);
    int deferredUploadJobSet_remove(uint64_t rowId);

private:
    enum class OpenMode { kCreate, kNoCreate, kReadOnly };
    int openDbHelper(OpenMode mode, bool* initialScan);
    int getSchemaVersion(uint64_t& version);
    int migrate_schema_v2_to_v3();
    int execSimple(const char* sql, const char* what);
    void closeAfterFailedOpen();

    std::string m_dbDirectory;
    std::string m_dbFilename;
    sqlite3* m_db;
};

#endif
