// The dispatch runtime's internal services, shared by the queue, timer, run-loop and
// operation code of this module.
#ifndef ZQE_PLATFORM_DISPATCH_RUNTIME_H
#define ZQE_PLATFORM_DISPATCH_RUNTIME_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "dispatch/clock.h"
#include "dispatch/dispatch.h"

namespace dispatch_internal {

// Pool priorities, highest first.
enum Priority { kHigh = 0, kDefault = 1, kLow = 2, kBackground = 3, kPriorities = 4 };
Priority PriorityOf(long dispatchPriority);

// Runs `block` on a pool thread at `priority`.
void SubmitToPool(Priority priority, dispatch_block_t block);
// Appends `block` to the main queue.
void EnqueueMain(dispatch_block_t block);

// Timers on Clock time: at `when`, `onDue` runs on the thread that found it due (the
// timer thread, or main inside settle/advance) and must only queue work. Returns an id
// for CancelTimer. Timers of one deadline fire in the order they were added.
uint64_t AddTimer(Clock::TimePoint when, dispatch_block_t onDue);
// True when the timer was still pending (it will not fire).
bool CancelTimer(uint64_t id);

// Wakes every Clock::waitUntil on `cv` (notify_all), after the caller changed, under the
// wait's mutex or in an atomic, what their conditions read. The woken waits count as busy
// at once, not only once their threads run, so that settle() cannot take a wait that was
// just ended for a quiet one.
void WakeWaiters(std::condition_variable& cv);

// Marks the calling thread as running platform work (pool blocks, NSThread bodies) for
// as long as the scope lives: such a thread is either busy or blocked in a Clock wait.
class WorkScope {
public:
    // `counted`: the work was already counted as running by CountWorkStarting (a thread
    // that is being started, so that settle() sees it before it runs).
    explicit WorkScope(bool counted = false);
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;
};

// Counts work as running before its thread exists; the thread's WorkScope(true) takes
// the count over.
void CountWorkStarting();

// Runs `block`; an exception that leaves it ends the process with a message naming
// `where`.
void RunGuarded(const dispatch_block_t& block, const char* where);

// Converts a dispatch_time_t to a Clock deadline.
Clock::TimePoint DeadlineOf(dispatch_time_t when);

[[noreturn]] void Fatal(const char* message);

// The thread that runs the main queue.
std::thread::id MainThreadId();

// Runs the thread-will-exit hook, if any, on the calling thread.
void RunThreadWillExitHook();

}  // namespace dispatch_internal

#endif
