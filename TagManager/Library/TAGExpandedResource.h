#pragma once

#include "TagManager/Library/TAGValue.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A call's properties, or the expanded parameters handed to a function: names to values, in the
// order they were first set.
class TAGParameters {
public:
    using Entry = std::pair<std::string, TAGValuePtr>;

    const TAGValuePtr* find(std::string_view name) const;
    TAGValuePtr get(std::string_view name) const
    {
        auto* value = find(name);
        return value ? *value : nullptr;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Replaces the value of a name already present.
    void set(std::string name, TAGValuePtr value);
    void reserve(size_t n) { m_entries.reserve(n); }
    size_t size() const { return m_entries.size(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    std::string description() const;

private:
    std::vector<Entry> m_entries;
};

// One macro, tag or predicate of an expanded container. Calls have identity: the runtime keys its
// caches by the call object. Evaluation writes expanded static values back into the properties;
// the map is guarded so that concurrent readers see either the old or the new value.
class TAGExpandedFunctionCall {
public:
    static constexpr const char* instanceNameKey = "instance_name";
    static constexpr const char* functionKey = "function";
    static constexpr const char* notDefaultMacroKey = "not_default_macro";

    TAGExpandedFunctionCall(TAGParameters properties, TAGValuePtr pushAfterEvaluate)
        : m_properties(std::move(properties))
        , m_pushAfterEvaluate(std::move(pushAfterEvaluate))
    {
    }

    TAGParameters properties() const;
    TAGValuePtr propertyForKey(std::string_view) const;
    void updateCacheablePropertyWithValue(TAGValuePtr, const std::string& key);
    const TAGValuePtr& pushAfterEvaluate() const { return m_pushAfterEvaluate; }
    // Name lengths in UTF-16 units plus the values' serialized sizes.
    uint64_t approximateByteSize() const;
    std::shared_ptr<TAGExpandedFunctionCall> copy() const;
    std::string description() const;

private:
    mutable std::mutex m_lock;
    // Guards: m_properties.
    TAGParameters m_properties;
    const TAGValuePtr m_pushAfterEvaluate;
};
using TAGCallPtr = std::shared_ptr<TAGExpandedFunctionCall>;

class TAGExpandedFunctionCallBuilder {
public:
    void addPropertyWithValue(TAGValuePtr value, std::string key)
    {
        m_properties.set(std::move(key), std::move(value));
    }
    void setPushAfterEvaluate(TAGValuePtr value) { m_pushAfterEvaluate = std::move(value); }
    TAGCallPtr build() const { return std::make_shared<TAGExpandedFunctionCall>(m_properties, m_pushAfterEvaluate); }

private:
    TAGParameters m_properties;
    TAGValuePtr m_pushAfterEvaluate;
};

struct TAGExpandedRule {
    std::vector<TAGCallPtr> positivePredicates;
    std::vector<TAGCallPtr> negativePredicates;
    std::vector<TAGCallPtr> addTags;
    std::vector<TAGCallPtr> removeTags;
    std::vector<TAGCallPtr> addMacros;
    std::vector<TAGCallPtr> removeMacros;

    std::string description() const;
};
using TAGRulePtr = std::shared_ptr<const TAGExpandedRule>;

class TAGExpandedResource {
public:
    using MacroMap = std::unordered_map<std::string, std::vector<TAGCallPtr>>;

    TAGExpandedResource(
        std::vector<TAGRulePtr> rules, MacroMap macros, std::string version, int32_t resourceFormatVersion)
        : m_rules(std::move(rules))
        , m_macros(std::move(macros))
        , m_version(std::move(version))
        , m_resourceFormatVersion(resourceFormatVersion)
    {
    }

    const std::vector<TAGRulePtr>& rules() const { return m_rules; }
    const MacroMap& allMacros() const { return m_macros; }
    const std::vector<TAGCallPtr>* macrosByName(const std::string& name) const;
    const std::string& version() const { return m_version; }
    int32_t resourceFormatVersion() const { return m_resourceFormatVersion; }
    std::string description() const;

private:
    std::vector<TAGRulePtr> m_rules;
    MacroMap m_macros;
    std::string m_version;
    int32_t m_resourceFormatVersion;
};

class TAGExpandedResourceBuilder {
public:
    void addRule(TAGRulePtr rule) { m_rules.push_back(std::move(rule)); }
    // Files the call under the text of its "instance_name" property (the empty text without one).
    void addMacro(TAGCallPtr);
    void setVersion(std::string version) { m_version = std::move(version); }
    void setResourceFormatVersion(int32_t version) { m_resourceFormatVersion = version; }
    std::shared_ptr<TAGExpandedResource> build() const;

private:
    std::vector<TAGRulePtr> m_rules;
    TAGExpandedResource::MacroMap m_macros;
    std::string m_version;
    int32_t m_resourceFormatVersion { 0 };
};
