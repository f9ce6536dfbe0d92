/*
 * Decides which program gets a URL by its scheme: a test handler in this process comes first, then
 * the device's registry entry, and for http and https the browser when there is no entry. A URL
 * for an application travels through the file system: the sender writes a property list into the
 * receiver's inbox, and the receiver's inotify watch wakes the main run loop, which drains the
 * folder. The lowercased result of schemeOf() ties the parts together, as both the registry's file
 * name and the key of the test handlers. URLs stay in the inbox until startReceiving() has set a
 * handler.
 */
#include "ui/URLRouter.h"

#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/MainThreadAllowances.h"
#include "ns/ProcessInfo.h"
#include "ns/PropertyListFiles.h"
#include "ns/PropertyListSerialization.h"
#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"
#include "ns/Sandbox.h"
#include "ns/Value.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ui {

namespace {

    constexpr const char* kPendingSuffix = ".plist";

    // Takes a letter followed by letters, digits, '+', '-' or '.': "my-app" passes, "1app" and ""
    // do not. A slash does not pass, so a scheme can be put into a registry path as one file name.
    bool isSchemeName(const std::string& scheme)
    {
        // The cast matters: isalpha() is undefined for a negative char, which a byte of UTF-8 text
        // can be.
        if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
            return false;
        return std::all_of(scheme.begin(), scheme.end(),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
    }

    // A file that is absent, too long, not a property list or not a dictionary gives the same
    // empty result, so callers need one check.
    std::optional<ns::Dictionary> readDictionary(const std::string& path)
    {
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
        auto data
            = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(path, URLRouter::kMaxRegistrationLength);
        if (data.isError())
            return std::nullopt;
        ns::PropertyListLimits limits;
        limits.maxInputSize = URLRouter::kMaxRegistrationLength;
        auto plist = ns::PropertyListSerialization::propertyListWithData(*data, nullptr, limits);
        if (plist.isError() || !plist->isDictionary())
            return std::nullopt;
        return plist->dictionary();
    }

    // registerScheme() compares these bytes with the file on the device, so what it writes and
    // what it compares must both come from here.
    ns::ErrorOr<ns::Data> xmlData(ns::Dictionary dictionary)
    {
        return ns::PropertyListSerialization::dataWithPropertyList(
            ns::Value(std::move(dictionary)), ns::PropertyListFormat::XML);
    }

    // The atomic write lets a receiver that lists its inbox meet the finished file under its final
    // name, not a half-written one.
    ns::ErrorOr<void> writeDictionary(const std::string& path, ns::Dictionary dictionary)
    {
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
        auto data = NS_TRY(xmlData(std::move(dictionary)));
        return ns::FileManager::defaultManager().writeToFile(path, data, ns::WriteOptions::Atomic);
    }

    // The program `name` names, as execvp would find it on PATH; empty when there is none.
    std::string programPath(const std::string& name)
    {
        // A name with a slash is taken as a path and not looked up. Whether it exists shows only
        // when the child tries to run it.
        if (name.find('/') != std::string::npos)
            return name;
        const char* path = ::getenv("PATH");
        std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
        while (!folders.empty()) {
            // An empty entry stands for the current folder: "/a::/b" is tried as "/a", "." and
            // "/b". The last entry has no colon, so the whole rest is removed and the loop ends.
            auto colon = folders.find(':');
            std::string folder(folders.substr(0, colon));
            folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
            std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return {};
    }

    // Runs `argv` detached from this process: the grandchild is adopted by init, so nothing is left
    // to reap. Everything the children need is made before the fork: in a process with threads a
    // forked child may only make calls that take no lock until it execs (a lock another thread held
    // at the fork, the allocator's say, stays held in the child for ever).
    bool spawnDetached(const std::vector<std::string>& arguments)
    {
        if (arguments.empty())
            return false;
        std::string program = programPath(arguments.front());
        if (program.empty())
            return false;
        // These pointers lead into the strings of `arguments`, which live until the fork. execve()
        // takes non-const pointers but does not write through them, hence the cast; the null
        // pointer ends the list.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::string prefix = std::string(ns::kDeviceRootEnvironmentVariable) + "=";
        std::vector<std::string> environment;
        // An inherited device root is left out and this process's own added below, so the program
        // sees one value, the device that opened the URL.
        for (char** entry = environ; entry && *entry; ++entry) {
            if (!std::string_view(*entry).starts_with(prefix))
                environment.emplace_back(*entry);
        }
        environment.push_back(prefix + ns::Sandbox::deviceRoot());
        // The pointers are taken once `environment` is complete: a vector that grows moves its
        // strings, and pointers taken earlier would dangle.
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            // The middle process leaves at once, which orphans the grandchild. It uses _exit() so
            // that the parent's exit handlers and buffered output do not run a second time in the
            // copy.
            if (::fork() != 0)
                ::_exit(0);
            ::setsid();
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        // Collects the middle process, which would otherwise stay as a zombie. The wait is short
        // because that process does nothing but fork. True then means that the fork worked; a
        // program that fails to start ends with 127 in the grandchild, unseen here.
        int status = 0;
        ::waitpid(child, &status, 0);
        return true;
    }

} // namespace

URLRouter& URLRouter::shared()
{
    // Allocated once and not deleted, so run loop callbacks that call shared() find it even while
    // static objects are being destroyed.
    static URLRouter* router = new URLRouter;
    return *router;
}

std::string URLRouter::schemesDirectory() { return ns::Sandbox::deviceRoot() + "/URLSchemes"; }

std::string URLRouter::inboxDirectory(const std::string& bundleIdentifier)
{
    return schemesDirectory() + "/Inbox/" + bundleIdentifier;
}

std::string URLRouter::schemeOf(const std::string& url)
{
    auto colon = url.find(':');
    if (colon == std::string::npos)
        return {};
    auto scheme = url.substr(0, colon);
    if (!isSchemeName(scheme))
        return {};
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

std::string URLRouter::openedURLsLogPath() { return ns::Sandbox::deviceRoot() + "/OpenedURLs.log"; }

namespace {

    bool isBrowserScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

    // Best effort: if the log cannot be opened, the URL still counts as opened.
    void logOpenedURL(const std::string& url)
    {
        std::string line = url;
        // One URL a line, whatever it holds.
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::replace(line.begin(), line.end(), '\r', ' ');
        line += '\n';
        int fd = ::open(URLRouter::openedURLsLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        // The line goes out with its newline in one call on a descriptor opened for appending, so
        // lines from several applications land one after another.
        ssize_t written = ::write(fd, line.data(), line.size());
        (void)written;
        ::close(fd);
    }

} // namespace

// Asks the same sources in the same order as openWithHandler(), but starts and writes nothing.
bool URLRouter::canOpenURL(const std::string& url) const
{
    auto scheme = schemeOf(url);
    if (scheme.empty())
        return false;
    if (m_testHandlers.contains(scheme))
        return true;
    auto entry = readDictionary(schemesDirectory() + "/" + scheme + ".plist");
    if (entry && (entry->get("application").isString() || entry->get("command").isArray()))
        return true;
    return isBrowserScheme(scheme);
}

// A URL is logged once its handler has taken it: for an application when the inbox file is
// written, for a command when the fork has worked.
bool URLRouter::openURL(const std::string& url)
{
    bool opened = openWithHandler(url);
    if (opened)
        logOpenedURL(url);
    return opened;
}

bool URLRouter::openWithHandler(const std::string& url)
{
    auto scheme = schemeOf(url);
    if (scheme.empty())
        return false;
    auto source = ns::Sandbox::applicationIdentifier();
    if (auto it = m_testHandlers.find(scheme); it != m_testHandlers.end()) {
        // The closure keeps copies of the handler and the URL, since setHandlerForTesting() may
        // replace or erase the map entry before the run loop gets to it.
        auto handler = it->second;
        ns::RunLoop::main()->perform([handler, url, source] { handler(url, source); });
        return true;
    }
    auto entry = readDictionary(schemesDirectory() + "/" + scheme + ".plist");
    // With no registry entry a browser URL counts as opened, and the line openURL() logs is what
    // remains of it.
    if (!entry)
        return isBrowserScheme(scheme);
    if (auto& application = entry->get("application"); application.isString()) {
        auto inbox = inboxDirectory(application.string());
        auto& files = ns::FileManager::defaultManager();
        if (files.createDirectoryAtPath(inbox, ns::IntermediateDirectories::Yes).isError())
            return false;
        // Names sort in the order the URLs were opened.
        auto stamp
            = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        // Nanosecond stamps have 19 digits from 2001 to 2286, so sorting names as text, as
        // drainInbox() does, sorts them by time. The unique string keeps apart two senders that
        // hit the same nanosecond.
        auto name
            = std::to_string(stamp) + "-" + ns::ProcessInfo::processInfo().globallyUniqueString() + kPendingSuffix;
        ns::Dictionary pending;
        pending.set("url", ns::Value(url));
        pending.set("sourceApplication", ns::Value(source));
        return writeDictionary(inbox + "/" + name, std::move(pending)).hasValue();
    }
    // An argument that is not a string refuses the whole command before anything runs. With
    // ["play", "-u"] and the URL "x:1" the program gets "play", "-u", "x:1".
    if (auto& command = entry->get("command"); command.isArray()) {
        std::vector<std::string> arguments;
        for (auto& argument : command.array()) {
            if (!argument.isString())
                return false;
            arguments.push_back(argument.string());
        }
        arguments.push_back(url);
        return spawnDetached(arguments);
    }
    return false;
}

ns::ErrorOr<void> URLRouter::registerScheme(const std::string& scheme)
{
    // The added colon makes the bare name look like a URL, so schemeOf() can check and lowercase
    // it: "MyApp" becomes "myapp".
    auto lower = schemeOf(scheme + ":");
    if (lower.empty())
        return ns::Error::withDescription("NSCocoaErrorDomain", 4, "Not a URL scheme: " + scheme);
    ns::Dictionary entry;
    entry.set("application", ns::Value(ns::Sandbox::applicationIdentifier()));
    auto data = NS_TRY(xmlData(std::move(entry)));
    // Registered at every launch: a registration the device has already stays as it is. Another
    // application may have put anything in its place (a FIFO no one writes, a link to a device that
    // never ends, a folder): that is read no further than a registration can be long, and taken
    // away so that this application's registration takes its place.
    auto path = schemesDirectory() + "/" + lower + ".plist";
    auto& files = ns::FileManager::defaultManager();
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    auto existing = files.contentsOfRegularFileAtPath(path, kMaxRegistrationLength, ns::UnreadableItem::Remove);
    // Equal bytes mean that this application holds the scheme already. Any other content is
    // overwritten, so the last application to register a scheme gets it.
    if (existing.hasValue() && existing.value() == data)
        return {};
    NS_TRY(files.createDirectoryAtPath(schemesDirectory(), ns::IntermediateDirectories::Yes));
    return files.writeToFile(path, data, ns::WriteOptions::Atomic);
}

// A malformed entry is passed over and a failed registration logged, so one bad scheme does not
// hold back the rest.
void URLRouter::registerSchemesOfMainBundle()
{
    auto& types = ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes");
    if (!types.isArray())
        return;
    for (auto& type : types.array()) {
        if (!type.isDictionary())
            continue;
        auto& schemes = type.dictionary().get("CFBundleURLSchemes");
        if (!schemes.isArray())
            continue;
        for (auto& scheme : schemes.array()) {
            if (scheme.isString()) {
                if (auto result = registerScheme(scheme.string()); result.isError())
                    ns::log("Cannot register the URL scheme %@: %@", scheme.string(),
                        result.error().localizedDescription());
            }
        }
    }
}

// An empty handler removes the one set before and gives the scheme back to the registry.
void URLRouter::setHandlerForTesting(const std::string& scheme, URLHandler handler)
{
    auto lower = schemeOf(scheme + ":");
    if (handler)
        m_testHandlers[lower] = std::move(handler);
    else
        m_testHandlers.erase(lower);
}

ns::ErrorOr<void> URLRouter::startReceiving(URLHandler handler)
{
    m_handler = std::move(handler);
    // The watch is in place already, so just the handler changes. The drain waits for a later
    // turn, so the handler is not called from inside startReceiving().
    if (m_source) {
        ns::RunLoop::main()->perform([] { shared().drainInbox(); });
        return {};
    }
    auto inbox = inboxDirectory(ns::Sandbox::applicationIdentifier());
    // The folder has to exist before inotify can watch it, and on a first launch it may not.
    NS_TRY(ns::FileManager::defaultManager().createDirectoryAtPath(inbox, ns::IntermediateDirectories::Yes));
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, inbox.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        if (fd >= 0)
            ::close(fd);
        return ns::Error::withDescription("NSPOSIXErrorDomain", errno, "Cannot watch the URL inbox.");
    }
    m_inotify = fd;
    m_source = ns::FileDescriptorSource::create(fd, ns::FileDescriptorSource::Readable, [](unsigned) {
        char buffer[4096];
        // The events are read just to empty the descriptor, which would otherwise stay readable
        // and fire again; drainInbox() lists the folder itself. The loop ends because the
        // descriptor is non-blocking and read() fails once nothing is left.
        while (::read(shared().m_inotify, buffer, sizeof(buffer)) > 0) { }
        shared().drainInbox();
    });
    // The watch begins before the first drain, so a URL that arrives between the two is still
    // noticed.
    ns::RunLoop::main()->addSource(m_source, ns::RunLoopCommonModes);
    // URLs opened while the application did not run.
    ns::RunLoop::main()->perform([] { shared().drainInbox(); });
    return {};
}

// The source is invalidated before its descriptor is closed, so the run loop does not poll a
// number that may be reused. A drain already scheduled finds no handler and leaves the files for
// the next startReceiving().
void URLRouter::stopReceiving()
{
    if (m_source)
        m_source->invalidate();
    m_source.reset();
    if (m_inotify >= 0)
        ::close(m_inotify);
    m_inotify = -1;
    m_handler = nullptr;
}

void URLRouter::drainInbox()
{
    if (!m_handler)
        return;
    auto inbox = inboxDirectory(ns::Sandbox::applicationIdentifier());
    auto& files = ns::FileManager::defaultManager();
    auto names = files.contentsOfDirectoryAtPath(inbox);
    if (names.isError())
        return;
    std::sort(names->begin(), names->end());
    for (auto& name : *names) {
        // Passes over names without the suffix, and dot files.
        if (!name.ends_with(kPendingSuffix) || name[0] == '.')
            continue;
        auto path = inbox + "/" + name;
        auto pending = readDictionary(path);
        // Taken out of the inbox before it is handled, so a URL is delivered once.
        if (files.removeItemAtPath(path).isError())
            continue;
        // The file is gone from the inbox by now, so an unreadable one is logged once instead of
        // at each drain.
        if (!pending || !pending->get("url").isString()) {
            ns::log("Ignored an unreadable URL in the inbox: %@", name);
            continue;
        }
        auto& source = pending->get("sourceApplication");
        if (m_handler)
            m_handler(pending->get("url").string(), source.isString() ? source.string() : std::string());
    }
}

} // namespace ui
