/*
 * Formats numbers and text for the analytics wire and reads query strings back. Encoding and
 * decoding mirror each other: a space travels as "+", and other bytes outside the kept set travel
 * as escapes. decodeParametersFromUrl() parses an address and passes its query to
 * decodeParametersFromQuery(), which splits the raw text first and decodes the pieces afterwards.
 * The functions keep no state between calls.
 */
#include "Analytics/ANStringUtil.h"

#include "ns/Format.h"
#include "ns/PercentEscape.h"
#include "ns/String.h"
#include "ns/URL.h"

std::string ANStringUtil::trim(std::string_view text) { return ns::trimmingWhitespaceAndNewlines(text); }

std::string ANStringUtil::intString(int64_t value) { return std::to_string(value); }

std::string ANStringUtil::uintString(uint64_t value) { return std::to_string(value); }

std::string ANStringUtil::decimalString(double value, int decimals)
{
    std::string text = ns::format("%.*f", decimals, value);
    // With 0 decimals there is no point in the text, and removing zeros would turn "100" into "1".
    if (text.find('.') == std::string::npos)
        return text;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    // 3.0 with 3 decimals is "3.000", then "3." after the zeros go, and "3" here.
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string ANStringUtil::currencyMicrosString(int64_t micros)
{
    const char* sign = micros < 0 ? "-" : "";
    // The magnitude of INT64_MIN does not fit a signed value; take it unsigned.
    uint64_t magnitude = micros < 0 ? uint64_t(0) - uint64_t(micros) : uint64_t(micros);
    uint64_t units = magnitude / 1000000;
    unsigned remainder = unsigned(magnitude % 1000000);
    if (!remainder)
        return ns::format("%s%llu", sign, (unsigned long long)units);
    // Padding to six digits keeps the leading zeros of the fraction: 1050000 leaves 50000, which
    // becomes "050000", then "05", and gives "1.05".
    std::string digits = ns::format("%06d", int(remainder));
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    if (!units)
        return ns::format("%s.%@", sign, digits);
    return ns::format("%s%llu.%@", sign, (unsigned long long)units, digits);
}

std::string ANStringUtil::percentEncode(std::string_view text)
{
    std::string encoded;
    appendPercentEncoded(encoded, text);
    return encoded;
}

void ANStringUtil::appendPercentEncoded(std::string& out, std::string_view text)
{
    // The space is kept through the escaping so that the loop below can turn it into "+". A real
    // "+" is not in the set and has become "%2B" by then, so the two stay distinct.
    static constexpr ns::AsciiSet kKept = ns::URLUnreservedCharacters + ns::AsciiSet(" ");
    // Only the text added from here on is rewritten; `out` may already hold earlier pairs.
    size_t start = out.size();
    ns::appendPercentEscapes(out, text, kKept);
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == ' ')
            out[i] = '+';
    }
}

std::optional<std::string> ANStringUtil::percentDecode(std::string_view text)
{
    std::string spaced(text);
    // Plus signs are replaced before the escapes are decoded. In the other order "%2B" would
    // become "+" and then wrongly a space.
    for (char& c : spaced) {
        if (c == '+')
            c = ' ';
    }
    return ns::stringByRemovingPercentEscapes(spaced);
}

std::string ANStringUtil::urlParams(std::string_view text)
{
    size_t mark = text.find('?');
    if (mark == std::string_view::npos)
        return {};
    // Later question marks are kept: "a?b?c" gives "b?c".
    return std::string(text.substr(mark + 1));
}

ns::Dictionary ANStringUtil::decodeParametersFromQuery(std::string_view query)
{
    ns::Dictionary parameters;
    size_t start = 0;
    while (true) {
        size_t end = query.find('&', start);
        // Cut from the undecoded text, so an escaped "%26" stays inside its value and does not
        // split the pair.
        std::string_view piece
            = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only the first "=" divides: "a=b=c" gives key "a" and value "b=c".
        size_t equals = piece.find('=');
        std::string_view rawKey = piece.substr(0, equals);
        std::string key = percentDecode(rawKey).value_or(std::string(rawKey));
        std::string value;
        if (equals != std::string_view::npos) {
            std::string_view rawValue = piece.substr(equals + 1);
            value = percentDecode(rawValue).value_or(std::string(rawValue));
        }
        parameters.set(std::move(key), std::move(value));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parameters;
}

std::optional<ns::Dictionary> ANStringUtil::decodeParametersFromUrl(std::string_view text)
{
    auto url = ns::URL::URLWithString(text);
    if (!url)
        return std::nullopt;
    // An empty query is caught here, because decodeParametersFromQuery("") would return one pair
    // with an empty key and value.
    if (url->query() && !url->query()->empty())
        return decodeParametersFromQuery(*url->query());
    return ns::Dictionary();
}

std::string ANStringUtil::stripLeadingAmpersand(std::string_view text)
{
    // At most one "&" is removed: "&&t" gives "&t".
    if (!text.empty() && text.front() == '&')
        text.remove_prefix(1);
    return std::string(text);
}
