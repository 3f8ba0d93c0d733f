/*
 * Keeps upload requests as rows of a SQLite table and turns a stored request back into its dataset
 * id, destination path and source file. A queue object must pass through init before its database
 * members do any work, and activateNextTransaction looks rows up only once enable has been called.
 * The connection opens lazily in the first member that needs it and is then shared, together with
 * a statement cache, under the object's mutex. An upload typically enters through enqueue, is
 * picked by activateNextTransaction, and then has its progress and status written back by id. The
 * free functions at the top hold no state, so getJsonTaskStatus can call the parser while it holds
 * the lock.
 */
#include "async_upload_queue.hpp"

#include <cctype>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "EventManagerPb.hpp"
#include "ccd_error.h"
#include "ccd_util.hpp"
#include "db_utils.h"
#include "file_utils.h"
#include "log.h"
#include "vplex_http_util.h"

namespace {

// An INTEGER PRIMARY KEY column is SQLite's own rowid, so the insert leaves id out and enqueue
// reads the new value with sqlite3_last_insert_rowid.
const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS async_upload (id INTEGER PRIMARY KEY, uid INTEGER NOT NULL, deviceid INTEGER NOT "
    "NULL, sent INTEGER NOT NULL, size INTEGER NOT NULL, request_content STRING NOT NULL, status INTEGER NOT NULL, "
    "handle INTEGER NOT NULL)";
// SQLite numbers named parameters by first appearance, here :uid = 1 up to :handle = 7. The bind
// calls use these numbers, so reordering names in any of these statements means renumbering its
// binds.
const char kInsert[] =
    "INSERT INTO async_upload (uid,deviceid, sent, size, request_content, status, handle)VALUES (:uid, :deviceid, "
    ":sent, :size, :request_content, :status, :handle)";
const char kDelete[] = "DELETE FROM async_upload WHERE id=:id";
const char kCountPending[] =
    "SELECT count(*) FROM async_upload WHERE uid=:uid AND (status=:status OR status=:status1 OR status=:status2)";
// readRow picks columns by position, so this list and the one in kSelectUser must keep the same
// seven columns in the same order. Ordering by id with LIMIT 1 yields the pending row with the
// lowest id.
const char kSelectPending[] =
    "SELECT id, uid, deviceid, sent, size, request_content, status FROM async_upload WHERE uid=:uid AND "
    "(status=:status OR status=:status1 OR status=:status2)ORDER BY id LIMIT 1";
const char kSelectUser[] =
    "SELECT id, uid, deviceid, sent, size, request_content, status FROM async_upload WHERE uid=:uid ORDER BY id";
const char kUpdateStatus[] = "UPDATE async_upload SET status=:status WHERE id=:id";
// The extra status test makes this a compare-and-set in one statement: if another object sharing
// the file has already moved the row on, no row matches and nothing is overwritten.
const char kChangeStatus[] = "UPDATE async_upload SET status=:status WHERE id=:id AND status=:from";
const char kUpdateSent[] = "UPDATE async_upload SET sent=:sent WHERE id=:id";
// Only the queue's own user: the database holds the rows of every user of the device.
const char kDeleteAll[] = "DELETE FROM async_upload WHERE uid=:uid";

// Passed to SqliteStatement as its error mapping. A failure such as SQLITE_BUSY (5) becomes -5,
// which the callers' "step < 0" tests tell apart from the positive SQLITE_ROW.
int negated(int sqliteResult) { return -sqliteResult; }

// Needs a statement standing on a row of kSelectPending or kSelectUser. The table's signed 64-bit
// integers are cast back to the unsigned values that enqueue cast on the way in, so large ids
// survive the round trip.
void readRow(const SqliteStatement& stmt, AsyncUploadRequest& out) {
    out.id = static_cast<uint64_t>(stmt.columnInt64(0));
    out.uid = static_cast<uint64_t>(stmt.columnInt64(1));
    out.deviceid = static_cast<uint64_t>(stmt.columnInt64(2));
    out.sent = static_cast<uint64_t>(stmt.columnInt64(3));
    out.size = static_cast<uint64_t>(stmt.columnInt64(4));
    out.request_content = stmt.columnText(5);
    out.status = static_cast<int>(stmt.columnInt64(6));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the "X-qx-srcfile" line, whatever the case of its name; false without one.
bool findSrcFileLine(const std::string& text, std::string& value) {
    // Must stay in lower case, since only the text's side of the comparison is lowered.
    static const std::string kName = "x-qx-srcfile:";
    for (size_t lineStart = 0; lineStart < text.size();) {
        // Either character ends a line, so "\r\n" ends two: the real one and an empty one, which
        // the length test below skips.
        size_t lineEnd = text.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string::npos) return false;  // a line without its end
        if (lineEnd - lineStart >= kName.size()) {
            bool match = true;
            for (size_t i = 0; i < kName.size() && match; ++i)
                match = std::tolower(static_cast<unsigned char>(text[lineStart + i])) == kName[i];
            if (match) {
                // The one blank after the colon separates; any other is the path's own.
                size_t v = lineStart + kName.size();
                // With ": /a" the value is "/a"; with two blanks after the colon it is " /a", the
                // second blank being kept.
                if (v < lineEnd && text[v] == ' ') ++v;
                value = text.substr(v, lineEnd - v);
                return true;
            }
        }
        lineStart = lineEnd + 1;
    }
    return false;
}

}  // namespace

// Copies the path byte by byte and escapes what could break the header line. For example " a%b c"
// becomes "%20a%25b c": the leading blank and the percent sign are escaped, the inner blank stays.
// Escaping "%" itself is what lets the decoder tell an escape from a literal percent sign.
std::string AsyncUpload_EncodeSrcFile(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Blanks at either end too: a header reader trims them off a field value.
    const size_t first = path.find_first_not_of(' ');
    const size_t last = path.find_last_not_of(' ');
    for (size_t i = 0; i < path.size(); ++i) {
        const char ch = path[i];
        // The unsigned value matters twice: bytes from 0x80 up, as in UTF-8 names, must not
        // compare as negative and be taken for control bytes, and the shift below must give a
        // table index from 0 to 15.
        const unsigned char c = static_cast<unsigned char>(ch);
        // A path made of blanks alone has no first non-blank, so the npos test is what marks each
        // of its blanks as an edge.
        const bool edgeBlank = c == ' ' && (first == std::string::npos || i < first || i > last);
        if (c < 0x20 || c == 0x7f || c == '%' || edgeBlank) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

// Scans once and never rereads its own output, so "%2541" gives "%41" and not "A". A percent sign
// without two hex digits after it, as in "100%" or "%zz", is copied unchanged.
std::string AsyncUpload_DecodeSrcFile(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int hi, lo;
        // The bound needs both digits inside the text: "%41" has size 3, and i + 2 = 2 just fits.
        // hi and lo are assigned inside the condition and are read only when both tests passed.
        if (text[i] == '%' && i + 2 < text.size() && (hi = hexValue(text[i + 1])) >= 0 &&
            (lo = hexValue(text[i + 2])) >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            // Skips the two digits; the loop's own increment steps past the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Leaves path untouched when the line is missing, so a caller's default survives.
bool AsyncUpload_FindSrcFile(const std::string& requestContent, std::string& path) {
    std::string src;
    if (!findSrcFileLine(requestContent, src)) return false;
    path = AsyncUpload_DecodeSrcFile(src);
    return true;
}

// Target and source line are parsed independently, so a request with an unusable target can still
// yield its source file. Problems are logged and show up only as default values in the result.
AsyncUploadRequestParts AsyncUpload_ParseRequest(const std::string& text) {
    AsyncUploadRequestParts parts;
    // The target: between the first space and the next space or line end.
    const size_t start = text.find(' ');
    const size_t end = start == std::string::npos ? std::string::npos : text.find_first_of(" \r\n", start + 1);
    if (start == std::string::npos || end == std::string::npos) {
        LOG_ERROR("dst filepath not found!");
    } else {
        // For "POST /rf/file/42/a%2Fb HTTP/1.1" the target is "/rf/file/42/a%2Fb", giving dataset
        // id 42 and path "a/b". The digits-only test comes before strtoull because that function
        // would accept a sign or a numeric prefix; "42x" therefore leaves the id at 0.
        std::vector<std::string> segments;
        VPLHttp_SplitUri(text.substr(start + 1, end - start - 1), segments);
        // "/<rf|media_rf>/file/<dataset id>/<encoded path>"
        if (segments.size() >= 3 && !segments[2].empty() &&
            segments[2].find_first_not_of("0123456789") == std::string::npos)
            parts.datasetId = std::strtoull(segments[2].c_str(), nullptr, 10);
        if (segments.size() >= 4) {
            std::string decoded;
            if (VPLHttp_DecodeUri(segments[3], decoded) == 0) parts.path = decoded;
            else LOG_ERROR("failed to decode");
        } else {
            LOG_ERROR("dst filepath not found!");
        }
    }
    if (!AsyncUpload_FindSrcFile(text, parts.filepath)) {
        parts.filepath = "NA";
        LOG_ERROR("src filepath not found!");
    }
    return parts;
}

AsyncUploadQueue::~AsyncUploadQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialised_) closeDbLocked();
}

// Only prepares paths and state; the database file is not opened here. The folder gets a trailing
// slash when it lacks one, so both "/data/q" and "/data/q/" lead to "/data/q/db".
int AsyncUploadQueue::init(const std::string& folder, uint64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialised_) {
        LOG_ERROR("Already initialized");
        return 0;
    }
    folder_ = folder;
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
    dbPath_ = folder_ + "db";
    int rc = Util_CreatePathEx(folder_.c_str(), true, false);
    if (rc != 0) LOG_ERROR("Util_CreatePathEx(%s):%d", folder_.c_str(), rc);
    LOG_INFO("rootdir=%s", folder_.c_str());
    LOG_INFO("dbpath=%s", dbPath_.c_str());
    userId_ = userId;
    initialised_ = true;
    return 0;
}

// The first call replaces the user given to init. Later calls return 0 but ignore their argument,
// so an enabled queue cannot be switched to another user.
int AsyncUploadQueue::enable(uint64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return CCD_ERROR_NOT_INIT;
    if (!enabled_) {
        enabled_ = true;
        userId_ = userId;
    }
    return 0;
}

bool AsyncUploadQueue::isEnabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialised_ && enabled_;
}

// Returns the count stored by the last successful refreshTransNum. Adding, removing or changing
// rows does not update it, so refresh first when a current number is needed.
int AsyncUploadQueue::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingCount_;
}

// REQUIRES: the mutex.
int AsyncUploadQueue::openDbLocked() {
    // Makes the call cheap to repeat: each database member calls it first, and just the first
    // success does the work.
    if (db_ != nullptr) return 0;
    int rc = Util_OpenDbHandle(dbPath_, true, true, &db_);
    if (rc != 0) {
        LOG_ERROR("Util_OpenDbHandle(%s):%d", dbPath_.c_str(), rc);
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        // Resetting db_ to null lets the next call try again.
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
        return rc;
    }
    char* msg = nullptr;
    rc = sqlite3_exec(db_, kCreateTable, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        LOG_ERROR("Failed to create tables: %d, %s", -rc, msg != nullptr ? msg : "");
        // The message is allocated by SQLite and must be released with sqlite3_free, which accepts
        // null.
        sqlite3_free(msg);
        sqlite3_close(db_);
        db_ = nullptr;
        return -rc;
    }
    LOG_INFO("Opened DB");
    return 0;
}

// REQUIRES: the mutex.
void AsyncUploadQueue::closeDbLocked() {
    if (db_ == nullptr) return;
    // Must come before the close: sqlite3_close refuses with SQLITE_BUSY while prepared statements
    // of the connection still exist.
    cache_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    LOG_INFO("Closed DB");
}

int AsyncUploadQueue::enqueue(uint64_t uid, uint64_t deviceid, uint64_t sent, uint64_t size,
                              const std::string& request, int status, uint64_t& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return -1;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    // The explicit transaction lets a failure at COMMIT be undone like a failed insert. Both end
    // in the one ROLLBACK further down.
    rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LOG_ERROR("Failed to execute prepared stmt: %d, %s", -rc, sqlite3_errmsg(db_));
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return -rc;
    }
    {
        // This block ends the statement's life before COMMIT runs. Each step runs only while rc is
        // still 0, so the first error skips the rest and is carried through finalize to the
        // result.
        SqliteStatement stmt(db_, __func__, negated, &cache_);
        rc = stmt.prepare(kInsert);
        if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(uid));
        if (rc == 0) rc = stmt.bindInt64(2, static_cast<int64_t>(deviceid));
        if (rc == 0) rc = stmt.bindInt64(3, static_cast<int64_t>(sent));
        if (rc == 0) rc = stmt.bindInt64(4, static_cast<int64_t>(size));
        if (rc == 0) rc = stmt.bindText(5, request);
        if (rc == 0) rc = stmt.bindInt64(6, status);
        if (rc == 0) rc = stmt.bindInt64(7, status);
        if (rc == 0) rc = stmt.stepWrite();
        rc = stmt.finalize(rc);
    }
    if (rc == 0) {
        // Read under the mutex, before another insert on this connection can replace the value. It
        // is assigned before COMMIT, so the caller may use id only when the result is 0.
        id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
        int c = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (c != SQLITE_OK) {
            LOG_ERROR("Failed to execute prepared stmt: %d, %s", -c, sqlite3_errmsg(db_));
            rc = -c;
        }
    }
    if (rc != 0) {
        // A COMMIT that fails with SQLITE_BUSY leaves the transaction open, and without this the
        // next BEGIN on the connection would fail.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    Util_LogSensitiveString("Added async upload:\n", request.c_str(), "", __FILE__, __LINE__, __func__);
    return 0;
}

int AsyncUploadQueue::dequeue(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return -1;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    SqliteStatement stmt(db_, __func__, negated, &cache_);
    rc = stmt.prepare(kDelete);
    if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(id));
    if (rc == 0) rc = stmt.stepWrite();
    rc = stmt.finalize(rc);
    if (rc == 0) {
        // A DELETE that matches nothing succeeds in SQLite, so the change count is the way to
        // notice an unknown id. The result is 0 in both cases.
        if (sqlite3_changes(db_) > 0) LOG_INFO("Removed transaction ID %llu", static_cast<unsigned long long>(id));
        else LOG_WARN("Ticket ID %llu not found in queue", static_cast<unsigned long long>(id));
    }
    return rc;
}

// Counts rows of the user held in userId_ whose status is queued, uploading or taken. On an error
// the previous count is kept.
int AsyncUploadQueue::refreshTransNum() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return CCD_ERROR_NOT_INIT;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    SqliteStatement stmt(db_, __func__, negated, &cache_);
    rc = stmt.prepare(kCountPending);
    if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(userId_));
    if (rc == 0) rc = stmt.bindInt64(2, ASYNC_UPLOAD_QUEUED);
    if (rc == 0) rc = stmt.bindInt64(3, ASYNC_UPLOAD_UPLOADING);
    if (rc == 0) rc = stmt.bindInt64(4, ASYNC_UPLOAD_TAKEN);
    if (rc == 0) {
        int step = stmt.stepRead();
        if (step == SQLITE_ROW) pendingCount_ = static_cast<int>(stmt.columnInt64(0));
        else if (step < 0) rc = step;
    }
    return stmt.finalize(rc);
}

// Selects without writing, so the same row comes back on each call until its status leaves the
// pending set or it is removed. Since uploading and taken count as pending too, an upload that a
// stopped process left in either state is found again.
int AsyncUploadQueue::activateNextTransaction(AsyncUploadRequest& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return CCD_ERROR_NOT_INIT;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    if (enabled_) {
        SqliteStatement stmt(db_, __func__, negated, &cache_);
        rc = stmt.prepare(kSelectPending);
        if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(userId_));
        if (rc == 0) rc = stmt.bindInt64(2, ASYNC_UPLOAD_QUEUED);
        if (rc == 0) rc = stmt.bindInt64(3, ASYNC_UPLOAD_UPLOADING);
        if (rc == 0) rc = stmt.bindInt64(4, ASYNC_UPLOAD_TAKEN);
        if (rc == 0) {
            int step = stmt.stepRead();
            if (step == SQLITE_ROW) readRow(stmt, out);
            else if (step < 0) rc = step;
        }
        rc = stmt.finalize(rc);
        if (rc != 0) return rc;
    }
    LOG_INFO("Change request %llu status to querying.", static_cast<unsigned long long>(out.id));
    // Changes just the caller's copy, so the upload starts from zero whatever progress the row has
    // recorded. Storing the taken status is left to the caller, for instance through
    // changeUploadStatus.
    out.sent = 0;
    out.status = ASYNC_UPLOAD_TAKEN;
    return 0;
}

// Walks the user's rows in id order and compares ids here, so another user's row is never returned
// even if its id matches. The cost grows with that user's row count, and out is left alone when
// nothing matches.
int AsyncUploadQueue::queryTransaction(AsyncUploadRequest& out, uint64_t id, uint64_t uid, bool& found) {
    found = false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return CCD_ERROR_NOT_INIT;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    SqliteStatement stmt(db_, __func__, negated, &cache_);
    rc = stmt.prepare(kSelectUser);
    if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(uid));
    while (rc == 0 && !found) {
        int step = stmt.stepRead();
        // An error is negative and so also fails the next test, which ends the loop with rc set;
        // the end of the rows ends it with rc still 0.
        if (step < 0) rc = step;
        if (step != SQLITE_ROW) break;
        if (static_cast<uint64_t>(stmt.columnInt64(0)) == id) {
            readRow(stmt, out);
            found = true;
        }
    }
    return stmt.finalize(rc);
}

// Does nothing for statuses other than done and failed. Call it without the mutex: that mutex is
// not recursive, so a listener calling back into the queue on the same thread would block forever.
void AsyncUploadQueue::raiseCompletion(uint64_t id, int status, uint64_t uid) {
    if (status != ASYNC_UPLOAD_DONE && status != ASYNC_UPLOAD_FAILED) return;
    auto* event = new ccd::CcdiEvent();
    auto* done = event->mutable_async_upload_completion();
    done->set_transaction_id(id);
    done->set_user_id(uid);
    // The completion's handle is the row id, the same value as its transaction id.
    done->set_handle(id);
    done->set_upload_status(static_cast<uint32_t>(status));
    if (status == ASYNC_UPLOAD_DONE) {
        done->set_state(ccd::ASYNC_UPLOAD_STATE_DONE);
        done->set_error_code(0);
    } else {
        done->set_state(ccd::ASYNC_UPLOAD_STATE_ERROR);
        done->set_error_code(-1);
    }
    EventManagerPb_AddEvent(event);
}

// Overwrites the status whatever it was before; use changeUploadStatus where another party may
// have changed it meanwhile. The uid goes only into the event and does not restrict which row is
// updated.
int AsyncUploadQueue::updateUploadStatus(uint64_t id, int status, uint64_t uid) {
    int rc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialised_) return CCD_ERROR_NOT_INIT;
        rc = openDbLocked();
        if (rc == 0) {
            SqliteStatement stmt(db_, __func__, negated, &cache_);
            rc = stmt.prepare(kUpdateStatus);
            if (rc == 0) rc = stmt.bindInt64(1, status);
            if (rc == 0) rc = stmt.bindInt64(2, static_cast<int64_t>(id));
            if (rc == 0) rc = stmt.stepWrite();
            rc = stmt.finalize(rc);
        }
    }
    raiseCompletion(id, status, uid);
    return rc;
}

// Suppose a caller moves a row from 0 to 6 but it has meanwhile become 4: the UPDATE matches no
// row, the result is 0, changed stays false and the row keeps 4. Callers therefore have to check
// changed as well as the result.
int AsyncUploadQueue::changeUploadStatus(uint64_t id, int from, int to, uint64_t uid, bool& changed) {
    changed = false;
    int rc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialised_) return CCD_ERROR_NOT_INIT;
        rc = openDbLocked();
        if (rc == 0) {
            SqliteStatement stmt(db_, __func__, negated, &cache_);
            rc = stmt.prepare(kChangeStatus);
            if (rc == 0) rc = stmt.bindInt64(1, to);
            if (rc == 0) rc = stmt.bindInt64(2, static_cast<int64_t>(id));
            if (rc == 0) rc = stmt.bindInt64(3, from);
            if (rc == 0) rc = stmt.stepWrite();
            rc = stmt.finalize(rc);
            // Read while the mutex is held, since another write on this connection would replace
            // the count. The rc test comes first because a failed statement leaves the count of an
            // earlier one.
            changed = rc == 0 && sqlite3_changes(db_) > 0;
        }
    }
    if (changed) raiseCompletion(id, to, uid);
    return rc;
}

// Stores the given number as it is, without comparing it to size or to the earlier value. An
// unknown id updates nothing and still gives 0.
int AsyncUploadQueue::updateSentSoFar(uint64_t id, uint64_t sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return CCD_ERROR_NOT_INIT;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    SqliteStatement stmt(db_, __func__, negated, &cache_);
    rc = stmt.prepare(kUpdateSent);
    if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(sent));
    if (rc == 0) rc = stmt.bindInt64(2, static_cast<int64_t>(id));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}

// Lists the user's rows in any status, finished ones included. Before init out is untouched; if
// the database cannot be opened, out still receives a document with an empty list and the error is
// returned.
int AsyncUploadQueue::getJsonTaskStatus(std::string& out) {
    // The ordered variant writes keys in the order they are inserted, whereas the plain json type
    // would sort them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    int rc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialised_) return CCD_ERROR_NOT_INIT;
        rc = openDbLocked();
        if (rc == 0) {
            SqliteStatement stmt(db_, __func__, negated, &cache_);
            rc = stmt.prepare(kSelectUser);
            if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(userId_));
            while (rc == 0) {
                int step = stmt.stepRead();
                if (step < 0) rc = step;
                if (step != SQLITE_ROW) break;
                AsyncUploadRequest row;
                readRow(stmt, row);
                const AsyncUploadRequestParts parts = AsyncUpload_ParseRequest(row.request_content);
                nlohmann::ordered_json entry;
                entry["id"] = row.id;
                entry["datasetId"] = parts.datasetId;
                entry["op"] = "upload";
                entry["path"] = parts.path;
                entry["filepath"] = parts.filepath;
                list.push_back(std::move(entry));
            }
            rc = stmt.finalize(rc);
        }
    }
    // Built after the lock is released, since list is local and the rows are no longer needed.
    nlohmann::ordered_json doc;
    doc["requestList"] = list;
    doc["numOfRequests"] = list.size();
    // Paths are bytes, not always UTF-8: a stray byte becomes U+FFFD instead of failing.
    out = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return rc;
}

// Removes rows in any status, including uploads in progress, and raises no completion events. The
// stored pending count keeps its value until the next refreshTransNum.
int AsyncUploadQueue::deleteAllTrans() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return CCD_ERROR_NOT_INIT;
    int rc = openDbLocked();
    if (rc != 0) return rc;
    SqliteStatement stmt(db_, __func__, negated, &cache_);
    rc = stmt.prepare(kDeleteAll);
    if (rc == 0) rc = stmt.bindInt64(1, static_cast<int64_t>(userId_));
    if (rc == 0) rc = stmt.stepWrite();
    return stmt.finalize(rc);
}
