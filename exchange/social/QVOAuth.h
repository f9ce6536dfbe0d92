#pragma once

#include "ns/Data.h"
#include "ns/URL.h"
#include "ns/Value.h"

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

// A URL request as the Weibo services build it and hand it on: the address, the method, the
// header fields in the order they were set, an optional body, a time-out, and whether a locally
// cached answer may be used.
struct QVURLRequest {
    explicit QVURLRequest(ns::URL address)
        : url(std::move(address))
    {
    }

    ns::URL url;
    std::string HTTPMethod { "GET" };
    ns::Dictionary allHTTPHeaderFields;
    std::optional<ns::Data> HTTPBody;
    double timeoutInterval { 60 };
    bool ignoresLocalCache { false };

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    void setValue(const std::string& value, const std::string& field)
    {
        allHTTPHeaderFields.set(field, ns::Value(value));
    }
};

// Text percent-escaped over its UTF-8 bytes, leaving only letters, digits and "-._~": what a name
// or value of a query or form, or a part of the signature's base string, is made of.
std::string URLEncodedString(std::string_view);
template <typename Text>
requires std::convertible_to<const Text&, std::string_view> std::string pcen(const Text& text)
{
    return URLEncodedString(text);
}
// A parameter value as it goes into a query or a form: a string escaped as above; a number as its
// decimal text, unescaped. Nothing for any other kind of value.
std::optional<std::string> pcen(const ns::Value&);

// Appends text, or a value that is a string or a number (its decimal text); any other value is
// left out. Answers `out`, so that calls chain.
template <typename Text>
requires std::convertible_to<const Text&, std::string_view> std::string& add(std::string& out, const Text& text)
{
    return out.append(std::string_view(text));
}
std::string& add(std::string& out, const ns::Value&);
// Removes the last character (all the bytes of it), if there is one. Answers `out`.
std::string& chomp(std::string& out);

// Builds the requests of the Weibo services: parameters percent-escaped into a query or a form
// body, and the authorization header. The OAuth 1.0 signature over the request is available as well,
// though the requests carry the bearer-style "OAuth2" header instead.
class QVOAuth {
public:
    // The OAuth parameters, in this order, as far as the values go: "oauth_consumer_key",
    // "client_id", "client_secret", "oauth_nonce", "oauth_timestamp", "oauth_version",
    // "oauth_signature_method", "oauth_token", "access_token". The first missing value ends the list.
    QVOAuth(const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
        const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret);

    // A POST to https://host/path whose body is the form of the parameters. Nothing without a host
    // or a path.
    static std::optional<QVURLRequest> URLRequestForPathPOSTParameters(const std::optional<std::string>& path,
        const ns::Dictionary& parameters, const std::optional<std::string>& host,
        const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
        const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret);
    // A GET with the parameters as its query, over https or the given scheme.
    static std::optional<QVURLRequest> URLRequestForPathGETParameters(const std::optional<std::string>& path,
        const ns::Dictionary& parameters, const std::optional<std::string>& host,
        const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
        const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret);
    static std::optional<QVURLRequest> URLRequestForPathGETParameters(const std::optional<std::string>& path,
        const ns::Dictionary& parameters, const std::string& scheme, const std::optional<std::string>& host,
        const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
        const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret);

    // The request for `url` and `method` with the fixed headers and the "OAuth2" authorization.
    // Nothing while there is no URL.
    std::optional<QVURLRequest> request() const;
    // "OAuth2 " and the access token ("(null)" without one).
    std::string authorizationHeaderOAuth2() const;
    // The escaped "name=value" pairs joined by "&", which also join `params` (replacing an OAuth entry
    // of the same name). Nothing, and no change, for no parameters.
    std::optional<std::string> addParameters(const ns::Dictionary&);
    // The OAuth 1.0 base string: method, escaped address and escaped sorted parameters.
    std::string signature_base() const;
    // HMAC-SHA1 of the base string under `signature_secret`, in base64.
    std::string signature() const;
    // The OAuth 1.0 header: every parameter but "status", then the escaped signature.
    std::string authorizationHeader() const;

    static std::string genNonce();
    // SHA-1 of the UTF-8 bytes as 40 lower-case hex digits.
    static std::string sha1(std::string_view);

    const std::optional<ns::URL>& url() const { return m_url; }
    void setURL(std::optional<ns::URL> url) { m_url = std::move(url); }
    const std::string& signature_secret() const { return m_signatureSecret; }
    const ns::Dictionary& params() const { return m_params; }
    const std::string& method() const { return m_method; }
    void setMethod(std::string method) { m_method = std::move(method); }

private:
    std::optional<ns::URL> m_url;
    std::string m_signatureSecret;
    ns::Dictionary m_params;
    std::string m_method { "GET" };
};
