#include "cd/MainThreadStoreUse.h"

#include "cd/SQLiteStore.h"
#include "ns/Thread.h"

#include <algorithm>
#include <sqlite3.h>

namespace cd {

void noteStoreUse(const SQLiteStore& store, sqlite3* database, ns::MainThreadWork work)
{
    if (!ns::MainThreadChecker::isStrict() || store.options().mainThreadAllowance)
        return;
    if (work == ns::MainThreadWork::FileRead && database && !sqlite3_get_autocommit(database))
        return;
    ns::MainThreadChecker::check(work, store.path());
}

namespace {

    // Short steps first, so that a brief hold costs little; then steady ones.
    constexpr int kBusySteps[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };

    int waitedAfter(int attempts)
    {
        int waited = 0;
        for (int i = 0; i < attempts; ++i)
            waited += i < int(std::size(kBusySteps)) ? kBusySteps[i] : kBusySteps[std::size(kBusySteps) - 1];
        return waited;
    }

    int waitOnce(void* context, int attempts)
    {
        bool onMainThread = ns::Thread::isMainThread();
        int limit = onMainThread ? kMainThreadStoreBusyWaitMilliseconds : kStoreBusyWaitMilliseconds;
        int waited = waitedAfter(attempts);
        if (waited >= limit)
            return 0;
        if (!attempts && onMainThread && ns::MainThreadChecker::isStrict()) {
            auto* path = static_cast<const std::string*>(context);
            ns::MainThreadChecker::check(
                ns::MainThreadWork::LockWait, "the store file " + *path + " held by another connection");
        }
        int step = attempts < int(std::size(kBusySteps)) ? kBusySteps[attempts] : kBusySteps[std::size(kBusySteps) - 1];
        sqlite3_sleep(std::min(step, limit - waited));
        return 1;
    }

} // namespace

void waitWhileStoreBusy(sqlite3* database, const std::string& path)
{
    sqlite3_busy_handler(database, waitOnce, const_cast<std::string*>(&path));
}

} // namespace cd
