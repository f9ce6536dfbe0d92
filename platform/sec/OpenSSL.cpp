#include "sec/OpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

namespace sec {

namespace {

    OSSL_PROVIDER* s_default = nullptr;
    OSSL_PROVIDER* s_legacy = nullptr;

} // namespace

void ensureProviders()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // OpenSSL stays as it is when the process exits: a worker still hashing or reading a
        // connection then (a download finishing as the application quits) must not find its
        // algorithms torn down under it. What it holds stays reachable, so nothing leaks.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        // Loading any provider by hand stops OpenSSL from loading the default one by itself, so
        // both are loaded. A machine without the legacy module still has every modern algorithm;
        // MD4 and DES then answer nothing.
        s_default = OSSL_PROVIDER_load(nullptr, "default");
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    });
}

// Loaded before main: a worker thread that first hashes as the process exits would otherwise load
// them while OpenSSL is being torn down.
[[maybe_unused]] static const bool s_providersLoadedAtStart = (ensureProviders(), true);

} // namespace sec
