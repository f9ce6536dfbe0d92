#pragma once

#include "ns/Data.h"
#include "ns/Value.h"
#include "ui/AlertView.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ns {
class OperationQueue;
struct Notification;
}

inline constexpr const char* CacheManagerUpdateTabBadgeNotification = "updateTabBadge";
inline constexpr const char* CacheManagerUpdateAdsNotification = "updateAds";
// On the main thread, with the list as object: the kept ad list, read for a screen that asked
// before it was decoded (CacheManager::keptADList).
inline constexpr const char* CacheManagerKeptAdsReadNotification = "VeltraneKeptAdsRead";
inline constexpr const char* CacheManagerUpdateWeiboWTFNotification = "QVNotificationUpdateWeiboWTF";
inline constexpr const char* CacheManagerUpdateVersionAlertNotification = "QVNotificationUpdateVersionAlert";
inline constexpr const char* CacheManagerUpdateGoodiesNotification = "updateGoodies";
inline constexpr const char* CacheManagerUpdateOnTomorrowDayListNotification = "UpdateOnTomorrowDayList";
inline constexpr const char* CacheManagerUpdateOnThisDayListNotification = "UpdateOnThisDayList";
inline constexpr const char* CacheManagerGuideVideoURLKey = "com.quorvel.veltrane.notification.guide.video.URL";

// YES when the main screen has a scale of exactly 2.
bool isRetinaScreen();

// The application's download and cache service: the queues of its background downloads, three
// server feeds kept as files under Documents, the upgrade alert, the tab badges from the server's
// timestamps, a keyed-archive cache with expiry under Caches and the choice of picture URLs by
// screen scale.
class CacheManager : public std::enable_shared_from_this<CacheManager>, public ui::AlertViewDelegate {
public:
    using Selector = void (CacheManager::*)(const ns::Value&);

    static std::shared_ptr<CacheManager> sharedCacheManager();

    const std::shared_ptr<ns::OperationQueue>& asyncOperationsQueue() const { return m_asyncOperationsQueue; }
    const std::shared_ptr<ns::OperationQueue>& listOperationsQueue() const { return m_listOperationsQueue; }
    const std::shared_ptr<ns::OperationQueue>& shareQueue() const { return m_shareQueue; }
    std::optional<ns::Dictionary> updateInfo() const;

    void buildQueue();
    // Sends the selector with the argument to the manager in an operation of that priority on the
    // "async" queue, or on the list queue for any other name.
    void addAsyncOperation(Selector, ns::Value argument, int priority, const std::string& queueName);
    void addAsyncOperation(Selector, ns::Value argument, int priority);
    void addAsyncOperation(Selector, ns::Value argument);

    // At launch and on every return to the foreground.
    void initializationOps();

    std::optional<ns::Array> loadADListNeedsRefresh(bool refresh);
    // The screens' ad list, on the main thread: the kept list as far as it is decoded already. One
    // not decoded yet is read on a background queue and announced by
    // CacheManagerKeptAdsReadNotification; until then there is none, as while it downloads.
    std::optional<ns::Array> keptADList();
    void asyncADListNeedsRefresh(bool refresh);
    void refreshADList(const ns::Value& refresh);
    std::optional<ns::Array> loadWTFListNeedsRefresh(bool refresh);
    void asyncRefreshWTFListNeedsRefresh(bool refresh);
    void refreshWTFList(const ns::Value& refresh);
    static std::optional<ns::Dictionary> loadVersionInfoNeedsRefresh(bool refresh);
    void asyncRefreshVersionInfoNeedsRefresh(bool refresh);
    void refreshVersionInfo(const ns::Value& refresh);
    std::optional<ns::Dictionary> loadOnThisDayNeedsRefresh(bool refresh);
    void asyncOnThisDayNeedsRefresh(bool refresh);
    void refreshOnThisDay(const ns::Value& refresh);
    std::optional<ns::Dictionary> loadHonoredListNeedsRefresh(bool refresh);
    void asyncRefreshHonoredListNeedsRefresh(bool refresh);
    void refreshHonoredList(const ns::Value& refresh);
    void updateHonored(const ns::Notification&);

    static std::string buildRequestURLWithPath(const std::string& path);
    // The feeds' strict JSON decoder, as platform values; nothing for text that is not JSON.
    static std::optional<ns::Value> decodeFeed(const ns::Data&);
    // One blocking GET of a feed, under the kit's load policy (proxy, QVLoadPolicy::kMaxFeedLength,
    // deadline). Only a successful answer counts: an error page is no body.
    static std::optional<ns::Data> performGetRequestWithURL(const std::string& url);
    static bool isFileExists(const std::string& fileName, const std::string& folder);
    // Decides whether a downloaded body may replace the cached file.
    using BodyCheck = std::function<bool(const ns::Data&)>;
    static std::optional<ns::Data> loadFromCache(const std::string& url, const std::string& folder,
        const std::string& fileName, bool refresh, const BodyCheck& = {});
    static std::string getDocumentPath(const std::string& folder);

    void updateLastUpdatedBadge(const std::string& category, uint32_t timestamp, uint32_t num);
    void setLastVisitedTimestamp(const std::string& category);
    void setLastVisitedTimestamp(const std::string& category, int32_t time);
    void resetLastVisitedTimestamp(const std::string& category);
    static std::string getLastVisitedTimestampKey(const std::string& category);

    void updateAlert(const ns::Notification&);
    void updateAlertView();
    void openLink(const std::string& title, const std::string& message);
    void clickedButtonAtIndex(ui::AlertView&, int index) override;

    // The archive cache: one keyed archive per key under Library/Caches/veltrane.
    static void write(const std::string& key, const ns::Value& object, int32_t expire);
    static std::optional<ns::Value> get(const std::string& key);
    static void remove(const std::string& key);
    static std::string archiveCacheFolder();

    static int assetsLibraryAuthorizationStatus();
    bool isAuthorizedToAccessAlbum();
    void performAssetsLibraryAlert();

    static std::string retinaURL(const std::string& retinaURL, const std::string& normalURL);
    static bool checkInterfaceWithReachability();

    // The application's own build, which the server's version is compared with.
    static constexpr int64_t kApplicationIntVersion = 11;

private:
    CacheManager();

    std::shared_ptr<ns::OperationQueue> m_asyncOperationsQueue;
    std::shared_ptr<ns::OperationQueue> m_listOperationsQueue;
    std::shared_ptr<ns::OperationQueue> m_shareQueue;
    // Guards: m_updateInfo (written on a download thread, read by the alert on the main thread).
    mutable std::mutex m_lock;
    std::optional<ns::Dictionary> m_updateInfo;
    std::shared_ptr<ui::AlertView> m_alert;
};
