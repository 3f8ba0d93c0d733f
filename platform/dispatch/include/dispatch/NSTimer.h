// NSTimer on the main run loop: one-shot and repeating timers on Clock time.
//
// A scheduled timer is held by the run loop until it is invalidated or, for a one-shot
// timer, until it fired. A repeating timer's next fire date is its previous one plus the
// interval; ticks missed while main was busy are skipped, not run in a burst.
// The target is held weakly: a timer whose target is gone fires no more and is
// invalidated, so a forgotten invalidate cannot keep a screen alive forever.
//
// Thread safety: every function may be called from any thread; timers fire on main.
#ifndef ZQE_PLATFORM_DISPATCH_NSTIMER_H
#define ZQE_PLATFORM_DISPATCH_NSTIMER_H

#include <any>
#include <atomic>
#include <functional>
#include <memory>

#include "dispatch/NSObject.h"
#include "dispatch/clock.h"

class NSTimer : public NSObject {
public:
    using Callback = std::function<void(NSTimer*)>;

    // A timer firing `call(timer)` every `interval` seconds (or once) from now, scheduled
    // on the main run loop. `target` (may be null) is held weakly: when it is gone the
    // timer stops. Intervals below 0.1 ms are raised to it, as the platform does.
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(
        double interval, const std::shared_ptr<NSObject>& target, Callback call, std::any userInfo, bool repeats);
    // The block form (no target).
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval_repeats_block(double interval, bool repeats,
                                                                                 Callback block);

    // Stops the timer; it never fires after this returned on main (a tick already
    // queued checks first). Idempotent.
    void invalidate();
    bool isValid() const { return valid_.load(); }
    // Fires now, on the calling thread, without changing the schedule; a one-shot timer
    // is invalidated by it.
    void fire();
    double timeInterval() const { return interval_; }
    // The next fire date on Clock's monotonic time.
    Clock::TimePoint fireDate() const;
    const std::any& userInfo() const { return userInfo_; }

    NSTimer(double interval, std::weak_ptr<NSObject> target, bool hasTarget, Callback call, std::any userInfo,
            bool repeats);

private:
    void schedule(Clock::TimePoint when);
    void tick(Clock::TimePoint due);

    double interval_;
    std::weak_ptr<NSObject> target_;
    bool hasTarget_;
    Callback call_;
    std::any userInfo_;
    bool repeats_;
    std::atomic<bool> valid_{true};
    std::atomic<int64_t> fireDate_{0};
    std::atomic<uint64_t> entry_{0};
};

#endif
