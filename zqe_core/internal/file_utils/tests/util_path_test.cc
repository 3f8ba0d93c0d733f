/*
 * Checks the path helpers that clean, trim, join and split text, and the parser of 16-digit
 * hexadecimal numbers, mostly through tables of inputs and expected results. The paths are plain
 * strings and need not exist. Two functions are also run with an input as their output, which must
 * not spoil what they still have to read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "file_utils.h"

namespace {

struct StringCase {
    std::string input;
    std::string expected;
};

void expectAll(const std::function<std::string(const std::string&)>& fn, const std::vector<StringCase>& cases) {
    for (const StringCase& c : cases) {
        // The quotes keep an empty input visible in the failure message.
        EXPECT_EQ(fn(c.input), c.expected) << "input '" << c.input << "'";
    }
}

TEST(UtilPath, CleanPathUnifiesSeparatorsAndDropsTrailing) {
    expectAll(Util_CleanPath, {
        {"\\a\\\\b//", "/a/b"},
        {"/", ""},
        {"", ""},
        {"a/b", "a/b"},
        {"a\\b\\", "a/b"},
        {"//a///b", "/a/b"},
    });
}

TEST(UtilPath, TrimmingSlashes) {
    expectAll(Util_TrimTrailingSlashes, {{"a/b//", "a/b"}, {"///", ""}, {"/a", "/a"}, {"", ""}});
    expectAll(Util_TrimSlashes, {{"//a/b//", "a/b"}, {"/", ""}, {"a", "a"}});

    std::string s = "//x/";
    Util_TrimLeadingSlashesInPlace(s);
    EXPECT_EQ(s, "x/");
    Util_TrimTrailingSlashesInPlace(s);
    EXPECT_EQ(s, "x");

    std::string out;
    Util_TrimTrailingSlashesTo("a//", out);
    EXPECT_EQ(out, "a");
    Util_TrimSlashesTo("/a/", out);
    EXPECT_EQ(out, "a");
    // The output may be the input itself.
    std::string same = "/c/";
    Util_TrimSlashesTo(same, same);
    EXPECT_EQ(same, "c");
}

TEST(UtilPath, AppendToPath) {
    struct Case {
        std::string base, rel, expected;
    };
    const Case cases[] = {
        {"a/", "/b/", "a/b"},
        {"", "b", "b"},
        {"a", "", "a"},
        {"a", "/", "a"},
        {"a/b", "c/d", "a/b/c/d"},
        {"", "", ""},
        // The root stays absolute.
        {"/", "b", "/b"},
        {"//", "b/", "/b"},
        {"/", "", "/"},
    };
    for (const Case& c : cases) {
        // The old text must vanish: the function replaces the output instead of adding to it, also
        // when the result is empty.
        std::string out = "stale";
        Util_AppendToPath(c.base, c.rel, out);
        EXPECT_EQ(out, c.expected) << "'" << c.base << "' + '" << c.rel << "'";
    }
    std::string inPlace = "x";
    Util_AppendToPath(inPlace, "y", inPlace);
    EXPECT_EQ(inPlace, "x/y");
}

TEST(UtilPath, ParentAndFileName) {
    // The cut is at the last separator: "a/b/" loses just its slash, "a//b" loses both, and a name
    // directly below the root gives "" rather than "/".
    expectAll(Util_GetParentPath, {
        {"/a", ""},
        {"a", ""},
        {"a/b/", "a/b"},
        {"a/b", "a"},
        {"a//b", "a"},
        {"", ""},
    });
    expectAll(Util_GetFileName, {
        {"a/", ""},
        {"", ""},
        {"a", "a"},
        {"/x/y.jpg", "y.jpg"},
    });
}

TEST(UtilHex, ParseHexU64) {
    struct Case {
        const char* text;
        uint64_t expected;
    };
    // Exactly 16 digits are needed, in upper or lower case. The inputs with a g or a leading blank
    // are 16 characters long, so the character and not the length makes them fail. Failure gives
    // 0, which a caller cannot tell from a parsed zero.
    const Case cases[] = {
        {"00000000000000FF", 255},
        {"00000000000000ff", 255},
        {"0123456789abcdef", 0x0123456789abcdefULL},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"000000000000000", 0},     // 15 digits
        {"00000000000000001", 0},   // 17 digits
        {"000000000000000g", 0},
        {"0000000g00000001", 0},
        {" 00000000000000F", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Util_ParseHexU64(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
