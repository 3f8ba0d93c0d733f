/*
 * Turns packets into protected wire frames and back, and moves them over a socket together with
 * the smaller LCP control frames. On the way out, SendTsPacket puts a two-byte protocol number
 * before a frame that serialize encrypts and signs. On the way in, the caller reads that number
 * with RecvProtocol and then calls the receive or skip function for it; RecvTsPacket checks the
 * header's lengths, reads the payload, decrypts and verifies it, and only then builds a packet
 * object. Both directions take the sign and encryption modes of the link, which must match at the
 * two ends. Keyed OpenSSL contexts are kept per thread, so the cryptography needs no lock.
 */
#include "ts2_packet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "ans_frame.h"
#include "csl.h"
#include "log.h"
#include "ts2_error.h"
#include "vpl_error.h"

namespace Ts2 {

using ans::GetU16;
using ans::GetU32;
using ans::GetU64;
using ans::PutU16;
using ans::PutU32;
using ans::PutU64;

namespace {

// Shared by all threads and advanced atomically in NextPad, which supplies the filler bytes of a
// last partial block.
std::atomic<uint32_t> g_padState{0x2545F491u};
std::atomic<bool> g_failEncrypt{false};

// One linear congruential step modulo 2^32. When another thread got in first, the exchange reloads
// old and the step is computed again, so each caller advances the state by its own step. Relaxed
// order is enough because no other data is published through this value.
uint32_t NextPad() {
    uint32_t old = g_padState.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = old * 1103515245u + 12345u;
    } while (!g_padState.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

// Bytes needed to fill the last AES block: a body of 20 gives (16 - 4) % 16 = 12, and a body of 32
// gives (16 - 0) % 16 = 0, where the outer remainder keeps a whole extra block from being added.
// The pad length is not sent; the receiver computes it again from the body size in the header.
size_t PadLength(uint32_t n) { return (kAesBlock - n % kAesBlock) % kAesBlock; }

// The calling thread's cipher and MAC contexts, each kept with the key it was set up
// for. Every packet of a link uses the same two keys, and a link is sent on by one
// thread at a time and read by one, so the algorithm lookup, the AES key schedule and
// the HMAC pads are made once per key and thread instead of once per packet (which cost
// about a tenth of the time of a 32 KiB segment). The key copies are wiped when a key
// is replaced and when the thread ends; the contexts wipe themselves when freed.
class ThreadCrypto {
public:
    // The OpenSSL free functions accept null, so a thread that used only one of the algorithms
    // needs no special case.
    ~ThreadCrypto() {
        forget(aesKey_);
        forget(macKey_);
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        EVP_MAC_CTX_free(mac_);
    }

    // AES-128-CBC of whole blocks; false on any failure.
    bool Cbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
        if (len == 0) return true;
        if (!setAesKey(key)) return false;
        // A null IV would keep the chain of the previous call.
        static const uint8_t kZeroIv[kAesBlock] = {};
        if (iv == nullptr) iv = kZeroIv;
        EVP_CIPHER_CTX* ctx = encrypt ? enc_ : dec_;
        // With no cipher and no key given, this sets only the IV and the direction and keeps the
        // key schedule that setAesKey prepared.
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) return false;
        size_t done = 0;
        while (done < len) {
            // EVP takes int lengths; the context carries the chain from chunk to chunk.
            const size_t chunk = std::min<size_t>(len - done, 1u << 30);
            int written = 0;
            if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(chunk)) != 1 ||
                static_cast<size_t>(written) != chunk)
                return false;
            done += chunk;
        }
        return true;
    }

    // Starts an HMAC-SHA1 under the 20-byte key; false on failure.
    bool MacStart(const uint8_t* key) {
        // A forgotten key is an empty string and never equals 20 bytes, so a context whose setup
        // or result failed goes through the full initialisation again.
        if (mac_ == nullptr || macKey_.compare(0, std::string::npos, reinterpret_cast<const char*>(key),
                                               CSL_HMAC_SHA1_KEYSIZE) != 0) {
            // Dropped before the new key is tried and stored again only after success; otherwise a
            // failed initialisation could later pass for a context that is ready under the old
            // key.
            forget(macKey_);
            if (mac_ == nullptr) {
                static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
                if (hmac == nullptr || (mac_ = EVP_MAC_CTX_new(hmac)) == nullptr) return false;
            }
            char digest[] = "SHA1";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end(),
            };
            if (EVP_MAC_init(mac_, key, CSL_HMAC_SHA1_KEYSIZE, params) != 1) return false;
            macKey_.assign(reinterpret_cast<const char*>(key), CSL_HMAC_SHA1_KEYSIZE);
            return true;
        }
        // A null key restarts the MAC under the key it has.
        return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1;
    }
    bool MacUpdate(const uint8_t* data, size_t n) { return n == 0 || EVP_MAC_update(mac_, data, n) == 1; }
    bool MacResult(uint8_t out[CSL_SHA1_DIGESTSIZE]) {
        // Sized for the largest digest OpenSSL supports, so the length is checked before the 20
        // bytes are copied out.
        uint8_t full[EVP_MAX_MD_SIZE];
        size_t n = 0;
        if (EVP_MAC_final(mac_, full, &n, sizeof(full)) != 1 || n != CSL_SHA1_DIGESTSIZE) {
            // A context in an unknown state is not used again.
            forget(macKey_);
            return false;
        }
        std::memcpy(out, full, CSL_SHA1_DIGESTSIZE);
        return true;
    }

private:
    static void forget(std::string& key) {
        // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is
        // about to be discarded.
        if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
        key.clear();
    }

    // Sets up both directions together, so one stored key describes both contexts. The stored key
    // is empty while this runs: if a step fails halfway, the next call does not take the shortcut
    // and prepares both contexts again.
    bool setAesKey(const uint8_t* key) {
        if (enc_ != nullptr && aesKey_.compare(0, std::string::npos, reinterpret_cast<const char*>(key),
                                               CSL_AES_KEYSIZE_BYTES) == 0)
            return true;
        forget(aesKey_);
        static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        if (cbc == nullptr) return false;
        if (enc_ == nullptr) enc_ = EVP_CIPHER_CTX_new();
        if (dec_ == nullptr) dec_ = EVP_CIPHER_CTX_new();
        if (enc_ == nullptr || dec_ == nullptr) return false;
        // Padding is turned off because the packet code fills the last block itself. With
        // OpenSSL's own padding, encryption would add bytes and decryption would hold back the
        // last block.
        if (EVP_CipherInit_ex(enc_, cbc, nullptr, key, nullptr, 1) != 1 ||
            EVP_CipherInit_ex(dec_, cbc, nullptr, key, nullptr, 0) != 1 || EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(dec_, 0) != 1)
            return false;
        aesKey_.assign(reinterpret_cast<const char*>(key), CSL_AES_KEYSIZE_BYTES);
        return true;
    }

    std::string aesKey_;
    std::string macKey_;
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
};

ThreadCrypto& Crypto() {
    // Created at a thread's first use and destroyed, with its keys wiped, when that thread ends.
    // The reference must not be handed to another thread.
    thread_local ThreadCrypto crypto;
    return crypto;
}

uint8_t SignFlags(uint8_t signMode) {
    // Mode 0 signs nothing, mode 1 the header, and each higher value both header and body.
    // VerifyPacket reads the modes in the same way.
    if (signMode == 0) return 0;
    if (signMode == 1) return kFlagHeaderSigned;
    return kFlagHeaderSigned | kFlagBodySigned;
}

// The truncated HMAC-SHA1 over the header (when flagged) and the plain body (when
// flagged) under the first 20 bytes of the sign key. False for a short key.
bool Sign(const std::string& signKey, const uint8_t* header, bool withHeader, const uint8_t* body, size_t n,
          bool withBody, uint8_t out[CSL_SHA1_DIGESTSIZE]) {
    if (signKey.size() < CSL_HMAC_SHA1_KEYSIZE) return false;
    ThreadCrypto& c = Crypto();
    if (!c.MacStart(reinterpret_cast<const uint8_t*>(signKey.data()))) return false;
    // The header goes in before the body on both sides; another order would give a different
    // digest. Leaving early after MacStart does no harm, since the next MacStart restarts the
    // computation.
    if (withHeader && !c.MacUpdate(header, kHeaderSize)) return false;
    if (withBody && !c.MacUpdate(body, n)) return false;
    return c.MacResult(out);
}

// Compares without an early exit, so the time taken says nothing about where a forged
// signature first differs.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// The packet IV: AES of the block formed by the destination tunnel id, the source
// tunnel id and the sequence number as they stand in the header.
int PacketIv(const std::string& encKey, const uint8_t* header, uint8_t iv[kAesBlock]) {
    // The two 4-byte ids and the 8-byte sequence number fill the 16-byte block exactly. The IV is
    // not transmitted: the receiver derives it from the same header bytes. Under one key, packets
    // that differ in any of the three values get different IVs, because AES maps different blocks
    // to different results.
    uint8_t block[kAesBlock];
    std::memcpy(block, header + hdr::kDstTunnel, 4);
    std::memcpy(block + 4, header + hdr::kSrcTunnel, 4);
    std::memcpy(block + 8, header + hdr::kSeq, 8);
    const uint8_t zero[kAesBlock] = {};
    return encrypt_data(encKey, zero, block, kAesBlock, iv);
}

}  // namespace

// The switch acts in encrypt_data, which PacketIv uses too. While it is on, receiving an encrypted
// packet fails as well, not only sending one.
void SetEncryptFailureForTest(bool fail) { g_failEncrypt = fail; }

// The length must be a multiple of the block size, and a longer key is used only up to its first
// CSL_AES_KEYSIZE_BYTES bytes. A null iv counts as all zeros.
int encrypt_data(const std::string& key, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
    if (g_failEncrypt || key.size() < CSL_AES_KEYSIZE_BYTES || len % kAesBlock != 0) return -1;
    return Crypto().Cbc(true, reinterpret_cast<const uint8_t*>(key.data()), iv, in, len, out) ? 0 : -1;
}

// The input and output may be the same buffer, which is how VerifyPacket decrypts a payload in
// place.
int decrypt_data(const std::string& key, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
    if (key.size() < CSL_AES_KEYSIZE_BYTES || len % kAesBlock != 0) return -1;
    return Crypto().Cbc(false, reinterpret_cast<const uint8_t*>(key.data()), iv, in, len, out) ? 0 : -1;
}

// Takes over addressing, sequence and window only. Type, flags and lengths are not kept in the
// object, so they have to be checked on the raw header beforehand.
Packet::Packet(const HeaderOnWire& h) {
    const uint8_t* b = h.bytes;
    srcDeviceId = GetU64(b + hdr::kSrcDevice);
    srcInstanceId = GetU32(b + hdr::kSrcInstance);
    srcVtId = GetU32(b + hdr::kSrcTunnel);
    dstDeviceId = GetU64(b + hdr::kDstDevice);
    dstInstanceId = GetU32(b + hdr::kDstInstance);
    dstVtId = GetU32(b + hdr::kDstTunnel);
    seqNum = GetU64(b + hdr::kSeq);
    ackNum = GetU64(b + hdr::kAck);
    window = GetU32(b + hdr::kWindow);
}

// Lays out header, body, padding and signature in that order and returns the total length. A
// missing or short buffer yields the needed size as a negative number; a failed encryption or
// signature yields TS_ERR_FAILED with the buffer zeroed. The callers here need only the sign to
// tell success from failure.
long Packet::serialize(uint8_t type, const uint8_t* body, size_t n, uint8_t signMode, uint8_t encMode,
                       const std::string& signKey, const std::string& encKey, uint8_t* buf, size_t bufSize) const {
    uint8_t flags = SignFlags(signMode);
    size_t pad = 0;
    // Only data packets with a body are encrypted. A service name in a SYN and an empty data
    // packet go out as they are even with encMode 1, and the flag byte tells the receiver which
    // case it has.
    const bool encrypt = n > 0 && encMode == 1 && type == TS_PKT_DATA;
    if (encrypt) {
        flags |= kFlagBodyEncrypted;
        pad = PadLength(static_cast<uint32_t>(n));
    }
    const size_t sigLen = signMode != 0 ? kSignatureSize : 0;
    const size_t total = kHeaderSize + n + pad + sigLen;
    if (buf == nullptr || bufSize < total) {
        LOG_ERROR("Buffer not supplied or too short: buffer %p supplied %lu needed %lu", static_cast<void*>(buf),
                  static_cast<unsigned long>(bufSize), static_cast<unsigned long>(total));
        return -static_cast<long>(total);
    }
    // Built apart from the output buffer and complete before the IV and the signature are computed
    // from it, so no header field may change after this block. Bytes that are not assigned go out
    // as zero. The total length leaves out the protocol number that SendTsPacket puts in front.
    uint8_t header[kHeaderSize] = {};
    header[hdr::kVersion] = 1;
    header[hdr::kType] = type;
    header[hdr::kFlags] = flags;
    PutU32(header + hdr::kTotalLength, static_cast<uint32_t>(total));
    PutU64(header + hdr::kSrcDevice, srcDeviceId);
    PutU32(header + hdr::kSrcInstance, srcInstanceId);
    PutU32(header + hdr::kSrcTunnel, srcVtId);
    PutU64(header + hdr::kDstDevice, dstDeviceId);
    PutU32(header + hdr::kDstInstance, dstInstanceId);
    PutU32(header + hdr::kDstTunnel, dstVtId);
    PutU64(header + hdr::kSeq, seqNum);
    PutU64(header + hdr::kAck, ackNum);
    PutU32(header + hdr::kWindow, window);
    PutU32(header + hdr::kBodySize, static_cast<uint32_t>(n));

    uint8_t* out = buf + kHeaderSize;
    if (!encrypt) {
        if (n > 0) std::memcpy(out, body, n);
    } else {
        uint8_t iv[kAesBlock];
        int rc = PacketIv(encKey, header, iv);
        // Whole blocks are encrypted straight from the body without a copy, and only the remainder
        // goes through a small buffer. With n = 40, whole is 32, rest is 8, and the last block
        // holds 8 body bytes and 8 filler bytes.
        const size_t whole = n / kAesBlock * kAesBlock;
        if (rc == 0 && whole > 0) rc = encrypt_data(encKey, iv, body, whole, out);
        if (rc == 0 && whole < n) {
            uint8_t last[kAesBlock];
            const size_t rest = n - whole;
            std::memcpy(last, body + whole, rest);
            // Each step of the generator supplies two bytes. With rest = 13 the loop runs at 13
            // and 15, and the inner check stops the second pass from writing past index 15.
            for (size_t i = rest; i < kAesBlock; i += 2) {
                const uint32_t s = NextPad();
                last[i] = static_cast<uint8_t>(s);
                if (i + 1 < kAesBlock) last[i + 1] = static_cast<uint8_t>(s >> 8);
            }
            // CBC continues from the previous ciphertext block, or from the IV when the body is
            // shorter than one block. The result equals a single pass over the padded body, which
            // is why the receiver can decrypt it in one call.
            const uint8_t* chain = whole > 0 ? out + whole - kAesBlock : iv;
            rc = encrypt_data(encKey, chain, last, kAesBlock, out + whole);
        }
        if (rc != 0) {
            // Sending the body as it stands would put plaintext on the wire where the
            // peer expects ciphertext: the packet is dropped instead.
            LOG_ERROR("Failed to encrypt data. - %d", rc);
            std::memset(buf, 0, total);
            return TS_ERR_FAILED;
        }
    }
    // Signed after the encryption has read the body: the body is then in the cache, and
    // the hash, which runs at the speed of its input, does not wait for memory.
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    // The digest covers the header and, except in mode 1, the plain body. The padding is left out,
    // so the receiver must decrypt before it can check a body signature.
    if (signMode != 0 && !Sign(signKey, header, true, body, n, signMode != 1, digest)) {
        LOG_ERROR("Failed to sign packet");
        std::memset(buf, 0, total);
        return TS_ERR_FAILED;
    }
    std::memcpy(buf, header, kHeaderSize);
    // Only the first kSignatureSize bytes of the digest are sent. They follow the padding and are
    // not encrypted.
    if (sigLen > 0) std::memcpy(buf + kHeaderSize + n + pad, digest, kSignatureSize);
    return static_cast<long>(total);
}

long PacketSyn::Serialize(uint8_t signMode, uint8_t encMode, const std::string& signKey, const std::string& encKey,
                          uint8_t* buf, size_t bufSize) const {
    // The name travels without a terminator; its length is the body size in the header.
    return serialize(TS_PKT_SYN, reinterpret_cast<const uint8_t*>(serviceName.data()), serviceName.size(), signMode,
                     encMode, signKey, encKey, buf, bufSize);
}

PacketData::~PacketData() {
    // Bit 0 of owned means that this object frees the data, which must then come from new[].
    if ((owned & 1) != 0) delete[] data;
}

long PacketData::Serialize(uint8_t signMode, uint8_t encMode, const std::string& signKey, const std::string& encKey,
                           uint8_t* buf, size_t bufSize) const {
    return serialize(TS_PKT_DATA, data, dataSize, signMode, encMode, signKey, encKey, buf, bufSize);
}

// Runs on the bare header before anything is allocated or verified. Success guarantees that the
// body is within the limit of its type and that the total is exactly header, body, padding and
// signature, so later code may subtract kHeaderSize and index into the payload without further
// checks. A type that is not known passes if its body is empty and is turned down in Deserialize.
int CheckHeader(const HeaderOnWire& header) {
    const uint8_t* h = header.bytes;
    const uint8_t type = h[hdr::kType];
    const uint8_t flags = h[hdr::kFlags];
    const uint32_t total = GetU32(h + hdr::kTotalLength);
    const uint32_t n = GetU32(h + hdr::kBodySize);
    uint32_t limit = 0;
    switch (type) {
    case TS_PKT_DATA: limit = kMaxDataBodySize; break;
    case TS_PKT_SYN: limit = kMaxServiceNameSize; break;
    default: limit = 0; break;  // the other types carry no body
    }
    if (n > limit || total > kMaxPacketSize) {
        LOG_ERROR("Invalid TS Packet body size %u (type %d) or total length %u", n, type, total);
        return TS_ERR_BAD_SIGNATURE;
    }
    // Computed in 64 bits so that the sum cannot wrap around. An encrypted body of 20 must be
    // followed by 12 bytes of padding, plus one signature if either sign flag is set; header and
    // body share that one signature.
    const uint64_t pad = (flags & kFlagBodyEncrypted) != 0 ? PadLength(n) : 0;
    const uint64_t sig = (flags & (kFlagHeaderSigned | kFlagBodySigned)) != 0 ? kSignatureSize : 0;
    const uint64_t expected = kHeaderSize + static_cast<uint64_t>(n) + pad + sig;
    if (total != expected) {
        LOG_ERROR("Invalid TS Packet total length %u: flags %d and body size %u need %llu", total, flags, n,
                  static_cast<unsigned long long>(expected));
        return TS_ERR_BAD_SIGNATURE;
    }
    return 0;
}

// Decrypts the payload in place and then checks the signature. CheckHeader must have accepted the
// header, since the offsets used here rely on its length check. After a failure the payload may
// already be changed and must be thrown away.
int VerifyPacket(const HeaderOnWire& header, uint8_t* payload, uint8_t signMode, uint8_t encMode,
                 const std::string& signKey, const std::string& encKey) {
    const uint8_t* h = header.bytes;
    const uint8_t flags = h[hdr::kFlags];
    const uint32_t n = GetU32(h + hdr::kBodySize);
    const uint8_t type = h[hdr::kType];

    // The link's modes decide what must be there; a packet that lacks it is refused
    // before anything is decrypted.
    const bool hasHeaderSig = (flags & kFlagHeaderSigned) != 0;
    const bool hasBodySig = (flags & kFlagBodySigned) != 0;
    // This is a minimum only. A packet with more protection than the link asks for is accepted
    // here and then handled by its own flags, so a signature on a link with signMode 0 is still
    // verified.
    if ((signMode == 1 && !hasHeaderSig) || (signMode >= 2 && !(hasHeaderSig && hasBodySig)) ||
        (encMode == 1 && type == TS_PKT_DATA && n > 0 && (flags & kFlagBodyEncrypted) == 0)) {
        LOG_ERROR("Packet lacks the protection of the link: flags %d, sign mode %d, enc mode %d", flags, signMode,
                  encMode);
        return TS_ERR_BAD_SIGNATURE;
    }
    size_t pad = 0;
    if ((flags & kFlagBodyEncrypted) != 0) {
        pad = PadLength(n);
        uint8_t iv[kAesBlock];
        int rc = PacketIv(encKey, h, iv);
        // The body plus its padding is a multiple of the block size, as decrypt_data demands. An
        // empty body with the flag set has no padding either, and nothing is decrypted.
        if (rc == 0 && n + pad > 0) rc = decrypt_data(encKey, iv, payload, n + pad, payload);
        if (rc != 0) {
            LOG_ERROR("Failed to decrypt data - %d.", rc);
            return TS_ERR_BAD_SIGNATURE;
        }
        // The filler is not covered by the signature, so it is cleared rather than handed on
        // behind the body.
        std::memset(payload + n, 0, pad);
    }
    // Unsigned packets get this far only with signMode 0, because the check above has turned them
    // away in the other modes.
    if (!hasHeaderSig && !hasBodySig) return 0;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    // The digest is computed over the decrypted body, matching the sender, and compared with the
    // bytes that follow the padding.
    if (!Sign(signKey, h, hasHeaderSig, payload, n, hasBodySig, digest) ||
        !ConstantTimeEqual(digest, payload + n + pad, kSignatureSize)) {
        LOG_ERROR("Packet hash miscompare: dataSize %lu, pad_len %lu", static_cast<unsigned long>(n),
                  static_cast<unsigned long>(pad));
        return TS_ERR_BAD_SIGNATURE;
    }
    return 0;
}

// Builds the object that fits the type. On success the payload, which must come from new[], no
// longer belongs to the caller: a data packet takes the buffer, and for the other types it is
// freed here. On null the caller still owns it.
Packet* Deserialize(const HeaderOnWire& header, uint8_t* payload, uint32_t bodySize) {
    const uint8_t type = header.bytes[hdr::kType];
    Packet* p = nullptr;
    switch (type) {
    case TS_PKT_SYN: {
        auto* syn = new (std::nothrow) PacketSyn(header);
        if (syn != nullptr) {
            try {
                syn->serviceName.assign(reinterpret_cast<const char*>(payload), bodySize);
            } catch (const std::bad_alloc&) {
                // Running out of memory while copying the name has to end as a null result, like a
                // failed new, because callers expect no exception.
                delete syn;
                syn = nullptr;
            }
        }
        p = syn;
        break;
    }
    case TS_PKT_SYN_ACK: p = new (std::nothrow) PacketSynAck(header); break;
    case TS_PKT_ACK: p = new (std::nothrow) PacketAck(header); break;
    case TS_PKT_DATA: p = new (std::nothrow) PacketData(header, payload, bodySize); break;
    case TS_PKT_FIN: p = new (std::nothrow) PacketFin(header); break;
    case TS_PKT_FIN_ACK: p = new (std::nothrow) PacketFinAck(header); break;
    default: LOG_ERROR("Unknown packet type %d", type); return nullptr;
    }
    if (p == nullptr) {
        LOG_ERROR("Failed to create Packet obj (type %d)", type);
        return nullptr;
    }
    // A SYN has copied its name by now and the remaining types have no body, so nothing points
    // into the buffer any more.
    if (type != TS_PKT_DATA) delete[] payload;
    return p;
}

// Returns len when everything arrived, a smaller count when the peer closed or the socket reported
// another event, and a negative error otherwise. Callers must compare the count with what they
// asked for. The timeout applies to each wait and starts anew after every piece received, so the
// whole call may take longer.
long RecvUntilFull(VPLSocket__t socket, uint8_t* buf, size_t len, VPLTime_t timeout) {
    size_t done = 0;
    while (done < len) {
        VPLSocket_poll_t entry{socket, VPLSOCKET_POLL_RDNORM, 0};
        const int ready = VPLSocket_Poll(&entry, 1, timeout);
        if (ready < 0) {
            LOG_ERROR("Poll() failed: err %d", ready);
            return ready;
        }
        if (ready == 0) {
            LOG_INFO("Socket not ready for Recv after %llu secs", static_cast<unsigned long long>(timeout / 1000000));
            return TS_ERR_TIMEOUT;
        }
        if (ready != 1) {
            LOG_ERROR("Poll() returned %d", ready);
            return TS_ERR_FAILED;
        }
        // Readable must be the only event. If another one is reported along with it, reading stops
        // and the bytes received so far are counted.
        if (entry.revents != VPLSOCKET_POLL_RDNORM) {
            LOG_WARN("Socket failed: revents %d", entry.revents);
            return static_cast<long>(done);
        }
        const int got = VPLSocket_Recv(socket, buf + done, len - done);
        if (got == VPL_ERR_AGAIN || got == VPL_ERR_INTR) continue;
        if (got < 0) {
            LOG_ERROR("Recv() failed: err %d", got);
            return got;
        }
        if (got == 0) {
            LOG_INFO("No bytes received from socket");
            return static_cast<long>(done);
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

// Unlike the receiving side this has no short result: it returns len or a negative error. The
// timeout again applies to each wait, not to the whole transfer. After an error part of the data
// may already be on the wire, so the stream cannot simply go on with another frame.
long SendUntilDone(VPLSocket__t socket, const uint8_t* buf, size_t len, VPLTime_t timeout) {
    size_t done = 0;
    while (done < len) {
        VPLSocket_poll_t entry{socket, VPLSOCKET_POLL_OUT, 0};
        const int ready = VPLSocket_Poll(&entry, 1, timeout);
        if (ready < 0) {
            LOG_ERROR("Poll() failed: err %d", ready);
            return ready;
        }
        if (ready == 0) {
            LOG_ERROR("Socket not ready for send after %llu secs", static_cast<unsigned long long>(timeout / 1000000));
            return TS_ERR_TIMEOUT;
        }
        if (ready != 1) {
            LOG_ERROR("Poll() returned %d - unexpected", ready);
            return TS_ERR_FAILED;
        }
        if (entry.revents != VPLSOCKET_POLL_OUT) {
            LOG_WARN("socket failed: revents %d", entry.revents);
            return TS_ERR_SOCKET;
        }
        const int sent = VPLSocket_Send(socket, buf + done, len - done);
        if (sent == VPL_ERR_AGAIN || sent == VPL_ERR_INTR) continue;
        if (sent < 0) {
            LOG_ERROR("Send() failed: err %d", sent);
            return sent;
        }
        done += static_cast<size_t>(sent);
    }
    return static_cast<long>(done);
}

int SendTsPacket(VPLSocket__t socket, const Packet& packet, VPLTime_t timeout, uint8_t signMode, uint8_t encMode,
                 const std::string& signKey, const std::string& encKey) {
    LOG_DEBUG("About to send Packet[%p]", static_cast<const void*>(&packet));
    // Adds two bytes for the protocol number and rounds up to an even size: 100 gives 102, and 101
    // gives 104. GetSerializeBufSize has to allow for padding and signature, or serialize finds
    // the buffer too short.
    const size_t size = (packet.GetSerializeBufSize() + 2 + 1) / 2 * 2;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    if (!buf) {
        LOG_ERROR("No memory for temporary buffer (size %lu)", static_cast<unsigned long>(size));
        return TS_ERR_NO_MEM;
    }
    PutU16(buf.get(), kProtocolTs);
    // Protocol number and packet share one buffer and go out in one SendUntilDone call. Nothing
    // here locks the socket, so two threads must not send on it at the same time.
    const long total = packet.Serialize(signMode, encMode, signKey, encKey, buf.get() + 2, size - 2);
    if (total < 0) {
        LOG_ERROR("Failed to serialize packet: %ld", total);
        return TS_ERR_FAILED;
    }
    const long rc = SendUntilDone(socket, buf.get(), static_cast<size_t>(total) + 2, timeout);
    const int err = rc < 0 ? static_cast<int>(rc) : 0;
    if (err != 0) LOG_ERROR("Failed to send TS Packet: err %d", err);
    LOG_DEBUG("Sent Packet[%p]: err %d", static_cast<const void*>(&packet), err);
    return err;
}

// Expects the protocol number to have been read already. On success the caller owns the packet; on
// failure *packet is null. Errors after the header has been read can leave the stream in the
// middle of a frame, for instance when CheckHeader refuses the lengths.
int RecvTsPacket(VPLSocket__t socket, Packet** packet, VPLTime_t timeout, uint8_t signMode, uint8_t encMode,
                 const std::string& signKey, const std::string& encKey) {
    *packet = nullptr;
    HeaderOnWire header;
    long got = RecvUntilFull(socket, header.bytes, kHeaderSize, timeout);
    if (got < 0) {
        LOG_ERROR("Failed to receive TS Packet header: err %d", static_cast<int>(got));
        return static_cast<int>(got);
    }
    if (static_cast<size_t>(got) < kHeaderSize) {
        LOG_ERROR("Short receive of TS Packet header: %ld < %lu", got, static_cast<unsigned long>(kHeaderSize));
        return TS_ERR_SOCKET;
    }
    // Nothing is allocated for a frame whose length is not what its header demands.
    if (const int rc = CheckHeader(header); rc != 0) return rc;
    // Cannot wrap below zero, because CheckHeader has shown that the total is at least
    // kHeaderSize.
    const size_t payloadSize = GetU32(header.bytes + hdr::kTotalLength) - kHeaderSize;
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[payloadSize > 0 ? payloadSize : 1]);
    if (!payload) {
        LOG_ERROR("No memory for packet payload (payloadSize %lu)", static_cast<unsigned long>(payloadSize));
        return TS_ERR_NO_MEM;
    }
    if (payloadSize > 0) {
        got = RecvUntilFull(socket, payload.get(), payloadSize, timeout);
        if (got < 0) {
            LOG_ERROR("Failed to receive TS packet payload: err %d", static_cast<int>(got));
            return static_cast<int>(got);
        }
        if (static_cast<size_t>(got) < payloadSize) {
            LOG_ERROR("Short receive of TS Packet payload: %ld < %lu", got, static_cast<unsigned long>(payloadSize));
            return TS_ERR_SOCKET;
        }
    }
    if (const int rc = VerifyPacket(header, payload.get(), signMode, encMode, signKey, encKey); rc != 0) {
        LOG_ERROR("Body signature bad or decryption failed");
        return rc;
    }
    // From a successful return until the release below, the buffer has two holders. No return may
    // be put between them, or it would be freed twice.
    Packet* p = Deserialize(header, payload.get(), GetU32(header.bytes + hdr::kBodySize));
    if (p == nullptr) {
        LOG_ERROR("No memory for Packet object");
        return TS_ERR_NO_MEM;
    }
    payload.release();  // the packet owns or has freed it
    *packet = p;
    LOG_DEBUG("TS Packet received: err %d", 0);
    return 0;
}

// Reads one frame and drops it, leaving the stream at the next protocol number. No keys are needed
// because nothing is decrypted or verified; only the header's lengths are checked, as they say how
// much to discard. The fixed buffer avoids an allocation for the payload.
int SkipTsPacket(VPLSocket__t socket, VPLTime_t timeout) {
    HeaderOnWire header;
    long got = RecvUntilFull(socket, header.bytes, kHeaderSize, timeout);
    if (got < 0) return static_cast<int>(got);
    if (static_cast<size_t>(got) < kHeaderSize) return TS_ERR_SOCKET;
    if (const int rc = CheckHeader(header); rc != 0) return rc;
    size_t left = GetU32(header.bytes + hdr::kTotalLength) - kHeaderSize;
    uint8_t chunk[4096];
    while (left > 0) {
        const size_t n = left < sizeof(chunk) ? left : sizeof(chunk);
        got = RecvUntilFull(socket, chunk, n, timeout);
        if (got < 0) return static_cast<int>(got);
        if (static_cast<size_t>(got) < n) return TS_ERR_SOCKET;
        left -= n;
    }
    return 0;
}

int RecvProtocol(VPLSocket__t socket, uint16_t* protocol, VPLTime_t timeout) {
    uint8_t b[2];
    const long got = RecvUntilFull(socket, b, 2, timeout);
    // Handed back without an error line, so a caller can tell a quiet link from a broken one.
    if (got == TS_ERR_TIMEOUT) return TS_ERR_TIMEOUT;
    if (got < 0) {
        LOG_ERROR("Failed to receive Protocol: err %d", static_cast<int>(got));
        return static_cast<int>(got);
    }
    if (got < 2) {
        LOG_ERROR("Short receive of Protocol: %ld < %lu", got, 2ul);
        return TS_ERR_SOCKET;
    }
    *protocol = GetU16(b);
    return 0;
}

int SendLcpPacket(VPLSocket__t socket, uint8_t code, uint8_t identifier, const void* payload, size_t payloadLen,
                  VPLTime_t timeout) {
    // The length field has 16 bits and counts its own 4-byte header, which leaves 65531 bytes for
    // the payload.
    if (payloadLen > 0xFFFF - 4) {
        LOG_ERROR("LCP payload too long: %lu", static_cast<unsigned long>(payloadLen));
        return TS_ERR_INVALID;
    }
    // Two bytes of protocol number, then code, identifier and a two-byte length. The length leaves
    // out the protocol number: a payload of 10 makes a buffer of 16 and a length of 14.
    const size_t size = payloadLen + 6;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    if (!buf) {
        LOG_ERROR("No memory for temporary buffer (size %lu)", static_cast<unsigned long>(size));
        return TS_ERR_NO_MEM;
    }
    PutU16(buf.get(), kProtocolLcp);
    buf[2] = code;
    buf[3] = identifier;
    PutU16(buf.get() + 4, static_cast<uint16_t>(payloadLen + 4));
    if (payloadLen > 0) std::memcpy(buf.get() + 6, payload, payloadLen);
    const long rc = SendUntilDone(socket, buf.get(), size, timeout);
    if (rc < 0) {
        LOG_ERROR("Failed to send LCP Packet: err %d", static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    return 0;
}

// Counterpart of SendLcpPacket, called after RecvProtocol has taken the protocol number. The code
// and identifier are filled in as soon as the header is read, so they may be set even when the
// call fails; only a return of 0 makes them usable together with the payload.
int RecvLcpPacket(VPLSocket__t socket, uint8_t* code, uint8_t* identifier, std::string& payload, VPLTime_t timeout) {
    uint8_t h[4];
    long got = RecvUntilFull(socket, h, 4, timeout);
    if (got < 0) {
        LOG_ERROR("Failed to receive LCP Packet header: err %d", static_cast<int>(got));
        return static_cast<int>(got);
    }
    if (got < 4) {
        LOG_ERROR("Short receive of LCP Packet header: %ld < %lu", got, 4ul);
        return TS_ERR_SOCKET;
    }
    *code = h[0];
    *identifier = h[1];
    const uint16_t length = GetU16(h + 2);
    payload.clear();
    // The length includes the four header bytes just read, so a smaller value is malformed and
    // would make the subtraction below wrap. Exactly 4 means an empty payload.
    if (length < 4) {
        LOG_ERROR("Invalid LCP Length field %d", length);
        return TS_ERR_INVALID;
    }
    if (length == 4) return 0;
    const size_t n = length - 4u;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n]);
    if (!buf) {
        LOG_ERROR("No memory for temporary buffer (size %lu)", static_cast<unsigned long>(n));
        return TS_ERR_NO_MEM;
    }
    got = RecvUntilFull(socket, buf.get(), n, timeout);
    if (got < 0) {
        LOG_ERROR("Failed to receive LCP Packet data: err %d", static_cast<int>(got));
        return static_cast<int>(got);
    }
    if (static_cast<size_t>(got) < n) {
        LOG_ERROR("Short receive of LCP Packet data: %ld < %lu", got, static_cast<unsigned long>(n));
        return TS_ERR_SOCKET;
    }
    try {
        // The string may throw when memory runs out; that becomes an error code, like the failed
        // buffer allocation above.
        payload.assign(reinterpret_cast<const char*>(buf.get()), n);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("No memory for temporary buffer (size %lu)", static_cast<unsigned long>(n));
        return TS_ERR_NO_MEM;
    }
    return 0;
}

int SendLcpEchoRequest(VPLSocket__t socket, uint8_t identifier, const std::string& payload, VPLTime_t timeout) {
    return SendLcpPacket(socket, LCP_ECHO_REQUEST, identifier, payload.data(), payload.size(), timeout);
}

int SendLcpEchoResponse(VPLSocket__t socket, uint8_t identifier, const std::string& payload, VPLTime_t timeout) {
    return SendLcpPacket(socket, LCP_ECHO_RESPONSE, identifier, payload.data(), payload.size(), timeout);
}

int SendLcpNegotiateSessionRequest(VPLSocket__t socket, uint8_t identifier, const uint8_t* record, VPLTime_t timeout) {
    // The record has no length of its own: the caller must supply at least kNegotiateSessionSize
    // readable bytes.
    return SendLcpPacket(socket, LCP_NEGOTIATE_SESSION_REQUEST, identifier, record, kNegotiateSessionSize, timeout);
}

int SendLcpNegotiateSessionResponse(VPLSocket__t socket, uint8_t identifier, const uint8_t* record,
                                    VPLTime_t timeout) {
    return SendLcpPacket(socket, LCP_NEGOTIATE_SESSION_RESPONSE, identifier, record, kNegotiateSessionSize, timeout);
}

int SendLcpNotifyShutdown(VPLSocket__t socket, uint8_t identifier, VPLTime_t timeout) {
    // The null payload is never read, because SendLcpPacket skips the copy when the length is 0.
    return SendLcpPacket(socket, LCP_NOTIFY_SHUTDOWN, identifier, nullptr, 0, timeout);
}

}  // namespace Ts2
