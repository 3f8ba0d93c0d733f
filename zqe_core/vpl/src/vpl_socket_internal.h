// Pieces of the socket calls that are decided without a socket, kept apart so that their
// rules can be checked directly.
#ifndef ZQE_VPL_SOCKET_INTERNAL_H
#define ZQE_VPL_SOCKET_INTERNAL_H

#include <netdb.h>

#include "vpl_socket.h"

namespace vpl_socket {

// True for 10/8, 172.16/12, 192.168/16, 169.254/16 and exactly 127.0.0.1 (network byte
// order); these get the local connect time-out.
bool isLocalAddress(VPLNet_addr_t addr);

// A poll time-out in whole milliseconds: rounded down, at most 0x7FFFFFFF; -1 (wait
// without end) for VPLTIME_INVALID.
int pollTimeoutMillis(VPLTime_t timeout);

// The lookup's choice among resolver answers: the k-th IPv4 answer other than 127.0.0.1
// with k = draw() mod their count, or the last IPv4 answer when there is none such;
// VPLNET_ADDR_INVALID for a list without IPv4 answers.
VPLNet_addr_t pickResolvedAddress(const struct addrinfo* answers, int (*draw)());

}  // namespace vpl_socket

#endif
