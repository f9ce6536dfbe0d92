#pragma once

#include "net/NetworkActivity.h"
#include "net/URLConnection.h"
#include "ns/Operation.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// One URL request as an operation for an operation queue. The load runs on the main thread's run
// loop in the default mode, opened on the thread that starts the operation (never the main one); the body is collected
// in memory and handed, with the response, to the completion handler on the main thread. The handler runs exactly once:
// with the error when the transfer fails, the request cannot be handled or the operation is cancelled. Every load goes
// under the kit's load policy (QVLoadPolicy): the device's proxy, a bounded body, an overall deadline.
class PMURLConnection : public ns::Operation, public net::URLConnectionDelegate {
public:
    using CompletionHandler = std::function<void(
        const std::optional<ns::Data>&, const std::optional<net::HTTPURLResponse>&, const std::optional<ns::Error>&)>;
    using ProgressTracker = std::function<void(float)>;

    static std::shared_ptr<PMURLConnection> create(net::URLRequest, CompletionHandler);
    ~PMURLConnection() override;

    bool isConcurrent() const override { return true; }
    bool isExecuting() const override { return m_executing; }
    bool isFinished() const override { return m_finished; }
    bool isCancelled() const override { return m_cancelled; }

    void start() override;
    void cancel() override;
    void completeOperation();

    const net::URLRequest& urlRequest() const { return m_urlRequest; }
    std::shared_ptr<net::URLConnection> connection() const;
    void setReceivingTracker(ProgressTracker tracker) { m_receivingTracker = std::move(tracker); }
    void setSendingTracker(ProgressTracker tracker) { m_sendingTracker = std::move(tracker); }
    int statusCode() const { return m_statusCode; }
    // The longest body the load takes (QVLoadPolicy::kMaxDownloadLength unless told); set before start().
    void setMaximumBodyLength(uint64_t length) { m_maximumBodyLength = length; }
    uint64_t maximumBodyLength() const { return m_maximumBodyLength; }
    // Body bytes held so far.
    uint64_t receivedLength() const;

    // The connection's reports.
    void connectionDidReceiveResponse(net::URLConnection&, const net::HTTPURLResponse&) override;
    void connectionDidReceiveData(net::URLConnection&, const ns::Data&) override;
    void connectionDidSendBodyData(
        net::URLConnection&, int64_t, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override;
    void connectionDidFinishLoading(net::URLConnection&) override;
    void connectionDidFailWithError(net::URLConnection&, const ns::Error&) override;

private:
    PMURLConnection(net::URLRequest, CompletionHandler);
    // Hands the outcome to the handler once, on the main thread, then ends the operation.
    void end(std::optional<ns::Error>);

    net::URLRequest m_urlRequest;
    // Guards: m_connection, m_urlResponse, m_receivedData, m_completionHandler.
    mutable std::mutex m_lock;
    std::shared_ptr<net::URLConnection> m_connection;
    std::optional<net::HTTPURLResponse> m_urlResponse;
    std::optional<ns::Data> m_receivedData;
    CompletionHandler m_completionHandler;
    ProgressTracker m_receivingTracker;
    ProgressTracker m_sendingTracker;
    int m_statusCode { 0 };
    uint32_t m_contentLength { 0 };
    std::atomic<uint64_t> m_maximumBodyLength;
    std::atomic<bool> m_executing { false };
    std::atomic<bool> m_finished { false };
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_ended { false };
    // Counted from creation (a download waiting in its queue is under way) until the handler has run.
    net::NetworkActivity::Token m_load { net::NetworkActivity::beginLoad() };
};
