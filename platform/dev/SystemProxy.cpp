#include "dev/SystemProxy.h"

#include "dev/NetworkState.h"
#include "net/ProxyConfiguration.h"
#include "net/URLConnection.h"
#include "ns/FileManager.h"
#include "ns/URL.h"

namespace dev {

namespace {

    // The proxy auto-configuration script at `url`: a file of the device, or a download that goes
    // direct (a script cannot be fetched through the proxy it is to choose).
    std::optional<std::string> autoConfigurationScript(const ns::URL& url)
    {
        const net::PACLimits scriptLimits;
        const size_t limit = scriptLimits.scriptBytes;
        if (url.isFileURL()) {
            // Whoever set the proxy settings chose the file: a device or a FIFO is no script, and a
            // file past the limit is not read.
            auto data = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(url.path(), limit);
            if (data.isError())
                return std::nullopt;
            return data->toString();
        }
        net::URLLoadLimits limits;
        limits.maximumBodyLength = limit;
        limits.deadlineInterval = scriptLimits.downloadSeconds;
        auto result
            = net::URLConnection::sendSynchronousRequest(net::URLRequest::requestWithURL(url.absoluteString()), limits);
        if (result.error || !result.response || result.response->statusCode() != 200)
            return std::nullopt;
        return result.data.toString();
    }

    std::optional<net::HTTPReadStream::Proxy> proxyOf(const net::ProxyEntry& entry)
    {
        if (entry.host.empty() || entry.port <= 0 || entry.port > 65535)
            return std::nullopt;
        net::HTTPReadStream::Proxy proxy;
        proxy.host = entry.host;
        proxy.port = uint16_t(entry.port);
        if (entry.type == net::kCFProxyTypeSOCKS)
            proxy.kind = net::HTTPReadStream::Proxy::Kind::SOCKS;
        else if (entry.type != net::kCFProxyTypeHTTP && entry.type != net::kCFProxyTypeHTTPS)
            return std::nullopt;
        return proxy;
    }

} // namespace

std::optional<net::HTTPReadStream::Proxy> systemProxyForURL(const std::string& url, std::stop_token stop)
{
    auto parsed = ns::URL::URLWithString(url);
    if (!parsed)
        return std::nullopt;
    auto entries = net::proxiesForURL(*parsed, NetworkState::shared().proxySettings());
    if (!entries || entries->empty())
        return std::nullopt;
    auto& first = entries->front();
    if (first.type != net::kCFProxyTypeAutoConfigurationURL)
        return proxyOf(first);
    // A script that cannot be had or run leaves the load direct, as a script answering DIRECT does.
    if (!first.autoConfigurationURL)
        return std::nullopt;
    auto script = autoConfigurationScript(*first.autoConfigurationURL);
    if (!script || stop.stop_requested())
        return std::nullopt;
    auto chosen = net::proxiesForAutoConfigurationScript(*script, *parsed, {}, stop);
    if (chosen.isError() || chosen->empty())
        return std::nullopt;
    return proxyOf(chosen->front());
}

} // namespace dev
