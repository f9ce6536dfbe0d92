#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class ALHTTPResponseParserDelegate {
public:
    virtual ~ALHTTPResponseParserDelegate() = default;
    // A complete 200 response; `persistentConnection` is false once the server said it will close.
    virtual void responseParsed(bool persistentConnection) = 0;
    // A response other than 200 (a status line without reason phrase counts as 500). When
    // `responseFramed` the refusal was read whole and the answers to later pipelined requests may
    // follow; otherwise the bytes could not be read and nothing after them is examined until the
    // next reset().
    virtual void parseError(int statusCode, bool responseFramed) = 0;
};

// Reads the responses to pipelined requests as their bytes arrive, in chunks of any size. Each
// response is framed by its own headers: a Content-Length, chunked coding, or (without either) the
// end of the connection. Bodies are counted, not kept; lines, header counts and body lengths are
// bounded, so a hostile server cannot make it allocate without limit.
class ALHTTPResponseParser {
public:
    static constexpr size_t kMaxLineLength = 8192;
    static constexpr size_t kMaxHeaderCount = 100;
    static constexpr uint64_t kMaxBodyLength = 1 << 20;
    // What an unreadable response counts as.
    static constexpr int kUnreadableStatus = 500;

    explicit ALHTTPResponseParser(ALHTTPResponseParserDelegate*);

    void reset();
    void parseResponse(const uint8_t* bytes, size_t length);

    // The status of a status line (without its line end), or kUnreadableStatus; clears
    // `persistent` for "HTTP/1.0".
    static int parseStatusLine(std::string_view line, bool& persistent);

    bool persistentConnection() const { return m_persistentConnection; }
    // Bytes that arrived after the response that ended the connection's use.
    bool isDiscarding() const { return m_state == State::Discard; }
    bool isFailed() const { return m_state == State::Failed; }

private:
    enum class State : uint8_t {
        StatusLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Discard,
        Failed,
    };

    // Each returns false when processing must stop (a failure, or the delegate reset the parser).
    bool handleLine(std::string_view line);
    bool handleStatusLine(std::string_view line);
    bool handleHeader(std::string_view line);
    bool headersEnded();
    bool complete();
    bool fail(int status);
    void clearResponse();

    ALHTTPResponseParserDelegate* m_delegate;
    State m_state { State::StatusLine };
    std::string m_line;
    uint64_t m_generation { 0 };

    // The response being read.
    int m_status { 0 };
    bool m_informational { false };
    bool m_refused { false };
    std::optional<uint64_t> m_contentLength;
    bool m_chunked { false };
    bool m_closes { false };
    size_t m_headerCount { 0 };
    uint64_t m_remaining { 0 };

    bool m_persistentConnection { true };
};
