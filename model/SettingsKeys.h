/*
 * Gives string constants for entries of the user defaults one shared spelling, so that the code
 * writing a setting and the code reading it meet at the same entry. Being inline constexpr, they
 * can be included from many source files and still need no definition elsewhere. A string altered
 * here would leave the value already stored under the old name unread.
 */
#pragma once

// The keys of the application's settings in the user defaults. Stored files use these names: they
// never change.
inline constexpr const char* VeltraneSettingsFirstRunKey = "com.quorvel.veltrane.settings.firstrun";
inline constexpr const char* VeltraneSettingsFirstUseICloudKey = "com.quorvel.veltrane.settings.firstuseicloud";
inline constexpr const char* VeltraneSettingsNotificationExamKey = "com.quorvel.veltrane.settings.notification.exam";
inline constexpr const char* VeltraneSettingsNotificationClassKey = "com.quorvel.veltrane.settings.notification.class";
inline constexpr const char* VeltraneSettingsBadgeKey = "com.quorvel.veltrane.settings.badge";
inline constexpr const char* VeltraneSettingsTabBadgeTopExamKey = "com.quorvel.veltrane.settings.tabbadge.topexam";
inline constexpr const char* VeltraneSettingsAutomaticTopExamKey = "com.quorvel.veltrane.settings.automatic.topexam";
inline constexpr const char* VeltraneSettingsNotificationClassTimeKey
    = "com.quorvel.veltrane.settings.notification.class.time";
inline constexpr const char* VeltraneSettingsNotificationExamTimeKey
    = "com.quorvel.veltrane.settings.notification.exam.time";
inline constexpr const char* VeltraneSettingsNotificationClassBeginTimeKey
    = "com.quorvel.veltrane.settings.notification.class.begin.time";
// This one lies outside the "settings." prefix of the others, so code that picks out settings by
// that prefix passes it by.
inline constexpr const char* VeltraneNotificationGuideVideoURLKey = "com.quorvel.veltrane.notification.guide.video.URL";
