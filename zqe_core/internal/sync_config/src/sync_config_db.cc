/*
 * Keeps the state of one folder sync in an SQLite file: an admin row, queues of pending scans,
 * downloads and uploads, a tree of what was last synced, and a set of deferred uploads.
 * openDbHelper() opens the file, creates or upgrades its tables as the mode allows, and leaves the
 * handle in m_db, which the other methods need. Each query method builds a local Stmt, binds its
 * values in the order of the question marks, and runs it through exec() or reads a row through
 * getOne(). Results are 0 for success, SYNC_AGENT_DB_NO_ROW when nothing matched, or another
 * non-zero code. Callers group several calls with beginTransaction() and commitTransaction().
 */
#include "sync_config_db.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>

#include "db_utils.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_fs.h"
#include "vplex_assert.h"

// The family becomes the first part of the database file name, so the types of one family share a
// file when user, dataset and config id are equal. Types 1, 3 and 5, for instance, lead to the
// same name, while type 2 leads to another.
int getSyncDbFamily(int syncType) {
    switch (syncType) {
    case 0:
    case 6:
        return SYNC_DB_FAMILY_TWO_WAY;
    case 1:
    case 3:
    case 5:
        return SYNC_DB_FAMILY_UPLOAD;
    case 2:
    case 4:
        return SYNC_DB_FAMILY_DOWNLOAD;
    default:
        FAILED_ASSERT("Unrecognized type:%d", syncType);
    }
}

// Puts each exists flag to false and its value to 0 or empty. Readers rely on this, so that a row
// which could not be read does not show values of an earlier one.
void SCRow_admin::clear() {
    row_id = 0;
    schema_version = 0;
    device_id_exists = false;
    device_id = 0;
    user_id_exists = false;
    user_id = 0;
    dataset_id_exists = false;
    dataset_id = 0;
    sync_config_id_exists = false;
    sync_config_id.clear();
    last_opened_timestamp_exists = false;
    last_opened_timestamp = 0;
    sync_type_exists = false;
    sync_type = 0;
    migrate_from_sync_type_exists = false;
    migrate_from_sync_type = 0;
}

void SCRow_needDownloadScan::clear() {
    row_id = 0;
    dir_path.clear();
    comp_id = 0;
    err_count = 0;
}

// The three error counts are separate: a row can have been downloaded and still carry a copyback
// failure.
void SCRow_downloadChangeLog::clear() {
    row_id = 0;
    parent_path.clear();
    name.clear();
    is_dir = false;
    download_action = 0;
    comp_id = 0;
    revision = 0;
    client_reported_mtime = 0;
    is_on_qxs = false;
    download_err_count = 0;
    download_succeeded = false;
    copyback_err_count = 0;
    archive_off_err_count = 0;
}

void SCRow_uploadChangeLog::clear() {
    row_id = 0;
    parent_path.clear();
    name.clear();
    is_dir = false;
    upload_action = 0;
    comp_id_exists = false;
    comp_id = 0;
    revision_exists = false;
    revision = 0;
    upload_err_count = 0;
}

// There is no row_id here, as the table is keyed by parent_path and name.
void SCRow_syncHistoryTree::clear() {
    parent_path.clear();
    name.clear();
    is_dir = false;
    comp_id_exists = false;
    comp_id = 0;
    revision_exists = false;
    revision = 0;
    local_mtime_exists = false;
    local_mtime = 0;
    last_seen_in_version_exists = false;
    last_seen_in_version = 0;
    version_scanned_exists = false;
    version_scanned = 0;
    is_on_qxs = false;
}

// The retry time and the error reason are optional because a job that has not failed has neither.
void SCRow_deferredUploadJobSet::clear() {
    row_id = 0;
    parent_path.clear();
    name.clear();
    last_synced_parent_comp_id = 0;
    last_synced_comp_id_exists = false;
    last_synced_comp_id = 0;
    last_synced_revision_id_exists = false;
    last_synced_revision_id = 0;
    local_mtime = 0;
    error_count = 0;
    next_error_retry_time_exists = false;
    next_error_retry_time = 0;
    error_reason_exists = false;
    error_reason = 0;
}

namespace {

// Text columns are TEXT in files this version creates. Files made before declared them
// STRING (numeric affinity), where a digit-only name is stored as a number.
const char SQL_CREATE_TABLES[] =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS admin ("
    "row_id INTEGER PRIMARY KEY,"
    "schema_version INTEGER NOT NULL,"
    "device_id INTEGER,"
    "user_id INTEGER,"
    "dataset_id INTEGER,"
    "sync_config_id TEXT,"
    "sync_type INTEGER,"
    "one_way_initial_scan INTEGER,"
    "last_opened_timestamp INTEGER,"
    "migrate_from_sync_type INTEGER);"
    "INSERT OR IGNORE INTO admin (row_id,schema_version) VALUES (1,3);"
    "CREATE TABLE IF NOT EXISTS need_download_scan ("
    "row_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "dir_path TEXT NOT NULL,"
    "comp_id INTEGER NOT NULL,"
    "err_count INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS download_change_log ("
    "row_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "parent_path TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "is_dir INTEGER NOT NULL,"
    "download_action INTEGER NOT NULL,"
    "comp_id INTEGER NOT NULL,"
    "revision INTEGER NOT NULL,"
    "client_reported_mtime INTEGER NOT NULL,"
    "is_on_qxs INTEGER NOT NULL,"
    "download_err_count INTEGER NOT NULL,"
    "download_succeeded INTEGER NOT NULL,"
    "copyback_err_count INTEGER NOT NULL,"
    "archive_off_err_count INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS upload_change_log ("
    "row_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "parent_path TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "is_dir INTEGER NOT NULL,"
    "upload_action INTEGER NOT NULL,"
    "comp_id INTEGER,"
    "revision INTEGER,"
    "upload_err_count INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sync_history_tree ("
    "parent_path TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "is_dir INTEGER NOT NULL,"
    "comp_id INTEGER,"
    "revision INTEGER,"
    "local_mtime INTEGER,"
    "last_seen_in_version INTEGER,"
    "version_scanned INTEGER,"
    "is_on_qxs INTEGER NOT NULL,"
    "PRIMARY KEY(parent_path,name));"
    "CREATE TABLE IF NOT EXISTS deferred_upload_job_set ("
    "row_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "parent_path TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "last_synced_parent_comp_id INTEGER NOT NULL,"
    "last_synced_comp_id INTEGER,"
    "last_synced_revision_id INTEGER,"
    "local_mtime INTEGER NOT NULL,"
    "error_count INTEGER NOT NULL,"
    "next_error_retry_time INTEGER,"
    "error_reason INTEGER,"
    "UNIQUE(parent_path,name));"
    "COMMIT;";

// Run in order on a version 2 file, inside the caller's transaction. Rows that already exist get
// is_on_qxs 1 and archive_off_err_count 0; SQLite accepts an added NOT NULL column only with a
// default that is not null. The last statement raises the stored version, so the next open finds
// nothing to migrate.
const char* const SQL_MIGRATE_V2_TO_V3[] = {
    "ALTER TABLE admin ADD COLUMN migrate_from_sync_type INTEGER;",
    "ALTER TABLE download_change_log ADD COLUMN archive_off_err_count INTEGER DEFAULT 0;",
    "ALTER TABLE download_change_log ADD COLUMN is_on_qxs INTEGER DEFAULT 1 NOT NULL;",
    "ALTER TABLE sync_history_tree ADD COLUMN is_on_qxs INTEGER DEFAULT 1 NOT NULL;",
    "UPDATE admin SET schema_version=3 WHERE row_id=1;",
};

// One prepared statement, finalised on every path. Binds count from 1; the reader
// checks each column's stored type.
class Stmt {
public:
    // A failed prepare is remembered in rc_ instead of being thrown. The bind calls after it then
    // do nothing, and step() returns the failure, so a caller can chain binds and test once at the
    // end.
    Stmt(sqlite3* db, const char* sql, const char* op) : db_(db), op_(op) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc_ != SQLITE_OK) {
            LOG_ERROR("%s: Failed to prepare SQL stmt: %d, %s", op_, -rc_, sqlite3_errmsg(db_));
            stmt_ = nullptr;
        }
    }
    ~Stmt() {
        if (stmt_) sqlite3_finalize(stmt_);
    }
    // Copying is forbidden because two objects would finalise the same statement.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    // SQLite's error codes are positive, as SQLITE_ROW and SQLITE_DONE are. Negating the errors
    // lets callers test for a value below 0: SQLITE_BUSY, 5, comes back as -5.
    int err() const { return -rc_; }

    // SQLite integers are signed 64-bit, so a value from 2^63 up is stored as a negative number
    // and cast back by colU64(). 18446744073709551615 is kept as -1. Equality survives this, but
    // SQL comparisons such as row_id>? use the signed order.
    Stmt& u64(uint64_t v) { return i64(static_cast<int64_t>(v)); }
    // n_ is raised even when the bind is skipped, so it counts the binds requested and the
    // positions follow the order of the calls.
    Stmt& i64(int64_t v) {
        ++n_;
        return live() ? check(sqlite3_bind_int64(stmt_, n_, v)) : *this;
    }
    Stmt& b(bool v) { return i64(v ? 1 : 0); }
    Stmt& null() {
        ++n_;
        return live() ? check(sqlite3_bind_null(stmt_, n_)) : *this;
    }
    // Absent values are bound as NULL, not left out, so each placeholder still uses up one
    // position.
    Stmt& opt(bool has, uint64_t v) { return has ? u64(v) : null(); }
    Stmt& optText(bool has, const std::string& v) { return has ? text(v) : null(); }
    // The length is passed, so the text needs no terminator, and SQLITE_TRANSIENT makes SQLite
    // take its own copy before the caller's string can go away.
    Stmt& text(const std::string& v) {
        ++n_;
        return live() ? check(sqlite3_bind_text(stmt_, n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT))
                      : *this;
    }

    // SQLITE_ROW, SQLITE_DONE, or the negated failure (logged).
    int step() {
        if (!stmt_ || rc_ != SQLITE_OK) return -rc_;
        // An unbound parameter would silently be NULL in SQLite, so a missing or extra bind is
        // caught here before the statement runs.
        ASSERT_EQUAL(n_, sqlite3_bind_parameter_count(stmt_), "%d");
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            // The failure is kept, so a further step() returns it again without running the
            // statement.
            rc_ = rc;
            LOG_ERROR("%s: Failed to execute prepared stmt: %d, %s", op_, -rc, sqlite3_errmsg(db_));
            return -rc;
        }
        return rc;
    }
    // Runs a statement that returns no row: 0 or the failure. With `needChange` a
    // statement that changed no row gives SYNC_AGENT_DB_NO_ROW.
    int exec(bool needChange) {
        int rc = step();
        if (rc < 0) return rc;
        // sqlite3_changes() reports the last INSERT, UPDATE or DELETE on the connection, so
        // needChange fits those statements and not BEGIN or COMMIT. An UPDATE counts the rows its
        // WHERE matched even if their values stay the same; 0 therefore means that the key matched
        // nothing.
        if (needChange && sqlite3_changes(db_) == 0) return SYNC_AGENT_DB_NO_ROW;
        return 0;
    }

    // Column readers: false on a type mismatch (logged).
    bool colU64(int i, uint64_t& v) {
        if (!expect(i, SQLITE_INTEGER)) return false;
        v = static_cast<uint64_t>(sqlite3_column_int64(stmt_, i));
        return true;
    }
    // Separates NULL from a stored 0: NULL gives has false and v 0, while a stored 0 gives has
    // true and v 0.
    bool colI64Opt(int i, bool& has, int64_t& v) {
        int t = sqlite3_column_type(stmt_, i);
        if (t == SQLITE_NULL) {
            has = false;
            v = 0;
            return true;
        }
        if (!expect(i, SQLITE_INTEGER)) return false;
        has = true;
        v = sqlite3_column_int64(stmt_, i);
        return true;
    }
    bool colBool(int i, bool& v) {
        uint64_t x = 0;
        if (!colU64(i, x)) return false;
        v = x != 0;
        return true;
    }
    bool colOpt(int i, bool& has, uint64_t& v) {
        int64_t x = 0;
        if (!colI64Opt(i, has, x)) return false;
        v = static_cast<uint64_t>(x);
        return true;
    }
    bool colText(int i, std::string& v) {
        // The type is read before the text, because SQLite leaves a column's type undefined once a
        // conversion has taken place.
        int t = sqlite3_column_type(stmt_, i);
        // A digit-only name in a file whose column was declared STRING is stored as an
        // integer; its decimal text is the name.
        if (t != SQLITE_TEXT && t != SQLITE_INTEGER) {
            LOG_ERROR("Bad column type %d.  Expected type %d at index:%d", t, SQLITE_TEXT, i);
            return false;
        }
        // The text is fetched before its length: for an integer cell this call makes the
        // conversion, and the byte count then belongs to the converted text. An integer 123 gives
        // "123" and a length of 3.
        const unsigned char* p = sqlite3_column_text(stmt_, i);
        int len = sqlite3_column_bytes(stmt_, i);
        v.assign(p ? reinterpret_cast<const char*>(p) : "", static_cast<size_t>(len));
        return true;
    }
    // NULL is handled here because colText() refuses it; has tells an absent text from an empty
    // one.
    bool colTextOpt(int i, bool& has, std::string& v) {
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
            has = false;
            v.clear();
            return true;
        }
        has = true;
        return colText(i, v);
    }

private:
    bool live() const { return stmt_ && rc_ == SQLITE_OK; }
    // The first failure is kept and later ones do not replace it, so err() names the original
    // cause.
    Stmt& check(int rc) {
        if (rc_ == SQLITE_OK && rc != SQLITE_OK) {
            rc_ = rc;
            LOG_ERROR("%s: Failed to bind value in prepared stmt: %d, %s", op_, -rc, sqlite3_errmsg(db_));
        }
        return *this;
    }
    // SQLite can hold a value of another type than its column declares, so the stored type is
    // checked rather than letting SQLite convert it silently.
    bool expect(int i, int type) {
        int t = sqlite3_column_type(stmt_, i);
        if (t != type) {
            LOG_ERROR("Bad column type %d.  Expected type %d at index:%d", t, type, i);
            return false;
        }
        return true;
    }

    sqlite3* db_;
    const char* op_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
    int n_ = 0;
};

// The indexes follow the column order of the SELECT in needDownloadScan_get(), so both must be
// changed together. The && chain stops at the first bad column and leaves the fields after it as
// they were.
bool readRow(Stmt& s, SCRow_needDownloadScan& r) {
    return s.colU64(0, r.row_id) && s.colText(1, r.dir_path) && s.colU64(2, r.comp_id) && s.colU64(3, r.err_count);
}

// The indexes follow DL_COLS, not the order in the table.
bool readRow(Stmt& s, SCRow_downloadChangeLog& r) {
    return s.colU64(0, r.row_id) && s.colText(1, r.parent_path) && s.colText(2, r.name) && s.colBool(3, r.is_dir) &&
           s.colU64(4, r.download_action) && s.colU64(5, r.comp_id) && s.colU64(6, r.revision) &&
           s.colU64(7, r.client_reported_mtime) && s.colBool(8, r.is_on_qxs) && s.colU64(9, r.download_err_count) &&
           s.colBool(10, r.download_succeeded) && s.colU64(11, r.copyback_err_count) &&
           s.colU64(12, r.archive_off_err_count);
}

// Reads in the order of UL_COLS. comp_id and revision may be NULL, as an upload may be queued
// without either.
bool readRow(Stmt& s, SCRow_uploadChangeLog& r) {
    return s.colU64(0, r.row_id) && s.colText(1, r.parent_path) && s.colText(2, r.name) && s.colBool(3, r.is_dir) &&
           s.colU64(4, r.upload_action) && s.colOpt(5, r.comp_id_exists, r.comp_id) &&
           s.colOpt(6, r.revision_exists, r.revision) && s.colU64(7, r.upload_err_count);
}

// Reads in the order of HT_COLS, with the five nullable columns going through colOpt() so that
// their exists flags are set.
bool readRow(Stmt& s, SCRow_syncHistoryTree& r) {
    return s.colText(0, r.parent_path) && s.colText(1, r.name) && s.colBool(2, r.is_dir) &&
           s.colOpt(3, r.comp_id_exists, r.comp_id) && s.colOpt(4, r.revision_exists, r.revision) &&
           s.colOpt(5, r.local_mtime_exists, r.local_mtime) &&
           s.colOpt(6, r.last_seen_in_version_exists, r.last_seen_in_version) &&
           s.colOpt(7, r.version_scanned_exists, r.version_scanned) && s.colBool(8, r.is_on_qxs);
}

// Reads in the order of DU_COLS. error_reason goes through the signed reader because
// deferredUploadJobSet_incErr() stores it as a signed number, so a negative code comes back
// unchanged.
bool readRow(Stmt& s, SCRow_deferredUploadJobSet& r) {
    return s.colU64(0, r.row_id) && s.colText(1, r.parent_path) && s.colText(2, r.name) &&
           s.colU64(3, r.last_synced_parent_comp_id) &&
           s.colOpt(4, r.last_synced_comp_id_exists, r.last_synced_comp_id) &&
           s.colOpt(5, r.last_synced_revision_id_exists, r.last_synced_revision_id) && s.colU64(6, r.local_mtime) &&
           s.colU64(7, r.error_count) && s.colOpt(8, r.next_error_retry_time_exists, r.next_error_retry_time) &&
           s.colI64Opt(9, r.error_reason_exists, r.error_reason);
}

// The overloads give getOne() a name for its log line; the argument is there to select one of them
// by type.
const char* readerName(const SCRow_needDownloadScan&) { return "downloadScan_out"; }
const char* readerName(const SCRow_downloadChangeLog&) { return "downloadChangeLog_readRow"; }
const char* readerName(const SCRow_uploadChangeLog&) { return "uploadChangeLog_readRow"; }
const char* readerName(const SCRow_syncHistoryTree&) { return "syncHistoryTree_readRow"; }
const char* readerName(const SCRow_deferredUploadJobSet&) { return "deferredUploadJobSet_readRow"; }

// Steps a bound query for its first row into `out`.
template <typename Row>
int getOne(Stmt& s, Row& out) {
    out.clear();
    if (!s.ok()) return s.err();
    int rc = s.step();
    if (rc < 0) return rc;
    if (rc == SQLITE_DONE) return SYNC_AGENT_DB_NO_ROW;
    if (!readRow(s, out)) {
        LOG_ERROR("%s:%d", readerName(out), SYNC_AGENT_DB_BAD_COLUMN_TYPE);
        return SYNC_AGENT_DB_BAD_COLUMN_TYPE;
    }
    return 0;
}

// MAX() over an empty table still yields one row, holding NULL. That case therefore returns 0 with
// out at 0, which callers can use as "no rows", since generated row ids start at 1. NO_ROW arises
// for a plain SELECT without a match, as getSchemaVersion() makes.
int getMax(Stmt& s, uint64_t& out) {
    out = 0;
    int rc = s.step();
    if (rc < 0) return rc;
    if (rc != SQLITE_ROW) return SYNC_AGENT_DB_NO_ROW;
    bool has = false;
    if (!s.colOpt(0, has, out)) return -1;
    return 0;
}

// The columns are named rather than selected with *, because a migrated file has them in another
// order: ALTER TABLE appends, so is_on_qxs stands last there but is index 8 in this list. A new
// column needs a place here and in the matching readRow().
#define DL_COLS                                                                                                  \
    "row_id,parent_path,name,is_dir,download_action,comp_id,revision,client_reported_mtime,is_on_qxs,"           \
    "download_err_count,download_succeeded,copyback_err_count,archive_off_err_count"
#define UL_COLS "row_id,parent_path,name,is_dir,upload_action,comp_id,revision,upload_err_count"
#define HT_COLS "parent_path,name,is_dir,comp_id,revision,local_mtime,last_seen_in_version,version_scanned,is_on_qxs"
#define DU_COLS                                                                                                  \
    "row_id,parent_path,name,last_synced_parent_comp_id,last_synced_comp_id,last_synced_revision_id,local_mtime," \
    "error_count,next_error_retry_time,error_reason"

}  // namespace

// Returns from the method that uses it, so it fits methods with an int result and has to stand
// before the first use of m_db. The do-while form makes it one statement after an if.
#define CHECK_DB()                        \
    do {                                  \
        if (!m_db) {                      \
            LOG_ERROR("No db handle.");   \
            return SYNC_AGENT_DB_NOT_OPEN; \
        }                                 \
    } while (0)

// Builds the file name without touching the disk. Family 1, user 20, dataset 30 and config id "7"
// give "1-20-30-7.db". The formatted part needs at most 53 characters, 10 + 20 + 20 digits and 3
// dashes, so it fits in buf; the config id can have any length and is appended as a string.
SyncConfigDb::SyncConfigDb(const std::string& dbDirectory, uint32_t family, uint64_t userId, uint64_t datasetId,
                           const std::string& syncConfigId)
    : m_dbDirectory(Util_TrimTrailingSlashes(dbDirectory)), m_db(nullptr) {
    char buf[96];
    snprintf(buf, sizeof(buf), "%u-%" PRIu64 "-%" PRIu64 "-", family, userId, datasetId);
    m_dbFilename = std::string(buf) + syncConfigId + ".db";
}

// A destructor cannot return the result of the close, so a failure is logged here with the name of
// the file.
SyncConfigDb::~SyncConfigDb() {
    int rc = closeDb();
    if (rc != 0) LOG_ERROR("Failed to close Db (%s,%s):%d", m_dbDirectory.c_str(), m_dbFilename.c_str(), rc);
}

std::string SyncConfigDb::dbPath() const {
    std::string out;
    Util_AppendToPath(m_dbDirectory, m_dbFilename, out);
    return out;
}

// Closing an object that is not open returns 0. sqlite3_close() refuses while statements are
// unfinalised, so a Stmt must not outlive the method that made it.
int SyncConfigDb::closeDb() {
    if (!m_db) return 0;
    int rc = sqlite3_close(m_db);
    m_db = nullptr;
    if (rc != SQLITE_OK) {
        LOG_ERROR("Close Db failed (%s, %s):%d", m_dbDirectory.c_str(), m_dbFilename.c_str(), rc);
        return rc;
    }
    LOG_INFO("Closed Db:(%s,%s)", m_dbDirectory.c_str(), m_dbFilename.c_str());
    return 0;
}

// Used on the error paths of openDbHelper(). m_db has to be null again, or the next open would
// take the half-opened handle for a working one and return 0 at once.
void SyncConfigDb::closeAfterFailedOpen() {
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

int SyncConfigDb::openDb() { return openDbHelper(OpenMode::kCreate, nullptr); }
// initialScan is set to true when there was no database file and is otherwise left alone, so the
// caller has to set it to false beforehand.
int SyncConfigDb::openDb(bool& initialScan) { return openDbHelper(OpenMode::kCreate, &initialScan); }
// Neither creates nor upgrades: a file with another schema version is refused with
// SYNC_AGENT_DB_SCHEMA_MISMATCH.
int SyncConfigDb::openDbNoCreate() { return openDbHelper(OpenMode::kNoCreate, nullptr); }

// Reads this one column on its own because admin_get() also selects migrate_from_sync_type, which
// a version 2 file does not have yet; that query would fail to prepare before the migration.
int SyncConfigDb::getSchemaVersion(uint64_t& version) {
    CHECK_DB();
    Stmt s(m_db, "SELECT schema_version FROM admin WHERE row_id=1", "admin_get_schema_version");
    if (!s.ok()) return s.err();
    return getMax(s, version);
}

// For statements without parameters or result rows. Changed rows are not checked, because BEGIN,
// COMMIT and ROLLBACK do not update SQLite's change count.
int SyncConfigDb::execSimple(const char* sql, const char* what) {
    CHECK_DB();
    Stmt s(m_db, sql, what);
    if (!s.ok()) return s.err();
    return s.exec(false);
}

// IMMEDIATE takes the write lock at the start, so a conflict with another writer shows up here and
// not at the first write inside the transaction. SQLite transactions do not nest; a second BEGIN
// fails.
int SyncConfigDb::beginTransaction() { return execSimple("BEGIN IMMEDIATE", "beginTransaction"); }
int SyncConfigDb::commitTransaction() { return execSimple("COMMIT", "commitTransaction"); }
int SyncConfigDb::rollbackTransaction() { return execSimple("ROLLBACK", "rollbackTransaction"); }

// The path is: create the directory and tables if the mode allows, read the schema version,
// accept, upgrade or refuse it, then read the admin row as a last check. Each failure after the
// handle was opened closes it again, so m_db is set on return only if the open succeeded.
int SyncConfigDb::openDbHelper(OpenMode mode, bool* initialScan) {
    // An object that is already open keeps its handle and the mode it was opened with, and
    // initialScan is not touched.
    if (m_db) return 0;
    std::string path = dbPath();
    if (mode == OpenMode::kCreate) {
        int rc = Util_CreatePathEx(m_dbDirectory.c_str(), true, true);
        if (rc != 0) {
            LOG_ERROR("Failed to create directory %s:%d", m_dbDirectory.c_str(), rc);
            return rc;
        }
        VPLFS_stat_t st;
        // This test has to come before the open below, which creates the file and would make each
        // database look like an existing one.
        if (VPLFS_Stat(path.c_str(), &st) != 0 || st.type != VPLFS_TYPE_FILE) {
            LOG_INFO("Initial scan set");
            if (initialScan) *initialScan = true;
        }
    }
    int rc = Util_OpenDbHandle(path, mode != OpenMode::kReadOnly, mode == OpenMode::kCreate, &m_db);
    if (rc != 0) {
        LOG_ERROR("Failed to Util_OpenDbHandle(%s):%d", path.c_str(), rc);
        m_db = nullptr;
        return SYNC_AGENT_DB_CANNOT_OPEN;
    }
    if (mode == OpenMode::kCreate) {
        char* errmsg = nullptr;
        // Run on each open in create mode, for existing files too: IF NOT EXISTS leaves their
        // tables alone and OR IGNORE keeps an existing admin row. A version 2 file therefore still
        // says 2 afterwards and reaches the migration below.
        rc = sqlite3_exec(m_db, SQL_CREATE_TABLES, nullptr, nullptr, &errmsg);
        if (rc != SQLITE_OK) {
            LOG_ERROR("Failed to test/create tables: %d, %s", rc, errmsg ? errmsg : "");
            sqlite3_free(errmsg);
            // A script that failed half-way leaves its transaction open.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            closeAfterFailedOpen();
            return SYNC_AGENT_DB_CANNOT_OPEN;
        }
    }
    uint64_t version = 0;
    rc = getSchemaVersion(version);
    if (rc != 0) {
        if (mode == OpenMode::kReadOnly)
            LOG_ERROR("Schema version read(%s):%d", path.c_str(), rc);
        else
            LOG_ERROR("admin_get_schema_version(%s):%d", path.c_str(), rc);
        closeAfterFailedOpen();
        return rc;
    }
    // A read-only handle cannot upgrade, so a version other than the target is refused. This mode
    // ends here, without reading the admin row.
    if (mode == OpenMode::kReadOnly) {
        if (version != TARGET_SCHEMA_VERSION) {
            LOG_ERROR("schema version mismatch: %" PRIu64 "!=%llu", version,
                      (unsigned long long)TARGET_SCHEMA_VERSION);
            closeAfterFailedOpen();
            return SYNC_AGENT_DB_CANNOT_OPEN;
        }
        return 0;
    }
    if (mode == OpenMode::kNoCreate) {
        if (version != TARGET_SCHEMA_VERSION) {
            LOG_ERROR("dbSchema(%s) version mismatch:%" PRIu64 "!=target(%d)", path.c_str(), version,
                      TARGET_SCHEMA_VERSION);
            closeAfterFailedOpen();
            return SYNC_AGENT_DB_SCHEMA_MISMATCH;
        }
    } else {
        // Version check and upgrade run in one transaction, so that an upgrade which fails
        // half-way leaves the version 2 file as it was.
        rc = beginTransaction();
        if (rc != 0) {
            LOG_ERROR("beginTransaction:%d", rc);
            closeAfterFailedOpen();
            return rc;
        }
        if (version > TARGET_SCHEMA_VERSION) {
            LOG_ERROR("Existing DB is future schema version %" PRIu64 " > curr(%d)", version, TARGET_SCHEMA_VERSION);
            rc = SYNC_AGENT_DB_FUTURE_SCHEMA;
        } else if (version == TARGET_SCHEMA_VERSION) {
            // Nothing was changed; the commit just ends the transaction and frees the write lock.
            rc = commitTransaction();
            if (rc != 0) LOG_ERROR("commitTransaction:%d", rc);
        } else if (version == 2) {
            LOG_INFO("Migrating SyncConfigDb(%s) from v2 to v3", path.c_str());
            rc = migrate_schema_v2_to_v3();
            if (rc != 0) {
                LOG_ERROR("migrate_schema_v2_to_v3(%s):%d", path.c_str(), rc);
            } else {
                rc = commitTransaction();
                if (rc != 0) LOG_ERROR("commitTransaction:%d", rc);
            }
        } else {
            LOG_ERROR("Previous DB schema version %" PRIu64 " < curr(%d). Upgrade not supported.", version,
                      TARGET_SCHEMA_VERSION);
            rc = SYNC_AGENT_DB_SCHEMA_MISMATCH;
        }
        // The common exit for a newer file, one that is too old, a failed migration step and a
        // failed commit. SQLite can roll back ALTER TABLE, so columns already added vanish as
        // well.
        if (rc != 0) {
            int rrc = rollbackTransaction();
            if (rrc != 0) LOG_ERROR("rollbackTransaction:%d", rrc);
            closeAfterFailedOpen();
            return rc;
        }
    }
    SCRow_admin admin;
    // From here on the schema is at the target version, so the full column list can be read. A
    // missing admin row or a wrongly typed column makes the open fail with
    // SYNC_AGENT_DB_CANNOT_OPEN instead of showing up later.
    rc = admin_get(admin);
    if (rc != 0) {
        LOG_ERROR("Failed to get admin info:%d", rc);
        closeAfterFailedOpen();
        return SYNC_AGENT_DB_CANNOT_OPEN;
    }
    LOG_INFO("Opened Db:%s - version:%" PRIu64 " deviceId:%" PRIu64 " user_id:%" PRIu64 " dataset_id:%" PRIu64
             " syncId:%s lastOpenedTime:%" PRIu64,
             path.c_str(), admin.schema_version, admin.device_id, admin.user_id, admin.dataset_id,
             admin.sync_config_id.c_str(), admin.last_opened_timestamp);
    ASSERT_EQUAL(admin.schema_version, (uint64_t)TARGET_SCHEMA_VERSION, "%" PRIu64);
    return 0;
}

// Kept apart from the other open methods so that a second open is logged; it still counts as a
// success.
int SyncConfigDb::openDbReadOnly() {
    if (m_db) {
        LOG_WARN("read-only db(%s) already open", dbPath().c_str());
        return 0;
    }
    return openDbHelper(OpenMode::kReadOnly, nullptr);
}

int SyncConfigDb::migrate_schema_v2_to_v3() {
    CHECK_DB();
    // The caller must have begun a transaction: autocommit is off between BEGIN and COMMIT, and
    // without that a failing step would leave the earlier ones in the file.
    ASSERT(!sqlite3_get_autocommit(m_db));
    for (size_t i = 0; i < sizeof(SQL_MIGRATE_V2_TO_V3) / sizeof(SQL_MIGRATE_V2_TO_V3[0]); i++) {
        char* errmsg = nullptr;
        int rc = sqlite3_exec(m_db, SQL_MIGRATE_V2_TO_V3[i], nullptr, nullptr, &errmsg);
        if (rc != SQLITE_OK) {
            LOG_ERROR("SQL_MIGRATE_V2_TO_V3_step%d:%d, %s", static_cast<int>(i + 1), rc, errmsg ? errmsg : "");
            sqlite3_free(errmsg);
            // Negated, as the results of Stmt are, after the message has been freed.
            return -rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// admin

int SyncConfigDb::admin_get(SCRow_admin& out) {
    // Reads the single admin row. Columns that were not set come back with their exists flag false
    // and the value 0 or empty, so test the flag before using a value.
    CHECK_DB();
    out.clear();
    Stmt s(m_db,
           "SELECT row_id,schema_version,device_id,user_id,dataset_id,sync_config_id,sync_type,"
           "last_opened_timestamp,migrate_from_sync_type FROM admin WHERE row_id=1",
           "admin_get");
    if (!s.ok()) return s.err();
    int rc = s.step();
    if (rc < 0) return rc;
    if (rc == SQLITE_DONE) return SYNC_AGENT_DB_NO_ROW;
    bool ok = s.colU64(0, out.row_id) && s.colU64(1, out.schema_version) &&
              s.colOpt(2, out.device_id_exists, out.device_id) && s.colOpt(3, out.user_id_exists, out.user_id) &&
              s.colOpt(4, out.dataset_id_exists, out.dataset_id) &&
              s.colTextOpt(5, out.sync_config_id_exists, out.sync_config_id) &&
              s.colOpt(6, out.sync_type_exists, out.sync_type) &&
              s.colOpt(7, out.last_opened_timestamp_exists, out.last_opened_timestamp) &&
              s.colOpt(8, out.migrate_from_sync_type_exists, out.migrate_from_sync_type);
    if (!ok) {
        LOG_ERROR("admin_readRow:%d", SYNC_AGENT_DB_BAD_COLUMN_TYPE);
        return SYNC_AGENT_DB_BAD_COLUMN_TYPE;
    }
    return 0;
}

// Writes the seven optional columns from r, and a false exists flag stores NULL, which erases what
// was there. To change a few fields, read the row with admin_get() first and pass it back altered.
// row_id and schema_version in r are ignored.
int SyncConfigDb::admin_set(const SCRow_admin& r) {
    CHECK_DB();
    Stmt s(m_db,
           "UPDATE admin SET device_id=?,user_id=?,dataset_id=?,sync_config_id=?,last_opened_timestamp=?,"
           "sync_type=?,migrate_from_sync_type=? WHERE row_id=1",
           "admin_set");
    s.opt(r.device_id_exists, r.device_id)
        .opt(r.user_id_exists, r.user_id)
        .opt(r.dataset_id_exists, r.dataset_id)
        .optText(r.sync_config_id_exists, r.sync_config_id)
        .opt(r.last_opened_timestamp_exists, r.last_opened_timestamp)
        .opt(r.sync_type_exists, r.sync_type)
        .opt(r.migrate_from_sync_type_exists, r.migrate_from_sync_type);
    return s.exec(false);
}

// Sets five columns to real values, none to NULL, and leaves sync_type and migrate_from_sync_type
// as they are.
int SyncConfigDb::admin_set(uint64_t deviceId, uint64_t userId, uint64_t datasetId, const std::string& syncConfigId,
                            uint64_t lastOpenedTimestamp) {
    CHECK_DB();
    Stmt s(m_db,
           "UPDATE admin SET device_id=?,user_id=?,dataset_id=?,sync_config_id=?,last_opened_timestamp=? "
           "WHERE row_id=1",
           "admin_set");
    s.u64(deviceId).u64(userId).u64(datasetId).text(syncConfigId).u64(lastOpenedTimestamp);
    return s.exec(false);
}

// With hasMigrateFrom false the earlier migrate_from_sync_type is erased to NULL, not kept.
int SyncConfigDb::admin_set_sync_type(uint64_t syncType, bool hasMigrateFrom, uint64_t migrateFromSyncType) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE admin SET sync_type=?,migrate_from_sync_type=? WHERE row_id=1", "admin_set_sync_type");
    s.u64(syncType).opt(hasMigrateFrom, migrateFromSyncType);
    return s.exec(false);
}

// ---------------------------------------------------------------------------------------
// need_download_scan

int SyncConfigDb::needDownloadScan_add(const std::string& dirPath, uint64_t compId) {
    // A new entry starts with err_count 0 and so is visible to needDownloadScan_get(). The table
    // has no unique key on dir_path, so adding a folder twice gives two entries.
    CHECK_DB();
    Stmt s(m_db, "INSERT INTO need_download_scan (dir_path,comp_id,err_count) VALUES (?,?,0)",
           "needDownloadScan_add");
    s.text(dirPath).u64(compId);
    return s.exec(false);
}

// Returns the oldest entry without an error and leaves it in the table; the caller removes it by
// row_id when the scan is done. With row 1 at err_count 1 and row 2 at 0, row 2 is returned, and
// row 1 is hidden until needDownloadScan_clearErrors() has run.
int SyncConfigDb::needDownloadScan_get(SCRow_needDownloadScan& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT row_id,dir_path,comp_id,err_count FROM need_download_scan WHERE err_count=0 "
           "ORDER BY row_id LIMIT 1",
           "needDownloadScan_get");
    return getOne(s, out);
}

// SYNC_AGENT_DB_NO_ROW tells the caller that the entry was already gone.
int SyncConfigDb::needDownloadScan_remove(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM need_download_scan WHERE row_id=?", "needDownloadScan_remove");
    s.u64(rowId);
    return s.exec(true);
}

// Takes the entry out of needDownloadScan_get() until the errors are cleared. The row keeps its
// row_id, and so its place in the queue, unlike a failed row in the change logs.
int SyncConfigDb::needDownloadScan_incErr(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE need_download_scan SET err_count=err_count+1 WHERE row_id=?", "needDownloadScan_incErr");
    s.u64(rowId);
    return s.exec(true);
}

// Makes the failed folders available again. It returns 0 even if there were none, so it can be
// called without a check.
int SyncConfigDb::needDownloadScan_clearErrors() {
    CHECK_DB();
    Stmt s(m_db, "UPDATE need_download_scan SET err_count=0 WHERE err_count<>0", "needDownloadScan_clearErrors");
    return s.exec(false);
}

// ---------------------------------------------------------------------------------------
// download_change_log

int SyncConfigDb::downloadChangeLog_add(const std::string& parentPath, const std::string& name, bool isDir,
                                        uint64_t downloadAction, uint64_t compId, uint64_t revision,
                                        uint64_t clientReportedMtime, bool isOnQxs) {
    // Appends a change with its counts at 0 and download_succeeded false. The chained binds have
    // to follow the column list; the last four values are constants in the SQL and take no bind.
    CHECK_DB();
    Stmt s(m_db,
           "INSERT INTO download_change_log (parent_path,name,is_dir,download_action,comp_id,revision,"
           "client_reported_mtime,is_on_qxs,download_err_count,download_succeeded,copyback_err_count,"
           "archive_off_err_count) VALUES (?,?,?,?,?,?,?,?,0,0,0,0)",
           "downloadChangeLog_add");
    s.text(parentPath).text(name).b(isDir).u64(downloadAction).u64(compId).u64(revision).u64(clientReportedMtime).b(
        isOnQxs);
    return s.exec(false);
}

// Rows with a download or copyback error are passed over; the getErr methods find those.
// archive_off_err_count plays no part in the choice.
int SyncConfigDb::downloadChangeLog_get(SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DL_COLS " FROM download_change_log WHERE download_err_count=0 AND copyback_err_count=0 "
           "ORDER BY row_id LIMIT 1",
           "downloadChangeLog_get");
    return getOne(s, out);
}

// Steps through the log without regard to errors. Start with 0 and pass the row_id of the last row
// each time; SYNC_AGENT_DB_NO_ROW marks the end.
int SyncConfigDb::downloadChangeLog_getAnyAfterRowId(uint64_t afterRowId, SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db, "SELECT " DL_COLS " FROM download_change_log WHERE row_id>? ORDER BY row_id LIMIT 1",
           "downloadChangeLog_getAnyAfterRowId");
    s.u64(afterRowId);
    return getOne(s, out);
}

// Like downloadChangeLog_get(), but with a position, so a caller can go on to the next row while
// earlier ones are still in the table.
int SyncConfigDb::downloadChangeLog_getAfterRowId(uint64_t afterRowId, SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DL_COLS " FROM download_change_log WHERE row_id>? AND download_err_count=0 AND "
           "copyback_err_count=0 ORDER BY row_id LIMIT 1",
           "downloadChangeLog_getAfterRowId");
    s.u64(afterRowId);
    return getOne(s, out);
}

// maxRowId bounds a retry pass. Take it from downloadChangeLog_getMaxRowId() before the pass
// starts: a row that fails again is moved above it by downloadChangeLog_incErrDownload(), and so
// is not returned a second time in the same pass.
int SyncConfigDb::downloadChangeLog_getErrDownload(uint64_t maxRowId, SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DL_COLS " FROM download_change_log WHERE row_id<=? AND download_err_count!=0 "
           "ORDER BY row_id LIMIT 1",
           "downloadChangeLog_getErrDownload");
    s.u64(maxRowId);
    return getOne(s, out);
}

// The lower bound is exclusive and the upper one inclusive: after 4 with maximum 9 looks at rows 5
// to 9.
int SyncConfigDb::downloadChangeLog_getErrDownloadAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                                             SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DL_COLS " FROM download_change_log WHERE row_id>? AND row_id<=? AND download_err_count!=0 "
           "ORDER BY row_id LIMIT 1",
           "downloadChangeLog_getErrDownloadAfterRowId");
    s.u64(afterRowId).u64(maxRowId);
    return getOne(s, out);
}

// Finds rows by their copyback count alone, so retries of this step can run apart from retries of
// the download.
int SyncConfigDb::downloadChangeLog_getErrCopyback(uint64_t maxRowId, SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DL_COLS " FROM download_change_log WHERE row_id<=? AND copyback_err_count!=0 "
           "ORDER BY row_id LIMIT 1",
           "downloadChangeLog_getErrCopyback");
    s.u64(maxRowId);
    return getOne(s, out);
}

// The same half-open range as the download variant, over copyback failures.
int SyncConfigDb::downloadChangeLog_getErrCopybackAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                                             SCRow_downloadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DL_COLS " FROM download_change_log WHERE row_id>? AND row_id<=? AND copyback_err_count!=0 "
           "ORDER BY row_id LIMIT 1",
           "downloadChangeLog_getErrCopybackAfterRowId");
    s.u64(afterRowId).u64(maxRowId);
    return getOne(s, out);
}

// An empty log gives 0 and success, and a retry pass bounded by 0 then finds nothing.
int SyncConfigDb::downloadChangeLog_getMaxRowId(uint64_t& maxRowId) {
    CHECK_DB();
    Stmt s(m_db, "SELECT MAX(row_id) FROM download_change_log", "downloadChangeLog_getMaxRowId");
    if (!s.ok()) return s.err();
    return getMax(s, maxRowId);
}

// Clearing download_err_count takes the row out of the download retries and, if it has no copyback
// error either, makes it visible to downloadChangeLog_get() again.
int SyncConfigDb::downloadChangeLog_setDownloadSuccess(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE download_change_log SET download_succeeded=1,download_err_count=0 WHERE row_id=?",
           "downloadChangeLog_setDownloadSuccess");
    s.u64(rowId);
    return s.exec(true);
}

// Addressed by path, not by row id, so it changes each queued row with this parent and name.
int SyncConfigDb::downloadChangeLog_setIsOnQxs(const std::string& parentPath, const std::string& name,
                                               bool isOnQxs) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE download_change_log SET is_on_qxs=? WHERE parent_path=? AND name=?",
           "downloadChangeLog_setIsOnQxs");
    s.b(isOnQxs).text(parentPath).text(name);
    return s.exec(true);
}

// Counts the failure and moves the row to the end of the log by giving it a new id. With rows 1, 2
// and 3, a failure of row 2 makes it row 4, so the row_id a caller still holds is no longer valid.
// A retry pass with maxRowId 3 does not meet it again.
int SyncConfigDb::downloadChangeLog_incErrDownload(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db,
           "UPDATE download_change_log SET row_id=(SELECT MAX(row_id) FROM download_change_log)+1,"
           "download_err_count=download_err_count+1 WHERE row_id=?",
           "downloadChangeLog_incErrDownload");
    s.u64(rowId);
    return s.exec(true);
}

// Moves the row in the same way as a download failure, but raises the other count, so the row
// turns up among the copyback retries.
int SyncConfigDb::downloadChangeLog_incErrCopyback(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db,
           "UPDATE download_change_log SET row_id=(SELECT MAX(row_id) FROM download_change_log)+1,"
           "copyback_err_count=copyback_err_count+1 WHERE row_id=?",
           "downloadChangeLog_incErrCopyback");
    s.u64(rowId);
    return s.exec(true);
}

// Needs the current row_id: after an incErr call the old number matches nothing and gives
// SYNC_AGENT_DB_NO_ROW.
int SyncConfigDb::downloadChangeLog_remove(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM download_change_log WHERE row_id=?", "downloadChangeLog_remove");
    s.u64(rowId);
    return s.exec(true);
}

// Removes each row with this path, whatever its action or error counts.
int SyncConfigDb::downloadChangeLog_remove(const std::string& parentPath, const std::string& name) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM download_change_log WHERE parent_path=? AND name=?", "downloadChangeLog_remove");
    s.text(parentPath).text(name);
    return s.exec(true);
}

// ---------------------------------------------------------------------------------------
// upload_change_log

int SyncConfigDb::uploadChangeLog_add(const std::string& parentPath, const std::string& name, bool isDir,
                                      uint64_t uploadAction, bool hasCompId, uint64_t compId, bool hasRevision,
                                      uint64_t revision) {
    // Appends a change without an error. comp_id and revision are stored as NULL when their flag
    // is false, so the reader can tell "not known" from 0.
    CHECK_DB();
    Stmt s(m_db,
           "INSERT INTO upload_change_log (parent_path,name,is_dir,upload_action,comp_id,revision,upload_err_count) "
           "VALUES (?,?,?,?,?,?,0)",
           "uploadChangeLog_add");
    s.text(parentPath).text(name).b(isDir).u64(uploadAction).opt(hasCompId, compId).opt(hasRevision, revision);
    return s.exec(false);
}

// Returns the oldest row that has not failed and leaves it in the log until it is removed by
// row_id.
int SyncConfigDb::uploadChangeLog_get(SCRow_uploadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db, "SELECT " UL_COLS " FROM upload_change_log WHERE upload_err_count=0 ORDER BY row_id LIMIT 1",
           "uploadChangeLog_get");
    return getOne(s, out);
}

// Moves past rows that are still in the log, for instance to look ahead while earlier uploads are
// unfinished.
int SyncConfigDb::uploadChangeLog_getAfterRowId(uint64_t afterRowId, SCRow_uploadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " UL_COLS " FROM upload_change_log WHERE row_id>? AND upload_err_count=0 ORDER BY row_id LIMIT 1",
           "uploadChangeLog_getAfterRowId");
    s.u64(afterRowId);
    return getOne(s, out);
}

// Start of a retry pass, bounded like the one for downloads: read the maximum id first, and rows
// that fail again land above it.
int SyncConfigDb::uploadChangeLog_getErr(uint64_t maxRowId, SCRow_uploadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " UL_COLS " FROM upload_change_log WHERE row_id<=? AND upload_err_count!=0 ORDER BY row_id LIMIT 1",
           "uploadChangeLog_getErr");
    s.u64(maxRowId);
    return getOne(s, out);
}

// Continues that pass. After row 2 with maximum 6 it looks at rows 3 to 6 and returns the lowest
// one that has an error.
int SyncConfigDb::uploadChangeLog_getErrAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                                   SCRow_uploadChangeLog& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " UL_COLS " FROM upload_change_log WHERE row_id>? AND row_id<=? AND upload_err_count!=0 "
           "ORDER BY row_id LIMIT 1",
           "uploadChangeLog_getErrAfterRowId");
    s.u64(afterRowId).u64(maxRowId);
    return getOne(s, out);
}

// Gives 0 with success for an empty log, because MAX() then yields NULL.
int SyncConfigDb::uploadChangeLog_getMaxRowId(uint64_t& maxRowId) {
    CHECK_DB();
    Stmt s(m_db, "SELECT MAX(row_id) FROM upload_change_log", "uploadChangeLog_getMaxRowId");
    if (!s.ok()) return s.err();
    return getMax(s, maxRowId);
}

// Puts the failed row at the end: in a log that ends at row 8, row 5 becomes row 9 with its count
// raised by 1. Later calls must use the new id.
int SyncConfigDb::uploadChangeLog_incErr(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db,
           "UPDATE upload_change_log SET row_id=(SELECT MAX(row_id) FROM upload_change_log)+1,"
           "upload_err_count=upload_err_count+1 WHERE row_id=?",
           "uploadChangeLog_incErr");
    s.u64(rowId);
    return s.exec(true);
}

int SyncConfigDb::uploadChangeLog_remove(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM upload_change_log WHERE row_id=?", "uploadChangeLog_remove");
    s.u64(rowId);
    return s.exec(true);
}

// Drops what is queued for this path, several rows included; SYNC_AGENT_DB_NO_ROW means that
// nothing was queued.
int SyncConfigDb::uploadChangeLog_remove(const std::string& parentPath, const std::string& name) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM upload_change_log WHERE parent_path=? AND name=?", "uploadChangeLog_remove");
    s.text(parentPath).text(name);
    return s.exec(true);
}

// An empty log is no error here, as the number of deleted rows is not checked.
int SyncConfigDb::uploadChangeLog_clear() {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM upload_change_log", "uploadChangeLog_clear");
    return s.exec(false);
}

// Empties the five state tables but leaves the admin row, so ids, sync type and schema version
// survive. No transaction is opened here: unless the caller has begun one, each DELETE commits by
// itself, and a failure leaves the later tables filled.
int SyncConfigDb::resetSyncState() {
    CHECK_DB();
    static const char* const kTables[] = {"sync_history_tree", "need_download_scan", "download_change_log",
                                          "upload_change_log", "deferred_upload_job_set"};
    for (const char* table : kTables) {
        // A table name cannot be bound as a parameter, so it is joined into the SQL; the names
        // come from the fixed list above.
        std::string sql = std::string("DELETE FROM ") + table;
        Stmt s(m_db, sql.c_str(), "resetSyncState");
        int rc = s.exec(false);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// sync_history_tree

int SyncConfigDb::syncHistoryTree_add(const SCRow_syncHistoryTree& r) {
    // An entry with the same parent_path and name is replaced as a whole. Fields whose exists flag
    // is false become NULL and do not keep the old value, so use the update methods to change part
    // of an entry.
    CHECK_DB();
    Stmt s(m_db,
           "INSERT OR REPLACE INTO sync_history_tree (parent_path,name,is_dir,comp_id,revision,local_mtime,"
           "last_seen_in_version,version_scanned,is_on_qxs) VALUES (?,?,?,?,?,?,?,?,?)",
           "syncHistoryTree_add");
    s.text(r.parent_path)
        .text(r.name)
        .b(r.is_dir)
        .opt(r.comp_id_exists, r.comp_id)
        .opt(r.revision_exists, r.revision)
        .opt(r.local_mtime_exists, r.local_mtime)
        .opt(r.last_seen_in_version_exists, r.last_seen_in_version)
        .opt(r.version_scanned_exists, r.version_scanned)
        .b(r.is_on_qxs);
    return s.exec(false);
}

// Needs an exact match of both parts. The entry "a/b" is stored with parent "a" and name "b"; a
// top-level entry has an empty parent.
int SyncConfigDb::syncHistoryTree_get(const std::string& parentPath, const std::string& name,
                                      SCRow_syncHistoryTree& out) {
    CHECK_DB();
    Stmt s(m_db, "SELECT " HT_COLS " FROM sync_history_tree WHERE parent_path=? AND name=?", "syncHistoryTree_get");
    s.text(parentPath).text(name);
    return getOne(s, out);
}

// Returns direct children, not deeper levels, in no fixed order. For the empty path the result
// also holds the root entry, if there is one, because its parent is empty too; a caller that
// descends has to leave it out. No children at all gives SYNC_AGENT_DB_NO_ROW with an empty
// vector.
int SyncConfigDb::syncHistoryTree_getChildren(const std::string& parentPath, std::vector<SCRow_syncHistoryTree>& out) {
    CHECK_DB();
    out.clear();
    Stmt s(m_db, "SELECT " HT_COLS " FROM sync_history_tree WHERE parent_path=?", "syncHistoryTree_getChildren");
    s.text(parentPath);
    if (!s.ok()) return s.err();
    while (true) {
        int rc = s.step();
        if (rc < 0) return rc;
        if (rc == SQLITE_DONE) break;
        SCRow_syncHistoryTree row;
        if (!readRow(s, row)) {
            LOG_ERROR("syncHistoryTree_readRow:%d", SYNC_AGENT_DB_BAD_COLUMN_TYPE);
            // Rows read before the failure are still in out, so the result code has to be tested
            // before the vector is used.
            return SYNC_AGENT_DB_BAD_COLUMN_TYPE;
        }
        out.push_back(std::move(row));
    }
    return out.empty() ? SYNC_AGENT_DB_NO_ROW : 0;
}

// comp_id has no unique key and the query no order, so if several entries share an id, which of
// them is returned is not defined. Entries with a NULL comp_id do not match.
int SyncConfigDb::syncHistoryTree_getByCompId(uint64_t compId, SCRow_syncHistoryTree& out) {
    CHECK_DB();
    Stmt s(m_db, "SELECT " HT_COLS " FROM sync_history_tree WHERE comp_id=?", "syncHistoryTree_getByCompId");
    s.u64(compId);
    return getOne(s, out);
}

// Deletes this one entry. Rows below a folder carry its path in their parent_path and stay, so a
// caller removing a folder has to remove its contents too.
int SyncConfigDb::syncHistoryTree_remove(const std::string& parentPath, const std::string& name) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM sync_history_tree WHERE parent_path=? AND name=?", "syncHistoryTree_remove");
    s.text(parentPath).text(name);
    return s.exec(true);
}

// Both columns are written on each call: a false flag sets NULL and does not mean "leave
// unchanged". The path is bound last because the WHERE clause follows the SET list.
int SyncConfigDb::syncHistoryTree_updateCompId(const std::string& parentPath, const std::string& name,
                                               bool hasCompId, uint64_t compId, bool hasRevision,
                                               uint64_t revision) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE sync_history_tree SET comp_id=?,revision=? WHERE parent_path=? AND name=?",
           "syncHistoryTree_updateCompId");
    s.opt(hasCompId, compId).opt(hasRevision, revision).text(parentPath).text(name);
    return s.exec(true);
}

// Sets the local time together with the id and revision, so the three are stored in one statement
// and describe the same state. As above, a false flag erases the column.
int SyncConfigDb::syncHistoryTree_updateEntryInfo(const std::string& parentPath, const std::string& name,
                                                  bool hasLocalMtime, uint64_t localMtime, bool hasCompId,
                                                  uint64_t compId, bool hasRevision, uint64_t revision) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE sync_history_tree SET local_mtime=?,comp_id=?,revision=? WHERE parent_path=? AND name=?",
           "syncHistoryTree_updateEntryInfo");
    s.opt(hasLocalMtime, localMtime).opt(hasCompId, compId).opt(hasRevision, revision).text(parentPath).text(name);
    return s.exec(true);
}

// With hasVersion false the mark goes back to NULL. A missing entry is reported as
// SYNC_AGENT_DB_NO_ROW and is not created.
int SyncConfigDb::syncHistoryTree_updateLastSeenInVersion(const std::string& parentPath, const std::string& name,
                                                          bool hasVersion, uint64_t version) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE sync_history_tree SET last_seen_in_version=? WHERE parent_path=? AND name=?",
           "syncHistoryTree_updateLastSeenInVersion");
    s.opt(hasVersion, version).text(parentPath).text(name);
    return s.exec(true);
}

// Touches version_scanned alone, so it can be set at another time than last_seen_in_version.
int SyncConfigDb::syncHistoryTree_updateVersionScanned(const std::string& parentPath, const std::string& name,
                                                       bool hasVersion, uint64_t version) {
    CHECK_DB();
    Stmt s(m_db, "UPDATE sync_history_tree SET version_scanned=? WHERE parent_path=? AND name=?",
           "syncHistoryTree_updateVersionScanned");
    s.opt(hasVersion, version).text(parentPath).text(name);
    return s.exec(true);
}

// ---------------------------------------------------------------------------------------
// deferred_upload_job_set

int SyncConfigDb::deferredUploadJobSet_add(const std::string& parentPath, const std::string& name,
                                           uint64_t lastSyncedParentCompId, bool hasLastSyncedCompId,
                                           uint64_t lastSyncedCompId, bool hasLastSyncedRevision,
                                           uint64_t lastSyncedRevision, uint64_t localMtime) {
    // There is one job per path: the unique key makes OR REPLACE delete the old job and insert a
    // new one. The new job gets a new row_id, error_count 0 and no retry time, so a job that had
    // failed three times starts afresh when its file is queued again.
    CHECK_DB();
    Stmt s(m_db,
           "INSERT OR REPLACE INTO deferred_upload_job_set (parent_path,name,last_synced_parent_comp_id,"
           "last_synced_comp_id,last_synced_revision_id,local_mtime,error_count,next_error_retry_time,error_reason) "
           "VALUES (?,?,?,?,?,?,0,NULL,NULL)",
           "deferredUploadJobSet_add");
    s.text(parentPath)
        .text(name)
        .u64(lastSyncedParentCompId)
        .opt(hasLastSyncedCompId, lastSyncedCompId)
        .opt(hasLastSyncedRevision, lastSyncedRevision)
        .u64(localMtime);
    return s.exec(true);
}

// Returns jobs that have not failed, in order of row_id. Start with 0 and pass the last id on.
int SyncConfigDb::deferredUploadJobSet_getAfterRowId(uint64_t afterRowId, SCRow_deferredUploadJobSet& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DU_COLS " FROM deferred_upload_job_set WHERE row_id>? AND error_count=0 ORDER BY row_id LIMIT 1",
           "deferredUploadJobSet_getAfterRowId");
    s.u64(afterRowId);
    return getOne(s, out);
}

// Returns failed jobs in the range, whether or not their retry time has come:
// next_error_retry_time is not part of the query, so the caller has to compare it with the clock.
int SyncConfigDb::deferredUploadJobSet_getErrAfterRowId(uint64_t afterRowId, uint64_t maxRowId,
                                                        SCRow_deferredUploadJobSet& out) {
    CHECK_DB();
    Stmt s(m_db,
           "SELECT " DU_COLS " FROM deferred_upload_job_set WHERE row_id>? AND row_id<=? AND error_count!=0 "
           "ORDER BY row_id LIMIT 1",
           "deferredUploadJobSet_getErrAfterRowId");
    s.u64(afterRowId).u64(maxRowId);
    return getOne(s, out);
}

// Serves as the upper bound for deferredUploadJobSet_getErrAfterRowId(); an empty table gives 0.
int SyncConfigDb::deferredUploadJobSet_getMaxRowId(uint64_t& maxRowId) {
    CHECK_DB();
    Stmt s(m_db, "SELECT MAX(row_id) FROM deferred_upload_job_set", "deferredUploadJobSet_getMaxRowId");
    if (!s.ok()) return s.err();
    return getMax(s, maxRowId);
}

// Besides raising the count, this stores when to retry and why the job failed, replacing the
// values of the previous failure. The job moves to the end: as the last of rows 1 to 7 it becomes
// row 8, outside a pass bounded by 7.
int SyncConfigDb::deferredUploadJobSet_incErr(uint64_t rowId, uint64_t nextRetryTime, int64_t errorReason) {
    CHECK_DB();
    Stmt s(m_db,
           "UPDATE deferred_upload_job_set SET row_id=(SELECT MAX(row_id) FROM deferred_upload_job_set)+1,"
           "error_count=error_count+1,next_error_retry_time=?,error_reason=? WHERE row_id=?",
           "deferredUploadJobSet_incErr");
    // rowId is bound last, as its placeholder is in the WHERE clause; the sub-select for the new
    // id has none.
    s.u64(nextRetryTime).i64(errorReason).u64(rowId);
    return s.exec(true);
}

// Expects the id the job has now. Both a failure and a second add for the same path change it, and
// the old id then gives SYNC_AGENT_DB_NO_ROW.
int SyncConfigDb::deferredUploadJobSet_remove(uint64_t rowId) {
    CHECK_DB();
    Stmt s(m_db, "DELETE FROM deferred_upload_job_set WHERE row_id=?", "deferredUploadJobSet_remove");
    s.u64(rowId);
    return s.exec(true);
}
