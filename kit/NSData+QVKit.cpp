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
        group[filled++] = value;
        if (filled == 4) {
            out.push_back(uint8_t(group[0] << 2 | group[1] >> 4));
            out.push_back(uint8_t((group[1] & 0x0f) << 4 | group[2] >> 2));
            out.push_back(uint8_t((group[2] & 0x03) << 6 | group[3]));
            filled = 0;
        }
    }
    if (filled >= 2)
        out.push_back(uint8_t(group[0] << 2 | group[1] >> 4));
    if (filled == 3)
        out.push_back(uint8_t((group[1] & 0x0f) << 4 | group[2] >> 2));
    return ns::Data(std::move(out));
}

std::string qv_base64EncodedString(const ns::Data& data) { return qv_base64EncodedStringWithSeparateLines(data, true); }

std::string qv_base64EncodedStringWithSeparateLines(const ns::Data& data, bool separateLines)
{
    const uint8_t* bytes = data.bytes();
    size_t length = data.length();
    std::string out;
    out.reserve((length + 2) / 3 * 4 + (separateLines ? (length + 2) / 3 / 16 * 2 : 0));
    size_t chunk = separateLines ? 48 : length;
    for (size_t start = 0; start < length; start += chunk) {
        if (start)
            out += "\r\n";
        size_t end = std::min(length, start + chunk);
        size_t i = start;
        for (; i + 3 <= end; i += 3) {
            uint32_t triple = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
            out += Base64::kAlphabet[triple >> 18 & 63];
            out += Base64::kAlphabet[triple >> 12 & 63];
            out += Base64::kAlphabet[triple >> 6 & 63];
            out += Base64::kAlphabet[triple & 63];
        }
        if (end - i == 2) {
            uint32_t pair = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
            out += Base64::kAlphabet[pair >> 18 & 63];
            out += Base64::kAlphabet[pair >> 12 & 63];
            out += Base64::kAlphabet[pair >> 6 & 63];
            out += '=';
        } else if (end - i == 1) {
            uint32_t single = uint32_t(bytes[i]) << 16;
            out += Base64::kAlphabet[single >> 18 & 63];
            out += Base64::kAlphabet[single >> 12 & 63];
            out += "==";
        }
        if (chunk == 0)
            break;
    }
    return out;
}
