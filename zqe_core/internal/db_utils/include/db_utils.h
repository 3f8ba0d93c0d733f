// Opening an SQLite database with the daemon's settings.
#ifndef ZQE_DB_UTILS_H
#define ZQE_DB_UTILS_H

#include <string>

#include <sqlite3.h>

// Milliseconds a statement waits for another connection's lock before SQLITE_BUSY.
#define UTIL_DB_BUSY_TIMEOUT_MS 60000

// Opens the database at `dbPath` in SQLite's serialized (full mutex) mode, so the handle
// may be used from several threads; read-write when `writable`, else read-only;
// created when missing only with `create`. Sets the busy time-out
// (UTIL_DB_BUSY_TIMEOUT_MS) and, for a writable handle, switches the database to the
// write-ahead log ("PRAGMA journal_mode=WAL"). A database that keeps another journal
// mode (an in-memory one answers "memory") is logged and used in that mode; a
// read-only handle runs no pragma and leaves the journal mode as it is.
//
// On success returns 0 (SQLITE_OK) with the open handle in *dbOut; the caller closes it
// with sqlite3_close. On failure returns the failing SQLite result code (a positive
// number, not a platform code), logs it, and leaves *dbOut null with no handle open;
// SQLITE_MISUSE for a null dbOut. Thread-safe.
int Util_OpenDbHandle(const std::string& dbPath, bool writable, bool create, sqlite3** dbOut);

#endif
