/*
 * Wraps ICU behind small locale, time zone, date format and regular expression classes that take
 * and return UTF-8 strings. Values given to the setter functions sit in one mutex-guarded record
 * and win over the environment and ICU's host detection. Locale and zone methods build their ICU
 * objects afresh from an identifier on each call, whereas a formatter keeps one ICU format and
 * replaces it whenever a setter runs. A formatter reads the current locale and zone once, at
 * construction, so later changes to the record do not reach it. ICU failures surface as empty or
 * fallback values, not exceptions.
 */
#include "foundation/NSLocale.h"

#include <unicode/basictz.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

// Process-wide overrides. An empty member means "not set" and sends the reader to its fallback.
// Hold the mutex for every access and copy values out before releasing it.
struct Settings {
    std::mutex mutex;
    std::vector<std::string> languages;
    std::string locale;
    std::string zone;
};
// Allocated once and not destroyed, so calls made during static destruction still find a live
// mutex.
Settings& Set() {
    static auto* s = new Settings;
    return *s;
}

// ICU strings are UTF-16, so lengths and offsets taken from the result count UTF-16 units, not
// bytes.
icu::UnicodeString U(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }
std::string S(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// "de_DE.UTF-8@euro" -> "de_DE"
std::string PosixLocale(std::string v) {
    size_t cut = v.find_first_of(".@");
    // Without this test, a name with no suffix would call resize(npos), which throws.
    if (cut != std::string::npos) v.resize(cut);
    return v;
}

// Names are tried in the order given. Unset, empty, "C" and "POSIX" values fall through to the
// next one: LC_ALL="C" with LANG="de_DE.UTF-8" gives "de_DE".
std::string EnvLocale(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v && std::string(v) != "C" && std::string(v) != "POSIX") return PosixLocale(v);
    }
    return "en_US";
}

// A POSIX locale name as the platform's language id.
std::string LanguageId(const std::string& posix) {
    icu::Locale l(posix.c_str());
    std::string lang = l.getLanguage();
    std::string country = l.getCountry();
    // An empty result tells the caller to leave this entry out.
    if (lang.empty()) return "";
    // Chinese is told apart by script, derived here from the country: "zh_HK" gives "zh-Hant",
    // while "zh_CN" and plain "zh" give "zh-Hans". Other languages drop the country, apart from
    // the two cases below: "pt_BR" gives "pt".
    if (lang == "zh") return (country == "TW" || country == "HK" || country == "MO") ? "zh-Hant" : "zh-Hans";
    if (lang == "pt" && country == "PT") return "pt-PT";
    if (lang == "en" && country == "GB") return "en-GB";
    return lang;
}

}  // namespace

void NSLocale_SetPreferredLanguages(const std::vector<std::string>& languages) {
    std::lock_guard lock(Set().mutex);
    Set().languages = languages;
}

void NSLocale_SetCurrentLocaleIdentifier(const std::string& id) {
    std::lock_guard lock(Set().mutex);
    Set().locale = id;
}

void NSTimeZone_SetSystemTimeZoneName(const std::string& name) {
    std::lock_guard lock(Set().mutex);
    Set().zone = name;
}

std::vector<std::string> NSLocale::preferredLanguages() {
    {
        // The lock covers just the override and the copy made by the return; the environment is
        // read after it is released.
        std::lock_guard lock(Set().mutex);
        if (!Set().languages.empty()) return Set().languages;
    }
    std::vector<std::string> out;
    // Keeps the first position of each id, since order is preference. LANGUAGE="de_AT:de_DE:en_GB"
    // adds "de" once, then "en-GB".
    auto add = [&](const std::string& id) {
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        for (auto& part : NSString::componentsSeparatedByString(list, ":")) add(LanguageId(PosixLocale(part)));
    }
    // Comes after LANGUAGE, so the locale variables rank lower. With none of them usable,
    // EnvLocale's "en_US" adds "en" here.
    add(LanguageId(EnvLocale({"LC_ALL", "LC_MESSAGES", "LANG"})));
    // Covers names from which ICU reads no language, so callers can rely on at least one entry.
    if (out.empty()) out.push_back("en");
    return out;
}

NSLocale NSLocale::currentLocale() {
    {
        std::lock_guard lock(Set().mutex);
        if (!Set().locale.empty()) return NSLocale(Set().locale);
    }
    // Consults LC_TIME where preferredLanguages consults LC_MESSAGES, so formats and interface
    // language may differ. With LC_ALL unset, LC_TIME="de_DE.UTF-8" gives "de_DE" whatever
    // LC_MESSAGES says.
    return NSLocale(EnvLocale({"LC_ALL", "LC_TIME", "LANG"}));
}

// Empty when the identifier names no country, as with "de".
std::string NSLocale::countryCode() const { return icu::Locale(id_.c_str()).getCountry(); }
std::string NSLocale::languageCode() const { return icu::Locale(id_.c_str()).getLanguage(); }

std::string NSLocale::displayNameForCountryCode(const std::string& code) const {
    if (code.empty() || code.size() > 3) return "";
    // "und" is the undetermined language; the prefix makes ICU read the code as a region, where a
    // bare "DE" would be read as a language.
    icu::Locale region(("und_" + code).c_str());
    if (std::string(region.getCountry()).empty()) return "";
    icu::UnicodeString name;
    region.getDisplayCountry(icu::Locale(id_.c_str()), name);
    std::string out = S(name);
    // ICU echoes codes it does not know.
    return out == code || out.empty() ? "" : out;
}

std::string NSLocale::displayNameForLanguageCode(const std::string& code) const {
    icu::UnicodeString name;
    icu::Locale(code.c_str()).getDisplayLanguage(icu::Locale(id_.c_str()), name);
    std::string out = S(name);
    // An echoed code means ICU has no name for it, reported as empty just as for countries.
    return out == code ? "" : out;
}

// ---------------------------------------------------------------------------------------

NSTimeZone NSTimeZone::systemTimeZone() {
    {
        std::lock_guard lock(Set().mutex);
        if (!Set().zone.empty()) return NSTimeZone(Set().zone);
    }
    // ICU's host-zone detection fills static buffers of its own (it is documented as not
    // thread-safe): one thread at a time.
    static std::mutex detectMutex;
    // Declared outside the block so that the result is built after the detection lock is released.
    icu::UnicodeString id;
    {
        std::lock_guard lock(detectMutex);
        std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::detectHostTimeZone());
        tz->getID(id);
    }
    return NSTimeZone(S(id));
}

std::optional<NSTimeZone> NSTimeZone::timeZoneWithName(const std::string& name) {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(U(name)));
    // ICU returns its unknown zone, not null, for an id it cannot resolve, so a bad name has to be
    // found by comparison.
    if (*tz == icu::TimeZone::getUnknown()) return std::nullopt;
    return NSTimeZone(name);
}

NSTimeZone NSTimeZone::timeZoneForSecondsFromGMT(long seconds) {
    // The sign is handled apart so that division works on a positive number. For -19800: 330
    // minutes, 5 hours and 30 minutes, "GMT-05:30". Seconds beyond a full minute are dropped.
    long m = std::labs(seconds) / 60;
    char buf[32];
    std::snprintf(buf, sizeof buf, "GMT%c%02ld:%02ld", seconds < 0 ? '-' : '+', m / 60, m % 60);
    return NSTimeZone(buf);
}

long NSTimeZone::secondsFromGMTForDate(const NSDate& date) const {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(U(name_)));
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU counts in milliseconds, and false marks the input as UTC, not local time. Berlin in
    // summer yields raw 3600000 and dst 3600000, hence 7200 seconds.
    tz->getOffset(date.timeIntervalSince1970() * 1000.0, false, raw, dst, status);
    return U_FAILURE(status) ? 0 : (raw + dst) / 1000;
}

std::string NSTimeZone::localizedName_locale(NSTimeZoneNameStyle style, const NSLocale& locale) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZoneNames> names(
        icu::TimeZoneNames::createInstance(icu::Locale(locale.localeIdentifier().c_str()), status));
    if (U_FAILURE(status)) return name_;
    UTimeZoneNameType type = UTZNM_LONG_STANDARD;
    switch (style) {
        case NSTimeZoneNameStyleStandard: type = UTZNM_LONG_STANDARD; break;
        case NSTimeZoneNameStyleShortStandard: type = UTZNM_SHORT_STANDARD; break;
        case NSTimeZoneNameStyleGeneric: type = UTZNM_LONG_GENERIC; break;
        case NSTimeZoneNameStyleShortGeneric: type = UTZNM_SHORT_GENERIC; break;
    }
    icu::UnicodeString out;
    // A zone's name can change over its history, so ICU needs a date; the current time picks the
    // name in use now.
    names->getDisplayName(U(name_), type, NSDate::date().timeIntervalSince1970() * 1000.0, out);
    if (out.isEmpty()) {
        // Zones without such a name: the generic location format ("Germany Time"), else
        // the GMT offset, as the platform falls back.
        std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(U(name_)));
        // The short styles get a numeric offset and the long ones a location name. The false
        // argument asks for standard time, so the offset does not include daylight saving.
        tz->getDisplayName(false, style == NSTimeZoneNameStyleShortGeneric || style == NSTimeZoneNameStyleShortStandard
                                      ? icu::TimeZone::SHORT_GMT
                                      : icu::TimeZone::GENERIC_LOCATION,
                           icu::Locale(locale.localeIdentifier().c_str()), out);
    }
    return S(out);
}

// ---------------------------------------------------------------------------------------

struct NSDateFormatter::Impl {
    // Null when ICU rejected the pattern or locale; formatting and parsing test for this first.
    std::unique_ptr<icu::SimpleDateFormat> format;
};

NSDateFormatter::NSDateFormatter()
    : locale_(NSLocale::currentLocale().localeIdentifier()), zone_(NSTimeZone::systemTimeZone().name()) {
    rebuild();
}
// Defined here because destroying the unique_ptr needs the complete Impl type.
NSDateFormatter::~NSDateFormatter() = default;

// Each setter stores its value and rebuilds from all three, so the setters may be called in any
// order.
void NSDateFormatter::setDateFormat(const std::string& pattern) {
    pattern_ = pattern;
    rebuild();
}
void NSDateFormatter::setLocale(const NSLocale& locale) {
    locale_ = locale.localeIdentifier();
    rebuild();
}
void NSDateFormatter::setTimeZone(const NSTimeZone& zone) {
    zone_ = zone.name();
    rebuild();
}

void NSDateFormatter::rebuild() {
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::SimpleDateFormat>(U(pattern_), icu::Locale(locale_.c_str()), status);
    // Replaced before the status check, so a failed rebuild leaves no format at all instead of one
    // with outdated settings.
    impl_ = std::make_unique<Impl>();
    if (U_FAILURE(status)) return;
    // The format takes ownership of the zone.
    f->adoptTimeZone(icu::TimeZone::createTimeZone(U(zone_)));
    // Makes the calendar reject out-of-range fields, such as 30 February, instead of rolling them
    // over into March.
    f->setLenient(false);
    // Strict: no whitespace or partial-match leniency either.
    f->setBooleanAttribute(UDAT_PARSE_ALLOW_WHITESPACE, false, status);
    f->setBooleanAttribute(UDAT_PARSE_ALLOW_NUMERIC, false, status);
    f->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    f->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    impl_->format = std::move(f);
}

std::string NSDateFormatter::stringFromDate(const NSDate& date) const {
    if (!impl_->format) return "";
    icu::UnicodeString out;
    impl_->format->format(date.timeIntervalSince1970() * 1000.0, out);
    return S(out);
}

std::optional<NSDate> NSDateFormatter::dateFromString(const std::string& text) const {
    if (!impl_->format) return std::nullopt;
    icu::UnicodeString u = U(text);
    icu::ParsePosition pos(0);
    UDate d = impl_->format->parse(u, pos);
    // The whole text must be consumed: "2013-01-02x" under "yyyy-MM-dd" stops at index 10 of 11
    // and is refused.
    if (pos.getErrorIndex() >= 0 || pos.getIndex() != u.length()) return std::nullopt;
    // Numeric fields wider than the pattern ("2013123" for "yyyyMMdd..."): a strict
    // reading formats back to the same text, digits included.
    icu::UnicodeString back;
    impl_->format->format(d, back);
    // Compares lengths, not characters, so a month name in different letter case still passes.
    // "2013-1-2" under "yyyy-MM-dd" would format back to 10 units against 8 and is refused.
    if (back.length() != u.length()) return std::nullopt;
    return NSDate::dateWithTimeIntervalSince1970(d / 1000.0);
}

namespace {
std::vector<std::string> Months(const std::string& locale, bool shortNames) {
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(icu::Locale(locale.c_str()), status);
    std::vector<std::string> out;
    if (U_FAILURE(status)) return out;
    int32_t count = 0;
    // Standalone names are the forms used without a day, which differ from the in-date forms in
    // some languages. ICU owns the array, so the names are copied out below.
    const icu::UnicodeString* m =
        symbols.getMonths(count, icu::DateFormatSymbols::STANDALONE,
                          shortNames ? icu::DateFormatSymbols::ABBREVIATED : icu::DateFormatSymbols::WIDE);
    // Caps the list at twelve even if ICU reports more entries.
    for (int32_t i = 0; i < count && i < 12; ++i) out.push_back(S(m[i]));
    return out;
}
}  // namespace

std::vector<std::string> NSDateFormatter::monthSymbols() const { return Months(locale_, false); }
std::vector<std::string> NSDateFormatter::shortMonthSymbols() const { return Months(locale_, true); }

// ---------------------------------------------------------------------------------------

struct NSRegularExpression::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

NSRegularExpression::NSRegularExpression(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NSRegularExpression::~NSRegularExpression() = default;

// Returns null for a pattern ICU cannot compile and, if error is given, stores ICU's error name
// there. On success *error is left untouched.
std::unique_ptr<NSRegularExpression> NSRegularExpression::regularExpressionWithPattern_options_error(
    const std::string& pattern, unsigned options, std::string* error) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    // Case insensitivity is the one option passed on; other bits have no effect.
    uint32_t flags = (options & NSRegularExpressionCaseInsensitive) ? UREGEX_CASE_INSENSITIVE : 0;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(U(pattern), flags, pe, status));
    if (U_FAILURE(status)) {
        if (error) *error = u_errorName(status);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->pattern = std::move(p);
    return std::unique_ptr<NSRegularExpression>(new NSRegularExpression(std::move(impl)));
}

bool NSRegularExpression::matchesWholeString(const std::string& text) const {
    UErrorCode status = U_ZERO_ERROR;
    // Must be a named variable that outlives the matcher, which refers to this string without
    // copying it.
    icu::UnicodeString u = U(text);
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
    if (U_FAILURE(status)) return false;
    bool r = m->matches(status);
    return U_SUCCESS(status) && r;
}

size_t NSRegularExpression::numberOfMatchesInString(const std::string& text) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = U(text);
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
    size_t n = 0;
    while (U_SUCCESS(status) && m->find(status)) ++n;
    return n;
}

NSRange NSRegularExpression::rangeOfFirstMatchInString(const std::string& text) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = U(text);
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
    if (U_FAILURE(status) || !m->find(status)) return {};
    int32_t s = m->start(status), e = m->end(status);
    if (U_FAILURE(status)) return {};
    // Location and length are in UTF-16 units. For "ab" in "éab" the result is {1, 2}, although
    // "é" takes two bytes in UTF-8.
    return {static_cast<NSUInteger>(s), static_cast<NSUInteger>(e - s)};
}

// Compiles the pattern on every call. An invalid pattern counts as no match.
bool NSPredicate_matches(const std::string& pattern, const std::string& text) {
    auto re = NSRegularExpression::regularExpressionWithPattern_options_error(pattern, 0, nullptr);
    return re && re->matchesWholeString(text);
}
