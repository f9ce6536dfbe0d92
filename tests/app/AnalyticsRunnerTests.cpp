// The usage events of a runner session reach the analytics collector the device names: the
// application registers the tracker its configuration selects, and the hits tell the device.
#include "AppTestSupport.h"
#include "RunnerFigures.h"

#include "support/ScriptServer.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The events of the delivered hits ("category*action*label") and the fields every hit shares,
// decoded by Python from the collector's log.
const char* kDecodeHits = R"(
import re, sys
from urllib.parse import urlsplit, parse_qs, unquote
events, shared = [], set()
for line in open(sys.argv[1]):
    status, method, target = line.split()[:3]
    if status != '200':
        continue
    query = parse_qs(urlsplit(target).query)
    events.append(re.fullmatch(r'5\((.*)\)', unquote(query['utme'][0])).group(1))
    shared.add((query['utmac'][0], query['utmsr'][0]))
print(events)
print(sorted(shared))
)";

} // namespace

TEST(AnalyticsRunner, ASessionsEventsReachTheCollector)
{
    struct Case {
        const char* idiom;
        const char* script;
        const char* events;
        const char* shared;
    };
    const Case cases[] = {
        { "phone", "tap Got It\ntap Exams\ntap Today\nbackground\nforeground\nadvance 10\nwait-network 20\n",
            "['App*OSversion*7.000000', 'App*version*11', 'App*Category*Veltrane', 'App*Category*Exams', "
            "'App*Category*Today', 'App*OSversion*7.000000', 'App*version*11']\n",
            "[('UA-12345678-1', '320x568')]\n" },
        { "pad", "tap Got It\nbackground\nforeground\nadvance 10\nwait-network 20\n",
            "['App*OSversion*7.000000', 'App*version*11', 'App*OSversion*7.000000', 'App*version*11']\n",
            "[('UA-12345678-3', '768x1024')]\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.idiom);
        test::TempDir dir;
        auto log = dir / "hits.log";
        test::writeFile(log, "");
        test::ScriptServer collector { "tests/app/servers/analytics_collector.py", { log.string() } };
        ASSERT_TRUE(collector.isRunning());
        test::writeFile(dir / "script.txt", c.script);
        auto device = dir / "device";
        // The hits go straight to the collector. Every web address (the maker's feeds) is answered
        // from an empty feeds folder, at once, whatever the computer's name lookups do.
        test::TempDir noFeeds;
        auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--idiom", c.idiom, "--collector",
            "127.0.0.1:" + std::to_string(collector.port()), "--feeds", noFeeds.path().string(), "--now",
            "2026-03-11 10:00", (dir / "script.txt").string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;

        auto decoded = test::python(kDecodeHits, { log.string() });
        EXPECT_EQ(decoded, std::string(c.events) + c.shared);
        // Every hit went out: the tracker's store on the device is there and empty.
        auto store = device / "Applications/com.quorvel.veltrane/Library/analytics.sql";
        ASSERT_TRUE(fs::exists(store));
        EXPECT_EQ(test::run({ "sqlite3", store.string(), "SELECT count(*) FROM hits" }).out, "0\n");
    }
}

// samples/usage-analytics.txt run as its first lines and the README give it, on a new device: every
// hit of the session reaches the collector, once, and none is left on the device. The store of hits
// is opened, written, read and closed off the main thread: at launch, at every event, at each
// dispatch, at the move to the background and at quitting, the strict main thread reports nothing.
TEST(AnalyticsRunner, TheUsageAnalyticsSampleDeliversEveryHitOnce)
{
    test::TempDir dir;
    auto log = dir / "hits.log";
    test::writeFile(log, "");
    test::ScriptServer collector { "tests/app/servers/analytics_collector.py", { log.string() } };
    ASSERT_TRUE(collector.isRunning());
    auto device = dir / "analytics";
    test::writeFile(
        dir / "script.txt", test::readFile(test::sourceDir() / "samples/usage-analytics.txt") + "figures\n");
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--collector",
        "127.0.0.1:" + std::to_string(collector.port()), "--now", "2026-03-04 10:30", (dir / "script.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(runner_figures::mainThreadReportsOf("\n" + result.out), 0) << result.err;
    // Reports made while quitting, after the figures, are on standard error.
    EXPECT_EQ(result.err.find("main thread: "), std::string::npos) << result.err;

    auto decoded = test::python(kDecodeHits, { log.string() });
    EXPECT_EQ(decoded,
        "['App*OSversion*7.000000', 'App*version*11', 'App*Category*Veltrane', 'App*Category*Exams', "
        "'App*Category*Today', 'App*Category*More', 'App*OSversion*7.000000', 'App*version*11']\n"
        "[('UA-12345678-1', '320x568')]\n");
    // One request a hit: nothing was sent twice.
    EXPECT_EQ(test::python("import sys\nprint(sum(1 for line in open(sys.argv[1])))", { log.string() }), "8\n");
    auto store = device / "Applications/com.quorvel.veltrane/Library/analytics.sql";
    ASSERT_TRUE(fs::exists(store));
    EXPECT_EQ(test::run({ "sqlite3", store.string(), "SELECT count(*) FROM hits" }).out, "0\n");
}

// The application quits right after its events, before any dispatch: the store writes them on its
// own queue, and the device lets that work end before the process does. They are all in the file,
// in order, for the next launch to send.
TEST(AnalyticsRunner, EventsTrackedJustBeforeQuittingAreKept)
{
    test::TempDir dir;
    test::writeFile(dir / "script.txt", "tap Got It\ntap Exams\ntap Today\nquit\n");
    auto device = dir / "device";
    test::TempDir noFeeds;
    auto result = test::run({ test::runnerBinary(), "--device", device.string(), "--feeds", noFeeds.path().string(),
        "--now", "2026-03-11 10:00", (dir / "script.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("main thread: "), std::string::npos) << result.err;
    auto store = device / "Applications/com.quorvel.veltrane/Library/analytics.sql";
    auto kept = test::python(R"(
import re, sqlite3, sys
from urllib.parse import urlsplit, parse_qs, unquote
rows = sqlite3.connect(sys.argv[1]).execute('SELECT hit_string FROM hits ORDER BY hit_id').fetchall()
print([re.fullmatch(r'5\((.*)\)', unquote(parse_qs(urlsplit(row[0]).query)['utme'][0])).group(1) for row in rows])
)",
        { store.string() });
    EXPECT_EQ(kept,
        "['App*OSversion*7.000000', 'App*version*11', 'App*Category*Veltrane', 'App*Category*Exams', "
        "'App*Category*Today']\n");
}
