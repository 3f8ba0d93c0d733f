// The download store: folders and names, the table ZDOWNLOAD and the three registries.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "photos/QDDownloadManager.h"

namespace {

// Z_ENT and Z_OPT stay NULL, as the inserts here do not name them. ZOBJECTID has no UNIQUE
// constraint, so the table itself does not prevent several rows for one id. ZFILEPATH holds a bare
// name, to which pathFor() adds the folder.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS ZDOWNLOAD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCONTENTSIZE "
    "INTEGER, ZOFFLINE INTEGER, ZPRIORITY INTEGER, ZSTATUS INTEGER, ZFILEPATH VARCHAR, ZOBJECTID VARCHAR, ZURL "
    "VARCHAR)";
// saveDataURL() and insertBatch() bind by position: id, status, URL, offline, file name, priority,
// size. A change of this order has to be made in both of them, along with the seven question marks
// of each row.
constexpr const char* kInsertColumns =
    "INSERT INTO ZDOWNLOAD (ZOBJECTID, ZSTATUS, ZURL, ZOFFLINE, ZFILEPATH, ZPRIORITY, ZCONTENTSIZE) VALUES ";
// Each row binds seven values, so a full batch has 3500 parameters; the SQLite build has to allow
// that many in one statement.
constexpr size_t kBatchRows = 500;
// Object ids bound in one IN list; well below the smallest parameter limit of SQLite builds.
constexpr size_t kInListChunk = 500;

// Returns a copy, because SQLite's pointer is valid until the next step at most. A NULL column
// reads as the empty string.
std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// placeholders(3) gives "?, ?, ?". The number has to equal the count of values bound, and the
// callers pass at least one.
std::string placeholders(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
    return text;
}

// Where one thread's database blocks nest.
thread_local const void* tDatabaseOwner = nullptr;

// The mark of a row whose deletion the disk refused: "<database name>.deleted-<key>".
constexpr const char* kDeletedRowMarkInfix = ".deleted-";

}  // namespace

// ---------------------------------------------------------------------------------------
// Folders and names

std::string QDDownloadManager::documentDir() const { return caches_; }
std::string QDDownloadManager::cachePath() const { return caches_ + "/cache"; }
std::string QDDownloadManager::offlinePath() const { return caches_ + "/offline"; }

// Paths are rebuilt from folder and name whenever a row is read, so a row stays usable when the
// caches directory lies elsewhere in a later run.
std::string QDDownloadManager::pathFor(bool offline, const std::string& fileName) const {
    return caches_ + (offline ? "/offline/" : "/cache/") + fileName;
}

// ---------------------------------------------------------------------------------------
// The database queue

void QDDownloadManager::inDatabase(const std::function<void(sqlite3*)>& block) {
    // Runs the block with the database to itself, as dbMutex_ lets one thread in at a time.
    // Notifications posted by the block are collected under its thread id and sent after the lock
    // is released, so that a handler may use the database or wait for a thread that does. The
    // block gets a null handle when open() failed; execute() and query() accept that.
    const auto me = std::this_thread::get_id();
    // Nesting does occur, as when insertBatch() leads to saveDataURL(). The inner block runs at
    // once without locking again, and its notifications go out with those of the outer one.
    if (tDatabaseOwner == this) {  // a block inside a block of this thread: same lane
        block(db_);
        return;
    }
    {
        std::lock_guard lock(pendingMutex_);
        // The entry's existence is what tells post() to collect rather than send.
        pending_[me].first = 1;
    }
    {
        std::lock_guard lock(dbMutex_);
        tDatabaseOwner = this;
        block(db_);
        tDatabaseOwner = nullptr;
    }
    std::vector<std::pair<std::string, NSDictionary>> notes;
    {
        std::lock_guard lock(pendingMutex_);
        notes = std::move(pending_[me].second);
        // Removed before sending, so that a notification posted by one of the handlers goes out
        // directly.
        pending_.erase(me);
    }
    for (auto& [name, info] : notes)
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, weak_from_this().lock(), info);
}

void QDDownloadManager::post(const std::string& name, NSDictionary userInfo) {
    {
        std::lock_guard lock(pendingMutex_);
        // Inside a database block of this thread the notification waits for inDatabase() to send
        // it; otherwise it goes out at once, after pendingMutex_ is released.
        auto it = pending_.find(std::this_thread::get_id());
        if (it != pending_.end()) {
            it->second.second.emplace_back(name, std::move(userInfo));
            return;
        }
    }
    // weak: a handler may still run while the manager is being destroyed.
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, weak_from_this().lock(), userInfo);
}

namespace {
// Values go to the parameters in vector order, and SQLite counts these from 1. SQLITE_TRANSIENT
// makes SQLite copy each text, and the explicit length binds it whole even with a zero byte
// inside.
bool bindAll(sqlite3_stmt* stmt, const std::vector<QDDownloadManager::Bind>& binds) {
    for (size_t i = 0; i < binds.size(); ++i) {
        int index = static_cast<int>(i + 1);
        int rc;
        if (auto* n = std::get_if<int64_t>(&binds[i])) rc = sqlite3_bind_int64(stmt, index, *n);
        else {
            const auto& s = std::get<std::string>(binds[i]);
            rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}
}  // namespace

// For statements that give no rows, so success means SQLITE_DONE. False covers a missing database,
// SQL that does not prepare, a failed bind and a failed step such as one on a full disk; the
// methods that store and delete rows take each of these as refused. On the two early returns
// changes keeps the caller's value.
bool QDDownloadManager::execute(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds, int* changes) {
    if (!db) return false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        QXPAppLog("download store: statement failed: %s", sqlite3_errmsg(db));
        return false;
    }
    bool ok = bindAll(stmt, binds) && sqlite3_step(stmt) == SQLITE_DONE;
    if (!ok) QXPAppLog("download store: statement failed: %s", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    if (changes) *changes = ok ? sqlite3_changes(db) : 0;
    return ok;
}

// Calls row once per result row; the statement stands on that row during the call, so columns have
// to be copied there. A failure is not reported: the caller sees fewer rows or none, just as for
// an empty result.
void QDDownloadManager::query(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds,
                              const std::function<void(sqlite3_stmt*)>& row) {
    if (!db) return;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return;
    if (bindAll(stmt, binds))
        while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
}

namespace {

// A file written atomically goes to a temporary file of the writer's own first and is
// renamed when whole; a process killed in between leaves that temporary behind, which
// nothing names any more. Earlier versions named it "<name>.tmp-XXXXXX".
bool IsLeftTemporary(const std::string& name) {
    if (NSAtomicFileWriter::isTemporaryName(name)) return true;
    const size_t at = name.rfind(".tmp-");
    // ".tmp-" has 5 characters and the suffix 6, together 11: "a.jpg.tmp-Ab12Cd" matches, while
    // "a.tmp-1" with 6 from the dot on does not.
    return at != std::string::npos && name.size() - at == 11;
}

}  // namespace

void QDDownloadManager::open() {
    // The paths of the store are built from caches_, so this has to run before the methods that
    // use them.
    caches_ = QXFilePathManager::getCachesDirectory();
    // The engine of the process is the only writer in its folders, and at its start it
    // writes nothing yet: what an earlier run left half-written goes.
    auto& fm = NSFileManager::defaultManager();
    // A folder that cannot be listed counts as empty.
    for (const std::string& folder : {offlinePath(), cachePath()})
        for (const std::string& name : fm.contentsOfDirectoryAtPath_error(folder, nullptr).value_or(std::vector<std::string>{}))
            if (IsLeftTemporary(name)) removeFile(folder + "/" + name);
    std::lock_guard lock(dbMutex_);
    std::string path = caches_ + "/" + databaseName() + ".sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        QXPAppLog("download store: cannot open %s", path.c_str());
        // SQLite may hand out a handle even when opening fails, so it is closed here. With db_
        // null, writes count as refused and reads give no rows, and the downloads live in the
        // registries alone.
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // A statement waits up to five seconds for a lock held by another connection before it fails
    // as busy.
    sqlite3_busy_timeout(db_, 5000);
    execute(db_, kCreate, {});
}

// ---------------------------------------------------------------------------------------
// Rows

std::vector<QXDownloadItemPtr> QDDownloadManager::queryDownloadItemsIn(sqlite3* db, const std::string& condition,
                                                                       const std::vector<Bind>& binds) {
    // Reads rows as new items, separate from those in the registries. The condition is pasted into
    // the SQL, so values belong in binds. The refused deletions are copied first, so that
    // stateMutex_ is not held while rows are read.
    std::set<int64_t> deleted;
    {
        std::lock_guard lock(stateMutex_);
        deleted = refusedDeletions_;
    }
    std::vector<QXDownloadItemPtr> items;
    query(db,
          "SELECT Z_PK, ZCONTENTSIZE, ZOFFLINE, ZPRIORITY, ZSTATUS, ZFILEPATH, ZOBJECTID, ZURL FROM ZDOWNLOAD WHERE " +
              condition + " ORDER BY Z_PK",
          binds, [&](sqlite3_stmt* stmt) {
              // To the callers this row is deleted already; the disk merely refused to remove it.
              if (deleted.count(sqlite3_column_int64(stmt, 0))) return;
              auto item = std::make_shared<QXDownloadItem>();
              item->setPrimaryKey(sqlite3_column_int64(stmt, 0));
              item->setContentSize(sqlite3_column_int64(stmt, 1));
              item->setOffline(sqlite3_column_int64(stmt, 2) != 0);
              item->setPriority(static_cast<int>(sqlite3_column_int64(stmt, 3)));
              item->setStatus(static_cast<int>(sqlite3_column_int64(stmt, 4)));
              // A stored name is used only as one name inside its folder.
              std::string name = safeFileNameComponent(columnText(stmt, 5));
              item->setFilePath(pathFor(item->offline(), name));
              item->setObjectID(columnText(stmt, 6));
              item->setUrl(columnText(stmt, 7));
              // A row may say done while its file is missing or short: 400 bytes of a stored 1000
              // make the item unknown, while a longer file passes. The row itself keeps its
              // status.
              if (item->status() == QDDownloadStatusDone) {
                  struct stat st {};
                  if (::stat(item->filePath().c_str(), &st) != 0 ||
                      static_cast<int64_t>(st.st_size) < item->contentSize())
                      item->setStatus(QDDownloadStatusUnknown);
              }
              items.push_back(std::move(item));
          });
    return items;
}

std::vector<QXDownloadItemPtr> QDDownloadManager::queryDownloadItems(const std::string& condition,
                                                                     const std::vector<Bind>& binds) {
    std::vector<QXDownloadItemPtr> items;
    inDatabase([&](sqlite3* db) { items = queryDownloadItemsIn(db, condition, binds); });
    return items;
}

std::vector<QXDownloadItemPtr> QDDownloadManager::queryDownloadItemsByObjectID(const std::string& objectId) {
    return queryDownloadItems("ZOBJECTID = ?", {objectId});
}

std::vector<QXDownloadItemPtr> QDDownloadManager::queryDownloadItemsByOffline(bool offline) {
    return queryDownloadItems("ZOFFLINE = ?", {int64_t{offline ? 1 : 0}});
}

std::vector<QXDownloadItemPtr> QDDownloadManager::queryDownloadItemsByPriority(int priority) {
    // Compares the stored number as it is; other values that normalizedPriority() counts as low
    // are not gathered here.
    return queryDownloadItems("ZPRIORITY = ?", {int64_t{priority}});
}

// Open means a stored status other than done and, without errors, other than failed. Each part of
// the condition adds its value at the same time: a priority without errors gives "ZPRIORITY = ?
// AND ZSTATUS <> ? AND ZSTATUS <> ?" with three values in that order. Downloads whose row was
// refused are not found here but through openRecordsWithoutRows().
std::vector<QXDownloadItemPtr> QDDownloadManager::queryOpenDownloadItems(std::optional<int> priority,
                                                                         bool includingErrors) {
    std::string condition;
    std::vector<Bind> binds;
    if (priority) {
        condition = "ZPRIORITY = ? AND ";
        binds.emplace_back(int64_t{*priority});
    }
    condition += "ZSTATUS <> ?";
    binds.emplace_back(int64_t{QDDownloadStatusDone});
    if (!includingErrors) {
        condition += " AND ZSTATUS <> ?";
        binds.emplace_back(int64_t{QDDownloadStatusFailed});
    }
    return queryDownloadItems(condition, binds);
}

// Inserts one row and gives its key to the item in the registry. When the disk refuses the row,
// the download stays in memory and is noted for storeRefusedRows(). Rows the id already has are
// neither looked for nor updated.
void QDDownloadManager::saveDataURL(const std::string& url, const std::string& objectId, int status,
                                    int64_t contentSize, const std::string& fileName, bool offline, int priority) {
    auto item = getQXDownloadItemByObjectId(objectId, priority);
    // Rows waiting for deletion go first, since the space they free may be what the insert needs.
    deleteRefusedDeletions();
    bool refused = false;
    inDatabase([&](sqlite3* db) {
        refused = !execute(db, std::string(kInsertColumns) + "(?, ?, ?, ?, ?, ?, ?)",
                           {objectId, int64_t{status}, url, int64_t{offline ? 1 : 0}, fileName, int64_t{priority},
                            contentSize});
        // Without an item there is nothing to receive the key. A key above 0 marks the item as
        // stored, which storeRefusedRow() tests; if the id has several rows, the last one read
        // sets it.
        if (!item || refused) return;
        query(db, "SELECT Z_PK FROM ZDOWNLOAD WHERE ZOBJECTID = ?", {objectId},
              [&](sqlite3_stmt* stmt) { item->setPrimaryKey(sqlite3_column_int64(stmt, 0)); });
    });
    noteRowRefused(priority, objectId, refused);
}

// Keeps refusedRows_ in step with the last attempt: a refusal adds the pair, a success removes it,
// and repeating either changes nothing. The priority is normalized so that the pair leads back to
// the registry that holds the item.
void QDDownloadManager::noteRowRefused(int priority, const std::string& objectId, bool refused) {
    std::lock_guard lock(stateMutex_);
    if (refused) refusedRows_.emplace(normalizedPriority(priority), objectId);
    else refusedRows_.erase({normalizedPriority(priority), objectId});
}

bool QDDownloadManager::isRowRefused(int priority, const std::string& objectId) const {
    std::lock_guard lock(stateMutex_);
    return refusedRows_.count({normalizedPriority(priority), objectId}) > 0;
}

// Tries again to write the row of a download known in memory. True means that nothing is left to
// write, false that the disk refused once more.
bool QDDownloadManager::storeRefusedRow(int priority, const std::string& objectId) {
    auto item = getQXDownloadItemByObjectId(objectId, priority);
    // Gone (cancelled, deleted, cleared) or written since: nothing left to write.
    if (!item || item->primaryKey() > 0) {
        noteRowRefused(priority, objectId, false);
        return true;
    }
    const std::string path = item->filePath();
    const size_t slash = path.rfind('/');
    // The row takes the bare name: a path ending in "/cache/a.jpg" is stored as "a.jpg".
    // saveDataURL() also updates the note that the return line reads.
    saveDataURL(item->url(), objectId, item->status(), item->contentSize(),
                slash == std::string::npos ? path : path.substr(slash + 1), item->offline(), priority);
    return !isRowRefused(priority, objectId);
}

// Priority 2 with id "abc" gives "2\nabc\n". The closing newline lets readDeletedRowMarks() tell a
// whole text from one cut short.
std::string QDDownloadManager::rowIdentity(int64_t priority, const std::string& objectId) {
    return std::to_string(priority) + "\n" + objectId + "\n";
}

// The mark of row 42 lies beside the database under a name ending in ".deleted-42";
// readDeletedRowMarks() takes the key back from that name.
std::string QDDownloadManager::deletedRowMark(int64_t key) const {
    return caches_ + "/" + databaseName() + kDeletedRowMarkInfix + std::to_string(key);
}

// Deletes the matching rows or, when the disk refuses, makes them count as deleted: their keys go
// into refusedDeletions_, which hides them from queryDownloadItemsIn(), and a mark file for each
// carries this over to the next start. deleteRefusedDeletions() later removes rows and marks. Call
// it inside a database block.
void QDDownloadManager::deleteRowsIn(sqlite3* db, const std::string& condition, const std::vector<Bind>& binds) {
    if (execute(db, "DELETE FROM ZDOWNLOAD WHERE " + condition, binds)) return;
    // Refused: the statement left every row it named as it was, and reading them takes no
    // room.
    std::vector<int64_t> keys;
    std::vector<std::string> identities;
    query(db, "SELECT Z_PK, ZPRIORITY, ZOBJECTID FROM ZDOWNLOAD WHERE " + condition, binds, [&](sqlite3_stmt* stmt) {
        keys.push_back(sqlite3_column_int64(stmt, 0));
        identities.push_back(rowIdentity(sqlite3_column_int64(stmt, 1), columnText(stmt, 2)));
    });
    if (keys.empty()) return;
    {
        std::lock_guard lock(stateMutex_);
        // Hidden in memory before a mark is tried, so that the deletion holds for this run even if
        // no mark can be made.
        refusedDeletions_.insert(keys.begin(), keys.end());
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string mark = deletedRowMark(keys[i]);
        // O_TRUNC empties a leftover mark of the same key, so that no part of an older identity
        // stays behind the new one.
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            QXPAppLog("download store: cannot mark the deleted row %lld", static_cast<long long>(keys[i]));
            continue;
        }
        // The row's identity, so that the next start deletes this row only and never a
        // new one that took its key since (the key is reused once the row is gone). A disk
        // with no page for it leaves the mark empty or cut short: a mark of the key alone.
        const std::string& identity = identities[i];
        if (::write(fd, identity.data(), identity.size()) != static_cast<ssize_t>(identity.size()))
            QXPAppLog("download store: the mark of the deleted row %lld names its key only",
                      static_cast<long long>(keys[i]));
        ::close(fd);
    }
}

void QDDownloadManager::readDeletedRowMarks() {
    // Finishes the deletions that an earlier run could not: it collects the marks, looks up their
    // rows, hides these, removes their files and tries the deletion again. It belongs after open()
    // and before the first insert, because a mark that names its key alone would also fit a new
    // row with that key.
    const std::string prefix = databaseName() + kDeletedRowMarkInfix;
    std::vector<int64_t> keys;
    for (const std::string& name :
         NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(caches_, nullptr).value_or(std::vector<std::string>{})) {
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Eighteen digits fit an int64, so stoll() cannot overflow. A name with the prefix but
        // without a usable key is removed.
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            removeFile(caches_ + "/" + name);
            continue;
        }
        keys.push_back(std::stoll(digits));
    }
    if (keys.empty()) return;
    // What each mark names of its row: a whole identity, or nothing (an empty mark, as
    // earlier runs wrote them, or one a full disk cut short) for the key alone.
    std::map<int64_t, std::string> identities;
    for (int64_t key : keys) {
        // Whole means a newline at the end and another one before it: "2\nabc\n" is kept, while
        // "2\n" and "2\nab" count as marks of the key alone.
        std::string text = NSData_dataWithContentsOfFile(deletedRowMark(key)).value_or("");
        if (!text.empty() && text.back() == '\n' && text.find('\n') < text.size() - 1) identities[key] = std::move(text);
    }
    // The run that deleted these rows may have stopped before it removed their files; a
    // file that a row still kept names too stays. A mark whose row is gone already goes
    // now, before a new row may take its key; so does one whose key a new row took
    // already (another statement deleted the marked row before the stop).
    const std::set<int64_t> marked(keys.begin(), keys.end());
    std::set<int64_t> found;
    std::set<std::string> gone, named;
    inDatabase([&](sqlite3* db) {
        // The whole table is read, not just the marked rows, because the rows that stay tell which
        // files are still in use.
        query(db, "SELECT Z_PK, ZOFFLINE, ZFILEPATH, ZPRIORITY, ZOBJECTID FROM ZDOWNLOAD", {}, [&](sqlite3_stmt* stmt) {
            const int64_t key = sqlite3_column_int64(stmt, 0);
            const std::string path =
                pathFor(sqlite3_column_int64(stmt, 1) != 0, safeFileNameComponent(columnText(stmt, 2)));
            const auto identity = identities.find(key);
            if (marked.count(key) &&
                (identity == identities.end() ||
                 identity->second == rowIdentity(sqlite3_column_int64(stmt, 3), columnText(stmt, 4)))) {
                found.insert(key);
                gone.insert(path);
            } else {
                // A row whose key is marked but whose identity differs is a new one; it lands here
                // and keeps its file.
                named.insert(path);
            }
        });
    });
    for (int64_t key : marked)
        if (!found.count(key)) removeFile(deletedRowMark(key));
    if (found.empty()) return;
    {
        std::lock_guard lock(stateMutex_);
        // The rows are hidden before their files go, so that no query returns a row whose file is
        // being removed.
        refusedDeletions_.insert(found.begin(), found.end());
    }
    for (const auto& path : gone)
        if (!named.count(path)) removeFile(path);
    deleteRefusedDeletions();
}

// Tries again to delete the rows that the disk refused. The keys are copied so that stateMutex_ is
// not held while waiting for the database: other methods take stateMutex_ inside a database block,
// and the opposite order could deadlock.
void QDDownloadManager::deleteRefusedDeletions() {
    std::vector<int64_t> keys;
    {
        std::lock_guard lock(stateMutex_);
        keys.assign(refusedDeletions_.begin(), refusedDeletions_.end());
    }
    if (keys.empty()) return;
    inDatabase([&](sqlite3* db) {
        // 1200 keys go in statements of 500, 500 and 200. Each chunk is settled before the next,
        // so a refusal undoes nothing already deleted.
        for (size_t from = 0; from < keys.size(); from += kInListChunk) {
            const size_t n = std::min(keys.size() - from, kInListChunk);
            std::vector<Bind> binds(keys.begin() + static_cast<long>(from), keys.begin() + static_cast<long>(from + n));
            // Still no room: the rest wait for the next chance.
            if (!execute(db, "DELETE FROM ZDOWNLOAD WHERE Z_PK IN (" + placeholders(n) + ")", binds)) return;
            {
                std::lock_guard lock(stateMutex_);
                for (size_t i = from; i < from + n; ++i) refusedDeletions_.erase(keys[i]);
            }
            // (A mark outlives its row at most by a stop in between: the next start finds
            // no row of that key, the key no new row has taken yet.)
            for (size_t i = from; i < from + n; ++i) removeFile(deletedRowMark(keys[i]));
        }
    });
}

void QDDownloadManager::storeRefusedRows() {
    // Deletions come first, since they can free the pages that the inserts need.
    deleteRefusedDeletions();
    std::vector<std::pair<int, std::string>> refused;
    {
        std::lock_guard lock(stateMutex_);
        // A copy, because storeRefusedRow() changes refusedRows_ through noteRowRefused() while
        // the loop runs.
        refused.assign(refusedRows_.begin(), refusedRows_.end());
    }
    // A row the disk still refuses tells that it has no room yet: the rest wait for the
    // next chance rather than each being refused in turn (an album of hundreds on a full
    // disk would otherwise cost hundreds of statements at every chance).
    for (const auto& [priority, id] : refused)
        if (!storeRefusedRow(priority, id)) break;
}

// Drops the ids whatever their priority, matching the deletes by object id, which take the rows of
// each priority too.
void QDDownloadManager::forgetRefusedRows(const std::vector<std::string>& objectIds) {
    std::lock_guard lock(stateMutex_);
    if (refusedRows_.empty()) return;
    const std::set<std::string> gone(objectIds.begin(), objectIds.end());
    // erase() returns the element after the one removed, so the loop goes on from a valid
    // iterator.
    for (auto it = refusedRows_.begin(); it != refusedRows_.end();)
        it = gone.count(it->second) ? refusedRows_.erase(it) : std::next(it);
}

// Covers what queryOpenDownloadItems() cannot find: downloads without a row because the disk
// refused it. The filters are the same but read the item's live status, and the items returned are
// the registry's own, not copies.
std::vector<QXDownloadItemPtr> QDDownloadManager::openRecordsWithoutRows(std::optional<int> priority,
                                                                         bool includingErrors) const {
    std::vector<std::pair<int, std::string>> refused;
    {
        std::lock_guard lock(stateMutex_);
        refused.assign(refusedRows_.begin(), refusedRows_.end());
    }
    std::vector<QXDownloadItemPtr> open;
    for (const auto& [p, id] : refused) {
        // The noted priorities are normalized already, so the one asked for has to be normalized
        // before comparing.
        if (priority && normalizedPriority(*priority) != p) continue;
        auto item = getQXDownloadItemByObjectId(id, p);
        // The item may have left the registry since the copy was taken.
        if (!item || item->status() == QDDownloadStatusDone) continue;
        if (!includingErrors && item->status() == QDDownloadStatusFailed) continue;
        open.push_back(std::move(item));
    }
    return open;
}

// Sets the status of each row with this id, whatever its priority, and leaves the item in memory
// as it is. A failure is logged by execute() and not returned.
void QDDownloadManager::setRowStatus(const std::string& objectId, int status) {
    inDatabase([&](sqlite3* db) {
        execute(db, "UPDATE ZDOWNLOAD SET ZSTATUS = ? WHERE ZOBJECTID = ?", {int64_t{status}, objectId});
    });
}

// Inserts rows for the requests not known yet, in statements of up to 500 rows; call it inside a
// database block. Keys are expected to be distinct within items, because the registries are
// consulted and not the rows of the running batch. The items' row keys are set by
// readBackBatchKeys().
void QDDownloadManager::insertBatch(sqlite3* db, const std::vector<QXDownloadRequestItem>& items) {
    bool noRoom = false;
    for (size_t from = 0; from < items.size(); from += kBatchRows) {
        std::vector<Bind> binds;
        std::vector<std::pair<int, std::string>> keys;
        size_t rows = 0;
        for (size_t i = from; i < std::min(items.size(), from + kBatchRows); ++i) {
            const auto& request = items[i];
            // A request without a URL gets no row, so rows counts what is really bound and may be
            // less than the batch.
            if (!request.url) continue;
            // Without an id the URL serves as one. readBackBatchKeys() uses the same rule and has
            // to change with it.
            std::string key = request.objectId.empty() ? request.url->absoluteString() : request.objectId;
            // A known download keeps its row; one whose row the disk refused gets it now, as
            // it stands under its own priority (which may not be the one asked now).
            // (Once the disk refuses one, the others wait for the next chance.)
            if (auto known = getQXDownloadItemByObjectID(key)) {
                if (!noRoom && isRowRefused(known->priority(), key))
                    noRoom = !storeRefusedRow(known->priority(), key);
                continue;
            }
            std::string name = request.fileName.empty() ? generateLocalFileNameForURL(*request.url)
                                                        : safeFileNameComponent(request.fileName);
            // Several downloads may end up with the name "_" and would then share one file; a UUID
            // keeps them apart.
            if (name == "_") name = getUUID();
            binds.insert(binds.end(), {key, int64_t{QDDownloadStatusWaiting}, modifyURL(*request.url),
                                       int64_t{request.offline ? 1 : 0}, name, int64_t{request.priority},
                                       request.contentSize});
            keys.emplace_back(request.priority, std::move(key));
            ++rows;
        }
        // When each request of the batch was skipped, nothing would follow VALUES, which is not
        // valid SQL.
        if (rows == 0) continue;
        std::string sql = kInsertColumns;
        for (size_t r = 0; r < rows; ++r) sql += r ? ", (?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?)";
        // One statement stores all of its rows or none, so the same answer is noted for each key
        // in it.
        const bool refused = !execute(db, sql, binds);
        for (const auto& [priority, key] : keys) noteRowRefused(priority, key, refused);
    }
}

// Gives the registry's items their row keys, which a multi-row insert does not return one by one.
// The items have to be in the registries beforehand; a row is matched by id and its own priority,
// and one without an item is passed over.
void QDDownloadManager::readBackBatchKeys(sqlite3* db, const std::vector<QXDownloadRequestItem>& items) {
    std::vector<std::string> ids;
    for (const auto& request : items)
        if (request.url) ids.push_back(request.objectId.empty() ? request.url->absoluteString() : request.objectId);
    for (size_t from = 0; from < ids.size(); from += kInListChunk) {
        size_t n = std::min(ids.size() - from, kInListChunk);
        std::vector<Bind> binds(ids.begin() + static_cast<long>(from), ids.begin() + static_cast<long>(from + n));
        query(db, "SELECT Z_PK, ZOBJECTID, ZPRIORITY FROM ZDOWNLOAD WHERE ZOBJECTID IN (" + placeholders(n) + ")",
              binds, [&](sqlite3_stmt* stmt) {
                  auto item = getQXDownloadItemByObjectId(columnText(stmt, 1),
                                                          static_cast<int>(sqlite3_column_int64(stmt, 2)));
                  if (item) item->setPrimaryKey(sqlite3_column_int64(stmt, 0));
              });
    }
}

// ---------------------------------------------------------------------------------------
// Registries

int QDDownloadManager::normalizedPriority(int priority) {
    // There are three registries, so a number that is neither high nor normal counts as low.
    if (priority == QDDownloadPriorityHigh || priority == QDDownloadPriorityNormal) return priority;
    return QDDownloadPriorityLow;
}

QDDownloadManager::Registry& QDDownloadManager::registry(int priority) {
    switch (normalizedPriority(priority)) {
        case QDDownloadPriorityHigh: return high_;
        case QDDownloadPriorityNormal: return normal_;
        default: return low_;
    }
}

const QDDownloadManager::Registry& QDDownloadManager::registry(int priority) const {
    // The other overload picks a member and changes nothing, so casting const away keeps the
    // switch in one place; the result is const again.
    return const_cast<QDDownloadManager*>(this)->registry(priority);
}

std::map<std::string, QXDownloadItemPtr> QDDownloadManager::generateQXDownloadItemsByPriority(int priority) {
    std::map<std::string, QXDownloadItemPtr> items;
    // Rows come in key order, so of several rows with one id the one with the highest key stays.
    // The registries are not touched.
    for (auto& item : queryDownloadItemsByPriority(priority)) items[item->objectID()] = item;
    return items;
}

std::map<std::string, QXDownloadItemPtr> QDDownloadManager::getQXDownloadItemsDictionaryByPriority(int priority) const {
    // Returns a copy of the map, so that callers can loop over it without the lock. The items are
    // shared with the registry, and a change to one is seen there too.
    const Registry& r = registry(priority);
    std::lock_guard lock(r.mutex);
    return r.items;
}

QXDownloadItemPtr QDDownloadManager::getQXDownloadItemByObjectId(const std::string& objectId, int priority) const {
    const Registry& r = registry(priority);
    std::lock_guard lock(r.mutex);
    auto it = r.items.find(objectId);
    return it == r.items.end() ? nullptr : it->second;
}

QXDownloadItemPtr QDDownloadManager::getQXDownloadItemByObjectID(const std::string& objectId) const {
    // An id present at several priorities is found at the highest first. The registries are locked
    // one after the other, not together.
    for (int p : {QDDownloadPriorityHigh, QDDownloadPriorityNormal, QDDownloadPriorityLow})
        if (auto item = getQXDownloadItemByObjectId(objectId, p)) return item;
    return nullptr;
}

std::vector<QXDownloadItemPtr> QDDownloadManager::getQXDownloadItemsByPriority(int priority) const {
    std::vector<QXDownloadItemPtr> items;
    {
        const Registry& r = registry(priority);
        std::lock_guard lock(r.mutex);
        for (const auto& [id, item] : r.items) items.push_back(item);
    }
    // Sorts the copied pointers after the lock is released. Items not stored yet have no key above
    // 0 and come before the stored ones; the stable sort leaves equal keys in registry order.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a->primaryKey() < b->primaryKey(); });
    return items;
}

QXDownloadItemPtr QDDownloadManager::getQXDownloadItemByFilePath(const std::string& path, int priority) const {
    for (auto& item : getQXDownloadItemsByPriority(priority))
        if (item->filePath() == path) return item;
    return nullptr;
}

void QDDownloadManager::removeQXDownloadItemFromCacheByObjectID(const std::string& objectId, int priority) {
    Registry& r = registry(priority);
    std::lock_guard lock(r.mutex);
    // Drops the registry's reference; whoever else holds the item can go on using it.
    r.items.erase(objectId);
}

int QDDownloadManager::getStatusByObjectId(const std::string& objectId, int priority) const {
    auto item = getQXDownloadItemByObjectId(objectId, priority);
    // An id missing from this registry gives the same answer as an item whose file was found to be
    // gone.
    return item ? item->status() : QDDownloadStatusUnknown;
}

unsigned QDDownloadManager::getActiveCountWithPriority(int priority) const {
    const Registry& r = registry(priority);
    std::lock_guard lock(r.mutex);
    return static_cast<unsigned>(std::count_if(r.items.begin(), r.items.end(), [](const auto& entry) {
        // Anything but done counts as active, failed and unknown items included.
        return entry.second->status() != QDDownloadStatusDone;
    }));
}

std::optional<NSURL> QDDownloadManager::isFileDownloadedByQXDownloadItem(const QXDownloadItemPtr& item) const {
    if (!item || item->status() != QDDownloadStatusDone) return std::nullopt;
    std::string path = item->filePath();
    if (!path.empty() && NSFileManager::defaultManager().fileExistsAtPath(path)) return NSURL::fileURLWithPath(path);
    // The file is gone, so the shared item falls back to unknown and the next call returns at the
    // first test. The status in the row is not changed here.
    item->setStatus(QDDownloadStatusUnknown);
    return std::nullopt;
}

std::optional<NSURL> QDDownloadManager::isFileDownloadedByObjectId(const std::string& objectId) const {
    return isFileDownloadedByQXDownloadItem(getQXDownloadItemByObjectID(objectId));
}

void QDDownloadManager::removeFile(const std::string& path) const {
    // A plain unlink: a download's file is one file, never a folder tree to walk.
    if (!path.empty()) ::unlink(path.c_str());
}

// The row goes before the copy: a process ended between the two leaves at most a copy
// that no row names, never a row that says a copy is on the device that is not.
bool QDDownloadManager::deleteFileByQXDownloadItem(const QXDownloadItemPtr& item) {
    if (!item) return true;
    std::string id = item->objectID();
    // Leaves the registry first, so that lookups stop finding the download while its row and file
    // are removed.
    removeQXDownloadItemFromCacheByObjectID(id, item->priority());
    // Takes the rows of this id at each priority. A refused deletion is recorded by deleteRowsIn()
    // and not passed on, so the result is true in that case too.
    inDatabase([&](sqlite3* db) { deleteRowsIn(db, "ZOBJECTID = ?", {id}); });
    // A row that was refused earlier must not stay noted for a download that is gone.
    forgetRefusedRows({id});
    removeFile(item->filePath());
    return true;
}

bool QDDownloadManager::deleteFileByObjectId(const std::string& objectId) {
    // An id that is in none of the registries changes nothing, even if the table has a row for it.
    if (auto item = getQXDownloadItemByObjectID(objectId)) deleteFileByQXDownloadItem(item);
    return true;
}

// Rows first, then the copies (as for one item above).
void QDDownloadManager::deleteFileByQXDownloadItems(const std::vector<QXDownloadItemPtr>& items) {
    std::vector<std::string> ids, paths;
    for (const auto& item : items) {
        if (!item) continue;
        ids.push_back(item->objectID());
        paths.push_back(item->filePath());
        removeQXDownloadItemFromCacheByObjectID(item->objectID(), item->priority());
    }
    if (ids.empty()) return;
    // The chunks share one database block, so no other thread's block runs between them and finds
    // the list half deleted.
    inDatabase([&](sqlite3* db) {
        for (size_t from = 0; from < ids.size(); from += kInListChunk) {
            size_t n = std::min(ids.size() - from, kInListChunk);
            std::vector<Bind> binds(ids.begin() + static_cast<long>(from), ids.begin() + static_cast<long>(from + n));
            deleteRowsIn(db, "ZOBJECTID IN (" + placeholders(n) + ")", binds);
        }
    });
    forgetRefusedRows(ids);
    for (const auto& path : paths) removeFile(path);
}

void QDDownloadManager::deleteFileByObjectIds(const std::vector<std::string>& objectIds) {
    // Ids unknown to the registries are passed over; the rest go together, which takes far fewer
    // statements than deleting one by one.
    std::vector<QXDownloadItemPtr> items;
    for (const auto& id : objectIds)
        if (auto item = getQXDownloadItemByObjectID(id)) items.push_back(item);
    deleteFileByQXDownloadItems(items);
}

void QDDownloadManager::deleteFileByObjectIdsExcept(const std::vector<std::string>& keep, int priority) {
    std::set<std::string> kept(keep.begin(), keep.end());
    std::vector<std::string> drop;
    // With a, b and c in the registry and a and c to keep, b is dropped. The loop runs over a copy
    // of the map, and the deletion follows once the list is complete.
    for (const auto& [id, item] : getQXDownloadItemsDictionaryByPriority(priority))
        if (!kept.count(id)) drop.push_back(id);
    deleteFileByObjectIds(drop);
}
