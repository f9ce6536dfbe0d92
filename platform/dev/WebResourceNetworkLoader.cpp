/*
 * Runs web view loads over net::URLConnection. start() makes one object per load, which is both
 * the connection's delegate and the handle through which the caller cancels. The web request is
 * translated on the way out, the response and the body are gathered as the callbacks arrive on the
 * main run loop, and the client gets them together in one didLoad, or an error in didFail. Once a
 * load is cancelled, its client hears nothing more of it.
 */
#include "dev/WebResourceNetworkLoader.h"

#include "dev/SystemProxy.h"
#include "net/URLConnection.h"
#include "ns/RunLoop.h"

namespace dev {

namespace {

    ui::WebRequest webRequest(const net::URLRequest& request)
    {
        ui::WebRequest out;
        out.URL = request.URL();
        out.HTTPMethod = request.HTTPMethod();
        for (auto& [name, value] : request.allHTTPHeaderFields().fields())
            out.headerFields.emplace_back(name, value);
        out.HTTPBody = request.HTTPBody();
        out.timeoutInterval = request.timeoutInterval();
        return out;
    }

    class Connection : public net::URLConnectionDelegate, public ui::WebResourceLoader::Load {
    public:
        explicit Connection(ui::WebResourceLoader::Client client)
            : m_client(std::move(client))
        {
        }

        void begin(const ui::WebRequest& request, const std::shared_ptr<Connection>& self)
        {
            // A timeout of zero or less counts as unset and gives the default interval.
            auto urlRequest
                = net::URLRequest::requestWithURL(request.URL, net::URLRequest::CachePolicy::UseProtocolCachePolicy,
                    request.timeoutInterval > 0 ? request.timeoutInterval : net::URLRequest::DefaultTimeoutInterval);
            urlRequest.setHTTPMethod(request.HTTPMethod);
            for (auto& [name, value] : request.headerFields)
                urlRequest.setValueForHTTPHeaderField(value, name);
            urlRequest.setHTTPBody(request.HTTPBody);
            // Created without starting, so that the run loop, the proxy resolver and the limits
            // are in place before the load begins.
            m_connection = net::URLConnection::create(urlRequest, self, net::URLConnection::StartImmediately::No);
            m_connection->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
            m_connection->setProxyResolver(systemProxyForURL);
            m_connection->setLimits({ .maximumBodyLength = WebResourceNetworkLoader::kMaximumPageSize,
                .deadlineInterval = WebResourceNetworkLoader::kDeadline.count() });
            m_connection->start();
        }

        void cancel() override
        {
            // Set before the connection is told, so that a callback arriving during its cancel()
            // is already ignored. Moving m_connection out leaves it null, which makes a second
            // cancel() harmless.
            m_cancelled = true;
            if (auto connection = std::move(m_connection))
                connection->cancel();
        }

        bool connectionWillSendRequest(
            net::URLConnection&, const net::URLRequest& next, const net::HTTPURLResponse&) override
        {
            if (m_cancelled)
                return false;
            // A client that refuses the redirect ends the whole load, and neither didLoad nor
            // didFail follows.
            if (m_client.willRedirect && !m_client.willRedirect(webRequest(next))) {
                cancel();
                return false;
            }
            // willRedirect may itself have called cancel(), so the flag is read again.
            return !m_cancelled;
        }

        void connectionDidReceiveResponse(net::URLConnection&, const net::HTTPURLResponse& response) override
        {
            m_response.URL = response.URL();
            m_response.statusCode = response.statusCode();
            m_response.contentType = response.valueForHTTPHeaderField("Content-Type").value_or("");
            // A new head drops whatever was gathered under an earlier one.
            m_body = {};
        }

        void connectionDidReceiveData(net::URLConnection&, const ns::Data& data) override
        {
            // The connection's limits stop a page past the cap before its bytes come here.
            if (!m_cancelled)
                m_body.append(data);
        }

        void connectionDidFinishLoading(net::URLConnection&) override
        {
            // Released before the client is called, so a cancel() from inside didLoad only sets
            // the flag.
            m_connection = nullptr;
            if (!m_cancelled && m_client.didLoad)
                m_client.didLoad(m_response, m_body);
        }

        void connectionDidFailWithError(net::URLConnection&, const ns::Error& error) override
        {
            m_connection = nullptr;
            if (!m_cancelled && m_client.didFail)
                m_client.didFail(error);
        }

    private:
        ui::WebResourceLoader::Client m_client;
        std::shared_ptr<net::URLConnection> m_connection;
        ui::WebResponse m_response;
        ns::Data m_body;
        bool m_cancelled { false };
    };

} // namespace

std::shared_ptr<ui::WebResourceLoader::Load> WebResourceNetworkLoader::start(
    const ui::WebRequest& request, Client client)
{
    auto connection = std::make_shared<Connection>(std::move(client));
    connection->begin(request, connection);
    return connection;
}

void WebResourceNetworkLoader::install()
{
    // A loader of this class already in place is kept, so repeated calls change nothing; any other
    // loader is replaced.
    if (!std::dynamic_pointer_cast<WebResourceNetworkLoader>(ui::WebView::resourceLoader()))
        ui::WebView::setResourceLoader(std::make_shared<WebResourceNetworkLoader>());
}

} // namespace dev
