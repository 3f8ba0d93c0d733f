/*
 * Stores upload, rename and delete requests as rows of an SQLite table and hands them one at a
 * time, lowest id first, to a handler on a worker thread. enqueue copies the content and preview
 * beside the database, then activateNextTicket turns the next row into a ticket, which comes back
 * through completeTicket (row deleted, next one started) or resetTicket (row kept, processing
 * off). init must come first, and startProcessing is needed before anything runs. One recursive
 * mutex guards the queue's state; a ticket's own mutex, taken after it, guards the transfer
 * counters and slot. The database is opened on demand and closed when the queue goes idle.
 */
#include "doc_request_queue.hpp"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ccd_error.h"
#include "doc_errors.hpp"
#include "doc_services.hpp"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace {

using ordered_json = nlohmann::ordered_json;

// Read and write size of copyFile; the buffer lives on the heap, so it takes nothing from a
// worker's stack.
constexpr size_t kCopyBlock = 32768;
constexpr size_t kWorkerStack = 131072;

// The callback in activateNextTicket reads these columns by position, so the order here and the
// indexes there must change together. ORDER BY id makes the oldest request of the user come first.
const char kSelectTicket[] =
    "SELECT id, uid, did, type, name, newname, mtime, fpath, tpath, dloc, compid, baserev, docname, conttype FROM "
    "request WHERE uid=:uid ORDER BY id";
// Shares its column order with kSelectById but not with kSelectTicket, which has dloc in between:
// compid is column 9 here and column 10 there.
const char kSelectAll[] =
    "SELECT id, uid, did, type, name, newname, mtime, fpath, tpath, compid, baserev, docname FROM request ORDER BY id";
const char kSelectById[] =
    "SELECT id, uid, did, type, name, newname, mtime, fpath, tpath, compid, baserev, docname FROM request WHERE id=:id";
const char kDeleteById[] = "DELETE FROM request WHERE id=:id";

bool isText(const SqliteStatement& s, int col) { return s.columnType(col) == SQLITE_TEXT; }
bool isInt(const SqliteStatement& s, int col) { return s.columnType(col) == SQLITE_INTEGER; }
// A NULL or non-text column reads as an empty string, so callers that must tell NULL from empty
// test isText themselves.
std::string textOr(const SqliteStatement& s, int col) { return isText(s, col) ? s.columnText(col) : std::string(); }
// NULL reads as 0; where a stored 0 means something different from no value, isInt is asked as
// well, as for the ticket's hasBaserev.
uint64_t intOr(const SqliteStatement& s, int col) {
    return isInt(s, col) ? static_cast<uint64_t>(s.columnInt64(col)) : 0;
}

// Copies `src` to `dst` (created or truncated, mode 0600) in 32 KiB blocks.
int copyFile(const std::string& src, const std::string& dst) {
    LOG_INFO("Copying file from %s to %s", src.c_str(), dst.c_str());
    const VPLFile_handle_t in = VPLFile_Open(src.c_str(), O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(in)) {
        LOG_ERROR("Failed to open file %s for read:%d", src.c_str(), in);
        // An invalid handle doubles as the error code, so it goes back to the caller unchanged.
        return in;
    }
    const VPLFile_handle_t out = VPLFile_Open(
        dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(out)) {
        LOG_ERROR("Failed to open file %s for write:%d", dst.c_str(), out);
        VPLFile_Close(in);
        return out;
    }
    std::vector<char> buf(kCopyBlock);
    int rv = 0;
    for (;;) {
        const ssize_t n = VPLFile_Read(in, buf.data(), buf.size());
        if (n < 0) {
            LOG_ERROR("Failed to read from doc file %s", src.c_str());
            rv = static_cast<int>(n);
            break;
        }
        // A read of 0 bytes is the end of the file; an empty source therefore gives an empty copy
        // and a result of 0.
        if (n == 0) break;
        const ssize_t w = VPLFile_Write(out, buf.data(), static_cast<size_t>(n));
        if (w < 0) {
            LOG_ERROR("Failed to write to file %s", dst.c_str());
            rv = static_cast<int>(w);
            break;
        }
        // A short write ends the copy as an I/O error instead of being continued. The partial
        // target stays on disk, and enqueue deletes it when it rolls back.
        if (w != n) {
            LOG_ERROR("Number of bytes written (%ld) is different from request (%ld)", static_cast<long>(w),
                      static_cast<long>(n));
            rv = VPL_ERR_IO;
            break;
        }
    }
    VPLFile_Close(in);
    VPLFile_Close(out);
    return rv;
}

// Writes the preview bytes to `path` (created or truncated, mode 0600).
int dumpThumb(const std::string& path, const void* bytes, uint32_t size) {
    const VPLFile_handle_t out = VPLFile_Open(
        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(out)) {
        LOG_ERROR("Failed to open %s to save thumb", path.c_str());
        return out;
    }
    // An empty preview still creates its file: nothing is written, and 0 equals the requested size
    // below.
    const ssize_t w = size == 0 ? 0 : VPLFile_Write(out, bytes, size);
    VPLFile_Close(out);
    // Catches a failed write as well as a short one, since a negative count differs from any size;
    // both come back as VPL_ERR_IO, whereas copyFile passes the write's own code on.
    if (w != static_cast<ssize_t>(size)) {
        LOG_ERROR("Number of bytes written (%ld) is different from request (%u)", static_cast<long>(w), size);
        return VPL_ERR_IO;
    }
    return 0;
}

// Failures are only logged, and a missing file is not even that, because callers ask for both
// copies of a request without knowing whether each was made.
void deleteFile(const std::string& path) {
    if (path.empty()) return;
    const int rv = VPLFile_Delete(path.c_str());
    if (rv != 0 && rv != VPL_ERR_NOENT) LOG_WARN("Failed to delete %s: %d", path.c_str(), rv);
}

// Hands `text` to the caller as a malloc'ed NUL-terminated copy.
int handOver(const std::string& text, char** out) {
    // One byte more than the text for the terminator: "ab" takes 3 bytes. When the allocation
    // fails, *out is left untouched.
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy == nullptr) return CCD_ERROR_NOMEM;
    memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return 0;
}

const char* typeWord(int64_t type) {
    switch (type) {
    case DOC_TARNWELL_TYPE_UPLOAD: return "upload";
    case DOC_TARNWELL_TYPE_RENAME: return "rename";
    case DOC_TARNWELL_TYPE_DELETE: return "delete";
    default: return "unknown";
    }
}

// Carries the handler as it was when the ticket was activated, so a later setTicketHandler does
// not change a worker already started. workerMain frees it, or activateNextTicket does when no
// thread could be started.
struct WorkerArg {
    DocTarnwellTicketHandler handler;
    DocTarnwellTicket* ticket;
};

// Used when setSpawnForTest has not put another function in spawn_.
int defaultSpawn(VPLThread_fn_t fn, void* arg, size_t stackSize) {
    return Util_SpawnThread(fn, arg, stackSize, false, nullptr);
}

}  // namespace

// Brings a ticket back to its state before a transfer. The counters change under the ticket's
// mutex because getRequestStatusInJson reads them from other threads; result and the file handle
// are changed outside it. The two totals are kept.
void DocTarnwellTicket::reset() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        active = false;
        contentSent = 0;
        previewSent = 0;
    }
    result = 0;
    if (fileHandle >= 0) {
        VPLFile_Close(fileHandle);
        // Marks the handle as closed, so that a second reset does not close a descriptor that may
        // by then belong to someone else.
        fileHandle = -1;
    }
}

// The queue is built on the first call, and the language makes that construction happen once even
// when several threads arrive together.
DocTarnwellQueue& DocTarnwell_Queue() {
    static DocTarnwellQueue queue;
    return queue;
}

// ---------------------------------------------------------------------------------------
// Database.

int DocTarnwellQueue::getVersion(int64_t& version) {
    bool integer = false;
    // The callback notes the column's type besides its value, so a missing row and a row holding
    // something other than an integer give two different errors.
    const int rv = db_->runFirst("getVersion", "SELECT value FROM version WHERE id=:id", {2}, [&](const SqliteStatement& s) {
        integer = isInt(s, 0);
        version = s.columnInt64(0);
        return 0;
    });
    if (rv == CCD_ERROR_NOT_FOUND) return DOC_DB_ERR_NO_VERSION;
    if (rv != 0) return rv;
    return integer ? 0 : DOC_DB_ERR_BAD_VERSION;
}

// Called with mutex_ held by whoever needs the database, and returns at once when it is already
// open. Since closeDB runs whenever the queue goes idle, each operation calls this first instead
// of relying on an earlier open.
int DocTarnwellQueue::openDB() {
    if (db_ && db_->isOpen()) return 0;
    db_ = std::make_unique<DocDb>(dbPath_);
    int rv = db_->open(DocDb::kQueue);
    if (rv != 0) return rv;
    // Requests written by an older program lack the later columns.
    static const char* const kColumns[][2] = {{"dloc", "STRING"},    {"compid", "INTEGER"}, {"baserev", "INTEGER"},
                                              {"docname", "STRING"}, {"conttype", "STRING"}, {"retry", "INTEGER"}};
    for (const auto& column : kColumns) {
        // Searches the stored CREATE text for the column name followed by a space, as in "dloc
        // STRING". SQLite writes columns added by ALTER TABLE into that same text, so a column
        // added once is found on the next open.
        const std::string check =
            std::string("SELECT sql FROM sqlite_master WHERE tbl_name='request' AND sql LIKE '%") + column[0] + " %'";
        sqlite3_stmt* st = nullptr;
        int r = sqlite3_prepare_v2(db_->handle(), check.c_str(), -1, &st, nullptr);
        if (r != SQLITE_OK) {
            LOG_ERROR("Failed to prepare SQL stmt: %d, %s", DocDb_SqliteCode(r), sqlite3_errmsg(db_->handle()));
            sqlite3_finalize(st);
            // A failure on one column does not stop the open: the others are still tried, and only
            // the version check below decides the result.
            continue;
        }
        r = sqlite3_step(st);
        sqlite3_finalize(st);
        if (r == SQLITE_ROW) continue;
        if (r != SQLITE_DONE) {
            LOG_ERROR("Failed to execute prepared stmt: %d, %s", DocDb_SqliteCode(r), sqlite3_errmsg(db_->handle()));
            continue;
        }
        LOG_INFO("Adding %s column", column[0]);
        const std::string alter = std::string("ALTER TABLE request ADD COLUMN ") + column[0] + " " + column[1];
        r = sqlite3_exec(db_->handle(), alter.c_str(), nullptr, nullptr, nullptr);
        if (r != SQLITE_OK) {
            LOG_WARN("Failed to add column %s: %d, %s", column[0], DocDb_SqliteCode(r), sqlite3_errmsg(db_->handle()));
        }
    }
    LOG_INFO("Opened DB");
    int64_t version = 0;
    rv = getVersion(version);
    if (rv != 0) {
        LOG_ERROR("Failed to get current schema version: %d", rv);
    } else if (static_cast<uint64_t>(version) > 1) {
        // The cast to unsigned also turns negative versions away: 0 and 1 pass, 2 is refused, and
        // -1 becomes a huge number and is refused too.
        rv = DOC_DB_ERR_SCHEMA_NEWER;
    }
    if (rv != 0) {
        LOG_ERROR("Failed to update database schema: %d", rv);
        closeDB();
        return rv;
    }
    return 0;
}

void DocTarnwellQueue::closeDB() {
    if (db_) db_->close(DocDb::kQueue);
}

// ---------------------------------------------------------------------------------------
// Storing and reporting requests.

int DocTarnwellQueue::enqueue(uint64_t uid, uint64_t did, const char* dloc, int type, const char* docname,
                              const char* name, const char* newname, uint64_t mtime, const char* conttype,
                              uint64_t compid, uint64_t baserev, const char* previewPath, const void* previewBytes,
                              uint32_t previewSize, uint64_t* requestId) {
    {
        // A cheap early refusal. The lock is dropped again before the services are asked, so the
        // same test is repeated below in case release ran in between.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
    }
    const bool hasPreviewPath = previewPath != nullptr && previewPath[0] != '\0';
    // An upload may bring its preview as a path or as bytes, not both. For the other types the
    // preview arguments are ignored.
    if (type == DOC_TARNWELL_TYPE_UPLOAD && hasPreviewPath && previewBytes != nullptr) return CCD_ERROR_PARAMETER;
    // The cache lock is taken (inside the services) before the queue mutex, never under it.
    bool syncEnabled = true;
    int rv = Doc_Services().getCloudDocSyncEnabled(uid, syncEnabled);
    if (rv != 0) {
        LOG_ERROR("Cannot store a document request for user %llu: %d", (unsigned long long)uid, rv);
        return rv;
    }
    if (!syncEnabled) return CCD_ERROR_CLOUDDOC_SYNC_OFF;

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!initialized_) return CCD_ERROR_NOT_INIT;
    rv = openDB();
    if (rv != 0) return rv;
    // The transaction spans the insert, the copying and the path update, so a failure in any of
    // them leaves no row behind. mutex_ is held throughout, which makes other queue calls wait for
    // a long copy, but also keeps removeOrphanCopies from seeing copies whose row is not committed
    // yet.
    rv = db_->begin();
    if (rv != 0) {
        db_->rollback();
        return rv;
    }
    rv = db_->run("enqueue",
                  "INSERT INTO request (uid, did, type, name, newname, mtime, dloc, compid, baserev, docname, "
                  "conttype, retry) VALUES (:uid, :did, :type, :name, :newname, :mtime, :dloc, :compid, :baserev, "
                  ":docname, :conttype, :retry)",
                  {uid, did, type, DocDb::Arg::TextOrNull(name), DocDb::Arg::TextOrNull(newname),
                   DocDb::Arg::IntOrNull(mtime), DocDb::Arg::TextOrNull(dloc), DocDb::Arg::IntOrNull(compid),
                   DocDb::Arg::IntOrNull(baserev), DocDb::Arg::TextOrNull(docname), DocDb::Arg::TextOrNull(conttype),
                   nullptr});
    if (rv != 0) {
        db_->rollback();
        return rv;
    }
    // The row is inserted before the copies are made because its id names them: request 7 gets
    // tmp/7_file and tmp/7_thumb.
    const uint64_t id = static_cast<uint64_t>(db_->lastInsertId());
    if (type == DOC_TARNWELL_TYPE_UPLOAD) {
        // The relative form goes into the row and the absolute one is used for copying; code that
        // reads the row passes the relative path to DocDb_TmpPath together with workDir_.
        const std::string fileRel = "tmp/" + std::to_string(id) + "_file";
        const std::string thumbRel = "tmp/" + std::to_string(id) + "_thumb";
        const std::string fileAbs = workDir_ + fileRel, thumbAbs = workDir_ + thumbRel;
        bool thumb = false;
        rv = copyFile(name != nullptr ? name : "", fileAbs);
        if (rv == 0 && hasPreviewPath) {
            thumb = true;
            rv = copyFile(previewPath, thumbAbs);
        } else if (rv == 0 && previewBytes != nullptr) {
            thumb = true;
            rv = dumpThumb(thumbAbs, previewBytes, previewSize);
        }
        if (rv == 0) {
            // tpath stays NULL when no preview was given, which later leaves the ticket's tpath
            // empty.
            rv = db_->run("enqueue", "UPDATE request SET fpath=:fpath, tpath=:tpath WHERE id=:id",
                          {fileRel, thumb ? DocDb::Arg(thumbRel) : DocDb::Arg(nullptr), id});
        }
        if (rv != 0) {
            db_->rollback();
            // No row refers to the copies any more.
            deleteFile(fileAbs);
            deleteFile(thumbAbs);
            return rv;
        }
    }
    // Committing last means that a stored upload has its complete copies on disk.
    rv = db_->commit();
    if (rv != 0) {
        db_->rollback();
        // The paths are built again because those above are out of scope. For a rename or a delete
        // there are no such files, which deleteFile tolerates.
        deleteFile(workDir_ + "tmp/" + std::to_string(id) + "_file");
        deleteFile(workDir_ + "tmp/" + std::to_string(id) + "_thumb");
        return rv;
    }
    LOG_INFO("Added request (%d,%s) as ID %llu", type, docname != nullptr ? docname : "", (unsigned long long)id);
    // Locks mutex_ a second time on this thread, which needs the recursive mutex. The result is
    // dropped on purpose of the contract with the caller: the request is stored, so enqueue
    // reports 0 even if no worker could start now. With processing off, the request waits for
    // startProcessing.
    if (enabled_) activateNextTicket();
    if (requestId != nullptr) *requestId = id;
    return 0;
}

int DocTarnwellQueue::getRequestListInJson(char** out) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
    }
    uint64_t deviceId = 0;
    // Asked without mutex_ held, in keeping with the lock order that enqueue follows for the
    // services; hence the second initialized_ test further down.
    if (Doc_Services().getDeviceId(deviceId) != 0) return CCD_ERROR_NOT_INIT;
    if (out == nullptr) return CCD_ERROR_PARAMETER;
    char hex[32];
    // Upper-case hex without padding: device id 0xab12 becomes "AB12".
    snprintf(hex, sizeof hex, "%" PRIX64, deviceId);

    std::string text;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
        int rv = openDB();
        if (rv != 0) return rv;
        ordered_json list = ordered_json::array();
        const uint64_t activeId = current_ != nullptr ? current_->id : 0;
        rv = db_->run("getRequestListInJson", kSelectAll, {}, [&](const SqliteStatement& s) {
            ordered_json r;
            const uint64_t id = static_cast<uint64_t>(s.columnInt64(0));
            // These requests were already carried out and reported, and only their rows remain, so
            // they are left out of the list and its count.
            if (finished_.count(id) != 0) return 0;
            r["id"] = id;
            r["active"] = current_ != nullptr && id == activeId;
            r["userId"] = static_cast<uint64_t>(s.columnInt64(1));
            r["datasetId"] = static_cast<uint64_t>(s.columnInt64(2));
            r["type"] = typeWord(s.columnInt64(3));
            // The stored docname wins. Without one the name is built from this device's id: id
            // 0xAB12 and name "a.txt" give "AB12/files/a.txt".
            r["name"] = isText(s, 11) ? s.columnText(11) : std::string(hex) + "/files/" + textOr(s, 4);
            if (isText(s, 5)) r["newName"] = s.columnText(5);
            r["lastChanged"] = isInt(s, 6) ? s.columnInt64(6) : int64_t{0};
            // The two revision keys are left out, not set to 0, when the row has no integer for
            // them.
            if (isInt(s, 9)) r["compId"] = s.columnInt64(9);
            if (isInt(s, 10)) r["baseRev"] = s.columnInt64(10);
            list.push_back(std::move(r));
            return 0;
        });
        const size_t count = list.size();
        // An empty list leaves nothing to keep the database open for; the next operation opens it
        // again.
        if (count == 0) closeDB();
        if (rv != 0) return rv;
        ordered_json doc;
        doc["requestList"] = std::move(list);
        doc["numOfRequests"] = static_cast<int>(count);
        // Every string escaped; names need not be valid UTF-8.
        text = doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    return handOver(text, out);
}

// Writes a JSON answer for an unknown id too, holding only errMsg, and returns CCD_ERROR_NOT_FOUND
// with it; the caller then has a string to free despite the error code.
int DocTarnwellQueue::getRequestStatusInJson(uint64_t requestId, char** out) {
    std::string text;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
        if (out == nullptr) return CCD_ERROR_PARAMETER;
        int rv = openDB();
        if (rv != 0) return rv;
        bool found = false;
        rv = db_->runFirst("getRequestStatusInJson", kSelectById, {requestId}, [&](const SqliteStatement&) {
            // A row still present for a request in finished_ counts as not found, in line with the
            // list.
            found = finished_.count(requestId) == 0;
            return 0;
        });
        if (rv != 0 && rv != CCD_ERROR_NOT_FOUND) return rv;
        ordered_json doc;
        if (!found) {
            doc["errMsg"] = "requestId not found";
            result = CCD_ERROR_NOT_FOUND;
        } else {
            doc["id"] = requestId;
            if (current_ != nullptr && current_->id == requestId) {
                // The ticket's mutex is taken inside mutex_, the same order as in cancelRequest
                // and activateNextTicket; taking them the other way round could deadlock.
                std::lock_guard<std::mutex> t(current_->mutex);
                doc["status"] = "active";
                // Content and preview are summed: 1000 and 50 bytes in total with 1000 and 10 sent
                // give 1050 and 1010.
                doc["totalSize"] = current_->contentTotal + current_->previewTotal;
                doc["xferedSize"] = current_->contentSent + current_->previewSent;
            } else {
                doc["status"] = "wait";
                doc["totalSize"] = 0;
                doc["xferedSize"] = 0;
            }
        }
        text = doc.dump();
    }
    const int rv = handOver(text, out);
    // A failed allocation takes precedence over the not-found result, since *out was not set in
    // that case.
    return rv != 0 ? rv : result;
}

// Works in two ways. For the request being carried out it only cancels the transfer, and the row
// goes when the worker hands the ticket back; for a waiting request it deletes the row and copies
// itself and reports the completion.
int DocTarnwellQueue::cancelRequest(uint64_t requestId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!initialized_) return CCD_ERROR_NOT_INIT;
    int rv = openDB();
    if (rv != 0) return rv;
    if (current_ != nullptr && current_->id == requestId) {
        std::lock_guard<std::mutex> t(current_->mutex);
        // Without an open transfer there is nothing to interrupt, as before the upload starts or
        // during a rename that sets no slot; the answer is then -1 and the request carries on.
        if (current_->http != nullptr && current_->http->Cancel() == 0) {
            LOG_INFO("HTTP cancelled!");
            // Emptying the slot makes a repeated cancel of the same transfer return -1 instead of
            // cancelling it twice.
            current_->http = nullptr;
            return 0;
        }
        return -1;
    }
    // Holds what the cleanup and the completion callback need, because the row is gone by the time
    // they run.
    struct Row {
        int64_t type = 0;
        bool hasName = false, hasNewname = false;
        std::string name, newname, fpath, tpath;
        uint64_t mtime = 0;
    } row;
    rv = db_->runFirst("cancelRequest", kSelectById, {requestId}, [&](const SqliteStatement& s) {
        row.type = s.columnInt64(3);
        row.hasName = isText(s, 4);
        row.name = textOr(s, 4);
        row.hasNewname = isText(s, 5);
        row.newname = textOr(s, 5);
        row.mtime = intOr(s, 6);
        row.fpath = textOr(s, 7);
        row.tpath = textOr(s, 8);
        return 0;
    });
    // A row kept in finished_ was already reported, so cancelling it must not report it a second
    // time.
    if (rv == CCD_ERROR_NOT_FOUND || (rv == 0 && finished_.count(requestId) != 0)) {
        LOG_WARN("Request not found: %llu", (unsigned long long)requestId);
        return CCD_ERROR_NOT_FOUND;
    }
    if (rv != 0) return rv;
    rv = db_->runOne("cancelRequest", kDeleteById, {requestId});
    if (rv == CCD_ERROR_NOT_FOUND) {
        LOG_WARN("Request ID %llu not found in queue", (unsigned long long)requestId);
        rv = -1;
    } else if (rv == 0) {
        LOG_INFO("Canceled request ID %llu", (unsigned long long)requestId);
    }
    for (const std::string* stored : {&row.fpath, &row.tpath}) {
        if (stored->empty()) continue;
        LOG_INFO("Delete tmp file %s/%s", workDir_.c_str(), stored->c_str());
        deleteFile(DocDb_TmpPath(workDir_, *stored));
    }
    // The waiting request is reported with result 1 and with an empty docname and zero ids, as no
    // commit took place. The callback runs here with mutex_ held, while dequeue calls it after
    // unlocking.
    if (rv == 0 && completionCb_ != nullptr) {
        completionCb_(static_cast<int>(row.type), row.hasName ? row.name.c_str() : nullptr,
                      row.hasNewname ? row.newname.c_str() : nullptr, row.mtime, 1, "", 0, 0);
    }
    return rv;
}

int DocTarnwellQueue::removeAllRequests() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int rv = openDB();
    if (rv == 0) rv = db_->run("removeAllRequests", "DELETE FROM request", {});
    // The set only hides rows that could not be deleted, so it may be emptied only once the table
    // is.
    if (rv == 0) finished_.clear();
    if (rv != 0) LOG_ERROR("Failed to remove all requests: %d", rv);
    return rv;
}

int DocTarnwellQueue::removeAllTmpFiles() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    VPLFS_dir__t dir;
    int rv = VPLFS_Opendir(tmpDir_.c_str(), &dir);
    if (rv != 0) {
        LOG_ERROR("Failed to open tmpdir %s: %d", tmpDir_.c_str(), rv);
        return 0;
    }
    VPLFS_dirent_t entry;
    // Names are gathered first and deleted after the directory is closed, so that it does not
    // change while being read.
    std::vector<std::string> names;
    while (VPLFS_Readdir(&dir, &entry) == 0) {
        if (entry.type != VPLFS_TYPE_FILE) continue;
        const std::string_view n(entry.filename);
        // The length tests demand something before the suffix: "7_file" matches and "_file" alone
        // does not.
        const bool copy = (n.size() > 5 && n.substr(n.size() - 5) == "_file") ||
                          (n.size() > 6 && n.substr(n.size() - 6) == "_thumb");
        if (copy) names.emplace_back(n);
    }
    VPLFS_Closedir(&dir);
    for (const std::string& n : names) {
        const std::string path = tmpDir_ + n;
        rv = VPLFile_Delete(path.c_str());
        if (rv != 0) LOG_ERROR("Failed to delete tmpfile %s: %d", path.c_str(), rv);
    }
    return 0;
}

// Deletes copies whose id has no row. It relies on mutex_ to keep out an enqueue that has made its
// copies but not committed yet.
int DocTarnwellQueue::removeOrphanCopies() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    VPLFS_dir__t dir;
    if (VPLFS_Opendir(tmpDir_.c_str(), &dir) != 0) return 0;
    std::vector<std::pair<uint64_t, std::string>> copies;
    VPLFS_dirent_t entry;
    while (VPLFS_Readdir(&dir, &entry) == 0) {
        if (entry.type != VPLFS_TYPE_FILE) continue;
        const std::string n(entry.filename);
        const size_t underscore = n.find('_');
        // Accepts digits up to the first underscore only. In "12_file" both searches give 2; in
        // "a1_file" the first non-digit is at 0 but the underscore at 2, so the name is skipped,
        // and "12_x_file" fails the suffix test below.
        if (underscore == 0 || underscore == std::string::npos ||
            n.find_first_not_of("0123456789") != underscore)
            continue;
        const std::string suffix = n.substr(underscore);
        if (suffix != "_file" && suffix != "_thumb") continue;
        copies.emplace_back(std::strtoull(n.c_str(), nullptr, 10), n);
    }
    VPLFS_Closedir(&dir);
    // With no copies to check, the database is not opened at all.
    if (copies.empty()) return 0;
    int rv = openDB();
    if (rv != 0) return rv;
    for (const auto& [id, n] : copies) {
        rv = db_->runFirst("removeOrphanCopies", kSelectById, {id}, [](const SqliteStatement&) { return 0; });
        // Only a definite absence of the row deletes the copy; after a database error the copy
        // stays, since its request may exist.
        if (rv != CCD_ERROR_NOT_FOUND) continue;
        LOG_INFO("Deleting copy %s of a request that was never stored", n.c_str());
        deleteFile(tmpDir_ + n);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Life cycle and processing.

int DocTarnwellQueue::init(const std::string& workDir, DocTarnwellCompletionCb completion,
                           DocTarnwellEngineStateCb engineState) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initialized_) {
        LOG_ERROR("Already initialized");
        return CCD_ERROR_ALREADY_INIT;
    }
    // workDir has to end in "/", because the names are appended directly: "/d/" gives "/d/tmp/"
    // and "/d/db".
    workDir_ = workDir;
    tmpDir_ = workDir_ + "tmp/";
    dbPath_ = workDir_ + "db";
    // With every missing parent: a request may be stored before processing starts.
    Util_CreatePathEx(tmpDir_.c_str(), true, false);
    LOG_INFO("rootdir=%s", workDir_.c_str());
    LOG_INFO("tmpdir=%s", tmpDir_.c_str());
    LOG_INFO("dbpath=%s", dbPath_.c_str());
    completionCb_ = completion;
    engineStateCb_ = engineState;
    initialized_ = true;
    return 0;
}

// Rows and copies stay on disk for the next init. A second call finds the queue released and
// returns 0.
int DocTarnwellQueue::release() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!initialized_) return 0;
    closeDB();
    db_.reset();
    finished_.clear();
    // A running ticket belongs to its worker, which finds the queue released at its end.
    current_ = nullptr;
    enabled_ = false;
    engineActive_ = false;
    initialized_ = false;
    return 0;
}

int DocTarnwellQueue::startProcessing(uint64_t uid) {
    std::string workDir, tmpDir;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
        tmpDir_ = workDir_ + "tmp/";
        dbPath_ = workDir_ + "db";
        workDir = workDir_;
        tmpDir = tmpDir_;
    }
    // The directories are made without the lock, from copies of the paths, so initialized_ is
    // tested again once the lock is back.
    for (const std::string* dir : {&workDir, &tmpDir}) {
        if (Util_CreatePathEx(dir->c_str(), true, false) != 0) LOG_ERROR("Failed to create directory %s", dir->c_str());
    }
    LOG_DEBUG("rootdir=%s", workDir.c_str());
    LOG_DEBUG("tmpdir=%s", tmpDir.c_str());
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (!initialized_) return CCD_ERROR_NOT_INIT;
    LOG_DEBUG("dbpath=%s", dbPath_.c_str());
    // A repeated start changes nothing, including the user: the uid of the first call stays until
    // processing has been stopped or reset.
    if (enabled_) return 0;
    enabled_ = true;
    userId_ = uid;
    // A daemon that stopped inside an enqueue leaves copies whose request was rolled back.
    removeOrphanCopies();
    lock.unlock();
    // Its result is not passed on; processing counts as started even if no worker could be, and
    // the next enqueue tries again.
    activateNextTicket();
    LOG_INFO("Queue processing enabled for uid %llu", (unsigned long long)uid);
    return 0;
}

// Stops further tickets from being taken but leaves a running one to its worker. When that ticket
// completes, dequeue reopens the database for it, and activateNextTicket then closes it and
// reports the engine idle.
int DocTarnwellQueue::stopProcessing(bool purge) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
        enabled_ = false;
        if (purge) {
            removeAllRequests();
            removeAllTmpFiles();
            LOG_INFO("Removed all requests");
        }
        closeDB();
    }
    LOG_INFO("Queue processing disabled");
    return 0;
}

// Takes effect with the next activated ticket. Until a handler is set, activateNextTicket starts
// nothing and requests stay in the table.
void DocTarnwellQueue::setTicketHandler(DocTarnwellTicketHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler_ = handler;
}

void DocTarnwellQueue::setSpawnForTest(SpawnFn spawn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    spawn_ = spawn;
}

// Thread entry. The handler has to give its ticket back through completeTicket or resetTicket:
// until one of them clears current_, no other request is started. Both destroy the ticket, so it
// is not touched here afterwards.
void* DocTarnwellQueue::workerMain(void* arg) {
    std::unique_ptr<WorkerArg> work(static_cast<WorkerArg*>(arg));
    work->handler(work->ticket);
    return nullptr;
}

// Starts the next request if processing is on and none is running, and otherwise settles the idle
// state. It is called after each event that may free the queue or fill it: a stored request, a
// start and a completed ticket.
int DocTarnwellQueue::activateNextTicket() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!initialized_) return CCD_ERROR_NOT_INIT;
    int rv = 0;
    std::unique_ptr<DocTarnwellTicket> ticket;
    if (enabled_ && current_ == nullptr) {
        if (handler_ == nullptr) {
            LOG_ERROR("No ticket handler; requests wait");
            rv = CCD_ERROR_NOT_INIT;
        } else {
            rv = openDB();
        }
        // Tries again to delete the rows that dequeue could not remove. An id leaves the set once
        // its row is gone; the others stay and are skipped by the select below.
        for (auto it = finished_.begin(); rv == 0 && it != finished_.end();) {
            const int gone = db_->runOne("activateNextTicket", kDeleteById, {*it});
            it = gone == 0 || gone == CCD_ERROR_NOT_FOUND ? finished_.erase(it) : std::next(it);
        }
        if (rv == 0) {
            // The callback returns 0 to pass over a finished row and 1 once a ticket is filled, so
            // that a later row does not replace it.
            rv = db_->run("activateNextTicket", kSelectTicket, {userId_}, [&](const SqliteStatement& s) {
                if (finished_.count(static_cast<uint64_t>(s.columnInt64(0))) != 0) return 0;
                ticket = std::make_unique<DocTarnwellTicket>(this);
                ticket->id = static_cast<uint64_t>(s.columnInt64(0));
                ticket->uid = static_cast<uint64_t>(s.columnInt64(1));
                ticket->did = static_cast<uint64_t>(s.columnInt64(2));
                ticket->type = static_cast<int>(s.columnInt64(3));
                ticket->name = textOr(s, 4);
                ticket->newname = textOr(s, 5);
                ticket->mtime = intOr(s, 6);
                if (isText(s, 7)) ticket->fpath = DocDb_TmpPath(workDir_, s.columnText(7));
                if (isText(s, 8)) ticket->tpath = DocDb_TmpPath(workDir_, s.columnText(8));
                ticket->dloc = textOr(s, 9);
                ticket->compid = intOr(s, 10);
                // Keeps a base revision of 0 apart from none at all; both leave baserev at 0.
                ticket->hasBaserev = isInt(s, 11);
                ticket->baserev = intOr(s, 11);
                ticket->docname = textOr(s, 12);
                ticket->conttype = textOr(s, 13);
                return 1;
            });
            // Marks an empty queue internally; the last line turns it into 0, as having nothing to
            // do is no error for the caller.
            if (rv == 0 && !ticket) rv = CCD_ERROR_NOT_FOUND;
        }
    }
    if (ticket) {
        LOG_INFO("Placed ID %llu in work queue", (unsigned long long)ticket->id);
        {
            std::lock_guard<std::mutex> t(ticket->mutex);
            ticket->active = true;
        }
        current_ = ticket.get();
        auto* work = new WorkerArg{handler_, ticket.get()};
        // mutex_ stays held over the start of the thread. A fast worker calling completeTicket
        // blocks on it there until the ownership below has been given up, so the ticket is not
        // freed from both sides.
        rv = (spawn_ != nullptr ? spawn_ : defaultSpawn)(workerMain, work, kWorkerStack);
        if (rv == 0) {
            ticket.release();  // the worker owns it now
            // The engine callback reports changes only: a ticket that follows another directly
            // finds engineActive_ set and causes no second report.
            if (!engineActive_ && engineStateCb_ != nullptr) engineStateCb_(1);
            engineActive_ = true;
            return 0;
        }
        // Nobody would carry the ticket out: it must not stay current. The request waits
        // for the next activation.
        LOG_ERROR("Failed to start the worker of request %llu: %d", (unsigned long long)ticket->id, rv);
        delete work;
        current_ = nullptr;
    }
    // Reached with current_ still set when another ticket is running; the database and the engine
    // state are then left alone.
    if (current_ == nullptr) {
        closeDB();
        if (engineActive_ && engineStateCb_ != nullptr) engineStateCb_(0);
        engineActive_ = false;
    }
    return rv == CCD_ERROR_NOT_FOUND ? 0 : rv;
}

// Ends a carried-out request: removes its row and copies, then reports it. The report is made even
// if the row was missing or could not be deleted, and the database result is returned.
int DocTarnwellQueue::dequeue(DocTarnwellTicket* ticket) {
    int rv;
    DocTarnwellCompletionCb completion;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
        completion = completionCb_;
        rv = openDB();
        if (rv == 0) rv = db_->runOne("dequeue", kDeleteById, {ticket->id});
        if (rv == CCD_ERROR_NOT_FOUND) {
            LOG_WARN("Ticket ID %llu not found in queue", (unsigned long long)ticket->id);
        } else if (rv == 0) {
            LOG_INFO("Removed request ID %llu", (unsigned long long)ticket->id);
        } else {
            // Carried out and about to be reported: taken again it would be carried out
            // (and reported) a second time, without its copies.
            LOG_ERROR("Request ID %llu done but its row stays: %d", (unsigned long long)ticket->id, rv);
            finished_.insert(ticket->id);
        }
        // Compared first because release may have cleared it and a new init may have put another
        // ticket there while this worker was running.
        if (current_ == ticket) current_ = nullptr;
        deleteFile(ticket->fpath);
        deleteFile(ticket->tpath);
    }
    // Called after mutex_ is released, with the callback copied under it, so the receiver does not
    // hold up the queue.
    if (completion != nullptr) {
        // Only a ticket whose dloc contains "VCS" reports docname, compid and baserev, which for
        // an upload are the values updated from the commit reply; others report null and zeros.
        const bool vcs = ticket->dloc.find("VCS") != std::string::npos;
        completion(ticket->type, ticket->name.c_str(), ticket->newname.empty() ? nullptr : ticket->newname.c_str(),
                      ticket->mtime, ticket->result, vcs ? ticket->docname.c_str() : nullptr,
                      vcs ? ticket->compid : 0, vcs ? ticket->baserev : 0);
    }
    return rv;
}

// Takes ownership at once, so the ticket is freed on each way out, including the one for a
// released queue; the caller must not use it afterwards.
int DocTarnwellQueue::completeTicket(DocTarnwellTicket* ticket) {
    std::unique_ptr<DocTarnwellTicket> owned(ticket);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
    }
    const int rv = dequeue(ticket);
    // Freed before the next activation, so the finished ticket does not outlive the start of its
    // successor.
    owned.reset();
    activateNextTicket();
    return rv;
}

// Gives up an attempt without losing the request: the row and copies stay, only the ticket is
// freed. Processing is switched off, so nothing is retried until startProcessing is called, which
// then takes the lowest id again.
int DocTarnwellQueue::resetTicket(DocTarnwellTicket* ticket) {
    std::unique_ptr<DocTarnwellTicket> owned(ticket);
    bool wasActive;
    DocTarnwellEngineStateCb engineState;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!initialized_) return CCD_ERROR_NOT_INIT;
        engineState = engineStateCb_;
        if (current_ == ticket) current_ = nullptr;
        enabled_ = false;
        // Noted under the lock and acted on after it, so the callback runs without mutex_ and only
        // if the engine had been reported active.
        wasActive = engineActive_;
        engineActive_ = false;
    }
    LOG_INFO("Disabling queue processing due to transient error");
    if (wasActive && engineState != nullptr) engineState(0);
    return 0;
}
