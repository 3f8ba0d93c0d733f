// The storage-service interface's start and stop, as the daemon core calls them.
//
// The daemon starts the interface for the local device once the device credentials are
// loaded (at start and after a sign-in that registered the device) and stops it at the
// stop and at sign-out, never two of these at once.
#ifndef ZQE_VSSI_WRAP_H
#define ZQE_VSSI_WRAP_H

#include <cstdint>

// Initialises the storage-service interface for `deviceId` and starts its network
// thread. 0 on success, a non-zero code otherwise (nothing is left running then).
int vssi_wrap_start(uint64_t deviceId);

// Stops the network thread and closes its sockets. Safe when not started.
void vssi_wrap_stop();

#endif
