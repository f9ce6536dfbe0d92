/*
 * Loads one HTTP or HTTPS request and reports its progress to a delegate. start() arms the
 * deadline and opens a stream, directly or after a resolver has picked a proxy. Stream events then
 * pass through handleEvent(), which delivers the head, follows redirects by opening a new stream,
 * and hands over the body in slices. finish(), fail() and cancel() meet in end(), where the atomic
 * m_ended lets a single caller win and take the delegate. The state they share is copied out under
 * m_lock, so delegate calls run without it. A synchronous load runs the same path while turning
 * the calling thread's run loop in a mode of its own.
 */
#include "net/URLConnection.h"

#include "net/HTTPReadStream.h"
#include "net/Inflater.h"
#include "net/NetError.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/DispatchQueue.h"
#include "ns/MainThreadChecker.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ns/URL.h"

#include <algorithm>
#include <charconv>

namespace net {

namespace {

    // Doubles as a marker: openStream() compares the connection's mode with it to decide whether
    // the resolver may block the current thread.
    constexpr const char* kSynchronousMode = "net.URLConnection.synchronous";

    ns::Error urlError(int code, std::string description)
    {
        return ns::Error::withDescription(NSURLErrorDomain, code, std::move(description));
    }

    ns::Error bodyTooLarge()
    {
        return urlError(NSURLErrorDataLengthExceedsMaximum, "The answer is longer than the load may take.");
    }

    // Other 3xx answers, such as 304, are delivered as ordinary responses.
    bool isRedirect(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

} // namespace

// The address is stored as given; start() checks it later through canHandleRequest().
URLRequest URLRequest::requestWithURL(std::string url, CachePolicy policy, double timeoutInterval)
{
    URLRequest request;
    request.m_url = std::move(url);
    request.m_cachePolicy = policy;
    request.m_timeoutInterval = timeoutInterval;
    return request;
}

// Answers -1 when the length is missing or unusable. The whole trimmed text must be one number:
// "1024" gives 1024, while "10, 10", "-5" and a value too large for int64_t all give -1.
int64_t HTTPURLResponse::expectedContentLength() const
{
    auto value = m_headers.get("Content-Length");
    if (!value)
        return -1;
    auto text = trimWhitespace(*value);
    int64_t length = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size() || length < 0)
        return -1;
    return length;
}

bool URLConnection::canHandleRequest(const URLRequest& request)
{
    auto parts = URLParts::parse(request.URL());
    return parts && !parts->host.empty() && (parts->scheme == "http" || parts->scheme == "https");
}

URLConnection::URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate)
    : m_request(std::move(request))
    , m_delegate(std::move(delegate))
{
}

// Tells the delegate nothing. It detaches the stream's callback and closes the stream in case the
// connection is dropped before its load ends.
URLConnection::~URLConnection() { closeStream(); }

std::shared_ptr<URLConnection> URLConnection::create(
    URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate, StartImmediately startImmediately)
{
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership has to
    // exist before start(), which relies on shared_from_this().
    auto connection = std::shared_ptr<URLConnection>(new URLConnection(std::move(request), std::move(delegate)));
    if (startImmediately == StartImmediately::Yes) {
        connection->scheduleInRunLoop(ns::RunLoop::current(), ns::RunLoopDefaultMode);
        connection->start();
    }
    return connection;
}

// The run loop is held weakly, so a connection does not keep it alive; each later use has to lock
// it and cope with its absence. Streams and timers take the loop and mode when they are created,
// so a call made after start() does not move those already scheduled.
void URLConnection::scheduleInRunLoop(const std::shared_ptr<ns::RunLoop>& runLoop, std::string mode)
{
    std::lock_guard lock(m_lock);
    m_runLoop = runLoop;
    m_mode = std::move(mode);
}

void URLConnection::setProxyResolver(ProxyResolver resolver)
{
    std::lock_guard lock(m_lock);
    m_proxyResolver = std::move(resolver);
}

void URLConnection::setLimits(Limits limits)
{
    std::lock_guard lock(m_lock);
    m_limits = limits;
}

// Takes effect once: a second call, or a call after cancel(), returns without doing anything.
void URLConnection::start()
{
    {
        std::lock_guard lock(m_lock);
        if (m_started || m_ended)
            return;
        m_started = true;
        m_load = NetworkActivity::beginLoad();
        // Nobody scheduled the connection, or its loop is gone: the calling thread's loop in the
        // default mode is used.
        if (m_runLoop.expired()) {
            m_runLoop = ns::RunLoop::current();
            m_mode = ns::RunLoopDefaultMode;
        }
    }
    if (!canHandleRequest(m_request)) {
        // Reported on the run loop like every other end, never from inside start().
        auto self = shared_from_this();
        if (auto runLoop = m_runLoop.lock())
            runLoop->perform([self] { self->fail(urlError(NSURLErrorUnsupportedURL, "unsupported URL")); }, { m_mode });
        return;
    }
    // Armed before the stream is opened so that the time spent choosing a proxy counts against the
    // deadline.
    startDeadline();
    openStream(m_request.URL(), m_request.HTTPMethod(), true);
}

// Settles the proxy in one of three ways: none without a resolver, asked on this thread for a
// synchronous load, or asked on a worker that then returns to the run loop. It runs again for each
// redirect followed, so every address gets its own choice.
void URLConnection::openStream(const std::string& url, const std::string& method, bool withBody)
{
    ProxyResolver resolver;
    std::weak_ptr<ns::RunLoop> weakRunLoop;
    std::string mode;
    std::stop_token stop;
    {
        std::lock_guard lock(m_lock);
        resolver = m_proxyResolver;
        weakRunLoop = m_runLoop;
        mode = m_mode;
        stop = m_proxyStop.get_token();
    }
    if (!resolver)
        return openStreamThrough(url, method, withBody, std::nullopt);
    // A synchronous load holds its thread until it ends anyway.
    if (mode == kSynchronousMode)
        return openStreamThrough(url, method, withBody, resolver(url, stop));
    // The resolver may fetch and run a script for seconds a server decides: the run loop's thread,
    // often the main one, does not wait for it. The idle time-out runs from now, the deadline from
    // start(); a connection that ends meanwhile raises `stop` and opens nothing.
    touchTimer();
    std::weak_ptr<URLConnection> weakThis = shared_from_this();
    ns::DispatchQueue::global()->async(
        [weakThis, weakRunLoop, mode, stop, resolver = std::move(resolver), url, method, withBody] {
            // The load may have ended while this work sat in the queue, so `stop` is looked at
            // before the resolver runs and again after it.
            if (stop.stop_requested())
                return;
            auto proxy = resolver(url, stop);
            if (stop.stop_requested())
                return;
            auto runLoop = weakRunLoop.lock();
            if (!runLoop) {
                if (auto self = weakThis.lock())
                    self->fail(urlError(NSURLErrorCancelled, "no run loop"));
                return;
            }
            // The stream is opened on the run loop, not on the worker. openStreamThrough() looks
            // at m_ended once more, since the connection can end before this turn comes.
            runLoop->perform(
                [weakThis, url, method, withBody, proxy = std::move(proxy)] {
                    if (auto self = weakThis.lock())
                        self->openStreamThrough(url, method, withBody, proxy);
                },
                { mode });
        });
}

// Builds the message from the original request's fields but with the address and method passed in,
// which differ from the original after a redirect. Every failure here goes through fail(), which
// also closes a stream already stored in m_stream.
void URLConnection::openStreamThrough(
    const std::string& url, const std::string& method, bool withBody, std::optional<HTTPReadStream::Proxy> proxy)
{
    if (m_ended)
        return;
    auto message = HTTPRequestMessage::create(method, url);
    if (!message) {
        fail(urlError(NSURLErrorBadURL, "bad URL"));
        return;
    }
    for (auto& field : m_request.allHTTPHeaderFields().fields())
        message->setHeader(field.first, field.second);
    // `withBody` is false after a redirect that turns the request into a GET, so the body stays
    // behind.
    if (withBody && !m_request.HTTPBody().isEmpty()) {
        message->setBody(m_request.HTTPBody());
        message->setHeader("Content-Length", std::to_string(m_request.HTTPBody().length()));
    }
    auto stream = HTTPReadStream::create(std::move(*message));
    {
        std::lock_guard lock(m_lock);
        // A transfer-coded body stops decoding at the cap, not at the process-wide bound.
        if (m_limits.maximumBodyLength)
            stream->setMaxDecodedBodyLength(m_limits.maximumBodyLength);
    }
    stream->setProxy(std::move(proxy));
    // The connection owns the stream and the stream owns this callback. A strong reference here
    // would form a cycle that kept both alive.
    std::weak_ptr<URLConnection> weakThis = shared_from_this();
    stream->setClient(
        HTTPReadStream::HasBytesAvailable | HTTPReadStream::ErrorOccurred | HTTPReadStream::EndEncountered,
        [weakThis](HTTPReadStream::Event event) {
            if (auto self = weakThis.lock())
                self->handleEvent(event);
        });
    std::shared_ptr<ns::RunLoop> runLoop;
    {
        std::lock_guard lock(m_lock);
        // Cancelled while it was being started on another thread: end() found no stream to close,
        // so none may open now. (An end after this point closes the stream it finds here.)
        if (m_ended)
            return;
        m_currentURL = url;
        m_currentMethod = method;
        // The new stream brings a head of its own; with the flag still set,
        // deliverHeadIfComplete() would skip it.
        m_headDelivered = false;
        m_stream = stream;
        runLoop = m_runLoop.lock();
    }
    if (!runLoop) {
        fail(urlError(NSURLErrorCancelled, "no run loop"));
        return;
    }
    // Scheduling and the idle timer come before open(), so events have a loop to arrive on and the
    // time-out already covers connecting.
    stream->schedule(runLoop, m_mode);
    touchTimer();
    if (!stream->open()) {
        fail(stream->error().value_or(urlError(NSURLErrorBadURL, "the connection could not be opened")));
        return;
    }
}

// Starts the idle time-out on first use and pushes it back afterwards. With an interval of 60
// seconds, an event at second 50 moves the expiry to second 110.
void URLConnection::touchTimer()
{
    std::lock_guard lock(m_lock);
    // Time-outs run on the monotonic clock: a clock set on or back during the load neither ends it
    // early nor lets a silent server keep it for ever.
    if (m_timer) {
        m_timer->setFireDateFromNow(m_request.timeoutInterval());
        return;
    }
    auto runLoop = m_runLoop.lock();
    if (!runLoop)
        return;
    std::weak_ptr<URLConnection> weakThis = shared_from_this();
    m_timer = ns::Timer::createOnMonotonicClock(m_request.timeoutInterval(), [weakThis](ns::Timer&) {
        if (auto self = weakThis.lock())
            self->fail(urlError(NSURLErrorTimedOut, "The request timed out."));
    });
    runLoop->addTimer(m_timer, m_mode);
}

// Unlike the idle timer, this one is set once and not renewed, neither by traffic nor by
// redirects. An interval of zero or less sets no deadline.
void URLConnection::startDeadline()
{
    std::lock_guard lock(m_lock);
    auto runLoop = m_runLoop.lock();
    if (m_limits.deadlineInterval <= 0 || !runLoop)
        return;
    std::weak_ptr<URLConnection> weakThis = shared_from_this();
    m_deadline = ns::Timer::createOnMonotonicClock(m_limits.deadlineInterval, [weakThis](ns::Timer&) {
        if (auto self = weakThis.lock())
            self->fail(urlError(NSURLErrorTimedOut, "The load took longer than it may."));
    });
    runLoop->addTimer(m_deadline, m_mode);
}

void URLConnection::stopTimer()
{
    std::shared_ptr<ns::Timer> timer;
    std::shared_ptr<ns::Timer> deadline;
    {
        // Both timers are moved out under the lock and invalidated after it is released, so timer
        // code does not run while m_lock is held. A second call finds null pointers and does
        // nothing.
        std::lock_guard lock(m_lock);
        timer = std::move(m_timer);
        deadline = std::move(m_deadline);
    }
    if (timer)
        timer->invalidate();
    if (deadline)
        deadline->invalidate();
}

void URLConnection::closeStream()
{
    std::shared_ptr<HTTPReadStream> stream;
    {
        std::lock_guard lock(m_lock);
        stream = std::move(m_stream);
    }
    if (stream) {
        // The callback is removed first, so unscheduling and closing cannot lead back into
        // handleEvent().
        stream->setClient(0, {});
        stream->unscheduleFromAll();
        stream->close();
    }
}

// Handles one event, which may carry several bits, in a fixed order: error, head, body, end. A
// short answer can thus be delivered and finished in a single call.
void URLConnection::handleEvent(unsigned event)
{
    if (m_ended)
        return;
    touchTimer();
    if (event & HTTPReadStream::ErrorOccurred) {
        std::shared_ptr<HTTPReadStream> stream;
        {
            std::lock_guard lock(m_lock);
            stream = m_stream;
        }
        auto error = stream ? stream->error() : std::nullopt;
        uint64_t maximum;
        {
            std::lock_guard lock(m_lock);
            maximum = m_limits.maximumBodyLength;
        }
        // A transfer coding decoded only up to the cap broke the cap, as a plain body past it does.
        if (error && error->domain() == kCFErrorDomainCFNetwork && error->code() == kCFErrorHTTPCodedBodyTooLarge
            && maximum && maximum < defaultMaxInflatedLength())
            return fail(bodyTooLarge());
        fail(error.value_or(networkError(kCFErrorHTTPConnectionLost, "the connection was lost")));
        return;
    }
    // True means this event's stream is no longer current or the load has ended. Going on after a
    // followed redirect whose event also carried EndEncountered would reach finish() with no head
    // delivered and fail the new load.
    if (deliverHeadIfComplete())
        return;
    drainBody();
    if (event & HTTPReadStream::EndEncountered)
        finish();
}

// Answers true whenever the caller must drop the event: a redirect was followed, the load failed
// here, or the delegate ended it during the redirect call. False means go on to the body,
// including when the head is still incomplete or was delivered earlier.
bool URLConnection::deliverHeadIfComplete()
{
    std::shared_ptr<HTTPReadStream> stream;
    {
        std::lock_guard lock(m_lock);
        if (m_headDelivered || !m_stream)
            return false;
        stream = m_stream;
    }
    auto head = stream->responseHeader();
    if (!head || !head->headerComplete)
        return false;
    if (isRedirect(head->statusCode)) {
        if (auto location = head->headers.get("Location")) {
            // Location may be relative, so it is resolved against the address that answered, not
            // the first one requested: "c" received from /a/b leads to /a/c. A target that does
            // not parse or is not http or https leaves the redirect to be delivered as the
            // response.
            auto base = ns::URL::URLWithString(m_currentURL);
            auto target = base ? ns::URL::URLWithString(*location, *base) : std::nullopt;
            auto parts = target ? URLParts::parse(target->absoluteString()) : std::nullopt;
            if (parts && (parts->scheme == "http" || parts->scheme == "https")) {
                // The count rises before the comparison, so 16 redirects are followed and the 17th
                // fails the load.
                if (++m_redirects > kMaximumRedirects) {
                    fail(urlError(NSURLErrorHTTPTooManyRedirects, "too many HTTP redirects"));
                    return true;
                }
                // 307 and 308 repeat the method and body. The others become a GET without a body,
                // except that HEAD stays HEAD: a POST answered with 302 goes on as GET, with 307
                // as POST.
                bool keepMethod = head->statusCode == 307 || head->statusCode == 308;
                auto method = keepMethod || m_currentMethod == "HEAD" ? m_currentMethod : std::string("GET");
                // A copy made for the delegate to look at. What is sent comes from the arguments
                // to openStream() together with m_request, which stays unchanged.
                URLRequest next = m_request;
                next.setURL(target->absoluteString());
                next.setHTTPMethod(method);
                if (!keepMethod)
                    next.setHTTPBody({});
                std::shared_ptr<URLConnectionDelegate> delegate;
                {
                    std::lock_guard lock(m_lock);
                    delegate = m_delegate;
                }
                bool follow = !delegate
                    || delegate->connectionWillSendRequest(
                        *this, next, HTTPURLResponse(m_currentURL, head->statusCode, head->headers));
                // The delegate may have cancelled inside the call; opening another stream would
                // then revive an ended load.
                if (m_ended)
                    return true;
                if (follow) {
                    // The old stream is closed first because the new one may come only after a
                    // resolver has answered, and the old body must not be delivered in the
                    // meantime.
                    closeStream();
                    openStream(target->absoluteString(), method, keepMethod);
                    return true;
                }
            }
        }
    }
    std::shared_ptr<URLConnectionDelegate> delegate;
    uint64_t maximum;
    {
        std::lock_guard lock(m_lock);
        // Set before the delegate is called, so a further event arriving during that call does not
        // deliver the same head twice.
        m_headDelivered = true;
        m_bodyLength = 0;
        delegate = m_delegate;
        maximum = m_limits.maximumBodyLength;
    }
    HTTPURLResponse response(m_currentURL, head->statusCode, head->headers);
    // An answer that announces more than may come is refused before any of it is taken in.
    if (maximum && m_currentMethod != "HEAD" && response.expectedContentLength() > 0
        && uint64_t(response.expectedContentLength()) > maximum) {
        fail(bodyTooLarge());
        return true;
    }
    if (delegate && !m_ended) {
        // Upload progress is reported once, as complete, when the head arrives: a body of 500
        // bytes gives 500, 500, 500.
        auto bodyLength = int64_t(m_request.HTTPBody().length());
        if (bodyLength > 0)
            delegate->connectionDidSendBodyData(*this, bodyLength, bodyLength, bodyLength);
        delegate->connectionDidReceiveResponse(*this, response);
    }
    return false;
}

// Does nothing until the head has been delivered, so the delegate hears of the response before its
// data.
void URLConnection::drainBody()
{
    std::shared_ptr<HTTPReadStream> stream;
    std::shared_ptr<URLConnectionDelegate> delegate;
    {
        std::lock_guard lock(m_lock);
        if (!m_headDelivered)
            return;
        stream = m_stream;
        delegate = m_delegate;
    }
    if (!stream)
        return;
    // One slice per event: the stream announces what is left on a later turn.
    uint8_t buffer[16384];
    size_t sliceLeft = kReadSlice;
    while (!m_ended && sliceLeft > 0) {
        // Four full reads of 16384 bytes use up the 65536-byte slice. After short reads the
        // request shrinks to what is left, so the slice is not overrun.
        long count = stream->read(buffer, std::min(sizeof buffer, sliceLeft));
        // Zero and negative counts just stop the reading; handleEvent() acts on ends and errors
        // from the event bits.
        if (count <= 0)
            break;
        sliceLeft -= size_t(count);
        bool tooLong;
        {
            std::lock_guard lock(m_lock);
            // Counted before delivery, so the piece that crosses the cap is withheld whole. With a
            // cap of 20000 and full reads, the first 16384 bytes are delivered and the second
            // read, making 32768, fails the load.
            m_bodyLength += uint64_t(count);
            tooLong = m_limits.maximumBodyLength && m_bodyLength > m_limits.maximumBodyLength;
        }
        if (tooLong)
            return fail(bodyTooLarge());
        if (delegate)
            delegate->connectionDidReceiveData(*this, ns::Data(buffer, size_t(count)));
    }
}

std::shared_ptr<URLConnectionDelegate> URLConnection::end()
{
    // Timers, stream events and cancel() may race to end the load. The exchange lets one through;
    // the others get null and so tell the delegate nothing.
    if (m_ended.exchange(true))
        return nullptr;
    {
        std::lock_guard lock(m_lock);
        m_proxyStop.request_stop();
    }
    stopTimer();
    closeStream();
    std::lock_guard lock(m_lock);
    m_load.reset();
    // Moving the pointer out ends the connection's hold on the delegate, which then lives only as
    // long as the caller or another owner keeps it.
    return std::move(m_delegate);
}

NetworkActivity::Token URLConnection::load()
{
    std::lock_guard lock(m_lock);
    return m_load;
}

void URLConnection::finish()
{
    bool answered;
    {
        std::lock_guard lock(m_lock);
        answered = m_headDelivered;
    }
    // A stream that ended without a complete head brought no answer.
    if (!answered)
        return fail(networkError(kCFErrorHTTPConnectionLost, "no response"));
    // Taken before end(), which resets m_load; the copy keeps the load counted until the delegate
    // call returns.
    auto counted = load();
    if (auto delegate = end())
        delegate->connectionDidFinishLoading(*this);
}

// May be called repeatedly and from several places; once the load has ended, later errors are
// dropped by end().
void URLConnection::fail(ns::Error error)
{
    auto counted = load();
    if (auto delegate = end())
        delegate->connectionDidFailWithError(*this, error);
}

// Discarding the returned delegate is what makes a cancel silent: it is released without a finish
// or a failure.
void URLConnection::cancel() { (void)end(); }

namespace {

    // Gathers the answer for sendSynchronousRequest(). It needs no lock because that load's events
    // and timers run on the waiting thread, inside start() or runMode().
    class SynchronousCollector : public URLConnectionDelegate {
    public:
        void connectionDidReceiveResponse(URLConnection&, const HTTPURLResponse& response) override
        {
            result.response = response;
            result.data = {};
        }
        void connectionDidReceiveData(URLConnection&, const ns::Data& data) override { result.data.append(data); }
        void connectionDidFinishLoading(URLConnection&) override { done = true; }
        void connectionDidFailWithError(URLConnection&, const ns::Error& error) override
        {
            // A response and data received before the failure stay in the result beside the error.
            result.error = error;
            done = true;
        }
        URLConnection::SynchronousResult result;
        bool done { false };
    };

} // namespace

URLConnection::SynchronousResult URLConnection::sendSynchronousRequest(
    const URLRequest& request, Limits limits, ProxyResolver proxyResolver)
{
    ns::MainThreadChecker::check(ns::MainThreadWork::NetworkWait, request.URL());
    auto collector = std::make_shared<SynchronousCollector>();
    // Not started yet, because the limits, the resolver and the private mode must all be in place
    // before start().
    auto connection = create(request, collector, StartImmediately::No);
    connection->setLimits(limits);
    if (proxyResolver)
        connection->setProxyResolver(std::move(proxyResolver));
    auto runLoop = ns::RunLoop::current();
    // Only work scheduled in this mode runs during the wait, so what the caller has in the default
    // mode is not called in the middle of it.
    connection->scheduleInRunLoop(runLoop, kSynchronousMode);
    connection->start();
    // start() can fail the load directly, for instance when no message can be built; `done` is
    // then already set and the loop is not turned at all.
    while (!collector->done) {
        // The wait has no limit of its own: the connection's idle timer and deadline are what end
        // a stalled load.
        if (runLoop->runMode(kSynchronousMode, ns::Date::distantFuture().timeIntervalSinceReferenceDate())
                == ns::RunLoop::RunResult::Finished
            && !collector->done) {
            connection->cancel();
            // cancel() tells the collector nothing, so the error is written into the result by
            // hand.
            collector->result.error = urlError(NSURLErrorCancelled, "the load could not go on");
            break;
        }
    }
    return std::move(collector->result);
}

} // namespace net
