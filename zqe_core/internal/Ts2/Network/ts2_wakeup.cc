#include "ts2_wakeup.h"

#include <sys/socket.h>
#include <unistd.h>

namespace Ts2::Network {

Wakeup::Wakeup() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
    }
}

Wakeup::~Wakeup() {
    for (int fd : fds_) {
        if (fd >= 0) close(fd);
    }
}

void Wakeup::Signal() {
    const char byte = 1;
    // A full pipe already wakes the reader; a failed write changes nothing.
    if (fds_[1] >= 0) (void)!send(fds_[1], &byte, 1, MSG_NOSIGNAL);
}

void Wakeup::Clear() {
    char buf[64];
    while (fds_[0] >= 0 && recv(fds_[0], buf, sizeof(buf), 0) > 0) {
    }
}

}  // namespace Ts2::Network
