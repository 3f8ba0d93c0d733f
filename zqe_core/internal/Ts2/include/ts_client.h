// Entry points of the tunnel transport that the daemon core calls.
#ifndef ZQE_TS_CLIENT_H
#define ZQE_TS_CLIENT_H

#include <cstdint>

// Stores the listening port of the tunnel stack in *port (0 when the stack is off) and
// returns 0. Thread-safe.
int TS_GetListenPort(uint16_t* port);

#endif
