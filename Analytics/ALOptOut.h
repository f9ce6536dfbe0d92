#pragma once

#include <functional>
#include <string>

// Whether an opt-out application is installed: the device can open "analytics-optout://check".
// The platform is asked at most once per 600 seconds; the answer is cached for the process.
class ALOptOutImpl {
public:
    static constexpr const char* kProbeURL = "analytics-optout://check";
    static constexpr double kProbeInterval = 600;

    static bool isOptOutAppPresent();

    // How the device answers "can this URL be opened": by default the device's URL registry, which
    // knows the schemes installed applications handle. An empty function restores the default.
    // Either way the next question asks the probe now set, not the cache of the one before.
    using URLProbe = std::function<bool(const std::string& url)>;
    static void setURLProbe(URLProbe);
};

class ALOptOut {
public:
    // The injected answer when there is one, else ALOptOutImpl's.
    static bool isOptOutAppPresent();
    // An empty function restores the default.
    static void injectOptOutProbe(std::function<bool()>);
};
