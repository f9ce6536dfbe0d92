/*
 * Works out where the application's sandbox lies on disk and makes its folders. A home path is the
 * device root, then "/Applications/", then the application identifier; the search paths and the
 * tmp folder are built on it. Root, identifier and the last prepared home sit in one state object
 * shared by the process behind one lock. The root is settled on first use and then kept until
 * setDeviceRoot() replaces it.
 */
#include "ns/Sandbox.h"

#include "ns/Bundle.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace ns {

namespace {

    struct SandboxState {
        // Guards: the members below.
        std::mutex lock;
        std::optional<std::string> deviceRoot;
        std::optional<std::string> applicationIdentifier;
        // The home whose folders were already made, so later calls skip the file system.
        std::string preparedHome;
    };

    SandboxState& state()
    {
        // Allocated once and never deleted, so code that runs while the process shuts down can
        // still use the lock and the strings.
        static SandboxState* s = new SandboxState;
        return *s;
    }

    std::string s_temporaryDeviceRoot;

    void removeTemporaryDeviceRoot()
    {
        std::error_code ec;
        if (!s_temporaryDeviceRoot.empty())
            std::filesystem::remove_all(s_temporaryDeviceRoot, ec);
    }

    std::string makeTemporaryDeviceRoot()
    {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
        std::string pattern = (base / "veltrane-device-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return (base / "veltrane-device").string();
        // mkdtemp() has replaced the X characters in place, so the pattern is now the real path.
        // Only a folder made here is recorded for removal at exit; the fixed fallback name is not.
        s_temporaryDeviceRoot = pattern;
        std::atexit(removeTemporaryDeviceRoot);
        return pattern;
    }

    // The caller must hold the state's lock. The environment is read only while no root is set,
    // and an empty variable counts as unset.
    std::string deviceRootLocked(SandboxState& s)
    {
        if (!s.deviceRoot) {
            const char* fromEnvironment = std::getenv(kDeviceRootEnvironmentVariable);
            if (fromEnvironment && *fromEnvironment)
                s.deviceRoot = std::filesystem::absolute(fromEnvironment).lexically_normal().string();
            else
                s.deviceRoot = makeTemporaryDeviceRoot();
            // Normalising keeps a trailing slash, and callers append "/Applications/" themselves:
            // "/data/dev/" becomes "/data/dev". The size check leaves a bare "/" alone.
            while (s.deviceRoot->size() > 1 && s.deviceRoot->back() == '/')
                s.deviceRoot->pop_back();
        }
        return *s.deviceRoot;
    }

} // namespace

std::string Sandbox::deviceRoot()
{
    SandboxState& s = state();
    std::lock_guard guard(s.lock);
    return deviceRootLocked(s);
}

void Sandbox::setDeviceRoot(const std::string& path)
{
    SandboxState& s = state();
    std::lock_guard guard(s.lock);
    std::string root = std::filesystem::absolute(path).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    s.deviceRoot = root;
    // Forgetting the prepared home makes the next homeDirectory() create the folders again, even
    // when the path is the same as before.
    s.preparedHome.clear();
}

std::string Sandbox::applicationIdentifier()
{
    {
        SandboxState& s = state();
        std::lock_guard guard(s.lock);
        if (s.applicationIdentifier)
            return *s.applicationIdentifier;
    }
    // Outside the lock: the main bundle reads its info dictionary from disk.
    std::string identifier = Bundle::mainBundle()->bundleIdentifier();
    return identifier.empty() ? kDefaultApplicationIdentifier : identifier;
}

void Sandbox::setApplicationIdentifier(const std::string& identifier)
{
    SandboxState& s = state();
    std::lock_guard guard(s.lock);
    s.applicationIdentifier = identifier;
    s.preparedHome.clear();
}

std::string Sandbox::homeDirectory()
{
    // Asked for before locking, since applicationIdentifier() takes the same lock, which is not
    // recursive.
    std::string identifier = applicationIdentifier();
    SandboxState& s = state();
    std::lock_guard guard(s.lock);
    std::string home = deviceRootLocked(s) + "/Applications/" + identifier;
    if (s.preparedHome != home) {
        std::error_code ec;
        // Missing parents are created too, so Documents and Library need no entries of their own.
        for (const char* folder : { "Documents/Inbox", "Library/Caches", "Library/Preferences", "tmp" })
            std::filesystem::create_directories(std::filesystem::path(home) / folder, ec);
        if (!ec)
            s.preparedHome = home;
    }
    return home;
}

std::string homeDirectory() { return Sandbox::homeDirectory(); }

std::string temporaryDirectory() { return Sandbox::homeDirectory() + "/tmp/"; }

std::vector<std::string> searchPathForDirectoriesInDomains(
    SearchPathDirectory directory, unsigned domainMask, ExpandTilde expandTilde)
{
    // Any mask with the user bit gives one path: 3 (user and local) does, 2 (local) gives an empty
    // list.
    if (!(domainMask & UserDomainMask))
        return {};
    const char* relative = nullptr;
    switch (directory) {
    case SearchPathDirectory::Application:
        relative = "Applications";
        break;
    case SearchPathDirectory::Library:
        relative = "Library";
        break;
    case SearchPathDirectory::Document:
        relative = "Documents";
        break;
    case SearchPathDirectory::Caches:
        relative = "Library/Caches";
        break;
    case SearchPathDirectory::ApplicationSupport:
        relative = "Library/Application Support";
        break;
    }
    // Without expansion the result is a path such as "~/Documents", and neither the device root
    // nor the file system is touched.
    std::string home = expandTilde == ExpandTilde::Yes ? Sandbox::homeDirectory() : std::string("~");
    return { home + "/" + relative };
}

} // namespace ns
