// QDDownloadOperation: one download, an HTTP GET of one address into one local file, run
// as a concurrent operation in one of the download manager's queues. It continues a
// partial file with a Range request, refuses to start when the free disk space is below
// the expected size, reports progress in steps of ten percent, checks the HTTP status and
// the received size, and tells the manager by three notifications (Pre...) and its caller
// by a progress and a completion block. It can be paused and resumed in place.
//
// Sizes and offsets are signed 64-bit. `rangStart` is the number of bytes in the file: it
// grows only by bytes written, and a resume reads it again from the file's real size.
// `contentSize` is the file's total as known (0: unknown): the first answer's total
// replaces an unknown one, a 200's length always does, and each total learned is posted
// (a progress notification with "contentSize") before a byte of its answer is written,
// so that the next attempt at the file is checked against it. A ranged request answered
// with 200 starts the file again from byte 0; a 206 for another start than asked or for
// another total than the known one (another version of the file), and a 416 whose
// "bytes */N" differs from the file's size or from the known total, truncate the file and
// fetch it again from 0, once; a 416 whose N is the file's size and total is a success.
// A ranged request names the validator of the answer the file was begun with (If-Range)
// when that answer had one, so that a server whose file changed sends the new one whole.
// The operation never deletes its file: after an error, a cancel or a pause the partial
// file stays for the next attempt.
//
// Thread safety: start runs on the queue's thread; the connection's calls run on the
// operation's own serial queue; setPause, cancel and the getters may be called from any
// thread. The state is guarded by one mutex, never held while posting or calling a block.
#ifndef ZQE_APP_PHOTOS_QDDOWNLOADOPERATION_H
#define ZQE_APP_PHOTOS_QDDOWNLOADOPERATION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSError.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"
#include "photos/QDDownloadConnection.h"

#define QDNotificationPreProgressUpdate "QDNotificationPreProgressUpdate"
#define QDNotificationPreError "QDNotificationPreError"
#define QDNotificationPreComplete "QDNotificationPreComplete"

// Error domains and codes of a download.
#define QDDownloadOperationErrorDomain "QDDownloadOperation"  // code: the HTTP status
#define QDReceiveDataIncorrectDomain "Receive file data incorrect"
constexpr long QDReceiveDataIncorrectCode = 123;
constexpr long QDFreeSpaceErrorCode = 456;

class QDDownloadOperation : public NSOperation {
public:
    using ProgressBlock = std::function<void(int progress)>;
    using CompletionBlock = std::function<void(const std::optional<NSURL>& fileURL)>;

    // A ready operation for `url` into `path` (made empty when missing; its size is where
    // the transfer continues). `extraHeader` empty: the session's header fields (only to
    // the loopback service on its current port). `session` may be null.
    static std::shared_ptr<QDDownloadOperation> initWithURL(const NSURL& url, const std::string& objectId,
                                                            const std::string& path, int64_t contentSize,
                                                            const NSDictionary& extraHeader,
                                                            const NSValueBox& requestCode, bool offline, int priority,
                                                            std::shared_ptr<QDDownloadSession> session);
    ~QDDownloadOperation() override;

    void setTimeout(double seconds);
    void setBlockMethod(ProgressBlock progress, CompletionBlock completion);
    // Another asker of the same download joins it: `completion` gets the result the
    // operation's own completion gets, after it. An operation that already handed out its
    // result calls `completion` with that result at once, on the caller's thread. False
    // (and `completion` is never called) when the operation was cancelled: the asker must
    // start a download of its own.
    bool joinCompletion(CompletionBlock completion);

    void start() override;
    bool isConcurrent() const override { return true; }
    // Marks the operation cancelled; a transfer in flight ends at once (without posting
    // its completion), a paused one when it is told to resume, a waiting one when its
    // queue starts it.
    void cancel() override;
    void setPause(bool pause);

    const std::string& getObjectId() const { return objectId_; }
    bool getOffline() const { return offline_; }
    int getPriority() const { return priority_; }
    int64_t getContentSize() const;
    int64_t rangStart() const;
    int progress() const;
    std::optional<NSError> getError() const;
    const std::string& downloadFilePath() const { return path_; }
    const NSURL& connectionURL() const { return url_; }
    // 4 cancelled; executing: 0 with a connection, 2 without (paused); otherwise 3.
    int getDownloadStatus() const;

    // The free size of the file system of the user's documents folder; 0 when unknown.
    static uint64_t getFreeDiskSpace();

    struct Private {};
    QDDownloadOperation(Private, const NSURL& url, std::string objectId, std::string path, int64_t contentSize,
                        NSDictionary extraHeader, NSValueBox requestCode, bool offline, int priority,
                        std::shared_ptr<QDDownloadSession> session);

private:
    class Delegate;
    friend class Delegate;

    void beginRequest();  // REQUIRES: mutex_ not held
    void onResponse(uint64_t generation, const NSHTTPURLResponse& response);
    void onData(uint64_t generation, const std::string& data);
    void onFinish(uint64_t generation);
    void onFail(uint64_t generation, const NSError& error);
    bool current(uint64_t generation) const;  // REQUIRES: mutex_ held
    void restartFromZero();                   // REQUIRES: mutex_ not held
    void handleError(const NSError& error);
    void done();
    void dropConnection();  // REQUIRES: mutex_ held
    void closeFileHandle();
    int64_t realFileSize() const;
    NSDictionary baseUserInfo() const;
    void postProgress(int progress);

    const NSURL url_;
    const std::string objectId_;
    const std::string path_;
    const NSDictionary extraHeader_;
    const NSValueBox requestCode_;
    const bool offline_;
    const int priority_;
    const std::shared_ptr<QDDownloadSession> session_;
    const dispatch_queue_t delegateQueue_;

    mutable std::mutex mutex_;
    int64_t contentSize_;          // guarded by mutex_
    int64_t rangStart_ = 0;        // guarded by mutex_
    int64_t requestedFrom_ = 0;    // guarded by mutex_: the Range start of the current request
    int64_t receivingDataSize_ = 0;  // guarded by mutex_
    int progress_ = 0;             // guarded by mutex_
    bool sendProgressNatification_ = false;  // guarded by mutex_
    bool refetched_ = false;       // guarded by mutex_: the one fetch again from byte 0 was made
    std::string validator_;        // guarded by mutex_: ETag or Last-Modified of the file's answer
    double timeoutInterval_ = 60.0;  // guarded by mutex_
    std::optional<NSError> error_;   // guarded by mutex_
    std::shared_ptr<NSURLConnection> connection_;  // guarded by mutex_
    uint64_t generation_ = 0;      // guarded by mutex_: the current request; older ones are ignored
    ProgressBlock progressBlock_;  // guarded by mutex_
    CompletionBlock completionBlock_;  // guarded by mutex_
    // guarded by mutex_: set once done() took the completion; whether it handed out its
    // result (not when cancelled) and the result (no file after an error).
    bool completionTaken_ = false;
    bool resultHandedOut_ = false;
    std::optional<NSURL> result_;

    std::mutex fileMutex_;  // the file handle's lock: a pause never closes it mid-write
    std::unique_ptr<NSFileHandle> fileHandle_;  // guarded by fileMutex_

    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
};
using QDDownloadOperationPtr = std::shared_ptr<QDDownloadOperation>;

#endif
