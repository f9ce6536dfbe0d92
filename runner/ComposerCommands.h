#pragma once

#include "ns/Error.h"

#include <string>
#include <vector>

class DeviceSession;

// The person at the device's own composers and mail application: "composer [send|save|cancel|fail]"
// and "mailapp". Answers false for any other command; otherwise sets `result`.
bool handleComposerCommand(
    const std::string& command, const std::vector<std::string>& args, DeviceSession&, ns::ErrorOr<void>& result);
