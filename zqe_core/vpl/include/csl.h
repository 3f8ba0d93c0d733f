// Standard crypto primitives of the daemon's binary protocols: AES-128 in CBC mode, SHA-1
// and HMAC-SHA1. The algorithms are the published ones (FIPS-197, FIPS 180, RFC 2104),
// computed by OpenSSL's libcrypto; this header only fixes the calls and their results.
//
// Thread safety: every call works on the caller's own buffers and context record; calls
// on different records may run on any number of threads at once. One record must not be
// used by two threads at the same time (REQUIRES: external synchronization).
#ifndef ZQE_CSL_H
#define ZQE_CSL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#define CSL_AES_BLOCKSIZE_BYTES 16
#define CSL_AES_KEYSIZE_BYTES   16
#define CSL_SHA1_DIGESTSIZE     20
#define CSL_SHA1_BLOCKSIZE      64
#define CSL_HMAC_SHA1_KEYSIZE   20

// Results of the AES calls.
#define CSL_AES_OK      0
#define CSL_AES_ERROR (-1)

// Results of the SHA-1 and HMAC-SHA1 calls. Every failure has the one value 3; callers
// treat any non-zero result as a failure of the digest context and only log it.
#define CSL_OK    0
#define CSL_ERROR 3

// OpenSSL's digest and MAC contexts; only the crypto sources see their definitions.
struct evp_md_ctx_st;
struct evp_mac_ctx_st;

struct CSL_MdCtxFree { void operator()(evp_md_ctx_st* ctx) const; };
struct CSL_MacCtxFree { void operator()(evp_mac_ctx_st* ctx) const; };

// SHA-1 context: a caller-owned record (on the stack or in an object). It holds a
// libcrypto digest context in place of the chaining values and block buffer; the record
// releases it when it goes out of scope, so an abandoned computation leaks nothing.
// Not copyable.
struct CSL_ShaContext {
    CSL_ShaContext() = default;
    CSL_ShaContext(const CSL_ShaContext&) = delete;
    CSL_ShaContext& operator=(const CSL_ShaContext&) = delete;

    std::unique_ptr<evp_md_ctx_st, CSL_MdCtxFree> md;  // null until the first reset
    uint64_t lengthBits = 0;  // message length so far, in bits
    bool started = false;     // reset and not yet finished
};

// HMAC-SHA1 context: a caller-owned record holding a libcrypto MAC context (which keeps
// the key block and the inner and outer digests). Not copyable.
struct CSL_HmacContext {
    CSL_HmacContext() = default;
    CSL_HmacContext(const CSL_HmacContext&) = delete;
    CSL_HmacContext& operator=(const CSL_HmacContext&) = delete;

    std::unique_ptr<evp_mac_ctx_st, CSL_MacCtxFree> mac;  // null until the first reset
    bool started = false;
};

extern "C" {

// AES-128-CBC without padding. key: 16 bytes; iv: 16 bytes, or null for an all-zero IV.
// Only whole 16-byte blocks are processed: when length is not a multiple of 16, the
// whole blocks are still written to output, the remaining bytes of output are left
// untouched, and the result is CSL_AES_ERROR. A length of 0 returns CSL_AES_OK and writes
// nothing. input and output may be the same buffer (exact overlap only). Each call starts
// from the given IV; the IV buffer is not updated (chaining across calls is the caller's
// business). Null key, input or output with a non-zero length, or a failing cipher
// setup: CSL_AES_ERROR, output unspecified.
int aes_SwEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
                  uint8_t* output);
int aes_SwDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
                  uint8_t* output);

// Starts a new SHA-1 message in the record (any earlier state is dropped). CSL_ERROR for a
// null context or when libcrypto cannot set up the digest.
int CSL_ResetSha(CSL_ShaContext* context);

// Adds length bytes to the message. CSL_ERROR for a null context, null data, a context
// that was not reset (or was already finished), or when the message would pass 2^64 - 1
// bits; nothing is added then. A length of 0 with non-null data does nothing and returns
// CSL_OK.
int CSL_InputSha(CSL_ShaContext* context, const void* data, size_t length);

// Finishes the message and writes the 20-byte digest to digest. The message length is
// cleared; CSL_ResetSha must be called before hashing another message (until then
// further input or results fail with CSL_ERROR). CSL_ERROR for a null context or output
// or a context that is not started; digest is left untouched then.
int CSL_ResultSha(CSL_ShaContext* context, uint8_t digest[CSL_SHA1_DIGESTSIZE]);

// Starts an HMAC-SHA1 code with a 20-byte key. Same as CSL_ResetHmacKey(context, key, 20).
int CSL_ResetHmac(CSL_HmacContext* context, const uint8_t key[CSL_HMAC_SHA1_KEYSIZE]);

// Starts an HMAC-SHA1 code with a key of any length (a key longer than 64 bytes is first
// replaced by its SHA-1 digest, as RFC 2104 prescribes). CSL_OK on success; CSL_ERROR for a
// null context, a null key with a non-zero length, or a libcrypto failure.
int CSL_ResetHmacKey(CSL_HmacContext* context, const void* key, size_t keyLength);

// Feeds data to the code. CSL_OK; CSL_ERROR for a null context, null data with a non-zero
// length or a context that is not started.
int CSL_InputHmac(CSL_HmacContext* context, const void* data, size_t length);

// Writes the 20-byte code. The context must be started again (CSL_ResetHmac) before the
// next code. CSL_OK; CSL_ERROR for a null context or output or a context that is not
// started, with code left untouched.
int CSL_ResultHmac(CSL_HmacContext* context, uint8_t code[CSL_SHA1_DIGESTSIZE]);

}  // extern "C"

#endif
