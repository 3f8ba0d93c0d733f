// Helpers of the transport's tests: the packet and LCP formats written from the wire
// description with OpenSSL (never through the codec under test), socket pairs, and a
// collector of the helpers' socket hand-overs.
#ifndef ZQE_TS2_TEST_UTIL_H
#define ZQE_TS2_TEST_UTIL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ts2_link_helper.h"
#include "vpl_socket.h"

namespace ts2test {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s);
uint32_t Be32(const Bytes& b, size_t at);
uint64_t Be64(const Bytes& b, size_t at);
void PutBe32(Bytes& b, size_t at, uint32_t v);

// HMAC-SHA1 under the first 20 bytes of `key`.
Bytes HmacSha1(const std::string& key, const uint8_t* data, size_t n);
// AES-128-CBC of whole blocks, no padding.
Bytes AesCbc(bool encrypt, const std::string& key, const uint8_t* iv, const uint8_t* data, size_t n);

// A connected pair: AF_UNIX stream (`tcp` false) or loopback TCP (`tcp` true).
struct SocketPair {
    explicit SocketPair(bool tcp = false);
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    VPLSocket__t a = VPLSOCKET_INVALID;
    VPLSocket__t b = VPLSOCKET_INVALID;
};

bool SendAll(VPLSocket__t s, const Bytes& data);
// Exactly n bytes within the time-out, or nothing.
std::optional<Bytes> RecvExactly(VPLSocket__t s, size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// True once the peer closed (receive gives 0 or an error) within the time-out; bytes
// that come first are discarded.
bool WaitClosed(VPLSocket__t s, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// One LCP frame: protocol C0 01, code, id, length, payload.
Bytes LcpFrame(uint8_t code, const Bytes& payload);
// Reads one LCP frame (after its protocol field) from a raw socket.
struct Lcp {
    uint8_t code = 0;
    Bytes payload;
};
std::optional<Lcp> RecvLcp(VPLSocket__t s, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A socket hand-over of a helper, as the handler got it.
struct HandOver {
    VPLSocket__t socket = VPLSOCKET_INVALID;
    Ts2::Link::RouteType routeType = Ts2::Link::ROUTE_TYPE_INVALID;
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    uint32_t instanceId = 0;
    std::string key;
    bool hasKey = false;
};

// Collects hand-overs of any number of helpers; the sockets it still holds are closed
// by the destructor.
class HandOvers {
public:
    ~HandOvers();
    static void Connected(VPLSocket__t socket, Ts2::Link::RouteType routeType, std::unique_ptr<std::string> key,
                          void* helper, void* context);
    static void Accepted(VPLSocket__t socket, Ts2::Link::RouteType routeType, uint64_t userId, uint64_t deviceId,
                         uint32_t instanceId, std::unique_ptr<std::string> key, void* helper, void* context);
    // Waits until `count` final calls (route type 0) came.
    bool WaitFinals(int count, std::chrono::milliseconds timeout);
    // Every hand-over so far, finals included, in order.
    std::vector<HandOver> All();
    // Takes the first link of that route type (its socket is then the caller's).
    std::optional<HandOver> Take(Ts2::Link::RouteType routeType);

private:
    void Add(HandOver h);
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HandOver> all_;
};

}  // namespace ts2test

#endif
