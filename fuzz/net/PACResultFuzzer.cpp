#include "net/ProxyConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The input is what a proxy auto-configuration script answers: it is read directly, and handed
// back by a script so that it also crosses the script engine. An input starting with "//" is run
// as a whole script, under tight bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)net::parsePACResult(text);
    static const auto url = ns::URL::URLWithString("http://www.example.com:8080/path?q=1");
    net::PACLimits limits { .seconds = 0.05, .memoryBytes = 4u << 20, .scriptBytes = 64 * 1024 };
    if (text.starts_with("//")) {
        (void)net::proxiesForAutoConfigurationScript(text, *url, limits);
        return 0;
    }
    std::string literal;
    for (unsigned char c : text) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        literal += escape;
    }
    (void)net::proxiesForAutoConfigurationScript(
        "function FindProxyForURL(url, host) { return '" + literal + "'; }", *url, limits);
    return 0;
}
