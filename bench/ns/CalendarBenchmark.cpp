// The calendar operations of the week grid and the reminder engine (start of week, adding weeks,
// whole weeks between two dates), through ns::Calendar and done directly with ICU's C++ API on a
// calendar made once, the best a caller of ICU could do.

#include "ns/Calendar.h"

#include <benchmark/benchmark.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// Berlin changes its clocks twice a year, so a week is not always 168 hours, and both sides have
// to do calendar arithmetic rather than add seconds.
constexpr const char* kZone = "Europe/Berlin";

// The fixed seed gives both sides of a pair the same dates in the same order. The list is built
// once, on first use, and its 1024 entries are a power of two, so the loops wrap with `& 1023`; a
// different size needs a different mask.
const std::vector<ns::Date>& dates()
{
    static const std::vector<ns::Date> list = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> seconds(1262304000, 1893456000); // 2010..2030
        std::vector<ns::Date> out;
        for (int i = 0; i < 1024; ++i)
            out.push_back(ns::Date::fromTimeIntervalSince1970(std::floor(seconds(random))));
        return out;
    }();
    return list;
}

// ICU counts time in milliseconds since 1970, where ns::Date gives seconds.
double millis(ns::Date d) { return d.timeIntervalSince1970() * 1000.0; }

ns::Calendar mondayCalendar()
{
    ns::Calendar calendar;
    calendar.setTimeZone(*ns::TimeZone::named(kZone));
    calendar.setFirstWeekday(2);
    return calendar;
}

std::unique_ptr<icu::GregorianCalendar> icuCalendar()
{
    UErrorCode error = U_ZERO_ERROR;
    // The ICU calendar takes ownership of the zone passed to it, so nothing here deletes it. Weeks
    // in en_US start on Sunday, which is why Monday is set afterwards.
    auto calendar = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(kZone)), icu::Locale("en_US"), error);
    calendar->setFirstDayOfWeek(UCAL_MONDAY);
    return calendar;
}

double icuStartOfWeek(icu::GregorianCalendar& calendar, double ms)
{
    UErrorCode error = U_ZERO_ERROR;
    calendar.setTime(ms, error);
    // ICU numbers Sunday 1 and Monday 2, and the added 7 keeps the remainder from going negative:
    // Monday gives 0, Wednesday (4 - 2 + 7) % 7 = 2, Sunday (1 - 2 + 7) % 7 = 6.
    int back = (calendar.get(UCAL_DAY_OF_WEEK, error) - UCAL_MONDAY + 7) % 7;
    calendar.add(UCAL_DATE, -back, error);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    // The set() calls only store fields; the instant is worked out here, with the offset the zone
    // has on that Monday.
    return calendar.getTime(error);
}

void startOfWeekOurs(benchmark::State& state)
{
    auto calendar = mondayCalendar();
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(calendar.startOfWeekForDate(list[i++ & 1023]));
}

void startOfWeekIcu(benchmark::State& state)
{
    auto calendar = icuCalendar();
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(icuStartOfWeek(*calendar, millis(list[i++ & 1023])));
}

// The date helpers make a fresh current calendar for every call and set Monday first.
void startOfWeekPerCallOurs(benchmark::State& state)
{
    // The loop sets only the first weekday, so the zone goes in through the process default. That
    // default stays for benchmarks run later, whose calendars name their zone themselves.
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named(kZone));
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state) {
        auto calendar = ns::Calendar::current();
        calendar.setFirstWeekday(2);
        benchmark::DoNotOptimize(calendar.startOfWeekForDate(list[i++ & 1023]));
    }
}

void addWeeksOurs(benchmark::State& state)
{
    auto calendar = mondayCalendar();
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state) {
        // Runs from -26 to 26 weeks and starts again at i = 53. It must be read before `i++` on
        // the next line.
        int weeks = int(i % 53) - 26;
        benchmark::DoNotOptimize(calendar.dateByAddingWeeks(weeks, list[i++ & 1023]));
    }
}

void addWeeksIcu(benchmark::State& state)
{
    auto calendar = icuCalendar();
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state) {
        int weeks = int(i % 53) - 26;
        UErrorCode error = U_ZERO_ERROR;
        calendar->setTime(millis(list[i++ & 1023]), error);
        calendar->add(UCAL_WEEK_OF_YEAR, weeks, error);
        benchmark::DoNotOptimize(calendar->getTime(error));
    }
}

void weekDifferenceOurs(benchmark::State& state)
{
    auto calendar = mondayCalendar();
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state) {
        // Neighbours in the random list make the pairs, so differences of both signs occur; the
        // last date pairs with the first.
        benchmark::DoNotOptimize(calendar.wholeWeeksBetween(list[i & 1023], list[(i + 1) & 1023]));
        ++i;
    }
}

void weekDifferenceIcu(benchmark::State& state)
{
    auto calendar = icuCalendar();
    auto& list = dates();
    size_t i = 0;
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        calendar->setTime(millis(list[i & 1023]), error);
        // fieldDifference moves the calendar towards the target date as it counts, so the start
        // has to be set again in each turn.
        benchmark::DoNotOptimize(calendar->fieldDifference(millis(list[(i + 1) & 1023]), UCAL_WEEK_OF_YEAR, error));
        ++i;
    }
}

} // namespace

BENCHMARK(startOfWeekOurs)->Name("calendar/startOfWeek/ours");
BENCHMARK(startOfWeekIcu)->Name("calendar/startOfWeek/icu");
BENCHMARK(startOfWeekPerCallOurs)->Name("calendar/startOfWeekPerCall/ours");
// The peer is the same function as above: ICU keeps one calendar while our side makes one per
// call.
BENCHMARK(startOfWeekIcu)->Name("calendar/startOfWeekPerCall/icu");
BENCHMARK(addWeeksOurs)->Name("calendar/addWeeks/ours");
BENCHMARK(addWeeksIcu)->Name("calendar/addWeeks/icu");
BENCHMARK(weekDifferenceOurs)->Name("calendar/weekDifference/ours");
BENCHMARK(weekDifferenceIcu)->Name("calendar/weekDifference/icu");

BENCHMARK_MAIN();
