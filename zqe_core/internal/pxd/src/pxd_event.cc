// The wake-up event of a relay client.
#include "pxd_event.h"

#include "pxd_util.h"
#include "vpl_error.h"

namespace {

// Counts the constructor's own attempt, so the loop in pxd_create_event drains at most 10 times
// and sleeps at most 10 * 200 ms = 2 s.
constexpr int kMakeTries = 11;
constexpr VPLTime_t kMakePause = 200 * VPLTIME_MILLISECOND;

}  // namespace

pxd_event_t::pxd_event_t() {
    const int rc = VPLWakeup_Init(&wakeup);
    // A constructor returns no code, so the failure is only logged here; pxd_create_event detects
    // it by the invalid descriptor.
    if (rc != VPL_OK) PXD_ERROR("event creation failure %d", rc);
}

pxd_event_t::~pxd_event_t() { VPLWakeup_Destroy(&wakeup); }

int pxd_create_event(std::unique_ptr<pxd_event_t>* result) {
    auto event = std::make_unique<pxd_event_t>();
    // A failed object is made again by a drain.
    for (int attempt = 1; attempt < kMakeTries && VPLWakeup_Fd(&event->wakeup) == VPLSOCKET_INVALID; ++attempt) {
        VPLThread_Sleep(kMakePause);
        (void)VPLWakeup_Drain(&event->wakeup, 0);
    }
    // The loop can also end by running out of tries, with its last drain still unchecked.
    if (VPLWakeup_Fd(&event->wakeup) == VPLSOCKET_INVALID) {
        PXD_ERROR("make_event failed in pxd_create_event");
        return 0;
    }
    *result = std::move(event);
    return 1;
}

void pxd_ping(pxd_event_t* event, const char* reason) {
    if (event == nullptr) return;
    ++event->pings;
    const int rc = VPLWakeup_Signal(&event->wakeup);
    if (rc != VPL_OK) PXD_ERROR("%s event error:  %d", reason, rc);
}

void pxd_check_event(pxd_event_t* event, uint16_t revents) {
    if (event == nullptr) return;
    // Cleared before the drain: a ping landing between the two stays counted, though this drain
    // may consume its signal.
    event->pings = 0;
    const int rc = VPLWakeup_Drain(&event->wakeup, revents);
    if (rc == VPL_ERR_IO) {
        PXD_ERROR("event socket failure on poll");
    } else if (rc != VPL_OK) {
        PXD_ERROR("event socket failure on Recv");
    }
}

// Fetch this anew for each poll, since a remade event may have another descriptor.
VPLSocket__t pxd_event_socket(pxd_event_t* event) {
    return event != nullptr ? VPLWakeup_Fd(&event->wakeup) : VPLSOCKET_INVALID;
}

void pxd_destroy_event(std::unique_ptr<pxd_event_t>* event) {
    // Leaves the caller's pointer null, so a repeated call does nothing.
    if (event != nullptr) event->reset();
}
