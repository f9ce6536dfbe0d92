#pragma once

#include "ns/Value.h"

#include <optional>
#include <string>

inline constexpr const char* ADHandlerTodayInHistoryDidUpdateNotification
    = "VeltraneTodayInHistoryDidUpdateNotification";
// On the main thread, with the feed as user info: the kept today-in-history feed, read on a
// background queue for a loadTodayInHistory() that found it not decoded yet.
inline constexpr const char* ADHandlerKeptTodayInHistoryReadNotification = "VeltraneKeptTodayInHistoryRead";
inline constexpr const char* ADHandlerTestListDidUpdateNotification = "VeltraneTestListDidUpdateNotification";
// On the main thread, with the list as object: the kept test list, read on a background queue for a
// loadTestList() that found it not decoded yet.
inline constexpr const char* ADHandlerKeptTestListReadNotification = "VeltraneKeptTestListRead";
inline constexpr const char* ADHandlerTodayInHistoryLastUpdatedKey = "VeltraneTodayInHistoryLastUpdated";
inline constexpr const char* ADHandlerTestListLastUpdatedKey = "VeltraneTestListLastUpdatedKey";

// The today-in-history feed and the public test list, kept in the Caches folder and refreshed in
// the background. Each load answers at once with what is cached and starts a download unless one
// of that feed is in flight; the outcome is announced by notification. Main thread only.
class ADHandler {
public:
    // The kept feed when it is decoded already; one not decoded yet is read on a background queue
    // and announced by ADHandlerKeptTodayInHistoryReadNotification.
    static std::optional<ns::Dictionary> loadTodayInHistory();
    // The cached list when it holds an entry the screens can show (TestListEntry), else nothing.
    // A download replaces it only with such a list within TestListEntry::kMaxListSize. A cached
    // list not decoded yet is nothing here: it is read on a background queue and announced by
    // ADHandlerKeptTestListReadNotification.
    static std::optional<ns::Value> loadTestList();
    static void setOffsetOfAd(float);
    static float offsetOfAd();

    static std::string todayInHistoryPath();
    static std::string testListPath();
    static std::string todayInHistoryURL();
    static std::string testListURL();
    // The today-in-history server's host (with a port where needed).
    static void setTodayInHistoryHostForTesting(std::string);
    static bool isTodayInHistoryInFlightForTesting();
    static bool isTestListInFlightForTesting();
};
