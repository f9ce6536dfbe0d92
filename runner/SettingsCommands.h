#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <vector>

class VLAppDelegate;

// The runner's commands for the settings screens; nothing when `command` is none of them.
std::optional<ns::ErrorOr<void>> runSettingsCommand(
    VLAppDelegate&, const std::string& command, const std::vector<std::string>& args);
