/*
 * Checks the shared configuration object: absent keys, typed getters, the key constants, and
 * replacing the whole set while another thread reads. Three of the tests go through the one object
 * that defaultConfig() returns, so what one test sets is still there for the next in the same
 * process. The first test therefore has to run before any setConfigs call. The second leaves its
 * keys in place, and the last puts back the set it found.
 */
#include "kit/QVConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

TEST(QVConfig, EveryKeyIsAbsentBeforeTheFill)
{
    auto& config = QVConfig::defaultConfig();
    for (const char* key :
        { QVAppIntVersion, QVServerDefaultDomain, QVAnalyticsUsingVersion, QVTrackerKey, "anything" }) {
        SCOPED_TRACE(key);
        // Only the null value tells an absent key from a stored zero or false; the typed getters
        // answer 0, false and 0.0 for both.
        EXPECT_TRUE(config.objectForKey(key).isNull());
        EXPECT_EQ(config.integerForKey(key), 0);
        EXPECT_FALSE(config.boolForKey(key));
        EXPECT_EQ(config.doubleForKey(key), 0.0);
    }
}

TEST(QVConfig, TypedGettersConvertWithTheValuesOwnConversions)
{
    // Text converts by its leading number, so "12abc" gives 12 and 12.0, while "YES" gives 0 and
    // yet true. The real 2.75 is cut to 2, not rounded.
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

// A worker queued before a later fill may still be reading: it sees one whole set or the other,
// never a mix or a set being torn down, and what it was handed stays valid after the next fill.
TEST(QVConfig, AReaderOnAnotherThreadSeesOneWholeSetWhileANewOneIsGiven)
{
    auto& config = QVConfig::defaultConfig();
    ns::Dictionary saved = config.configs();
    // Number and name carry the same i, so a reader that finds 7 beside "set 8" has seen two fills
    // at once.
    auto setNumber = [](int64_t i) {
        ns::Dictionary set;
        set.set("number", ns::Value(i));
        set.set("name", ns::Value("set " + std::to_string(i)));
        return set;
    };
    config.setConfigs(setNumber(0));
    std::atomic<bool> done { false };
    std::atomic<int> mixed { 0 }, reads { 0 };
    const ns::Value* lastName = nullptr;
    int64_t lastNumber = -1;
    std::thread reader([&] {
        // The second condition makes the reader finish at least one pass even if the writer is
        // done first; otherwise lastName could stay null.
        while (!done.load() || reads.load() == 0) {
            const ns::Dictionary& set = config.configs();
            int64_t number = set.get("number").integerValue();
            const ns::Value& name = set.get("name");
            if (!name.isString() || name.string() != "set " + std::to_string(number))
                ++mixed;
            lastName = &name;
            lastNumber = number;
            ++reads;
        }
    });
    for (int64_t i = 1; i <= 200; ++i)
        config.setConfigs(setNumber(i));
    done = true;
    // lastName and lastNumber are plain variables, so they may be read here only after the join.
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    ASSERT_NE(lastName, nullptr);
    EXPECT_EQ(lastName->string(), "set " + std::to_string(lastNumber));
    config.setConfigs(saved);
}
