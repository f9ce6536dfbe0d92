#include "Analytics/ALHTTPResponseParser.h"

#include <cstddef>
#include <cstdint>

namespace {

// Resets the parser from inside its callbacks now and then, as the dispatcher does when it starts
// the next write or closes the connection.
class Delegate : public ALHTTPResponseParserDelegate {
public:
    ALHTTPResponseParser* parser { nullptr };
    unsigned resetEvery { 0 };
    unsigned calls { 0 };
    void responseParsed(bool) override { maybeReset(); }
    void parseError(int status, bool) override
    {
        if (status < 0 || status > 999)
            __builtin_trap();
        maybeReset();
    }
    void maybeReset()
    {
        if (resetEvery && ++calls % resetEvery == 0)
            parser->reset();
    }
};

} // namespace

// The first byte picks the size of the pieces the bytes arrive in and how often a callback resets
// the parser; the rest is what the server sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t control = data[0];
    ++data;
    --size;
    Delegate delegate;
    ALHTTPResponseParser parser(&delegate);
    delegate.parser = &parser;
    delegate.resetEvery = control >> 5;
    size_t piece = (control & 0x1f) + 1;
    for (size_t offset = 0; offset < size; offset += piece) {
        size_t length = piece < size - offset ? piece : size - offset;
        parser.parseResponse(data + offset, length);
    }
    return 0;
}
