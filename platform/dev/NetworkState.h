#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ns {
class RunLoop;
class Timer;
}

namespace dev {

// How the device reaches the network.
enum class NetworkInterface : uint8_t { None, WiFi, Cellular };

// The device's network state and its system proxy settings, kept in "NetworkState.plist" of the
// device root so that a test or the runner (another process) can change them: "Interface" is
// "wifi", "cellular" or "none" (Wi-Fi when the file says nothing), "Proxies" is the system proxy
// dictionary (HTTPEnable, HTTPProxy, HTTPPort, HTTPSEnable, HTTPSProxy, HTTPSPort, SOCKSEnable,
// SOCKSProxy, SOCKSPort, ProxyAutoConfigEnable, ProxyAutoConfigURLString). Changes made here are
// announced at once; changes made to the file by another process are noticed by the watchers'
// polling timers.
class NetworkState {
public:
    // The state of the process's device, in the device root as it is set at each use.
    static NetworkState& shared();
    // The state kept in the file at `path`.
    explicit NetworkState(std::string path);
    ~NetworkState();
    NetworkState(const NetworkState&) = delete;
    NetworkState& operator=(const NetworkState&) = delete;

    NetworkInterface interface() const;
    void setInterface(NetworkInterface);
    ns::Dictionary proxySettings() const;
    void setProxySettings(ns::Dictionary);

    // Calls `changed` on the calling thread's run loop whenever the interface changes; the
    // registration ends when the token goes.
    class Watch;
    [[nodiscard]] std::shared_ptr<Watch> watch(std::function<void()> changed);

    // The file is looked at again this often by every watch.
    static constexpr double kPollInterval = 1.0;

private:
    struct Snapshot {
        NetworkInterface interface {
            NetworkInterface::WiFi
        };
        ns::Dictionary proxies;
    };
    Snapshot read() const;
    void write(const Snapshot&);
    void announce();

    // Every request asks for the proxy settings, and the file rarely changes: the last reading is
    // kept while the kernel reports no change to the file (a watch on its folder), and where no
    // watch can be set, while the file keeps its identity, size and times.
    // Answers the kept reading when the watch on `file` reported nothing since it was taken
    // (m_readLock held).
    bool watchedAndUnchanged(const std::string& file) const;
    // Watches the folder of `file`, before the file is read (m_readLock held); false when it cannot.
    bool startWatching(const std::string& file) const;
    struct FileStamp {
        bool exists { false };
        uint64_t inode { 0 };
        int64_t size { 0 };
        int64_t modified { 0 };
        int64_t changed { 0 };
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const std::string& path);
    std::string path() const;

    // Empty for the shared state, which follows the device root.
    std::string m_path;
    mutable std::mutex m_readLock;
    // Guards: m_lastStamp, m_lastPath, m_lastSnapshot and the watch's members (m_readLock).
    mutable std::optional<FileStamp> m_lastStamp;
    mutable std::string m_lastPath;
    mutable Snapshot m_lastSnapshot;
    // The watch: an inotify descriptor made at the first read, the folder it watches (empty when
    // none) and whether the kept reading is still the file's.
    mutable int m_watchFd { -1 };
    mutable int m_watchDescriptor { -1 };
    mutable std::string m_watchedFile;
    mutable bool m_watchedSnapshotValid { false };
    mutable std::mutex m_lock;
    // Guards: m_watches (m_lock).
    std::vector<std::weak_ptr<Watch>> m_watches;
};

class NetworkState::Watch {
public:
    ~Watch();
    void check();

private:
    friend class NetworkState;
    NetworkState* m_state { nullptr };
    std::function<void()> m_changed;
    std::weak_ptr<ns::RunLoop> m_runLoop;
    std::shared_ptr<ns::Timer> m_timer;
    std::mutex m_lock;
    // Guards: m_last (m_lock).
    NetworkInterface m_last { NetworkInterface::WiFi };
};

} // namespace dev
