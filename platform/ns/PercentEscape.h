#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// A set of ASCII characters, for the characters that percent escaping leaves as they are.
class AsciiSet {
public:
    constexpr AsciiSet() = default;
    constexpr AsciiSet(std::string_view characters)
    {
        for (char c : characters)
            add(c);
    }

    constexpr bool contains(char c) const
    {
        auto u = static_cast<unsigned char>(c);
        return u < 128 && (m_bits[u / 64] >> (u % 64)) & 1;
    }
    constexpr void add(char c)
    {
        auto u = static_cast<unsigned char>(c);
        if (u < 128)
            m_bits[u / 64] |= uint64_t(1) << (u % 64);
    }
    constexpr AsciiSet operator+(const AsciiSet& other) const
    {
        AsciiSet out;
        out.m_bits[0] = m_bits[0] | other.m_bits[0];
        out.m_bits[1] = m_bits[1] | other.m_bits[1];
        return out;
    }
    constexpr AsciiSet operator-(const AsciiSet& other) const
    {
        AsciiSet out;
        out.m_bits[0] = m_bits[0] & ~other.m_bits[0];
        out.m_bits[1] = m_bits[1] & ~other.m_bits[1];
        return out;
    }

private:
    uint64_t m_bits[2] {};
};

inline constexpr AsciiSet AsciiAlphanumerics { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" };
// RFC 3986's unreserved characters.
inline constexpr AsciiSet URLUnreservedCharacters = AsciiAlphanumerics + AsciiSet("-._~");
// The characters that may stand in a URL unescaped (RFC 2396's unreserved and reserved sets): what
// the platform's legacy escaping leaves alone unless told otherwise.
inline constexpr AsciiSet URLLegalCharacters = AsciiAlphanumerics + AsciiSet("-_.!~*'();/?:@&=+$,");

// The UTF-8 bytes of `text`, with every byte outside `allowed` written as "%XX" (upper-case hex).
// Non-ASCII bytes are always escaped.
std::string stringByAddingPercentEscapes(std::string_view text, const AsciiSet& allowed);
// The same escaping, appended to `out`.
void appendPercentEscapes(std::string& out, std::string_view text, const AsciiSet& allowed);
// Replaces "%XX" escapes by their bytes. Nothing when an escape is malformed or the result is not
// valid UTF-8. "+" stays as it is.
std::optional<std::string> stringByRemovingPercentEscapes(std::string_view text);

} // namespace ns
