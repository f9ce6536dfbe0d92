#include "dev/SystemProxy.h"

#include "dev/NetworkState.h"
#include "net/ProxyConfiguration.h"
#include "ns/URL.h"

namespace dev {

std::optional<net::HTTPReadStream::Proxy> systemProxyForURL(const std::string& url)
{
    auto parsed = ns::URL::URLWithString(url);
    if (!parsed)
        return std::nullopt;
    auto entries = net::proxiesForURL(*parsed, NetworkState::shared().proxySettings());
    if (!entries || entries->empty())
        return std::nullopt;
    auto& first = entries->front();
    if (first.host.empty() || first.port <= 0 || first.port > 65535)
        return std::nullopt;
    net::HTTPReadStream::Proxy proxy;
    proxy.host = first.host;
    proxy.port = uint16_t(first.port);
    if (first.type == net::kCFProxyTypeSOCKS)
        proxy.kind = net::HTTPReadStream::Proxy::Kind::SOCKS;
    else if (first.type != net::kCFProxyTypeHTTP && first.type != net::kCFProxyTypeHTTPS)
        return std::nullopt;
    return proxy;
}

} // namespace dev
