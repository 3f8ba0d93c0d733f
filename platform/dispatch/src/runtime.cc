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

// A thread inside Clock::waitUntil. `asleep`: it is blocked with nothing yet woken for
// it, which is the only state of a wait that counts as quiet. The waiter sets it, having
// seen its condition false and its deadline ahead; whoever ends the wait (a signal on its
// condition variable, virtual time passing its deadline) clears it at once, so that the
// thread counts as busy from that moment until it has run again.
struct Waiter {
    std::condition_variable* cv;
    int64_t deadline;
    bool counted;  // inside platform work: it counts among the busy ones
    bool asleep = false;
};

struct Runtime {
    // Clock.
    std::mutex clockMutex;
    std::atomic<bool> isVirtual{false};
    std::atomic<int64_t> virtualNow{0};
    system_clock::time_point wallStart;
    int64_t virtualAtWallStart = 0;

    // Quiescence. One mutex, taken last of all, keeps the counts and the waits in step,
    // so that settle() sees one consistent picture of them.
    std::mutex quietMutex;
    int busy = 0;        // pool blocks from being queued until they have returned, plus
                         // threads inside a WorkScope (or counted as starting)
    int sleepers = 0;    // of those, blocked in a Clock wait nobody has woken yet, or
                         // inside a blocked-outside mark (each thread counted once)
    int activities = 0;  // outside work the platform waits for (the network thread)
    std::vector<Waiter*> waiters;  // every thread inside Clock::waitUntil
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
// Open Dispatch_BeginBlockedOutside marks of this thread, and whether the outermost one
// was counted among the sleepers (the thread was inside platform work then).
thread_local int tBlockedOutsideDepth = 0;
thread_local bool tBlockedOutsideCounted = false;

void CountWorkDone() {
    Runtime& r = R();
    {
        std::lock_guard q(r.quietMutex);
        --r.busy;
    }
    r.epoch.fetch_add(1);
}

// REQUIRES: quietMutex held.
void SetAsleep(Waiter& w, bool asleep) {
    Runtime& r = R();
    if (w.asleep == asleep) return;
    w.asleep = asleep;
    if (w.counted) r.sleepers += asleep ? 1 : -1;
}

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
        // Counted as busy since SubmitToPool, until the block has returned.
        ++tWorkDepth;
        lock.unlock();
        RunGuarded(block, "a dispatch block");
        block = nullptr;
        --tWorkDepth;
        CountWorkDone();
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
    std::lock_guard q(r.quietMutex);
    return r.busy <= r.sleepers && r.activities == 0;
}

bool MainEmpty() {
    Runtime& r = R();
    std::lock_guard lock(r.mainMutex);
    return r.mainQueue.empty();
}

// Wakes the waits whose deadline the clock has reached (`all`: every wait, to look at
// the clock again), counting them busy until they have run.
void NotifyVirtualWaiters(bool all) {
    Runtime& r = R();
    int64_t t = Clock::now().count();
    std::lock_guard q(r.quietMutex);
    for (auto* w : r.waiters) {
        if (all || w->deadline <= t) SetAsleep(*w, false);
        w->cv->notify_all();
    }
    r.epoch.fetch_add(1);
}

int64_t EarliestSleeper() {
    Runtime& r = R();
    std::lock_guard q(r.quietMutex);
    int64_t next = Clock::kForever.count();
    for (auto* w : r.waiters) next = std::min(next, w->deadline);
    return next;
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
        {
            std::lock_guard q(r.quietMutex);
            ++r.busy;
        }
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

void WakeWaiters(std::condition_variable& cv) {
    Runtime& r = R();
    {
        std::lock_guard q(r.quietMutex);
        for (auto* w : r.waiters) {
            if (w->cv == &cv) SetAsleep(*w, false);
        }
    }
    r.epoch.fetch_add(1);
    cv.notify_all();
}

WorkScope::WorkScope(bool counted) {
    if (!counted) CountWorkStarting();
    ++tWorkDepth;
}

void CountWorkStarting() {
    Runtime& r = R();
    {
        std::lock_guard q(r.quietMutex);
        ++r.busy;
    }
    r.epoch.fetch_add(1);
}
WorkScope::~WorkScope() {
    --tWorkDepth;
    CountWorkDone();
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

std::thread::id MainThreadId() { return R().mainThread.load(); }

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
    NotifyVirtualWaiters(true);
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
    if (pred()) return true;
    if (deadline != kForever && now() >= deadline) return false;
    // A thread inside a blocked-outside mark is already counted among the sleepers.
    Waiter self{&cv, deadline.count(), tWorkDepth > 0 && !tBlockedOutsideCounted};
    {
        std::lock_guard q(r.quietMutex);
        r.waiters.push_back(&self);
    }
    bool result = false;
    for (;;) {
        TimePoint t;
        {
            // The condition, the deadline and going to sleep are one step under
            // quietMutex: a waker (WakeWaiters, advance) either comes before it, and the
            // condition or the clock shows it, or after it, and finds this wait asleep.
            std::lock_guard q(r.quietMutex);
            if (pred()) {
                result = true;
                break;
            }
            t = now();
            if (deadline != kForever && t >= deadline) break;
            SetAsleep(self, true);
        }
        if (r.isVirtual) {
            cv.wait_for(lock, kVirtualWaitRecheck);
        } else if (deadline == kForever) {
            // Re-checked now and then in case the clock turns virtual meanwhile.
            cv.wait_for(lock, std::chrono::milliseconds(100));
        } else {
            cv.wait_for(lock, std::min<Duration>(deadline - t, std::chrono::milliseconds(100)));
        }
    }
    {
        std::lock_guard q(r.quietMutex);
        SetAsleep(self, false);
        r.waiters.erase(std::find(r.waiters.begin(), r.waiters.end(), &self));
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
        int64_t next = std::min(EarliestTimer(), EarliestSleeper());
        if (next > target.count()) break;
        if (next > r.virtualNow) r.virtualNow = next;
        NotifyVirtualWaiters(false);
        if (!settle()) return false;
    }
    r.virtualNow = std::max<int64_t>(r.virtualNow, target.count());
    NotifyVirtualWaiters(false);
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
            std::lock_guard q(r.quietMutex);
            if (r.busy == 0) {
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
    {
        std::lock_guard q(R().quietMutex);
        ++R().activities;
    }
    R().epoch.fetch_add(1);
}
void Dispatch_EndActivity() {
    {
        std::lock_guard q(R().quietMutex);
        --R().activities;
    }
    R().epoch.fetch_add(1);
}

void Dispatch_BeginBlockedOutside() {
    if (tBlockedOutsideDepth++ > 0) return;
    tBlockedOutsideCounted = tWorkDepth > 0;
    if (!tBlockedOutsideCounted) return;
    {
        std::lock_guard q(R().quietMutex);
        ++R().sleepers;
    }
    R().epoch.fetch_add(1);
}
void Dispatch_EndBlockedOutside() {
    if (tBlockedOutsideDepth == 0) Fatal("Dispatch_EndBlockedOutside without a begin on this thread");
    if (--tBlockedOutsideDepth > 0 || !tBlockedOutsideCounted) return;
    tBlockedOutsideCounted = false;
    {
        std::lock_guard q(R().quietMutex);
        --R().sleepers;
    }
    R().epoch.fetch_add(1);
}

void Dispatch_SetThreadWillExitHook(std::function<void()> hook) {
    std::lock_guard lock(HookMutex());
    ExitHook() = std::move(hook);
}
