#pragma once

#include <string>

namespace dev {

// What the device says of itself to servers: its model ("iPhone", "iPad"), system name and
// version, from the device's "device.plist" ("Idiom", "SystemVersion"; a phone with "7.0" when the
// file says nothing).
struct SystemInfo {
    std::string model;
    std::string systemName;
    std::string systemVersion;

    static SystemInfo current();
};

} // namespace dev
