/*
 * Drives the shared QVTracker and checks what leaves it on two sides: HTTP requests, logged by a
 * local nginx, and analytics events, kept by a recording tracker. A test usually calls the
 * tracker, waits with settle() until its operations are done, and then polls the nginx log through
 * lines(); fields() decodes a logged form body with Python. The configuration, device traits,
 * device root and registered analytics tracker are set through static calls, so the fixture sets
 * them again before each of its cases.
 */
#include "LocalServers.h"
#include "dev/Device.h"
#include "dev/NetworkState.h"
#include "http/Reachability.h"

#include "kit/QVConfig.h"
#include "kit/QVDeviceTraits.h"
#include "kit/QVTracker.h"
#include "ns/Format.h"
#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "support/TestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// nginx as the push-registration server: it logs each report's form body.
class ReportServer {
public:
    ReportServer()
    {
        // When nginx is started as root its workers run under another account, so others must be
        // able to enter the folder.
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
        m_port = servers::freePort();
        auto config = test::readFile(test::sourceDir() / "tests" / "QVTracker" / "nginx-report.conf");
        for (auto [key, value] : { std::pair<std::string, std::string> { "@PREFIX@", m_dir.path().string() },
                 { "@PORT@", std::to_string(m_port) } }) {
            // Replaces each occurrence of the placeholder, searching from the start again every
            // time. The loop ends because the inserted value does not contain the placeholder
            // itself.
            for (size_t at; (at = config.find(key)) != std::string::npos;)
                config.replace(at, key.size(), value);
        }
        test::writeFile(m_dir / "nginx.conf", config);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            // Without "daemon off;" nginx would move to the background and the forked process
            // would exit, leaving m_process with the pid of a process that is gone.
            execlp("nginx", "nginx", "-p", m_dir.path().c_str(), "-c", (m_dir / "nginx.conf").c_str(), "-g",
                "daemon off;", nullptr);
            _exit(127);
        }
        m_process = servers::Process(pid);
        // Waiting here keeps a test's first request from being refused while nginx is still
        // starting. A failure is recorded, but the constructor goes on.
        EXPECT_TRUE(servers::waitForPort(m_port));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // The log's lines once there are `count` of them (nginx writes a line after its answer).
    std::vector<std::string> lines(const char* log, size_t count) const
    {
        std::vector<std::string> lines;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each pass reads the whole file afresh, hence the clear(). After 10 seconds the lines
        // found so far are returned, which can be fewer than `count`; there can also be more than
        // `count`. Callers therefore check the size or index with at(), which throws on a missing
        // line.
        do {
            lines.clear();
            if (std::filesystem::exists(m_dir / log)) {
                std::istringstream in(test::readFile(m_dir / log));
                for (std::string line; std::getline(in, line);)
                    lines.push_back(line);
            }
            if (lines.size() >= count)
                break;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < deadline);
        return lines;
    }

private:
    test::TempDir m_dir;
    uint16_t m_port { 0 };
    servers::Process m_process;
};

// The report's fields as Python's parse_qsl reads the logged body.
std::map<std::string, std::string> fields(const std::string& line)
{
    // The body is the last part of the log line, after the request and the content type. Form
    // encoding leaves no spaces in it, so everything after the last space is the body.
    auto body = line.substr(line.rfind(' ') + 1);
    // keep_blank_values keeps fields with a blank value, which parse_qsl would otherwise drop and
    // the map would then lack. strict_parsing makes Python raise an error on a malformed body
    // instead of skipping the bad part.
    auto out = test::python(R"(
import sys, urllib.parse
for key, value in urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True, strict_parsing=True):
    print(key + "\t" + value)
)",
        { body });
    std::map<std::string, std::string> result;
    std::istringstream in(out);
    for (std::string row; std::getline(in, row);) {
        auto tab = row.find('\t');
        result[row.substr(0, tab)] = row.substr(tab + 1);
    }
    return result;
}

// Records what the usage tracker sends to an analytics generation.
class RecordingAnalytics : public QVAnalyticsTracker {
public:
    void start(const std::string& id, double interval) override
    {
        // %g writes the interval without trailing zeros, so an interval of 10 is recorded as
        // "start UA-12345678-1 10".
        calls.push_back(ns::format("start %@ %g", id, interval));
    }
    void stop() override { calls.push_back("stop"); }
    ns::ErrorOr<void> trackEvent(const std::optional<std::string>& category, const std::optional<std::string>& action,
        const std::optional<std::string>& label, int64_t value) override
    {
        // An absent optional is written as "(null)", so trackEvent("Course", "add", nullopt, -1)
        // is kept as "Course|add|(null)|-1".
        calls.push_back(ns::format("%@|%@|%@|%lld", category, action, label, static_cast<long long>(value)));
        return {};
    }
    std::vector<std::string> calls;
};

class QVTrackerTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so nginx is already listening and the recorder
    // exists when it is registered. Version 0 in the configuration selects the Legacy generation,
    // the one the recorder is registered for; without that setting the tracker would ask for
    // version 1.
    void SetUp() override
    {
        ns::Sandbox::setDeviceRoot(m_root.path().string());
        QVConfig::defaultConfig().setConfigs(
            { { QVAppIntVersion, 11 }, { QVAnalyticsUsingVersion, 0 }, { QVAnalyticsTrackingID, "UA-12345678-1" },
                { QVAnalyticsDispatchInterval, 10 }, { QVTrackerKey, "Rk7mQ2xa" } });
        QVDeviceTraits traits;
        traits.vendorIdentifier = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        QVDeviceTraits::setCurrent(traits);
        QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, analytics);
    }
    QVTracker& tracker() { return QVTracker::sharedTracker(); }
    // Waits for the tracker's own operations only. The nginx log line can still come a moment
    // later, which is why tests go on to read it with lines().
    void settle() { tracker().waitUntilAllOperationsAreFinishedForTesting(); }

    test::TempDir m_root;
    ReportServer server;
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
};

} // namespace

TEST_F(QVTrackerTest, FirstLaunchThenTheTokenThenTheNextLaunch)
{
    auto url = server.url("/app/ivelt/device_token?ver=iphone&app_ver=11");
    tracker().startStatsWithURL(url);
    settle();
    auto report = fields(server.lines("reports.log", 1).at(0));
    EXPECT_EQ(report,
        (std::map<std::string, std::string> { { "vendor", "1" }, { "uuid", "6F9619FF-8B86-D011-B42D-00C04FC964FF" },
            { "token", "" }, { "version", "11" }, { "message", "0" }, { "badge", "0" }, { "ver", "iphone" } }));
    EXPECT_NE(server.lines("reports.log", 1)
                  .at(0)
                  .find("POST /app/ivelt/device_token?ver=iphone&app_ver=11 "
                        "application/x-www-form-urlencoded"),
        std::string::npos);

    // Nine bytes show how the token is written: groups of four bytes in hex, separated by spaces,
    // with the odd ninth byte in a short last group. User defaults keep the raw bytes, not this
    // text.
    uint8_t bytes[] = { 0x0a, 0x0b, 0x0c, 0x0d, 0xe0, 0xf1, 0x10, 0x11, 0x12 };
    ns::Data token(bytes, sizeof bytes);
    tracker().updateDeviveToken(token);
    settle();
    EXPECT_EQ(fields(server.lines("reports.log", 2).at(1)).at("token"), "<0a0b0c0d e0f11011 12>");
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults().dataForKey(QVUserDeviceTokenKey)->vector(), token.vector());

    // The same token again sends nothing; a failed registration after the launch report neither.
    tracker().updateDeviveToken(token);
    tracker().updateStatsForceUpdate(false);
    settle();
    // The next return to the foreground reports the stored token.
    tracker().startStatsWithURL(url);
    settle();
    auto lines = server.lines("reports.log", 3);
    // Two reports came before, so the relaunch makes three. A report sent for the repeated token
    // or for the unforced update would make the log longer.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fields(lines[2]).at("token"), "<0a0b0c0d e0f11011 12>");
}

TEST_F(QVTrackerTest, AChangedTokenReplacesTheStoredOne)
{
    tracker().setStatsURL(server.url("/app/ivelt/device_token"));
    uint8_t first[] = { 1, 2, 3, 4 };
    uint8_t second[] = { 5, 6, 7, 8 };
    tracker().updateDeviveToken(ns::Data(first, 4));
    tracker().updateDeviveToken(ns::Data(second, 4));
    settle();
    auto lines = server.lines("reports.log", 2);
    ASSERT_EQ(lines.size(), 2u);
    // The sending queue runs at least two operations at once, so the two reports may be logged in
    // either order and are compared as a set. The stored token does follow the order of the calls,
    // so the second one must remain.
    std::set<std::string> tokens { fields(lines[0]).at("token"), fields(lines[1]).at("token") };
    EXPECT_EQ(tokens, (std::set<std::string> { "<01020304>", "<05060708>" }));
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults().dataForKey(QVUserDeviceTokenKey)->vector(),
        std::vector<uint8_t>(second, second + 4));
}

TEST_F(QVTrackerTest, NotificationSettingsAsThePlatformReportsThem)
{
    // The traits are copied, changed and set back as a whole. Dropping the vendor identifier turns
    // the report's "vendor" from 1 to 0, and the Pad idiom gives "hd" although this address
    // carries no "ver" of its own.
    auto traits = QVDeviceTraits::current();
    traits.alertNotificationsEnabled = true;
    traits.badgeNotificationsEnabled = false;
    traits.idiom = QVDeviceTraits::Idiom::Pad;
    traits.vendorIdentifier.reset();
    QVDeviceTraits::setCurrent(traits);
    tracker().startStatsWithURL(server.url("/app/ivelt_hd/device_token"));
    settle();
    auto report = fields(server.lines("reports.log", 1).at(0));
    EXPECT_EQ(report.at("message"), "1");
    EXPECT_EQ(report.at("badge"), "0");
    EXPECT_EQ(report.at("ver"), "hd");
    EXPECT_EQ(report.at("vendor"), "0");
}

TEST_F(QVTrackerTest, TheReportDescribesTheDeviceItRunsOn)
{
    // `ver` is the expected device kind in the report, and `vendor` tells whether an identifier
    // for the vendor is expected. Version 5.1 has none, because iOS introduced that identifier
    // with version 6.
    struct Case {
        dev::UserInterfaceIdiom idiom;
        const char* systemVersion;
        const char* ver;
        bool vendor;
    };
    for (auto c : { Case { dev::UserInterfaceIdiom::Phone, "7.0", "iphone", true },
             Case { dev::UserInterfaceIdiom::Pad, "7.0", "hd", true },
             Case { dev::UserInterfaceIdiom::Pad, "5.1", "hd", false } }) {
        SCOPED_TRACE(c.systemVersion);
        test::TempDir root;
        ns::Dictionary plist;
        plist.set("idiom", c.idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone");
        plist.set("systemVersion", c.systemVersion);
        ASSERT_FALSE(ns::writePropertyListFile((root / dev::Device::kFileName).string(), ns::Value(plist)).isError());
        auto loaded = dev::Device::load(root.path().string());
        ASSERT_FALSE(loaded.isError());
        dev::Device::setCurrentForTesting(loaded.value());
        // Replaces the traits set by hand in SetUp with ones read from the device just loaded.
        // Without this call the checks below would see the fixture's values.
        QVDeviceTraits::useCurrentDevice();
        auto traits = QVDeviceTraits::current();
        EXPECT_EQ(traits.model, c.idiom == dev::UserInterfaceIdiom::Pad ? "iPad" : "iPhone");
        EXPECT_EQ(traits.systemVersion, c.systemVersion);
        EXPECT_EQ(traits.screenWidth, c.idiom == dev::UserInterfaceIdiom::Pad ? 768 : 320);
        // The fields are checked as returned, without going through nginx and its log.
        auto report = tracker().deviceReportFields(std::nullopt);
        EXPECT_EQ(report.get("ver").stringValue(), c.ver);
        EXPECT_EQ(report.get("vendor").stringValue(), c.vendor ? "1" : "0");
        if (c.vendor) {
            EXPECT_EQ(report.get("uuid").stringValue(), dev::Device::current().identifierForVendor().value_or("?"));
        }
    }
    // The current device is shared by the whole process, so the default one is put back for the
    // cases that follow.
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}

TEST(QVTrackerQueue, WideOnlyOnTheLocalWiFiNetwork)
{
    test::TempDir root;
    dev::NetworkState state((root / "NetworkState.plist").string());
    auto localWiFi = Reachability::reachabilityForLocalWiFi();
    localWiFi->setNetworkStateForTesting(&state);
    for (auto [interface, width] : { std::pair { dev::NetworkInterface::WiFi, 10 },
             std::pair { dev::NetworkInterface::Cellular, 2 }, std::pair { dev::NetworkInterface::None, 2 } }) {
        // The same Reachability object is asked again after each change, so the width has to
        // follow the current state: 10 on Wi-Fi, 2 on cellular and 2 with no network.
        state.setInterface(interface);
        EXPECT_EQ(QVTracker::sendingQueueWidthFor(*localWiFi), width);
    }
}

TEST_F(QVTrackerTest, SectionsFetchTheirTrackingURLs)
{
    ns::Dictionary sets;
    sets.set("init", ns::Value::array({ server.url("/track/a?t={timestamp}&again={timestamp}"), "" }));
    sets.set("exams", ns::Value::array({ server.url("/track/b") }));
    // Sections must come as a dictionary. An array installs nothing, so the "exams" call after it
    // has no sections to look in and must fetch nothing.
    tracker().startTrackerWithSectionSet(ns::Value::array({}));
    EXPECT_FALSE(tracker().sectionSets());
    tracker().trackWithSection("exams");
    // Installing the sets also tracks "init" by itself: no call here names that section, yet its
    // address is fetched. With the one "exams" call that takes effect, this makes the two expected
    // lines.
    tracker().startTrackerWithSectionSet(sets);
    tracker().trackWithSection("unknown");
    tracker().trackWithSection("exams");
    settle();
    auto lines = server.lines("tracks.log", 2);
    ASSERT_EQ(lines.size(), 2u);
    // The fetches may finish in either order. Sorting puts /track/a before /track/b.
    std::sort(lines.begin(), lines.end());
    // Cuts the number out of a line such as "GET /track/a?t=1700000000&again=1700000000 ...": from
    // after the first "t=" up to the "&". The search for a space then starts at index 4, past "GET
    // ", and finds the end of the address. Both placeholders must hold the same number, and it
    // must be within a minute of now.
    auto first = lines[0].substr(lines[0].find("t=") + 2);
    auto seconds = first.substr(0, first.find('&'));
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ', 4)), "GET /track/a?t=" + seconds + "&again=" + seconds);
    EXPECT_NEAR(std::stod(seconds), double(time(nullptr)), 60);
    EXPECT_EQ(lines[1].rfind("GET /track/b", 0), 0u);
    // Analytics gets the address as configured, with {timestamp} still in it, and in the order of
    // the calls, so no sorting is needed here.
    EXPECT_EQ(analytics->calls,
        (std::vector<std::string> { "App|Track|" + server.url("/track/a?t={timestamp}&again={timestamp}") + "|-1",
            "App|Track|" + server.url("/track/b") + "|-1" }));
}

TEST_F(QVTrackerTest, EncryptedTrackingURLsOpenWithTheConfiguredKey)
{
    auto url = server.url("/track/secret");
    // The address reaches the shell as $0, which avoids quoting it. openssl takes the key in hex,
    // hence xxd. DES lives in OpenSSL's legacy provider, and naming a provider stops the default
    // one from loading by itself, so both are named. The base64 text ends with a newline, which
    // decryptUseDES has to accept.
    auto encrypted = test::run({ "sh", "-c",
        "printf %s \"$0\" | openssl enc -des-ecb -K $(printf %s Rk7mQ2xa | xxd -p) -provider legacy -provider "
        "default | base64 -w 64",
        url });
    ASSERT_EQ(encrypted.exitCode, 0) << encrypted.err;
    // Only the first eight bytes of the key count, so a longer key with the right beginning opens
    // the text. A key of fewer than eight bytes, a wrong key and input that is not base64 each
    // give no value rather than garbage.
    EXPECT_EQ(QVTracker::decryptUseDES(encrypted.out, "Rk7mQ2xa-and-more"), url);
    EXPECT_EQ(QVTracker::decryptUseDES(encrypted.out, "short"), std::nullopt);
    EXPECT_EQ(QVTracker::decryptUseDES(encrypted.out, "Wrongkey"), std::nullopt);
    EXPECT_EQ(QVTracker::decryptUseDES("not base64 at all", "Rk7mQ2xa"), std::nullopt);
    // This call passes no key, so the tracker has to take it from QVTrackerKey, which SetUp
    // configured.
    tracker().trackPageViewWithURLs({ ns::Value(encrypted.out) }, true);
    settle();
    EXPECT_EQ(server.lines("tracks.log", 1).at(0).rfind("GET /track/secret", 0), 0u);
}

TEST_F(QVTrackerTest, TheRegisteredGenerationGetsTheEvents)
{
    EXPECT_EQ(QVTracker::currentAnalyticsVersion(), 0u);
    QVTracker::buildAnalyticsTracker();
    EXPECT_FALSE(tracker().trackEvent("Course", "add", std::nullopt, -1).isError());
    QVTracker::stopAnalyticsTracker();
    // Building the tracker accounts for two of the four calls, the start and an "App|version"
    // event. The test's own event and the stop are the others. The assertion also guards the
    // indexing below.
    ASSERT_EQ(analytics->calls.size(), 4u);
    EXPECT_EQ(analytics->calls[0], "start UA-12345678-1 10");
    EXPECT_EQ(analytics->calls[1].rfind("App|version|", 0), 0u);
    EXPECT_EQ(analytics->calls[2], "Course|add|(null)|-1");
    EXPECT_EQ(analytics->calls[3], "stop");
    EXPECT_EQ(QVTracker::trackerUA().rfind("Quorv 1.0 (iOS 7.0; ", 0), 0u);
}

TEST(QVTrackerGeneration, WithoutTheKeyTheVersionThreeTrackerIsAskedForAndNotAvailable)
{
    // The generation is read once per process, before any other case can settle it.
    if (!test::runInOwnProcess())
        return;
    // This case does without the fixture, so QVAnalyticsUsingVersion is not set and the version
    // comes out as 1. The Legacy recorder is registered all the same, to show that nothing falls
    // back to it: the event ends in an error, and neither it nor the stop reaches the recorder.
    test::TempDir root;
    ns::Sandbox::setDeviceRoot(root.path().string());
    auto legacy = std::make_shared<RecordingAnalytics>();
    QVTracker::registerAnalyticsTracker(QVAnalyticsGeneration::Legacy, legacy);
    EXPECT_EQ(QVTracker::currentAnalyticsVersion(), 1u);
    auto result = QVTracker::sharedTracker().trackEvent("c", "a", std::nullopt, -1);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().domain(), QVTrackerErrorDomain);
    EXPECT_EQ(result.error().code(), QVTrackerErrorNotAvailable);
    QVTracker::stopAnalyticsTracker();
    EXPECT_TRUE(legacy->calls.empty());
}
