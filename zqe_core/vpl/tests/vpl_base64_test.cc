/*
 * Tests the Base64 encoder and decoder: standard and URL alphabets, optional line breaks, lenient
 * decoding and buffers that are too small. Both functions take a size pointer that holds the
 * capacity on entry and the needed size on return, so a result may be larger than what was stored.
 * Two helpers wrap this protocol, and most tests compare their strings. Tests that expect warnings
 * start the trace capture first and skip just the trace checks if another callback is already
 * installed.
 */
#include "vpl_base64.h"

#include "trace_line_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The size from VPL_Base64EncodedSize includes the terminating NUL, so 3 bytes need 4 + 1 = 5.
// Every call therefore also checks that the formula and the encoder agree.
std::string encode(const std::string& src, bool newLines, bool urlSafe, size_t* needed = nullptr) {
    size_t size = VPL_Base64EncodedSize(src.size(), newLines);
    // Filled with a byte other than NUL, so the check of the last byte proves that the encoder
    // wrote the terminator.
    std::string out(size, '\x7f');
    size_t inOut = out.size();
    VPL_EncodeBase64(src.data(), src.size(), out.data(), &inOut, newLines, urlSafe);
    if (needed != nullptr) {
        *needed = inOut;
    }
    EXPECT_EQ(inOut, size);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

std::string decode(const std::string& text) {
    // Decoding shrinks the text, so this room is ample. It must be, because the returned size
    // counts bytes that did not fit as well.
    std::string out(text.size() + 3, '\0');
    size_t size = out.size();
    VPL_DecodeBase64(text.data(), text.size(), out.data(), &size);
    EXPECT_LE(size, out.size());
    out.resize(size);
    return out;
}

TEST(VplBase64, EncodesRfc4648Vectors) {
    struct Case {
        const char* src;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
    };
    for (const Case& c : cases) {
        // None of these texts contains symbol 62 or 63, so both alphabets give the same result,
        // and the URL form keeps its "=" padding.
        for (bool urlSafe : {false, true}) {
            EXPECT_EQ(encode(c.src, false, urlSafe), c.text) << c.src;
            EXPECT_EQ(decode(c.text), c.src) << c.text;
        }
    }
}

TEST(VplBase64, EmptySourceNeedsOneByte) {
    char out[4] = {'x', 'x', 'x', 'x'};
    size_t size = sizeof(out);
    VPL_EncodeBase64("", 0, out, &size, true, false);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(out[0], '\0');
}

TEST(VplBase64, AlphabetsDifferOnlyIn62And63) {
    // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60. The
    // first two differ between the alphabets, while 60 is "8" in both.
    const std::string src("\xFB\xFF", 2);
    EXPECT_EQ(encode(src, false, false), "+/8=");
    EXPECT_EQ(encode(src, false, true), "-_8=");
    EXPECT_EQ(decode("+/8="), src);
    EXPECT_EQ(decode("-_8="), src);
    EXPECT_EQ(decode("+_8"), src);  // mixed, without padding
}

TEST(VplBase64, LineBreakShapes) {
    struct Case {
        size_t srcLen;
        size_t needed;
        std::string shape;  // 'c' for a symbol, 'p' for "=", 'n' for a line feed
    };
    const std::string line(76, 'c');
    // 57 bytes make 76 symbols, a full line. A line feed follows each full line, even the last,
    // but not a shorter one: 57 bytes need 76 + 1 + 1 = 78 with the NUL, and 58 need 80 + 1 + 1 =
    // 82.
    const Case cases[] = {
        {55, 78, line.substr(0, 74) + "ppn"},
        {56, 78, line.substr(0, 75) + "pn"},
        {57, 78, line + "n"},
        {58, 82, line + "n" + "ccpp"},
        {112, 155, line + "n" + line.substr(0, 74) + "ppn"},
        {114, 155, line + "n" + line + "n"},
        {115, 159, line + "n" + line + "n" + "ccpp"},
    };
    for (const Case& c : cases) {
        const std::string src(c.srcLen, '\x5a');
        size_t needed = 0;
        const std::string text = encode(src, true, false, &needed);
        EXPECT_EQ(needed, c.needed) << c.srcLen;
        std::string shape;
        for (char ch : text) {
            shape += ch == '\n' ? 'n' : ch == '=' ? 'p' : 'c';
        }
        EXPECT_EQ(shape, c.shape) << c.srcLen;
        EXPECT_EQ(decode(text), src) << c.srcLen;
        // Without line breaks the same groups stand in one line.
        EXPECT_EQ(encode(src, false, false).size(), 4 * ((c.srcLen + 2) / 3)) << c.srcLen;
    }
}

TEST(VplBase64, RoundTripsEveryLengthInBothAlphabets) {
    // A fixed seed repeats the same bytes in each run, so a failure can be reproduced.
    std::mt19937 gen(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    // 300 bytes give 400 symbols, which is five full lines and a rest. The range covers the three
    // possible group remainders at many positions in a line.
    for (size_t length = 0; length <= 300; ++length) {
        std::string src(length, '\0');
        for (char& ch : src) {
            ch = static_cast<char>(byte(gen));
        }
        for (bool newLines : {false, true}) {
            for (bool urlSafe : {false, true}) {
                const std::string text = encode(src, newLines, urlSafe);
                ASSERT_EQ(decode(text), src) << length << " " << newLines << " " << urlSafe;
                // The encoder must not mix alphabets. The round trip alone would miss this, as the
                // decoder accepts both.
                ASSERT_EQ(text.find(urlSafe ? '+' : '-'), std::string::npos);
                ASSERT_EQ(text.find(urlSafe ? '/' : '_'), std::string::npos);
                if (!newLines) {
                    ASSERT_EQ(text.find('\n'), std::string::npos);
                }
            }
        }
    }
}

TEST(VplBase64, DecodesLenientInput) {
    struct Case {
        // A std::string with an explicit length, because one input holds NUL bytes: Z, m, two
        // NULs, 9 and v make 6.
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"YQ", "a"},
        {"YQ==", "a"},
        {"Y Q = =", "a"},
        {"YWI", "ab"},
        {"YW\nJj", "abc"},
        {"YW=Jj", "abc"},              // padding in the middle joins the two sides
        {"Y\x80Q\xff\xc3==", "a"},     // bytes of 0x80 and above are skipped
        {"\r\n\tZm9v\r\nYmFy\r\n", "foobar"},
        {"====", ""},
        {"", ""},
        {std::string("Zm\0\0" "9v", 6), "foo"},  // NUL bytes are skipped too
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.text), c.bytes) << c.text;
    }
}

TEST(VplBase64, LoneTrailingSymbolGivesNothingAndWarns) {
    // Started before decoding, since it also clears earlier lines and the counts below must cover
    // this test alone.
    const bool tracing = trace_capture::start();
    EXPECT_EQ(decode("Y"), "");
    // Four symbols give "abc"; the fifth holds just 6 bits, too few for a byte. The warning quotes
    // the input length, 5.
    EXPECT_EQ(decode("YWJjZ"), "abc");
    if (!tracing) {
        GTEST_SKIP() << "trace already started with another callback";
    }
    const auto one = trace_capture::matching("Invalid base64 encoding (srcLen=1)");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].level, VPLTRACE_LEVEL_WARN);
    EXPECT_EQ(one[0].group, VPLTRACE_GRP_VPL);
    EXPECT_EQ(trace_capture::matching("Invalid base64 encoding (srcLen=5)").size(), 1u);
    // Two or three leftover symbols are fine.
    const size_t before = trace_capture::count();
    EXPECT_EQ(decode("YQ"), "a");
    EXPECT_EQ(trace_capture::count(), before);
}

TEST(VplBase64, DecodeStopsStoringAtTheCapacity) {
    char out[4] = {'#', '#', '#', '#'};
    // Room for 2 of the 3 decoded bytes: "ab" is stored, the rest of the buffer stays as it was,
    // and the size still reports 3.
    size_t size = 2;
    VPL_DecodeBase64("YWJj", 4, out, &size);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(out, 4), "ab##");

    size = 1;
    VPL_DecodeBase64("YWJjZGVm", 8, out, &size);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');

    size = 1;
    char one[2] = {'#', '#'};
    VPL_DecodeBase64("YQ", 2, one, &size);
    EXPECT_EQ(size, 1u);
    // An exact fit. The second byte keeps its "#", so decoded data gets no terminator.
    EXPECT_EQ(std::string(one, 2), "a#");

    // No buffer at all: only the size.
    size = 100;
    VPL_DecodeBase64("Zm9vYmFy", 8, nullptr, &size);
    EXPECT_EQ(size, 6u);
}

TEST(VplBase64, EncodeIntoTooSmallBufferWritesNothingAndWarns) {
    const bool tracing = trace_capture::start();
    char out[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    // One byte short: four symbols fit, but the NUL does not. Unlike the decoder, the encoder then
    // stores nothing at all.
    size_t size = 4;
    VPL_EncodeBase64("abc", 3, out, &size, false, false);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(out, 8), "########");

    size = 5;
    VPL_EncodeBase64("abc", 3, out, &size, false, false);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(out, "YWJj");

    // A null buffer counts as no room: the needed size comes back.
    size = 100;
    VPL_EncodeBase64("abcd", 4, nullptr, &size, false, false);
    EXPECT_EQ(size, 9u);

    if (!tracing) {
        GTEST_SKIP() << "trace already started with another callback";
    }
    const auto lines = trace_capture::matching("For srcLen=3, need 5 bytes, but only got 4");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VPLTRACE_LEVEL_WARN);
    // The size said 100, but the null buffer is reported as 0 bytes of room.
    EXPECT_EQ(trace_capture::matching("For srcLen=4, need 9 bytes, but only got 0").size(), 1u);
}

TEST(VplBase64, NeededSizeFormula) {
    struct Case {
        size_t srcLen;
        bool newLines;
        size_t needed;
    };
    // For 1140 bytes with line breaks: 380 groups give 1520 symbols, plus 20 line feeds and the
    // NUL, 1541.
    const Case cases[] = {
        {0, false, 1},   {0, true, 1},    {1, false, 5},   {3, false, 5},
        {4, false, 9},   {57, false, 77}, {57, true, 78},  {58, true, 82},
        {1140, true, 1541},  // 380 groups: 20 full lines
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VPL_Base64EncodedSize(c.srcLen, c.newLines), c.needed) << c.srcLen;
    }
    // The true size does not fit in size_t, so the result sticks at the maximum instead of
    // wrapping to a small number that a caller might allocate.
    EXPECT_EQ(VPL_Base64EncodedSize(SIZE_MAX, false), SIZE_MAX);
}

TEST(VplBase64, NullArgumentsAreHarmless) {
    VPL_EncodeBase64("abc", 3, nullptr, nullptr, false, false);
    VPL_DecodeBase64("YWJj", 4, nullptr, nullptr);
    char out[8];
    size_t size = sizeof(out);
    // A null source counts as empty whatever its length says: the needed size is 1, for the NUL
    // alone.
    VPL_EncodeBase64(nullptr, 5, out, &size, false, false);
    EXPECT_EQ(size, 1u);
    EXPECT_STREQ(out, "");
    size = sizeof(out);
    VPL_DecodeBase64(nullptr, 5, out, &size);
    EXPECT_EQ(size, 0u);
}

}  // namespace
