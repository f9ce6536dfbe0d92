/*
 * Builds request messages and writes them out as HTTP/1.x bytes. create() checks method, URL and
 * version once, so serializeHead() uses them without another look; header fields are set freely
 * and checked only when written.
 */
#include "net/HTTPMessage.h"

namespace net {

static bool isToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        if (!isHTTPTokenCharacter(c))
            return false;
    }
    return true;
}

static bool isSafeValue(std::string_view text)
{
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == 0)
            return false;
    }
    return true;
}

std::optional<HTTPRequestMessage> HTTPRequestMessage::create(std::string method, std::string url, std::string version)
{
    if (!isToken(method))
        return std::nullopt;
    auto parts = URLParts::parse(url);
    if (!parts)
        return std::nullopt;
    if (version != kHTTPVersion1_0 && version != kHTTPVersion1_1)
        return std::nullopt;
    HTTPRequestMessage message;
    message.m_method = std::move(method);
    message.m_url = std::move(url);
    message.m_parts = std::move(*parts);
    message.m_version = std::move(version);
    return message;
}

void HTTPRequestMessage::setHeader(std::string_view name, std::string_view value) { m_headers.set(name, value); }

std::string HTTPRequestMessage::serializeHead(Route route) const
{
    std::string out;
    out.reserve(256);
    out.append(m_method).append(" ");
    // A plain HTTP proxy needs the whole URL to know where to connect; at the far end of a tunnel
    // the server itself reads the short form, such as "GET /a HTTP/1.1".
    if (route == Route::HTTPProxy)
        out.append(m_parts.scheme).append("://").append(m_parts.hostHeader()).append(m_parts.target);
    else
        out.append(m_parts.target);
    out.append(" ").append(m_version).append("\r\n");
    if (!m_headers.contains("Host"))
        out.append("Host: ").append(m_parts.hostHeader()).append("\r\n");
    for (auto& [name, value] : m_headers.fields()) {
        // A refused field is left out silently and the others still go; an empty name or one with
        // a space in it is refused too.
        if (!isToken(name) || !isSafeValue(value))
            continue;
        if (route == Route::Tunnel && equalsIgnoringCase(name, "Proxy-Authorization"))
            continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

// No Content-Length is added here, so the caller sets it. HTTPReadStream takes the head's length
// as the total less the body's, so the body must go in last and unchanged.
std::string HTTPRequestMessage::serialize(Route route) const
{
    auto out = serializeHead(route);
    out.append(m_body.view());
    return out;
}

} // namespace net
