/*
 * Runs HTNetworkQueue against a local nginx, or against loopback port 1 where no server is needed,
 * and checks which callbacks arrive, in what order, how progress is totalled, and when the queue
 * and its requests are released. The fixture wires a fresh suspended queue to a recorder. Tests
 * add requests, call go(), turn the main loop until the recorder holds "queue", then compare the
 * whole event list. The lifetime tests instead keep only weak pointers past an inner scope or a
 * reset and wait for them to expire, so a strong reference left anywhere makes them fail.
 */
#include "HTTPTestSupport.h"

#include "http/HTNetworkQueue.h"
#include "ns/Exception.h"
#include "ns/Operation.h"
#include "ns/OperationQueue.h"

#include <algorithm>

using servers::Nginx;

namespace {

// Callbacks append while the test reads, so the event list is guarded by a mutex and the start
// counter is atomic.
class QueueRecorder : public HTNetworkQueueDelegate {
public:
    bool respondsToSelector(HTSelector selector) const override
    {
        // The redirect selector is claimed without an override in this class; only the settings
        // test gives the queue the matching selector, and that test starts no request. The end of
        // the queue is not asked for here: the queueDidFinishSelector flag turns it on.
        return selector == HTSelector::requestFinished || selector == HTSelector::requestFailed
            || selector == HTSelector::requestStarted || selector == HTSelector::requestWillRedirectToURL;
    }
    // Starts are counted apart from the events, so the expected lists don't depend on when each
    // request begins.
    void requestStarted(HTRequest&) override { ++started; }
    void requestFinished(HTRequest&) override { note("finished"); }
    void requestFailed(HTRequest&) override { note("failed"); }
    void queueFinished(HTNetworkQueue&) override { note("queue"); }

    // Returns a copy made under the lock, so a caller can search or compare it while further
    // events are appended.
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    std::atomic<int> started { 0 };

private:
    void note(const char* event)
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(event);
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

class Progress : public HTProgressDelegate {
public:
    bool respondsToProgressSelector(HTProgressSelector selector) const override
    {
        return selector == HTProgressSelector::setProgress;
    }
    void setProgress(float value) override { last = value; }
    // Begins outside the 0 to 1 range, so a delegate that was never called can't pass for one that
    // was told of some progress.
    std::atomic<float> last { -1 };
};

class HTNetworkQueueAgainstNginx : public testing::Test {
protected:
    void SetUp() override
    {
        nginx = Nginx::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use nginx
        // without checking it.
        ASSERT_TRUE(nginx);
        queue = HTNetworkQueue::queue();
        recorder = std::make_shared<QueueRecorder>();
        queue->setDelegate(recorder);
        queue->requestDidStartSelector = HTSelector::requestStarted;
        queue->requestDidFinishSelector = HTSelector::requestFinished;
        queue->requestDidFailSelector = HTSelector::requestFailed;
        queue->queueDidFinishSelector = true;
    }
    std::shared_ptr<HTRequest> get(const std::string& path)
    {
        return HTRequest::requestWithURL(urlOf(nginx->url(path)));
    }
    // Takes a new snapshot of the events at each poll. The result must be asserted before the
    // events are compared, or a wait that ran out would be judged on a partial list.
    bool waitForQueueEnd()
    {
        return runMainUntil([&] {
            auto events = recorder->events();
            return std::find(events.begin(), events.end(), "queue") != events.end();
        });
    }

    std::unique_ptr<Nginx> nginx;
    std::shared_ptr<HTNetworkQueue> queue;
    std::shared_ptr<QueueRecorder> recorder;
};

} // namespace

TEST_F(HTNetworkQueueAgainstNginx, RunsOnlyAfterGoAndAnnouncesTheEndOnce)
{
    for (int i = 0; i < 3; ++i)
        queue->addOperation(get("/ok.txt"));
    EXPECT_EQ(queue->totalBytesToDownload.load(), 3u); // one unit each without accurate progress
    // Suspended: nothing starts however long the main loop turns.
    runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(recorder->started.load(), 0);
    EXPECT_TRUE(nginx->accessLog().empty());
    queue->go();
    ASSERT_TRUE(waitForQueueEnd());
    // Comparing the whole list also shows that the end came after the last request, and not once
    // per request.
    EXPECT_EQ(recorder->events(), (std::vector<std::string> { "finished", "finished", "finished", "queue" }));
    EXPECT_EQ(queue->requestsCount.load(), 0);
}

TEST_F(HTNetworkQueueAgainstNginx, AFailureCancelsTheOthers)
{
    // Nothing listens on this port, so the connection is refused while the two slow downloads are
    // still going.
    auto refused = HTRequest::requestWithURL(urlOf("http://127.0.0.1:" + std::to_string(servers::freePort()) + "/"));
    queue->addOperation(refused);
    queue->addOperation(get("/slow/big.bin"));
    queue->addOperation(get("/slow/big.bin"));
    queue->go();
    ASSERT_TRUE(waitForQueueEnd());
    // One refused connection gives three failures because a cancelled request also reports through
    // requestFailed. The test relies on shouldCancelAllRequestsOnFailure being on by default.
    EXPECT_EQ(recorder->events(), (std::vector<std::string> { "failed", "failed", "failed", "queue" }));
    // The request that set off the cancelling keeps its own error.
    EXPECT_EQ(refused->error()->code(), HTConnectionFailureErrorType);
}

TEST_F(HTNetworkQueueAgainstNginx, AccurateProgressAsksForSizesWithHEADFirst)
{
    auto progress = std::make_shared<Progress>();
    // Must be set before the requests are added, since adding one is what also puts its HEAD
    // request in the queue.
    queue->showAccurateProgress = true;
    queue->setDownloadProgressDelegate(progress);
    auto big = get("/big.bin");
    auto small = get("/ok.txt");
    queue->addOperation(big);
    queue->addOperation(small);
    queue->go();
    ASSERT_TRUE(waitForQueueEnd());
    auto log = nginx->accessLog(4);
    std::vector<std::string> methods;
    // Drops the first two space-separated fields. In "x y HEAD /ok.txt" the spaces found are at 1
    // and 3, so the text from 4 on is kept: "HEAD /ok.txt".
    for (auto& line : log)
        methods.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    // Each file's HEAD request (priority 10) ends before the GET that depends on it. The log is in
    // the order requests ended, so one file's GET may come before the other file's HEAD.
    for (const std::string path : { "/big.bin", "/ok.txt" }) {
        SCOPED_TRACE(path);
        auto position = [&](const std::string& method) {
            return std::find_if(methods.begin(), methods.end(), [&](const std::string& line) {
                return line == method + " " + path;
            }) - methods.begin();
        };
        EXPECT_LT(position("HEAD"), position("GET"));
        // A line that isn't found gets the position methods.size(). A missing GET would therefore
        // pass the check above, and this one catches it.
        EXPECT_LT(position("GET"), ptrdiff_t(methods.size()));
    }
    // The 3 is the length of ok.txt. The exact sum leaves no room for the one unit a request
    // counts for before its size is known.
    uint64_t expected = test::readFile(nginx->root() / "big.bin").size() + 3;
    EXPECT_EQ(queue->totalBytesToDownload.load(), expected);
    EXPECT_EQ(queue->bytesDownloadedSoFar.load(), expected);
    EXPECT_FLOAT_EQ(progress->last.load(), 1.0f);
    // Four requests ran but only two are announced: the HEAD requests stay hidden from the
    // delegate.
    EXPECT_EQ(recorder->events(), (std::vector<std::string> { "finished", "finished", "queue" }));
}

TEST_F(HTNetworkQueueAgainstNginx, ASizeProbeThatEndedNoLongerKeepsTheQueue)
{
    queue->showAccurateProgress = true;
    auto request = get("/ok.txt");
    // Never run: holds the GET back once its HEAD request has ended.
    auto gate = ns::BlockOperation::create([] {});
    request->addDependency(gate);
    queue->addOperation(request);
    // Weak pointers, because a strong copy held by the test would itself keep the operations
    // alive.
    std::vector<std::weak_ptr<ns::Operation>> weakOperations;
    for (auto& operation : queue->operationQueue()->operations())
        weakOperations.push_back(operation);
    ASSERT_EQ(weakOperations.size(), 2u);
    queue->go();
    // The HEAD request ended and told the queue the size it learnt.
    ASSERT_TRUE(runMainUntil(
        [&] { return queue->operationQueue()->operationCount() == 1 && queue->totalBytesToDownload.load() == 3u; }));
    // The GET waits in a suspended queue, holding its ended HEAD request; both go with the queue.
    queue->setSuspended(true);
    queue->reset();
    std::weak_ptr<HTNetworkQueue> weakQueue = queue;
    queue.reset();
    // The test's own reference to the GET must go too, or its weak pointer would never expire.
    request.reset();
    EXPECT_TRUE(runMainUntil([&] {
        return weakQueue.expired()
            && std::all_of(weakOperations.begin(), weakOperations.end(), [](auto& weak) { return weak.expired(); });
    }));
}

TEST(HTNetworkQueue, AnswersForRedirectsOnlyWithASelectorAndCopiesItsSettings)
{
    auto queue = HTNetworkQueue::queue();
    auto recorder = std::make_shared<QueueRecorder>();
    queue->setDelegate(recorder);
    // The recorder claims this selector, yet the queue answers no until its own redirect selector
    // is set.
    EXPECT_FALSE(queue->respondsToSelector(HTSelector::requestWillRedirectToURL));
    EXPECT_FALSE(queue->respondsToSelector(HTSelector::authenticationNeededForRequest));
    queue->requestWillRedirectSelector = HTSelector::requestWillRedirectToURL;
    EXPECT_TRUE(queue->respondsToSelector(HTSelector::requestWillRedirectToURL));

    // Set against the default, so that finding false in the copy proves the setting was carried
    // over.
    queue->shouldCancelAllRequestsOnFailure = false;
    // Gives the source one operation and one unit to download, so the zeros expected of the copy
    // show that neither is copied.
    queue->addOperation(HTRequest::requestWithURL(urlOf("http://127.0.0.1:1/")));
    auto copy = queue->copy();
    EXPECT_EQ(copy->delegate(), recorder);
    EXPECT_EQ(copy->requestWillRedirectSelector.load(), HTSelector::requestWillRedirectToURL);
    EXPECT_FALSE(copy->shouldCancelAllRequestsOnFailure.load());
    EXPECT_TRUE(copy->isSuspended());
    EXPECT_EQ(copy->operationQueue()->operationCount(), 0u);
    EXPECT_EQ(copy->totalBytesToDownload.load(), 0u);

    try {
        queue->addOperation(ns::BlockOperation::create([] {}));
        FAIL() << "no exception";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name(), "AttemptToAddInvalidRequest");
    }
    queue->reset();
    // A reset drops the delegate but keeps the selectors.
    EXPECT_FALSE(queue->delegate());
    EXPECT_EQ(queue->requestWillRedirectSelector.load(), HTSelector::requestWillRedirectToURL);
}

// A suspended queue never starts the requests it cancelled, so they stay in it; once the queue has
// heard of their cancellation they no longer keep it, and the owner letting go frees both.
TEST(HTNetworkQueue, ACancelledSuspendedQueueGoesWithItsRequestsOnceLetGo)
{
    struct Case {
        const char* name;
        bool accurateProgress;
        bool cancelThroughReset;
    };
    for (const Case& c : { Case { "reset", false, true }, Case { "reset with HEAD requests", true, true },
             Case { "cancelled requests", false, false }, Case { "cancelled with HEAD requests", true, false } }) {
        SCOPED_TRACE(c.name);
        std::weak_ptr<HTNetworkQueue> weakQueue;
        std::vector<std::weak_ptr<ns::Operation>> weakOperations;
        {
            auto queue = HTNetworkQueue::queue();
            weakQueue = queue;
            auto recorder = std::make_shared<QueueRecorder>();
            queue->setDelegate(recorder);
            queue->requestDidFailSelector = HTSelector::requestFailed;
            queue->showAccurateProgress = c.accurateProgress;
            queue->addOperation(HTRequest::requestWithURL(urlOf("http://127.0.0.1:1/a")));
            queue->addOperation(HTRequest::requestWithURL(urlOf("http://127.0.0.1:1/b")));
            auto operations = queue->operationQueue()->operations();
            // With accurate progress each of the two requests brings a HEAD request, which makes
            // four operations.
            ASSERT_EQ(operations.size(), c.accurateProgress ? 4u : 2u);
            weakOperations.assign(operations.begin(), operations.end());
            if (c.cancelThroughReset) {
                queue->reset();
            } else {
                // Turned off so that each request fails through its own cancel() below, not
                // because the queue cancelled the rest after the first failure.
                queue->shouldCancelAllRequestsOnFailure = false;
                for (auto& operation : operations)
                    operation->cancel();
            }
            // Still suspended: the cancelled requests wait in it, and the queue hears of each.
            EXPECT_TRUE(runMainUntil([&] { return queue->requestsCount.load() == 0; }));
            EXPECT_EQ(queue->operationQueue()->operationCount(), operations.size());
            // Skipped after a reset, which has taken the recorder away from the queue. Otherwise
            // two failures are expected even with four operations cancelled, as HEAD requests
            // aren't announced.
            if (!c.cancelThroughReset) {
                EXPECT_EQ(recorder->events(), (std::vector<std::string> { "failed", "failed" }));
            }
        }
        EXPECT_TRUE(runMainUntil([&] {
            return weakQueue.expired()
                && std::all_of(weakOperations.begin(), weakOperations.end(), [](auto& weak) { return weak.expired(); });
        }));
    }
}

// An owner letting go of a queue it never ran cancels the requests waiting in it: each hears of its
// cancellation, and they go with the queue. A queue already running keeps its requests going to
// their own end without its owner.
TEST(HTNetworkQueue, LettingGoOfASuspendedQueueCancelsAndReleasesItsRequests)
{
    struct Case {
        const char* name;
        bool accurateProgress;
        bool running;
        int error;
    };
    for (const Case& c : { Case { "suspended", false, false, HTRequestCancelledErrorType },
             Case { "suspended with HEAD requests", true, false, HTRequestCancelledErrorType },
             Case { "running", false, true, HTConnectionFailureErrorType } }) {
        SCOPED_TRACE(c.name);
        // The operation queue belongs to the network queue alone, so it goes only with the queue.
        std::weak_ptr<ns::OperationQueue> weakOperationQueue;
        std::vector<std::weak_ptr<ns::Operation>> weakOperations;
        // Shared with the blocks, which still run after the inner scope has ended.
        auto failures = std::make_shared<std::vector<int>>();
        {
            auto queue = HTNetworkQueue::queue();
            // In the running case the first refused connection would otherwise cancel the second
            // request, which would then report a cancellation instead of a connection failure.
            queue->shouldCancelAllRequestsOnFailure = false;
            queue->showAccurateProgress = c.accurateProgress;
            for (const char* path : { "/a", "/b" }) {
                auto request = HTRequest::requestWithURL(urlOf(std::string("http://127.0.0.1:1") + path));
                // A block that held its own request strongly would form a cycle, and the request
                // would never be released.
                std::weak_ptr<HTRequest> weakRequest = request;
                request->setFailedBlock([weakRequest, failures] {
                    auto request = weakRequest.lock();
                    // Records -1 if the request is already gone or carries no error.
                    failures->push_back(request && request->error() ? request->error()->code() : -1);
                });
                queue->addOperation(request);
            }
            auto operations = queue->operationQueue()->operations();
            ASSERT_EQ(operations.size(), c.accurateProgress ? 4u : 2u);
            weakOperations.assign(operations.begin(), operations.end());
            weakOperationQueue = queue->operationQueue();
            if (c.running)
                queue->go();
        }
        EXPECT_TRUE(runMainUntil([&] {
            return failures->size() == 2 && weakOperationQueue.expired()
                && std::all_of(weakOperations.begin(), weakOperations.end(), [](auto& weak) { return weak.expired(); });
        }));
        // Parentheses matter here: they build two copies of the expected code, where braces would
        // build a list holding 2 and the code.
        EXPECT_EQ(*failures, std::vector<int>(2, c.error));
    }
}
