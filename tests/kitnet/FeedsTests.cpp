/*
 * Checks how the kit builds feed addresses and how it loads, filters, caches and hands out JSON
 * feeds, mostly against local servers. A load goes from a QVFile, which names the origin and the
 * cache file, through QVCloudFile, which parses and checks the body, to a provider that holds the
 * resulting list or dictionary. Completions append to locals while runMainUntil turns the main
 * loop, so a test clears those locals before reusing them for another load. Several expectations
 * come from Python reading the same fixture, which keeps them independent of the parser under
 * test. Providers, configuration and the object cache are shared by the process, so tests that
 * depend on their starting state first ask for a process of their own.
 */
#include "FeedServers.h"

#include "kit/QVAppUtils.h"
#include "kit/QVCloudFile.h"
#include "kit/QVDeviceTraits.h"
#include "kit/QVFile.h"
#include "kit/QVFollowListProvider.h"
#include "kit/QVGoodiesProvider.h"
#include "kit/QVGoody.h"
#include "kit/QVHonoredAppsProvider.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVURLBuilder.h"
#include "ns/JSONSerialization.h"
#include "ns/NotificationCenter.h"
#include "ns/Sandbox.h"
#include "support/StrictMainThread.h"
#include "ui/Screen.h"
#include "ui/URLRouter.h"

#include <atomic>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <set>
#include <thread>

using namespace feeds;

namespace {

// The URL builder's URLs, split by Python's urllib.parse.
TEST(QVURLBuilderTest, URLsCarryTheIdiomAndTheBuild)
{
    // The rest of the body runs only where runInOwnProcess answers true. It replaces the default
    // configuration and sets a delegate on the shared builder, neither of which is put back at the
    // end.
    if (!test::runInOwnProcess())
        return;
    QVConfig::defaultConfig().setConfigs({ { QVServerDefaultPrefix, "app" }, { QVServerDefaultDomain, "quorvel.com" },
        { QVAppServiceName, "ivelt" }, { QVAppIntVersion, 11 } });
    // The server names are put together when the builder is made, so the configuration has to be
    // in place before this call. Setting only the prefix afterwards changes none of them, as the
    // check after the cases shows.
    QVURLBuilder::rebuildDefaultBuilderForTesting();
    auto& builder = QVURLBuilder::defaultBuilder();
    // The idioms the cases take on are the process's; the next test finds the one it had.
    struct RestoreTraits {
        QVDeviceTraits saved { QVDeviceTraits::current() };
        ~RestoreTraits() { QVDeviceTraits::setCurrent(saved); }
    } restoreTraits;
    // Each name is the prefix, a dash and the server's role, then the domain: "app" and
    // "quorvel.com" give "app-cdn.quorvel.com" for data.
    EXPECT_EQ(builder.dataServer(), "app-cdn.quorvel.com");
    EXPECT_EQ(builder.injectServer(), "app-inject.quorvel.com");
    EXPECT_EQ(builder.pushServer(), "app-push.quorvel.com");
    EXPECT_EQ(builder.checkServer(), "app-check.quorvel.com");

    // With app set, the path goes below /app/ivelt on the data server; otherwise it is used as it
    // stands on the inject server. A query already in the path stays in front, so "/list?day=1"
    // ends as "day=1&ver=iphone&app_ver=11". Surplus slashes at either end of the path are
    // dropped: "//app_ad/v2/" becomes "/app/ivelt/app_ad/v2".
    struct Case {
        bool pad;
        std::string path;
        bool app;
        std::string expectedPath;
        std::string expectedQuery;
    } cases[] = {
        { false, "/honored", true, "/app/ivelt/honored", "ver=iphone&app_ver=11" },
        { true, "/wtf", true, "/app/ivelt/wtf", "ver=hd&app_ver=11" },
        { false, "/list?day=1", true, "/app/ivelt/list", "day=1&ver=iphone&app_ver=11" },
        { false, "//app_ad/v2/", true, "/app/ivelt/app_ad/v2", "ver=iphone&app_ver=11" },
        { true, "/feedback?style=white&lang=zh", false, "/feedback", "style=white&lang=zh&ver=hd&app_ver=11" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        QVDeviceTraits traits;
        traits.idiom = c.pad ? QVDeviceTraits::Idiom::Pad : QVDeviceTraits::Idiom::Phone;
        QVDeviceTraits::setCurrent(traits);
        auto url = c.app ? builder.appURLWithPath(c.path) : builder.URLWithPath(c.path, builder.injectServer());
        // Python prints the four parts with single spaces between them and a newline at the end,
        // and the expected string below is put together in the same shape.
        auto split = test::python("import sys, urllib.parse; u = urllib.parse.urlsplit(sys.argv[1]); print(u.scheme, "
                                  "u.netloc, u.path, u.query)",
            { url });
        auto server = c.app ? "app-cdn.quorvel.com" : "app-inject.quorvel.com";
        EXPECT_EQ(split, "http " + std::string(server) + " " + c.expectedPath + " " + c.expectedQuery + "\n");
    }

    // The names stay as they were made; a delegate takes over both forms.
    builder.setPrefix("other");
    EXPECT_EQ(builder.dataServer(), "app-cdn.quorvel.com");
    // The delegate's answer is the whole URL: neither a server nor the ver and app_ver parameters
    // are added to it. The app form has already put /app/ivelt in front of the path when the
    // delegate is asked, hence "custom:/app/ivelt/x".
    struct Delegate : QVURLBuilderDelegate {
        std::optional<std::string> URLWithPath(const std::string& path, const std::string&) override
        {
            return "custom:" + path;
        }
    };
    auto delegate = std::make_shared<Delegate>();
    builder.setDelegate(delegate);
    EXPECT_EQ(builder.URLWithPath("/x"), "custom:/x");
    EXPECT_EQ(builder.appURLWithPath("/x"), "custom:/app/ivelt/x");
}

TEST(QVURLBuilderTest, AMissingVersionReadsZero)
{
    // QVAppIntVersion is left out on purpose. The parameter still appears, with the value 0,
    // instead of being dropped or left empty.
    QVConfig::defaultConfig().setConfigs(
        { { QVServerDefaultPrefix, "app" }, { QVServerDefaultDomain, "quorvel.com" }, { QVAppServiceName, "ivelt" } });
    auto url = QVURLBuilder::defaultBuilder().appURLWithPath("/honored");
    // "&app_ver=0" is ten characters long, so only the end of the URL is compared and the idiom in
    // front of it does not matter.
    EXPECT_EQ(url.substr(url.size() - 10), "&app_ver=0");
}

// Gives each test an empty device of its own, so no cache file from an earlier test can answer a
// load. The root is set in SetUp, and goodiesFile asks for the home directory at each call, so its
// paths follow that root. The in-memory caches are not reset here.
class FeedTest : public ::testing::Test {
protected:
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    std::filesystem::path goodiesFile(const std::string& name) const
    {
        return std::filesystem::path(ns::homeDirectory()) / "Library" / "goodies" / name;
    }
    test::TempDir m_device;
};

// Makes a file whose cache copy lands in Library/goodies under the given name, the same place
// goodiesFile points to. The origin URL matters beyond the request: it is also the key under which
// the parsed value is kept in the object cache.
std::shared_ptr<QVFile> feedFile(const FeedNginx& nginx, const std::string& path, const std::string& name)
{
    auto file = QVFile::create();
    file->setOriginURL(nginx.url(path));
    file->setCacheFileName(name);
    file->setCacheFolder("goodies");
    file->setCachePosition(QVFileCachePositionLibrary);
    return file;
}

TEST_F(FeedTest, ParsedValuesAreKeptInMemoryAndFilteredByKind)
{
    FeedNginx nginx;
    std::vector<std::optional<ns::Value>> answers;
    auto record = [&](const std::optional<ns::Value>& value) { answers.push_back(value); };
    auto file = feedFile(nginx, "/feeds-cdn.test/app/ivelt/wtf", "wtf.json");
    // The second argument lets a value kept in memory answer the load. The served body is an
    // array, so asking for a dictionary makes a well-formed answer fail on its kind alone.
    QVCloudFile::loadJSONWithFile(file, true, QVCloudFile::ClassType::Dictionary, record);
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }));
    EXPECT_FALSE(answers[0]) << "an array is not a dictionary";
    EXPECT_FALSE(QVCloudFile::objectCache().objectForKey(file->originURL())) << "nor is it kept as one";
    // The kind is checked before the cache file is written. Had the refused array reached the
    // disk, it could answer later loads in place of the network.
    EXPECT_FALSE(std::filesystem::exists(*file->cachePath()));

    QVCloudFile::loadJSONWithFile(file, true, QVCloudFile::ClassType::Array, record);
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(*answers[1], parsed(fixture("wtf.json")));
    EXPECT_TRUE(sameBytes(*file->cachePath(), fixtures() / "wtf.json"));

    // A memory hit answers before the call returns, without the network.
    QVCloudFile::loadJSONWithFile(file, true, QVCloudFile::ClassType::Array, record);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(*answers[2], parsed(fixture("wtf.json")));
    // Three loads made two requests: the refused one and the accepted one. The third was answered
    // from memory.
    EXPECT_EQ(nginx.accessLog(2).size(), 2u);
}

TEST_F(FeedTest, BadBodiesLeaveTheEarlierValueInPlace)
{
    FailureServer server;
    std::vector<std::optional<ns::Value>> answers;
    auto record = [&](const std::optional<ns::Value>& value) { answers.push_back(value); };
    auto file = QVFile::create();
    file->setOriginURL(server.url("/feeds-cdn.test/app/ivelt/honored"));
    file->setCacheFileName("honored.json");
    // Network first, because the good load below leaves a copy behind that could otherwise answer
    // the later rounds without the server's bad body ever being fetched.
    file->setCachePolicy(QVFileCachePolicyNetworkFirst);
    QVCloudFile::loadJSONWithFile(file, false, record);
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }));
    auto good = parsed(fixture("honored.json"));
    ASSERT_EQ(answers[0], good);
    // The modes cover a body that is not JSON, no body, an error status and a body cut short. In
    // each round the caller is told nothing came, and is not handed the older value, while the
    // object cache goes on holding the good one.
    for (auto mode : { "html", "empty", "404", "truncated" }) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        answers.clear();
        QVCloudFile::loadJSONWithFile(file, false, record);
        ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }));
        EXPECT_FALSE(answers[0]);
        EXPECT_EQ(*QVCloudFile::objectCache().objectForKey(file->originURL()), good);
    }
}

// A body from the network is parsed once, for the cache file's filter and the answer alike.
TEST_F(FeedTest, ABodyFromTheNetworkIsParsedOnce)
{
    FeedNginx nginx;
    auto file = feedFile(nginx, "/feeds-cdn.test/app/ivelt/wtf", "wtf.json");
    file->setCachePolicy(QVFileCachePolicyNetworkFirst);
    // The counter runs for the whole process, so only its growth across one load means anything.
    // Parsing separately for the filter and for the answer would make it grow by two.
    auto before = QVCloudFile::parseCountForTesting();
    std::optional<ns::Value> answer;
    bool ended = false;
    QVCloudFile::loadJSONWithFile(file, false, [&](const std::optional<ns::Value>& value) {
        answer = value;
        ended = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return ended; }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, parsed(fixture("wtf.json")));
    EXPECT_TRUE(sameBytes(*file->cachePath(), fixtures() / "wtf.json"));
    EXPECT_EQ(QVCloudFile::parseCountForTesting() - before, 1u);

    // From the cache file (no filter runs) it is parsed once as well.
    file->setCachePolicy(0);
    ended = false;
    // Emptied so that the value left from the network load cannot pass for the answer of this one.
    answer.reset();
    before = QVCloudFile::parseCountForTesting();
    // The memory cache already holds this value, but passing false keeps it from answering, so the
    // cache file really is read and parsed.
    QVCloudFile::loadJSONWithFile(file, false, [&](const std::optional<ns::Value>& value) {
        answer = value;
        ended = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return ended; }));
    EXPECT_EQ(answer, parsed(fixture("wtf.json")));
    EXPECT_EQ(QVCloudFile::parseCountForTesting() - before, 1u);
}

// What the memory cache keeps is bounded by the bytes its values were parsed from and by their
// count; the least recently used value goes first, and one larger than the whole bound is not kept.
TEST(QVCloudFileObjectCache, KeepsTheMostRecentlyUsedWithinItsBounds)
{
    using Cache = QVCloudFile::ObjectCache;
    Cache cache;
    // Four values of this cost just fit. The fifth, k4, pushes out k0 and the sixth, k5, pushes
    // out k1, which leaves k2 to k5.
    const uint64_t quarter = Cache::kMaxCost / 4;
    for (int i = 0; i < 6; ++i)
        cache.setObject("k" + std::to_string(i), ns::Value(i), quarter);
    EXPECT_EQ(cache.count(), 4u);
    EXPECT_LE(cache.totalCost(), Cache::kMaxCost);
    EXPECT_FALSE(cache.objectForKey("k0"));
    EXPECT_FALSE(cache.objectForKey("k1"));
    // Used again, k2 outlives k3.
    EXPECT_EQ(cache.objectForKey("k2"), ns::Value(2));
    // The lookup above counted as a use and moved k2 behind k3, k4 and k5 in the order of leaving.
    // Room for k6 therefore comes from k3, now the one unused for longest.
    cache.setObject("k6", ns::Value(6), quarter);
    EXPECT_TRUE(cache.objectForKey("k2"));
    EXPECT_FALSE(cache.objectForKey("k3"));

    // A value past the whole bound is not kept, and the key no longer answers its old value.
    cache.setObject("k2", ns::Value("huge"), Cache::kMaxCost + 1);
    EXPECT_FALSE(cache.objectForKey("k2"));
    EXPECT_LE(cache.totalCost(), Cache::kMaxCost);

    // At a cost of 1 each, the number of values reaches its bound before their bytes do. Three
    // times the bound is added so that the newest must have replaced both the earlier small ones
    // and the large ones still held.
    for (size_t i = 0; i < 3 * Cache::kMaxCount; ++i)
        cache.setObject("small" + std::to_string(i), ns::Value(int64_t(i)), 1);
    EXPECT_EQ(cache.count(), Cache::kMaxCount);
    EXPECT_TRUE(cache.objectForKey("small" + std::to_string(3 * Cache::kMaxCount - 1)));
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalCost(), 0u);
}

// Feeds at the cap whose values cost far more than their bytes (a megabyte of "{}," is a third of a
// million dictionaries): what the memory cache keeps after four of them stays within its budget, as
// the allocator counts it.
TEST_F(FeedTest, TheMemoryCacheIsBoundedByWhatItsValuesCost)
{
    // The text is "[" followed by n times "{},", with the last comma turned into the closing
    // bracket, so it stays valid JSON. The loop adds three bytes only while the length is under
    // the cap less three, so the feed ends just below the cap. Its length is 3n + 1, and integer
    // division by 3 gives n back: "[{},{}]" has 7 bytes and 2 entries.
    std::string feed = "[";
    while (feed.size() < QVLoadPolicy::kMaxFeedLength - 3)
        feed += "{},";
    feed.back() = ']';
    // Emptied before the measurement, or values kept by earlier tests would count in the baseline
    // and their eviction would hide what these feeds add.
    QVCloudFile::objectCache().removeAllObjects();
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 4; ++i) {
        // A separate name gives each feed its own origin URL, and so its own cache key. With one
        // shared key, each value would just replace the one before and the bound would not be
        // tested.
        std::string name = "feed" + std::to_string(i) + ".json";
        auto file = QVFile::create();
        // Nothing listens there: the answer comes from the cache file.
        file->setOriginURL("http://127.0.0.1:1/app/ivelt/" + name);
        file->setCacheFileName(name);
        file->setCacheFolder("goodies");
        file->setCachePosition(QVFileCachePositionLibrary);
        file->setMaximumLength(QVLoadPolicy::kMaxFeedLength);
        std::filesystem::create_directories(goodiesFile(name).parent_path());
        test::writeFile(goodiesFile(name), feed);
        bool ended = false;
        size_t count = 0;
        QVCloudFile::loadJSONWithFile(
            file, true, QVCloudFile::ClassType::Array, [&](const std::optional<ns::Value>& value) {
                count = value ? value->count() : 0;
                ended = true;
            });
        ASSERT_TRUE(runMainUntil([&] { return ended; }, 60));
        EXPECT_EQ(count, feed.size() / 3) << "the feed itself is read and handed over";
    }
    // The numbers are unsigned, so the subtraction must not go below zero. If less is in use now
    // than before, the smaller figure is subtracted from itself and held is 0 instead of wrapping
    // to a huge value.
    size_t held = mallinfo2().uordblks - std::min(before, size_t(mallinfo2().uordblks));
    EXPECT_LE(QVCloudFile::objectCache().totalCost(), QVCloudFile::ObjectCache::kMaxCost);
    // The budget, and room for the run loop's and the queues' own few allocations.
    EXPECT_LT(held, QVCloudFile::ObjectCache::kMaxCost + 8 * 1024 * 1024) << held << " bytes held";
}

TEST(QVCloudFileParseTest, ScalarsParseAndHostileTextGivesNothing)
{
    EXPECT_EQ(*QVCloudFile::parse(ns::Data::fromString("\"text\"")), ns::Value("text"));
    EXPECT_EQ(*QVCloudFile::parse(ns::Data::fromString("12")), ns::Value(12));
    // A boolean counts as a number when kinds are checked, so a feed asked for as Number accepts a
    // bare true.
    EXPECT_TRUE(QVCloudFile::isKind(*QVCloudFile::parse(ns::Data::fromString("true")), QVCloudFile::ClassType::Number));
    std::string deep(100000, '[');
    // Length alone is no reason to refuse a text: 400,000 spaces between two brackets still parse.
    // The deep text above has 100,000 brackets that open and never close, and must give nothing
    // without exhausting the stack.
    std::string huge = "[" + std::string(200000 * 2, ' ') + "]";
    // In order: no text at all, a text that breaks off, the deep one, bytes that are not UTF-8,
    // and a trailing comma, which JSON does not allow. The failure message shows at most 20
    // characters, as the deep text would flood it.
    for (auto text : { std::string(), std::string("{\"apps\": ["), deep, std::string("\xff\xfe"), std::string("[1,]") })
        EXPECT_FALSE(QVCloudFile::parse(ns::Data::fromString(text))) << text.substr(0, 20);
    EXPECT_TRUE(QVCloudFile::parse(ns::Data::fromString(huge)));
}

// Python's reading of the fixture: which apps land where when some schemes open.
std::string pythonPartition(const std::string& installedSchemes)
{
    return test::python(R"(
import json, sys
info = json.load(open(sys.argv[1]))
installed = set(sys.argv[2].split(","))
groups = {"installed": {}, "not": {}, "all": {}}
for entry in info.get("apps", []):
    if "schemes" not in entry or "hnd_id" not in entry:
        continue
    key = str(entry["hnd_id"])
    scheme = entry["schemes"].split(":")[0]
    for group in groups.values():
        group.pop(key, None)
    groups["installed" if scheme in installed else "not"][key] = entry["name"]
    groups["all"][key] = entry["name"]
for name in ("installed", "not", "all"):
    print(name, " ".join("%s=%s" % (k, v) for k, v in sorted(groups[name].items())))
)",
        { (fixtures() / "honored.json").string(), installedSchemes });
}

// Writes a group as its name followed by " id=name" for each app, sorted because the dictionary's
// own order is not relied on. No dictionary reads the same as an empty one: just the name and a
// newline.
std::string describe(const char* name, const std::optional<ns::Dictionary>& apps)
{
    std::vector<std::string> items;
    for (auto& [key, entry] : apps.value_or(ns::Dictionary()))
        items.push_back(key + "=" + entry["name"].string());
    std::sort(items.begin(), items.end());
    std::string line = name;
    for (auto& item : items)
        line += " " + item;
    return line + "\n";
}

TEST_F(FeedTest, HonoredAppsAreSortedByWhetherTheirSchemeOpens)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    configureKit(nginx.host());
    // An app counts as installed when something opens its scheme, so the handlers must be
    // registered before the information is loaded and sorted. The same two schemes are given to
    // Python below.
    for (auto scheme : { "lumen-two", "marbleboard" })
        ui::URLRouter::shared().setHandlerForTesting(scheme, [](const std::string&, const std::string&) {});
    auto& provider = QVHonoredAppsProvider::defaultProvider();
    std::optional<ns::Dictionary> info;
    bool answered = false;
    provider.getHonredInfoWithCompletion([&](const std::optional<ns::Dictionary>& value) {
        info = value;
        answered = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return answered; }));
    ASSERT_TRUE(info);
    EXPECT_EQ(ns::Value(*info), parsed(fixture("honored.json")));
    EXPECT_EQ(describe("installed", provider.installedApps()) + describe("not", provider.honoredApps())
            + describe("all", provider.allApps()),
        pythonPartition("lumen-two,marbleboard"));
    EXPECT_TRUE(sameBytes(goodiesFile("honored.json"), fixtures() / "honored.json"));

    // Held values answer at once.
    int calls = 0;
    provider.getHonredInfoWithCompletion([&](const std::optional<ns::Dictionary>&) { ++calls; });
    provider.getHonoredAppsWithCompletion([&](const ns::Dictionary&) { ++calls; });
    provider.getInstalledAppsWithCompletion([&](const ns::Dictionary& apps) {
        EXPECT_EQ(apps.keys(), provider.installedApps()->keys());
        ++calls;
    });
    // The run loop does not turn between the three calls and this check, so all three completions
    // must have run inside their calls. The access log then shows that only the first load went
    // out.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
}

// The feed's badge is announced for the More tab when its timestamp is newer than the tab's last
// visit, with the feed's count; a visit at or after that time silences it.
TEST_F(FeedTest, TheHonoredBadgeIsAnnouncedWhenNewerThanTheLastVisit)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    configureKit(nginx.host());
    auto badge = test::python(R"(
import json, sys
b = json.load(open(sys.argv[1]))['badge']
print(b['timestamp'], 'more %d' % b['num'])
)",
        { (fixtures() / "honored.json").string() });
    auto timestamp = std::stod(badge.substr(0, badge.find(' ')));
    // Cuts out what follows the first space, without the newline. For "100 more 3\n", 11
    // characters with the space at 3, it takes 11 - 3 - 2 = 6 characters from position 4: "more
    // 3".
    auto announcement = badge.substr(badge.find(' ') + 1, badge.size() - badge.find(' ') - 2);
    std::vector<std::string> posted;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        QVAppKitLastUpdateNotification, {}, nullptr, [&](const ns::Notification& note) {
            auto& object = note.object.dictionary();
            // Key and count are joined in the same form as the announcement, so one comparison
            // covers both, and also how many times it was posted.
            posted.push_back(object.get(QVAppKitLastUpdateKey).string() + " "
                + std::to_string(object.get(QVAppKitLastUpdateNumber).integerValue()));
        });
    auto& provider = QVHonoredAppsProvider::defaultProvider();
    struct Case {
        double visited;
        bool announced;
    };
    // The comparison is strict: a visit one second before the badge's timestamp lets it through,
    // while a visit at that very second already silences it.
    for (auto c : { Case { timestamp - 1, true }, Case { timestamp, false }, Case { timestamp + 60, false } }) {
        SCOPED_TRACE(c.visited);
        posted.clear();
        QVAppUtils::setVisitTimestamp(c.visited, "more");
        bool answered = false;
        // Network first makes each round load the feed again, since information held from the
        // round before would answer at once. The visit time has to be set before this call because
        // the badge is judged during the load.
        provider.getHonredInfoWithCachePolicy(
            QVFileCachePolicyNetworkFirst, [&](const std::optional<ns::Dictionary>&) { answered = true; });
        ASSERT_TRUE(runMainUntil([&] { return answered; }));
        EXPECT_EQ(posted, c.announced ? std::vector<std::string> { announcement } : std::vector<std::string> {});
    }
    (void)token;
}

TEST_F(FeedTest, AFailedRefreshKeepsTheInformationAndSaysItFailed)
{
    if (!test::runInOwnProcess())
        return;
    FailureServer server;
    configureKit(server.host());
    auto& provider = QVHonoredAppsProvider::defaultProvider();
    std::vector<ns::Value> posted;
    // The refresh takes no completion, so this notification is how the test learns that it ended,
    // and it must be observed before the first refresh starts. Its object is the new information,
    // or null after a failure.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(QVHonoredInfoDidRefreshNotification, {}, nullptr,
        [&](const ns::Notification& note) { posted.push_back(note.object); });
    provider.asyncRefreshHonredInfo();
    ASSERT_TRUE(runMainUntil([&] { return posted.size() == 1; }));
    auto good = parsed(fixture("honored.json"));
    EXPECT_EQ(posted[0], good);

    for (auto mode : { "502", "html", "empty" }) {
        SCOPED_TRACE(mode);
        server.setMode(mode);
        posted.clear();
        provider.asyncRefreshHonredInfo();
        ASSERT_TRUE(runMainUntil([&] { return posted.size() == 1; }));
        EXPECT_TRUE(posted[0].isNull()) << "observers hear of the failure";
        ASSERT_TRUE(provider.honoredInfo());
        EXPECT_EQ(ns::Value(*provider.honoredInfo()), good) << "the good information stays";
        EXPECT_TRUE(sameBytes(goodiesFile("honored.json"), fixtures() / "honored.json"));
    }
    (void)token;
}

// A refresh can start a sort while an earlier one is still on its way, with the information of its
// time. However the two end, the apps held and answered are those of the newer information.
TEST_F(FeedTest, AnEarlierSortEndingLastLeavesTheNewerApps)
{
    if (!test::runInOwnProcess())
        return;
    auto& provider = QVHonoredAppsProvider::defaultProvider();
    // Holds the first sort that reaches it until opened; lets every later one through.
    struct Gate {
        // Shared ownership keeps the gate alive for as long as the hook, which captures a copy,
        // may still be waiting on it from the sort's thread.
        std::mutex lock;
        std::condition_variable opened;
        bool isOpen = false; // Guarded by lock.
        std::atomic<int> arrivals { 0 };
        void open()
        {
            {
                std::lock_guard guard(lock);
                isOpen = true;
            }
            opened.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    provider.setSortWillStoreHookForTesting([gate] {
        // The increment yields the old count: the first sort sees 0 and goes on to wait, the
        // second sees 1 and returns at once. The wait blocks the sort's own thread, so the main
        // thread can go on to start the second sort.
        if (gate->arrivals++ > 0)
            return;
        std::unique_lock guard(gate->lock);
        // The condition is checked under the lock before sleeping, so a gate opened just before
        // the wait begins is not missed.
        gate->opened.wait(guard, [&] { return gate->isOpen; });
    });
    // A failed ASSERT returns from the test early, and without this the first sort would stay
    // blocked at the gate. After a normal run it opens the gate a second time, which changes
    // nothing. It also takes the hook off the shared provider.
    struct OpenAtEnd {
        std::shared_ptr<Gate> gate;
        ~OpenAtEnd()
        {
            gate->open();
            QVHonoredAppsProvider::defaultProvider().setSortWillStoreHookForTesting({});
        }
    } openAtEnd { gate };

    // Information with a single app whose id and name are the given word, so a result shows at a
    // glance which information it came from. No handler is registered for its scheme, so the app
    // belongs with those not installed.
    auto info = [](const std::string& name) {
        ns::Dictionary entry { { "hnd_id", ns::Value(name) }, { "name", ns::Value(name) },
            { "schemes", ns::Value(name + "-scheme://") } };
        return ns::Dictionary { { "apps", ns::Value(ns::Array { ns::Value(std::move(entry)) }) } };
    };
    std::vector<std::string> answers;
    auto answer = [&](const char* sort) {
        return [&answers, sort](const ns::Dictionary& apps) { answers.push_back(describe(sort, apps)); };
    };
    provider.setHonoredInfo(info("older"));
    provider.getHonoredAppsWithCachePolicy(QVFileCachePolicyNetworkFirst, answer("first"));
    // The first sort must have reached the gate, with the older information in hand, before the
    // newer is set. Otherwise it might pick up the newer one and there would be no late result to
    // guard against.
    ASSERT_TRUE(runMainUntil([&] { return gate->arrivals.load() == 1; }));
    provider.setHonoredInfo(info("newer"));
    provider.getHonoredAppsWithCachePolicy(QVFileCachePolicyNetworkFirst, answer("second"));
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }));
    gate->open();
    // The second answer alone is not enough: the held values are compared only once the provider
    // has nothing left running that could still change them.
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 2 && !provider.isBusyForTesting(); }));

    // The first caller also gets the newer apps, although its own sort worked on the older
    // information. An overtaken sort's result is neither stored nor handed out.
    EXPECT_EQ(answers, (std::vector<std::string> { "second newer=newer\n", "first newer=newer\n" }));
    EXPECT_EQ(describe("not", provider.honoredApps()) + describe("all", provider.allApps())
            + describe("installed", provider.installedApps()),
        "not newer=newer\nall newer=newer\ninstalled\n");
}

TEST_F(FeedTest, TheFollowListIsAnArrayOrNothing)
{
    if (!test::runInOwnProcess())
        return;
    FailureServer server;
    configureKit(server.host());
    auto& provider = QVFollowListProvider::defaultProvider();
    std::vector<std::optional<ns::Array>> answers;
    provider.getFollowListWithCompletion([&](const std::optional<ns::Array>& list) { answers.push_back(list); });
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }));
    ASSERT_TRUE(answers[0]);
    auto names = test::python(
        "import json, sys; print(','.join(e['name'] for e in json.load(open(sys.argv[1])) if e.get('checked')))",
        { (fixtures() / "wtf.json").string() });
    // Rebuilds Python's line from the delivered list: the names of the checked entries, in feed
    // order, with a comma before each but the first. The newline that print adds is appended in
    // the comparison.
    std::string checked;
    for (auto& entry : *answers[0]) {
        if (entry["checked"].boolValue())
            checked += (checked.empty() ? "" : ",") + entry["name"].string();
    }
    EXPECT_EQ(checked + "\n", names);

    // The server now answers a dictionary where the list should be: no list, the held one kept,
    // and the file on disk still the good list.
    auto held = *answers[0];
    server.setMode("object");
    answers.clear();
    // Network first, as the list now held would otherwise answer and the dictionary would never be
    // fetched.
    provider.getFollowListWithCachePolicy(
        QVFileCachePolicyNetworkFirst, [&](const std::optional<ns::Array>& list) { answers.push_back(list); });
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 1; }));
    EXPECT_FALSE(answers[0]);
    EXPECT_EQ(provider.followList(), held);
    EXPECT_TRUE(sameBytes(goodiesFile("wtf.json"), fixtures() / "wtf.json"));
}

// A follow list of a feed's whole length keeps its first entries, in order, up to its bound: where
// the list is kept, in memory and in what the refresh announces.
TEST_F(FeedTest, AFollowListPastItsBoundKeepsItsFirstEntries)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    auto feed = nginx.root() / "feeds-cdn.test/app/ivelt/wtf";
    test::python(R"(
import json, sys
json.dump([{"uid": str(i)} for i in range(60000)], open(sys.argv[1], "w"), separators=(",", ":"))
)",
        { feed.string() });
    // The feed must be within the byte cap, or it would be refused whole and the bound on entries
    // never reached. Written without spaces, an entry such as {"uid":"59999"} takes 15 bytes and a
    // comma, so 60,000 of them come to about 950,000 bytes.
    ASSERT_LE(std::filesystem::file_size(feed), QVLoadPolicy::kMaxFeedLength);
    configureKit(nginx.host());
    Observations observations;
    auto refreshed = observations.observe(QVFollowListDidRefreshNotification);
    auto& provider = QVFollowListProvider::defaultProvider();
    // Set up only now, after the Python run and the file check, so that what it reports concerns
    // the refresh and not the test's own preparation.
    test::StrictMainThread strict;
    provider.asyncRefreshFollowList();
    ASSERT_TRUE(runMainUntil([&] { return refreshed->size() == 1; }, 60));
    EXPECT_TRUE(test::noMainThreadReports());

    // Each uid equals its place in the feed, so matching it to the index proves both that the
    // first entries were kept and that their order held. A failing ASSERT in here leaves only this
    // lambda, and the test goes on.
    auto expectFirstEntries = [](const ns::Array& list) {
        ASSERT_EQ(list.size(), QVLoadPolicy::kMaxFollowListEntries);
        for (size_t i = 0; i < list.size(); ++i)
            ASSERT_EQ(list[i]["uid"].string(), std::to_string(i));
    };
    expectFirstEntries((*refreshed)[0].object.array());
    ASSERT_TRUE(provider.followList());
    expectFirstEntries(*provider.followList());
    // The memory cache answers the next ask with the same list, at once.
    std::optional<ns::Array> again;
    provider.getFollowListWithCompletion([&](const std::optional<ns::Array>& list) { again = list; });
    ASSERT_TRUE(again);
    expectFirstEntries(*again);
}

// Readers on other threads see a held value whole, old or new, while it is being replaced.
TEST(QVProviderValuesTest, ReplacedValuesAreNeverReadHalfReleased)
{
    auto& provider = QVFollowListProvider::defaultProvider();
    std::vector<ns::Array> lists;
    // List i has 50 * i + 1 entries, so 1, 51, 101 and 151, all with uid i and a name of 64 equal
    // letters. A reader can therefore tell a mixed or damaged list from its contents alone, and no
    // list is empty, so there is a first entry to compare with.
    for (int i = 0; i < 4; ++i) {
        ns::Array list;
        for (int j = 0; j <= i * 50; ++j)
            list.push_back(
                ns::Value::dictionary({ { "uid", std::to_string(i) }, { "name", std::string(64, char('a' + i)) } }));
        lists.push_back(std::move(list));
    }
    std::atomic<bool> torn { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                // Threads 1 and 3 write and threads 0 and 2 read. The writers step through the
                // four lists from different starting points, so lists of different lengths keep
                // replacing each other while the readers walk their own.
                if (t % 2)
                    provider.setFollowList(lists[size_t(round + t) % lists.size()]);
                else if (auto list = provider.followList()) {
                    auto uid = (*list)[0]["uid"].string();
                    for (auto& entry : *list)
                        torn = torn || entry["uid"].string() != uid || entry["name"].string().size() != 64;
                }
            }
        });
    }
    // All threads are joined before the flag is read and before the lists they refer to go out of
    // scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
}

TEST_F(FeedTest, GoodiesComeFromTheList)
{
    if (!test::runInOwnProcess())
        return;
    FeedNginx nginx;
    configureKit(nginx.host());
    ui::Screen::mainScreen().configure({ 320, 568 }, 2);
    std::shared_ptr<QVGoody> goody;
    bool answered = false;
    QVGoodiesProvider::defaultProvider().randomGoodyWithCompletion([&](const std::shared_ptr<QVGoody>& value) {
        goody = value;
        answered = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return answered; }));
    ASSERT_TRUE(goody);
    auto list = parsed(fixture("ads.json"));
    std::set<std::string> titles;
    for (auto& entry : list.array())
        titles.insert(entry["title"].string());
    // The choice is random, so the test can only ask that the title is one from the list.
    EXPECT_TRUE(titles.count(goody->title().string()));

    // One element: always that one. No elements: nothing.
    QVGoodiesProvider::defaultProvider().setADList(ns::Array { list[1] });
    QVGoodiesProvider::defaultProvider().randomGoodyWithCompletion(
        [&](const std::shared_ptr<QVGoody>& value) { goody = value; });
    ASSERT_TRUE(goody);
    EXPECT_EQ(goody->title(), ns::Value("Flash cards"));
    EXPECT_EQ(goody->imageURL(), list[1]["pic"]) << "no pic_2x: pic even on a double-resolution screen";
    EXPECT_FALSE(goody->clip());
    QVGoodiesProvider::defaultProvider().setADList(ns::Array {});
    QVGoodiesProvider::defaultProvider().randomGoodyWithCompletion(
        [&](const std::shared_ptr<QVGoody>& value) { goody = value; });
    // The goody from the one-element list was still in this variable, so finding nothing here
    // shows that the completion ran within the call. An empty list counts as a held list and does
    // not start a new load.
    EXPECT_FALSE(goody);

    auto first = QVGoody::goodyWithDictionary(list[0].dictionary());
    // This entry has a pic_2x, and the screen was set to a scale of 2 above, so the larger picture
    // is preferred over pic.
    EXPECT_EQ(first->imageURL(), list[0]["pic_2x"]);
    EXPECT_TRUE(first->clip());
    EXPECT_EQ(first->trackerURLs(), list[0]["tracker_urls"]);
}

} // namespace

namespace {

// Information of the wrong kinds at every level sorts into what is usable, and nothing else.
TEST(QVHonoredAppsSortingTest, WrongKindsAtEveryLevelAreLeftOut)
{
    test::TempDir device;
    ns::Sandbox::setDeviceRoot(device.path().string());
    // The field all holds the expected ids run together, with "" for none. An entry needs a string
    // or number as its id and a string as its schemes: true is refused as an id, while 7 is
    // accepted and becomes the key "7". Wrong kinds in name, badge or grids do not cost an app its
    // place.
    struct Case {
        const char* info;
        const char* all;
    } cases[] = {
        { R"({"apps": {"hnd_id": "a", "schemes": "a://"}})", "" },
        { R"({"apps": "a://"})", "" },
        { R"({"apps": [1, "x", null, [], {"hnd_id": {}, "schemes": "a://"}, {"hnd_id": "b", "schemes": []}]})", "" },
        { R"({"apps": [{"hnd_id": "c", "schemes": "c://"}, {"hnd_id": true, "schemes": "d://"}]})", "c" },
        { R"({"apps": [{"hnd_id": 7, "schemes": "e://", "name": 3}], "badge": "soon", "grids": 5})", "7" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.info);
        auto sorted = QVHonoredAppsProvider::sortApps(parsed(c.info).dictionary());
        std::string keys;
        for (auto& [key, entry] : sorted.all)
            keys += key;
        EXPECT_EQ(keys, c.all);
        // Nothing opens these made-up schemes, so every usable app must be among those not
        // installed.
        EXPECT_EQ(sorted.notInstalled.size(), sorted.all.size());
        EXPECT_TRUE(sorted.installed.empty());
    }
    // A goody does not check its values' kinds: the number 5 comes back as the image URL
    // unchanged, and the string "yes" reads as true for clip.
    auto goody = QVGoody::goodyWithDictionary(parsed(R"({"pic": 5, "clip": "yes", "title": []})").dictionary());
    EXPECT_EQ(goody->imageURL(), ns::Value(5));
    EXPECT_TRUE(goody->clip());
}

} // namespace
