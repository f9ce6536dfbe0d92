#pragma once

#include "net/HTTPReadStream.h"

#include <optional>
#include <string>

namespace dev {

// The proxy the device's system settings name for `url`: its HTTP proxy (the HTTPS one for https)
// or its SOCKS proxy, nothing for a direct connection. Every load of the platform's URL loading
// asks this, so a proxy-only network carries them all. A configured auto-configuration script is
// fetched and run for each address, and chooses among the same kinds of proxy.
std::optional<net::HTTPReadStream::Proxy> systemProxyForURL(const std::string& url);

} // namespace dev
