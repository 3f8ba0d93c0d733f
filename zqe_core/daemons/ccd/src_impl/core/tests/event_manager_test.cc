// The event manager: queues over one ring, waits, limits and handles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EventManagerPb.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "test_support.h"
#include "vpl_time.h"

namespace {

using ccdtest::LogCapture;
using Events = google::protobuf::RepeatedPtrField<ccd::CcdiEvent>;

// Drives the event manager through queues that read from one shared ring, with the login user id
// serving as each event's number so that order and loss are visible. An event is made with new and
// handed to EventManagerPb_AddEvent; the tests do not delete it. A queue sees events added after
// its creation, and the ring keeps an event until the queues have read it. Init must come before
// any queue, and Quit ends waits and refuses later calls.
ccd::CcdiEvent* loginEvent(uint64_t userId) {
    auto* e = new ccd::CcdiEvent();
    e->mutable_user_login()->set_user_id(userId);
    return e;
}

class EventManager : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EventManagerPb_Init(), 0); }
    void TearDown() override { EventManagerPb_Quit(); }

    uint64_t newQueue() {
        uint64_t h = 0;
        EXPECT_EQ(EventManagerPb_CreateQueue(&h), 0);
        return h;
    }
    // A maximum of 0 means no limit, and the zero time-out returns at once even when the queue is
    // empty. What is read is consumed for this queue alone.
    std::vector<uint64_t> read(uint64_t h, int max = 0, int rcWanted = 0) {
        Events events;
        EXPECT_EQ(EventManagerPb_GetEvents(h, max, 0, &events), rcWanted);
        std::vector<uint64_t> ids;
        for (const auto& e : events) ids.push_back(e.user_login().user_id());
        return ids;
    }
};

TEST_F(EventManager, EventWithoutQueueIsDroppedAndNotSeenLater) {
    LogCapture log;
    EventManagerPb_AddEvent(loginEvent(1));
    EXPECT_TRUE(log.has("No active queues; dropping event"));
    const uint64_t h = newQueue();
    // The new queue starts at the current end of the ring, so event 1 does not turn up later.
    EXPECT_TRUE(read(h).empty());
    EventManagerPb_AddEvent(loginEvent(2));
    EXPECT_EQ(read(h), (std::vector<uint64_t>{2}));
}

TEST_F(EventManager, MaximumCountIsHonoured) {
    const uint64_t h = newQueue();
    for (uint64_t i = 1; i <= 5; ++i) EventManagerPb_AddEvent(loginEvent(i));
    EXPECT_EQ(read(h, 3), (std::vector<uint64_t>{1, 2, 3}));
    // Five events with a limit of 3 arrive as 1 to 3, then 4 and 5: the limit leaves the rest in
    // place for the next read.
    EXPECT_EQ(read(h, 3), (std::vector<uint64_t>{4, 5}));
    EXPECT_TRUE(read(h).empty());
}

TEST_F(EventManager, TheEventAfterAWholeRingDeletesAStalledQueue) {
    const uint64_t stalled = newQueue();
    const uint64_t reader = newQueue();
    LogCapture log(false);
    for (uint64_t i = 1; i <= EVENT_RING_SLOTS - 1; ++i) {
        EventManagerPb_AddEvent(loginEvent(i));
        // The second queue is read now and then so that it does not fall a whole ring behind and
        // get deleted too.
        if (i % 100 == 0) read(reader);
    }
    // A ring of EVENT_RING_SLOTS holds one event fewer than its slots. The stalled queue has now
    // used all of that, and the next event finds no room for it.
    EXPECT_FALSE(log.has("has become full"));
    EventManagerPb_AddEvent(loginEvent(EVENT_RING_SLOTS));
    EXPECT_TRUE(log.has("Event queue " + std::to_string(stalled) + " has become full; deleting it."));
    read(stalled, 0, CCD_ERROR_NO_EVENT_QUEUE);
    const auto rest = read(reader);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), static_cast<uint64_t>(EVENT_RING_SLOTS));  // still stored for the other queue
}

TEST_F(EventManager, RingKeepsOnlyWhatSomeQueueHasNotRead) {
    const uint64_t a = newQueue();
    const uint64_t b = newQueue();
    for (uint64_t i = 1; i <= 10; ++i) EventManagerPb_AddEvent(loginEvent(i));
    read(a);
    EventManagerPb_AddEvent(loginEvent(11));
    LogCapture log;
    // Eleven events were added. After this read both a and b have just event 11 left, so the
    // largest remaining queue is 1 and 11 - 1 = 10 events can go.
    read(b, 10);  // the lagging queue catches up to event 10
    EXPECT_TRUE(log.has("Largest remaining queue size: 1"));
    EXPECT_TRUE(log.has("Deleting 10 event(s)"));
    EXPECT_EQ(read(a), (std::vector<uint64_t>{11}));
    EXPECT_EQ(read(b), (std::vector<uint64_t>{11}));
}

TEST_F(EventManager, TimeOutsAndTheirLimits) {
    const uint64_t h = newQueue();
    Events events;
    const VPLTime_t start = VPLTime_GetMonotonicTime();
    EXPECT_EQ(EventManagerPb_GetEvents(h, 0, 0, &events), 0);
    // A zero time-out must not wait; the bound of one second in microseconds leaves room for a
    // slow machine.
    EXPECT_LT(VPLTime_GetMonotonicTime() - start, 1000u * 1000);
    EXPECT_EQ(events.size(), 0);
    // -1 is the one negative value with a meaning, the endless wait; -2 is refused.
    EXPECT_EQ(EventManagerPb_GetEvents(h, 0, -2, &events), CCD_ERROR_PARAMETER);
    // Running out of time without an event is a success with an empty result, not an error.
    EXPECT_EQ(EventManagerPb_GetEvents(h, 0, 20, &events), 0);  // a short real time-out
    EXPECT_EQ(EventManagerPb_GetEvents(h + 1000, 0, 0, &events), CCD_ERROR_NO_EVENT_QUEUE);
}

TEST_F(EventManager, AnEndlessWaitEndsWithAnEventADestroyOrAStop) {
    const uint64_t h = newQueue();
    // Each end comes while the waiter is asleep in its wait, not before it has begun.
    std::atomic<int> tid{0};
    auto waitFor = [&](int* rc, Events* out) {
        // Stored before the call that blocks, so that the test thread knows which thread to watch.
        tid = zqe_test::CurrentThreadId();
        *rc = EventManagerPb_GetEvents(h, 0, -1, out);
    };
    // Polls for up to 30 seconds until the waiter sleeps on a lock, then clears the id. Without
    // that, the next check could look at the finished thread of the previous block.
    auto waiting = [&] {
        const bool asleep = zqe_test::Eventually([&] { return tid != 0 && zqe_test::ThreadWaitsOnALock(tid); },
                                                 std::chrono::seconds(30), std::chrono::milliseconds(1));
        tid = 0;
        return asleep;
    };
    {
        int rc = 1;
        Events events;
        std::thread t(waitFor, &rc, &events);
        EXPECT_TRUE(waiting());
        EventManagerPb_AddEvent(loginEvent(9));
        t.join();
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(events.size(), 1);
    }
    {
        int rc = 1;
        Events events;
        std::thread t(waitFor, &rc, &events);
        EXPECT_TRUE(waiting());
        // Destroying a queue that is being waited on succeeds and wakes the waiter, which then
        // finds its queue gone.
        EXPECT_EQ(EventManagerPb_DestroyQueue(h), 0);
        t.join();
        EXPECT_EQ(rc, CCD_ERROR_NO_EVENT_QUEUE);
    }
    // The first queue was destroyed above, so the stop needs a new one.
    uint64_t h2 = newQueue();
    int rc = 1;
    Events events;
    std::thread t([&] {
        tid = zqe_test::CurrentThreadId();
        rc = EventManagerPb_GetEvents(h2, 0, -1, &events);
    });
    EXPECT_TRUE(waiting());
    EventManagerPb_Quit();
    t.join();
    // Either result is right: it depends on whether the woken waiter notices the stop or the
    // missing queue first.
    EXPECT_TRUE(rc == CCD_ERROR_EVENTS_NOT_RUNNING || rc == CCD_ERROR_NO_EVENT_QUEUE) << rc;
    // The fixture's TearDown calls Quit once more, so a second stop has to be tolerated.
    EXPECT_EQ(EventManagerPb_CreateQueue(&h2), CCD_ERROR_EVENTS_NOT_RUNNING);
    EXPECT_EQ(EventManagerPb_DestroyQueue(h2), CCD_ERROR_EVENTS_NOT_RUNNING);
    EXPECT_EQ(EventManagerPb_GetEvents(h2, 0, 0, &events), CCD_ERROR_EVENTS_NOT_RUNNING);
    LogCapture log;
    EventManagerPb_AddEvent(loginEvent(1));
    EXPECT_TRUE(log.has("EventManagerPb is not running; dropping event"));
}

TEST_F(EventManager, HandlesCountOnAcrossRestarts) {
    const uint64_t a = newQueue();
    const uint64_t b = newQueue();
    EXPECT_EQ(b, a + 1);
    EventManagerPb_Quit();
    ASSERT_EQ(EventManagerPb_Init(), 0);
    // The counter is kept over Quit, so a handle from before the restart cannot match a new queue.
    EXPECT_EQ(newQueue(), b + 1);
}

// 1.7e15 modulo 2^50 (1125899906842624) is 574100093157376; times 10000 plus 1 gives the
// 5741000931573760001 expected below. The largest such product is about 1.13e19, which still fits
// in 64 unsigned bits.
VPLTime_t fixedWallClock() { return 1700000000ull * 1000 * 1000; }

TEST(EventManagerFirstHandle, IsWallClockModulo2To50TimesTenThousandPlusOne) {
    // This style runs the test binary again for the child instead of going on from a fork, so
    // handles given out by earlier tests do not count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so that this is the first start of the manager.
    EXPECT_EXIT(
        {
            VPLTime_SetWallClockSourceForTest(fixedWallClock);
            EventManagerPb_Init();
            uint64_t h1 = 0;
            uint64_t h2 = 0;
            EventManagerPb_CreateQueue(&h1);
            EventManagerPb_CreateQueue(&h2);
            exit(h1 == 5741000931573760001ull && h2 == 5741000931573760002ull ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
