/*
 * Puts a longest answer length and an overall deadline on loads, either by setting them on an HTTP
 * client request or by passing them as limits to net::URLConnection, together with the system
 * proxy resolver.
 */
#include "kit/QVLoadPolicy.h"

#include "dev/SystemProxy.h"
#include "http/HTFormDataRequest.h"

namespace {

// Changes the request in place and hands the same one back; as a template it lets formRequest keep
// the HTFormDataRequest type.
template <typename Request>
std::shared_ptr<Request> bounded(std::shared_ptr<Request> request, uint64_t maximumBodyLength)
{
    request->setMaxResponseDataLength(maximumBodyLength);
    request->setDeadline(QVLoadPolicy::kDeadline);
    return request;
}

} // namespace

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

std::shared_ptr<HTRequest> QVLoadPolicy::request(std::optional<ns::URL> url, uint64_t maximumBodyLength)
{
    return bounded(HTRequest::requestWithURL(std::move(url)), maximumBodyLength);
}

std::shared_ptr<HTFormDataRequest> QVLoadPolicy::formRequest(std::optional<ns::URL> url, uint64_t maximumBodyLength)
{
    return bounded(HTFormDataRequest::requestWithURL(std::move(url)), maximumBodyLength);
}
