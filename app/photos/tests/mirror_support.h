// What the cloud photo library's tests share: a recorder of the library's notifications
// with bounded waits, a scripted stand-in for the cloud manager's two reads (with a gate
// that holds a refresh inside its reads), photo and album records, the app log's text.
#ifndef ZQE_APP_PHOTOS_TESTS_MIRROR_SUPPORT_H
#define ZQE_APP_PHOTOS_TESTS_MIRROR_SUPPORT_H

#include <dirent.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/QXPAppLog.h"
#include "cloud/QXMediaRecords.h"
#include "foundation/NSNotificationCenter.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPNotifications.h"
#include "test_support.h"

namespace mirrortest {

constexpr std::chrono::milliseconds kWait{60000};

// One notification as seen.
struct Seen {
    std::string name;
    NSDictionary info;
};

// Records the library's two notifications (and any others named) from any thread.
class Recorder {
public:
    explicit Recorder(std::vector<std::string> names = {QXPNotificationRefreshStart, QXPNotificationRefreshComplete}) {
        for (const auto& name : names)
            NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
                this,
                [this](const NSNotification& n) {
                    std::lock_guard lock(mutex_);
                    seen_.push_back({n.name(), n.userInfo()});
                    cond_.notify_all();
                },
                name, nullptr);
    }
    ~Recorder() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // How many `name` notifications for `feature` came.
    int count(const std::string& name, int feature) const {
        std::lock_guard lock(mutex_);
        return countLocked(name, feature);
    }
    // Waits, bounded, until at least `n` such notifications came.
    bool waitFor(const std::string& name, int feature, int n = 1, std::chrono::milliseconds limit = kWait) const {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return countLocked(name, feature) >= n; });
    }

private:
    int countLocked(const std::string& name, int feature) const {
        int n = 0;
        for (const auto& s : seen_)
            if (s.name == name && s.info[QXPFieldSyncFeature].intValue() == feature) ++n;
        return n;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<Seen> seen_;
};

// The cloud manager's two reads as the test scripts them.
class ScriptedCloud {
public:
    void set(std::vector<QXMediaRecordPtr> albums, std::vector<QXMediaRecordPtr> photos) {
        std::lock_guard lock(mutex_);
        albums_ = std::move(albums);
        photos_ = std::move(photos);
    }
    void setResults(int albums, int photos) {
        std::lock_guard lock(mutex_);
        albumsResult_ = albums;
        photosResult_ = photos;
    }
    // While held, a read waits (bounded) inside the album read until release(), with the
    // albums as they were when it began (a daemon's answer on its slow way).
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cond_.notify_all();
    }
    // Waits, bounded, until a read is waiting at the gate.
    bool waitUntilHeldRead(std::chrono::milliseconds limit = kWait) {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return waiting_ > 0; });
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    QXPCloudPhotoLinks links(const std::string& databasePath) {
        QXPCloudPhotoLinks l;
        l.readPhotoAlbums = [this](std::vector<QXMediaRecordPtr>* list) {
            std::unique_lock lock(mutex_);
            ++reads_;
            *list = albums_;
            const int result = albumsResult_;
            ++waiting_;
            cond_.notify_all();
            cond_.wait_for(lock, kWait, [&] { return !held_; });
            --waiting_;
            return result;
        };
        l.readPhotos = [this](std::vector<QXMediaRecordPtr>* list) {
            std::lock_guard lock(mutex_);
            *list = photos_;
            return photosResult_;
        };
        l.isCCDSetupComplete = [this] {
            std::lock_guard lock(mutex_);
            return setupComplete_;
        };
        l.hasMediaServer = [this] {
            std::lock_guard lock(mutex_);
            return hasMediaServer_;
        };
        l.databasePath = databasePath;
        return l;
    }
    void setSetupComplete(bool v) {
        std::lock_guard lock(mutex_);
        setupComplete_ = v;
    }
    void setHasMediaServer(bool v) {
        std::lock_guard lock(mutex_);
        hasMediaServer_ = v;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<QXMediaRecordPtr> albums_, photos_;
    int albumsResult_ = 0, photosResult_ = 0;
    bool held_ = false;
    int waiting_ = 0;
    int reads_ = 0;
    bool setupComplete_ = true;
    bool hasMediaServer_ = true;
};

// Runs one statement on the library's file from outside (a connection of the test's
// own). The app may be writing the file at that moment (a refresh the daemon's sync
// started), so the statement waits for its turn, within a bound, instead of failing busy.
inline bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_busy_timeout(db, 30000) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

inline QXMediaRecordPtr Album(const std::string& collectionId, const std::string& id) {
    auto a = std::make_shared<QXPhotoAlbum>();
    a->collection_id = collectionId;
    a->id = id;
    return a;
}

inline std::shared_ptr<QXPhoto> Photo(const std::string& id, const std::string& collectionId,
                                      const std::string& albumName, const std::string& format, uint64_t dateTime,
                                      const std::string& title = "") {
    auto p = std::make_shared<QXPhoto>();
    p->id = id;
    p->collection_id = collectionId;
    p->albumName = albumName;
    p->fileFormat = format;
    p->dateTime = dateTime;
    p->dateTimeUpdate = 20260101000000ull;
    p->title = title.empty() ? id + "." + format : title;
    p->fileSize = 1000;
    p->orientation = 1;
    p->url = "http://127.0.0.1:1/photo/" + id;
    p->thumbnailUrl = "http://127.0.0.1:1/thumb/" + id;
    p->dimension = "640x480";
    return p;
}

// Every line of the app log so far.
inline std::string AppLog() {
    std::string all;
    const std::string folder = QXPAppLog_Folder();
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') all += zqe_test::ReadFile(folder + "/" + e->d_name);
        closedir(d);
    }
    return all;
}

}  // namespace mirrortest

#endif
