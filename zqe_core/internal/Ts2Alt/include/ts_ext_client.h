// Entry points of the external tunnel server that the daemon core calls.
#ifndef ZQE_TS_EXT_CLIENT_H
#define ZQE_TS_EXT_CLIENT_H

#include <cstdint>

#include "ccd_error.h"

// Stores the port of the external tunnel server in *port and returns 0; when the server
// is not running stores 0 and returns TS_ERROR_EXT_NOT_RUNNING. Thread-safe.
int TSExtGetPort(uint16_t* port);

#endif
