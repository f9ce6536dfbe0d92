#pragma once

#include "net/HTTPHeaders.h"
#include "net/URLParts.h"
#include "ns/Data.h"

#include <memory>
#include <optional>
#include <string>

namespace net {

inline constexpr const char* kHTTPVersion1_0 = "HTTP/1.0";
inline constexpr const char* kHTTPVersion1_1 = "HTTP/1.1";

// A request message: method, URL, version, header fields and an optional body held in memory.
// Only http and https URLs make a message.
class HTTPRequestMessage {
public:
    static std::optional<HTTPRequestMessage> create(
        std::string method, std::string url, std::string version = kHTTPVersion1_1);

    const std::string& method() const { return m_method; }
    const std::string& url() const { return m_url; }
    const URLParts& urlParts() const { return m_parts; }
    const std::string& version() const { return m_version; }
    HTTPHeaders& headers() { return m_headers; }
    const HTTPHeaders& headers() const { return m_headers; }
    void setHeader(std::string_view name, std::string_view value);
    const ns::Data& body() const { return m_body; }
    void setBody(ns::Data body) { m_body = std::move(body); }

    // The head as sent: request line, Host (unless set), the fields in order, an empty line. Field
    // names or values with CR, LF or NUL are left out, so a caller's value cannot add lines.
    // Through an HTTP proxy the request line carries the whole URL (absolute form); a message sent
    // into a tunnel leaves out the fields meant for the proxy.
    enum class Route : uint8_t { Direct, HTTPProxy, Tunnel };
    std::string serializeHead(Route = Route::Direct) const;
    // The head followed by the body in memory.
    std::string serialize(Route = Route::Direct) const;

private:
    HTTPRequestMessage() = default;

    std::string m_method;
    std::string m_url;
    URLParts m_parts;
    std::string m_version;
    HTTPHeaders m_headers;
    ns::Data m_body;
};

// The head of a response as received: what the platform's response message answers.
struct HTTPResponseHead {
    bool headerComplete { false };
    std::string version; // "HTTP/1.1"
    int statusCode { 0 };
    std::string statusLine; // the whole first line, without its line end
    HTTPHeaders headers;

    std::vector<std::string> setCookieLines() const { return headers.all("Set-Cookie"); }
};

} // namespace net
