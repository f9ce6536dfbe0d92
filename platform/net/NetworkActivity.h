#pragma once

#include <memory>

namespace net {

// The network loads under way in the process (one device), counted in one place: from when a load
// is asked for (queued included) until its answer has been handed on. Whoever must wait for the
// network, as a person waits for a page or a picture, asks here instead of asking every loader.
class NetworkActivity {
public:
    // A load counts as long as any copy of its token lives.
    using Token = std::shared_ptr<void>;
    [[nodiscard]] static Token beginLoad();

    static int loadsUnderWay();
};

} // namespace net
