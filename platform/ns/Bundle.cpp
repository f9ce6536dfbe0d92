/*
 * Locates resources, string tables and localizations inside a bundle folder, and shares the loaded
 * bundles across the process. Bundles come from a registry behind one lock, which also holds the
 * main bundle, its path and the preferred languages. A resource lookup turns those languages into
 * an ordered list of folders, then checks names against cached folder listings, so the disk is
 * read once per folder and files added later are not noticed. String lookups go through parsed
 * tables cached per localization, and a failed lookup falls back to the caller's value or the key
 * itself. Where both bundle locks are needed, m_lock is taken before m_contentsLock.
 */
#include "ns/Bundle.h"

#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/MainThreadAllowances.h"
#include "ns/PropertyListFiles.h"
#include "ns/StringsFile.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sys/stat.h>

namespace ns {

namespace {

    struct Registry {
        // Guards: the members below.
        std::mutex lock;
        std::shared_ptr<Bundle> main;
        // Unset means the default path is worked out when the main bundle is next created.
        std::optional<std::string> mainPath;
        // Keyed by folder without trailing slashes. Entries are not removed, so a bundle found
        // here lives as long as the process.
        std::map<std::string, std::shared_ptr<Bundle>> byPath;
        std::vector<std::string> languages { "en" };
    };

    Registry& registry()
    {
        // Allocated once and never deleted, so code running during static destruction can still
        // use it.
        static Registry* r = new Registry;
        return *r;
    }

    std::string defaultMainBundlePath()
    {
        const char* resources = std::getenv(kResourcesEnvironmentVariable);
        // An environment variable that is set but empty counts as unset, and the compiled-in
        // folder is used.
        std::string folder = resources && *resources ? std::string(resources) : std::string(VELTRANE_RESOURCES_DIR);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder + "/" + kMainBundleName;
    }

    // Strips trailing slashes so "/a/b/" and "/a/b" share one registry entry; "/" itself is kept.
    // Symbolic links and ".." are not resolved, so two spellings of one folder give two bundles.
    std::string canonicalFolder(const std::string& path)
    {
        std::string out = path;
        while (out.size() > 1 && out.back() == '/')
            out.pop_back();
        return out;
    }

    bool isDirectory(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // Makes language names comparable: "pt_BR" and "pt-BR" both become "pt-br". The result is for
    // matching only; folder names keep their own spelling.
    std::string normalizedLanguage(std::string language)
    {
        for (char& c : language) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
            if (c == '_')
                c = '-';
        }
        return language;
    }

    // An empty side yields the other unchanged, which lets callers pass an empty subdirectory
    // without gaining a trailing slash.
    std::string joinPath(const std::string& a, const std::string& b)
    {
        if (b.empty())
            return a;
        if (a.empty())
            return b;
        return a.back() == '/' ? a + b : a + "/" + b;
    }

    // "Chinese as written in China" is called zh-Hans by bundles and often zh-CN by language settings.
    std::vector<std::string> candidatesFor(const std::string& preference)
    {
        std::vector<std::string> out;
        std::string language = normalizedLanguage(preference);
        if (language == "zh-cn" || language == "zh-sg")
            out.push_back("zh-hans");
        else if (language == "zh-tw" || language == "zh-hk" || language == "zh-mo")
            out.push_back("zh-hant");
        // Drops one trailing part per round, from most to least specific. "zh-TW" gives "zh-hant",
        // "zh-tw", "zh"; "en_US" gives "en-us", "en".
        for (;;) {
            out.push_back(language);
            size_t dash = language.rfind('-');
            if (dash == std::string::npos)
                break;
            language.resize(dash);
        }
        return out;
    }

} // namespace

// A missing or unreadable Info.plist, or one whose root is not a dictionary, is not an error: the
// bundle simply has no information.
Bundle::Bundle(std::string path)
    : m_path(std::move(path))
{
    AllowedOnMainThread allowed(MainThreadAllowance::BundleResources);
    auto info = readPropertyListFile(joinPath(m_path, "Info.plist"));
    if (info.hasValue() && info->isDictionary())
        m_info = info->dictionary();
    // A dictionary builds its lookup index on the first lookup; building it here keeps later
    // lookups from several threads read-only.
    (void)m_info.find("");
}

std::shared_ptr<Bundle> Bundle::mainBundle()
{
    Registry& r = registry();
    {
        std::lock_guard guard(r.lock);
        if (r.main)
            return r.main;
    }
    std::string path;
    {
        // The lock is held only to copy the path. bundleWithPath takes the same non-recursive
        // mutex, so calling it with the lock held would deadlock.
        std::lock_guard guard(r.lock);
        path = r.mainPath ? *r.mainPath : defaultMainBundlePath();
    }
    // The main bundle exists even when its folder does not: it then has no information and no
    // resources, and every string lookup answers its key.
    auto bundle = bundleWithPath(path);
    if (!bundle)
        bundle = std::make_shared<Bundle>(canonicalFolder(path));
    std::lock_guard guard(r.lock);
    // Another thread may have set the main bundle while the lock was released; the first one
    // stored wins, so both callers get the same object.
    if (!r.main)
        r.main = bundle;
    return r.main;
}

void Bundle::setMainBundlePath(const std::string& path)
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (path.empty())
        r.mainPath.reset();
    else
        r.mainPath = path;
    // Forgets the current main bundle so the next mainBundle() call uses the new path. Callers
    // already holding the old one keep it alive through their shared pointer.
    r.main.reset();
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path)
{
    std::string folder = canonicalFolder(path);
    if (folder.empty() || !isDirectory(folder))
        return nullptr;
    Registry& r = registry();
    {
        std::lock_guard guard(r.lock);
        auto it = r.byPath.find(folder);
        if (it != r.byPath.end())
            return it->second;
    }
    // Built outside the lock because the constructor reads from disk. If two threads get here for
    // one folder, emplace keeps the first bundle and the second is dropped in favour of it.
    auto bundle = std::make_shared<Bundle>(folder);
    std::lock_guard guard(r.lock);
    auto [it, inserted] = r.byPath.emplace(folder, bundle);
    return it->second;
}

std::vector<std::string> Bundle::preferredLanguages()
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return r.languages;
}

void Bundle::setPreferredLanguages(std::vector<std::string> languages)
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.languages = std::move(languages);
}

// Returns at most one localization, in its original spelling. Preference order decides before
// specificity: with "de" and "en" available, preferences "fr-CA", "en-GB" try "fr-ca", "fr",
// "en-gb", then match "en". With no match the first available one is returned, and an empty list
// gives an empty result.
std::vector<std::string> Bundle::preferredLocalizationsFromArray(
    const std::vector<std::string>& localizations, const std::vector<std::string>& preferences)
{
    if (localizations.empty())
        return {};
    for (const std::string& preference : preferences) {
        for (const std::string& candidate : candidatesFor(preference)) {
            for (const std::string& localization : localizations) {
                if (normalizedLanguage(localization) == candidate)
                    return { localization };
            }
        }
    }
    return { localizations.front() };
}

std::string Bundle::bundleIdentifier() const
{
    const Value& identifier = m_info.get("CFBundleIdentifier");
    return identifier.isString() ? identifier.string() : std::string();
}

std::string Bundle::developmentLocalization() const
{
    const Value& region = m_info.get("CFBundleDevelopmentRegion");
    return region.isString() && !region.string().empty() ? region.string() : std::string("en");
}

// Call with m_contentsLock held, since it may add to m_listings. A folder that cannot be read is
// cached as an empty listing, so later lookups there find nothing without touching the disk.
Bundle::Listing& Bundle::listing(const std::string& folder) const
{
    if (auto found = m_listings.find(folder); found != m_listings.end())
        return found->second;
    Listing entries;
    if (auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(folder); names.hasValue()) {
        // Kinds are left unknown here and filled in by entryKind when first asked for, which
        // avoids a stat call for each name in the folder.
        for (std::string& name : *names)
            entries.emplace(std::move(name), EntryKind::Unknown);
    }
    return m_listings.emplace(folder, std::move(entries)).first->second;
}

// Follows symbolic links, so a link to a folder is a directory and a dangling link is missing.
// Whatever else exists counts as a file.
Bundle::EntryKind Bundle::kindOnDisk(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return EntryKind::Missing;
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::File;
}

// Needs m_contentsLock held, as it reads and updates the listings. Names are matched exactly as
// the folder lists them, whatever the file system's own case rules.
Bundle::EntryKind Bundle::entryKind(const std::string& path) const
{
    // A path without a slash leaves the leaf empty and goes to the disk, so the substr on the
    // parent folder below has a real position to cut at.
    size_t slash = path.rfind('/');
    std::string_view leaf = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
    // Paths outside the bundle's folders, or naming a folder through "." or "..", are not in any
    // listing: the disk answers them.
    if (leaf.empty() || leaf == "." || leaf == ".." || !path.starts_with(m_path))
        return kindOnDisk(path);
    Listing& entries = listing(path.substr(0, slash));
    auto found = entries.find(leaf);
    if (found == entries.end())
        return EntryKind::Missing;
    if (found->second == EntryKind::Unknown)
        found->second = kindOnDisk(path);
    return found->second;
}

std::vector<std::string> Bundle::localizations() const
{
    std::lock_guard guard(m_contentsLock);
    if (!m_localizations) {
        std::vector<std::string> out;
        for (auto& [name, kind] : listing(m_path)) {
            // ".lproj" is six characters, so the size test refuses a folder with no language
            // before the suffix. "en.lproj" yields "en".
            if (name.size() > 6 && name.ends_with(".lproj")
                && entryKind(joinPath(m_path, name)) == EntryKind::Directory)
                out.push_back(name.substr(0, name.size() - 6));
        }
        m_localizations = std::move(out);
    }
    return *m_localizations;
}

std::vector<std::string> Bundle::preferredLocalizations() const
{
    std::vector<std::string> available = localizations();
    std::vector<std::string> preferences = preferredLanguages();
    // Without a match for the user, the development localization comes before any other.
    preferences.push_back(developmentLocalization());
    return preferredLocalizationsFromArray(available, preferences);
}

// Search order is the unlocalized folder, the chosen localization, then the development one. With
// "fr" chosen and "en" as development: base, base/fr.lproj, base/en.lproj. It takes m_contentsLock
// through localizations(), so callers must call it before locking.
std::vector<std::string> Bundle::lookupFolders(const std::string& subdirectory) const
{
    std::string base = joinPath(m_path, subdirectory);
    std::vector<std::string> folders { base };
    std::string development = developmentLocalization();
    for (const std::string& localization : preferredLocalizations()) {
        folders.push_back(joinPath(base, localization + ".lproj"));
        // Cleared once its folder is in the list, so the same folder is not searched twice.
        if (localization == development)
            development.clear();
    }
    if (!development.empty())
        folders.push_back(joinPath(base, development + ".lproj"));
    return folders;
}

std::optional<std::string> Bundle::pathForResource(
    const std::string& name, const std::string& type, const std::string& subdirectory) const
{
    std::string extension = type.starts_with('.') ? type.substr(1) : type;
    // Without a name, the first resource of the given type is the answer; with neither name nor
    // type there is nothing to look for.
    if (name.empty()) {
        if (extension.empty())
            return std::nullopt;
        auto all = pathsForResourcesOfType(extension, subdirectory);
        if (all.empty())
            return std::nullopt;
        return all.front();
    }
    // Names that climb out of the bundle are not resources of it.
    if (name.starts_with('/') || name == ".." || name.starts_with("../") || name.find("/../") != std::string::npos
        || subdirectory.starts_with('/') || subdirectory.find("..") != std::string::npos)
        return std::nullopt;
    std::string file = extension.empty() ? name : name + "." + extension;
    auto folders = lookupFolders(subdirectory);
    std::lock_guard guard(m_contentsLock);
    for (const std::string& folder : folders) {
        std::string candidate = joinPath(folder, file);
        EntryKind kind = entryKind(candidate);
        // A directory counts as a resource only when it is a ".bundle" or the caller gave no type.
        // Otherwise the search moves on to the next folder.
        if (kind == EntryKind::File
            || (kind == EntryKind::Directory && (candidate.ends_with(".bundle") || extension.empty())))
            return candidate;
    }
    return std::nullopt;
}

std::optional<URL> Bundle::URLForResource(
    const std::string& name, const std::string& extension, const std::string& subdirectory) const
{
    auto path = pathForResource(name, extension, subdirectory);
    if (!path)
        return std::nullopt;
    return URL::fileURLWithPath(*path);
}

std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& type, const std::string& subdirectory) const
{
    std::string extension = type.starts_with('.') ? type.substr(1) : type;
    std::vector<std::string> out;
    std::vector<std::string> seen;
    auto folders = lookupFolders(subdirectory);
    std::lock_guard guard(m_contentsLock);
    for (const std::string& folder : folders) {
        for (auto& [name, kind] : listing(folder)) {
            // The dot is part of the test, so type "png" matches "a.png" but not "apng".
            if (!extension.empty() && !name.ends_with("." + extension))
                continue;
            std::string path = joinPath(folder, name);
            // Localization folders are never resources. Other directories are left out only when
            // no type was given; with a type, the name alone decides.
            if (name.ends_with(".lproj") || (extension.empty() && entryKind(path) == EntryKind::Directory))
                continue;
            // A localized copy of a resource met before is the same resource.
            if (std::find(seen.begin(), seen.end(), name) != seen.end())
                continue;
            seen.push_back(name);
            out.push_back(path);
        }
    }
    return out;
}

// Returns null when the table is absent or cannot be read. The dictionary stays owned by m_tables,
// and m_lock is held during loading so that one table is not parsed twice.
const Dictionary* Bundle::table(const std::string& localization, const std::string& name) const
{
    std::string cacheKey = localization + "/" + name;
    std::lock_guard guard(m_lock);
    auto it = m_tables.find(cacheKey);
    if (it != m_tables.end())
        return it->second.get();
    std::string path
        = joinPath(localization.empty() ? m_path : joinPath(m_path, localization + ".lproj"), name + ".strings");
    bool exists;
    {
        std::lock_guard contentsGuard(m_contentsLock);
        exists = entryKind(path) == EntryKind::File;
    }
    std::unique_ptr<Dictionary> loaded;
    if (exists) {
        AllowedOnMainThread allowed(MainThreadAllowance::BundleResources);
        auto contents = FileManager::defaultManager().contentsAtPath(path);
        if (contents.hasValue()) {
            auto parsed = parseStringsFile(*contents);
            if (parsed.hasValue()) {
                loaded = std::make_unique<Dictionary>(parsed.release());
                (void)loaded->find("");
            } else
                ns::log("Cannot read the string table %@: %@", path, parsed.error().localizedDescription());
        }
    }
    const Dictionary* result = loaded.get();
    // Failures are stored as null too, so a missing or broken table is tried, and logged, only
    // once.
    m_tables.emplace(cacheKey, std::move(loaded));
    return result;
}

std::string Bundle::localizedStringForKey(
    const std::string& key, const std::string& value, const std::string& tableName) const
{
    std::string name = tableName.empty() ? std::string(kDefaultStringsTable) : tableName;
    std::vector<std::string> localizationsToSearch = preferredLocalizations();
    std::string development = developmentLocalization();
    if (std::find(localizationsToSearch.begin(), localizationsToSearch.end(), development)
        == localizationsToSearch.end())
        localizationsToSearch.push_back(development);
    // The empty name makes table() look in the bundle folder itself, after the localized folders.
    localizationsToSearch.push_back(std::string());
    for (const std::string& localization : localizationsToSearch) {
        if (const Dictionary* strings = table(localization, name)) {
            // A key missing from one table, or holding something other than a string, falls
            // through to the next localization. An empty string does count as found.
            if (const Value* found = strings->find(key); found && found->isString())
                return found->string();
        }
    }
    return value.empty() ? key : value;
}

std::string localizedString(std::string_view key)
{
    return Bundle::mainBundle()->localizedStringForKey(std::string(key), std::string());
}

} // namespace ns
