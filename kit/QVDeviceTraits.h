#pragma once

#include <optional>
#include <string>

// The facts about the device that the kit's reports and the analytics hits carry: the model and
// system, the main screen in points, the vendor identifier and the notification types the user
// allows. They are read from the device the process runs on (dev::SystemInfo, its device.plist); a
// test may put traits of its own in their place.
struct QVDeviceTraits {
    enum class Idiom { Phone, Pad };

    Idiom idiom { Idiom::Phone };
    // "iPhone" or "iPad".
    std::string model { "iPhone" };
    std::string systemName { "iPhone OS" };
    std::string systemVersion { "7.0" };
    double screenWidth { 320 };
    double screenHeight { 568 };
    double screenScale { 2 };
    // The identifier the platform offers this vendor's applications, when it offers one.
    std::optional<std::string> vendorIdentifier;
    // The remote-notification types the user enabled (alert and badge), when the platform has been
    // asked; nothing before the application registered.
    std::optional<bool> alertNotificationsEnabled;
    std::optional<bool> badgeNotificationsEnabled;

    // The traits last set, else those of the current device, read when first asked.
    static QVDeviceTraits current();
    static void setCurrent(QVDeviceTraits);
    // Reads the traits of the current device now; the application does so on its main thread when
    // it starts (making the vendor identifier changes the device).
    static void useCurrentDevice();
};
