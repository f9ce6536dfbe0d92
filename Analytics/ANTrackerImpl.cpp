/*
 * Keeps the fields of one tracker and turns each send into a separate model for the dispatcher.
 * set(), get() and send() record the call as use and forward to the "an_" methods, which do the
 * work and which internal callers use directly. an_send() checks the sending credit and copies the
 * model with the hit's fields under the lock, then queues the copy after releasing it. Later
 * changes to the tracker therefore do not alter a hit already queued.
 */
#include "Analytics/ANTrackerImpl.h"

#include "Analytics/ANLogger.h"
#include "ns/Clock.h"

ANTracker::~ANTracker() = default;
ANDispatchSender::~ANDispatchSender() = default;

ANTrackerImpl::ANTrackerImpl(std::shared_ptr<ANDispatchSender> dispatcher, std::string name)
    : m_dispatcher(std::move(dispatcher))
    , m_name(std::move(name))
{
}

std::shared_ptr<ANTrackerImpl> ANTrackerImpl::trackerWithDispatcher(
    std::shared_ptr<ANDispatchSender> dispatcher, std::string name)
{
    // Refusing here is what lets an_send() use m_dispatcher without a test.
    if (!dispatcher) {
        ANLog::line(ANLogger::Error, "-[ANTrackerImpl initWithDispatcher:name:]", "ANTrackerImpl", 65,
            "initialization failed: dispatcher is required.");
        return nullptr;
    }
    return std::make_shared<ANTrackerImpl>(std::move(dispatcher), std::move(name));
}

void ANTrackerImpl::set(std::string_view key, const std::optional<std::string>& value)
{
    m_usageTracker.trackInstanceAction("set:value:");
    an_set(key, value);
}

void ANTrackerImpl::an_set(std::string_view key, const std::optional<std::string>& value)
{
    std::lock_guard guard(m_lock);
    // A missing value is stored as null, not erased, so it hides a default such as "&an" and keeps
    // "&cid" from being worked out.
    m_model.setObject(key, value ? ns::Value(*value) : ns::Value());
}

void ANTrackerImpl::an_set(const ns::Dictionary& fields)
{
    for (const auto& [key, value] : fields) {
        std::lock_guard guard(m_lock);
        m_model.setObject(key, value);
    }
}

std::optional<std::string> ANTrackerImpl::get(std::string_view key)
{
    m_usageTracker.trackInstanceAction("get:");
    return an_get(key);
}

std::optional<std::string> ANTrackerImpl::an_get(std::string_view key)
{
    std::lock_guard guard(m_lock);
    auto value = m_model.objectForKey(key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->string();
}

void ANTrackerImpl::send(const ns::Dictionary& fields)
{
    m_usageTracker.trackInstanceAction("send:");
    an_send(fields);
}

void ANTrackerImpl::an_send(const ns::Dictionary& fields)
{
    // Only the hit's own fields are looked at; a "&t" set on the tracker does not count. A missing
    // type is logged, and the hit still goes on.
    const ns::Value& typeValue = fields.get("&t");
    const std::string type = typeValue.isString() ? typeValue.string() : std::string();
    if (type.empty())
        ANLog::line(ANLogger::Warning, "-[ANTrackerImpl an_send:]", "ANTrackerImpl", 143, "Bad or missing hit type.");
    std::unique_ptr<ANTrackerModel> hit;
    {
        std::lock_guard guard(m_lock);
        // For commerce hits the second test is not evaluated, so they neither take a credit nor
        // move the time of the last hit.
        bool commerce = type == "transaction" || type == "item";
        if (!commerce && shouldRateLimit()) {
            ANLog::line(ANLogger::Info, "-[ANTrackerImpl an_send:]", "ANTrackerImpl", 149,
                "Excessive tracking detected and throttled.");
            return;
        }
        // Written before the copy so that the copy carries it. The hit's own fields are laid on
        // afterwards and could replace it.
        m_model.setObject("&_u", ANUsageTracker::getUsageSequence());
        hit = m_model.copyWithOverride(fields);
    }
    m_dispatcher->queueModel(std::move(hit));
}

bool ANTrackerImpl::shouldRateLimit()
{
    // an_send() already holds this lock when it calls; the mutex is recursive, so taking it again
    // does not block.
    std::lock_guard guard(m_lock);
    double now = ns::Clock::current().now();
    // A time of 0 means no hit yet, when the bucket is still full. With 0.2 credits left and 2
    // seconds gone, the refill of 1.0 gives 1.2: the hit passes and 0.2 remain.
    if (m_lastTrackTime != 0 && m_trackingCredits < kMaxCredits) {
        double elapsed = now - m_lastTrackTime;
        if (elapsed > 0)
            m_trackingCredits = std::min(kMaxCredits, m_trackingCredits + elapsed * kCreditsPerSecond);
    }
    // Moved on even when the hit is refused, because the time up to now has already been credited
    // and must not count twice. If the clock went back, nothing was added.
    m_lastTrackTime = now;
    if (m_trackingCredits >= 1.0) {
        m_trackingCredits -= 1.0;
        return false;
    }
    return true;
}

double ANTrackerImpl::trackingCredits() const
{
    std::lock_guard guard(m_lock);
    return m_trackingCredits;
}

double ANTrackerImpl::lastTrackTime() const
{
    std::lock_guard guard(m_lock);
    return m_lastTrackTime;
}
