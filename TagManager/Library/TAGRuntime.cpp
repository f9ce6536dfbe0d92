/*
 * Runs an expanded container: evaluateTags finds the tags that the rules select for an event and
 * executes them, and evaluateMacroReference works out one macro by name. Both lead to
 * executeFunction, which expands a call's properties and, through macro references in them, may
 * come back to itself for another call. A Pending list of open macro names stops cycles, and a
 * work budget opened at each entry bounds the run. Static results, those that will not change, are
 * cached per macro name and per call. One lock is held for a whole evaluation, and nested
 * evaluations take it again on the same thread.
 */
#include "TagManager/Library/TAGRuntime.h"

#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGPredicates.h"
#include "TagManager/Library/TAGTrackingTags.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/TAGWorkBudget.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/String.h"

#include <algorithm>

namespace {

std::string printedSet(const std::vector<std::string>& names)
{
    std::string out = "{(";
    for (size_t i = 0; i < names.size(); ++i)
        out += (i ? ", " : "") + names[i];
    return out + ")}";
}

// The default result, static or not: failures that depend on the moment (a cycle met on one path,
// a selection made by rules that can change) must not be cached as the macro's value for ever.
TAGValueAndStatic defaultResult(bool isStatic)
{
    auto result = TAGValueAndStatic::defaultResult();
    result.isStatic = isStatic;
    return result;
}

} // namespace

// Construction has two steps because registerBuiltIns calls shared_from_this, which needs an
// owning shared_ptr and so cannot run in the constructor. The resource is tested first since the
// constructor reads it; a null one gives a null runtime.
std::shared_ptr<TAGRuntime> TAGRuntime::runtimeWithResource(std::shared_ptr<const TAGExpandedResource> resource,
    std::shared_ptr<TAGDataLayer> dataLayer, std::shared_ptr<TAGCustomEvaluator> functionCallMacroEvaluator,
    std::shared_ptr<TAGCustomEvaluator> functionCallTagEvaluator)
{
    if (!resource) {
        TAGLog::error("resource cannot be nil");
        return nullptr;
    }
    auto runtime = std::make_shared<TAGRuntime>(std::move(resource), std::move(dataLayer));
    runtime->registerBuiltIns(std::move(functionCallMacroEvaluator), std::move(functionCallTagEvaluator));
    return runtime;
}

TAGRuntime::TAGRuntime(std::shared_ptr<const TAGExpandedResource> resource, std::shared_ptr<TAGDataLayer> dataLayer)
    : m_resource(std::move(resource))
    , m_dataLayer(std::move(dataLayer))
{
    // Indexes the rules by macro name, so that resolving a macro evaluates just the rules that add
    // or remove one of its calls. The calls are filed under the rule's address, which stays valid
    // because info.rules shares ownership of the rule.
    for (const auto& rule : m_resource->rules()) {
        auto record = [&](const std::vector<TAGCallPtr>& calls, bool adds) {
            for (const auto& call : calls) {
                auto& info = m_macroLookup[functionNameFromFunctionCall(call)];
                // A rule that adds and removes calls of the same name is listed once, so resolving
                // the macro checks its predicates once.
                if (std::find(info.rules.begin(), info.rules.end(), rule) == info.rules.end())
                    info.rules.push_back(rule);
                (adds ? info.addMacros : info.removeMacros)[rule.get()].push_back(call);
            }
        };
        record(rule->addMacros, true);
        record(rule->removeMacros, false);
    }
    for (const auto& [name, calls] : m_resource->allMacros()) {
        for (const auto& call : calls) {
            // A call without this property counts as a possible default. When several calls of one
            // name qualify, the last one wins.
            auto notDefault = call->propertyForKey(TAGExpandedFunctionCall::notDefaultMacroKey);
            if (notDefault && TAGTypes::valueToBoolean(notDefault)->boolValue())
                continue;
            m_macroLookup[name].defaultFunctionCall = call;
        }
    }
}

void TAGRuntime::registerBuiltIns(
    std::shared_ptr<TAGCustomEvaluator> macroEvaluator, std::shared_ptr<TAGCustomEvaluator> tagEvaluator)
{
    addTrackingTag(std::make_shared<TAGCustomFunctionCall>(std::move(tagEvaluator)));
    addTrackingTag(std::make_shared<TAGArbitraryPixel>());
    addTrackingTag(std::make_shared<TAGUniversalAnalytics>(m_dataLayer));

    addPredicate(std::make_shared<TAGContains>());
    addPredicate(std::make_shared<TAGEndsWith>());
    addPredicate(std::make_shared<TAGEquals>());
    addPredicate(std::make_shared<TAGGreaterEquals>());
    addPredicate(std::make_shared<TAGGreaterThan>());
    addPredicate(std::make_shared<TAGLessEquals>());
    addPredicate(std::make_shared<TAGLessThan>());
    addPredicate(std::make_shared<TAGRegex>());
    addPredicate(std::make_shared<TAGStartsWith>());

    addMacro(std::make_shared<TAGAdvertiserId>());
    addMacro(std::make_shared<TAGAdvertisingTrackingEnabledMacro>());
    addMacro(std::make_shared<TAGAdClickReferrer>());
    addMacro(std::make_shared<TAGAppId>());
    addMacro(std::make_shared<TAGAppName>());
    addMacro(std::make_shared<TAGAppVersion>());
    addMacro(std::make_shared<TAGConstantMacro>());
    addMacro(std::make_shared<TAGCustomFunctionCall>(std::move(macroEvaluator)));
    addMacro(std::make_shared<TAGDataLayerMacro>(m_dataLayer));
    addMacro(std::make_shared<TAGDeviceName>());
    addMacro(std::make_shared<TAGEncode>());
    // The event macro gets a weak pointer, because the runtime owns the macro through m_macroMap
    // and a strong pointer back would keep both alive for ever.
    addMacro(std::make_shared<TAGEventMacro>(std::weak_ptr<const TAGEventNameSource>(shared_from_this())));
    addMacro(std::make_shared<TAGTmVersionMacro>());
    addMacro(std::make_shared<TAGHashMacro>());
    addMacro(std::make_shared<TAGJoinerMacro>());
    addMacro(std::make_shared<TAGLanguage>());
    addMacro(std::make_shared<TAGMobileAdUniqueIdMacro>());
    addMacro(std::make_shared<TAGOsVersion>());
    addMacro(std::make_shared<TAGPlatform>());
    addMacro(std::make_shared<TAGRandom>());
    addMacro(std::make_shared<TAGRegexGroup>());
    addMacro(std::make_shared<TAGResolution>());
    addMacro(std::make_shared<TAGRuntimeVersion>());
    addMacro(std::make_shared<TAGSdkVersion>());
    addMacro(std::make_shared<TAGTime>());
}

// The caller must hold m_lock. Ids are unique within one registry, and a second implementation of
// an id throws instead of replacing the first.
void TAGRuntime::addFunctionImplToDict(
    Registry& registry, std::shared_ptr<TAGFunctionCallImplementation> implementation)
{
    const std::string& id = implementation->instanceFunctionId();
    if (id.empty())
        throw ns::Exception(TAGIllegalArgumentException, "instanceFunctionId should be set");
    if (registry.contains(id))
        throw ns::Exception(TAGIllegalArgumentException, "Duplicate function type name: " + id);
    registry.emplace(id, std::move(implementation));
}

void TAGRuntime::addTrackingTag(std::shared_ptr<TAGFunctionCallImplementation> implementation)
{
    std::lock_guard lock(m_lock);
    addFunctionImplToDict(m_trackingTagMap, std::move(implementation));
}

void TAGRuntime::addPredicate(std::shared_ptr<TAGFunctionCallImplementation> implementation)
{
    std::lock_guard lock(m_lock);
    addFunctionImplToDict(m_predicateMap, std::move(implementation));
}

void TAGRuntime::addMacro(std::shared_ptr<TAGFunctionCallImplementation> implementation)
{
    std::lock_guard lock(m_lock);
    addFunctionImplToDict(m_macroMap, std::move(implementation));
}

std::string TAGRuntime::functionNameFromFunctionCall(const TAGCallPtr& call)
{
    auto name = call->propertyForKey(TAGExpandedFunctionCall::instanceNameKey);
    return name ? TAGTypes::valueToString(name) : std::string();
}

// Answers with a copy, as the name may change once the lock is let go. Within nested evaluations
// it is the innermost event's name.
std::optional<std::string> TAGRuntime::currentEventName() const
{
    std::lock_guard lock(m_lock);
    return m_currentEventName;
}

void TAGRuntime::evaluateTags(const std::string& eventName)
{
    std::lock_guard lock(m_lock);
    // A nested evaluation (a push made during this one) restores the outer event name when it ends.
    struct EventNameScope {
        std::optional<std::string>& name;
        std::optional<std::string> previous;
        ~EventNameScope() { name = std::move(previous); }
    } scope { m_currentEventName, m_currentEventName };
    // Set after the scope has copied the old name: if handling "a" causes an evaluation for "b",
    // the name reads "b" inside it and "a" again afterwards. The scope is declared after the lock,
    // so the name is put back while the lock is still held.
    m_currentEventName = eventName;
    TAGWorkBudget::Scope budget(&m_patterns);

    Pending pending;
    // The full selection is made before the first tag runs, so what a tag changes while running
    // cannot alter which tags run for this event.
    auto tags = calculateGenericToRunForRules(m_resource->rules(), pending,
        [](const TAGExpandedRule& rule, std::vector<TAGCallPtr>& add, std::vector<TAGCallPtr>& remove) {
            add.insert(add.end(), rule.addTags.begin(), rule.addTags.end());
            remove.insert(remove.end(), rule.removeTags.begin(), rule.removeTags.end());
        });
    // Rules left undecided may have removed any of the tags: none fires.
    if (TAGWorkBudget::isSpent())
        return;
    for (const auto& tag : tags.set) {
        Pending tagPending;
        executeFunction(tag, m_trackingTagMap, tagPending);
    }
}

// Evaluates the rules in order and lets the populator collect what the passing ones add and
// remove. The selection is static only if every rule's outcome was, failing rules included,
// because one that fails now might pass later. With no rules it is empty and static.
TAGSetAndStatic TAGRuntime::calculateGenericToRunForRules(
    const std::vector<TAGRulePtr>& rules, Pending& pending, const Populator& populator)
{
    std::vector<TAGCallPtr> add;
    std::vector<TAGCallPtr> remove;
    bool allStatic = true;
    for (const auto& rule : rules) {
        if (TAGWorkBudget::isSpent())
            return { {}, false };
        auto passed = evaluatePredicatesInRule(*rule, pending);
        // Tests whether there is a value, not which one: a rule that does not pass comes back as
        // nullopt.
        if (passed.boolean)
            populator(*rule, add, remove);
        allStatic = allStatic && passed.isStatic;
    }
    TAGSetAndStatic result;
    result.isStatic = allStatic;
    // One set serves for removals and duplicates. With t1, t2, t1, t3 added and t2 removed, it
    // starts as {t2}; t1 and t3 can be inserted and are kept in that order, while t2 and the
    // second t1 cannot. A removal thus beats an addition, whichever rule came first.
    std::unordered_set<const TAGExpandedFunctionCall*> excluded;
    for (const auto& call : remove)
        excluded.insert(call.get());
    for (const auto& call : add) {
        if (excluded.insert(call.get()).second)
            result.set.push_back(call);
    }
    return result;
}

// A rule passes when its negative predicates all give false and its positive ones all give true;
// one without predicates passes and is static.
TAGBooleanAndStatic TAGRuntime::evaluatePredicatesInRule(const TAGExpandedRule& rule, Pending& pending)
{
    bool allStatic = true;
    for (const auto& predicate : rule.negativePredicates) {
        auto result = evaluatePredicate(predicate, pending);
        // A predicate cut short answers nothing: the rule is undecided, so it does not pass.
        if (TAGWorkBudget::isSpent())
            return { std::nullopt, false };
        // One failing predicate settles the rule, so its own static flag is the answer: if it is
        // static, the rule cannot pass later either, whatever the predicates before it do.
        if (*result.boolean)
            return { std::nullopt, result.isStatic };
        allStatic = allStatic && result.isStatic;
    }
    for (const auto& predicate : rule.positivePredicates) {
        auto result = evaluatePredicate(predicate, pending);
        if (TAGWorkBudget::isSpent())
            return { std::nullopt, false };
        if (!*result.boolean)
            return { std::nullopt, result.isStatic };
        allStatic = allStatic && result.isStatic;
    }
    return { true, allStatic };
}

// A predicate that could not be executed yields the default value, whose boolean form then counts
// as its answer.
TAGBooleanAndStatic TAGRuntime::evaluatePredicate(const TAGCallPtr& predicate, Pending& pending)
{
    auto result = executeFunction(predicate, m_predicateMap, pending);
    return { TAGTypes::valueToBoolean(result.value)->boolValue(), result.isStatic };
}

// Opens an evaluation of its own, with the lock, a budget scope and an empty Pending list. Once
// the budget has run out, the result may rest on a part that was cut short, so a default that is
// not static replaces it.
TAGValueAndStatic TAGRuntime::evaluateMacroReference(const std::string& macroName)
{
    std::lock_guard lock(m_lock);
    TAGWorkBudget::Scope budget(&m_patterns);
    Pending pending;
    auto result = evaluateMacroReferenceWithCycleDetection(macroName, pending);
    if (TAGWorkBudget::isSpent())
        return defaultResult(false);
    return result;
}

TAGValueAndStatic TAGRuntime::evaluateMacroReferenceWithCycleDetection(const std::string& macroName, Pending& pending)
{
    if (const auto* cached = m_macroEvaluationCache.find(macroName)) {
        // Copied, because the push below can evaluate other macros and change the cache while the
        // entry is in use. The push is made for a cached value too, so it does not stop after the
        // first evaluation.
        auto entry = *cached;
        pushUnevaluatedValueToDataLayer(entry.pushAfterEvaluate, pending);
        return entry.valueAndStatic;
    }
    auto info = m_macroLookup.find(macroName);
    if (info == m_macroLookup.end()) {
        TAGLog::error("Invalid macro: " + macroName);
        return defaultResult(true);
    }
    // These references stay valid through nested evaluations, since m_macroLookup is filled in the
    // constructor and only searched here.
    auto& addMacros = info->second.addMacros;
    auto& removeMacros = info->second.removeMacros;
    auto selection = calculateGenericToRunForRules(info->second.rules, pending,
        [&](const TAGExpandedRule& rule, std::vector<TAGCallPtr>& add, std::vector<TAGCallPtr>& remove) {
            if (auto it = addMacros.find(&rule); it != addMacros.end())
                add.insert(add.end(), it->second.begin(), it->second.end());
            if (auto it = removeMacros.find(&rule); it != removeMacros.end())
                remove.insert(remove.end(), it->second.begin(), it->second.end());
        });
    TAGCallPtr call;
    // Several active calls are tolerated, and the first one added is used. With none, the macro
    // falls back to its default call, and without that to the default value, which is not static
    // because the rules may select a call another time.
    if (selection.set.size() > 1)
        TAGLog::warning("Multiple macros active for macroName " + macroName);
    if (!selection.set.empty())
        call = selection.set.front();
    else
        call = info->second.defaultFunctionCall;
    if (!call)
        return defaultResult(false);

    auto executed = executeFunction(call, m_macroMap, pending);
    // Static needs both sides: a constant function chosen by a rule that can change may give way
    // to another call next time.
    TAGValueAndStatic result;
    if (executed.isDefaultResult)
        result = defaultResult(selection.isStatic && executed.isStatic);
    else
        result = { executed.value, selection.isStatic && executed.isStatic, false };
    // Failures that cannot change are cached too. The cost is the name's UTF-16 length plus the
    // sizes of the value and the push, so 5, 20 and no push give 25. The push is stored with the
    // result so that a cache hit can make it again.
    if (result.isStatic) {
        const auto& push = call->pushAfterEvaluate();
        uint64_t cost
            = ns::utf16Length(macroName) + result.value->serializedSize() + (push ? push->serializedSize() : 0);
        m_macroEvaluationCache.set(macroName, CachedMacro { result, push }, cost);
    }
    pushUnevaluatedValueToDataLayer(call->pushAfterEvaluate(), pending);
    return result;
}

// Pushes a map once, and a list as one push for each map in it, in order: two maps and a string
// give two pushes and one warning. A failed expansion pushes nothing, and a result that is neither
// map nor list is passed over without a message.
void TAGRuntime::pushUnevaluatedValueToDataLayer(const TAGValuePtr& value, Pending& pending)
{
    if (!value || !m_dataLayer)
        return;
    auto expanded = expandMacrosForValue(value, pending);
    // The size is drawn before the conversion, so a value too large for the rest of the budget is
    // not converted at all.
    if (expanded.isDefaultResult || !TAGWorkBudget::draw(expanded.value->serializedSize()))
        return;
    auto object = TAGTypes::valueToObject(expanded.value);
    if (!object)
        return;
    if (object->isDictionary()) {
        m_dataLayer->push(object->dictionary());
    } else if (object->isArray()) {
        for (const auto& element : object->array()) {
            if (element.isDictionary())
                m_dataLayer->push(element.dictionary());
            else
                TAGLog::warning("pushAfterEvaluate: value not a Map or List");
        }
    }
}

// A value without references comes back as the same object, by which executeFunction sees that
// nothing was replaced. Lists, maps and templates with references are rebuilt as new values,
// leaving the original, which several places may share, untouched. The first part that fails
// decides the outcome for the whole value.
TAGValueAndStatic TAGRuntime::expandMacrosForValue(const TAGValuePtr& value, Pending& pending)
{
    if (!value->containsReferences)
        return { value, true, false };
    if (!TAGWorkBudget::draw(TAGWorkLimits::kCallUnits))
        return defaultResult(false);
    // Nested values and macro references recurse; a hostile container cannot run the stack out.
    if (m_expansionDepth >= kMaxExpansionDepth) {
        TAGLog::error("Value expansion nested too deeply");
        return defaultResult(false);
    }
    // The depth is a member and not an argument, because expansion also goes on through macro
    // calls and the pushes they make. The guard lowers it again on every return below.
    ++m_expansionDepth;
    struct DepthGuard {
        size_t& depth;
        ~DepthGuard() { --depth; }
    } guard { m_expansionDepth };
    std::shared_ptr<TAGValue> rebuilt;
    auto expandParts = [&](const std::vector<TAGValuePtr>& parts,
                           std::vector<TAGValuePtr>& into) -> std::optional<TAGValueAndStatic> {
        into.reserve(parts.size());
        for (const auto& part : parts) {
            auto expanded = expandMacrosForValue(part, pending);
            if (expanded.isDefaultResult)
                return expanded;
            into.push_back(expanded.value);
        }
        return std::nullopt;
    };
    switch (value->type) {
    case TAGValueType::List:
        rebuilt = TAGValue::builderBasedOn(*value);
        if (auto failed = expandParts(value->listItem, rebuilt->listItem))
            return *failed;
        break;
    case TAGValueType::Map:
        // The value's shape does not change between evaluations, so this failure is static.
        if (value->mapKey.size() != value->mapValue.size()) {
            TAGLog::error("Invalid serving value" + value->description());
            return defaultResult(true);
        }
        rebuilt = TAGValue::builderBasedOn(*value);
        for (size_t i = 0; i < value->mapKey.size(); ++i) {
            auto key = expandMacrosForValue(value->mapKey[i], pending);
            if (key.isDefaultResult)
                return key;
            auto element = expandMacrosForValue(value->mapValue[i], pending);
            if (element.isDefaultResult)
                return element;
            rebuilt->mapKey.push_back(key.value);
            rebuilt->mapValue.push_back(element.value);
        }
        break;
    case TAGValueType::MacroReference:
        // The macro's own static flag passes through here, unlike for rebuilt values, which are
        // reported as not static even when their parts were.
        return expandMacroReferenceValue(value, pending);
    case TAGValueType::TemplateValue:
        rebuilt = TAGValue::builderBasedOn(*value);
        if (auto failed = expandParts(value->templateToken, rebuilt->templateToken))
            return *failed;
        break;
    default:
        TAGLog::error(ns::format("Unknown type: %d", int(value->type)));
        return defaultResult(true);
    }
    rebuilt->finish();
    // Tested after expansion, since macro results can make a value far larger than it was in the
    // container.
    if (rebuilt->serializedSize() > TAGTypes::kMaxUnfoldedSize) {
        TAGLog::error(
            ns::format("Expanded value too large (%llu bytes)", (unsigned long long)rebuilt->serializedSize()));
        return defaultResult(false);
    }
    return { rebuilt, false, false };
}

// If a refers to b and b to a, the list reads a, b when a comes up again, and the default value is
// returned in place of endless recursion. A name is listed just while its evaluation runs, so
// using one macro twice side by side is no cycle.
TAGValueAndStatic TAGRuntime::expandMacroReferenceValue(const TAGValuePtr& value, Pending& pending)
{
    const std::string& name = value->macroReference;
    if (std::find(pending.begin(), pending.end(), name) != pending.end()) {
        TAGLog::error(ns::format("Macro cycle detected.  Current macro reference: %@.  Previous macro reference: %@.",
            name, printedSet(pending)));
        return defaultResult(false);
    }
    if (pending.size() >= kMaxMacroDepth) {
        TAGLog::error(ns::format("Macro references nested deeper than %lu at %@", (unsigned long)kMaxMacroDepth, name));
        return defaultResult(false);
    }
    pending.push_back(name);
    auto result = evaluateMacroReferenceWithCycleDetection(name, pending);
    pending.pop_back();
    // An escaping of a failed macro works on the default value as on any text, giving a new value
    // the enclosing expansion carries on with.
    if (!value->escaping.empty()) {
        auto escaped = TAGValueEscapeUtil::applyEscapings(value->escaping, result);
        escaped.isDefaultResult = escaped.isDefaultResult && escaped.value == TAGTypes::defaultValue();
        return escaped;
    }
    return result;
}

// Finds the implementation, expands the arguments, checks their names and runs the function, in
// that order. An argument whose expansion fails ends the call before the function runs, so a tag
// that depends on a failed macro does not fire.
TAGValueAndStatic TAGRuntime::executeFunction(const TAGCallPtr& call, const Registry& registry, Pending& pending)
{
    auto functionValue = call->propertyForKey(TAGExpandedFunctionCall::functionKey);
    if (!functionValue) {
        TAGLog::error("No function id in properties");
        return defaultResult(true);
    }
    const std::string& id = functionValue->functionId;
    auto implementation = registry.find(id);
    if (implementation == registry.end()) {
        TAGLog::error(id + " has no backing implementation.");
        return defaultResult(true);
    }
    // Drawn before the cache is searched, so cached calls use up budget too.
    if (!TAGWorkBudget::draw(TAGWorkLimits::kCallUnits))
        return defaultResult(false);
    // Keyed by the call's address, which cannot be reused while the resource held by this runtime
    // keeps the call alive.
    if (const auto* cached = m_functionCallCache.find(call.get()))
        return *cached;

    bool allStatic = true;
    TAGParameters parameters;
    // Held in a local of its own, so the loop does not walk the call's properties while
    // updateCacheablePropertyWithValue changes them.
    auto properties = call->properties();
    parameters.reserve(properties.size());
    for (const auto& [name, value] : properties) {
        auto expanded = expandMacrosForValue(value, pending);
        if (expanded.isDefaultResult)
            return expanded;
        if (expanded.isStatic) {
            // A different object with the static flag comes from a macro reference whose result
            // will not change, so the call is given that result in place of the reference.
            if (expanded.value != value)
                call->updateCacheablePropertyWithValue(expanded.value, name);
        } else {
            allStatic = false;
        }
        parameters.set(name, expanded.value);
    }
    // The names in a call are fixed and just their values vary, so missing keys are a static
    // failure.
    if (!implementation->second->hasRequiredKeys(parameters)) {
        std::vector<std::string> names;
        for (const auto& [name, value] : parameters)
            names.push_back(name);
        TAGLog::error(ns::format("Incorrect keys for function %@ required %@ had %@", id,
            printedSet(implementation->second->requiredKeys()), printedSet(names)));
        return defaultResult(true);
    }
    // What a function does is bounded by what it is given (every built-in walks its arguments a
    // bounded number of times; patterns draw their own steps) and by what it answers.
    uint64_t given = 0;
    // Capped at each step, so the sum cannot grow past kHugeSize and wrap round.
    for (const auto& [name, value] : parameters)
        given = std::min(given + value->serializedSize(), TAGValue::kHugeSize);
    if (!TAGWorkBudget::draw(given))
        return defaultResult(false);
    auto answer = implementation->second->evaluate(parameters);
    // An answer reached after the budget ran out (a pattern stopped by it) is no answer.
    if (TAGWorkBudget::isSpent() || !TAGWorkBudget::draw(answer->serializedSize()))
        return defaultResult(false);
    // Constant arguments are not enough: the function must also allow caching, as its answer may
    // change by itself. The flag also becomes the result's static flag, and so decides whether the
    // macro above can be cached.
    bool cacheable = allStatic && implementation->second->isCacheable();
    TAGValueAndStatic result { std::move(answer), cacheable, false };
    if (cacheable)
        m_functionCallCache.set(call.get(), result, result.value->serializedSize());
    return result;
}

// Takes the lock because evaluation changes the cache, so it waits for an evaluation running on
// another thread to end.
size_t TAGRuntime::functionCallCacheCountForTesting() const
{
    std::lock_guard lock(m_lock);
    return m_functionCallCache.count();
}

size_t TAGRuntime::patternCompilationsForTesting() const
{
    std::lock_guard lock(m_lock);
    return m_patterns.compilationsForTesting();
}

// Counts one entry per macro name, whichever of its calls was selected, while the function cache
// has one per call.
size_t TAGRuntime::macroCacheCountForTesting() const
{
    std::lock_guard lock(m_lock);
    return m_macroEvaluationCache.count();
}
