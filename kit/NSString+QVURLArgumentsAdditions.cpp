#include "kit/NSString+QVURLArgumentsAdditions.h"

#include "ns/PercentEscape.h"
#include "ns/String.h"

namespace {
// What the platform leaves unescaped in a URL, besides the letters and digits.
constexpr ns::AsciiSet kLegal = ns::URLLegalCharacters + ns::AsciiSet("%#[]");
} // namespace

std::string url_stringByEscapingForURLArgument(std::string_view text)
{
    return ns::stringByAddingPercentEscapes(text, kLegal - ns::AsciiSet("!*'();:@&=+$,/?%#[]"));
}

std::string url_stringByEscapingForURLArgumentOnly(std::string_view text)
{
    // '%' and the reserved characters stay as they are; what is illegal in a URL (blanks, quotes,
    // angle brackets, braces, non-ASCII) is escaped.
    return ns::stringByAddingPercentEscapes(text, ns::URLLegalCharacters + ns::AsciiSet("%#[]"));
}

std::optional<std::string> url_stringByUnescapingFromURLArgument(std::string_view text)
{
    return ns::stringByRemovingPercentEscapes(ns::stringByReplacingOccurrencesOfString(text, "+", " "));
}

std::optional<std::string> url_stringByEncodeByJsonAndUrlEncode(std::string_view text)
{
    auto spaced = ns::stringByReplacingOccurrencesOfString(text, "+", " ");
    std::string out;
    out.reserve(spaced.size());
    for (size_t i = 0; i < spaced.size(); ++i) {
        if (spaced[i] == '\\' && i + 1 < spaced.size() && (spaced[i + 1] == 'x' || spaced[i + 1] == 'X')) {
            out += '%';
            ++i;
            continue;
        }
        out += spaced[i];
    }
    return ns::stringByRemovingPercentEscapes(out);
}
