/*
 * Escapes text byte by byte against an AsciiSet and reverses it in a single pass.
 */
#include "ns/PercentEscape.h"

#include "ns/String.h"

namespace ns {

namespace {

} // namespace

void appendPercentEscapes(std::string& out, std::string_view text, const AsciiSet& allowed)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    for (char c : text) {
        if (allowed.contains(c)) {
            out += c;
            continue;
        }
        // Unsigned, so that the shift gives a table index from 0 to 15 for bytes above 127 too:
        // 0xC3 becomes "%C3".
        auto u = static_cast<unsigned char>(c);
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
    }
}

std::string stringByAddingPercentEscapes(std::string_view text, const AsciiSet& allowed)
{
    std::string out;
    appendPercentEscapes(out, text, allowed);
    return out;
}

std::optional<std::string> stringByRemovingPercentEscapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hexDigitValue(text[i + 1]);
        int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += char(high * 16 + low);
        // Steps over both digits, so decoded output is not decoded again: "%2541" gives "%41".
        i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!isValidUtf8(out))
        return std::nullopt;
    return out;
}

} // namespace ns
