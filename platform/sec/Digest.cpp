#include "sec/Digest.h"

#include "sec/OpenSSL.h"

#include <openssl/evp.h>

namespace sec {

namespace {

    ns::Data digest(const char* algorithm, std::span<const uint8_t> input)
    {
        ensureProviders();
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t length = 0;
        if (!EVP_Q_digest(nullptr, algorithm, nullptr, input.data(), input.size(), out, &length))
            return {};
        return ns::Data(out, length);
    }

} // namespace

ns::Data Digest::md4(std::span<const uint8_t> input) { return digest("MD4", input); }

ns::Data Digest::md5(std::span<const uint8_t> input) { return digest("MD5", input); }

ns::Data Digest::sha1(std::span<const uint8_t> input) { return digest("SHA1", input); }

ns::Data Digest::sha256(std::span<const uint8_t> input) { return digest("SHA256", input); }

ns::Data Digest::sha384(std::span<const uint8_t> input) { return digest("SHA384", input); }

ns::Data Digest::sha512(std::span<const uint8_t> input) { return digest("SHA512", input); }

std::string Digest::hex(const ns::Data& data, HexCase hexCase)
{
    const char* digits = hexCase == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(data.length() * 2);
    for (uint8_t byte : data.span()) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

} // namespace sec
