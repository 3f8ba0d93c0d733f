// The frame primitives that the notification client and the relay family share: the
// big-endian fields, the digest and its check, and the decryption of a field body.
#include "ans_frame.h"

#include <cstring>
#include <new>

#include "csl.h"

namespace ans {

// Converts integers to and from big-endian bytes, hashes and checks frames, and unwraps encrypted
// field bodies. The integer helpers take bare pointers and check no bounds, so the caller must
// have made sure of 2, 4 or 8 bytes. DigestMatches recomputes a digest through FrameDigest, while
// DecryptField reads its inner length with GetU16. No state is kept between calls.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetU32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
    // overflow when shifted by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Hashes the key first and then the covered bytes, so both sides must feed them in this order. On
// false, out holds no usable digest.
bool FrameDigest(const uint8_t* key, size_t key_length, const uint8_t* data, size_t covered, uint8_t out[kDigestSize]) {
    CSL_ShaContext sha;
    if (CSL_ResetSha(&sha) != CSL_OK) return false;
    if (key_length > 0 && CSL_InputSha(&sha, key, key_length) != CSL_OK) return false;
    if (covered > 0 && CSL_InputSha(&sha, data, covered) != CSL_OK) return false;
    return CSL_ResultSha(&sha, out) == CSL_OK;
}

bool DigestMatches(const uint8_t* key, size_t key_length, const uint8_t* data, size_t covered, const uint8_t* expected) {
    uint8_t digest[kDigestSize];
    if (!FrameDigest(key, key_length, data, covered, digest)) return false;
    uint8_t diff = 0;
    // Gathers the differences of all bytes instead of stopping at the first, so the loop's length
    // does not tell where a mismatch lies.
    for (size_t i = 0; i < kDigestSize; ++i) diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
    return diff == 0;
}

// The body is the IV followed by the ciphertext. detail gets the cipher's error code or the
// refused inner length, otherwise 0; out is untouched until the checks have passed.
FieldCrypt DecryptField(const uint8_t* aes_key, const uint8_t* body, size_t length, std::vector<uint8_t>* out,
                        int* detail) {
    int ignored = 0;
    if (detail == nullptr) detail = &ignored;
    *detail = 0;
    // At least one cipher block must follow the IV, which also guarantees the two length bytes
    // read below.
    if (length <= kIvSize || length % CSL_AES_BLOCKSIZE_BYTES != 0) return FieldCrypt::kBadLength;
    std::vector<uint8_t> text;
    try {
        text.resize(length - kIvSize);
    } catch (const std::bad_alloc&) {
        return FieldCrypt::kNoMemory;
    }
    const int rc = aes_SwDecrypt(aes_key, body, body + kIvSize, text.size(), text.data());
    if (rc != CSL_AES_OK) {
        *detail = rc;
        return FieldCrypt::kCipherFailed;
    }
    // The inner length and its bytes must fit in the plaintext: L - 16 - 2 at most.
    const size_t inner = GetU16(text.data());
    // A 32-byte body gives 16 bytes of plaintext, so inner may be 1 to 14.
    if (inner == 0 || inner > text.size() - 2) {
        *detail = static_cast<int>(inner);
        return FieldCrypt::kBadInnerLength;
    }
    try {
        // Skips the length prefix and drops whatever follows the inner bytes as padding.
        out->assign(text.begin() + 2, text.begin() + 2 + static_cast<std::ptrdiff_t>(inner));
    } catch (const std::bad_alloc&) {
        return FieldCrypt::kNoMemory;
    }
    return FieldCrypt::kOk;
}

}  // namespace ans
