// The download manager: enqueueing, the three queues, policies and power modes, cancels
// and clean-ups, and the handlers of the operations' notifications.
#include <sqlite3.h>

#include <algorithm>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QDDownloadManager.h"

namespace {

const char* policyKey(int priority) {
    switch (priority) {
        case QDDownloadPriorityHigh: return QDHighQueueDownloadPolicyKey;
        case QDDownloadPriorityNormal: return QDNormalQueueDownloadPolicyKey;
        default: return QDLowQueueDownloadPolicyKey;
    }
}

NSValueBox orNull(const NSValueBox& value) { return value.isNil() ? NSValueBox(NSNull{}) : value; }

// A block-form asker that gets no operation (a full queue, an unusable address) hears
// back all the same, with a failure (no file), on a worker of the default-priority global
// queue as a download's own completion would come: never on the asker's thread, which may
// hold its own locks or the engine's. Otherwise a tile waiting for it would spin for ever.
QDDownloadOperationPtr TurnAway(const QDDownloadOperation::CompletionBlock& completion, const char* why) {
    if (completion) {
        QXPAppLog("download turned away (%s), its asker gets a failure", why);
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                       [completion] { completion(std::nullopt); });
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<QDDownloadSession> QDDownloadSession::fromCCDManager(std::shared_ptr<QXCCDManager> manager) {
    auto session = std::make_shared<QDDownloadSession>();
    // The shared manager is looked up at each call: the app makes it at start-up, after
    // the download manager may already exist. Until there is one (or after it went) the
    // session has no service: no port, no headers, nothing set up, so nothing downloads.
    auto get = [manager]() { return manager ? manager : QXCCDManager::sharedCCDManager(); };
    session->localHttpPort = [get]() -> std::optional<int> {
        auto m = get();
        return m ? m->localHttpPort() : std::nullopt;
    };
    session->httpHeaders = [get]() {
        auto m = get();
        return m ? m->httpHeaders() : NSDictionary{};
    };
    session->isAutoSyncEnabled = [get]() {
        auto m = get();
        return m && m->isAutoSyncEnabled();
    };
    session->isMediaServerOnline = [get]() {
        auto m = get();
        auto server = m ? m->mediaServer() : nullptr;
        return server && server->connectionState == 2;
    };
    session->isCCDSetupComplete = [get]() {
        auto m = get();
        return m && m->isCCDSetupComplete();
    };
    return session;
}

std::shared_ptr<QDDownloadManager> QDDownloadManager::sharedQDDownloadManager() {
    static std::shared_ptr<QDDownloadManager> shared = create(QDDownloadSession::fromCCDManager());
    return shared;
}

std::shared_ptr<QDDownloadManager> QDDownloadManager::create(std::shared_ptr<QDDownloadSession> session) {
    auto manager = std::make_shared<QDDownloadManager>(Private{}, std::move(session));
    auto& center = NSNotificationCenter::defaultCenter();
    QDDownloadManager* self = manager.get();
    // Only notifications of operations are taken (any operation: the manager owns every
    // download of the process).
    auto fromOperation = [](const NSNotification& note) {
        return std::dynamic_pointer_cast<QDDownloadOperation>(note.object()) != nullptr;
    };
    center.addObserver_selector_name_object(
        self, [self, fromOperation](const NSNotification& n) { if (fromOperation(n)) self->preDownloadError(n); },
        QDNotificationPreError, nullptr);
    center.addObserver_selector_name_object(
        self, [self, fromOperation](const NSNotification& n) { if (fromOperation(n)) self->preDownloadComplete(n); },
        QDNotificationPreComplete, nullptr);
    center.addObserver_selector_name_object(
        self, [self, fromOperation](const NSNotification& n) { if (fromOperation(n)) self->preProgressUpdate(n); },
        QDNotificationPreProgressUpdate, nullptr);
    center.addObserver_selector_name_object(
        self, [self](const NSNotification& n) { self->handlePowerModeChange(n); }, QXNotificationPowerModeChange, nullptr);
    center.addObserver_selector_name_object(
        self, [self](const NSNotification& n) { self->handleDeviceChange(n); }, QXNotificationDeviceChange, nullptr);
    manager->initWithDatabaseName("Download");
    manager->open();
    manager->readDeletedRowMarks();
    for (int p : {QDDownloadPriorityLow, QDDownloadPriorityNormal, QDDownloadPriorityHigh}) {
        auto items = manager->generateQXDownloadItemsByPriority(p);
        Registry& r = manager->registry(p);
        std::lock_guard lock(r.mutex);
        r.items = std::move(items);
    }
    return manager;
}

QDDownloadManager::QDDownloadManager(Private, std::shared_ptr<QDDownloadSession> session)
    : session_(std::move(session)),
      highQ_(NSOperationQueue::create()),
      normalQ_(NSOperationQueue::create()),
      lowQ_(NSOperationQueue::create()) {
    lowQ_->setMaxConcurrentOperationCount(1);
    normalQ_->setMaxConcurrentOperationCount(5);
    highQ_->setMaxConcurrentOperationCount(1);
    highQ_->setName("download high");
    normalQ_->setName("download normal");
    lowQ_->setName("download low");
}

QDDownloadManager::~QDDownloadManager() {
    NSNotificationCenter::defaultCenter().removeObserver(this);
    for (auto& q : {highQ_, normalQ_, lowQ_}) {
        q->cancelAllOperations();
        // A paused operation ends when told to resume; a waiting one when started.
        q->setSuspended(false);
        for (auto& op : q->operations())
            if (auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op)) d->setPause(false);
    }
    for (auto& q : {highQ_, normalQ_, lowQ_}) q->waitUntilAllOperationsAreFinished();
    std::lock_guard lock(dbMutex_);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

std::optional<NSError> QDDownloadManager::operatorError() const {
    std::lock_guard lock(stateMutex_);
    return operatorError_;
}

// ---------------------------------------------------------------------------------------
// Queues

std::shared_ptr<NSOperationQueue> QDDownloadManager::getOperationQ(int priority) const {
    switch (normalizedPriority(priority)) {
        case QDDownloadPriorityHigh: return highQ_;
        case QDDownloadPriorityNormal: return normalQ_;
        default: return lowQ_;
    }
}

int QDDownloadManager::getDownloadPriority(const std::shared_ptr<NSOperationQueue>& queue) const {
    if (queue == highQ_) return QDDownloadPriorityHigh;
    if (queue == normalQ_) return QDDownloadPriorityNormal;
    return QDDownloadPriorityLow;
}

std::shared_ptr<NSOperationQueue> QDDownloadManager::activeQueue() const {
    std::lock_guard lock(stateMutex_);
    return activeQueue_;
}

void QDDownloadManager::setActiveQueue(std::shared_ptr<NSOperationQueue> queue) {
    std::lock_guard lock(stateMutex_);
    activeQueue_ = std::move(queue);
}

bool QDDownloadManager::isSuspended(int priority) const { return getOperationQ(priority)->isSuspended(); }

QDDownloadOperationPtr QDDownloadManager::getOperationByObjectId_fromQ(const std::string& objectId,
                                                                       const std::shared_ptr<NSOperationQueue>& queue) const {
    if (!queue) return nullptr;
    for (auto& op : queue->operations()) {
        auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op);
        if (d && d->getObjectId() == objectId) return d;
    }
    return nullptr;
}

int QDDownloadManager::getStatusByObjectId_fromQ(const std::string& objectId,
                                                 const std::shared_ptr<NSOperationQueue>& queue) const {
    auto op = getOperationByObjectId_fromQ(objectId, queue);
    return op ? op->getDownloadStatus() : QDDownloadStatusUnknown;
}

// ---------------------------------------------------------------------------------------
// Enqueue

bool QDDownloadManager::downloadURL(const std::optional<NSURL>& url, const std::string& objectId,
                                    const std::string& fileName, bool offline, int64_t contentSize, int priority,
                                    const NSDictionary& extraHeader, const NSValueBox& requestCode, bool saveData) {
    return enqueue(url, objectId, fileName, offline, contentSize, priority, extraHeader, requestCode, saveData, false,
                   nullptr, nullptr);
}

bool QDDownloadManager::downloadURL(const std::optional<NSURL>& url, const std::string& objectId,
                                    const std::string& fileName, bool offline, int64_t contentSize, int priority,
                                    const NSValueBox& requestCode, QDDownloadOperation::ProgressBlock progress,
                                    QDDownloadOperation::CompletionBlock completion) {
    return enqueue(url, objectId, fileName, offline, contentSize, priority, {}, requestCode, true, true,
                   std::move(progress), std::move(completion));
}

bool QDDownloadManager::enqueue(const std::optional<NSURL>& url, const std::string& objectId,
                                const std::string& fileName, bool offline, int64_t contentSize, int priority,
                                const NSDictionary& extraHeader, const NSValueBox& requestCode, bool saveData,
                                bool blockForm, QDDownloadOperation::ProgressBlock progress,
                                QDDownloadOperation::CompletionBlock completion) {
    if (!url) {
        TurnAway(completion, "no address");
        return false;
    }
    if (priority == QDDownloadPriorityLow && lowQ_->isSuspended() && getActiveCountWithPriority(priority) == 0) {
        lowQ_->setSuspended(false);
        for (auto& op : lowQ_->operations())
            if (auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op); d && d->isExecuting()) d->setPause(false);
    }
    const std::string key = objectId.empty() ? url->absoluteString() : objectId;
    auto item = getQXDownloadItemByObjectId(key, priority);
    if (!blockForm && caches_.empty()) return false;

    // Names from outside are made one safe name inside the folder.
    std::string name = fileName.empty() ? generateLocalFileNameForURL(*url)
                                        : safeFileNameComponent(checkFileNameLength(fileName));
    if (name == "_") name = getUUID();
    const std::string folder = caches_ + (offline ? "/offline" : "/cache");
    const std::string path = folder + "/" + name;
    auto& fm = NSFileManager::defaultManager();
    const std::string stored = modifyURL(*url);

    if (fm.fileExistsAtPath(path)) {
        bool keep;
        if (contentSize != 0) {
            auto byPath = getQXDownloadItemByFilePath(path, priority);
            keep = byPath && byPath->contentSize() == contentSize;
        } else {
            keep = item && item->url() == stored;
        }
        if (!keep) removeFile(path);
    }
    // Every download writes into the folder, a resumed one too: the folder may have gone
    // since the row was made (the system empties an application's caches).
    if (!fm.fileExistsAtPath(folder)) {
        fm.createDirectoryAtPath_withIntermediateDirectories_error(folder, true, nullptr);
        QXPAppLog("The dir %s not exist,create it", folder.c_str());
    }
    if (item) {
        if (!item->filePath().empty() && item->status() != QDDownloadStatusDone) {
            item->setFilePath(path);
            QXPAppLog("Download exist, continue...... %i", item->status());
            // The file goes on from its bytes: its answers are checked against the total
            // its first answer named, not against the asker's size (none, often).
            const int64_t known = item->contentSize() > 0 ? item->contentSize() : contentSize;
            auto op = addOperationWithObjectId(key, stored, name, offline, requestCode, known,
                                               blockForm ? NSDictionary{} : extraHeader, priority, std::move(progress),
                                               std::move(completion));
            return op != nullptr;
        }
        if (item->status() == QDDownloadStatusDone) {
            if (fm.fileExistsAtPath(path)) {
                item->setFilePath(path);
                NSURL fileURL = NSURL::fileURLWithPath(path);
                if (blockForm) {
                    if (completion) completion(fileURL);
                } else {
                    post(QDNotificationOnComplete, {{"objectId", key},
                                                    {"remoteURL", url->absoluteString()},
                                                    {"filePath", fileURL.absoluteString()},
                                                    {"requestCode", orNull(requestCode)}});
                }
                return false;
            }
            item->setStatus(QDDownloadStatusUnknown);
            return enqueue(url, objectId, fileName, offline, contentSize, priority, extraHeader, requestCode, true,
                           blockForm, std::move(progress), std::move(completion));
        }
    }
    if (item) {
        item->setStatus(QDDownloadStatusWaiting);
    } else {
        item = std::make_shared<QXDownloadItem>();
        item->setObjectID(key);
        item->setStatus(QDDownloadStatusWaiting);
        item->setUrl(stored);
        item->setOffline(offline);
        item->setFilePath(path);
        item->setPriority(priority);
        item->setContentSize(contentSize);
        item->setProgress(0);
        {
            Registry& r = registry(priority);
            std::lock_guard lock(r.mutex);
            r.items[key] = item;
        }
        if ((saveData || blockForm) && normalizedPriority(priority) == QDDownloadPriorityLow)
            saveDataURL(stored, key, QDDownloadStatusWaiting, contentSize, name, offline, priority);
    }
    auto op = addOperationWithObjectId(key, stored, name, offline, requestCode, contentSize,
                                       blockForm ? NSDictionary{} : extraHeader, priority, std::move(progress),
                                       std::move(completion));
    return op != nullptr;
}

QDDownloadOperationPtr QDDownloadManager::addOperationWithObjectId(const std::string& objectId, const std::string& url,
                                                                   const std::string& filePath, bool offline,
                                                                   const NSValueBox& requestCode, int64_t contentSize,
                                                                   const NSDictionary& extraHeader, int priority,
                                                                   QDDownloadOperation::ProgressBlock progress,
                                                                   QDDownloadOperation::CompletionBlock completion) {
    return addOperation(objectId, url, filePath, offline, requestCode, contentSize, extraHeader, priority,
                        std::move(progress), std::move(completion), false);
}

QDDownloadOperationPtr QDDownloadManager::addOperation(const std::string& objectId, const std::string& url,
                                                       const std::string& filePath, bool offline,
                                                       const NSValueBox& requestCode, int64_t contentSize,
                                                       const NSDictionary& extraHeader, int priority,
                                                       QDDownloadOperation::ProgressBlock progress,
                                                       QDDownloadOperation::CompletionBlock completion,
                                                       bool onlyWhileKept) {
    if (url.empty()) return TurnAway(completion, "no address");
    auto port = session_ && session_->localHttpPort ? session_->localHttpPort() : std::nullopt;
    auto requestURL = QDDownloadConnection::requestURLForText(url, port);
    if (!requestURL) return TurnAway(completion, "unusable address");
    std::lock_guard lock(enqueueMutex_);
    // A row a resume read before a cancel or a deletion took its download (its record is
    // gone) is not queued after it: it would fetch a file that no row names, for a photo
    // the user no longer keeps. (Under the lock that a cancel's look at the queues takes
    // too, and a cancel looks once more when the records are gone: an operation added
    // after this check and before then is told there.)
    if (onlyWhileKept && !getQXDownloadItemByObjectId(objectId, priority)) {
        QXPAppLog("resume passes over %s, dropped since its row was read", objectId.c_str());
        return TurnAway(completion, "dropped");
    }
    if (completion) {
        // The same object already on its way: this asker joins that download and gets its
        // result, rather than being turned away without ever being answered. (Under the
        // lock, so that two first askers never both miss each other.)
        for (auto& q : {highQ_, normalQ_, lowQ_}) {
            auto running = getOperationByObjectId_fromQ(objectId, q);
            if (running && !running->isCancelled() && running->joinCompletion(completion)) return running;
        }
    }
    auto queue = getOperationQ(priority);
    int status = getStatusByObjectId_fromQ(objectId, queue);
    if (!(status == QDDownloadStatusCancelled || status == QDDownloadStatusUnknown))
        return TurnAway(completion, "under way");
    if (queue->operationCount() >= QDMaxOperationsPerQueue) return TurnAway(completion, "queue full");
    std::string name = filePath;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    name = safeFileNameComponent(name);
    if (name == "_") name = getUUID();
    auto op = QDDownloadOperation::initWithURL(*requestURL, objectId, pathFor(offline, name), contentSize, extraHeader,
                                               requestCode, offline, priority, session_);
    op->setTimeout(timeoutInterval());
    if (progress || completion) op->setBlockMethod(std::move(progress), completion);
    return addOperationQueue(op, priority) ? op : TurnAway(completion, "under way");
}

bool QDDownloadManager::addOperationQueue(const QDDownloadOperationPtr& op, int priority) {
    if (!op) return false;
    for (auto& q : {highQ_, normalQ_, lowQ_}) {
        auto existing = getOperationByObjectId_fromQ(op->getObjectId(), q);
        if (existing && !existing->isCancelled()) return false;
    }
    auto queue = getOperationQ(priority);
    setActiveQueue(queue);
    queue->addOperation(op);
    return true;
}

void QDDownloadManager::downloadQXDownloadRequestItems(const std::vector<QXDownloadRequestItem>& items) {
    deleteRefusedDeletions();
    inDatabase([&](sqlite3* db) {
        insertBatch(db, items);
        for (const auto& request : items)
            downloadURL(request.url, request.objectId, request.fileName, request.offline, request.contentSize,
                        request.priority, request.extraHeader, request.requestCode, false);
        readBackBatchKeys(db, items);
    });
}

// ---------------------------------------------------------------------------------------
// Resume, pause and policies

void QDDownloadManager::setDownloadPriorityQueue(int priority, int policy) {
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (priority == QDDownloadPriorityHigh || priority == QDDownloadPriorityNormal || priority == QDDownloadPriorityLow)
        defaults.setInteger_forKey(policy, policyKey(priority));
    defaults.synchronize();
}

int QDDownloadManager::storedPolicy(int priority) {
    return static_cast<int>(NSUserDefaults::standardUserDefaults().integerForKey(policyKey(normalizedPriority(priority))));
}

bool QDDownloadManager::policyAllowsResume(int policy) const {
    auto autoSync = [this] { return session_ && session_->isAutoSyncEnabled && session_->isAutoSyncEnabled(); };
    switch (policy) {
        case 0: return autoSync();
        case 2: return session_ && session_->isMediaServerOnline && session_->isMediaServerOnline() && autoSync();
        case 3: return true;
        default: return false;
    }
}

bool QDDownloadManager::resumeDownload() {
    resumeDownloadByDownloadPolicy();
    return true;
}

void QDDownloadManager::resumeDownloadByDownloadPolicy() {
    for (int p : {QDDownloadPriorityHigh, QDDownloadPriorityNormal, QDDownloadPriorityLow})
        resumeDownloadWithPriority_byDownloadPolicy(p);
}

void QDDownloadManager::resumeDownloadWithPriority_byDownloadPolicy(int priority) {
    if (policyAllowsResume(storedPolicy(priority))) resumeDownloadWithPriority_IncludingErrorStatusItem(priority, true);
}

void QDDownloadManager::resumeDownloadByDownloadPolicyAfterDelay(int priority) {
    // Reached from the handler of an operation's notification, which may still run when
    // the manager's last owner has let go (its destructor waits for that delivery): such a
    // manager has nothing to resume later, and shared_from_this() would throw on the
    // operation's queue.
    auto weak = weak_from_this();
    if (weak.expired()) return;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_SEC), dispatch_get_main_queue(), [weak, priority] {
        if (auto self = weak.lock())
            std::static_pointer_cast<QDDownloadManager>(self)->resumeDownloadWithPriority_byDownloadPolicy(priority);
    });
}

bool QDDownloadManager::resumeDownloadWithPriority_IncludingErrorStatusItem(int priority, bool includingErrors) {
    storeRefusedRows();
    auto rows = queryOpenDownloadItems(priority, includingErrors);
    for (auto& record : openRecordsWithoutRows(priority, includingErrors)) rows.push_back(std::move(record));
    QXPAppLog("resume count = %u", static_cast<unsigned>(rows.size()));
    if (!rows.empty()) QXPAppLog("xxx start resumeDownload xxx");
    queueRows(rows);
    return true;
}

bool QDDownloadManager::resumeDownloadIncludingErrorStatusItem(bool includingErrors) {
    storeRefusedRows();
    auto rows = queryOpenDownloadItems(std::nullopt, includingErrors);
    for (auto& record : openRecordsWithoutRows(std::nullopt, includingErrors)) rows.push_back(std::move(record));
    QXPAppLog("resume count = %u", static_cast<unsigned>(rows.size()));
    queueRows(rows);
    return true;
}

void QDDownloadManager::queueRows(const std::vector<QXDownloadItemPtr>& rows) {
    // A row that yields no operation of its own (its download already under way, no
    // usable address) is passed over, so that the rows after it go now rather than at a
    // later resume; only a full queue takes none of the rest of its rows.
    for (auto& row : rows) {
        if (getOperationQ(row->priority())->operationCount() >= QDMaxOperationsPerQueue) continue;
        addOperation(row->objectID(), row->url(), row->filePath(), row->offline(), {}, row->contentSize(), {},
                     row->priority(), nullptr, nullptr, true);
    }
}

void QDDownloadManager::setSuspended_byPriority(bool suspended, int priority) {
    setSuspended_byOperationQ(suspended, getOperationQ(priority));
}

void QDDownloadManager::setSuspended_byOperationQ(bool suspended, const std::shared_ptr<NSOperationQueue>& queue) {
    if (!queue) return;
    queue->setSuspended(suspended);
    int priority = getDownloadPriority(queue);
    for (auto& op : queue->operations()) {
        auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op);
        if (!d) continue;
        if (d->isExecuting()) d->setPause(suspended);
        auto item = getQXDownloadItemByObjectId(d->getObjectId(), priority);
        if (item && item->status() != QDDownloadStatusDone) {
            int status = suspended ? QDDownloadStatusPaused : QDDownloadStatusWaiting;
            item->setStatus(status);
            setRowStatus(d->getObjectId(), status);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Cancel and clear

void QDDownloadManager::cancelDownloadForObjectIds(const std::vector<std::string>& objectIds) {
    // The operations are told before their rows, records and files go: a transfer that
    // ends meanwhile then ends as cancelled instead of recording a photo the user no longer
    // keeps. A resume in between may queue one again from its row: told again once the
    // rows are gone. A completion already past its operation's last check waits for the
    // end of the cancel and then finds its operation cancelled (see preDownloadComplete).
    std::lock_guard cancelling(cancelMutex_);
    for (auto& q : {highQ_, normalQ_, lowQ_}) cancelDownloadForObjectIds_fromQ(objectIds, q);
    deleteFileByObjectIds(objectIds);
    for (auto& q : {highQ_, normalQ_, lowQ_}) cancelDownloadForObjectIds_fromQ(objectIds, q);
}

void QDDownloadManager::cancelDownloadForObjectIds_fromQ(const std::vector<std::string>& objectIds,
                                                         const std::shared_ptr<NSOperationQueue>& queue) {
    if (!queue) return;
    std::lock_guard lock(enqueueMutex_);  // not between a resume's check of a row and its adding
    for (auto& op : queue->operations()) {
        auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op);
        if (d && !d->isCancelled() &&
            std::find(objectIds.begin(), objectIds.end(), d->getObjectId()) != objectIds.end())
            d->cancel();
    }
}

bool QDDownloadManager::moveDownload_toObjectId(const std::string& from, const std::string& to) {
    auto item = getQXDownloadItemByObjectID(from);
    if (!item || from == to || getQXDownloadItemByObjectID(to)) return false;
    const int priority = item->priority();
    bool wasUnderWay = false;
    {
        std::lock_guard lock(enqueueMutex_);
        for (auto& q : {highQ_, normalQ_, lowQ_})
            if (auto op = getOperationByObjectId_fromQ(from, q); op && !op->isCancelled()) {
                op->cancel();
                wasUnderWay = true;
            }
        {
            Registry& r = registry(priority);
            std::lock_guard registryLock(r.mutex);
            r.items.erase(from);
            item->setObjectID(to);
            r.items[to] = item;
        }
    }
    if (isRowRefused(priority, from)) {
        noteRowRefused(priority, from, false);
        noteRowRefused(priority, to, true);
    }
    // (The database's lane is taken after the enqueue lock is let go: an enqueue inside a
    // database block takes them the other way round.)
    inDatabase([&](sqlite3* db) { execute(db, "UPDATE ZDOWNLOAD SET ZOBJECTID = ? WHERE ZOBJECTID = ?", {to, from}); });
    QXPAppLog("download %s goes on as %s", from.c_str(), to.c_str());
    if (wasUnderWay && item->status() != QDDownloadStatusDone)
        addOperationWithObjectId(to, item->url(), item->filePath(), item->offline(), {}, item->contentSize(), {},
                                 priority);
    return true;
}

void QDDownloadManager::cancelAllDownloadsWithoutClean(int priority) {
    auto queue = getOperationQ(priority);
    if (queue == normalQ_) setActiveQueue(lowQ_);
    else if (queue == highQ_) setActiveQueue(normalQ_->operationCount() > 0 ? normalQ_ : lowQ_);
    queue->cancelAllOperations();
}

void QDDownloadManager::cancelAllDownloadsWithPriority(int priority) {
    // (As for a cancel of ids: a completion past its last check records before the rows
    // are read, as finished, or not at all; and an operation a resume queued meanwhile,
    // its record not yet gone, is told once the records are.)
    std::lock_guard cancelling(cancelMutex_);
    cancelAllDownloadsWithoutClean(priority);
    std::vector<std::string> dropped;
    if (normalizedPriority(priority) == QDDownloadPriorityLow) {
        auto rows = queryOpenDownloadItems(QDDownloadPriorityLow, true);
        for (auto& row : rows) removeFile(row->filePath());
        inDatabase([&](sqlite3* db) {
            deleteRowsIn(db, "ZPRIORITY = ? AND ZSTATUS <> ?",
                         {int64_t{QDDownloadPriorityLow}, int64_t{QDDownloadStatusDone}});
        });
        for (auto& row : rows) {
            removeQXDownloadItemFromCacheByObjectID(row->objectID(), QDDownloadPriorityLow);
            dropped.push_back(row->objectID());
        }
        // The open downloads whose rows a full disk refused have no row to read: they go
        // too, or the next chance to write would store them and a resume bring them back.
        for (auto& record : openRecordsWithoutRows(QDDownloadPriorityLow, true)) {
            removeFile(record->filePath());
            removeQXDownloadItemFromCacheByObjectID(record->objectID(), QDDownloadPriorityLow);
            noteRowRefused(QDDownloadPriorityLow, record->objectID(), false);
            dropped.push_back(record->objectID());
        }
    } else {
        for (auto& item : getQXDownloadItemsByPriority(priority)) {
            if (item->status() == QDDownloadStatusDone) continue;
            removeFile(item->filePath());
            removeQXDownloadItemFromCacheByObjectID(item->objectID(), priority);
            dropped.push_back(item->objectID());
        }
    }
    cancelDownloadForObjectIds_fromQ(dropped, getOperationQ(priority));
}

void QDDownloadManager::cancelAllDownloads() {
    for (int p : {QDDownloadPriorityLow, QDDownloadPriorityNormal, QDDownloadPriorityHigh})
        cancelAllDownloadsWithPriority(p);
}

void QDDownloadManager::removeAllCache(bool offline) {
    if (auto queue = activeQueue()) {
        for (auto& op : queue->operations()) {
            auto d = std::dynamic_pointer_cast<QDDownloadOperation>(op);
            if (d && d->getOffline() == offline) d->cancel();
        }
    }
    auto rows = queryDownloadItemsByOffline(offline);
    inDatabase([&](sqlite3* db) {
        deleteRowsIn(db, "ZOFFLINE = ?", {int64_t{offline ? 1 : 0}});
    });
    for (auto& row : rows) removeQXDownloadItemFromCacheByObjectID(row->objectID(), row->priority());
    NSFileManager::defaultManager().removeItemAtPath_error(offline ? offlinePath() : cachePath(), nullptr);
}

void QDDownloadManager::cleanAllData() {
    cancelAllDownloads();
    removeAllCache(true);
    removeAllCache(false);
    for (int p : {QDDownloadPriorityLow, QDDownloadPriorityNormal, QDDownloadPriorityHigh}) {
        Registry& r = registry(p);
        std::lock_guard lock(r.mutex);
        r.items.clear();
    }
    std::lock_guard lock(stateMutex_);
    refusedRows_.clear();
}

// ---------------------------------------------------------------------------------------
// Handlers

void QDDownloadManager::preDownloadError(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    {
        std::lock_guard lock(stateMutex_);
        operatorError_ = QXErrorFromUserInfo(info);
    }
    QXPAppLog("preDownloadError, path = %s", info["filePath"].stringValue().c_str());
    post(QDNotificationOnError, info);
}

void QDDownloadManager::preProgressUpdate(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    std::string objectId = info["objectId"].stringValue();
    int priority = info["priority"].intValue();
    const int64_t total = info["contentSize"].isNil() ? 0 : info["contentSize"].longLongValue();
    auto item = getQXDownloadItemByObjectId(objectId, priority);
    if (item) {
        item->setProgress(info["progress"].intValue());
        // The total the answers named is the one the next attempt at the file checks.
        if (total > 0 && item->contentSize() != total) {
            item->setContentSize(total);
            inDatabase([&](sqlite3* db) {
                execute(db, "UPDATE ZDOWNLOAD SET ZCONTENTSIZE = ? WHERE ZOBJECTID = ? AND ZPRIORITY = ?",
                        {total, objectId, int64_t{priority}});
            });
        }
    }
    post(QDNotificationOnProgressUpdate, info);
}

void QDDownloadManager::preDownloadComplete(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    auto error = QXErrorFromUserInfo(info);
    std::string objectId = info["objectId"].stringValue();
    int priority = info["priority"].intValue();
    bool offline = info["offline"].boolValue();
    int64_t contentSize = info["contentSize"].longLongValue();
    std::string remoteURL = info["remoteURL"].stringValue();
    std::string filePath = info["filePath"].stringValue();
    // A transfer that ended at the moment of a cancel: its operation passed its last check
    // before the cancel reached it, and the cancel has deleted the download since (or is
    // doing so). It is a cancelled download: nothing of it is recorded or announced.
    std::unique_lock cancelling(cancelMutex_);
    if (auto op = std::dynamic_pointer_cast<QDDownloadOperation>(note.object()); op && op->isCancelled()) {
        QXPAppLog("Download cancelled as it ended, objectId = %s", objectId.c_str());
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        operatorError_ = error;
    }
    auto item = getQXDownloadItemByObjectId(objectId, priority);
    const bool low = normalizedPriority(priority) == QDDownloadPriorityLow;
    // (Before this download's row is brought up to date: a row of its id whose deletion
    // the disk refused is no row of it.)
    deleteRefusedDeletions();
    if (error) {
        QXPAppLog("Download error, error = %s %ld", error->domain.c_str(), error->code);
        QXPAppLog("remoteURL = %s", remoteURL.c_str());
        QXPAppLog("path = %s", filePath.c_str());
        QXPAppLog("objectId = %s", objectId.c_str());
        QXPAppLog("priority = %d", priority);
        QXPAppLog("offline = %d", offline ? 1 : 0);
        QXPAppLog("contentSize = %lld", static_cast<long long>(contentSize));
        if (low) setRowStatus(objectId, QDDownloadStatusFailed);
        if (item) item->setStatus(QDDownloadStatusFailed);
    } else {
        if (!low) {
            // The row of this id and priority (one of a batch) is brought up to date; only
            // a download without one gets a new row.
            std::string name;
            if (auto url = NSURL::URLWithString(filePath)) name = url->lastPathComponent();
            int changed = 0;
            inDatabase([&](sqlite3* db) {
                execute(db,
                        "UPDATE ZDOWNLOAD SET ZSTATUS = ?, ZCONTENTSIZE = ?, ZFILEPATH = ? WHERE ZOBJECTID = ? AND "
                        "ZPRIORITY = ?",
                        {int64_t{QDDownloadStatusDone}, contentSize, name, objectId, int64_t{priority}}, &changed);
            });
            if (changed == 0) {
                auto url = NSURL::URLWithString(remoteURL);
                saveDataURL(url ? modifyURL(*url) : remoteURL, objectId, QDDownloadStatusDone, contentSize, name,
                            offline, priority);
            } else if (item) {
                inDatabase([&](sqlite3* db) {
                    query(db, "SELECT Z_PK FROM ZDOWNLOAD WHERE ZOBJECTID = ? AND ZPRIORITY = ?",
                          {objectId, int64_t{priority}},
                          [&](sqlite3_stmt* stmt) { item->setPrimaryKey(sqlite3_column_int64(stmt, 0)); });
                });
            }
        } else {
            setRowStatus(objectId, QDDownloadStatusDone);
        }
        if (item) {
            item->setStatus(QDDownloadStatusDone);
            item->setContentSize(contentSize);
            item->setProgress(100);
        }
    }
    // A download whose row the disk refused is written as it now stands (done, or failed
    // and so taken again by the next resume), whenever the disk takes it; once it takes
    // one, the other refused rows go too.
    if (isRowRefused(priority, objectId) && storeRefusedRow(priority, objectId)) storeRefusedRows();
    cancelling.unlock();  // an observer may cancel (a share whose download failed)
    post(QDNotificationOnComplete, info);
    for (auto& q : {highQ_, normalQ_, lowQ_})
        if (q->operationCount() == 10) {
            resumeDownloadIncludingErrorStatusItem(false);
            break;
        }
    for (auto& q : {highQ_, normalQ_, lowQ_})
        if (q->operationCount() == 1) resumeDownloadByDownloadPolicyAfterDelay(getDownloadPriority(q));
}

void QDDownloadManager::handlePowerModeChange(const NSNotification& note) {
    QXPAppLog("handlePowerModeChange");
    if (!session_ || !session_->isCCDSetupComplete || !session_->isCCDSetupComplete()) {
        QXPAppLog("CCD is not setup complete. Not to resume download");
        return;
    }
    const NSValueBox& mode = note.userInfo()["powerMode"];
    if (mode.isNil()) {
        QXPAppLog("Error. Event power mode change should contains new value of powerMode.");
        return;
    }
    QXPAppLog("Power mode is :%i", mode.intValue());
    if (mode.intValue() == 1) {
        for (int p : {QDDownloadPriorityHigh, QDDownloadPriorityNormal, QDDownloadPriorityLow}) {
            int policy = storedPolicy(p);
            if (policy != 1 && policy != 3) cancelAllDownloadsWithoutClean(p);
        }
        return;
    }
    resumeDownloadByDownloadPolicy();
}

void QDDownloadManager::handleDeviceChange(const NSNotification&) { resumeDownloadByDownloadPolicy(); }
