/*
 * Builds and parses wire bytes by hand, computes the expected HMAC and AES results with OpenSSL,
 * and does socket I/O with time limits, so tests can play the far end of a link. Frames are read
 * in layers: RecvLcp relies on RecvExactly to take no byte beyond the frame. HandOvers works from
 * the other side: its static callbacks turn a helper's call into a record, add it under the mutex
 * and wake WaitFinals. A socket belongs to the collector until Take passes it to the test.
 */
#include "ts2_test_util.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "vpl_error.h"

namespace ts2test {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Needs at + 4 bytes in b. Each byte is widened to unsigned before the shift, as a byte of 0x80 or
// more shifted by 24 would not fit a signed int. Bytes 00 01 00 02 give 65538.
uint32_t Be32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

uint64_t Be64(const Bytes& b, size_t at) { return (uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4); }

// Overwrites four bytes in place and does not grow b. The shifts run 24, 16, 8, 0, so 0x01020304
// is stored as 01 02 03 04.
void PutBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The key must hold at least 20 bytes, as that length is passed whatever its size. The result is
// 20 bytes, the size of a SHA-1 digest.
Bytes HmacSha1(const std::string& key, const uint8_t* data, size_t n) {
    Bytes out(20);
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), 20, data, n, out.data(), &len);
    return out;
}

Bytes AesCbc(bool encrypt, const std::string& key, const uint8_t* iv, const uint8_t* data, size_t n) {
    // One spare block, the room OpenSSL asks for beyond the input length; the resize at the end
    // cuts it off again.
    Bytes out(n + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv,
                      encrypt ? 1 : 0);
    // Without this, encrypting 32 bytes would add a padding block and give 48. With it, n must be
    // a multiple of 16 and the output is as long as the input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, data, static_cast<int>(n));
    int tail = 0;
    EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

SocketPair::SocketPair(bool tcp) {
    if (!tcp) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
        return;
    }
    VPLSocket__t listener = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
    // Port 0 lets the system choose a free port, which is read back after the bind for the
    // connect.
    VPLSocket_addr_t addr{VPL_PF_INET, htonl(INADDR_LOOPBACK), 0};
    if (VPLSocket_Bind(listener, &addr) != VPL_OK || VPLSocket_Listen(listener, 1) != VPL_OK) {
        throw std::runtime_error("listen");
    }
    addr.port = VPLSocket_GetPort(listener);
    a = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
    // One thread can connect first and accept afterwards, because the system completes the
    // connection through the listen backlog.
    if (VPLSocket_Connect(a, &addr, sizeof(addr)) != VPL_OK) throw std::runtime_error("connect");
    if (VPLSocket_Accept(listener, nullptr, 0, &b) != VPL_OK) throw std::runtime_error("accept");
    VPLSocket_Close(listener);
}

SocketPair::~SocketPair() {
    // A test that closes an end itself must set the member to VPLSOCKET_INVALID, or it is closed
    // twice.
    if (a != VPLSOCKET_INVALID) VPLSocket_Close(a);
    if (b != VPLSOCKET_INVALID) VPLSocket_Close(b);
}

bool SendAll(VPLSocket__t s, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        VPLSocket_poll_t e{s, VPLSOCKET_POLL_OUT, 0};
        // The five seconds apply to each wait for room, not to the whole send.
        if (VPLSocket_Poll(&e, 1, 5000000) <= 0) return false;
        const int n = VPLSocket_Send(s, data.data() + done, data.size() - done);
        if (n < 0 && n != VPL_ERR_AGAIN) return false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return true;
}

namespace {
VPLTime_t MicrosLeft(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    // A passed deadline becomes 0, never a negative wait.
    return left.count() > 0 ? static_cast<VPLTime_t>(left.count()) : 0;
}
}  // namespace

std::optional<Bytes> RecvExactly(VPLSocket__t s, size_t n, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so bytes that trickle in do not extend it.
    const auto end = std::chrono::steady_clock::now() + timeout;
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        VPLSocket_poll_t e{s, VPLSOCKET_POLL_RDNORM, 0};
        if (VPLSocket_Poll(&e, 1, MicrosLeft(end)) <= 0) return std::nullopt;
        // Asks only for what is still missing, which leaves the following bytes in the socket for
        // the next call.
        const int got = VPLSocket_Recv(s, out.data() + done, n - done);
        if (got == 0 || (got < 0 && got != VPL_ERR_AGAIN)) return std::nullopt;
        if (got > 0) done += static_cast<size_t>(got);
    }
    return out;
}

bool WaitClosed(VPLSocket__t s, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[512];
    while (true) {
        VPLSocket_poll_t e{s, VPLSOCKET_POLL_RDNORM, 0};
        // Time ran out with the connection still open.
        if (VPLSocket_Poll(&e, 1, MicrosLeft(end)) <= 0) return false;
        const int got = VPLSocket_Recv(s, buf, sizeof(buf));
        if (got == 0 || (got < 0 && got != VPL_ERR_AGAIN)) return true;
    }
}

Bytes LcpFrame(uint8_t code, const Bytes& payload) {
    // The length field counts code, id and itself as well as the payload, hence the 4: a payload
    // of 300 bytes gives 304, sent as 01 30. The id is always 0.
    Bytes f{0xC0, 0x01, code, 0, static_cast<uint8_t>((payload.size() + 4) >> 8),
            static_cast<uint8_t>(payload.size() + 4)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::optional<Lcp> RecvLcp(VPLSocket__t s, std::chrono::milliseconds timeout) {
    // The time-out applies to the header and again to the payload, so a call can take up to twice
    // as long.
    auto h = RecvExactly(s, 6, timeout);
    if (!h || (*h)[0] != 0xC0 || (*h)[1] != 0x01) return std::nullopt;
    Lcp l;
    l.code = (*h)[2];
    const size_t length = (size_t{(*h)[4]} << 8) | (*h)[5];
    // Must come before the subtraction below, which would wrap around for a smaller length.
    // Exactly 4 is a valid frame with an empty payload.
    if (length < 4) return std::nullopt;
    if (length > 4) {
        auto p = RecvExactly(s, length - 4, timeout);
        if (!p) return std::nullopt;
        l.payload = *p;
    }
    return l;
}

// Takes no lock, so the helpers must have made their last call by now.
HandOvers::~HandOvers() {
    for (auto& h : all_) {
        if (h.socket != VPLSOCKET_INVALID) VPLSocket_Close(h.socket);
    }
}

void HandOvers::Add(HandOver h) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(std::move(h));
    cv_.notify_all();
}

void HandOvers::Connected(VPLSocket__t socket, Ts2::Link::RouteType routeType, std::unique_ptr<std::string> key,
                          void*, void* context) {
    HandOver h;
    h.socket = socket;
    h.routeType = routeType;
    // Keeps a null key apart from an empty one, which the copied string alone could not show.
    h.hasKey = key != nullptr;
    if (key) h.key = *key;
    static_cast<HandOvers*>(context)->Add(std::move(h));
}

// Like Connected, but also records who the peer is; those ids stay 0 in records made by Connected.
void HandOvers::Accepted(VPLSocket__t socket, Ts2::Link::RouteType routeType, uint64_t userId, uint64_t deviceId,
                         uint32_t instanceId, std::unique_ptr<std::string> key, void*, void* context) {
    HandOver h;
    h.socket = socket;
    h.routeType = routeType;
    h.userId = userId;
    h.deviceId = deviceId;
    h.instanceId = instanceId;
    h.hasKey = key != nullptr;
    if (key) h.key = *key;
    static_cast<HandOvers*>(context)->Add(std::move(h));
}

bool HandOvers::WaitFinals(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        int finals = 0;
        // Finals are counted over the whole list at each wake-up, so count is a total since
        // construction, not the number still to come.
        for (const auto& h : all_) finals += h.routeType == Ts2::Link::ROUTE_TYPE_INVALID ? 1 : 0;
        return finals >= count;
    });
}

std::vector<HandOver> HandOvers::All() {
    std::lock_guard<std::mutex> lock(mu_);
    // The copies carry socket values the collector still owns, so a caller must not close them.
    std::vector<HandOver> copy = all_;
    return copy;
}

std::optional<HandOver> HandOvers::Take(Ts2::Link::RouteType routeType) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& h : all_) {
        if (h.routeType == routeType && h.socket != VPLSOCKET_INVALID) {
            HandOver out = h;
            // Keeps the destructor from closing the socket now given away, and makes the next Take
            // of this type move on to a later link. The record itself stays visible in All.
            h.socket = VPLSOCKET_INVALID;
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace ts2test
