#pragma once

#include <optional>
#include <string>
#include <string_view>

// The application's own device identifiers, built from the Wi-Fi hardware address (the network
// interface "en0") and, where the device offers one, its vendor identifier.

// Six upper-case hex pairs joined by colons; nothing when the interface or its address is missing.
std::optional<std::string> macaddress();
// md5 of the address followed directly by the bundle identifier ("(null)" for a missing address).
std::string uniqueDeviceIdentifier();
// The device's vendor identifier when it offers one, else md5 of the address (nothing without
// either).
std::optional<std::string> uniqueGlobalDeviceIdentifier();
// The MD5 digest of the string's UTF-8 bytes up to the first zero byte, as 32 lower-case hex digits.
std::string md5(std::string_view);
