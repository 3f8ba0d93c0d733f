/*
 * Writes, reads and opens messages with a 48-byte header for the fake peers. VssDeriveKeys turns a
 * session secret into a signing and an encryption key, which VssBuild and VssOpen use as the
 * triple directs. A received message goes through VssReadRaw, which only frames it, and then
 * VssOpen, which verifies and decrypts it. Nothing is shared between calls.
 */
#include "fake_vss_device_wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "fake_peer_util.h"
#include "vssi_proto.h"

namespace fake {
namespace {

std::array<uint8_t, 20> Hmac(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t n) {
    std::array<uint8_t, 20> out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(keyLen), data, n, out.data(), &len);
    return out;
}

// Works in place. Padding is off, so n must be a multiple of 16; EVP_CipherUpdate then puts out
// whole blocks and no final call is needed.
void Cbc(bool encrypt, const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t n) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outLen = 0;
    std::vector<uint8_t> out(n + 16);
    EVP_CipherUpdate(ctx, out.data(), &outLen, data, static_cast<int>(n));
    memcpy(data, out.data(), n);
    EVP_CIPHER_CTX_free(ctx);
}

// recv may return fewer bytes than asked, so this loops until n have arrived; a close or an error
// midway gives false.
bool RecvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

VssKeys VssDeriveKeys(const std::array<uint8_t, 20>& secret, uint64_t deviceId, uint64_t handle) {
    VssKeys k;
    k.secret = secret;
    char text[160];
    // The ids are written as 16 upper-case hex digits, so 255 becomes 00000000000000FF. The
    // encryption key is the first 16 of the 20 HMAC bytes, the signing key all 20.
    int n = snprintf(text, sizeof text, "%s %016llX %016llX", vssi_proto::kEncryptionKeyLabel,
                     static_cast<unsigned long long>(deviceId), static_cast<unsigned long long>(handle));
    auto e = Hmac(secret.data(), 20, reinterpret_cast<uint8_t*>(text), static_cast<size_t>(n));
    memcpy(k.enc.data(), e.data(), 16);
    n = snprintf(text, sizeof text, "%s %016llX %016llX", vssi_proto::kSigningKeyLabel,
                 static_cast<unsigned long long>(deviceId), static_cast<unsigned long long>(handle));
    k.sign = Hmac(secret.data(), 20, reinterpret_cast<uint8_t*>(text), static_cast<size_t>(n));
    return k;
}

std::vector<uint8_t> VssBuild(const VssKeys& keys, VssTriple triple, uint8_t command, int16_t status, uint32_t xid,
                              uint64_t deviceId, uint64_t handle, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> padded = body;
    // Zero-fills to whole AES blocks: 11 bytes become 16, none stay none. The header carries the
    // padded length, so the receiver gets the zeros too.
    if (triple.enc == 1) padded.resize((body.size() + 15) / 16 * 16, 0);
    BeWriter w;
    w.u8(2).u8(command).u16(static_cast<uint16_t>(status)).u32(xid).u64(deviceId).u64(handle);
    w.u32(static_cast<uint32_t>(padded.size()));
    std::vector<uint8_t> msg = w.b;
    msg.resize(48, 0);
    // The body signature covers the padded plain text and must be in place before the header is
    // signed, as the header signature covers bytes 28 to 37.
    if (triple.mode == 2 && triple.type == 1 && !padded.empty()) {
        auto s = Hmac(keys.sign.data(), 20, padded.data(), padded.size());
        memcpy(msg.data() + 28, s.data(), 10);
    }
    // Computed while bytes 38 to 47 are still zero; VssOpen clears the same bytes before it
    // compares.
    if (triple.mode != 0 && triple.type == 1) {
        auto s = Hmac(keys.sign.data(), 20, msg.data(), 48);
        memcpy(msg.data() + 38, s.data(), 10);
    }
    // Encrypted last: the IV is the first 16 header bytes, version through device id.
    if (triple.enc == 1 && !padded.empty()) Cbc(true, keys.enc.data(), msg.data(), padded.data(), padded.size());
    msg.insert(msg.end(), padded.begin(), padded.end());
    return msg;
}

bool VssReadRaw(int fd, std::array<uint8_t, 48>& header, std::vector<uint8_t>& body, uint32_t maxBody) {
    if (!RecvAll(fd, header.data(), 48)) return false;
    const uint32_t len = Be32(header.data() + 24);
    // Checked before the buffer is sized, so a huge length field allocates nothing.
    if (len > maxBody) return false;
    body.assign(len, 0);
    return len == 0 || RecvAll(fd, body.data(), len);
}

bool VssOpen(const VssKeys& keys, VssTriple triple, std::array<uint8_t, 48> header, std::vector<uint8_t> body,
             VssMessage& out) {
    const uint8_t version = header[0];
    // Version 0 is verified whatever the triple says, and its body is never decrypted.
    const bool check = version == 0 || (triple.mode != 0 && triple.type == 1);
    const uint8_t* key = version == 0 ? keys.secret.data() : keys.sign.data();
    if (check) {
        std::array<uint8_t, 48> zeroed = header;
        memset(zeroed.data() + 38, 0, 10);
        auto s = Hmac(key, 20, zeroed.data(), 48);
        if (memcmp(s.data(), header.data() + 38, 10) != 0) return false;
    }
    if (!body.empty()) {
        // Decryption comes before the body check because the signature was made over plain text.
        if (version != 0 && triple.enc == 1) {
            if (body.size() % 16 != 0) return false;
            Cbc(false, keys.enc.data(), header.data(), body.data(), body.size());
        }
        if (version == 0 || (triple.mode == 2 && triple.type == 1)) {
            auto s = Hmac(key, 20, body.data(), body.size());
            if (memcmp(s.data(), header.data() + 28, 10) != 0) return false;
        }
    }
    out.version = version;
    out.command = header[1];
    out.status = static_cast<int16_t>(Be16(header.data() + 2));
    out.xid = Be32(header.data() + 4);
    out.deviceId = Be64(header.data() + 8);
    out.handle = Be64(header.data() + 16);
    out.body = std::move(body);
    return true;
}

}  // namespace fake
