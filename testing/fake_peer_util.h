// Plain pieces the fakes in testing/ (and the tests' own packet builders) are made of:
// big-endian byte reading and writing, the keyed SHA-1 both notification-family wire
// formats sign with, loopback sockets, a server thread woken by an eventfd, and a
// "wait until the fake's state says so" signal. No wire format lives here: each fake
// frames, signs and parses its peer's packets in its own code.
//
// Thread safety: the free functions keep no state. ServerLoop and StateSignal say below
// which of their members may be called from where.
#ifndef ZQE_TESTING_FAKE_PEER_UTIL_H
#define ZQE_TESTING_FAKE_PEER_UTIL_H

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// Big-endian reads of 2, 4 and 8 bytes at `p` (the caller checks the length).
uint16_t Be16(const uint8_t* p);
uint32_t Be32(const uint8_t* p);
uint64_t Be64(const uint8_t* p);

// Big-endian byte builder; every writer returns the builder so calls chain.
struct BeWriter {
    std::vector<uint8_t> b;
    BeWriter& u8(uint8_t v);
    BeWriter& u16(uint16_t v);
    BeWriter& u32(uint32_t v);
    BeWriter& u64(uint64_t v);
    BeWriter& raw(const void* p, size_t n);
    BeWriter& raw(const std::vector<uint8_t>& v);
    // A field: 16-bit length, then the bytes.
    BeWriter& field(const void* p, size_t n);
    BeWriter& field(const std::vector<uint8_t>& v);
    BeWriter& str(const std::string& s);
};

constexpr size_t kSha1Size = 20;

// SHA-1 over `key` followed by the `n` bytes at `data`.
std::array<uint8_t, kSha1Size> KeyedSha1(const std::string& key, const uint8_t* data, size_t n);
// True when `bytes` has at least `minSize` bytes and ends in the KeyedSha1 of `key` over
// everything before those last kSha1Size bytes.
bool EndsInKeyedSha1(const std::string& key, const std::vector<uint8_t>& bytes, size_t minSize);

// Wall-clock milliseconds since the epoch (what the servers put in their time fields).
uint64_t NowMillis();
// A random 64-bit value, never 0 (0 means "none" to the clients).
uint64_t RandomNonZeroU64();

// A non-blocking socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to `port` of 127.0.0.1
// (0: an ephemeral one; another port is a server started again where it was before; TCP
// sockets carry SO_REUSEADDR for that); the caller owns it. Throws std::runtime_error("<who>: socket"/": bind").
int BindLoopback(int type, const char* who, uint16_t port = 0);
// The local port of a bound socket, host order.
uint16_t LocalPort(int fd);

// A port of 127.0.0.1 that refuses connections while this lives: bound but never
// listening, and without address reuse, so that no listener elsewhere on the machine can
// take it meanwhile (as one can a port merely found free: other tests bind ports beside
// this one). port() is 0 when no port could be had.
class RefusingPort {
public:
    RefusingPort();
    // Holds `port` for a server that stopped and will listen there again: bound with
    // address reuse (still never listening), so that the server's new listener can bind
    // beside it before this lets go, and no socket asking the system for a port is given
    // it meanwhile. port() is 0 when the port could not be held.
    explicit RefusingPort(uint16_t port);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
// Sends all `n` bytes on a blocking socket; false when the peer went away first.
bool SendAll(int fd, const uint8_t* data, size_t n);
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

// A fake's server thread and what wakes it: an eventfd the thread polls beside its
// sockets, and a queue of commands other threads hand to it.
class ServerLoop {
public:
    ServerLoop();
    // Stops the thread when it still runs; closes the eventfd.
    ~ServerLoop();
    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    // Runs `body` on the server thread; `body` returns once Stopping() is true. Once.
    void Start(std::function<void()> body);
    // Asks the thread to stop, wakes it and joins it. Any thread but the server thread.
    void Stop();
    bool Stopping() const { return stop_; }

    // The entry for the eventfd in the server thread's poll set.
    pollfd WakeEntry() const { return pollfd{wakeFd_, POLLIN, 0}; }
    // Queues `command` for the server thread and wakes it. Any thread.
    void Post(std::function<void()> command);
    // Server thread, when the eventfd polled readable: clears it and runs the commands
    // queued so far, in order.
    void RunPosted();

private:
    void Wake();

    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::deque<std::function<void()>> commands_;
};

// Lets tests wait for a fake's state: the fake calls Changed() after every change, and
// WaitUntil re-checks its predicate at each. Both from any thread.
class StateSignal {
public:
    void Changed();
    // True once `predicate` is; false when `timeout` passed first. The predicate runs
    // with no lock of this object held.
    bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    uint64_t version_ = 0;
};

}  // namespace fake

#endif
