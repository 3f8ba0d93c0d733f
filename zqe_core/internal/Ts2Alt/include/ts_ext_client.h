// The ext tunnel service: offers the segment-and-window stack's tunnel calls to local
// clients on a loopback TCP port (packets: Ext/ts_ext_pkt.h). Off unless the daemon's
// configuration asks for it. Only clients running as the daemon's own user are served.
//
// Thread safety: the three calls may be made from any thread; TSExtServer_Init and
// TSExtServer_Shutdown are made by the local HTTP service from one thread.
#ifndef ZQE_TS_EXT_CLIENT_H
#define ZQE_TS_EXT_CLIENT_H

#include <cstdint>
#include <string>

// Stores the port of the external tunnel server in *port and returns 0; when the server is not running stores 0 and returns -14613
// (TS_ERR_NOT_INIT). The port is in network byte order, as the daemon reports it.
int TSExtGetPort(uint16_t* port);

// Starts the server (0 at once when it runs already). 0, or TS_ERR_NO_MEM or
// TS_ERR_SOCKET with a text in errorMsg; a failed start leaves no server.
int TSExtServer_Init(std::string& errorMsg);

// Stops the server, if any: every connection's tunnel and socket is closed and the call
// returns once all are freed.
void TSExtServer_Shutdown();

#endif
