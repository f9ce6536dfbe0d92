#include "net/HTTPReadStream.h"

#include "net/ConnectionPool.h"
#include "net/NetError.h"
#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"

#include <algorithm>
#include <cstring>

namespace net {

// Past this much unread body the stream stops reading from the network until the client catches up.
static constexpr size_t kMaxBufferedBody = 1 << 20;
static constexpr size_t kReadChunk = 64 * 1024;
// Coded bytes inflate to a thousand times as many, and each read is inflated whole into the buffer:
// the reads before the head says whether the body is coded, and those of a coded body, are smaller,
// so that what one read adds to the buffer stays a few MiB at most.
static constexpr size_t kHeadReadChunk = 4 * 1024;
static constexpr size_t kInflatedReadChunk = 1024;

std::shared_ptr<HTTPReadStream> HTTPReadStream::create(HTTPRequestMessage message, std::shared_ptr<BodySource> body)
{
    return std::shared_ptr<HTTPReadStream>(new HTTPReadStream(std::move(message), std::move(body)));
}

HTTPReadStream::HTTPReadStream(HTTPRequestMessage message, std::shared_ptr<BodySource> body)
    : m_message(std::move(message))
    , m_body(std::move(body))
{
    m_parser.setRequestMethod(m_message.method());
}

HTTPReadStream::~HTTPReadStream()
{
    // Letting a finished stream go keeps its kept-alive connection for the next stream of its
    // key; only an explicit close gives the connection up.
    m_pooledToken = 0;
    close();
}

const TLSSettings& HTTPReadStream::tlsSettings() const
{
    static const auto* s_defaults = new TLSSettings;
    return m_tls ? *m_tls : *s_defaults;
}

void HTTPReadStream::setClient(unsigned mask, Client client)
{
    std::lock_guard lock(m_lock);
    m_clientMask = client ? mask : 0;
    m_client = client ? std::make_shared<Client>(std::move(client)) : nullptr;
}

void HTTPReadStream::schedule(const std::shared_ptr<ns::RunLoop>& runLoop, const std::string& mode)
{
    std::lock_guard lock(m_lock);
    for (auto& s : m_schedulings) {
        if (s.runLoop.lock() == runLoop && s.mode == mode)
            return;
    }
    m_schedulings.push_back({ runLoop, mode });
    m_signals = true;
    if (m_signalSource)
        runLoop->addSource(m_signalSource, mode);
    if (m_descriptorSource)
        runLoop->addSource(m_descriptorSource, mode);
    if (m_status != Status::NotOpen)
        signalLocked();
}

void HTTPReadStream::signalLocked()
{
    if (!m_signals)
        return;
    if (!m_signalSource) {
        std::weak_ptr<HTTPReadStream> weakThis = weak_from_this();
        m_signalSource = ns::SignalSource::create([weakThis] {
            if (auto self = weakThis.lock())
                self->deliverPending();
        });
        for (auto& s : m_schedulings) {
            if (auto runLoop = s.runLoop.lock())
                runLoop->addSource(m_signalSource, s.mode);
        }
    }
    m_signalSource->signal();
}

void HTTPReadStream::unschedule(const std::shared_ptr<ns::RunLoop>& runLoop, const std::string& mode)
{
    std::lock_guard lock(m_lock);
    auto it = std::find_if(m_schedulings.begin(), m_schedulings.end(),
        [&](auto& s) { return s.runLoop.lock() == runLoop && s.mode == mode; });
    if (it == m_schedulings.end())
        return;
    m_schedulings.erase(it);
    if (m_signalSource)
        runLoop->removeSource(m_signalSource, mode);
    if (m_descriptorSource)
        runLoop->removeSource(m_descriptorSource, mode);
}

void HTTPReadStream::unscheduleFromAll()
{
    std::lock_guard lock(m_lock);
    for (auto& s : m_schedulings) {
        auto runLoop = s.runLoop.lock();
        if (!runLoop)
            continue;
        if (m_signalSource)
            runLoop->removeSource(m_signalSource, s.mode);
        if (m_descriptorSource)
            runLoop->removeSource(m_descriptorSource, s.mode);
    }
    m_schedulings.clear();
}

std::string HTTPReadStream::poolKey() const
{
    auto& parts = m_message.urlParts();
    std::string key = m_sharingKey + "|" + parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
    if (parts.isSecure())
        key += "|" + tlsSettings().key();
    if (m_proxy)
        key += std::string(m_proxy->kind == Proxy::Kind::SOCKS ? "|socks " : "|proxy ") + m_proxy->host + ":"
            + std::to_string(m_proxy->port);
    return key;
}

HTTPRequestMessage::Route HTTPReadStream::route() const
{
    if (!m_proxy)
        return HTTPRequestMessage::Route::Direct;
    if (m_proxy->kind == Proxy::Kind::HTTP && !m_message.urlParts().isSecure())
        return HTTPRequestMessage::Route::HTTPProxy;
    return HTTPRequestMessage::Route::Tunnel;
}

ns::ErrorOr<std::unique_ptr<Connection>> HTTPReadStream::openConnection()
{
    auto& parts = m_message.urlParts();
    const TLSSettings* tls = parts.isSecure() ? &tlsSettings() : nullptr;
    switch (route()) {
    case HTTPRequestMessage::Route::Direct:
        return Connection::open(parts.host, parts.port, tls);
    case HTTPRequestMessage::Route::HTTPProxy:
        return Connection::open(m_proxy->host, m_proxy->port, nullptr);
    case HTTPRequestMessage::Route::Tunnel: {
        ProxyTunnel tunnel;
        tunnel.proxyHost = m_proxy->host;
        tunnel.proxyPort = m_proxy->port;
        if (m_proxy->kind == Proxy::Kind::SOCKS) {
            tunnel.kind = ProxyTunnel::Kind::SOCKS5;
        } else {
            // Proxy credentials go to the proxy with CONNECT, never through the tunnel.
            for (auto* name : { "Proxy-Authorization", "User-Agent" }) {
                if (auto value = m_message.headers().get(name))
                    tunnel.connectFields.emplace_back(name, *value);
            }
        }
        return Connection::open(parts.host, parts.port, tls, &tunnel);
    }
    }
    return posixError(EINVAL);
}

bool HTTPReadStream::open()
{
    std::unique_lock lock(m_lock);
    if (m_status != Status::NotOpen)
        return false;
    m_status = Status::Opening;
    if (!m_persistent && !m_message.headers().contains("Connection"))
        m_message.setHeader("Connection", "close");
    m_outgoing = m_message.serialize(route());
    m_bodyBytesQueued = m_message.body().length();
    m_outgoingOffset = 0;
    if (m_body && !m_body->open()) {
        failLocked(m_body->error().value_or(posixError(ENOENT)));
        return true;
    }
    if (m_persistent) {
        // Made once: the connection goes back to the pool under the same key.
        m_poolKey = poolKey();
        m_connection = ConnectionPool::shared().take(m_poolKey);
        m_reused = m_connection != nullptr;
    }
    if (!m_connection) {
        auto connection = openConnection();
        if (connection.isError()) {
            failLocked(connection.error());
            return true;
        }
        m_connection = connection.release();
    }
    m_connection->useCount++;
    pump();
    updateSourcesLocked();
    // Events are announced as the network produces them; only what already happened needs a turn.
    if (m_status == Status::Error || (m_clientMask & OpenCompleted) || m_parser.isHeadComplete())
        signalLocked();
    return true;
}

void HTTPReadStream::close()
{
    std::unique_lock lock(m_lock);
    if (m_status == Status::Closed)
        return;
    m_status = Status::Closed;
    detachSourcesLocked();
    if (m_signalSource) {
        m_signalSource->invalidate();
        m_signalSource = nullptr;
    }
    m_signals = false;
    m_schedulings.clear();
    m_connection.reset();
    // What was read ahead is never read now: a closed stream its request still holds keeps no body.
    std::vector<uint8_t>().swap(m_bodyBuffer);
    m_bodyOffset = 0;
    if (m_body)
        m_body->close();
    if (m_pooledToken) {
        // A stream that is closed takes its idle connection with it.
        ConnectionPool::shared().drop(m_pooledToken);
        m_pooledToken = 0;
    }
    m_client = nullptr;
}

HTTPReadStream::Status HTTPReadStream::status() const
{
    std::lock_guard lock(m_lock);
    return m_status;
}

std::optional<ns::Error> HTTPReadStream::error() const
{
    std::lock_guard lock(m_lock);
    return m_error;
}

bool HTTPReadStream::hasBytesAvailable() const
{
    std::lock_guard lock(m_lock);
    return m_bodyOffset < m_bodyBuffer.size();
}

long HTTPReadStream::read(uint8_t* buffer, size_t length)
{
    std::lock_guard lock(m_lock);
    if (m_status == Status::Error)
        return -1;
    size_t available = m_bodyBuffer.size() - m_bodyOffset;
    size_t count = std::min(available, length);
    if (count)
        std::memcpy(buffer, m_bodyBuffer.data() + m_bodyOffset, count);
    m_bodyOffset += count;
    if (m_bodyOffset == m_bodyBuffer.size()) {
        m_bodyBuffer.clear();
        m_bodyOffset = 0;
    }
    if (m_parser.isComplete() && m_bodyBuffer.empty() && m_status != Status::Closed)
        m_status = Status::AtEnd;
    // A stream that stopped reading for a full buffer starts again.
    if (m_connection && !m_parser.isComplete() && m_want == Connection::Want::Nothing && m_status != Status::Error
        && m_status != Status::Closed && m_bodyBuffer.size() - m_bodyOffset < kMaxBufferedBody / 2) {
        pump();
        updateSourcesLocked();
    }
    return long(count);
}

void HTTPReadStream::readArrivedBytes()
{
    auto protect = shared_from_this();
    {
        std::lock_guard lock(m_lock);
        // Only a request sent whole waits for its answer; the rest of one still going out stays
        // unsent.
        if (m_status == Status::Closed || m_status == Status::Error || !m_connection || !m_headSent
            || m_want != Connection::Want::Read)
            return;
        pump();
        updateSourcesLocked();
    }
    deliverPending();
}

std::optional<HTTPResponseHead> HTTPReadStream::responseHeader() const
{
    std::lock_guard lock(m_lock);
    if (!m_parser.isHeadComplete())
        return std::nullopt;
    return m_parser.head();
}

uint64_t HTTPReadStream::requestBytesWritten() const
{
    std::lock_guard lock(m_lock);
    return m_bodyBytesWritten;
}

bool HTTPReadStream::reusedConnection() const
{
    std::lock_guard lock(m_lock);
    return m_reused;
}

bool HTTPReadStream::sentAnyBytes() const
{
    std::lock_guard lock(m_lock);
    return m_bytesAccepted > 0;
}

void HTTPReadStream::failLocked(ns::Error error)
{
    if (m_status == Status::Error || m_status == Status::Closed)
        return;
    m_status = Status::Error;
    m_error = std::move(error);
    m_connection.reset();
    detachSourcesLocked();
    signalLocked();
}

void HTTPReadStream::releaseConnectionLocked()
{
    if (!m_connection)
        return;
    detachSourcesLocked();
    if (m_persistent && m_parser.isConnectionReusable() && !m_connectionDone)
        m_pooledToken
            = ConnectionPool::shared().put(m_poolKey.empty() ? poolKey() : m_poolKey, std::move(m_connection));
    m_connection.reset();
}

ns::Error HTTPReadStream::noAnswerError(const ns::Error& readError) const
{
    if (m_receivedResponseBytes)
        return readError;
    // A kept-alive connection the server dropped while it was idle.
    if (m_reused)
        return networkError(kCFURLErrorNetworkConnectionLost, "The network connection was lost");
    return m_sendError ? *m_sendError : readError;
}

void HTTPReadStream::pump()
{
    if (!m_connection)
        return;
    m_want = Connection::Want::Nothing;
    if (!m_connection->isEstablished()) {
        auto want = m_connection->establish();
        if (want.isError()) {
            failLocked(want.error());
            return;
        }
        if (*want != Connection::Want::Nothing) {
            m_want = *want;
            return;
        }
    }
    if (m_status == Status::Opening)
        m_status = Status::Open;
    if (m_connection->tunnelRefused() && !m_headSent) {
        // The proxy's refusal (a 407 asking for credentials, say) is the response; the request
        // itself is never sent, and the connection ends with that answer.
        m_outgoing.clear();
        m_outgoingOffset = 0;
        m_bodyBytesQueued = 0;
        m_bodyFinished = true;
        m_headSent = true;
        m_connectionDone = true;
    }
    size_t headLength = m_outgoing.size() - m_bodyBytesQueued;
    // Send what is left of the request (nothing more once sending failed).
    while (!m_sendError) {
        if (m_outgoingOffset == m_outgoing.size()) {
            if (!m_body || m_bodyFinished)
                break;
            m_outgoing.resize(kReadChunk);
            long count = m_body->read(reinterpret_cast<uint8_t*>(m_outgoing.data()), kReadChunk);
            if (count < 0) {
                failLocked(m_body->error().value_or(posixError(EIO)));
                return;
            }
            m_outgoing.resize(size_t(count));
            m_outgoingOffset = 0;
            headLength = 0;
            m_bodyBytesQueued = size_t(count);
            if (count == 0) {
                m_bodyFinished = true;
                break;
            }
        }
        Connection::Want want;
        auto written = m_connection->write(reinterpret_cast<const uint8_t*>(m_outgoing.data()) + m_outgoingOffset,
            m_outgoing.size() - m_outgoingOffset, want);
        if (written.isError()) {
            // The server may have answered before it stopped reading (a 413 for a body too
            // large): read that answer; the write error stands only when none comes.
            m_sendError = std::make_unique<ns::Error>(written.error());
            m_connectionDone = true;
            break;
        }
        if (want != Connection::Want::Nothing) {
            m_want = want;
            return;
        }
        size_t before = m_outgoingOffset;
        m_outgoingOffset += *written;
        m_bytesAccepted += *written;
        if (m_outgoingOffset > headLength)
            m_bodyBytesWritten += m_outgoingOffset - std::max(before, headLength);
    }
    if (!m_headSent) {
        m_headSent = true;
        // The answer cannot be there yet: wait for the socket instead of asking it.
        if (!m_connection->hasBufferedBytes()) {
            m_want = Connection::Want::Read;
            return;
        }
    }
    // Read what the server has sent.
    uint8_t buffer[kReadChunk];
    while (!m_parser.isComplete()) {
        if (m_bodyBuffer.size() - m_bodyOffset >= kMaxBufferedBody)
            return; // m_want stays Nothing until the client reads
        Connection::Want want;
        size_t readLength = !m_parser.isHeadComplete() ? kHeadReadChunk
            : m_parser.inflatesBody()                  ? kInflatedReadChunk
                                                       : sizeof buffer;
        auto count = m_connection->read(buffer, readLength, want);
        if (count.isError()) {
            failLocked(noAnswerError(count.error()));
            return;
        }
        if (want != Connection::Want::Nothing) {
            m_want = want;
            return;
        }
        if (*count == 0) {
            m_connectionDone = true;
            auto finished
                = m_parser.finish(m_connection->closedWithoutNotify() ? HTTPResponseParser::Closure::Unconfirmed
                                                                      : HTTPResponseParser::Closure::Clean);
            if (finished.isError()) {
                failLocked(m_receivedResponseBytes ? finished.error() : noAnswerError(finished.error()));
                return;
            }
            break;
        }
        m_receivedResponseBytes = true;
        compactBodyBufferLocked();
        auto used = m_parser.feed({ buffer, *count }, m_bodyBuffer);
        if (used.isError()) {
            failLocked(used.error());
            return;
        }
        if (m_parser.isComplete() && *used < *count)
            m_connectionDone = true; // bytes nobody asked for: the connection is not clean to reuse
    }
    releaseConnectionLocked();
}

void HTTPReadStream::compactBodyBufferLocked()
{
    // What the client has read goes before more is appended, so the buffer holds the read-ahead
    // and never the body read so far, however long the body and however the client's reads fall.
    if (m_bodyOffset == 0)
        return;
    m_bodyBuffer.erase(m_bodyBuffer.begin(), m_bodyBuffer.begin() + ptrdiff_t(m_bodyOffset));
    m_bodyOffset = 0;
}

void HTTPReadStream::detachSourcesLocked()
{
    if (!m_descriptorSource)
        return;
    m_descriptorSource->invalidate();
    m_descriptorSource = nullptr;
}

void HTTPReadStream::attachDescriptorSourceLocked()
{
    std::weak_ptr<HTTPReadStream> weakThis = weak_from_this();
    m_descriptorSource = ns::FileDescriptorSource::create(m_connection->fd(), 0, [weakThis](unsigned events) {
        if (auto self = weakThis.lock())
            self->handleDescriptor(events);
    });
    for (auto& s : m_schedulings) {
        if (auto runLoop = s.runLoop.lock())
            runLoop->addSource(m_descriptorSource, s.mode);
    }
}

void HTTPReadStream::updateSourcesLocked()
{
    if (!m_connection || m_want == Connection::Want::Nothing || m_status == Status::Error
        || m_status == Status::Closed) {
        detachSourcesLocked();
        return;
    }
    if (!m_descriptorSource)
        attachDescriptorSourceLocked();
    m_descriptorSource->setInterest(
        m_want == Connection::Want::Read ? ns::FileDescriptorSource::Readable : ns::FileDescriptorSource::Writable);
}

void HTTPReadStream::handleDescriptor(unsigned)
{
    auto protect = shared_from_this();
    {
        std::lock_guard lock(m_lock);
        if (m_status == Status::Closed || m_status == Status::Error)
            return;
        pump();
        updateSourcesLocked();
    }
    deliverPending();
}

void HTTPReadStream::deliverPending()
{
    auto protect = shared_from_this();
    // Delivers what is due one event after the other while the client keeps consuming; what the
    // client leaves for later comes on a later turn.
    for (int round = 0; round < 4; ++round) {
        std::shared_ptr<Client> client;
        Event event;
        size_t before = 0;
        {
            std::lock_guard lock(m_lock);
            if (!m_client || m_status == Status::Closed)
                return;
            client = m_client;
            bool bodyAvailable = m_bodyOffset < m_bodyBuffer.size();
            if (m_status == Status::Error) {
                if (m_errorDelivered)
                    return;
                m_errorDelivered = true;
                event = ErrorOccurred;
            } else if (!m_openDelivered && m_status != Status::Opening && m_status != Status::NotOpen) {
                m_openDelivered = true;
                event = OpenCompleted;
            } else if (bodyAvailable || (m_parser.isHeadComplete() && !m_headAnnounced)) {
                m_headAnnounced = true;
                event = HasBytesAvailable;
            } else if (m_parser.isComplete() && !m_endDelivered) {
                m_endDelivered = true;
                m_status = Status::AtEnd;
                event = EndEncountered;
            } else {
                return;
            }
            if (!(m_clientMask & event))
                continue;
            before = m_bodyBuffer.size() - m_bodyOffset;
        }
        (*client)(event);
        std::lock_guard lock(m_lock);
        if (!m_signals || m_status == Status::Closed || event == ErrorOccurred || event == EndEncountered)
            return;
        size_t left = m_bodyBuffer.size() - m_bodyOffset;
        bool more = m_status == Status::Error || left > 0 || (m_parser.isComplete() && !m_endDelivered);
        if (!more)
            return;
        if (event == HasBytesAvailable && left > 0 && left == before) {
            // The client did not read: ask again on the next turn rather than spin.
            signalLocked();
            return;
        }
    }
    std::lock_guard lock(m_lock);
    if (m_status != Status::Closed)
        signalLocked();
}
} // namespace net
