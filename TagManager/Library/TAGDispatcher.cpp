/*
 * Takes hit URLs, throttles and stores them, and sends them in batches from TAGThread. A change of
 * stored hits, reachability or interval ends in reactToConditionChange(), which starts or stops a
 * repeating timer; the timer calls dispatch(), which fetches a batch and sends each hit.
 * hitRequestFinished() then deletes the hit or leaves it stored for a later batch. m_operations
 * holds the requests in flight, and no new batch starts until it is empty.
 */
#include "TagManager/Library/TAGDispatcher.h"

#include "TagManager/Library/TAGDataProvider.h"
#include "TagManager/Library/TAGDispatchUtil.h"
#include "TagManager/Library/TAGNetworking.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "cd/ManagedObject.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/DispatchQueue.h"
#include "ns/Format.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"

std::shared_ptr<TAGRateLimiter> TAGRateLimiter::rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken)
{
    return std::shared_ptr<TAGRateLimiter>(new TAGRateLimiter(maxTokens, secondsPerToken));
}

double TAGRateLimiter::tokens() const
{
    std::lock_guard guard(m_lock);
    return m_tokens;
}

bool TAGRateLimiter::tokenAvailable()
{
    {
        std::lock_guard guard(m_lock);
        // With a period of zero or less each call is refused, which also keeps the division below
        // from dividing by zero.
        if (m_secondsPerToken > 0) {
            double now = ns::Clock::current().now();
            // Refills by elapsed time, fractions included, up to the maximum. At 2 seconds per
            // token, 10 tokens become 13 after 6 seconds.
            if (m_tokens < m_maxTokens)
                m_tokens = std::min(m_maxTokens, m_tokens + (now - m_lastTrackTime) / m_secondsPerToken);
            m_lastTrackTime = now;
            if (m_tokens >= 1) {
                m_tokens -= 1;
                return true;
            }
        }
    }
    // The warning is given after m_lock is released, so the logger does not run under it.
    if (auto owner = m_owner.lock()) {
        if (auto logger = owner->logger())
            logger->warning("Excessive tracking detected and throttled.");
    }
    return false;
}

std::shared_ptr<TAGDispatcher> TAGDispatcher::instance()
{
    static ns::OnceFlag s_once;
    static std::shared_ptr<TAGDispatcher>* s_instance;
    ns::dispatchOnce(s_once, [] { s_instance = new std::shared_ptr<TAGDispatcher>(create()); });
    return *s_instance;
}

std::shared_ptr<TAGDispatcher> TAGDispatcher::create()
{
    std::shared_ptr<TAGDispatcher> dispatcher(new TAGDispatcher);
    // Lets through at most 60 hits in a burst, then on average one every two seconds.
    dispatcher->m_rateLimiter = TAGRateLimiter::rateLimiterWithMaxTokens(60, 2.0);
    dispatcher->m_rateLimiter->setOwner(dispatcher);
    dispatcher->m_store = TAGDataProvider::create();
    dispatcher->m_network = TAGNetworking::create();
    // The dispatcher owns the store and the network, so a strong capture in their observers would
    // form a cycle and keep all three alive.
    std::weak_ptr<TAGDispatcher> weak = dispatcher;
    auto changed = [weak] {
        if (auto self = weak.lock())
            self->conditionChanged();
    };
    dispatcher->m_store->setHasHitsObserver(changed);
    dispatcher->m_network->setIsReachableObserver(changed);
    dispatcher->initialDispatch();
    return dispatcher;
}

TAGDispatcher::~TAGDispatcher()
{
    m_store->setHasHitsObserver(nullptr);
    m_network->setIsReachableObserver(nullptr);
    TAGDispatchUtil::runLoop()->cancelPerformRequests(this);
    if (m_timer)
        m_timer->invalidate();
}

std::shared_ptr<TAGLogger> TAGDispatcher::logger() const
{
    std::lock_guard guard(m_lock);
    return m_logger.lock();
}

void TAGDispatcher::setLogger(std::weak_ptr<TAGLogger> logger)
{
    std::lock_guard guard(m_lock);
    m_logger = std::move(logger);
}

void TAGDispatcher::setWrapperUrl(std::optional<std::string> url)
{
    std::lock_guard guard(m_lock);
    m_wrapperUrl = std::move(url);
}

void TAGDispatcher::setWrapperQueryParameter(std::optional<std::string> name)
{
    std::lock_guard guard(m_lock);
    m_wrapperQueryParameter = std::move(name);
}

void TAGDispatcher::setDispatchInterval(double seconds)
{
    // Stored before the reaction is queued, so that reactToConditionChange() compares the timer
    // with the new interval.
    m_dispatchInterval.store(seconds);
    conditionChanged();
}

bool TAGDispatcher::canDispatch() const { return m_network->isReachable() && m_store->hasHits(); }

// An interval of zero or less stops only timed sending; dispatch() itself checks canDispatch() and
// still works when called directly.
bool TAGDispatcher::canScheduleDispatch() const { return dispatchInterval() > 0 && canDispatch(); }

void TAGDispatcher::sendHitToUrl(const std::string& url)
{
    // A throttled hit is dropped here, before it reaches the store, and is not retried.
    if (!m_rateLimiter->tokenAvailable())
        return;
    std::string dispatchUrl = url;
    {
        std::lock_guard guard(m_lock);
        // Wrapping needs both settings; otherwise the URL is stored as given. It happens before
        // storing, so a later change of wrapper does not touch hits already waiting.
        if (m_wrapperUrl && m_wrapperQueryParameter)
            dispatchUrl
                = ns::format("%@?%@=%@", *m_wrapperUrl, *m_wrapperQueryParameter, TAGValueEscapeUtil::urlEncode(url));
    }
    TAGLog::verbose("Dispatch url: " + dispatchUrl);
    m_store->addHitWithURLString(dispatchUrl);
}

void TAGDispatcher::initialDispatch()
{
    std::weak_ptr<TAGDispatcher> weak = weak_from_this();
    // The raw address serves only as the key by which cancelPerformRequests() finds this request;
    // the weak pointer decides whether the dispatcher is still there.
    const void* target = this;
    TAGDispatchUtil::background(
        [weak, target] {
            TAGDispatchUtil::runLoop()->performAfterDelay(
                1.0,
                [weak] {
                    if (auto self = weak.lock())
                        self->timerFired();
                },
                target);
        },
        TAGWait::No);
}

void TAGDispatcher::conditionChanged()
{
    std::weak_ptr<TAGDispatcher> weak = weak_from_this();
    TAGDispatchUtil::background(
        [weak] {
            if (auto self = weak.lock())
                self->reactToConditionChange();
        },
        TAGWait::No);
}

void TAGDispatcher::reactToConditionChange()
{
    bool old = m_lastCanScheduleDispatch;
    bool now = canScheduleDispatch();
    m_lastCanScheduleDispatch = now;
    // The store's observer also fires when hasHits keeps its value, and restarting the timer each
    // time would keep pushing its next firing back. The second test catches a new interval while
    // sending stays possible: a 120-second timer is replaced when the interval becomes 30.
    if (old != now || (old && timerInterval() != dispatchInterval()))
        rescheduleDispatch();
}

void TAGDispatcher::rescheduleDispatch()
{
    std::weak_ptr<TAGDispatcher> weak = weak_from_this();
    TAGDispatchUtil::background(
        [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            // Drops the delayed first dispatch if it is still pending, so that from here on only
            // the timer triggers timed sending.
            TAGDispatchUtil::runLoop()->cancelPerformRequests(self.get());
            self->cancelTimer();
            if (self->canScheduleDispatch())
                self->startTimer();
        },
        TAGWait::No);
}

void TAGDispatcher::startTimer()
{
    std::weak_ptr<TAGDispatcher> weak = weak_from_this();
    m_timer = ns::Timer::create(dispatchInterval(), ns::Timer::Repeats::Yes, [weak](ns::Timer&) {
        if (auto self = weak.lock())
            self->timerFired();
    });
    TAGDispatchUtil::runLoop()->addTimer(m_timer, ns::RunLoopCommonModes);
}

void TAGDispatcher::cancelTimer()
{
    // Dropping the pointer alone would not take the timer off the run loop, which can hold its own
    // reference.
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
}

// Without a timer the 0 differs from any positive interval, so reactToConditionChange() sees a
// missing timer as one to be made.
double TAGDispatcher::timerInterval() const { return m_timer ? m_timer->interval() : 0; }

size_t TAGDispatcher::operationCount() const
{
    size_t count = 0;
    // The block writes to a local by reference, so the call must wait for it to finish.
    TAGDispatchUtil::background([&] { count = m_operations.size(); }, TAGWait::Yes);
    return count;
}

void TAGDispatcher::timerFired()
{
    if (canScheduleDispatch())
        dispatch();
}

void TAGDispatcher::dispatch()
{
    auto self = shared_from_this();
    TAGDispatchUtil::background(
        [self] {
            // Hits in flight are still in the store; a second fetch now would hand them out and
            // send them twice.
            if (!self->m_operations.empty() || !self->canDispatch())
                return;
            std::weak_ptr<TAGDispatcher> weak = self;
            // The fetch also sets hasHits again. If it finds nothing, the store's observer leads
            // back to rescheduleDispatch(), which stops the timer.
            self->m_store->fetchHitsWithLimit(
                self->maxRequestsPerDispatch(), [weak](const std::vector<std::shared_ptr<cd::ManagedObject>>& hits) {
                    auto self = weak.lock();
                    if (!self || !self->m_operations.empty())
                        return;
                    for (const auto& hit : hits) {
                        auto operation = self->m_network->sendURL(
                            hit->stringValue("dispatchURL"), [weak, hit](TAGNetOperation& finished) {
                                if (auto self = weak.lock())
                                    self->hitRequestFinished(
                                        std::static_pointer_cast<TAGNetOperation>(finished.shared_from_this()), hit);
                            });
                        self->m_operations.insert(operation);
                    }
                });
        },
        TAGWait::No);
}

void TAGDispatcher::hitRequestFinished(
    const std::shared_ptr<TAGNetOperation>& operation, const std::shared_ptr<cd::ManagedObject>& hit)
{
    auto status = operation->responseStatusCode();
    std::string url = hit->stringValue("dispatchURL");
    // A missing status, as well as one outside 200 to 299, falls through to the failure branches.
    if (status && *status >= 200 && *status <= 299) {
        TAGLog::verbose("Successfully sent hit: " + url);
        m_store->deleteHits({ hit });
    } else if (auto firstFailure = hit->dateValue("dispatchTime");
               firstFailure && -firstFailure->timeIntervalSinceNow() > kMaxFailureAge) {
        // Given up: the hit is deleted unsent, even if this request was cancelled or the network
        // is down.
        m_store->deleteHits({ hit });
    } else if (!operation->isCancelled() && m_network->isReachable()) {
        TAGLog::verbose("Failed to send hit: " + url);
        m_store->updateFailedHits({ hit });
    }
    // Done for each outcome, since one operation left behind would block dispatch() from starting
    // another batch.
    m_operations.erase(operation);
}
