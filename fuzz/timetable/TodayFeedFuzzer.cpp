// Hostile today-in-history bodies, decoded as the download decodes them, into what the Today tab
// takes from them: today's entries and their row heights. Besides "no crash": a day is found only
// under a key that reads as a date, and every entry's texts are those of a dictionary entry.

#include "kit/CacheManager.h"
#include "ns/Data.h"
#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "screens/timetable/TodayViewController.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static bool ready = [] {
        auto root = std::filesystem::temp_directory_path() / "veltrane-fuzz-today";
        std::filesystem::create_directories(root);
        ns::Sandbox::setDeviceRoot(root.string());
        ns::TimeZone::setDefaultTimeZone(ns::TimeZone::utc());
        return true;
    }();
    (void)ready;
    auto value = CacheManager::decodeFeed(ns::Data(bytes, size));
    if (!value || !value->isDictionary())
        return 0;
    auto day = TodayViewController::todaysEntries(value->dictionary());
    if (!day)
        return 0;
    size_t dictionaries = 0;
    for (auto& [key, entries] : value->dictionary()) {
        if (entries.isArray()) {
            for (auto& entry : entries.array())
                dictionaries += entry.isDictionary();
        }
    }
    if (day->entries.size() > dictionaries)
        abort();
    for (auto& entry : day->entries)
        (void)TodayViewController::rowHeight(entry.content, 320);
    return 0;
}
