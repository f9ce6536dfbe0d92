#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <vector>

class DeviceSession;

// The name of the device nearby that "nearby offer" makes.
inline constexpr const char* kNearbyPeerName = "Nearby Peer";

// The runner's commands for the week screen's shares and the nearby overlay. Answers nothing when
// `command` is not one of them.
std::optional<ns::ErrorOr<void>> handleShareCommand(
    DeviceSession&, const std::string& command, const std::vector<std::string>& args);
