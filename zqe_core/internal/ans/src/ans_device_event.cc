// Wake-up events of the device and keep-alive threads. Each is an eventfd that its
// thread includes in every wait: a signal ends the wait at once, whatever else the thread
// is waiting for. A broken event is made again on the next check.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ans_device_internal.h"
#include "vpl_error.h"

namespace ans {

namespace {

// Under the event's lock.
void OpenLocked(ans_event_t* event) {
    event->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event->fd < 0) {
        ANS_ERROR("event server_socket creation failure");
        event->failed = true;
        return;
    }
    event->failed = false;
}

void CloseLocked(ans_event_t* event) {
    if (event->fd >= 0) close(event->fd);
    event->fd = -1;
}

}  // namespace

void MakeEvent(ans_event_t* event, const char* name) {
    event->name = name;
    MutexAutoLock lock(&event->lock);
    CloseLocked(event);
    OpenLocked(event);
}

void CloseEvent(ans_event_t* event) {
    MutexAutoLock lock(&event->lock);
    CloseLocked(event);
    event->failed = false;
}

void PingThread(ans_event_t* event) {
    MutexAutoLock lock(&event->lock);
    ++event->pending;
    if (event->fd < 0) return;
    const uint64_t one = 1;
    const ssize_t n = write(event->fd, &one, sizeof(one));
    // A full counter (EAGAIN) still wakes the reader: it is readable already.
    if (n != static_cast<ssize_t>(sizeof(one)) && errno != EAGAIN) {
        ANS_ERROR("%s event error:  %d", event->name, VPLError_XlatErrno(errno));
        CloseLocked(event);
        event->failed = true;
    }
}

void CheckEvent(ans_event_t* event, uint16_t revents) {
    MutexAutoLock lock(&event->lock);
    event->pending = 0;
    if (event->fd >= 0) {
        if ((revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) {
            ANS_ERROR("event socket failure on poll");
            event->failed = true;
        } else if ((revents & VPLSOCKET_POLL_RDNORM) != 0) {
            uint64_t count = 0;
            const ssize_t n = read(event->fd, &count, sizeof(count));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ANS_ERROR("event socket failure on Recv");
                event->failed = true;
            }
        }
    }
    if (event->failed) {
        CloseLocked(event);
        OpenLocked(event);
    }
}

}  // namespace ans
