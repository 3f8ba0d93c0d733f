// Wake-up events of the device and keep-alive threads: each thread includes its event in
// every wait, so a signal ends the wait at once, whatever else the thread is waiting for.
// A broken event is made again on the next check.
#include "ans_device_internal.h"
#include "vpl_error.h"

namespace ans {

void MakeEvent(ans_event_t* event, const char* name) {
    event->name = name;
    if (event->made) DestroyEvent(event);
    if (VPLWakeup_Init(&event->wakeup) != VPL_OK) ANS_ERROR("event server_socket creation failure");
    event->made = true;
}

void CloseEvent(ans_event_t* event) {
    if (event->made) VPLWakeup_Close(&event->wakeup);
}

void DestroyEvent(ans_event_t* event) {
    if (!event->made) return;
    VPLWakeup_Destroy(&event->wakeup);
    event->made = false;
}

void PingThread(ans_event_t* event) {
    ++event->pending;
    if (!event->made) return;
    const int rc = VPLWakeup_Signal(&event->wakeup);
    if (rc != VPL_OK) ANS_ERROR("%s event error:  %d", event->name, rc);
}

VPLSocket__t EventFd(ans_event_t* event) { return event->made ? VPLWakeup_Fd(&event->wakeup) : VPLSOCKET_INVALID; }

void CheckEvent(ans_event_t* event, uint16_t revents) {
    event->pending = 0;
    if (!event->made) return;
    const int rc = VPLWakeup_Drain(&event->wakeup, revents);
    if (rc == VPL_ERR_IO) {
        ANS_ERROR("event socket failure on poll");
    } else if (rc != VPL_OK) {
        ANS_ERROR("event socket failure on Recv");
    }
}

}  // namespace ans
