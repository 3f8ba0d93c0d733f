// QDDownloadManager: the app's downloads over HTTP into the caches folder, mostly from
// the daemon's loopback HTTP service (photos, thumbnails, videos, items kept offline).
// Every download is a QDDownloadOperation in one of three queues chosen by priority (high
// 4: one at a time, normal 0: five, low -4 and any other value: one; at most 64
// operations a queue). Per-queue policies and the daemon's power mode decide which queues
// resume on their own. The manager tells the screens by notifications (On...).
//
// It derives from the object-store base for the database name "Download" only; its store
// (QDDownloadStore.cc) uses none of the base's contexts: the table ZDOWNLOAD of "Download.sqlite" in the caches
// folder, files in "<caches>/cache" and "<caches>/offline", and one registry of records
// per priority in memory. File names that come from outside (URLs, request items) are
// made safe: never "/" or NUL, never climbing out of their folder; a download's file is
// removed with a plain unlink.
//
// Thread safety: every operation may be called from any thread. Statements run one at a
// time on the store's serial database queue; the notifications a database block produces
// are posted after the block ends, on the caller's thread, so an observer may use the
// store. The three registries each have their own lock, never two held at once. The
// handlers run on the thread that posted (operations: their connection's queue).
#ifndef ZQE_APP_PHOTOS_QDDOWNLOADMANAGER_H
#define ZQE_APP_PHOTOS_QDDOWNLOADMANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/QXThreadSafeDatabaseManager.h"
#include "dispatch/NSOperation.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"
#include "photos/QDDownloadConnection.h"
#include "photos/QDDownloadOperation.h"
#include "photos/QXDownloadItem.h"

struct sqlite3;

#define QDNotificationOnProgressUpdate "QDNotificationOnProgressUpdate"
#define QDNotificationOnComplete "QDNotificationOnComplete"
#define QDNotificationOnError "QDNotificationOnError"

// User-default keys of the queue policies (a key never set reads 0).
#define QDHighQueueDownloadPolicyKey "high queue download policy"
#define QDNormalQueueDownloadPolicyKey "normal queue download policy"
#define QDLowQueueDownloadPolicyKey "low queue download policy"

// The most operations one queue holds (running, waiting or paused).
constexpr size_t QDMaxOperationsPerQueue = 64;

class QDDownloadManager : public QXThreadSafeDatabaseManager {
    struct Private {};

public:
    // The one manager of the app, made once on first use over the shared cloud manager.
    static std::shared_ptr<QDDownloadManager> sharedQDDownloadManager();
    // A manager of its own over `session` (tests, a restarted app): opens the store in
    // the caches folder of the moment. Its destructor stops observing, cancels its
    // operations and waits until they left its queues.
    static std::shared_ptr<QDDownloadManager> create(std::shared_ptr<QDDownloadSession> session);
    QDDownloadManager(Private, std::shared_ptr<QDDownloadSession> session);
    ~QDDownloadManager() override;

    // ----- Store: folders and names -------------------------------------------------
    std::string documentDir() const;
    std::string cachePath() const;
    std::string offlinePath() const;
    // The stored form of an address (see QDDownloadConnection).
    static std::string modifyURL(const NSURL& url);
    // The file name for `url`: its last component, or of a "path=" query part; a name
    // without extension gets its parent component in front ("/t/ABC" gives "t.ABC"). Made
    // safe as one name; nothing safe left gives a generated name.
    static std::string generateLocalFileNameForURL(const NSURL& url);
    // The one file name of a download named by its object id (the thumbnails' and the
    // full-screen copies'), with `extension` (letters and digits only are kept): ids that
    // differ give names that differ. "/", "%", "~" and NUL are escaped as %XX; an id whose
    // name would pass 255 bytes keeps its first part and ends in "~" and the SHA-256 of
    // the whole id.
    static std::string fileNameForObjectId(const std::string& objectId, const std::string& extension);
    // A name of 256 characters or more becomes a UUID with the old extension.
    static std::string checkFileNameLength(const std::string& name);
    static std::string getUUID();

    // ----- Store: rows -------------------------------------------------------------
    std::vector<QXDownloadItemPtr> queryDownloadItemsByObjectID(const std::string& objectId);
    std::vector<QXDownloadItemPtr> queryDownloadItemsByOffline(bool offline);
    std::vector<QXDownloadItemPtr> queryDownloadItemsByPriority(int priority);
    // Rows whose status is not 1 (and not 5 unless `includingErrors`), of `priority` or
    // of every priority.
    std::vector<QXDownloadItemPtr> queryOpenDownloadItems(std::optional<int> priority, bool includingErrors);
    void saveDataURL(const std::string& url, const std::string& objectId, int status, int64_t contentSize,
                     const std::string& fileName, bool offline, int priority);

    // ----- Store: registries --------------------------------------------------------
    std::map<std::string, QXDownloadItemPtr> generateQXDownloadItemsByPriority(int priority);
    std::map<std::string, QXDownloadItemPtr> getQXDownloadItemsDictionaryByPriority(int priority) const;
    QXDownloadItemPtr getQXDownloadItemByObjectId(const std::string& objectId, int priority) const;
    QXDownloadItemPtr getQXDownloadItemByObjectID(const std::string& objectId) const;
    QXDownloadItemPtr getQXDownloadItemByFilePath(const std::string& path, int priority) const;
    std::vector<QXDownloadItemPtr> getQXDownloadItemsByPriority(int priority) const;
    void removeQXDownloadItemFromCacheByObjectID(const std::string& objectId, int priority);
    int getStatusByObjectId(const std::string& objectId, int priority) const;
    unsigned getActiveCountWithPriority(int priority) const;
    std::optional<NSURL> isFileDownloadedByQXDownloadItem(const QXDownloadItemPtr& item) const;
    std::optional<NSURL> isFileDownloadedByObjectId(const std::string& objectId) const;
    bool deleteFileByQXDownloadItem(const QXDownloadItemPtr& item);
    bool deleteFileByObjectId(const std::string& objectId);
    void deleteFileByQXDownloadItems(const std::vector<QXDownloadItemPtr>& items);
    void deleteFileByObjectIds(const std::vector<std::string>& objectIds);
    void deleteFileByObjectIdsExcept(const std::vector<std::string>& keep, int priority);
    // The download held under `from` goes on under `to` (its record, row, file and
    // state; an operation under way for it ends and a new one of `to` takes over from its
    // bytes). False, with nothing changed, when there is none under `from` or there is
    // already one under `to`.
    bool moveDownload_toObjectId(const std::string& from, const std::string& to);

    // ----- Enqueue -------------------------------------------------------------------
    // The main form: true when an operation was queued. `objectId` empty: the URL's text
    // names the download; `fileName` empty: made from the URL; `contentSize` 0: unknown.
    // A partial file goes on checked against the total its first answer named (kept in
    // its record and row), whatever `contentSize` says.
    bool downloadURL(const std::optional<NSURL>& url, const std::string& objectId, const std::string& fileName,
                     bool offline, int64_t contentSize, int priority, const NSDictionary& extraHeader,
                     const NSValueBox& requestCode, bool saveData = true);
    // The block form: the blocks run on the operation's thread; a complete file is handed
    // to the completion block at once (false). A download of the same id under way is
    // joined: the completion gets its result (true). A request turned away (no address, a
    // full queue) answers false and its completion still runs, with no file, on a worker
    // of the default-priority global queue.
    bool downloadURL(const std::optional<NSURL>& url, const std::string& objectId, const std::string& fileName,
                     bool offline, int64_t contentSize, int priority, const NSValueBox& requestCode,
                     QDDownloadOperation::ProgressBlock progress, QDDownloadOperation::CompletionBlock completion);
    void downloadQXDownloadRequestItems(const std::vector<QXDownloadRequestItem>& items);
    // The blocks, when given, are the operation's before it is queued: a short download
    // may end before the enqueuing thread runs again, and its completion must not be lost.
    // With a completion, an operation of the same id already queued is joined (and
    // returned): the completion gets that operation's result. A completion whose request
    // is turned away (null result) is called with no file, later, off the caller's thread.
    QDDownloadOperationPtr addOperationWithObjectId(const std::string& objectId, const std::string& url,
                                                    const std::string& filePath, bool offline,
                                                    const NSValueBox& requestCode, int64_t contentSize,
                                                    const NSDictionary& extraHeader, int priority,
                                                    QDDownloadOperation::ProgressBlock progress = nullptr,
                                                    QDDownloadOperation::CompletionBlock completion = nullptr);
    bool addOperationQueue(const QDDownloadOperationPtr& op, int priority);

    // ----- Resume, pause and policies ---------------------------------------------------
    void setDownloadPriorityQueue(int priority, int policy);
    bool resumeDownload();
    void resumeDownloadByDownloadPolicy();
    void resumeDownloadByDownloadPolicyInHighQueue() { resumeDownloadWithPriority_byDownloadPolicy(QDDownloadPriorityHigh); }
    void resumeDownloadByDownloadPolicyInNormalQueue() { resumeDownloadWithPriority_byDownloadPolicy(QDDownloadPriorityNormal); }
    void resumeDownloadByDownloadPolicyInLowQueue() { resumeDownloadWithPriority_byDownloadPolicy(QDDownloadPriorityLow); }
    // 30 s later, on the main queue.
    void resumeDownloadByDownloadPolicyAfterDelay(int priority);
    void resumeDownloadWithPriority_byDownloadPolicy(int priority);
    bool resumeDownloadWithPriority_IncludingErrorStatusItem(int priority, bool includingErrors);
    bool resumeDownloadIncludingErrorStatusItem(bool includingErrors);
    // Whether the policy lets the queue resume on its own now.
    bool policyAllowsResume(int policy) const;
    static int storedPolicy(int priority);
    void setSuspended_byPriority(bool suspended, int priority);
    void setSuspended_byOperationQ(bool suspended, const std::shared_ptr<NSOperationQueue>& queue);
    bool isSuspended(int priority) const;
    std::shared_ptr<NSOperationQueue> getOperationQ(int priority) const;
    int getDownloadPriority(const std::shared_ptr<NSOperationQueue>& queue) const;
    std::shared_ptr<NSOperationQueue> activeQueue() const;

    // ----- Cancel and clear -----------------------------------------------------------
    void cancelDownloadForObjectIds(const std::vector<std::string>& objectIds);
    void cancelDownloadForObjectIds_fromQ(const std::vector<std::string>& objectIds,
                                          const std::shared_ptr<NSOperationQueue>& queue);
    void cancelAllDownloadsWithoutClean(int priority);
    void cancelAllDownloadsWithPriority(int priority);
    void cancelAllDownloads();
    void removeAllCache(bool offline);
    void cleanAllData();

    // ----- Live operations --------------------------------------------------------------
    int getStatusByObjectId_fromQ(const std::string& objectId, const std::shared_ptr<NSOperationQueue>& queue) const;
    QDDownloadOperationPtr getOperationByObjectId_fromQ(const std::string& objectId,
                                                        const std::shared_ptr<NSOperationQueue>& queue) const;

    // ----- Handlers ------------------------------------------------------------------------
    void preDownloadError(const NSNotification& note);
    void preDownloadComplete(const NSNotification& note);
    void preProgressUpdate(const NSNotification& note);
    void handlePowerModeChange(const NSNotification& note);
    void handleDeviceChange(const NSNotification& note);

    std::optional<NSError> operatorError() const;
    double timeoutInterval() const { return timeoutInterval_.load(); }
    void setTimeoutInterval(double seconds) { timeoutInterval_.store(seconds); }

    using Bind = std::variant<int64_t, std::string>;

private:
    struct Registry {
        mutable std::mutex mutex;
        std::map<std::string, QXDownloadItemPtr> items;  // guarded by mutex
    };

    void open();
    Registry& registry(int priority);
    const Registry& registry(int priority) const;
    static int normalizedPriority(int priority);

    // The database queue: runs `block` with the open database, one block at a time; the
    // notifications posted through post() meanwhile wait until the outermost block ended.
    void inDatabase(const std::function<void(sqlite3*)>& block);
    void post(const std::string& name, NSDictionary userInfo);
    bool execute(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds, int* changes = nullptr);
    void query(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds,
               const std::function<void(struct sqlite3_stmt*)>& row);
    std::vector<QXDownloadItemPtr> queryDownloadItems(const std::string& condition, const std::vector<Bind>& binds);
    std::vector<QXDownloadItemPtr> queryDownloadItemsIn(sqlite3* db, const std::string& condition,
                                                        const std::vector<Bind>& binds);
    void setRowStatus(const std::string& objectId, int status);
    // Rows the store could not write (the disk had no room): their records go on in
    // memory, and each chance to write (a resume, a completion, a new request of the same
    // download) tries again, so that a resume and the next start know the download.
    void noteRowRefused(int priority, const std::string& objectId, bool refused);
    bool isRowRefused(int priority, const std::string& objectId) const;
    // Writes the refused row of one download as its record now stands; true when nothing
    // is left to write for it (written now, or the download is gone).
    bool storeRefusedRow(int priority, const std::string& objectId);
    // Writes the refused rows in turn, stopping at the first the disk still refuses.
    void storeRefusedRows();
    // The rows of `objectIds` are deleted, under every priority: none of theirs is written
    // later (a record of another priority left in its registry is not brought back).
    void forgetRefusedRows(const std::vector<std::string>& objectIds);
    // The open records (status not 1, and not 5 unless `includingErrors`) whose rows are
    // still refused, of `priority` or of every priority: a resume queues them as rows.
    std::vector<QXDownloadItemPtr> openRecordsWithoutRows(std::optional<int> priority, bool includingErrors) const;
    // Rows whose deletion the disk refused (it had no room for the journal): they count as
    // gone for every read, and each chance to write (a resume, a completion, a new
    // request) deletes them again (deleteRefusedDeletions), so that a resume never brings
    // back a download the user cancelled or deleted. Kept by primary key: a row of the
    // same id written since stays. Each refused row also leaves a mark file of its key in
    // the caches folder, holding the row's identity (see rowIdentity; the file itself
    // takes no room to make), so that a stop before the next chance to write does not
    // bring the row back: the next start reads the marks, removes the rows' files and
    // counts the rows as gone until their deletion is taken.
    // deleteRowsIn runs the deletion of the rows that `condition` names, inside a
    // database block.
    void deleteRowsIn(sqlite3* db, const std::string& condition, const std::vector<Bind>& binds);
    void deleteRefusedDeletions();
    std::string deletedRowMark(int64_t key) const;
    // What a mark holds of its row: its stored priority and object id, each ended by a
    // new line (a mark cut short by a full disk has no ending and counts as empty).
    static std::string rowIdentity(int64_t priority, const std::string& objectId);
    // At the start: the marks an earlier run left (see deleteRowsIn).
    void readDeletedRowMarks();
    // Queues the rows of a resume in order (see the resume operations).
    void queueRows(const std::vector<QXDownloadItemPtr>& rows);
    // addOperationWithObjectId; `onlyWhileKept` (a resumed row): not when the download's
    // record has gone since the row was read.
    QDDownloadOperationPtr addOperation(const std::string& objectId, const std::string& url,
                                        const std::string& filePath, bool offline, const NSValueBox& requestCode,
                                        int64_t contentSize, const NSDictionary& extraHeader, int priority,
                                        QDDownloadOperation::ProgressBlock progress,
                                        QDDownloadOperation::CompletionBlock completion, bool onlyWhileKept);
    void insertBatch(sqlite3* db, const std::vector<QXDownloadRequestItem>& items);
    void readBackBatchKeys(sqlite3* db, const std::vector<QXDownloadRequestItem>& items);

    bool enqueue(const std::optional<NSURL>& url, const std::string& objectId, const std::string& fileName,
                 bool offline, int64_t contentSize, int priority, const NSDictionary& extraHeader,
                 const NSValueBox& requestCode, bool saveData, bool blockForm,
                 QDDownloadOperation::ProgressBlock progress, QDDownloadOperation::CompletionBlock completion);
    std::string pathFor(bool offline, const std::string& fileName) const;
    void removeFile(const std::string& path) const;
    void setActiveQueue(std::shared_ptr<NSOperationQueue> queue);

    const std::shared_ptr<QDDownloadSession> session_;
    std::string caches_;  // set at open, then read only
    std::shared_ptr<NSOperationQueue> highQ_, normalQ_, lowQ_;

    std::mutex dbMutex_;  // the database queue's one lane
    sqlite3* db_ = nullptr;  // guarded by dbMutex_
    std::mutex pendingMutex_;
    std::map<std::thread::id, std::pair<int, std::vector<std::pair<std::string, NSDictionary>>>> pending_;  // guarded by pendingMutex_

    Registry high_, normal_, low_;
    std::mutex enqueueMutex_;  // an id's check for a live operation and its adding are one step
    // A cancel and the recording of a completion are one step each: a completion whose
    // operation was cancelled before it was recorded records nothing, so that a transfer
    // that ended at the moment of a cancel never brings back what the cancel deleted.
    std::mutex cancelMutex_;
    mutable std::mutex stateMutex_;
    std::shared_ptr<NSOperationQueue> activeQueue_;  // guarded by stateMutex_
    std::optional<NSError> operatorError_;           // guarded by stateMutex_
    std::set<std::pair<int, std::string>> refusedRows_;  // (priority, object id); guarded by stateMutex_
    std::set<int64_t> refusedDeletions_;                 // primary keys; guarded by stateMutex_
    std::atomic<double> timeoutInterval_{60.0};
};

#endif
