/*
 * Keeps a user's media catalog in one SQLite file: tracks, albums, videos and photos per media
 * server, the collections they belong to, and a version row. createOrOpenMetadataDB comes first;
 * it opens a usable file or replaces it, and tells the caller whether to populate it. Writes
 * replace whole rows by primary key and run inside whatever transaction the caller has begun.
 * Queries describe themselves in a QuerySpec, and runQuery adds the caller's search and sort,
 * binds the values and turns rows into protobuf objects. The methods share the connection db_ and
 * the statement cache, which must be emptied before the connection closes.
 */
#include "McaDb.hpp"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <span>
#include <string_view>

#include "McaQueryGrammar.hpp"
#include "SqliteStatement.hpp"
#include "ccd_error.h"
#include "db_utils.h"
#include "log.h"
#include "vpl_fs.h"

using media_metadata::CatalogType_t;
using media_metadata::ContentDirectoryObject;
using media_metadata::MCAMetadataQueryObject;

namespace {

// Given to the statements as their error translator, so that SQLite results reach callers as this
// module's codes.
int toMcaCode(int sqliteResult) { return CCD_McaDbSqliteToCode(sqliteResult); }

// The media tables are keyed by object id and server, so two servers may use the same object id,
// and INSERT OR REPLACE depends on that key to overwrite a row. The key of collections leaves out
// catalog_type: storing the same id for a server under another type replaces the row. IF NOT
// EXISTS lets the script run on a file that already has the tables.
const char* const kCreateTables =
    "CREATE TABLE IF NOT EXISTS version ("
    "id INTEGER PRIMARY KEY, user_id INTEGER, mca_schema_version INTEGER, initialized INTEGER);"
    "CREATE TABLE IF NOT EXISTS collections ("
    "cloud_pc_id INTEGER, collection_id TEXT, catalog_type INTEGER, timestamp INTEGER, "
    "PRIMARY KEY (cloud_pc_id, collection_id));"
    "CREATE TABLE IF NOT EXISTS music_tracks ("
    "object_id TEXT, cloud_pc_id_ref INTEGER, collection_id_ref TEXT, media_source INTEGER, "
    "absolute_path TEXT, title TEXT, artist TEXT, album_id_ref TEXT, album_name TEXT, album_artist TEXT, "
    "track_number INTEGER, genre TEXT, duration_sec INTEGER, file_size INTEGER, date_time INTEGER, "
    "file_format TEXT, date_time_updated INTEGER, checksum TEXT, length INTEGER, composer TEXT, "
    "disk_number TEXT, year TEXT, "
    "PRIMARY KEY (object_id, cloud_pc_id_ref));"
    "CREATE INDEX IF NOT EXISTS music_tracks_index ON music_tracks (title, track_number);"
    "CREATE TABLE IF NOT EXISTS music_albums ("
    "object_id TEXT, cloud_pc_id_ref INTEGER, collection_id_ref TEXT, media_source INTEGER, "
    "album_name TEXT, album_artist TEXT, album_thumbnail TEXT, "
    "PRIMARY KEY (object_id, cloud_pc_id_ref));"
    "CREATE INDEX IF NOT EXISTS music_albums_index ON music_albums (album_name);"
    "CREATE TABLE IF NOT EXISTS videos ("
    "object_id TEXT, cloud_pc_id_ref INTEGER, collection_id_ref TEXT, media_source INTEGER, "
    "absolute_path TEXT, title TEXT, thumbnail TEXT, album_name TEXT, duration_sec INTEGER, "
    "file_size INTEGER, date_time INTEGER, file_format TEXT, date_time_updated INTEGER, "
    "PRIMARY KEY (object_id, cloud_pc_id_ref));"
    "CREATE INDEX IF NOT EXISTS videos_index ON videos (title);"
    "CREATE TABLE IF NOT EXISTS photos ("
    "object_id TEXT, cloud_pc_id_ref INTEGER, collection_id_ref TEXT, media_source INTEGER, "
    "absolute_path TEXT, title TEXT, thumbnail TEXT, album_name TEXT, file_size INTEGER, "
    "date_time INTEGER, file_format TEXT, date_time_updated INTEGER, dimensions TEXT, orientation INTEGER, "
    "PRIMARY KEY (object_id, cloud_pc_id_ref));"
    "CREATE INDEX IF NOT EXISTS photos_index ON photos (title);";

// Column names a search or sort text may name, per queried table.
constexpr std::string_view kTrackColumns[] = {
    "object_id",   "cloud_pc_id_ref", "collection_id_ref", "media_source", "absolute_path", "title",
    "artist",      "album_id_ref",    "album_name",        "album_artist", "track_number",  "genre",
    "duration_sec", "file_size",      "date_time",         "file_format",  "date_time_updated",
    "checksum",    "length",          "composer",          "disk_number",  "year"};
// The columns of music_albums. The track count and size that getMusicAlbums adds are computed
// later and cannot be searched or sorted by.
constexpr std::string_view kAlbumColumns[] = {"object_id",  "cloud_pc_id_ref", "collection_id_ref", "media_source",
                                              "album_name", "album_artist",    "album_thumbnail"};
// Must name real columns of videos; a name missing here cannot be used in a search or sort, even
// if the table has it.
constexpr std::string_view kVideoColumns[] = {
    "object_id", "cloud_pc_id_ref", "collection_id_ref", "media_source", "absolute_path", "title",
    "thumbnail", "album_name",      "duration_sec",      "file_size",    "date_time",     "file_format",
    "date_time_updated"};
// Also used by getPhotoAlbums, where the names are written with the prefix "p." because photos is
// joined under that alias.
constexpr std::string_view kPhotoColumns[] = {
    "object_id", "cloud_pc_id_ref", "collection_id_ref", "media_source", "absolute_path", "title",
    "thumbnail", "album_name",      "file_size",         "date_time",    "file_format",   "date_time_updated",
    "dimensions", "orientation"};

// SQLite integers are signed 64-bit, so large ids are stored as negative numbers and cast back on
// reading: 0xFFFFFFFFFFFFFFFF is stored as -1 and returns unchanged. Every comparison with a
// stored id must bind it through the same cast.
int64_t asStored(uint64_t value) { return static_cast<int64_t>(value); }

// Column reading rules of the queries. Each returns false after logging "Bad column type
// index:%d" when the column breaks its rule.
class Columns {
public:
    // Reads whichever row the statement currently stands on, so one object serves all rows of a
    // query.
    Columns(const SqliteStatement& stmt, const char* function) : s_(stmt), function_(function) {}

    // The strict form: NULL is refused like any other type that is not text. Use it for columns
    // whose write binds a text in all cases.
    bool text(int col, auto&& set) const {
        if (s_.columnType(col) != SQLITE_TEXT) return bad(col);
        set(s_.columnText(col));
        return true;
    }
    // On NULL the setter is not called, so the protobuf field stays unset and the caller can tell
    // "no value" from an empty text.
    bool textOrNull(int col, auto&& set) const {
        if (s_.columnType(col) == SQLITE_NULL) return true;
        return text(col, set);
    }
    // NULL reads as the empty text.
    bool textNullAsEmpty(int col, auto&& set) const {
        if (s_.columnType(col) == SQLITE_NULL) {
            set(std::string());
            return true;
        }
        return text(col, set);
    }
    // A value SQLite holds as a real or a text is refused too; nothing is converted.
    bool integer(int col, auto&& set) const {
        if (s_.columnType(col) != SQLITE_INTEGER) return bad(col);
        set(s_.columnInt64(col));
        return true;
    }
    // As with textOrNull, NULL leaves the field unset instead of making it 0.
    bool integerOrNull(int col, auto&& set) const {
        if (s_.columnType(col) == SQLITE_NULL) return true;
        return integer(col, set);
    }
    // For sums and counts, where a number is wanted in any case: SUM over rows whose values are
    // all NULL is itself NULL and is reported here as 0.
    bool integerNullAsZero(int col, auto&& set) const {
        if (s_.columnType(col) == SQLITE_NULL) {
            set(0);
            return true;
        }
        return integer(col, set);
    }
    // A media source must be a MediaSource_t value: the generated setter accepts nothing
    // else, and only a damaged file can hold another number.
    bool source(int col, ContentDirectoryObject* cdo) const {
        if (s_.columnType(col) != SQLITE_INTEGER) return bad(col);
        const int64_t value = s_.columnInt64(col);
        // The range test must come before the cast: 4294967297 cut to 32 bits would become 1 and
        // could pass as a real source.
        if (value < INT32_MIN || value > INT32_MAX || !media_metadata::MediaSource_t_IsValid(static_cast<int>(value))) {
            LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Bad media source %" PRId64 " at index:%d",
                     value, col);
            return false;
        }
        cdo->set_source(static_cast<media_metadata::MediaSource_t>(value));
        return true;
    }

private:
    // Returns false so that a reader can log and fail in one return statement.
    bool bad(int col) const {
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Bad column type index:%d", col);
        return false;
    }

    // A reference, so the statement must outlive this object; runQuery declares the statement
    // first.
    const SqliteStatement& s_;
    // The query method's name, which puts the caller and not this helper in the log line.
    const char* function_;
};

// The fixed parts of one query: its columns and table restricted to the media server
// (parameter 1), the columns a search or sort may name, and the grouping.
struct QuerySpec {
    // Serves both the log lines and the statement, so errors are reported under the public
    // method's name.
    const char* function;
    // Has to end inside a WHERE clause, because the search is appended with " AND (".
    std::string selectWhere;
    // A view that owns nothing; the column arrays it points to are constants that live as long as
    // the program.
    std::span<const std::string_view> columns;
    // Put before the column names in the generated text, "p." for the photo album join and empty
    // for queries on a single table.
    std::string_view columnPrefix;
    // Starts with a space when it is not empty, since it is appended straight after the condition.
    std::string groupBy;
};

using RowFiller = std::function<bool(const Columns&, MCAMetadataQueryObject&)>;

// Builds the statement text and the literals of the search, or refuses the caller's texts.
int buildQuery(const QuerySpec& spec, const std::string& search, const std::string& sort, std::string& sql,
               std::vector<McaQueryValue>& params) {
    // The text grows in the order SQL demands: WHERE, then GROUP BY, then ORDER BY. The search
    // therefore filters rows before they are grouped.
    sql = spec.selectWhere;
    params.clear();
    std::string why;
    if (!search.empty()) {
        std::string condition;
        // The parser gets the list of allowed columns and returns the condition together with its
        // literal values, which are bound later and not pasted into the statement.
        if (mcaParseSearchField(search, spec.columns, spec.columnPrefix, condition, params, why) != 0) {
            LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, spec.function, "Refused search field (%s): \"%s\"",
                     why.c_str(), search.c_str());
            return CCD_ERROR_MCA_QUERY_REFUSED;
        }
        // AND binds tighter than OR, so without the parentheses a condition of the form "x OR y"
        // would let y match rows of other media servers.
        sql += " AND (" + condition + ")";
    }
    sql += spec.groupBy;
    if (!sort.empty()) {
        std::string ordering;
        if (mcaParseSortField(sort, spec.columns, spec.columnPrefix, ordering, why) != 0) {
            LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, spec.function, "Refused sort field (%s): \"%s\"",
                     why.c_str(), sort.c_str());
            // The search has already filled the literals; they are dropped so that a refusal
            // returns no values for a statement that will not run.
            params.clear();
            return CCD_ERROR_MCA_QUERY_REFUSED;
        }
        sql += " ORDER BY " + ordering;
    }
    return 0;
}

// Common path of the queries: clear the output, build the text, bind, then step and fill. The
// filler decides how a row maps to the result object, and a false from it ends the run with a
// column type error.
int runQuery(sqlite3* db, SqliteStatementCache& statements, const QuerySpec& spec, uint64_t cloudPcId,
             const std::string& search, const std::string& sort, McaControlDB::QueryResults& out,
             const RowFiller& fill) {
    // Cleared before the first check, so a refused query or a closed database leaves an empty list
    // and not the last results.
    out.Clear();
    if (db == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    std::string sql;
    std::vector<McaQueryValue> params;
    int rc = buildQuery(spec, search, sort, sql, params);
    if (rc != 0) return rc;

    SqliteStatement stmt(db, spec.function, toMcaCode, &statements);
    rc = stmt.prepare(sql);
    // Parameter 1 is the media server in every QuerySpec, which is why the literals start at 2.
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    for (size_t i = 0; rc == 0 && i < params.size(); i++) {
        // SQLite counts parameters from 1 and the server takes the first, so literals 0 and 1 go
        // to parameters 2 and 3.
        const int index = static_cast<int>(i) + 2;
        // A number is bound as a number: SQLite orders integers before texts whatever their
        // digits, so the bound type can change what a comparison means.
        if (const int64_t* n = std::get_if<int64_t>(&params[i])) {
            rc = stmt.bindInt64(index, *n);
        } else {
            rc = stmt.bindText(index, std::get<std::string>(params[i]));
        }
    }
    const Columns columns(stmt, spec.function);
    while (rc == 0) {
        const int step = stmt.stepRead();
        if (step != SQLITE_ROW) {
            // Negative steps are error codes; SQLITE_DONE is positive, so the normal end of the
            // rows leaves rc at 0.
            if (step < 0) rc = step;
            break;
        }
        // The object is added before it is filled. When the filler refuses a row, that partly
        // filled object stays last in the list, so callers must look at the code before using the
        // results.
        if (!fill(columns, *out.Add())) rc = CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE;
    }
    return stmt.finalize(rc);
}

// Columns 0 to 2 of the item queries: object id, collection id, media source.
bool fillItemHead(const Columns& c, MCAMetadataQueryObject& r) {
    // The first three columns must stand in this order in the SELECT of tracks, albums, photos and
    // videos. The && chain stops at the first bad column, so one damaged row gives one log line.
    ContentDirectoryObject* cdo = r.mutable_cdo();
    return c.text(0, [&](const std::string& v) { cdo->set_object_id(v); }) &&
           c.textOrNull(1, [&](const std::string& v) { r.set_collection_id(v); }) && c.source(2, cdo);
}

}  // namespace

// Calling closeDB here is harmless after an explicit close, since it returns at once when db_ is
// null.
McaControlDB::~McaControlDB() { closeDB(); }

// ----- Database --------------------------------------------------------------------------

int McaControlDB::createOrOpenMetadataDB(const std::string& directory, uint64_t userId, bool& needsPopulating) {
    // Opens the user's file if it exists, belongs to the user and has the current schema version;
    // otherwise the file is deleted and built anew. needsPopulating is set for a new file and for
    // one whose filling was not marked complete.
    needsPopulating = false;
    char name[32];
    // The file is named by the user id in hex without leading zeros: id 255 gives "/ff". A 64-bit
    // id needs at most 16 digits, so with the slash and the terminator 18 of the 32 bytes are
    // used.
    snprintf(name, sizeof name, "/%llx", static_cast<unsigned long long>(userId));
    const std::string path = directory + name + MCA_DB_FILE_EXTENSION;

    bool fileExists = true;
    VPLFS_stat_t st;
    // Any failure of the stat counts as a missing file; the code below then creates it without
    // trying a delete.
    if (VPLFS_Stat(path.c_str(), &st) != 0) {
        LOG_INFO("Missing manifest file.  Starting replace for %s.", path.c_str());
        fileExists = false;
    } else {
        int rc = openDB(path);
        // Already open on the same path is as good as a fresh open, so calling this method again
        // for the same user goes on to the version check.
        if (rc != 0 && rc != CCD_ERROR_MCA_DB_ALREADY_OPEN) {
            LOG_WARN("Opening manifest db %s, %d", path.c_str(), rc);
        } else {
            uint64_t version = 0;
            // The lookup also matches the user id, so a file whose version row names another user
            // yields no version and is replaced.
            rc = getMcaDbVersion(userId, version);
            if (rc != 0) {
                LOG_WARN("Unable to get manifestVersion %d", rc);
            } else if (version != MCA_DB_SCHEMA_VERSION) {
                LOG_ERROR("Manifest version %llu does not match %llu", static_cast<unsigned long long>(version),
                          static_cast<unsigned long long>(MCA_DB_SCHEMA_VERSION));
            } else {
                LOG_INFO("Opened local manifest file: %s of version:%llu", path.c_str(),
                         static_cast<unsigned long long>(MCA_DB_SCHEMA_VERSION));
                // Must run before getMcaDbInitialized, whose SELECT names the column and could not
                // be prepared on a file that lacks it.
                alterTableAddInitializedColumnVersion10();
                bool initialized = false;
                rc = getMcaDbInitialized(initialized);
                if (rc != 0) {
                    LOG_ERROR("getMcaDbInitialized:%d", rc);
                    // An error in reading the flag is returned as it is; unlike a version mismatch
                    // it does not lead to the file being replaced.
                    return rc;
                }
                // The tables are there, but no one has called setMcaDbInitialized(true) since the
                // version row was written, so the contents may be partial.
                if (!initialized) needsPopulating = true;
                return 0;
            }
        }
    }

    LOG_INFO("Replacing corrupt/outdated mcaDB file %s", path.c_str());
    // The connection goes first, so that the delete does not pull the file from under an open
    // handle and the new open starts fresh.
    closeDB();
    if (fileExists) {
        int rc = VPLFile_Delete(path.c_str());
        if (rc != 0) {
            LOG_WARN("Failure to unlink %s, %d", path.c_str(), rc);
        }
        // A log of the old file left beside it would be replayed into the new one.
        (void)VPLFile_Delete((path + "-wal").c_str());
        (void)VPLFile_Delete((path + "-shm").c_str());
    }
    int rc = openDB(path);
    if (rc != 0) {
        LOG_ERROR("Opening DB %s, %d", path.c_str(), rc);
        closeDB();
        return rc;
    }
    rc = initTables();
    if (rc != 0) {
        LOG_ERROR("Init Tables for %s, %d", path.c_str(), rc);
        return rc;
    }
    // Written after the tables, as the mark of a finished creation. If the process stops before
    // this, the next open finds no version and starts over.
    rc = insertMcaDbVersion(userId, MCA_DB_SCHEMA_VERSION);
    if (rc != 0) {
        LOG_ERROR("Cannot set manifest file format version: %s to version %llu, err:%d", path.c_str(),
                  static_cast<unsigned long long>(MCA_DB_SCHEMA_VERSION), rc);
        return rc;
    }
    // The new version row has NULL for initialized, so a later open asks for populating again
    // until setMcaDbInitialized(true) has been stored.
    needsPopulating = true;
    return 0;
}

// One object holds one connection. Asking for the same path reports CCD_ERROR_MCA_DB_ALREADY_OPEN
// and keeps it; asking for another path closes the current one first.
int McaControlDB::openDB(const std::string& path) {
    if (db_ != nullptr) {
        if (dbPath_ == path) return CCD_ERROR_MCA_DB_ALREADY_OPEN;
        LOG_WARN("Db still open:%s.  Closing and opening %s instead.", dbPath_.c_str(), path.c_str());
        closeDB();
    }
    dbPath_ = path;
    int rc = Util_OpenDbHandle(path, true, true, &db_);
    if (rc != 0) {
        LOG_ERROR("Failed to create/open db at %s: %d", path.c_str(), rc);
        // A null db_ is the mark for "not open" that the other methods test before they touch
        // SQLite.
        db_ = nullptr;
        return CCD_ERROR_MCA_DB_OPEN;
    }
    return 0;
}

// Returns 0 in each case, also when nothing was open. A close error is logged, and the object
// counts as closed afterwards.
int McaControlDB::closeDB() {
    if (db_ == nullptr) return 0;
    // SQLite keeps a connection open while it has statements.
    statements_.clear();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        LOG_ERROR("Error closing db:%d", rc);
    }
    // Cleared even after an error, so later calls report CCD_ERROR_MCA_DB_NOT_OPEN and do not use
    // the old handle.
    db_ = nullptr;
    return 0;
}

int McaControlDB::initTables() {
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    char* message = nullptr;
    // sqlite3_exec runs the whole list of statements and stops at the first that fails, so tables
    // made before the failure remain.
    const int rc = sqlite3_exec(db_, kCreateTables, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        LOG_ERROR("Failed to create tables: %d: %s", rc, message != nullptr ? message : "");
        // The message is allocated by SQLite and has to go back through sqlite3_free.
        sqlite3_free(message);
        return CCD_ERROR_MCA_DB_CREATE_TABLES;
    }
    return 0;
}

// Runs on each open of a current file, without testing for the column first: SQLite has no "IF NOT
// EXISTS" for ADD COLUMN. Rows that were there before get NULL, which getMcaDbInitialized reads as
// false.
void McaControlDB::alterTableAddInitializedColumnVersion10() {
    if (db_ == nullptr) return;
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, "ALTER TABLE version ADD COLUMN initialized INTEGER;", nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        LOG_INFO("Version 10 table altered, initialized added to version table");
    } else if (message == nullptr || std::string_view(message) != "duplicate column name: initialized") {
        LOG_ERROR("ALTER TABLE: %d(%d): %s", rc, sqlite3_extended_errcode(db_), message != nullptr ? message : "");
    }
    // Also reached after success, when the message is null; sqlite3_free accepts that.
    sqlite3_free(message);
}

// For statements with no parameters and no result rows. The caller's name is passed along so that
// errors are logged under it.
int McaControlDB::runSimple(const char* function, const std::string& sql) {
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, function, toMcaCode, &statements_);
    int rc = stmt.prepare(sql);
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// The write methods open no transaction themselves, so a caller with many rows should wrap them:
// outside a transaction SQLite commits each statement separately, which is much slower. SQLite
// refuses a BEGIN inside an open transaction.
int McaControlDB::beginTransaction() { return runSimple(__func__, "BEGIN"); }

int McaControlDB::commitTransaction() { return runSimple(__func__, "COMMIT"); }

// Undoes the writes made since beginTransaction, media rows and collection rows alike.
int McaControlDB::rollbackTransaction() { return runSimple(__func__, "ROLLBACK"); }

// The id is fixed at 1, so the table holds a single row and a second call replaces it. The
// replacement does not name initialized, which therefore falls back to NULL.
int McaControlDB::insertMcaDbVersion(uint64_t userId, uint64_t version) {
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("INSERT OR REPLACE INTO version (id,user_id,mca_schema_version) VALUES (?, ?, ?)");
    if (rc == 0) rc = stmt.bindInt64(1, 1);
    if (rc == 0) rc = stmt.bindInt64(2, asStored(userId));
    if (rc == 0) rc = stmt.bindInt64(3, asStored(version));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// The version is 0 unless an integer was read. CCD_ERROR_MCA_DB_NO_VERSION means that the file has
// no version row for this user, which createOrOpenMetadataDB answers by replacing the file.
int McaControlDB::getMcaDbVersion(uint64_t userId, uint64_t& version) {
    version = 0;
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("SELECT mca_schema_version FROM version WHERE id=1 and user_id=?");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(userId));
    if (rc == 0) {
        const int step = stmt.stepRead();
        if (step == SQLITE_ROW) {
            if (stmt.columnType(0) == SQLITE_INTEGER) {
                version = static_cast<uint64_t>(stmt.columnInt64(0));
            } else {
                // A NULL or text version ends here and is treated as an error, not as version 0.
                rc = CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE;
            }
        } else if (step == SQLITE_DONE) {
            rc = CCD_ERROR_MCA_DB_NO_VERSION;
        } else if (step == SQLITE_OK) {
            LOG_ERROR("Error: %d", step);
            rc = CCD_ERROR_MCA_DB_NO_ROW;
        } else {
            // What remains are the codes of a failed step, passed on unchanged.
            rc = step;
        }
    }
    return stmt.finalize(rc);
}

// Meant to follow a complete filling of the catalog. It updates the row that insertMcaDbVersion
// made; without that row the UPDATE matches nothing.
int McaControlDB::setMcaDbInitialized(bool initialized) {
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("UPDATE version SET initialized=? WHERE id=1");
    if (rc == 0) rc = stmt.bindInt64(1, initialized ? 1 : 0);
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// False together with code 0 covers three cases: a stored 0, a NULL from a row written without the
// flag, and no version row at all. A value of any other type is an error.
int McaControlDB::getMcaDbInitialized(bool& initialized) {
    initialized = false;
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("SELECT initialized FROM version WHERE id=1");
    if (rc == 0) {
        const int step = stmt.stepRead();
        if (step == SQLITE_ROW) {
            const int type = stmt.columnType(0);
            if (type == SQLITE_INTEGER) {
                initialized = stmt.columnInt64(0) != 0;
            } else if (type != SQLITE_NULL) {
                LOG_ERROR("Bad column type %d.  Expected type %d at index:%d", type, SQLITE_INTEGER, 0);
                rc = MCA_DB_ERR_BAD_INITIALIZED;
            }
        } else if (step == SQLITE_OK) {
            LOG_ERROR("Error: %d", step);
            // Kept apart from SQLITE_DONE, which means an ordinary empty result and leaves the
            // flag false with code 0.
            rc = CCD_ERROR_MCA_DB_NO_ROW;
        } else if (step != SQLITE_DONE) {
            rc = step;
        }
    }
    return stmt.finalize(rc);
}

// ----- Writes ----------------------------------------------------------------------------

int McaControlDB::updateContentDirectoryObject(uint64_t cloudPcId, const std::string& collectionId,
                                               const ContentDirectoryObject& cdo) {
    // Routes the object by the part it carries, and the first match in this order wins. An object
    // with none of the four is refused with CCD_ERROR_MM_INVALID_CDO before the database is
    // touched.
    if (cdo.has_music_track()) return updateMusicTrack(cloudPcId, collectionId, cdo);
    if (cdo.has_music_album()) return updateMusicAlbum(cloudPcId, collectionId, cdo);
    if (cdo.has_video_item()) return updateVideo(cloudPcId, collectionId, cdo);
    if (cdo.has_photo_item()) return updatePhoto(cloudPcId, collectionId, cdo);
    LOG_ERROR("Not a valid CDO");
    return CCD_ERROR_MM_INVALID_CDO;
}

namespace {

// Parameters 1 to 4 of every media row.
int bindObjectHead(SqliteStatement& stmt, const ContentDirectoryObject& cdo, uint64_t cloudPcId,
                   const std::string& collectionId) {
    // Works because the four INSERT statements name the same first four columns in the same order;
    // the type's own fields go on from parameter 5.
    int rc = stmt.bindText(1, cdo.object_id());
    if (rc == 0) rc = stmt.bindInt64(2, asStored(cloudPcId));
    if (rc == 0) rc = stmt.bindText(3, collectionId);
    // Stored as the enum's number, which Columns::source checks against the valid values when it
    // is read back.
    if (rc == 0) rc = stmt.bindInt64(4, static_cast<int64_t>(cdo.source()));
    return rc;
}

}  // namespace

// Replaces the whole row: a field the object lacks becomes NULL even if the old row had a value,
// so callers must pass the complete track and not a change to it.
int McaControlDB::updateMusicTrack(uint64_t cloudPcId, const std::string& collectionId,
                                   const ContentDirectoryObject& cdo) {
    if (!cdo.has_music_track()) {
        LOG_ERROR("Not a music track:%s", cdo.object_id().c_str());
        return CCD_ERROR_MM_INVALID_CDO;
    }
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    const media_metadata::MusicTrackFields& t = cdo.music_track();
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    // The list names file_format before date_time, while the table has them the other way round.
    // The parameter numbers below follow this list: 15 is the format, 16 the time.
    int rc = stmt.prepare(
        "INSERT OR REPLACE INTO music_tracks(object_id,cloud_pc_id_ref,collection_id_ref,media_source,absolute_path,"
        "title,artist,album_id_ref,album_name,album_artist,track_number,genre,duration_sec,file_size,file_format,"
        "date_time,date_time_updated,checksum,length,composer,disk_number,year) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (rc == 0) rc = bindObjectHead(stmt, cdo, cloudPcId, collectionId);
    // Parameters 5 to 8 are bound without a test for presence, so an unset title is stored as an
    // empty text and not as NULL. getMusicTracks relies on this when it reads them with the strict
    // text().
    if (rc == 0) rc = stmt.bindText(5, t.absolute_path());
    if (rc == 0) rc = stmt.bindText(6, t.title());
    if (rc == 0) rc = stmt.bindText(7, t.artist());
    if (rc == 0) rc = stmt.bindText(8, t.album_ref());
    // From here on a missing field is bound as NULL, and getMusicTracks leaves it unset again, so
    // presence survives the round trip.
    if (rc == 0) rc = stmt.bindOptionalText(9, t.has_album_name(), t.album_name());
    if (rc == 0) rc = stmt.bindOptionalText(10, t.has_album_artist(), t.album_artist());
    if (rc == 0) rc = stmt.bindOptionalInt64(11, t.has_track_number(), t.track_number());
    if (rc == 0) rc = stmt.bindOptionalText(12, t.has_genre(), t.genre());
    if (rc == 0) rc = stmt.bindOptionalInt64(13, t.has_duration_sec(), asStored(t.duration_sec()));
    if (rc == 0) rc = stmt.bindOptionalInt64(14, t.has_file_size(), asStored(t.file_size()));
    if (rc == 0) rc = stmt.bindOptionalText(15, t.has_file_format(), t.file_format());
    if (rc == 0) rc = stmt.bindOptionalInt64(16, t.has_date_time(), asStored(t.date_time()));
    if (rc == 0) rc = stmt.bindOptionalInt64(17, t.has_date_time_updated(), asStored(t.date_time_updated()));
    if (rc == 0) rc = stmt.bindOptionalText(18, t.has_checksum(), t.checksum());
    if (rc == 0) rc = stmt.bindOptionalInt64(19, t.has_length(), asStored(t.length()));
    if (rc == 0) rc = stmt.bindOptionalText(20, t.has_composer(), t.composer());
    if (rc == 0) rc = stmt.bindOptionalText(21, t.has_disk_number(), t.disk_number());
    if (rc == 0) rc = stmt.bindOptionalText(22, t.has_year(), t.year());
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Stores the album's name, artist and thumbnail. Track count and size are not kept in the row;
// getMusicAlbums works them out from the tracks.
int McaControlDB::updateMusicAlbum(uint64_t cloudPcId, const std::string& collectionId,
                                   const ContentDirectoryObject& cdo) {
    if (!cdo.has_music_album()) {
        LOG_ERROR("Not a music album:%s", cdo.object_id().c_str());
        return CCD_ERROR_MM_INVALID_CDO;
    }
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    const media_metadata::MusicAlbumFields& a = cdo.music_album();
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare(
        "INSERT OR REPLACE INTO music_albums(object_id,cloud_pc_id_ref,collection_id_ref,media_source,album_name,"
        "album_artist,album_thumbnail) VALUES (?,?,?,?,?,?,?)");
    if (rc == 0) rc = bindObjectHead(stmt, cdo, cloudPcId, collectionId);
    // Bound without a presence test, because getMusicAlbums refuses a NULL album name.
    if (rc == 0) rc = stmt.bindText(5, a.album_name());
    if (rc == 0) rc = stmt.bindOptionalText(6, a.has_album_artist(), a.album_artist());
    if (rc == 0) rc = stmt.bindOptionalText(7, a.has_album_thumbnail(), a.album_thumbnail());
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Same pattern as the track: the type check, then the database check, then a full replacement of
// the row. Thirteen parameters must stay in step with the column list.
int McaControlDB::updateVideo(uint64_t cloudPcId, const std::string& collectionId, const ContentDirectoryObject& cdo) {
    if (!cdo.has_video_item()) {
        LOG_ERROR("Not a video:%s", cdo.object_id().c_str());
        return CCD_ERROR_MM_INVALID_CDO;
    }
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    const media_metadata::VideoItemFields& v = cdo.video_item();
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare(
        "INSERT OR REPLACE INTO videos(object_id,cloud_pc_id_ref,collection_id_ref,media_source,absolute_path,title,"
        "thumbnail,album_name,duration_sec,file_size,date_time,file_format,date_time_updated) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (rc == 0) rc = bindObjectHead(stmt, cdo, cloudPcId, collectionId);
    if (rc == 0) rc = stmt.bindText(5, v.absolute_path());
    if (rc == 0) rc = stmt.bindText(6, v.title());
    if (rc == 0) rc = stmt.bindOptionalText(7, v.has_thumbnail(), v.thumbnail());
    // Unlike a track's album name this one is stored even when unset, as an empty text, since
    // getVideos and getVideoAlbums read the column strictly.
    if (rc == 0) rc = stmt.bindText(8, v.album_name());
    if (rc == 0) rc = stmt.bindOptionalInt64(9, v.has_duration_sec(), asStored(v.duration_sec()));
    if (rc == 0) rc = stmt.bindOptionalInt64(10, v.has_file_size(), asStored(v.file_size()));
    if (rc == 0) rc = stmt.bindOptionalInt64(11, v.has_date_time(), asStored(v.date_time()));
    if (rc == 0) rc = stmt.bindOptionalText(12, v.has_file_format(), v.file_format());
    if (rc == 0) rc = stmt.bindOptionalInt64(13, v.has_date_time_updated(), asStored(v.date_time_updated()));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Fourteen columns, the first four from bindObjectHead. The object must carry a photo part, which
// is checked again here because the method can be called without the dispatcher.
int McaControlDB::updatePhoto(uint64_t cloudPcId, const std::string& collectionId, const ContentDirectoryObject& cdo) {
    if (!cdo.has_photo_item()) {
        LOG_ERROR("Not a photo:%s", cdo.object_id().c_str());
        return CCD_ERROR_MM_INVALID_CDO;
    }
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    const media_metadata::ImageItemFields& p = cdo.photo_item();
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare(
        "INSERT OR REPLACE INTO photos(object_id,cloud_pc_id_ref,collection_id_ref,media_source,absolute_path,title,"
        "thumbnail,album_name,file_size,date_time,file_format,date_time_updated,dimensions,orientation) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (rc == 0) rc = bindObjectHead(stmt, cdo, cloudPcId, collectionId);
    if (rc == 0) rc = stmt.bindText(5, p.absolute_path());
    if (rc == 0) rc = stmt.bindText(6, p.title());
    if (rc == 0) rc = stmt.bindOptionalText(7, p.has_thumbnail(), p.thumbnail());
    if (rc == 0) rc = stmt.bindText(8, p.album_name());
    if (rc == 0) rc = stmt.bindOptionalInt64(9, p.has_file_size(), asStored(p.file_size()));
    if (rc == 0) rc = stmt.bindOptionalInt64(10, p.has_date_time(), asStored(p.date_time()));
    if (rc == 0) rc = stmt.bindOptionalText(11, p.has_file_format(), p.file_format());
    if (rc == 0) rc = stmt.bindOptionalInt64(12, p.has_date_time_updated(), asStored(p.date_time_updated()));
    if (rc == 0) rc = stmt.bindOptionalText(13, p.has_dimensions(), p.dimensions());
    // Reduced to a single turn before storing: 450 becomes 90 and 360 becomes 0. An unset
    // orientation is stored as NULL, and getPhotos reports it as 0.
    if (rc == 0) rc = stmt.bindOptionalInt64(14, p.has_orientation(), p.orientation() % 360u);
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// SQL cannot take a table name as a parameter, so it is joined into the text; the callers below
// pass fixed literals. Server and collection are bound as values. A collection without rows is no
// error to SQLite.
int McaControlDB::deleteByCollection(const char* function, const char* table, uint64_t cloudPcId,
                                     const std::string& collectionId) {
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, function, toMcaCode, &statements_);
    int rc = stmt.prepare(std::string("DELETE FROM ") + table + " WHERE cloud_pc_id_ref=? AND collection_id_ref=?");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    if (rc == 0) rc = stmt.bindText(2, collectionId);
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Removes the server's rows from one table whatever their collection, including rows whose
// collection id is not listed in collections.
int McaControlDB::deleteByCloudPcId(const char* function, const char* table, uint64_t cloudPcId) {
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, function, toMcaCode, &statements_);
    int rc = stmt.prepare(std::string("DELETE FROM ") + table + " WHERE cloud_pc_id_ref=?");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// __func__ is taken here and not in the helper, so an error names the public method that was
// called.
int McaControlDB::deleteMusicTracks(uint64_t cloudPcId, const std::string& collectionId) {
    return deleteByCollection(__func__, "music_tracks", cloudPcId, collectionId);
}
int McaControlDB::deleteMusicAlbums(uint64_t cloudPcId, const std::string& collectionId) {
    return deleteByCollection(__func__, "music_albums", cloudPcId, collectionId);
}
int McaControlDB::deleteVideos(uint64_t cloudPcId, const std::string& collectionId) {
    return deleteByCollection(__func__, "videos", cloudPcId, collectionId);
}
int McaControlDB::deletePhotos(uint64_t cloudPcId, const std::string& collectionId) {
    return deleteByCollection(__func__, "photos", cloudPcId, collectionId);
}
// The ByCloudPcId group serves deleteCatalog, which clears the four tables one after another.
int McaControlDB::deleteMusicTracksByCloudPcId(uint64_t cloudPcId) {
    return deleteByCloudPcId(__func__, "music_tracks", cloudPcId);
}
int McaControlDB::deleteMusicAlbumsByCloudPcId(uint64_t cloudPcId) {
    return deleteByCloudPcId(__func__, "music_albums", cloudPcId);
}
int McaControlDB::deleteVideosByCloudPcId(uint64_t cloudPcId) { return deleteByCloudPcId(__func__, "videos", cloudPcId); }
int McaControlDB::deletePhotosByCloudPcId(uint64_t cloudPcId) { return deleteByCloudPcId(__func__, "photos", cloudPcId); }

// Goes on after a failure, so one bad table does not keep the others from being cleared. The steps
// are separate statements; a caller who needs all or nothing has to wrap the call in a
// transaction.
int McaControlDB::deleteCatalog(uint64_t cloudPcId) {
    int result = 0;
    int rc = deleteMusicTracksByCloudPcId(cloudPcId);
    if (rc != 0) {
        LOG_ERROR("deleteMusicTracksByCloudPcId:%d", rc);
        // A later failure overwrites an earlier one: the code returned is that of the last step
        // that failed, and the log has them all.
        result = rc;
    }
    rc = deleteMusicAlbumsByCloudPcId(cloudPcId);
    if (rc != 0) {
        LOG_ERROR("deleteMusicAlbumsByCloudPcId:%d", rc);
        result = rc;
    }
    rc = deleteVideosByCloudPcId(cloudPcId);
    if (rc != 0) {
        LOG_ERROR("deleteVideosByCloudPcId:%d", rc);
        result = rc;
    }
    rc = deletePhotosByCloudPcId(cloudPcId);
    if (rc != 0) {
        LOG_ERROR("deletePhotosByCloudPcId:%d", rc);
        result = rc;
    }
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    // The collection rows go last. While they exist getCloudPcIds still lists the server, so a run
    // cut short before this point can be found and repeated.
    rc = stmt.prepare("DELETE FROM collections WHERE cloud_pc_id=?");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    if (rc == 0) rc = stmt.stepWrite();
    rc = stmt.finalize(rc);
    // An error from the collections table takes precedence over the media tables' code.
    return rc != 0 ? rc : result;
}

// Adds the collection or replaces its timestamp. The media rows are not touched, and nothing in
// the schema ties them to this row, so the caller keeps the two in step.
int McaControlDB::updateCollection(uint64_t cloudPcId, CatalogType_t catalogType, const std::string& collectionId,
                                   uint64_t timestamp) {
    const int type = catalogTypeToInt(catalogType);
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("INSERT OR REPLACE INTO collections (collection_id,timestamp,cloud_pc_id,catalog_type) "
                          "VALUES (?,?,?,?)");
    if (rc == 0) rc = stmt.bindText(1, collectionId);
    if (rc == 0) rc = stmt.bindInt64(2, asStored(timestamp));
    if (rc == 0) rc = stmt.bindInt64(3, asStored(cloudPcId));
    if (rc == 0) rc = stmt.bindInt64(4, type);
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Deletes the collection's media rows and then its entry in collections. The entry is removed even
// if the media step failed, and the first step's error is still returned when the second succeeds.
int McaControlDB::deleteCollection(uint64_t cloudPcId, CatalogType_t catalogType, const std::string& collectionId) {
    int result = 0;
    const unsigned long long id = cloudPcId;
    switch (catalogType) {
    // A music collection has rows in two tables, and both are tried. If both fail, the albums'
    // code is the one kept.
    case media_metadata::MM_CATALOG_MUSIC: {
        int rc = deleteMusicTracks(cloudPcId, collectionId);
        if (rc != 0) {
            LOG_ERROR("deleteMusicTracks for %s @ %llx error:%d", collectionId.c_str(), id, rc);
        }
        result = rc;
        rc = deleteMusicAlbums(cloudPcId, collectionId);
        if (rc != 0) {
            LOG_ERROR("deleteMusicAlbums for %s @ %llx error:%d", collectionId.c_str(), id, rc);
            result = rc;
        }
        break;
    }
    case media_metadata::MM_CATALOG_PHOTO:
        result = deletePhotos(cloudPcId, collectionId);
        if (result != 0) {
            LOG_ERROR("deletePhotos for %s @ %llx error:%d", collectionId.c_str(), id, result);
        }
        break;
    case media_metadata::MM_CATALOG_VIDEO:
        result = deleteVideos(cloudPcId, collectionId);
        if (result != 0) {
            LOG_ERROR("deleteVideos for %s @ %llx error:%d", collectionId.c_str(), id, result);
        }
        break;
    default:
        LOG_ERROR("Should never happen:%d", static_cast<int>(catalogType));
        break;
    }
    const int type = catalogTypeToInt(catalogType);
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    // The type is part of the condition, so an entry stored under the same id with another catalog
    // type stays.
    int rc = stmt.prepare("DELETE FROM collections WHERE cloud_pc_id=? AND collection_id=? AND catalog_type=?");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    if (rc == 0) rc = stmt.bindText(2, collectionId);
    if (rc == 0) rc = stmt.bindInt64(3, type);
    if (rc == 0) rc = stmt.stepWrite();
    rc = stmt.finalize(rc);
    return rc != 0 ? rc : result;
}

// Maps collection id to timestamp for one server and catalog type. The ids cannot repeat, because
// server and collection form the table's key. After an error the map holds the entries read up to
// that point.
int McaControlDB::getCollections(uint64_t cloudPcId, CatalogType_t catalogType, std::map<std::string, uint64_t>& out) {
    out.clear();
    const int type = catalogTypeToInt(catalogType);
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("SELECT collection_id, timestamp FROM collections WHERE cloud_pc_id=? AND catalog_type=?");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    if (rc == 0) rc = stmt.bindInt64(2, type);
    while (rc == 0) {
        const int step = stmt.stepRead();
        if (step != SQLITE_ROW) {
            if (step < 0) rc = step;
            break;
        }
        // Both columns are checked before either is read, since SQLite would otherwise convert a
        // wrong type silently, for instance a text to 0.
        if (stmt.columnType(0) != SQLITE_TEXT || stmt.columnType(1) != SQLITE_INTEGER) {
            LOG_ERROR("Bad column type index:%d", stmt.columnType(0) != SQLITE_TEXT ? 0 : 1);
            rc = CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE;
            break;
        }
        // The cast undoes asStored, so a timestamp of 2^63 or more comes back as it was given.
        out[stmt.columnText(0)] = static_cast<uint64_t>(stmt.columnInt64(1));
    }
    return stmt.finalize(rc);
}

// Lists the servers that have at least one collection entry; media rows without such an entry do
// not make a server appear. DISTINCT is needed because a server has one row per collection.
int McaControlDB::getCloudPcIds(std::vector<uint64_t>& out) {
    out.clear();
    if (db_ == nullptr) return CCD_ERROR_MCA_DB_NOT_OPEN;
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    int rc = stmt.prepare("SELECT DISTINCT cloud_pc_id FROM collections");
    while (rc == 0) {
        const int step = stmt.stepRead();
        if (step != SQLITE_ROW) {
            if (step < 0) rc = step;
            break;
        }
        if (stmt.columnType(0) != SQLITE_INTEGER) {
            LOG_ERROR("Bad column type index:%d", 0);
            rc = CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE;
            break;
        }
        out.push_back(static_cast<uint64_t>(stmt.columnInt64(0)));
    }
    return stmt.finalize(rc);
}

// The number is what the file stores, so changing the enum's values would orphan existing rows.
// The switch has no default, which lets a compiler warn when a catalog type is added; a value
// outside the three gives -1.
int McaControlDB::catalogTypeToInt(CatalogType_t catalogType) {
    switch (catalogType) {
    case media_metadata::MM_CATALOG_MUSIC:
    case media_metadata::MM_CATALOG_PHOTO:
    case media_metadata::MM_CATALOG_VIDEO:
        return static_cast<int>(catalogType);
    }
    LOG_ERROR("Should never happen:%d", static_cast<int>(catalogType));
    return -1;
}

// ----- Queries ---------------------------------------------------------------------------

int McaControlDB::getMusicTracks(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                                 QueryResults& out) {
    // The readers below address columns by their position in this list, so adding or moving a name
    // here means renumbering them. Positions 0 to 2 belong to fillItemHead.
    const QuerySpec spec{__func__,
                         "SELECT object_id, collection_id_ref, media_source, absolute_path, title, artist, "
                         "album_id_ref, album_name, album_artist, track_number, genre, duration_sec, file_size, "
                         "date_time, file_format, date_time_updated, checksum, length, composer, disk_number, year "
                         "FROM music_tracks WHERE cloud_pc_id_ref=?",
                         kTrackColumns, "", ""};
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        if (!fillItemHead(c, r)) return false;
                        media_metadata::MusicTrackFields* t = r.mutable_cdo()->mutable_music_track();
                        using S = const std::string&;
                        // Path, title, artist and album reference must be texts, matching what
                        // updateMusicTrack binds without a presence test. A NULL in one of them
                        // fails the whole query, not just the row.
                        return c.text(3, [&](S v) { t->set_absolute_path(v); }) &&
                               c.text(4, [&](S v) { t->set_title(v); }) &&
                               c.text(5, [&](S v) { t->set_artist(v); }) &&
                               c.text(6, [&](S v) { t->set_album_ref(v); }) &&
                               c.textOrNull(7, [&](S v) { t->set_album_name(v); }) &&
                               c.textOrNull(8, [&](S v) { t->set_album_artist(v); }) &&
                               c.integerOrNull(9, [&](int64_t v) { t->set_track_number(static_cast<int32_t>(v)); }) &&
                               c.textOrNull(10, [&](S v) { t->set_genre(v); }) &&
                               c.integerOrNull(11, [&](int64_t v) { t->set_duration_sec(static_cast<uint64_t>(v)); }) &&
                               c.integerOrNull(12, [&](int64_t v) { t->set_file_size(static_cast<uint64_t>(v)); }) &&
                               c.integerOrNull(13, [&](int64_t v) { t->set_date_time(static_cast<uint64_t>(v)); }) &&
                               c.textOrNull(14, [&](S v) { t->set_file_format(v); }) &&
                               c.integerOrNull(15, [&](int64_t v) { t->set_date_time_updated(static_cast<uint64_t>(v)); }) &&
                               c.textOrNull(16, [&](S v) { t->set_checksum(v); }) &&
                               c.integerOrNull(17, [&](int64_t v) { t->set_length(static_cast<uint64_t>(v)); }) &&
                               c.textOrNull(18, [&](S v) { t->set_composer(v); }) &&
                               c.textOrNull(19, [&](S v) { t->set_disk_number(v); }) &&
                               c.textOrNull(20, [&](S v) { t->set_year(v); });
                    });
}

// Works in two passes: the first lists the albums with search and sort applied, the second counts
// tracks per collection and adds the figures to the albums already in the list.
int McaControlDB::getMusicAlbums(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                                 QueryResults& out) {
    const QuerySpec spec{__func__,
                         "SELECT object_id, collection_id_ref, media_source, album_name, album_artist, album_thumbnail "
                         "FROM music_albums WHERE cloud_pc_id_ref=?",
                         kAlbumColumns, "", ""};
    int rc = runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                      [](const Columns& c, MCAMetadataQueryObject& r) {
                          if (!fillItemHead(c, r)) return false;
                          media_metadata::MusicAlbumFields* a = r.mutable_cdo()->mutable_music_album();
                          using S = const std::string&;
                          return c.text(3, [&](S v) { a->set_album_name(v); }) &&
                                 c.textOrNull(4, [&](S v) { a->set_album_artist(v); }) &&
                                 c.textOrNull(5, [&](S v) { a->set_album_thumbnail(v); });
                      });
    // After a failed first pass the figures are not worth computing, and a refused search or a
    // closed database ends here too.
    if (rc != 0) return rc;

    // The track count and size of each collection go to its first album in the list.
    SqliteStatement stmt(db_, __func__, toMcaCode, &statements_);
    // The album search does not narrow this query, so the figures cover all of the collection's
    // tracks on this server. SUM skips tracks whose size is NULL.
    rc = stmt.prepare("SELECT collection_id_ref, COUNT(DISTINCT object_id), SUM(file_size) FROM music_tracks "
                      "WHERE cloud_pc_id_ref=? GROUP BY collection_id_ref ");
    if (rc == 0) rc = stmt.bindInt64(1, asStored(cloudPcId));
    while (rc == 0) {
        const int step = stmt.stepRead();
        if (step != SQLITE_ROW) {
            if (step < 0) rc = step;
            break;
        }
        std::string collectionId;
        // A NULL collection id becomes the empty text. An album whose own id was NULL has the
        // field unset, which also reads as empty, so the two match.
        const int idType = stmt.columnType(0);
        if (idType == SQLITE_TEXT) {
            collectionId = stmt.columnText(0);
        } else if (idType != SQLITE_NULL) {
            LOG_ERROR("Bad column type index:%d", 0);
            rc = CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE;
            break;
        }
        for (MCAMetadataQueryObject& album : out) {
            // Matches by collection and not by album: with 12 tracks and three listed albums in
            // one collection, the first in sort order gets the count 12 and the other two get no
            // figures.
            if (album.collection_id() != collectionId) continue;
            media_metadata::MusicAlbumFields* a = album.mutable_cdo()->mutable_music_album();
            // Column 1 is the track count and column 2 the total size. A wrong type in one is
            // logged and skipped, and the other is still set.
            for (int col = 1; col <= 2; col++) {
                const int type = stmt.columnType(col);
                if (type != SQLITE_INTEGER && type != SQLITE_NULL) {
                    LOG_ERROR("Bad column type index:%d", col);
                    continue;
                }
                const int64_t value = type == SQLITE_NULL ? 0 : stmt.columnInt64(col);
                if (col == 1) {
                    a->set_album_trackcount(static_cast<uint32_t>(value));
                } else {
                    a->set_album_tracksize(static_cast<uint64_t>(value));
                }
            }
            // Stops at the first album of the collection; collections without a listed album run
            // through the loop without effect.
            break;
        }
    }
    return stmt.finalize(rc);
}

// Artists are not stored; they are grouped from the tracks. The album count is the number of
// different collections the artist's tracks lie in, so two albums within one collection count
// once.
int McaControlDB::getMusicArtist(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                                 QueryResults& out) {
    const QuerySpec spec{__func__,
                         "SELECT artist, COUNT(DISTINCT collection_id_ref), COUNT(DISTINCT object_id), SUM(file_size) "
                         "FROM music_tracks WHERE cloud_pc_id_ref=?",
                         kTrackColumns, "", " GROUP BY artist"};
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        media_metadata::MusicArtistFields* a = r.mutable_music_artist();
                        // The search ran before the grouping, so the counts cover matching tracks:
                        // an artist with 10 tracks, 3 of which match, is reported with 3.
                        return c.text(0, [&](const std::string& v) { a->set_artist(v); }) &&
                               c.integerNullAsZero(1, [&](int64_t v) { a->set_album_count(static_cast<uint32_t>(v)); }) &&
                               c.integerNullAsZero(2, [&](int64_t v) { a->set_track_count(static_cast<uint32_t>(v)); }) &&
                               c.integerNullAsZero(3, [&](int64_t v) { a->set_item_total_size(static_cast<uint64_t>(v)); });
                    });
}

// Like the artist query, but column 1 is the track count and column 2 the album count, the reverse
// of getMusicArtist; the readers below follow that order.
int McaControlDB::getMusicGenre(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                                QueryResults& out) {
    // Tracks without a genre are one group with the tracks of the empty genre.
    const QuerySpec spec{__func__,
                         "SELECT IFNULL(genre, ''), COUNT(DISTINCT object_id), COUNT(DISTINCT collection_id_ref), "
                         "SUM(file_size) FROM music_tracks WHERE cloud_pc_id_ref=?",
                         kTrackColumns, "", " GROUP BY IFNULL(genre, '')"};
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        media_metadata::MusicGenreFields* g = r.mutable_music_genre();
                        // IFNULL has already turned a missing genre into an empty text, so the
                        // NULL branch of this reader is a second guard.
                        return c.textNullAsEmpty(0, [&](const std::string& v) { g->set_genre(v); }) &&
                               c.integerNullAsZero(1, [&](int64_t v) { g->set_track_count(static_cast<uint32_t>(v)); }) &&
                               c.integerNullAsZero(2, [&](int64_t v) { g->set_album_count(static_cast<uint32_t>(v)); }) &&
                               c.integerNullAsZero(3, [&](int64_t v) { g->set_item_total_size(static_cast<uint64_t>(v)); });
                    });
}

// Ungrouped, one result per photo of the server. The thirteen columns end with the orientation,
// for which NULL reads as 0.
int McaControlDB::getPhotos(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                            QueryResults& out) {
    const QuerySpec spec{__func__,
                         "SELECT object_id, collection_id_ref, media_source, absolute_path, title, thumbnail, "
                         "album_name, file_size, date_time, file_format, date_time_updated, dimensions, orientation "
                         "FROM photos WHERE cloud_pc_id_ref=?",
                         kPhotoColumns, "", ""};
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        if (!fillItemHead(c, r)) return false;
                        media_metadata::ImageItemFields* p = r.mutable_cdo()->mutable_photo_item();
                        using S = const std::string&;
                        return c.text(3, [&](S v) { p->set_absolute_path(v); }) &&
                               c.text(4, [&](S v) { p->set_title(v); }) &&
                               c.textOrNull(5, [&](S v) { p->set_thumbnail(v); }) &&
                               c.text(6, [&](S v) { p->set_album_name(v); }) &&
                               c.integerOrNull(7, [&](int64_t v) { p->set_file_size(static_cast<uint64_t>(v)); }) &&
                               c.integer(8, [&](int64_t v) { p->set_date_time(static_cast<uint64_t>(v)); }) &&
                               c.textOrNull(9, [&](S v) { p->set_file_format(v); }) &&
                               c.integerOrNull(10, [&](int64_t v) { p->set_date_time_updated(static_cast<uint64_t>(v)); }) &&
                               c.textOrNull(11, [&](S v) { p->set_dimensions(v); }) &&
                               c.integerNullAsZero(12, [&](int64_t v) { p->set_orientation(static_cast<uint32_t>(v)); });
                    });
}

// Produces one entry per collection, with a representative photo: the one whose title sorts first.
// In a collection of "a.jpg" and "b.jpg" the entry shows the object id, source and thumbnail of
// "a.jpg" and the count 2.
int McaControlDB::getPhotoAlbums(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                                 QueryResults& out) {
    // The per-collection figures and the representative photo both come from the queried
    // media server only; ?1 is the server id in both places, and the search literals
    // follow as ?2 and on.
    const QuerySpec spec{__func__,
                         "SELECT a.cid, p.album_name, a.cnt, a.total, p.object_id, p.media_source, p.thumbnail "
                         "FROM (SELECT collection_id_ref AS cid, MIN(title) AS min_title, "
                         "COUNT(DISTINCT object_id) AS cnt, SUM(file_size) AS total "
                         "FROM photos WHERE cloud_pc_id_ref=?1 GROUP BY collection_id_ref) AS a "
                         "JOIN photos AS p ON p.collection_id_ref=a.cid AND p.title=a.min_title "
                         "WHERE p.cloud_pc_id_ref=?1",
                         kPhotoColumns, "p.", " GROUP BY a.cid, p.title"};
    // Writing ?1 twice makes one bound value serve both places, so runQuery needs no special case.
    // The search is appended to the outer WHERE and thus tests the representative photo, while the
    // inner count and size still cover the whole collection. The final GROUP BY leaves one row
    // when several photos share the first title.
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        media_metadata::ImageAlbumFields* a = r.mutable_photo_album();
                        ContentDirectoryObject* cdo = r.mutable_cdo();
                        using S = const std::string&;
                        // The collection id is stored in two places, the album part and the common
                        // field that the item queries fill as well, so callers can read it in the
                        // same way for both.
                        return c.text(0, [&](S v) {
                                   a->set_collection_id_ref(v);
                                   r.set_collection_id(v);
                               }) &&
                               c.text(1, [&](S v) { a->set_album_name(v); }) &&
                               c.integerNullAsZero(2, [&](int64_t v) { a->set_item_count(static_cast<uint32_t>(v)); }) &&
                               c.integerNullAsZero(3, [&](int64_t v) { a->set_item_total_size(static_cast<uint64_t>(v)); }) &&
                               c.text(4, [&](S v) { cdo->set_object_id(v); }) && c.source(5, cdo) &&
                               c.textOrNull(6, [&](S v) { a->set_thumbnail(v); });
                    });
}

// Ungrouped, one result per video; an empty sort text leaves the order to SQLite.
int McaControlDB::getVideos(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                            QueryResults& out) {
    const QuerySpec spec{__func__,
                         "SELECT object_id, collection_id_ref, media_source, absolute_path, title, thumbnail, "
                         "album_name, duration_sec, file_size, date_time, file_format, date_time_updated "
                         "FROM videos WHERE cloud_pc_id_ref=?",
                         kVideoColumns, "", ""};
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        if (!fillItemHead(c, r)) return false;
                        media_metadata::VideoItemFields* v = r.mutable_cdo()->mutable_video_item();
                        using S = const std::string&;
                        // Path, title and album name are read strictly because updateVideo stores
                        // a text for them in all cases; the other fields stay unset when the
                        // column is NULL.
                        return c.text(3, [&](S x) { v->set_absolute_path(x); }) &&
                               c.text(4, [&](S x) { v->set_title(x); }) &&
                               c.textOrNull(5, [&](S x) { v->set_thumbnail(x); }) &&
                               c.text(6, [&](S x) { v->set_album_name(x); }) &&
                               c.integerOrNull(7, [&](int64_t x) { v->set_duration_sec(static_cast<uint64_t>(x)); }) &&
                               c.integerOrNull(8, [&](int64_t x) { v->set_file_size(static_cast<uint64_t>(x)); }) &&
                               c.integerOrNull(9, [&](int64_t x) { v->set_date_time(static_cast<uint64_t>(x)); }) &&
                               c.textOrNull(10, [&](S x) { v->set_file_format(x); }) &&
                               c.integerOrNull(11, [&](int64_t x) { v->set_date_time_updated(static_cast<uint64_t>(x)); });
                    });
}

// Groups the videos by collection. album_name is neither grouped nor aggregated, so SQLite takes
// it from one of the group's rows; the result is well defined when the videos of a collection
// share the name.
int McaControlDB::getVideoAlbums(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                                 QueryResults& out) {
    const QuerySpec spec{__func__,
                         "SELECT collection_id_ref, album_name, COUNT(DISTINCT object_id), SUM(file_size) "
                         "FROM videos WHERE cloud_pc_id_ref=?",
                         kVideoColumns, "", " GROUP BY collection_id_ref"};
    return runQuery(db_, statements_, spec, cloudPcId, searchField, sortField, out,
                    [](const Columns& c, MCAMetadataQueryObject& r) {
                        media_metadata::VideoAlbumFields* a = r.mutable_video_album();
                        // As the search filters before the grouping, the item count and total size
                        // cover the matching videos, and a collection without a match yields no
                        // entry.
                        return c.text(0, [&](const std::string& v) { a->set_collection_id_ref(v); }) &&
                               c.text(1, [&](const std::string& v) { a->set_album_name(v); }) &&
                               c.integerNullAsZero(2, [&](int64_t v) { a->set_item_count(static_cast<uint32_t>(v)); }) &&
                               c.integerNullAsZero(3, [&](int64_t v) { a->set_item_total_size(static_cast<uint64_t>(v)); });
                    });
}
