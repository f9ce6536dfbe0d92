#pragma once

#include <string>

namespace dev {

// What the device says of itself to servers and in usage reports: its model ("iPhone", "iPad"), the
// system's name and version, and the main screen (portrait, in points, and its scale), as the
// current device (its device.plist) has them.
struct SystemInfo {
    std::string model;
    std::string systemName;
    std::string systemVersion;
    double screenWidth { 0 };
    double screenHeight { 0 };
    double screenScale { 1 };

    static SystemInfo current();
};

} // namespace dev
