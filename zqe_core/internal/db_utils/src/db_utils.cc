#include "db_utils.h"

#include <cstring>

#include "log.h"

namespace {

// Row check of the journal switch: logs a refused switch but always lets the statement
// go on, so a database that keeps another journal mode still opens.
int verifyWalMode(void* /*unused*/, int columns, char** values, char** names) {
    if (columns == 0) {
        LOG_ERROR("Expecting 1 column reporting journal_mode:%d", columns);
    }
    bool sawJournalMode = false;
    for (int i = 0; i < columns; ++i) {
        if (names[i] != nullptr && std::strcmp(names[i], "journal_mode") == 0) {
            sawJournalMode = true;
            if (values[i] == nullptr || std::strcmp(values[i], "wal") != 0) {
                LOG_ERROR("Setting wal journal_mode failed:(%s,%s)", names[i], values[i] != nullptr ? values[i] : "NULL");
            }
        }
    }
    if (!sawJournalMode) {
        LOG_ERROR("No journal_mode setting returned.  Columns returned:%d", columns);
        for (int i = 0; i < columns; ++i) {
            LOG_ERROR("  journal_mode column[%d]:(%s,%s)", i, names[i] != nullptr ? names[i] : "NULL",
                      values[i] != nullptr ? values[i] : "NULL");
        }
    }
    // A nonzero return would make sqlite3_exec stop with SQLITE_ABORT, and the open would then
    // close the handle and fail.
    return SQLITE_OK;
}

}  // namespace

int Util_OpenDbHandle(const std::string& dbPath, bool writable, bool create, sqlite3** dbOut) {
    if (dbOut == nullptr) {
        return SQLITE_MISUSE;
    }
    *dbOut = nullptr;
    int flags = SQLITE_OPEN_FULLMUTEX | (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    // SQLite accepts SQLITE_OPEN_CREATE only together with SQLITE_OPEN_READWRITE, so create
    // presupposes writable.
    if (create) {
        flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(dbPath.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        LOG_ERROR("Failed to open(write:%d, create:%d) db(%s):%d(%s)", writable, create, dbPath.c_str(), rc,
                  db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    } else {
        rc = sqlite3_busy_timeout(db, UTIL_DB_BUSY_TIMEOUT_MS);
        if (rc != SQLITE_OK) {
            LOG_ERROR("sqlite3_busy_timeout:%d", rc);
        } else if (writable) {
            char* errmsg = nullptr;
            // SQLite reads the file lazily, so a file that is no database passes the open and
            // fails here with SQLITE_NOTADB.
            rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", verifyWalMode, nullptr, &errmsg);
            if (rc != SQLITE_OK) {
                LOG_ERROR("Failed to enable WAL journaling(%s): %d(%d): %s", dbPath.c_str(), rc,
                          sqlite3_extended_errcode(db), errmsg != nullptr ? errmsg : "");
                sqlite3_free(errmsg);
            }
        }
    }
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 hands out a handle even when it fails; it must be closed too.
        const int closeRc = sqlite3_close(db);
        // A failed close is only logged; the caller gets the code of the step that failed first.
        if (closeRc != SQLITE_OK) {
            LOG_ERROR("sqlite3_close:%d, continuing", closeRc);
        }
        return rc;
    }
    *dbOut = db;
    return SQLITE_OK;
}
