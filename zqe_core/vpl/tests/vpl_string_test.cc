/*
 * Exercises bounded copying, formatted allocation, slash and substring search, number parsing and
 * a big-endian reader with fixed inputs whose results are known. The tests share no state, so they
 * can run in any order. The larger ones walk a local table and print the row's input on a
 * mismatch, so a new case is usually one more row. Where a helper must leave memory or an output
 * alone, the test first stores a marker value there and then checks that it survived.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vpl_string.h"

namespace {

TEST(VplSafeStrncpy, CopiesAndAlwaysTerminates)
{
    char buf[8];
    // The marker differs from NUL and from the letters copied here, so a byte the copy wrote can
    // be told from one it left alone.
    memset(buf, 'x', sizeof buf);
    VPLString_SafeStrncpy(buf, 1, "abc");
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x') << "size 1 writes only the terminating NUL";

    memset(buf, 'x', sizeof buf);
    // Ten characters do not fit in 8 bytes: seven are kept and the eighth byte holds the NUL.
    VPLString_SafeStrncpy(buf, sizeof buf, "abcdefghij");
    EXPECT_STREQ(buf, "abcdefg");

    memset(buf, 'x', sizeof buf);
    VPLString_SafeStrncpy(buf, sizeof buf, "ab");
    EXPECT_STREQ(buf, "ab");
    // Index 2 is the first byte after "ab", so the loop covers the terminator and the five padding
    // bytes behind it.
    for (size_t i = 2; i < sizeof buf; i++) {
        EXPECT_EQ(buf[i], '\0') << "zero-filled at " << i;
    }

    memset(buf, 'x', sizeof buf);
    VPLString_SafeStrncpy(buf, 0, "ab");
    EXPECT_EQ(buf[0], 'x') << "size 0 writes nothing";
}

TEST(VplSafeStrncpy, AdjacentBuffersAndSelfCopy)
{
    // A source right after the destination buffer does not overlap it.
    char both[16] = "0123456\0abcdef";
    // The destination covers indexes 0 to 7 and the source starts at index 8, the first byte past
    // it. An overlap check that is off by one would stop the process here.
    VPLString_SafeStrncpy(both, 8, both + 8);
    EXPECT_STREQ(both, "abcdef");

    char self[8] = "abc";
    // Equal pointers are accepted, while a source that starts further inside the destination is
    // fatal, as the death test below shows.
    VPLString_SafeStrncpy(self, sizeof self, self);
    EXPECT_STREQ(self, "abc");
}

// The assertion routine writes the failure to standard output; death tests read the
// child's standard error.
void copyInDeathChild(char* dest, size_t size, const char* src)
{
    // EXPECT_DEATH runs its statement in a child process, so the parent's standard output is not
    // redirected.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    VPLString_SafeStrncpy(dest, size, src);
}

TEST(VplSafeStrncpyDeathTest, BadArgumentsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[16] = "0123456789";
    // The source begins 4 bytes into the 16-byte destination, so the ranges overlap. The last
    // argument is a pattern looked for in the child's output, which ties these checks to the
    // wording of the assertion.
    EXPECT_DEATH(copyInDeathChild(buf, sizeof buf, buf + 4), "p1 < p2");
    EXPECT_DEATH(copyInDeathChild(nullptr, 4, "a"), "<dest>");
    EXPECT_DEATH(copyInDeathChild(buf, 4, nullptr), "<src>");
}

TEST(VplMallocPrintf, ExactLength)
{
    // The result is heap memory that the caller owns and releases with free().
    char* s = VPLString_MallocPrintf("%s-%d", "abc", 12345);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc-12345");
    free(s);
    // A 5000-character result would show truncation by a small fixed buffer.
    std::string big(5000, 'z');
    s = VPLString_MallocPrintf("%s", big.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, big);
    free(s);
}

TEST(VplLastSlash, Table)
{
    const struct {
        const char* path;
        // Index of the last separator, or -1 when there is none. Both slash kinds count and the
        // later one wins: "a/b\c" has them at 1 and 3 and gives 3.
        int index;
    } table[] = {
        {"", -1}, {"file.cc", -1}, {"/", 0}, {"a/b/c.cc", 3}, {"a\\b\\c.cc", 3}, {"a/b\\c", 3},
        {"dir/", 3},
    };
    for (const auto& row : table) {
        EXPECT_EQ(VPLString_LastSlash(row.path), row.index) << row.path;
    }
}

TEST(VplFindInBuffer, Table)
{
    // The array has no terminator at its end, and "xyz" sits behind the NUL at index 6, so a
    // search that stopped at a NUL would miss it.
    const char buf[] = {'a', 'b', 'c', 'd', 'e', 'f', '\0', 'x', 'y', 'z'};
    const struct {
        const char* text;
        // Number of buffer bytes the search may use, not the length of the text. "def" fills
        // indexes 3 to 5, so 6 is enough and 5 is not.
        size_t len;
        int offset;  // -1: not found
    } table[] = {
        {"abc", sizeof buf, 0},
        {"def", sizeof buf, 3},
        {"def", 6, 3},     // ends exactly at the length
        {"def", 5, -1},    // would run past the length
        {"xyz", sizeof buf, 7},
        {"fx", sizeof buf, -1},  // the NUL in the buffer does not match
        {"abc", 2, -1},    // buffer shorter than the text
        {"", 0, 0},
        {"q", sizeof buf, -1},
    };
    for (const auto& row : table) {
        const char* found = VPLString_FindInBuffer(buf, row.text, row.len);
        if (row.offset < 0) {
            EXPECT_EQ(found, nullptr) << row.text << " in " << row.len;
        } else {
            EXPECT_EQ(found, buf + row.offset) << row.text << " in " << row.len;
        }
    }
}

TEST(VplConvStrToU32, Table)
{
    const struct {
        const char* text;
        int base;
        uint32_t value;
        int err;
        // Characters passed over by the end pointer. Digits of a number that is too large are
        // still consumed, and 0 means no digit was found.
        size_t consumed;
    } table[] = {
        {"4294967295", 10, 0xFFFFFFFFu, 0, 10},
        {"4294967296", 10, 0xFFFFFFFFu, ERANGE, 10},
        {"99999999999999999999999", 10, 0xFFFFFFFFu, ERANGE, 23},  // strtoull overflow
        {"0", 10, 0, 0, 1},
        {"ff", 16, 255, 0, 2},
        {"12abc", 10, 12, 0, 2},
        {"abc", 10, 0, 0, 0},
    };
    for (const auto& row : table) {
        char* end = nullptr;
        // A nonzero value beforehand makes the rows that expect 0 prove that the function clears
        // errno itself, which strtoull does not do.
        errno = EINVAL;
        uint32_t v = VPLConv_strToU32(row.text, &end, row.base);
        EXPECT_EQ(v, row.value) << row.text;
        EXPECT_EQ(errno, row.err) << row.text;
        EXPECT_EQ((size_t)(end - row.text), row.consumed) << row.text;
    }
}

// A number from outside is taken whole or not at all: a prefix read as the number would
// act on some other id or length than the one sent.
TEST(VplConvParseNumber, WholeRunsOfDigitsOnly)
{
    using namespace std::string_literals;
    const struct {
        // A std::string keeps its length, so the row with "3" and an embedded NUL reaches the
        // parser as two characters and must be refused.
        std::string text;
        bool hex;
        bool ok;
        // Compared only for accepted rows. The largest accepted number is UINT64_MAX; one more
        // must be refused, not wrapped to 0.
        uint64_t value;
    } table[] = {
        {"0", false, true, 0},
        {"42", false, true, 42},
        {"0042", false, true, 42},
        {"18446744073709551615", false, true, UINT64_MAX},
        {"18446744073709551616", false, false, 0},
        {"99999999999999999999999", false, false, 0},
        {"", false, false, 0},
        {"-1", false, false, 0},
        {"+3", false, false, 0},
        {" 3", false, false, 0},
        {"3 ", false, false, 0},
        {"3abc", false, false, 0},
        {"12abc", false, false, 0},
        {"0x10", false, false, 0},
        {"3\0"s, false, false, 0},
        {"\xb3", false, false, 0},  // a byte above 0x7F is no digit
        {"ff", false, false, 0},
        {"ff", true, true, 255},
        {"0FfA", true, true, 0xFFA},
        {"ffffffffffffffff", true, true, UINT64_MAX},
        {"10000000000000000", true, false, 0},
        {"0x10", true, false, 0},
        {"-f", true, false, 0},
        {" f", true, false, 0},
        {"fg", true, false, 0},
        {"", true, false, 0},
    };
    for (const auto& row : table) {
        // No accepted row yields 7, so finding it after a refusal shows that the output was not
        // written.
        uint64_t value = 7;
        const bool ok = row.hex ? VPLConv_ParseHex(row.text, value) : VPLConv_ParseDecimal(row.text, value);
        EXPECT_EQ(ok, row.ok) << row.text << (row.hex ? " (hex)" : "");
        EXPECT_EQ(value, row.ok ? row.value : 7) << row.text;
    }
}

TEST(VplBufReader, ReadsBigEndianAndFailsSticky)
{
    // The first eight bytes read as 1 * 256 + 2 = 258. Seven bytes follow, one short of a second
    // read.
    const unsigned char data[] = {0, 0, 0, 0, 0, 0, 1, 2, 0xFF, 1, 2, 3, 4, 5, 6};
    VPLBufReader_t reader;
    VPLBufReader_Init(&reader, data, sizeof data);
    uint64_t v = 0;
    VPLBufReader_ReadU64Be(&reader, &v);
    EXPECT_FALSE(VPLBufReader_Failed(&reader));
    EXPECT_EQ(v, 258u);
    EXPECT_EQ(reader.pos, 8);

    v = 77;
    VPLBufReader_ReadU64Be(&reader, &v);  // 7 bytes remain
    EXPECT_TRUE(VPLBufReader_Failed(&reader));
    EXPECT_EQ(v, 77u) << "a failed read leaves the value";

    // Even with enough bytes a failed reader stays failed.
    VPLBufReader_t again = reader;
    // The larger length would let a bounds check pass, so only the failure recorded in the copied
    // reader can refuse this read.
    again.len = 100;
    VPLBufReader_ReadU64Be(&again, &v);
    EXPECT_TRUE(VPLBufReader_Failed(&again));
    EXPECT_EQ(v, 77u);
}

TEST(VplBufReader, EmptyBufferFailsAtOnce)
{
    VPLBufReader_t reader;
    // A null pointer with length 0 is a valid start: the failure appears at the first read, not at
    // Init.
    VPLBufReader_Init(&reader, nullptr, 0);
    EXPECT_FALSE(VPLBufReader_Failed(&reader));
    uint64_t v = 5;
    VPLBufReader_ReadU64Be(&reader, &v);
    EXPECT_TRUE(VPLBufReader_Failed(&reader));
    EXPECT_EQ(v, 5u);
}

}  // namespace
