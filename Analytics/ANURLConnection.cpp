#include "Analytics/ANURLConnection.h"

#include "Analytics/ANThread.h"
#include "net/HTTPReadStream.h"
#include "net/NetError.h"
#include "ns/DispatchQueue.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ns/URL.h"

#include <atomic>

namespace {
std::atomic<bool> s_dryRun { false };
std::atomic<double> s_timeout { ANURLConnection::kDefaultTimeout };

constexpr unsigned kEvents = net::HTTPReadStream::OpenCompleted | net::HTTPReadStream::HasBytesAvailable
    | net::HTTPReadStream::ErrorOccurred | net::HTTPReadStream::EndEncountered;
}

void ANURLConnection::setDryRun(bool dryRun) { s_dryRun.store(dryRun); }

bool ANURLConnection::dryRun() { return s_dryRun.load(); }

void ANURLConnection::setTimeout(double seconds) { s_timeout.store(seconds); }

double ANURLConnection::timeout() { return s_timeout.load(); }

ANURLConnection::ANURLConnection(
    net::HTTPRequestMessage request, std::shared_ptr<ns::DispatchQueue> completionQueue, CompletionHandler handler)
    : m_request(std::move(request))
    , m_completionQueue(std::move(completionQueue))
    , m_completionHandler(std::move(handler))
{
}

ANURLConnection::~ANURLConnection()
{
    if (m_stream)
        m_stream->close();
}

std::shared_ptr<ANURLConnection> ANURLConnection::create(
    net::HTTPRequestMessage request, std::shared_ptr<ns::DispatchQueue> completionQueue, CompletionHandler handler)
{
    std::shared_ptr<ANURLConnection> connection(
        new ANURLConnection(std::move(request), std::move(completionQueue), std::move(handler)));
    ANThread::perform([connection] { connection->start(); }, ns::WaitUntilDone::No);
    return connection;
}

void ANURLConnection::start()
{
    if (m_finished)
        return;
    if (dryRun()) {
        m_response = Response { 200, {} };
        m_data = {};
        finish(std::nullopt);
        return;
    }
    std::weak_ptr<ANURLConnection> weak = weak_from_this();
    m_timeoutTimer = ns::Timer::create(timeout(), ns::Timer::Repeats::No, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->finish(net::networkError(net::kCFURLErrorTimedOut, "The request timed out."));
    });
    ANThread::runLoop()->addTimer(m_timeoutTimer, ns::RunLoopDefaultMode);
    open(m_request);
}

void ANURLConnection::open(net::HTTPRequestMessage message)
{
    closeStream();
    m_response.reset();
    m_data = {};
    m_stream = net::HTTPReadStream::create(std::move(message));
    // The stream's client holds the connection until the request ends (closeStream drops it).
    auto self = shared_from_this();
    m_stream->setClient(kEvents, [self](net::HTTPReadStream::Event event) { self->handleEvent(event); });
    m_stream->schedule(ANThread::runLoop(), ns::RunLoopDefaultMode);
    if (!m_stream->open())
        finish(m_stream->error().value_or(net::networkError(net::kCFURLErrorUnsupportedURL, "unsupported URL")));
}

void ANURLConnection::handleEvent(unsigned event)
{
    if (m_finished || !m_stream)
        return;
    auto protect = shared_from_this();
    if (event == net::HTTPReadStream::ErrorOccurred) {
        finish(m_stream->error().value_or(net::networkError(net::kCFErrorHTTPConnectionLost, "connection lost")));
        return;
    }
    if (!m_response && !takeResponseHead())
        return;
    if (!drainBody()) {
        finish(net::networkError(net::kCFErrorHTTPParseFailure, "The response is too large."));
        return;
    }
    if (event == net::HTTPReadStream::EndEncountered && !m_finished)
        finish(std::nullopt);
}

// Notes the response once its head is complete; follows a redirect instead when it is one.
// Answers false when the exchange moved on to another request.
bool ANURLConnection::takeResponseHead()
{
    auto head = m_stream->responseHeader();
    if (!head || !head->headerComplete)
        return false;
    int status = head->statusCode;
    auto location = head->headers.get("Location");
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location;
    if (redirect && m_redirects < kMaxRedirects) {
        auto base = ns::URL::URLWithString(m_stream->message().url());
        auto target = base ? ns::URL::URLWithString(*location, *base) : std::nullopt;
        bool keepsBody = status == 307 || status == 308;
        auto next = target ? net::HTTPRequestMessage::create(
                        keepsBody ? m_stream->message().method() : std::string("GET"), target->absoluteString())
                           : std::nullopt;
        if (next) {
            for (const auto& [name, value] : m_stream->message().headers().fields()) {
                if (net::equalsIgnoringCase(name, "Host"))
                    continue;
                if (!keepsBody
                    && (net::equalsIgnoringCase(name, "Content-Length")
                        || net::equalsIgnoringCase(name, "Content-Encoding")))
                    continue;
                next->setHeader(name, value);
            }
            if (keepsBody)
                next->setBody(m_stream->message().body());
            ++m_redirects;
            open(std::move(*next));
            return false;
        }
    }
    m_response = Response { status, head->headers };
    return true;
}

bool ANURLConnection::drainBody()
{
    uint8_t buffer[4096];
    while (m_stream && m_stream->hasBytesAvailable()) {
        long count = m_stream->read(buffer, sizeof buffer);
        if (count <= 0)
            break;
        if (m_data.length() + size_t(count) > kMaxBodyLength)
            return false;
        m_data.append(buffer, size_t(count));
    }
    return true;
}

void ANURLConnection::cancel()
{
    auto self = shared_from_this();
    ANThread::perform(
        [self] {
            self->m_data = {};
            self->finish(std::nullopt);
        },
        ns::WaitUntilDone::No);
}

void ANURLConnection::closeStream()
{
    if (!m_stream)
        return;
    m_stream->setClient(0, {});
    m_stream->unscheduleFromAll();
    m_stream->close();
    m_stream.reset();
}

void ANURLConnection::finish(std::optional<ns::Error> error)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_timeoutTimer) {
        m_timeoutTimer->invalidate();
        m_timeoutTimer.reset();
    }
    closeStream();
    auto handler = std::move(m_completionHandler);
    m_completionHandler = nullptr;
    if (!handler)
        return;
    auto response = m_response;
    auto data = m_data;
    auto deliver = [handler = std::move(handler), response = std::move(response), data = std::move(data),
                       error = std::move(error)] { handler(response, data, error); };
    if (m_completionQueue)
        m_completionQueue->async(std::move(deliver));
    else
        deliver();
}
