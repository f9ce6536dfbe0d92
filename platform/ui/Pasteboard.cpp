#include "ui/Pasteboard.h"

#include "ns/FileManager.h"
#include "ns/MainThreadAllowances.h"
#include "ns/MainThreadChecker.h"
#include "ns/PercentEscape.h"
#include "ns/Sandbox.h"
#include "ns/Thread.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ui {

namespace {

    constexpr const char* kLockFileName = ".lock";
    constexpr const char* kPersistentFileName = ".persistent";

    // Names become one path component that cannot be "." or "..", nor a hidden file of ours.
    std::string escapedComponent(const std::string& text)
    {
        static constexpr ns::AsciiSet allowed = ns::AsciiAlphanumerics + ns::AsciiSet("-_.");
        auto escaped = ns::stringByAddingPercentEscapes(text, allowed);
        if (escaped.empty() || escaped[0] == '.')
            escaped = "%2E" + escaped.substr(escaped.empty() ? 0 : 1);
        return escaped;
    }

    // How long a reader or writer waits for another process that holds the pasteboard's lock. The
    // main thread waits only as long as a finger would not notice (another application's write of a
    // small item passes in that time) and is reported when it has to wait at all; a worker waits as
    // long as a large record's write may take. Past that the access fails, as one of a pasteboard
    // that cannot be read or written does.
    constexpr int kLockWaitMilliseconds = 10000;
    constexpr int kMainThreadLockWaitMilliseconds = 100;

    // Holds the pasteboard's lock for its lifetime, when it could be taken within the bound above.
    class PasteboardLock {
    public:
        explicit PasteboardLock(const std::string& folder)
            : m_fd(::open((folder + "/" + kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
        {
            if (m_fd < 0)
                return;
            // Never a blocking flock: another process may hold the lock for as long as it likes.
            bool onMainThread = ns::Thread::isMainThread();
            int limit = onMainThread ? kMainThreadLockWaitMilliseconds : kLockWaitMilliseconds;
            for (int waited = 0;; ++waited) {
                if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                    m_held = true;
                    return;
                }
                if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= limit)
                    return;
                if (!waited)
                    ns::MainThreadChecker::check(ns::MainThreadWork::LockWait, "the pasteboard lock " + folder);
                ::usleep(1000);
            }
        }
        ~PasteboardLock()
        {
            if (m_fd >= 0)
                ::close(m_fd); // releases the lock
        }
        PasteboardLock(const PasteboardLock&) = delete;
        PasteboardLock& operator=(const PasteboardLock&) = delete;

        bool isHeld() const { return m_held; }

    private:
        int m_fd;
        bool m_held { false };
    };

} // namespace

std::string Pasteboard::pasteboardsDirectory() { return ns::Sandbox::deviceRoot() + "/Pasteboards"; }

Pasteboard::Pasteboard(std::string name, std::string folder)
    : m_name(std::move(name))
    , m_folder(std::move(folder))
{
}

std::shared_ptr<Pasteboard> Pasteboard::generalPasteboard() { return pasteboardWithName(kGeneralPasteboardName, true); }

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name, bool create)
{
    auto folder = pasteboardsDirectory() + "/" + escapedComponent(name);
    auto& files = ns::FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExistsAtPath(folder, &isDirectory) || !isDirectory) {
        if (!create || files.createDirectoryAtPath(folder, ns::IntermediateDirectories::Yes).isError())
            return nullptr;
    }
    return std::shared_ptr<Pasteboard>(new Pasteboard(name, folder));
}

std::string Pasteboard::pathForType(const std::string& type) const { return m_folder + "/" + escapedComponent(type); }

void Pasteboard::setPersistent(bool persistent)
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    auto path = m_folder + "/" + kPersistentFileName;
    auto& files = ns::FileManager::defaultManager();
    if (persistent && !files.fileExistsAtPath(path))
        (void)files.createFileAtPath(path, {});
    else if (!persistent)
        (void)files.removeItemAtPath(path);
}

bool Pasteboard::isPersistent() const
{
    return ns::FileManager::defaultManager().fileExistsAtPath(m_folder + "/" + kPersistentFileName);
}

std::optional<ns::Data> Pasteboard::dataForPasteboardType(const std::string& type, uint64_t maximumLength) const
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    PasteboardLock lock(m_folder);
    if (!lock.isHeld())
        return std::nullopt;
    auto data = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(pathForType(type), maximumLength);
    if (data.isError())
        return std::nullopt;
    return data.release();
}

ns::ErrorOr<void> Pasteboard::setData(const ns::Data& data, const std::string& type)
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    PasteboardLock lock(m_folder);
    if (!lock.isHeld())
        return ns::Error::withDescription(
            ns::NSPOSIXErrorDomain, EWOULDBLOCK, "Another application holds the pasteboard " + m_name + ".");
    auto& files = ns::FileManager::defaultManager();
    auto path = pathForType(type);
    NS_TRY(files.writeToFile(path, data, ns::WriteOptions::Atomic));
    auto names = files.contentsOfDirectoryAtPath(m_folder);
    if (names.hasValue()) {
        for (auto& name : *names) {
            if (name[0] != '.' && m_folder + "/" + name != path)
                (void)files.removeItemAtPath(m_folder + "/" + name);
        }
    }
    return {};
}

std::optional<ns::Data> Pasteboard::takeDataForPasteboardType(
    const std::string& type, const std::function<bool(const ns::Data&)>& consume, uint64_t maximumLength)
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    PasteboardLock lock(m_folder);
    if (!lock.isHeld())
        return std::nullopt;
    auto& files = ns::FileManager::defaultManager();
    auto path = pathForType(type);
    auto data = files.contentsOfRegularFileAtPath(path, maximumLength);
    if (data.isError())
        return std::nullopt;
    if (consume(*data))
        (void)files.writeToFile(path, {}, ns::WriteOptions::Atomic);
    return data.release();
}

} // namespace ui
