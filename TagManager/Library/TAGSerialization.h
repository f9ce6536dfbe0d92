#pragma once

#include "TagManager/Library/TAGExpandedResource.h"
#include "ns/Data.h"
#include "ns/Value.h"

#include <memory>
#include <optional>

// Turns a default container written as a flat map of names to values (a property list or JSON)
// into an expanded resource whose macros are constants.
class TAGSerialization {
public:
    // Throws ns::Exception "NotSupportedException" for anything but a map of texts, numbers,
    // booleans and nested maps.
    static std::shared_ptr<TAGExpandedResource> expandedResourceFromDeserializedObject(const ns::Value&);
    static TAGValuePtr deserializedObjectToValue(const ns::Value&);
    // Booleans become the tag manager's boolean objects, maps are normalised entry by entry; lists
    // and every other kind throw "NotSupportedException".
    static std::optional<ns::Value> deserializedObjectToNSObject(const std::optional<ns::Value>&);
    // Throws for bytes that are not JSON, as for a map that cannot be expanded.
    static std::shared_ptr<TAGExpandedResource> expandResourceFromData(const ns::Data&);
};

inline constexpr const char* TAGNotSupportedException = "NotSupportedException";
