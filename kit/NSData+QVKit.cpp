/*
 * Turns byte buffers into AES-256-CBC ciphertext and back, and bytes into Base64 text and back,
 * without keeping state between calls. Both cipher functions build their key with the same helper,
 * so data encrypted under a key string decrypts under that string. Cipher errors come back as an
 * empty optional, whereas Base64 text with nothing to decode gives empty data.
 */
#include "kit/NSData+QVKit.h"

#include "sec/Base64.h"

#include "sec/Cipher.h"

#include <array>
#include <cstring>

namespace {

std::array<uint8_t, 32> aesKey(std::string_view key)
{
    // The key string goes into a zeroed buffer with room for 32 bytes and a terminator; a zero byte
    // inside the string ends it as it would end a C string.
    std::array<uint8_t, 32> bytes {};
    // Capping at the array size keeps the copy in bounds, so bytes of the key string past the 32nd
    // have no effect.
    size_t length = std::min(key.size(), bytes.size());
    if (auto zero = key.find('\0'); zero != std::string_view::npos)
        length = std::min(length, zero);
    std::memcpy(bytes.data(), key.data(), length);
    return bytes;
}

using sec::Base64;

} // namespace

std::optional<ns::Data> qv_AES256EncryptWithKey(const ns::Data& data, std::string_view key)
{
    auto bytes = aesKey(key);
    auto result = sec::Cipher::aes256CBCEncrypt(data.span(), bytes);
    if (result.isError())
        return std::nullopt;
    return std::move(result.value());
}

std::optional<ns::Data> qv_AES256DecryptWithKey(const ns::Data& data, std::string_view key)
{
    auto bytes = aesKey(key);
    auto result = sec::Cipher::aes256CBCDecrypt(data.span(), bytes);
    if (result.isError())
        return std::nullopt;
    return std::move(result.value());
}

ns::Data qv_dataFromBase64String(std::string_view text)
{
    // The whole text is checked first, so a late non-ASCII character gives empty data and not a
    // decoded prefix.
    for (unsigned char c : text) {
        if (c >= 0x80)
            return {};
    }
    std::vector<uint8_t> out;
    out.reserve((text.size() + 3) / 4 * 3);
    int group[4];
    int filled = 0;
    for (unsigned char c : text) {
        int value = Base64::digitValue(char(c));
        if (value < 0)
            continue;
        // Four 6-bit digits make three bytes: "TWFu" has digits 19, 22, 5 and 46, which give 77,
        // 97 and 110, or "Man".
        group[filled++] = value;
        if (filled == 4) {
            out.push_back(uint8_t(group[0] << 2 | group[1] >> 4));
            out.push_back(uint8_t((group[1] & 0x0f) << 4 | group[2] >> 2));
            out.push_back(uint8_t((group[2] & 0x03) << 6 | group[3]));
            filled = 0;
        }
    }
    // Two leftover digits hold one byte and three hold two. A single one has only six bits and is
    // dropped.
    if (filled >= 2)
        out.push_back(uint8_t(group[0] << 2 | group[1] >> 4));
    if (filled == 3)
        out.push_back(uint8_t((group[1] & 0x0f) << 4 | group[2] >> 2));
    return ns::Data(std::move(out));
}

std::string qv_base64EncodedString(const ns::Data& data) { return qv_base64EncodedStringWithSeparateLines(data, true); }

std::string qv_base64EncodedStringWithSeparateLines(const ns::Data& data, bool separateLines)
{
    if (!separateLines)
        return Base64::encode(data);
    // Lines of 64 characters (48 bytes), joined by CR LF.
    auto bytes = data.span();
    std::string out;
    // 48 is a multiple of 3, so padding can appear on the last line only.
    for (size_t start = 0; start < bytes.size(); start += 48) {
        if (start)
            out += "\r\n";
        out += Base64::encode(bytes.subspan(start, std::min<size_t>(48, bytes.size() - start)));
    }
    return out;
}
