/*
 * Feeds raw response bytes to the HTTP response parser and compares what it reports with an
 * expected list of events. A helper cuts each input into pieces, passes them in order to one
 * parser, and collects both delegate callbacks as short strings, so the number and order of
 * reports are checked together. Running the main table with several piece sizes shows that the
 * result does not depend on where the bytes are split. The last table calls the static status line
 * function directly and needs no delegate.
 */
#include "Analytics/ALHTTPResponseParser.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Records what the parser reports, as "200", "200 close", "refused 503" or "unreadable 500".
class Recorder : public ALHTTPResponseParserDelegate {
public:
    void responseParsed(bool persistent) override { events.push_back(persistent ? "200" : "200 close"); }
    void parseError(int status, bool framed) override
    {
        // An error is framed when the end of its response is known, so a later response can still
        // be reported: the busy case gives "refused 503" and then "200". After an unreadable one
        // nothing more is expected.
        events.push_back((framed ? "refused " : "unreadable ") + std::to_string(status));
    }
    std::vector<std::string> events;
};

// The end of the input is not signalled to the parser, so a response cut short simply yields no
// event. A chunk of 0 would never advance the loop.
std::vector<std::string> parse(const std::string& bytes, size_t chunk)
{
    Recorder recorder;
    // The parser holds a pointer to the recorder, which is declared first so that it is destroyed
    // last.
    ALHTTPResponseParser parser(&recorder);
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // The last piece may be shorter, as 10 bytes in chunks of 3 give 3, 3, 3 and 1. Each piece
        // dies with its iteration, so the parser has to keep its own copy of an unfinished line.
        auto piece = bytes.substr(at, chunk);
        parser.parseResponse(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    }
    return recorder.events;
}

} // namespace

TEST(ALResponseParser, FramesEachResponseByItsOwnHeaders)
{
    // The size has to equal the Content-Length of 35 below, or the second response would be looked
    // for at the wrong byte.
    const std::string gif(35, 'g');
    // In the chunked case "5;x=y" announces five bytes plus an extension, "0" ends the chunks, and
    // "T: 1" is a trailer. The next response begins only after the blank line that follows the
    // trailer.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    } cases[] = {
        { "two with lengths",
            "HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n" + gif + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
            { "200", "200" } },
        // The second response has no length of its own: it is not given the first one's.
        { "no length carried over",
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdeHTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
            { "200", "200 close" } },
        { "chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nabcde\r\n0\r\nT: 1\r\n\r\nHTTP/1.1 200 "
            "OK\r\nContent-Length: 0\r\n\r\n",
            { "200", "200" } },
        { "HTTP/1.0 ends the connection", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
            { "200 close" } },
        { "connection close in any case",
            "HTTP/1.1 200 OK\r\nconnection: Keep-Alive, CLOSE\r\nContent-Length: 0\r\n\r\n", { "200 close" } },
        { "no length: the body runs to the end", "HTTP/1.1 200 OK\r\n\r\nGIF89aHTTP/1.1 200 OK\r\n", { "200 close" } },
        { "interim answers are skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
            { "200" } },
        { "a refusal is read to its end",
            "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusyHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
            { "refused 503", "200" } },
        { "no reason phrase counts as 500", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", { "refused 500" } },
        { "bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", { "200" } },
        { "not HTTP", "SSH-2.0-OpenSSH\r\n", { "unreadable 500" } },
        { "a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", { "unreadable 500" } },
        { "two lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
            { "unreadable 500" } },
        { "a length that does not fit", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
            { "unreadable 500" } },
        { "a chunk size that does not fit",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", { "unreadable 500" } },
        // A long body is counted through as it passes, never kept.
        { "a large body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), { "200" } },
        { "a header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", { "unreadable 500" } },
        { "an endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), { "unreadable 500" } },
        { "nothing after a failure", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
            { "unreadable 500" } },
        { "an incomplete body", "HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\nabc", {} },
    };
    for (auto& c : cases) {
        // Single bytes split each "\r\n" and each number, three moves the cuts around, and 1024
        // passes short inputs whole.
        for (size_t chunk : { size_t(1), size_t(3), size_t(1024) }) {
            SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunk));
            EXPECT_EQ(parse(c.bytes, chunk), c.events);
        }
    }
}

TEST(ALResponseParser, ManyHeadersAreRefused)
{
    std::string bytes = "HTTP/1.1 200 OK\r\n";
    // No header line is longer than ten bytes, so it is the headers taken together that are
    // refused, not an overlong line.
    for (int i = 0; i < 200; ++i)
        bytes += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(parse(bytes + "\r\n", 1024), std::vector<std::string> { "unreadable 500" });
}

TEST(ALResponseParser, StatusLines)
{
    struct Case {
        const char* line;
        int status;
        bool persistent;
    } cases[] = {
        { "HTTP/1.1 200 OK", 200, true },
        { "HTTP/1.0 200 OK", 200, false },
        { "HTTP/1.1 503 Service Unavailable", 503, true },
        { "HTTP/1.1 200", 500, true },
        { "HTTP/1.1 2x0 OK", 500, true },
        { "HTTP/1.1", 500, true },
        { "", 500, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The flag is passed by reference and starts as true for each case. Only the HTTP/1.0 line
        // clears it; malformed lines give 500 and leave it alone.
        bool persistent = true;
        EXPECT_EQ(ALHTTPResponseParser::parseStatusLine(c.line, persistent), c.status);
        EXPECT_EQ(persistent, c.persistent);
    }
}
