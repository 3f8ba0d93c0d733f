// performSelector with delays, perform on main, @synchronized and NSTimer.
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "dispatch/NSObject.h"
#include "dispatch/NSTimer.h"
#include "runtime.h"

using namespace dispatch_internal;

namespace {

struct PerformRequest {
    // Compared with the target of a cancel, never dereferenced here.
    const NSObject* target;
    SEL selector;
    const void* object;
    // Holds the target until the call has run or was cancelled; null when no shared_ptr owns the
    // target.
    std::shared_ptr<NSObject> keepAlive;
    std::function<void()> call;
    // The id from AddTimer, which CancelPerforms() hands to CancelTimer().
    uint64_t timer;
};

// Delayed requests not yet run, by id. A request leaves the table on main just before
// it runs, or when cancelled; so once a cancel returned on main nothing it matched runs.
struct Performs {
    std::mutex mutex;
    std::map<uint64_t, PerformRequest> requests;
    uint64_t next = 0;
};
Performs& P() {
    static Performs* p = new Performs;
    return *p;
}

void RunPerform(uint64_t id) {
    PerformRequest request;
    {
        std::lock_guard lock(P().mutex);
        auto it = P().requests.find(id);
        // A cancel may come after the timer has queued this block on main. The missing entry is
        // then what stops the call.
        if (it == P().requests.end()) return;
        // The request is moved out and run without the lock, so the call may itself schedule or
        // cancel requests. The local copy keeps the target alive until the call returns.
        request = std::move(it->second);
        P().requests.erase(it);
    }
    RunGuarded(request.call, request.selector.c_str());
}

template <typename Match>
void CancelPerforms(const Match& match) {
    std::vector<PerformRequest> dropped;  // released outside the lock
    // Declared after dropped, so it is released first. Letting go of a request can destroy its
    // target, and a destructor that cancels its own requests needs this mutex.
    std::lock_guard lock(P().mutex);
    for (auto it = P().requests.begin(); it != P().requests.end();) {
        if (match(it->second)) {
            CancelTimer(it->second.timer);
            dropped.push_back(std::move(it->second));
            it = P().requests.erase(it);
        } else {
            ++it;
        }
    }
}

std::mutex& TimersMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// The main run loop holds its scheduled timers.
std::set<std::shared_ptr<NSTimer>>& ScheduledTimers() {
    // These references keep a timer alive when the caller drops its own, since the blocks made by
    // schedule() hold only weak ones.
    static auto* timers = new std::set<std::shared_ptr<NSTimer>>;
    return *timers;
}

}  // namespace

bool NSObject::respondsToSelector(const SEL&) const { return false; }

void NSObject::performSelector_withObject_afterDelay(const SEL& selector, std::function<void()> call,
                                                     const void* object, double delay) {
    uint64_t id;
    {
        std::lock_guard lock(P().mutex);
        id = ++P().next;
        // The id, not the request, travels through the timer and the main queue, so the table
        // stays the one place that decides whether the call still runs.
        P().requests[id] = PerformRequest{this, selector, object, weak_from_this().lock(), std::move(call), 0};
        // The timer is set while the table is locked, so a cancel sees its id.
        P().requests[id].timer = AddTimer(Clock::after(delay), [id] { EnqueueMain([id] { RunPerform(id); }); });
    }
}

void NSObject::cancelPreviousPerformRequestsWithTarget(const NSObject* target) {
    CancelPerforms([&](const PerformRequest& r) { return r.target == target; });
}

void NSObject::cancelPreviousPerformRequestsWithTarget_selector_object(const NSObject* target, const SEL& selector,
                                                                       const void* object) {
    CancelPerforms([&](const PerformRequest& r) {
        // All three must match, and object is compared by address, not by content.
        return r.target == target && r.selector == selector && r.object == object;
    });
}

void NSObject::performSelectorOnMainThread_waitUntilDone(std::function<void()> call, bool wait) {
    // On main the call runs at once, whatever wait says; dispatch_sync from here would end the
    // process.
    if (Dispatch_IsMainThread()) {
        RunGuarded(call, "performSelectorOnMainThread");
        return;
    }
    if (wait) {
        dispatch_sync(dispatch_get_main_queue(), std::move(call));
    } else {
        dispatch_async(dispatch_get_main_queue(), std::move(call));
    }
}

// Objects share 64 locks picked by address, so two unrelated objects may get the same one. The
// locks are recursive, so a thread may nest calls for one object or for two that collide. The lock
// lasts as long as the returned value, so the caller must keep it in a variable.
std::unique_lock<std::recursive_mutex> synchronized(const void* object) {
    static auto* locks = new std::array<std::recursive_mutex, 64>;
    auto h = reinterpret_cast<uintptr_t>(object);
    h ^= h >> 17;
    h *= 0x9E3779B97F4A7C15ull;
    // The index comes from the upper half of the product and lies between 0 and 63; a null object
    // gets lock 0.
    return std::unique_lock((*locks)[(h >> 32) % locks->size()]);
}

// ---------------------------------------------------------------------------------------
// NSTimer

namespace {
constexpr double kMinTimerInterval = 0.0001;
}

// NaN, zero, negative and tiny intervals all become 0.0001 seconds. tick() divides by the
// interval, so it must stay above 0.
NSTimer::NSTimer(double interval, std::weak_ptr<NSObject> target, bool hasTarget, Callback call, std::any userInfo,
                 bool repeats)
    : interval_(std::isnan(interval) || interval < kMinTimerInterval ? kMinTimerInterval : interval),
      target_(std::move(target)),
      hasTarget_(hasTarget),
      call_(std::move(call)),
      userInfo_(std::move(userInfo)),
      repeats_(repeats) {}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(
    double interval, const std::shared_ptr<NSObject>& target, Callback call, std::any userInfo, bool repeats) {
    // The target is kept weakly, so hasTarget_ records whether there was one; tick() can then tell
    // a timer without a target from one whose target is gone.
    auto timer = std::make_shared<NSTimer>(interval, target, target != nullptr, std::move(call), std::move(userInfo),
                                           repeats);
    {
        std::lock_guard lock(TimersMutex());
        ScheduledTimers().insert(timer);
    }
    timer->schedule(Clock::now() + Clock::seconds(timer->interval_));
    return timer;
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval_repeats_block(double interval, bool repeats,
                                                                               Callback block) {
    return scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(interval, nullptr, std::move(block), {},
                                                                           repeats);
}

void NSTimer::schedule(Clock::TimePoint when) {
    fireDate_ = when.count();
    std::weak_ptr<NSTimer> weak = std::static_pointer_cast<NSTimer>(shared_from_this());
    // The due time goes along to tick(), so a repeating timer steps from when it should have
    // fired, not from when main got round to it.
    entry_ = AddTimer(when, [weak, when] {
        EnqueueMain([weak, when] {
            if (auto self = weak.lock()) self->tick(when);
        });
    });
}

void NSTimer::tick(Clock::TimePoint due) {
    // The timer may have been invalidated after its block was queued on main.
    if (!valid_) return;
    if (hasTarget_ && target_.expired()) {
        invalidate();
        return;
    }
    // The callback may invalidate the timer and so drop the last other reference; this one keeps
    // the object valid to the end.
    auto keep = shared_from_this();
    if (repeats_) {
        Clock::Duration step = Clock::seconds(interval_);
        Clock::TimePoint next = due + step;
        Clock::TimePoint now = Clock::now();
        // Missed firings are skipped and the rhythm is kept. With due 100, step 10 and now 135,
        // next is 110; (135 - 110) / 10 + 1 is 3 steps, which gives 140.
        if (next <= now) next += step * ((now - next) / step + 1);
        // The next firing is set before the callback runs, so an invalidate() inside the callback
        // cancels it.
        schedule(next);
    }
    RunGuarded([&] { call_(this); }, "a timer");
    if (!repeats_) invalidate();
}

void NSTimer::invalidate() {
    // Only the first call gets past this, so invalidating again is harmless.
    if (!valid_.exchange(false)) return;
    CancelTimer(entry_);
    std::shared_ptr<NSTimer> self;  // released outside the lock
    std::lock_guard lock(TimersMutex());
    auto it = ScheduledTimers().find(std::static_pointer_cast<NSTimer>(shared_from_this()));
    if (it != ScheduledTimers().end()) {
        // Takes over the set's reference, so if it is the last one, the timer and its callback's
        // captures are destroyed after the lock is released.
        self = *it;
        ScheduledTimers().erase(it);
    }
}

// Runs the callback at once on the calling thread. A repeating timer keeps its schedule; a
// one-shot is invalidated, so its pending firing does not come as well.
void NSTimer::fire() {
    if (!valid_) return;
    auto keep = shared_from_this();
    RunGuarded([&] { call_(this); }, "a timer");
    if (!repeats_) invalidate();
}

Clock::TimePoint NSTimer::fireDate() const { return Clock::TimePoint(fireDate_.load()); }
