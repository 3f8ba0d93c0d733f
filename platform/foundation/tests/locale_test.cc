/*
 * Checks locale names, preferred languages, date formatting, time zones and regular expressions
 * against fixed expected values. Some tests change settings that belong to no single object,
 * through an environment variable or setter functions, and change them again before they end so
 * that later tests do not inherit the values. One moment, 1388534398 seconds after 1970, is what
 * the parsing test expects and what each output pattern then prints.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/NSLocale.h"

namespace {

TEST(LocaleTest, CountryNamesInTheLocalesLanguage) {
    EXPECT_EQ(NSLocale("de_DE").displayNameForCountryCode("US"), "Vereinigte Staaten");
    EXPECT_EQ(NSLocale("en_US").displayNameForCountryCode("DE"), "Germany");
    EXPECT_EQ(NSLocale("en_US").displayNameForCountryCode("ZZZZ"), "");
    EXPECT_EQ(NSLocale("de_DE").countryCode(), "DE");
    EXPECT_EQ(NSLocale("de_DE").languageCode(), "de");
}

TEST(LocaleTest, PreferredLanguagesFromEnvironmentOrSetting) {
    ::setenv("LANGUAGE", "zh_CN:de_DE.UTF-8", 1);
    // The list is split at the colon and keeps its order. zh_CN turns into the script form
    // zh-Hans, while de_DE.UTF-8 loses its region and encoding.
    auto langs = NSLocale::preferredLanguages();
    ASSERT_GE(langs.size(), 2u);
    EXPECT_EQ(langs[0], "zh-Hans");
    EXPECT_EQ(langs[1], "de");
    ::unsetenv("LANGUAGE");
    // LANGUAGE is removed first, so the exact one-entry list expected below can only be put down
    // to this setter.
    NSLocale_SetPreferredLanguages({"ja"});
    EXPECT_EQ(NSLocale::preferredLanguages(), std::vector<std::string>{"ja"});
    NSLocale_SetPreferredLanguages({});
    NSLocale_SetCurrentLocaleIdentifier("fr_FR");
    EXPECT_EQ(NSLocale::currentLocale().countryCode(), "FR");
    NSLocale_SetCurrentLocaleIdentifier("");
}

TEST(DateFormatterTest, StrictPatternRefusesJunk) {
    NSDateFormatter f;
    f.setLocale(NSLocale("en_US_POSIX"));
    // UTC makes the result independent of the machine's zone: the text parsed below is two seconds
    // before 1388534400, the start of 2014.
    f.setTimeZone(*NSTimeZone::timeZoneWithName("UTC"));
    f.setDateFormat("yyyyMMddHHmmss");
    auto d = f.dateFromString("20131231235958");
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->timeIntervalSince1970(), 1388534398.0);
    EXPECT_EQ(f.stringFromDate(*d), "20131231235958");
    // The whole text must fit the pattern and name a real date: one digit missing, one digit
    // extra, a trailing x, a leading space, month 13 and 30 February each give no date.
    for (const char* junk : {"", "junk", "2013123123595", "201312312359589", "20131231235958x", "20131332235958",
                             "20130230120000", " 20131231235958", "2013-12-31 23:59:58"}) {
        EXPECT_FALSE(f.dateFromString(junk)) << junk;
    }
    f.setDateFormat("yyyy-MM-dd-HH:mm:ss");
    EXPECT_EQ(f.stringFromDate(*d), "2013-12-31-23:59:58");
    // The A field counts milliseconds since midnight: 23:59:58 is 86398 seconds, hence 86398000.
    f.setDateFormat("yyyyMMdd_HHmmss_A");
    EXPECT_EQ(f.stringFromDate(*d), "20131231_235958_86398000");
    f.setDateFormat("yyyy/MM/dd a hh:mm:ss");
    EXPECT_EQ(f.stringFromDate(*d), "2013/12/31 PM 11:59:58");
}

TEST(DateFormatterTest, MonthNamesInTheDeviceLanguage) {
    NSDateFormatter f;
    f.setLocale(NSLocale("de_DE"));
    auto months = f.monthSymbols();
    ASSERT_EQ(months.size(), 12u);
    EXPECT_EQ(months[0], "Januar");
    f.setLocale(NSLocale("en_US"));
    EXPECT_EQ(f.monthSymbols()[2], "March");
}

TEST(TimeZoneTest, NamesAndOffsets) {
    auto berlin = NSTimeZone::timeZoneWithName("Europe/Berlin");
    ASSERT_TRUE(berlin);
    EXPECT_FALSE(NSTimeZone::timeZoneWithName("Not/AZone"));
    NSDate winter = NSDate::dateWithTimeIntervalSince1970(1388534400);  // 2014-01-01
    EXPECT_EQ(berlin->secondsFromGMTForDate(winter), 3600);
    std::string shortGeneric = berlin->localizedName_locale(NSTimeZoneNameStyleShortGeneric, NSLocale("en_US"));
    EXPECT_FALSE(shortGeneric.empty());
    EXPECT_EQ(NSTimeZone::timeZoneWithName("America/Los_Angeles")
                  ->localizedName_locale(NSTimeZoneNameStyleShortGeneric, NSLocale("en_US")),
              "PT");
    NSTimeZone_SetSystemTimeZoneName("Asia/Shanghai");
    EXPECT_EQ(NSTimeZone::systemTimeZone().name(), "Asia/Shanghai");
    NSTimeZone_SetSystemTimeZoneName("");
}

TEST(RegexTest, MatchesIsWholeStringInIcuSyntax) {
    const std::string email = "[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}";
    struct Case {
        const char* text;
        bool match;
    } cases[] = {{"user@example.com", true}, {"a.b+c@d-e.org", true}, {"user@example", false},
                 {"x user@example.com", false}, {"", false}, {"user@@example.com", false}};
    for (auto& c : cases) EXPECT_EQ(NSPredicate_matches(email, c.text), c.match) << c.text;
    // A pattern that does not compile matches nothing, not even its own text.
    EXPECT_FALSE(NSPredicate_matches("(", "("));
    std::string error;
    EXPECT_EQ(NSRegularExpression::regularExpressionWithPattern_options_error("[", 0, &error), nullptr);
    EXPECT_FALSE(error.empty());
    auto re = NSRegularExpression::regularExpressionWithPattern_options_error("b+", 0, nullptr);
    EXPECT_EQ(re->numberOfMatchesInString("abbcb"), 2u);
    // Ranges count characters, not UTF-8 bytes: the two-byte first letter is position 0, so the
    // match starts at 1. The literal is split because the hex escape would otherwise swallow the
    // letters bb.
    EXPECT_EQ(re->rangeOfFirstMatchInString("\xC3\xA9" "bb"), NSMakeRange(1, 2));
}

}  // namespace
