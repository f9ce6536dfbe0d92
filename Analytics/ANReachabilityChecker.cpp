/*
 * Watches one host through a replaceable table of platform functions and tells a delegate when its
 * status changes. Starting creates a reference, attaches a callback and schedules it on the main
 * run loop; holding that reference is what makes the checker active, and stopping gives it back.
 * Incoming flags are reduced to a status and passed on only if it differs from the last. The
 * callback and the delegate are held weakly, so neither is kept alive from here.
 */
#include "Analytics/ANReachabilityChecker.h"

#include "Analytics/ANLogger.h"

ANReachabilityDelegate::~ANReachabilityDelegate() = default;

const ANReachabilityApi& ANReachabilityApi::platformDefault()
{
    static const ANReachabilityApi* s_api = new ANReachabilityApi {
        [](const std::string&) { return Reference(std::make_shared<int>(0)); },
        [](const Reference&, FlagsCallback) { return true; },
        [](const Reference&) { return true; },
        [](const Reference&) {},
        [](Reference& reference) { reference.reset(); },
    };
    return *s_api;
}

ANReachabilityChecker::ANReachabilityChecker(std::weak_ptr<ANReachabilityDelegate> delegate, std::string host)
    : m_api(ANReachabilityApi::platformDefault())
    , m_host(std::move(host))
    , m_delegate(std::move(delegate))
{
}

std::shared_ptr<ANReachabilityChecker> ANReachabilityChecker::create(
    std::weak_ptr<ANReachabilityDelegate> delegate, std::string host)
{
    if (host.empty()) {
        ANLog::line(ANLogger::Error, "-[ANReachabilityChecker initWithDelegate:withHost:]", "ANReachabilityChecker", 77,
            "Invalid host specified.");
        return nullptr;
    }
    return std::shared_ptr<ANReachabilityChecker>(new ANReachabilityChecker(std::move(delegate), std::move(host)));
}

ANReachabilityChecker::~ANReachabilityChecker() { stop(); }

bool ANReachabilityChecker::setReachabilityApi(const ANReachabilityApi& api)
{
    // A reference must be unscheduled and released by the same table that created it.
    if (isActive()) {
        ANLog::line(ANLogger::Error, "-[ANReachabilityChecker setReachabilityApi:]", "ANReachabilityChecker", 46,
            "Cannot change reachability API while reachability running; call stop first.");
        return false;
    }
    m_api = api;
    return true;
}

bool ANReachabilityChecker::start()
{
    if (isActive())
        return true;
    auto reference = m_api.createWithName(m_host);
    if (!reference)
        return false;
    // A strong capture could keep the checker alive through its own callback, and its destructor
    // would never stop the watch.
    std::weak_ptr<ANReachabilityChecker> weak = weak_from_this();
    if (!m_api.setCallback(reference,
            [weak](uint32_t flags) {
                if (auto self = weak.lock())
                    self->reachabilityFlagsChanged(flags);
            })
        || !m_api.scheduleWithMainRunLoop(reference)) {
        // The member is still unset here, so the checker stays inactive and can be started again.
        m_api.release(reference);
        return false;
    }
    m_reference = std::move(reference);
    return true;
}

void ANReachabilityChecker::stop()
{
    if (!isActive())
        return;
    // No flags map to Unknown, so after a restart the first report always reaches the delegate,
    // even with the same status as before.
    m_status = Unknown;
    m_api.unscheduleFromMainRunLoop(m_reference);
    m_api.release(m_reference);
    m_reference.reset();
}

void ANReachabilityChecker::reachabilityFlagsChanged(uint32_t flags)
{
    ANLog::line(ANLogger::Info, "-[ANReachabilityChecker reachabilityFlagsChanged:]", "ANReachabilityChecker", 159,
        "Reachability flags update: %#08X", flags);
    int status = statusForFlags(flags);
    if (status == m_status)
        return;
    // Stored first, so a delegate that asks the checker for its status sees the new one.
    m_status = status;
    if (auto delegate = m_delegate.lock())
        delegate->reachabilityStatusChanged(*this, status);
}

int ANReachabilityChecker::statusForFlags(uint32_t flags)
{
    if (!(flags & Reachable))
        return NotReachable;
    // A connection still to be made counts only if it can come up by itself. Reachable with
    // ConnectionRequired (6) is not reachable; adding ConnectionOnTraffic (14) makes it reachable,
    // and adding InterventionRequired (30) undoes that.
    if ((flags & ConnectionRequired)
        && (!(flags & (ConnectionOnTraffic | ConnectionOnDemand)) || (flags & InterventionRequired)))
        return NotReachable;
    return (flags & IsWWAN) ? ReachableViaWWAN : ReachableViaWiFi;
}
