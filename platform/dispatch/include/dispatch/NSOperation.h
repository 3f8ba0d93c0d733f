// Operation queues, operations, threads and conditions, over the dispatch pool and the
// one Clock.
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_DISPATCH_NSOPERATION_H
#define ZQE_PLATFORM_DISPATCH_NSOPERATION_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/clock.h"

class NSOperationQueue;

// One unit of work. Subclasses override main() (a plain operation: finished when main
// returns) or, for a concurrent operation, override isConcurrent() to true and start()
// to begin the work, reporting setExecuting(true) and, when done, setFinished(true).
class NSOperation : public NSObject {
public:
    NSOperation() = default;

    // Runs the operation on the calling thread: a cancelled operation only finishes;
    // otherwise executing, main(), finished. A concurrent subclass replaces this.
    virtual void start();
    virtual void main() {}
    virtual bool isConcurrent() const { return false; }
    bool isAsynchronous() const { return isConcurrent(); }

    // Marks the operation cancelled; the work checks isCancelled(). A pending operation
    // is still started (and finishes at once), as on the platform.
    virtual void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }

    // Runs on the thread that finished the operation, after it finished.
    void setCompletionBlock(std::function<void()> block);

    // Waits until finished (Clock waits).
    void waitUntilFinished();

protected:
    // For concurrent operations (and start()): report the state changes.
    void setExecuting(bool executing);
    void setFinished(bool finished);

private:
    friend class NSOperationQueue;
    std::atomic<bool> cancelled_{false}, executing_{false}, finished_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> completion_;
    std::weak_ptr<NSOperationQueue> queue_;
};

// An operation running one block.
class NSBlockOperation : public NSOperation {
public:
    static std::shared_ptr<NSBlockOperation> blockOperationWithBlock(std::function<void()> block);
    explicit NSBlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    void main() override;

private:
    std::function<void()> block_;
};

// Runs operations on the pool, at most maxConcurrentOperationCount at once (default:
// no limit of its own), in the order added. A suspended queue starts nothing new.
// Always held by shared_ptr (make it with NSOperationQueue::create()).
class NSOperationQueue : public NSObject {
public:
    static constexpr long NSOperationQueueDefaultMaxConcurrentOperationCount = -1;
    static std::shared_ptr<NSOperationQueue> create();
    // The queue of operations run on the main queue (one at a time).
    static std::shared_ptr<NSOperationQueue> mainQueue();

    void addOperation(const std::shared_ptr<NSOperation>& op);
    void addOperationWithBlock(std::function<void()> block);
    // Cancels every operation pending or running (they still finish and leave).
    void cancelAllOperations();
    // Operations added and not yet finished, in the order added.
    std::vector<std::shared_ptr<NSOperation>> operations() const;
    size_t operationCount() const;
    void setMaxConcurrentOperationCount(long count);
    long maxConcurrentOperationCount() const;
    void setSuspended(bool suspended);
    bool isSuspended() const;
    void setName(std::string name);
    std::string name() const;
    // Waits (Clock waits) until no operation is left.
    void waitUntilAllOperationsAreFinished();

    NSOperationQueue() = default;

private:
    friend class NSOperation;
    void startReady();  // REQUIRES: mutex_ not held
    void operationFinished(NSOperation* op);

    bool isMain_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<NSOperation>> ops_;  // not finished, in order
    size_t running_ = 0;
    long max_ = NSOperationQueueDefaultMaxConcurrentOperationCount;
    bool suspended_ = false;
    std::string name_;
};

// A thread with the platform's bookkeeping. The body runs on its own std::thread; the
// object is held alive while it runs and joined by its destructor (or detached when the
// last reference goes on the thread itself).
class NSThread : public NSObject {
public:
    static std::shared_ptr<NSThread> create(std::function<void()> body);
    static void detachNewThreadWithBlock(std::function<void()> body);
    static bool isMainThread();
    // The NSThread running the calling thread; null for threads not made here.
    static std::shared_ptr<NSThread> currentThread();
    // Sleeps on Clock time.
    static void sleepForTimeInterval(double seconds);

    void start();  // once; later calls do nothing
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    void setThreadPriority(double priority) { priority_ = priority; }  // recorded only
    double threadPriority() const { return priority_.load(); }
    void setName(std::string name);
    std::string name() const;

    explicit NSThread(std::function<void()> body) : body_(std::move(body)) {}
    ~NSThread() override;

private:
    std::function<void()> body_;
    std::thread thread_;
    std::atomic<bool> started_{false}, cancelled_{false}, executing_{false}, finished_{false};
    std::atomic<double> priority_{0.5};
    mutable std::mutex mutex_;
    std::string name_;
};

// A lock with a condition, whose timed waits read Clock.
class NSCondition {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // REQUIRES: locked. Waits for a signal (spurious wake-ups possible, as on the platform).
    void wait();
    // REQUIRES: locked. Waits for a signal or Clock reaching `deadline`; false on time-out.
    bool waitUntilDate(Clock::TimePoint deadline);
    void signal();
    void broadcast();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t signals_ = 0;  // guarded by mutex_
};

using NSLock = std::mutex;
using NSRecursiveLock = std::recursive_mutex;

#endif
