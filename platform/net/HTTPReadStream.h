#pragma once

#include "net/BodySource.h"
#include "net/Connection.h"
#include "net/HTTPMessage.h"
#include "net/HTTPResponseParser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ns {
class RunLoop;
class FileDescriptorSource;
class SignalSource;
}

namespace net {

// The platform's HTTP read stream: sends a request message (and a body read from a body source)
// and offers the response body to read. Its events reach the client on the run loop it is
// scheduled on, in the modes it is scheduled in; all network work happens there too. Closing and
// unscheduling are safe from any thread.
class HTTPReadStream : public std::enable_shared_from_this<HTTPReadStream> {
public:
    enum Event : unsigned {
        OpenCompleted = 1,
        HasBytesAvailable = 2,
        ErrorOccurred = 8,
        EndEncountered = 16,
    };
    enum class Status : uint8_t { NotOpen, Opening, Open, Reading, AtEnd, Closed, Error };
    using Client = std::function<void(Event)>;

    static std::shared_ptr<HTTPReadStream> create(HTTPRequestMessage, std::shared_ptr<BodySource> body = nullptr);
    ~HTTPReadStream();

    // Properties; set them before open().
    void setTLSSettings(TLSSettings settings) { m_tls = std::make_unique<TLSSettings>(std::move(settings)); }
    const TLSSettings& tlsSettings() const;
    void setShouldAttemptPersistentConnection(bool value) { m_persistent = value; }
    // Streams with the same key (and destination) share their kept-alive connection.
    void setConnectionSharingKey(std::string key) { m_sharingKey = std::move(key); }
    void setParserLimits(HTTPResponseParser::Limits limits)
    {
        m_parser = HTTPResponseParser(limits);
        m_parser.setRequestMethod(m_message.method());
    }
    // What a body in a gzip or deflate transfer coding may decode to at most (the reader's cap).
    void setMaxDecodedBodyLength(uint64_t length) { m_parser.setMaxDecodedBodyLength(length); }
    // The proxy the request goes through: http through an HTTP proxy is sent to it whole, https
    // through a CONNECT tunnel; everything through a SOCKS proxy goes through its tunnel.
    struct Proxy {
        enum class Kind : uint8_t { HTTP, SOCKS };
        Kind kind { Kind::HTTP };
        std::string host;
        uint16_t port { 0 };
    };
    void setProxy(std::optional<Proxy> proxy) { m_proxy = std::move(proxy); }
    const std::optional<Proxy>& proxy() const { return m_proxy; }

    // The client receives the events of `mask`; an empty callback removes it.
    void setClient(unsigned mask, Client);
    void schedule(const std::shared_ptr<ns::RunLoop>&, const std::string& mode);
    void unschedule(const std::shared_ptr<ns::RunLoop>&, const std::string& mode);
    // Leaves every run loop and mode it is scheduled in (from any thread).
    void unscheduleFromAll();

    bool open();
    void close();

    Status status() const;
    std::optional<ns::Error> error() const;
    bool hasBytesAvailable() const;
    // Body bytes: a count above 0, 0 at the end (or when nothing is there yet), -1 on an error.
    long read(uint8_t* buffer, size_t length);

    // Takes what the connection already holds of the answer, without waiting and without sending
    // more of the request, and delivers the events that makes to the client before it returns. For
    // a client whose own timer fired first: a run-loop pass fires due timers before it reads
    // sockets, so after the clock jumped (a device that slept) an answer may be waiting unread.
    void readArrivedBytes();

    // The response head once it is complete.
    std::optional<HTTPResponseHead> responseHeader() const;
    // Lends the complete response head to `function` without copying it (under the stream's lock:
    // `function` must not call back into the stream); false while the head is incomplete.
    template <typename Function> bool withResponseHead(Function&& function) const
    {
        std::lock_guard lock(m_lock);
        if (!m_parser.isHeadComplete())
            return false;
        function(m_parser.head());
        return true;
    }
    // Body bytes of the request written so far.
    uint64_t requestBytesWritten() const;
    // The connection came from the pool (it carried an earlier response).
    bool reusedConnection() const;
    // Some byte of the request was handed to the connection, so the server may have acted on it.
    bool sentAnyBytes() const;
    const HTTPRequestMessage& message() const { return m_message; }

private:
    HTTPReadStream(HTTPRequestMessage, std::shared_ptr<BodySource>);

    void handleDescriptor(unsigned events);
    void deliverPending();
    // Moves the exchange on as far as it goes without waiting. m_lock held.
    void pump();
    void failLocked(ns::Error);
    // The error for a connection that ended or failed before the answer came.
    ns::Error noAnswerError(const ns::Error& readError) const;
    void updateSourcesLocked();
    void releaseConnectionLocked();
    std::string poolKey() const;
    HTTPRequestMessage::Route route() const;
    ns::ErrorOr<std::unique_ptr<Connection>> openConnection();
    void attachDescriptorSourceLocked();
    // Asks the run loops the stream is scheduled in for a turn (deliverPending).
    void signalLocked();
    void detachSourcesLocked();
    // Drops the body bytes the client has read from the front of the buffer.
    void compactBodyBufferLocked();

    // Guards: every member below.
    mutable std::recursive_mutex m_lock;
    HTTPRequestMessage m_message;
    std::shared_ptr<BodySource> m_body;
    // Settings of https streams; the others, most of them, share the defaults. Held apart (as is
    // the rare send error), a stream stays small enough for the allocator's per-thread cache.
    std::unique_ptr<TLSSettings> m_tls;
    bool m_persistent { false };
    std::string m_sharingKey;
    std::optional<Proxy> m_proxy;
    // The pool's key of a persistent stream, made when it opens (its settings are fixed by then).
    std::string m_poolKey;

    Status m_status { Status::NotOpen };
    std::optional<ns::Error> m_error;
    std::unique_ptr<Connection> m_connection;
    bool m_reused { false };
    bool m_receivedResponseBytes { false };
    uint64_t m_pooledToken { 0 };

    std::string m_outgoing;
    size_t m_outgoingOffset { 0 };
    bool m_headSent { false };
    bool m_bodyFinished { false };
    uint64_t m_bodyBytesWritten { 0 };
    uint64_t m_bodyBytesQueued { 0 };
    uint64_t m_bytesAccepted { 0 };
    std::unique_ptr<ns::Error> m_sendError;
    Connection::Want m_want { Connection::Want::Nothing };

    HTTPResponseParser m_parser;
    std::vector<uint8_t> m_bodyBuffer;
    size_t m_bodyOffset { 0 };
    bool m_connectionDone { false };

    unsigned m_clientMask { 0 };
    std::shared_ptr<Client> m_client;
    bool m_openDelivered { false };
    bool m_endDelivered { false };
    bool m_errorDelivered { false };
    bool m_headAnnounced { false };

    struct Scheduling {
        std::weak_ptr<ns::RunLoop> runLoop;
        std::string mode;
    };
    std::vector<Scheduling> m_schedulings;
    std::shared_ptr<ns::FileDescriptorSource> m_descriptorSource;
    // Made at the first signal: most streams hear everything from their descriptor and are never
    // signalled, so they add no source to their run loops for it (or take it out again).
    std::shared_ptr<ns::SignalSource> m_signalSource;
    // Set by the first schedule() and cleared by close(): until then, and after, signals go nowhere.
    bool m_signals { false };
};

} // namespace net
