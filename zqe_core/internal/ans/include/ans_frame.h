// The signed packet frame shared by the notification-service client and the relay
// family: big-endian fields, the 30-byte header, the SHA-1 digest over a secret and the
// packet, and the body of an encrypted field. Each user keeps its own field readers and
// log lines; this header holds only what the frame itself fixes.
//
// Frame: check length (one's complement of the length), length, type, three 64-bit
// words (user id or connection tag, async or op id, sequence id), the payload and, for
// signed types, a 20-byte SHA-1 digest over the secret followed by the rest of the
// packet. An encrypted field's body is a 16-byte vector and AES-128-CBC ciphertext of a
// 16-bit inner length, that many bytes and zero padding to a whole block.
//
// Thread safety: every function works on its arguments only.
#ifndef ZQE_ANS_FRAME_H
#define ZQE_ANS_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vpl_time.h"

namespace ans {

constexpr size_t kHeaderSize = 30;  // header_size
constexpr size_t kDigestSize = 20;
constexpr size_t kMinSignedPacket = kHeaderSize + kDigestSize;
constexpr size_t kMaxWireLength = 65535;  // width of the length field
constexpr size_t kIvSize = 16;
constexpr size_t kAesKeySize = 16;

// Big-endian integers at p (which must hold the bytes).
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);
void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);

// Big-endian field reader over data[pos, end) with a sticky overflow flag: a read past
// the end gives zeros, moves to the end and sets the flag for good.
class Reader {
public:
    Reader(const uint8_t* data, size_t end, size_t pos) : data_(data), end_(end), pos_(pos) {}
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    void Skip(size_t n);
    // The notification client's unpack_bytes: a 16-bit length L and L bytes. Returns L
    // and sets *start, or -1 (logged with the field's name) when they are not all there.
    int Bytes(const uint8_t** start, const char* field);
    size_t Pos() const { return pos_; }
    size_t Left() const { return pos_ < end_ ? end_ - pos_ : 0; }
    bool Overflow() const { return overflow_; }

private:
    bool Take(size_t n);
    const uint8_t* data_;
    size_t end_;
    size_t pos_;
    bool overflow_ = false;
};

// Big-endian writer into a pre-sized buffer; a write past its end is dropped and sets
// the overflow flag.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& buf, size_t pos = 0) : buf_(buf), pos_(pos) {}
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void Raw(const uint8_t* data, size_t n);
    void Field(const uint8_t* data, size_t n);  // 16-bit length, then the bytes
    size_t Pos() const { return pos_; }
    bool Overflow() const { return overflow_; }

private:
    std::vector<uint8_t>& buf_;
    size_t pos_;
    bool overflow_ = false;
};

// Writes the header over the whole buffer: check length and length (of buf.size()),
// type, the first two 64-bit words and sequence id 0.
void WriteHeader(std::vector<uint8_t>& buf, uint16_t type, uint64_t user_id, uint64_t async_id);

// SHA-1 over the key (key_length bytes, possibly none) followed by `covered` bytes of
// data, into out. False when the digest cannot be computed.
bool FrameDigest(const uint8_t* key, size_t key_length, const uint8_t* data, size_t covered, uint8_t out[kDigestSize]);

// Whether `expected` (20 bytes) is the digest of key and the covered bytes. Compares
// every byte, so the time taken tells nothing about where they differ.
bool DigestMatches(const uint8_t* key, size_t key_length, const uint8_t* data, size_t covered, const uint8_t* expected);

// Writes the digest of key and the packet's bytes before its last 20 into those 20.
void SignPacket(const uint8_t* key, size_t key_length, std::vector<uint8_t>& packet);

// Outcome of decrypting an encrypted field.
enum class FieldCrypt {
    kOk,
    kBadLength,       // the body is not more than 16 bytes and a multiple of 16
    kCipherFailed,    // the cipher's code in *detail
    kBadInnerLength,  // the inner length (in *detail) is 0 or beyond the plaintext
    kNoMemory,
};

// Decrypts the `length` bytes of a field body with the 16-byte AES key. On kOk *out
// holds the inner bytes; otherwise *out is unspecified and *detail as noted above.
FieldCrypt DecryptField(const uint8_t* aes_key, const uint8_t* body, size_t length, std::vector<uint8_t>* out,
                        int* detail);

// The UTC time of a wall-clock time (microseconds since 1970), or of now, as
// "YYYY/MM/DD hh:mm:ss.mmm UTC": the stamp that starts every log line of the family.
void TimeTextOf(VPLTime_t wallClock, char* buf, size_t size);
void TimeText(char* buf, size_t size);

}  // namespace ans

#endif
