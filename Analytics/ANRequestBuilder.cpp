/*
 * Turns one hit's field dictionary into a query string and wraps such a string in an HTTP request.
 * parametersForHit() makes the string, and either requestGetUrl() puts it after a "?" or
 * requestPostUrl() makes it the body. Both take their common headers from baseRequest(), so a
 * header added there reaches either kind. The only state is the user agent, read at construction
 * and replaceable through the setter.
 */
#include "Analytics/ANRequestBuilder.h"

#include "Analytics/ANCompressionUtil.h"
#include "Analytics/ANHitUtil.h"
#include "Analytics/ANLogger.h"
#include "Analytics/ANStringUtil.h"
#include "ns/Format.h"

ANRequestBuilder::ANRequestBuilder()
    : m_userAgent(ANHitUtil::userAgentString())
{
}

std::string ANRequestBuilder::encodeParameter(std::string_view name, std::string_view value) const
{
    std::string pair = ANStringUtil::percentEncode(name);
    if (value.empty())
        return pair;
    return pair + "=" + ANStringUtil::percentEncode(value);
}

std::vector<std::string> ANRequestBuilder::encodeParameters(const ns::Dictionary& fields) const
{
    std::vector<std::string> pairs;
    for (const auto& [key, value] : fields) {
        // The empty test comes first because front() needs at least one character. A key without
        // the leading "&", such as "anVersion", is for local use and stays off the wire.
        if (key.empty() || key.front() != '&' || key == "&z" || !value.isString())
            continue;
        // The "&" marks a wire field and is dropped here: "&t" with "appview" gives "t=appview".
        pairs.push_back(encodeParameter(std::string_view(key).substr(1), value.string()));
    }
    return pairs;
}

std::string ANRequestBuilder::parametersForHit(const ANHitRecord& hit) const
{
    // The pairs of encodeParameters(), then the hit and queue times and the cache buster, written
    // straight into one string.
    const ns::Dictionary& fields = hit.parameters;
    std::string wire;
    auto appendPair = [&wire](std::string_view name, std::string_view value) {
        // The separator goes before a pair, not after it, so the string never ends in "&".
        if (!wire.empty())
            wire += '&';
        ANStringUtil::appendPercentEncoded(wire, name);
        if (!value.empty()) {
            wire += '=';
            ANStringUtil::appendPercentEncoded(wire, value);
        }
    };
    for (const auto& [key, value] : fields) {
        // The same filter as in encodeParameters(); a change to one belongs in the other too.
        if (key.empty() || key.front() != '&' || key == "&z" || !value.isString())
            continue;
        appendPair(std::string_view(key).substr(1), value.string());
    }
    ns::Date timestamp = hit.timestamp;
    // The cast drops the fraction: 12.3456 seconds become 12345 milliseconds.
    int64_t hitTime = int64_t(timestamp.timeIntervalSince1970() * 1000.0);
    if (!wire.empty())
        wire += '&';
    wire += "ht=" + std::to_string((unsigned long long)hitTime);
    // The wait is measured when the string is built, so building the same hit again later can give
    // a larger "qt".
    int64_t queueTime = ANHitUtil::millisecondsElapsed(timestamp, ns::Date::now());
    if (queueTime > 0)
        wire += "&qt=" + std::to_string((unsigned long long)queueTime);
    // Read from the hit itself, so rebuilding the string for another attempt keeps the same "z".
    const ns::Value& cacheBuster = fields.get("&z");
    if (cacheBuster.isString())
        appendPair("z", cacheBuster.string());
    return wire;
}

net::HTTPRequestMessage ANRequestBuilder::baseRequest(const std::string& url) const
{
    // The url must be one that create() accepts, since the result is used without a test.
    // requestGetUrl() and requestPostUrl() try create() on the same text before they come here.
    auto request = net::HTTPRequestMessage::create("GET", url);
    request->setHeader("Content-Type", ns::format("%@; charset=%@", "application/x-www-form-urlencoded", "UTF-8"));
    request->setHeader("User-Agent", m_userAgent);
    // Answers are never taken from a cache: every request goes to the server.
    request->setHeader("Cache-Control", "no-cache");
    return *request;
}

std::optional<net::HTTPRequestMessage> ANRequestBuilder::requestGetUrl(
    const std::string& url, std::string_view payload) const
{
    ANLog::line(ANLogger::Verbose, "-[ANRequestBuilder requestGetUrl:payload:]", "ANRequestBuilder", 177,
        "building URLRequest for %@", url);
    std::string full = ns::format("%@?%@", url, payload);
    if (!net::HTTPRequestMessage::create("GET", full))
        return std::nullopt;
    return baseRequest(full);
}

std::optional<net::HTTPRequestMessage> ANRequestBuilder::requestPostUrl(
    const std::string& url, std::string_view payload, unsigned compression) const
{
    ANLog::line(ANLogger::Verbose, "-[ANRequestBuilder requestPostUrl:payload:compression:]", "ANRequestBuilder", 149,
        "building URLRequest for %@", url);
    auto request = net::HTTPRequestMessage::create("POST", url);
    if (!request)
        return std::nullopt;
    // A GET message made only for its headers, which are copied onto the POST one.
    auto base = baseRequest(url);
    for (const auto& field : base.headers().fields())
        request->setHeader(field.first, field.second);
    ns::Data body = ns::Data::fromString(payload);
    std::optional<ns::Data> compressed;
    const char* encoding = nullptr;
    if (compression == Gzip) {
        compressed = ANCompressionUtil::gzip(body);
        encoding = "gzip";
    } else if (compression == Deflate) {
        compressed = ANCompressionUtil::deflate(body);
        encoding = "deflate";
    }
    // Body and header change together, so "Content-Encoding" is set only when the body really is
    // compressed. Any other compression value leaves `compressed` unset and the body plain.
    if (compressed && !compressed->isEmpty()) {
        body = std::move(*compressed);
        request->setHeader("Content-Encoding", encoding);
    }
    // Taken after the possible swap, so it counts the compressed bytes, and before the body is
    // moved away below.
    request->setHeader("Content-Length", std::to_string(body.length()));
    request->setBody(std::move(body));
    return request;
}
