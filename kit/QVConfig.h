#pragma once

#include "ns/Value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// The keys of the kits' configuration. Each constant's value is its own name.
inline constexpr const char* QVSocialSinaWeiboApiUrl = "QVSocialSinaWeiboApiUrl";
inline constexpr const char* QVSocialSinaWeiboAuthorizeUrl = "QVSocialSinaWeiboAuthorizeUrl";
inline constexpr const char* QVSocialSinaWeiboAppKey = "QVSocialSinaWeiboAppKey";
inline constexpr const char* QVSocialSinaWeiboAppSecret = "QVSocialSinaWeiboAppSecret";
inline constexpr const char* QVSocialSinaWeiboRedirectUrl = "QVSocialSinaWeiboRedirectUrl";
inline constexpr const char* QVSocialTencentWechatUrlScheme = "QVSocialTencentWechatUrlScheme";
inline constexpr const char* QVSocialTencentWeiboApiUrl = "QVSocialTencentWeiboApiUrl";
inline constexpr const char* QVSocialTencentWeiboAuthorizeUrl = "QVSocialTencentWeiboAuthorizeUrl";
inline constexpr const char* QVSocialTencentWeiboAppKey = "QVSocialTencentWeiboAppKey";
inline constexpr const char* QVSocialTencentWeiboAppSecret = "QVSocialTencentWeiboAppSecret";
inline constexpr const char* QVSocialTencentWeiboRedirectUrl = "QVSocialTencentWeiboRedirectUrl";
inline constexpr const char* QVSocialAppDisplayName = "QVSocialAppDisplayName";
inline constexpr const char* QVSocialSinaWeiboSignature = "QVSocialSinaWeiboSignature";
inline constexpr const char* QVSocialTencentWeiboSignature = "QVSocialTencentWeiboSignature";
inline constexpr const char* QVSocialMailSignature = "QVSocialMailSignature";
inline constexpr const char* QVSocialSMSSignature = "QVSocialSMSSignature";
inline constexpr const char* QVSocialWTFURL = "QVSocialWTFURL";
inline constexpr const char* QVSocialSystemNavigationBarTintColor = "QVSocialSystemNavigationBarTintColor";
inline constexpr const char* QVSocialCustomizSignInWebViewControllerNavigationBar
    = "QVSocialCustomizSignInWebViewControllerNavigationBar";
inline constexpr const char* QVSocialUIConfigEnableFeedbackView = "QVSocialUIConfigEnableFeedbackView";
inline constexpr const char* QVSocialImageCachePosition = "QVSocialImageCachePosition";
inline constexpr const char* QVSocialImageCacheFolder = "QVSocialImageCacheFolder";

inline constexpr const char* QVAppKitStoreURL = "QVAppKitStoreURL";
inline constexpr const char* QVAppStoreID = "QVAppStoreID";
inline constexpr const char* QVAppKitMoreLoveWechatThumb = "QVAppKitMoreLoveWechatThumb";
inline constexpr const char* QVMoreNavigationBarClass = "QVMoreNavigationBarClass";
inline constexpr const char* QVAppKitDonatePurchase1ProductID = "QVAppKitDonatePurchase1ProductID";
inline constexpr const char* QVAppKitDonatePurchase2ProductID = "QVAppKitDonatePurchase2ProductID";
inline constexpr const char* QVAppKitDonatePurchase3ProductID = "QVAppKitDonatePurchase3ProductID";

inline constexpr const char* QVKitUICustomizeNavigationBar = "QVKitUICustomizeNavigationBar";
inline constexpr const char* QVKitUICustomizeNavigationBarClass = "QVKitUICustomizeNavigationBarClass";
inline constexpr const char* QVKitUICustomizeNavBackground = "QVKitUICustomizeNavBackground";
inline constexpr const char* QVKitUICustomizeNavBackgroundLandscape = "QVKitUICustomizeNavBackgroundLandscape";
inline constexpr const char* QVKitUICustomizeNavTextColor = "QVKitUICustomizeNavTextColor";
inline constexpr const char* QVKitUICustomizeNavHeight = "QVKitUICustomizeNavHeight";
inline constexpr const char* QVKitUICustomizeBackgroundColor = "QVKitUICustomizeBackgroundColor";
inline constexpr const char* QVKitUIFixIOS7NavigationItemOffset = "QVKitUIFixIOS7NavigationItemOffset";
inline constexpr const char* QVKitUIDisableStatusBarAutoChange = "QVKitUIDisableStatusBarAutoChange";
inline constexpr const char* QVImageCachePosition = "QVImageCachePosition";
inline constexpr const char* QVImageCacheFolder = "QVImageCacheFolder";

inline constexpr const char* QVServerDefaultDomain = "QVServerDefaultDomain";
inline constexpr const char* QVServerDefaultPrefix = "QVServerDefaultPrefix";
inline constexpr const char* QVAppServiceName = "QVAppServiceName";
inline constexpr const char* QVAppIntVersion = "QVAppIntVersion";
inline constexpr const char* QVAnalyticsUsingVersion = "QVAnalyticsUsingVersion";
inline constexpr const char* QVAnalyticsDispatchInterval = "QVAnalyticsDispatchInterval";
inline constexpr const char* QVAnalyticsTrackingID = "QVAnalyticsTrackingID";
inline constexpr const char* QVTrackerKey = "QVTrackerKey";

// The kits' parameters, filled once by the application at start and read-only afterwards. The
// registry has no defaults: a key that was never registered reads as null, 0, NO or 0.0.
//
// Readers on any thread may read while a new set is given (a worker queued at launch may still be
// reading when a later fill arrives): each set given stays alive for the process and is swapped in
// whole, so a reader sees one set or the other and a value it was handed stays valid.
class QVConfig {
public:
    static QVConfig& defaultConfig();

    void setConfigs(ns::Dictionary);
    const ns::Dictionary& configs() const { return *m_configs.load(std::memory_order_acquire); }

    const ns::Value& objectForKey(std::string_view key) const;
    int64_t integerForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;

private:
    QVConfig();

    std::mutex m_lock; // Guards: m_given.
    // Every set ever given, so that references into an earlier one stay valid.
    std::vector<std::unique_ptr<const ns::Dictionary>> m_given;
    std::atomic<const ns::Dictionary*> m_configs;
};

// The user's choice, in the user defaults, to list every app of the maker on the More page, the
// ones already installed too.
inline constexpr const char* QVUserDefaultsHonorAllApps = "QVUserDefaultsHonorAllApps";
