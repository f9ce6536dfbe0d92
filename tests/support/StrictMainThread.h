#pragma once

// The strict main thread for one test: on while the object lives, with nothing reported before it.
#include "ns/MainThreadChecker.h"

#include <gtest/gtest.h>
#include <string>

namespace test {

class StrictMainThread {
public:
    StrictMainThread()
    {
        ns::MainThreadChecker::clearReports();
        ns::MainThreadChecker::setStrict(true);
    }
    ~StrictMainThread()
    {
        ns::MainThreadChecker::setStrict(false);
        ns::MainThreadChecker::clearReports();
    }
    StrictMainThread(const StrictMainThread&) = delete;
    StrictMainThread& operator=(const StrictMainThread&) = delete;
};

// Success when the main thread did nothing the strict main thread reports; otherwise each report
// with its stack.
inline ::testing::AssertionResult noMainThreadReports()
{
    if (!ns::MainThreadChecker::reportCount())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << ns::MainThreadChecker::reportCount() << " main-thread reports:";
    for (auto& report : ns::MainThreadChecker::reports())
        failure << "\n  " << ns::nameOf(report.work) << " of " << report.what << " (" << report.length << " bytes)\n"
                << report.stack;
    return failure;
}

} // namespace test
