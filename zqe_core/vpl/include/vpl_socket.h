// IPv4 sockets and host-name lookup of the platform layer. The daemon's network code
// (notification and relay clients, peer-to-peer connect, tunnels, the loopback HTTP
// service) opens, connects, accepts, polls, reads and writes sockets only through these
// calls.
//
// Addresses and ports in the records are in network byte order unless a call says
// otherwise. Time-outs are VPLTime_t microseconds on the monotonic clock; VPLTIME_INVALID
// means no time-out. Errors are the negative codes of vpl_error.h, translated from errno
// with VPLError_XlatErrno.
//
// Thread safety: the calls keep no state of their own; a socket may be used from several
// threads as the system allows (one reader, writers serialised by the caller).
#ifndef ZQE_VPL_SOCKET_H
#define ZQE_VPL_SOCKET_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "vpl_time.h"

// A socket: the system descriptor. VPLSOCKET_INVALID (-1) means no socket.
typedef int VPLSocket__t;
#define VPLSOCKET_INVALID (-1)

// An IPv4 address, 32 bits in network byte order.
typedef uint32_t VPLNet_addr_t;
typedef uint16_t VPLNet_port_t;
#define VPLNET_ADDR_INVALID ((VPLNet_addr_t)0xFFFFFFFFu)  // none; the lookup's failure value
#define VPLNET_ADDR_ANY ((VPLNet_addr_t)0)                 // every local interface (0.0.0.0)
#define VPLNET_PORT_ANY ((VPLNet_port_t)0)                 // let the system choose

// Socket address record.
typedef struct {
    int family;          // VPL_PF_INET
    VPLNet_addr_t addr;  // network byte order
    VPLNet_port_t port;  // network byte order
} VPLSocket_addr_t;

// Poll entry.
typedef struct {
    int fd;            // the socket
    uint16_t events;   // requested: VPLSOCKET_POLL_RDNORM | _RDPRI | _OUT
    uint16_t revents;  // returned: those three and _ERR, _HUP, _INVALID
} VPLSocket_poll_t;

// Poll event bits. The first three may be requested; the rest are only returned.
#define VPLSOCKET_POLL_RDNORM  0x001  // readable
#define VPLSOCKET_POLL_RDPRI   0x002  // urgent data readable
#define VPLSOCKET_POLL_OUT     0x004  // writable
#define VPLSOCKET_POLL_ERR     0x100  // error
#define VPLSOCKET_POLL_HUP     0x200  // hung up
#define VPLSOCKET_POLL_INVALID 0x400  // not an open socket

// Families, types and the system's option levels, options and shutdown directions.
#define VPL_PF_INET            AF_INET
#define VPLSOCKET_STREAM       SOCK_STREAM
#define VPLSOCKET_DGRAM        SOCK_DGRAM
#define VPLSOCKET_SOL_SOCKET   SOL_SOCKET
#define VPLSOCKET_SO_REUSEADDR SO_REUSEADDR
#define VPLSOCKET_SO_REUSEPORT SO_REUSEPORT
#define VPLSOCKET_SO_ERROR     SO_ERROR
#define VPLSOCKET_SO_SNDBUF    SO_SNDBUF
#define VPLSOCKET_SO_RCVBUF    SO_RCVBUF
#define VPLSOCKET_SO_SNDTIMEO  SO_SNDTIMEO  // a struct timeval: a send that can hand over nothing for that long fails
#define VPLSOCKET_SO_RCVTIMEO  SO_RCVTIMEO  // a struct timeval: a blocking receive or accept that gets nothing for that long fails with VPL_ERR_AGAIN
#define VPLSOCKET_SO_LINGER    SO_LINGER    // a struct linger: {1, 0} makes the close a reset
#define VPLSOCKET_IPPROTO_TCP  IPPROTO_TCP
#define VPLSOCKET_TCP_NODELAY  TCP_NODELAY
#define VPLSOCKET_SHUT_RD      SHUT_RD
#define VPLSOCKET_SHUT_WR      SHUT_WR
#define VPLSOCKET_SHUT_RDWR    SHUT_RDWR

// The result of VPLSocket_SetKeepAlive: keep-alive tuning is not supported here.
#define VPLSOCKET_KEEPALIVE_UNSUPPORTED (-1)

// Default connect time-outs of VPLSocket_Connect.
#define VPLSOCKET_CONNECT_TIMEOUT_LOCAL  ((VPLTime_t)1000000)  // 1 s
#define VPLSOCKET_CONNECT_TIMEOUT_REMOTE ((VPLTime_t)5000000)  // 5 s

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Creating and closing

// Creates a socket of the family (VPL_PF_INET) and type (VPLSOCKET_STREAM or _DGRAM),
// non-blocking when `nonBlocking` is non-zero. Writes through it never raise SIGPIPE.
// Returns the socket, or VPLSOCKET_INVALID (not an error code) when the system refuses
// or the socket cannot be made non-blocking (it is closed again then). The caller owns
// the socket and closes it with VPLSocket_Close.
VPLSocket__t VPLSocket_Create(int family, int type, int nonBlocking);

// Creates a non-blocking IPv4 stream socket with SO_REUSEADDR and TCP_NODELAY on. With
// `addr` VPLNET_ADDR_INVALID and `port` 0 it is returned unbound; otherwise it is bound to
// `addr` (network byte order) and `port` (HOST byte order; 0 lets the system choose). A
// socket asked for 127.0.0.1 is bound to 127.0.0.1 and is reachable only from this
// device; ask for VPLNET_ADDR_ANY to listen on every interface. When binding fails the
// socket is closed and VPLSOCKET_INVALID returned. The caller owns the socket.
VPLSocket__t VPLSocket_CreateTcp(VPLNet_addr_t addr, VPLNet_port_t port);

// Shuts both directions down and closes the socket; reports as information how many
// bytes were still unsent or unread when either count is not 0. Returns 0,
// VPL_ERR_BADF for VPLSOCKET_INVALID, or the translated error of a failing close (the
// descriptor is released in every case: do not close it again).
int VPLSocket_Close(VPLSocket__t socket);

// Shuts down reading, writing or both (VPLSOCKET_SHUT_*). 0, VPL_ERR_BADF for
// VPLSOCKET_INVALID, or the translated error.
int VPLSocket_Shutdown(VPLSocket__t socket, int how);

// ---------------------------------------------------------------------------------------
// Options

// Sets a socket option; `level` and `option` are the system's values (VPLSOCKET_*).
// 0, VPL_ERR_BADF, or the translated error.
int VPLSocket_SetSockOpt(VPLSocket__t socket, int level, int option, const void* value, unsigned int length);

// Reads a socket option into `value` (`length` bytes available). The pending-error
// option (VPLSOCKET_SO_ERROR, an int) comes back translated into a code of vpl_error.h
// (0 stays 0) and is cleared on the socket, as the system does. 0, VPL_ERR_BADF,
// VPL_ERR_INVALID for a null value, or the translated error.
int VPLSocket_GetSockOpt(VPLSocket__t socket, int level, int option, void* value, unsigned int length);

// TCP keep-alive tuning is not supported on this platform: sets nothing and always
// returns VPLSOCKET_KEEPALIVE_UNSUPPORTED. Callers log the failure and go on.
int VPLSocket_SetKeepAlive(VPLSocket__t socket, int enable, int waitSec, int intervalSec);

// ---------------------------------------------------------------------------------------
// Addresses

// Binds the socket to the record's address and port (both network byte order):
// VPLNET_ADDR_ANY for every local interface, 127.0.0.1 for this device only. 0,
// VPL_ERR_BADF, VPL_ERR_INVALID for a null record, or the translated error.
int VPLSocket_Bind(VPLSocket__t socket, const VPLSocket_addr_t* addr);

// The socket's local IPv4 address (VPLNET_ADDR_INVALID on failure) and local port
// (network byte order; 0 on failure).
VPLNet_addr_t VPLSocket_GetAddr(VPLSocket__t socket);
VPLNet_port_t VPLSocket_GetPort(VPLSocket__t socket);

// The connected peer's IPv4 address (VPLNET_ADDR_INVALID on failure) and port (network
// byte order; 0 on failure).
VPLNet_addr_t VPLSocket_GetPeerAddr(VPLSocket__t socket);
VPLNet_port_t VPLSocket_GetPeerPort(VPLSocket__t socket);

// Writes the dotted text of *addr into buf and returns buf. When the text does not fit,
// buf is zero-filled and null returned. Null (nothing written) when any argument is null
// or bufSize is 0.
char* VPLNet_AddrToString(const VPLNet_addr_t* addr, char* buf, size_t bufSize);

// ---------------------------------------------------------------------------------------
// Connecting and accepting

// Connects with the default time-outs: 1 s for local addresses, 5 s for remote ones
// (see VPLSocket_ConnectWithTimeouts). `addrSize` is the caller's size of the record.
int VPLSocket_Connect(VPLSocket__t socket, const VPLSocket_addr_t* addr, size_t addrSize);

// VPLSocket_ConnectWithTimeouts with the caller's time-outs.
int VPLSocket_ConnectWithTimeout(VPLSocket__t socket, const VPLSocket_addr_t* addr, size_t addrSize,
                                 VPLTime_t localTimeout, VPLTime_t remoteTimeout);

// Connects and waits until connected, failed or timed out. The address is local when it
// is in 10/8, 172.16/12, 192.168/16 or 169.254/16 or is exactly 127.0.0.1 (other 127
// addresses count as remote); the time-out is `localTimeout` for a local address and
// `remoteTimeout` otherwise (VPLTIME_INVALID: no deadline). The wait is bounded on
// blocking sockets too: such a socket is non-blocking during the call and blocking again
// afterwards. Returns 0 once the system reports the socket connected with no pending
// error; the translated error of a failed attempt at once (VPL_ERR_CONNREFUSED for a
// refused connect); VPL_ERR_TIMEOUT when the deadline passes. VPL_ERR_BADF for
// VPLSOCKET_INVALID, VPL_ERR_INVALID for a null record. After a failure the socket's
// state is unspecified: close it.
int VPLSocket_ConnectWithTimeouts(VPLSocket__t socket, const VPLSocket_addr_t* addr, VPLTime_t localTimeout,
                                  VPLTime_t remoteTimeout);

// One connect attempt: 0 when connected at once, VPL_ERR_BUSY while a non-blocking
// connect goes on in the background (poll for writability, then read
// VPLSOCKET_SO_ERROR), else the translated error. VPL_ERR_BADF, VPL_ERR_INVALID for a
// null record.
int VPLSocket_ConnectNowait(VPLSocket__t socket, const VPLSocket_addr_t* addr, size_t addrSize);

// Listens with the given backlog. 0, VPL_ERR_BADF, or the translated error.
int VPLSocket_Listen(VPLSocket__t socket, int backlog);

// Accepts one connection. Reports the listening socket's local address and port as
// information first. *connectedSocket receives the new socket (VPLSOCKET_INVALID on
// failure); it is blocking or non-blocking like the listening socket and owned by the
// caller. When `addr` is non-null and `addrSize` equals sizeof(VPLSocket_addr_t), the
// record is filled with the peer's family, address and port; with another size it is
// left alone (the connection is still accepted). 0; VPL_ERR_INVALID for a null
// connectedSocket; VPL_ERR_BADF for VPLSOCKET_INVALID; VPL_ERR_AGAIN when nothing waits
// on a non-blocking socket; or the translated error.
int VPLSocket_Accept(VPLSocket__t socket, VPLSocket_addr_t* addr, size_t addrSize, VPLSocket__t* connectedSocket);

// ---------------------------------------------------------------------------------------
// Data

// One send of at most `length` bytes (at most INT_MAX per call). Returns the bytes sent,
// VPL_ERR_BADF, VPL_ERR_AGAIN when a non-blocking socket cannot take data now, or the
// translated error (VPL_ERR_PIPE when the peer has gone; no signal is raised).
int VPLSocket_Send(VPLSocket__t socket, const void* data, size_t length);

// One receive of at most `length` bytes (at most INT_MAX per call). Returns the bytes
// received (0 when the peer closed), VPL_ERR_BADF, VPL_ERR_AGAIN when nothing is there on
// a non-blocking socket, or the translated error.
int VPLSocket_Recv(VPLSocket__t socket, void* buffer, size_t length);

// Sends one datagram to the record's address and port. Bytes sent, VPL_ERR_BADF,
// VPL_ERR_INVALID for a null record, or the translated error.
int VPLSocket_SendTo(VPLSocket__t socket, const void* data, size_t length, const VPLSocket_addr_t* addr);

// Receives one datagram. When `addr` is non-null and `addrSize` equals
// sizeof(VPLSocket_addr_t), it is filled with the sender's family, address and port.
// Bytes received, VPL_ERR_BADF, or the translated error.
int VPLSocket_RecvFrom(VPLSocket__t socket, void* buffer, size_t length, VPLSocket_addr_t* addr, size_t addrSize);

// Waits until one of the `count` entries has an event or the time-out passes. The
// requested events are reduced to the three requestable bits and the returned events
// cleared first; afterwards both fields are rewritten in the VPLSOCKET_POLL_* bits. The
// time-out is taken in whole milliseconds (rounded down, at most 0x7FFFFFFF);
// VPLTIME_INVALID waits without end. Returns the number of entries with returned events,
// 0 when the time-out passed, VPL_ERR_INVALID for a null array or a negative count, or
// the translated error (VPL_ERR_INTR when interrupted).
int VPLSocket_Poll(VPLSocket_poll_t* entries, int count, VPLTime_t timeout);

// Writes the whole buffer, waiting for writability before each send (and 5 ms after a
// send that took nothing), within `timeout` in total (VPLTIME_INVALID: no limit).
// Returns `length` when everything was written; the bytes written so far when a send
// took 0 bytes; VPL_ERR_TIMEOUT when the time ran out (some bytes may have gone out);
// VPL_ERR_BADF; VPL_ERR_INVALID for null data with a non-zero length or a length above
// INT_MAX; or the translated error of a failing poll or send.
// A negative result leaves the byte stream in an unknown state (part of the buffer may
// have been sent): the caller must close the connection and not write to it again.
int VPLSocket_Write(VPLSocket__t socket, const void* data, size_t length, VPLTime_t timeout);

// ---------------------------------------------------------------------------------------
// Name lookup

// Looks up the IPv4 addresses of `hostName` and returns one of them (network byte
// order): one drawn at random (rand(), seeded by VPL_Init) among the answers other than
// 127.0.0.1, or, when there are none, the last answer (127.0.0.1 for the loopback name).
// VPLNET_ADDR_INVALID for a null name, a failed lookup or an empty answer. Blocks the
// calling thread for as long as the system resolver takes.
VPLNet_addr_t VPLNet_ResolveAddress(const char* hostName);

// Fixed IPv4 answers for host names, consulted by VPLNet_ResolveAddress before the
// system resolver (names compare without regard to case): entries "HOST:ADDRESS" with a
// dotted IPv4 address, separated by commas or white space. Each call replaces the whole
// map; an empty text or null clears it. VPL_ERR_INVALID for a malformed entry, leaving
// the map unchanged; else VPL_OK. Safe to call from any thread. Tests and the embedded
// loopback cloud use it so that raw-socket clients reach real host names on loopback.
int VPLNet_SetHostMap(const char* entries);

#ifdef __cplusplus
}
#endif

#endif
