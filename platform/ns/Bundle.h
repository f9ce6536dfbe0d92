#pragma once

#include "ns/Format.h"
#include "ns/URL.h"
#include "ns/Value.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ns {

// The environment variable naming the folder that holds the application's bundle
// (`<folder>/Veltrane.app`); without it the source tree's `resources/` is used.
inline constexpr const char* kResourcesEnvironmentVariable = "VELTRANE_RESOURCES";
inline constexpr const char* kMainBundleName = "Veltrane.app";
inline constexpr const char* kDefaultStringsTable = "Localizable";

// A bundle is a folder laid out as the phone's: `Info.plist`, resources at the top level and in
// subfolders, localized resources in `<language>.lproj/` folders, and nested bundles
// (`QVKitUIResource.bundle`) that are bundles of their own.
class Bundle {
public:
    // The application's bundle, made on first use from the resources setting.
    static std::shared_ptr<Bundle> mainBundle();
    // Points the main bundle at another folder; later calls of mainBundle() answer it. An empty
    // path returns to the resources setting.
    static void setMainBundlePath(const std::string& path);
    // The bundle of a folder (one object per folder), or nothing when there is no such folder.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

    // The user's languages in order of preference, as the device's settings give them.
    static std::vector<std::string> preferredLanguages();
    static void setPreferredLanguages(std::vector<std::string>);
    // Of `localizations`, the one to use for the user's languages `preferences` (as a one-element
    // list), else the first of them; empty when `localizations` is.
    static std::vector<std::string> preferredLocalizationsFromArray(
        const std::vector<std::string>& localizations, const std::vector<std::string>& preferences);

    const std::string& bundlePath() const { return m_path; }
    const std::string& resourcePath() const { return m_path; }
    std::string bundleIdentifier() const;
    const Dictionary& infoDictionary() const { return m_info; }
    const Value& objectForInfoDictionaryKey(std::string_view key) const { return m_info.get(key); }

    // A resource by name and type ("png" or ".png"; empty when the name has its extension or when
    // any type will do), in an optional subfolder. Unlocalized resources win over localized ones,
    // which are looked up in the preferred localization and then the development one. A name with
    // slashes reaches into subfolders and nested bundles ("QVKitUIResource.bundle/Back").
    std::optional<std::string> pathForResource(
        const std::string& name, const std::string& type, const std::string& subdirectory = {}) const;
    std::optional<URL> URLForResource(
        const std::string& name, const std::string& extension, const std::string& subdirectory = {}) const;
    std::vector<std::string> pathsForResourcesOfType(
        const std::string& type, const std::string& subdirectory = {}) const;

    // The localized string for `key` in `table` (empty: "Localizable"); a key missing from the
    // table answers `value`, or the key itself when `value` is empty.
    std::string localizedStringForKey(
        const std::string& key, const std::string& value, const std::string& table = {}) const;

    // The names of the bundle's `.lproj` folders, sorted.
    std::vector<std::string> localizations() const;
    std::vector<std::string> preferredLocalizations() const;
    // "CFBundleDevelopmentRegion" of the information, "en" when it has none.
    std::string developmentLocalization() const;

    explicit Bundle(std::string path);

private:
    enum class EntryKind { Unknown, Missing, File, Directory };
    // The names in one folder of the bundle, with the kind of each entry learned on first use.
    using Listing = std::map<std::string, EntryKind, std::less<>>;

    const Dictionary* table(const std::string& localization, const std::string& name) const;
    std::vector<std::string> lookupFolders(const std::string& subdirectory) const;
    // The bundle's folders are listed once and every later lookup is answered from the listing: a
    // bundle does not change while the application runs. Both expect m_contentsLock held.
    Listing& listing(const std::string& folder) const;
    EntryKind entryKind(const std::string& path) const;
    static EntryKind kindOnDisk(const std::string& path);

    std::string m_path;
    Dictionary m_info;
    // Guards: m_tables.
    mutable std::mutex m_lock;
    // Tables by "<localization>/<name>" (an empty localization is the unlocalized table); null when
    // the bundle has no such table or it could not be read.
    mutable std::map<std::string, std::unique_ptr<Dictionary>> m_tables;
    // Guards: m_listings, m_localizations.
    mutable std::mutex m_contentsLock;
    // Listings by folder path; a folder that cannot be listed has an empty one.
    mutable std::map<std::string, Listing, std::less<>> m_listings;
    mutable std::optional<std::vector<std::string>> m_localizations;
};

// The main bundle's translation of `key` in the default table, or the key itself.
std::string localizedString(std::string_view key);

// A translation used as a format: `ns::format` checks every conversion against its argument, so a
// translation whose specifiers do not match the arguments still formats safely.
template <typename... Args> std::string localizedStringWithFormat(std::string_view key, const Args&... args)
{
    return format(localizedString(key), args...);
}

} // namespace ns
