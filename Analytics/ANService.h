#pragma once

#include "Analytics/ANLogger.h"
#include "Analytics/ANTracker.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class ANBatchingDispatcher;
namespace ns {
class Thread;
}

// The process's entry to version-3 analytics: named trackers, the default tracker, the dispatcher
// and the flags that govern sending. Its operations may be called from any thread.
class ANService {
public:
    static ANService& sharedInstance();

    // The tracker of that name (its white space trimmed), made on first use with "&tid" set to the
    // tracking id; the first one made becomes the default tracker. Nothing for an empty name.
    std::shared_ptr<ANTracker> trackerWithName(std::string_view name, std::string_view trackingId);
    std::shared_ptr<ANTracker> trackerWithTrackingId(std::string_view trackingId);
    // The default tracker is never kept alive by being the default: a removed tracker stops being it.
    std::shared_ptr<ANTracker> defaultTracker();
    void setDefaultTracker(const std::shared_ptr<ANTracker>&);
    void removeTrackerByName(std::string_view name);
    std::map<std::string, std::shared_ptr<ANTracker>> trackers();

    std::optional<std::string> clientId();
    double dispatchInterval();
    // Seconds; 0 or less: only dispatch() sends.
    void setDispatchInterval(double seconds);
    void dispatch();
    bool trackUncaughtExceptions();
    void setTrackUncaughtExceptions(bool);
    bool dryRun();
    void setDryRun(bool);
    bool optOut();
    // Opting out drops new hits and deletes the stored ones.
    void setOptOut(bool);
    std::shared_ptr<ANLogger> logger();
    void setLogger(std::shared_ptr<ANLogger>);
    // Every line of the analytics code goes to this logger.
    static std::shared_ptr<ANLogger> sharedLogger();

    // Made on first use.
    std::shared_ptr<ANBatchingDispatcher> dispatcher();
    // Stored hits or a request under way.
    bool hasPendingHits();
    // Back to the starting state: no trackers, no dispatcher, both store files deleted. The flags
    // and the logger stay.
    void reset();

    static std::shared_ptr<ns::Thread> thread();

private:
    ANService();
    // m_lock held.
    std::shared_ptr<ANBatchingDispatcher> dispatcherLocked();

    std::recursive_mutex m_lock; // Guards every field below.
    std::map<std::string, std::shared_ptr<ANTracker>, std::less<>> m_trackers;
    std::weak_ptr<ANTracker> m_defaultTracker;
    std::shared_ptr<ANBatchingDispatcher> m_dispatcher;
    bool m_trackUncaughtExceptions { false };
    bool m_dryRun { false };
    bool m_optOut { false };
};
