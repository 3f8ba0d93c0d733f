// The wake-up event of a relay client: the platform's wake-up object. Other threads ping
// it; the service thread includes its descriptor in every poll, so a ping ends its wait
// at once. An event that failed is made again after the next poll.
//
// Thread safety: pxd_ping may be called from any thread; pxd_check_event only by the
// thread that polls the event. The wake-up object's own mutex orders the two.
#ifndef ZQE_PXD_EVENT_H
#define ZQE_PXD_EVENT_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "vpl_socket.h"
#include "vpl_wakeup.h"

struct pxd_event_t {
    pxd_event_t();
    ~pxd_event_t();  // closes the descriptor
    pxd_event_t(const pxd_event_t&) = delete;
    pxd_event_t& operator=(const pxd_event_t&) = delete;

    VPLWakeup__t wakeup{};
    std::atomic<int> pings{0};  // since the last check
};

// Makes a working event, trying up to 11 times 200 ms apart. Stores it in *event and
// returns 1, or returns 0 (logged) with *event unchanged.
int pxd_create_event(std::unique_ptr<pxd_event_t>* event);

// Wakes the thread polling the event; `reason` names the waker in the log. An event
// that failed stays quiet until the next check repairs it.
void pxd_ping(pxd_event_t* event, const char* reason);

// After a poll that included the event (its returned events in `revents`): drains it,
// and makes a failed event again.
void pxd_check_event(pxd_event_t* event, uint16_t revents);

// The descriptor to poll for readability.
VPLSocket__t pxd_event_socket(pxd_event_t* event);

// Closes the event and frees it (null does nothing).
void pxd_destroy_event(std::unique_ptr<pxd_event_t>* event);

#endif
