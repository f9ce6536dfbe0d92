/*
 * Registers the usage tracker's analytics tracker for the configured version, after pointing it at
 * the collector named in the device's settings. The setting is read and parsed first, and
 * whichever branch runs then sets the destination before it registers. When no usable collector is
 * found the destination is left as it is and registration still goes ahead.
 */
#include "app/AnalyticsWiring.h"

#include "Analytics/ALTracker.h"
#include "Analytics/ALUsageTrackerBridge.h"
#include "Analytics/ANBatchingDispatcher.h"
#include "Analytics/ANUsageTrackerBridge.h"
#include "dev/Device.h"
#include "kit/QVTracker.h"
#include "ns/Format.h"

#include <charconv>

namespace {

struct Collector {
    std::string host;
    unsigned port { 80 };
};

// "host" or "host:port"; anything else names no collector.
std::optional<Collector> deviceCollector()
{
    auto& value = dev::Device::current().value(VLAnalyticsCollectorKey);
    if (!value.isString() || value.string().empty())
        return std::nullopt;
    const std::string& text = value.string();
    Collector collector;
    // The last colon splits the text: "stats.local:8080" gives the host "stats.local" and the
    // digits "8080". Without a colon the whole text is the host and the port stays 80.
    auto colon = text.rfind(':');
    collector.host = text.substr(0, colon);
    if (colon != std::string::npos) {
        auto digits = std::string_view(text).substr(colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), collector.port);
        // Parsing stops at the first character that is not a digit, so the end test refuses "80x".
        // "host:" fails for want of digits, and 65536 fits an unsigned, so it needs the range
        // test.
        if (error != std::errc() || end != digits.data() + digits.size() || collector.port == 0
            || collector.port > 65535)
            return std::nullopt;
    }
    if (collector.host.empty())
        return std::nullopt;
    return collector;
}

} // namespace

void registerSelectedAnalyticsTracker()
{
    auto collector = deviceCollector();
    if (QVTracker::currentAnalyticsVersion() == 0) {
        // The legacy tracker forgets its destination when it stops: it is given again before
        // every start.
        if (collector) {
            auto& tracker = ALTracker::sharedTracker();
            tracker.setDestinationHost(collector->host);
            tracker.setDestinationPort(collector->port);
        }
        // Only the registration is guarded against repeats; the destination above is set again on
        // every call.
        if (!QVTracker::analyticsTracker(QVAnalyticsGeneration::Legacy))
            ALUsageTrackerBridge::registerWithUsageTracker();
        return;
    }
    if (collector) {
        // The host "stats.local" with port 8080 gives "stats.local:8080/collect", and the two URLs
        // differ only in their scheme.
        auto address = ns::format("%@:%u/collect", collector->host, collector->port);
        ANBatchingDispatcher::setDefaultCollectionURLs("http://" + address, "https://" + address);
    }
    if (!QVTracker::analyticsTracker(QVAnalyticsGeneration::Version3))
        ANUsageTrackerBridge::registerWithUsageTracker();
}
