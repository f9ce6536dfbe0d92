/*
 * Reports slow or blocking work done on the main thread while strict mode is on. Code about to do
 * such work calls check(), which first offers it to the allowance scopes open on the thread, then,
 * for file work, to the files allowed for the process, and otherwise counts, prints and perhaps
 * keeps a report. Scopes form a linked list through the stack objects themselves, each with its
 * own running total. Allowed files keep theirs until mainTurnBegins() clears them, so the main run
 * loop has to call it every turn.
 */
#include "ns/MainThreadChecker.h"

#include "ns/MainThreadAllowances.h"
#include "ns/Thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <mutex>
#include <optional>

namespace ns {

namespace {

    std::atomic<bool> s_strict { false };
    std::atomic<bool> s_prints { true };
    std::atomic<size_t> s_count { 0 };
    // The innermost allowance in force on this thread; only the main thread's are ever asked.
    thread_local AllowedOnMainThread* t_allowed = nullptr;

    struct AllowedFile {
        MainThreadAllowance allowance;
        std::string path;
        // Taken in this turn of the main run loop.
        uint64_t used { 0 };
    };

    // Guarded by allowedFilesLock(). A few files of the process (its stores), never removed.
    std::vector<AllowedFile>& allowedFiles()
    {
        static auto* files = new std::vector<AllowedFile>;
        return *files;
    }
    // A plain std::mutex, because ns::Lock reports its waits through check() and would re-enter
    // this code.
    std::mutex& allowedFilesLock()
    {
        static auto* lock = new std::mutex;
        return *lock;
    }
    // Lets check() and mainTurnBegins() skip the mutex while no file is allowed. Once set it stays
    // set.
    std::atomic<bool> s_hasAllowedFiles { false };

    bool isFileWork(MainThreadWork work)
    {
        return work == MainThreadWork::FileRead || work == MainThreadWork::FileWrite
            || work == MainThreadWork::FileSync;
    }

    // Whether an allowance lets it through; when one lets the kind through but is spent, its name
    // goes to `beyond`.
    bool takeFrom(uint64_t& used, MainThreadAllowance allowance, MainThreadWork work, uint64_t length,
        std::optional<MainThreadAllowance>& beyond)
    {
        if (!letsThrough(allowance, work))
            return false;
        // Refused work is not charged. With a bound of 1048576 and 1000000 used, 50000 more is
        // refused, yet a later 40000 still passes.
        if (used + length > boundOf(allowance)) {
            beyond = allowance;
            return false;
        }
        used += length;
        return true;
    }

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
            // backtrace_symbols answers null when it runs out of memory; the frames are then
            // listed as "?".
            stack += symbols ? symbols[i] : "?";
            stack += '\n';
        }
        // The strings lie in the same block as the array, so one free releases them all.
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
    case MainThreadWork::FileSync:
        return "file sync";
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
    // The thread test must come before the walk below, since another thread's scopes must not
    // excuse or be charged for anything.
    if (!isStrict() || !Thread::isMainThread())
        return;
    std::optional<MainThreadAllowance> beyond;
    // Goes from the innermost scope outwards and charges the first that has room for the whole
    // length; work is never split between scopes. If several are spent, the report names the last
    // one asked.
    for (auto* scope = t_allowed; scope; scope = scope->m_outer) {
        if (takeFrom(scope->m_used, scope->m_allowance, work, length, beyond))
            return;
    }
    if (isFileWork(work) && s_hasAllowedFiles.load()) {
        std::lock_guard lock(allowedFilesLock());
        for (auto& file : allowedFiles()) {
            // The match is by prefix, so an entry for "store.db" also covers "store.db-wal", and
            // both draw on the same total. The path is tested first so that other files are not
            // charged.
            if (what.starts_with(file.path) && takeFrom(file.used, file.allowance, work, length, beyond))
                return;
        }
    }
    // Every report is counted, including those beyond the number kept, so reportCount() can exceed
    // the size of reports().
    s_count.fetch_add(1);
    MainThreadReport report { work, std::string(what), length, currentStack(), beyond ? nameOf(*beyond) : "" };
    if (s_prints.load())
        std::fprintf(stderr, "main thread: %s of %s (%llu bytes)%s%s%s\n%s", nameOf(work), report.what.c_str(),
            static_cast<unsigned long long>(length), beyond ? ", beyond what \"" : "", report.beyondAllowance.c_str(),
            beyond ? "\" lets through" : "", report.stack.c_str());
    std::lock_guard lock(reportsLock());
    if (keptReports().size() < kKeptReports)
        keptReports().push_back(std::move(report));
}

void MainThreadChecker::checkDecode(std::string_view format, uint64_t length)
{
    // A decode of exactly the limit passes unreported and uses up no allowance.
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
    // Emptying the list also makes room for new reports to be kept.
    keptReports().clear();
    s_count.store(0);
}

void MainThreadChecker::setPrintsReports(bool prints) { s_prints.store(prints); }

void MainThreadChecker::mainTurnBegins()
{
    if (!s_hasAllowedFiles.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(allowedFilesLock());
    for (auto& file : allowedFiles())
        file.used = 0;
}

AllowedOnMainThread::AllowedOnMainThread(MainThreadAllowance allowance)
    : m_allowance(allowance)
    , m_outer(t_allowed)
{
    // The list now points at this object on the stack, so scopes must end on the thread that
    // opened them and in reverse order.
    t_allowed = this;
}

AllowedOnMainThread::~AllowedOnMainThread() { t_allowed = m_outer; }

void allowFileOnMainThread(MainThreadAllowance allowance, std::string path)
{
    std::lock_guard lock(allowedFilesLock());
    for (auto& file : allowedFiles()) {
        if (file.path == path) {
            // Allowing the same path again replaces its allowance but keeps what was already used
            // this turn.
            file.allowance = allowance;
            return;
        }
    }
    allowedFiles().push_back({ allowance, std::move(path) });
    // Set only after the entry is in the list, with the lock still held, so a check that sees the
    // flag finds the entry.
    s_hasAllowedFiles.store(true);
}

} // namespace ns
