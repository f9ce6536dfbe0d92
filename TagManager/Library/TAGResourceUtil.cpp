/*
 * Unfolds a container resource whose parts refer to each other by position into linked objects,
 * and converts single values between their in-memory form and protobuf messages. expandResource
 * first unfolds the values through one Expansion, then builds the function calls from those
 * values, and last the rules from the calls. Each stage looks up what an earlier one has finished,
 * so the order matters. A fault found on the way ends in logAndThrow, whose exception
 * expandResourceFromBytes turns into an error.
 */
#include "TagManager/Library/TAGResourceUtil.h"

#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPSchema.h"
#include "TagManager/Schema/TAGPServing.pb.h"
#include "ns/Exception.h"
#include "ns/Format.h"

using namespace veltrane::tagmanager;

namespace {

// The details go to the log; the exception carries a fixed text and the name
// TAGInvalidResourceException, by which expandResourceFromBytes tells a bad resource from other
// failures.
[[noreturn]] void logAndThrow(const std::string& message)
{
    TAGLog::error(message);
    throw ns::Exception(TAGInvalidResourceException, "Resource is invalid");
}

// The cast to unsigned lets one comparison refuse negative positions too: with 3 entries, position
// 3 fails, and -1 becomes 4294967295 and fails as well. The result is a reference into the list,
// so it must not outlive the list.
template <typename List> const auto& boundsChecked(const List& list, int32_t position, const char* listName)
{
    auto index = uint32_t(position);
    if (index >= size_t(list.size()))
        logAndThrow(ns::format("Index out of bounds detected: %lu in %@", (unsigned long)index, listName));
    return list[int(index)];
}

// Each has-flag travels with its value, so a field set to its default, such as integer 0, stays
// distinct from an unset one when valueToMessage writes it back. Nested parts are left to the
// caller.
void copyScalars(const TAGPValue& message, TAGValue& value)
{
    value.hasType = message.has_type();
    value.hasString = message.has_string();
    value.string = message.string();
    value.hasMacroReference = message.has_macro_reference();
    value.macroReference = message.macro_reference();
    value.hasFunctionId = message.has_function_id();
    value.functionId = message.function_id();
    value.hasInteger = message.has_integer();
    value.integer = message.integer();
    value.hasContainsReferences = message.has_contains_references();
    value.containsReferences = message.contains_references();
    value.hasBoolean = message.has_boolean();
    value.boolean = message.boolean();
    value.hasTagReference = message.has_tag_reference();
    value.tagReference = message.tag_reference();
    value.escaping.assign(message.escaping().begin(), message.escaping().end());
}

// Holds the state for unfolding one resource and keeps a reference to it, so the resource must
// outlive this object. A throw leaves the pending marks and the path as they were, so the object
// is not to be used afterwards.
class Expansion {
public:
    explicit Expansion(const TAGPResource& resource)
        : m_resource(resource)
        , m_expanded(size_t(resource.value_size()))
        , m_pending(size_t(resource.value_size()), false)
    {
    }

    // Unfolds the value at a position once and hands out the same shared object afterwards.
    // Meeting a position still marked pending means the value contains itself: if 0 lists 1 and 1
    // lists 0, the second visit to 0 throws and reports the path {(0, 1)}.
    TAGValuePtr expandIthValue(int32_t position)
    {
        auto index = uint32_t(position);
        if (index < m_pending.size() && m_pending[index]) {
            std::string previous = "{(";
            for (size_t i = 0; i < m_path.size(); ++i)
                previous += (i ? ", " : "") + std::to_string(m_path[i]);
            previous += ")}";
            logAndThrow(
                ns::format("Value cycle detected.  Current value reference: %lu.  Previous value references: %@.",
                    (unsigned long)index, previous));
        }
        const TAGPValue& message = boundsChecked(m_resource.value(), position, "value");
        if (m_expanded[index])
            return m_expanded[index];
        // The path holds the values still open above this one, so with a limit of 200 the 200th
        // nested value is taken and the 201st is refused before it uses more stack.
        if (m_path.size() >= TAGResourceUtil::kMaxValueDepth)
            logAndThrow(ns::format("Value nesting deeper than %lu at value reference: %lu",
                (unsigned long)TAGResourceUtil::kMaxValueDepth, (unsigned long)index));
        m_pending[index] = true;
        m_path.push_back(index);
        TAGValuePtr result = expandMessage(message);
        // The depth limit alone would not stop growth through sharing: when each list names the
        // previous one twice, the size doubles per level, and 1 byte passes 16 MiB after at most
        // 25 levels. Checking each value as it is finished stops this early.
        if (result->serializedSize() > TAGResourceUtil::kMaxValueSize)
            logAndThrow(ns::format("Value %lu unfolds to more than %llu bytes", (unsigned long)index,
                (unsigned long long)TAGResourceUtil::kMaxValueSize));
        m_path.pop_back();
        m_pending[index] = false;
        m_expanded[index] = result;
        return result;
    }

    // Follows positions in two steps: the call names a property, and the property names a key and
    // a value. Values are read straight from m_expanded and not unfolded on demand, so
    // expandIthValue must have run for them before, or the pointer here is null.
    TAGCallPtr expandFunctionCall(const TAGPFunctionCall& call)
    {
        TAGExpandedFunctionCallBuilder builder;
        for (int32_t position : call.property()) {
            const TAGPProperty& property = boundsChecked(m_resource.property(), position, "properties");
            const std::string& name = boundsChecked(m_resource.key(), property.key(), "keys");
            const TAGValuePtr& value = boundsChecked(m_expanded, property.value(), "values");
            // The total runs over every call this Expansion builds, and a value used by several
            // properties counts each time. With single values capped at 16 MiB, the sum cannot
            // exceed 80 MiB before the check refuses it, so it does not overflow.
            m_totalPropertySize += value->serializedSize();
            if (m_totalPropertySize > TAGResourceUtil::kMaxTotalPropertySize)
                logAndThrow(ns::format("Property values unfold to more than %llu bytes",
                    (unsigned long long)TAGResourceUtil::kMaxTotalPropertySize));
            builder.addPropertyWithValue(value, name);
        }
        return builder.build();
    }

private:
    const TAGPServingValue& servingValue(const TAGPValue& message)
    {
        if (!message.HasExtension(TAGPServingValue::ext))
            logAndThrow("Expected a ServingValue and didn't get one");
        return message.GetExtension(TAGPServingValue::ext);
    }

    TAGValuePtr expandMessage(const TAGPValue& message)
    {
        auto builderBasedOn = [&] {
            auto value = TAGValue::create(TAGValueType(message.type()));
            value->escaping.assign(message.escaping().begin(), message.escaping().end());
            if (message.contains_references())
                value->setContainsReferences(true);
            return value;
        };
        switch (message.type()) {
        case TAGPValue::LIST: {
            const auto& serving = servingValue(message);
            auto value = builderBasedOn();
            for (int32_t position : serving.list_item())
                value->listItem.push_back(expandIthValue(position));
            value->finish();
            return value;
        }
        case TAGPValue::MAP: {
            const auto& serving = servingValue(message);
            // Keys and values are two parallel lists paired by index, so unequal lengths would
            // leave an entry without its partner.
            if (serving.map_key_size() != serving.map_value_size())
                logAndThrow(ns::format("Uneven map keys (%lu) and map values (%lu)",
                    (unsigned long)serving.map_key_size(), (unsigned long)serving.map_value_size()));
            auto value = builderBasedOn();
            for (int32_t position : serving.map_key())
                value->mapKey.push_back(expandIthValue(position));
            for (int32_t position : serving.map_value())
                value->mapValue.push_back(expandIthValue(position));
            value->finish();
            return value;
        }
        case TAGPValue::MACRO_REFERENCE: {
            const auto& serving = servingValue(message);
            if (!serving.has_macro_name_reference())
                logAndThrow("Missing macro name reference");
            auto value = builderBasedOn();
            // The macro's name is itself a value at some position. Its string form is stored here,
            // and the runtime later finds the macro by that name.
            value->macroReference = TAGTypes::valueToString(expandIthValue(serving.macro_name_reference()));
            value->hasMacroReference = true;
            value->finish();
            return value;
        }
        case TAGPValue::TEMPLATE_VALUE: {
            const auto& serving = servingValue(message);
            auto value = builderBasedOn();
            for (int32_t position : serving.template_token())
                value->templateToken.push_back(expandIthValue(position));
            value->finish();
            return value;
        }
        case TAGPValue::STRING:
        case TAGPValue::FUNCTION_ID:
        case TAGPValue::INTEGER:
        case TAGPValue::BOOLEAN:
            return TAGResourceUtil::valueFromMessage(message);
        // Leaves the switch after the warning and so reaches the throw below, as does a type with
        // no case here.
        case TAGPValue::TAG_REFERENCE:
            TAGLog::warning("Tag type of TagReference shouldn't be present");
            break;
        }
        logAndThrow(ns::format("Invalid value: %@", message.ShortDebugString()));
    }

    const TAGPResource& m_resource;
    std::vector<TAGValuePtr> m_expanded;
    std::vector<bool> m_pending;
    // Positions now being unfolded, outermost first. m_pending marks the same ones for a quick
    // test, so the two must change together.
    std::vector<uint32_t> m_path;
    uint64_t m_totalPropertySize { 0 };
};

// Rules get the very call objects held in the lists passed in, not copies. The runtime matches
// added against removed calls by address, so two rules that name tag 4 must share one object for
// the removal to work.
TAGRulePtr expandRule(const TAGPRule& rule, const std::vector<TAGCallPtr>& tags, const std::vector<TAGCallPtr>& macros,
    const std::vector<TAGCallPtr>& predicates)
{
    auto expanded = std::make_shared<TAGExpandedRule>();
    auto collect = [](const auto& positions, const std::vector<TAGCallPtr>& calls, const char* name,
                       std::vector<TAGCallPtr>& into) {
        into.reserve(size_t(positions.size()));
        for (int32_t position : positions)
            into.push_back(boundsChecked(calls, position, name));
    };
    collect(rule.positive_predicate(), predicates, "predicates", expanded->positivePredicates);
    collect(rule.negative_predicate(), predicates, "predicates", expanded->negativePredicates);
    collect(rule.add_tag(), tags, "tags", expanded->addTags);
    collect(rule.remove_tag(), tags, "tags", expanded->removeTags);
    collect(rule.add_macro(), macros, "macros", expanded->addMacros);
    collect(rule.remove_macro(), macros, "macros", expanded->removeMacros);
    return expanded;
}

} // namespace

std::shared_ptr<TAGExpandedResource> TAGResourceUtil::expandResource(const TAGPResource& resource)
{
    Expansion expansion(resource);
    // A value may refer to a later one, which is then unfolded on the spot; when the loop gets
    // there it finds the finished object.
    for (int i = 0; i < resource.value_size(); ++i)
        expansion.expandIthValue(i);
    std::vector<TAGCallPtr> tags, predicates, macros;
    for (const auto& call : resource.tag())
        tags.push_back(expansion.expandFunctionCall(call));
    for (const auto& call : resource.predicate())
        predicates.push_back(expansion.expandFunctionCall(call));
    TAGExpandedResourceBuilder builder;
    for (const auto& call : resource.macro()) {
        // Macros are added to the builder directly as well as through rules, while tags and
        // predicates enter the result through the rules that name them.
        macros.push_back(expansion.expandFunctionCall(call));
        builder.addMacro(macros.back());
    }
    for (const auto& rule : resource.rule())
        builder.addRule(expandRule(rule, tags, macros, predicates));
    builder.setVersion(resource.version());
    builder.setResourceFormatVersion(resource.resource_format_version());
    return builder.build();
}

ns::ErrorOr<std::shared_ptr<TAGExpandedResource>> TAGResourceUtil::expandResourceFromBytes(
    std::span<const uint8_t> bytes)
{
    TAGPResource resource;
    NS_TRY(TAGPParse(resource, bytes));
    try {
        return expandResource(resource);
    } catch (const ns::Exception& exception) {
        // An ns::Exception of another name is passed on unchanged, so a failure unrelated to the
        // resource is not reported as a bad container.
        if (exception.name() != TAGInvalidResourceException)
            throw;
        return ns::Error::withDescription(TAGResourceErrorDomain, 1, "The container resource is invalid.");
    }
}

TAGValuePtr TAGResourceUtil::valueFromMessage(const TAGPValue& message)
{
    auto value = TAGValue::create(TAGValueType(message.type()));
    copyScalars(message, *value);
    for (const auto& item : message.list_item())
        value->listItem.push_back(valueFromMessage(item));
    for (const auto& key : message.map_key())
        value->mapKey.push_back(valueFromMessage(key));
    for (const auto& element : message.map_value())
        value->mapValue.push_back(valueFromMessage(element));
    for (const auto& token : message.template_token())
        value->templateToken.push_back(valueFromMessage(token));
    value->finish();
    return value;
}

// Clears the message first, so a reused one keeps nothing from before. Scalar fields whose
// has-flag is off stay unset.
void TAGResourceUtil::valueToMessage(const TAGValue& value, TAGPValue& message)
{
    message.Clear();
    if (value.hasType)
        message.set_type(TAGPValue::Type(value.type));
    if (value.hasString)
        message.set_string(value.string);
    for (const auto& item : value.listItem)
        valueToMessage(*item, *message.add_list_item());
    for (const auto& key : value.mapKey)
        valueToMessage(*key, *message.add_map_key());
    for (const auto& element : value.mapValue)
        valueToMessage(*element, *message.add_map_value());
    if (value.hasMacroReference)
        message.set_macro_reference(value.macroReference);
    if (value.hasFunctionId)
        message.set_function_id(value.functionId);
    if (value.hasInteger)
        message.set_integer(value.integer);
    if (value.hasContainsReferences)
        message.set_contains_references(value.containsReferences);
    // Escapings are plain integers in memory; codes the schema does not know are dropped here
    // instead of being put into the enum field.
    for (int32_t code : value.escaping) {
        if (TAGPValue::Escaping_IsValid(code))
            message.add_escaping(TAGPValue::Escaping(code));
    }
    for (const auto& token : value.templateToken)
        valueToMessage(*token, *message.add_template_token());
    if (value.hasBoolean)
        message.set_boolean(value.boolean);
    if (value.hasTagReference)
        message.set_tag_reference(value.tagReference);
}

std::string TAGResourceUtil::serializeValue(const TAGValue& value)
{
    // A shared part is written out at every place it appears; refuse what would not fit.
    if (value.serializedSize() > kMaxValueSize)
        return {};
    TAGPValue message;
    valueToMessage(value, message);
    return TAGPSerialize(message);
}
