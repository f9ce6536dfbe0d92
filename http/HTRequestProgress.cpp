/*
 * Tells a request's delegate, blocks, queue and progress indicators what happened, and works out
 * the amounts to report. Some methods test their conditions on the calling thread and then hop to
 * the main thread; others call the listeners in place and rely on being called there. The progress
 * methods compute amounts from the request's byte counters before the hop, so the lambdas carry
 * fixed values while listeners are looked up afresh. reportFinished and reportFailure end the
 * sequence, since they let go of the queue and the blocks.
 */
#include "http/HTRequest.h"

#include "http/HTRequestShared.h"
#include "ns/Thread.h"

namespace {

// Calls a delegate method for a selector when the delegate answers it.
void send(HTRequestDelegate& delegate, HTSelector selector, HTRequest& request, const ns::Dictionary* headers = nullptr,
    const ns::URL* url = nullptr, const ns::Data* data = nullptr)
{
    // The configurable selectors can hold None, which switches that callback off whatever the
    // delegate implements.
    if (selector == HTSelector::None || !delegate.respondsToSelector(selector))
        return;
    switch (selector) {
    case HTSelector::None:
        return;
    case HTSelector::requestStarted:
        return delegate.requestStarted(request);
    case HTSelector::requestDidReceiveResponseHeaders:
        return delegate.requestDidReceiveResponseHeaders(request, headers ? *headers : ns::Dictionary {});
    case HTSelector::requestWillRedirectToURL:
        // Missing headers or data are passed as empty values, but a missing URL drops the call.
        if (url)
            delegate.requestWillRedirectToURL(request, *url);
        return;
    case HTSelector::requestFinished:
        return delegate.requestFinished(request);
    case HTSelector::requestFailed:
        return delegate.requestFailed(request);
    case HTSelector::requestRedirected:
        return delegate.requestRedirected(request);
    case HTSelector::requestDidReceiveData:
        return delegate.requestDidReceiveData(request, data ? *data : ns::Data {});
    case HTSelector::authenticationNeededForRequest:
        return delegate.authenticationNeededForRequest(request);
    case HTSelector::proxyAuthenticationNeededForRequest:
        return delegate.proxyAuthenticationNeededForRequest(request);
    }
}

// The amount is signed: a negative one takes back progress or size that was reported before.
void sendProgress(HTProgressDelegate& target, HTProgressSelector selector, HTRequest& request, int64_t amount)
{
    if (!target.respondsToProgressSelector(selector))
        return;
    switch (selector) {
    // setProgress takes a fraction, not an amount; setDownloadProgress and setUploadProgress call
    // it themselves.
    case HTProgressSelector::setProgress:
        return;
    case HTProgressSelector::requestDidReceiveBytes:
        return target.requestDidReceiveBytes(request, amount);
    case HTProgressSelector::requestDidSendBytes:
        return target.requestDidSendBytes(request, amount);
    case HTProgressSelector::requestIncrementDownloadSizeBy:
        return target.requestIncrementDownloadSizeBy(request, amount);
    case HTProgressSelector::requestIncrementUploadSizeBy:
        return target.requestIncrementUploadSizeBy(request, amount);
    }
}

} // namespace

// Reporting points. Each runs its listeners on the main thread; a listener field is read there, so
// one cleared meanwhile is not called.

void HTRequest::requestStarted()
{
    if (m_error || isHEADForMainRequest())
        return;
    // Saves the hop when nobody listens. The listeners are looked up again inside it, because they
    // can change before it runs.
    if (!m_startedBlock && !hasListener(Listener::Delegate | Listener::Queue))
        return;
    // The lambda holds the request through self() rather than a bare this, since it may run after
    // this method has returned.
    auto request = self();
    onMainThread([request] {
        if (auto delegate = request->delegate())
            send(*delegate, request->didStartSelector(), *request);
        if (request->m_startedBlock)
            request->m_startedBlock();
        if (auto queue = request->queue())
            send(*queue, HTSelector::requestStarted, *request);
    });
}

void HTRequest::requestReceivedResponseHeaders(const ns::Dictionary& headers)
{
    // Whether to report was decided on the request's thread when the head arrived (before any
    // failure that followed), so the callback never depends on how soon the main thread runs.
    if (isHEADForMainRequest())
        return;
    // Called in place, without a hop, so the caller has to be on the main thread already.
    if (auto delegate = this->delegate())
        send(*delegate, didReceiveResponseHeadersSelector(), *this, &headers);
    if (m_headersReceivedBlock)
        m_headersReceivedBlock(headers);
    if (auto queue = this->queue())
        send(*queue, HTSelector::requestDidReceiveResponseHeaders, *this, &headers);
}

void HTRequest::requestRedirected()
{
    // Decided on the request's thread, as for the headers.
    if (isHEADForMainRequest())
        return;
    // Only the delegate and the block hear of this; the queue is not told.
    if (auto delegate = this->delegate())
        send(*delegate, HTSelector::requestRedirected, *this);
    if (m_requestRedirectedBlock)
        m_requestRedirectedBlock();
}

void HTRequest::requestWillRedirectToURL(const ns::URL& url)
{
    // Unlike the two methods above, this one tests m_error at the time of the call, so a request
    // that has failed by then announces no redirect.
    if (m_error || isHEADForMainRequest())
        return;
    if (auto delegate = this->delegate())
        send(*delegate, willRedirectSelector(), *this, nullptr, &url);
    if (auto queue = this->queue())
        send(*queue, HTSelector::requestWillRedirectToURL, *this, nullptr, &url);
}

void HTRequest::requestFinished()
{
    // A request that holds an error never reports success from here.
    if (m_error)
        return;
    if (isHEADForMainRequest()) {
        // Its request reports for it. Its progress reached the queue in hops already on their way
        // to the main thread; after them it lets go of the queue, as a request that reported does.
        auto head = self();
        onMainThread([head] { head->setQueue(nullptr); });
        return;
    }
    // Reports at once on the calling thread, without a hop and without first asking whether anyone
    // listens.
    if (m_isPACFileRequest) {
        reportFinished();
        return;
    }
    if (!m_completionBlock && !hasListener(Listener::Delegate | Listener::Queue))
        return;
    auto request = self();
    onMainThread([request] { request->reportFinished(); });
}

void HTRequest::reportFinished()
{
    if (auto delegate = this->delegate())
        send(*delegate, didFinishSelector(), *this);
    if (m_completionBlock)
        m_completionBlock();
    // Has to come before setQueue(nullptr) below, or the queue would miss the final callback.
    if (auto queue = this->queue())
        send(*queue, HTSelector::requestFinished, *this);
    // The last call of a request: it lets go of its queue, which may hold it until the queue runs
    // again, and its blocks go here, on the main thread, rather than in a late hop from whichever
    // thread lets the request go.
    setQueue(nullptr);
    releaseBlocksOnMainThread();
}

// Mirrors reportFinished with the failure selector and block. It makes no hop itself, so it must
// be called on the main thread.
void HTRequest::reportFailure()
{
    if (auto delegate = this->delegate())
        send(*delegate, didFailSelector(), *this);
    if (m_failureBlock)
        m_failureBlock();
    if (auto queue = this->queue())
        send(*queue, HTSelector::requestFailed, *this);
    // Only after the queue has been told; cleared earlier, it would never hear of the failure.
    setQueue(nullptr);
    releaseBlocksOnMainThread();
}

// Runs in place and leaves the queue out. The data is passed by reference and should be relied on
// only during the call.
void HTRequest::passOnReceivedData(const ns::Data& data)
{
    if (auto delegate = this->delegate())
        send(*delegate, didReceiveDataSelector(), *this, nullptr, nullptr, &data);
    if (m_dataReceivedBlock)
        m_dataReceivedBlock(data);
}

// Progress.

void HTRequest::updateProgressIndicators()
{
    if (isHEADForMainRequest())
        return;
    // Without accurate progress, a request reports once, when it is complete; the updates set
    // m_updatedProgress to mark that. Both run under this single test, so the flag set by the
    // upload does not hold back the download report after it.
    if (showAccurateProgress() || (m_complete && !m_updatedProgress)) {
        updateUploadProgress();
        updateDownloadProgress();
    }
}

void HTRequest::setDownloadProgress(uint64_t progress, uint64_t total)
{
    if (!hasListener(Listener::DownloadProgress))
        return;
    auto request = self();
    // An unknown total of zero gives 0 instead of a division by zero. The division is done in
    // double because a float cannot hold large byte counts exactly; 250 of 1000 gives 0.25.
    float fraction = total ? float(double(progress) / double(total)) : 0.0f;
    // The same lock serves setUploadProgress, so hops that carry a fraction are handed over one at
    // a time.
    std::lock_guard lock(shared().progressLock);
    onMainThread([request, fraction] {
        if (auto indicator = request->downloadProgressDelegate();
            indicator && indicator->respondsToProgressSelector(HTProgressSelector::setProgress))
            indicator->setProgress(fraction);
    });
}

void HTRequest::setUploadProgress(uint64_t progress, uint64_t total)
{
    if (!hasListener(Listener::UploadProgress))
        return;
    auto request = self();
    float fraction = total ? float(double(progress) / double(total)) : 0.0f;
    std::lock_guard lock(shared().progressLock);
    onMainThread([request, fraction] {
        if (auto indicator = request->uploadProgressDelegate();
            indicator && indicator->respondsToProgressSelector(HTProgressSelector::setProgress))
            indicator->setProgress(fraction);
    });
}

void HTRequest::updateDownloadProgress()
{
    // Nothing is reported before the headers are in, during a redirect, or while the length is
    // unknown and the request still runs.
    if (!m_responseHeaders || m_needsRedirect || !(m_contentLength > 0 || m_complete))
        return;
    // Bytes kept from an earlier attempt count as read. With 300 on disk, 100 read now and a
    // content length of 700, this is 400 of 1000, a fraction of 0.4; if m_lastBytesRead is 350,
    // the amount is 50.
    uint64_t bytesReadSoFar = m_totalBytesRead + m_partialDownloadSize;
    int64_t amount;
    if (showAccurateProgress() && m_contentLength > 0) {
        amount = int64_t(bytesReadSoFar - m_lastBytesRead);
        if (amount == 0)
            return;
    } else {
        // Here the amount is one unit for the whole request rather than a number of bytes. It also
        // applies to a complete request whose content length is zero.
        amount = 1;
        m_updatedProgress = true;
    }
    auto request = self();
    uint64_t total = m_contentLength + m_partialDownloadSize;
    if (hasListener(Listener::Queue | Listener::DownloadProgress))
        onMainThread([request, amount] {
            if (auto queue = request->queue())
                sendProgress(*queue, HTProgressSelector::requestDidReceiveBytes, *request, amount);
            if (auto indicator = request->downloadProgressDelegate())
                sendProgress(*indicator, HTProgressSelector::requestDidReceiveBytes, *request, amount);
        });
    setDownloadProgress(m_totalBytesRead + m_partialDownloadSize, total);
    // The block gets a hop of its own, so it is called even without a queue or indicator. It is
    // tested again there because it may have been released meanwhile.
    if (m_bytesReceivedBlock) {
        onMainThread([request, amount, total] {
            if (request->m_bytesReceivedBlock)
                request->m_bytesReceivedBlock(uint64_t(amount), total);
        });
    }
    // The starting point for the next amount. It is moved on the calling thread, without waiting
    // for the hops.
    m_lastBytesRead = bytesReadSoFar;
}

void HTRequest::updateUploadProgress()
{
    if (m_cancelled || m_totalBytesSent == 0)
        return;
    // When the first count seen is short of the whole body, it is set aside as the buffer size and
    // taken off the expected upload size. For a body of 100000 and a first count of 32768, the
    // size drops by 32768, and at 65536 sent the fraction is 32768 / 67232, about 0.49.
    if (m_uploadBufferSize == 0 && m_totalBytesSent != m_postLength) {
        m_uploadBufferSize = m_totalBytesSent;
        incrementUploadSizeBy(-int64_t(m_uploadBufferSize));
    }
    int64_t amount = 0;
    if (showAccurateProgress()) {
        // The first partial count gives an amount of 0 while m_lastBytesSent is 0, so it is not
        // reported; a body sent whole in one go reports its full length. m_lastBytesSent is only
        // read here, so it has to be advanced elsewhere between calls.
        if (m_totalBytesSent == m_postLength || m_lastBytesSent > 0)
            amount = int64_t(m_totalBytesSent - m_lastBytesSent);
    } else {
        amount = 1;
        m_updatedProgress = true;
    }
    if (amount == 0)
        return;
    auto request = self();
    if (hasListener(Listener::Queue | Listener::UploadProgress))
        onMainThread([request, amount] {
            if (auto queue = request->queue())
                sendProgress(*queue, HTProgressSelector::requestDidSendBytes, *request, amount);
            if (auto indicator = request->uploadProgressDelegate())
                sendProgress(*indicator, HTProgressSelector::requestDidSendBytes, *request, amount);
        });
    setUploadProgress(m_totalBytesSent - m_uploadBufferSize, m_postLength - m_uploadBufferSize);
    if (m_bytesSentBlock) {
        // The block gets the full body length, whereas the fraction above leaves the buffered part
        // out.
        uint64_t total = m_postLength;
        onMainThread([request, amount, total] {
            if (request->m_bytesSentBlock)
                request->m_bytesSentBlock(uint64_t(amount), total);
        });
    }
}

// openDownloadFile passes a negative amount when a partial file is replaced, taking its size out
// of the expected total again.
void HTRequest::incrementDownloadSizeBy(int64_t amount)
{
    if (!m_downloadSizeIncrementedBlock && !hasListener(Listener::Queue | Listener::DownloadProgress))
        return;
    auto request = self();
    onMainThread([request, amount] {
        if (auto queue = request->queue())
            sendProgress(*queue, HTProgressSelector::requestIncrementDownloadSizeBy, *request, amount);
        if (auto indicator = request->downloadProgressDelegate())
            sendProgress(*indicator, HTProgressSelector::requestIncrementDownloadSizeBy, *request, amount);
        if (request->m_downloadSizeIncrementedBlock)
            request->m_downloadSizeIncrementedBlock(amount);
    });
}

// updateUploadProgress passes the buffer size here as a negative amount. The queue hears first,
// then the indicator, then the block.
void HTRequest::incrementUploadSizeBy(int64_t amount)
{
    if (!m_uploadSizeIncrementedBlock && !hasListener(Listener::Queue | Listener::UploadProgress))
        return;
    auto request = self();
    onMainThread([request, amount] {
        if (auto queue = request->queue())
            sendProgress(*queue, HTProgressSelector::requestIncrementUploadSizeBy, *request, amount);
        if (auto indicator = request->uploadProgressDelegate())
            sendProgress(*indicator, HTProgressSelector::requestIncrementUploadSizeBy, *request, amount);
        if (request->m_uploadSizeIncrementedBlock)
            request->m_uploadSizeIncrementedBlock(amount);
    });
}

// Takes back what was sent: after 5000 bytes, the queue and the indicator receive -5000, and the
// fraction returns to 0. The counter is read before the hop, so a later change to it does not
// alter the amount; it is not reset here.
void HTRequest::removeUploadProgressSoFar()
{
    int64_t amount = -int64_t(m_totalBytesSent);
    auto request = self();
    uint64_t total = m_postLength;
    onMainThread([request, amount, total] {
        if (auto queue = request->queue())
            sendProgress(*queue, HTProgressSelector::requestDidSendBytes, *request, amount);
        if (auto indicator = request->uploadProgressDelegate())
            sendProgress(*indicator, HTProgressSelector::requestDidSendBytes, *request, amount);
        if (request->m_bytesSentBlock)
            request->m_bytesSentBlock(uint64_t(amount), total);
    });
    setUploadProgress(0, m_postLength);
}
