#include "ns/MainThreadChecker.h"

#include "ns/MainThreadAllowances.h"
#include "ns/Thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <mutex>

namespace ns {

namespace {

    std::atomic<bool> s_strict { false };
    std::atomic<bool> s_prints { true };
    std::atomic<size_t> s_count { 0 };
    // Allowances in force on this thread; only the main thread's are ever asked.
    thread_local int t_allowed = 0;

    std::mutex& reportsLock()
    {
        static auto* lock = new std::mutex;
        return *lock;
    }

    // Guarded by reportsLock(). Only the first reports keep their stacks: a loop that reads a
    // thousand files is one fault, and memory stays bounded.
    std::vector<MainThreadReport>& keptReports()
    {
        static auto* reports = new std::vector<MainThreadReport>;
        return *reports;
    }
    constexpr size_t kKeptReports = 64;

    std::string currentStack()
    {
        void* frames[48];
        int count = ::backtrace(frames, 48);
        std::string stack;
        char** symbols = ::backtrace_symbols(frames, count);
        // The first frames are this file's own.
        for (int i = 2; i < count; ++i) {
            stack += "    ";
            stack += symbols ? symbols[i] : "?";
            stack += '\n';
        }
        std::free(symbols);
        return stack;
    }

} // namespace

const char* nameOf(MainThreadWork work)
{
    switch (work) {
    case MainThreadWork::FileRead:
        return "file read";
    case MainThreadWork::FileWrite:
        return "file write";
    case MainThreadWork::Decode:
        return "decode";
    case MainThreadWork::NetworkWait:
        return "network wait";
    case MainThreadWork::LockWait:
        return "lock wait";
    }
    return "work";
}

void MainThreadChecker::setStrict(bool strict) { s_strict.store(strict); }

bool MainThreadChecker::isStrict() { return s_strict.load(std::memory_order_relaxed); }

void MainThreadChecker::check(MainThreadWork work, std::string_view what, uint64_t length)
{
    if (!isStrict() || t_allowed || !Thread::isMainThread())
        return;
    s_count.fetch_add(1);
    MainThreadReport report { work, std::string(what), length, currentStack() };
    if (s_prints.load())
        std::fprintf(stderr, "main thread: %s of %s (%llu bytes)\n%s", nameOf(work), report.what.c_str(),
            static_cast<unsigned long long>(length), report.stack.c_str());
    std::lock_guard lock(reportsLock());
    if (keptReports().size() < kKeptReports)
        keptReports().push_back(std::move(report));
}

void MainThreadChecker::checkDecode(std::string_view format, uint64_t length)
{
    if (length > kMainThreadDecodeLength)
        check(MainThreadWork::Decode, format, length);
}

size_t MainThreadChecker::reportCount() { return s_count.load(); }

std::vector<MainThreadReport> MainThreadChecker::reports()
{
    std::lock_guard lock(reportsLock());
    return keptReports();
}

void MainThreadChecker::clearReports()
{
    std::lock_guard lock(reportsLock());
    keptReports().clear();
    s_count.store(0);
}

void MainThreadChecker::setPrintsReports(bool prints) { s_prints.store(prints); }

AllowedOnMainThread::AllowedOnMainThread(MainThreadAllowance) { ++t_allowed; }

AllowedOnMainThread::~AllowedOnMainThread() { --t_allowed; }

} // namespace ns
