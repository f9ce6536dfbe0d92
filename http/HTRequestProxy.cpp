#include "http/HTRequest.h"

#include "dev/NetworkState.h"
#include "http/HTRequestShared.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPReadStream.h"
#include "net/ProxyConfiguration.h"
#include "ns/Clock.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/StringEncoding.h"
#include "ns/Thread.h"
#include "ns/Timer.h"

#include <algorithm>
#include <chrono>
#include <limits>

// Hears the events of a request's script fetch: the file stream's, or the end of the request
// that downloads the script. The request owns it; it only points back.
class HTPACFetchDelegate : public ns::StreamDelegate, public HTRequestDelegate {
public:
    explicit HTPACFetchDelegate(std::weak_ptr<HTRequest> request)
        : m_request(std::move(request))
    {
    }
    void streamHandleEvent(ns::Stream&, ns::StreamEvent event) override
    {
        if (auto request = m_request.lock())
            request->handlePACFileStreamEvent(event);
    }
    bool respondsToSelector(HTSelector selector) const override
    {
        return selector == HTSelector::requestFinished || selector == HTSelector::requestFailed;
    }
    void requestFinished(HTRequest& PACRequest) override { finished(PACRequest); }
    void requestFailed(HTRequest& PACRequest) override { finished(PACRequest); }

private:
    void finished(HTRequest& PACRequest)
    {
        if (auto request = m_request.lock())
            request->finishedDownloadingPACFile(PACRequest);
    }
    std::weak_ptr<HTRequest> m_request;
};

// A script larger than this is not a proxy configuration; reading stops there. Reading or
// downloading it ends after the same time as the platform's resolver gives it.
static constexpr net::PACLimits kPACLimits {};
static constexpr size_t kMaxPACFileSize = kPACLimits.scriptBytes;

// A script runs for what is left of its load's deadline at most: a load that has given up no
// longer waits for its answer, and the thread running it is free again at the same time.
static net::PACLimits scriptLimits(double remainingSeconds)
{
    net::PACLimits limits = kPACLimits;
    limits.seconds = std::clamp(remainingSeconds, 0.0, kPACLimits.seconds);
    return limits;
}

bool HTRequest::configureProxies()
{
    std::unique_lock lock(m_cancelledLock);
    if (m_isPACFileRequest || proxyHost() || proxyPort())
        return true;
    if (!PACurl()) {
        auto proxies = net::proxiesForURL(*m_url, dev::NetworkState::shared().proxySettings());
        if (proxies && !proxies->empty() && proxies->front().autoConfigurationURL) {
            setPACurl(proxies->front().autoConfigurationURL);
        } else {
            if (!proxies) {
                destroyReadStream();
                failWithError(ns::Error::withDescription(HTRequestErrorDomain, HTInternalErrorWhileBuildingRequestType,
                    "Unable to obtain information on proxy servers needed for request"));
                return false;
            }
            if (proxies->empty())
                return true;
            auto& first = proxies->front();
            if (!first.host.empty())
                setProxyHost(first.host);
            setProxyPort(first.port);
            setProxyType(first.type);
            return true;
        }
    }
    fetchPACFile();
    return false;
}

void HTRequest::fetchPACFile()
{
    std::unique_lock lock(m_cancelledLock);
    auto PACLocation = PACurl();
    if (!PACLocation) {
        lock.unlock();
        startRequest();
        return;
    }
    auto url = *PACLocation;
    std::string scheme = net::toLower(url.scheme());
    if (m_isSynchronous && (url.isFileURL() || scheme == "http" || scheme == "https")) {
        m_synchronousPACFetchPending = true;
        return;
    }
    if (url.isFileURL()) {
        lock.unlock();
        runPACScriptThenStart(readPACFile(url));
        return;
    }
    if (scheme != "http" && scheme != "https") {
        lock.unlock();
        startRequest();
        return;
    }
    auto PACRequest = makePACRequest(url);
    m_PACFileRequest = PACRequest;
    m_PACFetchDelegate = std::make_shared<HTPACFetchDelegate>(self());
    PACRequest->setQueuePriority(ns::Operation::PriorityHigh);
    PACRequest->setDelegate(m_PACFetchDelegate);
    auto& s = shared();
    {
        // The waiting request holds a slot of the queue: the script's download gets one more.
        std::lock_guard connections(s.connectionsLock);
        auto queue = sharedQueue();
        queue->setMaxConcurrentOperationCount(queue->maxConcurrentOperationCount() + 1);
    }
    PACRequest->startAsynchronous();
}

std::optional<std::string> HTRequest::readPACFile(const ns::URL& url)
{
    // Whoever set the proxy settings chose the file: a FIFO or a device is no script and must not
    // hold the request's thread, and a file past the limit is not read.
    auto data = ns::FileManager::defaultManager().contentsOfRegularFileAtPath(url.path(), kMaxPACFileSize);
    if (data.isError()) {
        ns::log("Proxy auto-configuration file %s cannot be read, the request goes without a proxy: %s",
            url.absoluteString(), data.error().localizedDescription());
        return std::nullopt;
    }
    return scriptText(data.value());
}

std::shared_ptr<HTRequest> HTRequest::makePACRequest(const ns::URL& url)
{
    auto PACRequest = HTRequest::requestWithURL(url);
    PACRequest->m_isPACFileRequest = true;
    PACRequest->setTimeOutSeconds(timeOutSeconds());
    PACRequest->setMaxResponseDataLength(kMaxPACFileSize);
    // The script's wait counts against the load's own deadline.
    PACRequest->setDeadline(ns::Seconds(std::min(kPACLimits.downloadSeconds, remainingDeadlineSeconds())));
    return PACRequest;
}

void HTRequest::fetchPACFileSynchronously()
{
    auto location = PACurl();
    std::optional<std::string> script;
    if (location && location->isFileURL()) {
        script = readPACFile(*location);
    } else if (location) {
        auto PACRequest = makePACRequest(*location);
        {
            std::unique_lock lock(m_cancelledLock);
            if (m_cancelled)
                return;
            m_synchronousPACFileRequest = PACRequest;
        }
        PACRequest->startSynchronous();
        {
            std::unique_lock lock(m_cancelledLock);
            m_synchronousPACFileRequest = nullptr;
        }
        if (!PACRequest->error())
            script = PACRequest->responseString();
    }
    std::stop_token stop;
    {
        std::unique_lock lock(m_cancelledLock);
        if (m_cancelled)
            return;
        m_PACScriptStop = std::stop_source();
        stop = m_PACScriptStop.get_token();
    }
    auto url = this->url();
    if (script && url)
        applyPACAnswer(
            net::proxiesForAutoConfigurationScript(*script, *url, scriptLimits(remainingDeadlineSeconds()), stop));
    startRequest();
}

std::string HTRequest::scriptText(const ns::Data& bytes)
{
    auto text = ns::stringFromBytes(bytes.view(), ns::StringEncoding::UTF8);
    if (!text)
        text = ns::stringFromBytes(bytes.view(), ns::StringEncoding::ISOLatin1);
    return text.value_or(std::string());
}

double HTRequest::remainingDeadlineSeconds() const
{
    auto limit = deadline();
    if (!limit || !m_loadStartTime)
        return std::numeric_limits<double>::infinity();
    return std::max(0.0, limit->count() - (ns::Clock::monotonic() - *m_loadStartTime));
}

void HTRequest::runPACScriptThenStart(std::optional<std::string> script)
{
    if (!script || m_isSynchronous) {
        runPACScript(script);
        startRequest();
        return;
    }
    // A script may run for its whole time limit; on the network thread that would stop every other
    // load of the process meanwhile, and several such scripts would run one after another. It runs
    // on the global queue, and the request goes on on its own thread with the answer. Its time
    // counts from now, however long it waits for a thread; a cancel stops it sooner.
    auto request = self();
    auto ends = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(scriptLimits(remainingDeadlineSeconds()).seconds));
    std::stop_token stop;
    {
        std::unique_lock lock(m_cancelledLock);
        m_PACScriptStop = std::stop_source();
        stop = m_PACScriptStop.get_token();
    }
    ns::DispatchQueue::global()->async([request, ends, stop = std::move(stop), script = std::move(*script)] {
        auto url = request->url();
        std::optional<ns::ErrorOr<std::vector<net::ProxyEntry>>> answer;
        if (url) {
            std::chrono::duration<double> left = ends - std::chrono::steady_clock::now();
            answer = net::proxiesForAutoConfigurationScript(script, *url, scriptLimits(left.count()), stop);
        }
        ns::performOnThread(
            threadForRequest(request.get()),
            [request, answer = std::move(answer)] {
                if (answer)
                    request->applyPACAnswer(*answer);
                request->startRequest();
            },
            ns::WaitUntilDone::No);
    });
}

void HTRequest::finishedDownloadingPACFile(HTRequest& PACRequest)
{
    std::optional<std::string> script;
    {
        std::unique_lock lock(m_cancelledLock);
        // A fetch that was stopped has given its slot back already.
        if (m_PACFileRequest.get() != &PACRequest)
            return;
        if (!PACRequest.error())
            script = PACRequest.responseString();
        // The download request reports from inside its own run; it is let go on a later turn.
        auto keep = endPACDownload();
        ns::RunLoop::current()->perform([keep] {});
    }
    runPACScriptThenStart(std::move(script));
}

std::shared_ptr<HTRequest> HTRequest::endPACDownload()
{
    auto PACRequest = std::move(m_PACFileRequest);
    if (!PACRequest)
        return nullptr;
    auto& s = shared();
    std::lock_guard connections(s.connectionsLock);
    auto queue = sharedQueue();
    queue->setMaxConcurrentOperationCount(std::max(1, queue->maxConcurrentOperationCount() - 1));
    return PACRequest;
}

void HTRequest::stopFetchingPACFile()
{
    m_PACScriptStop.request_stop();
    if (auto PACRequest = std::exchange(m_synchronousPACFileRequest, nullptr))
        PACRequest->cancel();
    closePACFileStream();
    m_PACFileData.reset();
    m_PACFetchDelegate = nullptr;
    if (auto PACRequest = endPACDownload())
        PACRequest->clearDelegatesAndCancel();
}

void HTRequest::closePACFileStream()
{
    if (m_PACReadTimeout) {
        m_PACReadTimeout->invalidate();
        m_PACReadTimeout = nullptr;
    }
    if (m_PACFileReadStream) {
        m_PACFileReadStream->close();
        m_PACFileReadStream->removeFromRunLoop(ns::RunLoop::current(), m_runLoopMode);
        m_PACFileReadStream->setDelegate(nullptr);
        m_PACFileReadStream = nullptr;
    }
}

void HTRequest::handlePACFileStreamEvent(ns::StreamEvent event)
{
    {
        std::unique_lock lock(m_cancelledLock);
        if (!m_PACFileReadStream)
            return;
        if (event == ns::StreamEventHasBytesAvailable) {
            if (!m_PACFileData)
                m_PACFileData = ns::Data();
            uint8_t buffer[16384];
            ssize_t count = m_PACFileReadStream->read(buffer, sizeof buffer);
            if (count > 0)
                m_PACFileData->append(buffer, size_t(count));
            if (m_PACFileData->length() <= kMaxPACFileSize)
                return;
            // Something that keeps giving bytes (a device, a pipe) is not a script.
            auto location = PACurl();
            ns::log("Proxy auto-configuration file %s is too large; the request goes without a proxy",
                location ? location->absoluteString() : std::string());
            event = ns::StreamEventErrorOccurred;
        }
        if (event != ns::StreamEventErrorOccurred && event != ns::StreamEventEndEncountered)
            return;
        closePACFileStream();
        if (event == ns::StreamEventEndEncountered && m_PACFileData) {
            auto bytes = m_PACFileData->view();
            auto text = ns::stringFromBytes(bytes, ns::StringEncoding::UTF8);
            if (!text)
                text = ns::stringFromBytes(bytes, ns::StringEncoding::ISOLatin1);
            runPACScript(text);
        }
        m_PACFileData.reset();
        m_PACFetchDelegate = nullptr;
    }
    startRequest();
}

void HTRequest::timeOutPACRead() { handlePACFileStreamEvent(ns::StreamEventErrorOccurred); }

void HTRequest::runPACScript(const std::optional<std::string>& script)
{
    if (!script)
        return;
    // The script runs without the request's lock: a script that runs to its time limit must not
    // keep a cancellation or a reader of the request's state waiting.
    auto url = this->url();
    if (!url)
        return;
    applyPACAnswer(net::proxiesForAutoConfigurationScript(*script, *url, scriptLimits(remainingDeadlineSeconds())));
}

void HTRequest::applyPACAnswer(const ns::ErrorOr<std::vector<net::ProxyEntry>>& proxies)
{
    std::unique_lock lock(m_cancelledLock);
    if (!m_url)
        return;
    if (m_cancelled) {
        // A cancelled request goes nowhere, so what its script answered, or why it stopped, no
        // longer matters.
        ns::log("Proxy auto-configuration for %s stopped: the request was cancelled", m_url->absoluteString());
        return;
    }
    if (proxies.isError()) {
        ns::log("Proxy auto-configuration for %s failed, the request goes without a proxy: %s", m_url->absoluteString(),
            proxies.error().localizedDescription());
        return;
    }
    if (proxies->empty())
        return;
    auto& first = proxies->front();
    if (!first.host.empty())
        setProxyHost(first.host);
    setProxyPort(first.port);
    setProxyType(first.type);
}

void HTRequest::applyProxyToReadStream(net::HTTPReadStream& stream)
{
    auto host = proxyHost();
    int port = proxyPort();
    if (!host || host->empty() || port <= 0 || port > 65535)
        return;
    auto type = proxyType();
    if (!type) {
        type = net::kCFProxyTypeHTTP;
        setProxyType(type);
    }
    net::HTTPReadStream::Proxy proxy;
    proxy.kind = *type == net::kCFProxyTypeSOCKS ? net::HTTPReadStream::Proxy::Kind::SOCKS
                                                 : net::HTTPReadStream::Proxy::Kind::HTTP;
    proxy.host = *host;
    proxy.port = uint16_t(port);
    stream.setProxy(std::move(proxy));
}
