#include "model/ReminderEngine.h"

#include "cd/Context.h"
#include "cd/FetchRequest.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/NSDate+Dovetta.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"
#include "ui/Application.h"
#include "ui/LocalNotification.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr double kDay = 86400;

std::string L(const char* key) { return ns::Bundle::mainBundle()->localizedStringForKey(key, ""); }

// Seconds from user defaults that a damaged preferences file may have made absurd.
double finiteOrZero(double seconds) { return std::isfinite(seconds) && std::fabs(seconds) < 1e9 ? seconds : 0; }

ui::LocalNotification alertNote(ns::Date fireDate, std::string body)
{
    ui::LocalNotification note;
    note.fireDate = fireDate;
    note.timeZone = ns::TimeZone::defaultTimeZone();
    note.alertBody = std::move(body);
    note.soundName = ui::LocalNotificationDefaultSoundName;
    note.hasAction = true;
    return note;
}

ui::LocalNotification badgeNote(ns::Date fireDate, int64_t badge)
{
    ui::LocalNotification note;
    note.fireDate = fireDate;
    note.timeZone = ns::TimeZone::defaultTimeZone();
    note.hasAction = false;
    note.applicationIconBadgeNumber = badge;
    return note;
}

// The objects of the request that the store can read; rows it cannot read (and objects reaching
// them through the prefetched key paths) are left out by the store, which tells of them in `unread`.
template <typename T>
ns::ErrorOr<std::vector<std::shared_ptr<T>>> fetchReadable(
    const std::shared_ptr<cd::Context>& context, const cd::FetchRequest& request, std::optional<ns::Error>& unread)
{
    std::vector<std::shared_ptr<T>> result;
    if (!context)
        return result;
    cd::FetchReport report;
    auto fetched = NS_TRY(context->executeFetchRequest(request, &report));
    if (report.firstError && !unread)
        unread = std::move(report.firstError);
    result.reserve(fetched.size());
    for (auto& object : fetched) {
        if (auto typed = std::dynamic_pointer_cast<T>(object))
            result.push_back(std::move(typed));
    }
    return result;
}

void logUnread(const char* what, const ns::Error& error)
{
    std::fprintf(stderr, "veltrane: the reminders of %s were left out, the store could not read them: %s\n", what,
        error.localizedDescription().c_str());
}

void addExamNotes(std::vector<ui::LocalNotification>& notes, const std::vector<std::shared_ptr<Exam>>& exams,
    const ReminderSettings& settings, ns::Date now)
{
    double lead = finiteOrZero(settings.examLeadTime);
    auto hours = static_cast<int64_t>(lead / 3600);
    auto minutes = static_cast<int64_t>((lead - 3600 * double(hours)) / 60);
    std::string hourText = hours >= 1 ? ns::format(L("NotificationAlertHour"), hours) : std::string();
    std::string minuteText = minutes >= 1 ? ns::format(L("NotificationAlertMinute"), minutes) : std::string();
    std::string aheadText = hours >= 1 || minutes >= 1
        ? ns::format(L("NotificationAlertTimesAfter"), hourText, minuteText)
        : std::string();

    for (auto& exam : exams) {
        auto date = exam->date();
        if (!date || exam->countDown() < 1)
            continue;
        ns::Date eve = Dovetta::dateWithoutTime(*date).addingTimeInterval(-kDay + settings.summaryTimeOfDay);
        if (eve > now)
            notes.push_back(alertNote(eve, ns::format(L("NotificationAlertTomorrow"), exam->name())));
        ns::Date ahead = date->addingTimeInterval(-lead);
        if (ahead > now)
            notes.push_back(alertNote(ahead, ns::format(L("NotificationAlertExam"), exam->name(), aheadText)));
    }
}

void addCountdownBadges(std::vector<ui::LocalNotification>& notes, const std::vector<std::shared_ptr<Exam>>& exams,
    const ReminderSettings& settings, ns::Date now, std::optional<int64_t>& iconBadge)
{
    auto sorted = exams;
    Exam::sortForList(sorted);
    auto top = Exam::topExam(sorted, settings.automaticTopExam);
    if (!top)
        return;
    int countDown = top->countDown();
    if (countDown < 1)
        return;
    auto calendar = ns::Calendar::current();
    auto today = calendar.components(ns::CalendarUnit::Year | ns::CalendarUnit::Month | ns::CalendarUnit::Day, now);
    for (int i = 0; i < std::min(countDown, ReminderEngine::kMaxCountdownBadges); ++i) {
        auto day = today;
        day.day = day.day.value_or(1) + i;
        auto midnight = calendar.dateFromComponents(day);
        if (!midnight)
            break;
        notes.push_back(badgeNote(*midnight, countDown - i));
        if (!i)
            iconBadge = countDown;
    }
}

// The calendar steps of the class notes: this week's due dates of the class times, the days and
// weekly steps of due dates, and the texts of times of day. A timetable has few distinct ones and
// each costs a trip through the calendar (the time formatter costs more than the notes of a small
// timetable), so they are kept from one build to the next. All of them depend only on the week,
// the time zone and the locale; another of these starts afresh.
class CalendarSteps {
public:
    // The steps for `now`, kept per thread.
    static CalendarSteps& at(ns::Date now)
    {
        thread_local std::unique_ptr<CalendarSteps> s_steps;
        auto zone = ns::TimeZone::defaultTimeZone();
        auto locale = ns::Locale::current();
        ns::Date monday = Dovetta::beginningOfWeek(now);
        if (!s_steps || s_steps->m_monday != monday || !(s_steps->m_zone == zone) || !(s_steps->m_locale == locale))
            s_steps.reset(new CalendarSteps(now, monday, std::move(zone), std::move(locale)));
        return *s_steps;
    }

    ClassTimeDueDates& dueDates() { return m_dueDates; }

    ns::Date dayOf(ns::Date date)
    {
        auto [it, inserted] = m_days.try_emplace(date.timeIntervalSinceReferenceDate());
        if (inserted)
            it->second = Dovetta::dateWithoutTime(date);
        return it->second;
    }

    ns::Date weeksLater(ns::Date date, int weeks)
    {
        auto [it, inserted] = m_weeksLater.try_emplace({ date.timeIntervalSinceReferenceDate(), weeks });
        if (inserted)
            it->second = Dovetta::dateByAddingWeeks(date, weeks);
        return it->second;
    }

    // The time of day in the short time style.
    const std::string& timeText(ns::Date time)
    {
        auto [it, inserted] = m_timeTexts.try_emplace(time.timeIntervalSinceReferenceDate());
        if (inserted)
            it->second = m_timeFormatter.stringFromDate(time);
        return it->second;
    }

private:
    CalendarSteps(ns::Date now, ns::Date monday, ns::TimeZone zone, ns::Locale locale)
        : m_monday(monday)
        , m_zone(std::move(zone))
        , m_locale(std::move(locale))
        , m_dueDates(now)
    {
        m_timeFormatter.setLocale(m_locale);
        m_timeFormatter.setTimeZone(m_zone);
        m_timeFormatter.setDateStyle(ns::DateFormatterStyle::None);
        m_timeFormatter.setTimeStyle(ns::DateFormatterStyle::Short);
    }

    ns::Date m_monday;
    ns::TimeZone m_zone;
    ns::Locale m_locale;
    ClassTimeDueDates m_dueDates;
    ns::DateFormatter m_timeFormatter;
    std::unordered_map<double, ns::Date> m_days;
    std::map<std::pair<double, int>, ns::Date> m_weeksLater;
    std::unordered_map<double, std::string> m_timeTexts;
};

// One class time while the class notes are built: its next occurrence moves on as it is used.
struct Entry {
    std::shared_ptr<ClassTime> time;
    std::shared_ptr<CourseClass> courseClass;
    std::shared_ptr<Course> course;
    ns::Date due;
    double beginAt;
    std::string timeID;
    int cycle;
    size_t index;
};

// The order the entries are taken in: by next occurrence, then by time of day; the identifier and
// the fetch position make it total, so equal slots of two courses always come out the same way.
struct Later {
    bool operator()(const Entry* a, const Entry* b) const
    {
        return std::tie(a->due, a->beginAt, a->timeID, a->index) > std::tie(b->due, b->beginAt, b->timeID, b->index);
    }
};

class ClassNotesBuilder {
public:
    ClassNotesBuilder(std::vector<ui::LocalNotification>& notes, const ReminderSettings& settings, ns::Date now,
        std::optional<int64_t>& iconBadge, CalendarSteps& steps)
        : m_notes(notes)
        , m_settings(settings)
        , m_now(now)
        , m_today(Dovetta::dateWithoutTime(now))
        , m_iconBadge(iconBadge)
        , m_steps(steps)
    {
    }

    void run(std::vector<Entry>& entries)
    {
        std::priority_queue<Entry*, std::vector<Entry*>, Later> queue;
        for (auto& entry : entries)
            queue.push(&entry);
        while (!queue.empty()) {
            Entry* entry = queue.top();
            queue.pop();
            ns::Date day = m_steps.dayOf(entry->due);
            if (day < m_today) {
                entry->due = m_steps.weeksLater(entry->due, entry->cycle);
                queue.push(entry);
            } else if (auto end = entry->courseClass->endDate(); end && day > *end) {
                if (queue.empty()) {
                    flush();
                    return;
                }
            } else {
                if (!m_group.empty() && m_groupDay < day)
                    flush();
                m_group.push_back(entry);
                m_groupDay = day;
                addReminder(*entry);
                entry->due = m_steps.weeksLater(entry->due, entry->cycle);
                queue.push(entry);
            }
            if (m_notes.size() >= ReminderEngine::kNoteBudget)
                return;
        }
    }

private:
    void flush()
    {
        if (m_group.empty())
            return;
        if (m_groupDay > m_today) {
            std::string body = L("NotificationDailyClasses");
            for (auto* entry : m_group) {
                body += ns::format("\n%@ %@ - %@", entry->course->name(),
                    m_steps.timeText(entry->time->beginAt().value_or(ns::Date())),
                    m_steps.timeText(entry->time->endAt().value_or(ns::Date())));
            }
            // Going to the background after the evening's summary time must not fire tomorrow's
            // summary at once, every time.
            ns::Date evening = m_groupDay.addingTimeInterval(-kDay + m_settings.summaryTimeOfDay);
            if (m_settings.classNotes && evening > m_now)
                m_notes.push_back(alertNote(evening, std::move(body)));
        }
        if (m_settings.badge == ReminderSettings::Badge::ClassesPerDay) {
            if (m_groupDay != m_today)
                m_notes.push_back(badgeNote(m_groupDay, int64_t(m_group.size())));
            else
                m_iconBadge = int64_t(m_group.size());
        }
        m_group.clear();
    }

    void addReminder(const Entry& entry)
    {
        if (!m_settings.classNotes || !entry.course->shouldAlert() || entry.due <= m_now
            || m_weekly.contains(entry.time.get()))
            return;
        std::string body = entry.course->name();
        if (auto note = entry.course->note(); note && !note->empty())
            body += "\n" + *note;
        auto reminder
            = alertNote(entry.due.addingTimeInterval(-finiteOrZero(m_settings.classLeadTime)), std::move(body));
        if (!entry.courseClass->startDate() && !entry.courseClass->endDate()) {
            reminder.repeatInterval = ui::RepeatInterval::Week;
            m_weekly.insert(entry.time.get());
        }
        m_notes.push_back(std::move(reminder));
    }

    std::vector<ui::LocalNotification>& m_notes;
    const ReminderSettings& m_settings;
    ns::Date m_now;
    ns::Date m_today;
    std::optional<int64_t>& m_iconBadge;
    CalendarSteps& m_steps;
    std::vector<Entry*> m_group;
    ns::Date m_groupDay;
    std::unordered_set<const ClassTime*> m_weekly;
};

} // namespace

ReminderSettings ReminderSettings::fromUserDefaults()
{
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    ReminderSettings settings;
    settings.examNotes = defaults.boolForKey(VeltraneSettingsNotificationExamKey);
    settings.classNotes = defaults.boolForKey(VeltraneSettingsNotificationClassKey);
    switch (defaults.integerForKey(VeltraneSettingsBadgeKey)) {
    case 1:
        settings.badge = Badge::ExamCountdown;
        break;
    case 2:
        settings.badge = Badge::ClassesPerDay;
        break;
    default:
        settings.badge = Badge::None;
        break;
    }
    settings.automaticTopExam = defaults.boolForKey(VeltraneSettingsAutomaticTopExamKey);
    auto summary = defaults.objectForKey(VeltraneSettingsNotificationClassTimeKey);
    if (summary.isDate()) {
        ns::Date time = summary.date();
        settings.summaryTimeOfDay = finiteOrZero(time.timeIntervalSinceDate(Dovetta::dateWithoutTime(time)));
    } else {
        settings.summaryTimeOfDay = 0;
    }
    settings.examLeadTime = finiteOrZero(defaults.doubleForKey(VeltraneSettingsNotificationExamTimeKey));
    settings.classLeadTime = finiteOrZero(defaults.doubleForKey(VeltraneSettingsNotificationClassBeginTimeKey));
    return settings;
}

ns::ErrorOr<std::vector<ui::LocalNotification>> ReminderEngine::buildNotifications(
    const ReminderSettings& settings, std::optional<int64_t>& iconBadge)
{
    std::vector<ui::LocalNotification> notes;
    ns::Date now = ns::Date::now();
    auto context = DataHandler::applicationMainContext();
    // Becoming active has cancelled every note, so what can be read is scheduled and what cannot is
    // logged: a damaged class row costs its own reminders, not the exams' or the other classes'.
    // Only a store of which nothing at all can be read is a failure.
    std::optional<ns::Error> unreadExams;
    auto exams = fetchReadable<Exam>(context, cd::FetchRequest::withEntityName("Exam"), unreadExams);
    if (exams.isError())
        logUnread("the exams", exams.error());
    else if (unreadExams)
        logUnread("some exams", *unreadExams);
    std::vector<std::shared_ptr<Exam>> readExams
        = exams.isError() ? std::vector<std::shared_ptr<Exam>> {} : exams.value();

    if (settings.examNotes)
        addExamNotes(notes, readExams, settings, now);
    if (settings.badge == ReminderSettings::Badge::ExamCountdown)
        addCountdownBadges(notes, readExams, settings, now, iconBadge);

    if (!settings.classNotes && settings.badge != ReminderSettings::Badge::ClassesPerDay)
        return exams.isError() ? ns::ErrorOr<std::vector<ui::LocalNotification>>(exams.error()) : notes;
    if (notes.size() >= kNoteBudget)
        return notes;

    // The class times with their classes and courses, in one query each.
    auto request = cd::FetchRequest::withEntityName("ClassTime");
    auto table = DataHandler::currentTable();
    request.predicate = table ? cd::Predicate::equal("courseClass.course.veltrane", ns::Value(table))
                              : cd::Predicate::isNil("courseClass.course.veltrane");
    request.relationshipKeyPathsForPrefetching = { "courseClass", "courseClass.course" };
    std::optional<ns::Error> unread;
    auto times = fetchReadable<ClassTime>(context, request, unread);
    if (times.isError()) {
        logUnread("the classes", times.error());
        if (exams.isError())
            return times.error();
        return notes;
    }

    std::vector<Entry> entries;
    entries.reserve(times.value().size());
    // A cached status may be from another day when no time change was noticed: every one is
    // worked out anew, at one instant.
    auto& steps = CalendarSteps::at(now);
    auto& dueDates = steps.dueDates();
    for (auto& time : times.value()) {
        // The fields the due date is worked out from are read once for both. The store answered
        // only times whose class and course it could read.
        auto fields = ClassTimeDueDates::fieldsOf(*time);
        auto& courseClass = fields.owner;
        auto course = courseClass ? courseClass->course() : nullptr;
        auto due = dueDates.nextDueDate(*time, fields);
        if (!course || !due)
            continue;
        if (!fields.read) {
            fields.beginAt = time->beginAt();
            fields.startDate = courseClass->startDate();
            fields.weeklyRepeat = courseClass->weeklyRepeat();
        }
        // A class comes back every weeklyRepeat + 1 weeks, counted from its start; without a start
        // date it is weekly, as its week status says. A stored repeat below 0 counts as weekly
        // rather than never moving on.
        int cycle = fields.startDate ? int(std::clamp<int64_t>(fields.weeklyRepeat, 0, 520)) + 1 : 1;
        entries.push_back(
            { time, courseClass, course, *due, fields.beginAt.value_or(ns::Date()).timeIntervalSinceReferenceDate(),
                time->timeID(), cycle, entries.size() });
    }
    if (unread)
        logUnread("some classes", *unread);
    ClassNotesBuilder(notes, settings, now, iconBadge, steps).run(entries);
    return notes;
}

void ReminderEngine::setupNotification(ui::Application& application)
{
    std::optional<int64_t> iconBadge;
    auto notes = buildNotifications(ReminderSettings::fromUserDefaults(), iconBadge);
    if (notes.isError()) {
        // What is scheduled stays: an unreadable store is not a store without classes.
        std::fprintf(
            stderr, "veltrane: the reminders were not rebuilt: %s\n", notes.error().localizedDescription().c_str());
        return;
    }
    if (iconBadge)
        application.setApplicationIconBadgeNumber(*iconBadge);
    application.setScheduledLocalNotifications(notes.release());
}
