/*
 * Checks what the application registers for the kits and in the user defaults when it starts, how
 * the configuration differs between a phone and a pad, and how a device is identified. Each test
 * starts an application device and reads values back through typed getters. Colours, images and
 * bar classes are held in wrapper objects, which objectAs returns and the tests unwrap. Where a
 * test needs another device it replaces the current one and, for the configuration, registers
 * again, because the values are chosen at registration.
 */
#include "AppTestSupport.h"
#include "ns/Bundle.h"

#include "dev/Device.h"
#include "kit/NSString+QVKit.h"
#include "kit/QVConfig.h"
#include "kit/UIDevice+QVKit.h"
#include "model/NSDate+Dovetta.h"
#include "model/UIDevice+IdentifierAddition.h"
#include "ns/Sandbox.h"
#include "ns/String.h"
#include "ns/TimeZone.h"
#include "ns/UUID.h"
#include "ns/UserDefaults.h"
#include "ui/BarItems.h"
#include "ui/ColorObject.h"
#include "ui/ImageObject.h"
#include "ui/NavigationBarClass.h"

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
    // A class is not a plain value, so a wrapper carries its name and makes bars of it; both are
    // checked, as the name alone would not show which bar comes out.
    auto barClass = config.objectForKey(QVMoreNavigationBarClass).objectAs<ui::NavigationBarClass>();
    ASSERT_TRUE(barClass);
    EXPECT_EQ(barClass->name(), "VLNavigationBar");
    EXPECT_EQ(barClass->makeBar()->className(), "VLNavigationBar");
    EXPECT_TRUE(config.boolForKey(QVSocialUIConfigEnableFeedbackView));
    EXPECT_FALSE(config.boolForKey(QVKitUICustomizeNavigationBar));
    EXPECT_TRUE(config.boolForKey(QVKitUIDisableStatusBarAutoChange));
    EXPECT_EQ(config.doubleForKey(QVKitUICustomizeNavHeight), 44.0);
    EXPECT_EQ(config.integerForKey(QVImageCachePosition), 2);
    EXPECT_EQ(config.objectForKey(QVSocialSinaWeiboAppKey).string(), "563018247");
    EXPECT_EQ(config.objectForKey(QVSocialTencentWechatUrlScheme).string(), "wx3c7e19a05bd284f6");
    // The application's own text for the mail signature, from its strings.
    auto mailSignature = ns::Bundle::mainBundle()->localizedStringForKey("Recommend via Email Sign", "");
    // A lookup that finds nothing gives back the key itself, so this shows the string exists
    // before it serves as the expected value.
    EXPECT_NE(mailSignature, "Recommend via Email Sign");
    EXPECT_EQ(config.objectForKey(QVSocialMailSignature).string(), mailSignature);
    auto store = config.objectForKey(QVAppKitStoreURL).string();
    EXPECT_TRUE(ns::hasPrefix(store, "http://")) << store;
    // The address has to end in the identifier registered under its own key, so the two cannot
    // drift apart.
    EXPECT_TRUE(ns::hasSuffix(store, "/app/id" + config.objectForKey(QVAppStoreID).string())) << store;
    // The message signature reads in the device's language (English here).
    EXPECT_EQ(config.objectForKey(QVSocialSMSSignature).string(), "-- Veltrane " + store);
    auto signature = config.objectForKey(QVSocialSinaWeiboSignature).string();
    EXPECT_TRUE(ns::hasPrefix(signature, "#Veltrane# http://")) << signature;
    EXPECT_TRUE(ns::containsString(signature, "/cn/app/id")) << signature;
    EXPECT_EQ(config.objectForKey(QVSocialTencentWeiboSignature).string(), signature);
    // These keys must be absent, not merely empty or false: isNull tells a missing value from one
    // registered as 0 or as empty text.
    for (const char* unregistered : { QVKitUICustomizeNavBackground, QVKitUICustomizeNavBackgroundLandscape,
             QVKitUICustomizeNavigationBarClass, QVSocialSystemNavigationBarTintColor })
        EXPECT_TRUE(config.objectForKey(unregistered).isNull()) << unregistered;
    // The total catches keys added or dropped that no check above names, so a new registration has
    // to raise it.
    EXPECT_EQ(config.configs().size(), 44u);
}

TEST(ConfigRegistration, TheSettingsDefaultsAreRegisteredNotStored)
{
    // The zone is set before the device starts, because the reminder time is registered as a
    // moment worked out from local time: 21:00 in Shanghai, eight hours ahead of UTC, is 13:00
    // UTC, or 13 * 3600 seconds after the reference date.
    test::RegionGuard region("Asia/Shanghai");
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
    // Storing 0 shows that a stored zero wins over the registered 2 and is not taken for a missing
    // value.
    defaults.setInteger(0, "com.quorvel.veltrane.settings.badge");
    EXPECT_EQ(defaults.integerForKey("com.quorvel.veltrane.settings.badge"), 0);
}

TEST(ConfigRegistration, ColoursAndImagesAreRegisteredAsColoursAndImages)
{
    apptest::Device device;
    auto& config = QVConfig::defaultConfig();
    auto text = config.objectForKey(QVKitUICustomizeNavTextColor).objectAs<ui::ColorObject>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->color(), cg::Color(1, 1, 1, 1));
    auto background = config.objectForKey(QVKitUICustomizeBackgroundColor).objectAs<ui::ColorObject>();
    ASSERT_TRUE(background);
    // Colour channels run from 0 to 1, so the 8-bit values are divided by 255; 244 becomes about
    // 0.957.
    EXPECT_EQ(background->color(), cg::Color(244 / 255.0, 245 / 255.0, 247 / 255.0, 1));
    auto thumb = config.objectForKey(QVAppKitMoreLoveWechatThumb).objectAs<ui::ImageObject>();
    ASSERT_TRUE(thumb);
    // The wrapper and the image inside it are asserted separately, because both are dereferenced
    // below.
    ASSERT_TRUE(thumb->image());
    EXPECT_EQ(thumb->image()->name(), "WeChatThumb");
    EXPECT_EQ(thumb->image()->size(), (cg::Size { 80, 80 }));
}

TEST(ConfigRegistration, APadRegistersThePadValues)
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    // Registration picks its values by the current device, so the pad has to be in place first.
    // Registering again replaces the phone's values in the same shared configuration.
    VLAppDelegate::registerConfig();
    auto& config = QVConfig::defaultConfig();
    EXPECT_EQ(config.objectForKey(QVAnalyticsTrackingID).string(), "UA-12345678-3");
    EXPECT_EQ(config.objectForKey(QVSocialWTFURL).string(), "/api/json/wtf?ver=hd");
    auto barClass = config.objectForKey(QVMoreNavigationBarClass).objectAs<ui::NavigationBarClass>();
    ASSERT_TRUE(barClass);
    EXPECT_EQ(barClass->makeBar()->className(), "IPNavigationBar");
    EXPECT_EQ(config.objectForKey(QVAppServiceName).string(), "ivelt"); // on the pad too
    // A device that names no idiom the system knows counts as a phone.
    test::TempDir root;
    test::python("import plistlib, sys; plistlib.dump({'idiom': 'watch'}, open(sys.argv[1], 'wb'))",
        { (root / "device.plist").string() });
    dev::Device::setCurrentForTesting(dev::Device::load(root.path().string()).value());
    EXPECT_EQ(dev::Device::current().userInterfaceIdiom(), dev::UserInterfaceIdiom::Unspecified);
    // This registers over the pad's values, so the tracking identifier can go from the ending -3
    // back to -1 only if the phone's values were chosen this time.
    VLAppDelegate::registerConfig();
    EXPECT_EQ(config.objectForKey(QVAnalyticsTrackingID).string(), "UA-12345678-1");
}

TEST(DeviceIdentifiers, TheGlobalIdentifierPrefersTheVendorIdentifier)
{
    apptest::Device device;
    // The vendor identifier is made once and kept in the device's folder.
    auto global = uniqueGlobalDeviceIdentifier();
    ASSERT_TRUE(global);
    EXPECT_TRUE(ns::UUID::fromString(*global)) << *global;
    EXPECT_EQ(uniqueGlobalDeviceIdentifier(), global);
    // Loaded afresh from the device's folder, so the comparison is with what was written there and
    // not with a value held in memory.
    auto reloaded = dev::Device::load(ns::Sandbox::deviceRoot());
    ASSERT_FALSE(reloaded.isError());
    EXPECT_EQ(reloaded.value().identifierForVendor(), global);
    // A system before 6.0 offers none: the digest of the hardware address instead (or nothing).
    test::TempDir root;
    test::python("import plistlib, sys; plistlib.dump({'systemVersion': '5.1'}, open(sys.argv[1], 'wb'))",
        { (root / "device.plist").string() });
    dev::Device::setCurrentForTesting(dev::Device::load(root.path().string()).value());
    EXPECT_EQ(uniqueGlobalDeviceIdentifier(), qv_uniqueGlobalDeviceIdentifier());
    // The other identifiers are the kit's, over the same interface.
    EXPECT_EQ(macaddress(), qv_macaddress());
    EXPECT_EQ(uniqueDeviceIdentifier(), qv_uniqueDeviceIdentifier());
    // print would add a line break to the digest; end='' keeps it out so that the two strings can
    // be equal.
    EXPECT_EQ(md5("Veltrane"), test::python("import hashlib; print(hashlib.md5(b'Veltrane').hexdigest(), end='')"));
    // The digest stops at the first zero byte, so these five bytes hash like "ab". The length is
    // passed because a string made from the literal alone would already end at that byte, and the
    // check would compare "ab" with itself.
    EXPECT_EQ(md5(std::string("ab\0cd", 5)), md5("ab"));
}
