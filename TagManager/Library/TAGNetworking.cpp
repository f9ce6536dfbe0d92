/*
 * Sends hits through a queue that runs one operation at a time and tracks whether the network can
 * be reached. Each operation moves its work to the background thread, where connection, result and
 * cancellation all meet in finish(), which ends the operation and calls its completion once.
 * Separately, platform flags are reduced to a status, a change of status updates the reachable
 * flag, and that in turn calls the observer.
 */
#include "TagManager/Library/TAGNetworking.h"

#include "TagManager/Library/TAGDispatchUtil.h"
#include "TagManager/Library/TAGURLConnection.h"
#include "ns/OperationQueue.h"

namespace {
std::mutex s_platformLock;
// Guards (s_platformLock): s_platformWatch.
TAGNetReachability::PlatformWatch* s_platformWatch = new TAGNetReachability::PlatformWatch;
}

void TAGNetReachability::setPlatformWatchForTesting(PlatformWatch watch)
{
    // Affects later calls of start() only, because each start copies the watch it uses.
    std::lock_guard guard(s_platformLock);
    *s_platformWatch = std::move(watch);
}

std::shared_ptr<TAGNetReachability> TAGNetReachability::create(std::string host)
{
    return std::shared_ptr<TAGNetReachability>(new TAGNetReachability(std::move(host)));
}

// Returns false when already started, when the platform has no watch, or when the watch refuses
// the host. In the last two cases the object stays stopped and start() may be tried again.
bool TAGNetReachability::start()
{
    PlatformWatch watch;
    {
        std::lock_guard guard(m_lock);
        if (m_started)
            return false;
        // Taken while m_lock is held; any other code needing both must use the same order to avoid
        // a deadlock. The watch itself is called after both are released.
        std::lock_guard platformGuard(s_platformLock);
        watch = *s_platformWatch;
    }
    if (!watch)
        return false;
    // The platform may hold the callback longer than this object lives, so it captures a weak
    // pointer.
    std::weak_ptr<TAGNetReachability> weak = weak_from_this();
    bool watching = watch(m_host, [weak](uint32_t flags) {
        if (auto self = weak.lock(); self && self->isStarted())
            self->reachabilityFlagsChanged(flags);
    });
    if (!watching)
        return false;
    std::lock_guard guard(m_lock);
    m_started = true;
    return true;
}

void TAGNetReachability::stop()
{
    std::lock_guard guard(m_lock);
    // The platform is not told to end its watch. Flags that still arrive are dropped by the
    // isStarted() test in the callback.
    m_started = false;
}

bool TAGNetReachability::isStarted() const
{
    std::lock_guard guard(m_lock);
    return m_started;
}

// Flags 2 give WiFi (2), and 2 with IsWWAN gives WWAN (3). A connection that must first be set up
// counts only if it can come up by itself: 6 (2+4) is not reachable, 14 (2+4+8) is WiFi, and 30,
// which adds InterventionRequired, is not reachable again.
int32_t TAGNetReachability::statusForFlags(uint32_t flags)
{
    if (!(flags & Reachable))
        return NotReachable;
    int32_t reachable = (flags & IsWWAN) ? ReachableViaWWAN : ReachableViaWiFi;
    if (!(flags & ConnectionRequired))
        return reachable;
    if ((flags & (ConnectionOnTraffic | ConnectionOnDemand)) && !(flags & InterventionRequired))
        return reachable;
    return NotReachable;
}

void TAGNetReachability::reachabilityFlagsChanged(uint32_t flags) { setReachabilityStatus(statusForFlags(flags)); }

void TAGNetReachability::setReachabilityStatus(int32_t status)
{
    // The exchange stores and compares in one atomic step, so of two threads reporting the same
    // new status only one calls the block.
    if (m_reachabilityStatus.exchange(status) == status)
        return;
    std::function<void(int32_t)> change;
    {
        std::lock_guard guard(m_lock);
        // Copied under the lock and called outside it, so the block may itself call
        // setStatusChange() without deadlocking on this non-recursive mutex.
        change = m_statusChange;
    }
    if (change)
        change(status);
}

void TAGNetReachability::setStatusChange(std::function<void(int32_t)> change)
{
    std::lock_guard guard(m_lock);
    m_statusChange = std::move(change);
}

TAGNetOperation::TAGNetOperation(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, Completion completion)
    : m_url(std::move(url))
    , m_headers(std::move(headers))
    , m_completion(std::move(completion))
{
}

std::shared_ptr<TAGNetOperation> TAGNetOperation::operationWithRequest(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, Completion completion)
{
    return std::shared_ptr<TAGNetOperation>(
        new TAGNetOperation(std::move(url), std::move(headers), std::move(completion)));
}

void TAGNetOperation::start()
{
    // Must come before the work is posted: finish() marks the operation finished only if it is
    // executing.
    setExecuting(true);
    auto self = std::static_pointer_cast<TAGNetOperation>(shared_from_this());
    TAGDispatchUtil::background([self] { self->startOnThread(); }, TAGWait::No);
}

void TAGNetOperation::startOnThread()
{
    // A cancelled operation has told its completion already; it only needs to end.
    if (isCancelled()) {
        finish();
        return;
    }
    auto self = std::static_pointer_cast<TAGNetOperation>(shared_from_this());
    m_connection = TAGURLConnection::start(
        m_url, m_headers, TAGDispatchUtil::runLoop(), [self](const TAGURLConnection::Result& result) {
            self->m_statusCode = result.statusCode;
            self->m_data = result.body;
            self->m_error = result.error;
            self->finish();
        });
}

void TAGNetOperation::cancel()
{
    // The flag is set before the task is posted, so a start still waiting on the thread sees it.
    // If the queue has not started the operation yet, the task only runs the completion, and the
    // later start() brings it to its finished state.
    ns::Operation::cancel();
    auto self = std::static_pointer_cast<TAGNetOperation>(shared_from_this());
    TAGDispatchUtil::background(
        [self] {
            if (self->m_connection)
                self->m_connection->cancel();
            // Partial results are cleared first, so the completion of a cancelled operation sees
            // neither data nor a status code.
            self->m_data = {};
            self->m_statusCode.reset();
            self->finish();
        },
        TAGWait::No);
}

void TAGNetOperation::finish()
{
    m_connection.reset();
    if (isExecuting()) {
        setExecuting(false);
        setFinished(true);
    }
    // Taken out of the member before the call, so a second finish(), such as a cancel after the
    // result, finds nothing to run. The explicit null is needed because a moved-from std::function
    // has an unspecified value.
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    if (completion)
        completion(*this);
}

std::shared_ptr<TAGNetworking> TAGNetworking::create()
{
    std::shared_ptr<TAGNetworking> network(new TAGNetworking);
    network->m_queue = ns::OperationQueue::create("TAGNetworking");
    // With a limit of one, the next hit waits until the current operation reports itself finished.
    network->m_queue->setMaxConcurrentOperationCount(1);
    network->m_reachability = TAGNetReachability::create(kReachabilityHost);
    // A strong capture would make the network own itself through its reachability object.
    std::weak_ptr<TAGNetworking> weak = network;
    network->m_reachability->setStatusChange([weak](int32_t status) {
        if (auto self = weak.lock())
            self->setIsReachable(status != TAGNetReachability::NotReachable);
    });
    // Started last so the status block is in place before flags can arrive. The result is ignored:
    // without a watch, isReachable() keeps its initial true.
    network->m_reachability->start();
    return network;
}

TAGNetworking::~TAGNetworking()
{
    if (m_reachability)
        m_reachability->stop();
}

std::vector<std::pair<std::string, std::string>> TAGNetworking::requestHeaders()
{
    return { { "User-Agent", TAGDispatchUtil::userAgentString() }, { "Cache-Control", "no-cache" },
        { "Pragma", "no-cache" } };
}

std::shared_ptr<TAGNetOperation> TAGNetworking::sendURL(const std::string& url, TAGNetOperation::Completion completion)
{
    auto operation = TAGNetOperation::operationWithRequest(url, requestHeaders(), std::move(completion));
    m_queue->addOperation(operation);
    return operation;
}

void TAGNetworking::setIsReachable(bool reachable)
{
    // Stored before the observer runs, so the observer reads the new value.
    m_isReachable.store(reachable);
    std::function<void()> observer;
    {
        std::lock_guard guard(m_lock);
        observer = m_isReachableObserver;
    }
    if (observer)
        observer();
}

void TAGNetworking::setIsReachableObserver(std::function<void()> observer)
{
    std::lock_guard guard(m_lock);
    m_isReachableObserver = std::move(observer);
}
