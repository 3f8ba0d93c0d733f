// Inner seams of the ext tunnel service, for its tests.
#ifndef ZQE_TS_EXT_SERVER_H
#define ZQE_TS_EXT_SERVER_H

#include <sys/types.h>

#include <cstdint>

namespace ts_ext {

// The user id of the process at the other end of an accepted loopback TCP socket: the
// socket's credentials when the system keeps them, else the owner of the client's socket
// as the system's TCP table lists it. 0, or -1 when it cannot be found.
int PeerUid(int socket, uid_t* uid);

// The user whose clients are served: -1 (the default) for the daemon's own user.
void SetServedUidForTest(int64_t uid);

}  // namespace ts_ext

#endif
