#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

// What keeps the main thread from answering a finger for as long as a disk, a large input or
// another thread takes. With the strict main thread on (test and runner builds turn it on; the
// process starts with it off), each of these done on the main thread is reported with the call's
// stack, unless an allowance of MainThreadAllowances.h lets it through.
enum class MainThreadWork { FileRead, FileWrite, FileSync, Decode, NetworkWait, LockWait };

const char* nameOf(MainThreadWork);

// Input up to this length decodes in well under a frame: a parse of more is reported.
inline constexpr size_t kMainThreadDecodeLength = 64 * 1024;

struct MainThreadReport {
    MainThreadWork work;
    // The file, the format or the lock.
    std::string what;
    uint64_t length { 0 };
    // One frame a line, innermost first.
    std::string stack;
    // The allowance that lets this kind of work through but not this much of it; empty when none
    // did.
    std::string beyondAllowance;
};

class MainThreadChecker {
public:
    static void setStrict(bool);
    static bool isStrict();

    // Reports the work when the strict main thread is on, the caller is the main thread and no
    // allowance lets it through (its kind and, with the others of the allowance's scope, its
    // length). Cheap otherwise.
    static void check(MainThreadWork, std::string_view what, uint64_t length = 0);
    // A decode of `length` bytes: only one of more than kMainThreadDecodeLength is reported.
    static void checkDecode(std::string_view format, uint64_t length);

    static size_t reportCount();
    static std::vector<MainThreadReport> reports();
    // Forgets what was reported, for the next look.
    static void clearReports();
    // Whether each report is also written to standard error as it happens (the default).
    static void setPrintsReports(bool);
    // The main run loop begins a turn: what allowed files took in the last one is forgotten.
    static void mainTurnBegins();
};

} // namespace ns
