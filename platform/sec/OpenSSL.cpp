#include "sec/OpenSSL.h"

#include <openssl/provider.h>

#include <cstdlib>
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
        // Loading any provider by hand stops OpenSSL from loading the default one by itself, so
        // both are loaded. A machine without the legacy module still has every modern algorithm;
        // MD4 and DES then answer nothing.
        s_default = OSSL_PROVIDER_load(nullptr, "default");
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // OpenSSL's own clean-up at exit does not release what the legacy module allocated while
        // it is still loaded; unloading first does.
        std::atexit([] {
            if (s_legacy)
                OSSL_PROVIDER_unload(s_legacy);
            if (s_default)
                OSSL_PROVIDER_unload(s_default);
        });
    });
}

// Loaded before main: a worker thread that first hashes as the process exits would otherwise load
// them while OpenSSL is being torn down.
[[maybe_unused]] static const bool s_providersLoadedAtStart = (ensureProviders(), true);

} // namespace sec
