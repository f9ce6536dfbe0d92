#include "Analytics/ALHTTPResponseParser.h"

#include "ns/String.h"

#include <algorithm>
#include <cstring>

namespace {

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A decimal number of at most `limit`, nothing for anything else.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t limit)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

std::optional<uint64_t> parseHex(std::string_view text, uint64_t limit)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + uint64_t(digit);
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

} // namespace

ALHTTPResponseParser::ALHTTPResponseParser(ALHTTPResponseParserDelegate* delegate)
    : m_delegate(delegate)
{
}

void ALHTTPResponseParser::reset()
{
    ++m_generation;
    m_state = State::StatusLine;
    clearResponse();
}

void ALHTTPResponseParser::clearResponse()
{
    m_line.clear();
    m_status = 0;
    m_informational = false;
    m_refused = false;
    m_contentLength.reset();
    m_chunked = false;
    m_closes = false;
    m_headerCount = 0;
    m_remaining = 0;
}

int ALHTTPResponseParser::parseStatusLine(std::string_view line, bool& persistent)
{
    auto blank = line.find(' ');
    if (blank == std::string_view::npos)
        return kUnreadableStatus;
    auto version = line.substr(0, blank);
    if (version == "HTTP/1.0")
        persistent = false;
    auto rest = line.substr(blank + 1);
    // A status line without a reason phrase is not one this reader accepts.
    auto secondBlank = rest.find(' ');
    if (secondBlank == std::string_view::npos || secondBlank < 3)
        return kUnreadableStatus;
    auto code = rest.substr(0, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kUnreadableStatus;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

bool ALHTTPResponseParser::fail(int status)
{
    m_state = State::Failed;
    if (m_delegate)
        m_delegate->parseError(status, false);
    return false;
}

bool ALHTTPResponseParser::complete()
{
    bool persistent = m_persistentConnection && !m_closes;
    bool refused = m_refused;
    int status = m_status;
    m_state = persistent ? State::StatusLine : State::Discard;
    clearResponse();
    if (!persistent)
        m_persistentConnection = false;
    auto generation = m_generation;
    if (m_delegate) {
        if (refused)
            m_delegate->parseError(status, true);
        else
            m_delegate->responseParsed(persistent);
    }
    return generation == m_generation && m_state != State::Discard;
}

bool ALHTTPResponseParser::handleStatusLine(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/")
        return fail(kUnreadableStatus);
    bool persistent = m_persistentConnection;
    int status = parseStatusLine(line, persistent);
    if (!persistent)
        m_closes = true;
    m_status = status;
    m_informational = status >= 100 && status < 200;
    // A refusal is read to its end like any answer, so the answers after it stay in step.
    m_refused = !m_informational && status != 200;
    m_state = State::Headers;
    return true;
}

bool ALHTTPResponseParser::handleHeader(std::string_view line)
{
    if (++m_headerCount > kMaxHeaderCount)
        return fail(kUnreadableStatus);
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return fail(kUnreadableStatus);
    auto name = trimBlanks(line.substr(0, colon));
    auto value = trimBlanks(line.substr(colon + 1));
    if (ns::isEqualIgnoringCase(name, "Content-Length")) {
        auto length = parseDecimal(value, kMaxBodyLength);
        if (!length || (m_contentLength && *m_contentLength != *length))
            return fail(kUnreadableStatus);
        m_contentLength = length;
    } else if (ns::isEqualIgnoringCase(name, "Transfer-Encoding")) {
        m_chunked = ns::containsString(value, "chunked", ns::CompareOptions::CaseInsensitive);
    } else if (ns::isEqualIgnoringCase(name, "Connection")) {
        for (auto& token : ns::componentsSeparatedByString(value, ",")) {
            if (ns::isEqualIgnoringCase(trimBlanks(token), "close"))
                m_closes = true;
        }
    }
    return true;
}

bool ALHTTPResponseParser::headersEnded()
{
    if (m_informational) {
        // An interim answer; the real one follows.
        m_state = State::StatusLine;
        clearResponse();
        return true;
    }
    if (m_chunked) {
        m_state = State::ChunkSize;
        return true;
    }
    if (m_contentLength) {
        if (*m_contentLength == 0)
            return complete();
        m_remaining = *m_contentLength;
        m_state = State::Body;
        return true;
    }
    // Without a length the body runs to the end of the connection, which therefore cannot carry
    // another response.
    m_closes = true;
    return complete();
}

bool ALHTTPResponseParser::handleLine(std::string_view line)
{
    switch (m_state) {
    case State::StatusLine:
        // Blank lines between responses are tolerated.
        if (line.empty())
            return true;
        return handleStatusLine(line);
    case State::Headers:
        if (line.empty())
            return headersEnded();
        return handleHeader(line);
    case State::ChunkSize: {
        auto size = line.substr(0, line.find(';'));
        auto length = parseHex(trimBlanks(size), kMaxBodyLength);
        if (!length)
            return fail(kUnreadableStatus);
        if (*length == 0) {
            m_state = State::Trailers;
            return true;
        }
        m_remaining = *length;
        m_state = State::ChunkData;
        return true;
    }
    case State::ChunkDataEnd:
        if (!line.empty())
            return fail(kUnreadableStatus);
        m_state = State::ChunkSize;
        return true;
    case State::Trailers:
        if (line.empty())
            return complete();
        if (++m_headerCount > kMaxHeaderCount)
            return fail(kUnreadableStatus);
        return true;
    case State::Body:
    case State::ChunkData:
    case State::Discard:
    case State::Failed:
        break;
    }
    return true;
}

void ALHTTPResponseParser::parseResponse(const uint8_t* bytes, size_t length)
{
    size_t i = 0;
    while (i < length) {
        switch (m_state) {
        case State::Failed:
        case State::Discard:
            return;
        case State::Body:
        case State::ChunkData: {
            auto take = std::min<uint64_t>(m_remaining, length - i);
            m_remaining -= take;
            i += size_t(take);
            if (m_remaining == 0) {
                if (m_state == State::ChunkData)
                    m_state = State::ChunkDataEnd;
                else if (!complete())
                    return;
            }
            break;
        }
        default: {
            auto* start = bytes + i;
            auto* newline = static_cast<const uint8_t*>(memchr(start, '\n', length - i));
            size_t take = newline ? size_t(newline - start) : length - i;
            if (m_line.size() + take > kMaxLineLength) {
                fail(kUnreadableStatus);
                return;
            }
            m_line.append(reinterpret_cast<const char*>(start), take);
            i += take;
            if (!newline)
                break;
            ++i; // the line feed
            std::string line = std::move(m_line);
            m_line.clear();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!handleLine(line))
                return;
            break;
        }
        }
    }
}
