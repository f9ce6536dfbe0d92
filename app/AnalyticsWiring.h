#pragma once

#include <optional>
#include <string>

// The device.plist key naming the analytics collector the device reaches ("host:port"); without it
// the hits go to the service's own collector.
inline constexpr const char* VLAnalyticsCollectorKey = "analyticsCollector";

// Registers with the usage tracker the analytics tracker of the generation the configuration
// selects (once) and points it at the device's collector. Runs before every start of the usage
// tracker's analytics.
void registerSelectedAnalyticsTracker();
