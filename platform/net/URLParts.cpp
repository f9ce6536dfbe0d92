/*
 * Splits an absolute http or https URL into scheme, host, port and request target, and rebuilds
 * the Host header value from the result. Parsing goes left to right: scheme, authority, then the
 * remaining tail, and the first part that breaks a rule ends it with nullopt. The host is stored
 * without IPv6 brackets, which the header method puts back.
 */
#include "net/URLParts.h"

#include "net/HTTPHeaders.h"

namespace net {

static bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~' || c == '%';
}

std::optional<URLParts> URLParts::parse(std::string_view url)
{
    URLParts parts;
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    parts.scheme = toLower(url.substr(0, colon));
    if (parts.scheme != "http" && parts.scheme != "https")
        return std::nullopt;
    auto rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//")
        return std::nullopt;
    rest.remove_prefix(2);
    // The authority ends at the first of these, so an @ or colon in the path or query cannot be
    // taken for part of it.
    auto authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    auto tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // User information is dropped, up to the last @: user:pw@host:81 leaves host:81.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view hostPart = authority;
    std::string_view portPart;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        parts.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portPart = after.substr(1);
            parts.hasExplicitPort = true;
        }
        for (char c : parts.host) {
            if (!(isHostCharacter(c) || c == ':'))
                return std::nullopt;
        }
    } else {
        // An IPv6 address without brackets fails here: ::1 splits into host : and port 1, and the
        // colon is no host character.
        if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
            hostPart = authority.substr(0, portColon);
            portPart = authority.substr(portColon + 1);
            parts.hasExplicitPort = true;
        }
        parts.host = std::string(hostPart);
        for (char c : parts.host) {
            if (!isHostCharacter(c))
                return std::nullopt;
        }
    }
    if (parts.host.empty())
        return std::nullopt;
    if (parts.hasExplicitPort) {
        // Five digits at most keep the sum within 99999, so it cannot overflow before the range
        // check. An explicit but empty port, as in host:, is refused.
        if (portPart.empty() || portPart.size() > 5)
            return std::nullopt;
        unsigned value = 0;
        for (char c : portPart) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535)
            return std::nullopt;
        parts.port = uint16_t(value);
    } else {
        parts.port = parts.isSecure() ? 443 : 80;
    }
    if (auto hash = tail.find('#'); hash != std::string_view::npos)
        tail = tail.substr(0, hash);
    // A query straight after the host gets a slash: ?q=1 becomes /?q=1.
    parts.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    // A request line cannot carry white space or control characters.
    for (unsigned char c : parts.target) {
        // Through unsigned char, bytes from 0x80 up compare as large values and pass; a signed
        // char would make them negative and refuse them.
        if (c <= ' ' || c == 0x7f)
            return std::nullopt;
    }
    return parts;
}

std::string URLParts::hostHeader() const
{
    // A colon in the stored host can only come from a bracketed literal, so ::1 with explicit port
    // 8080 gives [::1]:8080.
    std::string result = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (hasExplicitPort)
        result += ":" + std::to_string(port);
    return result;
}

} // namespace net
