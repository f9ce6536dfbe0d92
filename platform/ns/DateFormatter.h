#pragma once

#include "ns/Date.h"
#include "ns/Locale.h"
#include "ns/TimeZone.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

enum class DateFormatterStyle { None, Short, Medium, Long, Full };

// Formats and parses dates with a fixed Unicode pattern ("yyyy-MM-dd HH:mm") or with the locale's
// date and time styles. It starts in the current locale and the default time zone, with no style
// (which formats to ""). Safe to use from several threads.
class DateFormatter {
public:
    DateFormatter();
    ~DateFormatter();
    DateFormatter(const DateFormatter&);
    DateFormatter& operator=(const DateFormatter&);

    // The pattern in use: the fixed one, or the one the styles give in the locale.
    std::string dateFormat() const;
    void setDateFormat(std::string_view pattern);
    DateFormatterStyle dateStyle() const;
    void setDateStyle(DateFormatterStyle);
    DateFormatterStyle timeStyle() const;
    void setTimeStyle(DateFormatterStyle);
    Locale locale() const;
    void setLocale(const Locale&);
    TimeZone timeZone() const;
    void setTimeZone(const TimeZone&);

    std::string stringFromDate(Date) const;
    // Nothing unless the whole text matches the pattern.
    std::optional<Date> dateFromString(std::string_view) const;

    // Sunday first, in the formatter's locale.
    std::vector<std::string> weekdaySymbols() const;
    std::vector<std::string> shortWeekdaySymbols() const;
    std::vector<std::string> monthSymbols() const;
    std::vector<std::string> shortMonthSymbols() const;

    static std::string localizedStringFromDate(Date, DateFormatterStyle dateStyle, DateFormatterStyle timeStyle);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ns
