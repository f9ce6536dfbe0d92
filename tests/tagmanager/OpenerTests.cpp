/*
 * Exercises opening a container through the opener, with a future or a notifier, then tag firing,
 * preview URLs and close against preview. Saved or bundled copies and a scripted server decide
 * what a container can load, while the fixture's environment moves a virtual clock for the
 * timeouts. Network answers and disk loads arrive on their own, so tests wait for those with
 * waitFor and use advance for delays measured on the clock. Logger counts stand as evidence of
 * refusals that return little or nothing.
 */
#include "ContainerTestSupport.h"

#include "TagManager/Library/TAGContainerOpener.h"
#include "TagManager/Library/TAGDataLayer.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "support/ClockJumps.h"

#include <future>
#include <thread>
#include <unistd.h>

using namespace tmtest;

namespace {

// Keeps the number of hand-overs, the container and a snapshot of its greeting. The snapshot is
// taken inside the call, so a version loaded later cannot disguise which one was handed over.
class RecordingNotifier final : public TAGContainerOpenerNotifier {
public:
    void containerAvailable(const std::shared_ptr<TAGContainer>& container) override
    {
        ++calls;
        // The parameter hides the field of the same name, so this-> is needed to reach the field.
        this->container = container;
        // A hand-over of nothing is recorded as a call with an empty greeting, not dereferenced.
        greeting = container ? container->stringForKey("greeting") : "";
    }
    int calls { 0 };
    // What the container said when it was handed over.
    std::string greeting;
    std::shared_ptr<TAGContainer> container;
};

const std::string kEnterA = "tagmanager.c.com.quorv.veltrane://preview/p?id=VLT-A&tm_auth=abc&tm_preview=3";
const std::string kEnterB = "tagmanager.c.com.quorv.veltrane://preview/p?id=VLT-B&tm_auth=xyz&tm_preview=12";
// Leaving preview uses the same URL form with an empty tm_preview and no tm_auth.
const std::string kExitA = "tagmanager.c.com.quorv.veltrane://preview/p?id=VLT-A&tm_preview=";
const std::string kExitB = "tagmanager.c.com.quorv.veltrane://preview/p?id=VLT-B&tm_preview=";

} // namespace

TEST_F(ContainerTest, OpenTypeZeroHandsOverTheSavedCopyBeforeTheNetworkAnswers)
{
    server->setScript({ { "/r", { "slow" } } });
    // Thirteen hours is past the twelve a saved copy counts as fresh, so a fetch is due as well;
    // this open type must accept the stale copy all the same.
    writeSavedCopy("VLT-A", 13 * 3600000.0, "saved", "from disk");
    auto future = TAGContainerOpener::openContainerWithId("VLT-A", manager, TAGOpenTypePreferNonDefault, std::nullopt);
    ASSERT_TRUE(future);
    ASSERT_TRUE(fixture.waitFor([&] { return future->isDone(); }));
    EXPECT_EQ(future->get()->stringForKey("greeting"), "from disk");
    // The fetch has begun but the server has not answered.
    fixture.env().advance(0);
    EXPECT_EQ(server->requests(1).size(), 1u);
}

TEST_F(ContainerTest, OpenTypeOneWaitsForAFreshVersion)
{
    struct Case {
        const char* name;
        double ageHours;
        std::string answer;
        // True when the saved copy alone is enough to end the open, with no answer or timeout
        // needed.
        bool doneAfterDisk;
        const char* greeting;
    };
    auto served = servedContainerHex("9", { { "greeting", "from network" } });
    const Case cases[] = {
        { "fresh copy", 2, "200:" + served, true, "from disk" },
        { "stale copy, network answers", 13, "200:" + served, false, "from network" },
        { "stale copy, network slow: the timeout hands it over", 13, "slow", false, "from disk" },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case (VLT-F0, VLT-F1, VLT-F2) keeps one case's saved copy and
        // container out of the next.
        std::string id = "VLT-F" + std::to_string(index++);
        server->setScript({ { "/r", { c.answer } } });
        // The age is passed in milliseconds: 2 hours become 7,200,000 and 13 hours 46,800,000, one
        // on each side of the twelve-hour limit.
        writeSavedCopy(id, c.ageHours * 3600000, "saved", "from disk");
        auto notifier = std::make_shared<RecordingNotifier>();
        TAGContainerOpener::openContainerWithId(id, manager, TAGOpenTypePreferFresh, std::nullopt, notifier);
        // This overload reports through the notifier, so the container being opened is looked up
        // in the manager to watch its loading from outside.
        auto container = manager->getContainerById(id);
        // No longer being default means that a version has loaded, which for a stale copy comes
        // before the hand-over.
        ASSERT_TRUE(fixture.waitFor([&] { return !container->isDefault(); }));
        // Lets work already queued run first, so that a hand-over still in the queue is not
        // mistaken for one that was withheld.
        fixture.env().runUntilIdle();
        // A stale copy is never handed over on its own: until the network answers (which a quick
        // server may already have done) nobody hears of the container.
        if (c.doneAfterDisk || c.answer == "slow")
            EXPECT_EQ(notifier->calls, c.doneAfterDisk ? 1 : 0);
        else
            EXPECT_TRUE(notifier->calls == 0 || notifier->greeting == c.greeting) << notifier->greeting;
        if (c.answer == "slow") {
            // No timeout was given, so the default of two seconds applies, and moving the clock by
            // exactly that much must trigger the hand-over.
            fixture.env().advance(2);
        } else {
            ASSERT_TRUE(fixture.waitFor([&] { return notifier->calls == 1; }));
        }
        EXPECT_EQ(notifier->calls, 1);
        EXPECT_EQ(notifier->container, container);
        EXPECT_EQ(notifier->greeting, c.greeting);
        EXPECT_EQ(container->stringForKey("greeting"), c.greeting);
        // Goes well past the two-second timeout, so a timer left running after an earlier
        // hand-over would show up as a second call.
        fixture.env().advance(5);
        EXPECT_EQ(notifier->calls, 1);
        container->close();
    }
}

TEST_F(ContainerTest, OpenTypeOneWithoutCopyOrNetworkGetsTheDefaultVersion)
{
    // The bundled JSON supplies the default version, which is why the result both reports
    // isDefault and has a greeting.
    test::writeFile(fixture.bundlePath() / "VLT-A.json", R"({"greeting": "bundled"})");
    server->setScript({ { "/r", { "500" } } });
    auto future = TAGContainerOpener::openContainerWithId("VLT-A", manager, TAGOpenTypePreferFresh, 10.0);
    ASSERT_TRUE(fixture.waitFor([&] { return future->isDone(); }));
    EXPECT_TRUE(future->get()->isDefault());
    EXPECT_EQ(future->get()->stringForKey("greeting"), "bundled");
    EXPECT_EQ(server->requestCount(), 1u);
}

TEST_F(ContainerTest, TwoOpenersOfOneIdShareOneOpen)
{
    server->setScript({ { "/r", { "200:" + servedContainerHex("9", { { "greeting", "hi" } }) } } });
    auto first = std::make_shared<RecordingNotifier>();
    auto second = std::make_shared<RecordingNotifier>();
    TAGContainerOpener::openContainerWithId("VLT-A", manager, TAGOpenTypePreferFresh, std::nullopt, first);
    // Issued before the loop has turned for the first opener, so this one meets an open still in
    // progress.
    TAGContainerOpener::openContainerWithId("VLT-A", manager, TAGOpenTypePreferFresh, std::nullopt, second);
    EXPECT_EQ(fixture.logger().count("has already been opened"), 0u);
    ASSERT_TRUE(fixture.waitFor([&] { return first->calls == 1; }));
    // Checked without another wait: both notifiers must have been served by the time the first is
    // seen to be.
    EXPECT_EQ(second->calls, 1);
    EXPECT_EQ(first->container, second->container);
    EXPECT_EQ(server->requestCount(), 1u);

    // Open and idle now: a third opener is handed the container before the call returns.
    auto third = std::make_shared<RecordingNotifier>();
    TAGContainerOpener::openContainerWithId("VLT-A", manager, TAGOpenTypePreferNonDefault, std::nullopt, third);
    EXPECT_EQ(third->calls, 1);
    EXPECT_EQ(third->container, first->container);
}

TEST_F(ContainerTest, TimeoutsOfTheOpener)
{
    manager->setRefreshMode(1);
    // Without a timeout the wait is two seconds.
    auto plain = TAGContainerOpener::openContainerWithId("VLT-A", manager, TAGOpenTypePreferNonDefault, std::nullopt);
    // The two steps bracket the limit: 1.9 seconds is just short of it, and 0.2 more makes 2.1.
    fixture.env().advance(1.9);
    EXPECT_FALSE(plain->isDone());
    fixture.env().advance(0.2);
    EXPECT_TRUE(plain->isDone());
    EXPECT_TRUE(plain->get()->isDefault());

    // The warning does not shorten the wait: at 149 seconds the future is still open, at 151 it is
    // done.
    auto excessive = TAGContainerOpener::openContainerWithId("VLT-B", manager, TAGOpenTypePreferFresh, 150.0);
    EXPECT_EQ(fixture.logger().count("W Excessive timeout detected (150.000000). Timeout should be in seconds."), 1u);
    fixture.env().advance(149);
    EXPECT_FALSE(excessive->isDone());
    fixture.env().advance(2);
    EXPECT_TRUE(excessive->isDone());

    // A missing id or manager gives a null future instead of one that never finishes, so callers
    // must test the result before using it.
    EXPECT_FALSE(TAGContainerOpener::openContainerWithId(std::nullopt, manager, 0, std::nullopt));
    EXPECT_FALSE(TAGContainerOpener::openContainerWithId("VLT-C", nullptr, 0, std::nullopt));
    TAGContainerOpener::openContainerWithId("VLT-C", manager, 0, std::nullopt, nullptr);
    EXPECT_EQ(fixture.logger().count("E containerId must be non-nil"), 1u);
    EXPECT_EQ(fixture.logger().count("E tagManager must be non-nil"), 1u);
    EXPECT_EQ(fixture.logger().count("E notifier must be non-nil"), 1u);
    // The null notifier was refused before anything was opened, so the valid id and manager left
    // no container behind.
    EXPECT_EQ(manager->getContainerById("VLT-C"), nullptr);
}

// The opener's time-out is real time: the clock set on does not hand the container over at once,
// the clock set back does not hold it back for the hour or the day.
TEST_F(ContainerTest, TheOpenersTimeOutRunsInRealTimeWhateverTheClockDoes)
{
    manager->setRefreshMode(1);
    for (auto& jump : test::kClockJumps) {
        SCOPED_TRACE(jump.name);
        std::string id = std::string("VLT-") + jump.tag;
        auto future = TAGContainerOpener::openContainerWithId(id, manager, TAGOpenTypePreferNonDefault, 5.0);
        ASSERT_TRUE(future);
        // The jump comes after the open, when the five-second wait is already running. The steps
        // that follow add up to 4 and then 5.5 seconds, one on each side of it.
        test::jumpClock(fixture.env().clock(), jump.seconds);
        fixture.env().advance(4);
        EXPECT_FALSE(future->isDone()) << "handed over at the jump";
        fixture.env().advance(1.5);
        EXPECT_TRUE(future->isDone()) << "not handed over when the time-out passed";
        if (auto container = manager->getContainerById(id))
            container->close();
    }
}

TEST(TAGContainerFuture, WaitEndsWithNothingAndWithoutARunLoopToTurn)
{
    // A hand-over of nothing (an open the manager refused) ends the wait.
    auto refused = std::make_shared<TAGContainerFutureImpl>();
    // Goes through the adapter that turns a notifier call into a result for the future. Being done
    // is separate from holding a container, so get may return null afterwards.
    TAGFutureNotifier(refused).containerAvailable(nullptr);
    EXPECT_TRUE(refused->isDone());
    EXPECT_EQ(refused->get(), nullptr);

    // A thread whose run loop has nothing to run waits for the hand-over from another thread.
    auto future = std::make_shared<TAGContainerFutureImpl>();
    std::promise<bool> finished;
    std::thread waiter([&] {
        EXPECT_EQ(future->get(), nullptr);
        finished.set_value(true);
    });
    // Holds whether or not the waiter has reached get yet, since nothing has been handed over. The
    // order of the two threads does not matter below either: a hand-over that comes first makes
    // get return at once.
    EXPECT_FALSE(future->isDone());
    future->setContainer(nullptr);
    auto done = finished.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    waiter.join();
}

TEST(TAGContainerFuture, HandOverFromAnotherThreadEndsAWaitOnAStandingClock)
{
    // The waiter's run loop has a timer, so it waits in its run loop, where virtual time stands still.
    ns::TestEnvironment env(400000000);
    auto future = std::make_shared<TAGContainerFutureImpl>();
    std::shared_ptr<ns::RunLoop> waiterLoop;
    std::atomic<bool> ready { false };
    std::promise<bool> finished;
    std::thread waiter([&] {
        waiterLoop = ns::RunLoop::current();
        auto timer = ns::Timer::scheduled(3600, ns::Timer::Repeats::No, [](ns::Timer&) {});
        // Set after waiterLoop is assigned. The main thread reads ready first and touches the
        // pointer only once it is true, so the atomic store also publishes the pointer.
        ready = true;
        EXPECT_EQ(future->get(), nullptr);
        timer->invalidate();
        finished.set_value(true);
    });
    // The waiter must already be turning its run loop. Were the hand-over to come earlier, get
    // could return without waiting and the wake-up would go untested.
    ASSERT_TRUE(env.runUntil([&] { return ready.load() && waiterLoop->isRunning(); }, 10));
    future->setContainer(nullptr);
    auto done = finished.get_future();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the waiter never saw the hand-over";
        // The waiter is stuck and uses locals of this test. Joining it would hang and destroying a
        // joinable thread would terminate, so the process ends here with the failure already
        // recorded.
        _exit(1);
    }
    waiter.join();
}

TEST_F(ContainerTest, EventsFireTagsInEveryOpenContainer)
{
    // Two rules test the event name, one against "openScreen" and one against the text "7", and
    // each fires a function call tag of its own.
    auto bytes = buildContainer(R"(b = Builder(version='1')
b.macro("_e", "event")
screen = b.tag("_func", "screen", function_call_macro_name="screen")
seven = b.tag("_func", "seven", function_call_macro_name="seven")
isScreen = b.predicate("_eq", arg0=Macro("event"), arg1="openScreen")
isSeven = b.predicate("_eq", arg0=Macro("event"), arg1="7")
b.rule(pos=[isScreen], add_tags=[screen])
b.rule(pos=[isSeven], add_tags=[seven])
b.emit()
)");
    // Prefixes each call with its owner's id, so a tag run by the wrong container would show in
    // the list. One handler serves both names, which also keeps the firing order.
    class Handler final : public TAGFunctionCallTagHandler {
    public:
        explicit Handler(std::string owner)
            : m_owner(std::move(owner))
        {
        }
        void execute(const std::string& name, const ns::Dictionary&) override { fired.push_back(m_owner + ":" + name); }
        std::vector<std::string> fired;

    private:
        std::string m_owner;
    };
    manager->setRefreshMode(1);
    std::vector<std::shared_ptr<Handler>> handlers;
    for (const char* id : { "VLT-A", "VLT-B" }) {
        // Both ids get the same bytes, so any difference between the two lists comes from the
        // dispatch and not from the rules.
        test::writeFile(fixture.bundlePath() / id, std::string(bytes.begin(), bytes.end()));
        auto container = manager->openContainerById(id, nullptr);
        auto handler = std::make_shared<Handler>(id);
        container->registerFunctionCallTagHandler(handler, "screen");
        container->registerFunctionCallTagHandler(handler, "seven");
        handlers.push_back(handler);
    }
    manager->dataLayer()->push({ { "event", "openScreen" } });
    // Carries the matching text under another key and names no event, so it must fire nothing,
    // even though the previous push did name one.
    manager->dataLayer()->push({ { "other", "openScreen" } });
    // The number 7 has to match the rule's text "7".
    manager->dataLayer()->push({ { "event", 7 } });
    EXPECT_EQ(handlers[0]->fired, (std::vector<std::string> { "VLT-A:screen", "VLT-A:seven" }));
    EXPECT_EQ(handlers[1]->fired, (std::vector<std::string> { "VLT-B:screen", "VLT-B:seven" }));
}

TEST_F(ContainerTest, PreviewByUrl)
{
    auto served = servedContainerHex("7", { { "greeting", "hello" } });
    server->setScript({ { "/r", { "200:" + served } } });
    std::map<std::string, std::shared_ptr<RecordingCallback>> callbacks;
    for (const char* id : { "VLT-A", "VLT-B" }) {
        callbacks[id] = std::make_shared<RecordingCallback>();
        manager->openContainerById(id, callbacks[id]);
        ASSERT_TRUE(fixture.waitFor([&] { return callbacks[id]->count("success 1") == 1; }));
    }
    // Saves finish in the background, so the copy used for the later comparison is read only after
    // they are done.
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    auto savedB = readSavedCopy("VLT-B");
    size_t seen = server->requestCount();
    // Returns the paths requested since the last call and moves seen forward, so each step is
    // judged on its own fetches. Requests beyond the expected count are included too and would
    // break the comparison. Sorting is needed because fetches of two containers may arrive in
    // either order.
    auto fetchesAfter = [&](size_t count) {
        fixture.env().advance(0);
        auto requests = server->requests(seen + count);
        std::vector<std::string> paths;
        for (size_t i = seen; i < requests.size(); ++i)
            paths.push_back(requests[i].path);
        seen = requests.size();
        std::sort(paths.begin(), paths.end());
        return paths;
    };

    EXPECT_TRUE(manager->previewWithUrl(kEnterA));
    EXPECT_EQ(fetchesAfter(1), (std::vector<std::string> { "/r?id=VLT-A&tm_auth=abc&tm_preview=3&v=i57972258&pv=7" }));
    ASSERT_TRUE(fixture.waitFor([&] { return callbacks["VLT-A"]->count("success 1") == 2; }));

    // Six seconds clear the five-second limit between refreshes; without this step the refresh of
    // VLT-A, fetched a moment ago, would be ignored.
    fixture.env().advance(6);
    EXPECT_TRUE(manager->previewWithUrl(kEnterB));
    // Entering preview for VLT-B also ends that of VLT-A, so both fetch: VLT-A again without
    // preview parameters, VLT-B with the ones from its URL.
    EXPECT_EQ(fetchesAfter(2),
        (std::vector<std::string> {
            "/r?id=VLT-A&v=i57972258&pv=7", "/r?id=VLT-B&tm_auth=xyz&tm_preview=12&v=i57972258&pv=7" }));
    ASSERT_TRUE(fixture.waitFor([&] { return callbacks["VLT-B"]->count("success 1") == 2; }));
    TAGResourceStorageImpl::waitForPendingSavesForTesting();
    // A previewed container saves nothing.
    EXPECT_EQ(readSavedCopy("VLT-B"), savedB);

    // Leaving preview for a container that is not previewed is refused and changes nothing.
    EXPECT_FALSE(manager->previewWithUrl(kExitA));
    EXPECT_EQ(fixture.logger().count("I Not a tag manager Preview Url = " + kExitA), 1u);
    EXPECT_FALSE(manager->previewWithUrl("veltrane://open?x=1"));
    EXPECT_TRUE(TAGPreviewManager::instance()->isPreviewingContainer("VLT-B"));

    fixture.env().advance(6);
    EXPECT_TRUE(manager->previewWithUrl(kExitB));
    EXPECT_EQ(fetchesAfter(1), (std::vector<std::string> { "/r?id=VLT-B&v=i57972258&pv=7" }));
    EXPECT_FALSE(TAGPreviewManager::instance()->isPreviewingContainer("VLT-B"));
}

TEST_F(ContainerTest, PreviewRefreshWithinFiveSecondsIsRefused)
{
    server->setScript({ { "/r", { "404" } } });
    auto callback = std::make_shared<RecordingCallback>();
    auto container = manager->openContainerById("VLT-A", callback);
    ASSERT_TRUE(fixture.waitFor([&] { return callback->count("failure 4 1") == 1; }));
    container->refresh();
    fixture.env().advance(2);
    // The URL is accepted although its refresh is dropped: true means that the preview was taken
    // on, not that a fetch began.
    EXPECT_TRUE(manager->previewWithUrl(kEnterA));
    EXPECT_EQ(fixture.logger().count("V Container refresh was called too often. Ignored."), 1u);
}

// Closing containers on one thread while preview URLs are applied on another: the two take the
// manager's and a container's locks, and must never wait for each other in a circle.
TEST_F(ContainerTest, CloseAndPreviewAtOnce)
{
    manager->setRefreshMode(1);
    std::atomic<bool> stop { false };
    std::atomic<int> rounds { 0 };
    auto previewer = std::async(std::launch::async, [&] {
        // Runs until the closer sets stop, switching the previewed container as rounds goes from
        // odd to even.
        while (!stop.load()) {
            manager->previewWithUrl(rounds.load() % 2 ? kEnterA : kEnterB);
            ++rounds;
        }
        return rounds.load();
    });
    // Goes on for at least 300 rounds of its own and until the previewer has done 300 as well,
    // with a ceiling of 1,000,000 so that a stalled previewer cannot keep it looping.
    auto closer = std::async(std::launch::async, [&] {
        // Both paths run many times, whichever thread starts first.
        for (int i = 0; i < 300 || (rounds.load() < 300 && i < 1000000); ++i) {
            auto container = manager->openContainerById(i % 2 ? "VLT-A" : "VLT-B", nullptr);
            if (container)
                container->close();
        }
        // The previewer has no other way to end, so this must follow the last round.
        stop.store(true);
    });
    // The closer is awaited first because the previewer stops only after it. If the closer times
    // out, the second wait is skipped.
    bool finished = closer.wait_for(std::chrono::seconds(60)) == std::future_status::ready
        && previewer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
        ADD_FAILURE() << "close and preview blocked each other";
        // A future from std::async blocks in its destructor until its thread ends, so leaving the
        // test normally would hang on the very deadlock it found.
        _exit(1);
    }
    EXPECT_GT(previewer.get(), 0);
    // Each successful open was paired with a close, so neither id may still be registered,
    // whatever the preview calls did in between.
    EXPECT_EQ(manager->getContainerById("VLT-A"), nullptr);
    EXPECT_EQ(manager->getContainerById("VLT-B"), nullptr);
}
