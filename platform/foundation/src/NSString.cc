/*
 * Treats std::string values as UTF-8 text and gives them Foundation's string operations. Work that
 * counts, cuts, folds or compares by position goes through an ICU UnicodeString and back to UTF-8,
 * so indexes and lengths are in UTF-16 units, while splitting, joining, replacing and the path
 * functions search the UTF-8 bytes directly. Number parsing reads a leading integer or hands the
 * text to NSValueBox. The path functions share one rule for trailing slashes, and the file URL
 * functions build on the percent-escape ones. The functions are free and keep no state between
 * calls.
 */
#include "foundation/NSString.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace NSString {
namespace {

// Ill-formed UTF-8 does not fail here: ICU puts U+FFFD in place of the bad bytes, so callers
// always get a usable string, though not one that turns back into the same bytes.
icu::UnicodeString U(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string S(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Folds one code point to one code point, so "ß" stays a single character instead of growing to
// "ss". rangeOfString depends on this, because it reports positions found in the folded text as
// positions in the source.
icu::UnicodeString SimpleFold(const icu::UnicodeString& u) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        out.append(static_cast<UChar32>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
        // Characters outside the basic plane take two UTF-16 units; stepping by one would land in
        // the middle of a surrogate pair.
        i += U16_LENGTH(c);
    }
    return out;
}

// Splits composed characters, so that "é" stored as U+00E9 and as "e" plus U+0301 come out the
// same. If ICU cannot supply or run the normalizer, the text is returned as it came and the
// comparison goes on with that.
icu::UnicodeString NFD(const icu::UnicodeString& u) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return u;
    icu::UnicodeString out = nfd->normalize(u, status);
    return U_FAILURE(status) ? u : out;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Walks both strings together, comparing runs of ASCII digits as whole numbers and the rest unit
// by unit. "file2" sorts before "file10": the letters match, then the run "2" has one digit and
// "10" has two, giving -1.
int CompareNumeric(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    int32_t i = 0, j = 0;
    while (i < a.length() && j < b.length()) {
        char16_t ca = a[i], cb = b[j];
        if (IsDigit(ca) && IsDigit(cb)) {
            // Leading zeros are skipped before the runs are measured, so "007" and "7" tie and the
            // walk continues behind them.
            int32_t si = i, sj = j;
            while (si < a.length() && a[si] == u'0') ++si;
            while (sj < b.length() && b[sj] == u'0') ++sj;
            int32_t ei = si, ej = sj;
            while (ei < a.length() && IsDigit(a[ei])) ++ei;
            while (ej < b.length() && IsDigit(b[ej])) ++ej;
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // are decided by their first differing digit. No integer is built, so a run of any
            // length cannot overflow.
            if (ei - si != ej - sj) return (ei - si) < (ej - sj) ? -1 : 1;
            for (int32_t k = 0; k < ei - si; ++k)
                if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One string ended while the other still has text: the shorter one sorts first.
    if (i < a.length()) return 1;
    if (j < b.length()) return -1;
    return 0;
}

int64_t LeadingInteger(std::string_view s, bool* overflow) {
    // strtoll needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string t(s);
    const char* p = t.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    // strtoll sets errno only on failure, so an old ERANGE would be taken for an overflow of this
    // number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    *overflow = errno == ERANGE;
    // No digits read gives 0. An out-of-range number comes back from strtoll already clamped to
    // the nearest long long limit.
    return end == p ? 0 : v;
}

}  // namespace

// Counts UTF-16 units, not bytes or visible characters: "é" as U+00E9 is 1 although it takes two
// bytes, and an emoji outside the basic plane is 2.
NSUInteger length(std::string_view s) { return static_cast<NSUInteger>(U(s).length()); }

char16_t characterAtIndex(std::string_view s, NSUInteger index) {
    icu::UnicodeString u = U(s);
    // An index past the end gives 0 instead of failing.
    return index < static_cast<NSUInteger>(u.length()) ? u[static_cast<int32_t>(index)] : 0;
}

std::u16string toUTF16(std::string_view s) {
    icu::UnicodeString u = U(s);
    return std::u16string(u.getBuffer(), u.length());
}

std::string fromUTF16(std::u16string_view s) {
    return S(icu::UnicodeString(s.data(), static_cast<int32_t>(s.size())));
}

// Clamps instead of failing: a start at or past the end gives "", and a length that runs over is
// cut. For five units, location 3 with length 10 becomes length 2.
std::string substringWithRange(std::string_view s, NSRange range) {
    icu::UnicodeString u = U(s);
    auto len = static_cast<NSUInteger>(u.length());
    if (range.location >= len) return "";
    // Subtracting from len, rather than adding location and length, keeps a huge length such as
    // NSNotFound from wrapping around.
    NSUInteger n = std::min(range.length, len - range.location);
    return S(u.tempSubString(static_cast<int32_t>(range.location), static_cast<int32_t>(n)));
}

std::string substringFromIndex(std::string_view s, NSUInteger index) {
    // NSNotFound serves as "to the end"; substringWithRange cuts it down to what is left.
    return substringWithRange(s, {index, NSNotFound});
}

std::string substringToIndex(std::string_view s, NSUInteger index) { return substringWithRange(s, {0, index}); }

// Returns the position and length in UTF-16 units, or a default NSRange when nothing matches or
// the search text is empty. No normalization happens here, unlike in compare, so a composed "é"
// does not match a decomposed one.
NSRange rangeOfString(std::string_view s, std::string_view find, unsigned options) {
    icu::UnicodeString hay = U(s), needle = U(find);
    if (needle.isEmpty()) return {};
    // Both sides must be folded, since the search itself compares units exactly.
    if (options & NSCaseInsensitiveSearch) {
        hay = SimpleFold(hay);
        needle = SimpleFold(needle);
    }
    int32_t at;
    if (options & NSAnchoredSearch) {
        if (options & NSBackwardsSearch) {
            // Anchored and backwards together means the match must sit at the very end: ".txt" in
            // "report.txt" gives 10 - 4 = 6.
            at = hay.endsWith(needle) ? hay.length() - needle.length() : -1;
        } else {
            at = hay.startsWith(needle) ? 0 : -1;
        }
    } else {
        at = (options & NSBackwardsSearch) ? hay.lastIndexOf(needle) : hay.indexOf(needle);
    }
    if (at < 0) return {};
    return {static_cast<NSUInteger>(at), static_cast<NSUInteger>(needle.length())};
}

// Relies on a default NSRange having NSNotFound as its location, which is how rangeOfString
// reports a miss.
bool containsString(std::string_view s, std::string_view find) { return rangeOfString(s, find).location != NSNotFound; }
// Compares bytes, without folding or normalization. An empty prefix counts as no match, in line
// with rangeOfString; hasSuffix does the same.
bool hasPrefix(std::string_view s, std::string_view p) { return !p.empty() && s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
    // The size test comes before the subtraction, which would wrap for a suffix longer than the
    // string.
    return !p.empty() && s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Orders by UTF-16 unit value, not by any language's collation. Unless NSLiteralSearch is set,
// both sides are decomposed first, so the two spellings of "é" compare as the same.
NSComparisonResult compare(std::string_view a, std::string_view b, unsigned options) {
    icu::UnicodeString x = U(a), y = U(b);
    if (!(options & NSLiteralSearch)) {
        x = NFD(x);
        y = NFD(y);
    }
    // Folding follows decomposition, so it acts on the bare letters and leaves combining marks to
    // compare by themselves.
    if (options & NSCaseInsensitiveSearch) {
        x = SimpleFold(x);
        y = SimpleFold(y);
    }
    int r = (options & NSNumericSearch) ? CompareNumeric(x, y) : x.compare(y);
    return r < 0 ? NSOrderedAscending : r > 0 ? NSOrderedDescending : NSOrderedSame;
}

NSComparisonResult caseInsensitiveCompare(std::string_view a, std::string_view b) {
    return compare(a, b, NSCaseInsensitiveSearch);
}

// Compares UTF-16 units without decomposing, so it is stricter than compare: composed and
// decomposed "é" are different here.
bool isEqualToString(std::string_view a, std::string_view b) { return U(a) == U(b); }

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would become a dotless "ı". Full case mapping applies, so uppercasing "ß" gives "SS" and the
// length may change.
std::string lowercaseString(std::string_view s) { return S(U(s).toLower(icu::Locale::getRoot())); }
std::string uppercaseString(std::string_view s) { return S(U(s).toUpper(icu::Locale::getRoot())); }

// Uses Unicode's notion of white space, so a no-break space or an ideographic space is trimmed as
// well. A string of nothing but white space becomes "".
std::string stringByTrimmingWhitespaceAndNewlines(std::string_view s) {
    icu::UnicodeString u = U(s);
    int32_t start = 0, end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) start += U16_LENGTH(u.char32At(start));
    while (end > start) {
        // Given the second half of a surrogate pair, char32At returns the whole character, so the
        // step back by its length never splits a pair.
        UChar32 c = u.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return S(u.tempSubStringBetween(start, end));
}

// Scans once from left to right. Matches do not overlap and inserted text is not searched again,
// so the call ends even if the replacement contains the target: "aaa" with "aa" replaced by "b"
// gives "ba". An empty target changes nothing.
std::string stringByReplacingOccurrencesOfString_withString(std::string_view s, std::string_view target,
                                                            std::string_view replacement) {
    if (target.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(target, pos);
        if (at == std::string_view::npos) break;
        out.append(s.substr(pos, at - pos));
        out.append(replacement);
        pos = at + target.size();
    }
    out.append(s.substr(pos));
    return out;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty string gives one empty part. There
// is always one part more than there are separators found, so componentsJoinedByString with the
// same separator restores the text.
std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    // An empty separator would match at each position without moving forward, so the loop would
    // never end.
    if (sep.empty()) return {std::string(s)};
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(pos, at - pos));
        pos = at + sep.size();
    }
    parts.emplace_back(s.substr(pos));
    return parts;
}

std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

// Clamps to the range of int, so "3000000000" reads as INT_MAX rather than wrapping to a negative
// number.
int intValue(std::string_view s) {
    bool overflow;
    int64_t v = LeadingInteger(s, &overflow);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t longLongValue(std::string_view s) {
    bool overflow;
    return LeadingInteger(s, &overflow);
}

double doubleValue(std::string_view s) { return NSValueBox(std::string(s)).doubleValue(); }
bool boolValue(std::string_view s) { return NSValueBox(std::string(s)).boolValue(); }

// Paths: "/" separated; trailing slashes do not count except for the root.
namespace {
// Keeps at least one character, so "a//" becomes "a" and "///" becomes "/". The result is a view
// into the caller's text and must not outlive it.
std::string_view TrimTrailingSlashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}
}  // namespace

std::string lastPathComponent(std::string_view path) {
    std::string_view p = TrimTrailingSlashes(path);
    if (p == "/") return "/";
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A dot at the start of the name marks a hidden file, not an extension: ".profile" has none. Only
// the last dot counts, so "a.tar.gz" gives "gz".
std::string pathExtension(std::string_view path) {
    std::string last = lastPathComponent(path);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot + 1);
}

std::string stringByDeletingPathExtension(std::string_view path) {
    std::string_view p = TrimTrailingSlashes(path);
    std::string ext = pathExtension(p);
    if (ext.empty()) return std::string(p);
    // Drops the extension and its dot: "dir/a.txt" has 9 characters, and 9 - 3 - 1 leaves the
    // first 5, "dir/a".
    return std::string(p.substr(0, p.size() - ext.size() - 1));
}

std::string stringByDeletingLastPathComponent(std::string_view path) {
    std::string_view p = TrimTrailingSlashes(path);
    if (p == "/") return "/";
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return "";
    if (slash == 0) return "/";
    // The second trim handles doubled slashes: "a//b" is cut to "a/" and then to "a".
    return std::string(TrimTrailingSlashes(p.substr(0, slash)));
}

// Joins with exactly one slash whatever slashes the two sides bring: "a/" and "/b/" give "a/b". An
// empty path yields the component alone, so a relative name does not turn into an absolute one.
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component) {
    std::string out(TrimTrailingSlashes(path));
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    component = TrimTrailingSlashes(component);
    if (component.empty()) return out;
    if (out.empty()) return std::string(component);
    if (out != "/") out += '/';
    out.append(component);
    return out;
}

std::string stringByAppendingPathExtension(std::string_view path, std::string_view ext) {
    std::string out(TrimTrailingSlashes(path));
    if (ext.empty()) return out;
    return out + "." + std::string(ext);
}

// Empty parts from doubled slashes are dropped, while a leading and a trailing slash are each kept
// as "/": "/a//b/" gives "/", "a", "b", "/". The size test keeps "/" alone from being listed
// twice.
std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    for (auto& c : componentsSeparatedByString(path, "/"))
        if (!c.empty()) parts.push_back(c);
    if (path.size() > 1 && path.back() == '/') parts.emplace_back("/");
    return parts;
}

namespace {
// Works on bytes, so a character of several bytes becomes several escapes: "é" is C3 A9 and gives
// "%C3%A9". The high four bits pick the first hex digit and the low four the second.
std::string Escape(std::string_view s, const char* keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // ASCII letters and digits only, whatever the locale says of other bytes.
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // strchr also finds the terminating NUL of its string, so without the test on c a zero
        // byte would pass as one to keep.
        if (alnum || (c && std::strchr(keep, c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Keeps the characters that give a URL its structure, such as "/", "?" and "&", so it suits a
// whole URL or path. "%" is not kept, so text that is already escaped gets escaped again. The
// query value form below escapes the delimiters too.
std::string stringByAddingPercentEscapesUsingEncoding(std::string_view s) { return Escape(s, "!#$&'()*+,-./:;=?@_~"); }
std::string stringByAddingPercentEncodingForQueryValue(std::string_view s) { return Escape(s, "-._~"); }

std::string stringByAddingPercentEncodingForPathSegment(std::string_view s) {
    // A segment of only dots is no name to a URL parser but a step in the path.
    if (s == ".") return "%2E";
    if (s == "..") return "%2E%2E";
    return Escape(s, "-._~");
}

// Undoes percent escapes; a "+" is left as it is. One malformed escape, or a result that is not
// valid UTF-8, makes the whole call return "" with ok set to false. Since "" is also a good result
// for empty input, callers that must tell the two apart need ok.
std::string stringByReplacingPercentEscapesUsingEncoding(std::string_view s, bool* ok) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the text. In "%41" the last digit is at index 2 of size 3
        // and passes; "%4" fails.
        int h = i + 2 < s.size() ? Hex(s[i + 1]) : -1;
        int l = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
        if (h < 0 || l < 0) {
            if (ok) *ok = false;
            return "";
        }
        out += static_cast<char>(h * 16 + l);
        i += 2;
    }
    // With no buffer to write to, ICU only measures the text and checks it. Valid text that is not
    // empty therefore ends in the buffer overflow status, which counts as success here.
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, nullptr, out.data(), static_cast<int32_t>(out.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        if (ok) *ok = false;
        return "";
    }
    if (ok) *ok = true;
    return out;
}

// A printf for arguments that carry their own kind. Each conversion takes the next argument in
// order, and "%%" takes none. The argument is converted to what the letter expects, so an integer
// given to "%f" prints as a real. When the arguments run out, numbers print as 0 and text as
// "(null)".
std::string formatWithArgs(std::string_view format, const std::vector<FormatArg>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Flags, width, precision and length, then the conversion.
        size_t j = i + 1;
        while (j < format.size() && std::strchr("-+ #0123456789.*", format[j])) ++j;
        // Holds the percent sign with flags, width and precision, but no length letters. Arguments
        // are stored at full width, so the numeric cases append the length that fits: "%5ld"
        // becomes "%5" and then "%5lld".
        std::string spec(format.substr(i, j - i));
        std::string lengthMods;
        while (j < format.size() && std::strchr("hlqLjzt", format[j])) lengthMods += format[j++];
        // The format ended before a conversion letter: the unfinished piece is copied out as it
        // stands.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conv = format[j];
        // Moves to the conversion letter now; the loop's own step then passes it.
        i = j;
        const FormatArg* arg = next < args.size() ? &args[next++] : nullptr;
        char buf[512];
        switch (conv) {
            case '@':
            case 's': {
                std::string text = arg ? (arg->kind == FormatArg::Kind::text ? arg->s
                                          : arg->kind == FormatArg::Kind::integer ? std::to_string(arg->i)
                                          : arg->kind == FormatArg::Kind::unsignedInteger ? std::to_string(arg->u)
                                          : arg->kind == FormatArg::Kind::real ? NSValueBox(arg->d).description()
                                                                               : "(null)")
                                       : "(null)";
                std::snprintf(buf, sizeof buf, (spec + "s").c_str(), text.c_str());
                // A spec longer than "%" has a width, precision or flag and needs the formatted
                // buffer. Plain "%@" and "%s" append the text itself, so its length is not bound
                // by the buffer.
                out += spec.size() > 1 ? std::string(buf) : text;
                break;
            }
            case 'd':
            case 'i':
            case 'c': {
                long long v = !arg ? 0 : arg->kind == FormatArg::Kind::unsignedInteger ? static_cast<long long>(arg->u)
                                     : arg->kind == FormatArg::Kind::real ? static_cast<long long>(arg->d)
                                                                          : arg->i;
                std::snprintf(buf, sizeof buf, (spec + (conv == 'c' ? "c" : "lld")).c_str(), v);
                out += buf;
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v = !arg ? 0 : arg->kind == FormatArg::Kind::integer ? static_cast<unsigned long long>(arg->i)
                                              : arg->kind == FormatArg::Kind::real ? static_cast<unsigned long long>(arg->d)
                                                                                   : arg->u;
                // Without a long length, the platform prints 32 bits.
                if (lengthMods.empty()) v &= 0xFFFFFFFFull;
                std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), v);
                out += buf;
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                double v = !arg ? 0 : arg->kind == FormatArg::Kind::real ? arg->d
                                      : arg->kind == FormatArg::Kind::unsignedInteger ? static_cast<double>(arg->u)
                                                                                      : static_cast<double>(arg->i);
                std::snprintf(buf, sizeof buf, (spec + conv).c_str(), v);
                out += buf;
                break;
            }
            case 'p': {
                std::snprintf(buf, sizeof buf, "%p", arg ? arg->p : nullptr);
                out += buf;
                break;
            }
            default:
                // An unknown conversion is written back as it was, yet it has already used up an
                // argument.
                out += spec + lengthMods + conv;
                break;
        }
    }
    return out;
}

// Text without the scheme is taken to be a path already and returned unchanged. If the escapes
// cannot be decoded, the part behind the scheme is returned undecoded.
std::string pathOfFileURL(std::string_view s) {
    constexpr std::string_view kScheme = "file://";
    if (s.substr(0, kScheme.size()) != kScheme) return std::string(s);
    std::string_view path = s.substr(kScheme.size());
    bool ok = false;
    std::string decoded = stringByReplacingPercentEscapesUsingEncoding(path, &ok);
    return ok ? decoded : std::string(path);
}

std::string fileURLOfPath(std::string_view path) {
    std::string url = "file://";
    // The escaper leaves "?" and "#" alone, but in a file name they are plain characters.
    // Unescaped, a URL parser would end the path there, so "a#b" must become "a%23b".
    for (char c : stringByAddingPercentEscapesUsingEncoding(path)) {
        if (c == '?') url += "%3F";
        else if (c == '#') url += "%23";
        else url += c;
    }
    return url;
}

std::string fileURLOfPathOrFileURL(std::string_view pathOrFileURL) {
    // A URL that is already formed must not pass through fileURLOfPath, which would escape its "%"
    // signs a second time.
    if (pathOrFileURL.empty() || pathOrFileURL.substr(0, 7) == "file://") return std::string(pathOrFileURL);
    return fileURLOfPath(pathOrFileURL);
}

}  // namespace NSString
