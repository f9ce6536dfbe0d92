/*
 * Keeps one evaluation's work count in thread-local state, so no locking is needed. The outermost
 * Scope opens the budget, nested scopes draw from the same one, and closing the outermost saves
 * its totals and discards it. Scopes must therefore end in reverse order, on the thread that
 * opened them.
 */
#include "TagManager/Library/TAGWorkBudget.h"

#include "TagManager/Library/Util/TAGLog.h"

namespace {

struct OpenBudget {
    uint64_t drawn { 0 };
    bool spent { false };
};

thread_local std::optional<OpenBudget> t_budget;
thread_local TAGPatternCache* t_patterns = nullptr;
thread_local uint64_t t_lastUnits = 0;
thread_local bool t_lastSpent = false;

void markSpent()
{
    if (!t_budget->spent)
        TAGLog::error("Evaluation stopped: it would do more work than one evaluation may");
    t_budget->spent = true;
}

} // namespace

TAGWorkBudget::Scope::Scope(TAGPatternCache* patterns)
    : m_isOuter(!t_budget)
    , m_previousPatterns(t_patterns)
{
    if (m_isOuter)
        t_budget.emplace();
    // A nested scope given no cache goes on using the outer one's.
    if (patterns)
        t_patterns = patterns;
}

TAGWorkBudget::Scope::~Scope()
{
    t_patterns = m_previousPatterns;
    if (!m_isOuter)
        return;
    t_lastUnits = t_budget->drawn;
    t_lastSpent = t_budget->spent;
    t_budget.reset();
}

bool TAGWorkBudget::draw(uint64_t units)
{
    if (!t_budget)
        return true;
    if (t_budget->spent)
        return false;
    // drawn never exceeds the limit, so this subtraction can't wrap, while drawn + units could. A
    // refused draw isn't added: with 10 units left, draw(11) spends the budget but leaves drawn as
    // it was.
    if (units > TAGWorkLimits::kEvaluationUnits - t_budget->drawn) {
        markSpent();
        return false;
    }
    t_budget->drawn += units;
    return true;
}

bool TAGWorkBudget::isSpent() { return t_budget && t_budget->spent; }

std::optional<uint64_t> TAGWorkBudget::unitsLeft()
{
    if (!t_budget)
        return std::nullopt;
    return t_budget->spent ? 0 : TAGWorkLimits::kEvaluationUnits - t_budget->drawn;
}

void TAGWorkBudget::spend()
{
    if (t_budget)
        markSpent();
}

TAGPatternCache* TAGWorkBudget::patterns() { return t_budget ? t_patterns : nullptr; }

uint64_t TAGWorkBudget::lastEvaluationUnitsForTesting() { return t_lastUnits; }

bool TAGWorkBudget::lastEvaluationWasSpentForTesting() { return t_lastSpent; }
