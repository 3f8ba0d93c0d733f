/*
 * Passes events from producers to readers through one shared ring, in which a reader's queue is
 * just a handle and a position. Adding stores an event at pushIndex and wakes the waiting readers;
 * reading copies from the queue's own readIndex up to pushIndex, and privCleanup then frees what
 * no queue still needs. A queue that falls a whole ring behind is deleted, so a slow reader cannot
 * hold up the producers. One mutex guards all of this state, and a waiting reader gives it up
 * during the wait, so it looks its queue up again after waking.
 */
#include "EventManagerPb.hpp"

#include <array>
#include <memory>
#include <vector>

#include "ccd_error.h"
#include "log.h"
#include "protobuf_log.h"
#include "vpl_error.h"
#include "vpl_th.h"
#include "vpl_time.h"

namespace {

struct EventQueue {
    uint64_t handle;
    int readIndex;
};

// Stored events lie from popIndex up to, but not including, pushIndex. Equal indices mean empty,
// so one slot stays unused: a completely full ring would look the same.
struct EventRing {
    int popIndex = 0;
    int pushIndex = 0;
    std::array<std::unique_ptr<ccd::CcdiEvent>, EVENT_RING_SLOTS> slots;

    // Adding the slot count keeps the result positive after a wrap: with popIndex 1020 and
    // pushIndex 4, (4 - 1020 + 1024) % 1024 gives 8 events.
    int size() const { return (pushIndex - popIndex + EVENT_RING_SLOTS) % EVENT_RING_SLOTS; }
    int backlog(const EventQueue& q) const {
        return (pushIndex - q.readIndex + EVENT_RING_SLOTS) % EVENT_RING_SLOTS;
    }
    void trimTo(int remaining) {
        if (size() > remaining) LOG_INFO("Deleting %d event(s)", size() - remaining);
        while (size() > remaining) {
            slots[popIndex].reset();
            popIndex = (popIndex + 1) % EVENT_RING_SLOTS;
        }
    }
};

struct Manager {
    VPLMutex__t mutex = VPLMUTEX_INIT;
    VPLCond__t cond = VPLCOND_INIT;
    bool initialized = false;
    bool running = false;
    uint64_t nextHandle = 0;
    int waiters = 0;
    std::vector<EventQueue> queues;
    EventRing ring;
};

Manager& mgr() {
    static Manager s_mgr;
    return s_mgr;
}

// All below run with the manager's mutex held.

EventQueue* findQueue(Manager& m, uint64_t handle) {
    // The pointer leads into the vector, so it must not be used after a queue was added or
    // removed.
    for (auto& q : m.queues) {
        if (q.handle == handle) return &q;
    }
    return nullptr;
}

// Fills the gap with the last queue, so a loop must look at index i again after the call.
void removeQueueAt(Manager& m, size_t i) {
    m.queues[i] = m.queues.back();
    m.queues.pop_back();
}

// After the oldest reader moved on or left: drop the events nobody still has to read.
void privCleanup(Manager& m) {
    // With pushIndex 10 and readers at 4 and 7 the backlogs are 6 and 3, so the newest 6 events
    // stay. With no queue the ring is emptied.
    int largest = 0;
    for (const auto& q : m.queues) largest = std::max(largest, m.ring.backlog(q));
    LOG_INFO("Largest remaining queue size: %d", largest);
    m.ring.trimTo(largest);
}

// Readers of all queues share one condition, so all are woken; those with nothing to read wait
// again.
void wakeBlockedThreads(Manager& m) {
    LOG_DEBUG("Waking %d thread(s)", m.waiters);
    VPLCond_Broadcast(&m.cond);
    m.waiters = 0;
}

}  // namespace

int EventManagerPb_Init() {
    Manager& m = mgr();
    MutexAutoLock lock(&m.mutex);
    if (!m.initialized) {
        // The statically initialised mutex and condition serve from process load; the
        // first start fixes the handle numbering of the whole process.
        const uint64_t now = VPLTime_GetWallClockTime();
        // The remainder keeps the product inside 64 bits: 2^50 * 10000 is about 1.13e19, below the
        // limit of 1.84e19. The + 1 keeps the first handle from being 0.
        m.nextHandle = (now % (1ull << 50)) * 10000 + 1;
        LOG_INFO("First queue handle is %llu", static_cast<unsigned long long>(m.nextHandle));
        m.initialized = true;
    }
    m.running = true;
    return 0;
}

void EventManagerPb_Quit() {
    Manager& m = mgr();
    MutexAutoLock lock(&m.mutex);
    // Woken readers cannot go on before the mutex is released, so they find the manager stopped
    // or, if it was started again first, their queue gone.
    wakeBlockedThreads(m);
    m.queues.clear();
    m.ring.trimTo(0);
    m.running = false;
}

int EventManagerPb_CreateQueue(uint64_t* handle) {
    Manager& m = mgr();
    MutexAutoLock lock(&m.mutex);
    if (!m.running) return CCD_ERROR_EVENTS_NOT_RUNNING;
    LOG_INFO("Creating event queue %llu", static_cast<unsigned long long>(m.nextHandle));
    m.queues.push_back(EventQueue{m.nextHandle, m.ring.pushIndex});
    *handle = m.nextHandle;
    m.nextHandle++;
    return 0;
}

int EventManagerPb_DestroyQueue(uint64_t handle) {
    Manager& m = mgr();
    MutexAutoLock lock(&m.mutex);
    if (!m.running) return CCD_ERROR_EVENTS_NOT_RUNNING;
    for (size_t i = 0; i < m.queues.size(); ++i) {
        if (m.queues[i].handle != handle) continue;
        LOG_INFO("Destroying event queue %llu", static_cast<unsigned long long>(handle));
        // Taken before the removal, which may put another queue at index i. A queue that was
        // already past popIndex did not hold back the oldest event.
        const bool wasOldest = m.queues[i].readIndex == m.ring.popIndex;
        removeQueueAt(m, i);
        if (wasOldest) privCleanup(m);
        wakeBlockedThreads(m);
        return 0;
    }
    return CCD_ERROR_NO_EVENT_QUEUE;
}

void EventManagerPb_AddEvent(ccd::CcdiEvent* event) {
    std::unique_ptr<ccd::CcdiEvent> owned(event);
    if (!owned) return;
    LOG_INFO("Enqueue CcdiEvent: %s", ProtoToMaskedString(*owned).c_str());
    Manager& m = mgr();
    MutexAutoLock lock(&m.mutex);
    if (!m.running) {
        LOG_WARN("EventManagerPb is not running; dropping event");
        return;
    }
    if (m.queues.empty()) {
        LOG_INFO("No active queues; dropping event");
        return;
    }
    const int next = (m.ring.pushIndex + 1) % EVENT_RING_SLOTS;
    bool removed = false;
    for (size_t i = 0; i < m.queues.size();) {
        // With pushIndex 5, next is 6; a queue still at 6 has 1023 unread events, and one more
        // would make its backlog look like 0.
        if (m.queues[i].readIndex == next) {
            LOG_WARN("Event queue %llu has become full; deleting it.",
                     static_cast<unsigned long long>(m.queues[i].handle));
            removeQueueAt(m, i);
            removed = true;
        } else {
            ++i;
        }
    }
    if (removed) privCleanup(m);
    // The slot at pushIndex is free: the ring never holds a whole ring of events, and a
    // cleanup above trimmed what the deleted queue alone still needed.
    m.ring.slots[m.ring.pushIndex] = std::move(owned);
    m.ring.pushIndex = next;
    wakeBlockedThreads(m);
}

int EventManagerPb_GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                             google::protobuf::RepeatedPtrField<ccd::CcdiEvent>* events) {
    Manager& m = mgr();
    MutexAutoLock lock(&m.mutex);
    if (!m.running) return CCD_ERROR_EVENTS_NOT_RUNNING;
    if (timeoutMs < -1) {
        LOG_ERROR("Invalid timeout value");
        return CCD_ERROR_PARAMETER;
    }
    const int limit = maxCount > 0 ? maxCount : EVENT_RING_SLOTS;
    // The cast comes before the multiplication, so a long time-out cannot overflow int: 250 ms
    // become 250000. For -1 the deadline is not used.
    const VPLTime_t deadline =
        VPLTime_GetMonotonicTime() + static_cast<VPLTime_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000;
    for (;;) {
        // Looked up on every pass, because the wait releases the mutex and the vector may have
        // changed meanwhile.
        EventQueue* q = findQueue(m, handle);
        if (q == nullptr) {
            LOG_INFO("No queue found for handle %llu", static_cast<unsigned long long>(handle));
            return CCD_ERROR_NO_EVENT_QUEUE;
        }
        if (m.ring.backlog(*q) > 0) {
            const int startIndex = q->readIndex;
            int copied = 0;
            while (copied < limit && q->readIndex != m.ring.pushIndex) {
                // Copied, not moved: other queues may still have to read the same slot.
                events->Add()->CopyFrom(*m.ring.slots[q->readIndex]);
                q->readIndex = (q->readIndex + 1) % EVENT_RING_SLOTS;
                ++copied;
            }
            if (startIndex == m.ring.popIndex) privCleanup(m);
            return 0;
        }
        LOG_DEBUG("No events queued for handle %llu", static_cast<unsigned long long>(handle));
        VPLTime_t remaining = VPLTIME_INVALID;
        if (timeoutMs != -1) {
            const VPLTime_t now = VPLTime_GetMonotonicTime();
            // Tested after the backlog, so an event that arrives just as the time runs out is
            // still delivered. A time-out of 0 ends here on the first pass.
            if (now >= deadline) {
                LOG_DEBUG("Timeout (%dms) was reached; no new events", timeoutMs);
                return 0;
            }
            remaining = deadline - now;
        }
        m.waiters++;
        LOG_DEBUG("Waiting for event to dequeue; remaining=%llu", static_cast<unsigned long long>(remaining));
        const int rc = VPLCond_TimedWait(&m.cond, &m.mutex, remaining);
        if (rc != 0 && rc != VPL_ERR_TIMEOUT) {
            LOG_ERROR("%s failed: %d", "VPLCond_TimedWait", rc);
            return CCD_ERROR_INTERNAL;
        }
        if (!m.running) {
            LOG_INFO("Module was shut down while waiting; no new events");
            return CCD_ERROR_EVENTS_NOT_RUNNING;
        }
    }
}
