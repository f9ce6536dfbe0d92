/*
 * Reads the hardware address of one network interface and hashes it into device identifiers. The
 * interface name is shared state behind a lock, and both identifiers are built on qv_macaddress,
 * so naming another interface changes the results of all three calls.
 */
#include "kit/UIDevice+QVKit.h"

#include "kit/NSString+QVKit.h"
#include "ns/Bundle.h"
#include "ns/Format.h"

#include <cstdio>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <sys/socket.h>

namespace {
// Guards: s_interfaceName.
std::mutex s_interfaceLock;
std::string s_interfaceName = "en0";

// Returns a copy, so the lock is not held during the system calls made with the name.
std::string interfaceName()
{
    std::lock_guard guard(s_interfaceLock);
    return s_interfaceName;
}
} // namespace

void qv_setHardwareInterfaceName(std::string name)
{
    std::lock_guard guard(s_interfaceLock);
    s_interfaceName = std::move(name);
}

std::optional<std::string> qv_macaddress()
{
    auto name = interfaceName();
    if (!if_nametoindex(name.c_str())) {
        std::printf("Error: if_nametoindex error\n");
        return std::nullopt;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::printf("Error: sysctl, take 1\n");
        return std::nullopt;
    }
    std::optional<std::string> address;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface is listed once for each of its addresses, and ifa_addr may be null. Only an
        // AF_PACKET entry can be read as sockaddr_ll.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || name != entry->ifa_name)
            continue;
        auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // Six bytes are formatted below, so a shorter address is passed over.
        if (link->sll_halen < 6)
            continue;
        const unsigned char* b = link->sll_addr;
        address = ns::format("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
        break;
    }
    freeifaddrs(list);
    if (!address)
        std::printf("Error: sysctl, take 2");
    return address;
}

std::string qv_uniqueDeviceIdentifier()
{
    auto address = qv_macaddress();
    auto bundleIdentifier = ns::Bundle::mainBundle()->bundleIdentifier();
    return qv_md5(ns::format("%@%@", address, bundleIdentifier));
}

std::optional<std::string> qv_uniqueGlobalDeviceIdentifier()
{
    auto address = qv_macaddress();
    if (!address)
        return std::nullopt;
    return qv_md5(*address);
}
