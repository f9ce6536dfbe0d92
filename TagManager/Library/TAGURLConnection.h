#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace net {
class HTTPFetch;
}
namespace ns {
class RunLoop;
}

// One HTTP GET whose network work and completion happen on one run loop. Redirects are followed,
// nothing is cached, and the body is bounded. The completion runs exactly once, on that run loop,
// unless the connection is cancelled first.
class TAGURLConnection : public std::enable_shared_from_this<TAGURLConnection> {
public:
    struct Result {
        // The status of the final response; nothing when no complete response head arrived.
        std::optional<int> statusCode;
        ns::Data body;
        std::optional<ns::Error> error;
    };
    using Completion = std::function<void(const Result&)>;
    using Headers = std::vector<std::pair<std::string, std::string>>;

    static constexpr double kTimeout = 60.0;
    static constexpr int kMaxRedirects = 16;
    // A body larger than this ends the request with an error.
    static constexpr size_t kMaxBodyLength = size_t(8) << 20;

    // Must be called on the run loop's own thread. A URL that makes no request completes (with an
    // error) on a later turn, never inside this call.
    static std::shared_ptr<TAGURLConnection> start(
        const std::string& url, const Headers&, std::shared_ptr<ns::RunLoop>, Completion);
    ~TAGURLConnection();

    // On the run loop's thread: stops the request; the completion is dropped.
    void cancel();

private:
    explicit TAGURLConnection(Completion);
    void finish(Result);

    // Touched only on the run loop's thread.
    Completion m_completion;
    std::shared_ptr<net::HTTPFetch> m_fetch;
    bool m_finished { false };
};
