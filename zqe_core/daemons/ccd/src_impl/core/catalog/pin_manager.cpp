/*
 * Keeps a small SQLite table that maps a local path to a media object id and a device id. The
 * module functions at the end take the mutex, check the initialised flag and call the one global
 * database holder; insert and remove by path also go through a transaction wrapper. The holder
 * prepares, binds and steps each statement through its statement cache and turns SQLite results
 * into negative codes. The directory has to be set before Init, since Init builds the database
 * path from it, and Init has to come before the item operations, which otherwise refuse. Destroy
 * closes the connection and makes them refuse again.
 */
#include "pin_manager.hpp"

#include "SqliteStatement.hpp"
#include "ccd_error.h"
#include "db_utils.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_th.h"

namespace {

// Runs on every open, so each step must tolerate an existing database: IF NOT EXISTS keeps the
// tables and their rows, and OR IGNORE keeps a version row already stored under id 1. The primary
// key on path is what lets an insert replace the earlier row of that path.
const char* const kSchema =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS db_attr (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO db_attr VALUES (1, 1);"
    "CREATE TABLE IF NOT EXISTS pin_item (path TEXT,object_id TEXT,device_id INTEGER,PRIMARY KEY(path));"
    "COMMIT;";

// SQLite result codes are positive, so negating keeps them apart from success: SQLITE_FULL (13)
// becomes -13. SQLITE_ERROR (1) becomes -1, the same value as PIN_MANAGER_ERR_NO_DB.
int negatedSqlite(int sqliteResult) { return -sqliteResult; }

// Guards the three variables below; each module function holds it for its whole run, so a
// transaction of one thread is not mixed with statements of another.
VPLMutex__t pinMediaMutex = VPLMUTEX_INIT;
// Tells that Init has run, not that a connection exists: after a failed open it is true while the
// holder has no handle, and the holder's own null checks then answer.
bool pinMediaInitialized = false;
PinnedMediaDBManager pinnedMediaDB;
std::string pinDirectory;

// Runs the steps of one write in a transaction; a failed step rolls the transaction back.
template <class Write>
int writeInTransaction(Write write) {
    int rc = pinnedMediaDB.beginTransaction();
    // No transaction was opened here, so there is nothing to roll back.
    if (rc != 0) return rc;
    rc = write();
    if (rc == 0) rc = pinnedMediaDB.commitTransaction();
    // Also reached when COMMIT itself fails, because SQLite can leave the transaction open then
    // (when busy, for instance) and the next BEGIN would fail. The rollback's own result is
    // dropped so that the caller gets the first failure.
    if (rc != 0) (void)pinnedMediaDB.rollbackTransaction();
    return rc;
}

int noDbHandle(const char* function) {
    LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function, "No db handle.");
    return PIN_MANAGER_ERR_NO_DB;
}

int refuseUninitialized() {
    LOG_ERROR("Need to call PinnedMediaManager_Init()");
    return CCD_ERROR_NOT_INIT;
}

}  // namespace

// ----- Database holder -------------------------------------------------------------------

int PinnedMediaDBManager::openDb(const std::string& pinDir) {
    // Closing first lets Init be repeated, to retry a failed open or to move to a new directory,
    // without leaking the earlier connection.
    closeDb();
    if (pinDir.empty()) {
        // A relative "db" would land in whatever folder the process runs in.
        LOG_ERROR("No pin directory set");
        return PIN_MANAGER_ERR_NO_DB;
    }
    // Plain concatenation, so the directory must end in a slash: "/a/pin/" gives "/a/pin/db",
    // while "/a/pin" would give "/a/pindb".
    dbPath_ = pinDir + "db";
    int rc = Util_CreatePathEx(dbPath_.c_str(), false, false);
    if (rc != 0) {
        LOG_ERROR("Failed to create directory for %s", dbPath_.c_str());
        return rc;
    }
    rc = Util_OpenDbHandle(dbPath_, true, true, &db_);
    if (rc != 0) {
        LOG_ERROR("Util_OpenDbHandle(%s):%d", dbPath_.c_str(), rc);
        db_ = nullptr;
        return negatedSqlite(rc);
    }
    if (db_ == nullptr) return noDbHandle(__func__);
    char* message = nullptr;
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        LOG_ERROR("Failed to test/create tables: %d, %s", rc, message != nullptr ? message : "");
        // The message is allocated by SQLite and belongs to this function; it is freed only after
        // it was logged, and a null pointer is harmless here.
        sqlite3_free(message);
        // A script that stopped between BEGIN and COMMIT leaves its transaction open; closing the
        // connection discards it.
        closeDb();
        return negatedSqlite(rc);
    }
    return 0;
}

void PinnedMediaDBManager::closeDb() {
    if (db_ == nullptr) return;
    // Must precede sqlite3_close, which refuses with SQLITE_BUSY while prepared statements of the
    // connection remain.
    statements_.clear();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        LOG_ERROR("sqlite3_close:%d", rc);
    }
    db_ = nullptr;
}

// For SQL without parameters. As in the other statement methods, each step runs only while rc is
// 0, and finalize is reached on every path with the code so far.
int PinnedMediaDBManager::runWrite(const char* function, const char* sql) {
    if (db_ == nullptr) return noDbHandle(function);
    SqliteStatement stmt(db_, function, negatedSqlite, &statements_);
    int rc = stmt.prepare(sql);
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

int PinnedMediaDBManager::insertPinnedMediaItem(const std::string& path, const std::string& objectId,
                                                uint64_t deviceId) {
    if (db_ == nullptr) return noDbHandle(__func__);
    SqliteStatement stmt(db_, __func__, negatedSqlite, &statements_);
    // Pinning a path twice leaves one row with the second object. The same object pinned under two
    // paths gives two rows, since only path is unique.
    int rc = stmt.prepare("INSERT OR REPLACE INTO pin_item (path,object_id,device_id) VALUES (?,?,?)");
    if (rc == 0) rc = stmt.bindText(1, path);
    if (rc == 0) rc = stmt.bindText(2, objectId);
    // SQLite integers are signed, so the id is stored as the same 64 bits: 0xFFFFFFFFFFFFFFFF is
    // kept as -1. Reads cast back, and comparisons stay exact because the same cast is used in
    // each WHERE binding.
    if (rc == 0) rc = stmt.bindInt64(3, static_cast<int64_t>(deviceId));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

int PinnedMediaDBManager::deletePinnedMediaItem(const std::string& path) {
    if (db_ == nullptr) return noDbHandle(__func__);
    SqliteStatement stmt(db_, __func__, negatedSqlite, &statements_);
    int rc = stmt.prepare("DELETE FROM pin_item WHERE path=?");
    if (rc == 0) rc = stmt.bindText(1, path);
    // A DELETE that matches no row still succeeds, so an unknown path gives 0.
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Shared by both lookups. The SQL must select path, object_id and device_id in that order; its
// first placeholder takes the text, and a second one exists exactly when deviceId is not null.
int PinnedMediaDBManager::selectItem(const char* function, const char* sql, const std::string& text,
                                     const uint64_t* deviceId, pinned_media_item& item) {
    if (db_ == nullptr) return noDbHandle(function);
    SqliteStatement stmt(db_, function, negatedSqlite, &statements_);
    int rc = stmt.prepare(sql);
    if (rc == 0) rc = stmt.bindText(1, text);
    if (rc == 0 && deviceId != nullptr) rc = stmt.bindInt64(2, static_cast<int64_t>(*deviceId));
    if (rc == 0) {
        const int step = stmt.stepRead();
        if (step == SQLITE_ROW) {
            // Checked before reading because SQLite would otherwise convert silently, a NULL
            // device_id reading as 0, for example. All three columns must pass before item is
            // written, so a bad row leaves it unchanged.
            const int expected[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER};
            for (int col = 0; col < 3 && rc == 0; col++) {
                if (stmt.columnType(col) != expected[col]) {
                    LOGPrint(LOG_LEVEL_WARN, __FILE__, __LINE__, function, "Bad column type index: %d", col);
                    rc = PIN_MANAGER_ERR_NO_DB;
                }
            }
            if (rc == 0) {
                item.path = stmt.columnText(0);
                item.object_id = stmt.columnText(1);
                item.device_id = static_cast<uint64_t>(stmt.columnInt64(2));
            }
        } else if (step == SQLITE_DONE || step == SQLITE_OK) {
            rc = CCD_ERROR_NOT_FOUND;
        } else {
            rc = step;
        }
    }
    return stmt.finalize(rc);
}

int PinnedMediaDBManager::selectPinnedMediaItem(const std::string& path, pinned_media_item& item) {
    return selectItem(__func__, "SELECT path, object_id, device_id FROM pin_item WHERE path=? ", path, nullptr, item);
}

int PinnedMediaDBManager::selectPinnedMediaItem(const std::string& objectId, uint64_t deviceId,
                                                pinned_media_item& item) {
    // The primary key covers path only, so this lookup scans the table, and just the first
    // matching row is read.
    return selectItem(__func__, "SELECT path, object_id, device_id FROM pin_item WHERE object_id=? AND device_id=?",
                      objectId, &deviceId, item);
}

int PinnedMediaDBManager::deleteAllPinnedMediaItems() { return runWrite(__func__, "DELETE FROM pin_item"); }

int PinnedMediaDBManager::deleteAllRelatedPinnedMediaItems(uint64_t deviceId) {
    if (db_ == nullptr) return noDbHandle(__func__);
    SqliteStatement stmt(db_, __func__, negatedSqlite, &statements_);
    int rc = stmt.prepare("DELETE FROM pin_item WHERE device_id=?");
    if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(deviceId));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

int PinnedMediaDBManager::getSchemaVersion(uint64_t& version) {
    if (db_ == nullptr) return noDbHandle(__func__);
    SqliteStatement stmt(db_, __func__, negatedSqlite, &statements_);
    int rc = stmt.prepare("SELECT id, value FROM db_attr WHERE id=1");
    if (rc == 0) {
        const int step = stmt.stepRead();
        if (step == SQLITE_ROW) {
            // Column 1 is value; id is selected as column 0 but not read. The output is assigned
            // only when the type fits.
            if (stmt.columnType(1) != SQLITE_INTEGER) {
                LOG_WARN("Bad column type index: %d", 1);
                rc = PIN_MANAGER_ERR_NO_DB;
            } else {
                version = static_cast<uint64_t>(stmt.columnInt64(1));
            }
        } else if (step == SQLITE_DONE || step == SQLITE_OK) {
            rc = CCD_ERROR_NOT_FOUND;
        } else {
            rc = step;
        }
    }
    return stmt.finalize(rc);
}

// A plain BEGIN is deferred: SQLite takes no write lock until the first write, so a busy database
// shows up in the write step or at COMMIT.
int PinnedMediaDBManager::beginTransaction() { return runWrite(__func__, "BEGIN"); }

int PinnedMediaDBManager::commitTransaction() { return runWrite(__func__, "COMMIT"); }

int PinnedMediaDBManager::rollbackTransaction() { return runWrite(__func__, "ROLLBACK"); }

// ----- Module ----------------------------------------------------------------------------

void PinnedMediaManager_SetPinDir(const std::string& pinDir) {
    // Changes only the stored string; a connection already open stays on its old file.
    MutexAutoLock lock(&pinMediaMutex);
    pinDirectory = pinDir;
}

int PinnedMediaManager_Init() {
    MutexAutoLock lock(&pinMediaMutex);
    const int openRc = pinnedMediaDB.openDb(pinDirectory);
    if (openRc != 0) {
        LOG_ERROR("Failed to open pin_manager db, rv = %d", openRc);
    }
    // Set whatever the open gave, so later operations report the missing handle instead of
    // CCD_ERROR_NOT_INIT.
    pinMediaInitialized = true;
    uint64_t version = 0;
    // Also serves as a first read of the database. After a failed open it returns
    // PIN_MANAGER_ERR_NO_DB, so such an Init logs both an error and a warning.
    const int rc = pinnedMediaDB.getSchemaVersion(version);
    if (rc != 0) {
        LOG_WARN("Failed to get pin_manager db schema version, rv = %d", rc);
    } else {
        LOG_INFO("Current schema version of pin_manager: %llu", static_cast<unsigned long long>(version));
    }
    // A failed open is told by its own code (a full disk's, say), not by the missing
    // handle that the schema read then finds.
    return openRc != 0 ? openRc : rc;
}

int PinnedMediaManager_Destroy() {
    MutexAutoLock lock(&pinMediaMutex);
    // Does nothing without a connection, so Destroy may be repeated or follow a failed Init.
    pinnedMediaDB.closeDb();
    pinMediaInitialized = false;
    return 0;
}

int PinnedMediaManager_InsertOrUpdatePinnedMediaItem(const std::string& path, const std::string& objectId,
                                                     uint64_t deviceId) {
    MutexAutoLock lock(&pinMediaMutex);
    if (!pinMediaInitialized) return refuseUninitialized();
    const int rc =
        writeInTransaction([&] { return pinnedMediaDB.insertPinnedMediaItem(path, objectId, deviceId); });
    if (rc != 0) {
        LOG_ERROR("Failed to insert pinned_media_item, rv = %d (path=%s, object_id=%s, device_id=%llu)", rc,
                  path.c_str(), objectId.c_str(), static_cast<unsigned long long>(deviceId));
    }
    return rc;
}

int PinnedMediaManager_RemovePinnedMediaItem(const std::string& path) {
    MutexAutoLock lock(&pinMediaMutex);
    if (!pinMediaInitialized) return refuseUninitialized();
    const int rc = writeInTransaction([&] { return pinnedMediaDB.deletePinnedMediaItem(path); });
    if (rc != 0) {
        LOG_ERROR("Failed to delete pinned_media_item, rv = %d (path=%s)", rc, path.c_str());
    }
    return rc;
}

int PinnedMediaManager_GetPinnedMediaItem(const std::string& path, pinned_media_item& item) {
    MutexAutoLock lock(&pinMediaMutex);
    if (!pinMediaInitialized) return refuseUninitialized();
    const int rc = pinnedMediaDB.selectPinnedMediaItem(path, item);
    // A path without a row is a normal answer and is logged at debug level only; the code still
    // goes to the caller.
    if (rc == CCD_ERROR_NOT_FOUND) {
        LOG_DEBUG("No such item in database. (path=%s)", path.c_str());
    } else if (rc != 0) {
        LOG_ERROR("Failed to get pinned_media_item, rv = %d (path=%s)", rc, path.c_str());
    }
    return rc;
}

int PinnedMediaManager_GetPinnedMediaItem(const std::string& objectId, uint64_t deviceId, pinned_media_item& item) {
    MutexAutoLock lock(&pinMediaMutex);
    if (!pinMediaInitialized) return refuseUninitialized();
    const int rc = pinnedMediaDB.selectPinnedMediaItem(objectId, deviceId, item);
    if (rc == CCD_ERROR_NOT_FOUND) {
        LOG_DEBUG("No such item in database. (object_id=%s, device_id=%llu)", objectId.c_str(),
                  static_cast<unsigned long long>(deviceId));
    } else if (rc != 0) {
        LOG_ERROR("Failed to get pinned_media_item, rv = %d (object_id=%s, device_id=%llu)", rc, objectId.c_str(),
                  static_cast<unsigned long long>(deviceId));
    }
    return rc;
}

int PinnedMediaManager_RemoveAllPinnedMediaItems() {
    MutexAutoLock lock(&pinMediaMutex);
    if (!pinMediaInitialized) return refuseUninitialized();
    // Needs no explicit transaction: a single DELETE outside one is atomic in SQLite, so either
    // all rows go or none.
    const int rc = pinnedMediaDB.deleteAllPinnedMediaItems();
    if (rc != 0) {
        LOG_ERROR("Failed to remove all pinned media items, rv = %d", rc);
    }
    return rc;
}

int PinnedMediaManager_RemoveAllPinnedMediaItemsByDeviceId(uint64_t deviceId) {
    MutexAutoLock lock(&pinMediaMutex);
    if (!pinMediaInitialized) return refuseUninitialized();
    // Also a single atomic DELETE; a device without rows gives 0.
    const int rc = pinnedMediaDB.deleteAllRelatedPinnedMediaItems(deviceId);
    if (rc != 0) {
        LOG_ERROR("Failed to remove all pinned media items by device_id, rv = %d", rc);
    }
    return rc;
}
