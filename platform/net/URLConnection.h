#pragma once

#include "net/HTTPReadStream.h"

#include "net/NetworkActivity.h"
#include "net/URLRequest.h"
#include "ns/Error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace ns {
class RunLoop;
class Timer;
}

namespace net {

class HTTPReadStream;
class URLConnection;

inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
enum URLErrorCode : int {
    NSURLErrorCancelled = -999,
    NSURLErrorBadURL = -1000,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorHTTPTooManyRedirects = -1007,
    NSURLErrorDataLengthExceedsMaximum = -1103,
};

// What a connection tells its delegate, on the run loop it is scheduled on. Exactly one of the two
// ends (finished, failed) is reported, unless the connection is cancelled first.
class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;
    // Before a redirect is followed, with the request that would be sent next (its address and the
    // method it keeps). Answering false leaves it unfollowed: the redirect is then the response.
    virtual bool connectionWillSendRequest(URLConnection&, const URLRequest&, const HTTPURLResponse&) { return true; }
    // A new response (after redirects); the body received so far belongs to the earlier one.
    virtual void connectionDidReceiveResponse(URLConnection&, const HTTPURLResponse&) { }
    virtual void connectionDidReceiveData(URLConnection&, const ns::Data&) { }
    virtual void connectionDidSendBodyData(
        URLConnection&, int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite)
    {
        (void)bytesWritten;
        (void)totalBytesWritten;
        (void)totalBytesExpectedToWrite;
    }
    virtual void connectionDidFinishLoading(URLConnection&) { }
    virtual void connectionDidFailWithError(URLConnection&, const ns::Error&) { }
};

// Bounds of the whole load, beside the request's idle time-out (which any traffic renews).
struct URLLoadLimits {
    // Body bytes the answer may have; one that announces or brings more fails the load with
    // NSURLErrorDataLengthExceedsMaximum before the excess reaches the delegate. 0: unbounded.
    uint64_t maximumBodyLength { 0 };
    // Seconds from start() to the end, however steadily bytes come; when they are up the load
    // fails with NSURLErrorTimedOut. 0: unbounded.
    double deadlineInterval { 0 };
};

// The platform's URL loading: one request over HTTP or HTTPS, redirects followed, the answer
// delivered to a delegate on a run loop in a mode. The connection holds its delegate until it ends.
class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    static constexpr int kMaximumRedirects = 16;

    // Only http and https addresses with a host can be loaded.
    static bool canHandleRequest(const URLRequest&);

    enum class StartImmediately : bool { No, Yes };
    // Started at once, the connection is scheduled on the calling thread's run loop in the default
    // mode; otherwise the caller schedules it and calls start().
    static std::shared_ptr<URLConnection> create(
        URLRequest, std::shared_ptr<URLConnectionDelegate>, StartImmediately = StartImmediately::Yes);
    ~URLConnection();

    void scheduleInRunLoop(const std::shared_ptr<ns::RunLoop>&, std::string mode);
    // Chooses the proxy for each address the connection loads (the first and every redirect's);
    // set before start(). Without one every load goes direct. Choosing may take seconds (a script
    // to fetch and run), so it is asked on a worker thread, never on the run loop's (except by
    // sendSynchronousRequest, whose thread waits anyway); `stop` is raised once the connection has
    // ended, and the answer is then dropped. The connection's time-outs count the wait.
    using ProxyResolver
        = std::function<std::optional<HTTPReadStream::Proxy>(const std::string& url, std::stop_token stop)>;
    void setProxyResolver(ProxyResolver);
    using Limits = URLLoadLimits;
    // Set before start().
    void setLimits(Limits);
    void start();
    // From any thread: stops the transfer; the delegate hears nothing more and is released.
    void cancel();

    const URLRequest& originalRequest() const { return m_request; }

    struct SynchronousResult {
        std::optional<HTTPURLResponse> response;
        ns::Data data;
        std::optional<ns::Error> error;
    };
    // Loads on the calling thread, turning its run loop in a private mode until the end.
    static SynchronousResult sendSynchronousRequest(const URLRequest&, Limits = {}, ProxyResolver = {});

    // Body bytes handed to the delegate in one turn of the run loop at most: a fast endless body
    // leaves the loop's other work its turns.
    static constexpr size_t kReadSlice = 64 * 1024;

private:
    URLConnection(URLRequest, std::shared_ptr<URLConnectionDelegate>);
    // Chooses the proxy for `url` (see ProxyResolver), then opens the stream through it.
    void openStream(const std::string& url, const std::string& method, bool withBody);
    void openStreamThrough(
        const std::string& url, const std::string& method, bool withBody, std::optional<HTTPReadStream::Proxy>);
    void handleEvent(unsigned event);
    // Answers true when the head was a redirect that was followed.
    bool deliverHeadIfComplete();
    void drainBody();
    // Ends the connection once: stops the timer and the stream, and hands back the delegate to tell
    // (nothing when it had ended already).
    std::shared_ptr<URLConnectionDelegate> end();
    void finish();
    void fail(ns::Error);
    // The load's count in the network activity, kept by an end until the delegate has heard it.
    NetworkActivity::Token load();
    void touchTimer();
    void startDeadline();
    void stopTimer();
    void closeStream();

    URLRequest m_request;
    // Guards: every member below. Held only for short stretches, never around delegate calls.
    std::recursive_mutex m_lock;
    std::shared_ptr<URLConnectionDelegate> m_delegate;
    std::shared_ptr<HTTPReadStream> m_stream;
    std::shared_ptr<ns::Timer> m_timer;
    std::shared_ptr<ns::Timer> m_deadline;
    std::weak_ptr<ns::RunLoop> m_runLoop;
    std::string m_mode;
    std::string m_currentURL;
    std::string m_currentMethod;
    ProxyResolver m_proxyResolver;
    // Raised when the connection ends, for a resolver still choosing.
    std::stop_source m_proxyStop;
    Limits m_limits;
    // Body bytes of the current response handed to the delegate.
    uint64_t m_bodyLength { 0 };
    NetworkActivity::Token m_load; // from start() to the end
    bool m_headDelivered { false };
    bool m_started { false };
    int m_redirects { 0 };
    std::atomic<bool> m_ended { false };
};

} // namespace net
