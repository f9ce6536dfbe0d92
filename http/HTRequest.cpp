/*
 * Holds a request's guarded state, its copying and its teardown, together with the services that
 * requests share across the process. Settings and results sit behind m_cancelledLock and the
 * delegates behind m_delegateLock; where both are needed, m_cancelledLock is taken first. Shared
 * state lives in one Shared object, split among locks for the class, credentials, cookies,
 * connections and bandwidth. Bytes sent and received add up in one-second windows, from which
 * performThrottling() decides whether a request's stream stays on the run loop. The rest builds
 * the user agent, drives the activity indicator and reads header values such as content types and
 * dates.
 */
#include "http/HTRequest.h"

#include "dev/Device.h"
#include "dev/SystemInfo.h"
#include "http/HTDataDecompressor.h"
#include "http/HTRequestShared.h"
#include "net/HTTPMessage.h"
#include "net/HTTPReadStream.h"
#include "net/MIMEType.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Format.h"
#include "ns/Locale.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/Thread.h"
#include "ns/Timer.h"
#include "ns/Value.h"
#include "sec/Base64.h"
#include "ui/Application.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <tuple>
#include <utility>

HTRequestDelegate::~HTRequestDelegate() = default;
HTProgressDelegate::~HTProgressDelegate() = default;
HTCacheDelegate::~HTCacheDelegate() = default;

std::optional<HTCachedResponse> HTCacheDelegate::cachedResponseForURL(const ns::URL& url, bool withBody)
{
    // Headers and path are both required, and the body too when it is asked for: a partly stored
    // response counts as no response at all.
    auto headers = cachedResponseHeadersForURL(url);
    auto path = pathToCachedResponseDataForURL(url);
    if (!headers || !path)
        return std::nullopt;
    HTCachedResponse response { std::move(*headers), std::move(*path), std::nullopt };
    if (withBody) {
        response.body = cachedResponseDataForURL(url);
        if (!response.body)
            return std::nullopt;
    }
    return response;
}

// In seconds. The constructor reads it once, so a change affects requests made afterwards.
static std::atomic<double> s_defaultTimeOutSeconds { 10.0 };

HTRequest::Shared& HTRequest::shared()
{
    // Made once, in this order, the first time any request needs it; lives for the process.
    static Shared* s_shared = [] {
        // Filled in completely before the pointer is stored: other threads that arrive during the
        // first call wait until this initializer has returned.
        auto* shared = new Shared;
        shared->timedOutError
            = ns::Error::withDescription(HTRequestErrorDomain, HTRequestTimedOutErrorType, "The request timed out");
        shared->authenticationError
            = ns::Error::withDescription(HTRequestErrorDomain, HTAuthenticationErrorType, "Authentication needed");
        shared->cancelledError = ns::Error::withDescription(
            HTRequestErrorDomain, HTRequestCancelledErrorType, "The request was cancelled");
        shared->unableToCreateRequestError = ns::Error::withDescription(
            HTRequestErrorDomain, HTUnableToCreateRequestErrorType, "Unable to create request (bad url?)");
        shared->tooMuchRedirectionError = ns::Error::withDescription(HTRequestErrorDomain,
            HTTooMuchRedirectionErrorType, "The request failed because it redirected too many times");
        shared->queue = ns::OperationQueue::create();
        // Up to four requests of the shared queue run at a time.
        shared->queue->setMaxConcurrentOperationCount(4);
        return shared;
    }();
    return *s_shared;
}

std::shared_ptr<HTRequest> HTRequest::requestWithURL(std::optional<ns::URL> url)
{
    return std::shared_ptr<HTRequest>(new HTRequest(std::move(url)));
}

std::shared_ptr<HTRequest> HTRequest::requestWithURL(std::optional<ns::URL> url, HTCacheDelegate* cache, int policy)
{
    auto request = requestWithURL(std::move(url));
    request->setDownloadCache(cache);
    request->setCachePolicy(policy);
    return request;
}

HTRequest::HTRequest(std::optional<ns::URL> url)
    : m_url(std::move(url))
    , m_runLoopMode(ns::RunLoopDefaultMode)
    , m_timeOutSeconds(s_defaultTimeOutSeconds.load())
{
    auto& s = shared();
    std::lock_guard lock(s.classLock);
    // The default is read once here: a cache set later as the default does not reach requests that
    // already exist.
    m_downloadCache = s.defaultCache.get();
}

std::shared_ptr<HTCacheDelegate> HTRequest::defaultCache()
{
    auto& s = shared();
    std::lock_guard lock(s.classLock);
    return s.defaultCache;
}

void HTRequest::setDefaultCache(std::shared_ptr<HTCacheDelegate> cache)
{
    auto& s = shared();
    std::lock_guard lock(s.classLock);
    s.defaultCache = std::move(cache);
}

void HTRequest::clearSessionCredentials()
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    s.sessionCredentials.clear();
}

std::vector<std::shared_ptr<HTSessionCredentialRecord>> HTRequest::sessionCredentialsStore()
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    // The list is a copy and can be walked without the lock, but its records are the same objects
    // the store holds.
    return s.sessionCredentials;
}

std::vector<std::shared_ptr<HTSessionCredentialRecord>> HTRequest::sessionProxyCredentialsStore()
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCredentialsLock);
    return s.sessionProxyCredentials;
}

// Each step takes its own lock, so another thread may see the credentials gone while the cookies
// are still there. Replacing the cookies with an empty list also deletes the old ones from the
// cookie storage.
void HTRequest::clearSession()
{
    clearSessionCredentials();
    setSessionCookies({});
    if (auto cache = defaultCache())
        cache->clearCachedResponsesForStoragePolicy(0);
}

// Needs a request already owned by a shared_ptr, which requestWithURL() provides; it cannot be
// used in the constructor or the destructor.
std::shared_ptr<HTRequest> HTRequest::self() { return std::static_pointer_cast<HTRequest>(shared_from_this()); }

std::shared_ptr<HTRequest> HTRequest::makeEmpty(std::optional<ns::URL> url) const
{
    return requestWithURL(std::move(url));
}

HTRequest::~HTRequest()
{
    m_authenticationNeeded = 0;
    m_request.reset();
    {
        // Released with its stream still scheduled: end as a cancelled load does, so the running
        // count and the temporary files are not left behind.
        std::lock_guard lock(m_cancelledLock);
        if (m_readStream) {
            if (m_readStreamIsScheduled) {
                auto& s = shared();
                std::lock_guard connections(s.connectionsLock);
                if (s.runningRequestCount > 0)
                    s.runningRequestCount--;
                m_readStreamIsScheduled = false;
            }
            // The client goes first, so that unscheduling and closing cannot call back into a
            // request that is being destroyed.
            m_readStream->setClient(0, nullptr);
            m_readStream->unscheduleFromAll();
            m_readStream->close();
            m_readStream = nullptr;
        }
    }
    if (m_statusTimer)
        m_statusTimer->invalidate();
    // Closed before their temporary files are removed.
    HTCloseStream(m_postBodyWriteStream);
    HTCloseStream(m_fileDownloadOutputStream);
    HTCloseStream(m_inflatedFileDownloadOutputStream);
    // A request that did not complete leaves no partial files behind, except that a download which
    // may be resumed keeps its temporary file for the next attempt. The error code overload is
    // used because a destructor must not throw.
    if (!m_complete) {
        std::error_code ec;
        if (m_temporaryFileDownloadPath && !allowResumeForFileDownloads())
            std::filesystem::remove(*m_temporaryFileDownloadPath, ec);
        if (m_temporaryUncompressedDataDownloadPath)
            std::filesystem::remove(*m_temporaryUncompressedDataDownloadPath, ec);
    }
    // Checked whether or not the request completed. copySettingsTo() passes on the body's path but
    // not this flag, so a copy does not delete the file on its source's account.
    if (m_didCreateTemporaryPostDataFile) {
        std::error_code ec;
        if (m_postBodyFilePath)
            std::filesystem::remove(*m_postBodyFilePath, ec);
        if (m_compressedPostBodyFilePath)
            std::filesystem::remove(*m_compressedPostBodyFilePath, ec);
    }
    releaseBlocksOnMainThread();
}

void HTRequest::releaseBlocksOnMainThread()
{
    // The blocks' captures are destroyed on the main thread, whoever lets the request go. They may
    // hold the last reference to this request: nothing here touches it once they are gone.
    auto blocks = std::make_tuple(std::exchange(m_startedBlock, nullptr),
        std::exchange(m_headersReceivedBlock, nullptr), std::exchange(m_completionBlock, nullptr),
        std::exchange(m_failureBlock, nullptr), std::exchange(m_bytesReceivedBlock, nullptr),
        std::exchange(m_bytesSentBlock, nullptr), std::exchange(m_downloadSizeIncrementedBlock, nullptr),
        std::exchange(m_uploadSizeIncrementedBlock, nullptr), std::exchange(m_dataReceivedBlock, nullptr),
        std::exchange(m_authenticationNeededBlock, nullptr), std::exchange(m_proxyAuthenticationNeededBlock, nullptr),
        std::exchange(m_requestRedirectedBlock, nullptr));
    bool any = std::apply([](auto&... block) { return (static_cast<bool>(block) || ...); }, blocks);
    // On the main thread, leaving this function destroys the blocks right here; with none set
    // there is nothing to hand over.
    if (!any || ns::Thread::isMainThread())
        return;
    // The shared pointer lets the closure be copied without copying the blocks, and reset()
    // destroys them inside the task and not wherever the closure itself ends. The releasing thread
    // does not wait.
    ns::performOnMainThread([held = std::make_shared<decltype(blocks)>(std::move(blocks))]() mutable { held.reset(); },
        ns::WaitUntilDone::No);
}

// Locked accessors.

std::optional<ns::URL> HTRequest::url() const
{
    std::lock_guard lock(m_cancelledLock);
    return m_url;
}

void HTRequest::setURL(std::optional<ns::URL> url)
{
    std::lock_guard lock(m_cancelledLock);
    // Setting the same URL again keeps the built message and the credentials.
    if (url == m_url)
        return;
    m_url = std::move(url);
    // The message was built for the old URL, and a pending redirect belonged to it as well.
    m_request.reset();
    m_redirectURL.reset();
    // Credentials that answered one server's challenge are not offered to another.
    m_requestAuthentication = nullptr;
    m_requestCredentials = nullptr;
}

std::string HTRequest::requestMethod() const
{
    std::lock_guard lock(m_cancelledLock);
    return m_requestMethod;
}

void HTRequest::setRequestMethod(const std::string& method)
{
    std::lock_guard lock(m_cancelledLock);
    setRequestMethodLocked(method);
}

// The caller holds m_cancelledLock. A POST or PUT, or a body already present, turns the persistent
// connection off, and a later change of method does not turn it back on: PUT followed by GET
// leaves it off.
void HTRequest::setRequestMethodLocked(const std::string& method)
{
    if (method == m_requestMethod)
        return;
    m_requestMethod = method;
    if (method == "POST" || method == "PUT" || (m_postBody && m_postBody->length() > 0) || m_postBodyFilePath)
        m_shouldAttemptPersistentConnection = false;
}

// Takes a mask and is true if one of the named listeners is present. The delegates are weak and
// tested for expiry without being locked; the queue is a strong reference, so a null test is
// enough.
bool HTRequest::hasListener(unsigned listeners) const
{
    std::lock_guard lock(m_delegateLock);
    return ((listeners & Listener::Delegate) && !m_delegate.expired()) || ((listeners & Listener::Queue) && m_queue)
        || ((listeners & Listener::UploadProgress) && !m_uploadProgressDelegate.expired())
        || ((listeners & Listener::DownloadProgress) && !m_downloadProgressDelegate.expired());
}

std::shared_ptr<HTRequestDelegate> HTRequest::delegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_delegate.lock();
}

void HTRequest::setDelegate(const std::shared_ptr<HTRequestDelegate>& delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_delegate = delegate;
}

std::shared_ptr<HTRequestQueueDelegate> HTRequest::queue() const
{
    std::lock_guard lock(m_delegateLock);
    return m_queue;
}

void HTRequest::setQueue(std::shared_ptr<HTRequestQueueDelegate> queue)
{
    // The queue let go is released after the lock.
    std::lock_guard lock(m_delegateLock);
    // Releasing the last reference to a queue under the lock could run ~HTNetworkQueue(), which
    // calls setQueue() on the requests it still holds and so would need this same lock.
    std::swap(m_queue, queue);
}

std::shared_ptr<HTProgressDelegate> HTRequest::uploadProgressDelegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_uploadProgressDelegate.lock();
}

void HTRequest::setUploadProgressDelegate(const std::shared_ptr<HTProgressDelegate>& delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_uploadProgressDelegate = delegate;
}

std::shared_ptr<HTProgressDelegate> HTRequest::downloadProgressDelegate() const
{
    std::lock_guard lock(m_delegateLock);
    return m_downloadProgressDelegate.lock();
}

void HTRequest::setDownloadProgressDelegate(const std::shared_ptr<HTProgressDelegate>& delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_downloadProgressDelegate = delegate;
}

std::optional<ns::Error> HTRequest::error() const { return guarded(m_publishedError); }

void HTRequest::setError(std::optional<ns::Error> error)
{
    std::lock_guard lock(m_cancelledLock);
    m_error = std::move(error);
    // The published copy changes in the same locked step as m_error, so error() reports what the
    // request itself works with.
    assign(m_publishedError, m_error);
}

void HTRequest::setResponseHeaders(std::optional<ns::Dictionary> headers)
{
    std::lock_guard lock(m_cancelledLock);
    m_responseHeaders = std::move(headers);
    // The inflated data is derived from the headers and the raw data, so a change to either one
    // discards it.
    m_inflatedResponseData.reset();
}

void HTRequest::setRawResponseData(std::optional<ns::Data> data)
{
    std::lock_guard lock(m_cancelledLock);
    m_rawResponseData = std::move(data);
    m_inflatedResponseData.reset();
}

bool HTRequest::isCancelled() const
{
    // The flag is atomic: a queue asks while it holds its own lock, and the request's lock is held
    // by a run that tells that queue it finished, so taking it here could deadlock the two.
    return m_cancelled;
}

std::optional<int64_t> HTRequest::connectionID() const
{
    // The connection's details are guarded by the shared lock and not by the request's own.
    std::lock_guard lock(shared().connectionsLock);
    if (!m_connectionInfo)
        return std::nullopt;
    return m_connectionInfo->id;
}

// Copying.

std::shared_ptr<HTRequest> HTRequest::copy() const
{
    auto request = makeEmpty(url());
    copySettingsTo(*request);
    return request;
}

// Writes some of the target's fields directly, without its locks, so the target must not yet be in
// use elsewhere. The queue is not copied: a copy reports to none until it is added to one.
void HTRequest::copySettingsTo(HTRequest& r) const
{
    std::lock_guard lock(m_cancelledLock);
    {
        std::lock_guard delegates(m_delegateLock);
        r.m_delegate = m_delegate;
        r.m_uploadProgressDelegate = m_uploadProgressDelegate;
        r.m_downloadProgressDelegate = m_downloadProgressDelegate;
    }
    r.setRequestMethod(m_requestMethod);
    r.m_postBody = m_postBody;
    r.m_shouldStreamPostDataFromDisk = m_shouldStreamPostDataFromDisk;
    r.m_postBodyFilePath = m_postBodyFilePath;
    r.m_requestHeaders = m_requestHeaders;
    r.m_requestCookies = m_requestCookies;
    r.setUseCookiePersistence(useCookiePersistence());
    r.setUseKeychainPersistence(useKeychainPersistence());
    r.setUseSessionPersistence(useSessionPersistence());
    r.setAllowCompressedResponse(allowCompressedResponse());
    r.m_downloadDestinationPath = m_downloadDestinationPath;
    r.m_temporaryFileDownloadPath = m_temporaryFileDownloadPath;
    r.setUsername(username());
    r.setPassword(password());
    // The copy may start at a URL a redirect led to: the credentials stay with their server.
    r.m_credentialsOrigin = m_credentialsOrigin ? m_credentialsOrigin : m_originalURL;
    r.setDomain(domain());
    r.setProxyUsername(proxyUsername());
    r.setProxyPassword(proxyPassword());
    r.setProxyDomain(proxyDomain());
    r.setProxyHost(proxyHost());
    r.setProxyPort(proxyPort());
    r.setProxyType(proxyType());
    r.setShouldPresentAuthenticationDialog(shouldPresentAuthenticationDialog());
    r.setShouldPresentProxyAuthenticationDialog(shouldPresentProxyAuthenticationDialog());
    // The length and the built flag travel with the body set above, so the three describe the same
    // body.
    r.m_postLength = m_postLength;
    r.m_haveBuiltPostBody = m_haveBuiltPostBody;
    r.setDidStartSelector(didStartSelector());
    r.setDidFinishSelector(didFinishSelector());
    r.setDidFailSelector(didFailSelector());
    r.setTimeOutSeconds(timeOutSeconds());
    r.setMaxResponseDataLength(maxResponseDataLength());
    r.setDeadline(deadline());
    r.setShouldResetDownloadProgress(shouldResetDownloadProgress());
    r.setShouldResetUploadProgress(shouldResetUploadProgress());
    r.setShowAccurateProgress(showAccurateProgress());
    r.setDefaultResponseEncoding(defaultResponseEncoding());
    r.setAllowResumeForFileDownloads(allowResumeForFileDownloads());
    r.setUserInfo(userInfo());
    r.setTag(tag());
    r.setUseHTTPVersionOne(useHTTPVersionOne());
    r.setShouldRedirect(shouldRedirect());
    r.setValidatesSecureCertificate(validatesSecureCertificate());
    r.setClientCertificateIdentity(clientCertificateIdentity());
    r.setClientCertificates(clientCertificates());
    r.setPACurl(PACurl());
    r.setShouldPresentCredentialsBeforeChallenge(shouldPresentCredentialsBeforeChallenge());
    r.setNumberOfTimesToRetryOnTimeout(numberOfTimesToRetryOnTimeout());
    r.setShouldUseRFC2616RedirectBehaviour(shouldUseRFC2616RedirectBehaviour());
    // Has to follow setRequestMethod(), which may have turned this off in the copy; the source's
    // own value is the one that counts.
    r.m_shouldAttemptPersistentConnection = m_shouldAttemptPersistentConnection;
    r.setPersistentConnectionTimeoutSeconds(persistentConnectionTimeoutSeconds());
    r.setAuthenticationScheme(authenticationScheme());
}

// Process-wide services.

std::shared_ptr<ns::Thread> HTRequest::threadForRequest(HTRequest*)
{
    auto& s = shared();
    std::lock_guard lock(s.classLock);
    if (!s.networkThread)
        s.networkThread = ns::Thread::startRunLoopThread({});
    return s.networkThread;
}

std::shared_ptr<ns::OperationQueue> HTRequest::sharedQueue() { return shared().queue; }

double HTRequest::defaultTimeOutSeconds() { return s_defaultTimeOutSeconds.load(); }

void HTRequest::setDefaultTimeOutSeconds(double seconds) { s_defaultTimeOutSeconds.store(seconds); }

std::optional<std::string> HTRequest::defaultUserAgentString()
{
    auto& s = shared();
    std::lock_guard lock(s.classLock);
    if (!s.defaultUserAgent && !s.defaultUserAgentBuilt) {
        // Marks the attempt, not its success: a bundle without a name is not searched again. The
        // build runs with classLock held, so it must not take that lock itself.
        s.defaultUserAgentBuilt = true;
        s.defaultUserAgent = buildDefaultUserAgent();
    }
    return s.defaultUserAgent;
}

// "<name> <version> (<model>; <system> <system version>; <locale>)" from the main bundle's Info
// dictionary; nothing without a name.
std::optional<std::string> HTRequest::buildDefaultUserAgent()
{
    auto bundle = ns::Bundle::mainBundle();
    if (!bundle)
        return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto& value = bundle->objectForInfoDictionaryKey(key);
        // A value of another type and an empty string both count as missing, so an empty display
        // name falls back to CFBundleName.
        if (!value.isString() || value.string().empty())
            return std::nullopt;
        return value.string();
    };
    auto name = text("CFBundleDisplayName");
    if (!name)
        name = text("CFBundleName");
    if (!name)
        return std::nullopt;
    // The name goes out as its UTF-8 bytes, one header byte each (as ISO Latin 1 text would).
    auto shortVersion = text("CFBundleShortVersionString");
    auto buildVersion = text("CFBundleVersion");
    std::string version;
    // Short version 2.1 with build 2.1 gives "2.1", and with build 347 gives "2.1 rv:347". If just
    // one of the two exists, it is used alone.
    if (shortVersion && buildVersion)
        version = *shortVersion == *buildVersion ? *shortVersion : *shortVersion + " rv:" + *buildVersion;
    else
        version = shortVersion.value_or(buildVersion.value_or(""));
    auto system = dev::SystemInfo::current();
    return ns::format("%s %s (%s; %s %s; %s)", name->c_str(), version.c_str(), system.model.c_str(),
        system.systemName.c_str(), system.systemVersion.c_str(), ns::Locale::current().identifier().c_str());
}

void HTRequest::setDefaultUserAgentString(std::optional<std::string> agent)
{
    auto& s = shared();
    std::lock_guard lock(s.classLock);
    s.defaultUserAgent = std::move(agent);
    // Set even for an empty optional, so clearing the agent lasts and does not bring the generated
    // one back.
    s.defaultUserAgentBuilt = true;
}

// Goes by the file name's extension and does not read the contents. A missing file gives no type,
// while an existing file with an unknown extension gives the general binary type.
std::optional<std::string> HTRequest::mimeTypeForFileAtPath(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    return net::mimeTypeForExtension(ns::pathExtension(path)).value_or("application/octet-stream");
}

std::string HTRequest::base64forData(const ns::Data& data) { return sec::Base64::encode(data); }

std::vector<net::Cookie> HTRequest::sessionCookies()
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCookiesLock);
    return s.sessionCookies;
}

void HTRequest::setSessionCookies(std::vector<net::Cookie> cookies)
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCookiesLock);
    // The old cookies are removed from the cookie storage as well, before the list that names them
    // is replaced. The new ones are not added to that storage here.
    for (auto& cookie : s.sessionCookies)
        net::CookieStorage::shared().deleteCookie(cookie);
    s.sessionCookies = std::move(cookies);
}

void HTRequest::addSessionCookie(const net::Cookie& cookie)
{
    auto& s = shared();
    std::lock_guard lock(s.sessionCookiesLock);
    // A cookie with the same identity is replaced, not duplicated, and the new one goes to the
    // end, so the list runs from the oldest addition to the latest.
    auto it = std::find_if(
        s.sessionCookies.begin(), s.sessionCookies.end(), [&](auto& c) { return c.sameIdentity(cookie); });
    if (it != s.sessionCookies.end())
        s.sessionCookies.erase(it);
    s.sessionCookies.push_back(cookie);
    net::trimCookies(s.sessionCookies, ns::Date::now());
}

bool HTRequest::isNetworkReachableViaWWAN()
{
    return Reachability::reachabilityForInternetConnection()->currentReachabilityStatus() == ReachableViaWWAN;
}

void HTRequest::reachabilityChanged()
{
    // Asked before the lock is taken, so that bandwidth accounting on other threads does not wait
    // for the lookup.
    bool viaWWAN = isNetworkReachableViaWWAN();
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    s.isThrottlingBecauseOnWWAN = viaWWAN;
}

void HTRequest::registerForNetworkReachabilityNotifications()
{
    auto reachability = Reachability::reachabilityForInternetConnection();
    reachability->startNotifier();
    // Bound to this object's identity, so notifications from other reachability objects are
    // ignored.
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(kReachabilityChangedNotification,
        ns::ObjectIdentity(reachability.get()), nullptr, [](const ns::Notification&) { reachabilityChanged(); });
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    s.wwanReachability = std::move(reachability);
    s.reachabilityObserver.emplace(std::move(observer));
}

void HTRequest::unsubscribeFromNetworkReachabilityNotifications()
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    // The observer is tied to the reachability object's identity, so it goes before the object
    // does.
    s.reachabilityObserver.reset();
    s.wwanReachability = nullptr;
}

void HTRequest::throttleBandwidthForWWANUsingLimit(unsigned long limit)
{
    {
        // The lock is confined to this block because both calls below take it themselves.
        auto& s = shared();
        std::lock_guard lock(s.bandwidthLock);
        s.shouldThrottleBandwidthForWWANOnly = true;
        s.maxBandwidthPerSecond = limit;
    }
    registerForNetworkReachabilityNotifications();
    // Notifications tell of changes, so the present state is read once here; otherwise a device
    // already on WWAN would go unthrottled until its network changed.
    reachabilityChanged();
}

void HTRequest::setShouldThrottleBandwidthForWWAN(bool throttle)
{
    if (throttle) {
        // The limit is in bytes per second; maxUploadReadLength() then allows reads of up to 14800
        // / 4 = 3700 bytes.
        throttleBandwidthForWWANUsingLimit(14800);
        return;
    }
    // Unsubscribed before the flags are cleared, so that a later change of network does not set
    // the WWAN flag again.
    unsubscribeFromNetworkReachabilityNotifications();
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    s.maxBandwidthPerSecond = 0;
    s.isThrottlingBecauseOnWWAN = false;
    s.shouldThrottleBandwidthForWWANOnly = false;
}

bool HTRequest::isNetworkInUse()
{
    auto& s = shared();
    std::lock_guard lock(s.connectionsLock);
    return s.runningRequestCount > 0;
}

void HTRequest::setShouldUpdateNetworkActivityIndicator(bool value)
{
    auto& s = shared();
    std::lock_guard lock(s.connectionsLock);
    s.shouldUpdateNetworkActivityIndicator = value;
}

void HTRequest::showNetworkActivityIndicator() { ui::Application::setNetworkActivityIndicatorVisible(true); }

void HTRequest::hideNetworkActivityIndicator() { ui::Application::setNetworkActivityIndicatorVisible(false); }

// The checks due half a second after each time the count of running requests fell to 0, in time
// order (moments of ns::Clock::monotonic()), served by one timer of the main run loop: a timer per
// request would pile up in the run loop, which looks at every timer on every turn. Main thread only.
static std::deque<double>& pendingIndicatorChecks()
{
    static auto* s_checks = new std::deque<double>;
    return *s_checks;
}

static void armIndicatorCheck()
{
    // The list must not be empty here, since front() is read without a check. A check that is
    // already overdue gets a delay of 0.
    auto& checks = pendingIndicatorChecks();
    double delay = std::max(0.0, checks.front() - ns::Clock::monotonic());
    ns::RunLoop::main()->addTimer(ns::Timer::createOnMonotonicClock(
        delay, [](ns::Timer&) { HTRequest::hideNetworkActivityIndicatorIfNeeeded(); }));
}

void HTRequest::hideNetworkActivityIndicatorAfterDelay()
{
    // A request that starts within the delay keeps the indicator from flickering off and on.
    auto& checks = pendingIndicatorChecks();
    // The clock does not run backwards and the delay is fixed, so appending keeps the list in time
    // order.
    checks.push_back(ns::Clock::monotonic() + 0.5);
    // A longer list already has its timer. If the count falls to 0 at 10.0, 10.2 and 10.4, checks
    // are due at 10.5, 10.7 and 10.9; the first call arms the timer, and each firing arms it for
    // the next.
    if (checks.size() == 1)
        armIndicatorCheck();
}

void HTRequest::hideNetworkActivityIndicatorIfNeeeded()
{
    auto& checks = pendingIndicatorChecks();
    double now = ns::Clock::monotonic();
    bool due = false;
    // Takes every check that is due at once, so a late timer catches up in a single turn. One that
    // fires a little early finds none due and is simply armed again.
    while (!checks.empty() && checks.front() <= now) {
        checks.pop_front();
        due = true;
    }
    if (!checks.empty())
        armIndicatorCheck();
    if (!due)
        return;
    auto& s = shared();
    std::lock_guard lock(s.connectionsLock);
    // The indicator is hidden with the lock still held, so the count cannot rise between the test
    // and the call.
    if (s.runningRequestCount == 0)
        hideNetworkActivityIndicator();
}

bool HTRequest::isMultitaskingSupported() { return dev::Device::current().compareSystemVersion("4.0") >= 0; }

void HTRequest::beginBackgroundTaskIfNeeded()
{
    // One background task per request: a second call while one is open does nothing.
    if (!shouldContinueWhenAppEntersBackground() || m_backgroundTask != ui::Application::UIBackgroundTaskInvalid
        || !isMultitaskingSupported())
        return;
    // The handler ends the task even when the request is gone, so no task outlives its request.
    auto task = std::make_shared<std::atomic<uint64_t>>(ui::Application::UIBackgroundTaskInvalid);
    // Weak, so that a background task does not keep its request alive.
    std::weak_ptr<HTRequest> weakThis = self();
    task->store(ui::Application::beginBackgroundTaskWithExpirationHandler([weakThis, task] {
        ns::performOnMainThread(
            [weakThis, task] {
                auto request = weakThis.lock();
                // The exchange takes the identifier out in one step, so whoever gets it ends the
                // task and a second taker finds it invalid. The shared holder exists because the
                // handler is created before the identifier is known.
                auto held = request ? request->m_backgroundTask.exchange(ui::Application::UIBackgroundTaskInvalid)
                                    : task->load();
                if (held == ui::Application::UIBackgroundTaskInvalid)
                    return;
                ui::Application::endBackgroundTask(held);
                if (request)
                    request->cancel();
            },
            ns::WaitUntilDone::No);
    }));
    m_backgroundTask = task->load();
}

void HTRequest::parseMimeType(
    std::string* mimeType, ns::StringEncoding* encoding, const std::optional<std::string>& contentType)
{
    // Without a content type neither output is written, and an unknown or absent charset leaves
    // the encoding as it was, so callers set their defaults beforehand. Either output pointer may
    // be null.
    if (!contentType)
        return;
    std::string_view text = *contentType;
    auto semicolon = text.find(';');
    if (semicolon == std::string_view::npos || semicolon == 0) {
        if (mimeType)
            *mimeType = ns::trimmingWhitespace(text);
        return;
    }
    if (mimeType)
        *mimeType = ns::trimmingWhitespace(text.substr(0, semicolon));
    auto charset = text.find("charset=", semicolon);
    if (charset == std::string_view::npos)
        return;
    // Skips the eight characters of "charset=" and stops at the next semicolon: "text/html;
    // charset=utf-8; a=b" gives the type "text/html" and the name "utf-8".
    auto name = text.substr(charset + 8);
    name = name.substr(0, name.find(';'));
    if (auto found = ns::encodingForIanaCharsetName(ns::trimmingWhitespace(name)); found && encoding)
        *encoding = *found;
}

// Bandwidth measurement: windows of one second; throttling only when a maximum is set.

bool HTRequest::isBandwidthThrottled()
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    return s.isBandwidthThrottledLocked();
}

unsigned long HTRequest::maxBandwidthPerSecond()
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    return s.maxBandwidthPerSecond;
}

void HTRequest::setMaxBandwidthPerSecond(unsigned long bytes)
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    s.maxBandwidthPerSecond = bytes;
}

void HTRequest::incrementBandwidthUsedInLastSecond(unsigned long bytes)
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    // Adds to the window now open; recordBandwidthUsageLocked() sets the sum back to 0 when it
    // opens the next one.
    s.bandwidthUsedInLastSecond += bytes;
}

unsigned long HTRequest::averageBandwidthUsedPerSecond()
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    return s.averageBandwidthUsedPerSecond;
}

// Closes a window and opens the next; the caller holds bandwidthLock. measurementDate is the
// moment the open window ends, not when it began.
void HTRequest::Shared::recordBandwidthUsageLocked()
{
    double now = ns::Clock::monotonic();
    if (bandwidthUsedInLastSecond == 0) {
        // An idle window wipes the history, so the average drops to 0 at once.
        bandwidthUsageTracker.clear();
    } else {
        double interval = measurementDate ? now - *measurementDate : 0;
        // Old values are dropped for the time that passed since the window ended: 2.5 seconds late
        // removes the three oldest, at 2.5, 1.5 and 0.5. The size test leaves at most five, or six
        // with the one added below.
        while (!bandwidthUsageTracker.empty() && (interval > 0 || bandwidthUsageTracker.size() > 5)) {
            bandwidthUsageTracker.erase(bandwidthUsageTracker.begin());
            interval -= 1;
        }
    }
    bandwidthUsageTracker.push_back(bandwidthUsedInLastSecond);
    measurementDate = now + 1;
    bandwidthUsedInLastSecond = 0;
    unsigned long total = 0;
    for (auto value : bandwidthUsageTracker)
        total += value;
    // The list holds at least the value just added, so the divisor is not 0.
    averageBandwidthUsedPerSecond = total / bandwidthUsageTracker.size();
}

void HTRequest::Shared::measureBandwidthUsageLocked()
{
    // After this step measurementDate is set, which the wake-up time below relies on.
    if (!measurementDate || *measurementDate < ns::Clock::monotonic())
        recordBandwidthUsageLocked();
    // The excess is paid off in time beyond the window: with a maximum of 1000 and 1500 bytes
    // used, the stream may resume 500 / 1000 = 0.5 seconds after the window ends.
    if (isBandwidthThrottledLocked() && bandwidthUsedInLastSecond > maxBandwidthPerSecond)
        throttleWakeUpTime = *measurementDate
            + double(bandwidthUsedInLastSecond - maxBandwidthPerSecond) / double(maxBandwidthPerSecond);
}

unsigned long HTRequest::maxUploadReadLength()
{
    auto& s = shared();
    std::lock_guard lock(s.bandwidthLock);
    // A single read gets at most a quarter of a second's allowance, so one upload does not use up
    // the window in one go.
    unsigned long toRead = s.maxBandwidthPerSecond / 4;
    // Near the limit the read shrinks to what is left: with a maximum of 14800 and 13000 used,
    // 3700 becomes 1800. The comparison guards the unsigned subtraction, which would wrap to a
    // huge number once the limit is passed.
    if (s.maxBandwidthPerSecond && s.bandwidthUsedInLastSecond + toRead > s.maxBandwidthPerSecond)
        toRead = s.maxBandwidthPerSecond > s.bandwidthUsedInLastSecond
            ? s.maxBandwidthPerSecond - s.bandwidthUsedInLastSecond
            : 0;
    // With nothing left to read, the next attempt is due when the window ends. With no maximum set
    // the result is 0 too, so 0 alone does not mean that the window is spent.
    if (toRead == 0 || !s.measurementDate || *s.measurementDate < ns::Clock::monotonic())
        s.throttleWakeUpTime = s.measurementDate;
    return toRead;
}

void HTRequest::performThrottling()
{
    if (!m_readStream)
        return;
    auto& s = shared();
    bool throttled;
    std::optional<double> wakeUp;
    {
        // The decision is copied out so that the stream is scheduled or unscheduled without
        // holding the bandwidth lock.
        std::lock_guard lock(s.bandwidthLock);
        s.measureBandwidthUsageLocked();
        throttled = s.isBandwidthThrottledLocked();
        wakeUp = s.throttleWakeUpTime;
    }
    // A wake-up time still ahead takes the stream off the run loop, and one that has passed puts
    // it back. Nothing here sets a timer for that moment, so a paused request resumes just when
    // this is called again.
    if (throttled && wakeUp) {
        if (*wakeUp > ns::Clock::monotonic()) {
            if (m_readStreamIsScheduled)
                unscheduleReadStream();
        } else if (!m_readStreamIsScheduled) {
            scheduleReadStream();
        }
    } else if (!throttled && !m_readStreamIsScheduled) {
        scheduleReadStream();
    }
}

// The offset from universal time, in seconds, of a zone as dates of mail and HTTP headers name it:
// "+hhmm" or "-hhmm", or one of the names their grammar lists (any case).
static std::optional<int> zoneOffsetSeconds(std::string_view zone)
{
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')
        && std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // "+0530" gives 5 * 3600 + 30 * 60 = 19800 and "-0800" gives -28800: positive means ahead
        // of universal time.
        int seconds = hours * 3600 + minutes * 60;
        return zone[0] == '-' ? -seconds : seconds;
    }
    static constexpr std::pair<std::string_view, int> names[] = {
        { "GMT", 0 },
        { "UT", 0 },
        { "UTC", 0 },
        { "Z", 0 },
        { "AST", -4 },
        { "ADT", -3 },
        { "EST", -5 },
        { "EDT", -4 },
        { "CST", -6 },
        { "CDT", -5 },
        { "MST", -7 },
        { "MDT", -6 },
        { "PST", -8 },
        { "PDT", -7 },
    };
    for (auto& [name, hours] : names) {
        if (ns::isEqualIgnoringCase(zone, name))
            return hours * 3600;
    }
    // The one-letter military zones (any letter but J, either case) were defined with their signs
    // reversed and mean nothing certain: they are read as "-0000", universal time with the local
    // zone unknown.
    if (zone.size() == 1) {
        // Setting this bit turns an ASCII capital into its small letter, so one range test covers
        // both cases.
        char letter = char(zone[0] | 0x20);
        if (letter >= 'a' && letter <= 'z' && letter != 'j')
            return 0;
    }
    return std::nullopt;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", also without the weekday or without the seconds, in any zone
// the format allows.
std::optional<ns::Date> HTRequest::dateFromRFC1123String(const std::string& text)
{
    std::string_view rest = text;
    if (auto comma = rest.find(','); comma != std::string_view::npos) {
        // Must be one of the seven short names exactly, followed by a space. Whether it fits the
        // date is not checked.
        auto weekday = rest.substr(0, comma);
        static const char* days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
        if (std::find_if(std::begin(days), std::end(days), [&](const char* d) { return weekday == d; })
            == std::end(days))
            return std::nullopt;
        rest.remove_prefix(comma + 1);
        if (rest.empty() || rest[0] != ' ')
            return std::nullopt;
        rest.remove_prefix(1);
    }
    // Two colons mean that seconds are present; otherwise they stay 0 and the shorter format is
    // used.
    bool withSeconds = std::count(text.begin(), text.end(), ':') == 2;
    int day, year, hour, minute, second = 0;
    char month[4] = {}, zone[8] = {};
    int consumed = 0;
    // sscanf needs a terminated string, which a view does not promise.
    std::string copy(rest);
    int fields = withSeconds
        ? std::sscanf(
            copy.c_str(), "%2d %3s %4d %2d:%2d:%2d %7s%n", &day, month, &year, &hour, &minute, &second, zone, &consumed)
        : std::sscanf(copy.c_str(), "%2d %3s %4d %2d:%2d %7s%n", &day, month, &year, &hour, &minute, zone, &consumed);
    // %n does not count as a field, so a full match is seven fields or six. Comparing its position
    // with the length refuses text left over after the zone.
    if (fields != (withSeconds ? 7 : 6) || size_t(consumed) != copy.size())
        return std::nullopt;
    static const char* months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    int monthIndex = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::string_view(month) == months[i])
            monthIndex = i;
    }
    auto offset = zoneOffsetSeconds(zone);
    // Second 60 is let through for leap seconds; timegm() carries it into the next minute.
    if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || !offset)
        return std::nullopt;
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = monthIndex;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // The parts are first read as universal time and the zone is then taken off: 08:49:37 -0800
    // becomes 08:49:37 plus 28800 seconds, or 16:49:37 universal time.
    return ns::Date::fromTimeIntervalSince1970(double(timegm(&parts)) - *offset);
}

// A maxAge other than 0 wins over the headers; 0 stands for no age given, and then Cache-Control
// is tried before Expires. The result is empty if none of them yields a date.
std::optional<ns::Date> HTRequest::expiryDateForRequest(HTRequest& request, double maxAge)
{
    if (maxAge == 0) {
        if (auto control = request.responseHeader("Cache-Control")) {
            auto lower = ns::lowercaseString(*control);
            if (auto at = lower.find("max-age"); at != std::string::npos) {
                // Skips the seven characters of "max-age", then the equals sign and spaces:
                // "max-age=3600" leaves "3600", and the response expires an hour from now.
                auto rest = std::string_view(lower).substr(at + 7);
                while (!rest.empty() && (rest[0] == ' ' || rest[0] == '='))
                    rest.remove_prefix(1);
                maxAge = ns::Value(rest).doubleValue();
                // A number that is not finite cannot be added to a date, so it counts as no age
                // and Expires decides.
                if (!std::isfinite(maxAge))
                    maxAge = 0;
            }
        }
    }
    if (maxAge == 0) {
        auto expires = request.responseHeader("Expires");
        return expires ? dateFromRFC1123String(*expires) : std::nullopt;
    }
    return ns::Date::now().addingTimeInterval(maxAge);
}
