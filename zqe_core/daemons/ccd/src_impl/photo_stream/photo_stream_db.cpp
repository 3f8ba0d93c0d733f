/*
 * Base for a job database in SQLite: it opens the file on first use, brings its schema to version
 * 2 and runs the SQL that callers hand it. Statements go through run(), which calls openDB()
 * first, so a closed database reopens by itself until CloseForGood() bars that. The public calls
 * and removeUnownedTmpFiles() take the recursive mutex; the query helpers do not, so their caller
 * must hold it, as they share the handle and the statement cache. SQLite failures come back as
 * negated result codes, beside the CCD and file error codes.
 */
#include "photo_stream_db.hpp"

#include <set>

#include "ccd_error.h"
#include "db_utils.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

// Negating keeps 0 as success and makes errors negative, e.g. SQLITE_BUSY (5) becomes -5, so run()
// can tell them from the positive SQLITE_ROW and SQLITE_DONE.
int PhotoStreamDb_SqliteCode(int sqliteResult) { return -sqliteResult; }

// Rebases a stored path onto the current directory, from its last "tmp/" on: "/old/tmp/a.jpg" with
// dir "/new/" gives "/new/tmp/a.jpg". No separator is inserted, so `dir` must bring its own; a
// path without "tmp/" gives an empty string.
std::string PhotoStreamDb_TmpPath(const std::string& dir, const std::string& storedPath) {
    const size_t at = storedPath.rfind("tmp/");
    if (at == std::string::npos) return "";
    return dir + storedPath.substr(at);
}

// The label and both scripts are kept as bare pointers and used at each open, so they must outlive
// the object; the admin table name is copied into the version query.
PhotoStreamDb::PhotoStreamDb(std::string dbPath, const char* label, const char* createScript, const char* admin,
                             const char* migrateV1)
    : dbPath_(std::move(dbPath)),
      label_(label),
      createScript_(createScript),
      versionSql_(std::string("SELECT value FROM ") + admin + " WHERE id=:id"),
      migrateV1_(migrateV1) {}

PhotoStreamDb::~PhotoStreamDb() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closeDB();
}

int PhotoStreamDb::removeUnownedTmpFiles(const char* jobsSql,
                                         const std::function<std::string(const SqliteStatement&)>& tmpPathOfRow,
                                         const std::string& tmpDir, const std::function<bool(const std::string&)>& ours) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::set<std::string> owned;
    int rv = openDB();
    if (rv == 0) {
        rv = run("visitJobs", jobsSql, {}, [&](const SqliteStatement& s) {
            const std::string path = tmpPathOfRow(s);
            // Ownership is compared by file name alone, so the directory part of a stored path
            // does not matter.
            if (!path.empty()) owned.insert(Util_GetFileName(path));
            return 0;
        });
    }
    // An incomplete owner list would make files of queued jobs look unowned, so nothing is deleted
    // unless the whole query succeeded.
    if (rv != 0) {
        LOG_ERROR("db error:%d", rv);
        return rv;
    }
    return Util_RemoveUnkeptFiles(tmpDir, ours, owned);
}

int PhotoStreamDb::Check() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return openDB();
}

// Deletes nothing by itself: the file goes in the next closeDB(), so this must be called before
// CloseForGood().
void PhotoStreamDb::MarkPurgeOnClose() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    purgeOnClose_ = true;
}

void PhotoStreamDb::CloseForGood() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The close comes before the flag is set, because closeDB() skips the purge once
    // closedForGood_ is true.
    closeDB();
    closedForGood_ = true;
}

// Leaves either a usable version 2 database or no handle at all: each failure path closes it, so a
// later call starts afresh.
int PhotoStreamDb::openDB() {
    if (db_ != nullptr) return 0;
    if (closedForGood_) return CCD_ERROR_NOT_INIT;
    int rv = Util_CreateParentDir(dbPath_.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", dbPath_.c_str());
        return rv;
    }
    rv = Util_OpenDbHandle(dbPath_, true, true, &db_);
    if (rv != SQLITE_OK) {
        LOG_ERROR("Util_OpenDbHandle(%s):%d", dbPath_.c_str(), rv);
        db_ = nullptr;
        return PhotoStreamDb_SqliteCode(rv);
    }
    char* msg = nullptr;
    rv = sqlite3_exec(db_, createScript_, nullptr, nullptr, &msg);
    if (rv != SQLITE_OK) {
        LOG_ERROR("Failed to test/create tables: %d, %s", PhotoStreamDb_SqliteCode(rv), msg ? msg : "");
        sqlite3_free(msg);
        closeDB();
        return PhotoStreamDb_SqliteCode(rv);
    }
    uint64_t version = 0;
    // This goes back through run() into openDB(), which returns at once because db_ is already
    // set. A missing version row yields CCD_ERROR_NOT_FOUND and fails the open.
    rv = runFirst("getAdminValue", versionSql_.c_str(), {1}, [&](const SqliteStatement& s) {
        version = static_cast<uint64_t>(s.columnInt64(0));
        return 0;
    });
    if (rv != 0) {
        LOG_ERROR("Failed to determine current schema version: %d", rv);
        closeDB();
        return rv;
    }
    // Version 1 is migrated in place, 2 passes through untouched, and 0 or anything above 2 is
    // refused, so a database with an unknown layout is never used.
    if (version == 1) {
        msg = nullptr;
        rv = sqlite3_exec(db_, migrateV1_, nullptr, nullptr, &msg);
        if (rv != SQLITE_OK) {
            LOG_ERROR("Failed to migrate schema from v1 to v2: %d, %s", PhotoStreamDb_SqliteCode(rv), msg ? msg : "");
            LOG_ERROR("Failed to migrate %s DB from v1 to v2: %d", label_, PhotoStreamDb_SqliteCode(rv));
            sqlite3_free(msg);
            closeDB();
            return PhotoStreamDb_SqliteCode(rv);
        }
    } else if (version == 0) {
        LOG_ERROR("Unhandled schema version: %llu", (unsigned long long)version);
        closeDB();
        return CCD_ERROR_NOT_SUPPORTED;
    } else if (version > 2) {
        LOG_ERROR("Unknown schema version %llu", (unsigned long long)version);
        closeDB();
        return CCD_ERROR_NOT_SUPPORTED;
    }
    return 0;
}

void PhotoStreamDb::closeDB() {
    if (db_ != nullptr) {
        // Cached statements belong to this connection and must go first: sqlite3_close refuses to
        // close while prepared statements remain.
        stmts_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
        LOG_DEBUG("Closed DB");
    }
    // Once closed for good the path is no longer this object's: the destructor runs when
    // the old engine's dispatcher ends, and by then the next engine may have its own
    // database (and write-ahead log) there. The purge deleted the file at CloseForGood.
    if (purgeOnClose_ && !closedForGood_) {
        const int rv = VPLFile_Delete(dbPath_.c_str());
        if (rv == 0 || rv == VPL_ERR_NOENT) {
            LOG_INFO("Deleted db file");
        } else {
            LOG_ERROR("Failed to delete db file: %d", rv);
        }
        // The write-ahead log and its index go with the database.
        VPLFile_Delete((dbPath_ + "-wal").c_str());
        VPLFile_Delete((dbPath_ + "-shm").c_str());
    }
}

// Binds the arguments in order from index 1 and steps through the rows. The visitor returns 0 to
// go on, 1 to stop with success, or another value to stop with that as the error; without a
// visitor the rows are just stepped over.
int PhotoStreamDb::run(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row) {
    int rv = openDB();
    if (rv != 0) return rv;
    SqliteStatement stmt(db_, function, PhotoStreamDb_SqliteCode, &stmts_);
    rv = stmt.prepare(sql);
    int index = 1;
    for (const Arg& a : args) {
        if (rv != 0) break;
        rv = a.isText ? stmt.bindText(index, a.s) : stmt.bindInt64(index, a.i);
        ++index;
    }
    while (rv == 0) {
        const int step = stmt.stepRead();
        if (step == SQLITE_ROW) {
            if (!row) continue;
            const int v = row(stmt);
            if (v == 0) continue;
            if (v != 1) {
                LOG_ERROR("visitor returned error %d", v);
                rv = v;
            }
            break;
        }
        // Only negative steps are errors; SQLITE_DONE is positive and ends the loop with rv still
        // 0.
        if (step < 0) rv = step;
        break;
    }
    return stmt.finalize(rv);
}

// For statements meant to change exactly one row. sqlite3_changes reports the latest INSERT,
// UPDATE or DELETE, so a SELECT here would be judged by an earlier write. With several rows
// changed the error does not undo them; that takes a rollback.
int PhotoStreamDb::runOne(const char* function, const char* sql, std::initializer_list<Arg> args) {
    int rv = run(function, sql, args);
    if (rv != 0) return rv;
    const int changed = sqlite3_changes(db_);
    if (changed == 0) return CCD_ERROR_NOT_FOUND;
    if (changed > 1) return CCD_ERROR_INTERNAL;
    return 0;
}

int PhotoStreamDb::runFirst(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row) {
    return runFirstNotIn(function, sql, args, nullptr, row);
}

// Hands `row` the first result whose column 0 is not in `skip`, so with a skip set the query must
// select the id first. With ids 4, 7, 9 and skip {4, 7}, `row` sees only 9; if all are skipped the
// result is CCD_ERROR_NOT_FOUND.
int PhotoStreamDb::runFirstNotIn(const char* function, const char* sql, std::initializer_list<Arg> args,
                                 const std::set<uint64_t>* skip, const RowFn& row) {
    bool seen = false;
    int rv = run(function, sql, args, [&](const SqliteStatement& s) {
        if (skip != nullptr && skip->count(static_cast<uint64_t>(s.columnInt64(0))) != 0) return 0;
        seen = true;
        const int v = row(s);
        // Success becomes 1 to end run() after this row; errors pass through unchanged.
        return v == 0 ? 1 : v;
    });
    if (rv != 0) return rv;
    return seen ? 0 : CCD_ERROR_NOT_FOUND;
}

// Both queries get the same arguments. The outputs are set together at the end, so a failure in
// either leaves both at 0 rather than one count without the other.
int PhotoStreamDb::countPair(const char* function, const char* firstSql, const char* secondSql,
                             std::initializer_list<Arg> args, uint32_t& first, uint32_t& second) {
    first = 0;
    second = 0;
    uint32_t a = 0, b = 0;
    auto take = [](uint32_t& n) {
        return [&n](const SqliteStatement& s) {
            n = static_cast<uint32_t>(s.columnInt64(0));
            return 0;
        };
    };
    int rv = runFirst(function, firstSql, args, take(a));
    if (rv == 0) rv = runFirst(function, secondSql, args, take(b));
    if (rv != 0) return rv;
    first = a;
    second = b;
    return 0;
}

int PhotoStreamDb::jobsState(const char* jobsSql, const char* failedSql, std::initializer_list<Arg> args,
                             ccd::FeatureSyncStateSummary& summary) {
    // Set ahead of the queries so that a database error leaves OUT_OF_SYNC, not a false IN_SYNC.
    summary.set_status(ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
    auto any = [&](const char* sql, bool& seen) {
        seen = false;
        return run("visitJobs", sql, args, [&](const SqliteStatement&) {
            seen = true;
            // One row proves existence, so the scan stops there.
            return 1;
        });
    };
    bool seen = false;
    bool failed = false;
    int rv = any(jobsSql, seen);
    if (rv == 0 && seen) rv = any(failedSql, failed);
    if (rv != 0) return rv;
    summary.set_status(!seen ? ccd::CCD_FEATURE_STATE_IN_SYNC
                       : failed ? ccd::CCD_FEATURE_STATE_OUT_OF_SYNC
                                : ccd::CCD_FEATURE_STATE_SYNCING);
    return 0;
}

int PhotoStreamDb::begin() { return run("beginTransaction", "BEGIN", {}); }
int PhotoStreamDb::commit() { return run("commitTransaction", "COMMIT", {}); }
void PhotoStreamDb::rollback() {
    // With no open handle there is no transaction to undo, and run() would reopen the database
    // just to issue a ROLLBACK that fails.
    if (db_ != nullptr) run("rollbackTransaction", "ROLLBACK", {});
}
