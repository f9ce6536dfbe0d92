// The strict main thread and the object store: every use of a store's file on the main thread is
// reported unless the store is allowed there, and so is every wait for the store that another
// thread or another process holds. The main thread never waits long for another process.
#include "TestModel.h"
#include "cd/Errors.h"
#include "ns/MainThreadAllowances.h"
#include "support/StrictMainThread.h"
#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using cdtest::Stack;

void insertExam(cd::Context& context, const std::string& name)
{
    auto exam = context.insertNewObject("Exam");
    exam->setValue("name", name);
}

size_t examCount(cd::Context& context)
{
    auto found = context.countForFetchRequest(cd::FetchRequest::withEntityName("Exam"));
    EXPECT_FALSE(found.isError()) << found.error().localizedDescription();
    return found.isError() ? 0 : found.value();
}

// Opens the stack's store again as one whose file the main thread may read and write.
void allowOnMainThread(Stack& stack)
{
    cd::StoreOptions options;
    options.mainThreadAllowance = ns::MainThreadAllowance::TimetableStore;
    ASSERT_FALSE(stack.coordinator->removeStore(stack.store).isError());
    auto added = stack.coordinator->addSQLiteStore(stack.storePath(), options);
    ASSERT_FALSE(added.isError()) << added.error().localizedDescription();
    stack.store = added.value();
    stack.context = stack.newContext();
}

struct StoreUse {
    const char* name;
    ns::MainThreadWork reported;
    std::function<void(Stack&)> run;
};

const StoreUse kStoreUses[] = {
    { "a fetch", ns::MainThreadWork::FileRead,
        [](Stack& stack) {
            // Another process adds a row, so that the fetch reads the file rather than the pages the
            // connection holds.
            auto before = stack.newContext()->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
            ASSERT_FALSE(before.isError());
            auto added = test::run({ "sqlite3", stack.storePath(), "INSERT INTO Exam (name) VALUES ('other');" });
            ASSERT_EQ(added.exitCode, 0) << added.err;
            auto context = stack.newContext();
            auto fetched = context->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
            ASSERT_FALSE(fetched.isError());
            EXPECT_EQ(fetched.value().size(), before.value().size() + 1);
        } },
    { "a save", ns::MainThreadWork::FileWrite,
        [](Stack& stack) {
            auto context = stack.newContext();
            insertExam(*context, "Physics");
            ASSERT_FALSE(context->save().isError());
        } },
};

void PrintTo(const StoreUse& use, std::ostream* out) { *out << use.name; }

class StoreOnTheMainThread : public ::testing::TestWithParam<StoreUse> {
protected:
    void SetUp() override
    {
        insertExam(*m_stack.context, "Algebra");
        ASSERT_FALSE(m_stack.context->save().isError());
    }
    Stack m_stack;
};

TEST_P(StoreOnTheMainThread, IsReportedWithTheStoresPathUnlessTheStoreIsAllowedThere)
{
    auto& use = GetParam();
    test::StrictMainThread strict;

    std::thread([&] { use.run(m_stack); }).join();
    EXPECT_TRUE(test::noMainThreadReports()) << "another thread may use the store";

    use.run(m_stack);
    auto reports = ns::MainThreadChecker::reports();
    ASSERT_FALSE(reports.empty());
    bool found = false;
    for (auto& report : reports) {
        // The database, or its log.
        EXPECT_EQ(report.what.rfind(m_stack.storePath(), 0), 0u) << report.what << ": " << ns::nameOf(report.work);
        EXPECT_NE(report.stack.find('\n'), std::string::npos) << "the stack of the call";
        found = found || report.work == use.reported;
    }
    EXPECT_TRUE(found) << test::noMainThreadReports().message();

    // The same file opened as a store the main thread may use (the connection that closes writes
    // its log back on the main thread first, as it is no store the main thread may use).
    allowOnMainThread(m_stack);
    ns::MainThreadChecker::clearReports();
    use.run(m_stack);
    EXPECT_TRUE(test::noMainThreadReports());
}

INSTANTIATE_TEST_SUITE_P(Table, StoreOnTheMainThread, ::testing::ValuesIn(kStoreUses),
    [](const auto& info) { return std::string(info.param.name).substr(2); });

// The store used by a worker for as long as the main thread has not been seen waiting for it (or a
// bound has passed, so that a missing report fails the test instead of hanging it).
TEST(StoreOnTheMainThread, AFetchWaitingForAWorkersSaveIsReportedAsALockWait)
{
    Stack stack;
    allowOnMainThread(stack);
    test::StrictMainThread strict;
    std::promise<void> holding;
    std::thread worker([&] {
        auto context = stack.newContext();
        // A save whose objects take their time: the store is held all the while.
        std::lock_guard guard(stack.coordinator->lock());
        holding.set_value();
        for (int i = 0; i < 2000 && !ns::MainThreadChecker::reportCount(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        insertExam(*context, "Physics");
        EXPECT_FALSE(context->save().isError());
    });
    holding.get_future().wait();
    EXPECT_EQ(examCount(*stack.context), 1u) << "the fetch waited for the save";
    worker.join();
    auto reports = ns::MainThreadChecker::reports();
    ASSERT_EQ(reports.size(), 1u) << test::noMainThreadReports().message();
    EXPECT_EQ(reports[0].work, ns::MainThreadWork::LockWait);
    EXPECT_EQ(reports[0].what, "a store coordinator");
}

// The sqlite3 command holding the store's write lock, as another process of the device would,
// until it is told to let go.
class OtherProcessHolding {
public:
    explicit OtherProcessHolding(const std::string& path)
    {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = "sqlite3";
        char* argv[] = { program.data(), const_cast<char*>(path.c_str()), nullptr };
        EXPECT_EQ(posix_spawnp(&m_pid, "sqlite3", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = fdopen(out[0], "r");
        say("BEGIN IMMEDIATE;\nINSERT INTO Exam (name) VALUES ('held');\nSELECT 'holding';\n");
        char line[64] = {};
        EXPECT_NE(fgets(line, sizeof line, m_output), nullptr);
        EXPECT_STREQ(line, "holding\n");
    }
    ~OtherProcessHolding()
    {
        letGo();
        close(m_input);
        fclose(m_output);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    void letGo()
    {
        if (m_heldOn)
            say("ROLLBACK;\nSELECT 'free';\n");
        m_heldOn = false;
    }

private:
    void say(const std::string& text) { EXPECT_EQ(write(m_input, text.data(), text.size()), ssize_t(text.size())); }

    pid_t m_pid { -1 };
    int m_input { -1 };
    FILE* m_output { nullptr };
    bool m_heldOn { true };
};

TEST(StoreOnTheMainThread, ASaveWhileAnotherProcessHoldsTheStoreGivesUpAtOnceAndKeepsTheChanges)
{
    Stack stack;
    allowOnMainThread(stack);
    std::optional<OtherProcessHolding> other(stack.storePath());
    test::StrictMainThread strict;

    insertExam(*stack.context, "Algebra");
    auto saved = stack.context->save();
    ASSERT_TRUE(saved.isError()) << "the other process still holds the store";
    EXPECT_EQ(saved.error().userInfo().get(cd::SQLiteErrorKey).integerValue() & 0xff, 5) << "SQLITE_BUSY";
    EXPECT_TRUE(stack.context->hasChanges());
    auto reports = ns::MainThreadChecker::reports();
    ASSERT_EQ(reports.size(), 1u) << test::noMainThreadReports().message();
    EXPECT_EQ(reports[0].work, ns::MainThreadWork::LockWait);
    EXPECT_NE(reports[0].what.find(stack.storePath()), std::string::npos) << reports[0].what;

    // A worker waits for the store as long as a save may take; it saves once the other lets go.
    std::promise<bool> workerSaved;
    std::thread worker([&] {
        auto context = stack.newContext();
        insertExam(*context, "Physics");
        workerSaved.set_value(!context->save().isError());
    });
    auto result = workerSaved.get_future();
    // Time for the worker to meet the held store before the other process lets go.
    (void)result.wait_for(std::chrono::milliseconds(100));
    other->letGo();
    EXPECT_TRUE(result.get());
    worker.join();
    other.reset();

    ASSERT_FALSE(stack.context->save().isError());
    EXPECT_EQ(cdtest::sqlite(stack.storePath(), "SELECT name FROM Exam ORDER BY name"), "Algebra\nPhysics\n");
}

} // namespace
