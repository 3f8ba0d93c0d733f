// The pinned-media store: which media object of which media server each local file kept
// on the device holds, so that the daemon can serve it without reaching the server.
// One SQLite database per device at <pin directory>db (<daemon root>/pin/db); its rows
// persist across sign-ins and restarts.
//
// The module operations (PinnedMediaManager_*) are safe for concurrent use: one
// process-wide re-entrant mutex serialises them. Every operation but Init and Destroy
// refuses with CCD_ERROR_NOT_INIT (-14141, logged "Need to call
// PinnedMediaManager_Init()") while the store is not initialised.
//
// Results: 0, or a negative code: CCD_ERROR_NOT_INIT; CCD_ERROR_NOT_FOUND (-14174) no
// such item; PIN_MANAGER_ERR_NO_DB (-1) no database connection or a column of the wrong
// type; the negated SQLite result of a failed prepare, bind, step or finalize.
// A failing write rolls its transaction back, so the connection is never left inside
// an open transaction.
#ifndef ZQE_PIN_MANAGER_HPP
#define ZQE_PIN_MANAGER_HPP

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "SqliteStatement.hpp"

#define PIN_MANAGER_ERR_NO_DB (-1)
#define PIN_MANAGER_SCHEMA_VERSION 1

struct pinned_media_item {
    std::string path;       // local path of the pinned file
    std::string object_id;  // the media object's id in the media server's catalog
    uint64_t device_id = 0; // cloud device id of the media server
};

// Sets the pin directory, ending in "/", in which PinnedMediaManager_Init opens "db".
// The daemon core gives it its storage path ("<daemon root>/pin/") at start-up, before
// the first Init; tests give a temporary folder. Takes effect at the next Init.
void PinnedMediaManager_SetPinDir(const std::string& pinDir);

// Opens (creating when missing) the database and marks the store initialised, even when
// the open fails (reads then give PIN_MANAGER_ERR_NO_DB, writes the same code); the next
// Init retries the open. Returns the open's code when it failed (the folder's, or the
// negated SQLite code: a full disk is told as such), else the result of reading the
// schema version: 0, PIN_MANAGER_ERR_NO_DB, CCD_ERROR_NOT_FOUND (no version row) or a
// negated SQLite code.
int PinnedMediaManager_Init();

// Closes the database and marks the store uninitialised. Always 0.
int PinnedMediaManager_Destroy();

// Records `path` as holding object `objectId` of media server `deviceId`, replacing any
// row of that path, in one transaction. 0 or a negative code (the transaction rolled back).
int PinnedMediaManager_InsertOrUpdatePinnedMediaItem(const std::string& path, const std::string& objectId,
                                                     uint64_t deviceId);

// Removes the row of `path` (0 also when there is none), in one transaction.
int PinnedMediaManager_RemovePinnedMediaItem(const std::string& path);

// Fills `item` with the row of `path`; CCD_ERROR_NOT_FOUND when there is none. `item` is
// changed only on success.
int PinnedMediaManager_GetPinnedMediaItem(const std::string& path, pinned_media_item& item);

// Fills `item` with a row holding object `objectId` of media server `deviceId` (the
// first SQLite returns when there are several).
int PinnedMediaManager_GetPinnedMediaItem(const std::string& objectId, uint64_t deviceId, pinned_media_item& item);

// Removes every row.
int PinnedMediaManager_RemoveAllPinnedMediaItems();

// Removes every row of media server `deviceId`.
int PinnedMediaManager_RemoveAllPinnedMediaItemsByDeviceId(uint64_t deviceId);

// The store's database holder; the module above is its only user and serialises every
// call (REQUIRES: external synchronization). Statements come from the connection's
// statement cache and are handed back on every path; failures are logged under the
// operation's name.
class PinnedMediaDBManager {
public:
    PinnedMediaDBManager() = default;
    // Frees the path only: closing is the module's job.
    ~PinnedMediaDBManager() = default;
    PinnedMediaDBManager(const PinnedMediaDBManager&) = delete;
    PinnedMediaDBManager& operator=(const PinnedMediaDBManager&) = delete;

    // Opens "<pinDir>db", creating missing folders and the file, and runs the schema
    // script. On failure no connection is held.
    int openDb(const std::string& pinDir);
    void closeDb();
    int insertPinnedMediaItem(const std::string& path, const std::string& objectId, uint64_t deviceId);
    int deletePinnedMediaItem(const std::string& path);
    int selectPinnedMediaItem(const std::string& path, pinned_media_item& item);
    int selectPinnedMediaItem(const std::string& objectId, uint64_t deviceId, pinned_media_item& item);
    int deleteAllPinnedMediaItems();
    int deleteAllRelatedPinnedMediaItems(uint64_t deviceId);
    int getSchemaVersion(uint64_t& version);
    int beginTransaction();
    int commitTransaction();
    int rollbackTransaction();

private:
    int runWrite(const char* function, const char* sql);
    int selectItem(const char* function, const char* sql, const std::string& text, const uint64_t* deviceId,
                   pinned_media_item& item);

    sqlite3* db_ = nullptr;
    // Cleared before the connection closes.
    SqliteStatementCache statements_;
    std::string dbPath_;
};

#endif
