/*
 * Answers which interface and proxies the device has from a small property list, and tells
 * registered watches when the interface changes. Readings go through read(), which returns a kept
 * snapshot while an inotify watch, or failing that the file's stamp, shows no change. The setters
 * read the whole state, change one part and write it back. A watch re-checks from its repeating
 * timer and, after setInterface(), from a block on its own run loop, so both routes meet in
 * Watch::check().
 */
#include "dev/NetworkState.h"

#include "ns/MainThreadAllowances.h"
#include "ns/PropertyListFiles.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/Timer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dev {

NetworkState& NetworkState::shared()
{
    // No fixed path: the state is the one of the device the process is at each use, also after the
    // device root moved to another folder.
    static NetworkState* s_state = new NetworkState(std::string());
    return *s_state;
}

std::string NetworkState::path() const
{
    return m_path.empty() ? ns::Sandbox::deviceRoot() + "/NetworkState.plist" : m_path;
}

NetworkState::NetworkState(std::string path)
    : m_path(std::move(path))
{
}

NetworkState::~NetworkState()
{
    if (m_watchFd >= 0)
        ::close(m_watchFd);
}

bool NetworkState::startWatching(const std::string& file) const
{
    m_watchedSnapshotValid = false;
    if (m_watchFd < 0) {
        // Non-blocking, because the queue is read until it is empty and a blocking read would hang
        // there.
        m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_watchFd < 0)
            return false;
    }
    if (m_watchDescriptor >= 0 && m_watchedFile != file) {
        ::inotify_rm_watch(m_watchFd, m_watchDescriptor);
        m_watchDescriptor = -1;
    }
    if (m_watchDescriptor < 0) {
        // The folder is watched rather than the file, which may not exist yet or may be replaced
        // by a rename. "/a/b.plist" gives "/a", "/b.plist" gives "/" and "b.plist" gives ".".
        auto slash = file.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        m_watchDescriptor = ::inotify_add_watch(m_watchFd, folder.c_str(),
            IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
                | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (m_watchDescriptor < 0)
            return false;
        m_watchedFile = file;
    }
    // Whatever the queue holds happened before the reading that follows.
    (void)watchedAndUnchanged(file);
    return true;
}

bool NetworkState::watchedAndUnchanged(const std::string& file) const
{
    if (m_watchFd < 0 || m_watchDescriptor < 0 || m_watchedFile != file)
        return false;
    std::string_view name(file);
    name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    // Starts from the flag but drains the queue either way, which is what startWatching() calls
    // this for.
    bool unchanged = m_watchedSnapshotValid;
    alignas(inotify_event) char buffer[4096];
    while (true) {
        ssize_t length = ::read(m_watchFd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in length: the name after the fixed part takes event->len bytes, padded
            // with nulls, hence the strnlen below.
            offset += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // The folder went: a new one of the name is watched afresh.
                ::inotify_rm_watch(m_watchFd, m_watchDescriptor);
                m_watchDescriptor = -1;
                unchanged = false;
            } else if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost, and a change to the file may have been among them.
                unchanged = false;
            } else if (event->len && std::string_view(event->name, ::strnlen(event->name, event->len)) == name) {
                unchanged = false;
            }
        }
    }
    if (!unchanged)
        m_watchedSnapshotValid = false;
    return unchanged && m_watchDescriptor >= 0;
}

static NetworkInterface interfaceNamed(const std::string& name)
{
    if (name == "none")
        return NetworkInterface::None;
    if (name == "cellular")
        return NetworkInterface::Cellular;
    // An unknown name counts as Wi-Fi, like a missing entry.
    return NetworkInterface::WiFi;
}

static const char* nameOf(NetworkInterface interface)
{
    switch (interface) {
    case NetworkInterface::None:
        return "none";
    case NetworkInterface::WiFi:
        return "wifi";
    case NetworkInterface::Cellular:
        return "cellular";
    }
    return "wifi";
}

NetworkState::FileStamp NetworkState::stampOf(const std::string& path)
{
    struct stat info;
    // A missing file gives the default stamp, which equals itself, so absence can be cached too.
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return { true, uint64_t(info.st_ino), int64_t(info.st_size),
        int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
        int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec };
}

NetworkState::Snapshot NetworkState::read() const
{
    auto file = path();
    std::lock_guard lock(m_readLock);
    if (watchedAndUnchanged(file))
        return m_lastSnapshot;
    // The watch is set and its queue emptied before the file is read; the other way round, a
    // change between the two would go unnoticed.
    bool watched = startWatching(file);
    // Without a watch, stamped before reading: a change made during the read shows in the next
    // stamp.
    FileStamp stamp = watched ? FileStamp {} : stampOf(file);
    if (!watched && m_lastStamp == stamp && m_lastPath == file)
        return m_lastSnapshot;
    // Starts as Wi-Fi without proxies; an unreadable file or an entry of the wrong type leaves
    // these defaults.
    Snapshot snapshot;
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    auto plist = ns::readPropertyListFile(file);
    if (!plist.isError() && plist->isDictionary()) {
        auto& values = plist->dictionary();
        if (auto* interface = values.find("Interface"); interface && interface->isString())
            snapshot.interface = interfaceNamed(interface->string());
        if (auto* proxies = values.find("Proxies"); proxies && proxies->isDictionary())
            snapshot.proxies = proxies->dictionary();
    }
    // File times advance in coarse steps: a file changed just now could change again, at the same
    // size, without its stamp showing it. Only a file that has been left alone a while is trusted.
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // In nanoseconds, a tenth of a second: a file changed at 5.00 s is not kept when read at 5.05
    // s, but is at 5.20 s.
    constexpr int64_t kSettled = 100'000'000;
    if (watched) {
        // A change made during the reading is in the watch's queue.
        m_lastSnapshot = snapshot;
        m_watchedSnapshotValid = true;
        m_lastStamp.reset();
    } else if (!stamp.exists || std::max(stamp.modified, stamp.changed) < now - kSettled) {
        m_lastStamp = stamp;
        m_lastPath = file;
        m_lastSnapshot = snapshot;
    } else {
        m_lastStamp.reset();
    }
    return snapshot;
}

void NetworkState::write(const Snapshot& snapshot)
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    ns::Dictionary values;
    values.set("Interface", ns::Value(nameOf(snapshot.interface)));
    values.set("Proxies", ns::Value(snapshot.proxies));
    (void)ns::writePropertyListFile(path(), ns::Value(std::move(values)));
    std::lock_guard lock(m_readLock);
    // Both kinds of cached reading are dropped, so the next read() goes to the file.
    m_lastStamp.reset();
    m_watchedSnapshotValid = false;
}

NetworkInterface NetworkState::interface() const { return read().interface; }

void NetworkState::setInterface(NetworkInterface interface)
{
    // The file is written whole, so the proxies are read first to be carried over.
    auto snapshot = read();
    snapshot.interface = interface;
    write(snapshot);
    announce();
}

ns::Dictionary NetworkState::proxySettings() const { return read().proxies; }

void NetworkState::setProxySettings(ns::Dictionary proxies)
{
    auto snapshot = read();
    snapshot.proxies = std::move(proxies);
    // No announcement follows, as watches compare the interface alone.
    write(snapshot);
}

void NetworkState::announce()
{
    // Strong references are collected under the lock and used after its release. Each check then
    // runs on the watch's own run loop, and is skipped if the token went meanwhile.
    std::vector<std::shared_ptr<Watch>> watches;
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_watches, [](auto& weak) { return weak.expired(); });
        for (auto& weak : m_watches) {
            if (auto watch = weak.lock())
                watches.push_back(watch);
        }
    }
    for (auto& watch : watches) {
        if (auto runLoop = watch->m_runLoop.lock()) {
            std::weak_ptr<Watch> weak = watch;
            runLoop->perform([weak] {
                if (auto watch = weak.lock())
                    watch->check();
            });
        }
    }
}

std::shared_ptr<NetworkState::Watch> NetworkState::watch(std::function<void()> changed)
{
    auto watch = std::shared_ptr<Watch>(new Watch);
    // A bare pointer: this state has to outlive its watches.
    watch->m_state = this;
    watch->m_changed = std::move(changed);
    watch->m_runLoop = ns::RunLoop::current();
    // The present value is the baseline, so `changed` is first called for a change after
    // registration.
    watch->m_last = interface();
    std::weak_ptr<Watch> weak = watch;
    // The timer holds the watch weakly; a strong hold would form a cycle, since the watch owns the
    // timer, and ~Watch() would not run.
    watch->m_timer = ns::Timer::create(kPollInterval, ns::Timer::Repeats::Yes, [weak](ns::Timer&) {
        if (auto watch = weak.lock())
            watch->check();
    });
    ns::RunLoop::current()->addTimer(watch->m_timer);
    std::lock_guard lock(m_lock);
    m_watches.push_back(watch);
    return watch;
}

NetworkState::Watch::~Watch()
{
    if (m_timer)
        m_timer->invalidate();
}

void NetworkState::Watch::check()
{
    auto now = m_state->interface();
    {
        std::lock_guard lock(m_lock);
        // Timer and announcement can both lead here for one change; the first updates m_last and
        // the second returns.
        if (now == m_last)
            return;
        m_last = now;
    }
    // Called outside the lock, so the callback may lead back into check() without a deadlock.
    m_changed();
}

} // namespace dev
