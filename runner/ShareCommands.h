#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <vector>

class DeviceSession;

// The runner's commands for the week screen's shares and the nearby overlay. Answers nothing when
// `command` is not one of them.
std::optional<ns::ErrorOr<void>> handleShareCommand(
    DeviceSession&, const std::string& command, const std::vector<std::string>& args);
