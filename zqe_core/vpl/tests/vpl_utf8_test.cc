/*
 * Feeds a table of byte sequences to VPL_IsValidUtf8, pairing the limits of each encoded length
 * with sequences just beyond them, then tries null data.
 */
#include <gtest/gtest.h>

#include <string>

#include "vpl_utf8.h"

namespace {

TEST(VplUtf8, WellFormedAndMalformedForms)
{
    struct Case {
        // A std::string carries its own length, so the case with an embedded NUL reaches the
        // validator whole.
        std::string bytes;
        // Well-shaped bytes can still be invalid: E0 9F BF decodes to 7FF, which fits in two
        // bytes, so the three-byte form is overlong.
        bool valid;
        const char* why;
    } cases[] = {
        {"", true, "empty"},
        {std::string("a\0b", 3), true, "NUL is a character"},
        {"caf\xC3\xA9", true, "two bytes"},
        {"\xE2\x82\xAC", true, "three bytes"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xED\x9F\xBF", true, "U+D7FF, just below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000, just above them"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC1\xBF", false, "overlong two bytes"},
        {"\xE0\x80\xAF", false, "overlong '/' in three bytes"},
        {"\xE0\x9F\xBF", false, "overlong U+07FF"},
        {"\xF0\x8F\xBF\xBF", false, "overlong U+FFFF"},
        {"\xED\xA0\x80", false, "surrogate U+D800"},
        {"\xED\xBF\xBF", false, "surrogate U+DFFF"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", false, "lead byte F5"},
        {"\xFF", false, "byte FF"},
        {"\x80", false, "lone continuation"},
        {"\xC3", false, "cut off at the end"},
        {"\xE2\x82", false, "cut off after two of three"},
        {"\xC3(", false, "no continuation"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VPL_IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.why;
    }
    // Null with length 0 counts as empty text; with length 1 it must be rejected without being
    // read.
    EXPECT_TRUE(VPL_IsValidUtf8(nullptr, 0));
    EXPECT_FALSE(VPL_IsValidUtf8(nullptr, 1));
}

}  // namespace
