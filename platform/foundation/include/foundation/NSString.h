// NSString semantics over UTF-8 std::string, as the app code needs them: lengths, indices
// and ranges in UTF-16 code units (ICU underneath), comparisons with canonical
// equivalence, case-insensitive search, number readings, path components, percent
// escaping and stringWithFormat with %@.
//
// Invalid UTF-8 is read as U+FFFD per bad sequence. Indices past the end are clamped
// (the platform throws; the app checks first). All functions are pure and thread-safe.
#ifndef ZQE_PLATFORM_FOUNDATION_NSSTRING_H
#define ZQE_PLATFORM_FOUNDATION_NSSTRING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/NSValueBox.h"

using NSUInteger = size_t;
using NSInteger = long;
constexpr NSUInteger NSNotFound = static_cast<NSUInteger>(INT64_MAX);

struct NSRange {
    NSUInteger location = NSNotFound;
    NSUInteger length = 0;
    bool operator==(const NSRange&) const = default;
};
inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) { return {location, length}; }

enum NSComparisonResult : int { NSOrderedAscending = -1, NSOrderedSame = 0, NSOrderedDescending = 1 };

// Options of search and compare.
enum NSStringCompareOptions : unsigned {
    NSCaseInsensitiveSearch = 1,
    NSLiteralSearch = 2,    // code units, no canonical equivalence
    NSBackwardsSearch = 4,
    NSAnchoredSearch = 8,
    NSNumericSearch = 64,
};

namespace NSString {

// Length in UTF-16 code units.
NSUInteger length(std::string_view s);
// The UTF-16 code unit at `index` (0 past the end).
char16_t characterAtIndex(std::string_view s, NSUInteger index);
// Conversions between UTF-8 and UTF-16.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

// Substrings by UTF-16 ranges (clamped to the string). A range that splits a surrogate
// pair keeps the half as U+FFFD.
std::string substringWithRange(std::string_view s, NSRange range);
std::string substringFromIndex(std::string_view s, NSUInteger index);
std::string substringToIndex(std::string_view s, NSUInteger index);

// The UTF-16 range of the first (or, with NSBackwardsSearch, last) occurrence of `find`;
// {NSNotFound, 0} when absent or when `find` is empty. Case-insensitive search folds
// each character (ICU's simple case folding), so ranges stay those of `s`.
NSRange rangeOfString(std::string_view s, std::string_view find, unsigned options = 0);
bool containsString(std::string_view s, std::string_view find);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// compare: canonically equivalent strings are equal (NFD underneath) unless
// NSLiteralSearch; NSCaseInsensitiveSearch folds case; NSNumericSearch compares digit
// runs by value.
NSComparisonResult compare(std::string_view a, std::string_view b, unsigned options = 0);
NSComparisonResult caseInsensitiveCompare(std::string_view a, std::string_view b);
bool isEqualToString(std::string_view a, std::string_view b);  // exact code units, as the platform

std::string lowercaseString(std::string_view s);
std::string uppercaseString(std::string_view s);
// Removes white space and line ends (Unicode's) at both ends.
std::string stringByTrimmingWhitespaceAndNewlines(std::string_view s);
std::string stringByReplacingOccurrencesOfString_withString(std::string_view s, std::string_view target,
                                                            std::string_view replacement);
std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view separator);
std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator);

// Number readings of text: leading white space, optional sign, digits; 0 when none; the
// int and long long readings saturate at their limits.
int intValue(std::string_view s);
int64_t longLongValue(std::string_view s);
double doubleValue(std::string_view s);
bool boolValue(std::string_view s);  // "Y"/"y"/"T"/"t" or a non-zero digit after signs and zeros

// Paths.
std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);
std::string stringByDeletingPathExtension(std::string_view path);
std::string stringByDeletingLastPathComponent(std::string_view path);
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
std::string stringByAppendingPathExtension(std::string_view path, std::string_view ext);
std::vector<std::string> pathComponents(std::string_view path);

// Percent escaping as the platform's stringByAddingPercentEscapesUsingEncoding: with UTF-8:
// letters, digits and "!#$&'()*+,-./:;=?@_~" stay, every other byte becomes %XX (upper
// case hex), the percent sign included.
std::string stringByAddingPercentEscapesUsingEncoding(std::string_view s);
// Escapes everything but letters, digits and "-._~": for one query value.
std::string stringByAddingPercentEncodingForQueryValue(std::string_view s);
// Any name (a file, a folder path, an object id) as exactly one segment of an address
// path: everything but ASCII letters, digits and "-._~" as %XX (upper-case hex), "/",
// "?", "#" and "%" included, and the dot segments "." and ".." as "%2E" and "%2E%2E", so
// that no parser takes the name for a step up or a part of the path around it. Decoding
// gives the name back.
std::string stringByAddingPercentEncodingForPathSegment(std::string_view s);
// Decodes %XX escapes; an invalid escape or invalid UTF-8 result gives *ok false and "".
std::string stringByReplacingPercentEscapesUsingEncoding(std::string_view s, bool* ok = nullptr);
// The local path of a file URL ("file://" + the escaped path, decoded; kept as written
// when an escape is invalid), or `s` itself when it is no file URL.
std::string pathOfFileURL(std::string_view s);
// The file URL of a local path: "file://" + the path escaped as
// stringByAddingPercentEscapesUsingEncoding, "?" and "#" too (they would begin a query or
// a fragment); pathOfFileURL gives the path back.
std::string fileURLOfPath(std::string_view path);
// The file URL of what a download or a record reports as its file, which is either a
// file URL (kept as written) or a local path (fileURLOfPath); "" for "".
std::string fileURLOfPathOrFileURL(std::string_view pathOrFileURL);

// stringWithFormat: printf conversions plus %@ (the description of an NSValueBox, a
// string or a number). Each argument is taken by the next conversion; a conversion
// without an argument gives "(null)" for %@ and %s, 0 for numbers.
struct FormatArg {
    enum class Kind { integer, unsignedInteger, real, text, pointer } kind = Kind::integer;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string s;
    const void* p = nullptr;
};
std::string formatWithArgs(std::string_view format, const std::vector<FormatArg>& args);

template <typename T>
FormatArg MakeFormatArg(const T& v) {
    using D = std::decay_t<T>;
    FormatArg a;
    if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
        a.kind = FormatArg::Kind::text;
        a.s = std::string(v);
    } else if constexpr (std::is_same_v<D, bool>) {
        a.i = v ? 1 : 0;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.i = v;
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = FormatArg::Kind::unsignedInteger;
        a.u = v;
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = FormatArg::Kind::real;
        a.d = v;
    } else if constexpr (std::is_same_v<D, NSValueBox>) {
        a.kind = FormatArg::Kind::text;
        a.s = v.description();
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        a.kind = FormatArg::Kind::text;
        a.s = v ? v : "(null)";
    } else if constexpr (std::is_convertible_v<D, std::string_view>) {
        a.kind = FormatArg::Kind::text;
        a.s = std::string(std::string_view(v));
    } else {
        static_assert(std::is_pointer_v<D>, "stringWithFormat: unsupported argument type");
        a.kind = FormatArg::Kind::pointer;
        a.p = v;
    }
    return a;
}

template <typename... Args>
std::string stringWithFormat(std::string_view format, const Args&... args) {
    return formatWithArgs(format, std::vector<FormatArg>{MakeFormatArg(args)...});
}

}  // namespace NSString

#endif
