#pragma once

namespace sec {

// Loads OpenSSL's default and legacy providers once per process; MD4 and DES live in the legacy
// one. Every entry point that uses OpenSSL calls this first.
void ensureProviders();

} // namespace sec
