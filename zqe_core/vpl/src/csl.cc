// AES-128-CBC, SHA-1 and HMAC-SHA1 over libcrypto's EVP interface.
#include "csl.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>

void CSL_MdCtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }
void CSL_MacCtxFree::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

namespace {

// Deleter for CipherCtx, so each return path of aesCbc frees the context, and with it the key
// schedule it holds.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths; longer inputs go through in chunks of whole blocks, the context
// carrying the chaining value from one chunk to the next.
constexpr size_t kMaxChunk = (static_cast<size_t>(INT_MAX) / CSL_AES_BLOCKSIZE_BYTES) * CSL_AES_BLOCKSIZE_BYTES;

// One routine for both directions. It processes the whole blocks of the input and leaves a
// trailing partial block alone, but still reports that partial block as an error: a length of 20
// writes 16 bytes of output and returns CSL_AES_ERROR. The output buffer therefore needs room for
// the whole blocks only.
int aesCbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
           uint8_t* output) {
    // Tested before the pointers, so an empty input succeeds even with null arguments.
    if (length == 0) {
        return CSL_AES_OK;
    }
    if (key == nullptr || input == nullptr || output == nullptr) {
        return CSL_AES_ERROR;
    }
    // Stands in for a null `iv`. Passing the null on would tell libcrypto that the IV is to be set
    // later, not that it is zero.
    static const uint8_t kZeroIv[CSL_AES_BLOCKSIZE_BYTES] = {};
    const size_t whole = length - length % CSL_AES_BLOCKSIZE_BYTES;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return CSL_AES_ERROR;
    }
    // Padding is on by default in EVP. Left on, encryption would append an extra block and
    // decryption would hold back the last block to check its padding, so the output would no
    // longer match the input in length.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv != nullptr ? iv : kZeroIv,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return CSL_AES_ERROR;
    }
    size_t done = 0;
    while (done < whole) {
        // With 16-byte blocks a chunk is at most 2147483632 bytes, so the cast to int below cannot
        // overflow.
        const size_t chunk = std::min(whole - done, kMaxChunk);
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), output + done, &written, input + done, static_cast<int>(chunk)) != 1 ||
            static_cast<size_t>(written) != chunk) {
            return CSL_AES_ERROR;
        }
        done += chunk;
    }
    // Without padding and with whole blocks only, nothing is held back for the final step.
    uint8_t tail[CSL_AES_BLOCKSIZE_BYTES];
    int tailLength = 0;
    // An input shorter than one block has had no update, so the final step is skipped; the return
    // below reports it as an error.
    if (whole > 0 && (EVP_CipherFinal_ex(ctx.get(), tail, &tailLength) != 1 || tailLength != 0)) {
        return CSL_AES_ERROR;
    }
    return whole == length ? CSL_AES_OK : CSL_AES_ERROR;
}

// The static is initialised once even when several threads make the first call together. A null
// from a failed fetch is kept too, so the caller checks the result each time.
EVP_MAC* hmacAlgorithm() {
    // Fetched once for the process; the library keeps it for as long as it is loaded.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

extern "C" {

int aes_SwEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length, uint8_t* output) {
    return aesCbc(true, key, iv, input, length, output);
}

int aes_SwDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length, uint8_t* output) {
    return aesCbc(false, key, iv, input, length, output);
}

// Starts a new message and must succeed before CSL_InputSha or CSL_ResultSha will work. The
// libcrypto context is allocated on first use and reused by later resets. `started` is cleared
// first, so a failing reset leaves a context that the other two refuse.
int CSL_ResetSha(CSL_ShaContext* context) {
    if (context == nullptr) {
        return CSL_ERROR;
    }
    context->started = false;
    context->lengthBits = 0;
    if (!context->md) {
        context->md.reset(EVP_MD_CTX_new());
        if (!context->md) {
            return CSL_ERROR;
        }
    }
    if (EVP_DigestInit_ex(context->md.get(), EVP_sha1(), nullptr) != 1) {
        return CSL_ERROR;
    }
    context->started = true;
    return CSL_OK;
}

// Adds bytes to the running message; the split into calls does not change the digest. Null `data`
// is refused even with length 0, unlike in CSL_InputHmac. On a fresh context the length check
// allows up to 2^61 - 1 bytes, the most whose bit count fits 64 bits.
int CSL_InputSha(CSL_ShaContext* context, const void* data, size_t length) {
    if (context == nullptr || data == nullptr || !context->started) {
        return CSL_ERROR;
    }
    if (length == 0) {
        return CSL_OK;
    }
    // The message length is kept in a 64-bit count of bits, as the padding writes it.
    if (length > (UINT64_MAX - context->lengthBits) / 8) {
        return CSL_ERROR;
    }
    if (EVP_DigestUpdate(context->md.get(), data, length) != 1) {
        return CSL_ERROR;
    }
    // Counted only after a successful update; the check above rules out a wrap.
    context->lengthBits += static_cast<uint64_t>(length) * 8;
    return CSL_OK;
}

// Ends the message. `started` is cleared before the final step, so each reset yields at most one
// digest, even when that step fails; `digest` is written only on success.
int CSL_ResultSha(CSL_ShaContext* context, uint8_t digest[CSL_SHA1_DIGESTSIZE]) {
    if (context == nullptr || digest == nullptr || !context->started) {
        return CSL_ERROR;
    }
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    context->started = false;
    context->lengthBits = 0;
    if (EVP_DigestFinal_ex(context->md.get(), out, &outLength) != 1 || outLength != CSL_SHA1_DIGESTSIZE) {
        return CSL_ERROR;
    }
    std::memcpy(digest, out, CSL_SHA1_DIGESTSIZE);
    return CSL_OK;
}

int CSL_ResetHmac(CSL_HmacContext* context, const uint8_t key[CSL_HMAC_SHA1_KEYSIZE]) {
    return CSL_ResetHmacKey(context, key, CSL_HMAC_SHA1_KEYSIZE);
}

// Sets a key of any length and begins a new message, with the same life cycle as the SHA
// functions: reset, any number of inputs, one result. The context is kept between messages and
// EVP_MAC_init restarts it.
int CSL_ResetHmacKey(CSL_HmacContext* context, const void* key, size_t keyLength) {
    if (context == nullptr || (key == nullptr && keyLength != 0)) {
        return CSL_ERROR;
    }
    context->started = false;
    EVP_MAC* mac = hmacAlgorithm();
    if (mac == nullptr) {
        return CSL_ERROR;
    }
    if (!context->mac) {
        context->mac.reset(EVP_MAC_CTX_new(mac));
        if (!context->mac) {
            return CSL_ERROR;
        }
    }
    // A writable array because the parameter constructor takes a non-const pointer; its size
    // argument of 0 makes it measure the string itself.
    char digestName[] = "SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key would tell libcrypto to keep the previous one; an empty key is a key too.
    static const uint8_t kEmptyKey = 0;
    const auto* keyBytes = keyLength != 0 ? static_cast<const unsigned char*>(key) : &kEmptyKey;
    if (EVP_MAC_init(context->mac.get(), keyBytes, keyLength, params) != 1) {
        return CSL_ERROR;
    }
    context->started = true;
    return CSL_OK;
}

int CSL_InputHmac(CSL_HmacContext* context, const void* data, size_t length) {
    if (context == nullptr || !context->started || (data == nullptr && length != 0)) {
        return CSL_ERROR;
    }
    if (length == 0) {
        return CSL_OK;
    }
    if (EVP_MAC_update(context->mac.get(), static_cast<const unsigned char*>(data), length) != 1) {
        return CSL_ERROR;
    }
    return CSL_OK;
}

// Closes the message whether or not the final step succeeds, so another code needs another reset.
// The code goes through a local buffer and reaches `code` only when its length is that of SHA-1.
int CSL_ResultHmac(CSL_HmacContext* context, uint8_t code[CSL_SHA1_DIGESTSIZE]) {
    if (context == nullptr || code == nullptr || !context->started) {
        return CSL_ERROR;
    }
    context->started = false;
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    if (EVP_MAC_final(context->mac.get(), out, &outLength, sizeof(out)) != 1 || outLength != CSL_SHA1_DIGESTSIZE) {
        return CSL_ERROR;
    }
    std::memcpy(code, out, CSL_SHA1_DIGESTSIZE);
    return CSL_OK;
}

}  // extern "C"
