// Clock: the one source of time of the app platform, real or virtual.
//
// Every timed behaviour of the stand-ins (main-queue timers, NSTimer, dispatch_after,
// performSelector with a delay, sleepForTimeInterval, semaphore/group/condition waits
// with deadlines, NSDate "now") reads this clock. In the real mode it follows the
// machine's monotonic and calendar clocks. In the virtual mode time stands still until a
// test moves it with Clock::advance(); threads sleeping on it wake when it passes their
// deadline, so timed behaviour runs deterministically on real threads without sleeping.
//
// Thread safety: every function may be called from any thread, except settle() and
// advance(), which drain the main queue and therefore run on the main thread only.
#ifndef ZQE_PLATFORM_DISPATCH_CLOCK_H
#define ZQE_PLATFORM_DISPATCH_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class Clock {
public:
    // Monotonic time since an arbitrary start; only differences mean anything.
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::nanoseconds;
    static constexpr TimePoint kForever = TimePoint::max();

    // Switches to virtual time. The monotonic time keeps its current value and the
    // calendar time starts at `wallStart` (default: the real calendar time at the call).
    // Both then move only through advance(). Meant to be called once at the start of a
    // test, while no timed wait is in progress.
    static void useVirtual(std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now());
    // Switches back to real time (the monotonic time of the machine again).
    static void useReal();
    static bool isVirtual();

    // The monotonic time now.
    static TimePoint now();
    // The calendar time now (virtual: wallStart plus the virtual time advanced since).
    static std::chrono::system_clock::time_point wallNow();
    // The monotonic time `seconds` from now (negative and NaN count as 0).
    static TimePoint after(double seconds);
    static Duration seconds(double s);

    // Blocks the calling thread for `d` of this clock's time.
    static void sleepFor(Duration d);

    // Waits on `cv` (with `lock` held, as std::condition_variable::wait) until `pred()`
    // holds or this clock reaches `deadline` (kForever: no deadline). Returns pred()'s last
    // value. In virtual time the wait also ends when advance() passes the deadline. Waits
    // of the platform's own primitives go through here, which is how settle() knows a
    // worker is blocked rather than busy. `pred` runs with the runtime's innermost lock
    // held: it must only read state (under `lock` or atomic) and call nothing that locks.
    // Whoever makes `pred` true wakes the wait through the platform's own primitives, which
    // count it busy from that moment; a bare cv.notify from elsewhere is seen only when the
    // wait looks again.
    static bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                          const std::function<bool()>& pred);

    // Test driving (main thread only).
    //
    // settle() runs the main queue and due timers until everything is quiet: the main
    // queue is empty, no timer is due, and every block of the pool, the serial queues,
    // the operation queues, the threads and the network thread has finished or is
    // blocked in a wait of this clock or inside a mark of a wait outside the platform
    // (Dispatch_BeginBlockedOutside). Returns false when that did not happen within
    // `bound` of real time (a block that spins, or waits unmarked on something outside
    // the platform), true otherwise.
    static bool settle(std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
    // Virtual time only: moves the clock forward by `d`, stopping at every deadline on
    // the way (timers, dispatch_after, sleeping threads) in order and settling after each,
    // then settles at the end. In real time it runs the main queue for `d` of real time.
    // Returns false when a settle did not finish within its bound.
    static bool advance(Duration d);
    static bool advance(double seconds) { return advance(Clock::seconds(seconds)); }
};

#endif
