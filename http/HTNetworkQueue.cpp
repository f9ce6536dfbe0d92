/*
 * Runs requests as one batch on an operation queue and stands between them and a single delegate.
 * addOperation() counts a request, adds its share to the progress totals and makes this object the
 * request's queue, so that the request's callbacks come back here. send() passes them to the
 * delegate under the selectors its owner chose, and the byte callbacks turn into one fraction for
 * the progress indicators. requestsCount falls as requests finish or fail, and reaching 0 ends the
 * batch. m_lock is held just to read or store the delegates and user info, not while a delegate is
 * called.
 */
#include "http/HTNetworkQueue.h"

#include "http/HTRequest.h"
#include "ns/Exception.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"

// Above the platform's very-high priority, so size probes run before everything else.
static constexpr int kHEADPriority = 10;

HTNetworkQueue::HTNetworkQueue()
    : m_queue(ns::OperationQueue::create("HTNetworkQueue"))
{
    m_queue->setMaxConcurrentOperationCount(4);
    // A batch is gathered before go(): addOperation() adds size probes only while the queue is
    // suspended.
    m_queue->setSuspended(true);
}

std::shared_ptr<HTNetworkQueue> HTNetworkQueue::queue()
{
    // Owners are counted apart from the requests: their pointers share the object under a count of
    // their own, which holds one ordinary reference until the last owner lets go.
    std::shared_ptr<HTNetworkQueue> queue(new HTNetworkQueue);
    // Read before the capture below moves queue away, since the order in which arguments are
    // evaluated is not fixed. shared_from_this() stays tied to the first count, so the references
    // it gives to requests keep the object alive without counting as owners.
    auto* object = queue.get();
    return std::shared_ptr<HTNetworkQueue>(object, [queue = std::move(queue)](HTNetworkQueue*) mutable {
        queue->ownersLetGo();
        queue.reset();
    });
}

// Runs while the deleter still holds its ordinary reference, so requests that drop theirs during
// the cancellation cannot destroy the queue in the middle of this call.
void HTNetworkQueue::ownersLetGo()
{
    if (isSuspended())
        cancelAllOperations();
}

HTNetworkQueue::~HTNetworkQueue()
{
    // No request calls back into a queue that is gone.
    for (auto& operation : m_queue->operations()) {
        // operationQueue() hands out the inner queue, so it may hold operations that are not
        // requests; the cast skips them.
        if (auto request = std::dynamic_pointer_cast<HTRequest>(operation))
            request->setQueue(nullptr);
    }
}

void HTNetworkQueue::go() { m_queue->setSuspended(false); }
bool HTNetworkQueue::isSuspended() const { return m_queue->isSuspended(); }
void HTNetworkQueue::setSuspended(bool suspended) { m_queue->setSuspended(suspended); }
int HTNetworkQueue::maxConcurrentOperationCount() const { return m_queue->maxConcurrentOperationCount(); }
void HTNetworkQueue::setMaxConcurrentOperationCount(int count) { m_queue->setMaxConcurrentOperationCount(count); }

void HTNetworkQueue::reset()
{
    cancelAllOperations();
    setDelegate(nullptr);
    // With no new delegate there is nothing to set to 0, so the old indicators keep the value they
    // last showed.
    setUploadProgressDelegate(nullptr);
    setDownloadProgressDelegate(nullptr);
    requestDidStartSelector = HTSelector::None;
    requestDidReceiveResponseHeadersSelector = HTSelector::None;
    requestDidFailSelector = HTSelector::None;
    requestDidFinishSelector = HTSelector::None;
    queueDidFinishSelector = false;
    setSuspended(true);
}

// The byte counters are cleared before the requests are told, so progress reported afterwards
// starts from 0. requestsCount is left alone: it falls as requests report through
// requestFinished() or requestFailed().
void HTNetworkQueue::cancelAllOperations()
{
    bytesUploadedSoFar = 0;
    totalBytesToUpload = 0;
    bytesDownloadedSoFar = 0;
    totalBytesToDownload = 0;
    m_queue->cancelAllOperations();
}

// Unlike addOperation(), this ignores an operation that is not a request and leaves requestsCount
// and the totals unchanged.
void HTNetworkQueue::addHEADOperation(const std::shared_ptr<ns::Operation>& operation)
{
    auto request = std::dynamic_pointer_cast<HTRequest>(operation);
    if (!request)
        return;
    request->setRequestMethod("HEAD");
    request->setQueuePriority(kHEADPriority);
    request->setShowAccurateProgress(true);
    request->setQueue(shared_from_this());
    m_queue->addOperation(request);
}

void HTNetworkQueue::addOperation(const std::shared_ptr<ns::Operation>& operation)
{
    auto request = std::dynamic_pointer_cast<HTRequest>(operation);
    // Checked before anything is changed, so a refused operation leaves the count and the totals
    // as they were.
    if (!request)
        throw ns::Exception(
            "AttemptToAddInvalidRequest", "Attempted to add an object that was not an HTRequest to an HTNetworkQueue");
    // Counted before the request is handed to m_queue: on a running queue it could otherwise end
    // first and take the count below 0.
    requestsCount++;
    if (showAccurateProgress) {
        request->buildPostBody();
        if (request->requestMethod() == "GET" && isSuspended()) {
            auto head = request->HEADRequest();
            addHEADOperation(head);
            // The GET waits for its probe, so the download size can be known before its bytes
            // arrive.
            request->addDependency(head);
            if (request->shouldResetDownloadProgress()) {
                resetProgressDelegate(downloadProgressDelegate());
                // Cleared because the queue has just done the reset on the request's behalf.
                request->setShouldResetDownloadProgress(false);
            }
        }
        request->buildPostBody();
        totalBytesToUpload += request->postLength();
    } else {
        // Without accurate progress a request weighs one unit in each total: with four requests,
        // one that reports 1 moves the indicator by 0.25.
        totalBytesToDownload += 1;
        totalBytesToUpload += 1;
    }
    if (request->shouldResetUploadProgress()) {
        resetProgressDelegate(uploadProgressDelegate());
        request->setShouldResetUploadProgress(false);
    }
    request->setShowAccurateProgress(showAccurateProgress);
    // The request now holds a strong reference to the queue. It is set before the request is
    // added, since a running queue may start it at once.
    request->setQueue(shared_from_this());
    m_queue->addOperation(request);
}

// Copies settings, not work: the new queue has no requests, zero counters, the default limit of
// four, and is suspended. Passing on the progress delegates goes through their setters, which also
// set the indicators to 0.
std::shared_ptr<HTNetworkQueue> HTNetworkQueue::copy() const
{
    auto other = queue();
    other->setDelegate(delegate());
    other->requestDidStartSelector = requestDidStartSelector.load();
    other->requestDidReceiveResponseHeadersSelector = requestDidReceiveResponseHeadersSelector.load();
    other->requestWillRedirectSelector = requestWillRedirectSelector.load();
    other->requestDidFinishSelector = requestDidFinishSelector.load();
    other->requestDidFailSelector = requestDidFailSelector.load();
    other->queueDidFinishSelector = queueDidFinishSelector.load();
    other->setUploadProgressDelegate(uploadProgressDelegate());
    other->setDownloadProgressDelegate(downloadProgressDelegate());
    other->shouldCancelAllRequestsOnFailure = shouldCancelAllRequestsOnFailure.load();
    other->showAccurateProgress = showAccurateProgress.load();
    other->setUserInfo(userInfo());
    return other;
}

std::shared_ptr<HTNetworkQueueDelegate> HTNetworkQueue::delegate() const
{
    std::lock_guard lock(m_lock);
    // The delegate is held weakly, so this is null once its owner has released it, and the
    // returned pointer keeps it alive during a call.
    return m_delegate.lock();
}

void HTNetworkQueue::setDelegate(const std::shared_ptr<HTNetworkQueueDelegate>& delegate)
{
    std::lock_guard lock(m_lock);
    m_delegate = delegate;
}

std::shared_ptr<HTProgressDelegate> HTNetworkQueue::uploadProgressDelegate() const
{
    std::lock_guard lock(m_lock);
    return m_uploadProgressDelegate.lock();
}

void HTNetworkQueue::setUploadProgressDelegate(const std::shared_ptr<HTProgressDelegate>& delegate)
{
    {
        // The lock ends with this block: on the main thread the reset below calls the delegate
        // directly, and a delegate that asked the queue for its indicator would otherwise wait on
        // this lock for good.
        std::lock_guard lock(m_lock);
        m_uploadProgressDelegate = delegate;
    }
    resetProgressDelegate(delegate);
}

std::shared_ptr<HTProgressDelegate> HTNetworkQueue::downloadProgressDelegate() const
{
    std::lock_guard lock(m_lock);
    return m_downloadProgressDelegate.lock();
}

void HTNetworkQueue::setDownloadProgressDelegate(const std::shared_ptr<HTProgressDelegate>& delegate)
{
    {
        std::lock_guard lock(m_lock);
        m_downloadProgressDelegate = delegate;
    }
    resetProgressDelegate(delegate);
}

ns::Dictionary HTNetworkQueue::userInfo() const
{
    std::lock_guard lock(m_lock);
    return m_userInfo;
}

void HTNetworkQueue::setUserInfo(ns::Dictionary info)
{
    std::lock_guard lock(m_lock);
    m_userInfo = std::move(info);
}

void HTNetworkQueue::resetProgressDelegate(const std::shared_ptr<HTProgressDelegate>& delegate)
{
    if (!delegate || !delegate->respondsToProgressSelector(HTProgressSelector::setProgress))
        return;
    // On the main thread the indicator shows 0 before this returns; another thread does not wait.
    // The capture keeps the delegate alive until then.
    ns::performOnMainThread([delegate] { delegate->setProgress(0); },
        ns::Thread::isMainThread() ? ns::WaitUntilDone::Yes : ns::WaitUntilDone::No);
}

// As the requests' delegate.

bool HTNetworkQueue::respondsToSelector(HTSelector selector) const
{
    auto target = delegate();
    switch (selector) {
    case HTSelector::authenticationNeededForRequest:
    case HTSelector::proxyAuthenticationNeededForRequest:
        return target && target->respondsToSelector(selector);
    case HTSelector::requestWillRedirectToURL: {
        auto redirect = requestWillRedirectSelector.load();
        // The redirect callback is claimed just when it would reach the delegate.
        return redirect != HTSelector::None && target && target->respondsToSelector(redirect);
    }
    case HTSelector::requestDidReceiveData:
    case HTSelector::requestRedirected:
    case HTSelector::None:
        return false;
    default:
        // The rest are accepted even without a delegate, because the queue needs the finish and
        // failure callbacks to count down.
        return true;
    }
}

bool HTNetworkQueue::respondsToProgressSelector(HTProgressSelector selector) const
{
    // Requests report byte counts here, not a fraction: the queue works out the fraction over the
    // batch itself.
    return selector != HTProgressSelector::setProgress;
}

// The stored selector picks the method called, not the callback that came in: with
// requestDidFinishSelector set to requestFailed, a finished request arrives as requestFailed().
// Selectors without a case here are dropped.
void HTNetworkQueue::send(HTSelector selector, HTRequest& request, const ns::Dictionary* headers, const ns::URL* url)
{
    auto target = delegate();
    if (selector == HTSelector::None || !target || !target->respondsToSelector(selector))
        return;
    switch (selector) {
    case HTSelector::requestStarted:
        return target->requestStarted(request);
    case HTSelector::requestDidReceiveResponseHeaders:
        return target->requestDidReceiveResponseHeaders(request, headers ? *headers : ns::Dictionary {});
    case HTSelector::requestWillRedirectToURL:
        if (url)
            target->requestWillRedirectToURL(request, *url);
        return;
    case HTSelector::requestFinished:
        return target->requestFinished(request);
    case HTSelector::requestFailed:
        return target->requestFailed(request);
    default:
        return;
    }
}

void HTNetworkQueue::requestStarted(HTRequest& request) { send(requestDidStartSelector, request); }

void HTNetworkQueue::requestDidReceiveResponseHeaders(HTRequest& request, const ns::Dictionary& headers)
{
    send(requestDidReceiveResponseHeadersSelector, request, &headers);
}

void HTNetworkQueue::requestWillRedirectToURL(HTRequest& request, const ns::URL& url)
{
    send(requestWillRedirectSelector, request, nullptr, &url);
}

void HTNetworkQueue::requestFinished(HTRequest& request)
{
    // A callback below may release the last other reference to the queue.
    auto keepAlive = shared_from_this();
    // The result of this very decrement is kept, so when requests end on several threads just one
    // of them sees 0.
    int32_t left = --requestsCount;
    send(requestDidFinishSelector, request);
    if (left == 0 && queueDidFinishSelector)
        if (auto target = delegate())
            target->queueFinished(*this);
}

void HTNetworkQueue::requestFailed(HTRequest& request)
{
    auto keepAlive = shared_from_this();
    int32_t left = --requestsCount;
    send(requestDidFailSelector, request);
    if (left == 0 && queueDidFinishSelector)
        if (auto target = delegate())
            target->queueFinished(*this);
    // Comes after the delegate has heard of the failure, and reads the count afresh: if the first
    // of three requests fails, two remain and are cancelled.
    if (shouldCancelAllRequestsOnFailure && requestsCount > 0)
        cancelAllOperations();
}

void HTNetworkQueue::authenticationNeededForRequest(HTRequest& request)
{
    if (auto target = delegate(); target && target->respondsToSelector(HTSelector::authenticationNeededForRequest))
        target->authenticationNeededForRequest(request);
}

void HTNetworkQueue::proxyAuthenticationNeededForRequest(HTRequest& request)
{
    if (auto target = delegate(); target && target->respondsToSelector(HTSelector::proxyAuthenticationNeededForRequest))
        target->proxyAuthenticationNeededForRequest(request);
}

static void showProgress(const std::shared_ptr<HTProgressDelegate>& indicator, uint64_t done, uint64_t total)
{
    // An unknown total shows as 0 instead of dividing by 0. The division is done in double, as 512
    // / 2048 in integers would be 0, not 0.25.
    if (indicator && indicator->respondsToProgressSelector(HTProgressSelector::setProgress))
        indicator->setProgress(total ? float(double(done) / double(total)) : 0.0f);
}

void HTNetworkQueue::requestDidReceiveBytes(HTRequest&, int64_t bytes)
{
    // A negative count takes bytes back: the unsigned sum wraps, so 100 plus uint64_t(-20) gives
    // 80.
    bytesDownloadedSoFar += uint64_t(bytes);
    showProgress(downloadProgressDelegate(), bytesDownloadedSoFar, totalBytesToDownload);
}

void HTNetworkQueue::requestDidSendBytes(HTRequest&, int64_t bytes)
{
    bytesUploadedSoFar += uint64_t(bytes);
    showProgress(uploadProgressDelegate(), bytesUploadedSoFar, totalBytesToUpload);
}

void HTNetworkQueue::requestIncrementDownloadSizeBy(HTRequest&, int64_t bytes)
{
    totalBytesToDownload += uint64_t(bytes);
}

void HTNetworkQueue::requestIncrementUploadSizeBy(HTRequest&, int64_t bytes) { totalBytesToUpload += uint64_t(bytes); }
