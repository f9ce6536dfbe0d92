#include "kit/QVConfig.h"

#include <gtest/gtest.h>

TEST(QVConfig, EveryKeyIsAbsentBeforeTheFill)
{
    auto& config = QVConfig::defaultConfig();
    for (const char* key :
        { QVAppIntVersion, QVServerDefaultDomain, QVAnalyticsUsingVersion, QVTrackerKey, "anything" }) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(config.objectForKey(key).isNull());
        EXPECT_EQ(config.integerForKey(key), 0);
        EXPECT_FALSE(config.boolForKey(key));
        EXPECT_EQ(config.doubleForKey(key), 0.0);
    }
}

TEST(QVConfig, TypedGettersConvertWithTheValuesOwnConversions)
{
    struct Case {
        const char* key;
        ns::Value value;
        int64_t integer;
        bool boolean;
        double real;
    } cases[] = {
        { "ten", ns::Value(10), 10, true, 10.0 },
        { "ten as text", ns::Value("10"), 10, true, 10.0 },
        { "leading number", ns::Value("12abc"), 12, true, 12.0 },
        { "zero as text", ns::Value("0"), 0, false, 0.0 },
        { "yes text", ns::Value("YES"), 0, true, 0.0 },
        { "real", ns::Value(2.75), 2, true, 2.75 },
        { "false", ns::Value(false), 0, false, 0.0 },
        { "zero", ns::Value(0u), 0, false, 0.0 },
    };
    ns::Dictionary configs;
    for (auto& c : cases)
        configs.set(c.key, c.value);
    QVConfig::defaultConfig().setConfigs(configs);
    for (auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto& config = QVConfig::defaultConfig();
        EXPECT_EQ(config.objectForKey(c.key), c.value);
        EXPECT_EQ(config.integerForKey(c.key), c.integer);
        EXPECT_EQ(config.boolForKey(c.key), c.boolean);
        EXPECT_DOUBLE_EQ(config.doubleForKey(c.key), c.real);
    }
    EXPECT_TRUE(QVConfig::defaultConfig().objectForKey("missing").isNull());
}

TEST(QVConfig, KeysAreTheirOwnNames)
{
    EXPECT_STREQ(QVAppIntVersion, "QVAppIntVersion");
    EXPECT_STREQ(
        QVSocialCustomizSignInWebViewControllerNavigationBar, "QVSocialCustomizSignInWebViewControllerNavigationBar");
    EXPECT_STREQ(QVMoreNavigationBarClass, "QVMoreNavigationBarClass");
}
