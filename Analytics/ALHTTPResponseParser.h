#pragma once

#include "net/HTTPResponseParser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

// Reads the answers to pipelined requests as their bytes arrive, in chunks of any size, one
// response after the other. Each response is framed by its own headers (the platform's HTTP reader
// does the framing, within its limits); this class adds what the dispatcher makes of them: which
// statuses confirm a hit, and when the connection cannot carry another answer. Bodies are dropped
// as they pass.
class ALHTTPResponseParser {
public:
    // What an unreadable response counts as.
    static constexpr int kUnreadableStatus = 500;

    explicit ALHTTPResponseParser(ALHTTPResponseParserDelegate*);

    void reset();
    void parseResponse(const uint8_t* bytes, size_t length);

    // The status of a status line (without its line end) as the dispatcher reads it: the three
    // digits after the version, or kUnreadableStatus for a line without reason phrase or without
    // digits. Clears `persistent` for "HTTP/1.0".
    static int parseStatusLine(std::string_view line, bool& persistent);

    bool persistentConnection() const { return m_persistentConnection; }
    // Bytes that arrive after the response that ended the connection's use are not examined.
    bool isDiscarding() const { return m_state == State::Discard; }
    bool isFailed() const { return m_state == State::Failed; }

private:
    enum class State : uint8_t { Reading, Discard, Failed };

    static net::HTTPResponseParser::Limits limits();
    // False when processing must stop (the connection is done, or the delegate reset the parser).
    bool complete();

    ALHTTPResponseParserDelegate* m_delegate;
    State m_state { State::Reading };
    net::HTTPResponseParser m_response;
    std::vector<uint8_t> m_body;
    uint64_t m_generation { 0 };
    bool m_persistentConnection { true };
};
