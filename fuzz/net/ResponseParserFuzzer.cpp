#include "net/Cookie.h"
#include "net/HTTPResponseParser.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The first byte picks how the input is cut into pieces, whether the request was a HEAD and
// whether the connection ends (cleanly for an even piece size, without a TLS close notification for
// an odd one); the rest is the response as a server sends it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    ++data;
    --size;
    net::HTTPResponseParser::Limits limits;
    limits.maxLineLength = 512;
    limits.maxHeaderBytes = 2048;
    limits.maxHeaderCount = 32;
    net::HTTPResponseParser parser(limits);
    if (control & 0x80)
        parser.setRequestMethod("HEAD");
    size_t piece = (control & 0x3f) + 1;
    std::vector<uint8_t> body;
    size_t offset = 0;
    bool failed = false;
    while (offset < size && !parser.isComplete()) {
        size_t length = piece < size - offset ? piece : size - offset;
        auto used = parser.feed({ data + offset, length }, body);
        if (used.isError()) {
            failed = true;
            break;
        }
        if (*used > length)
            __builtin_trap();
        offset += *used;
        if (*used < length && !parser.isComplete())
            __builtin_trap();
        if (*used < length)
            break;
    }
    if (!failed && !parser.isComplete() && (control & 0x40)) {
        auto closure
            = piece % 2 ? net::HTTPResponseParser::Closure::Unconfirmed : net::HTTPResponseParser::Closure::Clean;
        bool untilClose = parser.framing() == net::HTTPResponseParser::Framing::UntilClose;
        // Without the close notification, nothing tells a body that runs to the end of the
        // connection from one cut short.
        if (!parser.finish(closure).isError() && untilClose && closure == net::HTTPResponseParser::Closure::Unconfirmed)
            __builtin_trap();
    }
    if (parser.isComplete()) {
        // A complete response with a length carries exactly that many body bytes.
        if (parser.framing() == net::HTTPResponseParser::Framing::Length && body.size() != parser.contentLength())
            __builtin_trap();
        auto url = net::URLParts::parse("http://www.example.com/a/b");
        auto cookies = net::Cookie::cookiesWithResponseHeaderLines(parser.head().setCookieLines(), *url);
        // One site's cookies never fill a jar past the site's share.
        net::CookieStorage jar;
        jar.setCookies(cookies, *url);
        if (jar.cookies().size() > net::kMaxCookiesPerSite || jar.cookiesForURL(*url).size() > net::kMaxCookiesPerSite)
            __builtin_trap();
        (void)parser.head().headers.dictionary();
        if (auto value = parser.head().headers.get("Content-Range")) {
            // A range read from a value is a range that holds together.
            if (auto range = net::parseContentRange(*value)) {
                if (range->first.has_value() != range->last.has_value()
                    || (range->first && *range->last < *range->first)
                    || (range->last && range->completeLength && *range->last >= *range->completeLength)
                    || (!range->first && !range->completeLength))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
