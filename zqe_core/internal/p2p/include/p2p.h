// The peer-to-peer simultaneous connect: turns the relay connections of two devices
// behind address translation into a direct TCP connection between them.
//
// Each side has learned, through the relay client, the external address and port at
// which the relay server saw the other side. Both sides then connect from the local
// port of their relay connection to the other side's external address, at the same
// time, while also listening on that port; whichever of the outgoing connect and the
// incoming accept succeeds first gives the direct socket. The attempt runs on a thread
// of its own and reports by callback; the device-to-device login (pxd_client.h) then
// runs over the socket it gives.
#ifndef ZQE_P2P_H
#define ZQE_P2P_H

#include <cstddef>
#include <cstdint>

#include "vpl_socket.h"
#include "vpl_time.h"

// The outcome of an attempt: 0 and the connected socket (owned by the callee from then
// on, non-blocking), or a negative code of vpl_error.h and VPLSOCKET_INVALID. Runs once,
// on the attempt thread, possibly before p2p_connect has returned.
typedef void (*p2p_callback_t)(int result, VPLSocket__t socket, uint32_t context);

// Starts an attempt from the local address and port of `socket` (a connected TCP socket
// with address and port reuse set: the relay connection) to `remote` (the peer's
// external address, copied). `addrSize` is the caller's size of the record and is not
// otherwise used; `context` is handed back unchanged.
//
// Returns 0 when the attempt thread was started; the outcome, including a socket that
// fails the checks (no address reuse, a pending error, no local address: -9007), then
// comes only through the callback. Returns VPL_ERR_INVALID for a null callback,
// VPL_ERR_NOMEM when the attempt record cannot be had, or the thread-creation error; no
// callback follows those. `socket` is never closed or changed (reading its pending
// error clears it, as the system does). Thread-safe.
int p2p_connect(VPLSocket__t socket, const VPLSocket_addr_t* remote, size_t addrSize, uint32_t context,
                p2p_callback_t callback);

// Waits up to `timeout` until no attempt thread runs any more (each ends within its one
// wait, after its callback). For a program's stop; true when none runs. Thread-safe.
bool p2p_wait_attempts(VPLTime_t timeout);

// Test seam: the length of the attempt's one wait for either socket (60 s by default);
// VPLTIME_INVALID restores the default. Call while no attempt runs.
void p2p_setPollTimeoutForTest(VPLTime_t timeout);

#endif
