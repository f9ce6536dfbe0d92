#pragma once

#include "model/SettingsKeys.h"
#include "ns/Date.h"
#include "ns/Error.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ui {
class Application;
struct LocalNotification;
} // namespace ui

// What the user chose for reminders.
struct ReminderSettings {
    enum class Badge : int64_t { None = 0, ExamCountdown = 1, ClassesPerDay = 2 };

    bool examNotes { true };
    bool classNotes { true };
    Badge badge { Badge::ClassesPerDay };
    bool automaticTopExam { true };
    // The daily summary's time of day, as seconds after midnight.
    double summaryTimeOfDay { 21 * 3600 };
    double examLeadTime { 600 };
    double classLeadTime { 600 };

    static ReminderSettings fromUserDefaults();
};

// Builds the notes the device shows while the application is in the background: exam notes,
// the exam countdown on the icon, and for the current timetable's classes daily summaries,
// class-count badges and reminders before each class. Everything runs on the main thread.
class ReminderEngine {
public:
    // At most this many class notes are built; the platform keeps no more anyway.
    static constexpr size_t kNoteBudget = 64;
    // Days the exam countdown runs ahead on the icon.
    static constexpr int kMaxCountdownBadges = 30;

    // Reads the store through DataHandler and the settings, and replaces the application's
    // scheduled notifications with the result (also when it is empty). May set the icon badge.
    // What the store cannot read is logged and left out; when it can read nothing at all, what is
    // scheduled stays.
    static void setupNotification(ui::Application&);

    // The list itself. `iconBadge` receives the number the icon is to show at once, if any. Exams or
    // classes the store cannot read are logged and left out; fails only when neither can be read.
    static ns::ErrorOr<std::vector<ui::LocalNotification>> buildNotifications(
        const ReminderSettings&, std::optional<int64_t>& iconBadge);
};
