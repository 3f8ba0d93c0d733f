/*
 * Checks Base64 encoding through one wrapper, encode, which copies the returned text, its length
 * and the return code into a value the tests can compare, and then releases the buffer. One test
 * calls the encoder directly because it has to pass null output arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "file_utils.h"
#include "vpl_string.h"

namespace {

using FreeDeleter = VPLFreeDeleter;

struct Encoded {
    int rc;
    std::string text;
    size_t length;
};

Encoded encode(const std::string& bytes, bool newlines, bool urlSafe) {
    char* out = nullptr;
    // The odd start value shows that the call stores a length even for empty input, where 0 is
    // expected.
    size_t len = 12345;
    const int rc = Util_EncodeBase64(bytes.data(), bytes.size(), &out, &len, newlines, urlSafe);
    std::unique_ptr<char, FreeDeleter> owned(out);
    return {rc, out != nullptr ? std::string(out) : std::string("<null>"), len};
}

TEST(UtilBase64, EncodesIntoNewText) {
    struct Case {
        std::string in;
        bool urlSafe;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", false, "YWJj"},
        {"ab", false, "YWI="},
        {"a", false, "YQ=="},
        {"", false, ""},
        {"\xFB\xFF", false, "+/8="},
        {"\xFB\xFF", true, "-_8="},
    };
    for (const Case& c : cases) {
        const Encoded e = encode(c.in, false, c.urlSafe);
        EXPECT_EQ(e.rc, 0);
        EXPECT_EQ(e.text, c.expected);
        EXPECT_EQ(e.length, c.expected.size());
    }
}

TEST(UtilBase64, LineBreaksAfterEvery76Characters) {
    const Encoded full = encode(std::string(57, 'x'), true, false);
    ASSERT_EQ(full.rc, 0);
    // 57 bytes make 76 characters, and a full line gets its line feed even when nothing follows:
    // 76 + 1 = 77.
    EXPECT_EQ(full.length, 77u);
    EXPECT_EQ(full.text.find('\n'), 76u);

    const Encoded longer = encode(std::string(58, 'x'), true, false);
    // The 58th byte adds a 4-character group after the break, and this short last line gets no
    // line feed: 76 + 1 + 4 = 81.
    EXPECT_EQ(longer.length, 81u);
    EXPECT_EQ(longer.text.substr(76, 1), "\n");
    EXPECT_EQ(longer.text.size(), longer.length);
}

TEST(UtilBase64, NullOutputIsRefused) {
    size_t len = 7;
    EXPECT_EQ(Util_EncodeBase64("a", 1, nullptr, &len, false, false), UTIL_ERR_INVALID);
    char* out = nullptr;
    ASSERT_EQ(Util_EncodeBase64("a", 1, &out, nullptr, false, false), 0);
    std::unique_ptr<char, FreeDeleter> owned(out);
    EXPECT_STREQ(out, "YQ==");
}

}  // namespace
