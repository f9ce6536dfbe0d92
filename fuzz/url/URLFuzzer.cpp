// URLs arrive from other applications and from servers. Parsing and resolving any string must
// never crash, and whatever resolution produces must parse again to the same string.

#include "ns/URL.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const auto base = *ns::URL::URLWithString("http://user:pw@a.example:8080/b/c/d;p?q#f");

    if (auto url = ns::URL::URLWithString(input)) {
        if (url->absoluteString() != input)
            std::abort();
        (void)url->user();
        (void)url->password();
        (void)url->host();
        (void)url->path();
        (void)url->pathExtension();
        (void)url->resourceSpecifier();
        auto standardized = url->standardizedURL();
        if (!ns::URL::URLWithString(standardized.absoluteString()))
            std::abort();
        auto appended = url->URLByAppendingPathComponent(input.substr(0, 8));
        if (!ns::URL::URLWithString(appended.absoluteString()))
            std::abort();
        (void)url->URLByDeletingLastPathComponent();
    }
    if (auto resolved = ns::URL::URLWithString(input, base)) {
        auto again = ns::URL::URLWithString(resolved->absoluteString());
        if (!again || again->absoluteString() != resolved->absoluteString())
            std::abort();
    }
    return 0;
}
