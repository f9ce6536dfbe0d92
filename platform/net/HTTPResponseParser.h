#pragma once

#include "net/HTTPMessage.h"
#include "ns/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

class InflaterChain;

// The one reading of Content-Length values: the same decimal number in every value (leading zeros
// are decimal); nothing when they are missing, malformed or disagree.
std::optional<uint64_t> parseContentLength(const std::vector<std::string>& values);

// A "Content-Range" value of bytes: "bytes 10-99/100" (a complete length of "*" is not known) or,
// answering a range that cannot be served, "bytes */100". Nothing for anything else, or for a
// range that ends before it starts or past the complete length.
struct ContentRange {
    std::optional<uint64_t> first;
    std::optional<uint64_t> last;
    std::optional<uint64_t> completeLength;
};
std::optional<ContentRange> parseContentRange(std::string_view);

// Reads one HTTP/1.x response from bytes as they arrive: the head, then the body framed by
// Content-Length, chunked transfer coding or the end of the connection. Interim 1xx answers are
// skipped. Everything that comes from the server is checked against limits before it is kept, and
// a response that ends early is an error, never a complete response.
class HTTPResponseParser {
public:
    struct Limits {
        size_t maxLineLength { 16 * 1024 };
        size_t maxHeaderBytes { 64 * 1024 };
        size_t maxHeaderCount { 256 };
        size_t maxInterimResponses { 16 };
    };

    enum class Framing : uint8_t { None, Length, Chunked, UntilClose };

    HTTPResponseParser();
    explicit HTTPResponseParser(Limits);
    ~HTTPResponseParser();
    HTTPResponseParser(HTTPResponseParser&&) noexcept;
    HTTPResponseParser& operator=(HTTPResponseParser&&) noexcept;

    // A response to HEAD has no body whatever its head says.
    void setRequestMethod(std::string_view method) { m_isHeadRequest = method == "HEAD"; }
    // The most a body in gzip or deflate transfer coding may decode to, when the reader keeps less
    // than the process-wide bound of coded bodies; set before the head arrives.
    void setMaxDecodedBodyLength(uint64_t length) { m_maxDecodedBodyLength = length; }

    // Consumes bytes, appending body bytes to `body`. Stops at the end of the message, so what is
    // left belongs to the next response on the connection. Answers how many bytes were used.
    ns::ErrorOr<size_t> feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& body);
    // How the connection ended. A TLS peer that closes without its close notification leaves open
    // whether what came is all it sent.
    enum class Closure : uint8_t { Clean, Unconfirmed };
    // The connection ended: completes a body that runs to the end of the connection when the end
    // is clean, and is an error in every other unfinished state.
    ns::ErrorOr<void> finish(Closure = Closure::Clean);

    bool hasReceivedBytes() const { return m_receivedAny; }
    bool isHeadComplete() const { return m_head.headerComplete; }
    bool isComplete() const { return m_state == State::Complete; }
    // The body comes in a gzip or deflate transfer coding that is inflated here.
    bool inflatesBody() const { return m_transferDecoder != nullptr; }
    bool hasFailed() const { return m_state == State::Failed; }
    const HTTPResponseHead& head() const { return m_head; }
    Framing framing() const { return m_framing; }
    // Announced body length (Length framing only).
    uint64_t contentLength() const { return m_contentLength; }
    // The connection may carry another request after this response.
    bool isConnectionReusable() const;

private:
    enum class State : uint8_t {
        StatusLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Complete,
        Failed
    };

    ns::Error fail(int code, std::string description);
    // Takes one line out of the input; answers false when the line is not complete yet.
    ns::ErrorOr<bool> takeLine(std::span<const uint8_t> bytes, size_t& offset, std::string& line);
    ns::ErrorOr<void> parseStatusLine(const std::string&);
    ns::ErrorOr<void> parseHeaderLine(const std::string&);
    ns::ErrorOr<void> endOfHead();
    ns::ErrorOr<void> parseChunkSize(const std::string&);
    ns::ErrorOr<void> appendBody(std::span<const uint8_t>, std::vector<uint8_t>& body);
    ns::ErrorOr<void> completeBody();

    Limits m_limits;
    State m_state { State::StatusLine };
    Framing m_framing { Framing::None };
    HTTPResponseHead m_head;
    std::string m_line;
    size_t m_headerBytes { 0 };
    size_t m_interimCount { 0 };
    size_t m_leadingEmptyLines { 0 };
    uint64_t m_contentLength { 0 };
    uint64_t m_remaining { 0 };
    bool m_isHeadRequest { false };
    bool m_receivedAny { false };
    bool m_ambiguousFraming { false };
    // Undoes gzip or deflate transfer codings.
    std::unique_ptr<InflaterChain> m_transferDecoder;
    std::optional<uint64_t> m_maxDecodedBodyLength;
};

} // namespace net
