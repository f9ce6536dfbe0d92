/*
 * Runs ICU patterns over UTF-8 text under two limits, one per pattern and one per evaluation. A
 * search converts pattern and text to UTF-16, gets a compiled pattern from the evaluation's cache
 * or compiles one for itself, then matches and converts the groups back. Work is drawn from
 * TAGWorkBudget before conversion and compilation, and after matching, once the steps are known.
 * Cached patterns outlive a search, so each search must detach its text and callback from them
 * before it returns.
 */
#include "TagManager/Library/TAGRegexSupport.h"

#include "TagManager/Library/TAGWorkBudget.h"

#include <algorithm>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

namespace {

// Backtracking stack a container pattern may use.
constexpr int32_t kStackLimit = 1 << 20;

// Works in two passes: the first finds the length, the second fills a string of just that size.
// Malformed bytes become U+FFFD instead of failing, so ok turns false only for other conversion
// errors.
std::u16string toUtf16(const std::string& text, bool& ok)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &status);
    // With no buffer given, an overflow status is the expected result of measuring and still
    // delivers the length. Other failures are real.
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

// Takes a length in UTF-16 units, which differs from the byte count: "é" is one unit but two
// bytes. An unpaired surrogate, which a group may cut out, becomes U+FFFD.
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

// Notes how many steps the match has used so far; matching goes on.
UBool noteSteps(const void* context, int32_t steps)
{
    *static_cast<int32_t*>(const_cast<void*>(context)) = steps;
    return true;
}

// The caller owns the result and must close it; null means that the pattern did not compile.
URegularExpression* compile(const std::u16string& pattern, bool ignoreCase)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    auto* regex = uregex_open(
        pattern.data(), int32_t(pattern.size()), ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, &parseError, &status);
    if (U_FAILURE(status)) {
        if (regex)
            uregex_close(regex);
        return nullptr;
    }
    return regex;
}

// Lets the engine forget the text it was given, which lives no longer than one match.
void forgetText(URegularExpression* regex)
{
    // Static because the engine keeps the pointer it is given and does not copy the text.
    static const char16_t empty[1] = { 0 };
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex, empty, 0, &status);
}

} // namespace

void TAGPatternCache::Closer::operator()(URegularExpression* regex) const { uregex_close(regex); }

TAGPatternCache::TAGPatternCache() = default;
TAGPatternCache::~TAGPatternCache() = default;

// The cache keeps ownership of the returned pointer, which can die when a later call evicts or
// replaces it, so it should be used before the next call.
URegularExpression* TAGPatternCache::compiled(const std::u16string& pattern, bool ignoreCase)
{
    Key key { pattern, ignoreCase };
    // A hit costs no budget. A held null is also a hit, so a pattern known not to compile is not
    // tried again.
    if (auto it = m_entries.find(key); it != m_entries.end())
        return it->second.get();
    // Paid before compiling, so a pattern the budget cannot cover is neither compiled nor recorded
    // as invalid.
    if (!TAGWorkBudget::draw(TAGWorkLimits::kCallUnits + pattern.size() * TAGWorkLimits::kCompileUnitsPerCharacter))
        return nullptr;
    ++m_compilations;
    std::unique_ptr<URegularExpression, Closer> regex(compile(pattern, ignoreCase));
    auto* result = regex.get();
    // Storing this pattern would empty the cache and still exceed its limit. It replaces the
    // previous oversized one instead, and is compiled again on each request.
    if (pattern.size() > kCharacterLimit) {
        m_oversized = std::move(regex);
        return result;
    }
    // Evicts in order of insertion, not of last use, until the new pattern fits. With 1,048,000
    // characters held and a limit of 1,048,576, a pattern of 1,000 pushes out the oldest entries
    // until at most 1,047,576 remain.
    while (m_characters + pattern.size() > kCharacterLimit && !m_order.empty()) {
        m_characters -= m_order.front().first.size();
        // The map entry goes first, because its key is read from the front of the queue that the
        // next line drops.
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
    // The map and the queue must hold the same keys, and m_characters their total length; the key
    // is copied here and moved on the next line.
    m_entries.emplace(key, std::move(regex));
    m_order.push_back(std::move(key));
    m_characters += pattern.size();
    return result;
}

TAGRegexResult TAGRegexFindFirst(const std::string& pattern, const std::string& text, bool ignoreCase)
{
    TAGRegexResult result;
    // ICU takes lengths as int32_t, so larger sizes would not survive the casts below.
    if (pattern.size() > size_t(INT32_MAX / 2) || text.size() > size_t(INT32_MAX / 2)) {
        result.status = TAGRegexStatus::LimitReached;
        return result;
    }
    // Converting both texts, and the engine's scan of the text between steps.
    if (!TAGWorkBudget::draw(TAGWorkLimits::kCallUnits + pattern.size() + text.size())) {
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

    // Outside an evaluation the pattern is compiled for this match alone.
    std::unique_ptr<URegularExpression, void (*)(URegularExpression*)> own(nullptr, uregex_close);
    URegularExpression* regex = nullptr;
    if (auto* patterns = TAGWorkBudget::patterns()) {
        regex = patterns->compiled(pattern16, ignoreCase);
        // Null has two meanings here: with a spent budget the pattern may never have been
        // compiled, otherwise it is invalid.
        if (!regex && TAGWorkBudget::isSpent()) {
            result.status = TAGRegexStatus::LimitReached;
            return result;
        }
    } else if (TAGWorkBudget::draw(pattern16.size() * TAGWorkLimits::kCompileUnitsPerCharacter)) {
        own.reset(compile(pattern16, ignoreCase));
        regex = own.get();
    } else {
        result.status = TAGRegexStatus::LimitReached;
        return result;
    }
    if (!regex) {
        result.status = TAGRegexStatus::InvalidPattern;
        return result;
    }

    // The steps the budget can still pay for, a step under way included: none is given a pattern
    // that the budget cannot pay a whole step for.
    int32_t limit = TAGRegexLimits::kPatternSteps;
    if (auto left = TAGWorkBudget::unitsLeft()) {
        // Rounds down to whole steps: if the budget covers ten and a half steps, the limit is 10,
        // and with plenty left it stays at 32.
        limit = int32_t(std::min<uint64_t>(uint64_t(limit), *left / TAGWorkLimits::kPatternStepUnits));
        // Zero must not reach the engine, where a time limit of 0 means no limit at all.
        if (limit < 1) {
            TAGWorkBudget::spend();
            result.status = TAGRegexStatus::LimitReached;
            return result;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    // Set for each search, since a cached pattern still carries the limit of the search before.
    uregex_setTimeLimit(regex, limit, &status);
    uregex_setStackLimit(regex, kStackLimit, &status);
    uregex_setText(regex, text16.data(), int32_t(text16.size()), &status);
    if (U_FAILURE(status)) {
        forgetText(regex);
        result.status = TAGRegexStatus::InvalidPattern;
        return result;
    }
    int32_t steps = 0;
    uregex_setMatchCallback(regex, noteSteps, &steps, &status);
    bool found = uregex_findNext(regex, &status);
    UErrorCode unset = U_ZERO_ERROR;
    // The callback points at a local variable, so it must be gone before a cached pattern outlives
    // this call. A separate status is used because ICU calls do nothing once their status holds a
    // failure.
    uregex_setMatchCallback(regex, nullptr, nullptr, &unset);
    // Decides the charge below: a match that ends by itself after 5 reported steps pays for 6, one
    // stopped at 32 pays for 32.
    bool timedOut = status == U_REGEX_TIME_OUT;
    // A match that ended on its own used part of one more step than it reported.
    TAGWorkBudget::draw(uint64_t(timedOut ? steps : steps + 1) * TAGWorkLimits::kPatternStepUnits);
    // A limit below the usual one came from the budget, so timing out there means that the budget
    // has run dry, not just this pattern.
    if (timedOut && limit < TAGRegexLimits::kPatternSteps)
        TAGWorkBudget::spend();
    if (U_FAILURE(status)) {
        forgetText(regex);
        result.status = TAGRegexStatus::LimitReached;
        return result;
    }
    if (found) {
        // The count leaves out group 0, the whole match, hence the inclusive loop below.
        int32_t groups = uregex_groupCount(regex, &status);
        for (int32_t group = 0; group <= groups && U_SUCCESS(status); ++group) {
            // Start is -1 for a group that took no part. It still gets an entry, so that later
            // groups keep their numbers.
            int32_t start = uregex_start(regex, group, &status);
            int32_t end = uregex_end(regex, group, &status);
            if (U_FAILURE(status) || start < 0)
                result.match.groups.emplace_back(std::nullopt);
            else
                result.match.groups.emplace_back(toUtf8(text16.data() + start, end - start));
        }
        result.status = TAGRegexStatus::Matched;
    }
    // The match texts were copied above, so text16 can now be released and the pattern reused.
    forgetText(regex);
    return result;
}
