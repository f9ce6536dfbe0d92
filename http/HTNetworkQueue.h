#pragma once

#include "http/HTRequestDelegate.h"
#include "ns/Value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ns {
class Operation;
class OperationQueue;
}
class HTNetworkQueue;

// The network queue's delegate: the request callbacks its selectors name, and the end of the batch.
class HTNetworkQueueDelegate : public HTRequestDelegate {
public:
    virtual void queueFinished(HTNetworkQueue&) { }
};

// An operation queue for requests with one delegate for all of them, a notice when the last one is
// done, cancellation of the batch on the first failure, and progress summed over the requests
// (byte-exact with accurate progress, HEAD requests learning download sizes first). It starts
// suspended; go() runs it.
class HTNetworkQueue : public HTRequestQueueDelegate, public std::enable_shared_from_this<HTNetworkQueue> {
public:
    // The queue as its owners hold it. The requests it holds hold it too (until each has reported
    // its end), so a running queue finishes its batch after its owners let go. When the last owner
    // lets go of a suspended queue, its requests could never run: they are cancelled, as
    // cancelAllOperations() does, and go with the queue once they have reported.
    static std::shared_ptr<HTNetworkQueue> queue();
    ~HTNetworkQueue() override;

    void go();
    bool isSuspended() const;
    void setSuspended(bool);
    void reset();
    void cancelAllOperations();
    // Raises "AttemptToAddInvalidRequest" (ns::Exception) for an operation that is not a request.
    void addOperation(const std::shared_ptr<ns::Operation>&);
    void addHEADOperation(const std::shared_ptr<ns::Operation>&);
    std::shared_ptr<HTNetworkQueue> copy() const;
    std::shared_ptr<ns::OperationQueue> operationQueue() const { return m_queue; }
    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int);

    std::shared_ptr<HTNetworkQueueDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<HTNetworkQueueDelegate>&);
    std::atomic<HTSelector> requestDidStartSelector { HTSelector::None };
    std::atomic<HTSelector> requestDidReceiveResponseHeadersSelector { HTSelector::None };
    std::atomic<HTSelector> requestWillRedirectSelector { HTSelector::None };
    std::atomic<HTSelector> requestDidFinishSelector { HTSelector::None };
    std::atomic<HTSelector> requestDidFailSelector { HTSelector::None };
    std::atomic<bool> queueDidFinishSelector { false };

    std::shared_ptr<HTProgressDelegate> uploadProgressDelegate() const;
    void setUploadProgressDelegate(const std::shared_ptr<HTProgressDelegate>&);
    std::shared_ptr<HTProgressDelegate> downloadProgressDelegate() const;
    void setDownloadProgressDelegate(const std::shared_ptr<HTProgressDelegate>&);
    std::atomic<uint64_t> bytesUploadedSoFar { 0 };
    std::atomic<uint64_t> totalBytesToUpload { 0 };
    std::atomic<uint64_t> bytesDownloadedSoFar { 0 };
    std::atomic<uint64_t> totalBytesToDownload { 0 };
    std::atomic<bool> shouldCancelAllRequestsOnFailure { true };
    std::atomic<int32_t> requestsCount { 0 };
    std::atomic<bool> showAccurateProgress { false };
    ns::Dictionary userInfo() const;
    void setUserInfo(ns::Dictionary);

    // As the requests' delegate and progress delegate.
    bool respondsToSelector(HTSelector) const override;
    bool respondsToProgressSelector(HTProgressSelector) const override;
    void requestStarted(HTRequest&) override;
    void requestDidReceiveResponseHeaders(HTRequest&, const ns::Dictionary&) override;
    void requestWillRedirectToURL(HTRequest&, const ns::URL&) override;
    void requestFinished(HTRequest&) override;
    void requestFailed(HTRequest&) override;
    void authenticationNeededForRequest(HTRequest&) override;
    void proxyAuthenticationNeededForRequest(HTRequest&) override;
    void requestDidReceiveBytes(HTRequest&, int64_t) override;
    void requestDidSendBytes(HTRequest&, int64_t) override;
    void requestIncrementDownloadSizeBy(HTRequest&, int64_t) override;
    void requestIncrementUploadSizeBy(HTRequest&, int64_t) override;

private:
    HTNetworkQueue();
    void ownersLetGo();
    void send(HTSelector, HTRequest&, const ns::Dictionary* headers = nullptr, const ns::URL* = nullptr);
    static void resetProgressDelegate(const std::shared_ptr<HTProgressDelegate>&);

    std::shared_ptr<ns::OperationQueue> m_queue;
    mutable std::mutex m_lock;
    // Guards: m_delegate, m_uploadProgressDelegate, m_downloadProgressDelegate, m_userInfo (m_lock).
    std::weak_ptr<HTNetworkQueueDelegate> m_delegate;
    std::weak_ptr<HTProgressDelegate> m_uploadProgressDelegate;
    std::weak_ptr<HTProgressDelegate> m_downloadProgressDelegate;
    ns::Dictionary m_userInfo;
};
