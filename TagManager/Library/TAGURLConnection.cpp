#include "TagManager/Library/TAGURLConnection.h"

#include "net/HTTPMessage.h"
#include "net/HTTPReadStream.h"
#include "net/NetError.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ns/URL.h"

#include <mutex>
#include <unordered_set>

namespace {

// The connections under way: each is kept alive by this set until it ends, as the platform keeps
// a running connection, so a request still in flight when its owner goes is never left dangling.
std::mutex s_runningLock;
// Guards (s_runningLock): s_running.
auto* s_running = new std::unordered_set<std::shared_ptr<TAGURLConnection>>;

constexpr unsigned kEvents = net::HTTPReadStream::OpenCompleted | net::HTTPReadStream::HasBytesAvailable
    | net::HTTPReadStream::ErrorOccurred | net::HTTPReadStream::EndEncountered;
}

TAGURLConnection::TAGURLConnection(std::shared_ptr<ns::RunLoop> runLoop, Completion completion)
    : m_runLoop(std::move(runLoop))
    , m_completion(std::move(completion))
{
}

TAGURLConnection::~TAGURLConnection()
{
    if (m_stream)
        m_stream->close();
}

std::shared_ptr<TAGURLConnection> TAGURLConnection::start(
    const std::string& url, const Headers& headers, std::shared_ptr<ns::RunLoop> runLoop, Completion completion)
{
    std::shared_ptr<TAGURLConnection> connection(new TAGURLConnection(runLoop, std::move(completion)));
    {
        std::lock_guard guard(s_runningLock);
        s_running->insert(connection);
    }
    auto message = net::HTTPRequestMessage::create("GET", url);
    if (!message) {
        // The caller hears of it on a later turn, as of every other outcome.
        runLoop->perform(
            [connection] { connection->finish(net::networkError(net::kCFURLErrorUnsupportedURL, "unsupported URL")); });
        return connection;
    }
    for (const auto& [name, value] : headers)
        message->setHeader(name, value);
    std::weak_ptr<TAGURLConnection> weak = connection;
    connection->m_timeoutTimer = ns::Timer::create(kTimeout, ns::Timer::Repeats::No, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->finish(net::networkError(net::kCFURLErrorTimedOut, "The request timed out."));
    });
    runLoop->addTimer(connection->m_timeoutTimer, ns::RunLoopCommonModes);
    connection->open(std::move(*message));
    return connection;
}

void TAGURLConnection::open(net::HTTPRequestMessage message)
{
    closeStream();
    m_result = {};
    m_stream = net::HTTPReadStream::create(std::move(message));
    // The stream's client keeps the connection alive until the request ends (closeStream drops it).
    auto self = shared_from_this();
    m_stream->setClient(kEvents, [self](net::HTTPReadStream::Event event) { self->handleEvent(event); });
    m_stream->schedule(m_runLoop, std::string(ns::RunLoopCommonModes));
    if (!m_stream->open()) {
        auto error = m_stream->error().value_or(net::networkError(net::kCFURLErrorUnsupportedURL, "unsupported URL"));
        m_runLoop->perform([self, error] { self->finish(error); });
    }
}

void TAGURLConnection::handleEvent(unsigned event)
{
    if (m_finished || !m_stream)
        return;
    auto protect = shared_from_this();
    if (event == net::HTTPReadStream::ErrorOccurred) {
        finish(m_stream->error().value_or(net::networkError(net::kCFErrorHTTPConnectionLost, "connection lost")));
        return;
    }
    if (!m_result.statusCode && !takeResponseHead())
        return;
    if (!drainBody()) {
        finish(net::networkError(net::kCFErrorHTTPParseFailure, "The response is too large."));
        return;
    }
    if (event == net::HTTPReadStream::EndEncountered && !m_finished)
        finish(std::nullopt);
}

// Notes the status once the head is complete, or follows a redirect; false when the exchange moved
// on to another request or the head is not complete yet.
bool TAGURLConnection::takeResponseHead()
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
        auto next = target ? net::HTTPRequestMessage::create("GET", target->absoluteString()) : std::nullopt;
        if (next) {
            for (const auto& [name, value] : m_stream->message().headers().fields()) {
                if (!net::equalsIgnoringCase(name, "Host"))
                    next->setHeader(name, value);
            }
            ++m_redirects;
            open(std::move(*next));
            return false;
        }
    }
    m_result.statusCode = status;
    m_result.body = {};
    return true;
}

bool TAGURLConnection::drainBody()
{
    uint8_t buffer[8192];
    while (m_stream && m_stream->hasBytesAvailable()) {
        long count = m_stream->read(buffer, sizeof buffer);
        if (count <= 0)
            break;
        if (m_result.body.length() + size_t(count) > kMaxBodyLength)
            return false;
        m_result.body.append(buffer, size_t(count));
    }
    return true;
}

void TAGURLConnection::cancel()
{
    m_completion = nullptr;
    finish(std::nullopt);
}

void TAGURLConnection::closeStream()
{
    if (!m_stream)
        return;
    m_stream->setClient(0, {});
    m_stream->unscheduleFromAll();
    m_stream->close();
    m_stream.reset();
}

void TAGURLConnection::finish(std::optional<ns::Error> error)
{
    if (m_finished)
        return;
    m_finished = true;
    auto protect = shared_from_this();
    {
        std::lock_guard guard(s_runningLock);
        s_running->erase(protect);
    }
    if (m_timeoutTimer) {
        m_timeoutTimer->invalidate();
        m_timeoutTimer.reset();
    }
    closeStream();
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    if (!completion)
        return;
    m_result.error = std::move(error);
    completion(m_result);
}
