// Locales, time zones, date formatters and regular expressions over ICU.
//
// The user's preferred languages come from the environment (LANGUAGE, then LC_ALL,
// LC_MESSAGES, LANG), as platform language ids ("en", "de", "zh-Hans", "pt-PT"), unless
// a setting replaces them. The current locale follows LC_ALL/LC_TIME/LANG ("en_US").
//
// Thread safety: the static functions may be called from any thread; one formatter or
// regular expression object belongs to one thread at a time.
#ifndef ZQE_PLATFORM_FOUNDATION_NSLOCALE_H
#define ZQE_PLATFORM_FOUNDATION_NSLOCALE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSDate.h"
#include "foundation/NSString.h"

class NSLocale {
public:
    static NSLocale currentLocale();
    static NSLocale systemLocale() { return NSLocale("en_US_POSIX"); }
    static std::vector<std::string> preferredLanguages();
    explicit NSLocale(std::string identifier) : id_(std::move(identifier)) {}
    static NSLocale localeWithLocaleIdentifier(const std::string& id) { return NSLocale(id); }

    const std::string& localeIdentifier() const { return id_; }
    std::string countryCode() const;   // "US"; empty when the locale names no region
    std::string languageCode() const;  // "en"
    // The name of the country `code` ("US") in this locale's language ("Vereinigte
    // Staaten" in German); empty for an unknown code.
    std::string displayNameForCountryCode(const std::string& code) const;
    std::string displayNameForLanguageCode(const std::string& code) const;

private:
    std::string id_;
};

// Replaces the preferred languages (empty: back to the environment). For settings and tests.
void NSLocale_SetPreferredLanguages(const std::vector<std::string>& languages);
// Replaces the current locale's identifier (empty: back to the environment).
void NSLocale_SetCurrentLocaleIdentifier(const std::string& identifier);

enum NSTimeZoneNameStyle { NSTimeZoneNameStyleStandard = 0, NSTimeZoneNameStyleShortStandard = 1,
                           NSTimeZoneNameStyleGeneric = 4, NSTimeZoneNameStyleShortGeneric = 5 };

class NSTimeZone {
public:
    // The machine's zone (TZ, /etc/localtime), unless a setting replaces it.
    static NSTimeZone systemTimeZone();
    static NSTimeZone localTimeZone() { return systemTimeZone(); }
    // Null for an unknown zone name.
    static std::optional<NSTimeZone> timeZoneWithName(const std::string& name);
    static NSTimeZone timeZoneForSecondsFromGMT(long seconds);

    const std::string& name() const { return name_; }  // "Europe/Berlin"
    long secondsFromGMT() const { return secondsFromGMTForDate(NSDate::date()); }
    long secondsFromGMTForDate(const NSDate& date) const;
    // The zone's name in `style` for `locale` ("Germany Time", "GMT+01:00", ...).
    std::string localizedName_locale(NSTimeZoneNameStyle style, const NSLocale& locale) const;

    explicit NSTimeZone(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// Replaces the system time zone (empty: back to the machine's). For settings and tests.
void NSTimeZone_SetSystemTimeZoneName(const std::string& name);

// NSDateFormatter with a fixed pattern (ICU syntax, as the platform's). Parsing is strict:
// the whole text must match the pattern exactly, or the result is nil.
class NSDateFormatter {
public:
    NSDateFormatter();
    ~NSDateFormatter();
    NSDateFormatter(const NSDateFormatter&) = delete;
    NSDateFormatter& operator=(const NSDateFormatter&) = delete;

    void setDateFormat(const std::string& pattern);
    const std::string& dateFormat() const { return pattern_; }
    void setLocale(const NSLocale& locale);
    void setTimeZone(const NSTimeZone& zone);

    std::string stringFromDate(const NSDate& date) const;
    std::optional<NSDate> dateFromString(const std::string& text) const;
    // Month names in the formatter's locale ("January".., "Januar"..).
    std::vector<std::string> monthSymbols() const;
    std::vector<std::string> shortMonthSymbols() const;

private:
    struct Impl;
    void rebuild();
    std::string pattern_;
    std::string locale_;
    std::string zone_;
    std::unique_ptr<Impl> impl_;
};

// A regular expression in ICU syntax (the platform's MATCHES and NSRegularExpression).
class NSRegularExpression {
public:
    enum Options : unsigned { NSRegularExpressionCaseInsensitive = 1 };
    // Null (and *error set) for a pattern ICU cannot compile.
    static std::unique_ptr<NSRegularExpression> regularExpressionWithPattern_options_error(const std::string& pattern,
                                                                                          unsigned options,
                                                                                          std::string* error);
    ~NSRegularExpression();
    // The whole text matches (the predicate "SELF MATCHES pattern").
    bool matchesWholeString(const std::string& text) const;
    size_t numberOfMatchesInString(const std::string& text) const;
    // UTF-16 range of the first match; {NSNotFound, 0} when none.
    NSRange rangeOfFirstMatchInString(const std::string& text) const;

private:
    struct Impl;
    explicit NSRegularExpression(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// [NSPredicate predicateWithFormat:@"SELF MATCHES %@", pattern] evaluated on `text`;
// false for a pattern that does not compile.
bool NSPredicate_matches(const std::string& pattern, const std::string& text);

#endif
