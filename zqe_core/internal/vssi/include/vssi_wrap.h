// The storage-service interface's start and stop, as the daemon core calls them, and the
// network thread that owns the interface's sockets.
//
// The daemon starts the interface for the local device once the device credentials are
// loaded (at start and after a sign-in that registered the device) and stops it at the
// stop and at sign-out, never two of these at once.
#ifndef ZQE_VSSI_WRAP_H
#define ZQE_VSSI_WRAP_H

#include <cstdint>

#include "vpl_socket.h"

// Initialises the storage-service interface for `deviceId` and starts its network
// thread "vssi_wrapper". 0 on success (also when already started), a non-zero code
// otherwise (nothing is left running then).
int vssi_wrap_start(uint64_t deviceId);

// Stops the network thread and cleans the interface up (every tunnel and session goes).
// Safe when not started.
void vssi_wrap_stop();

// The interface's socket-change notification: wakes the thread to collect the sockets
// again. Any thread, never blocks.
void vssi_wrap_update_sockets();

// The readiness tests handed to the service pass (the poll context is the thread's).
int vssi_wrap_socket_recv_ready(VPLSocket__t socket, void* pollCtx);
int vssi_wrap_socket_send_ready(VPLSocket__t socket, void* pollCtx);

#endif
