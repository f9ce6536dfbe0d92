#include "kit/QVLoadPolicy.h"

#include "dev/SystemProxy.h"

net::URLConnection::Limits QVLoadPolicy::limits(uint64_t maximumBodyLength)
{
    return { maximumBodyLength, kDeadlineInterval };
}

net::URLConnection::ProxyResolver QVLoadPolicy::proxyResolver() { return dev::systemProxyForURL; }

net::URLConnection::SynchronousResult QVLoadPolicy::sendSynchronousRequest(
    const net::URLRequest& request, uint64_t maximumBodyLength)
{
    return net::URLConnection::sendSynchronousRequest(request, limits(maximumBodyLength), proxyResolver());
}
