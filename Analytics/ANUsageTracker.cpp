/*
 * Keeps two records of the operations used, both in one process-wide state under one lock. The
 * sequence holds letters in call order with repeats, while each target address has a sorted set of
 * distinct letters. After "send:", "send:" and "get:" on one tracker, getUsageSequence() gives
 * ".LLJ" and getUsage() gives "JL". Reading a record empties it but leaves the other alone.
 */
#include "Analytics/ANUsageTracker.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

struct UsageState {
    std::mutex lock; // Guards sequence and letters.
    std::string sequence;
    std::unordered_map<const void*, std::set<char>> letters;
};

UsageState& state()
{
    // Allocated once and not deleted, so a tracker destroyed during process exit still finds a
    // valid lock and map.
    static UsageState* s_state = new UsageState;
    return *s_state;
}

// The class itself as a target.
const char s_classTarget = 0;

// Each entry must be exactly one character: the per-target set keeps just the first one, while the
// sequence appends the whole text.
constexpr std::pair<std::string_view, std::string_view> kLetters[] = {
    { "set:forKey:", "A" },
    { "setAll:", "B" },
    { "dictionaryGet:", "C" },
    { "setCampaignParametersFromUrl:", "D" },
    { "get:", "J" },
    { "set:value:", "K" },
    { "send:", "L" },
    { "setTrackUncaughtExceptions:", "e" },
    { "trackUncaughtExceptions", "f" },
    { "createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:", "g" },
    { "createExceptionWithDescription:withFatal:", "h" },
    { "createTimingWithCategory:interval:name:label:", "j" },
    { "createSocialWithNetwork:action:target:", "k" },
    { "createAppView", "-" },
    { "trackerWithName:trackingId:", "n" },
    { "defaultTracker", "o" },
    { "setDefaultTracker:", "p" },
    { "setOptOut:", "q" },
    { "optOut", "r" },
    { "dispatch", "s" },
    { "setDispatchInterval:", "t" },
    { "createEventWithCategory:action:label:value:", "y" },
    { "createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:", "z" },
    { "setDryRun:", "2" },
    { "dryRun", "3" },
    { "setLogger:", "4" },
    { "removeTrackerByName:", "7" },
};

} // namespace

ANUsageTracker::~ANUsageTracker()
{
    auto& usage = state();
    std::lock_guard guard(usage.lock);
    // A later object may get the same address and would otherwise inherit these letters.
    usage.letters.erase(this);
}

std::string_view ANUsageTracker::letterForSelector(std::string_view selector)
{
    for (const auto& [name, letter] : kLetters) {
        if (name == selector)
            return letter;
    }
    return {};
}

void ANUsageTracker::trackTarget(const void* target, std::string_view selector)
{
    // The table is constant, so the lookup needs no lock, and an operation without a letter leaves
    // both records untouched.
    auto letter = letterForSelector(selector);
    if (letter.empty())
        return;
    auto& usage = state();
    std::lock_guard guard(usage.lock);
    usage.letters[target].insert(letter.front());
    usage.sequence.append(letter);
}

void ANUsageTracker::trackAction(std::string_view selector) { trackTarget(&s_classTarget, selector); }

void ANUsageTracker::trackInstanceAction(std::string_view selector) { trackTarget(this, selector); }

std::string ANUsageTracker::getUsageSequence()
{
    auto& usage = state();
    std::lock_guard guard(usage.lock);
    if (usage.sequence.empty())
        return {};
    std::string sequence = "." + usage.sequence;
    usage.sequence.clear();
    return sequence;
}

std::string ANUsageTracker::getUsageClearingTarget(const void* target)
{
    auto& usage = state();
    std::lock_guard guard(usage.lock);
    std::set<char> letters;
    // Moves one target's letters into the result and drops its entry; a target with nothing
    // recorded adds nothing.
    auto take = [&](const void* key) {
        auto it = usage.letters.find(key);
        if (it == usage.letters.end())
            return;
        letters.insert(it->second.begin(), it->second.end());
        usage.letters.erase(it);
    };
    take(target);
    // Class-wide letters go to whichever target asks first. With "n" on the class and "L" on a
    // tracker, that tracker gets "Ln", and the next one to ask gets no "n".
    if (target != &s_classTarget)
        take(&s_classTarget);
    return std::string(letters.begin(), letters.end());
}

std::string ANUsageTracker::getUsage() { return getUsageClearingTarget(this); }
