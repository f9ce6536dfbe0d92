#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <cstdint>
#include <span>

namespace sec {

inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
// Status codes of the platform's cipher routines.
inline constexpr int64_t kCCParamError = -4300;
inline constexpr int64_t kCCDecodeError = -4304;
inline constexpr int64_t kCCUnimplemented = -4305;

enum class CipherMode : uint8_t { ECB, CBC };

// Block ciphers with PKCS#7 padding, in one call. Any failure, including padding that does not
// check out after decryption under a wrong key, answers an error and never partial output.
class Cipher {
public:
    static constexpr size_t kAES256KeySize = 32;
    static constexpr size_t kAESBlockSize = 16;
    static constexpr size_t kDESKeySize = 8;
    static constexpr size_t kDESBlockSize = 8;

    // AES-256 in CBC mode. The key must be 32 bytes; the IV 16 bytes, or empty for all zeros.
    static ns::ErrorOr<ns::Data> aes256CBCEncrypt(
        std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv = {});
    static ns::ErrorOr<ns::Data> aes256CBCDecrypt(
        std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv = {});

    // Single DES (OpenSSL's legacy provider). The key must be 8 bytes; the IV 8 bytes or empty.
    static ns::ErrorOr<ns::Data> desEncrypt(
        std::span<const uint8_t> input, std::span<const uint8_t> key, CipherMode, std::span<const uint8_t> iv = {});
    static ns::ErrorOr<ns::Data> desDecrypt(
        std::span<const uint8_t> input, std::span<const uint8_t> key, CipherMode, std::span<const uint8_t> iv = {});
};

} // namespace sec
