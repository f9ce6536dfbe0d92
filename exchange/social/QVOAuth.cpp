/*
 * Builds Weibo web requests from a path, parameters and the application's keys and tokens. The
 * static functions create a short-lived QVOAuth, give it a URL, a method and the parameters, and
 * let request() combine them with an OAuth2 access-token header. The OAuth 1 side, with its
 * signature base, HMAC-SHA1 signature and header, reads the same stored parameters but is not used
 * by request(). Since all of these read the object's current state, URL, method and parameters
 * must be set first.
 */
#include "exchange/social/QVOAuth.h"

#include "kit/NSString+QVURLArgumentsAdditions.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/PercentEscape.h"
#include "ns/String.h"
#include "sec/Base64.h"
#include "sec/Digest.h"
#include "sec/Hmac.h"

#include <algorithm>
#include <cstdlib>

// HTTP header names are case-insensitive, so "authorization" finds "Authorization"; the first
// match is returned.
std::optional<std::string> QVURLRequest::valueForHTTPHeaderField(std::string_view field) const
{
    for (auto& [name, value] : allHTTPHeaderFields) {
        if (ns::isEqualIgnoringCase(name, field))
            return value.stringValue();
    }
    return std::nullopt;
}

std::string URLEncodedString(std::string_view text)
{
    return ns::stringByAddingPercentEscapes(text, ns::URLUnreservedCharacters);
}

// Strings are percent-escaped, while numbers and booleans become plain text. Other kinds give
// nothing, which addParameters takes as a sign to skip the entry.
std::optional<std::string> pcen(const ns::Value& value)
{
    switch (value.kind()) {
    case ns::Value::Kind::String:
        return URLEncodedString(value.string());
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Real:
    case ns::Value::Kind::Bool:
        return value.description();
    default:
        return std::nullopt;
    }
}

// Hands back `out` so that calls can be nested: the innermost append runs first and the text grows
// from left to right. Kinds without a plain text form leave it unchanged.
std::string& add(std::string& out, const ns::Value& value)
{
    switch (value.kind()) {
    case ns::Value::Kind::String:
        return out.append(value.string());
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Real:
    case ns::Value::Kind::Bool:
        return out.append(value.description());
    default:
        return out;
    }
}

// Drops the last whole character, not just the last byte. The callers use it to remove the
// trailing separator, so "a=1&" becomes "a=1"; an empty string stays empty.
std::string& chomp(std::string& out)
{
    if (out.empty())
        return out;
    size_t last = out.size() - 1;
    // Back over the continuation bytes to the first byte of the last character.
    while (last > 0 && (static_cast<unsigned char>(out[last]) & 0xC0) == 0x80)
        --last;
    out.erase(last);
    return out;
}

static std::string unixTimestamp() { return ns::format("%lu", (unsigned long)ns::Date::now().timeIntervalSince1970()); }

QVOAuth::QVOAuth(const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
    const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret)
{
    // OAuth 1 forms its signing key from both secrets joined by "&", and the "&" stays even when a
    // secret is missing.
    m_signatureSecret = consumerSecret.value_or("") + "&" + tokenSecret.value_or("");
    // The list stops at the first missing value, as a literal dictionary of the platform would.
    auto add = [this](const char* key, const std::optional<std::string>& value) {
        if (!value)
            return false;
        m_params.set(key, ns::Value(*value));
        return true;
    };
    auto timestamp = unixTimestamp();
    // The order matters because && stops at the first failure. Without a consumer secret only
    // oauth_consumer_key and client_id are stored, and the access token, being last, is not stored
    // either.
    add("oauth_consumer_key", consumerKey) && add("client_id", consumerKey) && add("client_secret", consumerSecret)
        && add("oauth_nonce", genNonce()) && add("oauth_timestamp", timestamp)
        && add("oauth_version", std::string("1.0")) && add("oauth_signature_method", std::string("HMAC-SHA1"))
        && add("oauth_token", accessToken) && add("access_token", accessToken);
}

std::string QVOAuth::sha1(std::string_view text) { return sec::Digest::hex(sec::Digest::sha1(text)); }

// The random number keeps two nonces made within the same second apart; the timestamp alone would
// repeat.
std::string QVOAuth::genNonce() { return sha1(ns::format("%@%ld", unixTimestamp(), long(random()))); }

std::optional<QVURLRequest> QVOAuth::request() const
{
    if (!m_url)
        return std::nullopt;
    QVURLRequest request(*m_url);
    request.ignoresLocalCache = true;
    request.timeoutInterval = 30;
    request.setValue("Quorv", "User-Agent");
    request.setValue(authorizationHeaderOAuth2(), "Authorization");
    request.setValue("gzip", "Accept-Encoding");
    request.HTTPMethod = m_method;
    return request;
}

std::string QVOAuth::authorizationHeaderOAuth2() const
{
    auto* token = m_params.find("access_token");
    return ns::format("OAuth2 %@", token && token->isString() ? token->string().c_str() : nullptr);
}

// Does two jobs in one pass: it returns the escaped "name=value" pairs joined by "&" for a body or
// query, and merges the same escaped pairs into the stored parameters, replacing equal names. An
// access_token among them therefore also changes the header that request() builds afterwards.
std::optional<std::string> QVOAuth::addParameters(const ns::Dictionary& parameters)
{
    if (parameters.empty())
        return std::nullopt;
    ns::Dictionary merged = m_params;
    std::string joined;
    for (auto& [key, value] : parameters) {
        auto encoded = pcen(value);
        // A value with no text form is left out and the rest go on. If that happens to all of
        // them, the result is an empty string, not nothing.
        if (!encoded)
            continue;
        auto name = pcen(key);
        add(add(add(add(joined, name), "="), *encoded), "&");
        merged.set(std::move(name), ns::Value(std::move(*encoded)));
    }
    m_params = std::move(merged);
    return chomp(joined);
}

std::string QVOAuth::signature_base() const
{
    auto keys = m_params.keys();
    // OAuth 1 signs the parameters in sorted order, so that the server can rebuild the same text
    // whatever order they were added in.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return ns::compare(a, b) == ns::ComparisonResult::Ascending;
    });
    std::string parameters;
    for (auto& key : keys)
        add(add(add(add(parameters, pcen(key)), "="), m_params[key]), "&");
    chomp(parameters);
    std::string scheme = m_url ? ns::lowercaseString(m_url->scheme()) : "";
    std::string host = m_url ? ns::lowercaseString(m_url->host()) : "";
    std::string path = m_url ? m_url->path() : "";
    // The doubled percent signs print as "%3A%2F%2F", the escaped form of "://". The joined
    // parameters are escaped once more as a whole, so "a=1&b=2" appears as "a%3D1%26b%3D2".
    return ns::format("%@&%@%%3A%%2F%%2F%@%@&%@", m_method, scheme, pcen(host), pcen(path), pcen(parameters));
}

std::string QVOAuth::signature() const
{
    auto base = signature_base();
    return sec::Base64::encode(sec::Hmac::sha1(sec::Digest::bytes(m_signatureSecret), sec::Digest::bytes(base)));
}

std::string QVOAuth::authorizationHeader() const
{
    std::string header = "OAuth ";
    for (auto& [key, value] : m_params) {
        // The status text is kept out of the header, yet it still counts in the signature, since
        // signature_base goes over all stored parameters.
        if (key == "status")
            continue;
        add(add(add(add(header, key), "=\""), value), "\", ");
    }
    // Base64 can contain "+", "/" and "=", so the signature is escaped before it goes between the
    // quotes.
    return add(add(add(header, "oauth_signature=\""), pcen(signature())), "\"");
}

std::optional<QVURLRequest> QVOAuth::URLRequestForPathPOSTParameters(const std::optional<std::string>& path,
    const ns::Dictionary& parameters, const std::optional<std::string>& host,
    const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
    const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret)
{
    if (!host || !path)
        return std::nullopt;
    QVOAuth oauth(consumerKey, consumerSecret, accessToken, tokenSecret);
    // Host and path are joined with nothing between them, so the path has to bring its own leading
    // slash.
    oauth.setURL(ns::URL::URLWithString("https://" + *host + *path));
    oauth.setMethod("POST");
    auto body = oauth.addParameters(parameters);
    auto request = oauth.request();
    if (!request)
        return std::nullopt;
    // Without usable parameters the request goes out with no body and no content headers. The
    // length counts the bytes of the escaped text, which is exactly what is sent.
    if (body && !body->empty()) {
        request->HTTPBody = ns::Data::fromString(*body);
        request->setValue("application/x-www-form-urlencoded", "Content-Type");
        request->setValue(ns::format("%lu", (unsigned long)body->size()), "Content-Length");
    }
    return request;
}

std::optional<QVURLRequest> QVOAuth::URLRequestForPathGETParameters(const std::optional<std::string>& path,
    const ns::Dictionary& parameters, const std::string& scheme, const std::optional<std::string>& host,
    const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
    const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret)
{
    if (!host || !path)
        return std::nullopt;
    QVOAuth oauth(consumerKey, consumerSecret, accessToken, tokenSecret);
    // The path is escaped before the query is attached, because addParameters returns the query
    // already escaped and with separators that must stay as they are.
    auto fullPath = url_stringByEscapingForURLArgumentOnly(*path);
    if (auto query = oauth.addParameters(parameters))
        fullPath += "?" + *query;
    oauth.setMethod("GET");
    // The URL is set last here since the query is part of it; in the POST variant the parameters
    // travel in the body, so the URL can come first.
    oauth.setURL(ns::URL::URLWithString(ns::format("%@://%@%@", scheme, *host, fullPath)));
    return oauth.request();
}

std::optional<QVURLRequest> QVOAuth::URLRequestForPathGETParameters(const std::optional<std::string>& path,
    const ns::Dictionary& parameters, const std::optional<std::string>& host,
    const std::optional<std::string>& consumerKey, const std::optional<std::string>& consumerSecret,
    const std::optional<std::string>& accessToken, const std::optional<std::string>& tokenSecret)
{
    return URLRequestForPathGETParameters(
        path, parameters, "https", host, consumerKey, consumerSecret, accessToken, tokenSecret);
}
