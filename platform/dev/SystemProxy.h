#pragma once

#include "net/HTTPReadStream.h"

#include <optional>
#include <string>

namespace dev {

// The proxy the device's system settings name for `url`: its HTTP proxy (the HTTPS one for https)
// or its SOCKS proxy, nothing for a direct connection. Every load of the platform's URL loading
// asks this, so a proxy-only network carries them all.
// FIXME: a proxy auto-configuration script is not run here; such loads go direct.
std::optional<net::HTTPReadStream::Proxy> systemProxyForURL(const std::string& url);

} // namespace dev
