// Main, global, serial and concurrent queues; dispatch_after, once, groups, semaphores.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dispatch/dispatch.h"
#include "runtime.h"

using namespace dispatch_internal;

namespace {

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue(Kind::main, "com.apple.main-thread") {}
    void enqueue(dispatch_block_t block) override { EnqueueMain(std::move(block)); }
};

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue(Priority priority, std::string label)
        : DispatchQueue(Kind::global, std::move(label)), priority_(priority) {}
    void enqueue(dispatch_block_t block) override { SubmitToPool(priority_, std::move(block)); }

private:
    Priority priority_;
};

// Keeps no list and no state of its own: each block goes straight to the pool, so nothing here
// holds one block back for another.
class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(std::string label) : DispatchQueue(Kind::concurrent, std::move(label)) {}
    void enqueue(dispatch_block_t block) override { SubmitToPool(kDefault, std::move(block)); }
};

// Who runs which serial queue and which queue each thread waits for in dispatch_sync, so
// that a dispatch_sync which would close a ring of threads waiting on each other's
// queues (A syncs onto B whose block syncs back onto A) ends the process with the ring
// named instead of hanging for ever. The main queue is run by the main thread.
class SyncWaits {
public:
    // SerialQueue::RunOne() calls this just before a block and stopRunning() just after it. The
    // raw pointer is a valid key in between because the pool block holds a reference to the queue.
    void startRunning(const DispatchQueue* queue) {
        std::lock_guard lock(mutex_);
        runner_[queue] = std::this_thread::get_id();
    }
    void stopRunning(const DispatchQueue* queue) {
        std::lock_guard lock(mutex_);
        runner_.erase(queue);
    }

    // Records that the calling thread waits for `target`, unless that closes a ring:
    // then it never returns.
    void startWaiting(const DispatchQueue* target) {
        std::lock_guard lock(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        // Follows the chain from target to its runner, to the queue that runner waits for, and so
        // on. Say thread 1 runs A and waits for B, and thread 2 runs B and syncs onto A: A's
        // runner is thread 1, which waits for B, whose runner is thread 2 itself. The ring is then
        // A, B and the process ends.
        std::vector<const DispatchQueue*> ring{target};
        const DispatchQueue* q = target;
        // Each step moves to another thread's wait; more steps than waiting threads
        // cannot happen while every wait is checked when it begins.
        for (size_t steps = 0; steps <= waitsFor_.size(); ++steps) {
            std::thread::id t = runnerOf(q);
            // A queue that no thread is running can still get a pool thread, so the chain ends
            // without a ring.
            if (t == std::thread::id()) break;
            if (t == self) Fatal(describe(ring).c_str());
            auto w = waitsFor_.find(t);
            // The runner is not blocked in dispatch_sync, so it can finish its block and free the
            // queue.
            if (w == waitsFor_.end()) break;
            q = w->second;
            ring.push_back(q);
        }
        // The wait is recorded under the same lock as the check. Otherwise two threads closing a
        // ring at the same moment could each miss the other's wait.
        waitsFor_[self] = target;
    }
    void stopWaiting() {
        std::lock_guard lock(mutex_);
        waitsFor_.erase(std::this_thread::get_id());
    }

private:
    // A default-constructed id stands for "no thread". The main queue has its runner even when
    // idle, because only the main thread can run its blocks.
    std::thread::id runnerOf(const DispatchQueue* q) const {  // REQUIRES: mutex_ held
        if (q->kind() == DispatchQueue::Kind::main) return MainThreadId();
        auto it = runner_.find(q);
        return it == runner_.end() ? std::thread::id() : it->second;
    }

    // `ring`: the queue the caller syncs onto, then each queue the runner of the one
    // before waits for; the last is run by the caller.
    static std::string describe(const std::vector<const DispatchQueue*>& ring) {
        auto name = [](const DispatchQueue* q) { return "\"" + q->label() + "\""; };
        if (ring.size() == 1) return "dispatch_sync onto the serial queue that is running: " + name(ring[0]);
        // For the ring A, B this gives: "B" waits for "A" waits for "B".
        std::string text = "dispatch_sync cycle: " + name(ring.back());
        for (const DispatchQueue* q : ring) text += " waits for " + name(q);
        return text;
    }

    std::mutex mutex_;
    // Holds only serial queues that have a block running at this moment.
    std::unordered_map<const DispatchQueue*, std::thread::id> runner_;
    // One entry per thread is enough, since a thread blocked in dispatch_sync cannot begin a
    // second wait.
    std::unordered_map<std::thread::id, const DispatchQueue*> waitsFor_;
};

SyncWaits& Waits() {
    static SyncWaits* waits = new SyncWaits;  // never destroyed, as the runtime
    return *waits;
}

// A FIFO chain on the pool: one pool block at a time runs the queue's front block and,
// when more are waiting, hands the queue to the next pool block.
class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : DispatchQueue(Kind::serial, std::move(label)) {}

    void enqueue(dispatch_block_t block) override {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        // scheduled_ is true from the moment a pool block is submitted for this queue until
        // RunOne() finds blocks_ empty. While it is true, adding to blocks_ is enough; a second
        // submission would let two blocks run at once.
        if (!scheduled_) {
            scheduled_ = true;
            Schedule();
        }
    }

private:
    void Schedule() {  // REQUIRES: mutex_ held
        // The captured reference keeps the queue alive while blocks are pending, even if the
        // caller has dropped its own.
        SubmitToPool(kDefault, [self = shared_from_this()] { self->RunOne(); });
    }

    void RunOne() {
        dispatch_block_t block;
        {
            std::lock_guard lock(mutex_);
            // front() needs no check for empty: Schedule() is called only while blocks_ holds a
            // block, and only RunOne() removes one.
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        Waits().startRunning(this);
        RunGuarded(block, label().c_str());
        // The block's captures are destroyed here, while the queue still counts as running and
        // mutex_ is free. A destructor that queues more work on this queue therefore does not
        // deadlock, and the next block cannot start before it ends.
        block = nullptr;
        Waits().stopRunning(this);
        std::lock_guard lock(mutex_);
        // With A and B queued, the first pass runs A, finds B and schedules again; the second runs
        // B, finds nothing and clears scheduled_, so the next enqueue() schedules afresh.
        if (blocks_.empty()) {
            scheduled_ = false;
        } else {
            Schedule();
        }
    }

    std::mutex mutex_;
    std::deque<dispatch_block_t> blocks_;
    bool scheduled_ = false;
};

// Waits on Clock until `done` was set by the block that `run` queues.
void RunAndWait(const std::function<void(dispatch_block_t)>& run, dispatch_block_t block) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // The state is shared because the block still uses cv after setting done, when the waiter may
    // already have seen it and returned.
    auto state = std::make_shared<Done>();
    run([state, block = std::move(block)] {
        block();
        {
            std::lock_guard lock(state->m);
            state->done = true;
        }
        WakeWaiters(state->cv);
    });
    std::unique_lock lock(state->m);
    Clock::waitUntil(lock, state->cv, Clock::kForever, [&] { return state->done; });
}

}  // namespace

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    // A time is stored as nanoseconds plus 1, so that a point at 0 is not taken for
    // DISPATCH_TIME_NOW. With the clock at 500, a delta of 100 gives 601; adding 50 to that starts
    // from 600 and gives 651.
    int64_t base = when == DISPATCH_TIME_NOW ? Clock::now().count() : static_cast<int64_t>(when - 1);
    int64_t t = base + delta;
    if (delta > 0 && t < base) return DISPATCH_TIME_FOREVER;
    // A point before the clock's zero is clamped: base 600 with delta -1000 gives 0, stored as 1.
    if (t < 0) t = 0;
    return static_cast<dispatch_time_t>(t) + 1;
}

dispatch_queue_t dispatch_get_main_queue() {
    static const dispatch_queue_t* q = new dispatch_queue_t(std::make_shared<MainQueue>());
    return *q;
}

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long) {
    // The order must match the Priority values, because PriorityOf() is used as the index.
    static const std::vector<dispatch_queue_t>* queues = new std::vector<dispatch_queue_t>{
        std::make_shared<GlobalQueue>(kHigh, "com.apple.root.high-priority"),
        std::make_shared<GlobalQueue>(kDefault, "com.apple.root.default-priority"),
        std::make_shared<GlobalQueue>(kLow, "com.apple.root.low-priority"),
        std::make_shared<GlobalQueue>(kBackground, "com.apple.root.background-priority"),
    };
    return (*queues)[PriorityOf(priority)];
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    std::string name = label ? label : "";
    if (attr == DISPATCH_QUEUE_CONCURRENT) return std::make_shared<ConcurrentQueue>(std::move(name));
    return std::make_shared<SerialQueue>(std::move(name));
}

// The pointer belongs to the queue and is valid only while the queue lives.
const char* dispatch_queue_get_label(const dispatch_queue_t& queue) { return queue ? queue->label().c_str() : ""; }

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block) return;
    queue->enqueue(std::move(block));
}

void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block) return;
    switch (queue->kind()) {
        case DispatchQueue::Kind::main:
            // The main thread would wait here for a block that only it can run. From any other
            // thread, main is handled like a serial queue.
            if (Dispatch_IsMainThread()) Fatal("dispatch_sync onto the main queue from the main thread");
            [[fallthrough]];
        case DispatchQueue::Kind::serial:
            // The ring check comes before the block is queued, and the entry stays until the block
            // has run, so that other threads' checks can see this wait.
            Waits().startWaiting(queue.get());
            RunAndWait([&](dispatch_block_t b) { queue->enqueue(std::move(b)); }, std::move(block));
            Waits().stopWaiting();
            return;
        case DispatchQueue::Kind::global:
        case DispatchQueue::Kind::concurrent:
            // Nothing orders it against other blocks: run it here, as the platform does.
            RunGuarded(block, queue->label().c_str());
            return;
    }
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block || when == DISPATCH_TIME_FOREVER) return;
    // The timer holds a reference to the queue, so the queue outlives its creator's reference
    // until then. At the deadline the block is only queued; it runs after whatever is ahead of it.
    AddTimer(DeadlineOf(when), [queue, block = std::move(block)]() mutable { queue->enqueue(std::move(block)); });
}

void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
    // The predicate must not be null, and the block must not call dispatch_once on the same
    // predicate, since call_once would wait for itself.
    std::call_once(*predicate, [&] { RunGuarded(block, "dispatch_once"); });
}

// ---------------------------------------------------------------------------------------
// Groups

class DispatchGroup {
public:
    std::mutex mutex;
    std::condition_variable cv;
    // Enters not yet matched by a leave; the group is empty at 0.
    long count = 0;
    // Blocks waiting for count to reach 0, guarded by mutex like count.
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notify;
};

dispatch_group_t dispatch_group_create() { return std::make_shared<DispatchGroup>(); }

void dispatch_group_enter(const dispatch_group_t& group) {
    std::lock_guard lock(group->mutex);
    ++group->count;
}

void dispatch_group_leave(const dispatch_group_t& group) {
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notify;
    {
        std::lock_guard lock(group->mutex);
        if (group->count <= 0) Fatal("dispatch_group_leave without a matching enter");
        // The swap empties the list, so each block is queued once and the group can be used again.
        // Queuing happens after the group's mutex is released, so no queue lock is taken under it.
        if (--group->count == 0) notify.swap(group->notify);
    }
    WakeWaiters(group->cv);
    for (auto& [q, b] : notify) q->enqueue(std::move(b));
}

void dispatch_group_async(const dispatch_group_t& group, const dispatch_queue_t& queue, dispatch_block_t block) {
    // Entering on the calling thread, before the block is queued, makes a wait or notify that
    // follows at once count this block.
    dispatch_group_enter(group);
    dispatch_async(queue, [group, block = std::move(block)] {
        RunGuarded(block, "a group block");
        dispatch_group_leave(group);
    });
}

void dispatch_group_notify(const dispatch_group_t& group, const dispatch_queue_t& queue, dispatch_block_t block) {
    {
        std::lock_guard lock(group->mutex);
        // The test and the insertion share one lock, so a last leave cannot slip between them and
        // miss the block.
        if (group->count > 0) {
            group->notify.emplace_back(queue, std::move(block));
            return;
        }
    }
    dispatch_async(queue, std::move(block));
}

long dispatch_group_wait(const dispatch_group_t& group, dispatch_time_t timeout) {
    std::unique_lock lock(group->mutex);
    return Clock::waitUntil(lock, group->cv, DeadlineOf(timeout), [&] { return group->count == 0; }) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Semaphores

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long v) : value(v) {}
    std::mutex mutex;
    std::condition_variable cv;
    long value;
    // Threads now inside dispatch_semaphore_wait, counted under mutex so that a signal can tell
    // whether anyone was waiting.
    long waiting = 0;
};

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    if (value < 0) return nullptr;
    return std::make_shared<DispatchSemaphore>(value);
}

long dispatch_semaphore_wait(const dispatch_semaphore_t& sema, dispatch_time_t timeout) {
    std::unique_lock lock(sema->mutex);
    ++sema->waiting;
    bool got = Clock::waitUntil(lock, sema->cv, DeadlineOf(timeout), [&] { return sema->value > 0; });
    --sema->waiting;
    if (!got) return 1;
    // The lock is held from the successful test to this decrement, so one count goes to one thread
    // and value never drops below 0. A time-out returns before it and takes nothing.
    --sema->value;
    return 0;
}

long dispatch_semaphore_signal(const dispatch_semaphore_t& sema) {
    bool woke;
    {
        std::lock_guard lock(sema->mutex);
        ++sema->value;
        // This tells that a thread was inside the wait when the count was given, not which thread
        // will take it.
        woke = sema->waiting > 0;
    }
    WakeWaiters(sema->cv);
    return woke ? 1 : 0;
}
