/*
 * Declares one-shot digests that take bytes and return the raw digest, with a separate step to
 * print it as hex. The text overloads hash the string's bytes as they stand, without any
 * conversion of encoding.
 */
#pragma once

#include "ns/Data.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sec {

enum class HexCase : uint8_t { Lower, Upper };

// One-shot message digests. MD4 comes from OpenSSL's legacy provider; where that is missing it
// answers empty data.
class Digest {
public:
    static ns::Data md4(std::span<const uint8_t>);
    static ns::Data md5(std::span<const uint8_t>);
    static ns::Data sha1(std::span<const uint8_t>);
    static ns::Data sha256(std::span<const uint8_t>);
    static ns::Data sha384(std::span<const uint8_t>);
    static ns::Data sha512(std::span<const uint8_t>);

    static ns::Data md5(std::string_view text) { return md5(bytes(text)); }
    static ns::Data sha1(std::string_view text) { return sha1(bytes(text)); }
    static ns::Data sha256(std::string_view text) { return sha256(bytes(text)); }

    static std::string hex(const ns::Data&, HexCase = HexCase::Lower);
    // The span borrows the text's memory and copies nothing, so the text must outlive it.
    static std::span<const uint8_t> bytes(std::string_view text)
    {
        return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
    }
};

} // namespace sec
