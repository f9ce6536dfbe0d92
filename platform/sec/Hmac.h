#pragma once

#include "ns/Data.h"

#include <cstdint>
#include <span>

namespace sec {

// One-shot keyed digests. HMAC-MD5 serves the HTTP client's NTLM authentication.
class Hmac {
public:
    static ns::Data md5(std::span<const uint8_t> key, std::span<const uint8_t> message);
    static ns::Data sha1(std::span<const uint8_t> key, std::span<const uint8_t> message);
    static ns::Data sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
};

} // namespace sec
