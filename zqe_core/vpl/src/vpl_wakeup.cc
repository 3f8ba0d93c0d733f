// The wake-up object over an eventfd.
#include "vpl_wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vpl_error.h"

namespace {

// Scoped lock, so the early returns below release it too.
class Hold {
public:
    explicit Hold(VPLMutex__t* m) : m_(m) { (void)VPLMutex_Lock(m_); }
    ~Hold() { (void)VPLMutex_Unlock(m_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    VPLMutex__t* m_;
};

// Under the object's lock.
void closeLocked(VPLWakeup__t* w) {
    if (w->fd >= 0) close(w->fd);
    w->fd = -1;
}

int openLocked(VPLWakeup__t* w) {
    // Nonblocking, because reads and writes happen while the lock is held. On failure fd becomes
    // -1 and the failed flag makes the next drain try again.
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->fd < 0) {
        w->failed = true;
        return VPLError_XlatErrno(errno);
    }
    w->failed = false;
    return VPL_OK;
}

}  // namespace

extern "C" {

int VPLWakeup_Init(VPLWakeup__t* wakeup) {
    wakeup->fd = -1;
    wakeup->failed = false;
    wakeup->closed = false;
    const int rc = VPLMutex_Init(&wakeup->lock);
    if (rc != VPL_OK) return rc;
    Hold hold(&wakeup->lock);
    return openLocked(wakeup);
}

void VPLWakeup_Close(VPLWakeup__t* wakeup) {
    Hold hold(&wakeup->lock);
    closeLocked(wakeup);
    // Keeps a later drain from opening a new descriptor on a closed object.
    wakeup->closed = true;
    wakeup->failed = false;
}

void VPLWakeup_Destroy(VPLWakeup__t* wakeup) {
    VPLWakeup_Close(wakeup);
    (void)VPLMutex_Destroy(&wakeup->lock);
}

int VPLWakeup_Signal(VPLWakeup__t* wakeup) {
    Hold hold(&wakeup->lock);
    if (wakeup->fd < 0) return VPL_OK;  // failed already; the next drain repairs it
    const uint64_t one = 1;
    // EAGAIN means the eventfd counter is full, so the descriptor is already readable and the
    // wake-up is not lost.
    if (write(wakeup->fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN) {
        return VPL_OK;
    }
    // Translated before closeLocked, since close() may overwrite errno.
    const int rc = VPLError_XlatErrno(errno);
    closeLocked(wakeup);
    wakeup->failed = true;
    return rc;
}

VPLSocket__t VPLWakeup_Fd(VPLWakeup__t* wakeup) {
    Hold hold(&wakeup->lock);
    return wakeup->fd;
}

int VPLWakeup_Drain(VPLWakeup__t* wakeup, uint16_t revents) {
    Hold hold(&wakeup->lock);
    int rc = VPL_OK;
    if (wakeup->fd >= 0) {
        if ((revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) {
            rc = VPL_ERR_IO;
            wakeup->failed = true;
        } else if ((revents & VPLSOCKET_POLL_RDNORM) != 0) {
            uint64_t count = 0;
            // One read returns the counter and resets it to zero, so several signals collapse into
            // one wake-up.
            if (read(wakeup->fd, &count, sizeof(count)) < 0 && errno != EAGAIN && errno != EINTR) {
                rc = VPLError_XlatErrno(errno);
                wakeup->failed = true;
            }
        }
    }
    // Also reached when an earlier signal or open failed. The caller gets an error even if the
    // reopening works, and the descriptor may have changed, so it must be fetched again through
    // VPLWakeup_Fd.
    if (wakeup->failed && !wakeup->closed) {
        if (rc == VPL_OK) rc = VPL_ERR_IO;
        closeLocked(wakeup);
        (void)openLocked(wakeup);
    }
    return rc;
}

}  // extern "C"
