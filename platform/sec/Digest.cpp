/*
 * Computes message digests with OpenSSL and formats them as hex. MD5 and the SHA digests use
 * algorithm objects fetched once and shared by later calls, while MD4 is looked up by name each
 * time. If a shared object could not be fetched, its digest falls back to the lookup by name. A
 * digest that fails comes back as empty data, so a caller that needs to notice must check the
 * length.
 */
#include "sec/Digest.h"

#include "sec/OpenSSL.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace sec {

namespace {

    // Fetching an algorithm from the providers is as costly as hashing a short text, so the
    // common digests are fetched once per process (they are safe to share between threads) and
    // released at exit before the providers are unloaded.
    struct FetchedDigests {
        EVP_MD* md5 { nullptr };
        EVP_MD* sha1 { nullptr };
        EVP_MD* sha256 { nullptr };
        EVP_MD* sha384 { nullptr };
        EVP_MD* sha512 { nullptr };
    };

    FetchedDigests& fetchedDigests()
    {
        // A function-local static is initialised once even when several threads arrive together,
        // so the fetches and the exit handler happen a single time.
        static FetchedDigests* s_digests = [] {
            ensureProviders();
            // Static, because the exit handler must convert to a plain function pointer: it can
            // capture nothing, but it may name a static.
            static FetchedDigests digests {
                EVP_MD_fetch(nullptr, "MD5", nullptr),
                EVP_MD_fetch(nullptr, "SHA1", nullptr),
                EVP_MD_fetch(nullptr, "SHA256", nullptr),
                EVP_MD_fetch(nullptr, "SHA384", nullptr),
                EVP_MD_fetch(nullptr, "SHA512", nullptr),
            };
            // Registered after the providers' own clean-up, so it runs before it.
            std::atexit([] {
                for (auto** md : { &digests.md5, &digests.sha1, &digests.sha256, &digests.sha384, &digests.sha512 }) {
                    // EVP_MD_free accepts null, so a digest that was never fetched needs no test.
                    // Clearing the pointer sends a later call to the lookup by name instead of to
                    // a freed object.
                    EVP_MD_free(*md);
                    *md = nullptr;
                }
            });
            return &digests;
        }();
        return *s_digests;
    }

    ns::Data digest(const char* algorithm, std::span<const uint8_t> input)
    {
        ensureProviders();
        // EVP_MAX_MD_SIZE has room for the longest digest; length then tells how much was filled
        // in.
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t length = 0;
        if (!EVP_Q_digest(nullptr, algorithm, nullptr, input.data(), input.size(), out, &length))
            return {};
        return ns::Data(out, length);
    }

    ns::Data digest(EVP_MD* md, const char* algorithm, std::span<const uint8_t> input)
    {
        if (!md)
            return digest(algorithm, input);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!EVP_Digest(input.data(), input.size(), out, &length, md, nullptr))
            return {};
        return ns::Data(out, length);
    }

} // namespace

ns::Data Digest::md4(std::span<const uint8_t> input) { return digest("MD4", input); }

ns::Data Digest::md5(std::span<const uint8_t> input) { return digest(fetchedDigests().md5, "MD5", input); }

ns::Data Digest::sha1(std::span<const uint8_t> input) { return digest(fetchedDigests().sha1, "SHA1", input); }

ns::Data Digest::sha256(std::span<const uint8_t> input) { return digest(fetchedDigests().sha256, "SHA256", input); }

ns::Data Digest::sha384(std::span<const uint8_t> input) { return digest(fetchedDigests().sha384, "SHA384", input); }

ns::Data Digest::sha512(std::span<const uint8_t> input) { return digest(fetchedDigests().sha512, "SHA512", input); }

std::string Digest::hex(const ns::Data& data, HexCase hexCase)
{
    const char* digits = hexCase == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(data.length() * 2);
    for (uint8_t byte : data.span()) {
        // The high half comes first: 0xAF gives digits 10 and 15, "af" or "AF".
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

} // namespace sec
