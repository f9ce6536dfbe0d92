#include "ns/UserDefaults.h"

#include "ns/Log.h"
#include "ns/Sandbox.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
    ns::LogCapture log;
    defaults.setInteger(1, "key");
    EXPECT_FALSE(defaults.setObject(Value::array({ Value(), 1 }), "key"));
    EXPECT_FALSE(defaults.setObject(Value::dictionary({ { "inner", Value(std::make_shared<ns::Object>()) } }), "key"));
    EXPECT_EQ(defaults.integerForKey("key"), 1);
    EXPECT_EQ(
        log.messages(), std::vector<std::string>(2, "Attempt to set a value that is not a property list for key key"));
}

// Setting a key to the value it has leaves the file alone; a value of another kind that reads the
// same (YES for 1, 2.0 for 2) is a change, and so is a key removed.
TEST_F(UserDefaultsTest, OnlyChangesRewriteTheFile)
{
    UserDefaults defaults(file());
    defaults.setInteger(1, "count");
    defaults.setObject(Value(ns::Array { Value("a"), Value(2) }), "list");
    defaults.setBool(false, "flag");
    ASSERT_TRUE(defaults.synchronize());
    auto inode = [&] { return std::filesystem::exists(file()) ? test::run({ "stat", "-c", "%i", file() }).out : ""; };
    struct Case {
        const char* what;
        std::function<void()> set;
        bool rewrites;
    };
    const Case cases[] = {
        { "the same integer", [&] { defaults.setInteger(1, "count"); }, false },
        { "the same array",
            [&] {
                defaults.setObject(Value(ns::Array { Value("a"), Value(2) }), "list");
            },
            false },
        { "the same Boolean", [&] { defaults.setBool(false, "flag"); }, false },
        { "an absent key removed", [&] { defaults.removeObjectForKey("absent"); }, false },
        { "a Boolean for the integer", [&] { defaults.setBool(true, "count"); }, true },
        { "a real for an integer in the array",
            [&] {
                defaults.setObject(Value(ns::Array { Value("a"), Value(2.0) }), "list");
            },
            true },
        { "another integer", [&] { defaults.setInteger(2, "count"); }, true },
        { "a key removed", [&] { defaults.removeObjectForKey("flag"); }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = inode();
        c.set();
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_EQ(inode() != before, c.rewrites);
    }
    EXPECT_EQ(test::python("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')))", { file() }),
        "{'count': 2, 'list': ['a', 2.0]}\n");
}

// A set that changes nothing here still wins over what another process wrote in the meantime, as a
// change would.
TEST_F(UserDefaultsTest, AnUnchangedSetStillOverridesAnotherProcessWrite)
{
    UserDefaults defaults(file());
    defaults.setInteger(1, "count");
    defaults.setBool(true, "flag");
    ASSERT_TRUE(defaults.synchronize());
    test::python(R"(
import plistlib, sys
with open(sys.argv[1], 'wb') as f:
    plistlib.dump({'count': 2, 'flag': True}, f, fmt=plistlib.FMT_XML)
)",
        { file() });
    defaults.setInteger(1, "count");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.integerForKey("count"), 1);
    EXPECT_EQ(test::python("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')))", { file() }),
        "{'count': 1, 'flag': True}\n");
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

namespace {

class StandardDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns::Sandbox::setDeviceRoot(m_device.path().string());
        ns::Sandbox::setApplicationIdentifier("com.quorvel.veltrane");
        UserDefaults::resetStandardUserDefaults();
    }
    std::string preferences() const
    {
        return m_device.path().string()
            + "/Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist";
    }
    test::ProcessResult helper(std::vector<std::string> arguments) const
    {
        std::vector<std::string> argv { "/usr/bin/env",
            std::string(ns::kDeviceRootEnvironmentVariable) + "=" + m_device.path().string(), NS_HELPER };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::run(argv);
    }
    test::TempDir m_device;
};

// The standard defaults belong to the device: another device root reads its own file, and the
// device before keeps its changes in its file.
TEST_F(StandardDefaultsTest, FollowTheDeviceRoot)
{
    UserDefaults::standardUserDefaults().setInteger(7, "launches");
    test::TempDir other;
    ns::Sandbox::setDeviceRoot(other.path().string());
    EXPECT_EQ(UserDefaults::standardUserDefaults().integerForKey("launches"), 0);
    EXPECT_EQ(UserDefaults::standardUserDefaults().path().rfind(other.path().string() + "/", 0), 0u);
    EXPECT_EQ(test::python(
                  "import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb'))['launches'])", { preferences() }),
        "7\n");
    ns::Sandbox::setDeviceRoot(m_device.path().string());
    EXPECT_EQ(UserDefaults::standardUserDefaults().integerForKey("launches"), 7);
}

TEST_F(StandardDefaultsTest, SurviveARestartAndArePlistlibReadable)
{
    auto& defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.path(), preferences());
    defaults.registerDefaults(ns::Dictionary { { "com.quorvel.veltrane.settings.firstuseicloud", Value(true) } });
    defaults.setBool(true, "FlitcastGuideIsShowd");
    defaults.setInteger(1800, "com.quorvel.veltrane.settings.notification.exam.time");
    defaults.setDouble(0.25, "ratio");
    ASSERT_TRUE(defaults.setObject(Value("\xE8\xAF\xBE\xE8\xA1\xA8"), "VeltraneCurrentVeltraneIDKey"));
    ASSERT_TRUE(defaults.setObject(Value(ns::Date(75600)), "com.quorvel.veltrane.settings.notification.class.time"));
    ASSERT_TRUE(defaults.setObject(Value(ns::Data::fromString("\x01\x02")), "token"));
    ASSERT_TRUE(defaults.setObject(Value::array({ "a", Value::dictionary({ { "n", 1 } }) }), "list"));
    ASSERT_TRUE(defaults.synchronize());

    // Python reads the file the platform's way; the registered default is not in it.
    std::string seen = test::python(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    data = f.read()
d = plistlib.loads(data)
print(data[:8])
for k in sorted(d):
    print(k, type(d[k]).__name__, repr(d[k]))
)",
        { preferences() });
    EXPECT_EQ(seen,
        "b'bplist00'\n"
        "FlitcastGuideIsShowd bool True\n"
        "VeltraneCurrentVeltraneIDKey str '\xE8\xAF\xBE\xE8\xA1\xA8'\n"
        "com.quorvel.veltrane.settings.notification.class.time datetime datetime.datetime(2001, 1, 1, 21, 0)\n"
        "com.quorvel.veltrane.settings.notification.exam.time int 1800\n"
        "list list ['a', {'n': 1}]\n"
        "ratio float 0.25\n"
        "token bytes b'\\x01\\x02'\n");

    // A second process on the same device reads what the first stored.
    auto read = helper({ "defaults-get", "FlitcastGuideIsShowd", "com.quorvel.veltrane.settings.notification.exam.time",
        "ratio", "com.quorvel.veltrane.settings.notification.class.time", "VeltraneCurrentVeltraneIDKey",
        "com.quorvel.veltrane.settings.firstuseicloud" });
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out,
        "FlitcastGuideIsShowd=1\n"
        "com.quorvel.veltrane.settings.notification.exam.time=1800\n"
        "ratio=0.25\n"
        "com.quorvel.veltrane.settings.notification.class.time=2001-01-01 21:00:00 +0000\n"
        "VeltraneCurrentVeltraneIDKey=\xE8\xAF\xBE\xE8\xA1\xA8\n"
        "com.quorvel.veltrane.settings.firstuseicloud=(none)\n");
}

TEST_F(StandardDefaultsTest, AProcessThatEndsWithoutSynchronizingKeepsItsChanges)
{
    auto written = helper({ "defaults-set", "QVShareServiceEnabledWeibo", "on" });
    ASSERT_EQ(written.exitCode, 0) << written.err;
    auto read = helper({ "defaults-get", "QVShareServiceEnabledWeibo" });
    EXPECT_EQ(read.out, "QVShareServiceEnabledWeibo=on\n");
    EXPECT_EQ(UserDefaults::standardUserDefaults().stringForKey("QVShareServiceEnabledWeibo"), "on");
}

// A device whose folder went while the process ran is not made again by the changes written as
// the process ends.
TEST_F(StandardDefaultsTest, AProcessEndingAfterItsDeviceWentLeavesNoFolderBehind)
{
    auto device = m_device / "gone";
    std::filesystem::create_directories(device);
    auto ended = test::run({ "/usr/bin/env", std::string(ns::kDeviceRootEnvironmentVariable) + "=" + device.string(),
        NS_HELPER, "defaults-set-and-remove-device", "QVShareServiceEnabledWeibo", "on" });
    ASSERT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_FALSE(std::filesystem::exists(device));
}

// Nor by a reset of the standard defaults (a new application launched in the process) that comes
// after the device's folder went.
TEST_F(StandardDefaultsTest, AResetAfterTheDeviceWentLeavesNoFolderBehind)
{
    auto device = m_device / "gone";
    std::filesystem::create_directories(device);
    ns::Sandbox::setDeviceRoot(device.string());
    UserDefaults::standardUserDefaults().setBool(true, "QVShareServiceEnabledWeibo");
    std::filesystem::remove_all(device);
    UserDefaults::resetStandardUserDefaults();
    EXPECT_FALSE(std::filesystem::exists(device));
    // A device still there keeps what was set on it.
    ns::Sandbox::setDeviceRoot(m_device.path().string());
    UserDefaults::standardUserDefaults().setBool(true, "QVShareServiceEnabledWeibo");
    UserDefaults::resetStandardUserDefaults();
    EXPECT_TRUE(std::filesystem::exists(preferences()));
}

TEST_F(StandardDefaultsTest, SynchronizeSeesAnotherProcessWrite)
{
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setInteger(1, "count");
    ASSERT_TRUE(defaults.synchronize());
    // Another writer replaces the file, in XML this time.
    test::python(R"(
import plistlib, sys, datetime
with open(sys.argv[1], 'wb') as f:
    plistlib.dump({'count': 2, 'when': datetime.datetime(2014, 9, 1, 8, 0, 0), 'flag': 'YES'}, f, fmt=plistlib.FMT_XML)
)",
        { preferences() });
    EXPECT_EQ(defaults.integerForKey("count"), 1);
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.integerForKey("count"), 2);
    EXPECT_TRUE(defaults.boolForKey("flag"));
    EXPECT_EQ(defaults.objectForKey("when").date(), ns::Date::fromTimeIntervalSince1970(1409558400));
}

TEST_F(StandardDefaultsTest, ABrokenFileReadsAsEmptyAndIsReplacedOnWrite)
{
    std::filesystem::create_directories(std::filesystem::path(preferences()).parent_path());
    test::writeFile(preferences(), "bplist00 this is not a property list");
    auto& defaults = UserDefaults::standardUserDefaults();
    EXPECT_TRUE(defaults.objectForKey("anything").isNull());
    defaults.setBool(true, "fresh");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(test::python("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')))", { preferences() }),
        "{'fresh': True}\n");
}

} // namespace
