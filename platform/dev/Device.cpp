/*
 * Holds the description of the device the process runs on, read from a property list under the
 * device root, with defaults filling what the list omits. current() loads it on first use and
 * again when the root changes, then apply() passes its values on to the screen, keyboard, image
 * lookup, network loader and language settings. The original dictionary is kept beside the parsed
 * fields, so toPlist() and save() write back keys that have no field. One lock guards the current
 * device, its root and the replaced devices.
 */
#include "dev/Device.h"

#include "dev/WebResourceNetworkLoader.h"

#include "cg/Image.h"
#include "ns/Bundle.h"
#include "ns/Locale.h"
#include "ns/Log.h"
#include "ns/MainThreadAllowances.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/UUID.h"
#include "ui/Keyboard.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace dev {

namespace {

    // The current device and its root outlive static destruction: a thread still at work while the
    // process exits may ask for the device.
    std::unique_ptr<Device>& currentSlot()
    {
        static auto* s_device = new std::unique_ptr<Device>;
        return *s_device;
    }

    // The device root the current device was read from (or set for).
    std::string& currentRoot()
    {
        static auto* s_root = new std::string;
        return *s_root;
    }

    // A current device that is replaced (the device root changed, or a device was set) stays alive
    // for the process: current() hands out references, and a thread may still be reading the device
    // it asked for (a load starting on the network thread) while another sets the next one. A
    // device is a few hundred bytes, and devices are replaced by people and tests, not by loads.
    void retireCurrent(std::unique_ptr<Device> device)
    {
        // Empty the first time a device is set, when there is nothing to keep.
        if (!device)
            return;
        static auto* s_retired = new std::vector<std::unique_ptr<Device>>;
        s_retired->push_back(std::move(device));
    }

    std::mutex& currentLock()
    {
        static std::mutex s_lock; // Guards currentSlot(), currentRoot() and the retired devices.
        return s_lock;
    }

    ns::Error deviceError(const std::string& description)
    {
        return ns::Error::withDescription("dev.device", 1, description);
    }

    std::string idiomName(UserInterfaceIdiom idiom)
    {
        switch (idiom) {
        case UserInterfaceIdiom::Phone:
            return "phone";
        case UserInterfaceIdiom::Pad:
            return "pad";
        case UserInterfaceIdiom::Unspecified:
            break;
        }
        return "unspecified";
    }

} // namespace

// Any idiom other than Pad gets the phone's figures, and only those devices start with text
// messages.
Device Device::defaults(UserInterfaceIdiom idiom)
{
    Device device;
    device.m_idiom = idiom;
    bool pad = idiom == UserInterfaceIdiom::Pad;
    device.m_name = pad ? "Veltrane Pad" : "Veltrane Phone";
    device.m_screenSize = pad ? cg::Size { 768, 1024 } : cg::Size { 320, 568 };
    device.m_screenScale = 2;
    device.m_capabilities = { CapabilityMailAccount, CapabilityCameraRoll };
    if (!pad)
        device.m_capabilities.push_back(CapabilityTextMessages);
    return device;
}

// Reads onto a set of defaults, so a missing key keeps its default, while a key of the wrong type
// fails the whole read.
ns::ErrorOr<Device> Device::fromPlist(const ns::Value& plist)
{
    if (!plist.isDictionary())
        return deviceError("device.plist is not a dictionary");
    const ns::Dictionary& d = plist.dictionary();
    auto idiom = UserInterfaceIdiom::Phone;
    if (auto* value = d.find("idiom")) {
        if (!value->isString())
            return deviceError("device.plist: idiom is not a string");
        idiom = value->string() == "pad" ? UserInterfaceIdiom::Pad
            : value->string() == "phone" ? UserInterfaceIdiom::Phone
                                         : UserInterfaceIdiom::Unspecified;
    }
    Device device = defaults(idiom == UserInterfaceIdiom::Pad ? UserInterfaceIdiom::Pad : UserInterfaceIdiom::Phone);
    // Put back after the defaults are chosen: an idiom string other than "pad" or "phone" uses
    // phone defaults but stays Unspecified, and idiomName() writes it out as "unspecified".
    device.m_idiom = idiom;
    device.m_plist = d;
    if (auto* value = d.find("name")) {
        if (!value->isString())
            return deviceError("device.plist: name is not a string");
        device.m_name = value->string();
    }
    if (auto* value = d.find("systemVersion")) {
        if (!value->isString() && !value->isNumber())
            return deviceError("device.plist: systemVersion is not a string");
        device.m_systemVersion = value->stringValue();
    }
    if (auto* value = d.find("screen")) {
        if (!value->isDictionary())
            return deviceError("device.plist: screen is not a dictionary");
        auto& screen = value->dictionary();
        auto number = [&](const char* key, double fallback) -> ns::ErrorOr<double> {
            auto* v = screen.find(key);
            if (!v)
                return fallback;
            double n = v->isNumber() ? v->doubleValue() : NAN;
            // Written as a negation because a value that is not a number becomes NAN, for which
            // both comparisons are false. One test thus rejects wrong types, zero, negatives and
            // sizes above 100000.
            if (!(n > 0 && n <= 100000))
                return deviceError(std::string("device.plist: screen ") + key + " is not a positive number");
            return n;
        };
        // Each fallback is the value already in the device: a phone whose screen lists only a
        // width of 375 keeps 568 for its height and 2 for its scale.
        device.m_screenSize.width = NS_TRY(number("width", device.m_screenSize.width));
        device.m_screenSize.height = NS_TRY(number("height", device.m_screenSize.height));
        double scale = NS_TRY(number("scale", device.m_screenScale));
        if (scale != 1 && scale != 2)
            return deviceError("device.plist: screen scale must be 1 or 2");
        device.m_screenScale = scale;
    }
    if (auto* value = d.find("capabilities")) {
        if (!value->isArray())
            return deviceError("device.plist: capabilities is not an array");
        // A list in the file replaces the defaults rather than adding to them, so an empty array
        // means no capabilities. Items that are not strings are skipped.
        device.m_capabilities.clear();
        for (auto& item : value->array()) {
            if (item.isString())
                device.m_capabilities.push_back(item.string());
        }
    }
    return device;
}

ns::Value Device::toPlist() const
{
    // Starts from the dictionary as read and overwrites the keys that have fields, which carries
    // the language and the vendor identifier through a save.
    ns::Dictionary d = m_plist;
    d.set("name", m_name);
    d.set("idiom", idiomName(m_idiom));
    d.set("systemVersion", m_systemVersion);
    // Whole numbers are written as integers, as a person writes them in the file.
    auto number = [](double v) { return v == std::floor(v) ? ns::Value(int64_t(v)) : ns::Value(v); };
    d.set("screen",
        ns::Value::dictionary({ { "width", number(m_screenSize.width) }, { "height", number(m_screenSize.height) },
            { "scale", number(m_screenScale) } }));
    ns::Array capabilities;
    for (auto& capability : m_capabilities)
        capabilities.push_back(capability);
    d.set("capabilities", ns::Value(std::move(capabilities)));
    return ns::Value(std::move(d));
}

ns::ErrorOr<Device> Device::load(const std::string& root)
{
    std::string path = ns::stringByAppendingPathComponent(root, kFileName);
    std::error_code error;
    // The error_code form does not throw; a failed check counts as a missing file and yields
    // defaults. The root is still recorded, so identifierForVendor() can save there later.
    if (!std::filesystem::exists(path, error)) {
        Device device = defaults();
        device.m_root = root;
        return device;
    }
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    auto plist = ns::readPropertyListFile(path);
    if (plist.isError())
        return plist.error();
    Device device = NS_TRY(fromPlist(plist.value()));
    device.m_root = root;
    return device;
}

ns::ErrorOr<void> Device::save(const std::string& root) const
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    return ns::writePropertyListFile(ns::stringByAppendingPathComponent(root, kFileName), toPlist());
}

Device& Device::current()
{
    // Held through load() and apply(). The mutex is not recursive, so nothing those two reach may
    // call current() on this thread.
    std::lock_guard guard(currentLock());
    auto& slot = currentSlot();
    std::string root = ns::Sandbox::deviceRoot();
    // Moving the device out leaves the slot null, which makes the next test load the one for the
    // new root.
    if (slot && currentRoot() != root)
        retireCurrent(std::move(slot));
    if (!slot) {
        // Recorded before loading, so a file that cannot be read is not tried again on every call;
        // the default phone stays until the root changes.
        currentRoot() = root;
        auto loaded = load(root);
        if (loaded.isError()) {
            ns::log("Device: %@; running with the default phone", loaded.error().localizedDescription());
            // This device gets no m_root, and that is what keeps identifierForVendor() from saving
            // over the unreadable file.
            Device device = defaults();
            // The file stays as it is: nothing is written back from the defaults.
            slot = std::make_unique<Device>(std::move(device));
        } else {
            slot = std::make_unique<Device>(std::move(loaded.value()));
        }
        slot->apply();
    }
    return *slot;
}

void Device::setCurrentForTesting(Device device)
{
    std::lock_guard guard(currentLock());
    retireCurrent(std::move(currentSlot()));
    currentSlot() = std::make_unique<Device>(std::move(device));
    // Without this, the next current() could see a different root and replace the device just set.
    currentRoot() = ns::Sandbox::deviceRoot();
    currentSlot()->apply();
}

void Device::apply() const
{
    ui::Screen::mainScreen().configure(m_screenSize, m_screenScale);
    // The platform's keyboard is lower on its side on a phone, taller on a pad.
    ui::Keyboard::setLandscapeHeight(isPad() ? 352 : 162);
    cg::Image::setNamedLookupTraits(m_screenScale, isPad());
    WebResourceNetworkLoader::install();
    // A device that names no language leaves the process's own settings alone.
    if (auto chosen = language()) {
        ns::Bundle::setPreferredLanguages({ *chosen });
        std::string identifier = *chosen;
        // The bundle takes the language with its hyphen, the locale with an underscore: "pt-BR"
        // becomes "pt_BR".
        std::replace(identifier.begin(), identifier.end(), '-', '_');
        ns::Locale::setCurrent(ns::Locale(identifier));
    }
}

std::optional<std::string> Device::language() const
{
    auto& chosen = value(kLanguageKey);
    if (!chosen.isString() || chosen.string().empty())
        return std::nullopt;
    return chosen.string();
}

// Changes the dictionary only: the process's language settings follow when apply() runs, and the
// file when save() does.
void Device::setLanguage(const std::string& chosen) { setValue(kLanguageKey, ns::Value(chosen)); }

std::string Device::model() const { return isPad() ? "iPad" : "iPhone"; }

// Compares component by component as numbers, so "6.10" is later than "6.9". The shorter version
// is padded with zeros, which makes "6" equal to "6.0".
int Device::compareSystemVersion(std::string_view version) const
{
    auto parts = [](std::string_view text) {
        std::vector<long> out;
        size_t i = 0;
        // The bound includes the end of the text, so an empty version still gives one component,
        // 0, and a trailing dot adds another 0.
        while (i <= text.size()) {
            size_t dot = text.find('.', i);
            if (dot == std::string_view::npos)
                dot = text.size();
            long n = 0;
            // Reading stops at the first character that is not a digit, so "1b2" counts as 1. The
            // cap at a million keeps a long run of digits from overflowing even a 32-bit long.
            for (size_t j = i; j < dot && std::isdigit(static_cast<unsigned char>(text[j])); ++j)
                n = std::min(n * 10 + (text[j] - '0'), 1'000'000L);
            out.push_back(n);
            i = dot + 1;
        }
        return out;
    };
    auto a = parts(m_systemVersion), b = parts(version);
    size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a < b ? -1 : (a == b ? 0 : 1);
}

bool Device::hasCapability(std::string_view capability) const
{
    return std::find(m_capabilities.begin(), m_capabilities.end(), capability) != m_capabilities.end();
}

std::optional<std::string> Device::identifierForVendor()
{
    if (compareSystemVersion("6.0") < 0)
        return std::nullopt;
    // A stored identifier is reused only if it parses as a UUID; otherwise a new one takes its
    // place.
    if (auto* value = m_plist.find("identifierForVendor");
        value && value->isString() && ns::UUID::fromString(value->string()))
        return value->string();
    std::string identifier = ns::UUID().UUIDString();
    // Set before saving, because save() writes out this dictionary. If the save fails, the
    // identifier is still returned and this object keeps giving the same one.
    m_plist.set("identifierForVendor", identifier);
    if (!m_root.empty()) {
        if (auto saved = save(m_root); saved.isError())
            ns::log("Device: the vendor identifier could not be saved: %@", saved.error().localizedDescription());
    }
    return identifier;
}

// The reference may point into the dictionary, so copy the value before calling anything that
// changes it.
const ns::Value& Device::value(std::string_view key) const { return m_plist.get(key); }

// For a key with a field of its own, such as "name", toPlist() writes the field over what is set
// here.
void Device::setValue(std::string key, ns::Value value) { m_plist.set(std::move(key), std::move(value)); }

} // namespace dev
