/*
 * Turns the bytes of a connection into a response head and body with a state machine that keeps
 * its place between calls, so the input may be cut at any byte. feed() gathers lines or body bytes
 * according to the state; the blank line that ends the head picks the framing, which decides the
 * states that follow and what counts as the end. Failure is sticky: feed() refuses input after it.
 * The caller reports the end of the connection through finish(), the one way a body without a
 * known length completes.
 */
#include "net/HTTPResponseParser.h"

#include "net/Inflater.h"
#include "net/NetError.h"
#include "ns/String.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace net {

HTTPResponseParser::HTTPResponseParser()
    : HTTPResponseParser(Limits {})
{
}

HTTPResponseParser::HTTPResponseParser(Limits limits)
    : m_limits(limits)
{
}

// Defaulted here because destroying or move-assigning the unique_ptr member needs the complete
// InflaterChain type, which the header only declares.
HTTPResponseParser::~HTTPResponseParser() = default;
HTTPResponseParser::HTTPResponseParser(HTTPResponseParser&&) noexcept = default;
HTTPResponseParser& HTTPResponseParser::operator=(HTTPResponseParser&&) noexcept = default;

// Changes the state and builds the error in one step, so that `return fail(...)` also makes a
// later feed() stop at its first check.
ns::Error HTTPResponseParser::fail(int code, std::string description)
{
    m_state = State::Failed;
    return networkError(code, std::move(description));
}

// Compares whole items, ignoring case and the blanks around them: "keep-alive, Close" holds
// "close", but "closed" does not.
static bool hasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trimWhitespace(list.substr(0, comma));
        if (equalsIgnoringCase(item, token))
            return true;
        // The last item has no comma. Without this exit npos + 1 would wrap to 0, nothing would be
        // removed and the loop would not end.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Collects bytes in m_line, which keeps a partial line between calls. Given "ab" and then "c\r\n",
// the first call uses 2 bytes and answers false; the second answers true with "abc" and moves
// `offset` past the newline.
ns::ErrorOr<bool> HTTPResponseParser::takeLine(std::span<const uint8_t> bytes, size_t& offset, std::string& line)
{
    auto begin = bytes.begin() + ptrdiff_t(offset);
    // memchr looks at many bytes a step where a plain loop looks at one.
    const void* found
        = offset < bytes.size() ? std::memchr(bytes.data() + offset, '\n', bytes.size() - offset) : nullptr;
    auto newline = found ? begin + (static_cast<const uint8_t*>(found) - (bytes.data() + offset)) : bytes.end();
    size_t available = size_t(newline - begin);
    // Checked before the append, so m_line stays within the limit however the line is split. A CR
    // before the newline counts too.
    if (m_line.size() + available > m_limits.maxLineLength)
        return fail(kCFErrorHTTPParseFailure, "A line of the response is too long");
    if (m_state == State::StatusLine || m_state == State::Headers || m_state == State::Trailers) {
        // Pieces of a line are counted as they arrive. The sum is not reset after an interim
        // response, so interim heads and the final head share one allowance.
        m_headerBytes += available + (newline != bytes.end() ? 1 : 0);
        if (m_headerBytes > m_limits.maxHeaderBytes)
            return fail(kCFErrorHTTPParseFailure, "The response header is too large");
    }
    m_line.append(reinterpret_cast<const char*>(&*begin), available);
    offset += available;
    if (newline == bytes.end())
        return false;
    ++offset;
    // The CR is looked for in the gathered line, not in this input, because CR and LF may arrive
    // in different calls. A bare LF ends a line too.
    if (!m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    // The two strings trade buffers, so lines after the first need no allocation.
    line.swap(m_line);
    m_line.clear();
    return true;
}

// Works by fixed positions: in "HTTP/1.1 200 OK" the version takes indexes 0 to 7 and the code 9
// to 11. The size test comes first because the shortest accepted line, "HTTP/1.1 200", has 12
// characters and the indexing depends on them.
ns::ErrorOr<void> HTTPResponseParser::parseStatusLine(const std::string& line)
{
    // HTTP/d.d SP ddd [SP reason]
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") || !isdigit(static_cast<unsigned char>(line[5]))
        || line[6] != '.' || !isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ')
        return fail(kCFErrorHTTPParseFailure, "The response has no valid status line");
    if (line[5] != '1')
        return fail(kCFErrorHTTPParseFailure, "The response has an unsupported HTTP version");
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (!isdigit(static_cast<unsigned char>(line[i])))
            return fail(kCFErrorHTTPParseFailure, "The response has no valid status code");
        code = code * 10 + (line[i] - '0');
    }
    // Refuses codes such as 099, and a fourth digit: in "HTTP/1.1 2000" index 12 is not a space.
    if (code < 100 || (line.size() > 12 && line[12] != ' '))
        return fail(kCFErrorHTTPParseFailure, "The response has no valid status code");
    for (unsigned char c : line) {
        if (c < ' ' && c != '\t')
            return fail(kCFErrorHTTPParseFailure, "The status line holds control characters");
    }
    m_head = HTTPResponseHead {};
    m_head.version = line.substr(0, 8);
    m_head.statusCode = code;
    m_head.statusLine = line;
    return {};
}

// Needs a line that is not empty, because it reads front() at once; feed() sends the empty line to
// endOfHead() instead.
ns::ErrorOr<void> HTTPResponseParser::parseHeaderLine(const std::string& line)
{
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field.
        if (m_head.headers.empty())
            return fail(kCFErrorHTTPParseFailure, "The response header starts with a continuation line");
        m_head.headers.appendToLastValue(trimWhitespace(line));
        return {};
    }
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return fail(kCFErrorHTTPParseFailure, "The response holds a malformed header line");
    for (size_t i = 0; i < colon; ++i) {
        if (!isHTTPTokenCharacter(static_cast<unsigned char>(line[i])))
            return fail(kCFErrorHTTPParseFailure, "The response holds a malformed header name");
    }
    auto value = trimWhitespace(std::string_view(line).substr(colon + 1));
    if (value.find('\0') != std::string_view::npos)
        return fail(kCFErrorHTTPParseFailure, "The response holds a NUL in a header value");
    if (m_head.headers.size() >= m_limits.maxHeaderCount)
        return fail(kCFErrorHTTPParseFailure, "The response has too many header fields");
    m_head.headers.add(line.substr(0, colon), std::string(value));
    return {};
}

static bool parseDecimal(std::string_view text, uint64_t& out)
{
    text = trimWhitespace(text);
    // The largest 19-digit number, 9999999999999999999, still fits in 64 bits, so the sum below
    // cannot overflow. Leading zeros count toward the 19.
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
    }
    out = value;
    return true;
}

std::optional<uint64_t> parseContentLength(const std::vector<std::string>& values)
{
    // Every value, also of a comma-joined list, must be the same decimal number (leading zeros
    // are decimal too).
    std::optional<uint64_t> length;
    for (auto& line : values) {
        std::string_view rest = line;
        while (true) {
            auto comma = rest.find(',');
            uint64_t value = 0;
            // An empty item fails to parse, so "42, 42" gives 42 while "42, 43" and "42," give
            // nothing.
            if (!parseDecimal(rest.substr(0, comma), value) || (length && *length != value))
                return std::nullopt;
            length = value;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return length;
}

// Splits at the slash, then at the dash: "bytes 10-99/100" gives first 10, last 99 and complete
// length 100. Positions are inclusive and start at 0, so "10-100/100" is refused.
std::optional<ContentRange> parseContentRange(std::string_view text)
{
    text = trimWhitespace(text);
    if (text.size() < 6 || !equalsIgnoringCase(text.substr(0, 6), "bytes "))
        return std::nullopt;
    text = text.substr(6);
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto range = trimWhitespace(text.substr(0, slash));
    auto length = trimWhitespace(text.substr(slash + 1));
    ContentRange result;
    uint64_t value = 0;
    if (length != "*") {
        if (!parseDecimal(length, value))
            return std::nullopt;
        result.completeLength = value;
    }
    if (range == "*")
        return result.completeLength ? std::optional(result) : std::nullopt;
    auto dash = range.find('-');
    if (dash == std::string_view::npos || !parseDecimal(range.substr(0, dash), value))
        return std::nullopt;
    result.first = value;
    if (!parseDecimal(range.substr(dash + 1), value) || value < *result.first
        || (result.completeLength && value >= *result.completeLength))
        return std::nullopt;
    result.last = value;
    return result;
}

// The order of the checks sets the precedence: interim responses, responses without a body,
// Transfer-Encoding, Content-Length, and last the end of the connection.
ns::ErrorOr<void> HTTPResponseParser::endOfHead()
{
    int status = m_head.statusCode;
    if (status >= 100 && status < 200) {
        if (status == 101)
            return fail(kCFErrorHTTPParseFailure, "The server switched protocols unasked");
        if (++m_interimCount > m_limits.maxInterimResponses)
            return fail(kCFErrorHTTPParseFailure, "The server sent too many interim responses");
        // The interim head is dropped before headerComplete is set, so isHeadComplete() stays
        // false until the final response.
        m_head = HTTPResponseHead {};
        m_state = State::StatusLine;
        return {};
    }
    m_head.headerComplete = true;
    auto transferEncoding = m_head.headers.get("Transfer-Encoding");
    auto lengths = m_head.headers.all("Content-Length");
    // Must come before the framing fields are used: an answer to HEAD may announce 500 bytes that
    // do not follow, and the parser would wait for them.
    if (m_isHeadRequest || status == 204 || status == 304) {
        m_framing = Framing::None;
        m_state = State::Complete;
        return {};
    }
    if (transferEncoding) {
        // Transfer-Encoding wins over Content-Length, but the flag makes isConnectionReusable()
        // answer false, since the two may disagree on where the message ends.
        m_ambiguousFraming = !lengths.empty();
        // Chunked, when present, must be the last coding; gzip and deflate before it are undone
        // here, so the body offered is the content itself. Anything else cannot be read.
        auto codings = parseCodings(*transferEncoding);
        if (!codings)
            return fail(kCFErrorHTTPParseFailure, "The response uses an unknown transfer coding");
        // From "gzip, chunked" the last coding is removed and one is left for the decoder; in
        // "chunked, gzip" the chunked coding stays in the list and is refused below.
        bool chunked = !codings->empty() && codings->back() == Coding::Chunked;
        if (chunked)
            codings->pop_back();
        if (std::find(codings->begin(), codings->end(), Coding::Chunked) != codings->end())
            return fail(kCFErrorHTTPParseFailure, "The response uses chunked coding more than once or not last");
        if (!codings->empty())
            m_transferDecoder = std::make_unique<InflaterChain>(
                codings->size(), std::min(defaultMaxInflatedLength(), m_maxDecodedBodyLength.value_or(UINT64_MAX)));
        if (chunked) {
            m_framing = Framing::Chunked;
            m_state = State::ChunkSize;
        } else {
            m_framing = Framing::UntilClose;
            m_state = State::Body;
        }
        return {};
    }
    if (!lengths.empty()) {
        auto length = parseContentLength(lengths);
        if (!length)
            return fail(kCFErrorHTTPParseFailure, "The response has an invalid Content-Length");
        m_framing = Framing::Length;
        m_contentLength = m_remaining = *length;
        // A length of 0 completes at once. In the Body state it would wait for one more byte,
        // because the loop in feed() runs only while input is left.
        m_state = m_remaining ? State::Body : State::Complete;
        return {};
    }
    m_framing = Framing::UntilClose;
    m_state = State::Body;
    return {};
}

// `bytes` are still coded when a decoder is set. feed() subtracts their count from m_remaining,
// not the count of decoded bytes added to `body`.
ns::ErrorOr<void> HTTPResponseParser::appendBody(std::span<const uint8_t> bytes, std::vector<uint8_t>& body)
{
    if (!m_transferDecoder) {
        body.insert(body.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (auto error = m_transferDecoder->feed(bytes, body)) {
        if (error->failure == Inflater::Failure::TooLarge)
            return fail(kCFErrorHTTPCodedBodyTooLarge, "The response body inflates past the bound of a coded body");
        return fail(kCFErrorHTTPParseFailure, "The response body does not decode as its transfer coding says");
    }
    return {};
}

ns::ErrorOr<void> HTTPResponseParser::completeBody()
{
    // Set first, so that fail() can replace it with Failed when the decoder has not reached its
    // own end, even though the framing has.
    m_state = State::Complete;
    if (m_transferDecoder && m_transferDecoder->finish())
        return fail(kCFErrorHTTPConnectionLost, "The response body ended before its transfer coding did");
    return {};
}

ns::ErrorOr<void> HTTPResponseParser::parseChunkSize(const std::string& line)
{
    std::string_view text = line;
    if (auto semicolon = text.find(';'); semicolon != std::string_view::npos)
        text = text.substr(0, semicolon);
    text = trimWhitespace(text);
    // Fifteen hex digits are 60 bits, so the sum cannot overflow. "1A;name=x" loses its extension
    // above and gives 1 * 16 + 10 = 26.
    if (text.empty() || text.size() > 15)
        return fail(kCFErrorHTTPParseFailure, "The response has an invalid chunk size");
    uint64_t size = 0;
    for (char c : text) {
        int digit = ns::hexDigitValue(c);
        if (digit < 0)
            return fail(kCFErrorHTTPParseFailure, "The response has an invalid chunk size");
        size = size * 16 + uint64_t(digit);
    }
    m_remaining = size;
    if (size == 0) {
        // Gives the trailers a full header allowance of their own instead of what the head left
        // over.
        m_headerBytes = 0;
        m_state = State::Trailers;
    } else {
        m_state = State::ChunkData;
    }
    return {};
}

// Each pass takes one line or one run of body bytes, so a single call can go through several
// states. When a later pass fails, bytes appended earlier stay in `body`.
ns::ErrorOr<size_t> HTTPResponseParser::feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& body)
{
    if (m_state == State::Failed)
        return networkError(kCFErrorHTTPParseFailure, "The response could not be read");
    if (!bytes.empty())
        m_receivedAny = true;
    size_t offset = 0;
    std::string line;
    while (offset < bytes.size() && m_state != State::Complete) {
        switch (m_state) {
        case State::StatusLine:
        case State::Headers:
        case State::Trailers:
        case State::ChunkSize:
        case State::ChunkDataEnd: {
            bool complete = NS_TRY(takeLine(bytes, offset, line));
            // The partial line is already kept in m_line and `offset` is at the end of the input,
            // so the caller must not offer these bytes again.
            if (!complete)
                return offset;
            if (m_state == State::StatusLine) {
                // Tolerate empty lines before a status line (left from a previous body's CRLF).
                if (line.empty() && ++m_leadingEmptyLines <= 2)
                    continue;
                NS_TRY(parseStatusLine(line));
                m_state = State::Headers;
            } else if (m_state == State::Headers) {
                if (line.empty())
                    NS_TRY(endOfHead());
                else
                    NS_TRY(parseHeaderLine(line));
            } else if (m_state == State::Trailers) {
                // Trailer fields are only checked for a colon and then dropped; they do not reach
                // m_head.
                if (line.empty())
                    NS_TRY(completeBody());
                else if (line.find(':') == std::string::npos)
                    return fail(kCFErrorHTTPParseFailure, "The response holds a malformed trailer");
            } else if (m_state == State::ChunkSize) {
                NS_TRY(parseChunkSize(line));
            } else {
                // Only the line break may follow chunk data: a chunk of size 3 sent as "abcd"
                // leaves "d" here.
                if (!line.empty())
                    return fail(kCFErrorHTTPParseFailure, "A chunk is longer than its size says");
                m_state = State::ChunkSize;
            }
            break;
        }
        case State::Body:
        case State::ChunkData: {
            size_t available = bytes.size() - offset;
            size_t take
                = m_framing == Framing::UntilClose ? available : size_t(std::min<uint64_t>(available, m_remaining));
            NS_TRY(appendBody(bytes.subspan(offset, take), body));
            offset += take;
            // A body that runs to the end of the connection has no count to reach, so it stays in
            // this state until finish() is called.
            if (m_framing != Framing::UntilClose) {
                m_remaining -= take;
                if (m_remaining == 0) {
                    if (m_state == State::ChunkData)
                        m_state = State::ChunkDataEnd;
                    else
                        NS_TRY(completeBody());
                }
            }
            break;
        }
        case State::Complete:
        case State::Failed:
            break;
        }
    }
    return offset;
}

ns::ErrorOr<void> HTTPResponseParser::finish(Closure closure)
{
    switch (m_state) {
    case State::Complete:
        return {};
    case State::Body:
        if (m_framing != Framing::UntilClose)
            break;
        // The close is the only end mark of such a body, so an unconfirmed one cannot be told from
        // a cut. The state is set by hand because fail() builds a network error, not a TLS one.
        if (closure == Closure::Unconfirmed) {
            m_state = State::Failed;
            return sslError(errSSLClosedNoNotify,
                "The server closed the TLS connection without its close notification, so the response body may "
                "be cut short");
        }
        return completeBody();
    case State::StatusLine:
        // A connection that ended before its first byte gets its own code. After an interim
        // response m_receivedAny is set, so the general error below applies.
        if (!m_receivedAny) {
            m_state = State::Failed;
            return networkError(kCFURLErrorNetworkConnectionLost, "The network connection was lost");
        }
        break;
    case State::Failed:
        // The first error is not stored, so this code is returned whatever made the parser fail.
        return networkError(kCFErrorHTTPParseFailure, "The response could not be read");
    default:
        break;
    }
    return fail(kCFErrorHTTPConnectionLost,
        m_head.headerComplete ? "The connection closed before the whole response body arrived"
                              : "The connection closed in the middle of the response header");
}

bool HTTPResponseParser::isConnectionReusable() const
{
    // An unfinished response would leave its remaining bytes to the next one, and a body that ran
    // to the close has used the connection up.
    if (m_state != State::Complete || m_framing == Framing::UntilClose || m_ambiguousFraming)
        return false;
    auto connection = m_head.headers.get("Connection");
    if (connection && hasToken(*connection, "close"))
        return false;
    // HTTP/1.0 connections close unless "keep-alive" is stated; later 1.x versions stay open
    // unless "close" is. "close" is tested first, so it wins when both are listed.
    if (m_head.version == kHTTPVersion1_0)
        return connection && hasToken(*connection, "keep-alive");
    return true;
}

} // namespace net
