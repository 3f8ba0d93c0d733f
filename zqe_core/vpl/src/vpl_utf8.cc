/*
 * Checks that a byte range is well-formed UTF-8 in one pass: the lead byte sets the sequence
 * length, continuation bytes are folded into a code point, and its range is checked last.
 */
#include "vpl_utf8.h"

#include <cstdint>

extern "C" bool VPL_IsValidUtf8(const char* text, size_t len)
{
    // Null passes only as the empty string.
    if (text == nullptr) {
        return len == 0;
    }
    // The smallest code point each length may carry: anything below is an overlong form.
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < len) {
        const unsigned char c = s[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction so nothing can wrap: with i = 4, len = 6 and a three-byte lead,
        // 6 - 4 = 2 <= 2 means the sequence is cut off.
        if (len - i <= extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; k++) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}
