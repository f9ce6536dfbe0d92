#include "AppTestSupport.h"

#include "app/model/NSDate+Dovetta.h"
#include "kit/QVConfig.h"
#include "ns/String.h"
#include "ns/TimeZone.h"
#include "ns/UserDefaults.h"

#include <gtest/gtest.h>

TEST(ConfigRegistration, TheKitsReadWhatTheApplicationRegistered)
{
    apptest::Device device;
    auto& config = QVConfig::defaultConfig();
    EXPECT_EQ(config.integerForKey(QVAppIntVersion), 11);
    EXPECT_EQ(config.objectForKey(QVAppServiceName).string(), "ivelt");
    EXPECT_EQ(config.objectForKey(QVServerDefaultPrefix).string(), "app");
    EXPECT_FALSE(config.objectForKey(QVServerDefaultDomain).string().empty());
    // Registered as 0: the legacy tracker, not the version-3 one an absent key would select.
    EXPECT_FALSE(config.objectForKey(QVAnalyticsUsingVersion).isNull());
    EXPECT_EQ(config.integerForKey(QVAnalyticsUsingVersion), 0);
    EXPECT_EQ(config.doubleForKey(QVAnalyticsDispatchInterval), 10.0);
    EXPECT_EQ(config.objectForKey(QVAnalyticsTrackingID).string(), "UA-12345678-1");
    EXPECT_EQ(config.objectForKey(QVTrackerKey).string().size(), 8u);
    EXPECT_EQ(config.objectForKey(QVSocialWTFURL).string(), "/api/json/wtf?ver=iphone");
    EXPECT_EQ(config.objectForKey(QVMoreNavigationBarClass).string(), "VLNavigationBar");
    EXPECT_TRUE(config.boolForKey(QVSocialUIConfigEnableFeedbackView));
    EXPECT_FALSE(config.boolForKey(QVKitUICustomizeNavigationBar));
    EXPECT_TRUE(config.boolForKey(QVKitUIDisableStatusBarAutoChange));
    EXPECT_EQ(config.doubleForKey(QVKitUICustomizeNavHeight), 44.0);
    EXPECT_EQ(config.integerForKey(QVImageCachePosition), 2);
    EXPECT_EQ(config.objectForKey(QVSocialSinaWeiboAppKey).string(), "563018247");
    EXPECT_EQ(config.objectForKey(QVSocialTencentWechatUrlScheme).string(), "wx3c7e19a05bd284f6");
    EXPECT_EQ(config.objectForKey(QVSocialMailSignature).string(), "");
    auto store = config.objectForKey(QVAppKitStoreURL).string();
    EXPECT_TRUE(ns::hasPrefix(store, "http://")) << store;
    EXPECT_TRUE(ns::hasSuffix(store, "/app/id" + config.objectForKey(QVAppStoreID).string())) << store;
    EXPECT_EQ(config.objectForKey(QVSocialSMSSignature).string(), "--「韦朗 · Veltrane」 " + store);
    auto signature = config.objectForKey(QVSocialSinaWeiboSignature).string();
    EXPECT_TRUE(ns::hasPrefix(signature, "#韦朗Veltrane# http://")) << signature;
    EXPECT_TRUE(ns::containsString(signature, "/cn/app/id")) << signature;
    EXPECT_EQ(config.objectForKey(QVSocialTencentWeiboSignature).string(), signature);
    for (const char* unregistered : { QVKitUICustomizeNavBackground, QVKitUICustomizeNavBackgroundLandscape,
             QVKitUICustomizeNavigationBarClass, QVSocialSystemNavigationBarTintColor })
        EXPECT_TRUE(config.objectForKey(unregistered).isNull()) << unregistered;
    EXPECT_EQ(config.configs().size(), 44u);
}

TEST(ConfigRegistration, TheSettingsDefaultsAreRegisteredNotStored)
{
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Asia/Shanghai"));
    apptest::Device device;
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.integerForKey("com.quorvel.veltrane.settings.badge"), 2);
    EXPECT_EQ(defaults.doubleForKey("com.quorvel.veltrane.settings.notification.class.begin.time"), 600.0);
    EXPECT_TRUE(defaults.boolForKey("com.quorvel.veltrane.settings.notification.exam"));
    EXPECT_TRUE(defaults.boolForKey("com.quorvel.veltrane.settings.firstuseicloud"));
    // 21:00 on the base day, 2001-01-01 in Shanghai.
    EXPECT_EQ(
        defaults.objectForKey("com.quorvel.veltrane.settings.notification.class.time").date(), ns::Date(13 * 3600));
    EXPECT_EQ(
        defaults.objectForKey("com.quorvel.veltrane.settings.firstrun").date(), ns::Date(apptest::kWednesdayMorning));
    EXPECT_TRUE(defaults.objectForKey("VeltraneCurrentVeltraneIDKey").isNull());
    defaults.setInteger(0, "com.quorvel.veltrane.settings.badge");
    EXPECT_EQ(defaults.integerForKey("com.quorvel.veltrane.settings.badge"), 0);
}
