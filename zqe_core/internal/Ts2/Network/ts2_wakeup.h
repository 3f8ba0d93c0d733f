// The transport's one wake-up primitive: a connected AF_UNIX socket pair whose read end a
// worker polls beside its sockets. Unlike a loopback TCP socket, nothing outside the
// process can connect to it. Private to the transport; one place to swap it for a shared
// platform primitive.
//
// Thread safety: Signal may be called from any thread; Clear only by the polling thread.
#ifndef ZQE_TS2_WAKEUP_H
#define ZQE_TS2_WAKEUP_H

namespace Ts2::Network {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool Valid() const { return fds_[0] >= 0; }
    // The descriptor to poll for readability.
    int Fd() const { return fds_[0]; }
    // Makes Fd() readable until cleared.
    void Signal();
    // Drains what Signal wrote.
    void Clear();

private:
    int fds_[2] = {-1, -1};
};

}  // namespace Ts2::Network

#endif
