#include "runner/AnalyticsBridges.h"

#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANService.h"
#include "TagManager/Library/TAGDispatcher.h"

#include <mutex>

namespace {

// The pixel tag's hits go to the tag manager's dispatcher, made (with its thread and hit store) on
// the first hit rather than at start.
class HitSenderOverDispatcher final : public TAGHitSender {
public:
    void sendHitToUrl(const std::string& url) override { TAGDispatcher::instance()->sendHitToUrl(url); }
};

class TrackerOverAN final : public TAGAnalyticsTracker {
public:
    explicit TrackerOverAN(std::shared_ptr<ANTracker> tracker)
        : m_tracker(std::move(tracker))
    {
    }
    std::string name() const override { return m_tracker->name(); }
    // The tag takes fields such as an item's price from the data layer as numbers; the tracker
    // sends only strings, so numbers go as their text rather than being dropped.
    void send(const ns::Dictionary& hit) override
    {
        ns::Dictionary fields = hit;
        for (auto& [key, value] : fields) {
            if (value.isNumber())
                value = ANDictionaryBuilder::valueForNumber(value);
        }
        m_tracker->send(fields);
    }

private:
    const std::shared_ptr<ANTracker> m_tracker;
};

// The tag manager's logger as the analytics logger; both count levels 0 (none) to 4 (verbose).
class LoggerOverTAG final : public ANLogger {
public:
    explicit LoggerOverTAG(std::shared_ptr<TAGAnalyticsLogger> logger)
        : m_logger(std::move(logger))
    {
    }
    void verbose(const std::string& message) override { m_logger->verbose(message); }
    void info(const std::string& message) override { m_logger->info(message); }
    void warning(const std::string& message) override { m_logger->warning(message); }
    void error(const std::string& message) override { m_logger->error(message); }
    unsigned logLevel() const override { return unsigned(std::max<int32_t>(0, m_logger->logLevel())); }
    void setLogLevel(unsigned level) override { m_logger->setLogLevel(int32_t(std::min(level, 4u))); }

private:
    const std::shared_ptr<TAGAnalyticsLogger> m_logger;
};

} // namespace

std::shared_ptr<TAGAnalyticsTracker> TAGAnalyticsServiceOverAN::trackerWithTrackingId(const std::string& trackingId)
{
    auto tracker = ANService::sharedInstance().trackerWithTrackingId(trackingId);
    if (!tracker)
        return nullptr;
    return std::make_shared<TrackerOverAN>(std::move(tracker));
}

void TAGAnalyticsServiceOverAN::removeTrackerByName(const std::string& name)
{
    ANService::sharedInstance().removeTrackerByName(name);
}

void TAGAnalyticsServiceOverAN::setLogger(std::shared_ptr<TAGAnalyticsLogger> logger)
{
    ANService::sharedInstance().setLogger(logger ? std::make_shared<LoggerOverTAG>(std::move(logger)) : nullptr);
}

void registerAnalyticsAtProcessStart()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TAGAnalyticsService::setShared(std::make_shared<TAGAnalyticsServiceOverAN>());
        TAGHitSender::setShared(std::make_shared<HitSenderOverDispatcher>());
    });
}
