/*
 * Checks how operation queues schedule work: width limits, dependencies, cancellation, priority,
 * and operations that end later than their start call. Timing is controlled rather than guessed,
 * by holding operations at a gate, suspending a queue while it is filled, or driving the main run
 * loop by hand. Worker queue tests wait for completion before they read the plain variables that
 * the operations wrote.
 */
#include "ns/Operation.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using ns::BlockOperation;
using ns::Operation;
using ns::OperationQueue;

namespace {

// Limit for each Gate::waitUntil, after which a condition that never came true is reported as
// false instead of blocking forever.
constexpr auto kBound = std::chrono::seconds(10);

// Operations that block until the test lets them go, and record how many run at once.
struct Gate {
    // Guards all the fields below. Predicates given to waitUntil run with it held, so they read
    // the fields directly and must not lock it again.
    std::mutex lock;
    std::condition_variable condition;
    int running = 0;
    int maximumRunning = 0;
    // Releases not yet used up: one granted before an operation reaches its wait is kept for it.
    int released = 0;
    int finished = 0;
    std::vector<std::string> order;

    // The block captures this, so the gate must outlive each operation it makes.
    std::shared_ptr<BlockOperation> operation(std::string name)
    {
        return BlockOperation::create([this, name] {
            std::unique_lock guard(lock);
            ++running;
            maximumRunning = std::max(maximumRunning, running);
            order.push_back(name);
            condition.notify_all();
            // Waiting gives up the mutex, which lets other operations enter and be counted. Each
            // one that wakes uses up a single release, so one releaseOne call lets exactly one go.
            condition.wait(guard, [&] { return released > 0; });
            --released;
            --running;
            ++finished;
            condition.notify_all();
        });
    }

    bool waitUntil(const std::function<bool()>& predicate)
    {
        std::unique_lock guard(lock);
        // Gives the predicate's last value, so a change that arrives just at the limit still
        // counts as success.
        return condition.wait_for(guard, kBound, predicate);
    }

    void releaseOne()
    {
        std::lock_guard guard(lock);
        ++released;
        // The test thread and the held operations share this condition, so waking a single waiter
        // could pick one whose predicate is still false and leave the right one asleep.
        condition.notify_all();
    }
};

TEST(OperationQueue, WidthTwoNeverRunsThreeOperationsAtOnce)
{
    auto queue = OperationQueue::create("width two");
    queue->setMaxConcurrentOperationCount(2);
    Gate gate;
    constexpr int kCount = 9;
    for (int i = 0; i < kCount; ++i)
        queue->addOperation(gate.operation(std::to_string(i)));

    for (int done = 0; done < kCount; ++done) {
        // With nine operations this is 2 while done runs from 0 to 7, and 1 for the last, when
        // nothing is left to fill the second slot.
        int expectedRunning = std::min(2, kCount - done);
        // Exactly as many run as the width allows; a third never starts while two are held.
        ASSERT_TRUE(gate.waitUntil([&] { return gate.running == expectedRunning; })) << "after " << done;
        gate.releaseOne();
        // Without this wait the next pass could still count the released operation as running and
        // take the old pair for the new one.
        ASSERT_TRUE(gate.waitUntil([&] { return gate.finished == done + 1; }));
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(gate.maximumRunning, 2);
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, WideningAtRunTimeStartsWaitingOperations)
{
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    Gate gate;
    for (int i = 0; i < 4; ++i)
        queue->addOperation(gate.operation(std::to_string(i)));
    // Makes sure one operation is already held at the old width before the width changes.
    ASSERT_TRUE(gate.waitUntil([&] { return gate.running == 1; }));
    queue->setMaxConcurrentOperationCount(3);
    // Nothing has been released yet, so the two extra operations can only have started because of
    // the wider limit.
    ASSERT_TRUE(gate.waitUntil([&] { return gate.running == 3; }));
    // Grants all four releases at once; the fourth operation starts when a slot frees up and finds
    // its release waiting.
    for (int i = 0; i < 4; ++i)
        gate.releaseOne();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(gate.maximumRunning, 3);
}

TEST(OperationQueue, DependenciesOrderOperationsAcrossQueues)
{
    auto first = OperationQueue::create();
    auto second = OperationQueue::create();
    // Wide enough that the queue's own limit does not order b and c.
    first->setMaxConcurrentOperationCount(4);
    std::mutex lock;
    std::vector<std::string> order;
    auto record = [&](std::string name) {
        // The name is captured by value, as the parameter is gone by the time the block runs.
        return BlockOperation::create([&, name] {
            std::lock_guard guard(lock);
            order.push_back(name);
        });
    };
    auto a = record("a");
    auto b = record("b");
    auto c = record("c");
    auto d = record("d");
    c->addDependency(b);
    b->addDependency(a);
    d->addDependency(c);
    // c waits for b, which has not run yet; being in no queue so far makes no difference.
    EXPECT_FALSE(c->isReady());
    // Added in reverse, on two queues: dependencies alone order them.
    second->addOperation(d);
    first->addOperation(c);
    first->addOperation(b);
    second->addOperation(a);
    // d ends the chain a, b, c, d, so once it has finished the other three have run too.
    d->waitUntilFinished();
    EXPECT_EQ(order, (std::vector<std::string> { "a", "b", "c", "d" }));
    EXPECT_TRUE(c->isReady());
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunningAndReleaseTheirDependents)
{
    auto queue = OperationQueue::create();
    // Suspended so that the cancellation reaches all five before any can start.
    queue->setSuspended(true);
    std::atomic<int> mainRuns { 0 };
    std::atomic<int> completions { 0 };
    std::vector<std::shared_ptr<Operation>> operations;
    for (int i = 0; i < 5; ++i) {
        auto operation = BlockOperation::create([&] { ++mainRuns; });
        // Counted apart from the main blocks, because a cancelled operation skips its block but
        // still has to report completion.
        operation->setCompletionBlock([&] { ++completions; });
        operations.push_back(operation);
        queue->addOperation(operation);
    }
    EXPECT_EQ(queue->operationCount(), 5u);
    queue->cancelAllOperations();

    // An operation of another queue that depends on a cancelled one still runs.
    auto dependentQueue = OperationQueue::create();
    std::atomic<bool> dependentRan { false };
    auto dependent = BlockOperation::create([&] { dependentRan = true; });
    dependent->addDependency(operations[0]);
    dependentQueue->addOperation(dependent);

    // Cancelled operations leave the queue by finishing, and this lets the queue work through
    // them.
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    dependent->waitUntilFinished();
    EXPECT_EQ(mainRuns.load(), 0);
    // Read straight after the waits, so the completion blocks are expected to have run by then.
    EXPECT_EQ(completions.load(), 5);
    EXPECT_TRUE(dependentRan.load());
    for (auto& operation : operations) {
        EXPECT_TRUE(operation->isCancelled());
        EXPECT_TRUE(operation->isFinished());
    }
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, HigherPriorityStartsFirstAndEqualsKeepTheirOrder)
{
    auto queue = OperationQueue::create();
    // With a width of one, the log shows the order in which operations start; suspension holds
    // them back until all six can be compared.
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(true);
    std::mutex lock;
    std::vector<std::string> order;
    // Priorities are plain integers, so 10 needs no named constant and is expected to rank above
    // high. The two normal entries have others between them, which shows that ties go by order of
    // insertion.
    const std::pair<const char*, int> cases[] = {
        { "low", Operation::PriorityLow },
        { "normal 1", Operation::PriorityNormal },
        { "ten", 10 },
        { "high", Operation::PriorityHigh },
        { "normal 2", Operation::PriorityNormal },
        { "very low", Operation::PriorityVeryLow },
    };
    for (auto& [name, priority] : cases) {
        // The block owns a string copy of the name instead of referring to the loop's binding.
        auto operation = BlockOperation::create([&, name = std::string(name)] {
            std::lock_guard guard(lock);
            order.push_back(name);
        });
        operation->setQueuePriority(priority);
        queue->addOperation(operation);
    }
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(order, (std::vector<std::string> { "ten", "high", "normal 1", "normal 2", "low", "very low" }));
}

// Starts its work elsewhere and finishes when told, keeping its own state as a request does: the
// queue must count it as running until it announces the end.
class ConcurrentOperation : public Operation {
public:
    // Tells the queue that the return of start does not mean the work is over.
    bool isConcurrent() const override { return true; }
    bool isExecuting() const override { return m_inProgress.load(); }
    bool isFinished() const override { return m_complete.load(); }
    void start() override
    {
        willChangeValueForKey(Key::IsExecuting);
        m_inProgress = true;
        didChangeValueForKey(Key::IsExecuting);
        // Set last, so a thread that sees it also finds the operation executing; the notification
        // wakes the wait on this flag in the worker queue test.
        started = true;
        started.notify_all();
    }
    // Both flags change before either closing announcement, so an observer called for isExecuting
    // already sees the operation as finished. The calls are nested, which makes isFinished the
    // last key announced.
    void finish()
    {
        willChangeValueForKey(Key::IsFinished);
        willChangeValueForKey(Key::IsExecuting);
        m_inProgress = false;
        m_complete = true;
        didChangeValueForKey(Key::IsExecuting);
        didChangeValueForKey(Key::IsFinished);
    }
    std::atomic<bool> started { false };

private:
    // Atomic because the thread that calls finish need not be the one on which the queue reads the
    // state.
    std::atomic<bool> m_inProgress { false };
    std::atomic<bool> m_complete { false };
};

TEST(OperationQueue, ConcurrentOperationHoldsItsSlotUntilItSaysFinished)
{
    // The main queue runs on the main run loop, so every step is deterministic here.
    ns::TestEnvironment env;
    auto queue = OperationQueue::main();
    auto concurrent = std::make_shared<ConcurrentOperation>();
    std::vector<std::string> keys;
    concurrent->addStateObserver([&](Operation&, Operation::Key key, Operation::Change change) {
        // A change is announced before and after it happens; recording only the second gives one
        // entry per change.
        if (change == Operation::Change::Did)
            keys.push_back(key == Operation::Key::IsExecuting ? "isExecuting"
                    : key == Operation::Key::IsFinished       ? "isFinished"
                                                              : "other");
    });
    // A plain bool is enough, since the main queue runs its blocks on this same thread.
    bool nextRan = false;
    queue->addOperation(concurrent);
    queue->addOperation([&] { nextRan = true; });

    env.runUntilIdle();
    EXPECT_TRUE(concurrent->started.load());
    EXPECT_TRUE(concurrent->isExecuting());
    EXPECT_FALSE(nextRan);
    // start has returned, yet the operation keeps its slot, so both it and the block behind it
    // still count.
    EXPECT_EQ(queue->operationCount(), 2u);

    concurrent->finish();
    env.runUntilIdle();
    EXPECT_TRUE(nextRan);
    EXPECT_EQ(queue->operationCount(), 0u);
    // One entry comes from start and two from finish, in the order of their closing announcements.
    EXPECT_EQ(keys, (std::vector<std::string> { "isExecuting", "isExecuting", "isFinished" }));
}

TEST(OperationQueue, ConcurrentOperationOnWorkerQueueIsNotOvertaken)
{
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    auto concurrent = std::make_shared<ConcurrentOperation>();
    // Stays false if the next block overtakes the concurrent operation, so only the right order
    // can turn it true.
    std::atomic<bool> concurrentFinishedWhenNextStarted { false };
    queue->addOperation(concurrent);
    auto next = queue->addOperation([&] { concurrentFinishedWhenNextStarted = concurrent->isFinished(); });
    // Blocks while the flag is still false. Finishing before start had run would let start mark
    // the operation as executing again afterwards.
    concurrent->started.wait(false);
    concurrent->finish();
    next->waitUntilFinished();
    EXPECT_TRUE(concurrentFinishedWhenNextStarted.load());
}

TEST(OperationQueue, MainQueueRunsOnTheMainThreadOnALaterTurn)
{
    ns::TestEnvironment env;
    bool onMain = false;
    auto operation = OperationQueue::main()->addOperation(
        [&] { onMain = ns::Thread::isMainThread() && OperationQueue::current() == OperationQueue::main(); });
    // Even when added from the main thread, the block must wait for a turn of the run loop and not
    // run inside addOperation.
    EXPECT_FALSE(operation->isFinished());
    env.runUntilIdle();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_TRUE(onMain);
}

TEST(OperationQueue, CurrentQueueAndAddOperationsWaiting)
{
    auto queue = OperationQueue::create("named");
    EXPECT_EQ(queue->name(), "named");
    std::shared_ptr<OperationQueue> seen;
    std::vector<std::shared_ptr<Operation>> operations {
        BlockOperation::create([&] { seen = OperationQueue::current(); }),
    };
    // Returns only once the operations have finished, so seen can be read here without a lock.
    queue->addOperations(operations, OperationQueue::Wait::UntilFinished);
    EXPECT_EQ(seen, queue);
    EXPECT_TRUE(operations[0]->isFinished());
    // A finished operation cannot be queued again.
    queue->addOperation(operations[0]);
    EXPECT_EQ(queue->operationCount(), 0u);
}

} // namespace
