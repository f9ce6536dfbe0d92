#pragma once

#include "cg/Geometry.h"
#include "ns/Error.h"
#include "ns/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace dev {

enum class UserInterfaceIdiom { Unspecified = -1, Phone = 0, Pad = 1 };

// What the device offers beyond the screen. Stored by these names in device.plist.
inline constexpr const char* CapabilityMailAccount = "mail";
inline constexpr const char* CapabilityTextMessages = "sms";
inline constexpr const char* CapabilityUbiquityContainer = "ubiquity";
inline constexpr const char* CapabilityCameraRoll = "cameraRoll";

// The device this process runs on, as its folder's device.plist describes it:
//
//   name            string   "Veltrane Phone"
//   idiom           string   "phone" or "pad" (anything else: unspecified, which counts as a phone)
//   systemVersion   string   "7.0"
//   screen          dict     width, height (points, portrait), scale (1 or 2)
//   capabilities    array    of the capability names above
//   identifierForVendor  string  made on first use and kept
//   language        string   the user's language ("en", "zh-Hans"); absent: the process's own
//
// Missing keys take the idiom's defaults (a 320 x 568 phone or a 768 x 1024 pad, both at 2x).
// Other layers keep keys of their own in the same file and read them through value(); the
// device keeps every key it read when it writes the file back.
class Device {
public:
    static constexpr const char* kFileName = "device.plist";
    static constexpr const char* kLanguageKey = "language";

    // The device of the process's device root, read on first use and again once the device root
    // is another folder; its screen traits are handed to ui::Screen and to the named-image lookup.
    // A device.plist that cannot be read leaves the file alone and runs with the defaults (the
    // reason goes to the log). The reference stays good for the life of the process: a device that
    // is replaced is kept, since another thread may still be reading it.
    static Device& current();
    // Reads the device of the folder `root` (the defaults when it has no device.plist).
    static ns::ErrorOr<Device> load(const std::string& root);
    // A device of the idiom with every default.
    static Device defaults(UserInterfaceIdiom = UserInterfaceIdiom::Phone);
    // Writes device.plist into `root`.
    ns::ErrorOr<void> save(const std::string& root) const;
    // Replaces the current device (tests and the runner's device commands) and applies its traits.
    static void setCurrentForTesting(Device);

    const std::string& name() const { return m_name; }
    UserInterfaceIdiom userInterfaceIdiom() const { return m_idiom; }
    bool isPad() const { return m_idiom == UserInterfaceIdiom::Pad; }
    // "iPhone" or "iPad", the platform's model names.
    std::string model() const;
    const std::string& systemVersion() const { return m_systemVersion; }
    // Compares the system version with `version` numerically, part by part ("7.0" > "6.1",
    // "7" == "7.0"): -1, 0 or 1.
    int compareSystemVersion(std::string_view version) const;
    cg::Size screenSize() const { return m_screenSize; }
    double screenScale() const { return m_screenScale; }
    bool hasCapability(std::string_view) const;
    // The language the device's settings name, or nothing when the file names none.
    std::optional<std::string> language() const;
    void setLanguage(const std::string&);

    // The vendor identifier, made on first use and saved with the device; nothing on systems
    // before 6.0, which do not offer one.
    std::optional<std::string> identifierForVendor();

    // Any key of device.plist, for the layers that add their own (null when absent).
    const ns::Value& value(std::string_view key) const;
    void setValue(std::string key, ns::Value);

    // Hands the screen traits to ui::Screen and to the named-image lookup, the network to web
    // views, and a named language to the bundles' string lookup and the formatters' locale.
    void apply() const;

private:
    Device() = default;
    static ns::ErrorOr<Device> fromPlist(const ns::Value&);
    ns::Value toPlist() const;

    std::string m_name;
    UserInterfaceIdiom m_idiom { UserInterfaceIdiom::Phone };
    std::string m_systemVersion { "7.0" };
    cg::Size m_screenSize { 320, 568 };
    double m_screenScale { 2 };
    std::vector<std::string> m_capabilities;
    ns::Dictionary m_plist;
    std::string m_root; // where it was read from, for saving a new vendor identifier
};

// Whether the current device is a pad; what a screen asks before laying itself out.
inline bool isPad() { return Device::current().isPad(); }

} // namespace dev
