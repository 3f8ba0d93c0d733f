// Operations, operation queues, threads and conditions.
#include <algorithm>

#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "runtime.h"

using namespace dispatch_internal;

// ---------------------------------------------------------------------------------------
// NSOperation

void NSOperation::start() {
    if (isFinished() || isExecuting()) return;
    // A cancelled operation skips main() but still finishes below, so its waiters wake, its
    // completion block runs and its queue slot is freed.
    if (!isCancelled()) {
        setExecuting(true);
        RunGuarded([this] { main(); }, "an operation");
    }
    setFinished(true);
}

void NSOperation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(block);
}

void NSOperation::setExecuting(bool executing) { executing_ = executing; }

void NSOperation::setFinished(bool finished) {
    if (!finished) {
        finished_ = false;
        return;
    }
    // The exchange lets one caller through per finish, so the completion block and the queue's
    // bookkeeping do not run twice when the end is reported more than once.
    if (finished_.exchange(true)) return;
    executing_ = false;
    std::function<void()> completion;
    std::shared_ptr<NSOperationQueue> queue;
    {
        // The completion block is moved out under the lock and run after it, so the block may
        // itself call setCompletionBlock() without locking mutex_ twice.
        std::lock_guard lock(mutex_);
        completion = std::move(completion_);
        completion_ = nullptr;
        queue = queue_.lock();
    }
    // Waiters wake before the completion block runs, so a return from waitUntilFinished() does not
    // mean that the block is done.
    WakeWaiters(cv_);
    if (completion) RunGuarded(completion, "an operation's completion block");
    // The queue is told last, so the operation keeps its slot until its completion block has
    // returned; with a limit of 1 the next operation starts only then.
    if (queue) queue->operationFinished(this);
}

void NSOperation::waitUntilFinished() {
    std::unique_lock lock(mutex_);
    Clock::waitUntil(lock, cv_, Clock::kForever, [this] { return isFinished(); });
}

std::shared_ptr<NSBlockOperation> NSBlockOperation::blockOperationWithBlock(std::function<void()> block) {
    return std::make_shared<NSBlockOperation>(std::move(block));
}

void NSBlockOperation::main() {
    if (block_) block_();
}

// ---------------------------------------------------------------------------------------
// NSOperationQueue

std::shared_ptr<NSOperationQueue> NSOperationQueue::create() { return std::make_shared<NSOperationQueue>(); }

std::shared_ptr<NSOperationQueue> NSOperationQueue::mainQueue() {
    static auto* q = new std::shared_ptr<NSOperationQueue>([] {
        auto queue = std::make_shared<NSOperationQueue>();
        queue->isMain_ = true;
        queue->max_ = 1;
        queue->name_ = "NSOperationQueue Main Queue";
        return queue;
    }());
    return *q;
}

void NSOperationQueue::addOperation(const std::shared_ptr<NSOperation>& op) {
    if (!op) return;
    {
        // queue_ is set before the operation is listed, because another thread's startReady() may
        // start it at once and setFinished() needs queue_ to free the slot.
        std::lock_guard oplock(op->mutex_);
        op->queue_ = std::static_pointer_cast<NSOperationQueue>(shared_from_this());
    }
    {
        std::lock_guard lock(mutex_);
        ops_.push_back(op);
    }
    startReady();
}

void NSOperationQueue::addOperationWithBlock(std::function<void()> block) {
    addOperation(NSBlockOperation::blockOperationWithBlock(std::move(block)));
}

// The first running_ entries of ops_ are the started ones, and each pick is counted under the lock
// so that two callers cannot start the same operation. With 5 entries, running_ 2 and max_ 4,
// entries 2 and 3 are picked and entry 4 waits. A negative max_ means no limit; 0 starts nothing.
void NSOperationQueue::startReady() {
    std::vector<std::shared_ptr<NSOperation>> toStart;
    {
        std::lock_guard lock(mutex_);
        if (suspended_) return;
        for (size_t i = running_; i < ops_.size(); ++i) {
            if (max_ >= 0 && running_ >= static_cast<size_t>(max_)) break;
            // ops_ keeps started operations first: they are the oldest, and operations
            // leave when they finish.
            toStart.push_back(ops_[i]);
            ++running_;
        }
    }
    auto self = std::static_pointer_cast<NSOperationQueue>(shared_from_this());
    for (auto& op : toStart) {
        // The capture keeps the operation alive until start() returns, even after
        // operationFinished() has erased it from ops_.
        dispatch_block_t run = [op] { op->start(); };
        if (isMain_) {
            dispatch_async(dispatch_get_main_queue(), std::move(run));
        } else {
            dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), std::move(run));
        }
    }
}

void NSOperationQueue::operationFinished(NSOperation* op) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(ops_.begin(), ops_.end(), [op](const auto& o) { return o.get() == op; });
        if (it == ops_.end()) return;
        // Only an entry inside the started prefix holds a slot. With running_ 2, finishing entry 1
        // lowers it to 1, while entry 3, finished without this queue having started it, leaves it
        // at 2.
        if (static_cast<size_t>(it - ops_.begin()) < running_) {
            --running_;
        }
        ops_.erase(it);
    }
    WakeWaiters(cv_);
    startReady();
}

// The loop walks a copy, so mutex_ is not held during cancel(). Nothing leaves ops_ here; that
// happens in operationFinished().
void NSOperationQueue::cancelAllOperations() {
    for (auto& op : operations()) op->cancel();
}

std::vector<std::shared_ptr<NSOperation>> NSOperationQueue::operations() const {
    std::lock_guard lock(mutex_);
    return {ops_.begin(), ops_.end()};
}

size_t NSOperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return ops_.size();
}

void NSOperationQueue::setMaxConcurrentOperationCount(long count) {
    {
        std::lock_guard lock(mutex_);
        if (isMain_) return;
        // Lowering the limit stops nothing already started: with 3 running and a new limit of 1,
        // the next start waits until running_ has dropped to 0.
        max_ = count < 0 ? NSOperationQueueDefaultMaxConcurrentOperationCount : count;
    }
    startReady();
}

long NSOperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return max_;
}

// Suspending only keeps startReady() from picking more; operations already handed to a dispatch
// queue still run.
void NSOperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    if (!suspended) startReady();
}

bool NSOperationQueue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void NSOperationQueue::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::string NSOperationQueue::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

// Operations not yet started count too, so on a suspended queue this waits until someone resumes
// it. An operation must not call it on its own queue, since it stays in ops_ until it has
// finished.
void NSOperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    Clock::waitUntil(lock, cv_, Clock::kForever, [this] { return ops_.empty(); });
}

// ---------------------------------------------------------------------------------------
// NSThread

namespace {
thread_local std::weak_ptr<NSThread> tCurrentThread;
}

std::shared_ptr<NSThread> NSThread::create(std::function<void()> body) {
    return std::make_shared<NSThread>(std::move(body));
}

void NSThread::detachNewThreadWithBlock(std::function<void()> body) { create(std::move(body))->start(); }

bool NSThread::isMainThread() { return Dispatch_IsMainThread(); }

std::shared_ptr<NSThread> NSThread::currentThread() {
    if (Dispatch_IsMainThread()) {
        static auto* mainThread = new std::shared_ptr<NSThread>(std::make_shared<NSThread>(nullptr));
        return *mainThread;
    }
    // This is null on a thread that NSThread did not start, such as a pool thread.
    return tCurrentThread.lock();
}

void NSThread::sleepForTimeInterval(double seconds) { Clock::sleepFor(Clock::seconds(seconds)); }

void NSThread::start() {
    if (started_.exchange(true)) return;
    // This reference lasts until start() returns, so the object cannot be destroyed while thread_
    // is being assigned, even when the body ends at once and the caller held only a temporary, as
    // detachNewThreadWithBlock() does.
    auto self = std::static_pointer_cast<NSThread>(shared_from_this());
    executing_ = true;
    CountWorkStarting();
    thread_ = std::thread([self]() mutable {
        tCurrentThread = self;
        {
            WorkScope work(true);
            RunGuarded(self->body_, "a thread");
            // The hook runs on the ending thread while self is still held, so currentThread()
            // still finds this object.
            RunThreadWillExitHook();
            self->executing_ = false;
            self->finished_ = true;
        }
        self.reset();
    });
}

void NSThread::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::string NSThread::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

// Destroying a joinable std::thread ends the process, and a thread cannot join itself, so the
// destructor detaches on its own thread and joins from any other.
NSThread::~NSThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went with the thread's own body
    } else {
        thread_.join();
    }
}

// ---------------------------------------------------------------------------------------
// NSCondition

void NSCondition::wait() {
    // The caller must already hold mutex_. It is adopted here, and release() leaves it locked on
    // return, so the caller's own unlock still matches.
    std::unique_lock lock(mutex_, std::adopt_lock);
    // The wait ends only when the counter moves: entering at 7, it needs 8 or more. A stray
    // wake-up does not end it, and a signal given before the wait is not remembered.
    uint64_t seen = signals_;
    Clock::waitUntil(lock, cv_, Clock::kForever, [&] { return signals_ != seen; });
    lock.release();
}

bool NSCondition::waitUntilDate(Clock::TimePoint deadline) {
    std::unique_lock lock(mutex_, std::adopt_lock);
    uint64_t seen = signals_;
    bool signalled = Clock::waitUntil(lock, cv_, deadline, [&] { return signals_ != seen; });
    lock.release();
    return signalled;
}

// The new count satisfies the predicate of every thread already waiting, exactly as in
// broadcast(), so a caller must test its own condition again after wait().
void NSCondition::signal() {
    ++signals_;
    WakeWaiters(cv_);
}

void NSCondition::broadcast() {
    ++signals_;
    WakeWaiters(cv_);
}
