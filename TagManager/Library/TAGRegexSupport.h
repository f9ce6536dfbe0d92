#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct URegularExpression;

// Container-supplied regular expressions (ICU syntax), run with step and stack limits so that a
// hostile pattern cannot hang or crash the process. Within an evaluation (TAGWorkBudget::Scope)
// every pattern also draws its work from the evaluation's budget: converting the text, compiling
// the pattern when it is not compiled yet, and the engine's steps.
struct TAGRegexLimits {
    // Matching steps (the engine's time-limit units) one pattern may use.
    static constexpr int32_t kPatternSteps = 32;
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

// The compiled patterns of one container's runtime, by pattern and flags, so that an event compiles
// none that an earlier one compiled. A pattern that does not compile is kept as such. Bounded by the
// text of the patterns it holds; past that it forgets the oldest. Used under the runtime's lock.
class TAGPatternCache {
public:
    TAGPatternCache();
    ~TAGPatternCache();
    TAGPatternCache(const TAGPatternCache&) = delete;
    TAGPatternCache& operator=(const TAGPatternCache&) = delete;

    // Pattern characters the cache may hold.
    static constexpr size_t kCharacterLimit = size_t(1) << 20;

    // The compiled pattern, compiled now (drawing its cost from the open budget) when it is not
    // held; null when it does not compile or the budget cannot cover its compilation (then spent).
    URegularExpression* compiled(const std::u16string& pattern, bool ignoreCase);

    size_t compilationsForTesting() const { return m_compilations; }

private:
    struct Closer {
        void operator()(URegularExpression*) const;
    };
    using Key = std::pair<std::u16string, bool>;
    std::map<Key, std::unique_ptr<URegularExpression, Closer>> m_entries;
    std::deque<Key> m_order;
    // The last pattern too long to keep, alive until the next one is compiled.
    std::unique_ptr<URegularExpression, Closer> m_oversized;
    size_t m_characters { 0 };
    size_t m_compilations { 0 };
};

TAGRegexResult TAGRegexFindFirst(const std::string& pattern, const std::string& text, bool ignoreCase);
