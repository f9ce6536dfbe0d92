#pragma once

#include <optional>
#include <string>

// Device identifiers derived from the Wi-Fi hardware address (the network interface "en0").

// Six upper-case hex pairs joined by colons; nothing when the interface or its address is missing
// (a line saying why goes to standard output).
std::optional<std::string> qv_macaddress();
// qv_md5 of the address followed by the main bundle's identifier ("(null)" for a missing address).
std::string qv_uniqueDeviceIdentifier();
// qv_md5 of the address; nothing without an address.
std::optional<std::string> qv_uniqueGlobalDeviceIdentifier();

// The interface whose address is read ("en0" unless a test or the runner names another one).
void qv_setHardwareInterfaceName(std::string);
