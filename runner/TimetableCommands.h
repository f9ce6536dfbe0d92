#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <vector>

class VLAppDelegate;

// The runner's commands for the timetable screens. Answers nothing for a command that is not one
// of them.
std::optional<ns::ErrorOr<void>> runTimetableCommand(
    const std::string& command, const std::vector<std::string>& args, const std::string& text, VLAppDelegate&);
