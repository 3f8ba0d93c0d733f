/*
 * Tests the dispatch runtime through its public calls, with the test body itself acting as the
 * main thread. Most tests share one pattern: queue work, let Clock::settle or Clock::advance drain
 * the main queue and wait for the pool, then check what ran. Under the fixture the clock is
 * virtual, so long delays cost little real time and time stands still between advances. Variables
 * touched by pool threads are atomics or are guarded by the queue or lock being tested; plain ones
 * are written on main. The real-time test and the death tests stand outside the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/NSOperation.h"
#include "dispatch/NSTimer.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"

namespace {

// Ordered log of what ran. The mutex lets blocks on different threads add to it while main reads.
class Recorder {
public:
    void add(std::string s) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(s));
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Runs each test on virtual time. The runtime is one per process, so the settle in TearDown also
// keeps a test's leftover work from running into the next one, and fails the test if the system
// does not go quiet.
class DispatchTest : public ::testing::Test {
protected:
    // When the clock is already virtual, useVirtual keeps its current reading and restarts only
    // the wall time, so tests must measure from their own Clock::now() and not assume a zero
    // start.
    void SetUp() override { Clock::useVirtual(); }
    void TearDown() override { ASSERT_TRUE(Clock::settle()); }
};

TEST_F(DispatchTest, MainBlockPerformTimerAndAfterFireInOrder) {
    Recorder rec;
    // The thread is joined before anything else is queued, which fixes "main block" as the first
    // entry of the main queue.
    std::thread worker([&] { dispatch_async(dispatch_get_main_queue(), [&] { rec.add("main block"); }); });
    worker.join();
    auto target = std::make_shared<NSObject>();
    target->performSelector_afterDelay("zero", [&] { rec.add("perform 0"); }, 0);
    // Virtual time has not moved since the calls above and does not move before the advance, so
    // every delay in this test counts from this same instant.
    Clock::TimePoint start = Clock::now();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_SEC), dispatch_get_main_queue(), [&] {
        // Dividing two durations gives a plain count, here 30 whole seconds.
        rec.add("after 30 at " + std::to_string((Clock::now() - start) / std::chrono::seconds(1)));
    });
    int ticks = 0;
    auto timer = NSTimer::scheduledTimerWithTimeInterval_repeats_block(1.0, true, [&](NSTimer*) {
        ++ticks;
        if (ticks == 1 || ticks == 30 || ticks == 31) rec.add("tick " + std::to_string(ticks));
    });
    EXPECT_TRUE(rec.events().empty()) << "nothing runs before the main queue is run";
    // advance steps from one deadline to the next and settles after each, so a repeating timer
    // gets to fire at 1, 2, ... 31 s instead of once after one big jump.
    ASSERT_TRUE(Clock::advance(31.0));
    // At 30 s two timers are due together. The dispatch_after was added at the start and has the
    // lower id, while a fired timer leaves the map and needs a new, higher id for its next tick;
    // TimerKey breaks the tie by id, so "after 30" comes before "tick 30".
    EXPECT_EQ(rec.events(),
              (std::vector<std::string>{"main block", "perform 0", "tick 1", "after 30 at 30", "tick 30", "tick 31"}));
    EXPECT_EQ(ticks, 31);
    timer->invalidate();
    ASSERT_TRUE(Clock::advance(5.0));
    EXPECT_EQ(ticks, 31) << "an invalidated timer does not fire";
}

TEST_F(DispatchTest, SettleWaitsForPoolSerialQueuesAndOperationQueues) {
    std::atomic<int> done{0};
    std::vector<dispatch_queue_t> serial = {dispatch_queue_create("datasource.queue", DISPATCH_QUEUE_SERIAL),
                                            dispatch_queue_create("viewer.queue", DISPATCH_QUEUE_SERIAL),
                                            dispatch_queue_create("downloadQueue.queue", DISPATCH_QUEUE_SERIAL)};
    auto ops1 = NSOperationQueue::create();
    ops1->setMaxConcurrentOperationCount(1);
    auto ops5 = NSOperationQueue::create();
    ops5->setMaxConcurrentOperationCount(5);
    auto spin = [] {
        // Real work that takes a while, so an early return of settle() would show.
        volatile uint64_t x = 0;
        for (int i = 0; i < 200000; ++i) x = x + i;
    };
    for (int i = 0; i < 20; ++i) {
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0), [&] { spin(); ++done; });
        for (auto& q : serial) dispatch_async(q, [&] { spin(); ++done; });
        ops1->addOperationWithBlock([&] { spin(); ++done; });
        // The count goes up only in the main-queue block, so settle has to drain main again after
        // the pool work has ended.
        ops5->addOperationWithBlock([&] {
            spin();
            // Work queued from work is waited for too.
            dispatch_async(dispatch_get_main_queue(), [&] { ++done; });
        });
    }
    ASSERT_TRUE(Clock::settle());
    // Each round adds 6: one global block, three serial ones, one from ops1 and one that ops5
    // sends through main. 20 rounds make 120.
    EXPECT_EQ(done.load(), 20 * 6);
    EXPECT_EQ(ops1->operationCount(), 0u);
    EXPECT_EQ(ops5->operationCount(), 0u);
}

TEST_F(DispatchTest, SerialQueueRunsOneAtATimeInOrder) {
    auto q = dispatch_queue_create("com.norvel.qxp.request", DISPATCH_QUEUE_SERIAL);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    // Has no lock of its own: the pushes rely on the serial queue running one block at a time.
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        dispatch_async(q, [&, i] {
            // fetch_add returns the value before the add, so anything but 0 means another block is
            // between its add and its sub.
            if (inside.fetch_add(1) != 0) overlap = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    int seen = -1;
    // The synchronous block lines up behind the 50 queued ones, so it sees all of them done, and
    // main may read order after it returns.
    dispatch_sync(q, [&] { seen = static_cast<int>(order.size()); });
    EXPECT_EQ(seen, 50);
    EXPECT_FALSE(overlap.load());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_STREQ(dispatch_queue_get_label(q), "com.norvel.qxp.request");
}

TEST_F(DispatchTest, WorkerSleepsOnVirtualTime) {
    std::atomic<bool> woke{false};
    auto q = dispatch_queue_create("Photrail queue", DISPATCH_QUEUE_SERIAL);
    dispatch_async(q, [&] {
        // Blocks in a Clock wait, which counts the pool thread among the sleepers. Busy 1 against
        // sleepers 1 is quiet, and the sleep's deadline becomes a stop for advance.
        NSThread::sleepForTimeInterval(5.0);
        woke = true;
    });
    std::atomic<bool> second{false};
    dispatch_async(q, [&] { second = true; });  // waits behind the sleeper
    ASSERT_TRUE(Clock::settle()) << "a sleeping worker counts as quiet";
    EXPECT_FALSE(woke.load());
    // The sleeper's deadline at 5.0 s lies beyond the 4.9 s target, so advance moves the clock to
    // the target without waking it.
    ASSERT_TRUE(Clock::advance(4.9));
    EXPECT_FALSE(woke.load());
    // Reaches 5.0 s exactly, since Clock::seconds rounds to whole nanoseconds: 4,900,000,000 +
    // 100,000,000. The woken worker counts as busy at once, so the advance also waits for the
    // block queued behind it.
    ASSERT_TRUE(Clock::advance(0.1));
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(second.load());
}

TEST_F(DispatchTest, SemaphoreAndGroupWaitsTimeOutOnVirtualTime) {
    auto sema = dispatch_semaphore_create(0);
    // -1 stands for a wait that has not returned yet; the test expects 0 for success and a nonzero
    // value for a timeout.
    std::atomic<long> result{-1};
    auto t = NSThread::create([&] { result = dispatch_semaphore_wait(sema, dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC)); });
    t->start();
    // advance settles before it moves the clock, so the new thread takes its 3 s deadline from the
    // starting time. 2 s leaves it waiting, and 1 s more reaches the deadline.
    ASSERT_TRUE(Clock::advance(2.0));
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(Clock::advance(1.0));
    EXPECT_NE(result.load(), 0) << "timed out";
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);

    auto sema2 = dispatch_semaphore_create(0);
    std::atomic<long> got{-1};
    dispatch_async(dispatch_get_global_queue(0, 0), [&] { got = dispatch_semaphore_wait(sema2, DISPATCH_TIME_FOREVER); });
    ASSERT_TRUE(Clock::settle());
    dispatch_semaphore_signal(sema2);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(got.load(), 0);

    auto group = dispatch_group_create();
    std::atomic<int> n{0};
    bool notified = false;
    for (int i = 0; i < 4; ++i) dispatch_group_async(group, dispatch_get_global_queue(0, 0), [&] { ++n; });
    // A fifth member beside the four async ones. It keeps the group open after those have
    // finished, until the explicit leave below.
    dispatch_group_enter(group);
    // Storing n == 4, not just true, also checks that the members had run before the notification.
    dispatch_group_notify(group, dispatch_get_main_queue(), [&] { notified = n == 4; });
    ASSERT_TRUE(Clock::settle());
    EXPECT_FALSE(notified) << "one member has not left";
    // The deadline is already reached, so this polls the group: it returns nonzero at once instead
    // of blocking main.
    EXPECT_NE(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 0)), 0);
    dispatch_group_leave(group);
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(notified);
    // The group is empty by now, so even a wait without a deadline returns straight away on main.
    EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
}

// A wait that was woken is busy from the signal on, not only once its thread runs again.
// Here its thread cannot run at all while main holds the condition's lock, so settle()
// must not take the system for quiet however long it watches.
TEST_F(DispatchTest, SettleCountsAWokenWaitBusyUntilItsThreadHasRun) {
    NSCondition cond;
    bool flag = false;
    std::atomic<bool> done{false};
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
        cond.lock();
        while (!flag) cond.wait();
        cond.unlock();
        done = true;
    });
    ASSERT_TRUE(Clock::settle()) << "a block blocked in a wait is quiet";
    cond.lock();
    flag = true;
    cond.signal();
    // The bound is real time, and the woken thread cannot get the lock to finish, so this call
    // uses up its full 50 ms.
    EXPECT_FALSE(Clock::settle(std::chrono::milliseconds(50)));
    EXPECT_FALSE(done.load());
    cond.unlock();
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(done.load());
}

// Settles until `done` holds, for at most 10 s of real time. A thread inside a
// blocked-outside mark counts as blocked until it ends the mark, so what it does after
// its outside wait ended is seen only from the end of the mark on.
bool SettleUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        // The result is ignored on purpose: settle may report quiet while a marked thread is still
        // on its way out, so only done() decides whether to go round again.
        Clock::settle();
    }
    return true;
}

// A block waiting on something that is not a Clock wait (a plain condition variable,
// as a call into the in-process cloud client blocks) keeps settle() busy unless it marks
// the wait as blocked outside the platform; what it does once woken counts again.
TEST_F(DispatchTest, SettleTakesAMarkedOutsideWaitForBlockedAndSeesTheWorkAfterIt) {
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1: the unmarked wait may end, 2: the marked one may end
    std::atomic<bool> ranOnMain{false};
    auto waitFor = [&](int s) {
        std::unique_lock lock(m);
        // A plain condition variable is unknown to the runtime, so the block stays in the busy
        // count without being a sleeper.
        cv.wait(lock, [&] { return stage >= s; });
    };
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
        waitFor(1);
        Dispatch_BeginBlockedOutside();
        // Only the outermost mark changes the sleeper count. The first end below brings the depth
        // from 2 to 1 and leaves the thread counted as blocked; the second makes it busy again.
        Dispatch_BeginBlockedOutside();  // marks nest
        waitFor(2);
        Dispatch_EndBlockedOutside();
        Dispatch_EndBlockedOutside();
        // Queued after the mark has ended, while the block counts as busy, so from here settle
        // cannot miss the step to main.
        dispatch_async(dispatch_get_main_queue(), [&] { ranOnMain = true; });
    });
    EXPECT_FALSE(Clock::settle(std::chrono::milliseconds(50))) << "an unmarked outside wait is busy";
    {
        // Changed under the mutex, so that the waiter cannot check the old stage and then fall
        // asleep after the notify has passed.
        std::lock_guard lock(m);
        stage = 1;
    }
    cv.notify_all();
    // Until the block reaches its mark it is busy 1 against sleepers 0, so settle keeps watching;
    // once marked it is 1 against 1, which is quiet.
    ASSERT_TRUE(Clock::settle()) << "a marked outside wait is blocked";
    EXPECT_FALSE(ranOnMain.load());
    // The marked block being blocked does not make a busy one beside it quiet.
    std::atomic<bool> spin{true};
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
        while (spin.load()) std::this_thread::yield();
    });
    // Two blocks are busy and one is a sleeper: 2 <= 1 is false, so the system is not quiet.
    EXPECT_FALSE(Clock::settle(std::chrono::milliseconds(50))) << "a spinning block is busy beside the marked one";
    spin = false;
    ASSERT_TRUE(Clock::settle());
    {
        std::lock_guard lock(m);
        stage = 2;
    }
    cv.notify_all();
    EXPECT_TRUE(SettleUntil([&] { return ranOnMain.load(); })) << "the work after the mark reaches main";
}

// The mark on a thread inside a Clock wait counts it once: a second, busy thread is seen.
TEST_F(DispatchTest, AClockWaitInsideAnOutsideMarkCountsTheThreadOnce) {
    NSCondition cond;
    bool flag = false;
    std::atomic<bool> spin{true};
    std::atomic<bool> left{false};
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
        // The mark comes before the wait, so Clock::waitUntil finds the thread already counted and
        // leaves the sleeper count alone.
        Dispatch_BeginBlockedOutside();
        cond.lock();
        while (!flag) cond.wait();
        cond.unlock();
        Dispatch_EndBlockedOutside();
        left = true;
    });
    ASSERT_TRUE(Clock::settle());
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
        while (spin.load()) std::this_thread::yield();
    });
    // Busy is 2 and sleepers 1. Were the marked thread counted twice, 2 <= 2 would pass for quiet
    // and hide the spinning block.
    EXPECT_FALSE(Clock::settle(std::chrono::milliseconds(50)));
    spin = false;
    cond.lock();
    flag = true;
    cond.signal();
    cond.unlock();
    // The signal does not make this thread busy, because its mark still counts it as blocked;
    // hence the loop and not a single settle.
    EXPECT_TRUE(SettleUntil([&] { return left.load(); }));
    // left is set just before the block returns; this settle waits for the return itself, before
    // the locals it uses go away.
    ASSERT_TRUE(Clock::settle());
}

TEST_F(DispatchTest, CancelledPerformNeverRuns) {
    auto target = std::make_shared<NSObject>();
    int a = 0, b = 0, c = 0;
    // Both hold 0 and differ only in address, and the address is what the cancel below passes to
    // pick out one request.
    int arg1 = 0, arg2 = 0;
    target->performSelector_withObject_afterDelay("hide", [&] { ++a; }, &arg1, 0.2);
    target->performSelector_withObject_afterDelay("hide", [&] { ++b; }, &arg2, 0.2);
    target->performSelector_afterDelay("other", [&] { ++c; }, 0.0);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(c, 1);
    // Already moved to the main queue by being due: the cancel still wins.
    ASSERT_TRUE(Clock::advance(0.1));
    NSObject::cancelPreviousPerformRequestsWithTarget_selector_object(target.get(), "hide", &arg1);
    // 0.3 s in all, past the 0.2 s delay, so the request that was not cancelled has had its turn.
    ASSERT_TRUE(Clock::advance(0.2));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    target->performSelector_afterDelay("x", [&] { ++a; }, 1.0);
    target->performSelector_afterDelay("y", [&] { ++a; }, 0.0);
    // Without a selector the cancel covers both requests of the target, including the one with no
    // delay, since main has not run in between.
    NSObject::cancelPreviousPerformRequestsWithTarget(target.get());
    ASSERT_TRUE(Clock::advance(2.0));
    EXPECT_EQ(a, 0);
}

TEST_F(DispatchTest, PerformRequestKeepsTargetAliveUntilItRuns) {
    std::weak_ptr<NSObject> weak;
    bool ran = false;
    {
        auto target = std::make_shared<NSObject>();
        weak = target;
        target->performSelector_afterDelay("later", [&] { ran = true; }, 1.0);
    }
    // The local shared_ptr is gone, so only the pending request can be keeping the target alive.
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(Clock::advance(1.0));
    EXPECT_TRUE(ran);
    // The main queue clears each block right after running it, so what the request held is
    // released by the time advance returns.
    EXPECT_TRUE(weak.expired());
}

TEST_F(DispatchTest, TimerWithTargetStopsWhenTargetIsGone) {
    int ticks = 0;
    auto target = std::make_shared<NSObject>();
    auto timer = NSTimer::scheduledTimerWithTimeInterval_target_selector_userInfo_repeats(
        0.4, target, [&](NSTimer* t) { ++ticks; EXPECT_EQ(std::any_cast<int>(t->userInfo()), 7); }, 7, true);
    ASSERT_TRUE(Clock::advance(1.0));
    // Ticks fall at 0.4 and 0.8 s; the next would be at 1.2 s.
    EXPECT_EQ(ticks, 2);
    // Drops the last strong reference, which works only if the timer does not own its target. The
    // tick due at 1.2 s then finds it gone and ends the timer.
    target.reset();
    ASSERT_TRUE(Clock::advance(1.0));
    EXPECT_EQ(ticks, 2);
    EXPECT_FALSE(timer->isValid());

    int once = 0;
    auto oneShot = NSTimer::scheduledTimerWithTimeInterval_repeats_block(3.0, false, [&](NSTimer*) { ++once; });
    ASSERT_TRUE(Clock::advance(10.0));
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(oneShot->isValid());
}

TEST_F(DispatchTest, PerformOnMainWaitsFromWorkerAndRunsInlineOnMain) {
    bool inline_ = false;
    // Called on main with waiting on, this has to run the block in place: queued, it would wait
    // for a drain that main itself must do.
    NSObject::performSelectorOnMainThread_waitUntilDone([&] { inline_ = NSThread::isMainThread(); }, true);
    EXPECT_TRUE(inline_);
    std::atomic<bool> ranOnMain{false}, workerDone{false};
    dispatch_async(dispatch_get_global_queue(0, 0), [&] {
        NSObject::performSelectorOnMainThread_waitUntilDone([&] { ranOnMain = NSThread::isMainThread(); }, true);
        // Runs after the waiting call has returned, so copying ranOnMain shows that the worker
        // really waited for main.
        workerDone = ranOnMain.load();
    });
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(workerDone.load());
}

TEST_F(DispatchTest, OperationQueueLimitsSuspendsAndCancels) {
    auto q = NSOperationQueue::create();
    q->setMaxConcurrentOperationCount(1);
    // Suspended first, so that all five operations are still waiting when the third one is
    // cancelled.
    q->setSuspended(true);
    std::vector<int> order;
    std::vector<std::shared_ptr<NSBlockOperation>> ops;
    for (int i = 0; i < 5; ++i) {
        auto op = NSBlockOperation::blockOperationWithBlock([&, i] { order.push_back(i); });
        ops.push_back(op);
        q->addOperation(op);
    }
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(q->operationCount(), 5u);
    ops[2]->cancel();
    q->setSuspended(false);
    // Blocks main without draining its queue, which is fine here because the operations need
    // nothing from main. The cancelled one must still finish, or this would never return.
    q->waitUntilAllOperationsAreFinished();
    // The limit of one at a time lets the operations push to a plain vector, and operation 2 is
    // missing because it was cancelled before it started.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(ops[2]->isFinished());
    EXPECT_TRUE(ops[2]->isCancelled());
}

// An operation that outlives its start(): start returns while it is still executing, and a timer
// marks it finished 1 s later. The timer holds a bare this, so the operation must be kept alive
// until then, as the test does with op.
class ConcurrentOp : public NSOperation {
public:
    bool isConcurrent() const override { return true; }
    void start() override {
        setExecuting(true);
        NSTimer::scheduledTimerWithTimeInterval_repeats_block(1.0, false, [this](NSTimer*) { setFinished(true); });
    }
};

TEST_F(DispatchTest, ConcurrentOperationFinishesWhenItSaysSo) {
    auto q = NSOperationQueue::create();
    auto op = std::make_shared<ConcurrentOp>();
    bool completed = false;
    op->setCompletionBlock([&] { completed = true; });
    q->addOperation(op);
    // start() has returned and the timer is not due yet, so the system is quiet although the
    // operation is unfinished and still counted in its queue.
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(op->isExecuting());
    EXPECT_EQ(q->operationCount(), 1u);
    ASSERT_TRUE(Clock::advance(1.0));
    EXPECT_TRUE(op->isFinished());
    EXPECT_TRUE(completed);
    EXPECT_EQ(q->operationCount(), 0u);
}

TEST_F(DispatchTest, ThreadBookkeepingAndCondition) {
    NSCondition cond;
    bool flag = false;
    std::atomic<bool> timedOut{false};
    auto t = NSThread::create([&] {
        cond.lock();
        // The flag is tested again after every wake, so a signal sent before the wait or a wake
        // without one does no harm.
        while (!flag) {
            if (!cond.waitUntilDate(Clock::after(10.0))) {
                timedOut = true;
                break;
            }
        }
        cond.unlock();
    });
    t->setName("worker");
    t->setThreadPriority(0.1);
    t->start();
    // Lets the thread reach its wait before the signal. Virtual time does not move in this test,
    // so the 10 s limit cannot run out and timedOut must stay false.
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(t->isExecuting());
    cond.lock();
    flag = true;
    cond.signal();
    cond.unlock();
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(t->isFinished());
    EXPECT_FALSE(timedOut.load());
    EXPECT_EQ(t->name(), "worker");
    EXPECT_DOUBLE_EQ(t->threadPriority(), 0.1);
}

TEST_F(DispatchTest, OnceRunsOnceAndWallClockFollowsVirtualTime) {
    dispatch_once_t once;
    std::atomic<int> n{0};
    for (int i = 0; i < 8; ++i) dispatch_async(dispatch_get_global_queue(0, 0), [&] { dispatch_once(&once, [&] { ++n; }); });
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(n.load(), 1);
    auto wall = Clock::wallNow();
    ASSERT_TRUE(Clock::advance(3600.0));
    // Virtual wall time is its start plus the virtual time passed, so an hour's advance shows as
    // exactly 3600 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(Clock::wallNow() - wall).count(), 3600);
}

TEST_F(DispatchTest, SynchronizedIsReentrantAndExclusive) {
    int counter = 0;
    std::atomic<bool> overlap{false};
    std::atomic<int> inside{0};
    auto group = dispatch_group_create();
    for (int i = 0; i < 8; ++i) {
        dispatch_group_async(group, dispatch_get_global_queue(0, 0), [&] {
            for (int k = 0; k < 200; ++k) {
                // The lock goes by the address of counter. Both guards last until the end of the
                // iteration, after inside has been lowered.
                auto outer = synchronized(&counter);
                auto inner = synchronized(&counter);  // the same thread may take it again
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
    // 8 blocks of 200 rounds make 1600. The counter is a plain int, so updates lost to missing
    // exclusion could show as a lower number.
    EXPECT_EQ(counter, 1600);
    EXPECT_FALSE(overlap.load());
}

TEST_F(DispatchTest, WakeHookTellsTheHostWhenMainGetsWork) {
    std::atomic<int> wakes{0};
    // The hook runs on whichever thread queued the block, hence the atomic, and only when the main
    // queue was empty before.
    Dispatch_SetMainQueueWakeHook([&] { ++wakes; });
    std::thread([] {
        dispatch_async(dispatch_get_main_queue(), [] {});
        dispatch_async(dispatch_get_main_queue(), [] {});  // not empty any more: no second wake
    }).join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(Dispatch_DrainMainQueue(), 2u);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), dispatch_get_main_queue(), [] {});
    // The drain above left the queue empty, so the timer's block is again the first one in and
    // calls the hook a second time.
    ASSERT_TRUE(Clock::advance(1.0));
    EXPECT_EQ(wakes.load(), 2) << "a due timer's block wakes the host too";
    // The runtime outlives the test and the hook refers to a local, so it has to be removed before
    // wakes goes away.
    Dispatch_SetMainQueueWakeHook(nullptr);
}

TEST(DispatchRealTime, TimersAndStopRestart) {
    Clock::useReal();
    bool fired = false;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC), dispatch_get_main_queue(), [&] { fired = true; });
    EXPECT_TRUE(Dispatch_RunMainUntil([&] { return fired; }, std::chrono::seconds(10)));
    // True means the busy count reached 0 within the bound; the pool and timer threads have been
    // joined by then.
    EXPECT_TRUE(Dispatch_Stop());
    std::atomic<bool> again{false};
    // Submitting to the pool starts the runtime again by itself, with a new timer thread and a new
    // worker.
    dispatch_async(dispatch_get_global_queue(0, 0), [&] { again = true; });
    EXPECT_TRUE(Dispatch_RunMainUntil([&] { return again.load(); }, std::chrono::seconds(10)));
    // The clock mode belongs to the whole process, so it is put back for whatever test runs next.
    Clock::useVirtual();
}

TEST(DispatchDeathTest, SyncOntoMainFromMainAborts) {
    // Runs the death test in a freshly started copy of the program instead of a bare fork, which
    // matters when pool or timer threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dispatch_sync(dispatch_get_main_queue(), [] {}), "dispatch_sync onto the main queue");
}

// A dispatch_sync that closes a ring of threads waiting on each other's serial queues
// would hang for ever: it ends the process naming the queues of the ring instead.
TEST(DispatchDeathTest, SyncCycleAbortsNamingTheQueues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> run;  // on the main thread
        // A regular expression matched against the child's error output, which is why the dots in
        // the queue names are escaped.
        const char* message;
    };
    auto queue = [](const char* label) { return dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL); };
    const Case cases[] = {
        {"onto the queue that is running",
         [&] {
             auto a = queue("q.a");
             dispatch_sync(a, [a] { dispatch_sync(a, [] {}); });
         },
         "dispatch_sync onto the serial queue that is running: \"q\\.a\""},
        {"a onto b, back onto a",
         [&] {
             auto a = queue("q.a");
             auto b = queue("q.b");
             // Main waits for a, the block on a waits for b, and the block on b asks for a again,
             // which closes the ring at the innermost call.
             dispatch_sync(a, [a, b] { dispatch_sync(b, [a] { dispatch_sync(a, [] {}); }); });
         },
         "dispatch_sync cycle: \"q\\.b\" waits for \"q\\.a\" waits for \"q\\.b\""},
        {"a onto b onto c, back onto a, started off the main thread",
         [&] {
             auto a = queue("q.a");
             auto b = queue("q.b");
             auto c = queue("q.c");
             dispatch_async(a, [a, b, c] {
                 dispatch_sync(b, [a, c] { dispatch_sync(c, [a] { dispatch_sync(a, [] {}); }); });
             });
             // The ring forms on other threads after dispatch_async has returned. The condition
             // never holds, so main stays here until the process ends or 60 s pass.
             Dispatch_RunMainUntil([] { return false; }, std::chrono::seconds(60));
         },
         "dispatch_sync cycle: \"q\\.c\" waits for \"q\\.a\" waits for \"q\\.b\" waits for \"q\\.c\""},
        {"main onto a, back onto main",
         [&] {
             auto a = queue("q.a");
             dispatch_sync(a, [] { dispatch_sync(dispatch_get_main_queue(), [] {}); });
         },
         "dispatch_sync cycle: \"q\\.a\" waits for \"com\\.apple\\.main-thread\" waits for \"q\\.a\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a child process, so its abort does not stop the loop.
        EXPECT_DEATH(c.run(), c.message);
    }
}

// Chains that wait on each other's queues without a ring run to the end, also when the
// main queue is synced onto while the main thread runs it.
TEST_F(DispatchTest, SyncChainsWithoutACycleRun) {
    auto a = dispatch_queue_create("q.a", DISPATCH_QUEUE_SERIAL);
    auto b = dispatch_queue_create("q.b", DISPATCH_QUEUE_SERIAL);
    auto c = dispatch_queue_create("q.c", DISPATCH_QUEUE_SERIAL);
    std::atomic<int> ran{0};
    dispatch_sync(a, [&] { dispatch_sync(b, [&] { dispatch_sync(c, [&] { ++ran; }); }); });
    EXPECT_EQ(ran.load(), 1);
    for (int i = 0; i < 20; ++i) {
        dispatch_async(a, [&] { dispatch_sync(b, [&] { ++ran; }); });
        // Here b's block waits for main, but main is draining its queue and not waiting on a, b or
        // c, so no ring forms.
        dispatch_async(c, [&] { dispatch_sync(b, [&] { dispatch_sync(dispatch_get_main_queue(), [&] { ++ran; }); }); });
    }
    // 41 is the one nested chain above plus 20 rounds of two. Main has to keep running its queue,
    // because half of the rounds end with a block on it.
    EXPECT_TRUE(Dispatch_RunMainUntil([&] { return ran.load() == 41; }, std::chrono::seconds(60)));
}

}  // namespace
