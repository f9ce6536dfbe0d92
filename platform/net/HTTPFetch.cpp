/*
 * Runs one HTTP exchange from start() to its completion on a single run loop. start() arms a timer
 * and opens a stream, whose events come into handleEvent(); that takes the head, drains the body
 * and ends in finish(). A redirect goes back through open() with a new stream, while the timer and
 * the redirect count carry on from the first request. finish() and cancel() both go through
 * stop(), which sets m_finished so that later events do nothing.
 */
#include "net/HTTPFetch.h"

#include "net/HTTPReadStream.h"
#include "net/NetError.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ns/URL.h"

namespace net {

namespace {

    constexpr unsigned kEvents = HTTPReadStream::OpenCompleted | HTTPReadStream::HasBytesAvailable
        | HTTPReadStream::ErrorOccurred | HTTPReadStream::EndEncountered;

    bool isRedirect(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

} // namespace

HTTPFetch::HTTPFetch(
    HTTPRequestMessage request, std::shared_ptr<ns::RunLoop> runLoop, Options options, Completion completion)
    : m_request(std::move(request))
    , m_runLoop(std::move(runLoop))
    , m_options(std::move(options))
    , m_completion(std::move(completion))
{
}

HTTPFetch::~HTTPFetch()
{
    if (m_stream)
        m_stream->close();
}

std::shared_ptr<HTTPFetch> HTTPFetch::create(
    HTTPRequestMessage request, std::shared_ptr<ns::RunLoop> runLoop, Options options, Completion completion)
{
    return std::shared_ptr<HTTPFetch>(
        new HTTPFetch(std::move(request), std::move(runLoop), std::move(options), std::move(completion)));
}

void HTTPFetch::start()
{
    if (m_finished || !m_request)
        return;
    std::weak_ptr<HTTPFetch> weak = weak_from_this();
    // Real time: a device whose clock is set on or back (or that slept) with the request out must not
    // give up on an answer still on its way, nor wait on for one that never comes.
    m_timeoutTimer = ns::Timer::createOnMonotonicClock(m_options.timeout, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->timeOut();
    });
    m_runLoop->addTimer(m_timeoutTimer, m_options.mode);
    auto request = std::move(*m_request);
    // A moved-from optional still holds a value, so this reset is what makes a second start()
    // return at the check above.
    m_request.reset();
    open(std::move(request));
}

void HTTPFetch::open(HTTPRequestMessage message)
{
    closeStream();
    m_result = {};
    m_stream = HTTPReadStream::create(std::move(message));
    // The stream's client keeps the fetch alive until it ends (closeStream drops it).
    auto self = shared_from_this();
    m_stream->setClient(kEvents, [self](HTTPReadStream::Event event) { self->handleEvent(event); });
    m_stream->schedule(m_runLoop, m_options.mode);
    if (!m_stream->open()) {
        auto error = m_stream->error().value_or(networkError(kCFURLErrorUnsupportedURL, "unsupported URL"));
        m_runLoop->perform([self, error] { self->finish(error); }, { m_options.mode });
    }
}

void HTTPFetch::handleEvent(unsigned event)
{
    if (m_finished || !m_stream)
        return;
    auto protect = shared_from_this();
    if (event == HTTPReadStream::ErrorOccurred) {
        finish(m_stream->error().value_or(networkError(kCFErrorHTTPConnectionLost, "connection lost")));
        return;
    }
    // statusCode doubles as the mark that the head was taken. After a redirect takeResponseHead()
    // answers false, so this event, which belonged to the old stream, does not go on to read the
    // new one.
    if (!m_result.statusCode && !takeResponseHead())
        return;
    if (!drainBody()) {
        finish(networkError(kCFErrorHTTPParseFailure, "The response is too large."));
        return;
    }
    if (event == HTTPReadStream::EndEncountered && !m_finished)
        finish(std::nullopt);
}

bool HTTPFetch::takeResponseHead()
{
    auto head = m_stream->responseHeader();
    if (!head || !head->headerComplete)
        return false;
    int status = head->statusCode;
    auto location = head->headers.get("Location");
    // With maxRedirects at 16 the seventeenth redirect is not followed: it falls through and
    // becomes the final response, as does one whose Location gives no usable request.
    if (isRedirect(status) && location && m_redirects < m_options.maxRedirects) {
        // The message lives in the current stream, which open() lets go, so all that the next
        // request needs is copied before that call.
        const auto& sent = m_stream->message();
        auto base = ns::URL::URLWithString(sent.url());
        auto target = base ? ns::URL::URLWithString(*location, *base) : std::nullopt;
        bool keepsBody = status == 307 || status == 308;
        auto next = target
            ? HTTPRequestMessage::create(keepsBody ? sent.method() : std::string("GET"), target->absoluteString())
            : std::nullopt;
        if (next) {
            for (const auto& [name, value] : sent.headers().fields()) {
                // The old Host names the server just left; without it serializeHead() writes the
                // one for the new URL.
                if (equalsIgnoringCase(name, "Host"))
                    continue;
                if (!keepsBody
                    && (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Content-Encoding")))
                    continue;
                next->setHeader(name, value);
            }
            if (keepsBody)
                next->setBody(sent.body());
            ++m_redirects;
            open(std::move(*next));
            return false;
        }
    }
    m_result.statusCode = status;
    m_result.headers = head->headers;
    m_result.body = {};
    return true;
}

bool HTTPFetch::drainBody()
{
    uint8_t buffer[8192];
    while (m_stream && m_stream->hasBytesAvailable()) {
        long count = m_stream->read(buffer, sizeof buffer);
        if (count <= 0)
            break;
        // Checked before appending: with a limit of 100 and 96 bytes held, a chunk of 4 fits,
        // while one of 5 fails the fetch and leaves the 96 in the result.
        if (m_result.body.length() + size_t(count) > m_options.maxBodyLength)
            return false;
        m_result.body.append(buffer, size_t(count));
    }
    return true;
}

void HTTPFetch::timeOut()
{
    if (m_finished)
        return;
    auto protect = shared_from_this();
    // The answer may be waiting in the socket: a run loop fires due timers before it reads sockets.
    // An answer that came is taken, not called a time-out: the client would send the request again.
    if (m_stream)
        m_stream->readArrivedBytes();
    // readArrivedBytes() delivers events before it returns, so a whole answer has already called
    // finish(); a partial one, or a redirect just followed, still times out.
    if (!m_finished)
        finish(networkError(kCFURLErrorTimedOut, "The request timed out."));
}

// The caller must hold its own reference: stop() drops the one the stream's client held, and
// m_result is read after it.
HTTPFetch::Result HTTPFetch::cancel()
{
    m_completion = nullptr;
    stop();
    return m_result;
}

void HTTPFetch::closeStream()
{
    if (!m_stream)
        return;
    // Clearing the client releases its reference to the fetch, so callers need another one.
    // Unscheduling comes before close(), which empties the list it walks.
    m_stream->setClient(0, {});
    m_stream->unscheduleFromAll();
    m_stream->close();
    m_stream.reset();
}

void HTTPFetch::stop()
{
    m_finished = true;
    m_request.reset();
    if (m_timeoutTimer) {
        m_timeoutTimer->invalidate();
        m_timeoutTimer.reset();
    }
    closeStream();
}

void HTTPFetch::finish(std::optional<ns::Error> error)
{
    if (m_finished)
        return;
    auto protect = shared_from_this();
    stop();
    // The function moves to a local so that a completion that calls cancel() does not destroy
    // itself while it runs.
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    if (!completion)
        return;
    m_result.error = std::move(error);
    completion(m_result);
}

} // namespace net
