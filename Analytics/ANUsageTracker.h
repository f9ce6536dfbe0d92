#pragma once

#include <string>
#include <string_view>

// Records which operations of the analytics interface were used, as one letter per operation.
// Every sent hit carries the letters recorded since the previous one. Callers on several threads
// share the class-wide state; a lock keeps it whole.
class ANUsageTracker {
public:
    ANUsageTracker() = default;
    ~ANUsageTracker();
    ANUsageTracker(const ANUsageTracker&) = delete;
    ANUsageTracker& operator=(const ANUsageTracker&) = delete;

    // The letter of an operation ("send:" is "L"), or nothing for one without a letter.
    static std::string_view letterForSelector(std::string_view selector);

    // Appends the operation's letter to the usage string and the target's set.
    static void trackTarget(const void* target, std::string_view selector);
    // Records against the class itself.
    static void trackAction(std::string_view selector);
    // Records against this instance.
    void trackInstanceAction(std::string_view selector);

    // "." and the letters recorded since the last call ("" when none); starts a new sequence.
    static std::string getUsageSequence();
    // The distinct letters of the target (and of the class), sorted; clears both sets.
    static std::string getUsageClearingTarget(const void* target);
    std::string getUsage();
};
