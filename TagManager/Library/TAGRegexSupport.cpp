#include "TagManager/Library/TAGRegexSupport.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

namespace {

// Backtracking stack a container pattern may use.
constexpr int32_t kStackLimit = 1 << 20;

std::u16string toUtf16(const std::string& text, bool& ok)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        ok = false;
        return {};
    }
    std::u16string out(size_t(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &status);
    ok = U_SUCCESS(status);
    return out;
}

std::string toUtf8(const char16_t* units, int32_t length)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t size = 0;
    u_strToUTF8WithSub(nullptr, 0, &size, units, length, 0xFFFD, nullptr, &status);
    std::string out(size_t(size), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), size, nullptr, units, length, 0xFFFD, nullptr, &status);
    return out;
}

std::atomic<int64_t> s_stepsSpent { 0 };

// Steps left to the patterns of this thread's open evaluation, if one is open.
thread_local std::optional<int32_t> t_stepsLeft;

// Notes how many steps the match has used so far; matching goes on.
UBool noteSteps(const void* context, int32_t steps)
{
    *static_cast<int32_t*>(const_cast<void*>(context)) = steps;
    return true;
}

struct RegexCloser {
    void operator()(URegularExpression* regex) const { uregex_close(regex); }
};

} // namespace

TAGRegexResult TAGRegexFindFirst(const std::string& pattern, const std::string& text, bool ignoreCase)
{
    TAGRegexResult result;
    if (pattern.size() > size_t(INT32_MAX / 2) || text.size() > size_t(INT32_MAX / 2)) {
        result.status = TAGRegexStatus::LimitReached;
        return result;
    }
    bool ok = true;
    auto pattern16 = toUtf16(pattern, ok);
    auto text16 = ok ? toUtf16(text, ok) : std::u16string();
    if (!ok) {
        result.status = TAGRegexStatus::InvalidPattern;
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<URegularExpression, RegexCloser> regex(uregex_open(
        pattern16.data(), int32_t(pattern16.size()), ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, &parseError, &status));
    if (U_FAILURE(status) || !regex) {
        result.status = TAGRegexStatus::InvalidPattern;
        return result;
    }
    int32_t limit = TAGRegexLimits::kPatternSteps;
    if (t_stepsLeft)
        limit = std::clamp(*t_stepsLeft, 1, limit);
    uregex_setTimeLimit(regex.get(), limit, &status);
    uregex_setStackLimit(regex.get(), kStackLimit, &status);
    uregex_setText(regex.get(), text16.data(), int32_t(text16.size()), &status);
    if (U_FAILURE(status)) {
        result.status = TAGRegexStatus::InvalidPattern;
        return result;
    }
    int32_t steps = 0;
    uregex_setMatchCallback(regex.get(), noteSteps, &steps, &status);
    bool found = uregex_findNext(regex.get(), &status);
    s_stepsSpent += steps;
    if (t_stepsLeft)
        *t_stepsLeft = std::max(0, *t_stepsLeft - steps);
    if (U_FAILURE(status)) {
        result.status = TAGRegexStatus::LimitReached;
        return result;
    }
    if (!found)
        return result;
    int32_t groups = uregex_groupCount(regex.get(), &status);
    for (int32_t group = 0; group <= groups && U_SUCCESS(status); ++group) {
        int32_t start = uregex_start(regex.get(), group, &status);
        int32_t end = uregex_end(regex.get(), group, &status);
        if (U_FAILURE(status) || start < 0)
            result.match.groups.emplace_back(std::nullopt);
        else
            result.match.groups.emplace_back(toUtf8(text16.data() + start, end - start));
    }
    result.status = TAGRegexStatus::Matched;
    return result;
}

TAGRegexEvaluationScope::TAGRegexEvaluationScope()
    : m_isOuter(!t_stepsLeft)
{
    if (m_isOuter)
        t_stepsLeft = TAGRegexLimits::kEventSteps;
}

TAGRegexEvaluationScope::~TAGRegexEvaluationScope()
{
    if (m_isOuter)
        t_stepsLeft.reset();
}

int64_t TAGRegexStepsSpentForTesting() { return s_stepsSpent.load(); }
