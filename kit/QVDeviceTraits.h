#pragma once

#include <optional>
#include <string>

// The facts about the device that the kit's reports and the analytics hits carry: the model and
// system, the main screen in points, the vendor identifier and the notification types the user
// allows. The runner and tests set them; until then a phone with the platform's defaults answers.
//
// FIXME: read these from the device's own traits (device.plist, platform/dev) once that layer lands.
struct QVDeviceTraits {
    enum class Idiom { Phone, Pad };

    Idiom idiom { Idiom::Phone };
    // "iPhone" or "iPad".
    std::string model { "iPhone" };
    std::string systemName { "iPhone OS" };
    std::string systemVersion { "7.0" };
    double screenWidth { 320 };
    double screenHeight { 568 };
    // The identifier the platform offers this vendor's applications, when it offers one.
    std::optional<std::string> vendorIdentifier;
    // The remote-notification types the user enabled (alert and badge), when the platform has been
    // asked; nothing before the application registered.
    std::optional<bool> alertNotificationsEnabled;
    std::optional<bool> badgeNotificationsEnabled;

    static QVDeviceTraits current();
    static void setCurrent(QVDeviceTraits);
};
