#pragma once

#include "ns/Data.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A codec between bytes and text over an alphabet of 2, 4, 8, 16, 32, 64 or 128 ASCII characters
// (1 to 7 bits per character), with optional padding, decode-only synonyms and ignored characters.
class TAGStringEncoding {
public:
    static std::unique_ptr<TAGStringEncoding> binaryStringEncoding();
    static std::unique_ptr<TAGStringEncoding> hexStringEncoding();
    static std::unique_ptr<TAGStringEncoding> rfc4648Base32StringEncoding();
    static std::unique_ptr<TAGStringEncoding> rfc4648Base32HexStringEncoding();
    static std::unique_ptr<TAGStringEncoding> crockfordBase32StringEncoding();
    static std::unique_ptr<TAGStringEncoding> rfc4648Base64StringEncoding();
    static std::unique_ptr<TAGStringEncoding> rfc4648Base64WebsafeStringEncoding();

    // Nothing when the alphabet is not ASCII, has a repeated character, or its length is not a
    // power of two from 2 to 128.
    static std::unique_ptr<TAGStringEncoding> stringEncodingWithString(std::string_view alphabet);

    // Characters that decode like the mapped character before them in the list.
    void addDecodeSynonyms(std::string_view);
    // Characters decode() skips. Throws NSInternalInconsistencyException ("Character already
    // mapped") for a character that already means something.
    void ignoreCharacters(std::string_view);

    bool doPad() const { return m_doPad; }
    void setDoPad(bool doPad) { m_doPad = doPad; }
    void setPaddingChar(char);

    std::string encode(std::span<const uint8_t>) const;
    std::string encodeString(std::string_view text) const;
    // Nothing for text with an unknown character, data after padding or non-zero left-over bits.
    std::optional<ns::Data> decode(std::string_view) const;
    std::optional<std::string> stringByDecoding(std::string_view) const;

    std::string description() const;
    size_t alphabetSize() const { return m_alphabet.size(); }

private:
    TAGStringEncoding() = default;

    static constexpr int32_t Unknown = -1;
    static constexpr int32_t Padding = -2;
    static constexpr int32_t Ignored = -3;

    std::string m_alphabet;
    std::array<int32_t, 128> m_reverse {};
    int32_t m_shift { 0 };
    int32_t m_mask { 0 };
    bool m_doPad { false };
    char m_paddingChar { 0 };
    int32_t m_padLen { 0 };
};

// Base64 in its standard and URL-safe alphabets.
class TAGBase64Encoder {
public:
    static std::string encode(std::span<const uint8_t>, bool noPadding);
    static std::string encodeWebSafe(std::span<const uint8_t>, bool noPadding);
    // Padding is accepted and not required, whatever the flag.
    static std::optional<ns::Data> decode(std::string_view, bool noPadding);
    static std::optional<ns::Data> decodeWebSafe(std::string_view, bool noPadding);
};

// Upper-case hexadecimal. decode() throws IllegalArgumentException for odd lengths and
// characters that are no hexadecimal digits.
class TAGBase16 {
public:
    static std::string encode(std::span<const uint8_t>);
    static ns::Data decode(std::string_view);
    static int byteFromChar(char);
};
