/*
 * Implements the expanded form of a container: calls made of named properties, the rules that
 * group them, and the resource that holds rules and macros. A builder collects rules and macros,
 * then build() hands copies of its lists to a new resource, which offers no way to change them.
 * The calls themselves stay mutable through their cacheable properties, so access to those goes
 * through the call's own lock.
 */
#include "TagManager/Library/TAGExpandedResource.h"

#include "TagManager/Library/TAGTypes.h"
#include "ns/Format.h"
#include "ns/String.h"

namespace {

std::string describeCalls(const std::vector<TAGCallPtr>& calls)
{
    std::string out = "(";
    for (size_t i = 0; i < calls.size(); ++i)
        out += (i ? ", " : "") + calls[i]->description();
    return out + ")";
}

} // namespace

// The pointer leads into the entry list, so a later set() that appends may leave it dangling. A
// name stored with a null value is still found: contains() answers true while get() answers null.
const TAGValuePtr* TAGParameters::find(std::string_view name) const
{
    for (const auto& entry : m_entries) {
        if (entry.first == name)
            return &entry.second;
    }
    return nullptr;
}

// A replaced entry keeps its place: setting a to 3 in {a = 1, b = 2} gives {a = 3, b = 2}.
void TAGParameters::set(std::string name, TAGValuePtr value)
{
    for (auto& entry : m_entries) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    m_entries.emplace_back(std::move(name), std::move(value));
}

std::string TAGParameters::description() const
{
    std::string out = "{";
    for (size_t i = 0; i < m_entries.size(); ++i)
        out += (i ? ", " : "") + m_entries[i].first + " = "
            + (m_entries[i].second ? m_entries[i].second->description() : "nil");
    return out + "}";
}

// Answers a copy, so callers can iterate without holding the lock while another thread updates a
// property.
TAGParameters TAGExpandedFunctionCall::properties() const
{
    std::lock_guard lock(m_lock);
    return m_properties;
}

TAGValuePtr TAGExpandedFunctionCall::propertyForKey(std::string_view key) const
{
    std::lock_guard lock(m_lock);
    return m_properties.get(key);
}

void TAGExpandedFunctionCall::updateCacheablePropertyWithValue(TAGValuePtr value, const std::string& key)
{
    std::lock_guard lock(m_lock);
    m_properties.set(key, std::move(value));
}

// A null value adds only its name's length, and pushAfterEvaluate is not counted.
uint64_t TAGExpandedFunctionCall::approximateByteSize() const
{
    std::lock_guard lock(m_lock);
    uint64_t size = 0;
    for (const auto& [name, value] : m_properties)
        size += ns::utf16Length(name) + (value ? value->serializedSize() : 0);
    return size;
}

std::shared_ptr<TAGExpandedFunctionCall> TAGExpandedFunctionCall::copy() const
{
    return std::make_shared<TAGExpandedFunctionCall>(properties(), m_pushAfterEvaluate);
}

// Works on the copy from properties(), which takes the lock itself; the mutex is not recursive, so
// this must not run with m_lock held.
std::string TAGExpandedFunctionCall::description() const
{
    return ns::format("Properties: %@ pushAfterEvaluate: %@", properties().description(),
        m_pushAfterEvaluate ? m_pushAfterEvaluate->description() : std::string("(null)"));
}

std::string TAGExpandedRule::description() const
{
    return ns::format(
        "Positive predicates: %@  Negative predicates: %@  Add tags: %@  Remove tags: %@  Add macros: %@  "
        "Remove macros: %@",
        describeCalls(positivePredicates), describeCalls(negativePredicates), describeCalls(addTags),
        describeCalls(removeTags), describeCalls(addMacros), describeCalls(removeMacros));
}

// The pointer is valid only as long as the resource lives; an unknown name gives null, not an
// empty list.
const std::vector<TAGCallPtr>* TAGExpandedResource::macrosByName(const std::string& name) const
{
    auto it = m_macros.find(name);
    return it == m_macros.end() ? nullptr : &it->second;
}

std::string TAGExpandedResource::description() const
{
    std::string rules = "(";
    for (size_t i = 0; i < m_rules.size(); ++i)
        rules += (i ? ", " : "") + m_rules[i]->description();
    rules += ")";
    std::string macros = "{";
    // The map is unordered, so the order of macros in this text is unspecified.
    for (const auto& [name, calls] : m_macros)
        macros += name + " = " + describeCalls(calls) + "; ";
    macros += "}";
    return ns::format(
        "Rules: %@  Macros: %@  Version: %@ Format: %d", rules, macros, m_version, m_resourceFormatVersion);
}

// Calls that share a name pile up in the order they were added, so two macros named "url" end as
// one entry with two calls.
void TAGExpandedResourceBuilder::addMacro(TAGCallPtr call)
{
    auto name = call->propertyForKey(TAGExpandedFunctionCall::instanceNameKey);
    m_macros[name ? TAGTypes::valueToString(name) : std::string()].push_back(std::move(call));
}

// Copies the builder's lists, so the builder can go on being used; the call objects are shared
// between the resources it builds.
std::shared_ptr<TAGExpandedResource> TAGExpandedResourceBuilder::build() const
{
    return std::make_shared<TAGExpandedResource>(m_rules, m_macros, m_version, m_resourceFormatVersion);
}
