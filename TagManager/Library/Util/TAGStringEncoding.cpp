/*
 * Converts bytes to text and back by regrouping bits: each character stands for m_shift bits, and
 * a small buffer carries bits over from one step to the next. stringEncodingWithString checks the
 * alphabet and builds a reverse table, which the setup methods then extend with synonyms, padding
 * and ignored characters. Do that setup before decoding, since decode() judges each character by
 * this table alone. The Base64 helpers build a fresh encoding per call, while the Base16 class
 * works on its own and reports bad input by throwing.
 */
#include "TagManager/Library/Util/TAGStringEncoding.h"

#include "TagManager/Library/TAGExceptions.h"
#include "ns/Exception.h"
#include "ns/Format.h"

#include <bit>
#include <cassert>
#include <numeric>

namespace {

bool isAscii(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 128)
            return false;
    }
    return true;
}

// Needs a non-null encoding, so pass it only alphabets known to be valid.
std::unique_ptr<TAGStringEncoding> padded(std::unique_ptr<TAGStringEncoding> encoding)
{
    encoding->setPaddingChar('=');
    encoding->setDoPad(true);
    return encoding;
}

} // namespace

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::stringEncodingWithString(std::string_view alphabet)
{
    // m_reverse has 128 slots indexed by character, so this check must come before the loop that
    // fills it.
    if (!isAscii(alphabet))
        return nullptr;
    size_t length = alphabet.size();
    // A power of two gives each character a whole number of bits.
    if (length < 2 || length > 128 || !std::has_single_bit(length))
        return nullptr;
    std::unique_ptr<TAGStringEncoding> encoding(new TAGStringEncoding);
    encoding->m_alphabet = std::string(alphabet);
    encoding->m_reverse.fill(Unknown);
    for (size_t i = 0; i < length; ++i) {
        auto& entry = encoding->m_reverse[static_cast<unsigned char>(alphabet[i])];
        if (entry != Unknown)
            return nullptr;
        entry = int32_t(i);
    }
    // For 64 characters the shift is 6 and the mask 63; lcm(8, 6) is 24 bits, so a padded group
    // has 24 / 6 = 4 characters. For 32 characters the shift is 5 and the group 40 / 5 = 8.
    encoding->m_shift = std::countr_zero(length);
    encoding->m_mask = (1 << encoding->m_shift) - 1;
    encoding->m_padLen = std::lcm(8, encoding->m_shift) / encoding->m_shift;
    return encoding;
}

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::binaryStringEncoding() { return stringEncodingWithString("01"); }

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::hexStringEncoding()
{
    auto encoding = stringEncodingWithString("0123456789ABCDEF");
    // Each pair starts with a letter of the alphabet, so "a" takes the value 10 from "A", and
    // lower-case input decodes too.
    encoding->addDecodeSynonyms("AaBbCcDdEeFf");
    return encoding;
}

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::rfc4648Base32StringEncoding()
{
    return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::rfc4648Base32HexStringEncoding()
{
    return padded(stringEncodingWithString("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::crockfordBase32StringEncoding()
{
    auto encoding = stringEncodingWithString("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    // In "0oO" both letters take the value of 0, and in "1iIlL" the four letters take the value of
    // 1. Encoding still writes only characters of the alphabet.
    encoding->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
    return encoding;
}

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::rfc4648Base64StringEncoding()
{
    return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}

std::unique_ptr<TAGStringEncoding> TAGStringEncoding::rfc4648Base64WebsafeStringEncoding()
{
    return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

void TAGStringEncoding::addDecodeSynonyms(std::string_view synonyms)
{
    // Holds the value of the last character that already had an entry. Characters listed before
    // the first such one are given Unknown and so stay unmapped.
    int32_t carried = Unknown;
    for (char c : synonyms) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 128)
            continue;
        auto& entry = m_reverse[u];
        if (entry != Unknown)
            carried = entry;
        else
            entry = carried;
    }
}

void TAGStringEncoding::ignoreCharacters(std::string_view characters)
{
    for (char c : characters) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 128)
            continue;
        // A character listed twice also throws, because its first occurrence has already marked
        // it. Characters handled before the throw stay ignored.
        if (m_reverse[u] != Unknown)
            throw ns::Exception(ns::NSInternalInconsistencyException, "Character already mapped");
        m_reverse[u] = Ignored;
    }
}

void TAGStringEncoding::setPaddingChar(char c)
{
    m_paddingChar = c;
    auto u = static_cast<unsigned char>(c);
    // Replaces whatever the character meant before, so choose one outside the alphabet.
    if (u < 128)
        m_reverse[u] = Padding;
}

std::string TAGStringEncoding::encode(std::span<const uint8_t> bytes) const
{
    if (bytes.empty())
        return {};
    // Rounds up to whole characters, then to whole groups when padding. One byte in Base64 needs
    // (8 + 5) / 6 = 2 characters, padded to 4.
    size_t length = (bytes.size() * 8 + size_t(m_shift) - 1) / size_t(m_shift);
    if (m_doPad)
        length = (length + size_t(m_padLen) - 1) / size_t(m_padLen) * size_t(m_padLen);
    std::string out;
    out.reserve(length);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // Byte 77 in Base64: 77 >> 2 is 19, "T", and two bits with the value 1 remain. After the
        // loop they are shifted left by 4 to 16, "Q", and padding completes "TQ==".
        while (bits >= m_shift) {
            bits -= m_shift;
            out.push_back(m_alphabet[(buffer >> bits) & uint32_t(m_mask)]);
        }
        // Keeps only the unused bits, fewer than m_shift, so the buffer never holds more than 14
        // bits.
        buffer &= (1u << bits) - 1;
    }
    if (bits > 0)
        out.push_back(m_alphabet[(buffer << (m_shift - bits)) & uint32_t(m_mask)]);
    if (m_doPad) {
        while (out.size() < length)
            out.push_back(m_paddingChar);
    }
    assert(out.size() <= length);
    return out;
}

std::string TAGStringEncoding::encodeString(std::string_view text) const
{
    return encode({ reinterpret_cast<const uint8_t*>(text.data()), text.size() });
}

std::optional<ns::Data> TAGStringEncoding::decode(std::string_view text) const
{
    if (!isAscii(text))
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() * size_t(m_shift) / 8);
    uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        int32_t entry = m_reverse[static_cast<unsigned char>(c)];
        if (entry == Ignored)
            continue;
        if (entry == Unknown)
            return std::nullopt;
        // The number of padding characters is not checked, and m_doPad is not consulted. After
        // padding, only more padding or ignored characters may follow.
        if (entry == Padding) {
            padding = true;
            continue;
        }
        if (padding)
            return std::nullopt;
        buffer = (buffer << m_shift) | uint32_t(entry);
        bits += m_shift;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
            // Must leave just the unconsumed bits, because the check after the loop reads the
            // buffer.
            buffer &= (1u << bits) - 1;
        }
    }
    // "TQ==" leaves four zero bits after byte 77 and is accepted. "TR==" leaves the value 1 there
    // and is refused, so stray bits are not silently lost.
    if (bits > 0 && buffer != 0)
        return std::nullopt;
    return ns::Data(std::move(out));
}

std::optional<std::string> TAGStringEncoding::stringByDecoding(std::string_view text) const
{
    auto bytes = decode(text);
    if (!bytes)
        return std::nullopt;
    return bytes->toString();
}

std::string TAGStringEncoding::description() const
{
    return ns::format(
        "<Base%d StringEncoder: %@>", int(m_alphabet.size()), ns::Data::fromString(m_alphabet).description());
}

std::string TAGBase64Encoder::encode(std::span<const uint8_t> bytes, bool noPadding)
{
    auto encoding = TAGStringEncoding::rfc4648Base64StringEncoding();
    // The factory turned padding on; the flag overrides it, so byte 77 gives "TQ" instead of
    // "TQ==" when noPadding is set.
    encoding->setDoPad(!noPadding);
    return encoding->encode(bytes);
}

std::string TAGBase64Encoder::encodeWebSafe(std::span<const uint8_t> bytes, bool noPadding)
{
    auto encoding = TAGStringEncoding::rfc4648Base64WebsafeStringEncoding();
    encoding->setDoPad(!noPadding);
    return encoding->encode(bytes);
}

std::optional<ns::Data> TAGBase64Encoder::decode(std::string_view text, bool noPadding)
{
    auto encoding = TAGStringEncoding::rfc4648Base64StringEncoding();
    // Has no effect on the result, since decode() does not read this setting.
    encoding->setDoPad(!noPadding);
    return encoding->decode(text);
}

std::optional<ns::Data> TAGBase64Encoder::decodeWebSafe(std::string_view text, bool noPadding)
{
    auto encoding = TAGStringEncoding::rfc4648Base64WebsafeStringEncoding();
    encoding->setDoPad(!noPadding);
    return encoding->decode(text);
}

std::string TAGBase16::encode(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        // High half first: 77 is 4 * 16 + 13 and gives "4D".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Answers 0 to 15 and accepts both letter cases, although encode() writes upper case only.
int TAGBase16::byteFromChar(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    throw ns::Exception(TAGIllegalArgumentException, "Purported base16 string has illegal char");
}

ns::Data TAGBase16::decode(std::string_view text)
{
    // Checked first because the loop reads characters in pairs and would otherwise run past the
    // end.
    if (text.size() % 2)
        throw ns::Exception(TAGIllegalArgumentException, "Purported base16 string has odd number of characters");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(uint8_t(16 * byteFromChar(text[i]) + byteFromChar(text[i + 1])));
    return ns::Data(std::move(out));
}
