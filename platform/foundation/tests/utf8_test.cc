#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/UTF8.h"

namespace {

TEST(UTF8Test, AcceptsWellFormedTextAndRefusesEveryBadForm) {
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain", true},
        {std::string("a\0b", 3), true},           // NUL is a character
        {"\x7F", true},                           // last one-byte
        {"\xC2\x80", true},                       // first two-byte
        {"\xDF\xBF", true},                       // last two-byte
        {"\xE0\xA0\x80", true},                   // first three-byte
        {"\xE4\xB8\xAD", true},
        {"\xED\x9F\xBF", true},                   // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},                   // U+E000, just above them
        {"\xEF\xBF\xBF", true},                   // U+FFFF
        {"\xF0\x90\x80\x80", true},               // first four-byte
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF, the last code point
        // Overlong forms.
        {"\xC0\xAF", false},
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xF0\x8F\xBF\xBF", false},
        // Surrogates, alone and as an encoded pair.
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xED\xA0\xBD\xED\xB8\x80", false},
        // Past U+10FFFF, and lead bytes no sequence may start with.
        {"\xF4\x90\x80\x80", false},
        {"\xF7\xBF\xBF\xBF", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        // Truncated sequences, at the end and before another character.
        {"\xE4\xB8", false},
        {"\xF0\x9F\x98", false},
        {"\xC2", false},
        {"\xE4\xB8" "a", false},
        {"\xC2\xC2\x80", false},
        // Stray continuation bytes.
        {"\x80", false},
        {"a\xBF" "b", false},
    };
    for (const auto& c : cases) {
        std::string hex;
        for (unsigned char b : c.bytes) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "\\x%02X", b);
            hex += byte;
        }
        EXPECT_EQ(UTF8_IsValid(c.bytes), c.ok) << hex;
    }
}

}  // namespace
