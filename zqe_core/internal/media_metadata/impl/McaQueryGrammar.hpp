// The search and sort texts of a catalog query. Callers (the app, the local HTTP
// service) send them as text; they are parsed here by a small grammar and rebuilt, so
// that nothing the caller wrote is ever pasted into SQL: column names and operators come
// from fixed lists, and every literal becomes a bound parameter.
//
// Search text: comparisons joined by AND or OR, each optionally preceded by NOT, grouped
// with parentheses. A comparison is a column name followed by one of = == != <> < <= >
// >= LIKE and a literal, or by IS NULL or IS NOT NULL. A literal is a text in single
// quotes ('' inside stands for one quote) or a decimal integer with an optional minus
// sign that fits 64 signed bits. Keywords and column names are case-insensitive; blanks
// (space, tab, CR, LF) between tokens are ignored.
//
// Sort text: one or more column names separated by commas, each optionally followed by
// ASC or DESC.
//
// Both functions are pure: safe to call from any thread.
#ifndef ZQE_MCA_QUERY_GRAMMAR_HPP
#define ZQE_MCA_QUERY_GRAMMAR_HPP

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Parentheses and NOT may nest this deep; deeper texts are refused.
#define MCA_QUERY_MAX_NESTING 32
// A search holds at most this many comparisons, a sort at most this many columns; the
// limits keep every admitted text well inside SQLite's own statement limits.
#define MCA_QUERY_MAX_COMPARISONS 256
#define MCA_QUERY_MAX_SORT_COLUMNS 64

// A literal of a search text, bound in order after the statement's own parameters.
using McaQueryValue = std::variant<int64_t, std::string>;

// Parses `search` against the column names `columns` (the queried table's, in lowercase)
// and stores in `sqlOut` the rebuilt condition, with "?" for each literal and each column
// written as `columnPrefix` + its name (e.g. "p." for a table alias), and in `paramsOut`
// the literals in order of appearance.
// Returns 0, or CCD_ERROR_MCA_QUERY_REFUSED (-17101) for a text outside the grammar (an
// empty or blank text too), with a short reason in `whyOut`; on failure both outputs
// are empty.
int mcaParseSearchField(std::string_view search, std::span<const std::string_view> columns,
                        std::string_view columnPrefix, std::string& sqlOut, std::vector<McaQueryValue>& paramsOut,
                        std::string& whyOut);

// Parses `sort` like mcaParseSearchField and stores the rebuilt ordering ("a DESC, b")
// without the ORDER BY keywords. Returns 0, or CCD_ERROR_MCA_QUERY_REFUSED with a reason
// in `whyOut` and `sqlOut` empty.
int mcaParseSortField(std::string_view sort, std::span<const std::string_view> columns, std::string_view columnPrefix,
                      std::string& sqlOut, std::string& whyOut);

#endif
