#include "sec/OpenSSL.h"

#include <openssl/provider.h>

#include <mutex>

namespace sec {

void ensureProviders()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // Loading any provider by hand stops OpenSSL from loading the default one by itself, so
        // both are loaded. A machine without the legacy module still has every modern algorithm;
        // MD4 and DES then answer nothing.
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
    });
}

} // namespace sec
