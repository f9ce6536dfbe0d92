#pragma once

#include <string>
#include <vector>

namespace ns {

// The environment variable a process reads its device root from when no one set it by call.
inline constexpr const char* kDeviceRootEnvironmentVariable = "VELTRANE_DEVICE_ROOT";
// The application whose sandbox a process owns when nothing else names one.
inline constexpr const char* kDefaultApplicationIdentifier = "com.quorvel.veltrane";

// The device this process runs on is a folder; the application's sandbox home is
// `Applications/<bundle id>/` inside it, with Documents, Documents/Inbox, Library, Library/Caches,
// Library/Preferences and tmp made on first use.
//
// The root comes from setDeviceRoot(), else from VELTRANE_DEVICE_ROOT, else it is a fresh temporary
// folder removed when the process ends (a device nobody asked to keep). Set it before the first use
// of anything that lives in the sandbox (user defaults, stores): folders handed out earlier stay
// where they were.
class Sandbox {
public:
    static std::string deviceRoot();
    static void setDeviceRoot(const std::string& path);

    // The main bundle's identifier, unless set by call.
    static std::string applicationIdentifier();
    static void setApplicationIdentifier(const std::string& identifier);

    // Creates the sandbox folders when they are missing.
    static std::string homeDirectory();
};

enum class SearchPathDirectory : unsigned {
    Application = 1,
    Library = 5,
    Document = 9,
    Caches = 13,
    ApplicationSupport = 14,
};

enum SearchPathDomainMask : unsigned {
    UserDomainMask = 1,
    LocalDomainMask = 2,
    NetworkDomainMask = 4,
    SystemDomainMask = 8,
    AllDomainsMask = 0x0ffff,
};

enum class ExpandTilde : bool { No, Yes };

// The application's home folder, without a trailing slash.
std::string homeDirectory();
// The application's tmp folder, with the trailing slash the platform gives it.
std::string temporaryDirectory();
// The sandbox answers only the user domain; other domains have no folders on the device.
std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory, unsigned domainMask, ExpandTilde);

} // namespace ns
