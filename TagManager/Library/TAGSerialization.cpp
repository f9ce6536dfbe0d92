/*
 * Builds a container out of plain data: JSON bytes are parsed, checked to be a map at the top,
 * normalised recursively and turned into a tag manager value, and each map entry then becomes one
 * constant macro. The functions call one another in that order, so data already parsed can enter
 * at a later step. An unsupported kind at any depth ends the whole conversion with an exception,
 * so no partly filled resource is returned.
 */
#include "TagManager/Library/TAGSerialization.h"

#include "TagManager/Library/TAGMacros.h"
#include "TagManager/Library/TAGTypes.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSONSerialization.h"
#include "ns/ValueClassName.h"

namespace {

// A value without a foundation class name is reported by its object's own class name, or as nil
// when it holds no object.
[[noreturn]] void throwNotSupported(const ns::Value& value)
{
    const char* name = ns::foundationClassName(value);
    std::string className = name ? name : (value.isObject() && value.object() ? value.object()->className() : "nil");
    throw ns::Exception(TAGNotSupportedException, ns::format("Type %@ is not supported", className));
}

} // namespace

std::optional<ns::Value> TAGSerialization::deserializedObjectToNSObject(const std::optional<ns::Value>& object)
{
    // An absent object stays absent, whereas a present value of kind Null reaches the throw at the
    // end.
    if (!object)
        return std::nullopt;
    const ns::Value& value = *object;
    switch (value.kind()) {
    case ns::Value::Kind::Dictionary: {
        ns::Dictionary normalized;
        normalized.reserve(value.dictionary().size());
        for (const auto& [key, entry] : value.dictionary()) {
            auto converted = deserializedObjectToNSObject(entry);
            normalized.set(key, converted ? *converted : ns::Value());
        }
        return ns::Value(std::move(normalized));
    }
    case ns::Value::Kind::Bool:
        return ns::Value(TAGBoolean::booleanWithBool(value.boolValue()));
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Real:
    case ns::Value::Kind::String:
        return value;
    case ns::Value::Kind::Null:
    case ns::Value::Kind::Data:
    case ns::Value::Kind::Date:
    case ns::Value::Kind::Array:
    case ns::Value::Kind::Object:
        break;
    }
    throwNotSupported(value);
}

TAGValuePtr TAGSerialization::deserializedObjectToValue(const ns::Value& object)
{
    return TAGTypes::objectToValue(deserializedObjectToNSObject(object));
}

std::shared_ptr<TAGExpandedResource> TAGSerialization::expandedResourceFromDeserializedObject(const ns::Value& object)
{
    // Only a map names macros; a top-level text or number would silently make an empty container.
    if (!object.isDictionary())
        throwNotSupported(object);
    auto map = deserializedObjectToValue(object);
    TAGExpandedResourceBuilder builder;
    // Keys and values sit in parallel lists, so both bound the index. {"a": 1} gives one macro
    // with instance name a and value 1.
    for (size_t i = 0; i < map->mapValue.size() && i < map->mapKey.size(); ++i) {
        TAGExpandedFunctionCallBuilder call;
        call.addPropertyWithValue(map->mapKey[i], TAGExpandedFunctionCall::instanceNameKey);
        call.addPropertyWithValue(
            TAGTypes::functionIdToValue(TAGConstantMacro::functionId), TAGExpandedFunctionCall::functionKey);
        call.addPropertyWithValue(map->mapValue[i], TAGConstantMacro::valueKey);
        builder.addMacro(call.build());
    }
    return builder.build();
}

std::shared_ptr<TAGExpandedResource> TAGSerialization::expandResourceFromData(const ns::Data& data)
{
    // Fragments are allowed, so a bare 5 parses here and is refused later by the map check, not as
    // a parse error.
    auto parsed = ns::JSONSerialization::JSONObjectWithData(data, ns::JSONSerialization::FragmentsAllowed);
    if (parsed.isError())
        throw ns::Exception("NSInvalidArgumentException", parsed.error().description());
    return expandedResourceFromDeserializedObject(*parsed);
}
