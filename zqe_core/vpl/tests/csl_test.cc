/*
 * Checks AES-128-CBC, SHA-1, HMAC-SHA1 and the random byte source against published vectors and at
 * their argument limits. Inputs and expected values are kept as hex text, which two small helpers
 * convert to and from bytes. The hash and HMAC tests follow one order of calls: reset, any number
 * of inputs, then one result, after which the context refuses work until it is reset. The AES
 * calls carry no context between them, so a test passes key and IV each time.
 */
#include "csl.h"

#include "vpl_error.h"
#include "vpl_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two digits make one byte. Comparing i + 1 with the size drops an odd last digit and keeps an
// empty string from wrapping the unsigned size.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits, high half first, so 0x2b gives "2b". Expected strings in the tests
// must be lower case as well.
std::string toHex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// One-shot digest for the vector table. It uses EXPECT because the ASSERT macros return without a
// value and so cannot stand in a function that returns a string.
std::string sha1Hex(const std::string& message) {
    CSL_ShaContext ctx;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    EXPECT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    EXPECT_EQ(CSL_InputSha(&ctx, message.data(), message.size()), CSL_OK);
    EXPECT_EQ(CSL_ResultSha(&ctx, digest), CSL_OK);
    return toHex(digest, sizeof(digest));
}

// ---------------------------------------------------------------------------------------
// AES-128-CBC

// NIST SP 800-38A, F.2.1 / F.2.2 (CBC-AES128).
const char kSpKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kSpIv[] = "000102030405060708090a0b0c0d0e0f";
// Four 16-byte blocks, so the chaining from one block to the next is tested as well as the first
// block's use of the IV.
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
const char kSpCipher[] =
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7";

TEST(CslAes, MatchesSp80038aCbcVectors) {
    const auto key = fromHex(kSpKey);
    const auto iv = fromHex(kSpIv);
    const auto plain = fromHex(kSpPlain);
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(aes_SwEncrypt(key.data(), iv.data(), plain.data(), plain.size(), out.data()), CSL_AES_OK);
    EXPECT_EQ(toHex(out.data(), out.size()), kSpCipher);

    // Decrypts the published ciphertext, not the output from above, so an error shared by both
    // directions cannot cancel itself out.
    const auto cipher = fromHex(kSpCipher);
    ASSERT_EQ(aes_SwDecrypt(key.data(), iv.data(), cipher.data(), cipher.size(), out.data()), CSL_AES_OK);
    EXPECT_EQ(toHex(out.data(), out.size()), kSpPlain);
}

TEST(CslAes, NullIvIsZeroIvAndMatchesFips197Block) {
    // FIPS-197 appendix C.1: one block, which CBC with a zero IV leaves as the bare cipher.
    const auto key = fromHex("000102030405060708090a0b0c0d0e0f");
    const auto plain = fromHex("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    ASSERT_EQ(aes_SwEncrypt(key.data(), nullptr, plain.data(), plain.size(), out), CSL_AES_OK);
    EXPECT_EQ(toHex(out, sizeof(out)), "69c4e0d86a7b0430d8cdb78070b4c55a");

    // An explicit IV of zeros must give the same block as the null pointer did, which pins down
    // what null means.
    const uint8_t zeroIv[16] = {};
    uint8_t viaZeroIv[16];
    ASSERT_EQ(aes_SwEncrypt(key.data(), zeroIv, plain.data(), plain.size(), viaZeroIv), CSL_AES_OK);
    EXPECT_EQ(0, std::memcmp(out, viaZeroIv, sizeof(out)));

    // Null must mean the same IV when decrypting, or the first block would come back wrong.
    uint8_t back[16];
    ASSERT_EQ(aes_SwDecrypt(key.data(), nullptr, out, sizeof(out), back), CSL_AES_OK);
    EXPECT_EQ(toHex(back, sizeof(back)), "00112233445566778899aabbccddeeff");
}

TEST(CslAes, InPlaceRoundTripLeavesIvAlone) {
    const auto key = fromHex(kSpKey);
    auto iv = fromHex(kSpIv);
    // A copy taken before the calls: CBC carries a running chain value, and an implementation that
    // kept it in the caller's IV would fail the comparison below and spoil the later decryption.
    const auto ivBefore = iv;
    auto buffer = fromHex(kSpPlain);
    ASSERT_EQ(aes_SwEncrypt(key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data()), CSL_AES_OK);
    EXPECT_EQ(toHex(buffer.data(), buffer.size()), kSpCipher);
    EXPECT_EQ(iv, ivBefore);
    // The harder direction in place: CBC needs the previous ciphertext block to finish the current
    // one, but that block has already been overwritten with plaintext. The implementation has to
    // keep a copy of it.
    ASSERT_EQ(aes_SwDecrypt(key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data()), CSL_AES_OK);
    EXPECT_EQ(toHex(buffer.data(), buffer.size()), kSpPlain);
}

TEST(CslAes, PartialBlockEncryptsWholeBlocksAndFails) {
    const auto key = fromHex(kSpKey);
    const auto iv = fromHex(kSpIv);
    auto input = fromHex(kSpPlain);
    // 20 bytes are one whole block and 4 left over. The whole block is still encrypted, yet the
    // call reports an error, so a caller cannot take a failure to mean that the output is
    // untouched.
    input.resize(20);
    std::vector<uint8_t> out(20, 0xEE);
    EXPECT_EQ(aes_SwEncrypt(key.data(), iv.data(), input.data(), input.size(), out.data()), CSL_AES_ERROR);
    // 16 bytes are 32 hex digits, the first block of the known ciphertext.
    EXPECT_EQ(toHex(out.data(), 16), std::string(kSpCipher).substr(0, 32));
    // The 4 leftover bytes keep their 0xEE filling: there is neither padding nor a partial write.
    EXPECT_EQ(toHex(out.data() + 16, 4), "eeeeeeee");
}

TEST(CslAes, ZeroLengthWritesNothing) {
    const auto key = fromHex(kSpKey);
    uint8_t out[16];
    // A filling that differs from the zero input, so a stray write of either would show in the
    // loop below.
    std::memset(out, 0xAB, sizeof(out));
    const uint8_t in[16] = {};
    EXPECT_EQ(aes_SwEncrypt(key.data(), nullptr, in, 0, out), CSL_AES_OK);
    EXPECT_EQ(aes_SwDecrypt(key.data(), nullptr, in, 0, out), CSL_AES_OK);
    for (uint8_t byte : out) {
        EXPECT_EQ(byte, 0xAB);
    }
}

// The length is a whole block in each call, so the null key, input or output is what causes the
// failure. The null IV in second place is allowed.
TEST(CslAes, NullBuffersFail) {
    const auto key = fromHex(kSpKey);
    uint8_t block[16] = {};
    EXPECT_EQ(aes_SwEncrypt(nullptr, nullptr, block, 16, block), CSL_AES_ERROR);
    EXPECT_EQ(aes_SwEncrypt(key.data(), nullptr, nullptr, 16, block), CSL_AES_ERROR);
    EXPECT_EQ(aes_SwDecrypt(key.data(), nullptr, block, 16, nullptr), CSL_AES_ERROR);
}

// ---------------------------------------------------------------------------------------
// SHA-1

TEST(CslSha, MatchesFips180Vectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths reach the edges of SHA-1 padding, which adds one marker byte and 8 length bytes
    // to 64-byte blocks. The 56-byte message needs 56 + 9 = 65 bytes and so spills into a second
    // block; the million bytes fill exactly 15625 blocks, which leaves the padding a block of its
    // own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha1Hex(c.message), c.digest) << "message length " << c.message.size();
    }
}

// One byte per call has to gather in the context's block buffer; the digest must not depend on how
// the input was split.
TEST(CslSha, PiecewiseInputGivesSameDigest) {
    CSL_ShaContext ctx;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    ASSERT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    for (char c : std::string("abc")) {
        ASSERT_EQ(CSL_InputSha(&ctx, &c, 1), CSL_OK);
    }
    ASSERT_EQ(CSL_ResultSha(&ctx, digest), CSL_OK);
    EXPECT_EQ(toHex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CslSha, ContextIsReusableAfterReset) {
    CSL_ShaContext ctx;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    ASSERT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    ASSERT_EQ(CSL_InputSha(&ctx, "junk", 4), CSL_OK);
    // Started again before finishing: the earlier bytes are dropped.
    ASSERT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    ASSERT_EQ(CSL_InputSha(&ctx, "abc", 3), CSL_OK);
    ASSERT_EQ(CSL_ResultSha(&ctx, digest), CSL_OK);
    EXPECT_EQ(toHex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The result ended the context, so it needs another reset. With no input in between, the
    // expected digest is that of the empty message, which shows that nothing of "abc" remains.
    ASSERT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    ASSERT_EQ(CSL_ResultSha(&ctx, digest), CSL_OK);
    EXPECT_EQ(toHex(digest, sizeof(digest)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CslSha, BadArgumentsFailWithThree) {
    CSL_ShaContext ctx;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    EXPECT_EQ(CSL_ResetSha(nullptr), CSL_ERROR);
    EXPECT_EQ(CSL_InputSha(nullptr, "a", 1), CSL_ERROR);
    EXPECT_EQ(CSL_ResultSha(nullptr, digest), CSL_ERROR);
    // Not started yet.
    EXPECT_EQ(CSL_InputSha(&ctx, "a", 1), CSL_ERROR);
    EXPECT_EQ(CSL_ResultSha(&ctx, digest), CSL_ERROR);

    ASSERT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    EXPECT_EQ(CSL_InputSha(&ctx, nullptr, 1), CSL_ERROR);
    // Null is refused here even with a zero length, unlike in CSL_ResetHmacKey, which takes a null
    // key of length zero.
    EXPECT_EQ(CSL_InputSha(&ctx, nullptr, 0), CSL_ERROR);
    // A refused result does not finish the context: the input and result calls below still
    // succeed.
    EXPECT_EQ(CSL_ResultSha(&ctx, nullptr), CSL_ERROR);
    // A zero length with real data changes nothing: the digest is still the empty one's.
    EXPECT_EQ(CSL_InputSha(&ctx, "abc", 0), CSL_OK);
    ASSERT_EQ(CSL_ResultSha(&ctx, digest), CSL_OK);
    EXPECT_EQ(toHex(digest, sizeof(digest)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Finished: more input needs a reset first.
    EXPECT_EQ(CSL_InputSha(&ctx, "a", 1), CSL_ERROR);
}

TEST(CslSha, MessageLongerThanTheBitCountFails) {
    CSL_ShaContext ctx;
    ASSERT_EQ(CSL_ResetSha(&ctx), CSL_OK);
    // The counter is set by hand because feeding that much data is not practical. It starts at
    // 2^64 - 8, and one byte adds 8 bits, which would wrap it to 0.
    ctx.lengthBits = UINT64_MAX - 7;  // one more byte would pass 2^64 - 1 bits
    EXPECT_EQ(CSL_InputSha(&ctx, "a", 1), CSL_ERROR);
    // From 2^64 - 16 the same byte ends at 2^64 - 8, which still fits. No digest is taken, as the
    // counter no longer matches the data.
    ctx.lengthBits = UINT64_MAX - 15;
    EXPECT_EQ(CSL_InputSha(&ctx, "a", 1), CSL_OK);
}

// ---------------------------------------------------------------------------------------
// HMAC-SHA1, RFC 2202 section 3

struct HmacCase {
    // Raw bytes, since the key length decides which reset function a test may call.
    std::vector<uint8_t> key;
    std::string data;
    // The expected code in lower-case hex, as toHex writes it.
    const char* code;
};

// Tests pick cases by index, so the order matters: 0, 2 and 4 have 20-byte keys. The counting key
// in case 3 runs from 0x01 to 0x19, 25 bytes.
std::vector<HmacCase> rfc2202Cases() {
    std::vector<uint8_t> counting;
    for (uint8_t i = 1; i <= 25; ++i) {
        counting.push_back(i);
    }
    return {
        {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

TEST(CslHmac, MatchesRfc2202Vectors) {
    for (const HmacCase& c : rfc2202Cases()) {
        CSL_HmacContext ctx;
        uint8_t code[CSL_SHA1_DIGESTSIZE];
        // CSL_ResetHmac takes no length and reads a key of fixed size, so other lengths must go
        // through CSL_ResetHmacKey. The 80-byte keys exceed SHA-1's 64-byte block, and HMAC
        // replaces such a key by its digest.
        if (c.key.size() == CSL_HMAC_SHA1_KEYSIZE) {
            ASSERT_EQ(CSL_ResetHmac(&ctx, c.key.data()), CSL_OK);
        } else {
            ASSERT_EQ(CSL_ResetHmacKey(&ctx, c.key.data(), c.key.size()), CSL_OK);
        }
        ASSERT_EQ(CSL_InputHmac(&ctx, c.data.data(), c.data.size()), CSL_OK);
        ASSERT_EQ(CSL_ResultHmac(&ctx, code), CSL_OK);
        EXPECT_EQ(toHex(code, sizeof(code)), c.code) << c.data;
    }
}

TEST(CslHmac, RestartedContextGivesTheNextCode) {
    const auto cases = rfc2202Cases();
    CSL_HmacContext ctx;
    uint8_t code[CSL_SHA1_DIGESTSIZE];
    // The second round starts case 0 on a context that has just finished case 4, so a leftover
    // from another key or message would change the code.
    for (int round = 0; round < 2; ++round) {
        for (size_t i : {size_t{0}, size_t{2}, size_t{4}}) {
            ASSERT_EQ(CSL_ResetHmac(&ctx, cases[i].key.data()), CSL_OK);
            // Fed in two pieces.
            const std::string& data = cases[i].data;
            ASSERT_EQ(CSL_InputHmac(&ctx, data.data(), 3), CSL_OK);
            // "Hi There" is split into 3 and 5 bytes. A case added to this list needs at least 3
            // bytes of data, or the subtraction wraps.
            ASSERT_EQ(CSL_InputHmac(&ctx, data.data() + 3, data.size() - 3), CSL_OK);
            ASSERT_EQ(CSL_ResultHmac(&ctx, code), CSL_OK);
            EXPECT_EQ(toHex(code, sizeof(code)), cases[i].code);
        }
    }
    // Finished: a code needs a new start.
    EXPECT_EQ(CSL_InputHmac(&ctx, "x", 1), CSL_ERROR);
    EXPECT_EQ(CSL_ResultHmac(&ctx, code), CSL_ERROR);
}

TEST(CslHmac, EmptyKeyAndMessage) {
    CSL_HmacContext ctx;
    uint8_t code[CSL_SHA1_DIGESTSIZE];
    // Null is a valid key when its length is zero. The result is then taken without any input
    // call, which stands for the empty message.
    ASSERT_EQ(CSL_ResetHmacKey(&ctx, nullptr, 0), CSL_OK);
    ASSERT_EQ(CSL_ResultHmac(&ctx, code), CSL_OK);
    EXPECT_EQ(toHex(code, sizeof(code)), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(CslHmac, BadArguments) {
    CSL_HmacContext ctx;
    uint8_t code[CSL_SHA1_DIGESTSIZE];
    const uint8_t key[CSL_HMAC_SHA1_KEYSIZE] = {};
    EXPECT_EQ(CSL_ResetHmac(nullptr, key), CSL_ERROR);
    // Null with a length of 4 is an error, in contrast to the empty key above.
    EXPECT_EQ(CSL_ResetHmacKey(&ctx, nullptr, 4), CSL_ERROR);
    EXPECT_EQ(CSL_InputHmac(&ctx, "a", 1), CSL_ERROR);
    ASSERT_EQ(CSL_ResetHmac(&ctx, key), CSL_OK);
    // The context has been started here, so the null data and, below, the null output are what is
    // refused.
    EXPECT_EQ(CSL_InputHmac(&ctx, nullptr, 1), CSL_ERROR);
    EXPECT_EQ(CSL_ResultHmac(&ctx, nullptr), CSL_ERROR);
    EXPECT_EQ(CSL_ResultHmac(nullptr, code), CSL_ERROR);
}

// ---------------------------------------------------------------------------------------
// Strong random bytes

TEST(CslRandomBytes, FillsTheWholeBuffer) {
    // Two 32-byte draws and an odd-sized one; a buffer still all zero after the draw (or
    // two equal draws) would mean the generator wrote nothing.
    std::vector<uint8_t> a(32, 0);
    std::vector<uint8_t> b(32, 0);
    ASSERT_EQ(VPL_GetRandomBytes(a.data(), a.size()), VPL_OK);
    ASSERT_EQ(VPL_GetRandomBytes(b.data(), b.size()), VPL_OK);
    // Two honest 32-byte draws are equal with a chance of 2^-256, so a failure here points to the
    // generator.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(32, 0));

    // 33 is one more than a multiple of 32, so a generator that fills whole words or blocks must
    // also handle a leftover byte. The check below covers bytes 17 to 32.
    std::vector<uint8_t> tail(33, 0);
    ASSERT_EQ(VPL_GetRandomBytes(tail.data(), tail.size()), VPL_OK);
    // The last 16 bytes are not all zero (chance 2^-128).
    EXPECT_NE(std::vector<uint8_t>(tail.end() - 16, tail.end()), std::vector<uint8_t>(16, 0));
}

TEST(CslRandomBytes, Arguments) {
    // Null is accepted when nothing is asked for, and refused as soon as a length comes with it.
    EXPECT_EQ(VPL_GetRandomBytes(nullptr, 0), VPL_OK);
    EXPECT_EQ(VPL_GetRandomBytes(nullptr, 16), VPL_ERR_INVALID);
}

}  // namespace
