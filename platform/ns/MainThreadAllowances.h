#pragma once

#include "ns/MainThreadChecker.h"

#include <cstdint>
#include <string>

namespace ns {

// What may stay on the main thread though the strict main thread would report it. Every entry
// has its reason in MainThreadAllowances.cpp, the one place that names them, with what it lets
// through and how much: work of another kind, or beyond the bound, is reported all the same.
enum class MainThreadAllowance {
    UserDefaults,
    BundleResources,
    SystemServices,
    RunnerCommands,
    TimetableStore,
};

const char* nameOf(MainThreadAllowance);
const char* reasonFor(MainThreadAllowance);
// Whether the allowance lets this kind of work through at all.
bool letsThrough(MainThreadAllowance, MainThreadWork);
// The most bytes of the work it lets through that one scope may read, write or decode together;
// for a file allowed for the process (allowFileOnMainThread), the most in one turn of the main run
// loop.
uint64_t boundOf(MainThreadAllowance);

// While one lives on the main thread, the work its allowance names is not reported, up to the
// allowance's bound. Scopes nest: work goes through when any scope in force lets it.
class AllowedOnMainThread {
public:
    explicit AllowedOnMainThread(MainThreadAllowance);
    ~AllowedOnMainThread();
    AllowedOnMainThread(const AllowedOnMainThread&) = delete;
    AllowedOnMainThread& operator=(const AllowedOnMainThread&) = delete;

private:
    friend class MainThreadChecker;
    MainThreadAllowance m_allowance;
    uint64_t m_used { 0 };
    AllowedOnMainThread* m_outer { nullptr };
};

// From now on, for the process, the main thread's reads, writes and syncs of the file at `path`
// (its full path, as the file layer names it), and of the files whose paths continue it (a
// database's log and journal), are let through by the allowance, within its bound per turn of the
// main run loop.
void allowFileOnMainThread(MainThreadAllowance, std::string path);

} // namespace ns
