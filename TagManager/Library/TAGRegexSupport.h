#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Container-supplied regular expressions (ICU syntax), run with time and stack limits so that a
// hostile pattern cannot hang or crash the process.
struct TAGRegexLimits {
    // Matching steps (the engine's time-limit units) one pattern may use.
    static constexpr int32_t kPatternSteps = 1000;
    // Steps all the patterns of one evaluation (an event's rules and tags, or one macro asked for)
    // may use together: a container of many patterns, each within its own bound, is bounded too.
    static constexpr int32_t kEventSteps = 2 * kPatternSteps;
};

struct TAGRegexMatch {
    // Group texts by number (0 is the whole match); a group that took no part is empty-optional.
    std::vector<std::optional<std::string>> groups;
};

enum class TAGRegexStatus { Matched, NoMatch, InvalidPattern, LimitReached };

struct TAGRegexResult {
    TAGRegexStatus status { TAGRegexStatus::NoMatch };
    TAGRegexMatch match;
};

// While it lives, the patterns run on this thread share the bound of one evaluation
// (TAGRegexLimits::kEventSteps) beside each one's own. Once it is spent a pattern still gets the
// engine's smallest step, enough for a simple one to answer. A scope opened while another is open on
// the thread (a nested evaluation) shares the outer one's bound.
class TAGRegexEvaluationScope {
public:
    TAGRegexEvaluationScope();
    ~TAGRegexEvaluationScope();
    TAGRegexEvaluationScope(const TAGRegexEvaluationScope&) = delete;
    TAGRegexEvaluationScope& operator=(const TAGRegexEvaluationScope&) = delete;

private:
    bool m_isOuter;
};

TAGRegexResult TAGRegexFindFirst(const std::string& pattern, const std::string& text, bool ignoreCase);

// Matching steps (the engine's time-limit units) every pattern of the process has used so far.
int64_t TAGRegexStepsSpentForTesting();
