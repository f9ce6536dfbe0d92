#pragma once

#include "net/URLConnection.h"

#include <cstdint>

// How the kit's own downloads (its feeds, the public test list, pictures) go out: through the
// device's proxy like every other load, within a body length that fits what is fetched and within
// an overall deadline, so that no server makes a load grow or wait without end.
class QVLoadPolicy {
public:
    // No load lasts longer than this, however steadily its server trickles bytes.
    static constexpr double kDeadlineInterval = 30;
    // A feed is a few dozen entries of a few hundred bytes each.
    static constexpr uint64_t kMaxFeedLength = 1024 * 1024;
    // Anything else the kit downloads (pictures) and any load that names no bound of its own.
    static constexpr uint64_t kMaxDownloadLength = 8 * 1024 * 1024;

    static net::URLConnection::Limits limits(uint64_t maximumBodyLength);
    static net::URLConnection::ProxyResolver proxyResolver();
    // One blocking load under the policy, on the calling thread.
    static net::URLConnection::SynchronousResult sendSynchronousRequest(
        const net::URLRequest&, uint64_t maximumBodyLength);
};
