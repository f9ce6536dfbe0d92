#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// String and query helpers of the analytics wire format.
class ANStringUtil {
public:
    ANStringUtil() = delete;

    static std::string trim(std::string_view);
    static std::string intString(int64_t);
    static std::string uintString(uint64_t);
    // "%.*f", then trailing zeros (and a bare ".") removed: 2.5 with 3 decimals gives "2.5".
    static std::string decimalString(double, int decimals);
    // Millionths as a decimal: 1500000 -> "1.5", -250000 -> "-.25".
    static std::string currencyMicrosString(int64_t micros);
    // Letters, digits and "-._~" stay; a space becomes "+"; every other byte is "%XX".
    static std::string percentEncode(std::string_view);
    // The same encoding, appended to `out`.
    static void appendPercentEncoded(std::string& out, std::string_view);
    // "+" is a space, then escapes are decoded; nothing when they do not form UTF-8.
    static std::optional<std::string> percentDecode(std::string_view);
    // The text after the first "?", or "".
    static std::string urlParams(std::string_view);
    // "a=1&b&c=x%20y+z" -> {a: "1", b: "", c: "x y z"}. A key or value that does not decode is
    // kept as it stands, so one bad pair never loses the others.
    static ns::Dictionary decodeParametersFromQuery(std::string_view);
    // Nothing when the text is not an address; the decoded query, or an empty dictionary.
    static std::optional<ns::Dictionary> decodeParametersFromUrl(std::string_view);
    static std::string stripLeadingAmpersand(std::string_view);
};
