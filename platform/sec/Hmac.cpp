/*
 * Computes HMACs through OpenSSL's one-call interface. The public methods differ just in the
 * digest name they hand to hmac, which makes the providers ready first and answers empty data on
 * failure.
 */
#include "sec/Hmac.h"

#include "sec/OpenSSL.h"

#include <openssl/evp.h>

namespace sec {

namespace {

    ns::Data hmac(const char* digest, std::span<const uint8_t> key, std::span<const uint8_t> message)
    {
        ensureProviders();
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t length = 0;
        // OpenSSL refuses a null key pointer even for an empty key.
        static const unsigned char s_empty = 0;
        // Key and length stay in step: an empty key passes a valid address with size 0, so the
        // byte behind it is not read.
        const void* keyBytes = key.empty() ? &s_empty : key.data();
        if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, keyBytes, key.size(), message.data(), message.size(),
                out, sizeof out, &length))
            return {};
        return ns::Data(out, length);
    }

} // namespace

ns::Data Hmac::md5(std::span<const uint8_t> key, std::span<const uint8_t> message) { return hmac("MD5", key, message); }

ns::Data Hmac::sha1(std::span<const uint8_t> key, std::span<const uint8_t> message)
{
    return hmac("SHA1", key, message);
}

ns::Data Hmac::sha256(std::span<const uint8_t> key, std::span<const uint8_t> message)
{
    return hmac("SHA256", key, message);
}

} // namespace sec
