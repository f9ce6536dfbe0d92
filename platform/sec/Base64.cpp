/*
 * Turns bytes into padded base64 text and back. Encoding takes three bytes at a time and pads what
 * is left; decoding takes four characters at a time, maps each through digitValue and gives up at
 * the first character or bit pattern that encode could not have produced. No state is kept between
 * calls.
 */
#include "sec/Base64.h"

namespace sec {

int Base64::digitValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string Base64::encode(std::span<const uint8_t> input)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((input.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= input.size(); i += 3) {
        uint32_t group = uint32_t(input[i]) << 16 | uint32_t(input[i + 1]) << 8 | input[i + 2];
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    size_t rest = input.size() - i;
    if (rest) {
        // A single left-over byte 0xFF gives the group 0xFF0000, whose top digits are 63 and 48,
        // so the text ends in "/w==".
        uint32_t group = uint32_t(input[i]) << 16 | (rest == 2 ? uint32_t(input[i + 1]) << 8 : 0);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<ns::Data> Base64::decode(std::string_view text)
{
    if (text.size() % 4)
        return std::nullopt;
    ns::Data out;
    out.vector().reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + size_t(k)];
            // Anywhere else "=" falls through to digitValue, which answers -1 and ends the
            // decoding.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // A digit after padding, as in "AA=A", is refused.
            if (padding)
                return std::nullopt;
            v[k] = digitValue(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        uint32_t group = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        // The bits the padding hides must be zero, or two texts would decode to the same bytes.
        if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF)))
            return std::nullopt;
        uint8_t bytes[3] = { uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group) };
        out.append(bytes, size_t(3 - padding));
    }
    return out;
}

} // namespace sec
