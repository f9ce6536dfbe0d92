#pragma once

#include <cstdint>
#include <optional>

class TAGPatternCache;

// The work one evaluation of a container may do: an event's rules and tags, or one macro asked for.
// Work is counted, not timed, so that the same container and data stop at the same place on every
// machine and under every build. A unit is about one character handled (scanned, copied, converted,
// hashed); every function call, every value expanded and every step of the pattern engine draws
// from the same budget before it is done. Once a draw cannot be covered the budget is spent:
// nothing more is evaluated, no rule still to be decided passes, no tag fires and no macro gets a
// value, and nothing decided after that point is cached.
struct TAGWorkLimits {
    // Units of one evaluation: a few tens of milliseconds of processor time.
    static constexpr uint64_t kEvaluationUnits = uint64_t(1) << 25;
    // Every function call, answered from the cache or not, and every value expansion.
    static constexpr uint64_t kCallUnits = 64;
    // One step of the pattern engine (its time-limit unit: ten thousand of its inner operations).
    static constexpr uint64_t kPatternStepUnits = uint64_t(1) << 18;
    // Compiling a pattern, per character of it.
    static constexpr uint64_t kCompileUnitsPerCharacter = 64;
};

class TAGWorkBudget {
public:
    // While it lives, what runs on this thread draws from the budget of one evaluation, and patterns
    // are compiled once into `patterns` (when given). A scope opened while another is open on the
    // thread (a nested evaluation, such as a push made by a tag) shares the outer one's budget.
    class Scope {
    public:
        explicit Scope(TAGPatternCache* patterns);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        bool m_isOuter;
        TAGPatternCache* m_previousPatterns;
    };

    // Takes `units` from the open budget; false, and the budget spent from then on, when it cannot
    // cover them. Outside any scope there is no budget and every draw is covered.
    static bool draw(uint64_t units);
    // Whether the open budget is spent (false outside any scope).
    static bool isSpent();
    // Units left to the open evaluation; none outside any scope.
    static std::optional<uint64_t> unitsLeft();
    // Spends what is left (the pattern engine stopped a match because the budget ran out).
    static void spend();
    // Where the open evaluation keeps its compiled patterns; null outside any scope.
    static TAGPatternCache* patterns();

    // Units the last outer evaluation that ended on this thread drew, and whether it was spent.
    static uint64_t lastEvaluationUnitsForTesting();
    static bool lastEvaluationWasSpentForTesting();
};
