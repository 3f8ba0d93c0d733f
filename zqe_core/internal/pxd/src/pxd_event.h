// The wake-up pair of a relay client: two connected loopback sockets. Other threads
// ping the out socket; the service thread includes the in socket in every poll, so a
// ping ends its wait at once. A pair that failed is closed and made again after the next
// poll.
//
// Thread safety: pxd_ping may be called from any thread; pxd_check_event only by the
// thread that polls the in socket. The pair's own mutex orders the two.
#ifndef ZQE_PXD_EVENT_H
#define ZQE_PXD_EVENT_H

#include <cstdint>
#include <memory>

#include "vpl_socket.h"
#include "vpl_th.h"

struct pxd_event_t {
    pxd_event_t();
    ~pxd_event_t();  // closes the sockets
    pxd_event_t(const pxd_event_t&) = delete;
    pxd_event_t& operator=(const pxd_event_t&) = delete;

    VPLSocket__t in_socket = VPLSOCKET_INVALID;  // polled by the service thread
    VPLSocket__t out_socket = VPLSOCKET_INVALID;  // pinged by other threads
    bool broken = true;
    bool created = false;
    int pings = 0;  // since the last check
    VPLMutex__t mutex;
};

// Makes a working pair, trying up to 11 times 200 ms apart. Stores it in *event and
// returns 1, or returns 0 (logged) with *event unchanged.
int pxd_create_event(std::unique_ptr<pxd_event_t>* event);

// Wakes the thread polling the pair; `reason` names the waker in the log. A pair whose
// out socket failed stays quiet until the next check repairs it.
void pxd_ping(pxd_event_t* event, const char* reason);

// After a poll that included the in socket (its returned events in `revents`): drains
// it, and closes and rebuilds a broken pair.
void pxd_check_event(pxd_event_t* event, uint16_t revents);

// The socket to poll for readability.
VPLSocket__t pxd_event_socket(pxd_event_t* event);

// Closes the pair's sockets and frees it (null does nothing).
void pxd_destroy_event(std::unique_ptr<pxd_event_t>* event);

#endif
