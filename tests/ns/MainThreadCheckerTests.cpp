// The strict main thread: what keeps the main thread waiting on a disk, a large input or another
// thread is reported there, with its stack, and nowhere else.
#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/JSONSerialization.h"
#include "ns/Lock.h"
#include "ns/MainThreadAllowances.h"
#include "ns/OperationQueue.h"
#include "ns/PropertyListSerialization.h"
#include "ns/RunLoop.h"
#include "support/StrictMainThread.h"
#include "support/TestSupport.h"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A JSON array of `count` short strings, as Python writes it.
ns::Data jsonOf(size_t count)
{
    // The count travels as an argument and the script builds the list, which keeps the parser's
    // input independent of the serializer in this library.
    auto text = test::python("import json, sys; print(json.dumps(['entry %d' % i for i in range(int(sys.argv[1]))]))",
        { std::to_string(count) });
    return ns::Data::fromString(text);
}

ns::Data binaryPlistOf(size_t count)
{
    // Written as hex because the helper hands the output back as text. The script writes without a
    // trailing newline, and the loop below would ignore an unpaired character anyway.
    auto text = test::python("import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps(['entry %d' % i for i in "
                             "range(int(sys.argv[1]))], "
                             "fmt=plistlib.FMT_BINARY).hex().encode())",
        { std::to_string(count) });
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return ns::Data(std::move(bytes));
}

// One row of the table: an action, and the single kind of report it should cause when the main
// thread performs it without an allowance.
struct Work {
    const char* name;
    // What the strict main thread reports of it; nothing for work too small to matter.
    std::optional<ns::MainThreadWork> reported;
    std::function<void(const fs::path&)> run;
};

const Work kWorks[] = {
    { "a bounded file read", ns::MainThreadWork::FileRead,
        [](const fs::path& dir) {
            (void)ns::FileManager::defaultManager().contentsOfRegularFileAtPath((dir / "kept").string(), 1024);
        } },
    { "a whole file read", ns::MainThreadWork::FileRead,
        [](const fs::path& dir) { (void)ns::FileManager::defaultManager().contentsAtPath((dir / "kept").string()); } },
    { "an atomic write", ns::MainThreadWork::FileWrite,
        [](const fs::path& dir) {
            (void)ns::FileManager::defaultManager().writeToFile(
                (dir / "written").string(), ns::Data::fromString("bytes"), ns::WriteOptions::Atomic);
        } },
    { "a JSON parse of 100 000 entries", ns::MainThreadWork::Decode,
        [](const fs::path&) {
            // Static, so Python runs once, on the first call. The test makes that call before
            // checking starts, which leaves only the parse to be observed afterwards.
            static const auto data = jsonOf(100000);
            (void)ns::JSONSerialization::JSONObjectWithData(data);
        } },
    { "a JSON parse of ten entries", std::nullopt,
        [](const fs::path&) {
            // Takes the same path as the large parse but stays under the length at which decoding
            // is reported, so the row fails if size is ignored.
            static const auto data = jsonOf(10);
            (void)ns::JSONSerialization::JSONObjectWithData(data);
        } },
    { "a binary property list of 100 000 entries", ns::MainThreadWork::Decode,
        [](const fs::path&) {
            static const auto data = binaryPlistOf(100000);
            (void)ns::PropertyListSerialization::propertyListWithData(data);
        } },
    { "a wait on a condition", ns::MainThreadWork::LockWait,
        [](const fs::path&) {
            ns::Condition condition;
            // Taking the free lock is not reported; the wait is, even with a timeout of zero. What
            // counts is asking to wait, not the time spent.
            condition.lock();
            (void)condition.waitFor(0);
            condition.unlock();
        } },
    { "a wait for another queue", ns::MainThreadWork::LockWait,
        [](const fs::path&) { ns::DispatchQueue::createSerial("checked")->sync([] {}); } },
};

// Each row gets its own temporary directory with a small "kept" file for the reading rows, created
// before the strict checking begins.
class StrictMainThreadTest : public ::testing::TestWithParam<Work> {
protected:
    void SetUp() override { test::writeFile(m_dir / "kept", "kept bytes"); }
    test::TempDir m_dir;
};

// Runs the row's work four times: once to warm up, then on another thread, under an allowance, and
// finally bare on the main thread. Reports accumulate, so each stage must end with none left for
// the next.
TEST_P(StrictMainThreadTest, ReportsTheWorkOnTheMainThreadOnlyWithItsStack)
{
    auto& work = GetParam();
    // Made before the checking starts: the data of the decoding rows is the input, not the work.
    work.run(m_dir.path());
    test::StrictMainThread strict;

    // Joined before the check, so the work is finished and a wrong report would already be
    // recorded.
    std::thread([&] { work.run(m_dir.path()); }).join();
    EXPECT_TRUE(test::noMainThreadReports()) << "another thread may do it";
    {
        // Bound to this block, so the allowance is gone by the time the work is repeated below.
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::RunnerCommands);
        work.run(m_dir.path());
    }
    if (work.reported == ns::MainThreadWork::LockWait) {
        EXPECT_EQ(ns::MainThreadChecker::reportCount(), 1u) << "no allowance lets a wait for another thread go";
        // Removes the expected report; otherwise the last stage would count two instead of one.
        ns::MainThreadChecker::clearReports();
    } else {
        EXPECT_TRUE(test::noMainThreadReports()) << "an allowance that names the work holds";
    }

    work.run(m_dir.path());
    auto reports = ns::MainThreadChecker::reports();
    if (!work.reported) {
        EXPECT_TRUE(test::noMainThreadReports());
        return;
    }
    ASSERT_EQ(reports.size(), 1u) << test::noMainThreadReports().message();
    EXPECT_EQ(reports[0].work, *work.reported) << ns::nameOf(reports[0].work);
    // A line break means the text has more than one line, which is as much as can be checked
    // without depending on symbol names.
    EXPECT_NE(reports[0].stack.find('\n'), std::string::npos) << "the stack of the call";
    if (*work.reported == ns::MainThreadWork::Decode) {
        EXPECT_GT(reports[0].length, ns::kMainThreadDecodeLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StrictMainThreadTest, ::testing::ValuesIn(kWorks), [](const auto& info) {
    std::string name;
    // Test names may not contain spaces, so "an atomic write" becomes "an_atomic_write". Names in
    // the table have to remain distinct after this. The cast is needed because std::isalnum is
    // undefined for negative char values.
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// Another thread holds the lock until the main thread was seen waiting for it (or a bound passes,
// so that a missing report fails the test instead of hanging it).
template <typename HeldLock> void lockWhileAnotherThreadHoldsIt(HeldLock& lock)
{
    // Makes the main thread wait until the lock is really taken; without it the main thread could
    // get there first and have nothing to wait for.
    std::promise<void> taken;
    // A baseline rather than zero, since an earlier call may have left its report: the second use
    // in the test below starts from 1.
    auto before = ns::MainThreadChecker::reportCount();
    std::thread holder([&] {
        lock.lock();
        taken.set_value();
        // The holder lets go once the count changes, so the report has to be made before the main
        // thread blocks, not after it gets the lock. The bound is 2000 sleeps of at least a
        // millisecond, about two seconds.
        for (int i = 0; i < 2000 && ns::MainThreadChecker::reportCount() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.unlock();
    });
    taken.get_future().wait();
    lock.lock();
    lock.unlock();
    holder.join();
}

TEST(StrictMainThread, ReportsALockOnlyWhenTheMainThreadHasToWaitForIt)
{
    test::StrictMainThread strict;
    ns::Lock lock;
    // The name is what the report gives as the thing waited for, which lets the test tell the two
    // locks apart.
    lock.setName("the course list");
    ns::RecursiveLock recursive;
    recursive.setName("the week cache");

    lock.lock();
    lock.unlock();
    recursive.lock();
    // Locking again on the thread that already owns the lock is not a wait, so the nested pair
    // must stay silent too.
    recursive.lock();
    recursive.unlock();
    recursive.unlock();
    EXPECT_TRUE(test::noMainThreadReports()) << "a free lock is taken at once";

    lockWhileAnotherThreadHoldsIt(lock);
    lockWhileAnotherThreadHoldsIt(recursive);
    auto reports = ns::MainThreadChecker::reports();
    ASSERT_EQ(reports.size(), 2u) << test::noMainThreadReports().message();
    EXPECT_EQ(reports[0].work, ns::MainThreadWork::LockWait);
    EXPECT_EQ(reports[0].what, "the course list");
    EXPECT_EQ(reports[1].what, "the week cache");
    EXPECT_NE(reports[0].stack.find('\n'), std::string::npos) << "the stack of the call";

    // The main thread holding it while another thread waits is no wait of the main thread.
    ns::MainThreadChecker::clearReports();
    lock.lock();
    std::thread waiter([&] {
        lock.lock();
        lock.unlock();
    });
    // Gives the other thread time to block on the lock. Should it start later than that, the test
    // still passes, only without the contention.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(test::noMainThreadReports());
}

// An allowance lets through only the kinds of work it names, and of them only as many bytes in one
// scope as its bound: a pasteboard item larger than "a small file of the device" is reported.
TEST(StrictMainThread, AnAllowanceLetsThroughOnlyWhatItNamesUpToItsBound)
{
    test::TempDir dir;
    // Sizes are derived from the bound instead of being written as numbers, so the test holds if
    // the bound changes.
    auto bound = ns::boundOf(ns::MainThreadAllowance::SystemServices);
    test::writeFile(dir / "quarter", std::string(bound / 4, 'q'));
    test::writeFile(dir / "large", std::string(bound + 1, 'l'));
    auto read = [&](const char* name) {
        auto data = ns::FileManager::defaultManager().contentsOfRegularFileAtPath((dir / name).string(), 64 << 20);
        ASSERT_FALSE(data.isError());
    };
    test::StrictMainThread strict;
    {
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
        // Four quarters add up to the bound at most, as the division rounds down, and reaching it
        // is still allowed.
        for (int i = 0; i < 4; ++i)
            read("quarter");
        EXPECT_TRUE(test::noMainThreadReports()) << "up to the bound";
        read("quarter");
        auto reports = ns::MainThreadChecker::reports();
        ASSERT_EQ(reports.size(), 1u) << test::noMainThreadReports().message();
        EXPECT_EQ(reports[0].work, ns::MainThreadWork::FileRead);
        // The fifth quarter is what crosses the bound, and the report carries the size of that
        // read alone, not the total of the scope.
        EXPECT_EQ(reports[0].length, bound / 4);
        EXPECT_EQ(reports[0].beyondAllowance, "system services");
    }
    ns::MainThreadChecker::clearReports();
    {
        // A new scope starts counting from zero, so what is reported here is due to this one read,
        // a single byte over the bound.
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
        read("large");
        auto reports = ns::MainThreadChecker::reports();
        ASSERT_EQ(reports.size(), 1u) << "one read past the bound";
        EXPECT_EQ(reports[0].length, bound + 1);
    }
    ns::MainThreadChecker::clearReports();
    {
        // Bundle resources are read, never written.
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::BundleResources);
        ASSERT_FALSE(ns::FileManager::defaultManager()
                         .writeToFile((dir / "written").string(), ns::Data::fromString("w"), ns::WriteOptions::Atomic)
                         .isError());
        auto reports = ns::MainThreadChecker::reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].work, ns::MainThreadWork::FileWrite);
        EXPECT_EQ(reports[0].beyondAllowance, "") << "the allowance does not name writes at all";
        // An inner scope that names it lets it through.
        ns::AllowedOnMainThread runner(ns::MainThreadAllowance::RunnerCommands);
        ASSERT_FALSE(ns::FileManager::defaultManager()
                         .writeToFile((dir / "written").string(), ns::Data::fromString("w"), ns::WriteOptions::Atomic)
                         .isError());
        // Still the one report from the write above: the inner allowance covers its own write and
        // does not erase what was recorded earlier.
        EXPECT_EQ(ns::MainThreadChecker::reportCount(), 1u);
    }
}

// A store's files are allowed for the process, by path: the database and what continues its path
// (its log), within the allowance's bound in each turn of the main run loop, and nothing else.
TEST(StrictMainThread, AnAllowedFileIsLetThroughWithinItsBoundInEachTurnOfTheMainRunLoop)
{
    test::TempDir dir;
    auto path = (dir / "store.sqlite").string();
    // Applies to the process and not to a scope, so there is no object to keep alive, and the
    // permission remains after this test.
    ns::allowFileOnMainThread(ns::MainThreadAllowance::TimetableStore, path);
    auto bound = ns::boundOf(ns::MainThreadAllowance::TimetableStore);
    test::StrictMainThread strict;
    // Calls the checker directly with a path and a length, so no database file has to exist. The
    // "-wal" path is covered because it begins with the allowed one, and both halves draw on the
    // same bound.
    ns::MainThreadChecker::check(ns::MainThreadWork::FileRead, path + "-wal", bound / 2);
    ns::MainThreadChecker::check(ns::MainThreadWork::FileWrite, path, bound / 2);
    // A sync moves no bytes, so it passes even when the bound is used up.
    ns::MainThreadChecker::check(ns::MainThreadWork::FileSync, path, 0);
    EXPECT_TRUE(test::noMainThreadReports());
    ns::MainThreadChecker::check(ns::MainThreadWork::FileRead, path, 4096);
    auto reports = ns::MainThreadChecker::reports();
    ASSERT_EQ(reports.size(), 1u) << "past the bound of the turn";
    EXPECT_EQ(reports[0].beyondAllowance, "timetable store");

    // The next turn has its bound again.
    ns::MainThreadChecker::clearReports();
    // The empty operation gives the run loop something to process, so that a turn really takes
    // place; the current time as limit makes runMode return without waiting for more.
    ns::OperationQueue::main()->addOperation([] {});
    ns::RunLoop::main()->runMode(ns::RunLoopDefaultMode, ns::Date::now().timeIntervalSinceReferenceDate());
    ns::MainThreadChecker::check(ns::MainThreadWork::FileRead, path, bound / 2);
    EXPECT_TRUE(test::noMainThreadReports());

    ns::MainThreadChecker::check(ns::MainThreadWork::FileRead, (dir / "other.sqlite").string(), 4096);
    // Even with the allowed path as its subject, a lock wait is reported: the permission covers
    // work on the file, not waiting for another thread.
    ns::MainThreadChecker::check(ns::MainThreadWork::LockWait, path);
    EXPECT_EQ(ns::MainThreadChecker::reportCount(), 2u) << "another file, and a wait for the store";
}

TEST(StrictMainThread, IsOffUntilTurnedOn)
{
    test::TempDir dir;
    // Drops reports left by earlier tests. No StrictMainThread is created here, so the write below
    // would be reported only if checking were on by default.
    ns::MainThreadChecker::clearReports();
    (void)ns::FileManager::defaultManager().writeToFile(
        (dir / "written").string(), ns::Data::fromString("bytes"), ns::WriteOptions::Atomic);
    EXPECT_EQ(ns::MainThreadChecker::reportCount(), 0u);
}

} // namespace
