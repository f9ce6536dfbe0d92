#pragma once

#include "ns/Date.h"

// Calendar arithmetic on dates in the user's current calendar and the local time zone. Weeks begin
// on Monday. Weekdays given as numbers count 1 = Sunday .. 7 = Saturday.
namespace Dovetta {

bool isToday(ns::Date);
// The date's day at 00:00 local time.
ns::Date dateWithoutTime(ns::Date);
// The date's hour, minute and second on the base day: the local day that contains the reference
// instant. Times of day are stored this way, so two of them compare by time of day alone.
ns::Date timeWithoutDate(ns::Date);
// Whole days from today's 00:00 to the date's 00:00: 0 today, 1 tomorrow, negative in the past.
int numberOfDaysToCome(ns::Date);
ns::Date dateByAddingWeeks(ns::Date, int weeks);
ns::Date dateByAddingDays(ns::Date, int days);
// 00:00 of the Monday of the date's week (a Sunday belongs to the week that began six days before).
ns::Date beginningOfWeek(ns::Date);
// The date moved to weekday `weekday` of its Sunday-based week, keeping the time of day.
ns::Date weekdayOfWeek(ns::Date, int weekday);
bool isSameInTime(ns::Date, ns::Date other);
// Today with the date's hour and minute (seconds 0).
ns::Date dateFromReferenceDate(ns::Date);
// The base day with the date's hour and minute (seconds 0).
ns::Date referenceDateWithDate(ns::Date);
// The date's day with the other date's hour and minute (seconds 0).
ns::Date dateFromTime(ns::Date, ns::Date time);
ns::Date tomorrow(ns::Date);
ns::Date yesterday(ns::Date);

} // namespace Dovetta
