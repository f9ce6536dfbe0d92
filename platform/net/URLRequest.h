#pragma once

#include "net/HTTPHeaders.h"
#include "ns/Data.h"

#include <cstdint>
#include <optional>
#include <string>

namespace net {

// What the platform's URL loading is asked to fetch: an address, a method, header fields, a body,
// a cache policy (the loader here keeps no URL cache, so every policy loads from the origin) and
// an idle time-out in seconds.
class URLRequest {
public:
    enum class CachePolicy : uint8_t {
        UseProtocolCachePolicy = 0,
        ReloadIgnoringLocalCacheData = 1,
    };
    static constexpr double DefaultTimeoutInterval = 60;

    URLRequest() = default;
    static URLRequest requestWithURL(std::string url, CachePolicy = CachePolicy::UseProtocolCachePolicy,
        double timeoutInterval = DefaultTimeoutInterval);

    const std::string& URL() const { return m_url; }
    void setURL(std::string url) { m_url = std::move(url); }
    const std::string& HTTPMethod() const { return m_method; }
    void setHTTPMethod(std::string method) { m_method = std::move(method); }
    const HTTPHeaders& allHTTPHeaderFields() const { return m_headers; }
    void setValueForHTTPHeaderField(std::string_view value, std::string_view field) { m_headers.set(field, value); }
    const ns::Data& HTTPBody() const { return m_body; }
    void setHTTPBody(ns::Data body) { m_body = std::move(body); }
    CachePolicy cachePolicy() const { return m_cachePolicy; }
    void setCachePolicy(CachePolicy policy) { m_cachePolicy = policy; }
    double timeoutInterval() const { return m_timeoutInterval; }
    void setTimeoutInterval(double seconds) { m_timeoutInterval = seconds; }

private:
    std::string m_url;
    std::string m_method { "GET" };
    HTTPHeaders m_headers;
    ns::Data m_body;
    CachePolicy m_cachePolicy { CachePolicy::UseProtocolCachePolicy };
    double m_timeoutInterval { DefaultTimeoutInterval };
};

// The head of an HTTP answer as the URL loading reports it.
class HTTPURLResponse {
public:
    HTTPURLResponse(std::string url, int statusCode, HTTPHeaders headers)
        : m_url(std::move(url))
        , m_statusCode(statusCode)
        , m_headers(std::move(headers))
    {
    }
    const std::string& URL() const { return m_url; }
    int statusCode() const { return m_statusCode; }
    const HTTPHeaders& allHeaderFields() const { return m_headers; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return m_headers.get(name); }
    // The announced body length, or -1 when the answer does not say.
    int64_t expectedContentLength() const;
    // 2xx.
    bool isSuccessful() const { return m_statusCode >= 200 && m_statusCode < 300; }

private:
    std::string m_url;
    int m_statusCode { 0 };
    HTTPHeaders m_headers;
};

} // namespace net
