#pragma once

#include "ns/Error.h"

#include <string>
#include <vector>

class DeviceSession;

// Stands in for the share buttons of screens: "kitshare mail|sms|wechat|timeline|weibo|signin|verified
// ...", each calling the share façade from the screen on show as the screens do. Answers false for
// any other command; otherwise sets `result`.
bool handleKitShareCommand(
    const std::string& command, const std::vector<std::string>& args, DeviceSession&, ns::ErrorOr<void>& result);
