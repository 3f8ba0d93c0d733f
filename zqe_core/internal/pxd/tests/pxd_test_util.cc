/*
 * Builds relay packets, encrypted fields and blobs byte by byte with OpenSSL, so tests can compare
 * the relay code with data it did not produce. Wire collects big-endian values, and Packet,
 * EncryptField and MakeBlob put them together and use the 20 byte secret from SecretOf. A second
 * group connects a pair of loopback sockets and sends or receives on them against a deadline.
 * Callbacks records results delivered through a static handler until a test waits for them, so one
 * instance must be alive whenever the handler can run.
 */
#include "pxd_test_util.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "vpl_error.h"

namespace pxdtest {

namespace {
// Handler receives no object pointer, so it finds its recorder here. There is room for one: a
// second Callbacks takes the place of the first.
Callbacks* g_callbacks = nullptr;

// A deadline already passed gives 0, not a negative number, so the poll that follows returns at
// once and cannot be taken for an endless wait.
int MillisLeft(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}
}  // namespace

Wire& Wire::U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
}
// The high byte goes first, so 0x1234 becomes 12 34. The wider writers keep the same order.
Wire& Wire::U16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
    return *this;
}
Wire& Wire::U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}
Wire& Wire::U64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}
Wire& Wire::Raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
}
Wire& Wire::Raw(const std::string& s) { return Raw(ToBytes(s)); }
// Writes a two byte length and then the bytes, so "ab" becomes 00 02 61 62. The length holds at
// most 65535.
Wire& Wire::Field(const Bytes& b) { return U16(static_cast<uint16_t>(b.size())).Raw(b); }
Wire& Wire::Field(const std::string& s) { return Field(ToBytes(s)); }

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A plain SHA-1 over the secret followed by the data, not an HMAC. The order matters, because the
// other way round gives a different digest.
Bytes Sha1(const Bytes& secret, const uint8_t* data, size_t length) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes out(20);
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx.get(), secret.data(), secret.size());
    EVP_DigestUpdate(ctx.get(), data, length);
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    return out;
}

Bytes SecretOf(const Bytes& key) {
    Bytes secret(20, 0);
    std::copy_n(key.begin(), std::min<size_t>(key.size(), 20), secret.begin());
    return secret;
}

Bytes EncryptRaw(const Bytes& key, const Bytes& text, const Bytes& iv) {
    const Bytes secret = SecretOf(key);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // AES-128 reads 16 bytes of key, so the last four of the 20 byte secret are unused here.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, secret.data(), iv.data());
    // Padding is off, so the text must be a multiple of 16 bytes long. It also keeps OpenSSL from
    // adding a block of its own, which would change the field size.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The IV is the first part of the result, where the decrypting side finds it, and the
    // ciphertext starts right behind it.
    Bytes out(iv);
    out.resize(iv.size() + text.size());
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), out.data() + iv.size(), &n, text.data(), static_cast<int>(text.size()));
    int tail = 0;
    EVP_EncryptFinal_ex(ctx.get(), out.data() + iv.size() + n, &tail);
    return out;
}

Bytes EncryptField(const Bytes& key, const Bytes& plain, const Bytes& iv) {
    Bytes text = Wire().U16(static_cast<uint16_t>(plain.size())).Raw(plain).bytes();
    // Rounds up to whole blocks with zeros: 14 bytes of text make 16 with the length and stay
    // there, while 15 make 17 and grow to 32. The inner length tells text from filling.
    text.resize((text.size() + 15) / 16 * 16, 0);
    return EncryptRaw(key, text, iv);
}

Bytes Packet(uint16_t type, uint64_t tag, uint64_t op_id, uint64_t sequence, const Bytes& payload, bool sign,
             const Bytes& key) {
    // The length counts the whole packet, header and digest included. A signed payload of 10 bytes
    // gives 60, written as ff c3 00 3c.
    const uint16_t length = static_cast<uint16_t>(30 + payload.size() + (sign ? 20 : 0));
    Bytes p = Wire()
                  .U16(static_cast<uint16_t>(~length))
                  .U16(length)
                  .U16(type)
                  .U64(tag)
                  .U64(op_id)
                  .U64(sequence)
                  .Raw(payload)
                  .bytes();
    if (sign) {
        // The digest comes last because it covers the finished header, whose length already
        // includes the 20 bytes about to be added.
        const Bytes digest = Sha1(SecretOf(key), p.data(), p.size());
        p.insert(p.end(), digest.begin(), digest.end());
    }
    return p;
}

Bytes MakeBlob(const BlobSpec& s, const Bytes& server_key) {
    Wire w;
    // The header size, field count and digest size are written as the spec gives them and are not
    // computed, so a test can make them disagree with the content.
    w.U16(s.header_size).U16(s.version);
    w.U64(s.client_user).U64(s.client_device).U64(s.server_user).U64(s.server_device).U64(s.fifth);
    w.U16(s.field_count);
    // These fields carry two lengths, an outer one in the clear and an inner one under encryption.
    // A 20 byte key takes 22 bytes inside, 32 after filling, 48 with the IV and 50 with the outer
    // length.
    w.Field(EncryptField(server_key, s.session_key));
    w.Field(EncryptField(server_key, s.handle));
    w.Field(EncryptField(server_key, s.service_id));
    w.Field(EncryptField(server_key, s.ticket));
    w.Field(s.client_instance).Field(s.server_instance);
    for (const auto& extra : s.extra_fields) w.Field(extra);
    // The digest covers everything before the digest size field and the digest itself,
    // as the serving device checks it.
    Bytes blob = w.U16(s.digest_size).Raw(s.trailing).bytes();
    const Bytes digest = Sha1(SecretOf(server_key), blob.data(), blob.size() - 2);
    blob.insert(blob.end(), digest.begin(), digest.end());
    return blob;
}

SocketPair::SocketPair() {
    VPLSocket__t listener = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
    // Port 0 lets the system choose a free port, which is read back after binding, so parallel
    // test runs do not collide.
    VPLSocket_addr_t addr{VPL_PF_INET, htonl(INADDR_LOOPBACK), 0};
    EXPECT_EQ(VPLSocket_Bind(listener, &addr), VPL_OK);
    EXPECT_EQ(VPLSocket_Listen(listener, 1), VPL_OK);
    addr.port = VPLSocket_GetPort(listener);
    a = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
    // One thread can do both ends: the connection completes in the listener's backlog before it is
    // accepted.
    EXPECT_EQ(VPLSocket_Connect(a, &addr, sizeof(addr)), VPL_OK);
    EXPECT_EQ(VPLSocket_Accept(listener, nullptr, 0, &b), VPL_OK);
    VPLSocket_Close(listener);
}

// A test that closes an end itself must set it to VPLSOCKET_INVALID, or it is closed a second time
// here.
SocketPair::~SocketPair() {
    if (a != VPLSOCKET_INVALID) VPLSocket_Close(a);
    if (b != VPLSOCKET_INVALID) VPLSocket_Close(b);
}

// The timeout covers the whole transfer, not each pass. On false, part of the data may already
// have been sent.
bool SendAll(VPLSocket__t s, const Bytes& data, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    while (done < data.size()) {
        VPLSocket_poll_t entry{s, VPLSOCKET_POLL_OUT, 0};
        if (VPLSocket_Poll(&entry, 1, static_cast<VPLTime_t>(MillisLeft(end)) * 1000) <= 0) return false;
        const int n = VPLSocket_Send(s, data.data() + done, data.size() - done);
        if (n <= 0 && n != VPL_ERR_AGAIN) return false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return true;
}

// Returns all n bytes or nothing: on a timeout, an error or a close, the bytes already read are
// dropped. It asks for no more than is missing, so the next packet stays in the socket.
std::optional<Bytes> RecvExactly(VPLSocket__t s, size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        VPLSocket_poll_t entry{s, VPLSOCKET_POLL_RDNORM, 0};
        if (VPLSocket_Poll(&entry, 1, static_cast<VPLTime_t>(MillisLeft(end)) * 1000) <= 0) return std::nullopt;
        const int got = VPLSocket_Recv(s, out.data() + done, n - done);
        if (got == 0 || (got < 0 && got != VPL_ERR_AGAIN)) return std::nullopt;
        if (got > 0) done += static_cast<size_t>(got);
    }
    return out;
}

// Bytes 2 and 3 hold the total length, so a value of 91 means 87 more bytes to read. Each of the
// two reads gets the full timeout, and the complement in front is not compared.
std::optional<Bytes> RecvPacket(VPLSocket__t s, std::chrono::milliseconds timeout) {
    auto head = RecvExactly(s, 4, timeout);
    if (!head) return std::nullopt;
    const uint16_t length = Get16(*head, 2);
    if (length < 4) return std::nullopt;
    auto rest = RecvExactly(s, length - 4u, timeout);
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
}

// Data that arrives before the close is read and thrown away. A receive error counts as closed
// too, and only running out of time gives false.
bool WaitClosed(VPLSocket__t s, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        VPLSocket_poll_t entry{s, VPLSOCKET_POLL_RDNORM, 0};
        if (VPLSocket_Poll(&entry, 1, static_cast<VPLTime_t>(MillisLeft(end)) * 1000) <= 0) return false;
        uint8_t byte = 0;
        const int got = VPLSocket_Recv(s, &byte, 1);
        if (got == 0 || (got < 0 && got != VPL_ERR_AGAIN)) return true;
    }
}

// Reads back what Wire::U16 writes. Nothing checks the range, so the caller must know that b holds
// the bytes at this offset.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t Get32(const Bytes& b, size_t at) {
    return (static_cast<uint32_t>(Get16(b, at)) << 16) | Get16(b, at + 2);
}
uint64_t Get64(const Bytes& b, size_t at) { return (static_cast<uint64_t>(Get32(b, at)) << 32) | Get32(b, at + 4); }

Callbacks::Callbacks() { g_callbacks = this; }
Callbacks::~Callbacks() {
    g_callbacks = nullptr;
    for (auto& r : records_) {
        // The recorder owns the sockets of successful results. Wait hands out copies with the same
        // handle, so that handle must not be used once this object is gone.
        if (r.socket != VPLSOCKET_INVALID && r.result == PXD_RESULT_SUCCESSFUL) VPLSocket_Close(r.socket);
    }
}

void Callbacks::Handler(pxd_cb_data_t* data) {
    CallbackRecord r;
    r.op_context = data->op_context;
    r.result = data->result;
    r.socket = data->socket;
    if (data->blob != nullptr) {
        r.has_blob = true;
        // The record keeps its own copy of the blob, so a test can look at it after the handler
        // has returned.
        r.blob = *data->blob;
    }
    Callbacks* self = g_callbacks;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->records_.push_back(std::move(r));
    // Wakes every waiter, because each may be waiting for a different context and has to search
    // the records itself.
    self->cond_.notify_all();
}

// The records are searched before the first sleep, so a callback that came earlier is found too.
// Records are not removed: a second wait for the same context returns the same oldest match.
std::optional<CallbackRecord> Callbacks::Wait(uint32_t context, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<CallbackRecord> found;
    cond_.wait_for(lock, timeout, [&] {
        for (const auto& r : records_) {
            if (r.op_context == context) {
                found = r;
                return true;
            }
        }
        return false;
    });
    // Still empty if the time ran out, which is why the result of wait_for is not needed.
    return found;
}

}  // namespace pxdtest
