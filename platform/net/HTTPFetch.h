#pragma once

#include "net/HTTPHeaders.h"
#include "net/HTTPMessage.h"
#include "ns/Data.h"
#include "ns/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ns {
class RunLoop;
class Timer;
}

namespace net {

class HTTPReadStream;

// One HTTP request over a read stream, for clients that want the whole answer and nothing of the
// URL loading's caching, cookies or credentials. Its network work, time-out and completion happen
// on one run loop in one mode. Redirects are followed (a 307 or 308 keeps the method and body,
// the others turn into a GET without them), and the body is bounded. The completion runs exactly
// once, on that run loop, unless the fetch is cancelled first; while the fetch runs, its stream
// keeps it alive.
class HTTPFetch : public std::enable_shared_from_this<HTTPFetch> {
public:
    struct Result {
        // The status and head of the final response; nothing when no complete head arrived.
        std::optional<int> statusCode;
        HTTPHeaders headers;
        // The body of the final response, as far as it came.
        ns::Data body;
        std::optional<ns::Error> error;
    };
    using Completion = std::function<void(Result)>;

    struct Options {
        std::string mode;
        // Seconds without the end of the answer after which the fetch fails.
        double timeout { 60 };
        // A body larger than this fails the fetch as soon as it passes it.
        size_t maxBodyLength { size_t(8) << 20 };
        int maxRedirects { 16 };
    };

    static std::shared_ptr<HTTPFetch> create(HTTPRequestMessage, std::shared_ptr<ns::RunLoop>, Options, Completion);
    ~HTTPFetch();

    // On the run loop's thread. A request that cannot be opened completes with an error on a later
    // turn, never inside this call.
    void start();
    // On the run loop's thread: stops the fetch, drops the completion and answers what had arrived.
    Result cancel();

private:
    HTTPFetch(HTTPRequestMessage, std::shared_ptr<ns::RunLoop>, Options, Completion);
    void open(HTTPRequestMessage);
    void handleEvent(unsigned event);
    // Notes the response once its head is complete, or follows a redirect; false when the exchange
    // moved on to another request or the head is not complete yet.
    bool takeResponseHead();
    // False when the body grew past the bound.
    bool drainBody();
    // Takes the answer if it has arrived after all, or fails the fetch.
    void timeOut();
    void finish(std::optional<ns::Error>);
    // Ends the fetch without a word: the stream closed, the time-out off.
    void stop();
    void closeStream();

    // Touched only on m_runLoop's thread. The request waits here until start().
    std::optional<HTTPRequestMessage> m_request;
    std::shared_ptr<ns::RunLoop> m_runLoop;
    Options m_options;
    Completion m_completion;
    std::shared_ptr<HTTPReadStream> m_stream;
    std::shared_ptr<ns::Timer> m_timeoutTimer;
    Result m_result;
    int m_redirects { 0 };
    bool m_finished { false };
};

} // namespace net
