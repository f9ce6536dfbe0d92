/*
 * Joins, measures, cuts, parses, hashes and escapes UTF-8 text in functions that keep no state.
 * The full-width functions are thin conversions over the half-width ones, at two half widths per
 * full width. The escaping functions each serve one destination, a CSV field, HTML text or a file
 * name, so their results are not interchangeable.
 */
#include "kit/NSString+QVKit.h"

#include "ns/PercentEscape.h"
#include "ns/String.h"
#include "sec/Digest.h"

std::optional<std::string> joinedStringWithString(
    const std::optional<std::string>& first, const std::optional<std::string>& second, std::string_view separator)
{
    if (!first)
        return second;
    if (!second)
        return first;
    std::string joined = *first;
    joined += separator;
    joined += *second;
    return joined;
}

size_t halfWidthCount(std::string_view text)
{
    // Counted over the text as the platform holds it: ill-formed bytes are U+FFFD.
    auto clean = ns::sanitizedUtf8(text);
    // For "a中" that is 2 UTF-16 units plus 4 bytes, halved to 3.
    return (ns::utf16Length(clean) + clean.size()) / 2;
}

size_t fullWidthCount(std::string_view text) { return (halfWidthCount(text) + 1) / 2; }

std::string substringWithMaxHalfWidthCount(std::string_view text, size_t count)
{
    auto clean = ns::sanitizedUtf8(text);
    size_t weight = 0;
    size_t offset = 0;
    while (offset < clean.size()) {
        size_t next = offset;
        char32_t c = ns::decodeUtf8(clean, next);
        // A character outside the basic plane is two UTF-16 units of weight 2 each; cutting between
        // them would leave half a surrogate pair.
        size_t cost = c <= 0xff ? 1 : (c > 0xffff ? 4 : 2);
        // Stops at the first character that does not fit, even if a narrower one follows, so the
        // result stays a prefix: "中a" with a count of 1 gives an empty string.
        if (weight + cost > count)
            break;
        weight += cost;
        offset = next;
    }
    return clean.substr(0, offset);
}

std::string substringWithMaxFullWidthCount(std::string_view text, size_t count)
{
    // Doubling a count above half the range would wrap to a small limit; the largest value stands
    // for no limit instead.
    return substringWithMaxHalfWidthCount(text, count > SIZE_MAX / 2 ? SIZE_MAX : count * 2);
}

std::optional<std::string> stringFromURLNeedle(std::string_view text, std::string_view needle)
{
    // An empty needle would match at position 0 and return the start of the text as a value.
    if (needle.empty())
        return std::nullopt;
    auto at = text.find(needle);
    if (at == std::string_view::npos)
        return std::nullopt;
    // With the needle "id=", "?id=7&b=2" leaves "7&b=2" here and "7" after the cut at "&".
    auto rest = text.substr(at + needle.size());
    auto end = rest.find('&');
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    return ns::stringByRemovingPercentEscapes(rest);
}

ns::Dictionary URLParamsDictionary(std::string_view text)
{
    ns::Dictionary params;
    for (auto& piece : ns::componentsSeparatedByString(text, "&")) {
        auto parts = ns::componentsSeparatedByString(piece, "=");
        // A piece without "=" is skipped, while "a=" is kept with an empty value.
        if (parts.size() >= 2)
            params.set(parts[0], ns::Value(parts[1]));
    }
    return params;
}

std::string qv_md5(std::string_view text)
{
    if (auto zero = text.find('\0'); zero != std::string_view::npos)
        text = text.substr(0, zero);
    return sec::Digest::hex(sec::Digest::md5(text));
}

bool csvIllegalCharacterSetContains(char32_t c) { return ns::isNewline(c) || c == '"' || c == ','; }

std::string csvField(std::string_view text)
{
    bool needsQuotes = false;
    // Decoding advances the offset itself. Whole characters are needed because some of the
    // newlines take several bytes in UTF-8.
    for (size_t offset = 0; offset < text.size() && !needsQuotes;)
        needsQuotes = csvIllegalCharacterSetContains(ns::decodeUtf8(text, offset));
    if (!needsQuotes)
        return std::string(text);
    // Inner quotes are doubled before the outer pair is added, so a"b becomes "a""b".
    return "\"" + ns::stringByReplacingOccurrencesOfString(text, "\"", "\"\"") + "\"";
}

std::string qv_stringByEscapingHTML(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Going byte by byte is enough, since these five are ASCII and never occur inside a
        // multi-byte character. One pass also keeps the "&" of a written reference from being
        // escaped again.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string qv_safeFileName(std::string_view name, std::string_view fallback)
{
    // Room for an extension within the 255 bytes most file systems allow a name.
    constexpr size_t kMaxFileNameBytes = 200;
    std::string out;
    for (size_t offset = 0; offset < name.size();) {
        char32_t c = ns::decodeUtf8(name, offset);
        bool unsafe = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == '/' || c == '\\'
            || c == '"' || c == '\'' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|'
            || c == 0xfffd;
        std::string piece = unsafe ? std::string("_") : std::string();
        if (!unsafe)
            ns::appendUtf8(piece, c);
        // Whole characters only, so the cut name stays valid text.
        if (out.size() + piece.size() > kMaxFileNameBytes)
            break;
        out += piece;
    }
    // Trimming comes after the cut, which can itself leave a dot or blank at the end. "../a" has
    // become ".._a" by now and ends as "_a"; a name of dots alone is erased whole.
    size_t dots = out.find_first_not_of('.');
    out.erase(0, dots == std::string::npos ? out.size() : dots);
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    if (out.find_first_not_of("_ ") == std::string::npos)
        return std::string(fallback);
    return out;
}
