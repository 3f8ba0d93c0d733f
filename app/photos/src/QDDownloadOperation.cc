/*
 * Downloads one URL into one file on disk, carrying on from the bytes already there, and reports
 * through notifications and two blocks. start() checks free space and calls beginRequest(); the
 * connection's callbacks then pass through onResponse(), onData() and onFinish() or onFail(), and
 * each ending goes through done(), which acts once. mutex_ guards the state and fileMutex_ the
 * file handle; where both are needed fileMutex_ is taken first. Each request carries a generation
 * number, so calls of a dropped request are ignored. Pausing drops the connection while the
 * operation keeps executing, and resuming asks again from the file's real size.
 */
#include "photos/QDDownloadOperation.h"

#include <sys/stat.h>
#include <unistd.h>


#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "photos/QXDownloadItem.h"

namespace {

// Whole percent, rounded down and kept within 0 to 100: 999 of 1000 bytes give 99. A total that is
// zero or unknown (-1) gives 0, which also avoids dividing by zero.
int progressOf(int64_t received, int64_t contentSize) {
    if (contentSize < 1) return 0;
    if (received >= contentSize) return 100;
    float p = static_cast<float>(received) / static_cast<float>(contentSize) * 100.0f;
    int value = static_cast<int>(p);
    return value > 100 ? 100 : (value < 0 ? 0 : value);
}

}  // namespace

// The connection's delegate: hands each call, tagged with the request it belongs to, to
// the operation, which it holds weakly (the queue owns the operation).
class QDDownloadOperation::Delegate : public NSURLConnectionDataDelegate {
public:
    Delegate(std::weak_ptr<QDDownloadOperation> op, uint64_t generation) : op_(std::move(op)), generation_(generation) {}
    void connection_didReceiveResponse(NSURLConnection*, const NSHTTPURLResponse& response) override {
        // lock() keeps the operation alive for the length of the call; once the operation is gone
        // the call is dropped.
        if (auto op = op_.lock()) op->onResponse(generation_, response);
    }
    void connection_didReceiveData(NSURLConnection*, const std::string& data) override {
        if (auto op = op_.lock()) op->onData(generation_, data);
    }
    void connectionDidFinishLoading(NSURLConnection*) override {
        if (auto op = op_.lock()) op->onFinish(generation_);
    }
    void connection_didFailWithError(NSURLConnection*, const NSError& error) override {
        if (auto op = op_.lock()) op->onFail(generation_, error);
    }

private:
    std::weak_ptr<QDDownloadOperation> op_;
    uint64_t generation_;
};

// Builds the operation inside a shared_ptr, which shared_from_this() needs in beginRequest() and
// in the notifications. Nothing is requested until start().
std::shared_ptr<QDDownloadOperation> QDDownloadOperation::initWithURL(const NSURL& url, const std::string& objectId,
                                                                      const std::string& path, int64_t contentSize,
                                                                      const NSDictionary& extraHeader,
                                                                      const NSValueBox& requestCode, bool offline,
                                                                      int priority,
                                                                      std::shared_ptr<QDDownloadSession> session) {
    return std::make_shared<QDDownloadOperation>(Private{}, url, objectId, path, contentSize, extraHeader, requestCode,
                                                 offline, priority, std::move(session));
}

QDDownloadOperation::QDDownloadOperation(Private, const NSURL& url, std::string objectId, std::string path,
                                         int64_t contentSize, NSDictionary extraHeader, NSValueBox requestCode,
                                         bool offline, int priority, std::shared_ptr<QDDownloadSession> session)
    : url_(url),
      objectId_(std::move(objectId)),
      path_(std::move(path)),
      extraHeader_(std::move(extraHeader)),
      requestCode_(std::move(requestCode)),
      offline_(offline),
      priority_(priority),
      session_(std::move(session)),
      delegateQueue_(dispatch_queue_create("QDDownloadOperation", DISPATCH_QUEUE_SERIAL)),
      contentSize_(contentSize) {
    auto& fm = NSFileManager::defaultManager();
    // Bytes left by an earlier attempt count as received and the transfer goes on behind them.
    // Otherwise an empty file is made first, because a handle for writing needs a file that
    // exists.
    if (fm.fileExistsAtPath(path_)) {
        rangStart_ = realFileSize();
    } else {
        fm.createFileAtPath_contents(path_, "");
        rangStart_ = 0;
    }
    fileHandle_ = NSFileHandle::fileHandleForWritingAtPath(path_);
    progress_ = contentSize_ == 0 ? 0 : progressOf(rangStart_, contentSize_);
}

QDDownloadOperation::~QDDownloadOperation() {
    std::shared_ptr<NSURLConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // By now no callback can reach the operation, since the delegate's weak pointer no longer
        // locks. The connection still has to be stopped here.
        connection = std::move(connection_);
    }
    if (connection) connection->cancel();
}

void QDDownloadOperation::setTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    timeoutInterval_ = seconds;
}

void QDDownloadOperation::setBlockMethod(ProgressBlock progress, CompletionBlock completion) {
    // Set the blocks before the operation ends: done() takes the completion away once, and one
    // stored afterwards is not called.
    std::lock_guard lock(mutex_);
    progressBlock_ = std::move(progress);
    completionBlock_ = std::move(completion);
}

// Adds another asker to this download. True means that the completion was chained to the pending
// one or called at once with the result; false means that the operation was cancelled and will not
// call it. A cancellation after chaining drops the chained completions uncalled.
bool QDDownloadOperation::joinCompletion(CompletionBlock completion) {
    if (!completion) return !isCancelled();
    std::optional<NSURL> result;
    {
        std::lock_guard lock(mutex_);
        // Testing this under the lock settles the race with done(): either the block is chained
        // before done() takes completionBlock_, or result_ is already set and is handed over
        // below.
        if (!completionTaken_) {
            if (isCancelled()) return false;
            completionBlock_ = [first = std::move(completionBlock_),
                                then = std::move(completion)](const std::optional<NSURL>& fileURL) {
                if (first) first(fileURL);
                then(fileURL);
            };
            return true;
        }
        if (!resultHandedOut_) return false;
        result = result_;
    }
    // Called without the lock, on the asker's own thread, so the block may call back into the
    // operation.
    completion(result);
    return true;
}

int64_t QDDownloadOperation::getContentSize() const {
    std::lock_guard lock(mutex_);
    return contentSize_;
}

int64_t QDDownloadOperation::rangStart() const {
    std::lock_guard lock(mutex_);
    return rangStart_;
}

int QDDownloadOperation::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::optional<NSError> QDDownloadOperation::getError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

int QDDownloadOperation::getDownloadStatus() const {
    if (isCancelled()) return QDDownloadStatusCancelled;
    // Executing without a connection is what paused means here; there is no separate flag for it.
    if (isExecuting()) {
        std::lock_guard lock(mutex_);
        return connection_ ? QDDownloadStatusDownloading : QDDownloadStatusPaused;
    }
    return QDDownloadStatusWaiting;
}

int64_t QDDownloadOperation::realFileSize() const {
    struct stat st {};
    // A file that cannot be examined counts as empty, so the transfer starts from the first byte.
    if (::stat(path_.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// Gives 0 when the space cannot be read, which start() then treats as too little for any known
// size.
uint64_t QDDownloadOperation::getFreeDiskSpace() {
    NSError error;
    auto docs = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
    auto attrs = NSFileManager::defaultManager().attributesOfFileSystemForPath_error(docs.empty() ? "/" : docs[0],
                                                                                     &error);
    if (!attrs) {
        QXPAppLog("Error Obtaining System Size Info: Domain = %s, Code = %ld", error.domain.c_str(), error.code);
        return 0;
    }
    return attrs->systemFreeSize;
}

void QDDownloadOperation::start() {
    if (started_.exchange(true)) return;
    if (isFinished() || isCancelled()) {
        done();
        return;
    }
    setExecuting(true);
    int64_t contentSize = getContentSize();
    // A total of 0 or -1 is not known yet, so there is nothing to compare and the check is left
    // out.
    if (contentSize >= 1) {
        uint64_t free = getFreeDiskSpace();
        if (free < static_cast<uint64_t>(contentSize)) {
            {
                std::lock_guard lock(mutex_);
                error_ = NSError::errorWithDomain_code(
                    NSString::stringWithFormat("Free disk space is not enough, content size = %lld, free disk space = %llu",
                                               static_cast<long long>(contentSize),
                                               static_cast<unsigned long long>(free)),
                    QDFreeSpaceErrorCode);
            }
            // done() takes both locks itself, so error_ is set in a scope of its own that ends
            // first; done() then reports it.
            done();
            return;
        }
    }
    beginRequest();
}

void QDDownloadOperation::beginRequest() {
    std::shared_ptr<NSURLConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // done() sets ended_ before it takes mutex_. So either that is seen here, or connection_
        // is stored first and done() drops it.
        if (ended_.load()) return;
        // rangStart_ moves on with each chunk, so the start asked for is kept apart for
        // onResponse() to compare with the answer.
        requestedFrom_ = rangStart_;
        auto request = QDDownloadConnection::requestFor(url_, extraHeader_, session_.get(), timeoutInterval_,
                                                        rangStart_, validator_);
        auto self = std::static_pointer_cast<QDDownloadOperation>(shared_from_this());
        // Dropping a request and beginning one both raise the number: a request of generation 3
        // that is dropped leaves 4, and the next one is 5.
        auto delegate = std::make_shared<Delegate>(self, ++generation_);
        // Created without starting, so that connection_ and generation_ are in place before the
        // first callback asks current().
        connection = NSURLConnection::initWithRequest_delegate_startImmediately(request, delegate, false, delegateQueue_);
        connection_ = connection;
    }
    connection->start();
}

// Call with mutex_ held. The number rules out requests that were dropped; the connection test
// rules out calls after onFinish() or onFail(), which clear connection_ without raising the
// number.
bool QDDownloadOperation::current(uint64_t generation) const { return generation == generation_ && connection_; }

// Call with mutex_ held. Callbacks of the cancelled connection may already wait in delegateQueue_;
// the raised number makes current() turn them down.
void QDDownloadOperation::dropConnection() {
    if (connection_) connection_->cancel();
    connection_.reset();
    ++generation_;
}

void QDDownloadOperation::restartFromZero() {
    {
        std::lock_guard file(fileMutex_);
        std::lock_guard lock(mutex_);
        dropConnection();
        // With refetched_ set, the next answer that does not fit ends in kFail instead of an
        // endless round of restarts.
        refetched_ = true;
        if (fileHandle_) fileHandle_->truncateFileAtOffset(0);
        rangStart_ = 0;
        progress_ = 0;
        // The validator belongs to the bytes just thrown away.
        validator_.clear();
    }
    beginRequest();
}

void QDDownloadOperation::onResponse(uint64_t generation, const NSHTTPURLResponse& response) {
    if (isCancelled()) {
        done();
        return;
    }
    const long status = response.statusCode();
    enum { kGo, kRestart, kComplete, kFail } next = kGo;
    bool totalLearned = false;
    int progress = 0;
    {
        std::lock_guard file(fileMutex_);
        std::lock_guard lock(mutex_);
        if (!current(generation)) return;
        const long long expected = response.expectedContentLength();
        const int64_t before = contentSize_;
        if (status == 416 && requestedFrom_ > 0) {
            // The range asked starts at or past the end: the file is whole only when it
            // holds the total named and that is the total known of it (when one is).
            auto range = QDDownloadConnection::parseContentRange(response.valueForHTTPHeaderField("Content-Range"));
            int64_t size = realFileSize();
            if (range.total && *range.total == size && (contentSize_ <= 0 || contentSize_ == size)) {
                rangStart_ = size;
                if (contentSize_ <= 0) contentSize_ = size;
                progress_ = 100;
                next = kComplete;
            } else {
                next = refetched_ ? kFail : kRestart;
            }
        } else if (status == 200) {
            if (requestedFrom_ > 0) {
                // The whole file instead of the rest of it (another file than the one
                // begun, or a server that ignores ranges): the file starts again.
                if (fileHandle_) fileHandle_->truncateFileAtOffset(0);
                rangStart_ = 0;
                progress_ = 0;
                refetched_ = true;
            }
            // The answer's length is the file's total from now on.
            if (expected >= 0) contentSize_ = expected;
            else if (contentSize_ <= 0) contentSize_ = -1;
        } else if (status == 206) {
            // The rest of the file asked for, of the file begun: the same start, and the
            // total the file was known by. Another total is another file.
            auto range = QDDownloadConnection::parseContentRange(response.valueForHTTPHeaderField("Content-Range"));
            // Asked from 300 of a known 1000, the answer has to say that it starts at 300 and
            // totals 1000; once a total is known, an answer without one does not pass.
            if (!range.start || *range.start != requestedFrom_ ||
                (contentSize_ > 0 && (!range.total || *range.total != contentSize_))) {
                next = refetched_ ? kFail : kRestart;
            } else if (contentSize_ <= 0) {
                // No total known yet: the answer's own is taken, else the bytes on disk plus the
                // length to come, such as 300 + 700 = 1000, else -1.
                contentSize_ = range.total ? *range.total : (expected < 0 ? -1 : rangStart_ + expected);
            }
        } else {
            // A 416 to a request from byte 0 ends here too, since there is no partial file to
            // drop.
            next = kFail;
        }
        if (next == kGo) {
            validator_ = QDDownloadConnection::validatorOf(response);
            // A total learned or changed is told before any byte of this answer is
            // written, so that a later attempt checks its answers against it.
            totalLearned = contentSize_ > 0 && contentSize_ != before;
            progress_ = progressOf(rangStart_, contentSize_);
            progress = progress_;
        }
        // The body of the 416 must not be appended to a file that is already whole; with the
        // connection dropped, onData() ignores it.
        if (next == kComplete) dropConnection();
    }
    // Both locks are released by now: postProgress() takes mutex_ through getContentSize(), and an
    // observer may call the operation.
    if (totalLearned) postProgress(progress);
    switch (next) {
        case kGo: return;
        case kRestart: restartFromZero(); return;
        case kComplete: postProgress(100); done(); return;
        case kFail: break;
    }
    // The key and its translations need exactly one %ld, because the status is formatted as a
    // long.
    std::string format = NSBundle::mainBundle().localizedStringForKey_value_table("HTTP Error: %ld", "", "");
    NSError error = NSError::errorWithDomain_code(QDDownloadOperationErrorDomain, status,
                                                  NSString::stringWithFormat(format.c_str(), status));
    QXPAppLog("download of %s ended with HTTP status %ld", objectId_.c_str(), status);
    {
        std::lock_guard lock(mutex_);
        // This error reaches observers with the completion notification of done(); the separate
        // error notification of handleError() is not sent for it.
        error_ = error;
    }
    done();
}

void QDDownloadOperation::onData(uint64_t generation, const std::string& data) {
    if (isCancelled()) {
        done();
        return;
    }
    // The file's lock is held from the check of the request to the count of the bytes, so
    // that a pause and resume in between never sees a chunk of the old request land.
    NSError writeError;
    bool post = false;
    int progress = 0;
    ProgressBlock block;
    {
        std::lock_guard file(fileMutex_);
        std::lock_guard lock(mutex_);
        if (!current(generation) || !fileHandle_) return;  // paused: nothing written, nothing counted
        // Chunks are appended at the end wherever the handle stands, as a newly opened one does
        // not start behind the bytes already there.
        fileHandle_->seekToEndOfFile();
        if (!fileHandle_->writeData(data, &writeError)) {
            // A failed write that names no error becomes EIO, as the test after the locks looks at
            // writeError alone.
            if (!writeError) writeError = NSError::posix(EIO);
        } else {
            receivingDataSize_ = static_cast<int64_t>(data.size());
            rangStart_ += receivingDataSize_;
            int old = progress_;
            progress_ = progressOf(rangStart_, contentSize_);
            progress = progress_;
            // Reports are thinned out: one goes when progress leaves 0 or enters another ten, such
            // as 19 to 20, unless the chunk before reported. 21 to 25 stays silent. With an
            // unknown total progress stays 0 and nothing is posted from here.
            if (!sendProgressNatification_ && ((old == 0 && progress_ != 0) || old / 10 != progress_ / 10)) {
                sendProgressNatification_ = true;
                post = true;
                // Copied, as done() may clear progressBlock_ before the call below.
                block = progressBlock_;
            } else {
                sendProgressNatification_ = false;
            }
        }
    }
    // Handled after both locks are released, since handleError() takes mutex_ and done() takes
    // fileMutex_.
    if (writeError) {
        handleError(writeError);
        return;
    }
    if (post) {
        postProgress(progress);
        if (block) block(progress);
    }
}

void QDDownloadOperation::onFinish(uint64_t generation) {
    if (isCancelled()) {
        done();
        return;
    }
    int progress = 0;
    {
        std::lock_guard lock(mutex_);
        if (!current(generation)) return;
        // Success needs the exact total: 999 of 1000 bytes is an error, and so is a total still
        // unknown at the end. An empty file announced with length 0 passes.
        if (contentSize_ == -1 || rangStart_ != contentSize_) {
            QXPAppLog("Receive file size incorrect, received = %lld, server said = %lld",
                      static_cast<long long>(rangStart_), static_cast<long long>(contentSize_));
            error_ = NSError::errorWithDomain_code(QDReceiveDataIncorrectDomain, QDReceiveDataIncorrectCode);
        }
        connection_.reset();
        progress = progress_;
    }
    // The last value goes out regardless of the thinning in onData().
    postProgress(progress);
    done();
}

void QDDownloadOperation::onFail(uint64_t generation, const NSError& error) {
    {
        std::lock_guard lock(mutex_);
        // A failure of a connection dropped by a pause or a restart is not a failure of the
        // operation.
        if (!current(generation)) return;
        connection_.reset();
    }
    QXPAppLog("connection fail : %s (%ld)", error.domain.c_str(), error.code);
    handleError(error);
}

NSDictionary QDDownloadOperation::baseUserInfo() const {
    // Reads fields that are set in the constructor and not changed afterwards, so it needs no
    // lock. NSNull stands in for an empty path or a nil request code, so that the keys are present
    // either way.
    NSDictionary info;
    info.setObject_forKey(objectId_, "objectId");
    info.setObject_forKey(url_.absoluteString(), "remoteURL");
    if (path_.empty()) info.setObject_forKey(NSNull{}, "filePath");
    else info.setObject_forKey(NSURL::fileURLWithPath(path_).absoluteString(), "filePath");
    info.setObject_forKey(requestCode_.isNil() ? NSValueBox(NSNull{}) : requestCode_, "requestCode");
    return info;
}

void QDDownloadOperation::postProgress(int progress) {
    // Call without mutex_. The percentage goes out as text, while priority and size are numbers.
    NSDictionary info = baseUserInfo();
    info.setObject_forKey(std::to_string(progress), "progress");
    info.setObject_forKey(priority_, "priority");
    info.setObject_forKey(static_cast<long long>(getContentSize()), "contentSize");
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationPreProgressUpdate,
                                                                               shared_from_this(), info);
}

void QDDownloadOperation::handleError(const NSError& error) {
    {
        std::lock_guard lock(mutex_);
        error_ = error;
    }
    // A failure gives two notifications: this one, then the completion with the same error from
    // done(). A cancelled operation gives neither.
    if (!path_.empty() && !isCancelled()) {
        NSDictionary info = baseUserInfo();
        info.setObject_forKey(std::make_shared<QXErrorBox>(error), "error");
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationPreError,
                                                                                   shared_from_this(), info);
    }
    done();
}

void QDDownloadOperation::closeFileHandle() {
    // Waits for a chunk that onData() is writing. With the handle reset, later chunks are refused
    // until setPause() opens a new one.
    std::lock_guard file(fileMutex_);
    if (fileHandle_) fileHandle_->closeFile();
    fileHandle_.reset();
}

void QDDownloadOperation::done() {
    // Callbacks, cancel(), setPause() and start() may get here from different threads; the first
    // one does the work.
    if (ended_.exchange(true)) return;
    // The file is closed before anyone is told, so that a receiver gets a file no longer being
    // written.
    closeFileHandle();
    std::optional<NSError> error;
    CompletionBlock completion;
    int64_t contentSize = 0;
    bool handOut = false;
    {
        std::lock_guard lock(mutex_);
        dropConnection();
        error = error_;
        // The blocks are taken out so that whatever they hold on to is released when the operation
        // ends.
        completion = std::move(completionBlock_);
        completionBlock_ = nullptr;
        progressBlock_ = nullptr;
        contentSize = contentSize_;
        // Whether the result is handed out is decided once, here, for the operation's own
        // completion and for every asker that joins later alike.
        completionTaken_ = true;
        resultHandedOut_ = handOut = !isCancelled();
        if (!error) result_ = NSURL::fileURLWithPath(path_);
    }
    if (handOut) {
        NSDictionary info = baseUserInfo();
        info.setObject_forKey(static_cast<long long>(contentSize), "contentSize");
        info.setObject_forKey(offline_, "offline");
        info.setObject_forKey(priority_, "priority");
        if (error) info.setObject_forKey(std::make_shared<QXErrorBox>(*error), "error");
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationPreComplete,
                                                                                   shared_from_this(), info);
        if (completion) completion(error ? std::nullopt : std::optional<NSURL>(NSURL::fileURLWithPath(path_)));
    }
    // Comes last, after the handlers have run, because a queue gives the operation's place away
    // once it is finished.
    setExecuting(false);
    setFinished(true);
}

void QDDownloadOperation::cancel() {
    // Marks the operation first, so that done() finds isCancelled() true and hands nothing out.
    NSOperation::cancel();
    bool transferring = false;
    {
        std::lock_guard lock(mutex_);
        transferring = connection_ != nullptr;
        if (transferring) dropConnection();
    }
    // A transfer ends at once (its connection would otherwise hold the queue's place until
    // the next byte or the time-out); a paused one ends when resumed, a waiting one when
    // started.
    if (transferring) done();
}

void QDDownloadOperation::setPause(bool pause) {
    // A resume must not send a request for an operation that has not started or has already ended.
    if (!started_.load() || ended_.load()) return;
    if (pause) {
        {
            std::lock_guard lock(mutex_);
            // Dropping comes first: a chunk under way either finishes under fileMutex_ or finds
            // its generation stale, and then the file is closed.
            dropConnection();
        }
        closeFileHandle();
        return;
    }
    if (isCancelled()) {
        done();
        return;
    }
    {
        std::lock_guard file(fileMutex_);
        std::lock_guard lock(mutex_);
        // A resume without a pause must not open a second connection beside the live one.
        if (connection_) return;  // not paused
        if (!fileHandle_) {
            // The file may have been removed during the pause; the transfer then begins again with
            // an empty one.
            if (!NSFileManager::defaultManager().fileExistsAtPath(path_))
                NSFileManager::defaultManager().createFileAtPath_contents(path_, "");
            fileHandle_ = NSFileHandle::fileHandleForWritingAtPath(path_);
        }
        // What the file really holds is where the transfer goes on.
        rangStart_ = realFileSize();
        progress_ = contentSize_ == 0 ? 0 : progressOf(rangStart_, contentSize_);
        sendProgressNatification_ = false;
    }
    beginRequest();
}
