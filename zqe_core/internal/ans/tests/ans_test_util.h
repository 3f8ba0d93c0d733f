// Helpers of the notification-client tests: client records without threads, connected
// loopback TCP pairs, and a small packet builder of the tests' own (the fakes' byte
// helpers, SHA-1 and AES from OpenSSL directly), so decoders are checked against bytes
// the client did not make.
#ifndef ZQE_ANS_TEST_UTIL_H
#define ZQE_ANS_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ans_device_internal.h"
#include "fake_peer_util.h"

namespace ans_test {

constexpr const char* kKey = "0123456789abcdef-session-key";

struct RecordDeleter {
    void operator()(ans_client_t* client) const { ans::FreeClientRecord(client); }
};
using Record = std::unique_ptr<ans_client_t, RecordDeleter>;

inline Record MakeRecord(const std::string& key = kKey, ans_callbacks_t callbacks = {}) {
    ans_open_params_t p;
    p.server_name = "127.0.0.1";
    p.key = key.data();
    p.key_length = static_cast<int>(key.size());
    p.blob = "blob";
    p.blob_length = 4;
    p.client_name = "ccd";
    p.callbacks = callbacks;
    Record r(ans::MakeClientRecord(p));
    r->mac = ans::MakeMac(r.get());
    return r;
}

// A connected TCP pair on 127.0.0.1: `near` non-blocking (the client's side), `far`
// blocking (the test's side). Both closed by the destructor unless taken.
struct TcpPair {
    int near = -1;
    int far = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listener, 1);
        near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(near, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        far = accept(listener, nullptr, nullptr);
        close(listener);
        fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
        const int on = 1;
        setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~TcpPair() {
        if (near >= 0) close(near);
        if (far >= 0) close(far);
    }
    // Hands the near side to a client record, which closes it.
    int TakeNear() {
        const int fd = near;
        near = -1;
        return fd;
    }
    void Send(const std::vector<uint8_t>& bytes) const { fake::SendAll(far, bytes); }
};

// Byte builder, big-endian.
using Bytes = fake::BeWriter;

inline std::array<uint8_t, 20> Sha1(const std::string& key, const uint8_t* data, size_t n) {
    return fake::KeyedSha1(key, data, n);
}

// A whole packet: header (with `length_override` when given), payload, digest when signed.
inline std::vector<uint8_t> Packet(uint16_t type, const std::vector<uint8_t>& payload, uint64_t sequence = 0,
                                   bool sign = true, const std::string& key = kKey, uint64_t user = 0,
                                   uint64_t async = 0) {
    const size_t length = 30 + payload.size() + (sign ? 20 : 0);
    Bytes o;
    o.u16(static_cast<uint16_t>(~length)).u16(static_cast<uint16_t>(length)).u16(type).u64(user).u64(async).u64(sequence);
    o.raw(payload);
    if (sign) {
        const auto d = Sha1(key, o.b.data(), o.b.size());
        o.b.insert(o.b.end(), d.begin(), d.end());
    }
    return o.b;
}

inline ans::ans_packet_t AsPacket(const std::vector<uint8_t>& bytes) {
    ans::ans_packet_t p;
    p.buffer = bytes;
    p.remaining = bytes.size();
    return p;
}

// AES-128-CBC without padding, with the key's first 16 bytes (zero-padded).
inline std::vector<uint8_t> AesCbc(bool encrypt, const std::string& key, const uint8_t iv[16],
                                   const std::vector<uint8_t>& in) {
    uint8_t k[16] = {};
    std::memcpy(k, key.data(), std::min<size_t>(16, key.size()));
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// An encrypted field body (vector and ciphertext) whose plaintext is `plain` exactly
// (the test chooses inner length and padding itself).
inline std::vector<uint8_t> EncryptedBody(const std::vector<uint8_t>& plain, const std::string& key = kKey) {
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> body(iv, iv + 16);
    const auto c = AesCbc(true, key, iv, plain);
    body.insert(body.end(), c.begin(), c.end());
    return body;
}

// A plaintext in the field's layout: 16-bit length, the bytes, zeros to a block.
inline std::vector<uint8_t> FieldPlain(const std::vector<uint8_t>& data) {
    Bytes p;
    p.u16(static_cast<uint16_t>(data.size())).raw(data);
    while (p.b.size() % 16 != 0) p.b.push_back(0);
    return p.b;
}

}  // namespace ans_test

#endif
