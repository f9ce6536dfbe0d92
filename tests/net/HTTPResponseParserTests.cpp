/*
 * Runs byte strings through HTTPResponseParser in pieces of chosen sizes and checks the head, the
 * body, the number of bytes taken and the error. parse() drives feed() and then finish(), and
 * hands back a ParseResult that the tests inspect. Well-formed responses are also read by Python's
 * http.client, and both readings are written in one text layout so that they compare as strings.
 * Malformed or cut-off responses are checked against fixed error codes instead. The last test
 * covers parseContentRange(), which needs no parser.
 */
#include "net/HTTPResponseParser.h"
#include "net/NetError.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using net::HTTPResponseParser;

namespace {

// When feed() fails, just `error` is set and the other fields keep their defaults, so a body
// decoded before the failure does not show here.
struct ParseResult {
    bool complete { false };
    std::optional<ns::Error> error;
    std::string body;
    // Bytes taken over all feed() calls, which is also the offset where a following response would
    // begin.
    size_t used { 0 };
};

// Feeds the bytes in pieces of `piece` bytes, then ends the connection when asked.
ParseResult parse(HTTPResponseParser& parser, const std::string& bytes, size_t piece, bool endConnection = true)
{
    ParseResult result;
    std::vector<uint8_t> body;
    size_t offset = 0;
    // Empty input skips this loop, so its error has to come from finish(). Checking isComplete()
    // here keeps bytes behind a finished response from being offered in a further call.
    while (offset < bytes.size() && !parser.isComplete()) {
        size_t length = std::min(piece, bytes.size() - offset);
        auto used = parser.feed({ reinterpret_cast<const uint8_t*>(bytes.data()) + offset, length }, body);
        if (used.isError()) {
            result.error = used.error();
            return result;
        }
        offset += *used;
        // Taking less than was offered means the parser stopped inside the piece. Offering the
        // rest again could repeat forever without moving `offset`.
        if (*used < length)
            break;
    }
    result.used = offset;
    // A body without a length can be completed only by the end of the connection, while a body
    // short of its Content-Length turns into an error here. A caller that passes false for
    // `endConnection` sees what the bytes alone achieve.
    if (!parser.isComplete() && endConnection) {
        auto finished = parser.finish();
        if (finished.isError())
            result.error = finished.error();
    }
    // Read after finish(), because finish() may be what completes the response.
    result.complete = parser.isComplete();
    result.body.assign(body.begin(), body.end());
    return result;
}

// Python's own HTTP client reads the same bytes: status, version, header lines and body.
std::string pythonReading(const std::string& bytes, const std::string& method)
{
    // HTTPResponse takes its input from the socket's makefile(), so a class with that one method
    // stands in for a connection. The output is the status, the version, the header count, one
    // name-tab-value line for each header (repeated names stay apart) and the body in hex.
    // ourReading() must keep to this layout exactly.
    static const char* script = R"PY(
import http.client, io, sys
data = sys.stdin.buffer.read()
class Sock:
    def makefile(self, *a, **k): return io.BytesIO(data)
r = http.client.HTTPResponse(Sock(), method=sys.argv[1])
r.begin()
body = r.read()
out = [str(r.status), "HTTP/1.0" if r.version == 10 else "HTTP/1.1", str(len(r.getheaders()))]
for name, value in r.msg.items():
    out.append(name + "\t" + value)
out.append(body.hex())
sys.stdout.write("\n".join(out) + "\n")
)PY";
    return test::python(script, { method }, bytes);
}

// Writes our result in the layout of pythonReading(). A failure gives a line starting with
// "error", which cannot equal a reading that starts with a status number, so the reason shows up
// in the mismatch.
std::string ourReading(const std::string& bytes, const std::string& method, size_t piece)
{
    HTTPResponseParser parser;
    // Has to come before the first byte is fed: a response to HEAD may state Content-Length: 1234
    // and still have no body.
    parser.setRequestMethod(method);
    auto result = parse(parser, bytes, piece);
    if (result.error)
        return "error " + result.error->description();
    std::ostringstream out;
    auto& head = parser.head();
    out << head.statusCode << "\n" << head.version << "\n" << head.headers.size() << "\n";
    for (auto& [name, value] : head.headers.fields())
        out << name << "\t" << value << "\n";
    out << ns::Data::fromString(result.body).hexString() << "\n";
    return out.str();
}

// `method` is the request's method; it decides whether a body follows the head.
struct ValidCase {
    const char* name;
    std::string method;
    std::string bytes;
};

} // namespace

TEST(HTTPResponseParser, ReadsWhatPythonReads)
{
    // With its 42-byte head this response is 70042 bytes long, so pieces of seven bytes make 10006
    // feed() calls.
    std::string big(70000, 'x');
    // In the first chunked case the extension after "7;" is dropped and the chunks join to "hello,
    // world". Its trailer is not counted among the headers, so the count stays 1. The "until
    // close" case has no length and completes only through finish(), and "interim first" must
    // report 201, not 100.
    const ValidCase cases[] = {
        { "length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello" },
        { "chunked", "GET",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: "
            "t\r\n\r\n" },
        { "chunked upper hex", "GET",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n" },
        { "until close", "GET", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nbody until the end" },
        { "no reason", "GET", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n" },
        { "interim first", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok" },
        { "two cookies", "GET",
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2, c=3\r\nContent-Length: 0\r\n\r\n" },
        { "head with length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n" },
        { "204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n" },
        { "bare LF", "GET", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc" },
        { "large body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Python reads each case once, since the piece size concerns our parser alone.
        auto expected = pythonReading(c.bytes, c.method);
        EXPECT_EQ(ourReading(c.bytes, c.method, c.bytes.size()), expected);
        // Single bytes split each line ending, chunk size and header name across calls, so state
        // kept wrongly between calls shows here.
        EXPECT_EQ(ourReading(c.bytes, c.method, 1), expected) << "fed one byte at a time";
        EXPECT_EQ(ourReading(c.bytes, c.method, 7), expected) << "fed seven bytes at a time";
    }
}

TEST(HTTPResponseParser, HeaderLookupIgnoresCaseAndKeepsCookieLines)
{
    HTTPResponseParser parser;
    auto result = parse(parser,
        "HTTP/1.1 200 OK\r\ncontent-TYPE: text/html\r\nSet-Cookie: a=1, b\r\nset-cookie: c=2\r\nContent-Length: "
        "0\r\n\r\n",
        1000);
    ASSERT_TRUE(result.complete);
    auto& head = parser.head();
    EXPECT_EQ(head.headers.get("Content-Type"), "text/html");
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    // The first cookie value contains a comma itself, so the joined form checked below cannot be
    // split back into the two lines. Code that needs the separate cookies has to use
    // setCookieLines().
    EXPECT_EQ(head.setCookieLines(), (std::vector<std::string> { "a=1, b", "c=2" }));
    auto dictionary = head.headers.dictionary();
    EXPECT_EQ(dictionary["Set-Cookie"].string(), "a=1, b, c=2");
}

// Python's client stops at the first 1xx other than 100 and keeps trailing blanks of a value; HTTP
// says every 1xx is interim and the blanks around a value are not part of it.
TEST(HTTPResponseParser, SkipsEveryInterimAnswerAndTrimsValues)
{
    HTTPResponseParser parser;
    // Pieces of five bytes make both heads straddle several calls.
    auto result = parse(parser,
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nX-A: \t spaced \t \r\nContent-Length: "
        "2\r\n\r\nok",
        5);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(parser.head().statusCode, 200);
    EXPECT_EQ(parser.head().headers.get("x-a"), "spaced");
    // Link belongs to the 103 answer, whose headers must not leak into the final head.
    EXPECT_FALSE(parser.head().headers.contains("Link"));
    EXPECT_EQ(result.body, "ok");
}

TEST(HTTPResponseParser, StopsAtTheEndOfEachPipelinedResponse)
{
    std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nonetwo-leftover";
    HTTPResponseParser parser;
    // The connection is not ended, so completion has to come from Content-Length. All 53 bytes go
    // in at once; the parser takes the 38 of the head and the 3 of the body, and leaves 12.
    auto result = parse(parser, two, two.size(), false);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.body, "one");
    EXPECT_EQ(two.substr(result.used), "two-leftover");
    EXPECT_TRUE(parser.isConnectionReusable());
}

// HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless Keep-Alive is
// given. A body that runs until close leaves nothing to reuse, and a response with both
// Transfer-Encoding and Content-Length is read but its connection is given up.
TEST(HTTPResponseParser, DecidesWhetherTheConnectionCanBeReused)
{
    struct Case {
        const char* bytes;
        bool reusable;
    } cases[] = {
        { "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true },
        { "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false },
        { "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false },
        { "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", true },
        { "HTTP/1.1 200 OK\r\n\r\nuntil close", false },
        { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        HTTPResponseParser parser;
        auto result = parse(parser, c.bytes, 1000);
        ASSERT_TRUE(result.complete);
        EXPECT_EQ(parser.isConnectionReusable(), c.reusable);
    }
}

TEST(HTTPResponseParser, HostileResponsesEndInAnErrorNeverInACompleteResponse)
{
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    // This head and the two inputs below stop before a final response is complete. Without a limit
    // they would end as a lost connection, so the expected parse failure shows that a limit
    // stopped them. Here that is 300 short lines, under 3 KB together.
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 300; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    std::string hugeHeaders = "HTTP/1.1 200 OK\r\n";
    // Just 20 headers, but about 160 KB in total, with each line well below the 20000 bytes of the
    // "endless line" case.
    for (int i = 0; i < 20; ++i)
        hugeHeaders += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
    std::string interims;
    for (int i = 0; i < 40; ++i)
        interims += "HTTP/1.1 100 Continue\r\n\r\n";
    // The code tells three situations apart: nothing arrived, the response broke off after it
    // began, or the bytes break the syntax or a limit. Chunk sizes are hexadecimal, so "10"
    // announces 16 bytes and the overflow case is 2^64, one more than 64 bits hold. The NUL case
    // passes a length because a string built from the literal alone would end at the NUL.
    const Case cases[] = {
        { "nothing at all", "", net::kCFURLErrorNetworkConnectionLost },
        { "body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
            net::kCFErrorHTTPConnectionLost },
        { "head cut off", "HTTP/1.1 200 OK\r\nContent-Len", net::kCFErrorHTTPConnectionLost },
        { "chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
            net::kCFErrorHTTPConnectionLost },
        { "no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
            net::kCFErrorHTTPConnectionLost },
        { "bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
            net::kCFErrorHTTPParseFailure },
        { "chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n",
            net::kCFErrorHTTPParseFailure },
        { "negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc\r\n",
            net::kCFErrorHTTPParseFailure },
        { "chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
            net::kCFErrorHTTPParseFailure },
        { "conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
            net::kCFErrorHTTPParseFailure },
        { "length list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!", net::kCFErrorHTTPParseFailure },
        { "negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
            net::kCFErrorHTTPParseFailure },
        { "not HTTP", "ICY 200 OK\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "HTTP/2 status line", "HTTP/2.0 200 OK\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "status below 100", "HTTP/1.1 099 Odd\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "space in header name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", net::kCFErrorHTTPParseFailure },
        { "NUL in value", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 28), net::kCFErrorHTTPParseFailure },
        { "endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), net::kCFErrorHTTPParseFailure },
        { "too many headers", manyHeaders, net::kCFErrorHTTPParseFailure },
        { "huge header", hugeHeaders, net::kCFErrorHTTPParseFailure },
        { "endless interim answers", interims, net::kCFErrorHTTPParseFailure },
        { "switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
            net::kCFErrorHTTPParseFailure },
        { "folded first line", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", net::kCFErrorHTTPParseFailure },
    };
    for (auto& c : cases) {
        // The last size puts the whole response into one call. The error must be the same however
        // the bytes are split.
        for (size_t piece : { size_t(1), size_t(13), c.bytes.size() + 1 }) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            HTTPResponseParser parser;
            auto result = parse(parser, c.bytes, piece);
            ASSERT_TRUE(result.error.has_value());
            EXPECT_FALSE(result.complete);
            EXPECT_EQ(result.error->domain(), net::kCFErrorDomainCFNetwork);
            EXPECT_EQ(result.error->code(), c.code);
            // A failed parser stays failed.
            std::vector<uint8_t> body;
            // This also covers parsers that failed in finish(), such as the one that got no bytes.
            EXPECT_TRUE(parser.feed({ reinterpret_cast<const uint8_t*>("x"), 1 }, body).isError());
        }
    }
}

TEST(ContentRange, ReadsByteRangesAndRefusesWhatDoesNotHoldTogether)
{
    struct Case {
        const char* value;
        std::optional<uint64_t> first, last, completeLength; // all nothing: refused
        bool valid;
    };
    // `last` is inclusive, so 99 is the highest that fits a length of 100 and 10-100/100 is
    // refused. The unit matches in any case and may be followed by more than one blank. The long
    // run of nines exceeds 64 bits and must be refused, not wrapped round.
    const Case cases[] = {
        { "bytes 10-99/100", 10, 99, 100, true },
        { "BYTES  0-0/1", 0, 0, 1, true },
        { "bytes 5-9/*", 5, 9, std::nullopt, true },
        { "bytes */100", std::nullopt, std::nullopt, 100, true },
        { "bytes 10-100/100", {}, {}, {}, false }, // past the end
        { "bytes 20-10/100", {}, {}, {}, false }, // ends before it starts
        { "bytes */*", {}, {}, {}, false },
        { "bytes -5/100", {}, {}, {}, false },
        { "bytes 1-2", {}, {}, {}, false },
        { "items 1-2/3", {}, {}, {}, false },
        { "bytes 0x1-2/3", {}, {}, {}, false },
        { "bytes 99999999999999999999-1/2", {}, {}, {}, false },
        { "", {}, {}, {}, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto range = net::parseContentRange(c.value);
        ASSERT_EQ(range.has_value(), c.valid);
        if (!range)
            continue;
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->last, c.last);
        EXPECT_EQ(range->completeLength, c.completeLength);
    }
}
