#include "model/ClassTime.h"

#include "model/CourseClass.h"
#include "model/NSDate+Dovetta.h"
#include "model/TimetableModel.h"
#include "ns/Calendar.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Days from Monday: Monday 0 .. Saturday 5, Sunday 6. Any stored number maps to a weekday.
int dayOffset(int dayOfWeek)
{
    int weekday = ((dayOfWeek % 7) + 7) % 7;
    return weekday == 0 ? 6 : weekday - 1;
}

// Every class time reacts to a significant time change the same way, so one observation serves
// them all: the change starts a new generation, and a status of an earlier one is stale. (One
// registration per object made loading and dropping tens of thousands of them slow.)
std::atomic<uint64_t> s_timeGeneration { 1 };

// The week (Monday 00:00 up to the next) the statuses of the current generation belong to. The
// notice of midnight reaches its observers one after the other, and a screen that registered
// before the observation below would refresh with last week's statuses: so the first status asked
// for once the week is over starts a new generation itself, whoever hears of midnight first.
// Guards: moving the week on (the two bounds are read without it).
std::mutex s_weekLock;
std::atomic<double> s_weekStart { HUGE_VAL };
std::atomic<double> s_weekEnd { -HUGE_VAL };

bool outsideWeek(double now) { return now < s_weekStart.load() || now >= s_weekEnd.load(); }

uint64_t timeGeneration()
{
    // Made after the notification centre, which is never destroyed, so it goes first at exit.
    static ns::NotificationObserver s_observer = ns::NotificationCenter::defaultCenter().addObserver(
        ApplicationSignificantTimeChangeNotification, nullptr, nullptr, [](const ns::Notification&) {
            // Another zone or clock may draw the week's bounds elsewhere: they are found again.
            std::lock_guard lock(s_weekLock);
            s_weekStart.store(HUGE_VAL);
            s_weekEnd.store(-HUGE_VAL);
            s_timeGeneration.fetch_add(1);
        });
    (void)s_observer;
    auto now = ns::Date::now();
    if (outsideWeek(now.timeIntervalSinceReferenceDate())) {
        std::lock_guard lock(s_weekLock);
        if (outsideWeek(now.timeIntervalSinceReferenceDate())) {
            auto monday = Dovetta::beginningOfWeek(now);
            s_weekStart.store(monday.timeIntervalSinceReferenceDate());
            s_weekEnd.store(Dovetta::dateByAddingWeeks(monday, 1).timeIntervalSinceReferenceDate());
            s_timeGeneration.fetch_add(1);
        }
    }
    return s_timeGeneration.load();
}

} // namespace

bool ClassTime::isStatusValid() const { return m_statusValid.load() && m_statusGeneration.load() == timeGeneration(); }

void ClassTime::setIsStatusValid(bool valid)
{
    if (valid)
        m_statusGeneration.store(timeGeneration());
    m_statusValid.store(valid);
}

std::shared_ptr<CourseClass> ClassTime::courseClass() const { return objectAs<CourseClass>("courseClass"); }

void ClassTime::setCourseClass(const std::shared_ptr<CourseClass>& courseClass)
{
    setObject("courseClass", courseClass);
}

int ClassTime::computeStatus(int dayOfWeek, std::optional<ns::Date> startDate, std::optional<ns::Date> endDate,
    int64_t weeklyRepeat, ns::Date now)
{
    return ClassTimeDueDates(now).computeStatus(dayOfWeek, startDate, endDate, weeklyRepeat);
}

int ClassTime::status()
{
    if (isStatusValid())
        return m_status.load();
    auto owner = courseClass();
    if (!owner || owner->isDeleted())
        return m_status.load();
    // A time change while computing leaves the result stale.
    uint64_t generation = timeGeneration();
    m_status.store(
        computeStatus(dayOfWeek(), owner->startDate(), owner->endDate(), owner->weeklyRepeat(), ns::Date::now()));
    m_statusGeneration.store(generation);
    m_statusValid.store(true);
    return m_status.load();
}

std::optional<ns::Date> ClassTime::nextDueDate()
{
    if (m_nextDueDate)
        return m_nextDueDate;
    int weeks = status();
    if (weeks < 0)
        return std::nullopt;
    return ClassTimeDueDates(ns::Date::now()).dueDate(dayOfWeek(), weeks, beginAt());
}

int ClassTimeDueDates::status(
    int dayOfWeek, std::optional<ns::Date> startDate, std::optional<ns::Date> endDate, int64_t repeat)
{
    auto key = std::make_tuple(dayOfWeek, startDate ? startDate->timeIntervalSinceReferenceDate() : NAN,
        endDate ? endDate->timeIntervalSinceReferenceDate() : NAN, repeat);
    // NaN never equals itself: absent dates get a value of their own.
    if (!startDate)
        std::get<1>(key) = -HUGE_VAL;
    if (!endDate)
        std::get<2>(key) = -HUGE_VAL;
    auto [it, inserted] = m_statuses.try_emplace(key, 0);
    if (inserted)
        it->second = computeStatus(dayOfWeek, startDate, endDate, repeat);
    return it->second;
}

int ClassTimeDueDates::computeStatus(
    int dayOfWeek, std::optional<ns::Date> startDate, std::optional<ns::Date> endDate, int64_t weeklyRepeat)
{
    // A repeat below zero cannot come from the editors; it counts as weekly rather than dividing by
    // zero. The upper clamp keeps the arithmetic in range for any stored number.
    int64_t cycle = std::clamp<int64_t>(weeklyRepeat, 0, INT32_MAX) + 1;
    int offset = dayOffset(dayOfWeek);
    ns::Date day = thisWeeksDay(offset);
    if (endDate && day > *endDate)
        return -1;
    if (!startDate)
        return 0;

    // The start date may carry a time of day; the class takes place on the start day itself.
    const auto& [startDay, firstDay, weeks] = startWeek(*startDate, offset);
    int64_t status;
    if (weeks > 0) {
        int64_t remainder = weeks % cycle;
        status = remainder == 0 ? 0 : cycle - remainder;
    } else if (weeks == 0) {
        status = day < startDay ? cycle : 0;
    } else {
        status = firstDay < startDay ? -weeks + cycle : -weeks;
    }
    if (status > 0 && endDate && thisWeeksDay(offset, int(std::min<int64_t>(status, INT32_MAX))) > *endDate)
        return -1;
    return int(std::min<int64_t>(status, INT32_MAX));
}

ns::Date ClassTimeDueDates::thisWeeksDay(int offset, int weeks)
{
    auto [it, inserted] = m_days.try_emplace({ offset, weeks }, ns::Date());
    if (!inserted)
        return it->second;
    if (!m_monday)
        m_monday = Dovetta::beginningOfWeek(m_now);
    ns::Date day = Dovetta::dateByAddingDays(*m_monday, offset);
    if (weeks)
        day = Dovetta::dateByAddingWeeks(day, weeks);
    it->second = day;
    return day;
}

const ClassTimeDueDates::StartWeek& ClassTimeDueDates::startWeek(ns::Date startDate, int offset)
{
    auto [it, inserted] = m_startWeeks.try_emplace({ startDate.timeIntervalSinceReferenceDate(), offset });
    if (inserted) {
        auto [days, newStart] = m_startDays.try_emplace(startDate.timeIntervalSinceReferenceDate());
        if (newStart)
            days->second = { Dovetta::dateWithoutTime(startDate), Dovetta::beginningOfWeek(startDate) };
        auto& start = it->second;
        start.startDay = days->second.first;
        start.firstDay = Dovetta::dateByAddingDays(days->second.second, offset);
        start.weeks = ns::Calendar::current().wholeWeeksBetween(start.firstDay, thisWeeksDay(offset));
    }
    return it->second;
}

ns::Date ClassTimeDueDates::dueDate(int dayOfWeek, int weeks, std::optional<ns::Date> beginAt)
{
    double begin = beginAt ? beginAt->timeIntervalSinceReferenceDate() : 0;
    auto [it, inserted] = m_dueDates.try_emplace(std::make_tuple(dayOfWeek, weeks, begin), ns::Date());
    if (!inserted)
        return it->second;
    auto calendar = ns::Calendar::current();
    ns::Date day = thisWeeksDay(dayOffset(dayOfWeek), weeks);
    auto [time, newTime] = m_timesOfDay.try_emplace(begin);
    if (newTime) {
        auto parts = calendar.components(
            ns::CalendarUnit::Hour | ns::CalendarUnit::Minute | ns::CalendarUnit::Second, ns::Date(begin));
        time->second = { parts.hour.value_or(0), parts.minute.value_or(0), parts.second.value_or(0) };
    }
    auto components
        = calendar.components(ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day, day);
    std::tie(components.hour, components.minute, components.second) = time->second;
    it->second = calendar.dateFromComponents(components).value_or(day);
    return it->second;
}

int ClassTimeDueDates::status(ClassTime& time)
{
    auto owner = time.courseClass();
    if (!owner || owner->isDeleted())
        return time.m_status.load();
    uint64_t generation = timeGeneration();
    int weeks = status(time.dayOfWeek(), owner->startDate(), owner->endDate(), owner->weeklyRepeat());
    time.m_status.store(weeks);
    time.m_statusGeneration.store(generation);
    time.m_statusValid.store(true);
    return weeks;
}

ClassTimeDueDates::Fields ClassTimeDueDates::fieldsOf(ClassTime& time)
{
    Fields fields;
    fields.owner = time.courseClass();
    if (!fields.owner || fields.owner->isDeleted())
        return fields;
    fields.read = true;
    fields.dayOfWeek = time.dayOfWeek();
    fields.beginAt = time.beginAt();
    fields.startDate = fields.owner->startDate();
    fields.endDate = fields.owner->endDate();
    fields.weeklyRepeat = fields.owner->weeklyRepeat();
    return fields;
}

std::optional<ns::Date> ClassTimeDueDates::nextDueDate(ClassTime& time, const Fields& fields)
{
    time.m_nextDueDate.reset();
    if (!fields.read) {
        int weeks = time.m_status.load();
        if (weeks < 0)
            return std::nullopt;
        return dueDate(time.dayOfWeek(), weeks, time.beginAt());
    }
    uint64_t generation = timeGeneration();
    int weeks = status(fields.dayOfWeek, fields.startDate, fields.endDate, fields.weeklyRepeat);
    time.m_status.store(weeks);
    time.m_statusGeneration.store(generation);
    time.m_statusValid.store(true);
    if (weeks < 0)
        return std::nullopt;
    return dueDate(fields.dayOfWeek, weeks, fields.beginAt);
}

std::optional<ns::Date> ClassTimeDueDates::nextDueDate(ClassTime& time)
{
    time.m_nextDueDate.reset();
    int weeks = status(time);
    if (weeks < 0)
        return std::nullopt;
    return dueDate(time.dayOfWeek(), weeks, time.beginAt());
}

void ClassTime::awakeFromInsert()
{
    cd::ManagedObject::awakeFromInsert();
    setIsStatusValid(false);
}

void ClassTime::awakeFromFetch()
{
    cd::ManagedObject::awakeFromFetch();
    setIsStatusValid(false);
}

void ClassTime::didTurnIntoFault()
{
    cd::ManagedObject::didTurnIntoFault();
    setIsStatusValid(false);
}

void ClassTime::encodeWithCoder(ns::KeyedArchiver& coder) const
{
    auto date = [](std::optional<ns::Date> value) { return value ? ns::Value(*value) : ns::Value(); };
    coder.encodeObject(date(beginAt()), "ClassTimeBeginAt");
    coder.encodeObject(ns::Value(dayOfWeek()), "ClassTimeDayOfWeek");
    coder.encodeObject(date(endAt()), "ClassTimeEndAt");
    coder.encodeObject(value("timeID"), "ClassTimeTimeID");
    coder.encodeObject(ns::Value(courseClass()), "ClassTimeCourseClass");
    coder.encodeInt32(m_status.load(), "ClassTimeStatus");
    // The accessor's value: the override, or the computed next occurrence.
    coder.encodeObject(date(const_cast<ClassTime*>(this)->nextDueDate()), "ClassTimeNextDueDate");
    coder.encodeBool(isStatusValid(), "ClassTimeStatusValid");
}

ns::ErrorOr<void> ClassTime::initWithCoder(ns::KeyedUnarchiver& coder)
{
    auto beginAt = NS_TRY(TimetableDecoding::date(coder, "ClassTimeBeginAt"));
    auto dayOfWeek = NS_TRY(TimetableDecoding::integer(coder, "ClassTimeDayOfWeek", 0, 6));
    auto endAt = NS_TRY(TimetableDecoding::date(coder, "ClassTimeEndAt"));
    auto timeID = NS_TRY(coder.decodeString("ClassTimeTimeID"));
    auto status = NS_TRY(coder.decodeInt32("ClassTimeStatus"));
    auto nextDueDate = NS_TRY(TimetableDecoding::date(coder, "ClassTimeNextDueDate"));
    auto statusValid = NS_TRY(coder.decodeBool("ClassTimeStatusValid"));
    if (status < -1)
        return TimetableDecoding::outOfDomain("ClassTimeStatus");

    if (beginAt)
        setBeginAt(*beginAt);
    if (dayOfWeek)
        setDayOfWeek(int(*dayOfWeek));
    if (endAt)
        setEndAt(*endAt);
    if (timeID)
        setTimeID(*timeID);
    m_status.store(status);
    m_nextDueDate = nextDueDate;
    setIsStatusValid(statusValid);
    return {};
}
