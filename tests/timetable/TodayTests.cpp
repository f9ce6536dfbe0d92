// The Today tab against a local today-in-history server that logs every request: pulls, the reload
// button, failed and hostile downloads, the header's digits and the user's calendar.
#include "AppTestSupport.h"
#include "LocalServers.h"

#include "dev/Device.h"
#include "kit/ADHandler.h"
#include "kit/QVLoadPolicy.h"
#include "kitui/RefreshTableHeaderView.h"
#include "ns/FileManager.h"
#include "ns/Locale.h"
#include "ns/RunLoop.h"
#include "ns/Sandbox.h"
#include "ns/Thread.h"
#include "ns/TimeZone.h"
#include "screens/timetable/TodayHeaderView.h"
#include "screens/timetable/TodayViewController.h"
#include "support/ReadsOfFile.h"
#include "support/SmallDisk.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace {

constexpr const char* kTodayZone = "Asia/Shanghai";

// Today (11 March 2026 in Shanghai) after another day, as the feed lists its days.
const char* kFeed = R"({"2026-03-10": [{"year": "1900", "content": "Yesterday's event"}],
 "2026-03-11": [{"year": "1888", "content": "A short one"},
                {"year": "1959", "content": "A much longer event text that wraps over several lines on a phone, so its row is taller than the rest of them"}]})";

class TodayServer {
public:
    TodayServer()
    {
        test::writeFile(m_dir / "feed.json", kFeed);
        m_server = servers::ScriptServer::start((test::sourceDir() / "tests/timetable/today_server.py").string(),
            { (m_dir / "access.log").string(), (m_dir / "feed.json").string() });
        EXPECT_TRUE(m_server);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_server->port()); }
    void setMode(const std::string& mode) const
    {
        test::python("import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()",
            { "http://" + host() + "/_mode/" + mode });
    }
    void setFeed(const std::string& body) const { test::writeFile(m_dir / "feed.json", body); }
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(m_dir / "access.log"))
            return lines;
        std::istringstream in(test::readFile(m_dir / "access.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    test::TempDir m_dir;
    std::unique_ptr<servers::ScriptServer> m_server;
};

struct TodayTab {
    // `prepare` runs on the new device before the tab opens.
    explicit TodayTab(const std::string& host, const std::function<void()>& prepare = {})
        : device(apptest::kWednesdayMorning)
    {
        if (prepare)
            prepare();
        dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
        ADHandler::setTodayInHistoryHostForTesting(host);
        window = ui::Window::create();
        today = ui::ViewController::create<TodayViewController>();
        ui::ViewController::setRootViewController(window, ui::ViewController::create<ui::NavigationController>(today));
        window->makeKeyAndVisible();
        window->layoutIfNeeded();
    }
    ~TodayTab() { ADHandler::setTodayInHistoryHostForTesting(""); }

    bool runUntil(const std::function<bool()>& condition)
    {
        return ns::RunLoop::main()->runUntilForTesting(ns::RunLoopDefaultMode, condition, 20);
    }
    bool downloadEnded()
    {
        return runUntil([] { return !ADHandler::isTodayInHistoryInFlightForTesting(); });
    }

    // A finger pulls the list down by `distance` and lets go.
    void pull(double distance, bool release = true)
    {
        auto table = today->tableView();
        auto start = table->convertPoint(table->bounds().center(), nullptr);
        finger = ui::TouchSequence::begin(window, start);
        for (int step = 1; step <= 10; ++step)
            finger->moveTo({ start.x, start.y + distance * step / 10 });
        if (release)
            finger->end();
    }

    std::string rows() const
    {
        std::string out;
        for (auto& entry : today->history())
            out += entry.year + "|" + entry.content + "\n";
        return out;
    }

    test::RegionGuard region { kTodayZone };
    apptest::Device device;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<TodayViewController> today;
    std::unique_ptr<ui::TouchSequence> finger;
};

// Today's entries of a feed, as Python reads the JSON and the date.
std::string expectedRows(const std::string& feed)
{
    return test::python(R"PY(
import json, sys
from datetime import datetime, timezone, timedelta
from zoneinfo import ZoneInfo
now = datetime(2001, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=float(sys.argv[1]))
day = now.astimezone(ZoneInfo(sys.argv[2])).strftime("%Y-%m-%d")
for entry in json.loads(sys.stdin.read()).get(day, []):
    print("%s|%s" % (entry["year"], entry["content"]))
)PY",
        { std::to_string(apptest::kWednesdayMorning), kTodayZone }, feed);
}

} // namespace

TEST(Today, OnePullMakesOneRequestAndTheReloadButtonAddsNone)
{
    TodayServer server;
    TodayTab tab(server.host());
    // Opening the tab reads the feed once.
    ASSERT_TRUE(tab.downloadEnded());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(tab.rows(), expectedRows(kFeed));
    ASSERT_TRUE(tab.today->headerView()->date());

    tab.pull(200, false);
    EXPECT_EQ(tab.today->refreshHeaderView()->state(), RefreshState::Pulling);
    EXPECT_LE(tab.today->tableView()->contentOffset().y, TodayViewController::kPullThreshold);
    tab.finger->end();
    EXPECT_TRUE(tab.today->isReloading());
    EXPECT_EQ(tab.today->refreshHeaderView()->state(), RefreshState::Loading);
    EXPECT_EQ(tab.today->tableView()->contentInset().top, TodayViewController::kLoadingInset);
    // The reload button while the download runs starts none of its own.
    tab.today->updateContent();
    ASSERT_TRUE(tab.runUntil([&] { return !tab.today->isReloading(); }));
    // The refresh end read the feed again while the download still counted as running: no second one.
    EXPECT_FALSE(ADHandler::isTodayInHistoryInFlightForTesting());
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(tab.today->refreshHeaderView()->state(), RefreshState::Normal);
    EXPECT_EQ(tab.today->tableView()->contentInset().top, 0);
    EXPECT_EQ(tab.rows(), expectedRows(kFeed));

    // A pull during a running refresh changes nothing.
    tab.pull(200);
    ASSERT_TRUE(tab.today->isReloading());
    tab.pull(200);
    EXPECT_EQ(tab.today->refreshHeaderView()->state(), RefreshState::Loading);
    ASSERT_TRUE(tab.runUntil([&] { return !tab.today->isReloading(); }));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Today, AFailedDownloadEndsLoadingAndKeepsTheRows)
{
    TodayServer server;
    TodayTab tab(server.host());
    ASSERT_TRUE(tab.downloadEnded());
    auto shown = tab.rows();
    ASSERT_FALSE(shown.empty());
    // Error pages, pages that are no JSON, and feeds of the wrong shape or with hostile values.
    const char* bodies[] = { nullptr, nullptr, "[1, 2, 3]", "{\"2026-03-11\": null}", "\"just a string\"",
        "{\"2026-03-10\": [null, 7, [\"x\"]], \"2026-03-12\": null}" };
    const char* modes[] = { "500", "html", "feed", "feed", "feed", "feed" };
    for (size_t i = 0; i < std::size(modes); ++i) {
        SCOPED_TRACE(i);
        server.setMode(modes[i]);
        if (bodies[i])
            server.setFeed(bodies[i]);
        size_t before = server.requests().size();
        tab.pull(200);
        ASSERT_TRUE(tab.today->isReloading());
        ASSERT_TRUE(tab.runUntil([&] { return !tab.today->isReloading(); }));
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(tab.today->refreshHeaderView()->state(), RefreshState::Normal);
        EXPECT_EQ(tab.today->tableView()->contentInset().top, 0);
        // None of them holds an entry for today.
        EXPECT_EQ(tab.rows(), shown);
        tab.today->tableView()->layoutIfNeeded();
    }
    // A feed the cache keeps whose year is a number: the row shows the number.
    server.setFeed("{\"2026-03-11\": [{\"year\": 1999, \"content\": \"Numbers\"}, {\"content\": \"No year\"}]}");
    tab.pull(200);
    ASSERT_TRUE(tab.runUntil([&] { return !tab.today->isReloading(); }));
    EXPECT_EQ(tab.rows(), "1999|Numbers\n|No year\n");
    tab.today->tableView()->layoutIfNeeded();
}

// A disk with no room left keeps no feed, but what each download brought is still shown: at the
// first look, over yesterday's feed kept from before, and at every pull while the disk stays full.
// Once there is room again, the next download is kept too.
TEST(Today, AFullDiskStillShowsWhatTheDownloadBrought)
{
    struct Case {
        const char* name;
        // Kept on the disk before it filled up: nothing, or a feed without today.
        const char* kept;
    };
    const Case cases[] = { { "nothing kept", nullptr },
        { "yesterday kept", R"({"2026-03-10": [{"year": "1900", "content": "Kept from yesterday"}]})" } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TodayServer server;
        std::unique_ptr<test::SmallDisk> disk;
        TodayTab tab(server.host(), [&] {
            auto caches = std::filesystem::path(ADHandler::todayInHistoryPath()).parent_path();
            disk = std::make_unique<test::SmallDisk>(caches, 256 * 1024);
            if (!disk->works())
                return;
            if (c.kept) {
                test::python("import json, plistlib, sys; plistlib.dump(json.loads(sys.argv[2]), open(sys.argv[1], "
                             "'wb'), fmt=plistlib.FMT_BINARY)",
                    { ADHandler::todayInHistoryPath(), c.kept });
            }
            disk->fill();
        });
        // The disk goes before the device's folder it is mounted in.
        struct Unmount {
            std::unique_ptr<test::SmallDisk>& disk;
            ~Unmount() { disk.reset(); }
        } unmount { disk };
        if (!disk->works())
            GTEST_SKIP() << disk->reason();
        ASSERT_TRUE(tab.downloadEnded());
        EXPECT_EQ(tab.rows(), expectedRows(kFeed));
        EXPECT_TRUE(tab.today->headerView()->date());

        // Another feed while the disk is still full: the pull shows it, not what the disk holds.
        const char* later = R"({"2026-03-11": [{"year": "1492", "content": "Brought by the pull"}]})";
        server.setFeed(later);
        tab.pull(200);
        ASSERT_TRUE(tab.runUntil([&] { return !tab.today->isReloading(); }));
        EXPECT_EQ(tab.rows(), expectedRows(later));

        // Room again: the next download is kept.
        disk->makeRoom();
        tab.pull(200);
        ASSERT_TRUE(tab.runUntil([&] { return !tab.today->isReloading(); }));
        EXPECT_EQ(tab.rows(), expectedRows(later));
        EXPECT_EQ(test::keptAsJSONWithoutNulls(ADHandler::todayInHistoryPath(), later), "True\n");
    }
}

// A null in the feed is nothing where it stands; the rest of the feed, today's other entries
// included, is kept and shown.
TEST(Today, ANullLeavesTheRestOfTheFeedShown)
{
    const char* feed = R"({"2026-03-10": null,
 "2026-03-11": [null, {"year": "1888", "content": "A short one"}, {"year": 1999, "content": null}, {"year": null, "content": "No year"}]})";
    TodayServer server;
    server.setFeed(feed);
    TodayTab tab(server.host());
    ASSERT_TRUE(tab.downloadEnded());
    EXPECT_EQ(tab.rows(), "1888|A short one\n1999|\n|No year\n");
    ASSERT_TRUE(tab.today->headerView()->date());
    // The cache keeps the same, as plistlib reads it: the nulls left out, nothing else changed.
    EXPECT_EQ(test::keptAsJSONWithoutNulls(ADHandler::todayInHistoryPath(), feed), "True\n");
}

TEST(Today, HostileEntriesReadAsTextOrNothing)
{
    test::RegionGuard region(kTodayZone);
    apptest::Device device(apptest::kWednesdayMorning);
    struct Case {
        ns::Value day;
        const char* rows;
    };
    const Case cases[] = {
        { ns::Value::array({ ns::Value::dictionary({ { "year", 1999 }, { "content", ns::Value() } }) }), "1999|\n" },
        { ns::Value::array({ ns::Value(7), ns::Value("x"), ns::Value::dictionary({ { "content", "only" } }) }),
            "|only\n" },
        { ns::Value("not a list"), "" },
        { ns::Value::dictionary({ { "year", "1" } }), "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rows);
        auto day = TodayViewController::todaysEntries(ns::Dictionary { { "2026-03-11", c.day } });
        ASSERT_TRUE(day);
        std::string rows;
        for (auto& entry : day->entries)
            rows += entry.year + "|" + entry.content + "\n";
        EXPECT_EQ(rows, c.rows);
    }
    EXPECT_FALSE(TodayViewController::todaysEntries(ns::Dictionary { { "20260311", ns::Value::array({}) },
        { "11.03.2026", ns::Value::array({}) }, { "", ns::Value() }, { "2026-03-11 00:00", ns::Value() } }));
}

// A feed with more entries for today than a person reads, or an entry of a whole book, builds a
// bounded list: the first entries, each text cut to what a row shows, in a turn that takes no time.
TEST(Today, AFeedOfThousandsOfEntriesShowsABoundedList)
{
    test::RegionGuard region(kTodayZone);
    apptest::Device device(apptest::kWednesdayMorning);
    ns::Array entries;
    entries.push_back(ns::Value::dictionary({ { "year", "1000" }, { "content", std::string(1 << 20, 'x') } }));
    for (int i = 1; i < 20000; ++i)
        entries.push_back(
            ns::Value::dictionary({ { "year", std::to_string(1000 + i) }, { "content", "Day " + std::to_string(i) } }));
    auto day = TodayViewController::todaysEntries(ns::Dictionary { { "2026-03-11", ns::Value(std::move(entries)) } });
    ASSERT_TRUE(day);
    ASSERT_EQ(day->entries.size(), TodayViewController::kMaxEntries);
    EXPECT_EQ(day->entries.back().year, std::to_string(1000 + TodayViewController::kMaxEntries - 1));
    EXPECT_LE(day->entries.front().content.size(), TodayViewController::kMaxContentLength);
    EXPECT_EQ(day->entries.front().content.substr(0, 10), "xxxxxxxxxx");
    // Cut between characters, never inside one.
    std::string chinese;
    for (int i = 0; i < 4000; ++i)
        chinese += "历";
    auto cut = TodayViewController::todaysEntries(ns::Dictionary {
        { "2026-03-11", ns::Value::array({ ns::Value::dictionary({ { "year", "1" }, { "content", chinese } }) }) } });
    ASSERT_TRUE(cut);
    auto& text = cut->entries.front().content;
    EXPECT_LE(text.size(), TodayViewController::kMaxContentLength);
    ASSERT_TRUE(text.ends_with("\u2026"));
    auto kept = text.substr(0, text.size() - 3);
    EXPECT_EQ(kept.size() % 3, 0u) << "a character cut in half";
    EXPECT_EQ(chinese.compare(0, kept.size(), kept), 0);
}

TEST(Today, HeaderDigitsAndCellsFor20140309)
{
    test::RegionGuard region(kTodayZone);
    for (auto* locale : { "en_US", "th_TH@calendar=buddhist", "ja_JP@calendar=japanese" }) {
        SCOPED_TRACE(locale);
        ns::Locale::setCurrent(ns::Locale(locale));
        apptest::Device device(apptest::kWednesdayMorning);
        auto header = TodayHeaderView::create({ 0, 0, 320, 90 });
        // 9 March 2014, 00:30 in Shanghai: still the 8th in UTC.
        double when = std::stod(test::python(R"PY(
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
local = datetime(2014, 3, 9, 0, 30, tzinfo=ZoneInfo("Asia/Shanghai"))
print((local - datetime(2001, 1, 1, tzinfo=timezone.utc)).total_seconds())
)PY"));
        header->setDate(ns::Date(when));
        std::ostringstream cells;
        for (auto& cell : header->digitCells())
            cells << cell.digit << " " << cell.rect.x() - header->digitCells()[0].rect.x() << "\n";
        // Eight cells 42 points wide, 4 points apart but 28 after the year and after the month.
        auto expected = test::python(R"PY(
import datetime
digits = datetime.date(2014, 3, 9).strftime("%Y%m%d")
x = 0
for i, d in enumerate(digits):
    print(d, x)
    x += 42 + (28 if i in (3, 5) else 4)
)PY");
        EXPECT_EQ(cells.str(), expected);
        ns::Locale::resetCurrent();
    }
}

TEST(Today, ABuddhistCalendarLocaleStillShowsToday)
{
    test::RegionGuard region;
    ns::Locale::setCurrent(ns::Locale("th_TH@calendar=buddhist"));
    TodayServer server;
    TodayTab tab(server.host());
    ASSERT_TRUE(tab.downloadEnded());
    EXPECT_EQ(tab.rows(), expectedRows(kFeed));
    ASSERT_TRUE(tab.today->headerView()->date());
    EXPECT_EQ(TodayHeaderView::digitsOfDate(*tab.today->headerView()->date()), "20260311");
    ns::Locale::resetCurrent();
}

// A kept feed just under its bound (the property list of a feed at its length as JSON), most of it
// another day's, is read and decoded off the main thread: the tab opens at once and lists today's
// entries once it arrives, while its download fails.
TEST(Today, AKeptFeedAtItsBoundIsReadOffTheMainThreadAndListedWhenItArrives)
{
    TodayServer server;
    server.setMode("500");
    uint64_t bound = 4 * QVLoadPolicy::kMaxFeedLength;
    std::string path;
    uint64_t length = 0;
    std::unique_ptr<test::ReadsOfFile> reads;
    TodayTab tab(server.host(), [&] {
        path = ADHandler::todayInHistoryPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Distinct texts, so that the binary list holds each of them.
        auto written = test::python(R"PY(
import plistlib, sys
path, bound = sys.argv[1], int(sys.argv[2])
def feed(n):
    days = {"2026-03-11": [{"year": "1888", "content": "A short one"}, {"year": "1959", "content": "Another"}]}
    days["2026-03-10"] = [{"year": str(1000 + i % 1000), "content": "Event %d %s" % (i, "x" * 1000)} for i in range(n)]
    return days
def size(n):
    return len(plistlib.dumps(feed(n), fmt=plistlib.FMT_BINARY))
# The size grows by the same bytes an entry past the first thousand.
each = (size(2000) - size(1000)) / 1000
count = 1000 + int((bound - size(1000)) / each)
while size(count) > bound:
    count -= 1
data = plistlib.dumps(feed(count), fmt=plistlib.FMT_BINARY)
assert bound - 1024 < len(data) <= bound
open(path, "wb").write(data)
print(len(data))
)PY",
            { path, std::to_string(bound) });
        length = std::stoull(written);
        reads = std::make_unique<test::ReadsOfFile>(path);
    });
    ASSERT_GT(length, bound - 1024);
    ASSERT_TRUE(tab.runUntil([&] { return !tab.today->history().empty(); }))
        << "the tab lists the kept entries once they are read";
    EXPECT_EQ(tab.rows(), "1888|A short one\n1959|Another\n");
    EXPECT_EQ(tab.today->tableView()->numberOfRows(0), 2);
    EXPECT_TRUE(tab.downloadEnded());
    EXPECT_GT(reads->reads(), 0);
    EXPECT_EQ(reads->mainThreadReads(), 0) << "the main thread read the kept feed";
    EXPECT_TRUE(std::filesystem::exists(path));
}

// A folder where the feed is kept is taken away by the download, which keeps its feed there and
// lists it; Today is not left empty for good.
TEST(Today, AFolderWhereTheFeedIsKeptIsReplacedByTheDownload)
{
    TodayServer server;
    std::string path;
    TodayTab tab(server.host(), [&] {
        path = ADHandler::todayInHistoryPath();
        std::filesystem::create_directories(path);
        test::writeFile(path + "/inside", "x");
    });
    ASSERT_TRUE(tab.downloadEnded());
    EXPECT_TRUE(tab.runUntil([&] { return !tab.today->history().empty(); })) << "the downloaded feed is listed";
    EXPECT_EQ(tab.rows(), expectedRows(kFeed));
    std::error_code ec;
    ASSERT_EQ(std::filesystem::symlink_status(path, ec).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(test::python("import plistlib, sys; print(sorted(plistlib.load(open(sys.argv[1], 'rb'))))", { path }),
        "['2026-03-10', '2026-03-11']\n");
}

// A large feed downloaded while the kept one is still being read for the tab replaces the file
// under that read: the read is not dropped, and the tab lists the feed that is kept now.
TEST(Today, AFeedReplacedWhileTheKeptOneIsReadIsListed)
{
    TodayServer server;
    // Today's entries and, within the download's bound, thousands of another day's: too large to be
    // remembered once decoded, so the tab reads the file again.
    auto feed = test::python(R"PY(
import json, sys
bound = int(sys.argv[1])
days = {"2026-03-11": [{"year": "1492", "content": "Downloaded"}, {"year": "1610", "content": "Also downloaded"}]}
other = []
days["2026-03-10"] = other
length = len(json.dumps(days))
while length < bound - 200:
    other.append({"year": str(len(other) % 1000), "content": "e%d" % len(other)})
    length += len(json.dumps(other[-1])) + 2
while len(json.dumps(days)) > bound:
    other.pop()
sys.stdout.write(json.dumps(days))
)PY",
        { std::to_string(QVLoadPolicy::kMaxFeedLength) });
    ASSERT_LE(feed.size(), QVLoadPolicy::kMaxFeedLength);
    server.setFeed(feed);
    // The read of the kept feed for the tab waits, once it started, until the download replaced it.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false; // Guarded by lock.
    };
    auto gate = std::make_shared<Gate>();
    std::string path;
    TodayTab tab(server.host(), [&] {
        path = ADHandler::todayInHistoryPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::python(R"PY(
import plistlib, sys
feed = {"2026-03-11": [{"year": "1700", "content": "Kept before"}]}
plistlib.dump(feed, open(sys.argv[1], "wb"), fmt=plistlib.FMT_BINARY)
)PY",
            { path });
        ns::FileManager::setBoundedReadObserverForTesting([gate, path](const std::string& read) {
            if (read != path || ns::Thread::isMainThread())
                return;
            std::unique_lock lock(gate->lock);
            gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
        });
    });
    EXPECT_TRUE(tab.downloadEnded());
    {
        std::lock_guard lock(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();
    auto expected = expectedRows(feed);
    EXPECT_TRUE(tab.runUntil([&] { return tab.rows() == expected; })) << "the tab lists " << tab.rows();
    ns::FileManager::setBoundedReadObserverForTesting({});
}

TEST(Today, RowHeightsHaveAFloor)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad ? "pad" : "phone");
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        double width = pad ? 704 : 320;
        double floor = pad ? 45 : 35;
        EXPECT_EQ(TodayViewController::rowHeight("", width), floor);
        std::string longText(600, 'w');
        double tall = TodayViewController::rowHeight(longText, width);
        double line = TodayViewController::rowHeight("w", width);
        EXPECT_GT(tall, line + 40);
    }
}
