/*
 * Checks in one forward pass that a byte string is well-formed UTF-8: the lead byte gives the
 * sequence length, continuation bytes add six bits each, and the finished code point is
 * range-checked.
 */
#include "foundation/UTF8.h"

#include <cstddef>
#include <cstdint>

bool UTF8_IsValid(std::string_view bytes) {
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The shortest form of each length: anything below is an overlong form.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // E2 82 AC yields 0x20AC and passes; C0 80 yields 0, below 0x80, and ED A0 80 yields the
        // surrogate 0xD800, so both fail.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}
