/*
 * Exercises CacheManager from the download of a feed to the file, notification, badge or alert
 * that comes of it. Tests that go over the network point the kit at a local server first and then
 * ask the shared manager; the others hand it a notification or a value directly and look at what
 * it posts or shows. Files land under a temporary device root made anew for each test. The
 * manager, user defaults, languages and network state are reached through shared objects or static
 * calls, so what one step sets is still there for the next.
 */
#include "FeedServers.h"

#include "dev/NetworkState.h"
#include "kit/CacheManager.h"
#include "kit/QVDeviceTraits.h"
#include "kit/QVHonoredAppsProvider.h"
#include "ns/Bundle.h"
#include "ns/Date.h"
#include "ns/JSONSerialization.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"
#include "ui/AlertView.h"
#include "ui/Screen.h"
#include "ui/URLRouter.h"

using namespace feeds;

namespace {

// Members are destroyed in reverse order, so the observations go before the temporary directory
// does.
class CacheManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    std::filesystem::path documentsFile(const std::string& relative) const
    {
        return std::filesystem::path(ns::homeDirectory()) / "Documents" / relative;
    }
    test::TempDir m_device;
    std::shared_ptr<Observed> observe(const char* name) { return m_observations.observe(name); }
    Observations m_observations;
};

TEST_F(CacheManagerTest, TheAdListDownloadsOnceAndThenComesFromItsFile)
{
    // The body runs only where this answers true. The test turns off the shared network state near
    // its end and does not turn it on again, which must not reach other tests.
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    configureKit(nginx.host());
    auto manager = CacheManager::sharedCacheManager();
    // Nothing is stored yet, so the first load has to download even though it does not ask for a
    // refresh.
    EXPECT_FALSE(CacheManager::isFileExists("ads.json", "/goodies"));
    auto list = manager->loadADListNeedsRefresh(false);
    ASSERT_TRUE(list);
    EXPECT_EQ(ns::Value(*list), parsed(fixture("ads.json")));
    EXPECT_TRUE(sameBytes(documentsFile("goodies/ads.json"), fixtures() / "ads.json"));
    EXPECT_TRUE(CacheManager::isFileExists("ads.json", "/goodies"));
    // Answered without the server: the log checked next still holds the one request of the first
    // load.
    EXPECT_EQ(manager->loadADListNeedsRefresh(false), list);
    EXPECT_EQ(nginx.accessLog(1),
        std::vector<std::string> { "GET /feeds-cdn.test/app/ivelt/app_ad?ver=2&device=iphone 200" });

    // Without a network a refresh has nothing new; the file stays.
    dev::NetworkState::shared().setInterface(dev::NetworkInterface::None);
    // A refresh that cannot be made answers nothing; it does not fall back to the kept list. The
    // request count of 1 below shows that nothing was sent.
    EXPECT_FALSE(manager->loadADListNeedsRefresh(true));
    EXPECT_TRUE(sameBytes(documentsFile("goodies/ads.json"), fixtures() / "ads.json"));
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
}

TEST_F(CacheManagerTest, ABadAnswerNeverReplacesTheFeedFile)
{
    if (!test::runInOwnProcess())
        return;
    FailureServer server;
    configureKit(server.host());
    auto manager = CacheManager::sharedCacheManager();
    // The server still gives its good answer here. This stores the file that each failure below is
    // compared with.
    ASSERT_TRUE(manager->loadWTFListNeedsRefresh(true));
    auto file = documentsFile("goodies/wtf.json");
    ASSERT_TRUE(sameBytes(file, fixtures() / "wtf.json"));
    // The modes go from error statuses to answers that parse but have the wrong content: an object
    // where a list is due, and a list with no entries. Both are refused like a broken download.
    for (auto mode : { "404", "502", "html", "empty", "truncated", "object", "emptylist" }) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        EXPECT_FALSE(manager->loadWTFListNeedsRefresh(true));
        EXPECT_TRUE(sameBytes(file, fixtures() / "wtf.json"));
        // A failed refresh must not cost the manager its good list, so a plain load is tried after
        // each mode.
        EXPECT_EQ(ns::Value(*manager->loadWTFListNeedsRefresh(false)), parsed(fixture("wtf.json")));
    }
}

TEST_F(CacheManagerTest, RefreshesAnnounceWhatArrivedAndANewerVersionAsksToUpgrade)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    configureKit(nginx.host());
    std::vector<std::string> opened;
    // Catches the address the alert opens, so that the test can compare it and nothing is really
    // opened.
    ui::URLRouter::shared().setHandlerForTesting(
        "http", [&](const std::string& url, const std::string&) { opened.push_back(url); });
    auto ads = observe(CacheManagerUpdateAdsNotification);
    auto wtf = observe(CacheManagerUpdateWeiboWTFNotification);
    auto manager = CacheManager::sharedCacheManager();
    manager->initializationOps();
    manager->initializationOps(); // observers are never registered twice
    // Each of the two calls starts its own refresh, hence two notifications of each kind. An
    // observer registered twice would show as extra alerts below.
    ASSERT_TRUE(runMainUntil([&] { return ads->size() == 2 && wtf->size() == 2 && ui::AlertView::topAlert(); }));
    EXPECT_EQ((*ads)[0].object, parsed(fixture("ads.json")));
    EXPECT_EQ((*wtf)[0].object, parsed(fixture("wtf.json")));
    // Waiting for the queue to empty and then draining gives a surplus alert time to appear before
    // the alerts are counted.
    ASSERT_TRUE(runMainUntil([&] { return manager->asyncOperationsQueue()->operationCount() == 0; }));
    drainQueues();

    auto version = parsed(fixture("version.json"));
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 2u) << "one alert per refresh";
    EXPECT_EQ(alerts[0]->title(), version["title"].string());
    EXPECT_EQ(alerts[0]->message(), version["desc"].string());
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "Later");
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(1), version["confirm"].string());
    // Button 1 is the confirming one and opens the address from the version feed; button 0 only
    // puts the upgrade off.
    EXPECT_TRUE(ui::AlertView::pressButton(1));
    ASSERT_TRUE(runMainUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], version["url"].string());
}

TEST_F(CacheManagerTest, TheBuildOfTheApplicationItselfShowsNoAlert)
{
    auto manager = CacheManager::sharedCacheManager();
    struct Case {
        ns::Value info;
        // A running total, since no alert is dismissed between cases: versions 12, "13" and 12
        // again bring it to 1, 2 and 3. Version 11 and an entry without a version add none.
        size_t alerts;
        // What the alert should say once the defaults are filled in: an empty title in the feed
        // gives way to the localized one, while a "confirm" text of its own wins over the
        // localized button.
        const char* title;
        const char* button;
        const char* language = "en";
    } cases[] = {
        { ns::Value::dictionary({ { "version", 11 } }), 0, "", "" },
        { ns::Value::dictionary({ { "title", "x" } }), 0, "", "" },
        { ns::Value::dictionary({ { "version", 12 } }), 1, "Update Available", "Update Now" },
        { ns::Value::dictionary({ { "version", "13" }, { "title", "" }, { "confirm", "Go" } }), 2, "Update Available",
            "Go" },
        { ns::Value::dictionary({ { "version", 12 } }), 3, "升级提示", "立即升级", "zh-Hans" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.language);
        ns::Bundle::setPreferredLanguages({ c.language });
        manager->updateAlert(ns::Notification { CacheManagerUpdateVersionAlertNotification, c.info, {}, {} });
        // The alert is shown on a later turn of the main thread: what the observer queued runs first.
        while (ns::RunLoop::main()->runPendingWorkForTesting(ns::RunLoopDefaultMode)) { }
        // For a total of 0 this is true at once, so it is the loop above that gives an unwanted
        // alert its chance to show.
        ASSERT_TRUE(runMainUntil([&] { return ui::AlertView::visibleAlerts().size() == c.alerts; }))
            << c.info.description();
        auto alerts = ui::AlertView::visibleAlerts();
        // With no alerts there is no last element, and back() on an empty vector is undefined.
        if (!c.alerts)
            continue;
        EXPECT_EQ(alerts.back()->title(), c.title);
        EXPECT_EQ(alerts.back()->message(), "");
        EXPECT_EQ(alerts.back()->buttonTitleAtIndex(1), c.button);
        // The feed has no say in this button; it follows the language alone.
        EXPECT_EQ(alerts.back()->buttonTitleAtIndex(0), std::string(c.language) == "en" ? "Later" : "以后再说");
    }
    // The preferred languages are set through a static call and would stay Chinese for the tests
    // that follow.
    ns::Bundle::setPreferredLanguages({ "en" });
}

TEST_F(CacheManagerTest, BadgesStandForContentNewerThanTheLastVisit)
{
    auto manager = CacheManager::sharedCacheManager();
    auto badges = observe(CacheManagerUpdateTabBadgeNotification);
    struct Case {
        // No value stands for a category never visited, which counts as a visit at 0: a timestamp
        // of 0 posts nothing, 1 posts a badge. Equal timestamps post nothing either, so content
        // must be strictly newer.
        std::optional<int32_t> visited;
        uint32_t timestamp;
        bool posted;
    } cases[] = { { 1000, 1000, false }, { 1000, 1001, true }, { std::nullopt, 0, false }, { std::nullopt, 1, true },
        { 2000, 1999, false } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        badges->clear();
        // The defaults keep the visit of the case before, so a case without one has to remove the
        // key. With 1000 left in place, the timestamp 1 would post no badge.
        if (c.visited)
            manager->setLastVisitedTimestamp("more", *c.visited);
        else
            ns::UserDefaults::standardUserDefaults().removeObjectForKey(
                CacheManager::getLastVisitedTimestampKey("more"));
        manager->updateLastUpdatedBadge("more", c.timestamp, 7);
        ASSERT_EQ(badges->size(), c.posted ? 1u : 0u);
        if (c.posted) {
            // The number 7 goes in and the text "7" comes out, so observers get a string.
            EXPECT_EQ((*badges)[0].object, ns::Value::dictionary({ { "category", "more" }, { "badgeNum", "7" } }));
        }
    }
    // The key under which visits are stored. With a different suffix, visits already saved would
    // no longer be found and old content would count as new.
    EXPECT_EQ(CacheManager::getLastVisitedTimestampKey("more"), "moreLastVisitedTimestamp");
}

TEST_F(CacheManagerTest, RefreshedHonoredInformationSetsTheGuideVideoAndTheMoreBadge)
{
    auto manager = CacheManager::sharedCacheManager();
    auto badges = observe(CacheManagerUpdateTabBadgeNotification);
    auto goodies = observe(CacheManagerUpdateGoodiesNotification);
    // The visit the feed's content is measured against; honored.json has to carry something newer
    // for the badge below.
    manager->setLastVisitedTimestamp("more", 1600000000);
    auto info = parsed(fixture("honored.json"));
    manager->updateHonored(ns::Notification { QVHonoredInfoDidRefreshNotification, info, {}, {} });
    EXPECT_EQ(ns::UserDefaults::standardUserDefaults().objectForKey(CacheManagerGuideVideoURLKey),
        info["video_guide_urls"]["notification_video"]);
    ASSERT_EQ(badges->size(), 1u);
    EXPECT_EQ((*badges)[0].object["badgeNum"], ns::Value("3"));
    EXPECT_EQ(goodies->size(), 1u);
    // A failed refresh (no information) changes nothing.
    manager->updateHonored(ns::Notification { QVHonoredInfoDidRefreshNotification, {}, {}, {} });
    EXPECT_EQ(badges->size(), 1u);
    EXPECT_EQ(goodies->size(), 1u);
}

TEST_F(CacheManagerTest, AddressesNameTheDevice)
{
    if (!test::runInOwnProcess())
        return;
    QVConfig::defaultConfig().setConfigs(
        { { QVServerDefaultPrefix, "app" }, { QVServerDefaultDomain, "quorvel.com" } });
    for (bool pad : { false, true }) {
        QVDeviceTraits traits;
        traits.idiom = pad ? QVDeviceTraits::Idiom::Pad : QVDeviceTraits::Idiom::Phone;
        QVDeviceTraits::setCurrent(traits);
        for (std::string path : { "/app/ivelt/app_ad?ver=2", "/app/ikaro/on_this_day" }) {
            auto url = CacheManager::buildRequestURLWithPath(path);
            // Python takes the address apart, which checks the escaping and joining with a second
            // parser. Its list of pairs keeps their order, so "ver" must stay ahead of "device".
            auto query = test::python("import sys, urllib.parse; u = urllib.parse.urlsplit(sys.argv[1]); "
                                      "print(u.netloc, u.path, urllib.parse.parse_qsl(u.query))",
                { url });
            // Without a question mark find gives npos, and substr then returns the whole path. One
            // path has a query and the other none, so the device is joined once with & and once
            // with ?.
            auto pathOnly = path.substr(0, path.find('?'));
            std::string pairs = path.find('?') != std::string::npos ? "('ver', '2'), " : "";
            EXPECT_EQ(query,
                "app-cdn.quorvel.com " + pathOnly + " [" + pairs + "('device', '" + (pad ? "ipad" : "iphone")
                    + "')]\n");
        }
    }
}

TEST_F(CacheManagerTest, RetinaURLsFollowTheScreenScale)
{
    // The retina address is used at a scale of exactly 2 and only when there is one; a scale of 3
    // gets the normal address.
    struct Case {
        double scale;
        const char* retina;
        const char* expected;
    } cases[] = { { 2, "r", "r" }, { 2, "", "n" }, { 1, "r", "n" }, { 3, "r", "n" } };
    for (auto& c : cases) {
        ui::Screen::mainScreen().configure({ 320, 568 }, c.scale);
        EXPECT_EQ(CacheManager::retinaURL(c.retina, "n"), c.expected) << c.scale;
    }
}

TEST_F(CacheManagerTest, ArchiveEntriesExpireAndAreReadableByPlistlib)
{
    auto png = ns::Data::fromString(std::string("\x89PNG\r\n\x1a\n-picture-bytes", 23));
    CacheManager::write("http://img.example.invalid/a/b.png", png, 10);
    CacheManager::write("forever", "kept", 0);
    auto folder = std::filesystem::path(CacheManager::archiveCacheFolder());
    auto file = folder / "http:img.example.invalidab.png";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The archive as Python reads it: the root dictionary's two entries.
    auto archive = test::python(R"(
import plistlib, sys
archive = plistlib.load(open(sys.argv[1], "rb"))
objects = archive["$objects"]
root = objects[archive["$top"]["root"]]
entries = {objects[k]: objects[v] for k, v in zip(root["NS.keys"], root["NS.objects"])}
print(archive["$archiver"], entries["expire"], entries["data"].hex())
)",
        { file.string() });
    EXPECT_EQ(archive, "NSKeyedArchiver 10 " + png.hexString() + "\n");

    EXPECT_EQ(CacheManager::get("http:img.example.invalidab.png"), ns::Value(png)) << "keys without their slashes";
    // Age is taken from the file's modification time, so setting it back 11 seconds outlives a
    // lifetime of 10 without any waiting.
    auto past = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(11);
    std::filesystem::last_write_time(file, past);
    // More than 400 days old and still returned below, because a lifetime of 0 never runs out.
    std::filesystem::last_write_time(folder / "forever", past - std::chrono::hours(24 * 400));
    EXPECT_FALSE(CacheManager::get("http://img.example.invalid/a/b.png"));
    EXPECT_FALSE(std::filesystem::exists(file)) << "an expired entry is deleted";
    EXPECT_EQ(CacheManager::get("forever"), ns::Value("kept"));
    // Removing strips slashes as writing does, so "for/ever" names the entry "forever".
    CacheManager::remove("for/ever");
    EXPECT_FALSE(CacheManager::get("forever"));
}

TEST_F(CacheManagerTest, AnEntryThatIsNoArchiveReadsAsNothing)
{
    auto folder = std::filesystem::path(CacheManager::archiveCacheFolder());
    std::filesystem::create_directories(folder);
    // A well-formed keyed archive whose root is a string and not a dictionary with "expire" and
    // "data". It gets past the parsing and must be turned away on its shape.
    auto wrongShape = test::python(R"(
import plistlib, sys
sys.stdout.buffer.write(plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)},
    "$objects": ["$null", "just a string"]}, fmt=plistlib.FMT_BINARY).hex().encode())
)");
    std::string shape;
    // Python prints the bytes as hex because its output comes back as text. Each pair of digits
    // becomes one byte, so "62" gives b, the first letter of "bplist00".
    for (size_t i = 0; i + 1 < wrongShape.size(); i += 2)
        shape += char(std::stoi(wrongShape.substr(i, 2), nullptr, 16));
    // From no bytes at all, through plain text and a bare header with two stray bytes, to the
    // archive with the wrong root.
    for (auto bytes : { std::string(), std::string("not an archive"), std::string("bplist00\xff\xff", 10), shape }) {
        test::writeFile(folder / "entry", bytes);
        EXPECT_FALSE(CacheManager::get("entry"));
    }
}

} // namespace
