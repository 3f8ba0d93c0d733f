// Base64 written by hand: the line-length rule and the lenient decoding (skip anything
// that is not a symbol, read both alphabets) differ from what libcrypto offers.
#include "vpl_base64.h"

#include "vplex_trace.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kGroupsPerLine = 19;  // 76 characters
// Outside the range 0..63 of real symbol values, so it cannot be mistaken for one.
constexpr uint8_t kNotSymbol = 0xFF;
constexpr int kTraceSubgroup = 0;  // the platform layer's general sub-group

// Maps each byte value to its 6-bit symbol value, at compile time. The two URL-safe symbols are
// added to the standard 64, so 62 and 63 can each be written in two ways. '=' and line breaks stay
// kNotSymbol, which makes the decoder skip them.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kNotSymbol;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kStandard[i])] = i;
    }
    table[static_cast<unsigned char>('-')] = 62;
    table[static_cast<unsigned char>('_')] = 63;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

extern "C" {

// Size of the encoded text with its line breaks and final NUL. For 57 bytes with line breaks: 19
// groups, 76 symbols, 1 newline and the NUL, 78 in all. An empty input needs 1.
size_t VPL_Base64EncodedSize(size_t srcLen, bool addNewLines) {
    const size_t groups = srcLen / 3 + (srcLen % 3 != 0 ? 1 : 0);
    if (groups > (SIZE_MAX - 1) / 5) {
        return SIZE_MAX;  // 4g + g/19 + 1 < 5g + 1 fits below this
    }
    return 4 * groups + (addNewLines ? groups / kGroupsPerLine : 0) + 1;
}

// `dstLen` carries the capacity in and the needed size out, NUL included. When the capacity is too
// small, or `dst` is null, nothing is written and the caller can allocate the returned size and
// call again.
void VPL_EncodeBase64(const void* src, size_t srcLen, char* dst, size_t* dstLen, bool addNewLines, bool urlSafe) {
    if (dstLen == nullptr) {
        return;
    }
    if (src == nullptr) {
        srcLen = 0;
    }
    const size_t capacity = dst != nullptr ? *dstLen : 0;
    const size_t needed = VPL_Base64EncodedSize(srcLen, addNewLines);
    *dstLen = needed;
    if (capacity < needed) {
        VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, kTraceSubgroup, "For srcLen=%lu, need %lu bytes, but only got %lu",
                          static_cast<unsigned long>(srcLen), static_cast<unsigned long>(needed),
                          static_cast<unsigned long>(capacity));
        return;
    }
    const char* alphabet = urlSafe ? kUrlSafe : kStandard;
    const auto* in = static_cast<const uint8_t*>(src);
    char* out = dst;
    size_t groups = 0;
    for (size_t i = 0; i < srcLen; i += 3) {
        const size_t left = srcLen - i;
        // Packs up to three bytes into 24 bits, read back as four 6-bit symbols. "Ma" gives
        // 0x4D6100, the values 19, 22 and 4, and so "TWE=".
        uint32_t value = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) {
            value |= static_cast<uint32_t>(in[i + 1]) << 8;
        }
        if (left > 2) {
            value |= in[i + 2];
        }
        *out++ = alphabet[(value >> 18) & 0x3F];
        *out++ = alphabet[(value >> 12) & 0x3F];
        *out++ = left > 1 ? alphabet[(value >> 6) & 0x3F] : '=';
        *out++ = left > 2 ? alphabet[value & 0x3F] : '=';
        // The break follows a full line even at the very end of the text, which matches groups /
        // kGroupsPerLine in the size calculation.
        if (addNewLines && ++groups % kGroupsPerLine == 0) {
            *out++ = '\n';
        }
    }
    *out = '\0';
}

// `dstLen` carries the capacity in and the full decoded size out, even when that exceeds the
// capacity. Bytes past the capacity are dropped, so a result larger than the buffer means a
// truncated output. No NUL is appended.
void VPL_DecodeBase64(const char* src, size_t srcLen, void* dst, size_t* dstLen) {
    if (dstLen == nullptr) {
        return;
    }
    if (src == nullptr) {
        srcLen = 0;
    }
    const size_t capacity = dst != nullptr ? *dstLen : 0;
    auto* out = static_cast<uint8_t*>(dst);
    size_t position = 0;
    uint32_t accumulator = 0;
    int count = 0;
    // Writes the leading bytes of the 24-bit accumulator, highest first, without moving
    // `position`; the caller advances it.
    auto store = [&](size_t bytes) {
        for (size_t k = 0; k < bytes; ++k) {
            if (position + k < capacity) {
                out[position + k] = static_cast<uint8_t>(accumulator >> (16 - 8 * k));
            }
        }
    };
    for (size_t i = 0; i < srcLen; ++i) {
        const uint8_t value = kDecode[static_cast<unsigned char>(src[i])];
        if (value == kNotSymbol) {
            continue;
        }
        accumulator = (accumulator << 6) | value;
        if (++count == 4) {
            store(3);
            position += 3;
            accumulator = 0;
            count = 0;
        }
    }
    // The end of the input, not '=', closes an incomplete group. For "TWE=" three symbols are left
    // and one is missing: the shift by 6 restores 0x4D6100, and the two bytes 4D 61 are stored.
    if (count > 0) {
        const int missing = 4 - count;
        if (missing == 3) {
            VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, kTraceSubgroup, "Invalid base64 encoding (srcLen=%lu)",
                              static_cast<unsigned long>(srcLen));
        }
        accumulator <<= 6 * missing;
        // Only the bytes the last group completes are stored: two symbols give one byte,
        // three give two, a lone symbol none.
        store(static_cast<size_t>(3 - missing));
        position += static_cast<size_t>(3 - missing);
    }
    *dstLen = position;
}

}  // extern "C"
