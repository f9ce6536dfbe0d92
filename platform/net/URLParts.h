#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// What the wire layer needs of an absolute http(s) URL: where to connect and what to ask for.
// Any other scheme, a missing host or a malformed authority answers nothing.
struct URLParts {
    std::string scheme; // lower-cased: "http" or "https"
    std::string host; // without brackets for IPv6 literals
    uint16_t port { 0 }; // the explicit port, or the scheme's default
    bool hasExplicitPort { false };
    std::string target; // path and query as sent in the request line ("/" when the path is empty)

    static std::optional<URLParts> parse(std::string_view absoluteURL);
    bool isSecure() const { return scheme == "https"; }
    // "host" or "host:port" (port only when explicit), as the Host header carries it.
    std::string hostHeader() const;
};

} // namespace net
