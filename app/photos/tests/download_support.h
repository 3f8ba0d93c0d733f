// What the download tests share: a sandbox of their own, a session whose answers the test
// sets, a recorder of the download notifications and bounded waits.
#ifndef ZQE_APP_PHOTOS_TESTS_DOWNLOAD_SUPPORT_H
#define ZQE_APP_PHOTOS_TESTS_DOWNLOAD_SUPPORT_H

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "cloud/QXCCDManager.h"
#include "photos/QDDownloadManager.h"
#include "test_support.h"

namespace dltest {

constexpr std::chrono::milliseconds kWait{30000};

// The downloads run on their own threads: short steps keep the tests quick.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    return zqe_test::Eventually(pred, limit, std::chrono::milliseconds(2));
}

// The downloads' session over whichever cloud manager `current` gives at the moment (a
// flow test replaces it across a daemon restart): its loopback port and session headers,
// everything else allowed.
inline std::shared_ptr<QDDownloadSession> SessionOver(std::function<std::shared_ptr<QXCCDManager>()> current) {
    auto s = std::make_shared<QDDownloadSession>();
    s->localHttpPort = [current]() -> std::optional<int> {
        auto m = current();
        return m ? m->localHttpPort() : std::nullopt;
    };
    s->httpHeaders = [current] {
        auto m = current();
        return m ? m->httpHeaders() : NSDictionary{};
    };
    s->isAutoSyncEnabled = [] { return true; };
    s->isMediaServerOnline = [] { return true; };
    s->isCCDSetupComplete = [] { return true; };
    return s;
}

inline int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The session the downloads see; every answer is the test's to set.
struct TestSession {
    std::atomic<int> port{0};  // 0: the loopback service's port is unknown
    std::atomic<int> portLookups{0};  // how often the engine asked for it
    std::atomic<bool> autoSync{true}, mediaOnline{true}, setupComplete{true};
    std::shared_ptr<QDDownloadSession> Make() {
        auto s = std::make_shared<QDDownloadSession>();
        s->localHttpPort = [this]() -> std::optional<int> {
            ++portLookups;
            int p = port.load();
            return p ? std::optional<int>(p) : std::nullopt;
        };
        s->httpHeaders = [] { return NSDictionary{{"x-qx-userId", "77"}, {"x-qx-sessionHandle", "s3cret-handle"}}; };
        s->isAutoSyncEnabled = [this] { return autoSync.load(); };
        s->isMediaServerOnline = [this] { return mediaOnline.load(); };
        s->isCCDSetupComplete = [this] { return setupComplete.load(); };
        return s;
    }
};

// One notification as seen: its name, object id and error code (0 without an error).
struct Note {
    std::string name;
    std::string objectId;
    long errorCode = 0;
    std::string errorDomain;
    std::string filePath;
};

// Records notifications of the given names (any sender, or only `sender`).
class Recorder {
public:
    Recorder(std::vector<std::string> names, const NSObject* sender = nullptr) {
        for (auto& name : names)
            NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
                this,
                [this](const NSNotification& n) {
                    Note note{n.name(), n.userInfo()["objectId"].stringValue(), 0, "",
                              n.userInfo()["filePath"].stringValue()};
                    if (auto e = QXErrorFromUserInfo(n.userInfo())) {
                        note.errorCode = e->code;
                        note.errorDomain = e->domain;
                    }
                    std::lock_guard lock(mutex_);
                    notes_.push_back(note);
                    cv_.notify_all();
                },
                name, sender);
    }
    ~Recorder() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<Note> Notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    // Notes named `name` for `objectId` (empty: any).
    std::vector<Note> Of(const std::string& name, const std::string& objectId = "") const {
        std::vector<Note> out;
        for (auto& n : Notes())
            if (n.name == name && (objectId.empty() || n.objectId == objectId)) out.push_back(n);
        return out;
    }
    bool WaitFor(const std::string& name, const std::string& objectId = "", size_t count = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] {
            size_t n = 0;
            for (auto& note : notes_)
                if (note.name == name && (objectId.empty() || note.objectId == objectId)) ++n;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Note> notes_;
};

// Holds the notification `name` of one download, on the thread that posts it, until
// Release(): made before another observer of it, it is heard first, so that observer hears
// the notification only once it is let go.
class NotificationHold {
public:
    explicit NotificationHold(const std::string& name) {
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [this](const NSNotification& n) {
                std::unique_lock lock(mutex_);
                if (n.userInfo()["objectId"].stringValue() != objectId_) return;
                held_ = true;
                cv_.notify_all();
                cv_.wait_for(lock, kWait, [&] { return released_; });
            },
            name, nullptr);
    }
    ~NotificationHold() {
        Release();
        NSNotificationCenter::defaultCenter().removeObserver(this);
    }
    // The download whose notification is held next.
    void Hold(const std::string& objectId) {
        std::lock_guard lock(mutex_);
        objectId_ = objectId;
        held_ = released_ = false;
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return held_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string objectId_;  // guarded by mutex_
    bool held_ = false, released_ = false;
};

// Rows of Download.sqlite read straight from the file: object id, status, size, name,
// priority.
struct Row {
    std::string objectId;
    int status = 0;
    int64_t contentSize = 0;
    std::string fileName;
    int priority = 0;
};
inline std::vector<Row> ReadRows(const std::string& dbPath) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    // Read-write (never created): a process killed inside a write leaves a journal that
    // the next reader rolls back, which a read-only connection cannot.
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10000);  // the manager may be writing
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ZOBJECTID, ZSTATUS, ZCONTENTSIZE, ZFILEPATH, ZPRIORITY FROM ZDOWNLOAD ORDER BY Z_PK",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto text = [&](int c) {
                auto* t = sqlite3_column_text(stmt, c);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            rows.push_back({text(0), sqlite3_column_int(stmt, 1), sqlite3_column_int64(stmt, 2), text(3),
                            sqlite3_column_int(stmt, 4)});
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// A session on the loopback service's `port` without session fields, everything allowed.
inline std::shared_ptr<QDDownloadSession> SessionOn(int port) {
    auto s = std::make_shared<QDDownloadSession>();
    s->localHttpPort = [port]() -> std::optional<int> { return port; };
    s->httpHeaders = [] { return NSDictionary{}; };
    s->isAutoSyncEnabled = [] { return true; };
    s->isMediaServerOnline = [] { return true; };
    s->isCCDSetupComplete = [] { return true; };
    return s;
}

// A reply for `request` of the file `content`, honouring "Range: bytes=N-" (a 416 past
// its end); with `stallAt` past the start asked, the server stays silent after that byte
// of the file.
inline fake::HttpReply RangedReplyOf(const fake::HttpRequest& request, const std::string& content,
                                     int64_t stallAt = 0) {
    const int64_t total = static_cast<int64_t>(content.size());
    fake::HttpReply reply;
    auto range = request.Header("Range");
    const int64_t from = range && range->rfind("bytes=", 0) == 0 ? std::stoll(range->substr(6)) : 0;
    if (range && from >= total) {
        reply.status = 416;
        reply.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
        return reply;
    }
    if (range) {
        reply.status = 206;
        reply.headers = {{"Content-Range",
                          "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total)}};
    }
    reply.body = content.substr(static_cast<size_t>(from));
    if (stallAt > from) reply.stallAfter = static_cast<uint64_t>(stallAt - from);
    return reply;
}

// A reply for `request` of a file of `total` pattern bytes, honouring "Range: bytes=N-".
inline fake::HttpReply RangedReply(const fake::HttpRequest& request, uint64_t total) {
    return RangedReplyOf(request, fake::PatternBytes(0, static_cast<size_t>(total)));
}

}  // namespace dltest

#endif
