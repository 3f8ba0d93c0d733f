// Dispatch queues in the C names the app code uses: the main queue, the global queues
// of four priorities, named serial queues and concurrent queues, dispatch_after, once,
// groups and semaphores.
//
// One pool of worker threads, owned by the process runtime (Dispatch_Start and
// Dispatch_Stop), runs every global and serial queue. A serial queue runs at most one
// block at a time, in FIFO order, on any pool thread. The main queue is a FIFO run by
// the main thread: by the host's pump in the app (Dispatch_SetMainQueueWakeHook), by
// Clock::settle()/advance() in tests, or by Dispatch_RunMainUntil in a tool.
//
// An exception that leaves a block ends the process (std::terminate): a failed block
// never goes on as if it had finished.
//
// Thread safety: every function may be called from any thread unless it says otherwise.
#ifndef ZQE_PLATFORM_DISPATCH_DISPATCH_H
#define ZQE_PLATFORM_DISPATCH_DISPATCH_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/clock.h"

using dispatch_block_t = std::function<void()>;

class DispatchQueue;
using dispatch_queue_t = std::shared_ptr<DispatchQueue>;

// dispatch_time_t: a point on Clock's monotonic time in nanoseconds, or the two markers.
using dispatch_time_t = uint64_t;
constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
constexpr int64_t NSEC_PER_SEC = 1000000000ll;
constexpr int64_t NSEC_PER_MSEC = 1000000ll;
constexpr int64_t NSEC_PER_USEC = 1000ll;

// `when` (DISPATCH_TIME_NOW: now) plus `delta` nanoseconds. FOREVER stays FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Global queue priorities.
constexpr long DISPATCH_QUEUE_PRIORITY_HIGH = 2;
constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
constexpr long DISPATCH_QUEUE_PRIORITY_LOW = -2;
constexpr long DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768;

enum class dispatch_queue_attr_t { serial, concurrent };
constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = dispatch_queue_attr_t::serial;
constexpr dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT = dispatch_queue_attr_t::concurrent;

// A queue. Made only by the functions below; shared by reference.
class DispatchQueue {
public:
    enum class Kind { main, global, serial, concurrent };
    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    Kind kind() const { return kind_; }
    const std::string& label() const { return label_; }

    // Implementation hooks (used by the functions below).
    virtual void enqueue(dispatch_block_t block) = 0;

protected:
    DispatchQueue(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

private:
    Kind kind_;
    std::string label_;
};

// The main queue (runs on the main thread).
dispatch_queue_t dispatch_get_main_queue();
// The global queue of `priority` (one of the four above; others map to the nearest).
// `flags` is reserved (0).
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
// A new queue labelled `label` (the label names the queue in the log; may be null).
// Serial: FIFO, one block at a time. Concurrent: blocks start in FIFO order and may run
// at once. Its blocks run at the default priority.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(const dispatch_queue_t& queue);

// Queues `block` to run on `queue`; returns at once.
void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
// Runs `block` on `queue` and waits until it has run. On the main queue from the main
// thread, or on the serial queue whose block is calling, this would deadlock, and the
// process aborts with a message instead.
void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block);
// Queues `block` on `queue` once Clock reaches `when` (FOREVER: never).
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block);

// dispatch_once: `block` runs exactly once per predicate, others wait for it.
using dispatch_once_t = std::once_flag;
void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block);

// Groups.
class DispatchGroup;
using dispatch_group_t = std::shared_ptr<DispatchGroup>;
dispatch_group_t dispatch_group_create();
void dispatch_group_enter(const dispatch_group_t& group);
void dispatch_group_leave(const dispatch_group_t& group);  // one per enter; more aborts
void dispatch_group_async(const dispatch_group_t& group, const dispatch_queue_t& queue, dispatch_block_t block);
// Queues `block` on `queue` when the group is empty (at once when it is empty now).
void dispatch_group_notify(const dispatch_group_t& group, const dispatch_queue_t& queue, dispatch_block_t block);
// Waits until the group is empty or Clock reaches `timeout`; 0 when empty, else non-zero.
long dispatch_group_wait(const dispatch_group_t& group, dispatch_time_t timeout);

// Counting semaphores.
class DispatchSemaphore;
using dispatch_semaphore_t = std::shared_ptr<DispatchSemaphore>;
dispatch_semaphore_t dispatch_semaphore_create(long value);  // null for a negative value
// Takes one count, waiting until one is there or Clock reaches `timeout`. 0 when taken,
// non-zero on time-out.
long dispatch_semaphore_wait(const dispatch_semaphore_t& sema, dispatch_time_t timeout);
// Gives one count back; non-zero when it woke a waiter.
long dispatch_semaphore_signal(const dispatch_semaphore_t& sema);

// ---------------------------------------------------------------------------------------
// The runtime.

// Starts the pool (and, in real time, the timer thread). Called by the application
// object before launch; the first use of a queue starts it too. Idempotent.
void Dispatch_Start();
// Waits until the pool is idle (within `bound`), then stops and joins every pool thread
// and the timer thread. Blocks queued later start the runtime again. Call on the main
// thread, after the app's last work was queued. Returns false when the pool did not get
// idle within `bound` (the threads are still joined once their blocks end).
bool Dispatch_Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

// The main thread is the thread that loaded the program, unless the host names another.
void Dispatch_SetMainThread();
bool Dispatch_IsMainThread();

// Called (on any thread) whenever the main queue goes from empty to non-empty, so that a
// host's event loop can schedule a pass of Dispatch_DrainMainQueue. Timers aimed at main
// (NSTimer, performSelector, dispatch_after) reach it the same way: in real time the
// timer thread queues their blocks on main when they are due. Null removes it.
void Dispatch_SetMainQueueWakeHook(std::function<void()> hook);
// Main thread only: runs the blocks queued on main so far (blocks they queue wait for
// the next pass), moving due timers in first. Returns how many ran.
size_t Dispatch_DrainMainQueue();
// Main thread only: runs the main queue until `done()` holds or `bound` of Clock time
// passed; returns done()'s last value. For tools and real-time tests.
bool Dispatch_RunMainUntil(const std::function<bool()>& done, Clock::Duration bound);

// Called on a thread that is about to end (NSThread bodies, pool threads at
// Dispatch_Stop), so that per-thread state can be dropped: the foundation layer posts
// NSThreadWillExitNotification from it. Null removes it.
void Dispatch_SetThreadWillExitHook(std::function<void()> hook);

// Activity marks for work outside the pool (the network thread's transfers): while any
// is open, settle() waits. Every begin needs one end.
void Dispatch_BeginActivity();
void Dispatch_EndActivity();

// Marks the calling thread as blocked outside the platform for as long as the mark is
// open: a pool block or thread waiting on something that is not a wait of the Clock (the
// in-process cloud client's long poll for events, which may last minutes). settle() then
// counts it as blocked, as it counts a Clock wait, instead of as busy. Whatever ends such
// a wait reaches the app only through the platform (a block queued, a timer, a Clock wait
// woken), which counts as busy again from that moment; work done outside the platform
// meanwhile is not waited for. Marks nest; every begin needs one end on the same thread.
// On a thread that runs no platform work (not counted busy anyway) they change nothing.
void Dispatch_BeginBlockedOutside();
void Dispatch_EndBlockedOutside();

#endif
