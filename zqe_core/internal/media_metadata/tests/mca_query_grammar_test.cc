// The search and sort grammar of catalog queries.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "McaQueryGrammar.hpp"
#include "ccd_error.h"

namespace {

// Checks which search and sort texts the parser admits, and the SQL it builds from them. Search
// texts go through the search helper, which passes this column list to mcaParseSearchField and
// hands back the code, the rebuilt SQL and the bound values; sort texts go straight to
// mcaParseSortField, which has no values to bind. A name missing from the list, such as nosuch, is
// refused, and an admitted column comes out spelled as it is here.
constexpr std::string_view kColumns[] = {"object_id", "title", "file_size", "date_time", "album_name"};

struct Parsed {
    int rc;
    std::string sql;
    std::vector<McaQueryValue> params;
};

// Each call starts with empty outputs, so what a test finds in sql or params was put there by this
// one parse.
Parsed search(std::string_view text, std::string_view prefix = "") {
    Parsed p;
    std::string why;
    p.rc = mcaParseSearchField(text, kColumns, prefix, p.sql, p.params, why);
    // The reason text is checked here, so a search refused without an explanation fails the
    // calling test as well.
    if (p.rc != 0) {
        EXPECT_FALSE(why.empty()) << text;
    }
    return p;
}

TEST(McaQueryGrammar, RebuildsAdmittedSearchesWithBoundLiterals) {
    struct Case {
        std::string_view text;
        std::string_view sql;
        std::vector<McaQueryValue> params;
    };
    // Keywords come out in upper case with single spaces between words, while operators keep their
    // spelling: == stays == and <> stays <>. A doubled quote inside a string is one quote in the
    // bound value. The smallest 64-bit integer must be accepted although its digits without the
    // sign are one above INT64_MAX, so the sign has to count in the range check.
    const Case cases[] = {
        {"title LIKE 'a%' AND file_size > 10", "title LIKE ? AND file_size > ?", {std::string("a%"), int64_t{10}}},
        {"object_id = 'it''s'", "object_id = ?", {std::string("it's")}},
        {"  TITLE   like\t'x'\r\n", "title LIKE ?", {std::string("x")}},
        {"file_size>=-5 or file_size<>0", "file_size >= ? OR file_size <> ?", {int64_t{-5}, int64_t{0}}},
        {"NOT (title == '' OR date_time IS NULL) AND album_name is not null",
         "NOT (title == ? OR date_time IS NULL) AND album_name IS NOT NULL",
         {std::string("")}},
        {"file_size != 9223372036854775807 AND file_size < -9223372036854775808",
         "file_size != ? AND file_size < ?",
         {INT64_MAX, INT64_MIN}},
        {"title <= 'a' or title>'b' or title='c'", "title <= ? OR title > ? OR title = ?",
         {std::string("a"), std::string("b"), std::string("c")}},
        {"not not title = ';DROP TABLE photos;--'", "NOT NOT title = ?", {std::string(";DROP TABLE photos;--")}},
        {"((title = 'a'))", "((title = ?))", {std::string("a")}},
    };
    for (const Case& c : cases) {
        Parsed p = search(c.text);
        EXPECT_EQ(0, p.rc) << c.text;
        EXPECT_EQ(c.sql, p.sql) << c.text;
        // The comparison covers order and type too: the values must stand in the order of the
        // question marks, with 10 bound as an integer and 'a%' as a string.
        EXPECT_EQ(c.params, p.params) << c.text;
    }
}

TEST(McaQueryGrammar, PrefixesColumns) {
    // The prefix goes before both columns, also the one tested with IS NULL, and not before
    // keywords or placeholders.
    Parsed p = search("title = 'a' AND file_size IS NULL", "p.");
    EXPECT_EQ(0, p.rc);
    EXPECT_EQ("p.title = ? AND p.file_size IS NULL", p.sql);
}

TEST(McaQueryGrammar, RefusesEverythingOutsideTheGrammar) {
    // In 'a'' the last two quotes read as one escaped quote, so the string is never closed. A
    // minus sign must touch its digits, and twenty nines do not fit in 64 bits.
    const std::string_view refused[] = {
        "",
        "   ",
        "1; DROP TABLE photos",
        "title = 'a'; DROP TABLE photos",
        "title = 'unbalanced",
        "title = 'a''",
        "nosuch = 1",
        "title",
        "title =",
        "title = title",          // only literals on the right
        "title = 1.5",
        "title = - 1",
        "title = 99999999999999999999",
        "title IS 'a'",
        "title IS NOT 1",
        "title = 'a' AND",
        "OR title = 'a'",
        "(title = 'a'",
        "title = 'a')",
        "title = 'a' -- comment",
        "title = 'a' /* c */",
        "title = \"a\"",
        "\"title\" = 'a'",
        "title = x'41'",
        "title IN ('a')",
        "title BETWEEN 1 AND 2",
        "title GLOB 'a'",
        "title = 'a' ORDER BY title",
        "title = ?",
        "title = :x",
        "and = 1",
        "title = 'a' title = 'b'",
        "NOT",
    };
    for (std::string_view text : refused) {
        Parsed p = search(text);
        EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, p.rc) << text;
        // A text such as "title = 'a' AND" fails after a whole comparison was parsed, so the
        // partial SQL and its value must be dropped on refusal.
        EXPECT_EQ("", p.sql) << text;
        EXPECT_TRUE(p.params.empty()) << text;
    }
}

TEST(McaQueryGrammar, BoundsNesting) {
    // The deepest accepted text has one parenthesis fewer than the limit; one more pair is
    // refused.
    std::string ok = std::string(MCA_QUERY_MAX_NESTING - 1, '(') + "title = 'a'" + std::string(MCA_QUERY_MAX_NESTING - 1, ')');
    EXPECT_EQ(0, search(ok).rc);
    std::string deep = std::string(MCA_QUERY_MAX_NESTING, '(') + "title = 'a'" + std::string(MCA_QUERY_MAX_NESTING, ')');
    EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, search(deep).rc);
    // NOT nests without parentheses. A parser that recursed once per NOT without a bound would go
    // 100000 calls deep here and could exhaust the stack.
    std::string nots;
    for (int i = 0; i < 100000; i++) nots += "NOT ";
    EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, search(nots + "title = 'a'").rc);
}

TEST(McaQueryGrammar, BoundsComparisonsAndSortColumns) {
    // The first comparison stands outside the loop, so chain(n) holds exactly n of them; chain(2)
    // gives "file_size = 1 OR file_size = 1".
    auto chain = [](int n) {
        std::string text = "file_size = 1";
        for (int i = 1; i < n; i++) text += " OR file_size = 1";
        return text;
    };
    Parsed ok = search(chain(MCA_QUERY_MAX_COMPARISONS));
    EXPECT_EQ(0, ok.rc);
    // Each comparison carries one literal, so the number of bound values shows that none was lost
    // at the limit.
    EXPECT_EQ(static_cast<size_t>(MCA_QUERY_MAX_COMPARISONS), ok.params.size());
    EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED, search(chain(MCA_QUERY_MAX_COMPARISONS + 1)).rc);

    // The same column is repeated on purpose: duplicates are admitted and count toward the limit.
    auto columns = [](int n) {
        std::string text = "title";
        for (int i = 1; i < n; i++) text += ", title";
        return text;
    };
    std::string sql;
    std::string why;
    EXPECT_EQ(0, mcaParseSortField(columns(MCA_QUERY_MAX_SORT_COLUMNS), kColumns, "", sql, why));
    EXPECT_EQ(CCD_ERROR_MCA_QUERY_REFUSED,
              mcaParseSortField(columns(MCA_QUERY_MAX_SORT_COLUMNS + 1), kColumns, "", sql, why));
}

TEST(McaQueryGrammar, RebuildsAndRefusesSorts) {
    struct Case {
        std::string_view text;
        int rc;
        std::string_view sql;
    };
    // A direction is written out only when the text gave one: "title" stays bare and gets no ASC.
    // A sort term is a listed column with at most one direction, so positions, calls and
    // collations are refused.
    const Case cases[] = {
        {"date_time DESC", 0, "date_time DESC"},
        {"title, file_size asc ,date_time desc", 0, "title, file_size ASC, date_time DESC"},
        {"TITLE", 0, "title"},
        {"", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"title,", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"title DESC DESC", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"title; DROP TABLE photos", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"nosuch", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"1", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"random()", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"title COLLATE NOCASE", CCD_ERROR_MCA_QUERY_REFUSED, ""},
        {"desc", CCD_ERROR_MCA_QUERY_REFUSED, ""},
    };
    for (const Case& c : cases) {
        // The old content must be gone in both outcomes: replaced by the rebuilt sort on success,
        // emptied on refusal.
        std::string sql = "junk";
        std::string why;
        EXPECT_EQ(c.rc, mcaParseSortField(c.text, kColumns, "", sql, why)) << c.text;
        EXPECT_EQ(c.sql, sql) << c.text;
    }
    std::string sql;
    std::string why;
    EXPECT_EQ(0, mcaParseSortField("title desc", kColumns, "p.", sql, why));
    EXPECT_EQ("p.title DESC", sql);
}

}  // namespace
