#pragma once

// Shared by the ICU-backed classes of the layer; never included by public headers.

#include "ns/Date.h"
#include "ns/TimeZone.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <string>

namespace ns {

struct TimeZone::Impl {
    std::string name;
    std::unique_ptr<icu::TimeZone> zone;
};

// ICU counts milliseconds since 1970 and cannot place instants much beyond +-5 million years.
inline bool isCalendarRepresentable(Date date)
{
    double s = date.timeIntervalSinceReferenceDate();
    return std::isfinite(s) && std::fabs(s) < 1.0e14;
}

inline double icuMillis(Date date) { return date.timeIntervalSince1970() * 1000.0; }

inline Date dateFromIcuMillis(double millis) { return Date::fromTimeIntervalSince1970(millis / 1000.0); }

inline std::string toUtf8(const icu::UnicodeString& s)
{
    std::string out;
    s.toUTF8String(out);
    return out;
}

inline icu::UnicodeString fromUtf8(std::string_view s)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

} // namespace ns
