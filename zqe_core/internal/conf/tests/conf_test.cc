/*
 * Checks the settings table through its public calls and, for text in memory, through
 * CONF_LoadText. Most tests use a fixture that creates the table before each test and drops it
 * afterwards, so settings don't leak between tests through the process-wide table. They write
 * small files into a temporary directory, load them in a chosen order and compare what lookups
 * return. The lifecycle test stands outside the fixture because it needs to start without a table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ccd_error.h"
#include "conf.h"
#include "conf_internal.h"
#include "test_support.h"
#include "vpl_error.h"

namespace {

using zqe_test::TempDir;

class ConfTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CONFInit(), 0); }
    void TearDown() override { CONFQuit(); }

    int load(const std::string& name, const std::string& content) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function
        // that returns a value.
        EXPECT_TRUE(zqe_test::WriteFile(tmp_ / name, content)) << name;
        return CONFLoad((tmp_ / name).c_str());
    }
    // The value of `name`, or "<rc>" when the lookup fails.
    static std::string get(const std::string& name) {
        CONFEntry e;
        const int rc = CONFGetVariable(&e, name.c_str());
        // A failed lookup leaves e unset, so its value is read only on success. A missing name
        // gives "<-3>", the number of CONF_ERR_NOT_FOUND.
        return rc == 0 ? std::string(e.value) : "<" + std::to_string(rc) + ">";
    }

    TempDir tmp_;
};

TEST_F(ConfTable, LaterFileWinsAndLookupIgnoresCase) {
    ASSERT_EQ(load("common.conf", "infraDomain = example.net\ndebugLog = 0\nkeep = yes\n"), 0);
    ASSERT_EQ(load("ccd.conf", "DEBUGLOG = 1\ninfradomain = other.example\n"), 0);
    EXPECT_EQ(get("debugLog"), "1");
    EXPECT_EQ(get("INFRADOMAIN"), "other.example");
    EXPECT_EQ(get("Keep"), "yes");

    CONFEntry e;
    ASSERT_EQ(CONFGetVariable(&e, "DebugLog"), 0);
    // The entry carries the name as stored, in lower case, not as the file or the caller spelled
    // it.
    EXPECT_STREQ(e.name, "debuglog");
}

TEST_F(ConfTable, SameNameTwiceInOneFileKeepsOneEntryWithLaterValue) {
    ASSERT_EQ(load("a.conf", "Foo = 1\nfoo = 2\n"), 0);
    EXPECT_EQ(get("foo"), "2");
    // Values keep their case.
    ASSERT_EQ(load("b.conf", "foo = MiXed\n"), 0);
    EXPECT_EQ(get("FOO"), "MiXed");
}

// The 17 names of the first file pass the initial capacity of 16, and the 60 of the second bring
// the table to 77, so it grows to 32, 64 and then 128 entries. The second file lists its names in
// descending order and in upper case, so lookups work only if the load lower-cases and sorts them
// again.
TEST_F(ConfTable, ManyNamesAllFoundAcrossLoads) {
    std::string first, second;
    for (int i = 0; i < 17; ++i) first += "name" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
    for (int i = 100; i > 40; --i) second += "Z" + std::to_string(i) + " = w" + std::to_string(i) + "\n";
    ASSERT_EQ(load("first.conf", first), 0);
    ASSERT_EQ(load("second.conf", second), 0);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(get("name" + std::to_string(i)), "v" + std::to_string(i));
    for (int i = 41; i <= 100; ++i) EXPECT_EQ(get("z" + std::to_string(i)), "w" + std::to_string(i));
    EXPECT_EQ(get("name17"), "<-3>");
}

TEST_F(ConfTable, LineForms) {
    ASSERT_EQ(load("forms.conf",
                   "a=b\n"
                   "spaced = one\n"
                   "tight =two\n"
                   "path = a b\n"
                   "bare\n"
                   "#hash = 5\n"
                   "// comment = 9\n"
                   "x\n"
                   "\n\n\n"
                   "crlf = value\r\n"
                   "   indented   =   v   \n"
                   "tabbed\t=\tt\n"
                   "empty =\n"),
              0);
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"a", "<-3>"},      // no blank before "=": the whole text is the name
        {"a=b", ""},
        {"spaced", "one"},
        {"tight", "two"},
        {"path", "a"},      // a value ends at the first blank
        {"bare", ""},       // no "=": a name with an empty value
        {"#hash", "5"},     // "#" starts no comment
        {"//", "<-3>"},     // comment lines add nothing
        {"comment", "<-3>"},
        {"x", "<-3>"},      // one character is too short
        {"crlf", "value"},  // the carriage return is white space
        {"indented", "v"},
        {"tabbed", "t"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get(c.name), c.expected) << c.name;
    }
}

// Three blanks pass the minimum length of 2, but the scan reaches the end of the line before its
// first word, so name and value both stay empty. The line after it must still load.
TEST_F(ConfTable, BlankLineGivesEntryWithEmptyName) {
    ASSERT_EQ(load("blank.conf", "   \nk = v\n"), 0);
    EXPECT_EQ(get(""), "");
    EXPECT_EQ(get("k"), "v");
}

// Each line trips a different half of the length check. The first has 306 characters, of which the
// name accounts for 3. The second has 308 and no value, because the scan ends inside the name.
TEST_F(ConfTable, OverlongTextIsCutAndReported) {
    const std::string longValue(300, 'v');
    const std::string longName(300, 'N');
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(load("long.conf", "big = " + longValue + "\n" + longName + " = small\n"), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Configuration exceeds buffer size: 'big = " + longValue + "'"), std::string::npos);
    // The closing quote is left out of the pattern because the logged line goes on with " = small"
    // after the name.
    EXPECT_NE(out.find("Configuration exceeds buffer size: '" + longName), std::string::npos);
    EXPECT_EQ(get("big"), std::string(255, 'v'));
    // The scan stops inside the name, so the rest of that line is lost.
    EXPECT_EQ(get(std::string(255, 'n')), "");
    EXPECT_EQ(get(longName), "<-3>");  // the key is 256 characters, the stored name 255
}

TEST_F(ConfTable, NulInFileEndsTheText) {
    // The explicit length of 17 covers both 8-byte lines and the NUL between them; without it the
    // string would end at the NUL and the file would lack the second line.
    ASSERT_EQ(load("nul.conf", std::string("one = 1\n\0two = 2\n", 17)), 0);
    EXPECT_EQ(get("one"), "1");
    EXPECT_EQ(get("two"), "<-3>");
}

TEST_F(ConfTable, MissingOrUnreadableFileLeavesTableUnchanged) {
    ASSERT_EQ(load("base.conf", "k = v\n"), 0);
    EXPECT_EQ(CONFLoad((tmp_ / "absent.conf").c_str()), VPL_ERR_NOENT);
    EXPECT_EQ(CONFLoad(tmp_.path().c_str()), UTIL_ERR_FREAD);  // a directory
    EXPECT_EQ(get("k"), "v");
}

TEST_F(ConfTable, SecondInitKeepsTable) {
    ASSERT_EQ(load("a.conf", "k = v\n"), 0);
    EXPECT_EQ(CONFInit(), 0);
    EXPECT_EQ(get("k"), "v");
}

// The fixture has already created the table, so these results come from the null arguments and not
// from a missing table.
TEST_F(ConfTable, NullArguments) {
    CONFEntry e;
    EXPECT_EQ(CONFLoad(nullptr), CONF_ERR_NULL_ARG);
    EXPECT_EQ(CONFGetVariable(nullptr, "k"), CONF_ERR_NULL_ARG);
    EXPECT_EQ(CONFGetVariable(&e, nullptr), CONF_ERR_NULL_ARG);
    EXPECT_EQ(CONF_LoadText(nullptr), CONF_ERR_NULL_ARG);
}

TEST_F(ConfTable, NotFoundLeavesOutputUntouched) {
    CONFEntry e;
    // The fill makes any write visible; the first byte of the name and the last of the value stand
    // for the two ends of the entry.
    std::memset(&e, 'q', sizeof e);
    EXPECT_EQ(CONFGetVariable(&e, "nothing"), CONF_ERR_NOT_FOUND);
    EXPECT_EQ(e.name[0], 'q');
    EXPECT_EQ(e.value[CONF_TEXT_SIZE - 1], 'q');
}

// Relies on the other tests having released the global table, since the first three calls expect
// none.
TEST(ConfLifecycle, UseOutsideInitIsRefused) {
    CONFEntry e;
    EXPECT_EQ(CONFGetVariable(&e, "k"), CONF_ERR_NOT_INIT);
    // The missing table is reported before the file is opened; otherwise the result would be
    // VPL_ERR_NOENT.
    EXPECT_EQ(CONFLoad("/nonexistent.conf"), CONF_ERR_NOT_INIT);
    EXPECT_EQ(CONFQuit(), CONF_ERR_NOT_INIT);

    ASSERT_EQ(CONFInit(), 0);
    // A std::string and not a literal, because the parser writes into the text while splitting it.
    std::string text = "k = v\n";
    ASSERT_EQ(CONF_LoadText(text.data()), 0);
    ASSERT_EQ(CONFQuit(), 0);
    EXPECT_EQ(CONFGetVariable(&e, "k"), CONF_ERR_NOT_INIT);

    // A new table starts empty.
    ASSERT_EQ(CONFInit(), 0);
    EXPECT_EQ(CONFGetVariable(&e, "k"), CONF_ERR_NOT_FOUND);
    EXPECT_EQ(CONFQuit(), 0);
}

}  // namespace
