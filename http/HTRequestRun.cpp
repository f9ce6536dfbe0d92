/*
 * Runs one HTTP load from start to finish, cancel or failure. The start methods lead to main(),
 * which builds the message and may answer from the cache; otherwise startRequest() opens a read
 * stream and a repeating status timer, whose ticks look for time-outs, retry and update progress.
 * Redirects go back through main(), retries straight to startRequest(). Failures pass through
 * failWithError(), which records the error and reports it. The steps share m_cancelledLock and
 * take it again while a caller holds it, so it has to be recursive; m_complete ends an exchange,
 * m_inProgress the run.
 */
#include "http/HTRequest.h"

#include "http/HTDataDecompressor.h"
#include "http/HTInputStream.h"
#include "http/HTRequestShared.h"
#include "net/HTTPMessage.h"
#include "net/HTTPReadStream.h"
#include "ns/Clock.h"
#include "ns/Exception.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/Timer.h"

#include <filesystem>

// Running.

void HTRequest::startAsynchronous() { sharedQueue()->addOperation(self()); }

// Returns before any work is done: main() is queued on the request's thread, and the captured
// shared pointer keeps the request alive until it has run there.
void HTRequest::start()
{
    willChangeValueForKey(Key::IsExecuting);
    m_inProgress = true;
    didChangeValueForKey(Key::IsExecuting);
    auto request = self();
    ns::performOnThread(
        threadForRequest(this), [request] { request->main(); }, ns::WaitUntilDone::No);
}

// Runs main() on the calling thread, then turns that thread's run loop until m_complete is set. A
// request already cancelled or complete skips the load.
void HTRequest::startSynchronous()
{
    auto runLoop = ns::RunLoop::current();
    {
        // A cancel still running on the request's thread reads these under the run lock.
        std::lock_guard lock(m_cancelledLock);
        m_isSynchronous = true;
        // While the caller waits, only sources and timers added in this mode are served, so the
        // caller's work in other modes does not run inside the wait.
        m_runLoopMode = HTRequestRunLoopMode;
        m_synchronousRunLoop = runLoop;
    }
    m_inProgress = true;
    if (!isCancelled() && !m_complete) {
        main();
        while (!m_complete) {
            if (runLoop->runMode(m_runLoopMode, ns::Date::distantFuture().timeIntervalSinceReferenceDate())
                    == ns::RunLoop::RunResult::Finished
                && !m_complete) {
                // Nothing is scheduled in the mode any more, so nothing can complete the run.
                break;
            }
        }
        // The timer is dropped under the lock because a cancel on another thread may be touching
        // the same state.
        std::lock_guard lock(m_cancelledLock);
        setStatusTimer(nullptr);
    }
    m_inProgress = false;
}

// An empty block is enough, since handling it makes the waiting runMode() return and the loop in
// startSynchronous() test m_complete again. If the run loop is already gone, nothing happens.
void HTRequest::wakeSynchronousRun()
{
    // The waiting thread looks at `complete` after each source or perform it handles.
    if (auto runLoop = m_synchronousRunLoop.lock())
        runLoop->perform([] {}, { HTRequestRunLoopMode });
}

// Prepares the message and headers under the lock, then ends in one of several ways: an early
// failure, a cached answer, a started stream, or a wait for proxy configuration. It also runs
// again for a redirect, so it must cope with state left by an earlier exchange.
void HTRequest::main()
{
    std::unique_lock lock(m_cancelledLock);
    bool fetchScript = false;
    try {
        beginBackgroundTaskIfNeeded();
        // An error set before the run ends it here, before any message is built or connection
        // opened.
        if (m_error) {
            m_complete = true;
            markAsFinished();
            return;
        }
        m_complete = false;
        m_didUseCachedResponse = false;
        // The deadline bounds the whole load: redirects, retries on a new connection and answers
        // to authentication run within the time that began at the first start.
        if (!m_loadStartTime)
            m_loadStartTime = ns::Clock::monotonic();
        if (!m_url) {
            failWithError(shared().unableToCreateRequestError);
            return;
        }
        if (!isHEADForMainRequest()) {
            buildPostBody();
            // A body that could not be built has failed the request already.
            if (m_error)
                return;
        }
        // Other methods neither read the cache nor reach the conditional headers below. The
        // pointer is dropped for good, so later passes through main() go without a cache too.
        if (m_requestMethod != "GET")
            m_downloadCache = nullptr;
        // Clearing the old message first means a failed create leaves none behind, rather than the
        // one from the previous exchange.
        m_request.reset();
        auto message = net::HTTPRequestMessage::create(m_requestMethod, m_url->absoluteString(),
            useHTTPVersionOne() ? net::kHTTPVersion1_0 : net::kHTTPVersion1_1);
        if (!message) {
            failWithError(shared().unableToCreateRequestError);
            return;
        }
        m_request = std::make_unique<net::HTTPRequestMessage>(std::move(*message));
        if (auto main = mainRequest())
            main->buildRequestHeaders();
        buildRequestHeaders();
        if (m_downloadCache) {
            // Zero counts as no policy chosen, and the cache's default takes its place before the
            // policy bits are tested.
            if (cachePolicy() == 0)
                setCachePolicy(m_downloadCache->defaultCachePolicy());
            if (m_downloadCache->canUseCachedDataForRequest(*this)) {
                useDataFromCache();
                return;
            }
            // Either bit is enough: a policy of 8 gives 8 & 12 = 8 and adds the validators, while
            // 2 gives 0 and skips them. With the validators a server can answer 304 instead of
            // sending the body again.
            if (cachePolicy() & (4 | 8)) {
                if (auto headers = m_downloadCache->cachedResponseHeadersForURL(*m_url)) {
                    // Stored as received: nginx says "ETag", others "Etag".
                    if (auto etag = headerIgnoringCase(*headers, "Etag"))
                        m_requestHeaders.set("If-None-Match", *etag);
                    if (auto modified = headerIgnoringCase(*headers, "Last-Modified"))
                        m_requestHeaders.set("If-Modified-Since", *modified);
                }
            }
        }
        applyAuthorizationHeader();
        // The headers are copied into the message only here, so the conditional ones set above are
        // included; a header added to m_requestHeaders later would not reach this message.
        for (auto& [name, value] : m_requestHeaders)
            m_request->setHeader(name, value.stringValue());
        // A false answer means the stream is not started from here.
        if (configureProxies())
            startRequest();
        // Reads and clears the flag while the lock is held, so a later pass through main() does
        // not fetch the script again by mistake.
        fetchScript = std::exchange(m_synchronousPACFetchPending, false);
    } catch (const ns::Exception& exception) {
        // The exception's own userInfo goes into an inner error, and the outer one carries its
        // name and reason. The inner error is stored as its description text, not as an error
        // object.
        ns::Dictionary underlyingInfo = exception.userInfo();
        ns::Error underlying(HTRequestErrorDomain, HTUnhandledExceptionError, underlyingInfo);
        ns::Dictionary info;
        info.set(ns::NSLocalizedDescriptionKey, ns::Value(exception.name()));
        info.set("NSLocalizedFailureReason", ns::Value(exception.reason()));
        info.set(ns::NSUnderlyingErrorKey, ns::Value(underlying.description()));
        failWithError(ns::Error(HTRequestErrorDomain, HTUnhandledExceptionError, std::move(info)));
    } catch (const std::exception& exception) {
        // A standard exception has no name or userInfo, so the generic name stands in for the
        // description.
        ns::Dictionary info;
        info.set(ns::NSLocalizedDescriptionKey, ns::Value(ns::NSGenericException));
        info.set("NSLocalizedFailureReason", ns::Value(exception.what()));
        failWithError(ns::Error(HTRequestErrorDomain, HTUnhandledExceptionError, std::move(info)));
    }
    if (!fetchScript)
        return;
    // A synchronous request's script is fetched and run without the lock.
    lock.unlock();
    fetchPACFileSynchronously();
}

// Opens the stream for the message main() built. A time-out retry calls it directly and reuses
// that message, so what belongs to a single exchange is reset here rather than in main().
void HTRequest::startRequest()
{
    std::unique_lock lock(m_cancelledLock);
    // A cancel can get in between main() or a retry and this point, and then no stream must be
    // opened.
    if (m_cancelled)
        return;
    // The wait for a proxy script counts against the deadline like the rest of the load.
    if (remainingDeadlineSeconds() <= 0) {
        failWithError(shared().timedOutError);
        m_complete = true;
        return;
    }
    requestStarted();
    m_downloadComplete = false;
    m_complete = false;
    m_totalBytesRead = 0;
    m_lastBytesRead = 0;
    // Set only before the first redirect, so it keeps the address the load began with while m_url
    // moves on.
    if (m_redirectCount == 0)
        m_originalURL = m_url;
    // Bytes reported by an earlier attempt are taken back before the counter is zeroed; after that
    // the amount would be lost.
    if (m_lastBytesSent > 0)
        removeUploadProgressSoFar();
    m_lastBytesSent = 0;
    m_contentLength = 0;
    m_responseHeaders.reset();
    if (!m_downloadDestinationPath)
        m_rawResponseData = ns::Data();
    m_inflatedResponseData.reset();
    m_readStreamIsScheduled = false;
    if (!m_request)
        return failWithError(shared().unableToCreateRequestError);

    std::shared_ptr<HTInputStream> body;
    std::error_code ec;
    // The error_code form of exists() answers false instead of throwing, so a path that cannot be
    // examined falls through to the body in memory. If that is empty too, the stream is created
    // with a null body.
    if (m_shouldStreamPostDataFromDisk && m_postBodyFilePath && std::filesystem::exists(*m_postBodyFilePath, ec)) {
        if (m_compressedPostBodyFilePath && std::filesystem::exists(*m_compressedPostBodyFilePath, ec))
            body = HTInputStream::inputStreamWithFileAtPath(*m_compressedPostBodyFilePath, self());
        else
            body = HTInputStream::inputStreamWithFileAtPath(*m_postBodyFilePath, self());
    } else if (m_postBody && m_postBody->length() > 0) {
        if (m_shouldCompressRequestBody && m_compressedPostBody)
            body = HTInputStream::inputStreamWithData(*m_compressedPostBody, self());
        else
            body = HTInputStream::inputStreamWithData(*m_postBody, self());
    }
    m_postBodyReadStream = body;
    m_readStream = net::HTTPReadStream::create(*m_request, std::move(body));
    if (!m_readStream)
        return failWithError(ns::Error::withDescription(
            HTRequestErrorDomain, HTInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
    // A body kept in memory under a cap stops decoding its transfer coding at the cap.
    if (auto cap = keptBodyCap())
        m_readStream->setMaxDecodedBodyLength(*cap);

    // TLS, proxy and pooled-connection choices are all put on the stream before open() is called
    // further down.
    if (m_request->urlParts().isSecure()) {
        net::TLSSettings tls;
        if (!validatesSecureCertificate()) {
            tls.allowsExpiredCertificates = true;
            tls.allowsAnyRoot = true;
            tls.validatesCertificateChain = false;
            tls.peerNameIsNull = true;
        }
        if (auto identity = clientCertificateIdentity()) {
            tls.clientCertificateChainFile = identity->first;
            tls.clientKeyFile = identity->second;
        }
        m_readStream->setTLSSettings(std::move(tls));
    }

    applyProxyToReadStream(*m_readStream);

    expirePersistentConnections();
    std::shared_ptr<net::HTTPReadStream> oldStream;
    choosePooledConnection(*m_readStream, oldStream);

    std::optional<double> wakeUp;
    {
        std::lock_guard bandwidth(shared().bandwidthLock);
        // The time is copied out so that scheduling below happens without the bandwidth lock.
        wakeUp = shared().throttleWakeUpTime;
    }
    // With a wake-up time of 105.0 and the clock at 104.2 the stream is opened but left off the
    // run loop. shouldTimeOut() ignores an unscheduled stream, so this pause does not count as
    // idleness.
    if (!m_readStreamIsScheduled && (!wakeUp || *wakeUp <= ns::Clock::monotonic()))
        scheduleReadStream();

    // The stream and the timer belong to the request, so their callbacks hold it weakly; a strong
    // pointer would form a cycle and keep it alive.
    std::weak_ptr<HTRequest> weakThis = self();
    m_readStream->setClient(net::HTTPReadStream::HasBytesAvailable | net::HTTPReadStream::ErrorOccurred
            | net::HTTPReadStream::EndEncountered,
        [weakThis](net::HTTPReadStream::Event event) {
            if (auto request = weakThis.lock())
                request->handleNetworkEvent(event);
        });
    bool opened = m_readStream->open();
    // The earlier stream is closed only once the new one has tried to open, whether or not that
    // worked.
    if (oldStream)
        oldStream->close();
    if (!opened) {
        // Cleared before failWithError(), which would otherwise extend the expiry of a connection
        // that never opened.
        m_connectionCanBeReused = false;
        destroyReadStream();
        return failWithError(ns::Error::withDescription(
            HTRequestErrorDomain, HTInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
    }

    if (!isHEADForMainRequest()) {
        std::lock_guard progress(shared().progressLock);
        if (shouldResetUploadProgress()) {
            // Accurate progress counts bytes, otherwise the whole request counts as one unit: a
            // 5000-byte body adds 5000 or 1.
            incrementUploadSizeBy(showAccurateProgress() ? int64_t(m_postLength) : 1);
            setUploadProgress(0, 1);
        }
        // A resumed download keeps its progress, because part of the file is already there.
        if (shouldResetDownloadProgress() && m_partialDownloadSize == 0)
            setDownloadProgress(0, 1);
    }

    // Starts the idle clock at the opening, so a server that never answers still times out.
    m_lastActivityTime = ns::Date::now();
    auto timer = ns::Timer::createOnMonotonicClock(0.25, ns::Timer::Repeats::Yes, [weakThis](ns::Timer&) {
        auto request = weakThis.lock();
        if (!request)
            return;
        request->checkRequestStatus();
        // A check may have ended the run, and then the timer removes itself. For a synchronous run
        // that is complete, stop() makes runMode() return so that the waiting loop sees
        // m_complete.
        if (!request->m_inProgress)
            request->setStatusTimer(nullptr);
        else if (request->m_isSynchronous && request->m_complete)
            ns::RunLoop::current()->stop();
    });
    ns::RunLoop::current()->addTimer(timer, m_runLoopMode);
    setStatusTimer(timer);
}

// Replaces the timer and invalidates the old one, unless the same timer is passed again; null just
// stops the checks. keepAlive makes sure the request outlives the swap.
void HTRequest::setStatusTimer(std::shared_ptr<ns::Timer> timer)
{
    auto keepAlive = self();
    if (m_statusTimer && m_statusTimer != timer)
        m_statusTimer->invalidate();
    m_statusTimer = std::move(timer);
}

// Status check.

void HTRequest::checkRequestStatus()
{
    std::unique_lock lock(m_cancelledLock);
    if (m_cancelled || m_complete)
        return;
    performThrottling();
    // Tested before the idle time-out, so a passed deadline ends the load even when retries are
    // left.
    if (deadlineHasPassed()) {
        failWithError(shared().timedOutError);
        cancelLoad();
        m_complete = true;
        return;
    }
    if (shouldTimeOut()) {
        // With two retries allowed, counts 0 and 1 each start again and the third time-out fails
        // the request.
        if (numberOfTimesToRetryOnTimeout() > m_retryCount) {
            // The next answer starts its body again: it decides afresh whether to continue the
            // file or replace it, and an inflater fed the earlier bytes has nothing to do with it.
            HTCloseStream(m_fileDownloadOutputStream);
            HTCloseStream(m_inflatedFileDownloadOutputStream);
            m_dataDecompressor.reset();
            updatePartialDownloadSize();
            // Range offsets count from zero, so with 4096 bytes kept the header is "bytes=4096-",
            // which asks for the first byte not yet held.
            if (m_partialDownloadSize > 0 && m_request)
                m_request->setHeader("Range", "bytes=" + std::to_string(m_partialDownloadSize) + "-");
            m_retryCount++;
            unscheduleReadStream();
            if (m_readStream) {
                m_readStream->close();
                m_readStream = nullptr;
            }
            releaseConnectionRecord();
            // startRequest() takes the lock itself. A cancel that gets in after this unlock is
            // caught by its m_cancelled test.
            lock.unlock();
            startRequest();
            return;
        }
        failWithError(shared().timedOutError);
        cancelLoad();
        m_complete = true;
        return;
    }
    if (m_readStream) {
        if (m_postLength > 0) {
            m_lastBytesSent = m_totalBytesSent;
            m_totalBytesSent = m_readStream->requestBytesWritten();
            // Only the growth counts: going from 30000 to 45000 bytes resets the idle clock and
            // adds 15000 to the bandwidth used.
            if (m_totalBytesSent > m_lastBytesSent) {
                m_lastActivityTime = ns::Date::now();
                incrementBandwidthUsedInLastSecond((unsigned long)(m_totalBytesSent - m_lastBytesSent));
            }
        }
        updateProgressIndicators();
    }
}

bool HTRequest::shouldTimeOut()
{
    if (!m_readStream || !m_readStreamIsScheduled || !m_lastActivityTime || timeOutSeconds() <= 0)
        return false;
    double idle = m_lastActivityTime.secondsSince();
    if (idle <= timeOutSeconds())
        return false;
    // Until more than the upload buffer's size has been sent, a request with a body gets half as
    // long again. With a limit of 10 seconds and 12 idle, a request without a body times out,
    // while one still within the buffer waits until 15 have passed.
    return m_postLength == 0 || (m_uploadBufferSize > 0 && m_totalBytesSent > m_uploadBufferSize)
        || idle > 1.5 * timeOutSeconds();
}

bool HTRequest::deadlineHasPassed() const
{
    auto limit = deadline();
    // Without a stream there is nothing to stop here; startRequest() checks the remaining time
    // before it opens one.
    if (!limit || !m_loadStartTime || !m_readStream)
        return false;
    return ns::Clock::monotonic() - *m_loadStartTime > limit->count();
}

// Turns the date into a moment of the monotonic clock, so later changes to the wall clock do not
// alter the idle time. At monotonic 500, a date two seconds ago is kept as 498, and at 510
// secondsSince() answers 12.
HTRequest::ActivityTime& HTRequest::ActivityTime::operator=(ns::Date date)
{
    m_monotonic = ns::Clock::monotonic() + date.timeIntervalSinceNow();
    m_date = date;
    return *this;
}

double HTRequest::ActivityTime::secondsSince() const { return ns::Clock::monotonic() - m_monotonic.value_or(0); }

// Cancellation and failure.

void HTRequest::cancel()
{
    // Returns before the cancel has happened, as the work is queued on the request's thread.
    auto request = self();
    ns::performOnThread(
        threadForRequest(this), [request] { request->cancelOnRequestThread(); }, ns::WaitUntilDone::No);
}

void HTRequest::cancelOnRequestThread()
{
    std::unique_lock lock(m_cancelledLock);
    // A request that waits for credentials has completed its last response but not its run.
    if (m_cancelled || (m_complete && !m_waitingForCredentials))
        return;
    endWaitForCredentials();
    // The body files go before the request says it finished: whoever sees it finished may look for
    // them, or reuse their folder.
    removeTemporaryPostDataFilesUnlessKept();
    failWithError(shared().cancelledError);
    m_complete = true;
    cancelLoad();
    willChangeValueForKey(Key::IsCancelled);
    // Set after failWithError(), which returns early for a cancelled request and would then never
    // record or report the cancellation.
    m_cancelled = true;
    didChangeValueForKey(Key::IsCancelled);
    if (m_isSynchronous)
        wakeSynchronousRun();
}

void HTRequest::clearDelegatesAndCancel()
{
    {
        std::unique_lock lock(m_cancelledLock);
        // Declared outside the inner block so that, if this is the last reference, the queue is
        // destroyed after m_delegateLock is released.
        std::shared_ptr<HTRequestQueueDelegate> queue;
        {
            std::lock_guard delegates(m_delegateLock);
            m_delegate.reset();
            queue = std::move(m_queue);
            m_uploadProgressDelegate.reset();
            m_downloadProgressDelegate.reset();
        }
        releaseBlocksOnMainThread();
    }
    cancel();
}

void HTRequest::failWithError(const ns::Error& theError)
{
    std::unique_lock lock(m_cancelledLock);
    m_complete = true;
    auto& s = shared();
    // These two failures leave the connection and stream in place; other errors give both up.
    if (theError.code() != HTAuthenticationErrorType && theError.code() != HTTooMuchRedirectionErrorType) {
        releaseConnectionRecord();
        destroyReadStream();
    }
    if (m_connectionCanBeReused && m_connectionInfo) {
        std::lock_guard connections(s.connectionsLock);
        m_connectionInfo->expires = ns::Clock::monotonic() + persistentConnectionTimeoutSeconds();
    }
    // The first error stands: a later one, or one after a cancel, still marks the request complete
    // but is not recorded or reported.
    if (m_cancelled || m_error)
        return;
    // With this policy bit set, usable cached data replaces the failure, and no error is recorded.
    if (m_downloadCache && (cachePolicy() & 64) && m_downloadCache->canUseCachedDataForRequest(*this)) {
        useDataFromCache();
        return;
    }
    m_error = theError;
    assign(m_publishedError, m_error);
    auto reporter = self();
    std::shared_ptr<HTRequest> head;
    // A HEAD request made for another request passes its error on, and the main request reports
    // it.
    if (auto main = mainRequest()) {
        main->m_error = theError;
        main->assign(main->m_publishedError, main->m_error);
        reporter = main;
        head = self();
    }
    if (m_isPACFileRequest)
        reporter->reportFailure();
    else
        onMainThread([reporter, head] {
            reporter->reportFailure();
            // A size probe ends with the failure its request reports.
            if (head)
                head->setQueue(nullptr);
        });
    if (m_inProgress)
        markAsFinished();
}

void HTRequest::cancelLoad()
{
    std::unique_lock lock(m_cancelledLock);
    stopFetchingPACFile();
    destroyReadStream();
    m_readStreamIsScheduled = false;
    // The inflater belongs to the body that is dropped; the next exchange's body starts afresh.
    m_dataDecompressor.reset();
    if (!m_downloadDestinationPath) {
        // The callers here go through failWithError() first, which sets m_complete, so bytes
        // already received stay readable after a time-out or cancel.
        if (!m_complete)
            m_rawResponseData.reset();
    } else {
        HTCloseStream(m_fileDownloadOutputStream);
        HTCloseStream(m_inflatedFileDownloadOutputStream);
        if (!m_complete) {
            if (!allowResumeForFileDownloads())
                removeTemporaryDownloadFile();
            removeTemporaryUncompressedDownloadFile();
        }
    }
    removeTemporaryPostDataFilesUnlessKept();
}

void HTRequest::removeTemporaryPostDataFilesUnlessKept()
{
    // The body files are needed again when credentials or a retry are pending. Clearing the flag
    // makes a second call harmless, as happens when cancelOnRequestThread() goes on to
    // cancelLoad().
    if (!m_authenticationNeeded && !m_willRetryRequest && m_didCreateTemporaryPostDataFile) {
        removeTemporaryUploadFile();
        removeTemporaryCompressedUploadFile();
        m_didCreateTemporaryPostDataFile = false;
    }
}

// Redirects.

void HTRequest::redirectToURL(const ns::URL& url)
{
    {
        std::unique_lock lock(m_cancelledLock);
        m_redirectURL = url;
    }
    auto request = self();
    ns::performOnThread(
        threadForRequest(this), [request] { request->performRedirect(); }, ns::WaitUntilDone::No);
}

void HTRequest::performRedirect()
{
    {
        std::unique_lock lock(m_cancelledLock);
        auto target = m_redirectURL;
        setURL(target);
        m_complete = true;
        m_needsRedirect = false;
        m_redirectCount++;
        // The count is raised before the test, so five redirects are followed and the sixth fails.
        if (m_redirectCount >= 6) {
            failWithError(shared().tooMuchRedirectionError);
            m_complete = true;
            return;
        }
    }
    main();
}

void HTRequest::onMainThread(std::function<void()> block)
{
    // On the main thread the block has finished by the time this returns; from other threads it
    // runs later, so callers must not rely on its effects.
    if (ns::Thread::isMainThread()) {
        ns::performOnMainThread(std::move(block), ns::WaitUntilDone::Yes);
        return;
    }
    // From the network thread the main thread is woken once the work this event started (the
    // next queued request, say) is on its way.
    ns::RunLoop::main()->performSoon(std::move(block));
}
