/*
 * Exercises dispatch queues, one-time initialisation, the recursive lock and the condition. Tests
 * that involve the main queue or delays create a TestEnvironment first; main queue blocks
 * submitted with async or after then run only while the test drives it, and delays follow its
 * virtual clock rather than real time. Blocks on other queues capture the test's locals by
 * reference, so a test must wait for them, through a sync, a join, runUntil or a condition, before
 * it reads the results or returns.
 */
#include "ns/DispatchQueue.h"
#include "ns/Lock.h"
#include "ns/Thread.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using ns::DispatchQueue;

namespace {

TEST(DispatchQueue, SerialQueueRunsBlocksOneAtATimeInOrder)
{
    auto queue = DispatchQueue::createSerial("PersistentStorageQueue");
    EXPECT_EQ(queue->label(), "PersistentStorageQueue");
    std::vector<int> order; // touched only by the queue's blocks, then read after a sync
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    std::vector<std::thread> producers;
    // Blocks from one producer keep their order; the queue never runs two at once.
    for (int producer = 0; producer < 4; ++producer) {
        producers.emplace_back([&, producer] {
            for (int i = 0; i < 100; ++i) {
                // The value encodes who sent the block and when: 2037 is block 37 of producer 2.
                // The checks below take it apart again with division and remainder.
                queue->async([&, value = producer * 1000 + i] {
                    // fetch_add returns the count before the addition, so anything but zero means
                    // another block was still inside.
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    order.push_back(value);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    std::vector<int> seen;
    // With the producers joined, their 400 blocks are already queued. This sync lines up behind
    // them, so the copy is complete and no block touches the vector afterwards.
    queue->sync([&] { seen = order; });
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(seen.size(), 400u);
    // How the four producers interleave is left to chance, so order is checked for each producer
    // separately.
    for (int producer = 0; producer < 4; ++producer) {
        std::vector<int> mine;
        for (int value : seen) {
            if (value / 1000 == producer)
                mine.push_back(value % 1000);
        }
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << producer;
    }
}

TEST(DispatchQueue, SyncOnTheQueueItselfRunsInline)
{
    auto queue = DispatchQueue::createSerial("iCloudAvalibility");
    bool nestedRan = false;
    bool wasCurrent = false;
    queue->sync([&] {
        wasCurrent = queue->isCurrent();
        // Waiting for a turn here would deadlock, since the outer block occupies the queue until
        // the inner one returns. The queue therefore has to notice that it is the current one.
        queue->sync([&] { nestedRan = true; });
    });
    EXPECT_TRUE(wasCurrent);
    EXPECT_TRUE(nestedRan);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, MainQueueAsyncRunsOnALaterTurnInOrder)
{
    ns::TestEnvironment env;
    std::vector<std::string> log;
    // The nested block is submitted only when the first one runs, by which time the second is
    // already queued, so it comes last.
    DispatchQueue::main()->async([&] {
        log.push_back("first");
        DispatchQueue::main()->async([&] { log.push_back("nested"); });
    });
    DispatchQueue::main()->async([&] { log.push_back("second"); });
    EXPECT_TRUE(log.empty());
    env.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "first", "second", "nested" }));
}

TEST(DispatchQueue, MainQueueSyncFromAWorkerWaitsForTheMainThread)
{
    ns::TestEnvironment env;
    std::atomic<bool> done { false };
    bool ranOnMain = false;
    bool inlineOnMain = false;
    // The test runs on the main thread, where sync must run the block directly: nobody else would
    // drain the main queue while this call waits.
    DispatchQueue::main()->sync([&] { inlineOnMain = ns::Thread::isMainThread(); });
    EXPECT_TRUE(inlineOnMain);
    std::thread worker([&] {
        DispatchQueue::global()->async([&] {
            // The pool block stays blocked here until the main thread, inside runUntil below, runs
            // the inner block. done is set after that, so ranOnMain has its final value once done
            // reads true.
            DispatchQueue::main()->sync([&] { ranOnMain = ns::Thread::isMainThread(); });
            done = true;
        });
    });
    EXPECT_TRUE(env.runUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(DispatchQueue, AfterOnTheMainQueueFollowsTheVirtualClock)
{
    ns::TestEnvironment env;
    std::vector<std::pair<std::string, double>> log;
    // The delays are submitted out of order on purpose; due time decides, not submission. Each
    // block sees the clock at its own due time: after advance(0.2) the log holds 0.01 and 0.1, not
    // 0.2.
    DispatchQueue::main()->after(0.35, [&] { log.emplace_back("focus", env.now()); });
    DispatchQueue::main()->after(0.01, [&] { log.emplace_back("first responder", env.now()); });
    DispatchQueue::main()->after(0.1, [&] { log.emplace_back("dismiss", env.now()); });
    env.advance(0.2);
    ASSERT_EQ(log.size(), 2u);
    env.advance(0.2);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].first, "first responder");
    EXPECT_DOUBLE_EQ(log[0].second, 0.01);
    EXPECT_EQ(log[1].first, "dismiss");
    EXPECT_DOUBLE_EQ(log[1].second, 0.1);
    EXPECT_EQ(log[2].first, "focus");
    EXPECT_DOUBLE_EQ(log[2].second, 0.35);
}

TEST(DispatchQueue, AfterOnASerialQueueWaitsForVirtualTime)
{
    ns::TestEnvironment env;
    auto queue = DispatchQueue::createSerial("loadFilesQueue");
    std::atomic<bool> ran { false };
    // ran becomes true only if the block runs on its own queue, so the final wait checks the place
    // as well as the time.
    queue->after(2, [&] { ran = queue->isCurrent(); });
    env.advance(1.5);
    // Not due yet (an early firing would most likely have shown by now; a late one fails below).
    EXPECT_FALSE(ran.load());
    env.advance(0.5);
    // The two steps, 1.5 and 0.5, bring the clock to exactly 2, when the block is due. It still
    // needs real time to be carried out, hence the wait instead of a direct check.
    EXPECT_TRUE(env.runUntil([&] { return ran.load(); }));
}

TEST(DispatchQueue, GlobalQueueNeverLeavesBlocksWaitingForABusyPool)
{
    // Blocks that each wait for all the others can only finish when all run at once: more of them
    // than the machine has cores, as a fixed-size pool would have threads.
    constexpr int kBlocks = 32;
    std::mutex lock;
    std::condition_variable condition;
    int arrived = 0;
    int finished = 0;
    for (int i = 0; i < kBlocks; ++i) {
        DispatchQueue::global()->async([&] {
            std::unique_lock guard(lock);
            ++arrived;
            condition.notify_all();
            // The time limit lets the blocks give up if they do not all arrive, so a failure ends
            // in a report rather than a hang. The test's own wait of 20 seconds is longer, which
            // leaves them time to finish with the locals they share.
            condition.wait_for(guard, std::chrono::seconds(10), [&] { return arrived == kBlocks; });
            ++finished;
            condition.notify_all();
        });
    }
    std::unique_lock guard(lock);
    EXPECT_TRUE(condition.wait_for(guard, std::chrono::seconds(20), [&] { return finished == kBlocks; }));
    EXPECT_EQ(arrived, kBlocks);
}

TEST(DispatchQueue, SyncChainsAcrossSerialQueuesComplete)
{
    auto outer = DispatchQueue::createSerial("outer");
    auto inner = DispatchQueue::createSerial("inner");
    std::vector<std::string> log;
    outer->sync([&] {
        log.push_back("outer");
        inner->sync([&] {
            log.push_back("inner");
            // The outer queue is still busy waiting for the inner one, so this block can only be
            // queued. A sync from here would instead wait on a queue that is waiting for this very
            // block.
            outer->async([&] { log.push_back("outer again"); });
        });
    });
    // An empty sync serves as a barrier: it returns only after the block queued before it has run.
    outer->sync([] {});
    EXPECT_EQ(log, (std::vector<std::string> { "outer", "inner", "outer again" }));
}

TEST(DispatchQueue, OnceRunsExactlyOnceAcrossThreads)
{
    ns::OnceFlag flag;
    std::atomic<int> runs { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { ns::dispatchOnce(flag, [&] { ++runs; }); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(Lock, RecursiveLockReentersAndExcludesOthers)
{
    ns::RecursiveLock lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> otherGotIt { true };
    // The attempt has to come from another thread, because the owner would simply re-enter the
    // lock and succeed.
    std::thread other([&] { otherGotIt = lock.tryLock(); });
    other.join();
    EXPECT_FALSE(otherGotIt.load());
    // Two locks need two unlocks; the lock is free for others only after the second.
    lock.unlock();
    lock.unlock();
    std::thread again([&] {
        otherGotIt = lock.tryLock();
        if (otherGotIt)
            lock.unlock();
    });
    again.join();
    EXPECT_TRUE(otherGotIt.load());
}

TEST(Lock, ConditionHandsOverAValue)
{
    ns::Condition condition;
    int value = 0;
    std::thread producer([&] {
        std::lock_guard guard(condition);
        value = 7;
        condition.signal();
    });
    {
        // The condition carries its own mutex. The value is tested under that mutex, so a producer
        // that signals first is not missed: the loop sees 7 and does not wait at all.
        std::lock_guard guard(condition);
        // The loop covers wake-ups without a signal. A wait that times out still passes if the
        // value has arrived in the meantime.
        while (value == 0)
            ASSERT_TRUE(condition.waitFor(10) || value != 0);
    }
    producer.join();
    EXPECT_EQ(value, 7);
}

} // namespace
