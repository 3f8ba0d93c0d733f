// A wake-up object for a thread that waits in VPLSocket_Poll: other threads signal it,
// and the waiting thread includes its descriptor in every poll, so a signal ends the wait
// at once whatever else the thread waits for. It is an eventfd: signals add up in one
// counter, and one drain after the poll consumes them all.
//
// A wake-up whose descriptor failed (a refused write, an error on poll) stays quiet until
// the waiting thread's next drain, which makes it again; the owner logs what it likes
// from the results below.
//
// Thread safety: VPLWakeup_Signal may be called from any thread at any time between
// Init and Destroy; VPLWakeup_Drain and VPLWakeup_Fd only by the waiting thread. The
// object's own mutex orders them.
#ifndef ZQE_VPL_WAKEUP_H
#define ZQE_VPL_WAKEUP_H

#include <stdbool.h>
#include <stdint.h>

#include "vpl_socket.h"
#include "vpl_th.h"

typedef struct {
    VPLMutex__t lock;
    int fd;       // the eventfd; -1 none
    bool failed;  // made again by the next drain
    bool closed;  // VPLWakeup_Close: quiet for good
} VPLWakeup__t;

#ifdef __cplusplus
extern "C" {
#endif

// Makes the object's mutex and descriptor. VPL_OK; otherwise the translated error of the
// failing call, with the object usable (Signal, Drain, Destroy) but failed until a drain
// manages to make the descriptor.
int VPLWakeup_Init(VPLWakeup__t* wakeup);

// Closes the descriptor for good: later signals do nothing and drains make nothing
// again, so other threads may still signal while the owner winds down. Idempotent.
void VPLWakeup_Close(VPLWakeup__t* wakeup);

// Closes the descriptor and destroys the mutex. Nothing may use the object afterwards.
void VPLWakeup_Destroy(VPLWakeup__t* wakeup);

// Wakes the waiting thread. VPL_OK (a counter that is full still wakes: it is readable
// already); otherwise the translated error of the write, after which the object is
// closed and failed, and the waiting thread is woken only by its next drain's repair.
int VPLWakeup_Signal(VPLWakeup__t* wakeup);

// The descriptor to poll for VPLSOCKET_POLL_RDNORM; VPLSOCKET_INVALID while failed.
VPLSocket__t VPLWakeup_Fd(VPLWakeup__t* wakeup);

// After a poll that included the descriptor, with its returned events: consumes every
// signal. An error or hang-up on poll, or a failing read, marks the object failed; a
// failed object is closed and made again. VPL_OK when it was sound; otherwise the
// error seen (VPL_ERR_IO for poll errors), whether or not the repair worked.
int VPLWakeup_Drain(VPLWakeup__t* wakeup, uint16_t revents);

#ifdef __cplusplus
}
#endif

#endif
