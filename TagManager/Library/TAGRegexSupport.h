#pragma once

#include <optional>
#include <string>
#include <vector>

// Container-supplied regular expressions (ICU syntax), run with time and stack limits so that a
// hostile pattern cannot hang or crash the process.
struct TAGRegexMatch {
    // Group texts by number (0 is the whole match); a group that took no part is empty-optional.
    std::vector<std::optional<std::string>> groups;
};

enum class TAGRegexStatus { Matched, NoMatch, InvalidPattern, LimitReached };

struct TAGRegexResult {
    TAGRegexStatus status { TAGRegexStatus::NoMatch };
    TAGRegexMatch match;
};

TAGRegexResult TAGRegexFindFirst(const std::string& pattern, const std::string& text, bool ignoreCase);
