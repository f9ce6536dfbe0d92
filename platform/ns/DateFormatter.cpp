/*
 * Turns dates into text and back through an ICU formatter that is built on demand from the stored
 * settings. A setter changes its setting under the lock and drops the built formatter; the next
 * call that needs a pattern, a text or a parsed date builds it again. The lists of weekday and
 * month names take only the locale from the settings and come from a cache shared by the whole
 * process.
 */
#include "ns/DateFormatter.h"

#include "ns/IcuSupport.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/smpdtfmt.h>

#include <map>
#include <mutex>
#include <tuple>

namespace ns {

struct DateFormatter::Impl {
    Impl()
        : locale(Locale::current())
        , timeZone(TimeZone::defaultTimeZone())
    {
    }
    // Copies the settings only. The new object gets its own mutex and starts unbuilt, so it makes
    // its own ICU formatter on first use and shares none with the source.
    Impl(const Impl& other)
        : locale(other.locale)
        , timeZone(other.timeZone)
        , fixedPattern(other.fixedPattern)
        , dateStyle(other.dateStyle)
        , timeStyle(other.timeStyle)
    {
    }

    // Call with the lock held after a change of any setting. The old pattern text may stay, since
    // formatter() rewrites it before anyone reads it.
    void invalidate()
    {
        format.reset();
        built = false;
    }
    // Builds the ICU formatter for the current settings once; the lock is held.
    icu::SimpleDateFormat* formatter();

    // Guards: every member below.
    mutable std::mutex lock;
    Locale locale;
    TimeZone timeZone;
    // Takes precedence over both styles while set, even when it holds an empty string; setting
    // either style clears it.
    std::optional<std::string> fixedPattern;
    DateFormatterStyle dateStyle { DateFormatterStyle::None };
    DateFormatterStyle timeStyle { DateFormatterStyle::None };
    // Records that a build was tried, not that it worked: with built true and format null, the
    // settings give no formatter, and the build is not repeated until a setting changes.
    bool built { false };
    std::string pattern;
    std::unique_ptr<icu::SimpleDateFormat> format;
};

namespace {

    icu::DateFormat::EStyle icuStyle(DateFormatterStyle style)
    {
        switch (style) {
        case DateFormatterStyle::None:
            return icu::DateFormat::kNone;
        case DateFormatterStyle::Short:
            return icu::DateFormat::kShort;
        case DateFormatterStyle::Medium:
            return icu::DateFormat::kMedium;
        case DateFormatterStyle::Long:
            return icu::DateFormat::kLong;
        case DateFormatterStyle::Full:
            return icu::DateFormat::kFull;
        }
        return icu::DateFormat::kNone;
    }

    std::vector<std::string> readSymbols(const Locale& locale, bool weekdays, icu::DateFormatSymbols::DtWidthType width)
    {
        UErrorCode error = U_ZERO_ERROR;
        icu::DateFormatSymbols table(icu::Locale(locale.identifier().c_str()), error);
        std::vector<std::string> out;
        // A locale whose names cannot be loaded yields an empty list, which symbols() then caches
        // like any other.
        if (U_FAILURE(error))
            return out;
        int32_t count = 0;
        const icu::UnicodeString* names = weekdays ? table.getWeekdays(count, icu::DateFormatSymbols::FORMAT, width)
                                                   : table.getMonths(count, icu::DateFormatSymbols::FORMAT, width);
        // Weekday tables start with an unused entry so that 1 is Sunday; months are 0-based.
        for (int32_t i = weekdays ? 1 : 0; i < count && out.size() < (weekdays ? 7u : 12u); ++i)
            out.push_back(toUtf8(names[i]));
        return out;
    }

    // The names are read from the locale's data once per locale and kind (reading them builds the
    // locale's whole table of names).
    std::vector<std::string> symbols(const Locale& locale, bool weekdays, icu::DateFormatSymbols::DtWidthType width)
    {
        static std::mutex lock;
        static auto* read = new std::map<std::tuple<std::string, bool, int>, std::vector<std::string>>;
        // Held while the names are read too, so threads asking for the same new key read them
        // once. The result is returned as a copy, so callers hold nothing that belongs to the map.
        std::lock_guard guard(lock);
        auto key = std::make_tuple(locale.identifier(), weekdays, int(width));
        auto found = read->find(key);
        if (found == read->end())
            found = read->emplace(key, readSymbols(locale, weekdays, width)).first;
        return found->second;
    }

} // namespace

icu::SimpleDateFormat* DateFormatter::Impl::formatter()
{
    if (built)
        return format.get();
    built = true;
    UErrorCode error = U_ZERO_ERROR;
    icu::Locale icuLocale(locale.identifier().c_str());
    if (fixedPattern) {
        pattern = *fixedPattern;
        // A failed construction is reported through error and handled after the branches. The
        // pattern text stays, so dateFormat() still returns it although nothing can be formatted.
        format = std::make_unique<icu::SimpleDateFormat>(fromUtf8(pattern), icuLocale, error);
    } else if (dateStyle == DateFormatterStyle::None && timeStyle == DateFormatterStyle::None) {
        pattern.clear();
        return nullptr;
    } else {
        std::unique_ptr<icu::DateFormat> styled(
            icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), icuLocale));
        // Only a SimpleDateFormat can give out and take a pattern. A null result from ICU also
        // ends up here, as the cast of null is null.
        auto* simple = dynamic_cast<icu::SimpleDateFormat*>(styled.get());
        if (!simple) {
            pattern.clear();
            return nullptr;
        }
        // Ownership moves to format only after the cast succeeded; until then styled frees the
        // object on the early return.
        styled.release();
        format.reset(simple);
        icu::UnicodeString icuPattern;
        format->toPattern(icuPattern);
        // Newer locale data puts a narrow no-break space before the day period ("9:05 PM"); the
        // platform's styles use a plain space, and so do the texts the system lays out.
        icuPattern.findAndReplace(icu::UnicodeString(char16_t(0x202F)), icu::UnicodeString(u' '));
        // The changed pattern has to be applied again, otherwise the output would keep the narrow
        // space while dateFormat() showed a plain one.
        format->applyPattern(icuPattern);
        pattern = toUtf8(icuPattern);
    }
    if (U_FAILURE(error) || !format) {
        format.reset();
        return nullptr;
    }
    // The formatter's own calendar is cloned so that the calendar type chosen by the locale is
    // kept and only the zone and the options change.
    std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
    calendar->adoptTimeZone(timeZone.impl()->zone->clone());
    // Where clocks go back and 01:30 occurs twice, parsing "01:30" gives the earlier of the two
    // moments.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_LAST);
    format->adoptCalendar(calendar.release());
    // Leniency is stored in the calendar, so this must follow adoptCalendar(). Being strict makes
    // parsing refuse a date such as 30 February instead of rolling it into March.
    format->setLenient(false);
    return format.get();
}

DateFormatter::DateFormatter()
    : m_impl(std::make_unique<Impl>())
{
}

DateFormatter::~DateFormatter() = default;

DateFormatter::DateFormatter(const DateFormatter& other)
{
    // The source is locked so that its settings are copied as one consistent set.
    std::lock_guard guard(other.m_impl->lock);
    m_impl = std::make_unique<Impl>(*other.m_impl);
}

DateFormatter& DateFormatter::operator=(const DateFormatter& other)
{
    if (this != &other) {
        std::unique_ptr<Impl> copy;
        {
            std::lock_guard guard(other.m_impl->lock);
            copy = std::make_unique<Impl>(*other.m_impl);
        }
        m_impl = std::move(copy);
    }
    return *this;
}

std::string DateFormatter::dateFormat() const
{
    std::lock_guard guard(m_impl->lock);
    // Called for its effect on pattern, which is stale or empty until the formatter for the
    // current settings has been built.
    m_impl->formatter();
    return m_impl->pattern;
}

void DateFormatter::setDateFormat(std::string_view pattern)
{
    std::lock_guard guard(m_impl->lock);
    m_impl->fixedPattern = std::string(pattern);
    m_impl->invalidate();
}

DateFormatterStyle DateFormatter::dateStyle() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->dateStyle;
}

void DateFormatter::setDateStyle(DateFormatterStyle style)
{
    std::lock_guard guard(m_impl->lock);
    m_impl->dateStyle = style;
    m_impl->fixedPattern.reset();
    m_impl->invalidate();
}

DateFormatterStyle DateFormatter::timeStyle() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->timeStyle;
}

void DateFormatter::setTimeStyle(DateFormatterStyle style)
{
    std::lock_guard guard(m_impl->lock);
    m_impl->timeStyle = style;
    m_impl->fixedPattern.reset();
    m_impl->invalidate();
}

Locale DateFormatter::locale() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->locale;
}

void DateFormatter::setLocale(const Locale& locale)
{
    std::lock_guard guard(m_impl->lock);
    m_impl->locale = locale;
    m_impl->invalidate();
}

TimeZone DateFormatter::timeZone() const
{
    std::lock_guard guard(m_impl->lock);
    return m_impl->timeZone;
}

void DateFormatter::setTimeZone(const TimeZone& zone)
{
    std::lock_guard guard(m_impl->lock);
    m_impl->timeZone = zone;
    m_impl->invalidate();
}

std::string DateFormatter::stringFromDate(Date date) const
{
    std::lock_guard guard(m_impl->lock);
    auto* format = m_impl->formatter();
    // The result is empty when no style is set, when the pattern could not be used, or when the
    // date is outside the range accepted here.
    if (!format || !isCalendarRepresentable(date))
        return {};
    icu::UnicodeString out;
    format->format(icuMillis(date), out);
    return toUtf8(out);
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const
{
    // The limit counts UTF-8 bytes and is checked before the lock is taken or anything is
    // converted.
    if (text.empty() || text.size() > 1024)
        return std::nullopt;
    std::lock_guard guard(m_impl->lock);
    auto* format = m_impl->formatter();
    if (!format)
        return std::nullopt;
    icu::UnicodeString input = fromUtf8(text);
    icu::ParsePosition position(0);
    UDate millis = format->parse(input, position);
    // ICU is content with a matching prefix, so the end position is compared too: with
    // "yyyy-MM-dd", the text "2024-01-01x" stops at 10 of 11 and is refused.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length() || !std::isfinite(millis))
        return std::nullopt;
    return dateFromIcuMillis(millis);
}

std::vector<std::string> DateFormatter::weekdaySymbols() const
{
    // locale() releases the formatter's lock before symbols() takes the cache's lock, so the two
    // are not held together.
    return symbols(locale(), true, icu::DateFormatSymbols::WIDE);
}

std::vector<std::string> DateFormatter::shortWeekdaySymbols() const
{
    return symbols(locale(), true, icu::DateFormatSymbols::ABBREVIATED);
}

std::vector<std::string> DateFormatter::monthSymbols() const
{
    return symbols(locale(), false, icu::DateFormatSymbols::WIDE);
}

std::vector<std::string> DateFormatter::shortMonthSymbols() const
{
    return symbols(locale(), false, icu::DateFormatSymbols::ABBREVIATED);
}

std::string DateFormatter::localizedStringFromDate(
    Date date, DateFormatterStyle dateStyle, DateFormatterStyle timeStyle)
{
    // A fresh formatter per call picks up the current locale and default time zone, at the cost of
    // a new ICU build each time.
    DateFormatter formatter;
    formatter.setDateStyle(dateStyle);
    formatter.setTimeStyle(timeStyle);
    return formatter.stringFromDate(date);
}

} // namespace ns
