#pragma once

#include "ns/Error.h"

#include <string>
#include <vector>

class DeviceSession;

// The store's part: "purchases" prints the payments and "purchase purchased|cancelled|failed
// [REASON]" answers the oldest waiting one. Answers false for any other command; otherwise sets
// `result`.
bool handlePurchaseCommand(
    const std::string& command, const std::vector<std::string>& args, DeviceSession&, ns::ErrorOr<void>& result);
