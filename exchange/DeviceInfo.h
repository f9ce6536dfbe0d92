#pragma once

#include <string>

// What the exchange code reads of the device it runs on, from the device's device.plist.
std::string exchangeDeviceSystemVersion();
// 1 when the device names no scale.
double exchangeDeviceScreenScale();
// The device's name, which nearby peers see.
std::string exchangeDeviceName();
// The folder of the nearby air the device shares with others, or empty when it names none.
std::string exchangeDeviceAirFolder();
