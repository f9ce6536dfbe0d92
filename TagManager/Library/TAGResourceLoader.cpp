/*
 * Fetches a container from the server, either at once or after a delay. The scheduler holds the
 * settings and one timer; when the timer fires, it copies those settings into a fresh loader,
 * which builds the URL, runs one exchange and reports to the load callback. The loader keeps
 * itself alive through its connection, while the timer holds the scheduler only weakly. Scheduler
 * state is guarded by a recursive lock that is released before the request starts.
 */
#include "TagManager/Library/TAGResourceLoader.h"

#include "TagManager/Library/TAGMacros.h"
#include "TagManager/Library/TAGURLConnection.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPSchema.h"
#include "TagManager/Schema/TAGPServing.pb.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/String.h"
#include "ns/Timer.h"

using namespace veltrane::tagmanager;

std::string TAGResourceLoader::sdkVersion() { return ns::format("i%ld", long(TAGRuntimeVersionNumber)); }

// Members are initialised in the order of their declaration, so the default path must read
// m_containerId, not the parameter already moved from. m_ctfeUrlPathAndQuery is declared before
// the default path and so can only be copied from it in the body.
TAGResourceLoader::TAGResourceLoader(std::string containerId)
    : m_containerId(std::move(containerId))
    , m_defaultCtfeUrlPathAndQuery("/r?id=" + TAGValueEscapeUtil::urlEncode(m_containerId))
{
    m_ctfeUrlPathAndQuery = m_defaultCtfeUrlPathAndQuery;
}

void TAGResourceLoader::setCtfeUrlPathAndQuery(const std::optional<std::string>& path)
{
    m_ctfeUrlPathAndQuery = path ? *path : m_defaultCtfeUrlPathAndQuery;
}

// The version is added with "&", so the path in use must already contain a "?". For the id "a b"
// the default path encodes the space. A held version that is blank or only whitespace adds no
// "pv".
std::string TAGResourceLoader::ctfeUrl() const
{
    std::string url = m_ctfeServerAddress + m_ctfeUrlPathAndQuery + "&v=" + sdkVersion();
    if (m_previousVersion && !ns::trimmingWhitespaceAndNewlines(*m_previousVersion).empty())
        url += "&pv=" + TAGValueEscapeUtil::urlEncode(*m_previousVersion);
    return url;
}

void TAGResourceLoader::loadResourceAsync()
{
    // Requires that a shared_ptr already owns the loader. The capture lets callers drop their own
    // reference while the request runs.
    auto self = shared_from_this();
    std::string url = ctfeUrl();
    if (m_callback)
        m_callback->startLoad();
    // The connection holds the loader until the exchange ends.
    m_connection
        = TAGURLConnection::start(url, {}, ns::RunLoop::current(), [self, url](const TAGURLConnection::Result& result) {
              // Loader and connection hold each other during the exchange; this breaks the cycle.
              self->m_connection.reset();
              // An exchange without an error but also without a status code counts as a failed
              // connection.
              if (result.error || !result.statusCode) {
                  self->connectionDidFail(result.error ? result.error->description() : "no response");
                  return;
              }
              self->connectionDidFinish(*result.statusCode, result.body.span());
          });
}

void TAGResourceLoader::connectionDidFail(const std::string& errorDescription)
{
    TAGLog::warning(ns::format("Error when loading resources from url: %@ %@", ctfeUrl(), errorDescription));
    if (m_callback)
        m_callback->onFailure(TAGLoadFailureNotAvailable);
}

// Each path through here makes one callback. A 404 is a server error, another status such as 500
// is an I/O error, and a 200 whose body does not parse is a server error again.
void TAGResourceLoader::connectionDidFinish(int statusCode, std::span<const uint8_t> body)
{
    if (statusCode == 404) {
        TAGLog::warning(ns::format("No data was retrieved from the given url:%@. Make sure container_id:%@ is correct.",
            ctfeUrl(), m_containerId));
        if (m_callback)
            m_callback->onFailure(TAGLoadFailureServerError);
        return;
    }
    if (statusCode != 200) {
        TAGLog::warning(
            ns::format("Error when loading resources from url: %@ status code = %d", ctfeUrl(), statusCode));
        if (m_callback)
            m_callback->onFailure(TAGLoadFailureIOError);
        return;
    }
    TAGPSupplementedResource answer;
    auto parsed = TAGPParse(answer, body);
    if (parsed.isError()) {
        // An answer that is no container is no usable answer: the container tries again later.
        TAGLog::warning(
            ns::format("Error when loading resources from url: %@ %@", ctfeUrl(), parsed.error().description()));
        if (m_callback)
            m_callback->onFailure(TAGLoadFailureServerError);
        return;
    }
    // The dump is cut to 1024 characters, as a container can be large.
    TAGLog::verbose("Successfully loaded resource: " + answer.ShortDebugString().substr(0, 1024));
    // Stays null when the answer carries no resource. Success with a null resource therefore means
    // that the held version is current, and callbacks must expect it.
    std::shared_ptr<const TAGPResource> resource;
    if (answer.has_resource())
        resource = std::make_shared<TAGPResource>(std::move(*answer.mutable_resource()));
    else
        TAGLog::verbose("No change for container: " + m_containerId);
    if (m_callback)
        m_callback->onSuccess(resource);
    TAGLog::verbose("Load resource from network finished");
}

std::shared_ptr<TAGResourceLoaderScheduler> TAGResourceLoaderScheduler::create(std::string containerId)
{
    // The constructor is private, which rules out make_shared. Shared ownership is required
    // because loadAfterDelay takes a weak pointer to the scheduler.
    return std::shared_ptr<TAGResourceLoaderScheduler>(new TAGResourceLoaderScheduler(std::move(containerId)));
}

TAGResourceLoaderScheduler::TAGResourceLoaderScheduler(std::string containerId)
    : m_containerId(std::move(containerId))
{
}

TAGResourceLoaderScheduler::~TAGResourceLoaderScheduler() { cancelTimer(); }

void TAGResourceLoaderScheduler::setLoadCallback(std::shared_ptr<TAGNetworkLoadCallbackInterface> callback)
{
    std::lock_guard guard(m_lock);
    m_loadCallback = std::move(callback);
}

void TAGResourceLoaderScheduler::setCtfeServerAddress(std::optional<std::string> address)
{
    std::lock_guard guard(m_lock);
    m_ctfeServerAddress = std::move(address);
}

void TAGResourceLoaderScheduler::setCtfeUrlPathAndQuery(std::optional<std::string> path)
{
    std::lock_guard guard(m_lock);
    m_ctfeUrlPathAndQuery = std::move(path);
}

std::optional<std::string> TAGResourceLoaderScheduler::ctfeUrlPathAndQuery() const
{
    std::lock_guard guard(m_lock);
    return m_ctfeUrlPathAndQuery;
}

void TAGResourceLoaderScheduler::loadAfterDelay(double delayMilliseconds, std::optional<std::string> previousVersion)
{
    std::lock_guard guard(m_lock);
    TAGLog::verbose(ns::format("scheduleTask: containerId=%@ delay=%f", m_containerId, delayMilliseconds));
    // Dropping the old timer first keeps at most one fetch pending. The lock is already held here,
    // which works because it is recursive.
    cancelTimer();
    m_previousVersion = std::move(previousVersion);
    // A strong pointer would let the pending timer keep a scheduler alive that nobody else uses.
    std::weak_ptr<TAGResourceLoaderScheduler> weak = weak_from_this();
    // The timer takes seconds: 1500 milliseconds become 1.5, and a negative delay becomes 0.
    m_timer = ns::Timer::scheduled(std::max(0.0, delayMilliseconds) / 1000, ns::Timer::Repeats::No, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->requestResource();
    });
}

std::shared_ptr<TAGResourceLoader> TAGResourceLoaderScheduler::requestResource()
{
    std::shared_ptr<TAGResourceLoader> loader;
    {
        std::lock_guard guard(m_lock);
        // A fetch nobody hears of would leave its container without an outcome for good.
        if (!m_loadCallback) {
            TAGLog::error("Callback must be set before scheduleTaskWithDelay is called.");
            return nullptr;
        }
        loader = std::make_shared<TAGResourceLoader>(m_containerId);
        loader->setCallback(m_loadCallback);
        if (m_ctfeServerAddress) {
            TAGLog::debug("Setting CTFE server address to " + *m_ctfeServerAddress);
            loader->setCtfeServerAddress(*m_ctfeServerAddress);
        }
        if (m_ctfeUrlPathAndQuery)
            TAGLog::debug("Setting CTFE url path to " + *m_ctfeUrlPathAndQuery);
        // Passed even when unset, in which case the loader falls back to its default path.
        loader->setCtfeUrlPathAndQuery(m_ctfeUrlPathAndQuery);
        // The version stays stored, so a direct call sends the one given to the latest
        // loadAfterDelay.
        loader->setPreviousVersion(m_previousVersion);
    }
    // Outside the lock, because this calls startLoad on the callback, which should not run with
    // the scheduler locked.
    loader->loadResourceAsync();
    return loader;
}

// The invalidated timer stays in m_timer, so readers must test isValid and not just for null. A
// request already started is not affected.
void TAGResourceLoaderScheduler::cancelTimer()
{
    std::lock_guard guard(m_lock);
    if (m_timer)
        m_timer->invalidate();
}

// Drops the pending fetch; the callback and the server settings stay as they are.
void TAGResourceLoaderScheduler::close()
{
    std::lock_guard guard(m_lock);
    cancelTimer();
}

std::optional<double> TAGResourceLoaderScheduler::pendingFireDateForTesting() const
{
    std::lock_guard guard(m_lock);
    if (!m_timer || !m_timer->isValid())
        return std::nullopt;
    return m_timer->fireDate();
}
