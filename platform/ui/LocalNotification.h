#pragma once

#include "ns/Date.h"
#include "ns/TimeZone.h"
#include "ns/Value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ui {

// How often a notification comes back, as the platform's calendar units (NSCalendarUnit values).
enum class RepeatInterval : unsigned {
    None = 0,
    Year = 1 << 2,
    Month = 1 << 3,
    Day = 1 << 4,
    Hour = 1 << 5,
    Minute = 1 << 6,
    Week = 1 << 8,
};

inline constexpr const char* LocalNotificationDefaultSoundName = "UILocalNotificationDefaultSoundName";

// A note the device shows at a given time, even when the application does not run.
//
// Without a time zone the fire date is an absolute instant. With one, it is a wall-clock time read
// in that zone which follows the device: 21:00 stays 21:00 when the user travels.
struct LocalNotification {
    std::optional<ns::Date> fireDate;
    std::optional<ns::TimeZone> timeZone;
    std::optional<std::string> alertBody;
    std::optional<std::string> alertAction;
    bool hasAction { true };
    std::optional<std::string> soundName;
    // 0 leaves the icon badge as it is.
    int64_t applicationIconBadgeNumber { 0 };
    RepeatInterval repeatInterval { RepeatInterval::None };
    ns::Dictionary userInfo;

    // The instant the fire date means on a device in the default time zone; nothing without a
    // fire date.
    std::optional<ns::Date> effectiveFireDate() const;
    // The notification moved on by its repeat interval, keeping its wall-clock time; nothing when
    // it does not repeat.
    std::optional<LocalNotification> repeated() const;

    // The form kept in the device's file, and back. Unreadable entries give nothing.
    ns::Value propertyList() const;
    static std::optional<LocalNotification> fromPropertyList(const ns::Value&);

    // One line for logs and the runner: when, badge, body.
    std::string description() const;

    bool operator==(const LocalNotification&) const;
};

} // namespace ui
