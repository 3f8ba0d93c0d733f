/*
 * Opens the document database and runs its SQL through one common path that prepares, binds, steps
 * and finalizes. The single-row write, the first-row query and the transaction calls are all thin
 * layers over run(), so they share its error codes and its cache of prepared statements. A
 * connection must be opened before use, and closing it empties that cache first. Callers group
 * several writes between begin and commit, and use rollback when one of them fails.
 */
#include "doc_db.hpp"

#include "ccd_error.h"
#include "db_utils.h"
#include "file_utils.h"
#include "log.h"

// Immediate: the queue and the document sync-down each open the file, and a deferred
// script that read the schema before the other's commit could not write afterwards
// (SQLite refuses at once rather than waiting), which stopped the sync-down's start.
const char kDocDbSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS version (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO version VALUES (1, 0);"
    "INSERT OR IGNORE INTO version VALUES (2, 1);"
    "CREATE TABLE IF NOT EXISTS component (id INTEGER PRIMARY KEY, name TEXT NOT NULL, ctime INTEGER NOT NULL, "
    "mtime INTEGER NOT NULL, origin_dev INTEGER, cur_rev INTEGER NOT NULL, cksum INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS revision (compid INTEGER NOT NULL, rev INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime INTEGER NOT NULL, update_dev INTEGER, hash STRING, cksum STRING, UNIQUE (compid), FOREIGN KEY (compid) "
    "REFERENCES component (id));"
    "CREATE INDEX IF NOT EXISTS i_rev_by_compid ON revision (compid);"
    "CREATE TABLE IF NOT EXISTS request (id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER NOT NULL, did INTEGER NOT "
    "NULL, type INTEGER NOT NULL, name STRING, newname STRING, mtime INTEGER, fpath STRING, tpath STRING, dloc "
    "STRING, compid INTEGER, baserev INTEGER, docname STRING,  conttype STRING, retry INTEGER);"
    "CREATE TABLE IF NOT EXISTS sd_version (did INTEGER PRIMARY KEY NOT NULL UNIQUE, version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sd_job (id INTEGER PRIMARY KEY AUTOINCREMENT, did INTEGER NOT NULL, docname STRING, "
    "compid INTEGER NOT NULL, lpath STRING NOT NULL, add_ts INTEGER NOT NULL, disp_ts INTEGER, dl_path STRING, "
    "dl_try_ts INTEGER, dl_failed INTEGER DEFAULT 0, dl_done_ts INTEGER, dl_rev INTEGER, cb_try_ts INTEGER, "
    "cb_failed INTEGER DEFAULT 0, cb_done_ts INTEGER, UNIQUE (did, docname));"
    " COMMIT;";

// SQLite result codes are positive, so negating them fits the daemon's rule of 0 or a negative
// code: SQLITE_BUSY (5) becomes -5 and SQLITE_OK stays 0.
int DocDb_SqliteCode(int sqliteResult) { return -sqliteResult; }

std::string DocDb_TmpPath(const std::string& workDir, const std::string& stored) {
    // Searching from the end drops whatever precedes the last "tmp/". With the work directory
    // "/r/dtarnwell/", both "tmp/sd_7" and "/old/tmp/sd_7" give "/r/dtarnwell/tmp/sd_7". Callers
    // must check for the empty result before using it as a path.
    const size_t at = stored.rfind("tmp/");
    if (at == std::string::npos) return "";
    return workDir + stored.substr(at);
}

int DocDb::open(Owner owner) {
    if (db_ != nullptr) return 0;
    int rv = Util_CreateParentDir(dbPath_.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", dbPath_.c_str());
        return rv;
    }
    rv = Util_OpenDbHandle(dbPath_, true, true, &db_);
    if (rv != SQLITE_OK) {
        LOG_ERROR("Util_OpenDbHandle(%s):%d", dbPath_.c_str(), rv);
        // SQLite can hand out a handle even when opening fails, and that handle must still be
        // closed. Resetting the pointer keeps isOpen() false and lets a later open() try again.
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
        return DocDb_SqliteCode(rv);
    }
    char* message = nullptr;
    rv = sqlite3_exec(db_, kDocDbSchema, nullptr, nullptr, &message);
    if (rv != SQLITE_OK) {
        if (owner == kQueue) {
            LOG_ERROR("Failed to create tables: %d, %s", rv, message != nullptr ? message : "");
        } else {
            LOG_ERROR("Failed to test/create tables: %d, %s", rv, message != nullptr ? message : "");
        }
        sqlite3_free(message);
        // A script that fails after its BEGIN leaves the transaction open, so it is rolled back
        // before the close. If BEGIN itself failed there is nothing to roll back, and the ignored
        // result covers that case.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
        return DocDb_SqliteCode(rv);
    }
    return 0;
}

void DocDb::close(Owner owner) {
    if (db_ == nullptr) return;
    // The kept statements must be finalized first: sqlite3_close refuses with SQLITE_BUSY while a
    // prepared statement exists, and the connection would stay open with its pointer lost.
    stmts_.clear();
    const int rv = sqlite3_close(db_);
    if (rv != SQLITE_OK) LOG_ERROR("Failed to close db: %d", rv);
    db_ = nullptr;
    if (owner == kQueue) {
        LOG_INFO("Closed DB");
    } else {
        LOG_DEBUG("Closed DB");
    }
}

int DocDb::run(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row) {
    if (db_ == nullptr) return CCD_ERROR_NOT_INIT;
    SqliteStatement st(db_, function, DocDb_SqliteCode, &stmts_);
    int rv = st.prepare(sql);
    // SQLite numbers parameters from 1. The first failed bind ends the loop, and the non-zero code
    // then also skips the stepping, so a half-bound statement never runs.
    int index = 1;
    for (const Arg& a : args) {
        if (rv != 0) break;
        switch (a.kind) {
        case Arg::kNull: rv = st.bindNull(index); break;
        case Arg::kInt: rv = st.bindInt64(index, a.i); break;
        case Arg::kText: rv = st.bindText(index, a.s); break;
        }
        ++index;
    }
    while (rv == 0) {
        const int step = st.stepRead();
        if (step == SQLITE_ROW) {
            // Without a visitor the rows are read and dropped, so the statement still runs to its
            // end.
            if (!row) continue;
            const int r = row(st);
            if (r == 0) continue;
            // A visitor's 1 is an early stop without error and becomes 0; another non-zero value
            // is returned to the caller as it is.
            rv = r == 1 ? 0 : r;
            break;
        }
        if (step < 0) rv = step;
        break;
    }
    return st.finalize(rv);
}

int DocDb::runOne(const char* function, const char* sql, std::initializer_list<Arg> args) {
    const int rv = run(function, sql, args);
    if (rv != 0) return rv;
    // sqlite3_changes describes the latest INSERT, UPDATE or DELETE on this connection, so it is
    // read straight after the run and suits only such statements. When more than one row changed,
    // the write has already happened; only a rollback of a surrounding transaction undoes it.
    const int changed = sqlite3_changes(db_);
    if (changed == 0) return CCD_ERROR_NOT_FOUND;
    return changed == 1 ? 0 : CCD_ERROR_INTERNAL;
}

int DocDb::runFirst(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row) {
    bool found = false;
    const int rv = run(function, sql, args, [&](const SqliteStatement& s) {
        found = true;
        const int r = row(s);
        // Turning 0 into 1 makes run() stop after the first row, while a visitor's error code
        // passes through. The flag separates an empty result from a visited row, since run()
        // returns 0 for both.
        return r == 0 ? 1 : r;
    });
    if (rv != 0) return rv;
    return found ? 0 : CCD_ERROR_NOT_FOUND;
}

// IMMEDIATE: the queue and document sync-down write the file on two connections. A
// deferred transaction that reads first and then writes while the other connection
// writes fails at once with SQLITE_BUSY (the busy timeout cannot help it); an immediate
// one waits for the write lock at its start.
int DocDb::begin() { return run("begin", "BEGIN IMMEDIATE", {}); }
int DocDb::commit() { return run("commit", "COMMIT", {}); }
void DocDb::rollback() {
    if (db_ != nullptr) run("rollback", "ROLLBACK", {});
}
