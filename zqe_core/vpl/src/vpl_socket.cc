// IPv4 sockets over the POSIX calls. Linux has no per-socket option against SIGPIPE, so
// every send carries MSG_NOSIGNAL instead.
#include "vpl_socket.h"

#include "vpl_error.h"
#include "vpl_internal.h"
#include "vpl_plat.h"
#include "vpl_socket_internal.h"
#include "vpl_th.h"
#include "vpl_time.h"
#include "vplex_trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using vpl_internal::kUsPerMs;

namespace {

// poll takes its timeout as an int of milliseconds; longer waits are cut to this, about 24.8 days.
constexpr int kMaxPollMillis = 0x7FFFFFFF;
constexpr VPLTime_t kWriteRetryDelay = 5000;  // after a send that took nothing
// The error, hang-up and invalid bits are left out because poll reports them without being asked.
constexpr uint16_t kRequestable = VPLSOCKET_POLL_RDNORM | VPLSOCKET_POLL_RDPRI | VPLSOCKET_POLL_OUT;

// Has to be called straight after the failed call, before something else changes errno.
int socketError() { return VPLError_XlatErrno(errno); }

std::string lowerCase(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // become; hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// VPLNet_SetHostMap replaces the names as a whole and VPLNet_ResolveAddress reads them, both under
// the mutex.
struct HostMap {
    std::mutex mutex;
    std::map<std::string, VPLNet_addr_t> names;  // lower-case name -> address
};

HostMap& hostMap() {
    static HostMap* map = new HostMap;  // never destroyed: lookups may run during exit
    return *map;
}

// The first checks of every call that takes a socket and an address record.
int checkTarget(VPLSocket__t socket, const VPLSocket_addr_t* addr) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    return addr == nullptr ? VPL_ERR_INVALID : VPL_OK;
}

// Address and port are copied unchanged, so both must already be in network byte order.
sockaddr_in toSockaddr(VPLNet_addr_t addr, VPLNet_port_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return sa;
}

bool isNonBlocking(int fd) {
    // A failed fcntl counts as blocking.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int setNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    // Changes the one flag and keeps the others; when the mode is already right, the second system
    // call is saved.
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags ? 0 : fcntl(fd, F_SETFL, wanted);
}

// Whole milliseconds left until the deadline, rounded up so that a wait never ends just
// short of it and turns into a spin; 0 once it has passed, -1 without a deadline.
int millisUntil(VPLTime_t deadline) {
    if (deadline == VPLTIME_INVALID) {
        return -1;
    }
    const VPLTime_t now = VPLTime_GetMonotonicTime();
    if (now >= deadline) {
        return 0;
    }
    // With 1 microsecond left this gives (1 + 999) / 1000 = 1, and with 2500 left it gives 3.
    const VPLTime_t left = (deadline - now + kUsPerMs - 1) / kUsPerMs;
    return left > static_cast<VPLTime_t>(kMaxPollMillis) ? kMaxPollMillis : static_cast<int>(left);
}

VPLTime_t deadlineAfter(VPLTime_t start, VPLTime_t timeout) {
    // VPLTIME_INVALID stands for no deadline, and a sum that would pass it is treated the same
    // way. Comparing against the difference avoids computing a sum that could wrap around.
    if (timeout == VPLTIME_INVALID || start > VPLTIME_INVALID - timeout) {
        return VPLTIME_INVALID;
    }
    return start + timeout;
}

// Restores a blocking socket that a connect made non-blocking for its bounded wait.
class BlockingModeGuard {
public:
    explicit BlockingModeGuard(int fd) : fd_(fd) {}
    BlockingModeGuard(const BlockingModeGuard&) = delete;
    BlockingModeGuard& operator=(const BlockingModeGuard&) = delete;
    int makeNonBlocking() {
        // A socket that is non-blocking already is left out of the restore, so it keeps the mode
        // its caller chose.
        if (isNonBlocking(fd_)) {
            return 0;
        }
        if (setNonBlocking(fd_, true) != 0) {
            return -1;
        }
        restore_ = true;
        return 0;
    }
    // Runs on each way out of the connect, time-outs included. Return values are computed before
    // it runs, so an errno changed by fcntl here does not reach them.
    ~BlockingModeGuard() {
        if (restore_) {
            setNonBlocking(fd_, false);
        }
    }

private:
    int fd_;
    bool restore_ = false;
};

// One connect attempt and, while it is in progress, the wait for its outcome. Returns
// the attempt's errno value: 0 when connected.
int connectAttempt(int fd, const sockaddr_in& sa, VPLTime_t deadline) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
        return 0;
    }
    const int err = errno;
    // Reached when a repeated call finds that the earlier attempt has completed meanwhile.
    if (err == EISCONN) {
        return 0;
    }
    // EINPROGRESS means that this call started the connect, EALREADY that an earlier one is still
    // running. Both lead to the same wait; other errors are final for this attempt.
    if (err != EINPROGRESS && err != EALREADY) {
        return err;
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, millisUntil(deadline));
    // The caller compares the clock with its deadline before it gives up, because the system can
    // report the same error earlier.
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return errno != 0 ? errno : EINTR;
    }
    // Woken: only the pending error tells whether the connect worked. A refused or reset
    // connect also wakes the poll (with an error or hang-up event).
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Reading SO_ERROR also clears it, so the value has to be passed on from here.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return errno;
    }
    if (pending != 0) {
        return pending;
    }
    if ((entry.revents & POLLOUT) != 0) {
        return 0;
    }
    // An event without an error and without writability: ask connect itself again.
    return EALREADY;
}

// The socket's IPv4 name from getsockname (its own end) or getpeername (the other end).
bool socketName(VPLSocket__t socket, int (*getName)(int, sockaddr*, socklen_t*), sockaddr_in* sa) {
    socklen_t length = sizeof(*sa);
    // The family check rejects sockets of other kinds, whose longer names were cut to the size of
    // sockaddr_in.
    return socket != VPLSOCKET_INVALID && getName(socket, reinterpret_cast<sockaddr*>(sa), &length) == 0 &&
           sa->sin_family == AF_INET;
}

bool localName(VPLSocket__t socket, sockaddr_in* sa) { return socketName(socket, getsockname, sa); }

bool peerName(VPLSocket__t socket, sockaddr_in* sa) { return socketName(socket, getpeername, sa); }

void fillRecord(VPLSocket_addr_t* record, size_t recordSize, const sockaddr_in& sa) {
    // A null record or one of an unexpected size is left untouched without an error, so the
    // calling function still succeeds.
    if (record != nullptr && recordSize == sizeof(VPLSocket_addr_t)) {
        record->family = VPL_PF_INET;
        record->addr = sa.sin_addr.s_addr;
        record->port = sa.sin_port;
    }
}

}  // namespace

namespace vpl_socket {

bool isLocalAddress(VPLNet_addr_t addr) {
    const uint32_t host = ntohl(addr);
    const uint32_t a = host >> 24;
    const uint32_t b = (host >> 16) & 0xFF;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
           host == INADDR_LOOPBACK;
}

int pollTimeoutMillis(VPLTime_t timeout) {
    if (timeout == VPLTIME_INVALID) {
        return -1;
    }
    // Rounds down, unlike millisUntil: 1500 microseconds become 1 ms, and anything below 1000
    // becomes 0, a check without waiting.
    const VPLTime_t millis = timeout / kUsPerMs;
    return millis > static_cast<VPLTime_t>(kMaxPollMillis) ? kMaxPollMillis : static_cast<int>(millis);
}

VPLNet_addr_t pickResolvedAddress(const struct addrinfo* answers, int (*draw)()) {
    const VPLNet_addr_t loopback = htonl(INADDR_LOOPBACK);
    std::vector<VPLNet_addr_t> candidates;
    // Holds the last IPv4 answer, loopback included. It becomes the result when there is no other
    // candidate, and stays invalid when there was no IPv4 answer at all.
    VPLNet_addr_t last = VPLNET_ADDR_INVALID;
    for (const addrinfo* ai = answers; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in sa;
        // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
        // trouble.
        std::memcpy(&sa, ai->ai_addr, sizeof(sa));
        last = sa.sin_addr.s_addr;
        if (last != loopback) {
            candidates.push_back(last);
        }
    }
    if (candidates.empty()) {
        return last;
    }
    // Drawn only when there is a candidate, so the remainder below does not divide by zero. A draw
    // of 7 with three candidates picks index 1. The cast to unsigned keeps a negative draw from
    // giving a bad index.
    const int k = draw();
    return candidates[static_cast<size_t>(static_cast<unsigned int>(k)) % candidates.size()];
}

}  // namespace vpl_socket

extern "C" {

VPLSocket__t VPLSocket_Create(int family, int type, int nonBlocking) {
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started with exec.
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return VPLSOCKET_INVALID;
    }
    if (nonBlocking != 0 && setNonBlocking(fd, true) != 0) {
        // The caller gets no handle on this path, so the descriptor has to be closed here.
        close(fd);
        return VPLSOCKET_INVALID;
    }
    return fd;
}

// The port is taken in host order here and converted for the record, whereas VPLSocket_addr_t
// holds network order. The address is in network order in both places. The new socket is
// non-blocking.
VPLSocket__t VPLSocket_CreateTcp(VPLNet_addr_t addr, VPLNet_port_t port) {
    const VPLSocket__t fd = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
    if (fd == VPLSOCKET_INVALID) {
        return VPLSOCKET_INVALID;
    }
    // Both options are best effort and their results are ignored. Address reuse has to be set
    // before the bind to have an effect on it.
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Without address and port the socket stays unbound, and the system picks both on connect.
    if (addr == VPLNET_ADDR_INVALID && port == VPLNET_PORT_ANY) {
        return fd;
    }
    // A port without an address is a port on every interface.
    VPLSocket_addr_t record{VPL_PF_INET, addr == VPLNET_ADDR_INVALID ? VPLNET_ADDR_ANY : addr, htons(port)};
    if (VPLSocket_Bind(fd, &record) != VPL_OK) {
        close(fd);
        return VPLSOCKET_INVALID;
    }
    return fd;
}

int VPLSocket_Close(VPLSocket__t socket) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    int unread = 0;
    int unsent = 0;
    // The counts serve only the report. A socket that does not support the query, such as a
    // listening one, counts as having nothing pending.
    if (ioctl(socket, FIONREAD, &unread) != 0) {
        unread = 0;
    }
    if (ioctl(socket, TIOCOUTQ, &unsent) != 0) {
        unsent = 0;
    }
    if (unread != 0 || unsent != 0) {
        VPL_REPORT_INFO("Closing socket %d with %d bytes pending send and %d bytes pending receive.", socket, unsent,
                        unread);
    }
    (void)shutdown(socket, SHUT_RDWR);
    // Linux gives up the descriptor even when close reports an error, so the caller must not close
    // it again: the number may already belong to another file.
    if (close(socket) != 0) {
        return socketError();
    }
    return VPL_OK;
}

int VPLSocket_Shutdown(VPLSocket__t socket, int how) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    return shutdown(socket, how) == 0 ? VPL_OK : socketError();
}

int VPLSocket_SetSockOpt(VPLSocket__t socket, int level, int option, const void* value, unsigned int length) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    return setsockopt(socket, level, option, value, length) == 0 ? VPL_OK : socketError();
}

int VPLSocket_GetSockOpt(VPLSocket__t socket, int level, int option, void* value, unsigned int length) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    if (value == nullptr) {
        return VPL_ERR_INVALID;
    }
    // The length is passed by value, so the caller does not learn how many bytes were really
    // written.
    socklen_t actual = length;
    if (getsockopt(socket, level, option, value, &actual) != 0) {
        return socketError();
    }
    // The pending error is an errno value and is translated in place, so callers can compare it
    // with VPL codes. Reading it clears it in the socket. memcpy is used because the caller's
    // buffer may not be aligned for an int.
    if (level == SOL_SOCKET && option == SO_ERROR && actual >= sizeof(int)) {
        int pending = 0;
        std::memcpy(&pending, value, sizeof(pending));
        pending = VPLError_XlatErrno(pending);
        std::memcpy(value, &pending, sizeof(pending));
    }
    return VPL_OK;
}

// Leaves the socket alone and gives the same code for any arguments.
int VPLSocket_SetKeepAlive(VPLSocket__t, int, int, int) { return VPLSOCKET_KEEPALIVE_UNSUPPORTED; }

int VPLSocket_Bind(VPLSocket__t socket, const VPLSocket_addr_t* addr) {
    if (const int rc = checkTarget(socket, addr); rc != VPL_OK) {
        return rc;
    }
    const sockaddr_in sa = toSockaddr(addr->addr, addr->port);
    return bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? VPL_OK : socketError();
}

// This and the three look-ups below return values in network byte order, as the system holds them.
// They have no error code: an invalid socket, a failed call and a family other than IPv4 all give
// the same fallback value.
VPLNet_addr_t VPLSocket_GetAddr(VPLSocket__t socket) {
    sockaddr_in sa{};
    return localName(socket, &sa) ? sa.sin_addr.s_addr : VPLNET_ADDR_INVALID;
}

VPLNet_port_t VPLSocket_GetPort(VPLSocket__t socket) {
    sockaddr_in sa{};
    return localName(socket, &sa) ? sa.sin_port : VPLNET_PORT_ANY;
}

VPLNet_addr_t VPLSocket_GetPeerAddr(VPLSocket__t socket) {
    sockaddr_in sa{};
    return peerName(socket, &sa) ? sa.sin_addr.s_addr : VPLNET_ADDR_INVALID;
}

VPLNet_port_t VPLSocket_GetPeerPort(VPLSocket__t socket) {
    sockaddr_in sa{};
    return peerName(socket, &sa) ? sa.sin_port : VPLNET_PORT_ANY;
}

char* VPLNet_AddrToString(const VPLNet_addr_t* addr, char* buf, size_t bufSize) {
    if (addr == nullptr || buf == nullptr || bufSize == 0) {
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = *addr;
    if (inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr || std::strlen(text) >= bufSize) {
        std::memset(buf, 0, bufSize);
        return nullptr;
    }
    std::memcpy(buf, text, std::strlen(text) + 1);
    return buf;
}

int VPLSocket_Connect(VPLSocket__t socket, const VPLSocket_addr_t* addr, size_t addrSize) {
    return VPLSocket_ConnectWithTimeout(socket, addr, addrSize, VPLSOCKET_CONNECT_TIMEOUT_LOCAL,
                                        VPLSOCKET_CONNECT_TIMEOUT_REMOTE);
}

// The size argument is ignored; it is accepted for the signature alone.
int VPLSocket_ConnectWithTimeout(VPLSocket__t socket, const VPLSocket_addr_t* addr, size_t,
                                 VPLTime_t localTimeout, VPLTime_t remoteTimeout) {
    return VPLSocket_ConnectWithTimeouts(socket, addr, localTimeout, remoteTimeout);
}

int VPLSocket_ConnectWithTimeouts(VPLSocket__t socket, const VPLSocket_addr_t* addr, VPLTime_t localTimeout,
                                  VPLTime_t remoteTimeout) {
    if (const int rc = checkTarget(socket, addr); rc != VPL_OK) {
        return rc;
    }
    const VPLTime_t timeout = vpl_socket::isLocalAddress(addr->addr) ? localTimeout : remoteTimeout;
    // Fixed once, so all attempts in the loop share one time budget. The clock is compared after
    // an attempt, so a timeout of 0 still makes one.
    const VPLTime_t deadline = deadlineAfter(VPLTime_GetMonotonicTime(), timeout);
    // The wait is bounded by polling, which a blocking socket would bypass.
    BlockingModeGuard mode(socket);
    if (mode.makeNonBlocking() != 0) {
        return socketError();
    }
    const sockaddr_in sa = toSockaddr(addr->addr, addr->port);
    for (;;) {
        const int err = connectAttempt(socket, sa, deadline);
        // EALREADY: still in progress. A time-out may be the system's own, shorter than
        // ours: both go on until our deadline.
        if (err != EALREADY) {
            // Success leaves here as well, since errno value 0 translates to VPL_OK.
            const int code = VPLError_XlatErrno(err);
            if (code != VPL_ERR_TIMEOUT) {
                return code;
            }
        }
        // Without a deadline a time-out from the system just starts another attempt, and the loop
        // ends with success or a different error.
        if (deadline != VPLTIME_INVALID && VPLTime_GetMonotonicTime() >= deadline) {
            return VPL_ERR_TIMEOUT;
        }
    }
}

// Leaves the blocking mode as it is. On a non-blocking socket the usual result is the code for
// EINPROGRESS; the caller then waits until the socket is writable and reads SO_ERROR for the
// outcome. A blocking socket waits inside connect.
int VPLSocket_ConnectNowait(VPLSocket__t socket, const VPLSocket_addr_t* addr, size_t) {
    if (const int rc = checkTarget(socket, addr); rc != VPL_OK) {
        return rc;
    }
    const sockaddr_in sa = toSockaddr(addr->addr, addr->port);
    return connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? VPL_OK : socketError();
}

int VPLSocket_Listen(VPLSocket__t socket, int backlog) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    return listen(socket, backlog) == 0 ? VPL_OK : socketError();
}

int VPLSocket_Accept(VPLSocket__t socket, VPLSocket_addr_t* addr, size_t addrSize, VPLSocket__t* connectedSocket) {
    if (VPL_GetReportCallback() != nullptr) {
        // Each look-up is a system call: made only when someone takes the report.
        VPL_REPORT_INFO("VPLSocket_Accept Address: %d.", static_cast<int>(VPLSocket_GetAddr(socket)));
        VPL_REPORT_INFO("VPLSocket_Accept Port: %d.", static_cast<int>(VPLSocket_GetPort(socket)));
    }
    if (connectedSocket == nullptr) {
        return VPL_ERR_INVALID;
    }
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // carried over here by hand.
    const int flags = SOCK_CLOEXEC | (isNonBlocking(socket) ? SOCK_NONBLOCK : 0);
    const int fd = accept4(socket, reinterpret_cast<sockaddr*>(&sa), &length, flags);
    *connectedSocket = fd < 0 ? VPLSOCKET_INVALID : fd;
    if (fd < 0) {
        return socketError();
    }
    // A record of the wrong size is skipped, but the connection is still handed out and belongs to
    // the caller.
    fillRecord(addr, addrSize, sa);
    return VPL_OK;
}

int VPLSocket_Send(VPLSocket__t socket, const void* data, size_t length) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    // Capped because the count is returned as an int. The system may take fewer bytes than
    // offered, so callers have to compare the result with their length; VPLSocket_Write does that
    // in a loop.
    const ssize_t sent = send(socket, data, std::min(length, static_cast<size_t>(INT_MAX)), MSG_NOSIGNAL);
    return sent < 0 ? socketError() : static_cast<int>(sent);
}

int VPLSocket_Recv(VPLSocket__t socket, void* buffer, size_t length) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    // On a stream socket 0 means that the other end has finished sending, or that the length was
    // 0.
    const ssize_t received = recv(socket, buffer, std::min(length, static_cast<size_t>(INT_MAX)), 0);
    return received < 0 ? socketError() : static_cast<int>(received);
}

int VPLSocket_SendTo(VPLSocket__t socket, const void* data, size_t length, const VPLSocket_addr_t* addr) {
    if (const int rc = checkTarget(socket, addr); rc != VPL_OK) {
        return rc;
    }
    const sockaddr_in sa = toSockaddr(addr->addr, addr->port);
    const ssize_t sent = sendto(socket, data, std::min(length, static_cast<size_t>(INT_MAX)), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    return sent < 0 ? socketError() : static_cast<int>(sent);
}

int VPLSocket_RecvFrom(VPLSocket__t socket, void* buffer, size_t length, VPLSocket_addr_t* addr, size_t addrSize) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    sockaddr_in sa{};
    socklen_t saLength = sizeof(sa);
    const ssize_t received = recvfrom(socket, buffer, std::min(length, static_cast<size_t>(INT_MAX)), 0,
                                      reinterpret_cast<sockaddr*>(&sa), &saLength);
    if (received < 0) {
        return socketError();
    }
    // For a connected TCP socket recvfrom does not fill in an address. The family then stays 0 and
    // the caller's record is not touched.
    if (sa.sin_family == AF_INET) {
        fillRecord(addr, addrSize, sa);
    }
    return static_cast<int>(received);
}

int VPLSocket_Poll(VPLSocket_poll_t* entries, int count, VPLTime_t timeout) {
    if (entries == nullptr || count < 0) {
        return VPL_ERR_INVALID;
    }
    std::vector<pollfd> fds(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Narrows the caller's own entry, so unsupported request bits are gone after the call.
        entries[i].events &= kRequestable;
        entries[i].revents = 0;
        short events = 0;
        if ((entries[i].events & VPLSOCKET_POLL_RDNORM) != 0) events |= POLLIN;
        if ((entries[i].events & VPLSOCKET_POLL_RDPRI) != 0) events |= POLLPRI;
        if ((entries[i].events & VPLSOCKET_POLL_OUT) != 0) events |= POLLOUT;
        fds[static_cast<size_t>(i)] = pollfd{entries[i].fd, events, 0};
    }
    const int ready = poll(fds.data(), static_cast<nfds_t>(count), vpl_socket::pollTimeoutMillis(timeout));
    // A wait interrupted by a signal ends here too. The revents fields were set to 0 above, so no
    // old result remains.
    if (ready < 0) {
        return socketError();
    }
    for (int i = 0; i < count; ++i) {
        const short got = fds[static_cast<size_t>(i)].revents;
        uint16_t bits = 0;
        if ((got & POLLIN) != 0) bits |= VPLSOCKET_POLL_RDNORM;
        if ((got & POLLPRI) != 0) bits |= VPLSOCKET_POLL_RDPRI;
        if ((got & POLLOUT) != 0) bits |= VPLSOCKET_POLL_OUT;
        // This bit and the two after it can appear in an entry that requested nothing, so callers
        // have to check for them even when waiting just to read.
        if ((got & POLLERR) != 0) bits |= VPLSOCKET_POLL_ERR;
        if ((got & POLLHUP) != 0) bits |= VPLSOCKET_POLL_HUP;
        if ((got & POLLNVAL) != 0) bits |= VPLSOCKET_POLL_INVALID;
        entries[i].revents = bits;
    }
    return ready;
}

int VPLSocket_Write(VPLSocket__t socket, const void* data, size_t length, VPLTime_t timeout) {
    if (socket == VPLSOCKET_INVALID) {
        return VPL_ERR_BADF;
    }
    // The number of bytes written is returned as an int, so longer data is refused up front.
    if ((data == nullptr && length != 0) || length > static_cast<size_t>(INT_MAX)) {
        return VPL_ERR_INVALID;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const VPLTime_t deadline = deadlineAfter(VPLTime_GetMonotonicTime(), timeout);
    size_t written = 0;
    // Each round waits for room, sends what fits and moves on. A length of 0 skips the loop and
    // returns 0 without touching the socket.
    while (written < length) {
        pollfd entry{socket, POLLOUT, 0};
        const int ready = poll(&entry, 1, millisUntil(deadline));
        if (ready < 0) {
            return socketError();
        }
        if (ready == 0) {
            return VPL_ERR_TIMEOUT;
        }
        const VPLTime_t sentAt = VPLTime_GetMonotonicTime();
        // Noted before the send, so a round that begins at the deadline still gets one try. With a
        // timeout of 0, data that fits in one send succeeds; if a rest remains, the call times
        // out.
        const bool late = deadline != VPLTIME_INVALID && sentAt >= deadline;
        const int sent = VPLSocket_Send(socket, bytes + written, length - written);
        if (sent == 0) {
            return static_cast<int>(written);
        }
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            if (written < length && late) {
                // The bytes already sent are not reported, so after this code the caller cannot
                // tell how far the stream got.
                return VPL_ERR_TIMEOUT;
            }
            continue;
        }
        if (sent == VPL_ERR_AGAIN) {
            if (late) {
                return VPL_ERR_TIMEOUT;
            }
            // poll said there was room, yet send took nothing. Without the 5 ms pause the loop
            // could spin on that state.
            VPLThread_Sleep(kWriteRetryDelay);
            continue;
        }
        VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_SOCKET, "VPLSocket_Send failed: %d", sent);
        return sent;
    }
    return static_cast<int>(written);
}

int VPLNet_SetHostMap(const char* entries) {
    std::map<std::string, VPLNet_addr_t> names;
    const std::string text = entries ? entries : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(", \t\r\n", pos);
        if (end == std::string::npos) end = text.size();
        // Neighbouring separators, as in a comma followed by a blank, give an empty piece, which
        // is skipped.
        if (end > pos) {
            const std::string entry = text.substr(pos, end - pos);
            const size_t colon = entry.find(':');
            in_addr addr{};
            // Refuses an empty name, a missing colon and anything after the colon that is not a
            // full dotted address, so a port number cannot follow.
            if (colon == 0 || colon == std::string::npos ||
                inet_pton(AF_INET, entry.substr(colon + 1).c_str(), &addr) != 1) {
                VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_SOCKET, "Invalid host map entry: %s", entry.c_str());
                return VPL_ERR_INVALID;
            }
            // A name that is given twice keeps its last address.
            names[lowerCase(entry.substr(0, colon))] = addr.s_addr;
        }
        pos = end + 1;
    }
    HostMap& map = hostMap();
    std::lock_guard<std::mutex> lock(map.mutex);
    map.names = std::move(names);
    return VPL_OK;
}

VPLNet_addr_t VPLNet_ResolveAddress(const char* hostName) {
    if (hostName == nullptr) {
        return VPLNET_ADDR_INVALID;
    }
    {
        // The block limits the lock to the map look-up: getaddrinfo below can take long and must
        // not hold up other threads.
        HostMap& map = hostMap();
        std::lock_guard<std::mutex> lock(map.mutex);
        // Keys are stored in lower case, so the wanted name is lowered too and the match ignores
        // case. A mapped name does not reach the resolver.
        auto it = map.names.find(lowerCase(hostName));
        if (it != map.names.end()) return it->second;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one answer per address instead of one per socket type
    addrinfo* answers = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &answers) != 0 || answers == nullptr) {
        return VPLNET_ADDR_INVALID;
    }
    // A host with several addresses gets one at random, so repeated look-ups spread over them.
    // rand() is seeded by VPL_Init and VPL_SeedRandom. The result is a plain value, so the list
    // can be freed right after.
    const VPLNet_addr_t chosen = vpl_socket::pickResolvedAddress(answers, &std::rand);
    freeaddrinfo(answers);
    return chosen;
}

}  // extern "C"
