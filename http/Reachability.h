#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dev {
class NetworkState;
}

inline constexpr const char* kReachabilityChangedNotification = "NetworkReachabilityChangedNotification";

// The network statuses a reachability object answers.
enum NetworkStatus : uint32_t {
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

// Reachability flags, with the platform's bit values.
enum ReachabilityFlags : uint32_t {
    kReachabilityFlagsTransientConnection = 1,
    kReachabilityFlagsReachable = 2,
    kReachabilityFlagsConnectionRequired = 4,
    kReachabilityFlagsConnectionOnTraffic = 8,
    kReachabilityFlagsInterventionRequired = 16,
    kReachabilityFlagsConnectionOnDemand = 32,
    kReachabilityFlagsIsLocalAddress = 65536,
    kReachabilityFlagsIsDirect = 131072,
    kReachabilityFlagsIsWWAN = 262144,
};

// Whether a target (the default route, the link-local Wi-Fi network, an IPv4 address or a host
// name) can be reached, and how, from the device's network state; a started notifier posts
// "NetworkReachabilityChangedNotification" (object: this) on the default centre, on the run loop
// of the thread that started it, whenever the state changes.
class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    static std::shared_ptr<Reachability> reachabilityWithHostName(const std::string&);
    // An IPv4 address as stored in a socket address (network byte order).
    static std::shared_ptr<Reachability> reachabilityWithAddress(uint32_t address);
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    static std::shared_ptr<Reachability> reachabilityForLocalWiFi();
    static std::string makeAddressKey(uint32_t address);
    ~Reachability();

    bool startNotifier();
    void stopNotifier();
    NetworkStatus currentReachabilityStatus() const;
    NetworkStatus networkStatusForFlags(uint32_t flags) const;
    bool isReachable() const;
    bool isReachableViaWWAN() const;
    bool isReachableViaWiFi() const;
    bool isConnectionRequired() const;
    bool connectionRequired() const { return isConnectionRequired(); }
    bool isConnectionOnDemand() const;
    bool isInterventionRequired() const;
    uint32_t reachabilityFlags() const;
    const std::string& key() const { return m_key; }
    void setKey(std::string key) { m_key = std::move(key); }
    bool isEqual(const Reachability& other) const { return m_key == other.m_key; }

    // Where the state comes from (the device's, unless a test gives another).
    void setNetworkStateForTesting(dev::NetworkState*);

private:
    enum class Target : uint8_t { Default, LocalWiFi, Address, Host };
    Reachability(Target, std::string key);
    std::optional<uint32_t> readFlags() const;

    Target m_target;
    std::string m_key;
    dev::NetworkState* m_state;
    std::shared_ptr<void> m_watch;
};
