// The dispatch runtime: the Clock, the pool, the main queue, timers and quiescence.
#include "runtime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace dispatch_internal {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// Enough threads for blocks that wait on each other, few enough to stay a pool.
constexpr size_t kMaxPoolThreads = 64;
// How long settle() watches a quiet system before it believes it (real time), and how
// often a timed wait on virtual time looks again in case a wake-up was missed.
constexpr auto kQuietCheckInterval = std::chrono::microseconds(300);
constexpr int kQuietChecks = 3;
constexpr auto kVirtualWaitRecheck = std::chrono::milliseconds(2);

struct TimerKey {
    int64_t when;
    uint64_t seq;
    bool operator<(const TimerKey& o) const { return when != o.when ? when < o.when : seq < o.seq; }
};

struct Runtime {
    // Clock.
    std::mutex clockMutex;
    std::atomic<bool> isVirtual{false};
    std::atomic<int64_t> virtualNow{0};
    system_clock::time_point wallStart;
    int64_t virtualAtWallStart = 0;
    std::multiset<int64_t> sleeperDeadlines;          // guarded by clockMutex
    std::multiset<std::condition_variable*> waiters;  // guarded by clockMutex

    // Quiescence.
    std::atomic<int> running{0};   // threads inside a WorkScope
    std::atomic<int> sleepers{0};  // of those, blocked in a Clock wait
    std::atomic<int> activities{0};
    std::atomic<uint64_t> epoch{0};

    // Pool.
    std::mutex poolMutex;
    std::condition_variable poolCv;
    std::deque<dispatch_block_t> ready[kPriorities];
    size_t readyCount = 0;
    size_t idle = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    // Main queue.
    std::mutex mainMutex;
    std::condition_variable mainCv;
    std::deque<dispatch_block_t> mainQueue;
    std::function<void()> wakeHook;
    std::atomic<std::thread::id> mainThread{};

    // Timers.
    std::mutex timerMutex;
    std::condition_variable timerCv;
    std::map<TimerKey, dispatch_block_t> timers;
    std::map<uint64_t, TimerKey> timerIds;
    uint64_t timerSeq = 0;
    bool timerStop = false;
    std::thread timerThread;
    bool started = false;  // guarded by poolMutex
};

Runtime& R() {
    // Never destroyed: queues may be used from static destructors and detached threads.
    static Runtime* runtime = new Runtime;
    return *runtime;
}

// The thread that loads the program is the main thread.
const bool kMainThreadRecorded = [] {
    R().mainThread = std::this_thread::get_id();
    return true;
}();

thread_local int tWorkDepth = 0;

int64_t RealNow() { return steady_clock::now().time_since_epoch().count(); }

void PoolWorker() {
    Runtime& r = R();
    std::unique_lock lock(r.poolMutex);
    for (;;) {
        while (!r.stopping && r.readyCount == 0) {
            ++r.idle;
            r.poolCv.wait(lock);
            --r.idle;
        }
        if (r.readyCount == 0) {  // stopping and nothing left
            lock.unlock();
            RunThreadWillExitHook();
            return;
        }
        dispatch_block_t block;
        for (auto& q : r.ready) {
            if (!q.empty()) {
                block = std::move(q.front());
                q.pop_front();
                break;
            }
        }
        --r.readyCount;
        // Counted as running before the lock is let go, so that no moment shows the work
        // as neither ready nor running.
        r.running.fetch_add(1);
        ++tWorkDepth;
        lock.unlock();
        RunGuarded(block, "a dispatch block");
        block = nullptr;
        --tWorkDepth;
        r.running.fetch_sub(1);
        r.epoch.fetch_add(1);
        lock.lock();
    }
}

// Moves every timer due at `now` to its queue, in deadline order.
void FireDue(int64_t now) {
    Runtime& r = R();
    std::vector<dispatch_block_t> due;
    {
        std::lock_guard lock(r.timerMutex);
        while (!r.timers.empty() && r.timers.begin()->first.when <= now) {
            auto it = r.timers.begin();
            due.push_back(std::move(it->second));
            r.timerIds.erase(it->first.seq);
            r.timers.erase(it);
        }
    }
    for (auto& f : due) f();
}

int64_t EarliestTimer() {
    Runtime& r = R();
    std::lock_guard lock(r.timerMutex);
    return r.timers.empty() ? Clock::kForever.count() : r.timers.begin()->first.when;
}

void TimerThread() {
    Runtime& r = R();
    std::unique_lock lock(r.timerMutex);
    while (!r.timerStop) {
        if (r.isVirtual || r.timers.empty()) {
            // Virtual time: settle() and advance() fire timers on main.
            r.timerCv.wait(lock);
            continue;
        }
        int64_t when = r.timers.begin()->first.when;
        int64_t now = RealNow();
        if (when > now) {
            r.timerCv.wait_for(lock, std::chrono::nanoseconds(when - now));
            continue;
        }
        lock.unlock();
        FireDue(RealNow());
        lock.lock();
    }
}

void EnsureStarted() {
    Runtime& r = R();
    std::lock_guard lock(r.poolMutex);
    if (r.started) return;
    r.started = true;
    std::lock_guard tlock(r.timerMutex);
    r.timerStop = false;
    r.timerThread = std::thread(TimerThread);
}

bool PoolQuiet() {
    Runtime& r = R();
    std::lock_guard lock(r.poolMutex);
    return r.readyCount == 0 && r.running.load() <= r.sleepers.load() && r.activities.load() == 0;
}

bool MainEmpty() {
    Runtime& r = R();
    std::lock_guard lock(r.mainMutex);
    return r.mainQueue.empty();
}

void NotifyVirtualWaiters() {
    Runtime& r = R();
    std::lock_guard lock(r.clockMutex);
    for (auto* cv : r.waiters) cv->notify_all();
}

}  // namespace

Priority PriorityOf(long p) {
    if (p >= DISPATCH_QUEUE_PRIORITY_HIGH) return kHigh;
    if (p > DISPATCH_QUEUE_PRIORITY_LOW) return kDefault;
    if (p > DISPATCH_QUEUE_PRIORITY_BACKGROUND) return kLow;
    return kBackground;
}

void SubmitToPool(Priority priority, dispatch_block_t block) {
    EnsureStarted();
    Runtime& r = R();
    {
        std::lock_guard lock(r.poolMutex);
        r.ready[priority].push_back(std::move(block));
        ++r.readyCount;
        r.epoch.fetch_add(1);
        if (r.readyCount > r.idle && r.workers.size() < kMaxPoolThreads) r.workers.emplace_back(PoolWorker);
    }
    r.poolCv.notify_one();
}

void EnqueueMain(dispatch_block_t block) {
    Runtime& r = R();
    std::function<void()> hook;
    {
        std::lock_guard lock(r.mainMutex);
        bool wasEmpty = r.mainQueue.empty();
        r.mainQueue.push_back(std::move(block));
        r.epoch.fetch_add(1);
        if (wasEmpty) hook = r.wakeHook;
    }
    r.mainCv.notify_all();
    if (hook) hook();
}

uint64_t AddTimer(Clock::TimePoint when, dispatch_block_t onDue) {
    EnsureStarted();
    Runtime& r = R();
    uint64_t id;
    {
        std::lock_guard lock(r.timerMutex);
        id = ++r.timerSeq;
        TimerKey key{when.count(), id};
        r.timers.emplace(key, std::move(onDue));
        r.timerIds.emplace(id, key);
        r.epoch.fetch_add(1);
    }
    r.timerCv.notify_all();
    return id;
}

bool CancelTimer(uint64_t id) {
    Runtime& r = R();
    std::lock_guard lock(r.timerMutex);
    auto it = r.timerIds.find(id);
    if (it == r.timerIds.end()) return false;
    r.timers.erase(it->second);
    r.timerIds.erase(it);
    return true;
}

void NoteActivity() { R().epoch.fetch_add(1); }

WorkScope::WorkScope(bool counted) {
    if (!counted) R().running.fetch_add(1);
    ++tWorkDepth;
}

void CountWorkStarting() {
    R().running.fetch_add(1);
    R().epoch.fetch_add(1);
}
WorkScope::~WorkScope() {
    --tWorkDepth;
    R().running.fetch_sub(1);
    R().epoch.fetch_add(1);
}

void RunGuarded(const dispatch_block_t& block, const char* where) {
    try {
        if (block) block();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uncaught exception in %s: %s\n", where, e.what());
        std::terminate();
    } catch (...) {
        std::fprintf(stderr, "uncaught exception in %s\n", where);
        std::terminate();
    }
}

Clock::TimePoint DeadlineOf(dispatch_time_t when) {
    if (when == DISPATCH_TIME_NOW) return Clock::now();
    if (when == DISPATCH_TIME_FOREVER) return Clock::kForever;
    return Clock::TimePoint(static_cast<int64_t>(when - 1));
}

namespace {
std::mutex& HookMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& ExitHook() {
    static auto* h = new std::function<void()>;
    return *h;
}
}  // namespace

void RunThreadWillExitHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(HookMutex());
        hook = ExitHook();
    }
    if (hook) RunGuarded(hook, "the thread-exit hook");
}

void Fatal(const char* message) {
    std::fprintf(stderr, "dispatch: %s\n", message);
    std::abort();
}

}  // namespace dispatch_internal

using namespace dispatch_internal;

// ---------------------------------------------------------------------------------------
// Clock

void Clock::useVirtual(std::chrono::system_clock::time_point wallStart) {
    Runtime& r = R();
    {
        std::lock_guard lock(r.clockMutex);
        if (!r.isVirtual) r.virtualNow = RealNow();
        r.wallStart = wallStart;
        r.virtualAtWallStart = r.virtualNow;
        r.isVirtual = true;
    }
    r.timerCv.notify_all();
}

void Clock::useReal() {
    Runtime& r = R();
    r.isVirtual = false;
    r.timerCv.notify_all();
    NotifyVirtualWaiters();
}

bool Clock::isVirtual() { return R().isVirtual.load(); }

Clock::TimePoint Clock::now() {
    Runtime& r = R();
    return TimePoint(r.isVirtual ? r.virtualNow.load() : RealNow());
}

std::chrono::system_clock::time_point Clock::wallNow() {
    Runtime& r = R();
    if (!r.isVirtual) return std::chrono::system_clock::now();
    std::lock_guard lock(r.clockMutex);
    return r.wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(r.virtualNow - r.virtualAtWallStart));
}

Clock::Duration Clock::seconds(double s) {
    if (!(s > 0)) return Duration(0);
    if (s > 1e9) return Duration(static_cast<int64_t>(1e18));
    return Duration(static_cast<int64_t>(std::llround(s * 1e9)));
}

Clock::TimePoint Clock::after(double s) { return now() + seconds(s); }

void Clock::sleepFor(Duration d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    TimePoint deadline = now() + d;
    waitUntil(lock, cv, deadline, [] { return false; });
}

bool Clock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                      const std::function<bool()>& pred) {
    Runtime& r = R();
    bool counted = tWorkDepth > 0;
    if (pred()) return true;
    if (deadline != kForever && now() >= deadline) return false;
    {
        std::lock_guard clock(r.clockMutex);
        r.sleeperDeadlines.insert(deadline.count());
        r.waiters.insert(&cv);
    }
    if (counted) r.sleepers.fetch_add(1);
    bool result = false;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        TimePoint t = now();
        if (deadline != kForever && t >= deadline) break;
        if (r.isVirtual) {
            cv.wait_for(lock, kVirtualWaitRecheck);
        } else if (deadline == kForever) {
            // Re-checked now and then in case the clock turns virtual meanwhile.
            cv.wait_for(lock, std::chrono::milliseconds(100));
        } else {
            cv.wait_for(lock, std::min<Duration>(deadline - t, std::chrono::milliseconds(100)));
        }
    }
    if (counted) r.sleepers.fetch_sub(1);
    {
        std::lock_guard clock(r.clockMutex);
        r.sleeperDeadlines.erase(r.sleeperDeadlines.find(deadline.count()));
        r.waiters.erase(r.waiters.find(&cv));
    }
    r.epoch.fetch_add(1);
    return result;
}

bool Clock::settle(std::chrono::milliseconds bound) {
    if (!Dispatch_IsMainThread()) Fatal("Clock::settle called off the main thread");
    Runtime& r = R();
    auto giveUp = std::chrono::steady_clock::now() + bound;
    int quietChecks = 0;
    uint64_t lastEpoch = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (Dispatch_DrainMainQueue() > 0) {
            quietChecks = 0;
            continue;
        }
        uint64_t epoch = r.epoch.load();
        bool quiet = MainEmpty() && PoolQuiet() && EarliestTimer() > now().count();
        if (quiet && (quietChecks == 0 || epoch == lastEpoch)) {
            if (++quietChecks >= kQuietChecks) return true;
        } else {
            quietChecks = 0;
        }
        lastEpoch = epoch;
        std::unique_lock lock(r.mainMutex);
        r.mainCv.wait_for(lock, kQuietCheckInterval, [&] { return !r.mainQueue.empty(); });
    }
    return false;
}

bool Clock::advance(Duration d) {
    Runtime& r = R();
    if (!r.isVirtual) {
        Dispatch_RunMainUntil([] { return false; }, d);
        return true;
    }
    TimePoint target = now() + d;
    if (!settle()) return false;
    for (;;) {
        int64_t next = EarliestTimer();
        {
            std::lock_guard lock(r.clockMutex);
            if (!r.sleeperDeadlines.empty()) next = std::min(next, *r.sleeperDeadlines.begin());
        }
        if (next > target.count()) break;
        if (next > r.virtualNow) r.virtualNow = next;
        NotifyVirtualWaiters();
        if (!settle()) return false;
    }
    r.virtualNow = std::max<int64_t>(r.virtualNow, target.count());
    NotifyVirtualWaiters();
    return settle();
}

// ---------------------------------------------------------------------------------------
// Runtime control

void Dispatch_Start() { EnsureStarted(); }

bool Dispatch_Stop(std::chrono::milliseconds bound) {
    Runtime& r = R();
    auto giveUp = std::chrono::steady_clock::now() + bound;
    bool idle = false;
    while (std::chrono::steady_clock::now() < giveUp) {
        {
            std::lock_guard lock(r.poolMutex);
            if (r.readyCount == 0 && r.running.load() == 0) {
                idle = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::thread> workers;
    std::thread timer;
    {
        std::lock_guard lock(r.poolMutex);
        r.stopping = true;
        workers.swap(r.workers);
        std::lock_guard tlock(r.timerMutex);
        r.timerStop = true;
        timer = std::move(r.timerThread);
        r.started = false;
    }
    r.poolCv.notify_all();
    r.timerCv.notify_all();
    for (auto& t : workers) t.join();
    if (timer.joinable()) timer.join();
    std::lock_guard lock(r.poolMutex);
    r.stopping = false;
    return idle;
}

void Dispatch_SetMainThread() { R().mainThread = std::this_thread::get_id(); }
bool Dispatch_IsMainThread() { return R().mainThread.load() == std::this_thread::get_id(); }

void Dispatch_SetMainQueueWakeHook(std::function<void()> hook) {
    Runtime& r = R();
    std::lock_guard lock(r.mainMutex);
    r.wakeHook = std::move(hook);
}

size_t Dispatch_DrainMainQueue() {
    if (!Dispatch_IsMainThread()) Fatal("the main queue was drained off the main thread");
    Runtime& r = R();
    FireDue(Clock::now().count());
    std::deque<dispatch_block_t> batch;
    {
        std::lock_guard lock(r.mainMutex);
        batch.swap(r.mainQueue);
    }
    for (auto& b : batch) {
        RunGuarded(b, "a main-queue block");
        b = nullptr;
    }
    return batch.size();
}

bool Dispatch_RunMainUntil(const std::function<bool()>& done, Clock::Duration bound) {
    Runtime& r = R();
    if (r.isVirtual) {
        auto giveUp = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            Clock::settle();
            if (done()) break;
            if (std::chrono::steady_clock::now() >= giveUp) return done();
            std::unique_lock lock(r.mainMutex);
            r.mainCv.wait_for(lock, std::chrono::milliseconds(1), [&] { return !r.mainQueue.empty(); });
        }
        return true;
    }
    Clock::TimePoint end = Clock::now() + bound;
    for (;;) {
        Dispatch_DrainMainQueue();
        if (done()) return true;
        Clock::TimePoint t = Clock::now();
        if (t >= end) return done();
        Clock::TimePoint wake = std::min<Clock::TimePoint>(end, Clock::TimePoint(EarliestTimer()));
        std::unique_lock lock(r.mainMutex);
        auto wait = std::min<Clock::Duration>(std::max<Clock::Duration>(wake - t, Clock::Duration(0)),
                                              std::chrono::milliseconds(10));
        r.mainCv.wait_for(lock, wait, [&] { return !r.mainQueue.empty(); });
    }
}

void Dispatch_BeginActivity() {
    R().activities.fetch_add(1);
    R().epoch.fetch_add(1);
}
void Dispatch_EndActivity() {
    R().activities.fetch_sub(1);
    R().epoch.fetch_add(1);
}

void Dispatch_SetThreadWillExitHook(std::function<void()> hook) {
    std::lock_guard lock(HookMutex());
    ExitHook() = std::move(hook);
}
