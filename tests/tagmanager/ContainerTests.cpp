/*
 * Follows containers from opening to closing against a local test server: defaults from the
 * bundle, the saved copy on disk, the network fetch, and the limits on refreshing. Opening a
 * container first loads the saved copy, reported to the callback as type 0, and a network load,
 * type 1, follows at once or when it falls due. Time is virtual, so a test advances it to make a
 * pending fetch run and then waits for the callback to record the outcome. The server's script
 * must be in place before that fetch, and pending saves must be waited for before a saved file is
 * read.
 */
#include "ContainerTestSupport.h"

#include "TagManager/Library/TAGContainer.h"
#include "TagManager/Library/TAGManager.h"
#include "TagManager/Library/TAGResourceLoader.h"
#include "TagManager/Library/TAGResourceStorage.h"
#include "TagManager/Library/TAGStartup.h"
#include "TagManager/Schema/TAGPResourceWithMetadata.pb.h"
#include "ns/Clock.h"
#include "ns/Exception.h"

#include <gtest/gtest.h>

using namespace tmtest;
using veltrane::tagmanager::TAGPResource;
using veltrane::tagmanager::TAGPResourceWithMetadata;

// Creates containers without opening them, so the values can come only from the bundle. The id
// picks the file: the plain id for the binary form, then the id with .plist or .json.
TEST_F(ContainerTest, DefaultVersionsFromTheBundle)
{
    // Binary, property-list and JSON defaults, each written by an independent tool.
    auto binary = buildContainer("b = Builder(version='3')\nb.macro('_c', 'kind', value='binary')\nb.emit()\n");
    test::writeFile(fixture.bundlePath() / "VLT-BIN", std::string(binary.begin(), binary.end()));
    // Python's plistlib writes the list, with a nested dictionary among its values. That nesting
    // must not stop the file from loading, unlike the array in the JSON file below.
    test::python("import plistlib, sys\nplistlib.dump({'kind': 'plist', 'n': 5, 'on': True, 'm': {'x': 1}}, "
                 "open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n",
        { (fixture.bundlePath() / "VLT-PL.plist").string() });
    test::writeFile(fixture.bundlePath() / "VLT-JS.json", R"({"a": "x", "b": true, "c": 2.5})");
    // Valid JSON, but an array is not a supported value type, so the container ends up empty.
    test::writeFile(fixture.bundlePath() / "VLT-LIST.json", R"({"a": [1]})");
    // Cut off after the comma, so the parser itself fails, a different path from the unsupported
    // array.
    test::writeFile(fixture.bundlePath() / "VLT-BAD.json", R"({"a": "x",)");

    auto bin = TAGContainer::create("VLT-BIN", manager);
    EXPECT_EQ(bin->stringForKey("kind"), "binary");
    EXPECT_EQ(bin->resourceVersion(), "3");
    EXPECT_TRUE(bin->isDefault());

    auto plist = TAGContainer::create("VLT-PL", manager);
    EXPECT_EQ(plist->stringForKey("kind"), "plist");
    EXPECT_EQ(plist->int64ForKey("n"), 5);
    EXPECT_TRUE(plist->booleanForKey("on"));

    auto json = TAGContainer::create("VLT-JS", manager);
    EXPECT_EQ(json->stringForKey("a"), "x");
    EXPECT_TRUE(json->booleanForKey("b"));
    EXPECT_DOUBLE_EQ(json->doubleForKey("c"), 2.5);

    auto list = TAGContainer::create("VLT-LIST", manager);
    EXPECT_EQ(list->stringForKey("a"), "");
    EXPECT_EQ(fixture.logger().count("W Error reading resource from json file: Type NSArray is not supported"), 1u);

    // Text that is not JSON is reported; the container falls back to an empty one.
    auto bad = TAGContainer::create("VLT-BAD", manager);
    EXPECT_EQ(bad->stringForKey("a"), "");
    // The text counted here is the beginning of the array's message too, so 2 means one for
    // VLT-LIST and one for VLT-BAD.
    EXPECT_EQ(fixture.logger().count("W Error reading resource from json file: "), 2u);

    auto none = TAGContainer::create("VLT-NONE", manager);
    // With no file at all, each of the three forms is looked for and reported once under its own
    // name.
    EXPECT_EQ(fixture.logger().count("W Cannot find binary resource file 'VLT-NONE'."), 1u);
    EXPECT_EQ(fixture.logger().count("W Cannot find resource file 'VLT-NONE.plist'."), 1u);
    EXPECT_EQ(fixture.logger().count("W Cannot find resource file 'VLT-NONE.json'."), 1u);
    // Three containers came out empty: VLT-LIST, VLT-BAD and VLT-NONE.
    EXPECT_EQ(fixture.logger().count("E No default container found; creating an empty container."), 3u);
    EXPECT_EQ(none->stringForKey("anything"), "");
}

TEST_F(ContainerTest, SavedCopyRoundTripsAndSavesKeepTheirOrder)
{
    // Uses the storage on its own, with no container, so nothing else writes this id's file.
    TAGResourceStorageImpl storage("VLT-A");
    // Many saves asked for at once land in order: the file holds the last one, whole.
    for (int i = 1; i <= 30; ++i) {
        // Each save gets a record of its own, because the write happens later in the background
        // and a shared record could change before it.
        auto record = std::make_shared<TAGPResourceWithMetadata>();
        record->set_time_stamp(1000 + i);
        record->mutable_resource()->set_version("v" + std::to_string(i));
        storage.saveResourceToDiskInBackground(record);
    }
    // The saves are only queued by the loop, so the file is not final until this returns.
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    // The last pass has i = 30, which gives time stamp 1000 + 30 and version v30. Python's
    // protobuf reads the file, so the format is checked by something other than the code that
    // wrote it.
    EXPECT_EQ(readSavedCopy("VLT-A"), "1030 v30\n");

    auto loaded = storage.loadResourceFromDisk();
    // The result carries either a record in type() or a failure code, so the record is checked
    // before it is used.
    ASSERT_TRUE(loaded->type());
    EXPECT_EQ(loaded->type()->time_stamp(), 1030);
    EXPECT_EQ(loaded->type()->resource().version(), "v30");

    // A truncated copy is unreadable, not an empty container.
    auto bytes = test::readFile(fixture.savedCopyPath("VLT-A"));
    test::writeFile(fixture.savedCopyPath("VLT-A"), bytes.substr(0, bytes.size() / 2));
    auto truncated = storage.loadResourceFromDisk();
    EXPECT_FALSE(truncated->type());
    // An unreadable file and an absent one have different codes: IOError here, NotAvailable after
    // the file is removed below.
    EXPECT_EQ(truncated->failure(), TAGLoadFailureIOError);
    EXPECT_EQ(fixture.logger().count("W Error reading resource from disk"), 1u);

    std::filesystem::remove(fixture.savedCopyPath("VLT-A"));
    EXPECT_EQ(storage.loadResourceFromDisk()->failure(), TAGLoadFailureNotAvailable);
    EXPECT_EQ(fixture.logger().count("D Resource not on disk"), 1u);
}

// Opens containers whose saved copies have different ages and checks when the next fetch is due.
TEST_F(ContainerTest, SavedCopyOfSeveralAgesAndTheNextFetch)
{
    struct Case {
        const char* name;
        double ageHours;
        bool fetchAtOnce;
        double nextFetchHours;
    };
    // A copy is good for twelve hours. At two hours old it has 12 - 2 = 10 left. A time stamp five
    // hours ahead would give 17, but the wait is held to 12. At thirteen hours the copy is
    // overdue, so a fetch runs at once and the next is twelve hours after it.
    const Case cases[] = {
        { "two hours old", 2, false, 10 },
        { "from the future", -5, false, 12 },
        { "thirteen hours old", 13, true, 12 },
    };
    server->setScript({ { "/r", { "200:" + servedContainerHex("net", { { "greeting", "from network" } }) } } });
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own id, so it can't pick up a file saved by the case before.
        std::string id = "VLT-AGE" + std::to_string(index++);
        writeSavedCopy(id, c.ageHours * 3600000, "saved", "from disk");
        auto callback = std::make_shared<RecordingCallback>();
        // The server counts requests over the whole test, so a case compares with the count at its
        // own start.
        size_t before = server->requestCount();
        auto container = manager->openContainerById(id, callback);
        ASSERT_TRUE(fixture.waitFor([&] { return callback->count("success 0") == 1; }));
        // The saved copy is in use as soon as its load succeeds, even when it is overdue; the
        // network version replaces it later.
        EXPECT_EQ(container->stringForKey("greeting"), "from disk");
        EXPECT_DOUBLE_EQ(
            container->lastRefreshTime(), double(int64_t(fixture.nowMilliseconds() - c.ageHours * 3600000)));
        if (c.fetchAtOnce) {
            // Advancing by nothing runs what is already due without changing the time, so the
            // distance to the next fetch can still be checked exactly.
            fixture.env().advance(0);
            ASSERT_TRUE(fixture.waitFor([&] { return callback->count("success 1") == 1; }));
            EXPECT_EQ(container->stringForKey("greeting"), "from network");
            auto requests = server->requests(before + 1);
            // The request names the version in hand, here the saved copy's "saved".
            EXPECT_NE(requests.back().path.find("&pv=saved"), std::string::npos) << requests.back().path;
        } else {
            // A copy that is still good must not cause a request when the container opens.
            EXPECT_EQ(server->requestCount(), before);
        }
        auto next = nextFetchIn(container);
        ASSERT_TRUE(next);
        EXPECT_NEAR(*next, c.nextFetchHours * 3600, 1);
        // The fixture closes only VLT-A and VLT-B at the end, so these ids are closed here.
        container->close();
    }
}

TEST_F(ContainerTest, NetworkVersionIsInstalledSavedAndRefreshedEveryTwelveHours)
{
    // The first request is answered with version 7 and the second with a server error.
    server->setScript({ { "/r", { "200:" + servedContainerHex("7", { { "greeting", "hello" } }), "500" } } });
    auto callback = std::make_shared<RecordingCallback>();
    auto container = manager->openContainerById("VLT-A", callback);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("success 1") == 1; }));
    // Nothing is on disk yet, so the disk load begins and fails with code 0, and only then does
    // the network load begin. The exact order is part of the check.
    EXPECT_EQ(callback->events(), (std::vector<std::string> { "begin 0", "failure 0 0", "begin 1", "success 1" }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello");
    EXPECT_FALSE(container->isDefault());
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    // The saved time stamp is the virtual time of the fetch, and the version is the one the server
    // sent.
    EXPECT_EQ(readSavedCopy("VLT-A"), std::to_string(int64_t(fixture.nowMilliseconds())) + " 7\n");
    EXPECT_NEAR(*nextFetchIn(container), 12 * 3600, 1);

    // The second fetch fails: the version in use stays and the next try is an hour away.
    fixture.env().advance(12 * 3600);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("failure 3 1") == 1; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello");
    EXPECT_NEAR(*nextFetchIn(container), 3600, 1);
    auto requests = server->requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The first request has no pv parameter because no loaded version was held; the second sends
    // pv=7 although its answer then fails.
    EXPECT_EQ(requests[0].path, "/r?id=VLT-A&v=i57972258");
    EXPECT_EQ(requests[1].path, "/r?id=VLT-A&v=i57972258&pv=7");
}

TEST_F(ContainerTest, EveryLoadEndsWithOneOutcome)
{
    // Answers a loader must turn into exactly one failure with the right code.
    auto served = servedContainerHex("7", { { "greeting", "hello" } });
    struct Case {
        std::string answer;
        int32_t failure;
    };
    // Here 0 means success. An empty body with status 200 is a success without a resource, meaning
    // no change, whereas status 304 is treated as a failure. A body that can't be understood and
    // one that breaks off early have different codes: ServerError and NotAvailable.
    const Case cases[] = {
        { "404", TAGLoadFailureServerError },
        { "500", TAGLoadFailureIOError },
        { "304", TAGLoadFailureIOError },
        { "garbage", TAGLoadFailureServerError },
        { "truncated:" + served, TAGLoadFailureNotAvailable },
        { "huge", TAGLoadFailureNotAvailable },
        { "200:" + served, 0 },
        { "200:", 0 },
    };
    // Counts calls instead of noting that one came, so a load that reports twice is caught.
    class Recorder final : public TAGNetworkLoadCallbackInterface {
    public:
        void startLoad() override { ++starts; }
        void onSuccess(std::shared_ptr<const TAGPResource> resource) override
        {
            ++outcomes;
            version = resource ? resource->version() : "<none>";
        }
        void onFailure(int32_t code) override
        {
            ++outcomes;
            failure = code;
        }
        int starts { 0 };
        int outcomes { 0 };
        int32_t failure { 0 };
        std::string version;
    };
    for (const auto& c : cases) {
        // The scripted answers contain a whole container in hexadecimal, so only the beginning
        // goes into the trace.
        SCOPED_TRACE(c.answer.substr(0, 20));
        server->setScript({ { "/r", { c.answer } } });
        auto recorder = std::make_shared<Recorder>();
        auto loader = std::make_shared<TAGResourceLoader>("VLT-A");
        loader->setCtfeServerAddress(server->base());
        loader->setCallback(recorder);
        loader->loadResourceAsync();
        // Waits for the first outcome only, with a longer limit than usual for the slow answers.
        ASSERT_TRUE(fixture.waitFor([&] { return recorder->outcomes > 0; }, 30));
        // Lets work that is still queued finish, so a second outcome would have arrived before the
        // counts are compared.
        fixture.env().runUntilIdle();
        EXPECT_EQ(recorder->starts, 1);
        EXPECT_EQ(recorder->outcomes, 1);
        // The recorder starts with failure 0, so a successful load leaves the 0 that its row
        // expects.
        EXPECT_EQ(recorder->failure, c.failure);
        if (c.answer == "200:") {
            EXPECT_EQ(recorder->version, "<none>");
        } else if (c.failure == 0) {
            EXPECT_EQ(recorder->version, "7");
        }
    }
}

// Sends an id and versions full of characters that have a meaning in a query and checks that they
// arrive unchanged.
TEST_F(ContainerTest, RequestEscapesTheIdAndTheHeldVersion)
{
    server->setScript({ { "/r", { "404" } } });
    struct Case {
        std::optional<std::string> version;
        const char* expectedPv;
    };
    // No version, or one made of blanks, leaves pv out altogether. The blanks around " 5 " are
    // kept, so blank text is skipped but other text is not trimmed. Without escaping, "a&b=c"
    // would arrive as pv=a and a second parameter b=c.
    const Case cases[]
        = { { std::nullopt, "<absent>" }, { "   ", "<absent>" }, { " 5 ", " 5 " }, { "a&b=c", "a&b=c" } };
    size_t seen = 0;
    for (const auto& c : cases) {
        auto loader = std::make_shared<TAGResourceLoader>("VLT a&b=c/d");
        loader->setCtfeServerAddress(server->base());
        loader->setPreviousVersion(c.version);
        loader->loadResourceAsync();
        // The requests of earlier cases stay in the server's list, so the expected number grows by
        // one with each case and the newest is the last.
        auto requests = server->requests(++seen);
        ASSERT_EQ(requests.size(), seen);
        // Python's own query parser is the judge of what the server received.
        auto parsed = test::python("import sys, urllib.parse\nq = urllib.parse.urlsplit(sys.argv[1]).query\n"
                                   "d = urllib.parse.parse_qs(q, keep_blank_values=True)\n"
                                   "print(d['id'], d['v'], d.get('pv', ['<absent>']))\n",
            { requests.back().path });
        // The parser returns a list per name, so the comparison also shows that id, v and pv each
        // came exactly once.
        EXPECT_EQ(parsed, std::string("['VLT a&b=c/d'] ['i57972258'] ['") + c.expectedPv + "']\n");
    }
    // The condition never holds, so this simply spends its 0.2 limit. No callback tells when the
    // last answer is in, and this gives it time to arrive before the fixture goes away.
    fixture.waitFor([&] { return false; }, 0.2);
}

// Asks the scheduler for a load without setting a callback first.
TEST_F(ContainerTest, FiringWithoutACallbackIsRefusedCleanly)
{
    auto scheduler = TAGResourceLoaderScheduler::create("VLT-A");
    scheduler->setCtfeServerAddress(server->base());
    // The delay is in milliseconds, while the advance below is in seconds: after 2 s the 1000 ms
    // are over and the load has come due.
    scheduler->loadAfterDelay(1000, std::nullopt);
    fixture.env().advance(2);
    EXPECT_EQ(fixture.logger().count("E Callback must be set before scheduleTaskWithDelay is called."), 1u);
    // The refusal comes before the network is touched, so the server sees nothing.
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(ContainerTest, OnlyTheLastAskedLoadRuns)
{
    server->setScript({ { "/r", { "404" } } });
    auto scheduler = TAGResourceLoaderScheduler::create("VLT-A");
    class Silent final : public TAGNetworkLoadCallbackInterface {
    public:
        void startLoad() override { }
        void onSuccess(std::shared_ptr<const TAGPResource>) override { ++outcomes; }
        void onFailure(int32_t) override { ++outcomes; }
        // Atomic, because the outcome may be counted on a thread other than the one that waits for
        // it.
        std::atomic<int> outcomes { 0 };
    };
    auto callback = std::make_shared<Silent>();
    scheduler->setLoadCallback(callback);
    scheduler->setCtfeServerAddress(server->base());
    scheduler->loadAfterDelay(60000, "first");
    // Asking again replaces the pending load, even though the earlier one had not yet come due.
    scheduler->loadAfterDelay(0, "second");
    fixture.env().advance(0);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->outcomes == 1; }));
    // 120 s goes well past the 60000 ms of the first load. Had it only been postponed, it would
    // run now and show up as a second request.
    fixture.env().advance(120);
    auto requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/r?id=VLT-A&v=i57972258&pv=second");
}

TEST_F(ContainerTest, NoChangeAnswers)
{
    // While only the bundle's version is in use, "no change" is a server failure.
    server->setScript({ { "/r", { "200:" } } });
    auto callback = std::make_shared<RecordingCallback>();
    auto container = manager->openContainerById("VLT-A", callback);
    // An empty answer can't confirm a version that was never loaded, so the container reports
    // failure 4 and tries again in an hour, as after other failures.
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("failure 4 1") == 1; }));
    EXPECT_NEAR(*nextFetchIn(container), 3600, 1);
    container->close();

    // With a loaded version, "no change" refreshes its time and saves it again.
    writeSavedCopy("VLT-B", 13 * 3600000.0, "saved", "from disk");
    // This copy is thirteen hours old, past the twelve it is good for, so the fetch follows right
    // after opening. The script still answers with an empty body.
    auto second = std::make_shared<RecordingCallback>();
    auto other = manager->openContainerById("VLT-B", second);
    ASSERT_TRUE(fixture.waitFor([&] { return second->count("success 1") == 1; }));
    EXPECT_EQ(other->stringForKey("greeting"), "from disk");
    // The time moves to now though the content is still the one from disk; otherwise the copy
    // would remain overdue and be fetched again at once.
    EXPECT_DOUBLE_EQ(other->lastRefreshTime(), fixture.nowMilliseconds());
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    // The file gets the new time stamp but keeps the version "saved".
    EXPECT_EQ(readSavedCopy("VLT-B"), std::to_string(int64_t(fixture.nowMilliseconds())) + " saved\n");
}

// Goes through answers that can't be used and checks that none of them replaces the copy on disk
// or the values in use.
TEST_F(ContainerTest, HostileAnswersLeaveTheSavedCopyInPlace)
{
    auto served = servedContainerHex("7", { { "greeting", "hello" } });
    const std::string answers[] = { "garbage", "truncated:" + served, "huge", "500", "404" };
    int index = 0;
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.substr(0, 12));
        std::string id = "VLT-H" + std::to_string(index++);
        // Thirteen hours makes the copy overdue, so the network load runs without any further
        // step.
        writeSavedCopy(id, 13 * 3600000.0, "saved", "from disk");
        auto before = test::readFile(fixture.savedCopyPath(id));
        server->setScript({ { "/r", { answer } } });
        auto callback = std::make_shared<RecordingCallback>();
        auto container = manager->openContainerById(id, callback);
        // Four events make up the full sequence: begin and success for the disk, then begin and an
        // outcome for the network.
        ASSERT_TRUE(fixture.waitFor([&] { return callback->events().size() >= 4; }, 30));
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // event begins with "failure". The code is left open because it varies with the answer.
        EXPECT_EQ(callback->events()[3].rfind("failure", 0), 0u) << callback->events()[3];
        TAGResourceStorageImpl::waitForPendingSavesForTesting();
        // Compares the whole file, so even a mere update of the time stamp would be noticed.
        EXPECT_EQ(test::readFile(fixture.savedCopyPath(id)), before);
        EXPECT_EQ(container->stringForKey("greeting"), "from disk");
        container->close();
    }
}

// A disk load must report its end even when its folder can't exist, because the network load waits
// for that report.
TEST_F(ContainerTest, DataFolderThatCannotBeMadeStillEndsTheDiskLoad)
{
    // "Application Support" is a file, so the container's data folder cannot be made.
    std::filesystem::create_directories(fixture.libraryPath());
    // The name is taken by a plain file, so creating a directory of that name fails.
    test::writeFile(fixture.libraryPath() / "Application Support", "in the way");
    server->setScript({ { "/r", { "200:" + servedContainerHex("7", { { "greeting", "hello" } }) } } });
    auto callback = std::make_shared<RecordingCallback>();
    auto container = manager->openContainerById("VLT-A", callback);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("success 1") == 1; }));
    // The disk load ends as it does when no copy exists, with code 0, and the network load then
    // goes ahead.
    EXPECT_EQ(callback->events()[1], "failure 0 0");
    EXPECT_EQ(container->stringForKey("greeting"), "hello");
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    // At least one, because both loading and saving may try to create the folder.
    EXPECT_GE(fixture.logger().count("E Create directory error: "), 1u);
    // The fetched version can't be saved either. That is logged, but the container keeps answering
    // from memory, as the check on "greeting" shows.
    EXPECT_EQ(fixture.logger().count("W Error writing resource to disk. Removing resource from disk."), 1u);
}

TEST_F(ContainerTest, TokenBucketOfManualRefreshes)
{
    // A burst of 30 refreshes six seconds apart is granted, the 31st is not.
    auto container = TAGContainer::create("VLT-A", manager);
    // The loop covers 31 x 6 = 186 seconds. A token takes fifteen minutes to earn, so none comes
    // back meanwhile and the 31st refresh finds the bucket empty.
    for (int i = 0; i < 31; ++i) {
        container->refresh();
        fixture.env().clock().advance(6);
    }
    EXPECT_EQ(fixture.logger().count("V Container refresh requested."), 30u);
    EXPECT_EQ(fixture.logger().count("V Container refresh was called too often. Ignored."), 1u);
    EXPECT_EQ(container->numTokens(), 0u);
}

// Checks the two limits on refresh separately: a minimum time between two calls, and the supply of
// tokens.
TEST_F(ContainerTest, RefreshIsLimitedOnTheClock)
{
    server->setScript({ { "/r", { "404" } } });
    auto callback = std::make_shared<RecordingCallback>();
    auto container = manager->openContainerById("VLT-A", callback);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("failure 4 1") == 1; }));
    container->refresh();
    // A granted refresh moves the pending fetch from an hour away to now and takes one of the 30
    // tokens.
    EXPECT_NEAR(*nextFetchIn(container), 0, 0.01);
    EXPECT_EQ(container->numTokens(), 29u);
    // Its failure sets the next fetch an hour away. Four seconds later: refused whatever the tokens.
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("failure 4 1") == 2; }));
    // Four seconds is too soon, while the six used elsewhere are enough. Since 29 tokens are left,
    // only the spacing can be the reason for the refusal.
    fixture.env().advance(4);
    container->refresh();
    EXPECT_EQ(fixture.logger().count("V Container refresh was called too often. Ignored."), 1u);
    // A refused refresh leaves the pending fetch where it was, now four seconds nearer.
    EXPECT_NEAR(*nextFetchIn(container), 3600 - 4, 1);

    // Spend every token, then 45 minutes earn three.
    for (int i = 0; i < 29; ++i) {
        // Six seconds keeps each call clear of the spacing limit, so the 29 remaining tokens are
        // all that is used up.
        fixture.env().clock().advance(6);
        container->refresh();
    }
    EXPECT_EQ(container->numTokens(), 0u);
    // The spacing is respected here too, so this second refusal comes from the empty bucket.
    fixture.env().clock().advance(6);
    container->refresh();
    EXPECT_EQ(fixture.logger().count("V Container refresh was called too often. Ignored."), 2u);
    fixture.env().clock().advance(45 * 60);
    container->refresh();
    // Three tokens were earned and this refresh spent one, leaving 2.
    EXPECT_EQ(container->numTokens(), 2u);
}

TEST_F(ContainerTest, ClosedContainerAnswersDefaults)
{
    test::writeFile(fixture.bundlePath() / "VLT-A.json", R"({"a": "x", "n": 3})");
    auto callback = std::make_shared<RecordingCallback>();
    // Set before opening, since the mode decides whether opening starts any load. The fixture
    // discards the manager afterwards, so the mode doesn't reach the next test.
    manager->setRefreshMode(1);
    auto container = manager->openContainerById("VLT-A", callback);
    EXPECT_EQ(container->stringForKey("a"), "x");
    // An id can be open only once: the second attempt returns null and logs an error, and the
    // first container stays usable.
    EXPECT_EQ(manager->openContainerById("VLT-A", callback), nullptr);
    EXPECT_EQ(fixture.logger().count("E Container id: VLT-A has already been opened"), 1u);
    container->close();
    // Closes a second time on purpose; repeating it must not disturb the answers checked below.
    container->close();
    EXPECT_EQ(manager->getContainerById("VLT-A"), nullptr);
    // The key held "x" before closing. A closed container answers the empty value of the type
    // asked for, and logs it, instead of its old content.
    EXPECT_EQ(container->stringForKey("a"), "");
    EXPECT_EQ(container->int64ForKey("n"), 0);
    EXPECT_EQ(fixture.logger().count("E stringForKey called for closed container"), 1u);
    EXPECT_EQ(fixture.logger().count("E int64ForKey called for closed container"), 1u);
    container->refresh();
    EXPECT_EQ(fixture.logger().count("W refresh called for closed container"), 1u);
    // The id can be opened again; in default-container mode nothing is loaded and nobody hears.
    auto again = manager->openContainerById("VLT-A", callback);
    ASSERT_TRUE(again);
    // Lets an hour go by, so a fetch that had been scheduled in spite of the mode would have a
    // chance to run.
    fixture.env().advance(3600);
    EXPECT_TRUE(callback->events().empty());
    EXPECT_EQ(server->requestCount(), 0u);
    // Asking for a load directly is an error in this mode and raises an exception, unlike the
    // calls on a closed container, which only log.
    EXPECT_THROW(again->loadWithCallback(callback), ns::Exception);
    again->close();
}

TEST_F(ContainerTest, SavedCopyOfAnIdWithSlashesStaysInTheDataFolder)
{
    // Used unchanged as part of a path, this id would lead out of the data folder.
    TAGResourceStorageImpl storage("../../escape");
    TAGPResourceWithMetadata record;
    record.set_time_stamp(5);
    record.mutable_resource()->set_version("v");
    ASSERT_TRUE(storage.saveResourceToDisk(record));
    // The id "x" serves only to find out the folder that saved copies share.
    auto folder = fixture.savedCopyPath("x").parent_path();
    // Each slash becomes %2F and the dots stay, so the id turns into a single file name after the
    // "resource_" prefix.
    EXPECT_TRUE(std::filesystem::exists(folder / "resource_..%2F..%2Fescape"));
    // Two levels above the data folder is where "../../escape" would point if its slashes were
    // followed.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path().parent_path() / "escape"));
    // Loading has to build the same escaped name as saving, or the copy would not be found again.
    ASSERT_TRUE(storage.loadResourceFromDisk()->type());
}
