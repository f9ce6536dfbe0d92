#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <vector>

// Commands that turn the wheels of the date picker on the screen. Answers nothing when the command
// is not one of them.
std::optional<ns::ErrorOr<void>> handlePickerCommand(const std::string& command, const std::vector<std::string>& args);
