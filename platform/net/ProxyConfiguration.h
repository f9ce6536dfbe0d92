#pragma once

#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Proxy types as the platform names them.
inline constexpr const char* kCFProxyTypeNone = "kCFProxyTypeNone";
inline constexpr const char* kCFProxyTypeHTTP = "kCFProxyTypeHTTP";
inline constexpr const char* kCFProxyTypeHTTPS = "kCFProxyTypeHTTPS";
inline constexpr const char* kCFProxyTypeSOCKS = "kCFProxyTypeSOCKS";
inline constexpr const char* kCFProxyTypeAutoConfigurationURL = "kCFProxyTypeAutoConfigurationURL";

// Keys of the system proxy settings dictionary.
inline constexpr const char* kProxiesHTTPEnable = "HTTPEnable";
inline constexpr const char* kProxiesHTTPProxy = "HTTPProxy";
inline constexpr const char* kProxiesHTTPPort = "HTTPPort";
inline constexpr const char* kProxiesHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kProxiesHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kProxiesHTTPSPort = "HTTPSPort";
inline constexpr const char* kProxiesSOCKSEnable = "SOCKSEnable";
inline constexpr const char* kProxiesSOCKSProxy = "SOCKSProxy";
inline constexpr const char* kProxiesSOCKSPort = "SOCKSPort";
inline constexpr const char* kProxiesProxyAutoConfigEnable = "ProxyAutoConfigEnable";
inline constexpr const char* kProxiesProxyAutoConfigURLString = "ProxyAutoConfigURLString";

// One way to reach a URL: a proxy (host, port, type), a direct connection (type None), or a proxy
// auto-configuration script still to be run (its URL).
struct ProxyEntry {
    std::string type { kCFProxyTypeNone };
    std::string host;
    int port { 0 };
    std::optional<ns::URL> autoConfigurationURL;

    bool operator==(const ProxyEntry&) const = default;
};

// The ways to reach `url` under the system proxy settings, best first: an auto-configuration
// entry alone when a script is configured; else the HTTP proxy for http (the HTTPS proxy for
// https), then the SOCKS proxy, then a direct connection. Nothing when the settings cannot be
// used (an enabled proxy without a host or with a bad port, a script URL that does not parse).
std::optional<std::vector<ProxyEntry>> proxiesForURL(const ns::URL& url, const ns::Dictionary& settings);

// Reads what a proxy auto-configuration script answered ("PROXY a:8080; SOCKS b:1080; DIRECT"):
// entries it cannot read are skipped.
std::vector<ProxyEntry> parsePACResult(std::string_view result);

// Bounds on one script run: a script that loops or grows without end is stopped with an error.
struct PACLimits {
    double seconds { 2.0 };
    size_t memoryBytes { 32u << 20 };
    // Longer scripts are not run at all, and their downloads stop there.
    size_t scriptBytes { 1u << 20 };
    // Seconds a script's download (or read) may take in all; the load waiting for it waits no
    // longer, however steadily the script trickles.
    double downloadSeconds { 10.0 };
};

// Runs a proxy auto-configuration script for `url` and reads the answer of its FindProxyForURL.
// The script sees the usual helper functions (isPlainHostName, dnsDomainIs, shExpMatch, isInNet,
// dnsResolve, myIpAddress, weekdayRange, dateRange, timeRange, ...) and nothing of the system.
// Errors: the script does not compile or throws, has no FindProxyForURL, answers something other
// than a string, breaks a limit, or is stopped through `stop` (from any thread; the engine looks
// every few thousand instructions, as it does for the time limit).
ns::ErrorOr<std::vector<ProxyEntry>> proxiesForAutoConfigurationScript(
    std::string_view script, const ns::URL& url, const PACLimits& = {}, std::stop_token stop = {});

// The error domain of script failures.
inline constexpr const char* kPACErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr int kCFErrorPACFileError = 308;

} // namespace net
