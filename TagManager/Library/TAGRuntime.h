#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "TagManager/Library/TAGMacros.h"
#include "TagManager/Library/TAGRegexSupport.h"
#include "TagManager/Library/TAGTypes.h"
#include "ns/Lock.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TAGDataLayer;

// An ordered set of calls (by identity), with whether the selection can change.
struct TAGSetAndStatic {
    std::vector<TAGCallPtr> set;
    bool isStatic { true };
};

// Per-macro bookkeeping: the rules that switch calls of the macro on or off, and its default call.
struct TAGMacroInfo {
    std::vector<TAGRulePtr> rules;
    std::unordered_map<const TAGExpandedRule*, std::vector<TAGCallPtr>> addMacros;
    std::unordered_map<const TAGExpandedRule*, std::vector<TAGCallPtr>> removeMacros;
    TAGCallPtr defaultFunctionCall;
};

// A cache whose entries have costs; past the limit it drops its oldest entries.
template <typename Key, typename Value> class TAGCostCache {
public:
    explicit TAGCostCache(uint64_t limit)
        : m_limit(limit)
    {
    }
    const Value* find(const Key& key) const
    {
        auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : &it->second.first;
    }
    void set(const Key& key, Value value, uint64_t cost)
    {
        if (cost > m_limit)
            return;
        remove(key);
        m_entries.emplace(key, std::make_pair(std::move(value), cost));
        m_order.push_back(key);
        m_total += cost;
        while (m_total > m_limit && !m_order.empty()) {
            remove(m_order.front());
            m_order.pop_front();
        }
    }
    void remove(const Key& key)
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return;
        m_total -= it->second.second;
        m_entries.erase(it);
    }
    size_t count() const { return m_entries.size(); }

private:
    uint64_t m_limit;
    uint64_t m_total { 0 };
    std::unordered_map<Key, std::pair<Value, uint64_t>> m_entries;
    std::deque<Key> m_order;
};

// Evaluates one expanded container against a data layer: which tags fire for an event, and what a
// macro's value is now. All evaluation of one runtime is serialised by its lock (re-entrant, so a
// data-layer push made during an evaluation may evaluate again on the same thread). Each evaluation
// is bounded by the work it may do (TAGWorkBudget), whatever the container holds.
class TAGRuntime final : public TAGEventNameSource, public std::enable_shared_from_this<TAGRuntime> {
public:
    // Nothing when the resource is null.
    static std::shared_ptr<TAGRuntime> runtimeWithResource(std::shared_ptr<const TAGExpandedResource>,
        std::shared_ptr<TAGDataLayer>, std::shared_ptr<TAGCustomEvaluator> functionCallMacroEvaluator,
        std::shared_ptr<TAGCustomEvaluator> functionCallTagEvaluator);

    void evaluateTags(const std::string& eventName);
    TAGValueAndStatic evaluateMacroReference(const std::string& macroName);

    // Throws IllegalArgumentException for an implementation without an id or with an id taken.
    void addTrackingTag(std::shared_ptr<TAGFunctionCallImplementation>);
    void addPredicate(std::shared_ptr<TAGFunctionCallImplementation>);
    void addMacro(std::shared_ptr<TAGFunctionCallImplementation>);

    std::optional<std::string> currentEventName() const override;
    const std::shared_ptr<const TAGExpandedResource>& resource() const { return m_resource; }
    const std::shared_ptr<TAGDataLayer>& dataLayer() const { return m_dataLayer; }

    // Macro references nested deeper than this give the default result instead of more recursion.
    static constexpr size_t kMaxMacroDepth = 100;
    static constexpr uint64_t kCacheCostLimit = 1048576;
    // Nesting of value expansion, macro references included.
    static constexpr size_t kMaxExpansionDepth = 400;

    size_t functionCallCacheCountForTesting() const;
    size_t patternCompilationsForTesting() const;
    size_t macroCacheCountForTesting() const;

    TAGRuntime(std::shared_ptr<const TAGExpandedResource>, std::shared_ptr<TAGDataLayer>);

private:
    using Registry = std::unordered_map<std::string, std::shared_ptr<TAGFunctionCallImplementation>>;
    using Pending = std::vector<std::string>;
    struct CachedMacro {
        TAGValueAndStatic valueAndStatic;
        TAGValuePtr pushAfterEvaluate;
    };
    // Adds the calls a passing rule adds and removes to the two lists.
    using Populator
        = std::function<void(const TAGExpandedRule&, std::vector<TAGCallPtr>& add, std::vector<TAGCallPtr>& remove)>;

    void registerBuiltIns(
        std::shared_ptr<TAGCustomEvaluator> macroEvaluator, std::shared_ptr<TAGCustomEvaluator> tagEvaluator);
    static void addFunctionImplToDict(Registry&, std::shared_ptr<TAGFunctionCallImplementation>);
    static std::string functionNameFromFunctionCall(const TAGCallPtr&);

    TAGSetAndStatic calculateGenericToRunForRules(const std::vector<TAGRulePtr>&, Pending&, const Populator&);
    TAGBooleanAndStatic evaluatePredicatesInRule(const TAGExpandedRule&, Pending&);
    TAGBooleanAndStatic evaluatePredicate(const TAGCallPtr&, Pending&);
    TAGValueAndStatic evaluateMacroReferenceWithCycleDetection(const std::string&, Pending&);
    void pushUnevaluatedValueToDataLayer(const TAGValuePtr&, Pending&);
    TAGValueAndStatic expandMacrosForValue(const TAGValuePtr&, Pending&);
    TAGValueAndStatic expandMacroReferenceValue(const TAGValuePtr&, Pending&);
    TAGValueAndStatic executeFunction(const TAGCallPtr&, const Registry&, Pending&);

    const std::shared_ptr<const TAGExpandedResource> m_resource;
    const std::shared_ptr<TAGDataLayer> m_dataLayer;

    mutable ns::RecursiveLock m_lock;
    // Guards (with m_lock): everything below.
    std::optional<std::string> m_currentEventName;
    Registry m_trackingTagMap;
    Registry m_predicateMap;
    Registry m_macroMap;
    TAGCostCache<const TAGExpandedFunctionCall*, TAGValueAndStatic> m_functionCallCache { kCacheCostLimit };
    TAGCostCache<std::string, CachedMacro> m_macroEvaluationCache { kCacheCostLimit };
    std::unordered_map<std::string, TAGMacroInfo> m_macroLookup;
    TAGPatternCache m_patterns;
    size_t m_expansionDepth { 0 };
};
