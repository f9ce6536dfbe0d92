/*
 * Checks date formatting and parsing, time zone arithmetic and locale identifiers against fixed
 * answers and against Python, whose datetime, zoneinfo and calendar modules act as an independent
 * reference. In the comparisons with Python, a test sends its questions to one script as text, one
 * per line, and then walks the same tables in the same order to pair each output line with its
 * question. The current locale, the default zone and the cached system zone are shared by the
 * whole process, so the tests that change them depend on the order of set, read and reset.
 */
#include "ns/DateFormatter.h"

#include "ns/Locale.h"
#include "ns/TimeZone.h"

#include "support/ScopedProcessState.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// Looks up a zone that the test needs to exist. An unknown name is recorded as a failure, and UTC
// is handed back so that the caller still has a usable zone. EXPECT is used because the ASSERT
// macros cannot appear in a function that returns a value.
ns::TimeZone zone(const char* name)
{
    auto z = ns::TimeZone::named(name);
    EXPECT_TRUE(z.has_value()) << name;
    return z.value_or(ns::TimeZone::utc());
}

// strftime in the zone through zoneinfo is the oracle for fixed patterns (English names, as the
// POSIX locale has them).
TEST(DateFormatter, FixedPatternsMatchPythonStrftime)
{
    // Several instants sit on or near a change of offset: 1414285200 is 2014-10-26 01:00 UTC, when
    // Berlin leaves summer time, and 1394348400 is 2014-03-09 07:00 UTC, when New York enters it.
    // 1419983999 is 23:59:59 UTC on 2014-12-30, which is already the 31st in Shanghai.
    const long long instants[] = { 978307200, 1409558400, 1414285200, 1394348400, 1419983999, 1700000000, 0 };
    struct Pattern {
        const char* unicode;
        const char* strftime;
        const char* zone;
    };
    const Pattern patterns[] = {
        { "yyyy-MM-dd HH:mm", "%Y-%m-%d %H:%M", "Asia/Shanghai" },
        { "yyyy-MM-dd", "%Y-%m-%d", "America/New_York" },
        { "yyyyMMdd", "%Y%m%d", "Europe/Berlin" },
        { "HH:mm", "%H:%M", "Europe/Berlin" },
        { "EEE, dd MMM yyyy HH:mm:ss z", "%a, %d %b %Y %H:%M:%S %Z", "America/New_York" },
        { "EEE, dd MMM yyyy HH:mm:ss z", "%a, %d %b %Y %H:%M:%S %Z", "UTC" },
        { "EEEE d MMMM yy h:mm a", "%A %-d %B %y %-I:%M %p", "Asia/Shanghai" },
    };
    // One script answers the whole table. The fields are split by tabs because the formats
    // themselves contain spaces, commas and colons.
    std::string input;
    for (auto& p : patterns) {
        for (auto t : instants)
            input += std::string(p.strftime) + "\t" + p.zone + "\t" + std::to_string(t) + "\n";
    }
    // The text ends in a newline, so splitting it leaves one empty string at the end, which the
    // [:-1] drops.
    std::string out = test::python(R"PY(
import sys
from datetime import datetime
from zoneinfo import ZoneInfo
for line in sys.stdin.read().split("\n")[:-1]:
    fmt, zone, t = line.split("\t")
    print(datetime.fromtimestamp(int(t), ZoneInfo(zone)).strftime(fmt))
)PY",
        {}, input);
    // Answers come back pattern by pattern and, within a pattern, instant by instant. The loops
    // below must keep that nesting, or the expected lines shift against the results.
    std::istringstream lines(out);
    for (auto& p : patterns) {
        ns::DateFormatter formatter;
        formatter.setLocale(ns::Locale::posix());
        formatter.setTimeZone(zone(p.zone));
        formatter.setDateFormat(p.unicode);
        EXPECT_EQ(formatter.dateFormat(), p.unicode);
        for (auto t : instants) {
            SCOPED_TRACE(std::string(p.unicode) + " " + p.zone + " " + std::to_string(t));
            std::string expected;
            std::getline(lines, expected);
            ns::Date date = ns::Date::fromTimeIntervalSince1970(double(t));
            EXPECT_EQ(formatter.stringFromDate(date), expected);
            // Only this pattern is parsed back. It holds a full date and time, and its zone,
            // Shanghai, has no clock change at these instants, so each text names a single moment.
            if (std::string(p.unicode) == "yyyy-MM-dd HH:mm") {
                auto parsed = formatter.dateFromString(expected);
                ASSERT_TRUE(parsed.has_value());
                // The pattern has no seconds, so parsing gives the start of the minute: 1700000000
                // is 22:13:20 UTC and comes back as 1699999980, which is 22:13:00.
                EXPECT_EQ(std::llround(parsed->timeIntervalSince1970()), t / 60 * 60);
            }
        }
    }
}

TEST(DateFormatter, ParsingAnswersNothingOnBadInput)
{
    ns::DateFormatter formatter;
    formatter.setLocale(ns::Locale::posix());
    formatter.setTimeZone(zone("Asia/Shanghai"));
    formatter.setDateFormat("yyyy-MM-dd HH:mm");
    // The entries cover empty and unrelated text, fields out of range (month 13, 30 February, hour
    // 25), a missing time, trailing text after a full match, and bytes that are not valid UTF-8.
    // Parsing is strict: 30 February must not roll over into March.
    const char* bad[] = {
        "",
        "hello",
        "2014-13-01 08:00",
        "2014-02-30 08:00",
        "2014-09-01 25:00",
        "2014-09-01",
        "2014-09-01 08:00 and more",
        "\xFF\xFE",
        "2014-09-01\xC0 08:00",
    };
    for (auto text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(formatter.dateFromString(text), std::nullopt);
    }
    // The same formatter still parses good text after the failures. 08:00 in Shanghai is 00:00
    // UTC, hence 1409529600.
    auto good = formatter.dateFromString("2014-09-01 08:00");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->timeIntervalSince1970(), 1409529600);

    // With neither a pattern nor a style set, formatting gives an empty string and parsing gives
    // nothing.
    ns::DateFormatter empty;
    EXPECT_EQ(empty.stringFromDate(ns::Date(0)), "");
    EXPECT_EQ(empty.dateFromString("2014"), std::nullopt);

    // This formatter has a working pattern, so the empty strings come from the dates alone: one is
    // not a number, the other is far beyond any calendar range.
    EXPECT_EQ(formatter.stringFromDate(ns::Date(std::nan(""))), "");
    EXPECT_EQ(formatter.stringFromDate(ns::Date(1e300)), "");
}

// The styles' patterns come from the locale data; these are the CLDR patterns the screens rely on
// (with a plain space before the day period).
TEST(DateFormatter, StylesAndTheirPatterns)
{
    ns::DateFormatter formatter;
    formatter.setLocale(ns::Locale("en_US"));
    formatter.setTimeZone(zone("America/New_York"));
    formatter.setDateStyle(ns::DateFormatterStyle::None);
    formatter.setTimeStyle(ns::DateFormatterStyle::Short);
    EXPECT_EQ(formatter.dateFormat(), "h:mm a");
    ns::Date date = ns::Date::fromTimeIntervalSince1970(1409612700); // 2014-09-01 23:05 UTC
    EXPECT_EQ(formatter.stringFromDate(date), "7:05 PM");

    // Switching the time style off and the date style on must rebuild the pattern from both
    // settings, so nothing of the earlier time pattern remains.
    formatter.setTimeStyle(ns::DateFormatterStyle::None);
    formatter.setDateStyle(ns::DateFormatterStyle::Long);
    EXPECT_EQ(formatter.dateFormat(), "MMMM d, y");
    EXPECT_EQ(formatter.stringFromDate(date), "September 1, 2014");

    // The week grid's header: the long date pattern with the weekday appended.
    ns::DateFormatter header(formatter);
    // The copy brings the locale and zone along, and the fixed pattern is set on the copy only. 1
    // September 2014 was a Monday.
    header.setDateFormat(formatter.dateFormat() + " EEE");
    EXPECT_EQ(header.stringFromDate(date), "September 1, 2014 Mon");

    formatter.setDateStyle(ns::DateFormatterStyle::Medium);
    EXPECT_EQ(formatter.stringFromDate(date), "Sep 1, 2014");
    // The time style has been None since the long style was set, so it is turned on again here to
    // get both halves joined by the locale's separator.
    formatter.setDateStyle(ns::DateFormatterStyle::Short);
    formatter.setTimeStyle(ns::DateFormatterStyle::Short);
    EXPECT_EQ(formatter.stringFromDate(date), "9/1/14, 7:05 PM");
    formatter.setDateStyle(ns::DateFormatterStyle::Full);
    formatter.setTimeStyle(ns::DateFormatterStyle::None);
    EXPECT_EQ(formatter.stringFromDate(date), "Monday, September 1, 2014");

    // The zone stays New York while the locale changes, so the wall time is still 19:05, now in
    // the 24-hour German form.
    formatter.setLocale(ns::Locale("de_DE"));
    formatter.setDateStyle(ns::DateFormatterStyle::Short);
    formatter.setTimeStyle(ns::DateFormatterStyle::Short);
    EXPECT_EQ(formatter.dateFormat(), "dd.MM.yy, HH:mm");
    EXPECT_EQ(formatter.stringFromDate(date), "01.09.14, 19:05");

    // A style set after a fixed pattern takes over again.
    formatter.setDateFormat("yyyy");
    EXPECT_EQ(formatter.stringFromDate(date), "2014");
    formatter.setDateStyle(ns::DateFormatterStyle::Short);
    EXPECT_EQ(formatter.stringFromDate(date), "01.09.14, 19:05");

    // Parsing reverses the style pattern too: the two-digit year 14 is read as 2014, and 19:05 in
    // New York summer time is 23:05 UTC.
    EXPECT_EQ(formatter.dateFromString("01.09.14, 19:05"), ns::Date::fromTimeIntervalSince1970(1409612700));
}

TEST(DateFormatter, WeekdaySymbolsStartOnSunday)
{
    // Python's lists begin on Monday. Moving entry 6 to the front gives Sunday first, for the
    // seven full names and then the seven short ones.
    std::string out = test::python(R"PY(
import calendar
names = list(calendar.day_name)
short = list(calendar.day_abbr)
print("\n".join(names[6:] + names[:6] + short[6:] + short[:6]))
)PY");
    std::istringstream lines(out);
    ns::DateFormatter formatter;
    formatter.setLocale(ns::Locale("en_US"));
    auto wide = formatter.weekdaySymbols();
    auto abbreviated = formatter.shortWeekdaySymbols();
    // Both loops read from one stream, so the first must consume exactly seven lines for the
    // second to start at the short names.
    ASSERT_EQ(wide.size(), 7u);
    ASSERT_EQ(abbreviated.size(), 7u);
    for (auto& name : wide) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(name, expected);
    }
    for (auto& name : abbreviated) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(name, expected);
    }
    formatter.setLocale(ns::Locale("zh_CN"));
    EXPECT_EQ(formatter.weekdaySymbols().front(), "星期日");
    EXPECT_EQ(formatter.weekdaySymbols().at(1), "星期一");
    EXPECT_EQ(formatter.monthSymbols().size(), 12u);
    formatter.setLocale(ns::Locale("en_US"));
    // Month lists count from zero, so index 8 is September.
    EXPECT_EQ(formatter.shortMonthSymbols().at(8), "Sep");
}

TEST(DateFormatter, StartsWithTheCurrentLocaleAndDefaultZone)
{
    test::ScopedProcessState restore;
    // The locale and default zone are set before the formatter is built, because the test expects
    // it to pick them up at that point without any setter being called.
    ns::Locale::setCurrent(ns::Locale("en_US"));
    ns::TimeZone::setDefaultTimeZone(zone("Asia/Shanghai"));
    ns::DateFormatter formatter;
    EXPECT_EQ(formatter.locale().identifier(), "en_US");
    EXPECT_EQ(formatter.timeZone().name(), "Asia/Shanghai");
    formatter.setDateFormat("HH:mm");
    // Date(0) is 2001-01-01 00:00 UTC, not the Unix epoch, so it reads 08:00 in Shanghai.
    EXPECT_EQ(formatter.stringFromDate(ns::Date(0)), "08:00");
    EXPECT_EQ(ns::DateFormatter::localizedStringFromDate(
                  ns::Date(0), ns::DateFormatterStyle::Medium, ns::DateFormatterStyle::None),
        "Jan 1, 2001");
}

TEST(TimeZone, OffsetsAndDaylightSavingMatchPython)
{
    // Lord Howe Island shifts its clocks by half an hour, so a summer answer there is an offset of
    // 39600 with 1800 of daylight saving. That catches code that assumes a shift of one hour.
    const char* names[] = { "UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe" };
    const long long instants[] = { 978307200, 1394330400, 1396141200, 1414285200, 1415512800, 1435000000, 1700000000 };
    std::string input;
    for (auto name : names) {
        for (auto t : instants)
            input += std::string(name) + " " + std::to_string(t) + "\n";
    }
    std::string out = test::python(R"PY(
import sys
from datetime import datetime
from zoneinfo import ZoneInfo
for line in sys.stdin.read().split("\n")[:-1]:
    name, t = line.split(" ")
    d = datetime.fromtimestamp(int(t), ZoneInfo(name))
    print(int(d.utcoffset().total_seconds()), int(d.dst().total_seconds()))
)PY",
        {}, input);
    std::istringstream lines(out);
    for (auto name : names) {
        auto tz = zone(name);
        EXPECT_EQ(tz.name(), name);
        for (auto t : instants) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(t));
            // The script prints two whole numbers of seconds for each question, the total offset
            // and the daylight saving part already included in it.
            int offset, dst;
            lines >> offset >> dst;
            ns::Date date = ns::Date::fromTimeIntervalSince1970(double(t));
            EXPECT_EQ(tz.secondsFromGMT(date), offset);
            EXPECT_EQ(tz.daylightSavingTimeOffset(date), dst);
            EXPECT_EQ(tz.isDaylightSavingTime(date), dst != 0);
        }
    }
    auto berlin = zone("Europe/Berlin");
    // The search starts at 2014-01-01 00:00 UTC, in winter time, so the next change is the start
    // of summer time in March.
    auto next = berlin.nextDaylightSavingTimeTransition(ns::Date::fromTimeIntervalSince1970(1388534400));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->timeIntervalSince1970(), 1396141200); // 2014-03-30 01:00 UTC
}

TEST(TimeZone, NamesOffsetsAndUnknownZones)
{
    EXPECT_EQ(ns::TimeZone::named("Nowhere/Bogus"), std::nullopt);
    EXPECT_EQ(ns::TimeZone::named(""), std::nullopt);
    // The explicit length keeps the zero byte and the x behind it. A lookup that stopped at the
    // zero byte would wrongly find UTC.
    EXPECT_EQ(ns::TimeZone::named(std::string("UTC\0x", 5)), std::nullopt);
    auto plusEight = ns::TimeZone::forSecondsFromGMT(8 * 3600);
    EXPECT_EQ(plusEight.name(), "GMT+0800");
    EXPECT_EQ(plusEight.secondsFromGMT(ns::Date(0)), 28800);
    EXPECT_EQ(ns::TimeZone::forSecondsFromGMT(-(3 * 3600 + 1800)).name(), "GMT-0330");
    EXPECT_EQ(ns::TimeZone::forSecondsFromGMT(0).secondsFromGMT(ns::Date(0)), 0);
    // Fixed offsets are rounded to the nearest whole minute, alike on both sides of zero: 3601
    // becomes 3600, while 3631 becomes 3660, named +0101, and -3631 becomes -3660.
    EXPECT_EQ(ns::TimeZone::forSecondsFromGMT(3601).secondsFromGMT(ns::Date(0)), 3600);
    EXPECT_EQ(ns::TimeZone::forSecondsFromGMT(3631).name(), "GMT+0101");
    EXPECT_EQ(ns::TimeZone::forSecondsFromGMT(-3631).secondsFromGMT(ns::Date(0)), -3660);
    // Offsets are limited to 18 hours, so this huge value ends up as 64800 seconds.
    EXPECT_EQ(ns::TimeZone::forSecondsFromGMT(1 << 30).secondsFromGMT(ns::Date(0)), 18 * 3600);
    EXPECT_TRUE(*ns::TimeZone::named("Europe/Berlin") == *ns::TimeZone::named("Europe/Berlin"));
    // Berlin and Paris keep the same time today, yet they must not compare equal, so matching
    // current offsets is not enough for equality.
    EXPECT_FALSE(*ns::TimeZone::named("Europe/Berlin") == *ns::TimeZone::named("Europe/Paris"));
    EXPECT_EQ(ns::TimeZone::utc().secondsFromGMT(ns::Date(std::nan(""))), 0);
}

TEST(TimeZone, SystemZoneHonoursTZAndTheDefaultCanBeSet)
{
    test::ScopedProcessState restore;
    // ctest runs every case with TZ=UTC.
    EXPECT_EQ(ns::TimeZone::systemTimeZone().secondsFromGMT(ns::Date(0)), 0);
    setenv("TZ", ":Asia/Shanghai", 1);
    EXPECT_EQ(ns::TimeZone::systemTimeZone().secondsFromGMT(ns::Date(0)), 0) << "read once until reset";
    ns::TimeZone::resetSystemTimeZone();
    EXPECT_EQ(ns::TimeZone::systemTimeZone().name(), "Asia/Shanghai");
    EXPECT_EQ(ns::TimeZone::localTimeZone().name(), "Asia/Shanghai");
    // A default zone overrides what localTimeZone answers but leaves the system zone alone.
    // Resetting the default falls back to the system zone, here Shanghai.
    ns::TimeZone::setDefaultTimeZone(zone("America/New_York"));
    EXPECT_EQ(ns::TimeZone::localTimeZone().name(), "America/New_York");
    EXPECT_EQ(ns::TimeZone::systemTimeZone().name(), "Asia/Shanghai");
    ns::TimeZone::resetDefaultTimeZone();
    EXPECT_EQ(ns::TimeZone::defaultTimeZone().name(), "Asia/Shanghai");
    // TZ may also hold the full path of a zone file. The zone's name is then the part below the
    // zoneinfo folder.
    setenv("TZ", "/usr/share/zoneinfo/Europe/Berlin", 1);
    ns::TimeZone::resetSystemTimeZone();
    EXPECT_EQ(ns::TimeZone::systemTimeZone().name(), "Europe/Berlin");
}

TEST(Locale, IdentifiersAndTheCurrentLocale)
{
    EXPECT_EQ(ns::Locale("en-US").identifier(), "en_US");
    EXPECT_EQ(ns::Locale("zh_Hans_CN").languageCode(), "zh");
    // The script part, Hans, is skipped when the country is looked up. With a language alone there
    // is no country, which is told apart from an empty one.
    EXPECT_EQ(ns::Locale("zh_Hans_CN").countryCode(), "CN");
    EXPECT_EQ(ns::Locale("fr").countryCode(), std::nullopt);
    EXPECT_EQ(ns::Locale("de_DE.UTF-8").identifier(), "de_DE");
    ns::Locale::setCurrent(ns::Locale("zh_CN"));
    EXPECT_EQ(ns::Locale::current().identifier(), "zh_CN");
    ns::Locale::resetCurrent();
    // ctest runs every case with LC_ALL=C.UTF-8.
    EXPECT_EQ(ns::Locale::current().identifier(), "en_US_POSIX");
}

} // namespace
