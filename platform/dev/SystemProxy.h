#pragma once

#include "net/HTTPReadStream.h"

#include <optional>
#include <stop_token>
#include <string>

namespace dev {

// The proxy the device's system settings name for `url`: its HTTP proxy (the HTTPS one for https)
// or its SOCKS proxy, nothing for a direct connection. Every load of the platform's URL loading
// asks this, so a proxy-only network carries them all. A configured auto-configuration script is
// fetched and run for each address, and chooses among the same kinds of proxy: that may take
// seconds (bounded), so it is asked off the main thread; `stop` stops a script that is running.
std::optional<net::HTTPReadStream::Proxy> systemProxyForURL(const std::string& url, std::stop_token stop = {});

} // namespace dev
