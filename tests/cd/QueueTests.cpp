/*
 * Checks which thread a context's blocks run on, in what order, and what happens when a context is
 * used from the wrong one. Blocks are queued with perform(), and performAndWait() then serves as
 * the point after which the test may read what they wrote. The last test turns on the confinement
 * checks, which are a setting shared by all contexts, and turns them off again.
 */
#include "TestModel.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace cdtest;

TEST(Queues, APrivateQueueContextRunsItsBlocksInOrderOnItsOwnThread)
{
    Stack stack;
    auto context = stack.newContext(cd::ConcurrencyType::PrivateQueue);
    EXPECT_FALSE(context->isOnOwnQueue());
    std::vector<int> order;
    std::thread::id queueThread;
    for (int i = 0; i < 5; ++i) {
        // The number is copied because the block may run after the loop has moved on. The rest is
        // captured by reference and outlives the blocks, since performAndWait() below returns
        // after them.
        context->perform([&, i] {
            EXPECT_TRUE(context->isOnOwnQueue());
            queueThread = std::this_thread::get_id();
            order.push_back(i);
            auto exam = context->insertNewObject("Exam");
            exam->setValue("name", "exam " + std::to_string(i));
        });
    }
    // performAndWait runs after what was queued before it, and may nest.
    bool saved = false;
    context->performAndWait([&] { context->performAndWait([&] { saved = !context->save().isError(); }); });
    EXPECT_EQ(order, std::vector<int>({ 0, 1, 2, 3, 4 }));
    EXPECT_TRUE(saved);
    EXPECT_NE(queueThread, std::this_thread::get_id());
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT count(*) FROM Exam"), "5\n");
}

TEST(Queues, AConfinedContextRunsPerformInline)
{
    Stack stack;
    bool ran = false;
    stack.context->perform([&] { ran = stack.context->isOnOwnQueue(); });
    EXPECT_TRUE(ran);
    // The context belongs to the thread that made it, so the same question gets the opposite
    // answer from another thread.
    std::thread([&] { EXPECT_FALSE(stack.context->isOnOwnQueue()); }).join();
}

TEST(Queues, ContextsOnOneCoordinatorSaveFromSeveralThreads)
{
    Stack stack;
    std::vector<std::shared_ptr<cd::Context>> contexts;
    for (int i = 0; i < 4; ++i)
        contexts.push_back(stack.newContext(cd::ConcurrencyType::PrivateQueue));
    for (int round = 0; round < 25; ++round) {
        for (size_t i = 0; i < contexts.size(); ++i) {
            auto context = contexts[i];
            context->perform([context, i, round] {
                auto exam = context->insertNewObject("Exam");
                exam->setValue("name", "c" + std::to_string(i) + "r" + std::to_string(round));
                EXPECT_FALSE(context->save().isError());
                auto request = cd::FetchRequest::withEntityName("Exam");
                EXPECT_TRUE(context->executeFetchRequest(request).hasValue());
            });
        }
    }
    // Blocks run in order, so once this empty one has run, the 25 saves queued before it on that
    // context are done.
    for (auto& context : contexts)
        context->performAndWait([] {});
    // 4 contexts times 25 rounds make 100 rows, and as many different keys.
    EXPECT_EQ(sqlite(stack.storePath(), "SELECT count(*), count(DISTINCT _pk) FROM Exam"), "100|100\n");
}

TEST(QueuesDeathTest, UsingAContextOffItsQueueIsCaughtWhenChecksAreOn)
{
    // This style starts the test program afresh for each death check instead of only forking,
    // which matters because other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Stack stack;
    cd::Context::setConfinementChecksEnabled(true);
    auto confined = stack.context;
    EXPECT_DEATH(
        std::thread([&] { (void)confined->hasChanges(); }).join(), "confined context .* used off its own thread");
    auto privateQueue = stack.newContext(cd::ConcurrencyType::PrivateQueue);
    EXPECT_DEATH((void)privateQueue->insertNewObject("Exam"), "private-queue context .* used off its own queue");
    // An object of the context is checked the same way.
    auto exam = confined->insertNewObject("Exam");
    EXPECT_DEATH(std::thread([&] { (void)exam->value("name"); }).join(), "used off its own thread");
    // Used properly, nothing happens.
    privateQueue->performAndWait([&] { EXPECT_TRUE(privateQueue->insertNewObject("Exam")); });
    EXPECT_TRUE(confined->hasChanges());
    // The setting would otherwise stay on for later tests in the same process.
    cd::Context::setConfinementChecksEnabled(false);
}
