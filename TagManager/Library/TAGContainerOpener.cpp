/*
 * Opens a container through the tag manager and tells its notifiers when a suitable version is in
 * or time has run out. The first open of an id makes an entry in s_lists, gives the manager a
 * waiting strategy as callback and sets a timer; opens of that id meanwhile only add their
 * notifier. Strategy and timer both end in callNotifiers, where the first to arrive empties the
 * entry and the later one does nothing. Notifiers run with neither s_listsLock nor the opener's
 * m_lock held. The future wraps this for callers that block, turning their run loop until the
 * hand-over.
 */
#include "TagManager/Library/TAGContainerOpener.h"

#include "TagManager/Library/TAGManager.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"

#include <map>
#include <vector>

namespace {

using NotifierList = std::vector<std::shared_ptr<TAGContainerOpenerNotifier>>;

std::mutex s_listsLock;
// Guards (s_listsLock): s_lists. An entry exists exactly while an open of its id is pending.
auto* s_lists = new std::map<std::string, NotifierList>;

} // namespace

// The run loop is registered before m_done is first read, so a hand-over cannot slip by: it either
// finds this run loop in the list or has already set m_done. The lock is dropped while the run
// loop turns, because setContainer may be called from work on this same thread.
std::shared_ptr<TAGContainer> TAGContainerFutureImpl::get()
{
    auto runLoop = ns::RunLoop::current();
    {
        std::lock_guard guard(m_lock);
        m_waitingRunLoops.push_back(runLoop);
    }
    while (true) {
        {
            std::lock_guard guard(m_lock);
            if (m_done)
                return m_container;
        }
        runLoop->runModeForRealSeconds(ns::RunLoopDefaultMode, 0.1);
    }
}

bool TAGContainerFutureImpl::isDone() const
{
    std::lock_guard guard(m_lock);
    return m_done;
}

void TAGContainerFutureImpl::setContainer(std::shared_ptr<TAGContainer> container)
{
    std::vector<std::weak_ptr<ns::RunLoop>> waiting;
    {
        std::lock_guard guard(m_lock);
        m_container = std::move(container);
        m_done = true;
        waiting = std::move(m_waitingRunLoops);
    }
    // A waiter turning its run loop returns once something ran there.
    for (const auto& weak : waiting) {
        // Run loops are held weakly, so one that has gone since its thread began waiting is
        // skipped.
        if (auto runLoop = weak.lock())
            runLoop->perform([] {});
    }
}

std::shared_ptr<TAGContainerFuture> TAGContainerOpener::openContainerWithId(
    const std::optional<std::string>& containerId, std::shared_ptr<TAGManager> tagManager, int32_t openType,
    const std::optional<double>& timeout)
{
    // Checked here as well as in the overload below, which merely returns on a missing argument:
    // the caller would be left with a future that never completes.
    if (!containerId) {
        TAGLog::error("containerId must be non-nil");
        return nullptr;
    }
    if (!tagManager) {
        TAGLog::error("tagManager must be non-nil");
        return nullptr;
    }
    auto future = std::make_shared<TAGContainerFutureImpl>();
    openContainerWithId(
        containerId, std::move(tagManager), openType, timeout, std::make_shared<TAGFutureNotifier>(future));
    return future;
}

void TAGContainerOpener::openContainerWithId(const std::optional<std::string>& containerId,
    std::shared_ptr<TAGManager> tagManager, int32_t openType, const std::optional<double>& timeout,
    std::shared_ptr<TAGContainerOpenerNotifier> notifier)
{
    if (!containerId) {
        TAGLog::error("containerId must be non-nil");
        return;
    }
    if (!tagManager) {
        TAGLog::error("tagManager must be non-nil");
        return;
    }
    if (!notifier) {
        TAGLog::error("notifier must be non-nil");
        return;
    }
    auto opener = create(*containerId, std::move(tagManager), timeout, std::move(notifier));
    // Any value other than TAGOpenTypePreferNonDefault, even one outside the enum, is opened as
    // prefer-fresh.
    opener->openWithRefreshType(openType != TAGOpenTypePreferNonDefault ? 1 : 0);
}

std::shared_ptr<TAGContainerOpener> TAGContainerOpener::create(std::string containerId,
    std::shared_ptr<TAGManager> tagManager, const std::optional<double>& timeout,
    std::shared_ptr<TAGContainerOpenerNotifier> notifier)
{
    return std::shared_ptr<TAGContainerOpener>(
        new TAGContainerOpener(std::move(containerId), std::move(tagManager), timeout, std::move(notifier)));
}

TAGContainerOpener::TAGContainerOpener(std::string containerId, std::shared_ptr<TAGManager> tagManager,
    const std::optional<double>& timeout, std::shared_ptr<TAGContainerOpenerNotifier> notifier)
    : m_containerId(std::move(containerId))
    , m_tagManager(std::move(tagManager))
    , m_notifier(std::move(notifier))
{
    if (timeout) {
        m_timeout = *timeout;
        // Such a value is logged but still used: 5000 really waits up to 5000 seconds.
        if (m_timeout >= 100)
            TAGLog::warning(ns::format("Excessive timeout detected (%f). Timeout should be in seconds.", m_timeout));
    }
}

std::shared_ptr<TAGContainer> TAGContainerOpener::container() const
{
    std::lock_guard guard(m_lock);
    return m_container;
}

bool TAGContainerOpener::haveNotified() const
{
    std::lock_guard guard(m_lock);
    return m_haveNotified;
}

void TAGContainerOpener::openWithRefreshType(int32_t refreshType)
{
    // The freshness asked for is held against the container's stored refresh time, a date; the
    // wait is real time.
    double start = ns::Clock::current().now();
    double started = ns::Clock::monotonic();
    std::shared_ptr<TAGContainer> container;
    std::shared_ptr<TAGContainerOpenerNotifier> notifier;
    {
        std::lock_guard guard(m_lock);
        notifier = std::move(m_notifier);
        m_notifier.reset();
    }
    {
        // Held across the search, the manager's lookup and the open, so two threads opening the
        // same id cannot both find no entry and both start an open.
        std::lock_guard listsGuard(s_listsLock);
        auto pending = s_lists->find(m_containerId);
        if (pending != s_lists->end()) {
            // An open of this id is under way: its hand-over includes this notifier.
            pending->second.push_back(std::move(notifier));
            // The joining opener's own open type and timeout play no part: it sets no timer and is
            // served when the first opener hands over.
            return;
        }
        container = m_tagManager->getContainerById(m_containerId);
        if (!container) {
            (*s_lists)[m_containerId] = NotifierList { std::move(notifier) };
            std::shared_ptr<TAGContainerCallback> strategy;
            if (refreshType == TAGOpenTypePreferNonDefault)
                strategy = std::make_shared<TAGWaitForNonDefaultRefresh>(shared_from_this());
            else
                strategy = std::make_shared<TAGWaitForFresh>(shared_from_this(),
                    (start + ns::Date::kTimeIntervalSince1970) * 1000 - TAGContainer::refreshPeriodOnSuccess);
            container = m_tagManager->openContainerById(m_containerId, strategy);
        }
    }
    {
        std::lock_guard guard(m_lock);
        m_container = container;
    }
    // Still set only if it was not moved into a list above, which means that the manager already
    // had the container. It is then handed over whatever its age or version.
    if (notifier) {
        // Open and idle: handed over at once.
        notifier->containerAvailable(container);
        return;
    }
    auto self = shared_from_this();
    // Time spent opening counts towards the timeout: with 2 s allowed and 0.5 s used, 1.5 s
    // remain. A negative remainder becomes 0.
    double wait = std::max(0.0, m_timeout - (ns::Clock::monotonic() - started));
    // The timer keeps the opener and container alive until it fires. It is not cancelled by an
    // earlier hand-over; m_haveNotified makes the late call harmless.
    ns::RunLoop::current()->addTimer(
        ns::Timer::createOnMonotonicClock(wait, [self, container](ns::Timer&) { self->callNotifiers(container); }));
}

void TAGContainerOpener::callNotifiers(const std::shared_ptr<TAGContainer>& container)
{
    {
        // Lists are found by id alone, so without this check a late timer could empty the list of
        // a newer open of the same id.
        std::lock_guard guard(m_lock);
        if (m_haveNotified)
            return;
        m_haveNotified = true;
    }
    NotifierList notifiers;
    {
        // The entry is removed before any notifier is called, so a notifier may open the same id
        // again without joining a finished open or blocking on the lock.
        std::lock_guard listsGuard(s_listsLock);
        auto pending = s_lists->find(m_containerId);
        if (pending != s_lists->end()) {
            notifiers = std::move(pending->second);
            s_lists->erase(pending);
        }
    }
    for (const auto& notifier : notifiers) {
        if (notifier)
            notifier->containerAvailable(container);
    }
}

void TAGWaitForNonDefaultRefresh::containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container, int32_t)
{
    m_containerOpener->callNotifiers(container);
}

void TAGWaitForNonDefaultRefresh::containerRefreshFailure(
    const std::shared_ptr<TAGContainer>& container, int32_t, int32_t refreshType)
{
    // A failed saved load does not end the wait, since the network may still deliver. After a
    // network failure the container is handed over with whatever version it has.
    if (refreshType == TAGContainerRefreshTypeNetwork)
        m_containerOpener->callNotifiers(container);
}

bool TAGWaitForFresh::isFresh(const TAGContainer& container) const
{
    // Both are milliseconds since 1970. The comparison is strict, so a version refreshed exactly
    // 12 hours before the open is not fresh.
    return m_oldestTimeToBeFresh < container.lastRefreshTime();
}

void TAGWaitForFresh::containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container, int32_t refreshType)
{
    // A network answer counts without looking at the time; a saved copy must pass isFresh,
    // otherwise the wait goes on.
    if (refreshType == TAGContainerRefreshTypeNetwork || isFresh(*container))
        m_containerOpener->callNotifiers(container);
}

void TAGWaitForFresh::containerRefreshFailure(
    const std::shared_ptr<TAGContainer>& container, int32_t, int32_t refreshType)
{
    if (refreshType == TAGContainerRefreshTypeNetwork)
        m_containerOpener->callNotifiers(container);
}
