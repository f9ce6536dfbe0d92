#pragma once

#include "net/HTTPHeaders.h"
#include "net/HTTPMessage.h"
#include "ns/Data.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <optional>

namespace net {
class HTTPFetch;
}
namespace ns {
class DispatchQueue;
}

// One request to the collection server, run on the analytics thread. Its handler runs exactly
// once, on the completion queue: with the response and body, or with an error (and whatever
// response had arrived). Redirects are followed; nothing is cached.
class ANURLConnection : public std::enable_shared_from_this<ANURLConnection> {
public:
    struct Response {
        int statusCode { 0 };
        net::HTTPHeaders headers;
    };
    using CompletionHandler
        = std::function<void(const std::optional<Response>&, const ns::Data&, const std::optional<ns::Error>&)>;

    static constexpr double kDefaultTimeout = 60.0;
    static constexpr int kMaxRedirects = 16;
    // The collection server answers with a few bytes; a body past this fails the request at once
    // instead of growing until the time-out.
    static constexpr size_t kMaxBodyLength = size_t(64) << 10;

    // Starts on the analytics thread at once.
    static std::shared_ptr<ANURLConnection> create(
        net::HTTPRequestMessage, std::shared_ptr<ns::DispatchQueue> completionQueue, CompletionHandler);
    ~ANURLConnection();

    // Stops the request and reports a failure with no error.
    void cancel();

    // In dry-run mode every request completes with status 200 and no body, without traffic.
    static void setDryRun(bool);
    static bool dryRun();
    // Seconds without an answer after which the request fails.
    static void setTimeout(double seconds);
    static double timeout();

    const net::HTTPRequestMessage& request() const { return m_request; }

private:
    ANURLConnection(net::HTTPRequestMessage, std::shared_ptr<ns::DispatchQueue>, CompletionHandler);

    void start();
    void finish(std::optional<Response>, ns::Data, std::optional<ns::Error>);

    net::HTTPRequestMessage m_request;
    std::shared_ptr<ns::DispatchQueue> m_completionQueue;
    // Touched only on the analytics thread.
    CompletionHandler m_completionHandler;
    std::shared_ptr<net::HTTPFetch> m_fetch;
    bool m_finished { false };
};
