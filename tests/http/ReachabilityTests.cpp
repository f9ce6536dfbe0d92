/*
 * Pins down how connection flags and the device's network become a reachability status, and what a
 * change of network brings about. The flag rules are checked as plain lookups, while the notifier
 * test drives two objects from one private state file in a temporary folder. The throttling and
 * user agent tests work on process-wide settings instead (the shared network state, the current
 * locale, the main bundle), so the order of calls within them matters.
 */
#include "HTTPTestSupport.h"

#include "dev/NetworkState.h"
#include "http/Reachability.h"
#include "ns/Bundle.h"
#include "ns/Locale.h"
#include "ns/NotificationCenter.h"

namespace {

// Flags and the status they give, as the reachability rules say.
struct FlagsCase {
    uint32_t flags;
    NetworkStatus internet;
    NetworkStatus localWiFi;
};

// Without Reachable the other flags count for nothing, as the last row shows. ConnectionRequired
// or TransientConnection alone still leaves WiFi reachable, but the two together do not. Local
// WiFi is reachable only in the row that joins Reachable with IsDirect.
const FlagsCase kFlagsCases[] = {
    { kReachabilityFlagsReachable, ReachableViaWiFi, NotReachable },
    { kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN, ReachableViaWWAN, NotReachable },
    { kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsTransientConnection,
        NotReachable, NotReachable },
    { kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired, ReachableViaWiFi, NotReachable },
    { kReachabilityFlagsReachable | kReachabilityFlagsConnectionOnTraffic, NotReachable, NotReachable },
    { kReachabilityFlagsReachable | kReachabilityFlagsTransientConnection, ReachableViaWiFi, NotReachable },
    { kReachabilityFlagsReachable | kReachabilityFlagsIsDirect, ReachableViaWiFi, ReachableViaWiFi },
    { kReachabilityFlagsIsWWAN | kReachabilityFlagsIsDirect | kReachabilityFlagsConnectionRequired, NotReachable,
        NotReachable },
};

} // namespace

TEST(Reachability, StatusFollowsTheFlags)
{
    auto internet = Reachability::reachabilityForInternetConnection();
    auto local = Reachability::reachabilityForLocalWiFi();
    for (auto& c : kFlagsCases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(internet->networkStatusForFlags(c.flags), c.internet);
        EXPECT_EQ(local->networkStatusForFlags(c.flags), c.localWiFi);
    }
}

TEST(Reachability, KeysNameTheTarget)
{
    EXPECT_EQ(Reachability::reachabilityForInternetConnection()->key(), "InternetConnection");
    EXPECT_EQ(Reachability::reachabilityForLocalWiFi()->key(), "LocalWiFiConnection");
    uint32_t address = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&address);
    bytes[0] = 10;
    bytes[3] = 1;
    EXPECT_EQ(Reachability::makeAddressKey(address), "10.0.0.1");
    EXPECT_TRUE(Reachability::reachabilityWithHostName("example.com")
                    ->isEqual(*Reachability::reachabilityWithHostName("example.com")));
    // An empty host name gives no object, so the result has to be checked before use.
    EXPECT_FALSE(Reachability::reachabilityWithHostName(""));
}

TEST(Reachability, AnswersTheDevicesNetworkAndNotifiesItsChanges)
{
    test::TempDir dir;
    dev::NetworkState state((dir.path() / "NetworkState.plist").string());
    auto internet = Reachability::reachabilityForInternetConnection();
    auto local = Reachability::reachabilityForLocalWiFi();
    internet->setNetworkStateForTesting(&state);
    local->setNetworkStateForTesting(&state);
    // No interface has been set yet, so WiFi is the state the steps below start from.
    EXPECT_TRUE(internet->isReachableViaWiFi());
    EXPECT_TRUE(local->isReachableViaWiFi());

    std::atomic<int> changes { 0 };
    // Only notifications posted for internet are counted; local shares the state but never starts
    // a notifier.
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(kReachabilityChangedNotification,
        ns::ObjectIdentity(internet.get()), nullptr, [&](const ns::Notification&) { ++changes; });
    ASSERT_TRUE(internet->startNotifier());
    struct Step {
        dev::NetworkInterface interface;
        NetworkStatus internet;
        NetworkStatus local;
    };
    // Each step differs from the one before, starting from WiFi, so each is a real change and the
    // count goes 1, 2, 3.
    const Step steps[] = {
        { dev::NetworkInterface::Cellular, ReachableViaWWAN, NotReachable },
        { dev::NetworkInterface::None, NotReachable, NotReachable },
        { dev::NetworkInterface::WiFi, ReachableViaWiFi, ReachableViaWiFi },
    };
    int expected = 0;
    for (auto& step : steps) {
        state.setInterface(step.interface);
        ++expected;
        // The statuses are read only once the change has been notified, and a count that has
        // overshot never matches.
        ASSERT_TRUE(runMainUntil([&] { return changes.load() == expected; }));
        EXPECT_EQ(internet->currentReachabilityStatus(), step.internet);
        EXPECT_EQ(local->currentReachabilityStatus(), step.local);
        EXPECT_EQ(internet->isReachable(), step.internet != NotReachable);
    }
    // A change written by another process is noticed by the notifier's polling.
    test::python("import plistlib, sys; plistlib.dump({'Interface': 'none'}, open(sys.argv[1], 'wb'))",
        { (dir.path() / "NetworkState.plist").string() });
    // The last step left WiFi with the count at 3, so 'none' in the file is a change and brings it
    // to 4.
    ASSERT_TRUE(runMainUntil([&] { return changes.load() == expected + 1; }));
    EXPECT_FALSE(internet->isReachable());
    internet->stopNotifier();
}

TEST(Reachability, ThrottlingFollowsTheMobileNetwork)
{
    auto& state = dev::NetworkState::shared();
    state.setInterface(dev::NetworkInterface::WiFi);
    HTRequest::setShouldThrottleBandwidthForWWAN(true);
    EXPECT_FALSE(HTRequest::isBandwidthThrottled());
    // The limit is reported once the setting is on, even on WiFi, where it is not applied.
    EXPECT_EQ(HTRequest::maxBandwidthPerSecond(), 14800u);
    state.setInterface(dev::NetworkInterface::Cellular);
    ASSERT_TRUE(runMainUntil([] { return HTRequest::isBandwidthThrottled(); }));
    EXPECT_TRUE(HTRequest::isNetworkReachableViaWWAN());
    state.setInterface(dev::NetworkInterface::WiFi);
    ASSERT_TRUE(runMainUntil([] { return !HTRequest::isBandwidthThrottled(); }));
    HTRequest::setShouldThrottleBandwidthForWWAN(false);
    state.setInterface(dev::NetworkInterface::Cellular);
    EXPECT_FALSE(HTRequest::isBandwidthThrottled());
    EXPECT_EQ(HTRequest::maxBandwidthPerSecond(), 0u);
}

TEST(HTRequestServices, TheDefaultUserAgentNamesTheApplicationDeviceAndLocale)
{
    struct Case {
        const char* shortVersion;
        const char* buildVersion;
        const char* expected;
    };
    // The build version is added as rv: only where it differs from the short version, so 2.1 with
    // 210 shows both and 2.1 with 2.1 shows one. Without a short version the build version takes
    // its place.
    const Case cases[] = {
        { "2.1", "210", "课程表 2.1 rv:210 (iPhone; iPhone OS 7.0; zh_CN)" },
        { "2.1", "2.1", "课程表 2.1 (iPhone; iPhone OS 7.0; zh_CN)" },
        { "", "210", "课程表 210 (iPhone; iPhone OS 7.0; zh_CN)" },
    };
    ns::Locale::setCurrent(ns::Locale("zh_CN"));
    // The application's own bundle comes back when the case ends, for the tests after it.
    struct MainBundleBack {
        ~MainBundleBack() { ns::Bundle::setMainBundlePath(""); }
    } mainBundleBack;
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        test::TempDir bundle;
        // An empty short version leaves its key out of the plist altogether, so the third case
        // covers a missing key. The two names differ to show that the display name is the one
        // used.
        test::python(
            "import plistlib, sys\n"
            "d = {'CFBundleDisplayName': '课程表', 'CFBundleName': 'Veltrane', 'CFBundleVersion': sys.argv[3]}\n"
            "if sys.argv[2]: d['CFBundleShortVersionString'] = sys.argv[2]\n"
            "plistlib.dump(d, open(sys.argv[1], 'wb'))",
            { (bundle.path() / "Info.plist").string(), c.shortVersion, c.buildVersion });
        ns::Bundle::setMainBundlePath(bundle.path().string());
        HTRequest::setDefaultUserAgentString(std::nullopt);
        EXPECT_EQ(HTRequest::buildDefaultUserAgentForTesting(), c.expected);
    }
    ns::Locale::resetCurrent();
}
