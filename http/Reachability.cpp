/*
 * Answers whether a target can be reached by turning the device's current network interface into
 * reachability flags and those flags into a status. Queries read the state afresh, so no answer is
 * cached. The factories fix the target and a key, and both matter: the target shapes the flags,
 * the key picks the Wi-Fi rule. A started notifier posts a notification on changes until it is
 * stopped or the object goes away.
 */
#include "http/Reachability.h"

#include "dev/NetworkState.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"

Reachability::Reachability(Target target, std::string key)
    : m_target(target)
    , m_key(std::move(key))
    , m_state(&dev::NetworkState::shared())
{
}

Reachability::~Reachability() { stopNotifier(); }

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(const std::string& host)
{
    if (host.empty())
        return nullptr;
    return std::shared_ptr<Reachability>(new Reachability(Target::Host, host));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(uint32_t address)
{
    return std::shared_ptr<Reachability>(new Reachability(Target::Address, makeAddressKey(address)));
}

// Address 0 only gets the object built; its target and key are replaced before anyone sees it.
std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection()
{
    auto reachability = reachabilityWithAddress(0);
    reachability->m_target = Target::Default;
    reachability->m_key = "InternetConnection";
    return reachability;
}

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi()
{
    // 169.254.0.0 in network byte order, as it sits in memory.
    uint32_t address = 0;
    // Writing byte by byte gives the same layout in memory whatever the machine's byte order.
    auto* bytes = reinterpret_cast<uint8_t*>(&address);
    bytes[0] = 169;
    bytes[1] = 254;
    auto reachability = reachabilityWithAddress(address);
    reachability->m_target = Target::LocalWiFi;
    reachability->m_key = "LocalWiFiConnection";
    return reachability;
}

std::string Reachability::makeAddressKey(uint32_t address)
{
    auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return ns::format("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The pointer is not owned and must outlive its use here. A watch already started stays with the
// earlier state.
void Reachability::setNetworkStateForTesting(dev::NetworkState* state) { m_state = state; }

// No value means the state is unknown, while 0 means known to have no network. For a host or
// address only the device's interface counts; the target itself is not contacted.
std::optional<uint32_t> Reachability::readFlags() const
{
    if (!m_state)
        return std::nullopt;
    switch (m_state->interface()) {
    case dev::NetworkInterface::None:
        return 0;
    case dev::NetworkInterface::WiFi:
        return m_target == Target::LocalWiFi ? kReachabilityFlagsReachable | kReachabilityFlagsIsDirect
                                             : uint32_t(kReachabilityFlagsReachable);
    case dev::NetworkInterface::Cellular:
        // The link-local network is not there over the mobile network.
        return m_target == Target::LocalWiFi ? 0 : kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN;
    }
    return std::nullopt;
}

NetworkStatus Reachability::networkStatusForFlags(uint32_t flags) const
{
    if (!(flags & kReachabilityFlagsReachable))
        return NotReachable;
    // Decided by the key, not the target, so setKey() can change which rule applies.
    if (m_key == "LocalWiFiConnection")
        return flags & kReachabilityFlagsIsDirect ? ReachableViaWiFi : NotReachable;
    if (flags & kReachabilityFlagsIsWWAN)
        return ReachableViaWWAN;
    // What is left after removing these bits decides. Flags 6 leave 4 and give Wi-Fi; flags 7
    // leave 5, a required and transient connection, and give not reachable.
    uint32_t rest = flags
        & ~uint32_t(kReachabilityFlagsReachable | kReachabilityFlagsIsDirect | kReachabilityFlagsIsLocalAddress);
    // Must come before the transient test below, which would otherwise answer Wi-Fi for this pair.
    if (rest == (kReachabilityFlagsConnectionRequired | kReachabilityFlagsTransientConnection))
        return NotReachable;
    if (rest & kReachabilityFlagsTransientConnection)
        return ReachableViaWiFi;
    if (rest == 0)
        return ReachableViaWiFi;
    if (rest & kReachabilityFlagsConnectionRequired)
        return ReachableViaWiFi;
    return NotReachable;
}

NetworkStatus Reachability::currentReachabilityStatus() const
{
    auto flags = readFlags();
    return flags ? networkStatusForFlags(*flags) : NotReachable;
}

bool Reachability::isReachable() const { return currentReachabilityStatus() != NotReachable; }
bool Reachability::isReachableViaWWAN() const { return currentReachabilityStatus() == ReachableViaWWAN; }
bool Reachability::isReachableViaWiFi() const { return currentReachabilityStatus() == ReachableViaWiFi; }

bool Reachability::isConnectionRequired() const
{
    auto flags = readFlags();
    return flags && (*flags & kReachabilityFlagsConnectionRequired);
}

bool Reachability::isConnectionOnDemand() const
{
    auto flags = readFlags();
    return flags && (*flags & kReachabilityFlagsConnectionRequired)
        && (*flags & (kReachabilityFlagsConnectionOnTraffic | kReachabilityFlagsConnectionOnDemand));
}

bool Reachability::isInterventionRequired() const
{
    auto flags = readFlags();
    return flags && (*flags & kReachabilityFlagsConnectionRequired)
        && (*flags & kReachabilityFlagsInterventionRequired);
}

uint32_t Reachability::reachabilityFlags() const { return readFlags().value_or(0); }

bool Reachability::startNotifier()
{
    if (!m_state)
        return false;
    // The callback holds the object weakly, so a running watch does not keep it alive. Starting
    // again replaces the previous watch handle.
    std::weak_ptr<Reachability> weak = weak_from_this();
    m_watch = m_state->watch([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        ns::NotificationCenter::defaultCenter().post(
            kReachabilityChangedNotification, ns::Value(), {}, ns::ObjectIdentity(self.get()));
    });
    return true;
}

// Harmless when nothing was started, which lets the destructor call it unconditionally.
void Reachability::stopNotifier() { m_watch = nullptr; }
