// Every SQLite connection of the process is seen by the strict main thread at the file layer under
// SQLite, whoever opened it: its reads, writes and syncs on the main thread are reported with the
// file's path, those of another thread are not, and a store allowed on the main thread is let
// through only within its allowance's bound.
#include "TestModel.h"
#include "cd/MainThreadStoreUse.h"
#include "ns/MainThreadAllowances.h"
#include "support/StrictMainThread.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <thread>

namespace {

// A connection of SQLite's own interface, as any library of the process would open one: a table
// made, a row written with a full sync, and read back.
void useWithItsOwnConnection(const std::string& path)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                  "PRAGMA synchronous = FULL; CREATE TABLE IF NOT EXISTS hits (text); "
                  "INSERT INTO hits VALUES ('a hit'); SELECT count(*) FROM hits;",
                  nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

std::map<ns::MainThreadWork, size_t> reportsByWork(const std::string& file)
{
    std::map<ns::MainThreadWork, size_t> counts;
    for (auto& report : ns::MainThreadChecker::reports()) {
        EXPECT_NE(report.what.find(file), std::string::npos) << report.what;
        EXPECT_NE(report.stack.find('\n'), std::string::npos) << "the stack of the call";
        ++counts[report.work];
    }
    return counts;
}

TEST(MainThreadFileLayer, SeesTheReadsWritesAndSyncsOfEveryConnectionOnTheMainThread)
{
    cd::seeFileUseOnMainThread();
    test::TempDir dir;
    auto path = (dir / "own.sqlite").string();
    test::StrictMainThread strict;

    std::thread([&] { useWithItsOwnConnection(path); }).join();
    EXPECT_TRUE(test::noMainThreadReports()) << "another thread may use it";

    useWithItsOwnConnection(path);
    auto counts = reportsByWork("own.sqlite");
    EXPECT_GT(counts[ns::MainThreadWork::FileRead], 0u);
    EXPECT_GT(counts[ns::MainThreadWork::FileWrite], 0u);
    EXPECT_GT(counts[ns::MainThreadWork::FileSync], 0u);
}

// The timetable store is allowed on the main thread by its path: an edit saved and read back goes
// through; a connection of its own on another file of the same folder does not.
TEST(MainThreadFileLayer, LetsAnAllowedStoreThroughAndNoOtherFile)
{
    cdtest::Stack stack;
    cd::StoreOptions options;
    options.mainThreadAllowance = ns::MainThreadAllowance::TimetableStore;
    ASSERT_FALSE(stack.coordinator->removeStore(stack.store).isError());
    auto added = stack.coordinator->addSQLiteStore(stack.storePath(), options);
    ASSERT_FALSE(added.isError()) << added.error().localizedDescription();
    stack.store = added.value();
    stack.context = stack.newContext();

    test::StrictMainThread strict;
    auto exam = stack.context->insertNewObject("Exam");
    exam->setValue("name", std::string("Algebra"));
    ASSERT_FALSE(stack.context->save().isError());
    auto fetched = stack.newContext()->executeFetchRequest(cd::FetchRequest::withEntityName("Exam"));
    ASSERT_FALSE(fetched.isError());
    EXPECT_EQ(fetched.value().size(), 1u);
    EXPECT_TRUE(test::noMainThreadReports());

    useWithItsOwnConnection((stack.dir / "other.sqlite").string());
    EXPECT_GT(ns::MainThreadChecker::reportCount(), 0u) << "a file the allowance does not name";
}

} // namespace
