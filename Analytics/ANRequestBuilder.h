#pragma once

#include "Analytics/ANHitRecord.h"
#include "net/HTTPMessage.h"
#include "ns/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Turns stored hits into collection requests: each hit's fields as a query string (plus its hit
// time "ht" and queue time "qt"), sent as the query of a GET or as the body of a POST.
class ANRequestBuilder {
public:
    enum Compression : unsigned { None = 0, Deflate = 1, Gzip = 2 };

    ANRequestBuilder();

    // "name=value", both percent-encoded; a bare name for an empty value.
    std::string encodeParameter(std::string_view name, std::string_view value) const;
    // The pairs of the "&" fields with string values, "&z" and unset fields left out.
    std::vector<std::string> encodeParameters(const ns::Dictionary& fields) const;
    // The wire string of a hit: its pairs, "ht", "qt" (only when the hit waited), then "z".
    std::string parametersForHit(const ANHitRecord&) const;

    net::HTTPRequestMessage baseRequest(const std::string& url) const;
    std::optional<net::HTTPRequestMessage> requestGetUrl(const std::string& url, std::string_view payload) const;
    // A body that cannot be compressed is sent as it is, never empty.
    std::optional<net::HTTPRequestMessage> requestPostUrl(
        const std::string& url, std::string_view payload, unsigned compression) const;

    const std::string& userAgent() const { return m_userAgent; }
    void setUserAgent(std::string userAgent) { m_userAgent = std::move(userAgent); }

private:
    std::string m_userAgent;
};
