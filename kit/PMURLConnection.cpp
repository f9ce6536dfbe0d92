#include "kit/PMURLConnection.h"

#include "kit/QVLoadPolicy.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ui/Application.h"

#include <charconv>
#include <thread>

std::shared_ptr<PMURLConnection> PMURLConnection::create(net::URLRequest request, CompletionHandler handler)
{
    return std::shared_ptr<PMURLConnection>(new PMURLConnection(std::move(request), std::move(handler)));
}

PMURLConnection::PMURLConnection(net::URLRequest request, CompletionHandler handler)
    : m_urlRequest(std::move(request))
    , m_completionHandler(std::move(handler))
    , m_maximumBodyLength(QVLoadPolicy::kMaxDownloadLength)
{
}

PMURLConnection::~PMURLConnection() = default;

std::shared_ptr<net::URLConnection> PMURLConnection::connection() const
{
    std::lock_guard lock(m_lock);
    return m_connection;
}

uint64_t PMURLConnection::receivedLength() const
{
    std::lock_guard lock(m_lock);
    return m_receivedData ? m_receivedData->length() : 0;
}

void PMURLConnection::start()
{
    // Each load switches the status bar's indicator on, and off when it ends, without counting.
    ui::Application::setNetworkActivityIndicatorVisible(true);
    willChangeValueForKey(Key::IsExecuting);
    m_executing = true;
    didChangeValueForKey(Key::IsExecuting);
    auto self = std::static_pointer_cast<PMURLConnection>(shared_from_this());
    auto endOnMain = [self](std::optional<ns::Error> error) {
        ns::performOnMainThread([self, error] { self->end(error); }, ns::WaitUntilDone::No);
    };
    if (m_cancelled)
        return endOnMain(ns::Error::withDescription(net::NSURLErrorDomain, net::NSURLErrorCancelled, "cancelled"));
    if (!net::URLConnection::canHandleRequest(m_urlRequest))
        return endOnMain(
            ns::Error::withDescription(net::NSURLErrorDomain, net::NSURLErrorUnsupportedURL, "unsupported URL"));
    auto connection = net::URLConnection::create(m_urlRequest, self, net::URLConnection::StartImmediately::No);
    connection->setLimits(QVLoadPolicy::limits(m_maximumBodyLength));
    connection->setProxyResolver(QVLoadPolicy::proxyResolver());
    {
        // A cancel that came after the check above found no connection to stop, and has already
        // sent the operation its end: the connection must not start. cancel() raises the flag
        // before it takes the lock, so one of the two sees the other.
        std::lock_guard lock(m_lock);
        if (m_cancelled)
            return;
        m_connection = connection;
    }
    // The load is the main run loop's; opening it (looking the host up and connecting, which may
    // take seconds) is not: the main thread never waits for the network.
    connection->scheduleInRunLoop(ns::RunLoop::main(), ns::RunLoopDefaultMode);
    if (ns::Thread::isMainThread())
        std::thread([connection] { connection->start(); }).detach();
    else
        connection->start();
}

void PMURLConnection::connectionDidReceiveResponse(net::URLConnection&, const net::HTTPURLResponse& response)
{
    if (m_cancelled)
        return;
    auto length = response.expectedContentLength();
    m_contentLength = length < 0 ? 0 : uint32_t(length);
    m_statusCode = response.statusCode();
    std::lock_guard lock(m_lock);
    m_urlResponse = response;
    m_receivedData = ns::Data();
}

void PMURLConnection::connectionDidReceiveData(net::URLConnection&, const ns::Data& data)
{
    if (m_cancelled)
        return;
    uint32_t received;
    {
        std::lock_guard lock(m_lock);
        if (!m_receivedData)
            m_receivedData = ns::Data();
        m_receivedData->append(data);
        received = uint32_t(m_receivedData->length());
    }
    // Not clamped: without a length the fraction is infinite, a longer body goes past 1.
    if (m_receivingTracker)
        m_receivingTracker(float(received) / float(m_contentLength));
}

void PMURLConnection::connectionDidSendBodyData(
    net::URLConnection&, int64_t, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite)
{
    if (m_cancelled)
        return;
    if (m_sendingTracker)
        m_sendingTracker(float(int32_t(totalBytesWritten)) / float(int32_t(totalBytesExpectedToWrite)));
}

void PMURLConnection::connectionDidFinishLoading(net::URLConnection&)
{
    if (m_cancelled)
        return;
    end(std::nullopt);
}

void PMURLConnection::connectionDidFailWithError(net::URLConnection&, const ns::Error& error)
{
    if (m_cancelled)
        return;
    // A connection that cannot be opened fails on the thread that opened it; the handler still
    // hears it on the main thread.
    if (!ns::Thread::isMainThread()) {
        auto self = std::static_pointer_cast<PMURLConnection>(shared_from_this());
        ns::performOnMainThread([self, error] { self->end(error); }, ns::WaitUntilDone::No);
        return;
    }
    end(error);
}

void PMURLConnection::cancel()
{
    willChangeValueForKey(Key::IsCancelled);
    m_cancelled = true;
    didChangeValueForKey(Key::IsCancelled);
    if (auto connection = this->connection())
        connection->cancel();
    // The caller waits for an answer: a cancelled load still ends with one, as an error. An
    // operation that never started answers when its queue starts it (or here, when it runs).
    if (m_executing) {
        auto self = std::static_pointer_cast<PMURLConnection>(shared_from_this());
        ns::performOnMainThread(
            [self] {
                self->end(ns::Error::withDescription(net::NSURLErrorDomain, net::NSURLErrorCancelled, "cancelled"));
            },
            ns::WaitUntilDone::No);
    }
}

void PMURLConnection::end(std::optional<ns::Error> error)
{
    if (m_ended.exchange(true))
        return;
    CompletionHandler handler;
    std::optional<ns::Data> data;
    std::optional<net::HTTPURLResponse> response;
    {
        std::lock_guard lock(m_lock);
        handler = std::move(m_completionHandler);
        data = m_receivedData;
        response = m_urlResponse;
        m_connection.reset();
    }
    if (handler)
        handler(data, response, error);
    completeOperation();
    m_load.reset();
}

void PMURLConnection::completeOperation()
{
    ui::Application::setNetworkActivityIndicatorVisible(false);
    willChangeValueForKey(Key::IsFinished);
    willChangeValueForKey(Key::IsExecuting);
    m_executing = false;
    m_finished = true;
    didChangeValueForKey(Key::IsExecuting);
    didChangeValueForKey(Key::IsFinished);
}
