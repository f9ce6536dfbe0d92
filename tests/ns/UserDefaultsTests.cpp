#include "ns/UserDefaults.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ns::UserDefaults;
using ns::Value;

class UserDefaultsTest : public ::testing::Test {
protected:
    std::string file() const { return (m_dir.path() / "Preferences/test.plist").string(); }
    test::TempDir m_dir;
};

TEST_F(UserDefaultsTest, AbsentKeysReadNothing)
{
    UserDefaults defaults(file());
    EXPECT_TRUE(defaults.objectForKey("absent").isNull());
    EXPECT_FALSE(defaults.boolForKey("absent"));
    EXPECT_EQ(defaults.integerForKey("absent"), 0);
    EXPECT_EQ(defaults.doubleForKey("absent"), 0.0);
    EXPECT_FALSE(defaults.stringForKey("absent"));
    EXPECT_FALSE(defaults.arrayForKey("absent"));
    EXPECT_FALSE(defaults.dictionaryForKey("absent"));
    EXPECT_FALSE(defaults.dataForKey("absent"));
}

TEST_F(UserDefaultsTest, ConvertsBetweenKindsOnRead)
{
    UserDefaults defaults(file());
    struct Case {
        const char* what;
        Value stored;
        bool asBool;
        int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    const Case cases[] = {
        { "YES", Value(true), true, 1, 1.0, "1" },
        { "NO", Value(false), false, 0, 0.0, "0" },
        { "an integer", Value(42), true, 42, 42.0, "42" },
        { "zero", Value(0), false, 0, 0.0, "0" },
        { "a real", Value(2.75), true, 2, 2.75, "2.75" },
        { "a real below one", Value(0.5), false, 0, 0.5, "0.5" },
        { "a negative real", Value(-3.9), true, -3, -3.9, "-3.9" },
        { "the string YES", Value("YES"), true, 0, 0.0, "YES" },
        { "the string yes", Value("yes"), true, 0, 0.0, "yes" },
        { "the string true", Value("TRUE"), true, 0, 0.0, "TRUE" },
        { "the string NO", Value("NO"), false, 0, 0.0, "NO" },
        { "the string false", Value("false"), false, 0, 0.0, "false" },
        { "a decimal string", Value(" 12abc"), true, 12, 12.0, " 12abc" },
        { "a real string", Value("3.5"), true, 3, 3.5, "3.5" },
        { "a zero string", Value("0"), false, 0, 0.0, "0" },
        { "a word", Value("maybe"), false, 0, 0.0, "maybe" },
        { "a date", Value(ns::Date(100)), false, 0, 0.0, std::nullopt },
        { "data", Value(ns::Data::fromString("1")), false, 0, 0.0, std::nullopt },
        { "an array", Value::array({ 1 }), false, 0, 0.0, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(defaults.setObject(c.stored, "key"));
        EXPECT_EQ(defaults.boolForKey("key"), c.asBool);
        EXPECT_EQ(defaults.integerForKey("key"), c.asInteger);
        EXPECT_DOUBLE_EQ(defaults.doubleForKey("key"), c.asDouble);
        EXPECT_EQ(defaults.stringForKey("key"), c.asString);
        EXPECT_EQ(defaults.objectForKey("key"), c.stored);
    }
}

TEST_F(UserDefaultsTest, TypedSettersAndCollectionReaders)
{
    UserDefaults defaults(file());
    defaults.setDouble(2.5, "real");
    defaults.setInteger(7, "real");
    EXPECT_EQ(defaults.doubleForKey("real"), 7.0);
    defaults.setDouble(1800.0, "interval");
    EXPECT_EQ(defaults.integerForKey("interval"), 1800);
    defaults.setBool(true, "flag");
    EXPECT_TRUE(defaults.objectForKey("flag").isBool());

    Value list = Value::array({ "a", 1, true });
    Value map = Value::dictionary({ { "k", "v" } });
    ns::Data bytes = ns::Data::fromString("bytes");
    ASSERT_TRUE(defaults.setObject(list, "list"));
    ASSERT_TRUE(defaults.setObject(map, "map"));
    ASSERT_TRUE(defaults.setObject(Value(bytes), "data"));
    ASSERT_TRUE(defaults.setObject(Value(ns::Date(75600)), "date"));
    EXPECT_EQ(Value(*defaults.arrayForKey("list")), list);
    EXPECT_EQ(Value(*defaults.dictionaryForKey("map")), map);
    EXPECT_EQ(*defaults.dataForKey("data"), bytes);
    EXPECT_EQ(defaults.objectForKey("date").date(), ns::Date(75600));
    EXPECT_FALSE(defaults.arrayForKey("map"));
    EXPECT_FALSE(defaults.dictionaryForKey("list"));
    EXPECT_FALSE(defaults.dataForKey("list"));
}

TEST_F(UserDefaultsTest, RegisteredDefaultsLieUnderStoredValues)
{
    UserDefaults defaults(file());
    defaults.registerDefaults(
        ns::Dictionary { { "firstuse", Value(true) }, { "time", Value(ns::Date(75600)) }, { "count", Value(3) } });
    EXPECT_TRUE(defaults.boolForKey("firstuse"));
    EXPECT_EQ(defaults.objectForKey("time").date(), ns::Date(75600));

    defaults.setBool(false, "firstuse");
    EXPECT_FALSE(defaults.boolForKey("firstuse"));
    // Removing the stored value uncovers the registered one.
    defaults.removeObjectForKey("firstuse");
    EXPECT_TRUE(defaults.boolForKey("firstuse"));
    // Removing a registered key does nothing to it.
    defaults.removeObjectForKey("count");
    EXPECT_EQ(defaults.integerForKey("count"), 3);
    // Setting null removes too.
    defaults.setInteger(9, "count");
    ASSERT_TRUE(defaults.setObject(Value(), "count"));
    EXPECT_EQ(defaults.integerForKey("count"), 3);

    defaults.registerDefaults(ns::Dictionary { { "count", Value(4) } });
    EXPECT_EQ(defaults.integerForKey("count"), 4);
    EXPECT_TRUE(defaults.boolForKey("firstuse"));
    auto all = defaults.dictionaryRepresentation();
    EXPECT_EQ(all.get("count"), Value(4));
    EXPECT_TRUE(all.contains("time"));
}

TEST_F(UserDefaultsTest, RefusesValuesThatAreNotPropertyLists)
{
    UserDefaults defaults(file());
    defaults.setInteger(1, "key");
    EXPECT_FALSE(defaults.setObject(Value::array({ Value(), 1 }), "key"));
    EXPECT_FALSE(defaults.setObject(Value::dictionary({ { "inner", Value(std::make_shared<ns::Object>()) } }), "key"));
    EXPECT_EQ(defaults.integerForKey("key"), 1);
}

TEST_F(UserDefaultsTest, ManyThreadsReadAndWrite)
{
    UserDefaults defaults(file());
    defaults.registerDefaults(ns::Dictionary { { "shared", Value(0) } });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&defaults, t] {
            std::string own = "thread." + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                defaults.setInteger(i, own);
                defaults.setInteger(i, "shared");
                EXPECT_EQ(defaults.integerForKey(own), i);
                (void)defaults.stringForKey("shared");
                if (i % 100 == 0)
                    defaults.synchronize();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(defaults.integerForKey("thread." + std::to_string(t)), 499);
    EXPECT_EQ(defaults.integerForKey("shared"), 499);
}

} // namespace
