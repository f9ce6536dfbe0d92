#pragma once

#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns {

enum class PropertyListFormat : uint8_t { XML, Binary };

// Error codes of the platform's property-list and coder errors (domain NSCocoaErrorDomain).
inline constexpr int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr int64_t NSPropertyListWriteInvalidError = 3851;

// A reference into a keyed archive's object table: the one binary-property-list kind that has no
// value of its own. It travels through ns::Value as an object.
class PropertyListUID final : public Object {
public:
    explicit PropertyListUID(uint64_t value)
        : m_value(value)
    {
    }
    static Value make(uint64_t value) { return Value(std::make_shared<PropertyListUID>(value)); }

    uint64_t value() const { return m_value; }
    std::string className() const override { return "__NSCFKeyedArchiverUID"; }
    bool isEqual(const Object& other) const override;
    size_t hash() const override { return std::hash<uint64_t>()(m_value); }
    std::string description() const override;

private:
    uint64_t m_value;
};

// What a reader is allowed to spend on one input. Everything it allocates is bounded by these,
// whatever the input declares.
struct PropertyListLimits {
    size_t maxInputSize { 64u << 20 };
    // Nesting of arrays and dictionaries.
    size_t maxDepth { 512 };
    // Objects in a binary property list's object table.
    size_t maxObjects { 1u << 21 };
    // Bytes of strings and data produced; a binary list may refer to one string from many places.
    size_t maxMaterializedBytes { 256u << 20 };
};

class PropertyListSerialization {
public:
    // Reads a binary ("bplist00") or XML property list. Sets are read as arrays and UIDs as
    // PropertyListUID objects. Malformed, over-deep, cyclic or over-large input answers an error.
    static ErrorOr<Value> propertyListWithData(
        const Data&, PropertyListFormat* format = nullptr, const PropertyListLimits& = {});
    // Writes a property list. Null and objects other than UIDs are not property-list kinds and
    // answer an error, as does a string that is not UTF-8.
    static ErrorOr<Data> dataWithPropertyList(const Value&, PropertyListFormat);
};

} // namespace ns
