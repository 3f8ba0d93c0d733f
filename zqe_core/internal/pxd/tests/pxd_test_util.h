// Helpers of the relay family's tests. They build packets and login blobs from the wire
// format with their own small code (big-endian bytes, OpenSSL EVP for SHA-1 and
// AES-128-CBC), never through the packer under test, and give loopback socket pairs.
#ifndef ZQE_PXD_TEST_UTIL_H
#define ZQE_PXD_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pxd_client.h"
#include "vpl_socket.h"

namespace pxdtest {

using Bytes = std::vector<uint8_t>;

// Big-endian byte builder.
class Wire {
public:
    Wire& U8(uint8_t v);
    Wire& U16(uint16_t v);
    Wire& U32(uint32_t v);
    Wire& U64(uint64_t v);
    Wire& Raw(const Bytes& b);
    Wire& Raw(const std::string& s);
    Wire& Field(const Bytes& b);        // 16-bit length, then the bytes
    Wire& Field(const std::string& s);
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

Bytes ToBytes(const std::string& s);

// SHA-1 of a secret followed by data.
Bytes Sha1(const Bytes& secret, const uint8_t* data, size_t length);
// The 20-byte relay secret of a key (its first 20 bytes, zero-padded).
Bytes SecretOf(const Bytes& key);
// An encrypted field body (vector and ciphertext) of `plain` with the AES key of `key`
// (the secret's first 16 bytes) and the given vector.
Bytes EncryptField(const Bytes& key, const Bytes& plain, const Bytes& iv = Bytes(16, 0x5a));
// The vector followed by the AES-128-CBC encryption of whole blocks of `text` (no
// length is added).
Bytes EncryptRaw(const Bytes& key, const Bytes& text, const Bytes& iv = Bytes(16, 0x5a));

// A whole packet: header (check, length, type, tag, op id, sequence), the payload and,
// when `sign`, the digest with the secret of `key`.
Bytes Packet(uint16_t type, uint64_t tag, uint64_t op_id, uint64_t sequence, const Bytes& payload, bool sign,
             const Bytes& key = {});

// What a login blob says.
struct BlobSpec {
    uint16_t header_size = 44;
    uint16_t version = 3;
    uint64_t client_user = 0x1111;
    uint64_t client_device = 0x2222;
    uint64_t server_user = 0x3333;
    uint64_t server_device = 0x4444;
    uint64_t fifth = 0x5555;
    uint16_t field_count = 5;
    Bytes session_key = ToBytes("device-to-device session key");
    Bytes handle = ToBytes("handle");
    Bytes service_id = ToBytes("service");
    Bytes ticket = ToBytes("ticket bytes");
    std::string client_instance = "101";
    std::string server_instance = "202";
    std::vector<Bytes> extra_fields;  // written when field_count > 5
    uint16_t digest_size = 20;
    Bytes trailing;                   // bytes after the digest size, before the digest
};

// A blob signed with the secret of `server_key` and encrypted with its AES key.
Bytes MakeBlob(const BlobSpec& spec, const Bytes& server_key);

// A connected loopback TCP pair (both blocking), closed by the destructor unless
// released.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    VPLSocket__t a = VPLSOCKET_INVALID;
    VPLSocket__t b = VPLSOCKET_INVALID;
};

// Blocking helpers on a test socket, bounded by `timeout`.
bool SendAll(VPLSocket__t s, const Bytes& data, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Exactly n bytes, or nothing on time-out or close.
std::optional<Bytes> RecvExactly(VPLSocket__t s, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// One whole packet (length from the header), or nothing.
std::optional<Bytes> RecvPacket(VPLSocket__t s, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True once the peer has closed (a receive gives 0 or an error) within the time-out.
bool WaitClosed(VPLSocket__t s, std::chrono::milliseconds timeout = std::chrono::seconds(5));

uint16_t Get16(const Bytes& b, size_t at);
uint32_t Get32(const Bytes& b, size_t at);
uint64_t Get64(const Bytes& b, size_t at);

// One callback record of the relay family, copied so it outlives the call.
struct CallbackRecord {
    uint32_t op_context = 0;
    uint64_t result = 0;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    bool has_blob = false;
    pxd_blob_t blob;
};

// Collects callbacks; tests wait for them with a deadline. One per process at a time
// (the callbacks are plain functions).
class Callbacks {
public:
    Callbacks();
    ~Callbacks();
    static void Handler(pxd_cb_data_t* data);
    // The record of the callback with op_context `context`, waiting at most `timeout`.
    std::optional<CallbackRecord> Wait(uint32_t context, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<CallbackRecord> records_;
};

}  // namespace pxdtest

#endif
