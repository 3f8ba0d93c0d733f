// The download path's small value types: QXDownloadItem (one known download as the
// download manager keeps it), QXDownloadRequestItem (one requested download of a batch)
// and QXFileFormat (what kind of file an extension names).
//
// Thread safety: a QXDownloadItem is written on download threads and read on the main
// thread; every field is read and written atomically, one field at a time (the text
// fields under the record's own mutex). A QXDownloadRequestItem is built on one thread
// and handed over; it is not guarded.
#ifndef ZQE_APP_PHOTOS_QXDOWNLOADITEM_H
#define ZQE_APP_PHOTOS_QXDOWNLOADITEM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

// Download status, shared by rows, records and operations.
enum QDDownloadStatus : int {
    QDDownloadStatusUnknown = -1,  // nothing found, or a finished file missing or short
    QDDownloadStatusDownloading = 0,
    QDDownloadStatusDone = 1,
    QDDownloadStatusPaused = 2,
    QDDownloadStatusWaiting = 3,
    QDDownloadStatusCancelled = 4,  // operations only
    QDDownloadStatusFailed = 5,
};

// Priorities; wherever a priority selects a registry or a queue, every value other than
// high and normal selects the low one.
constexpr int QDDownloadPriorityHigh = 4;
constexpr int QDDownloadPriorityNormal = 0;
constexpr int QDDownloadPriorityLow = -4;

class QXDownloadItem : public NSObject {
public:
    QXDownloadItem() = default;

    std::string objectID() const { return get(objectID_); }
    void setObjectID(std::string v) { set(objectID_, std::move(v)); }
    int status() const { return status_.load(); }
    void setStatus(int v) { status_.store(v); }
    // The source address in its stored form (a loopback address keeps only its path).
    std::string url() const { return get(url_); }
    void setUrl(std::string v) { set(url_, std::move(v)); }
    bool offline() const { return offline_.load(); }
    void setOffline(bool v) { offline_.store(v); }
    // Full path of the local file; empty when not known yet.
    std::string filePath() const { return get(filePath_); }
    void setFilePath(std::string v) { set(filePath_, std::move(v)); }
    int progress() const { return progress_.load(); }
    // Kept within 0 to 100.
    void setProgress(int v) { progress_.store(v < 0 ? 0 : (v > 100 ? 100 : v)); }
    int priority() const { return priority_.load(); }
    void setPriority(int v) { priority_.store(v); }
    // Bytes; 0 or less is unknown.
    int64_t contentSize() const { return contentSize_.load(); }
    void setContentSize(int64_t v) { contentSize_.store(v); }
    // The row's Z_PK; 0 before the row is known.
    int64_t primaryKey() const { return primaryKey_.load(); }
    void setPrimaryKey(int64_t v) { primaryKey_.store(v); }

private:
    std::string get(const std::string& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    void set(std::string& field, std::string v) {
        std::lock_guard lock(mutex_);
        field = std::move(v);
    }

    mutable std::mutex mutex_;  // the text fields
    std::string objectID_, url_, filePath_;
    std::atomic<int> status_{QDDownloadStatusDownloading};
    std::atomic<bool> offline_{false};
    std::atomic<int> progress_{0};
    std::atomic<int> priority_{0};
    std::atomic<int64_t> contentSize_{0};
    std::atomic<int64_t> primaryKey_{0};
};
using QXDownloadItemPtr = std::shared_ptr<QXDownloadItem>;

struct QXDownloadRequestItem {
    std::optional<NSURL> url;
    std::string objectId;  // empty: the URL's text names the download
    std::string fileName;  // empty: made from the URL
    bool offline = false;
    int64_t contentSize = 0;
    int priority = QDDownloadPriorityNormal;
    NSDictionary extraHeader;
    NSValueBox requestCode;  // handed back with progress and results
};

class QXFileFormat {
public:
    // Exact after upper-casing the whole extension (no dot, no blanks).
    static bool isPhotoForFormat(const std::string& extension);
    static bool isVideoForFormat(const std::string& extension);
    static bool isMusicForFormat(const std::string& extension);
};

// An error carried as an object inside a userInfo dictionary ("error").
class QXErrorBox : public NSObject {
public:
    explicit QXErrorBox(NSError e) : error(std::move(e)) {}
    const NSError error;
};
// The error of a userInfo's "error" key; none when absent.
std::optional<NSError> QXErrorFromUserInfo(const NSDictionary& userInfo);

#endif
