#pragma once

#include "cd/ManagedObject.h"
#include "ns/Coding.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

class ClassTime;
class CourseClass;

// Works out the next due dates of many class times at one instant, each distinct calendar step
// once: a timetable repeats the same weekdays, dates and times of day over and over, and the
// calendar's arithmetic costs more than everything else the reminders do.
class ClassTimeDueDates {
public:
    explicit ClassTimeDueDates(ns::Date now)
        : m_now(now)
    {
    }
    ns::Date now() const { return m_now; }
    // ClassTime::nextDueDate at this instant, with the status recomputed.
    std::optional<ns::Date> nextDueDate(ClassTime&);
    // What a class time's due date is worked out from, for callers that need the same fields: its
    // class, and unless that is gone or deleted the class's dates and repeat and the time's weekday
    // and beginning.
    struct Fields {
        std::shared_ptr<CourseClass> owner;
        bool read { false };
        int dayOfWeek { 0 };
        std::optional<ns::Date> beginAt;
        std::optional<ns::Date> startDate;
        std::optional<ns::Date> endDate;
        int64_t weeklyRepeat { 0 };
    };
    static Fields fieldsOf(ClassTime&);
    // The same as nextDueDate(time), from the time's fields as fieldsOf(time) read them.
    std::optional<ns::Date> nextDueDate(ClassTime&, const Fields&);
    // ClassTime::status at this instant, recomputed and kept in the class time.
    int status(ClassTime&);

private:
    friend class ClassTime;
    int status(int dayOfWeek, std::optional<ns::Date> startDate, std::optional<ns::Date> endDate, int64_t repeat);
    int computeStatus(
        int dayOfWeek, std::optional<ns::Date> startDate, std::optional<ns::Date> endDate, int64_t repeat);
    ns::Date dueDate(int dayOfWeek, int weeks, std::optional<ns::Date> beginAt);
    // The day of this week at `offset` days from Monday, and that day `weeks` weeks on.
    ns::Date thisWeeksDay(int offset, int weeks = 0);
    struct StartWeek {
        ns::Date startDay; // the start date without its time of day
        ns::Date firstDay; // the class's weekday in the start's week
        int64_t weeks; // whole weeks from firstDay to this week's day
    };
    const StartWeek& startWeek(ns::Date startDate, int offset);

    ns::Date m_now;
    std::map<std::tuple<int, double, double, int64_t>, int> m_statuses;
    std::map<std::tuple<int, int, double>, ns::Date> m_dueDates;
    std::optional<ns::Date> m_monday;
    std::map<std::pair<int, int>, ns::Date> m_days;
    std::map<std::pair<double, int>, StartWeek> m_startWeeks;
    // Each start date's day and the Monday of its week.
    std::map<double, std::pair<ns::Date, ns::Date>> m_startDays;
    // Hour, minute and second of each time of day.
    std::map<double, std::tuple<int, int, int>> m_timesOfDay;
};

// The platform's notice of a significant change of time: midnight, a time-zone or clock change.
inline constexpr const char* ApplicationSignificantTimeChangeNotification
    = "UIApplicationSignificantTimeChangeNotification";

// The weekday and the time of day of a course class, with the week status derived from the class's
// dates: 0 this week (even when this week's day has passed), n in n weeks, -1 no further occurrence.
class ClassTime : public cd::ManagedObject, public ns::Coding {
public:
    std::string timeID() const { return stringValue("timeID"); }
    void setTimeID(const std::string& value) { setValue("timeID", value); }
    // 0 Sunday .. 6 Saturday.
    int dayOfWeek() const { return int(integerValue("dayOfWeek")); }
    void setDayOfWeek(int value) { setValue("dayOfWeek", value); }
    std::optional<ns::Date> beginAt() const { return dateValue("beginAt"); }
    void setBeginAt(ns::Date value) { setValue("beginAt", value); }
    std::optional<ns::Date> endAt() const { return dateValue("endAt"); }
    void setEndAt(ns::Date value) { setValue("endAt", value); }

    std::shared_ptr<CourseClass> courseClass() const;
    void setCourseClass(const std::shared_ptr<CourseClass>&);

    // The cached status, recomputed first when it is stale. Once the course class is deleted the
    // last value stays.
    int status();
    // A significant time change makes every class time's status stale at once.
    bool isStatusValid() const;
    void setIsStatusValid(bool valid);
    // The override when one is set, else the computed next occurrence (nothing for status -1).
    std::optional<ns::Date> nextDueDate();
    void setNextDueDate(std::optional<ns::Date> date) { m_nextDueDate = date; }

    // The status of a class on `dayOfWeek` with the given dates and repeat, in the week of `now`.
    static int computeStatus(int dayOfWeek, std::optional<ns::Date> startDate, std::optional<ns::Date> endDate,
        int64_t weeklyRepeat, ns::Date now);

    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void didTurnIntoFault() override;

    void encodeWithCoder(ns::KeyedArchiver&) const override;
    ns::ErrorOr<void> initWithCoder(ns::KeyedUnarchiver&) override;

private:
    friend class ClassTimeDueDates;

    std::atomic<int> m_status { 0 };
    std::atomic<bool> m_statusValid { false };
    // The time-change generation the status was valid in.
    std::atomic<uint64_t> m_statusGeneration { 0 };
    std::optional<ns::Date> m_nextDueDate;
};
