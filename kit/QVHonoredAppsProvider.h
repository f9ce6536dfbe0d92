#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

inline constexpr const char* QVHonoredInfoDidRefreshNotification = "QVHonoredInfoDidRefreshNotification";

// The honored-apps information of the maker's CDN (the maker's other apps, the More screen's
// layout, banners, a badge, tracking sections) and the apps sorted into installed and not installed.
// Values are read and replaced from several threads, always whole, under the provider's lock.
class QVHonoredAppsProvider {
public:
    using InfoCompletion = std::function<void(const std::optional<ns::Dictionary>&)>;
    using AppsCompletion = std::function<void(const ns::Dictionary&)>;

    static QVHonoredAppsProvider& defaultProvider();

    void getHonredInfoWithCompletion(InfoCompletion);
    void getHonredInfoWithCachePolicy(unsigned cachePolicy, InfoCompletion);
    // Loads from the network and posts QVHonoredInfoDidRefreshNotification with the information, or
    // with no object when the refresh failed (the earlier information is kept).
    void asyncRefreshHonredInfo();
    void getHonoredAppsWithCompletion(AppsCompletion);
    void getHonoredAppsWithCachePolicy(unsigned cachePolicy, AppsCompletion);
    void getAllAppsWithCompletion(AppsCompletion);
    void getInstalledAppsWithCompletion(AppsCompletion);

    std::optional<ns::Dictionary> honoredInfo() const;
    void setHonoredInfo(std::optional<ns::Dictionary>);
    // hnd_id to app entry: apps not installed, all sorted apps, installed apps.
    std::optional<ns::Dictionary> honoredApps() const;
    std::optional<ns::Dictionary> allApps() const;
    std::optional<ns::Dictionary> installedApps() const;

    // Sorts the information's "apps" by whether the platform can open each app's scheme.
    struct SortedApps {
        ns::Dictionary notInstalled;
        ns::Dictionary installed;
        ns::Dictionary all;
    };
    static SortedApps sortApps(const std::optional<ns::Dictionary>& info);

    // True while a load or a sort is on its way (until its completion has run).
    bool isBusyForTesting() const;
    // Drops the information and the sorted apps, as a newly started process has none.
    void resetForTesting();
    // Called on the sorting thread once a sort has its result and before it is stored, so a test
    // can hold one sort there while a later one ends.
    void setSortWillStoreHookForTesting(std::function<void()>);

private:
    QVHonoredAppsProvider() = default;

    mutable std::mutex m_lock;
    std::optional<ns::Dictionary> m_honoredInfo; // Guarded by m_lock.
    std::optional<ns::Dictionary> m_honoredApps; // Guarded by m_lock.
    std::optional<ns::Dictionary> m_allApps; // Guarded by m_lock.
    std::optional<ns::Dictionary> m_installedApps; // Guarded by m_lock.
    int m_operationsInFlight = 0; // Guarded by m_lock.
    uint64_t m_sortsStarted = 0; // Guarded by m_lock.
    // The number of the sort whose result is held (0: none yet). Guarded by m_lock.
    uint64_t m_storedSort = 0;
    std::function<void()> m_sortWillStoreHook; // Guarded by m_lock.

    void beginOperation();
    void endOperation();
};
