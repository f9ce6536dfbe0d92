/*
 * Sends queued hits as HTTP requests over one socket and credits each answer to the hit at the
 * front of m_pendingHits. Asynchronously, dispatchHits() leads to dispatchPendingHits(), the
 * socket callbacks send and read, and the parser's callbacks choose between another write and
 * finishDispatch(). The synchronous send drives the same queue, batch counters and parser from its
 * own loop; m_sendingSynchronously then keeps the callbacks from steering. Because that state is
 * shared, only one dispatch can run at a time.
 */
#include "Analytics/ALDataDispatcher.h"

#include "Analytics/ALUtils.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/Timer.h"

#include <chrono>

namespace {

// Goes negative once the deadline has passed, so callers clamp it before using it as a waiting
// time.
double secondsLeft(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

} // namespace

ALDataDispatcher::ALDataDispatcher(ALDataDispatcherDelegate* delegate, std::string product, std::string version)
    : m_delegate(delegate)
    , m_responseParser(this)
    , m_userAgent(makeUserAgent(product, version))
{
}

ALDataDispatcher::~ALDataDispatcher()
{
    // The stall timer and the delayed retry both capture this object, so neither may outlive it.
    // The delegate gets no completion call here.
    cancelTimers();
    closeConnection();
}

std::string ALDataDispatcher::makeUserAgent(const std::string& product, const std::string& version)
{
    auto traits = QVDeviceTraits::current();
    return ns::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@)", product, version, traits.model, traits.systemName,
        traits.systemVersion, ALUtils::languageAndCountry());
}

void ALDataDispatcher::injectSocketFactory(SocketFactory factory) { m_socketFactory = std::move(factory); }

std::shared_ptr<ALTCPSocket> ALDataDispatcher::makeSocket()
{
    if (m_socketFactory)
        return m_socketFactory(this);
    return std::make_shared<ALTCPSocket>(this);
}

void ALDataDispatcher::cancelTimers()
{
    cancelStallTimer();
    if (m_runLoop)
        m_runLoop->cancelPerformRequests(&m_retryTarget);
}

void ALDataDispatcher::cancelStallTimer()
{
    if (m_stallTimer)
        m_stallTimer->invalidate();
    m_stallTimer.reset();
}

void ALDataDispatcher::armStallTimer()
{
    // The synchronous send watches its own deadline instead, and without a run loop there is
    // nothing to hang the timer on.
    if (!m_runLoop || m_sendingSynchronously)
        return;
    cancelStallTimer();
    // Silence is measured in real time: a device clock set on, or a device that slept, with the
    // answers on their way gives the server no less time, and a hit the server took, given up on,
    // would be sent again.
    m_stallTimer = ns::Timer::createOnMonotonicClock(m_dispatchTimeout, [this](ns::Timer&) {
        if (!m_dispatching)
            return;
        // Timers fire before the connection is looked at: answers that came in are taken first
        // (reading arms the timer again).
        if (m_socket && m_socket->waitUntilReadable(0)) {
            socketBecameReadable(*m_socket);
            return;
        }
        ns::log("dispatch timed out");
        finishDispatch();
    });
    m_runLoop->addTimer(m_stallTimer, ns::RunLoopDefaultMode);
}

std::string ALDataDispatcher::constructRequestFromHit(ALHit& hit) const
{
    // Measured from the stored text every time, so a hit sent twice never carries two queue times.
    hit.sentString = ALUtils::addQueueTimeParameter(hit.hitString, ALUtils::currentTimeMillis());
    std::string request;
    // Measured after the queue time was added, so a stored hit just below the limit can still
    // become a POST. Exactly 2036 UTF-16 units still go as GET.
    if (ns::utf16Length(hit.sentString) <= kMaxGETHitLength) {
        request = ns::format("GET %@%@ HTTP/1.1\r\nHost: %@\r\nUser-Agent: %@\r\n\r\n", m_destinationPathPrefix,
            hit.sentString, m_destinationHost, m_userAgent);
    } else {
        // The part before the first "?" goes into the request line and the rest becomes the body:
        // "/x.gif?a=1" with no path prefix gives "POST /p/x.gif", Content-Length 3 and the body
        // "a=1". Without a "?" the body is empty.
        auto question = hit.sentString.find('?');
        std::string path = hit.sentString.substr(0, question);
        std::string query = question == std::string::npos ? std::string() : hit.sentString.substr(question + 1);
        request = ns::format("POST %@/p%@ HTTP/1.1\r\nHost: %@\r\nUser-Agent: %@\r\nContent-Type: "
                             "text/plain\r\nContent-Length: %zu\r\n\r\n%@",
            m_destinationPathPrefix, path, m_destinationHost, m_userAgent, query.size(), query);
    }
    if (ALUtils::debugEnabled())
        ns::log("%@", request);
    return request;
}

// Joins the requests of the front hits but leaves those hits queued: a hit is removed only when
// its answer arrives. With pipelining, 70 pending hits give writes of 30, 30 and 10 requests as
// long as every answer is a 200 that keeps the connection open.
std::string ALDataDispatcher::constructRequest()
{
    std::string request;
    size_t limit = m_pipelineMode ? kMaxPipelinedRequests : 1;
    m_batchSize = 0;
    m_batchConfirmed = 0;
    for (auto& hit : m_pendingHits) {
        if (m_batchSize == limit)
            break;
        request += constructRequestFromHit(hit);
        ++m_batchSize;
    }
    return request;
}

bool ALDataDispatcher::prepareDispatch()
{
    // Claims the dispatcher before the hits are known: m_dispatching turns away other dispatches,
    // while m_awaitingHits lets one dispatchHits() through. The run loop is taken from the calling
    // thread, and the timers of the dispatch run there.
    if (m_socket || m_dispatching)
        return false;
    m_sendingSynchronously = false;
    m_runLoop = ns::RunLoop::current();
    m_dispatching = true;
    m_awaitingHits = true;
    m_load = net::NetworkActivity::beginLoad();
    return true;
}

void ALDataDispatcher::dispatchHits(std::vector<ALHit> hits)
{
    // A call made while hits are already being sent is ignored, and its hits are dropped without
    // any callback.
    if (m_socket || (m_dispatching && !m_awaitingHits))
        return;
    if (!m_awaitingHits && !prepareDispatch())
        return;
    m_awaitingHits = false;
    for (auto& hit : hits)
        m_pendingHits.push_back(std::move(hit));
    // Even an empty hand-over ends through finishDispatch(), which releases the load taken by
    // prepareDispatch() and tells the delegate.
    if (m_pendingHits.empty()) {
        finishDispatch();
        return;
    }
    m_sequentialRequests = 0;
    m_hitsDispatched = 0;
    m_responseFailed = false;
    if (!m_socketFactory) {
        if (m_lastStatusCode == 500 || m_lastStatusCode == 503) {
            // The wait is a random share of the interval, which then doubles up to 256: at most 2
            // seconds the first time, then 4, then 8. An unreadable answer counts as 500 and so
            // leads here too. During the wait m_dispatching stays set, so no second dispatch can
            // start.
            double delay = m_retryInterval * (double(ALUtils::random32()) / 4294967295.0);
            if (m_retryInterval < 256)
                m_retryInterval *= 2;
            m_runLoop->performAfterDelay(
                delay, [this] { dispatchPendingHits(); }, &m_retryTarget);
            return;
        }
        m_retryInterval = 2.0;
    }
    dispatchPendingHits();
}

void ALDataDispatcher::dispatchPendingHits()
{
    m_pendingRequest = constructRequest();
    // When this runs from within responseParsed(), the reset also makes the parser loop further up
    // the stack stop reading its old chunk.
    m_responseParser.reset();
    ++m_sequentialRequests;
    armStallTimer();
    // An open connection is used again at once. On a new one the request stays in m_pendingRequest
    // until socketConnectDidSucceed() sends it.
    if (m_socket) {
        sendData();
        return;
    }
    m_socket = makeSocket();
    if (!m_socket->connect(m_destinationHost, uint16_t(m_destinationPort), false))
        finishDispatch();
}

void ALDataDispatcher::sendData()
{
    // A dry run reports the hits of this write as confirmed without sending them. The next write
    // comes back here through dispatchPendingHits(), and m_sequentialRequests bounds that
    // recursion.
    if (m_dryRun) {
        size_t limit = m_pipelineMode ? kMaxPipelinedRequests : 1;
        for (size_t i = 0; i < limit && !m_pendingHits.empty(); ++i)
            reportHitDispatched();
        if (!m_pendingHits.empty() && m_sequentialRequests < kMaxWritesPerDispatch)
            dispatchPendingHits();
        else
            finishDispatch();
        return;
    }
    if (!m_socket
        || m_socket->send(reinterpret_cast<const uint8_t*>(m_pendingRequest.data()), m_pendingRequest.size()) < 0)
        finishDispatch();
}

void ALDataDispatcher::socketConnectDidSucceed(ALTCPSocket&)
{
    // The synchronous send acts on the result of connect() itself, so the callback must not start
    // a second write.
    if (m_sendingSynchronously)
        return;
    armStallTimer();
    sendData();
}

void ALDataDispatcher::socketConnectDidFail(ALTCPSocket&)
{
    if (m_sendingSynchronously)
        return;
    finishDispatch();
}

void ALDataDispatcher::socketBecameReadable(ALTCPSocket& socket)
{
    // A late call from a socket that has since been replaced must not feed its bytes to the parser
    // of the new connection.
    if (m_sendingSynchronously || &socket != m_socket.get())
        return;
    uint8_t buffer[kReadChunk];
    auto count = socket.read(buffer, sizeof buffer);
    if (count == ALTCPSocket::kWouldBlock)
        return;
    if (count <= 0) {
        finishDispatch();
        return;
    }
    // Armed before parsing, because parsing may finish the dispatch and cancel the timer; armed
    // afterwards, it would be left running on a finished dispatch.
    armStallTimer();
    m_responseParser.parseResponse(buffer, size_t(count));
}

void ALDataDispatcher::reportHitDispatched()
{
    m_lastStatusCode = 200;
    ++m_hitsDispatched;
    ++m_batchConfirmed;
    if (m_pendingHits.empty())
        return;
    // Answers come in the order of the requests, so this one belongs to the front hit. The hit
    // leaves the queue before the delegate is called, so pendingHits() no longer shows it there.
    auto hit = std::move(m_pendingHits.front());
    m_pendingHits.pop_front();
    if (m_delegate)
        m_delegate->dataDispatcherDispatched(*this, hit);
}

void ALDataDispatcher::responseParsed(bool persistentConnection)
{
    reportHitDispatched();
    // Nothing here turns pipelining on again: until setPipelineMode(true), later dispatches too
    // write one request at a time.
    if (!persistentConnection && m_pipelineMode)
        m_pipelineMode = false;
    // The synchronous loop makes its own decisions, and the delegate may have cancelled the
    // dispatch while the hit was being reported.
    if (m_sendingSynchronously || !m_dispatching)
        return;
    if (m_responseFailed) {
        // After a refusal this write's answers are collected, and then the dispatch ends.
        if (batchConfirmed() || !persistentConnection || m_pendingHits.empty())
            finishDispatch();
        return;
    }
    if (m_pendingHits.empty()) {
        finishDispatch();
        return;
    }
    if (!persistentConnection || !m_pipelineMode) {
        // The server closes after this answer: the next write goes on a new connection, and any
        // request of this write that went unanswered is sent again there.
        closeConnection();
    } else if (!batchConfirmed()) {
        return;
    }
    // Suppose the first write held 30 requests and the third 200 closes the connection: 3 hits are
    // confirmed, and the four writes left carry one hit each. The dispatch then ends with at most
    // 7 hits confirmed and the other 23 not reported to the delegate.
    if (m_sequentialRequests >= kMaxWritesPerDispatch)
        finishDispatch();
    else
        dispatchPendingHits();
}

void ALDataDispatcher::parseError(int statusCode, bool responseFramed)
{
    // The next dispatchHits() chooses its back-off by this value, unless a later 200 in the same
    // write replaces it.
    m_lastStatusCode = statusCode;
    m_responseFailed = true;
    if (responseFramed) {
        // The answer belongs to the oldest request of the write: that hit stays stored, and the
        // answers to the requests behind it are still read, so a hit the server took is never sent
        // twice.
        ++m_batchConfirmed;
        if (!m_pendingHits.empty()) {
            m_refusedHits.push_back(std::move(m_pendingHits.front()));
            m_pendingHits.pop_front();
        }
    }
    if (m_sendingSynchronously || !m_dispatching)
        return;
    // After an unframed answer the start of the next one is unknown, so the dispatch ends at once.
    // After a framed refusal it goes on only while answers to this write can still arrive.
    if (!responseFramed || batchConfirmed() || m_responseParser.isDiscarding() || m_pendingHits.empty())
        finishDispatch();
}

void ALDataDispatcher::closeConnection()
{
    m_pendingRequest.clear();
    m_responseParser.reset();
    if (m_socket) {
        // Detached before closing, so anything reached from close() already finds no connection,
        // while the local reference keeps the socket alive during the call.
        auto socket = std::move(m_socket);
        socket->close();
    }
}

void ALDataDispatcher::finishDispatch()
{
    cancelStallTimer();
    closeConnection();
    m_pendingHits.clear();
    m_refusedHits.clear();
    m_dispatching = false;
    m_awaitingHits = false;
    m_load.reset();
    // Called last, with all state cleared, so the delegate can start a new dispatch from inside
    // the callback. Hits that were never confirmed are dropped from the queue without being
    // reported.
    if (m_delegate)
        m_delegate->dataDispatcherDidComplete(*this);
}

void ALDataDispatcher::cancelDispatch()
{
    // Unlike finishDispatch(), this also removes a retry that is still waiting out its back-off.
    cancelTimers();
    closeConnection();
    m_pendingHits.clear();
    m_refusedHits.clear();
    m_dispatching = false;
    m_awaitingHits = false;
    m_load.reset();
}

bool ALDataDispatcher::dispatchHitsSynchronously(std::vector<ALHit> hits, double timeout)
{
    if (m_socket || m_dispatching)
        return false;
    m_sendingSynchronously = true;
    // Negative timeouts count as zero, and the cap of 1e9 seconds keeps the conversion to the
    // clock's integer ticks from overflowing.
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, std::min(timeout, 1e9))));
    auto done = [&](bool result) {
        m_sendingSynchronously = false;
        finishDispatch();
        return result;
    };

    m_socket = makeSocket();
    // A failed first connect returns before any hit is queued or m_dispatching is set, so there is
    // nothing to finish and the delegate gets no completion call.
    if (!m_socket->connect(m_destinationHost, uint16_t(m_destinationPort), true, std::max(0.0, timeout))) {
        m_socket.reset();
        m_sendingSynchronously = false;
        ns::log("connect failed");
        return false;
    }
    m_dispatching = true;
    m_responseFailed = false;
    m_sequentialRequests = 0;
    m_hitsDispatched = 0;
    for (auto& hit : hits)
        m_pendingHits.push_back(std::move(hit));
    size_t total = m_pendingHits.size();
    if (total == 0)
        return done(true);

    bool needsWrite = true;
    while (m_hitsDispatched < total && secondsLeft(deadline) > 0) {
        if (needsWrite) {
            needsWrite = false;
            m_pendingRequest = constructRequest();
            m_responseParser.reset();
            ++m_sequentialRequests;
            if (m_dryRun) {
                // With 160 hits and pipelining, five writes report 150; the loop then breaks and
                // the result is false, since 10 hits remain.
                for (size_t i = 0; i < m_batchSize && !m_pendingHits.empty(); ++i)
                    reportHitDispatched();
                needsWrite = m_sequentialRequests < kMaxWritesPerDispatch;
                if (!needsWrite)
                    break;
                continue;
            }
            if (m_socket->send(reinterpret_cast<const uint8_t*>(m_pendingRequest.data()), m_pendingRequest.size())
                < 0) {
                ns::log("error on send in loop");
                break;
            }
        }
        // Waits in slices of at most 0.1 seconds, so the deadline is checked again between them.
        if (!m_socket->waitUntilReadable(std::min(0.1, std::max(0.0, secondsLeft(deadline)))))
            continue;
        uint8_t buffer[kReadChunk];
        auto count = m_socket->read(buffer, sizeof buffer);
        if (count == ALTCPSocket::kWouldBlock)
            continue;
        if (count <= 0)
            break;
        m_responseParser.parseResponse(buffer, size_t(count));
        if (m_responseFailed && (m_responseParser.isFailed() || m_responseParser.isDiscarding() || batchConfirmed()))
            break; // the server refused a hit: the rest wait for a later dispatch
        // The write held more requests than were answered so far. Their answers are still read, so
        // that hits the server took are confirmed.
        if (m_responseFailed)
            continue;
        if (m_hitsDispatched >= total)
            break;
        bool connectionDone = m_responseParser.isDiscarding() || (!m_pipelineMode && batchConfirmed());
        if (!connectionDone && !batchConfirmed())
            continue;
        if (m_sequentialRequests >= kMaxWritesPerDispatch)
            break;
        // Closing resets the parser but leaves the queue alone, so hits without an answer are part
        // of the next write on the new connection.
        if (connectionDone) {
            closeConnection();
            m_socket = makeSocket();
            if (!m_socket->connect(
                    m_destinationHost, uint16_t(m_destinationPort), true, std::max(0.0, secondsLeft(deadline)))) {
                ns::log("connect failed in loop");
                return done(false);
            }
        }
        needsWrite = true;
    }
    // The result is worked out before done() runs, because the delegate may start another dispatch
    // there and reset the counter.
    return done(m_hitsDispatched >= total);
}
