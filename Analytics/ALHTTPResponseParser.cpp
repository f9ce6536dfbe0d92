/*
 * Turns the bytes of a connection into one delegate call per finished response. parseResponse()
 * feeds each chunk to the HTTP framing parser; complete() then reads the status, prepares for the
 * next response, reports, and says whether the rest of the chunk may be read. After a framing
 * error or a response that ends the connection's use, further bytes are ignored until reset().
 */
#include "Analytics/ALHTTPResponseParser.h"

#include <algorithm>

ALHTTPResponseParser::ALHTTPResponseParser(ALHTTPResponseParserDelegate* delegate)
    : m_delegate(delegate)
    , m_response(limits())
{
}

net::HTTPResponseParser::Limits ALHTTPResponseParser::limits()
{
    // The collector answers with a few short headers; anything much larger is not its answer.
    net::HTTPResponseParser::Limits limits;
    limits.maxLineLength = 8192;
    limits.maxHeaderBytes = 32 * 1024;
    limits.maxHeaderCount = 100;
    return limits;
}

void ALHTTPResponseParser::reset()
{
    // Lets complete() notice that the delegate called reset() from inside its callback.
    ++m_generation;
    m_state = State::Reading;
    m_response = net::HTTPResponseParser(limits());
    m_body.clear();
}

int ALHTTPResponseParser::parseStatusLine(std::string_view line, bool& persistent)
{
    auto blank = line.find(' ');
    if (blank == std::string_view::npos)
        return kUnreadableStatus;
    if (line.substr(0, blank) == "HTTP/1.0")
        persistent = false;
    auto rest = line.substr(blank + 1);
    auto secondBlank = rest.find(' ');
    // Needs a blank after the code: "HTTP/1.1 404 Not Found" gives 404, while "HTTP/1.1 200" has
    // no second blank and gives 500.
    if (secondBlank == std::string_view::npos || secondBlank < 3)
        return kUnreadableStatus;
    auto code = rest.substr(0, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kUnreadableStatus;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

bool ALHTTPResponseParser::complete()
{
    using Framing = net::HTTPResponseParser::Framing;
    auto& head = m_response.head();
    bool persistent = m_persistentConnection;
    int status = parseStatusLine(head.statusLine, persistent);
    // A body without length runs to the end of the connection, so nothing can follow it there.
    bool untilClose = m_response.framing() == Framing::UntilClose;
    persistent = persistent && !untilClose && m_response.isConnectionReusable();
    if (!persistent)
        m_persistentConnection = false;
    m_state = persistent ? State::Reading : State::Discard;
    m_response = net::HTTPResponseParser(limits());
    m_body.clear();

    // The state alone cannot show a reset made by the delegate, since reset() sets it back to
    // Reading. The changed number does, and stops the loop from reading leftover bytes as answers
    // to the new write.
    auto generation = m_generation;
    if (m_delegate) {
        if (status == 200)
            m_delegate->responseParsed(persistent);
        else
            m_delegate->parseError(status, true);
    }
    return generation == m_generation && m_state == State::Reading;
}

void ALHTTPResponseParser::parseResponse(const uint8_t* bytes, size_t length)
{
    size_t offset = 0;
    while (offset < length && m_state == State::Reading) {
        auto used = m_response.feed({ bytes + offset, length - offset }, m_body);
        // The body is of no interest: only its framing is.
        m_body.clear();
        if (used.isError()) {
            m_state = State::Failed;
            if (m_delegate)
                m_delegate->parseError(kUnreadableStatus, false);
            return;
        }
        offset += *used;
        // A body that runs until the connection closes counts as finished once its headers are in,
        // so the hit is reported without waiting for the close.
        bool untilClose
            = m_response.isHeadComplete() && m_response.framing() == net::HTTPResponseParser::Framing::UntilClose;
        if (!m_response.isComplete() && !untilClose)
            return; // the rest of this response is still to come
        if (!complete())
            return;
    }
}
