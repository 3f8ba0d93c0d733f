/*
 * Parses exactly 16 hex digits of either case into a 64-bit value; null, shorter, longer or
 * malformed text gives 0, which a caller cannot tell from sixteen zeros.
 */
#include "file_utils.h"

namespace {
constexpr size_t kHexU64Digits = 16;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

uint64_t Util_ParseHexU64(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < kHexU64Digits; ++i) {
        const int digit = hexValue(text[i]);  // the NUL of a shorter text stops here
        if (digit < 0) {
            return 0;
        }
        // Four bits per digit, so 16 digits exactly fill the value: after 1, the digit f gives 1
        // << 4 | 15 = 31.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return text[kHexU64Digits] == '\0' ? value : 0;
}
